#include "app/process_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/log.h"

namespace zv::app {
namespace {

TEST(ProcessGuard, ChildAsksToDieWithItsParent) {
  pid_t child = fork();
  if (child == 0) {
    child_dies_with_parent();
    int sig = 0;
    prctl(PR_GET_PDEATHSIG, &sig);
    _exit(sig == SIGKILL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessGuard, ChildrenOutliveTheThreadThatAskedForThem) {
  // The kernel sends PR_SET_PDEATHSIG when the forking thread ends: a child
  // forked by a command's short-lived thread would die with that thread.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = -1;
  std::thread([&] {
    child = spawn_child([&ready] {
      child_dies_with_parent();
      const char one = 1;
      (void)!write(ready[1], &one, 1);
      ::pause();
    });
    // The asking thread ends only once the child has its death signal set.
    char got = 0;
    (void)!read(ready[0], &got, 1);
  }).join();
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child died with the thread";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(ProcessGuard, RememberedChildrenEndAtExit) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  remember_child(child);
  end_children(std::chrono::seconds(5));
  forget_child(child);
  EXPECT_NE(kill(child, 0), 0);  // reaped by end_children
}

TEST(LogFilter, ParsingAndPrefixes) {
  auto def = LogFilter::parse(kDefaultLogFilter);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->level_for("zorvantis_lib::connector"), LogLevel::info);
  EXPECT_EQ(def->level_for("zv_ssh"), LogLevel::info);
  EXPECT_EQ(def->level_for("hyper"), LogLevel::off);
  auto f = LogFilter::parse("warn,zorvantis_lib=debug,zorvantis_lib::serve=error");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->level_for("zorvantis_lib::serve"), LogLevel::error);
  EXPECT_EQ(f->level_for("zorvantis_lib::router"), LogLevel::debug);
  EXPECT_EQ(f->level_for("other"), LogLevel::warn);
  for (const char* bad : {"", "zorvantis=loud", "=info", "a b=info", ","}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv::app
