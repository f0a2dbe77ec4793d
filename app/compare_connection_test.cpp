/*
 * Checks how two connections are paired for a comparison: two jobs run side by side, a source and
 * a target are opened, and what was opened is closed again. The first tests drive the parallel
 * runner with plain lambdas. The fixture tests open through a fake adapter whose sessions add each
 * close to one counter in the fixture. That counter shows whether a session opened for one side is
 * left behind when the other side fails. A recording tunnel does the same for the tunnel of a
 * single connection.
 */
#include "app/compare_connection.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "app/state.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;

TEST(RunBothSides, BothRunAtOnceAndBothResultsComeBack) {
  // Each side waits for the other to begin: run one after the other, they
  // would both fail their bounded wait.
  std::promise<void> first_began, second_began;
  auto [a, b] = run_both_sides(
      [&]() -> core::Result<int> {
        // The signal goes out before the wait. In the reverse order both sides would wait for a
        // promise that nobody has set yet, and both would time out.
        first_began.set_value();
        if (second_began.get_future().wait_for(std::chrono::seconds(10)) !=
            std::future_status::ready)
          return core::Error::timeout("the second side never began");
        return 1;
      },
      [&]() -> core::Result<std::string> {
        second_began.set_value();
        if (first_began.get_future().wait_for(std::chrono::seconds(10)) !=
            std::future_status::ready)
          return core::Error::timeout("the first side never began");
        return std::string("two");
      });
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, "two");
}

TEST(RunBothSides, AThrowBecomesItsSidesInternalError) {
  // One side throws a std::exception and the other a plain int, so both the text taken from what()
  // and the fallback for a value without one are covered.
  auto [a, b] = run_both_sides([]() -> core::Status { throw std::runtime_error("boom"); },
                               []() -> core::Status { throw 7; });
  EXPECT_THAT(a, ErrorIs(core::ErrorKind::internal, "background task failed: boom"));
  EXPECT_THAT(b, ErrorIs(core::ErrorKind::internal, "background task failed: unknown exception"));
  // A throw on one side must leave the success of the other in place.
  auto [c, d] = run_both_sides([]() -> core::Status { return core::ok(); },
                               []() -> core::Status { throw std::runtime_error("late"); });
  EXPECT_TRUE(c.has_value());
  EXPECT_THAT(d, ErrorIs(core::ErrorKind::internal, "background task failed: late"));
}

class CountingSession final : public zv::testing::FakeSession {
 public:
  // The counter is held by reference and has to outlive the session. Being atomic, it also counts
  // closes from different threads without a lock.
  CountingSession(const core::ServerInfo& info, std::atomic<int>& closes)
      : FakeSession(info), closes_(closes) {}
  core::Status close() override {
    // Counted before the error is returned, so a close that fails still counts as a close.
    ++closes_;
    return core::Error::network("the server went away");  // ignored by the closer
  }

 private:
  std::atomic<int>& closes_;
};

// The test keeps its own shared pointer to the tunnel, so it can still read the flag after the
// connection has let go of it.
class RecordingTunnel final : public Tunnel {
 public:
  bool is_closed() const override { return closed_; }
  void close() override { closed_ = true; }
  std::atomic<bool> closed_{false};
};

class CompareConnectionTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The factory captures the fixture, so each session it makes reports to the same counter.
    adapter_->make_sessions([this](const core::ServerInfo& info) {
      return std::make_shared<CountingSession>(info, closes_);
    });
  }
  std::atomic<int> closes_{0};
};

TEST_F(CompareConnectionTest, OneSavedConnectionOnBothSidesOpensAndClosesTwoConnections) {
  const ConnectionSummary main = saved(pg_profile());
  auto pair = open_compare_pair(app_, main.id, main.id);
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  // Two requests and two different session addresses show that using one id twice does not lead to
  // a shared session.
  EXPECT_EQ(adapter_->requests().size(), 2u);
  EXPECT_NE(&pair->source.session(), &pair->target.session());
  EXPECT_EQ(pair->source.saved().id, main.id);
  EXPECT_EQ(state_->session_count(), 0u);  // never in the session table
  // The pair is moved away here, so the checks on its two sides have to come first.
  close_compare_pair(std::move(*pair));
  EXPECT_EQ(closes_.load(), 2);
}

TEST_F(CompareConnectionTest, AFailingSideClosesTheOneThatOpened) {
  const ConnectionSummary main = saved(pg_profile());
  core::ConnConfig other = pg_profile();
  other.engine = core::EngineKind::sqlite;  // no adapter for it in this fixture
  other.host.clear();
  other.port = 0;
  other.database = "/tmp/x.db";
  const ConnectionSummary lite = saved(other, false, {}, "Lite");
  const struct {
    std::string source, target;
    core::ErrorKind kind;
    std::string_view message;
  } cases[] = {
      {main.id, "no-such-id", core::ErrorKind::not_found, "This connection no longer exists."},
      {"no-such-id", main.id, core::ErrorKind::not_found, "This connection no longer exists."},
      {main.id, lite.id, core::ErrorKind::unsupported, "not available in this build"},
  };
  // Each case has exactly one side that can open, so the sessions made and the closes both grow by
  // one per case and stand at 3 after the last. Neither count is reset between cases.
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_THAT(open_compare_pair(app_, c.source, c.target),
                ErrorIs(c.kind, HasSubstr(std::string(c.message))));
    opened += 1;
    EXPECT_EQ(static_cast<int>(adapter_->sessions().size()), opened);
    EXPECT_EQ(closes_.load(), opened);
  }
}

TEST_F(CompareConnectionTest, AConnectFailureIsAnsweredUnchanged) {
  const ConnectionSummary main = saved(pg_profile());
  adapter_->fail_next(core::Error::auth("password authentication failed"));
  EXPECT_THAT(open_compare_connection(app_, main.id),
              ErrorIs(core::ErrorKind::auth, HasSubstr("password authentication failed")));
}

TEST_F(CompareConnectionTest, ClosingEndsSessionAndTunnelAlsoWhenDropped) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    // The counter belongs to the fixture and the loop runs twice, so each pass starts again from
    // zero.
    closes_ = 0;
    auto tunnel = std::make_shared<RecordingTunnel>();
    CompareConnection c(ConnectionSummary{},
                        std::make_shared<CountingSession>(core::ServerInfo{}, closes_), tunnel);
    EXPECT_TRUE(c.tunnelled());
    // Dropping moves the connection into an object whose scope ends at once, so its destructor has
    // to do the closing. Both ways must give one close, not none or two.
    if (drop) {
      { CompareConnection gone = std::move(c); }
    } else {
      close_compare_connection(std::move(c));
    }
    EXPECT_EQ(closes_.load(), 1);
    EXPECT_TRUE(tunnel->closed_.load());
    // Read after the move on purpose: a connection that was moved from has to report that it is no
    // longer open.
    EXPECT_FALSE(c.is_open());
  }
}

}  // namespace
}  // namespace zv::app
