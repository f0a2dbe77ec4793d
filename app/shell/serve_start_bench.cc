// Start-up of the real program in serve mode: from exec to the ready file,
// and what the process holds then (resident memory, shared objects mapped).
// ZORVANTIS_BINARY picks another build to compare against.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/json/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An empty variable counts as unset, so the built-in path is used.
const char* binary() {
  const char* b = std::getenv("ZORVANTIS_BINARY");
  return b && *b ? b : ZV_ZORVANTIS_BINARY;
}

// A file that cannot be opened yields an empty string, which lets ready() poll before the file
// exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks for a parsed object with a url, so a file that is still being written does not count.
bool ready(const fs::path& file) {
  auto v = zv::core::json::parse(slurp(file));
  return v && v->is_object() && v->find("url");
}

double rss_mib(pid_t pid) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    // The kernel reports kB: a line with 51200 kB gives 50.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::size_t shared_objects(pid_t pid) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "maps"));
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    // One library has several mappings, so paths are gathered in a set and counted once.
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) seen.insert(line.substr(slash));
  }
  return seen.size();
}

void BM_ServeStartToReady(benchmark::State& state) {
  char tmpl[] = "/tmp/zv-start-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path ready_file = dir / "ready.json";
  double rss = 0, objects = 0;
  for (auto _ : state) {
    // A file left from the previous round would end the wait at once.
    fs::remove(ready_file);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      setenv("ZORVANTIS_LOG", "off", 1);
      execl(binary(), "zorvantis", "--serve", "127.0.0.1:0", "--ready-file", ready_file.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit skips the exit handlers inherited from the benchmark
      // process.
      _exit(127);
    }
    // Bounded: ten seconds at most.
    bool up = false;
    for (int i = 0; i < 20000 && !(up = ready(ready_file)); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    // Taken before /proc is read and the server stopped, so neither is part of the measured time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (up) {
      rss = rss_mib(pid);
      objects = static_cast<double>(shared_objects(pid));
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child, so rounds do not overlap.
    waitpid(pid, &status, 0);
    if (!up) {
      state.SkipWithError("the ready file did not appear");
      break;
    }
  }
  // The counters show the last successful round, not an average.
  state.counters["rss_MiB"] = rss;
  state.counters["shared_objects"] = objects;
  fs::remove_all(dir);
}
BENCHMARK(BM_ServeStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
