/*
 * Tests the command-line pairs, the ready file and the stop signals against the real process
 * state: captured standard error, a folder of its own and this thread's signal mask. Each test has
 * to leave that state as it found it, because tests may share one process.
 */
#include "testing/fake_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testing::fake_main {
namespace {

namespace fs = std::filesystem;

TEST(FakeMain, FlagsAreReadInPairs) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string user;
    std::uint16_t port;
  } cases[] = {
      {{}, true, "", 0},
      {{"--user", "zv", "--port", "7"}, true, "zv", 7},
      {{"--user", "a", "--user", "b"}, true, "b", 0},
      {{"--port", "65535"}, true, "", 65535},
      // A value is taken as it stands, even when it looks like a flag.
      {{"--user", "--port"}, true, "--port", 0},
      {{"--user"}, false, "", 0},
      {{"--user", "zv", "--port"}, false, "zv", 0},
      {{"--who", "zv"}, false, "", 0},
      {{"zv"}, false, "", 0},
      {{"--port", "x"}, false, "", 0},
      {{"--port", ""}, false, "", 0},
      {{"--port", "-1"}, false, "", 0},
      {{"--port", "65536"}, false, "", 0},
      {{"--port", "99999999999999999999"}, false, "", 0},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("fake")};
    // parse_flags takes mutable char pointers, so they point into this copy, which must outlive
    // the call. argv[0] is a filler that parsing skips.
    std::vector<std::string> args = c.args;
    for (std::string& a : args) argv.push_back(a.data());
    std::string user;
    std::uint16_t port = 0;
    ::testing::internal::CaptureStderr();
    const bool ok =
        parse_flags(static_cast<int>(argv.size()), argv.data(),
                    {text_flag("--user", user), port_flag("--port", port)}, "usage: fake");
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(ok, c.ok) << line;
    // The whole text is compared, so usage must be printed exactly once on failure and not at all
    // on success.
    EXPECT_EQ(said, ok ? "" : "usage: fake\n") << line;
    // Checked on failure too: "--user zv --port" is refused, yet user is already "zv".
    EXPECT_EQ(user, c.user) << line;
    EXPECT_EQ(port, c.port) << line;
  }
}

TEST(FakeMain, ReadyFileIsWholeAndPrivate) {
  const fs::path dir =
      fs::temp_directory_path() / ("zv-fake-main-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "ready").string();
  // The older text is longer than the new one, so any rest of it would show in the comparison
  // below. The unnamed stream closes at the end of this statement, before the file is replaced.
  std::ofstream(path) << "an older run's port\n";

  ASSERT_TRUE(write_ready_file(path, "5432\n6543\n"));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "5432\n6543\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A folder that is not there: no file, and nothing left behind.
  const std::string missing = (dir / "gone" / "ready").string();
  EXPECT_FALSE(write_ready_file(missing, "1\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(announce_port("zv-fake-x", missing, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zv-fake-x: cannot write " + missing + "\n");
  // The one entry is "ready" from the first half; a stray temporary file or a created "gone"
  // folder would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(FakeMain, StopSignalsWaitForTheSignal) {
  sigset_t before;
  // With a null set this only reads the mask. StopSignals does not restore it, so the test does at
  // the end; otherwise both signals would stay blocked for whatever runs next.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    StopSignals stop;
    // Blocked, so the signal waits for `wait` instead of ending the process.
    ASSERT_EQ(::raise(SIGTERM), 0);
    stop.wait();
    // The first wait consumed SIGTERM, so the second can return only for this signal. One object
    // serves repeated waits.
    ASSERT_EQ(::raise(SIGINT), 0);
    stop.wait();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace zv::testing::fake_main
