#include "core/running_statement.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zv::core
