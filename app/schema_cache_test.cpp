/*
 * Tests the structure cache and the full-row key against a fake session that counts its reads, so
 * a cache hit shows as a count that did not move. A clock set by hand puts expiry on an exact
 * millisecond, and a gate in the session holds a read open while a second caller arrives.
 * Invalidation is judged by how many of four stored entries are left.
 */
#include "app/schema_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_session.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using testing::ErrorIs;

class ManualClock : public Clock {
 public:
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override { return now.load(); }
  // Moves only when a test changes it; atomic because the cache may read the clock from several
  // threads.
  std::atomic<std::int64_t> now{1'000};
};

// Counts catalog reads; a read can be held open until the test lets it go,
// and reads of a table named "broken" fail.
class CatalogSession : public testing::FakeSession {
 public:
  CatalogSession() : FakeSession(server()) {}
  // Static, because it is called to build the base class, before this object's own members exist.
  static core::ServerInfo server() {
    core::ServerInfo i;
    i.engine = core::EngineKind::postgres;
    return i;
  }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override {
    // Counted before the gate and the failure check, so held and failed reads count as well.
    ++reads;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    if (object.name == "broken") return core::Error::not_found("\"broken\" no longer exists.");
    core::TableStructure s;
    s.object = object;
    // One column for each outcome of the key filter: `id` passes, `doc` is editable but has a type
    // that the test expects to be refused, and `calc` is not editable.
    for (auto [name, type, editable] : {std::tuple{"id", "integer", true}, std::tuple{"doc", "json", true},
                                        std::tuple{"calc", "integer", false}}) {
      core::ColumnInfo c = core::ColumnInfo::named(name);
      c.data_type = type;
      c.editable = editable;
      s.columns.push_back(std::move(c));
    }
    return s;
  }
  void hold() { std::lock_guard l(mu); open = false; }
  void let_go() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::atomic<int> reads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
};

core::ObjectRef table(std::string schema, std::string name,
                      core::ObjectKind kind = core::ObjectKind::table) {
  return core::ObjectRef{kind, "app", std::move(schema), std::move(name), std::nullopt};
}

TEST(StructureCache, ConcurrentReadsOfOneTableMakeOneCatalogRead) {
  ManualClock clock;
  StructureCache cache(clock);
  CatalogSession session;
  session.hold();
  SharedStructure a, b;
  std::thread first([&] { a = *cache.table_structure(session, table("public", "t")); });
  std::thread second([&] { b = *cache.table_structure(session, table("public", "t")); });
  // Both callers are in flight before the read finishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session.let_go();
  first.join();
  second.join();
  EXPECT_EQ(session.reads.load(), 1);
  // Compares the pointers, so both callers must hold the same object and not just equal contents.
  // Two nulls would pass too, hence the next check.
  EXPECT_EQ(a, b);
  ASSERT_NE(a, nullptr);
}

TEST(StructureCache, ReadsAgainThirtySecondsAfterTheReadStarted) {
  ManualClock clock;
  StructureCache cache(clock);
  CatalogSession session;
  ASSERT_TRUE(cache.table_structure(session, table("public", "t")));
  // The read started at 1000. At 30999 its age is 29999, still a hit; one millisecond more makes
  // it 30000, which reaches the limit and forces a second read.
  clock.now += 29'999;
  ASSERT_TRUE(cache.table_structure(session, table("public", "t")));
  EXPECT_EQ(session.reads.load(), 1);
  clock.now += 1;
  ASSERT_TRUE(cache.table_structure(session, table("public", "t")));
  EXPECT_EQ(session.reads.load(), 2);
}

TEST(StructureCache, DoesNotRememberAFailedRead) {
  StructureCache cache;
  CatalogSession session;
  EXPECT_THAT(cache.table_structure(session, table("public", "broken")),
              ErrorIs(core::ErrorKind::not_found, ::testing::HasSubstr("no longer exists")));
  EXPECT_FALSE(cache.table_structure(session, table("public", "broken")));
  // The failed entry is left unset with no reader, so the second call goes to the session itself.
  EXPECT_EQ(session.reads.load(), 2);
}

TEST(StructureCache, InvalidatesByTheKindOfTheNode) {
  const core::ObjectRef pub_t = table("public", "t");
  const core::ObjectRef pub_view_t = table("public", "t", core::ObjectKind::view);
  const core::ObjectRef pub_u = table("public", "u");
  const core::ObjectRef other_t = table("other", "t");
  const struct {
    std::optional<core::ObjectRef> node;
    // Entries left of the four stored. The schema node `public` drops three and leaves `other_t`;
    // the index node drops the table and the view named by its parent `t`, leaving 2. The trigger
    // has no parent, so its own name `t` is matched, with the same result.
    std::size_t left;
  } cases[] = {
      {std::nullopt, 0},
      {core::ObjectRef{core::ObjectKind::database, "app", std::nullopt, "app", std::nullopt}, 0},
      {core::ObjectRef{core::ObjectKind::database, "x", std::nullopt, "other", std::nullopt}, 4},
      {core::ObjectRef{core::ObjectKind::schema, "app", std::nullopt, "public", std::nullopt}, 1},
      {core::ObjectRef{core::ObjectKind::group, "app", "other", "tables", std::nullopt}, 3},
      {core::ObjectRef{core::ObjectKind::index, "app", "public", "t_pkey", "t"}, 2},
      {table("public", "t", core::ObjectKind::trigger), 2},
      {pub_u, 3},
  };
  for (const auto& c : cases) {
    StructureCache cache;
    // Stored directly with empty structures, since only the keys matter here and no session is
    // needed.
    for (const auto& r : {pub_t, pub_view_t, pub_u, other_t}) cache.put_structure(r, {});
    cache.invalidate(c.node);
    EXPECT_EQ(cache.size(), c.left) << (c.node ? c.node->name : "all");
  }
}

TEST(StructureCache, KeepsViewsAndTablesOfOneNameApart) {
  StructureCache cache;
  CatalogSession session;
  ASSERT_TRUE(cache.table_structure(session, table("public", "t")));
  ASSERT_TRUE(cache.table_structure(session, table("public", "t", core::ObjectKind::view)));
  // One entry serving both kinds would leave the count at 1.
  EXPECT_EQ(session.reads.load(), 2);
}

TEST(LoadTableStructure, KeysATableWithoutIdentityByItsComparableEditableColumns) {
  CatalogSession session;
  auto t = load_table_structure(session, table("public", "t"));
  ASSERT_TRUE(t);
  EXPECT_THAT(t->full_row_key, ::testing::ElementsAre("id"));
  auto v = load_table_structure(session, table("public", "t", core::ObjectKind::view));
  ASSERT_TRUE(v);
  // The filter runs for tables only, so the view keeps the empty key the fake session gave it.
  EXPECT_TRUE(v->full_row_key.empty());
}

}  // namespace
}  // namespace zv::app
