/*
 * Checks when a session counts as idle, what a reaping pass closes and announces, and how lookups
 * and shutdown treat the table. The fixture wires a real AppState to a hand-driven clock, an event
 * recorder and sessions that count their closes, so idle time passes only when a test moves the
 * clock. Most tests add entries, advance the clock and call pass() on their own thread. One test
 * runs a real Reaper and has to join it before looking at the recorded events.
 */
#include "app/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/events.h"
#include "app/state.h"
#include "testing/fake_session.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::StrEq;
using ::zv::testing::ErrorIs;

// Keeps the wall and monotonic times apart so that a test can shift one without the other. Both
// are atomic because a Reaper thread can read them while the test runs.
class FakeClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return wall.load(); }
  std::int64_t monotonic_ms() const override { return mono.load(); }
  void advance(std::int64_t ms) {
    wall += ms;
    mono += ms;
  }
  std::atomic<std::int64_t> wall{1'700'000'000'000};
  std::atomic<std::int64_t> mono{5'000};
};

// The lock covers emits from a Reaper thread. Tests read `events` without it, which holds only
// once the pass has returned or that thread has been joined.
struct Recorder final : EventSink {
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// Counts closes in the fixture's counter, which is atomic because close_all_sessions closes
// entries on several threads at once.
class ClosingSession final : public zv::testing::FakeSession {
 public:
  explicit ClosingSession(std::atomic<int>* closes) : FakeSession(core::ServerInfo{}), closes_(closes) {}
  core::Status close() override {
    ++*closes_;
    return core::ok();
  }

 private:
  std::atomic<int>* closes_;
};

class DeadTunnel final : public Tunnel {
 public:
  bool is_closed() const override { return true; }
  void close() override {}
};

class ReaperTest : public ::testing::Test {
 protected:
  // The entry takes its first last-use stamp from clock_ on creation, so idle time runs from this
  // call. An idle_minutes of 0 means no limit.
  std::shared_ptr<SessionEntry> add(const std::string& id, std::uint32_t idle_minutes,
                                    std::shared_ptr<Tunnel> tunnel = nullptr) {
    auto e = std::make_shared<SessionEntry>("conn-" + id, std::make_shared<ClosingSession>(&closes_),
                                            std::move(tunnel), idle_minutes, clock_);
    state_.insert_session(id, e);
    return e;
  }
  std::vector<std::string> pass() { return reap_idle_sessions(state_, events_); }

  FakeClock clock_;
  // Built from clock_, which therefore has to be declared before it.
  AppState state_{nullptr, nullptr, nullptr, clock_};
  Recorder events_;
  std::atomic<int> closes_{0};
};

TEST_F(ReaperTest, IdleLimitTable) {
  const struct {
    std::uint32_t idle_minutes;
    std::int64_t unused_ms;
    TxState tx;
    bool reaped;
  } cases[] = {
      {0, 365LL * 24 * 3600 * 1000, TxState::automatic, false},  // 0 never closes
      {1, 60'000, TxState::automatic, false},                   // exactly at the limit stays
      {1, 60'001, TxState::automatic, true},                    // just over goes
      {1, 10LL * 3600 * 1000, TxState::open, false},            // an open transaction keeps it
      {1, 10LL * 3600 * 1000, TxState::failed, false},
      {30, 30 * 60'000 + 1, TxState::automatic, true},
  };
  // The clock is not reset between cases, but each case adds a new entry stamped with the current
  // time, so only its own unused_ms counts. For the last row the limit is 30 * 60,000 = 1,800,000
  // ms and the entry is 1,800,001 ms old, so it goes.
  for (const auto& c : cases) {
    auto e = add("s", c.idle_minutes);
    e->set_tx_state(c.tx);
    clock_.advance(c.unused_ms);
    auto closed = pass();
    EXPECT_EQ(closed.size(), c.reaped ? 1u : 0u) << c.idle_minutes << " " << c.unused_ms;
    EXPECT_EQ(state_.session_count(), c.reaped ? 0u : 1u);
    // Empties the table so that an entry which was kept does not carry over into the next case
    // under the same id.
    state_.take_all_sessions();
  }
}

TEST_F(ReaperTest, TransactionEndingMakesItEligibleAgain) {
  auto e = add("s", 1);
  e->set_tx_state(TxState::open);
  clock_.advance(120'000);
  EXPECT_TRUE(pass().empty());
  // Changing the transaction state is not a use: the 120,000 ms gathered while it was open still
  // count, and the next pass takes the session without further waiting.
  e->set_tx_state(TxState::automatic);
  EXPECT_EQ(pass(), std::vector<std::string>{"s"});
}

TEST_F(ReaperTest, EntryInFlightIsSkippedAndStampedWhenTheCommandEnds) {
  add("s", 1);
  {
    // The returned handle keeps the entry in flight until the end of this scope, where its release
    // stamps a new last use. Without that stamp the entry would be 660,000 ms old at the next pass
    // instead of exactly 60,000, and would be reaped.
    auto use = state_.session("s");
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ((*use)->in_flight(), 1u);
    // A statement that runs longer than the limit keeps its session.
    clock_.advance(10 * 60'000);
    EXPECT_TRUE(pass().empty());
  }
  // The end of the command counts as a use.
  clock_.advance(60'000);
  EXPECT_TRUE(pass().empty());
  clock_.advance(1);
  EXPECT_EQ(pass(), std::vector<std::string>{"s"});
}

TEST_F(ReaperTest, IdlenessFollowsTheMonotonicClock) {
  add("s", 1);
  clock_.wall += 10 * 60'000;  // the wall clock jumps forward
  EXPECT_TRUE(pass().empty());
  // Now 60,001 monotonic ms have passed, one over the limit, so the session goes although the wall
  // clock ends up before the time it was added.
  clock_.mono += 60'001;
  clock_.wall -= 24LL * 3600 * 1000;  // and back
  EXPECT_EQ(pass().size(), 1u);
}

TEST_F(ReaperTest, ThreeIdleSessionsGiveThreeEventsInOrder) {
  add("b", 1);
  add("a", 1);
  add("c", 1);
  add("keep", 0);
  clock_.advance(60'001);
  auto closed = pass();
  // Inserted as b, a, c but returned sorted by id, which is the order of the table. "keep" has no
  // limit and stays.
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(closes_.load(), 3);
  ASSERT_EQ(events_.events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events_.events[i].first, "session-closed");
    EXPECT_EQ(events_.events[i].second, R"({"session_id":")" + closed[i] + R"(","reason":"idle"})");
  }
  // A reaped entry has left the table, so a second pass finds nothing and does not announce it
  // again.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(events_.events.size(), 3u);
}

TEST_F(ReaperTest, LookupAfterReapingAndOtherLookups) {
  add("s", 1);
  clock_.advance(60'001);
  pass();
  EXPECT_THAT(state_.session("s"), ErrorIs(core::ErrorKind::not_found, StrEq("The connection is closed. Connect again.")));
  // An id that was never issued gives the same error as a reaped one, so a caller cannot tell the
  // two apart.
  EXPECT_THAT(state_.session("never-issued"), ErrorIs(core::ErrorKind::not_found, StrEq("The connection is closed. Connect again.")));

  // A dead tunnel fails the lookup, keeps the entry and does not count as a use.
  auto e = add("t", 1, std::make_shared<DeadTunnel>());
  std::int64_t before = e->last_used_monotonic_ms();
  clock_.advance(1000);
  auto r = state_.session("t");
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::network, StrEq("The SSH tunnel closed.")));
  EXPECT_EQ(r.error().action, "Reconnect to open a new tunnel.");
  EXPECT_EQ(state_.session_count(), 1u);
  EXPECT_EQ(e->last_used_monotonic_ms(), before);
  EXPECT_EQ(e->in_flight(), 0u);

  // A successful lookup moves the last use forward, on both clocks.
  auto ok = add("u", 1);
  clock_.advance(500);
  ASSERT_TRUE(state_.session("u").has_value());
  EXPECT_EQ(ok->last_used_ms(), clock_.wall.load());
  EXPECT_EQ(ok->tx_state(), TxState::automatic);
  EXPECT_EQ(tx_state_name(ok->tx_state()), "auto");
}

TEST_F(ReaperTest, ReaperThreadRunsItsFirstPassAtOnce) {
  add("s", 1);
  clock_.advance(60'001);
  {
    // With a period of one hour, only the immediate first pass can close the session within the
    // wait of about one second (500 looks, 2 ms apart). The count drops to 0 before the event is
    // emitted, so the events are checked only after the scope has destroyed the Reaper and joined
    // its thread.
    Reaper reaper(state_, events_, std::chrono::hours(1));
    for (int i = 0; i < 500 && state_.session_count() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(state_.session_count(), 0u);
  EXPECT_EQ(events_.events.size(), 1u);
}

// Idle limits play no part here: one session has none, the other has five minutes, and both close
// without the clock moving.
TEST_F(ReaperTest, ShutdownClosesEverySession) {
  add("a", 0);
  add("b", 5);
  close_all_sessions(state_, std::chrono::seconds(5));
  EXPECT_EQ(closes_.load(), 2);
  EXPECT_EQ(state_.session_count(), 0u);
}

}  // namespace
}  // namespace zv::app
