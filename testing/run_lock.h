#pragma once

// A lock of the whole test run, around what every program of the run shares
// (the keyring peer's entry for each AI provider, say): a folder made under
// the temporary folder, named after the run's keyring bus, as the browser
// tests' holdRunLock makes it.

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace zv::testing {

class RunLock {
 public:
  explicit RunLock(const std::string& name) {
    std::string run = std::getenv("ZV_KEYRING_BUS") ? std::getenv("ZV_KEYRING_BUS") : "no-run";
    for (char& c : run)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-e2e-" + name + "-" + run + ".lock";
    while (mkdir(path_.c_str(), 0700) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~RunLock() { std::filesystem::remove_all(path_); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  std::string path_;
};

}  // namespace zv::testing
