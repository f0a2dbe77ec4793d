#pragma once

// The task runtime: the command pool, where every command runs as a task of
// its own and may block for as long as a statement runs, and the blocking
// pool for store and file operations, one operation per call. Asio stays in
// runtime.cpp.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "core/result.h"

namespace zv::app {

/// Threads of the command pool: commands block on engines for as long as a
/// statement runs, so the pool is wide.
inline constexpr std::size_t kCommandThreads = 64;
/// Threads of the blocking pool (store and file work).
inline constexpr std::size_t kBlockingThreads = 8;

class Runtime {
 public:
  explicit Runtime(std::size_t command_threads = kCommandThreads,
                   std::size_t blocking_threads = kBlockingThreads);
  ~Runtime();  // stops and joins both pools
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on the command pool; nobody waits for it. Exceptions that
  /// escape the task are caught and logged.
  void spawn(std::function<void()> task);
  /// Runs `task` on the blocking pool; nobody waits for it.
  void spawn_blocking(std::function<void()> task);
  /// Runs `task` on the blocking pool after every task given here before it
  /// has ended, one at a time: for writes whose order is the record's (the
  /// query history). Waiting tasks hold no thread. Nobody waits for it.
  void spawn_blocking_ordered(std::function<void()> task);

  /// Runs `f` on the blocking pool and waits for its result. A throw inside
  /// `f` becomes internal "background task failed: {what}".
  template <class T>
  core::Result<T> blocking(std::function<core::Result<T>()> f) {
    auto promise = std::make_shared<std::promise<core::Result<T>>>();
    auto future = promise->get_future();
    spawn_blocking([promise, f = std::move(f)]() mutable {
      try {
        promise->set_value(f());
      } catch (const std::exception& e) {
        promise->set_value(background_failure(e.what()));
      } catch (...) {
        promise->set_value(background_failure("unknown exception"));
      }
    });
    return future.get();
  }

  /// Stops taking work and waits for running tasks to finish.
  void join();

  static core::Error background_failure(std::string_view what);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::app
