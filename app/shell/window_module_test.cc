// The window module is loaded only when a window may open: the real program
// in serve mode, and started where no display is named, maps no GTK or WebKit.
#include "app/shell/window_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"

namespace zv::app::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that does not exist yet gives an empty string, which lets the wait loop in start call
// this before the program has written anything.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the text of /proc/<pid>/maps; the leading slash ties each match to the start of a mapped
// file's name, and either library is enough.
bool toolkit_mapped(const std::string& maps) {
  return maps.find("/libgtk-3") != std::string::npos || maps.find("/libwebkit2gtk") != std::string::npos;
}

struct Started {
  bool ready = false;
  std::string maps;
  int exit_status = -1;
};

// Starts the program, waits (bounded) for its ready file, reads its mappings
// and stops it with SIGTERM.
Started start(const std::vector<std::string>& args, const char* display) {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/zv-window-module-test-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path ready_file = dir / "ready.json";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("ZORVANTIS_LOG", "off", 1);
    // display_named accepts either variable, so a value inherited from the developer's session
    // would spoil the case without a display.
    unsetenv("WAYLAND_DISPLAY");
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    std::vector<std::string> all = {"zorvantis"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--ready-file", ready_file.string()});
    // The pointers refer to the strings inside `all`, so they are taken only once that vector has
    // stopped growing.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ZV_ZORVANTIS_BINARY, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  Started out;
  // Up to 1000 tries with 10 ms pauses, so roughly ten seconds. Requiring an object with "url"
  // keeps a half-written file from counting as ready.
  for (int i = 0; i < 1000 && !out.ready; ++i) {
    auto v = core::json::parse(slurp(ready_file));
    out.ready = v && v->is_object() && v->find("url");
    if (!out.ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The mappings have to be read while the program is still running, hence before the signal.
  if (out.ready) out.maps = slurp(fs::path("/proc") / std::to_string(pid) / "maps");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal gives -1, so a status of 0 shows that the program handled SIGTERM and exited
  // normally.
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove_all(dir);
  return out;
}

TEST(WindowModule, ServeModeAndNoDisplayLeaveTheToolkitUnloaded) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* display;
    bool toolkit;
  } cases[] = {
      {"--serve, though a display is named", {"--serve"}, ":0", false},
      {"no display named", {}, nullptr, false},
      // The module is loaded, finds the display cannot be opened, and the
      // program goes on in serve mode; this case also shows the check sees it.
      {"a display named that cannot be opened", {}, ":987", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = start(c.args, c.display);
    ASSERT_TRUE(s.ready) << "the ready file did not appear";
    EXPECT_EQ(toolkit_mapped(s.maps), c.toolkit);
    EXPECT_EQ(s.exit_status, 0);
  }
}

TEST(WindowModule, RefusesWhatIsNotTheModule) {
  Dl_info libc{};
  // Finds the path of the loaded library that holds abort: a real shared object that opens but
  // does not export the entry symbol, so it gets past dlopen and reaches the second refusal.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &libc), 0);
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {"/nonexistent/zorvantis-window.so", "could not be loaded"},
      {libc.dli_fname, "does not belong to this version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = load_window_module(c.path);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, core::ErrorKind::internal);
    EXPECT_THAT(m.error().message, HasSubstr(c.says));
    EXPECT_THAT(m.error().message, HasSubstr(c.path));
  }
}

TEST(WindowModule, LoadsTheBuiltModule) {
  auto m = load_window_module(ZV_WINDOW_MODULE);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ((*m)->abi, kWindowModuleAbi);
}

TEST(WindowModule, DisplayNamedByEitherVariable) {
  const struct {
    const char* display;
    const char* wayland;
    bool named;
  } cases[] = {
      {nullptr, nullptr, false}, {"", "", false}, {":0", nullptr, true},
      {nullptr, "wayland-0", true}, {"", "wayland-0", true},
  };
  for (const auto& c : cases) {
    // Each row sets or clears both variables, so no row depends on the one before. The row with an
    // empty DISPLAY and "wayland-0" shows that an empty value does not hide the other variable.
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(display_named(), c.named) << (c.display ? c.display : "(unset)") << " / "
                                        << (c.wayland ? c.wayland : "(unset)");
  }
}

}  // namespace
}  // namespace zv::app::shell
