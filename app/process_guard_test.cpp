#include "app/process_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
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

// A shell running `body`, in a process group of its own.
pid_t start_shell(const std::string& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", body.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dead, or at most a zombie waiting for whoever adopted it.
bool runs(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// Every wait runs once with the kernel's pidfds and once as on a kernel without them.
class ChildWaits : public ::testing::TestWithParam<WaitMechanism> {
 protected:
  void SetUp() override { testing::set_pidfd_unavailable(GetParam() == WaitMechanism::polling); }
  void TearDown() override { testing::set_pidfd_unavailable(false); }
};

INSTANTIATE_TEST_SUITE_P(Mechanisms, ChildWaits,
                         ::testing::Values(WaitMechanism::pidfd, WaitMechanism::polling),
                         [](const auto& info) {
                           return info.param == WaitMechanism::pidfd ? "Pidfd" : "Polling";
                         });

TEST_P(ChildWaits, TheWaitEndsWithTheChildAndTellsHowItEnded) {
  const struct {
    const char* body;
    ChildExit exit;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"sleep 0.1; exit 7", {7, 0}},
      {"kill -KILL $$", {0, SIGKILL}},
      {"kill -TERM $$", {0, SIGTERM}},
      {"kill -USR1 $$", {0, SIGUSR1}},
  };
  for (const auto& c : cases) {
    const pid_t pid = start_shell(c.body);
    ChildWatch child(pid);
    EXPECT_EQ(child.mechanism(), GetParam());
    const ChildWatch::Wake w = child.wait({});  // no time limit: only the end can end it
    EXPECT_TRUE(w.exited) << c.body;
    EXPECT_FALSE(w.timed_out) << c.body;
    EXPECT_EQ(child.reap(), c.exit) << c.body;
  }
}

TEST_P(ChildWaits, APidfdWaitSleepsUntilTheEndAndAPolledOneLooks) {
  const pid_t pid = start_shell("sleep 0.2");
  ChildWatch child(pid);
  EXPECT_TRUE(child.wait({}).exited);
  // The pidfd wait came back from the kernel once, for the end itself.
  if (GetParam() == WaitMechanism::pidfd) {
    EXPECT_EQ(child.wakeups(), 1u);
  } else {
    EXPECT_GT(child.wakeups(), 1u);
  }
  EXPECT_EQ(child.reap(), (ChildExit{0, 0}));
}

TEST_P(ChildWaits, PipesWakeUpsAndTimeLimitsEndAWaitBeforeTheChild) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = start_shell("exec sleep 30");
  ChildWatch child(pid);
  pollfd fds[1] = {{p[0], POLLIN, 0}};

  auto w = child.wait(fds, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_TRUE(w.timed_out);
  EXPECT_FALSE(w.exited || w.ready || w.woken);

  ASSERT_EQ(write(p[1], "x", 1), 1);
  w = child.wait(fds);
  EXPECT_TRUE(w.ready);
  EXPECT_NE(fds[0].revents & POLLIN, 0);
  EXPECT_FALSE(w.exited || w.woken || w.timed_out);
  char c = 0;
  ASSERT_EQ(read(p[0], &c, 1), 1);

  for (const bool everyone : {false, true}) {
    std::thread waker([&] {
      if (everyone) {
        wake_child_waiters();
      } else {
        child.wake();
      }
    });
    w = child.wait(fds);
    waker.join();
    EXPECT_TRUE(w.woken) << everyone;
    EXPECT_FALSE(w.exited || w.ready || w.timed_out) << everyone;
  }
  // A wake given before the wait is told once, and leaves nothing for the next.
  child.wake();
  EXPECT_TRUE(child.wait(fds).woken);
  w = child.wait(fds, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_TRUE(w.timed_out);
  EXPECT_FALSE(w.woken);

  kill(pid, SIGKILL);
  w = child.wait(fds);
  EXPECT_TRUE(w.exited);
  // The end is told once; a later wait waits for the other events alone.
  w = child.wait(fds, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_TRUE(w.exited && w.timed_out);
  EXPECT_EQ(child.reap(), (ChildExit{0, SIGKILL}));
  close(p[0]);
  close(p[1]);
}

TEST_P(ChildWaits, AKilledGroupIsWaitedForToTheLastGrandchild) {
  char tmpl[] = "/tmp/zv-guard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pids = std::string(tmpl) + "/pids";
  // Two grandchildren that ignore SIGTERM, each a child of its own, in the leader's group.
  const pid_t leader = start_shell(
      "trap '' TERM; sleep 30 & a=$!; (sleep 30; true) & echo $a $! > " + pids + "; wait");
  ChildWatch child(leader);
  while (read_file(pids).find(' ') == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pid_t a = 0;
  pid_t b = 0;
  std::istringstream(read_file(pids)) >> a >> b;
  ASSERT_TRUE(runs(a) && runs(b));
  kill_group_and_wait(leader, std::chrono::seconds(10));
  EXPECT_FALSE(runs(a));
  EXPECT_FALSE(runs(b));
  EXPECT_EQ(child.reap(), (ChildExit{0, SIGKILL}));
  std::filesystem::remove_all(tmpl);
}

TEST_P(ChildWaits, AtExitAChildThatIgnoresTermIsKilledAfterTheGrace) {
  char tmpl[] = "/tmp/zv-guard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string ready = std::string(tmpl) + "/ready";
  const struct {
    std::string body;
    int signal;
  } cases[] = {
      {"echo > " + ready + "; exec sleep 30", SIGTERM},
      {"trap '' TERM; echo > " + ready + "; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ready);
    const pid_t pid = start_shell(c.body);
    while (!std::filesystem::exists(ready))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    remember_child(pid);
    end_children(std::chrono::milliseconds(300));
    forget_child(pid);
    int status = 0;
    // end_children reaps what ended within the grace; the rest is left to its waiter.
    if (c.signal == SIGTERM) {
      EXPECT_EQ(waitpid(pid, &status, 0), -1) << c.body;
    } else {
      ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.body;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.body;
    }
  }
  std::filesystem::remove_all(tmpl);
}

TEST_P(ChildWaits, CollectedOutputIsCappedAndAStuckChildTimesOut) {
  auto run = [](const std::string& body, std::chrono::milliseconds limit) {
    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl("/bin/sh", "sh", "-c", body.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    ChildOutput r =
        collect_child_output(pid, out[0], err[0], 8, std::chrono::steady_clock::now() + limit);
    close(out[0]);
    close(err[0]);
    return r;
  };
  ChildOutput r = run("printf 0123456789; printf err >&2; exit 4", std::chrono::seconds(10));
  EXPECT_EQ(r.out, "01234567");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit, (ChildExit{4, 0}));

  // The child ends at once, but what it left holds the pipes open: that is not an end yet.
  r = run("printf early; sleep 30 &", std::chrono::milliseconds(200));
  EXPECT_EQ(r.out, "early");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit, (ChildExit{0, SIGKILL}));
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
