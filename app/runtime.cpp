/*
 * Runs tasks on two Boost.Asio thread pools, one for commands and one for blocking work, with a
 * strand over the second for tasks that must keep their order. Each task is wrapped before it is
 * posted, so what it throws ends in the log instead of leaving a pool thread.
 */
#include "app/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/log.h"

namespace zv::app {

struct Runtime::Impl {
  Impl(std::size_t c, std::size_t b) : commands(c), blocking(b), ordered(blocking.get_executor()) {}
  boost::asio::thread_pool commands;
  boost::asio::thread_pool blocking;
  // Must stay declared after `blocking`: members are initialised in declaration order, and the
  // strand is built from that pool's executor.
  boost::asio::strand<boost::asio::thread_pool::executor_type> ordered;
};

namespace {
std::function<void()> guarded(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log("zorvantis_lib::runtime", LogLevel::error, "task failed: {}", e.what());
    } catch (...) {
      log("zorvantis_lib::runtime", LogLevel::error, "task failed with an unknown exception");
    }
  };
}
}  // namespace

Runtime::Runtime(std::size_t command_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(command_threads, blocking_threads)) {}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->commands, guarded(std::move(task)));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  boost::asio::post(impl_->blocking, guarded(std::move(task)));
}

void Runtime::spawn_blocking_ordered(std::function<void()> task) {
  boost::asio::post(impl_->ordered, guarded(std::move(task)));
}

void Runtime::join() {
  // Commands are joined first, while the blocking pool still runs: a command waiting in
  // `blocking()` needs that pool to get its result.
  impl_->commands.join();
  impl_->blocking.join();
}

core::Error Runtime::background_failure(std::string_view what) {
  return core::Error::internal(std::string("background task failed: ") + std::string(what));
}

}  // namespace zv::app
