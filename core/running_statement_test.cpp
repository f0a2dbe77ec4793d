#include "core/running_statement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zv::core {
namespace {

TEST(RunningStatement, ACancelReachesOnlyTheStatementRunningNow) {
  RunningStatement<std::string> running;
  int stops = 0;
  const auto stop = [&](const std::string&, const RunningStatement<std::string>::Token&) {
    ++stops;
  };
  EXPECT_FALSE(running.cancel(stop)) << "nothing runs";

  RunningStatement<std::string>::Token first;
  {
    RunningStatement<std::string>::Scope scope(running, "first");
    first = scope.token();
    EXPECT_EQ(running.cancel(stop), "first");
    EXPECT_TRUE(scope.cancelled());
  }
  // Late: the statement it was for has ended.
  EXPECT_FALSE(running.cancel(stop));
  EXPECT_EQ(stops, 1);

  RunningStatement<std::string>::Scope next(running, "next");
  EXPECT_FALSE(next.cancelled()) << "a new statement starts with a token of its own";
  EXPECT_NE(next.token(), first);
  EXPECT_TRUE(running.running());
}

using namespace std::chrono_literals;
using Running = RunningStatement<std::string>;

// A server that applies a stop only to a statement it has started: the
// first `ignored` stops reach it while the statement is still on its way.
class LateServer {
 public:
  explicit LateServer(int ignored) : ignored_(ignored) {}
  void stop(const std::string& statement) {
    std::lock_guard lock(mu_);
    ++stops_[statement];
    if (stops_[statement] > ignored_) stopped_[statement] = true;
    cv_.notify_all();
  }
  bool wait_stopped(const std::string& statement) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return stopped_[statement]; });
  }
  int stops(const std::string& statement) {
    std::lock_guard lock(mu_);
    return stops_[statement];
  }

 private:
  const int ignored_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> stops_;
  std::map<std::string, bool> stopped_;
};

// The session's side: the first stop, then the same stop again until the
// statement it was for ends.
bool cancel_in_force(Running& running, StopRepeats& repeats, LateServer& server) {
  Running::Token token;
  const auto stop = [&](const std::string& statement, const Running::Token& t) {
    token = t;
    server.stop(statement);
  };
  if (!running.cancel(stop)) return false;
  repeats.start([&running, &server, token] {
    return running
        .cancel_same(token, [&](const std::string& statement,
                                const Running::Token&) { server.stop(statement); })
        .has_value();
  });
  return true;
}

TEST(StopRepeats, ACancelLandsOnAStatementTheServerStartsLate) {
  for (const int ignored : {0, 1, 3, 20}) {
    SCOPED_TRACE(ignored);
    LateServer server(ignored);
    Running running;
    StopRepeats repeats(StopRepeats::Timing{1ms, 60s});
    std::promise<void> started;
    bool landed = false;
    std::thread statement([&] {
      {
        Running::Scope scope(running, "sleep");
        started.set_value();
        landed = server.wait_stopped("sleep");
      }
      repeats.end();
    });
    started.get_future().wait();
    ASSERT_TRUE(cancel_in_force(running, repeats, server));
    statement.join();
    EXPECT_TRUE(landed) << "the statement ran to its end";
    EXPECT_GT(server.stops("sleep"), ignored);
    // A cancel whose repeats start only after the statement ended (it ended
    // at the first stop) finds it gone at its first repeat.
    EXPECT_TRUE(repeats.wait_inactive(60s)) << "repeats outlived their statement";
    const int after = server.stops("sleep");
    EXPECT_FALSE(running.cancel([&](const std::string& s, const Running::Token&) {
      server.stop(s);
    })) << "a cancel after the end still did something";
    EXPECT_EQ(server.stops("sleep"), after);
  }
}

TEST(StopRepeats, ARepeatNeverReachesTheNextStatement) {
  LateServer server(1000000);
  Running running;
  StopRepeats repeats(StopRepeats::Timing{1ms, 60s});
  Running::Token first;
  {
    Running::Scope scope(running, "first");
    first = scope.token();
    ASSERT_TRUE(running.cancel());
  }
  repeats.end();
  Running::Scope next(running, "next");
  // The cancel's thread got here only after the statement ended and the next
  // began: its repeats find their statement gone and end by themselves.
  repeats.start([&] {
    return running
        .cancel_same(first, [&](const std::string& s, const Running::Token&) { server.stop(s); })
        .has_value();
  });
  EXPECT_TRUE(repeats.wait_inactive(60s));
  EXPECT_EQ(server.stops("next"), 0);
  EXPECT_FALSE(next.cancelled());
}

TEST(StopRepeats, RepeatsEndWithinTheirBound) {
  StopRepeats repeats(StopRepeats::Timing{1ms, 20ms});
  std::atomic<int> stops{0};
  repeats.start([&] {
    ++stops;
    return true;
  });
  EXPECT_TRUE(repeats.wait_inactive(60s)) << "a stop nobody honours was sent without end";
  const int after = stops.load();
  repeats.end();
  EXPECT_EQ(stops.load(), after);
  repeats.end();  // ending twice, or with nothing started, is harmless
}

}  // namespace
}  // namespace zv::core
