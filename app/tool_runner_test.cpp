// The tool runner with fake tools: masking, cancel of a tool and its
// children, the environment and descriptors the tool sees, option files.

#include "app/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/transfer.h"
#include "app/commands/transfer_test_cases.h"
#include "app/process_guard.h"
#include "app/state.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// Runs the real run_tool on fake tools: shell scripts in a fresh folder for each test, which write
// what they saw to files there for the test to read back. A job takes the state, an optional event
// sink and an id; cancelling that id through the state is how a test stops a running tool, often
// from the sink's on_event hook while run_tool still blocks the test's own thread.
class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Not created here: run_tool makes it 0700 on first use. A test that puts files in it before
    // that must make it first.
    settings.private_dir = dir + "/private";
    // Replaces the default of five seconds, so a test whose tool leaves a child on standard error
    // waits only 300 ms.
    settings.straggler_grace = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    // With an error code the removal cannot throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes a shell script and returns its path. The counter gives each script its own name (tool1,
  // tool2), so one test can hold several.
  std::string tool(const std::string& body) {
    const std::string path = dir + "/tool" + std::to_string(++tools);
    // The temporary stream closes at the end of this statement. That matters because Linux can
    // refuse to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit execve would fail, and the run would end in "Cannot start" instead
    // of testing the tool.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A file that is missing reads as an empty string; checks on /proc use this to see that a
  // process is gone.
  std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks only for the prefix that option files and work folders share, so the tools' "home"
  // folder does not count. A private folder that was never made gives an empty listing, hence
  // false.
  bool option_files_left() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(settings.private_dir, ec)) {
      if (e.path().filename().string().starts_with("zorvantis-")) return true;
    }
    return false;
  }
  std::string dir;
  int tools = 0;
  RunnerSettings settings;
  AppState state{nullptr, nullptr, nullptr};
  transfer_cases::Events events;
};

TEST_F(ToolRunner, OutputIsMaskedAndFailuresExplained) {
  // The '@' and the space make the URL form differ from the plain one (%40 and %20), so the
  // masking has to catch two spellings.
  const std::string password = "p@ss word";
  ToolCommand command;
  const std::string t = tool(
      "echo 'pg_dump: dumping contents of table \"public.t\"' >&2\n"
      "echo 'pg_dump: warning: p@ss word and p%40ss%20word' >&2\n"
      "echo 'pg_dump: error: FATAL: password authentication failed for p@ss word' >&2\nexit 1");
  TransferJob job(state, &events, "j");
  auto r = run_tool(t, "pg_dump 15.4", command, job, password, settings);
  ASSERT_FALSE(r);
  // Exit code 1 says nothing about the cause; the kind has to come from the text the tool wrote.
  EXPECT_EQ(r.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(
      r.error().message,
      "pg_dump 15.4 failed (exit code 1): error: FATAL: password authentication failed for ***");
  ASSERT_TRUE(r.error().detail);
  EXPECT_EQ(r.error().detail->find("p@ss"), std::string::npos);
  EXPECT_EQ(r.error().detail->find("p%40ss"), std::string::npos);
  EXPECT_NE(r.error().detail->find("warning: *** and ***"), std::string::npos);

  const std::string ok = tool(
      "echo 'pg_dump: dumping contents of table \"public.a\"' >&2\n"
      "echo 'pg_dump: warning: careful' >&2");
  // The builder's warnings must come before those read from the tool's standard error: run_tool
  // copies the first list and appends the second.
  command.warnings = {"from the builder"};
  auto done = run_tool(ok, "pg_dump 15.4", command, job, password, settings);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->objects, 1u);
  EXPECT_EQ(done->tool, "pg_dump 15.4");
  EXPECT_EQ(done->warnings, (std::vector<std::string>{"from the builder", "warning: careful"}));

  // The shell kills itself with signal 9, which is reported the way a shell does it: 128 + 9 =
  // 137.
  auto signalled =
      run_tool(tool("kill -9 $$"), "psql 15.4", ToolCommand{}, job, std::nullopt, settings);
  EXPECT_EQ(signalled.error().message, "psql 15.4 failed (exit code 137) without a message.");
  // Here execve itself fails in the child, which sends errno back through the exec pipe. The
  // caller therefore gets a storage error with the system's text, not a tool failure with an exit
  // code.
  auto missing = run_tool(dir + "/none", "x 1", ToolCommand{}, job, std::nullopt, settings);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::storage);
  EXPECT_EQ(missing.error().message, "Cannot start " + dir + "/none: No such file or directory");
}

TEST_F(ToolRunner, CancelEndsTheToolAndItsChildren) {
  const std::string pid_file = dir + "/grandchild.pid";
  // The background sleep stays in the script's process group, and the script sleeps too, so both
  // are alive when the cancel comes.
  const std::string t = tool("sleep 30 &\necho $! > " + pid_file + "\nsleep 30");
  ToolCommand command;
  // The script ignores this argument; it is there so that the test can see the option file removed
  // on the cancelled path as well.
  command.option_file =
      std::make_pair(std::string("--defaults-file="), std::string("[client]\npassword=x\n"));
  TransferJob job(state, &events, "c");
  // The hook runs with the progress reports, so the cancel comes on a tick after the pid is
  // written. The size is checked because the shell's redirection creates the file empty before
  // echo fills it.
  events.on_event = [this, &pid_file](const nlohmann::json&) {
    // Once the grandchild exists, cancel.
    if (fs::exists(pid_file) && fs::file_size(pid_file) > 0) (void)state.transfers().cancel("c");
  };
  auto r = run_tool(t, "mysqldump 8.0", command, job, std::nullopt, settings);
  events.on_event = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "Cancelled.");
  const pid_t grandchild = std::stoi(read(pid_file));
  // Dead, or at most a zombie waiting for its new parent.
  bool alive = ::kill(grandchild, 0) == 0;
  if (alive) {
    // Signal 0 also succeeds for a zombie, so the state letter decides: it follows the name in
    // parentheses, as in "(sleep) Z".
    const std::string stat = read("/proc/" + std::to_string(grandchild) + "/stat");
    alive = stat.find(") Z") == std::string::npos;
  }
  EXPECT_FALSE(alive);
  EXPECT_FALSE(option_files_left());

  // The flag is set before the run, so job.check() returns first thing in run_tool, before an
  // option file is written; hence the different message.
  TransferJob before(state, &events, "b");
  (void)state.transfers().cancel("b");
  auto early = run_tool(t, "mysqldump 8.0", command, before, std::nullopt, settings);
  EXPECT_EQ(early.error().message, "The transfer was cancelled.");
  EXPECT_FALSE(option_files_left());
}

TEST_F(ToolRunner, ACancelKillsAToolThatIgnoresTermWithItsGroup) {
  // The second round takes the path for a system without pidfds; the outcome must be the same.
  for (const bool polling : {false, true}) {
    testing::set_pidfd_unavailable(polling);
    // Each round needs its own file: with a shared one the hook would find the first round's pids
    // and cancel before the second tool had started its child.
    const std::string pids = dir + "/pids" + (polling ? "-polled" : "");
    // The tool and its child both ignore SIGTERM and would run for a minute.
    const std::string t =
        tool("trap '' TERM\nsleep 60 &\necho $$ $! > " + pids + "\nwhile :; do sleep 1; done");
    TransferJob job(state, &events, "t");
    events.on_event = [this, &pids](const nlohmann::json&) {
      // The space stands between the two pids, so finding it means the line has been written.
      if (read(pids).find(' ') != std::string::npos) (void)state.transfers().cancel("t");
    };
    auto r = run_tool(t, "pg_restore 16", ToolCommand{}, job, std::nullopt, settings);
    events.on_event = nullptr;
    testing::set_pidfd_unavailable(false);
    EXPECT_EQ(r.error().kind, core::ErrorKind::cancelled) << polling;
    EXPECT_EQ(r.error().message, "Cancelled.") << polling;
    pid_t leader = 0;
    pid_t child = 0;
    std::istringstream(read(pids)) >> leader >> child;
    for (const pid_t pid : {leader, child}) {
      // An empty text means the process is gone; a zombie is accepted too, since it no longer
      // runs.
      const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
      EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << polling << " " << pid;
    }
  }
}

TEST_F(ToolRunner, WithoutPidfdsToolsEndAsTheyDoWithThem) {
  const struct {
    std::string body;
    std::optional<std::string> failure;  // nullopt: succeeds with one object
  } cases[] = {
      {"echo 'pg_dump: dumping contents of table \"public.a\"' >&2", std::nullopt},
      {"exit 3", "pg_dump 15 failed (exit code 3) without a message."},
      {"kill -9 $$", "pg_dump 15 failed (exit code 137) without a message."},
      // A child that keeps standard error open after the tool exited.
      {"( sleep 30 ) &\necho 'pg_dump: dumping contents of table \"t\"' >&2", std::nullopt},
  };
  testing::set_pidfd_unavailable(true);
  TransferJob job(state, nullptr, "p");
  for (const auto& c : cases) {
    auto r = run_tool(tool(c.body), "pg_dump 15", ToolCommand{}, job, std::nullopt, settings);
    if (c.failure) {
      // Asks for the error only when there is one, so an unexpected success shows up as a readable
      // mismatch.
      EXPECT_EQ(r ? std::string("success") : r.error().message, *c.failure) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(r->objects, 1u) << c.body;
    }
  }
  const std::string input = dir + "/in.sql";
  // More than the feeder's buffer of 65,536 bytes, so it takes two reads with data (65,536 and
  // 34,464) before the one that finds the end.
  std::ofstream(input) << std::string(100'000, 'x');
  ToolCommand command;
  command.stdin_file = input;
  auto fed =
      run_tool(tool("cat > " + dir + "/fed"), "psql 15", command, job, std::nullopt, settings);
  testing::set_pidfd_unavailable(false);
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_EQ(fed->bytes, 100'000u);
  EXPECT_EQ(fs::file_size(dir + "/fed"), 100'000u);
}

// At shutdown every job's flag is set and every tool's group killed, in that
// order: the kill usually lands before the runner's next look at the flag,
// and the job must still end cancelled, not as the tool's failure.
TEST_F(ToolRunner, AToolKilledAtShutdownIsCancelledNotFailed) {
  // The script writes its pid here, which tells the other thread that the tool is running and can
  // be killed.
  const std::string started = dir + "/started";
  const std::string t = tool("echo $$ > " + started + "\nsleep 30");
  TransferJob job(state, &events, "s");
  std::thread shutdown([&] {
    while (!(fs::exists(started) && fs::file_size(started) > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)state.transfers().cancel("s");
    // Ends the tool from outside the runner. The runner may then see only an exit by signal, and
    // it looks at the job's flag once more after reaping; without that look this would be reported
    // as a failure with code 137.
    end_children(std::chrono::milliseconds(0));
  });
  auto r = run_tool(t, "pg_dump 15.4", ToolCommand{}, job, std::nullopt, settings);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  shutdown.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::cancelled) << r.error().message;
  EXPECT_EQ(r.error().message, "Cancelled.");
}

TEST_F(ToolRunner, TheToolSeesOnlyWhatItNeeds) {
  // Set in this process, because no base environment is given and run_tool then reads its own.
  // Neither variable is among the names it keeps.
  setenv("PGPASSWORD", "ours", 1);
  setenv("PGOPTIONS", "-c search_path=evil", 1);
  const int stray =
      ::open("/dev/null", O_RDONLY);  // no CLOEXEC: a descriptor the tool must not inherit
  // A number below 3 would be one of the tool's standard descriptors, and the leak check would
  // prove nothing.
  ASSERT_GE(stray, 3);
  const std::string report = dir + "/report";
  // The first argument is the option file, whose mode and content are reported while it still
  // exists. In /proc/PID/stat field 6 is the session and field 7 the terminal, so a session equal
  // to the script's own pid shows that setsid took effect. The last cat ends at once because a
  // command without an input file gets /dev/null.
  const std::string t = tool(
      "{ echo \"pw=${PGPASSWORD:-none}\"; echo \"opt=${PGOPTIONS:-none}\"; echo \"home=$HOME\";\n"
      "  f=\"${1#--defaults-file=}\"; echo \"mode=$(stat -c %a \"$f\")\"; echo \"content=$(cat "
      "\"$f\")\";\n"
      "  [ -e /proc/$$/fd/" +
      std::to_string(stray) +
      " ] && echo leaked; tty -s && echo terminal; "
      "  ls /proc/self/fd | tr '\\n' ' '; echo;\n"
      "  set -- $(cat /proc/$$/stat); echo \"own session=$([ \"$6\" = $$ ] && echo yes) tty=$7\";\n"
      "echo \"stdin=$(cat)\"; } > " +
      report);
  ToolCommand command;
  command.option_file = std::make_pair(std::string("--defaults-file="), std::string("secret-line"));
  command.env = {{"PGPASSWORD", "theirs"}};
  TransferJob job(state, nullptr, "e");
  auto r = run_tool(t, "psql 15", command, job, std::nullopt, settings);
  ::close(stray);
  // Undone before the assertion, which may leave the test, so that later tests do not inherit the
  // variables.
  unsetenv("PGPASSWORD");
  unsetenv("PGOPTIONS");
  ASSERT_TRUE(r) << r.error().message;
  // A program it starts holds 0, 1, 2 and what `ls` itself opens; a session of its own without a
  // terminal.
  EXPECT_EQ(read(report),
            "pw=theirs\nopt=none\nhome=" + settings.private_dir +
                "/home\nmode=600\ncontent=secret-line\n0 1 2 3 \nown session=yes tty=0\nstdin=\n");
  EXPECT_FALSE(option_files_left());

  // A file fed on standard input arrives whole.
  const std::string input = dir + "/in.sql";
  // 200,003 bytes in all. Three full buffers make 196,608, so the last 3,395 arrive in a short
  // read that must not be lost.
  std::ofstream(input) << std::string(200'000, 'x') << "end";
  const std::string echo_to = dir + "/fed";
  command = ToolCommand{};
  command.stdin_file = input;
  auto fed = run_tool(tool("cat > " + echo_to), "psql 15", command, job, std::nullopt, settings);
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_EQ(fed->bytes, 200'003u);
  EXPECT_EQ(fs::file_size(echo_to), 200'003u);
}

TEST_F(ToolRunner, AStragglerHoldingStandardErrorIsEndedAfterTheGrace) {
  // The tool exits at once; its child keeps standard error open.
  const std::string t =
      tool("( sleep 30 ) &\necho 'pg_dump: dumping contents of table \"t\"' >&2\nexit 0");
  TransferJob job(state, nullptr, "s");
  // After the exit the runner waits the 300 ms grace for standard error to close, then kills the
  // group. The tool's own exit code still decides, so the run succeeds and the line read earlier
  // counts as one object.
  auto r = run_tool(t, "pg_dump 15", ToolCommand{}, job, std::nullopt, settings);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->objects, 1u);
}

TEST_F(ToolRunner, AChildThatHoldsStandardInputWithoutReadingDoesNotHoldTheRun) {
  // The tool exits at once; its child keeps the input open (and nothing else),
  // reads none of it and would finish on its own ten seconds later.
  const std::string natural = dir + "/natural";
  // The tool leads its own session, so the pid it writes is also its group id; the test uses it to
  // kill the child left behind.
  const std::string group = dir + "/group";
  // A shell without job control gives a background command /dev/null as its input, so the pipe is
  // first copied to descriptor 3 and handed over from there. Standard error goes to /dev/null so
  // that the straggler grace plays no part.
  const std::string t = tool("echo $$ > " + group + "\nexec 3<&0\n(sleep 10; touch " + natural +
                             ") <&3 2>/dev/null &\nexit 0");
  const std::string input = dir + "/big.sql";
  // One MiB is far more than a pipe normally holds, so the feeder is left waiting for room while
  // nobody reads.
  std::ofstream(input) << std::string(1 << 20, 'x');
  ToolCommand command;
  command.stdin_file = input;
  TransferJob job(state, nullptr, "h");
  auto r = run_tool(t, "psql 15", command, job, std::nullopt, settings);
  ::kill(-std::stoi(read(group)), SIGKILL);
  ASSERT_TRUE(r) << r.error().message;
  // A chunk is counted only once it is written whole, so a feed that was stopped stays below the
  // file's size.
  EXPECT_LT(r->bytes, 1u << 20);
  // The feed stopped with the tool instead of waiting for the child to let go of the pipe.
  EXPECT_FALSE(fs::exists(natural));
}

TEST_F(ToolRunner, LeftoversOfProcessesThatAreGoneAreRemoved) {
  fs::create_directories(settings.private_dir);
  // A process that has ended: its pid is free until reused.
  const pid_t gone = ::fork();
  // _exit leaves without running the exit handlers and stream flushes the child inherited from the
  // test program.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A file stays when the number after the prefix is the pid of a live process, or when it lacks
  // the prefix. "zorvantis-abc123" and "zorvantis-" hold no pid, so no process can claim them and
  // they go.
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {"zorvantis-" + std::to_string(::getpid()) + "-abc123", true},
      {"zorvantis-" + std::to_string(gone) + "-abc123", false},
      {"zorvantis-abc123", false},
      {"zorvantis-", false},
      {"other-file", true},
  };
  for (const auto& c : cases) std::ofstream(settings.private_dir + "/" + c.name) << "password=x";
  // Called directly, since run_tool sweeps a given folder only once per process.
  remove_leftover_tool_files(settings.private_dir);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(settings.private_dir + "/" + c.name), c.stays) << c.name;
}

// Only a folder of this user's that no one else can write is swept, and
// never through a link: another user's folder, or a link put in the folder's
// place, would have us delete files of theirs or files elsewhere.
TEST_F(ToolRunner, LeftoversAreSweptOnlyFromAFolderOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string leftover = "zorvantis-" + std::to_string(gone) + "-abc123";
  // Only the write bits of group and others (022) matter for the mode: 0755 has neither and is
  // swept, while 0770 has the group's and 01777 has both. The owner must be the current user, here
  // 0.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool link;
    bool swept;
  } cases[] = {
      {"the user's own", 0, 0700, false, true},
      {"the user's own that others can enter", 0, 0755, false, true},
      {"the user's own that its group can write", 0, 0770, false, false},
      {"the user's own that anyone can write", 0, 01777, false, false},
      {"another user's", 65534, 0700, false, false},
      {"a link to the user's own", 0, 0700, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = dir + "/sweep" + std::to_string(++n);
    fs::create_directories(real);
    std::ofstream(real + "/" + leftover) << "password=x";
    // Set explicitly, because the umask may have taken bits away when the folder was made.
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.owner, 0), 0);
    std::string swept = real;
    if (c.link) {
      swept = real + "-link";
      fs::create_symlink(real, swept);
    }
    remove_leftover_tool_files(swept);
    EXPECT_EQ(fs::exists(real + "/" + leftover), !c.swept);
  }
}

TEST_F(ToolRunner, TheToolsPrivateFolderIsTheUsersRuntimeFolderOnlyWhenPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const std::string fallback = dir + "/data/tmp";
  // Stricter than the sweep: the mode must be exactly 0700, special bits included, so 0755 is
  // refused here although leftovers in such a folder are swept.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool link;
    bool taken;
  } cases[] = {
      {"the user's, 0700", 0, 0700, false, true},
      {"the user's, 0755", 0, 0755, false, false},
      {"the user's, 0710", 0, 0710, false, false},
      {"shared with the sticky bit", 0, 01777, false, false},
      {"another user's, 0700", 65534, 0700, false, false},
      {"a link to the user's, 0700", 0, 0700, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = dir + "/run" + std::to_string(++n);
    fs::create_directories(real);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.owner, 0), 0);
    std::string runtime = real;
    if (c.link) {
      runtime = real + "-link";
      fs::create_symlink(real, runtime);
    }
    // Only the path is worked out; the folder inside the runtime folder is not made by this call.
    EXPECT_EQ(tool_private_dir(runtime.c_str(), fallback),
              c.taken ? runtime + "/com.zorvantis.app" : fallback);
  }
  // Null, empty and relative values fall back before the file system is asked; the absent folder
  // falls back because lstat fails.
  EXPECT_EQ(tool_private_dir(nullptr, fallback), fallback);
  EXPECT_EQ(tool_private_dir("", fallback), fallback);
  EXPECT_EQ(tool_private_dir("relative/run", fallback), fallback);
  EXPECT_EQ(tool_private_dir((dir + "/absent").c_str(), fallback), fallback);
}

TEST_F(ToolRunner, TheEnvironmentIsBuiltFromTheBaseGiven) {
  const std::string report = dir + "/env";
  // PATH, LC_ALL and TZ are names that pass. The two tool variables and HOME are dropped, and
  // "LANG" is skipped because it has no '='.
  settings.base_environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C",   "TZ=UTC", "PGSSLROOTCERT=/evil",
                               "MYSQL_TCP_PORT=1",   "HOME=/root", "LANG"};
  ToolCommand command;
  // TZ is in the base as well, so this entry has to replace UTC rather than stand beside it.
  command.env = {{"PGPASSWORD", "given"}, {"TZ", "Europe/Paris"}};
  TransferJob job(state, nullptr, "env");
  // PWD in the expected report is added by the shell itself; it equals the test's folder because
  // the runner does not change the working directory.
  auto r =
      run_tool(tool("env | sort > " + report), "psql 15", command, job, std::nullopt, settings);
  ASSERT_TRUE(r) << r.error().message;
  // The builder's entries come last and win; HOME is our empty folder.
  EXPECT_EQ(read(report), "HOME=" + settings.private_dir +
                              "/home\nLC_ALL=C\nPATH=/usr/bin:/bin\nPGPASSWORD=given\n"
                              "PWD=" +
                              fs::current_path().string() + "\nTZ=Europe/Paris\n");
}

TEST_F(ToolRunner, KeptLinesAreCapped) {
  // One line of 200 KiB without a line end, then a failure.
  const std::string t = tool("head -c 204800 /dev/zero | tr '\\0' x >&2\nexit 2");
  TransferJob job(state, nullptr, "l");
  auto r = run_tool(t, "psql 15", ToolCommand{}, job, std::nullopt, settings);
  ASSERT_FALSE(r);
  const std::string prefix = "psql 15 failed (exit code 2): ";
  // Only the first 80 characters are printed on a mismatch, as the message can hold 64 KiB.
  ASSERT_TRUE(r.error().message.starts_with(prefix)) << r.error().message.substr(0, 80);
  // Of 204,800 bytes the reader keeps the head, and the cut leaves exactly 65,536. The line has no
  // end, so it is filed only when the reader finishes.
  EXPECT_EQ(r.error().message.size(), prefix.size() + kMaxKeptLineBytes);
}

TEST_F(ToolRunner, APlainScriptIsFedUnderOurKey) {
  const std::string input = dir + "/dump.sql";
  // The script brings its own restrict pair, as a dump may. The filter has to drop both lines, or
  // they would clash with the key given below.
  std::ofstream(input) << "--\n\\restrict Theirs\nselect 1;\n\\unrestrict Theirs\n";
  const std::string fed = dir + "/fed";
  ToolCommand command;
  command.stdin_file = input;
  command.restrict_key = "Ours1";
  TransferJob job(state, nullptr, "k");
  auto r = run_tool(tool("cat > " + fed), "psql 17.6", command, job, std::nullopt, settings);
  ASSERT_TRUE(r) << r.error().message;
  // Our line comes first, ahead of the script's own first line. The 49 bytes of the file become 29
  // here, which is why the byte count below tells the two apart.
  EXPECT_EQ(read(fed), "\\restrict Ours1\n--\nselect 1;\n");
  // Progress counts the file's bytes, not what the filter made of them.
  EXPECT_EQ(r->bytes, fs::file_size(input));
}

TEST_F(ToolRunner, AnInputThatIsNotAFileIsRefusedBeforeTheToolStarts) {
  // Opening a FIFO without a writer would block where no cancel reaches.
  const std::string fifo = dir + "/in.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& input : {fifo, std::string("/dev/zero")}) {
    ToolCommand command;
    command.stdin_file = input;
    TransferJob job(state, nullptr, "k");
    // The script would leave the file "ran" behind, so its absence at the end proves that the
    // input was refused before a child was started.
    auto r =
        run_tool(tool("touch " + dir + "/ran"), "psql 17.6", command, job, std::nullopt, settings);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().kind, core::ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message, "Cannot read " + input + ": Not a regular file");
  }
  EXPECT_FALSE(fs::exists(dir + "/ran"));
}

}  // namespace
}  // namespace zv::app
