// The pool against the fake: database switching, waiting for a permit,
// discarding after network failures, batches to the sink, close.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/pool.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

using testing::FakeTdsTest;
namespace ft = zv::testing::fake_tds;

class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    sizes.push_back(rows.size());
    column_count = columns.size();
    return core::Status{};
  }
  std::vector<std::size_t> sizes;
  std::size_t column_count = 0;
};

std::vector<std::string> uses(const ft::FakeTds& fake) {
  std::vector<std::string> out;
  for (const auto& e : fake.events(ft::Event::Kind::batch))
    if (e.text.rfind("USE ", 0) == 0) out.push_back(e.text);
  return out;
}

TEST_F(FakeTdsTest, PoolSwitchesDatabasesOnlyWhenNeeded) {
  ASSERT_TRUE(fake_->create_database("B"));
  ASSERT_TRUE(fake_->create_database("C]x"));
  ConnectionPool pool(testing::fake_request(*fake_), "zv_test", 4);
  {
    auto a = pool.checkout("");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->database(), "zv_test");
    auto b = pool.checkout("B");
    ASSERT_TRUE(b) << b.error().message;
  }
  EXPECT_TRUE(uses(*fake_).empty());  // new connections log in to their database
  EXPECT_EQ(pool.idle_count(), 2u);
  {
    auto b = pool.checkout("B");
    ASSERT_TRUE(b);
    EXPECT_TRUE(uses(*fake_).empty());
    auto c = pool.checkout("C]x");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->database(), "C]x");
  }
  EXPECT_EQ(uses(*fake_), std::vector<std::string>{"USE [C]]x]"});
  EXPECT_EQ(fake_->events(ft::Event::Kind::login).size(), 2u);
  pool.close_idle();
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(FakeTdsTest, PoolOfOneMakesTheSecondCheckoutWait) {
  ConnectionPool pool(testing::fake_request(*fake_), "zv_test", 1);
  auto first = std::make_unique<ConnectionPool::Handle>(*pool.checkout(""));
  auto second = std::async(std::launch::async, [&] { return pool.checkout("").has_value(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(fake_->events(ft::Event::Kind::login).size(), 1u);
}

TEST_F(FakeTdsTest, RunPooledBatchesAndDiscards) {
  ft::ResultSet big;
  big.columns = {ft::Column::of("n", ft::type::int4)};
  for (std::int64_t i = 0; i < 2500; ++i) big.rows.push_back({i});
  fake_->on("SELECT n FROM big", {big});
  ft::ResultSet empty;
  empty.columns = {ft::Column::of("n", ft::type::int4)};
  fake_->on("SELECT n FROM none", {empty});
  fake_->on("SELEC", {ft::ServerError{102, 1, 15, "Incorrect syntax near 'SELEC'.", "", 1}});
  fake_->on("SELECT lost", {ft::Drop{}});
  ft::ResultSet second = empty;
  second.rows = {{std::int64_t{9}}};
  fake_->on("SELECT two", {big, second});

  ConnectionPool pool(testing::fake_request(*fake_), "zv_test", 2);
  const core::CellLimits limits;
  CountingSink sink;
  auto n = run_pooled(pool, "", "SELECT n FROM big", {}, sink, limits);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2500u);
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1000, 1000, 500}));

  CountingSink none;
  ASSERT_TRUE(run_pooled(pool, "", "SELECT n FROM none", {}, none, limits));
  EXPECT_EQ(none.sizes, std::vector<std::size_t>{0});
  EXPECT_EQ(none.column_count, 1u);

  CountingSink two;
  auto t = run_pooled(pool, "", "SELECT two", {}, two, limits);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, 2500u);

  const std::size_t idle = pool.idle_count();
  CountingSink bad;
  auto syntax = run_pooled(pool, "", "SELEC", {}, bad, limits);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, core::ErrorKind::syntax);
  EXPECT_EQ(pool.idle_count(), idle);  // given back
  auto lost = run_pooled(pool, "", "SELECT lost", {}, bad, limits);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, core::ErrorKind::network) << lost.error().message;
  EXPECT_EQ(pool.idle_count(), idle - 1);  // discarded

  // The connection that read only the first result set still works.
  CountingSink again;
  ASSERT_TRUE(run_pooled(pool, "", "SELECT n FROM none", {}, again, limits));
}

}  // namespace
}  // namespace zv::engines::sqlserver
