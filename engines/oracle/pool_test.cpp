/*
 * Exercises SessionPool and FifoSemaphore through a fake Oracle client and checks the concurrency
 * limit, session reuse and the errors that come out. The fixture makes a client folder with one
 * planned fault, and its opener logs on through that client whenever a pool needs a session. The
 * tests read two counters together: the pool's idle count and the number of successful logons in
 * the folder's transcript, which between them tell a reused session from a dropped one. The
 * semaphore test at the end uses no fixture.
 */
#include "engines/oracle/pool.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A statement whose text carries this mark loses its session, so a test can break one on
    // demand while other statements run normally.
    folder_ =
        testing::make_fake_folder(R"(, "faults": [{"match": "/*lost*/", "disconnect": true}])");
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
  }

  // The returned function captures the fixture, so a pool holding it must go first; the tests keep
  // their pools as locals, which end before the fixture does.
  SessionPool::Opener opener() {
    return [this]() -> core::Result<std::unique_ptr<Connection>> {
      auto c = client_->connect(folder_->params());
      if (!c) return std::unexpected(map_oracle_error(c.error(), folder_->password));
      return std::move(*c);
    };
  }

  // Searching again from p + 1 steps past the match just counted. The total covers the folder's
  // whole transcript, so a second pool in the same test would add to it.
  std::size_t logons() const {
    const std::string log = folder_->transcript();
    std::size_t n = 0;
    for (auto p = log.find("logon user=ZV ok"); p != std::string::npos;
         p = log.find("logon user=ZV ok", p + 1))
      ++n;
    return n;
  }

  static core::Result<int> query(Connection& c, const std::string& sql) {
    auto rows = query_text_rows(c, sql, {});
    if (!rows) return std::unexpected(rows.error());
    return static_cast<int>(rows->size());
  }

  // Declared before client_, so it is destroyed after the fixture's reference to the client made
  // from it.
  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
};

// Six calls, each waiting until `wanted` calls run at once (or all have run).
std::pair<int, int> run_parallel(SessionPool& pool, int calls, int wanted) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, started = 0, most = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&] {
      auto r = pool.run<int>([&](Connection&) -> core::Result<int> {
        std::unique_lock lock(mu);
        ++running;
        ++started;
        most = std::max(most, running);
        cv.notify_all();
        // The wait tests `started`, which does not fall, rather than `running`, so a thread that
        // wakes late still passes. With 6 calls and 4 wanted, the first four stay inside until
        // started is 4, which makes `most` 4; the last two find the condition met.
        cv.wait(lock, [&] { return started >= wanted; });
        --running;
        return 0;
      });
      EXPECT_TRUE(r) << r.error().message;
      if (!r) {
        // The others stop waiting for this call.
        std::lock_guard lock(mu);
        ++started;
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The joins order the threads' writes before this read, so the lock is not needed.
  return {most, started};
}

TEST_F(PoolTest, RunsAtMostItsSizeAtOnceAndKeepsAtMostThatManyIdle) {
  SessionPool four(opener(), 4);
  auto [most, started] = run_parallel(four, 6, 4);
  if (HasFailure()) ADD_FAILURE() << folder_->transcript();
  EXPECT_EQ(most, 4);
  EXPECT_EQ(started, 6);
  EXPECT_EQ(four.idle_count(), 4u);
  // A permit is released after its session is given back, so the fifth and sixth calls find an
  // idle session and cause no further logon.
  EXPECT_EQ(logons(), 4u);

  // Size 0 still gives one permit. `wanted` is 1 here because a call waiting inside for a second
  // one would hold the permit that the second needs.
  SessionPool zero(opener(), 0);
  std::tie(most, started) = run_parallel(zero, 2, 1);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(zero.idle_count(), 1u);
}

TEST_F(PoolTest, KeepsASessionAfterASyntaxErrorAndDropsItAfterANetworkOne) {
  SessionPool pool(opener(), 2);
  auto bad = pool.run<int>([](Connection& c) { return query(c, "SELECT nosuch FROM dual"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_TRUE(pool.run<int>([](Connection& c) { return query(c, "SELECT 1 FROM dual"); }));
  // One logon for two runs: the session that met the syntax error was reused.
  EXPECT_EQ(logons(), 1u);

  auto lost = pool.run<int>([](Connection& c) { return query(c, "SELECT 1 FROM dual /*lost*/"); });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::network);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_TRUE(pool.run<int>([](Connection& c) { return query(c, "SELECT 1 FROM dual"); }));
  // The lost session was dropped, so the run after it had to log on again.
  EXPECT_EQ(logons(), 2u);
}

TEST_F(PoolTest, RollsBackWhatAnOperationLeftOpen) {
  // With one session both operations share it, so the second would see the uncommitted row if it
  // were not rolled back. The table itself stays, since Oracle commits DDL.
  SessionPool pool(opener(), 1);
  const std::string t = testing::unique_name("POOLTXN");
  auto made = pool.run<int>([&](Connection& c) -> core::Result<int> {
    for (const std::string& sql :
         {"CREATE TABLE " + t + " (ID NUMBER)", "INSERT INTO " + t + " VALUES (1)"}) {
      auto s = c.prepare(sql, {});
      if (!s) return std::unexpected(map_oracle_error(s.error()));
      if (auto r = (*s)->execute(); !r) return std::unexpected(map_oracle_error(r.error()));
    }
    return 0;
  });
  ASSERT_TRUE(made) << made.error().message;
  auto n = pool.run<int>([&](Connection& c) -> core::Result<int> {
    auto rows = query_text_rows(c, "SELECT ID FROM " + t, {});
    if (!rows) return std::unexpected(rows.error());
    return static_cast<int>(rows->size());
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(PoolTest, AFailedOpenGivesItsPermitBackAndAnExceptionBecomesAnError) {
  std::atomic<int> opens{0};
  SessionPool pool(
      [&]() -> core::Result<std::unique_ptr<Connection>> {
        // The first open fails and later ones succeed. With a single permit, a failed open that
        // kept it would leave the next run waiting forever.
        if (opens++ == 0)
          return std::unexpected(core::Error::auth("invalid username/password; logon denied"));
        return opener()();
      },
      1);
  auto first = pool.run<int>([](Connection&) -> core::Result<int> { return 0; });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::auth);
  auto thrown =
      pool.run<int>([](Connection&) -> core::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, ErrorKind::internal);
  EXPECT_EQ(thrown.error().message, "catalog task failed: boom");
  auto secret = pool.run<int>([](Connection&) -> core::Result<int> {
    throw std::runtime_error("ALTER USER zv IDENTIFIED BY hunter2");
  });
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message.find("hunter2"), std::string::npos) << secret.error().message;
  // Neither exception is a network or timeout failure, so the session survives both.
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(PoolTest, SetsUpEachNewPooledSessionOnceForDefinitions) {
  SessionPool pool(
      [this]() -> core::Result<std::unique_ptr<Connection>> {
        // The set-up sits in the opener, so it runs once for a new session and not again when that
        // session is reused.
        auto c = opener()();
        if (c) prepare_pooled_session(**c);
        return c;
      },
      1);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.run<int>([](Connection& c) { return query(c, "SELECT 1 FROM dual"); }));
  const std::string log = folder_->transcript();
  std::size_t calls = 0;
  for (auto p = log.find("call DBMS_METADATA.SET_TRANSFORM_PARAM"); p != std::string::npos;
       p = log.find("call DBMS_METADATA.SET_TRANSFORM_PARAM", p + 1))
    ++calls;
  EXPECT_EQ(calls, 4u);  // four transforms, one new session reused three times
  EXPECT_EQ(logons(), 1u);
}

}  // namespace
}  // namespace zv::engines::oracle

namespace zv::engines::oracle {
namespace {

TEST(FifoSemaphore, AWaiterThatGaveUpDoesNotHoldUpThoseBehindIt) {
  FifoSemaphore s(1);
  s.acquire();
  // Gives up while the permit is held; its place in line is passed by.
  EXPECT_FALSE(s.try_acquire_for(std::chrono::milliseconds(20)));
  std::atomic<bool> got{false};
  std::thread behind([&] {
    s.acquire();
    got = true;
    s.release();
  });
  // This may run before or after the thread joins the line; either way the abandoned place ahead
  // of it must be skipped, or the join would not return.
  s.release();
  behind.join();
  EXPECT_TRUE(got);
  // A wait of zero succeeds because the permit is free again: giving up neither used it up nor
  // added another.
  EXPECT_TRUE(s.try_acquire_for(std::chrono::milliseconds(0)));
  s.release();
}

}  // namespace
}  // namespace zv::engines::oracle
