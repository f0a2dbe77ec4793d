#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/adapter.h"
#include "core/redact.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// A counting semaphore that serves its waiters in arrival order.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::uint32_t permits) : available_(permits) {}
  void acquire();
  /// Waits in line at most `wait`; false, holding nothing, when no permit came.
  bool try_acquire_for(std::chrono::milliseconds wait);
  void release();

 private:
  void skip_abandoned();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::uint32_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

/// The further database sessions of one Oracle connection, for everything that
/// does not run on its query connection. At most max(pool_size, 1)
/// operations run at once, waiting in arrival order; sessions are reused
/// (the last one given back first), opened on demand, dropped after a
/// network or timeout failure, and rolled back before reuse when an
/// operation left a transaction open. Thread-safe.
class SessionPool {
 public:
  /// Opens and sets up one new pooled session.
  using Opener = std::function<core::Result<std::unique_ptr<Connection>>()>;

  SessionPool(Opener open, std::uint32_t pool_size);
  /// Opens pooled sessions with `open_connection` of the request, each given
  /// the metadata set-up once.
  static std::shared_ptr<SessionPool> for_request(core::ConnectionRequest request);
  ~SessionPool();

  /// Runs `work` on a pooled session and answers what it answers. An
  /// exception escaping it becomes an internal error "catalog task failed: ...".
  template <class T>
  core::Result<T> run(const std::function<core::Result<T>(Connection&)>& work) {
    Permit permit(permits_);
    return run_holding_permit(work);
  }

  /// The same, when a permit comes within `wait`; otherwise a timeout error
  /// and `work` does not run.
  template <class T>
  core::Result<T> run_within(std::chrono::milliseconds wait,
                             const std::function<core::Result<T>(Connection&)>& work) {
    if (!permits_.try_acquire_for(wait))
      return std::unexpected(core::Error::timeout("Every pooled session is busy."));
    struct Release {
      FifoSemaphore& s;
      ~Release() { s.release(); }
    } release{permits_};
    return run_holding_permit(work);
  }

  /// Idle sessions now (for tests and the monitor).
  std::size_t idle_count();
  /// Closes every idle session; operations still running give theirs back later.
  void close_idle();

 private:
  template <class T>
  core::Result<T> run_holding_permit(const std::function<core::Result<T>(Connection&)>& work) {
    auto conn = take();
    if (!conn) return std::unexpected(conn.error());
    core::Result<T> result =
        std::unexpected(core::Error::internal("catalog task failed: no result"));
    try {
      result = work(**conn);
    } catch (const std::exception& e) {
      // An exception's text may quote a statement or a connect string.
      result = std::unexpected(core::Error::internal(
          core::redact_secrets(fmt::format("catalog task failed: {}", e.what()))));
    } catch (...) {
      result = std::unexpected(core::Error::internal("catalog task failed: unknown exception"));
    }
    give_back(std::move(*conn), result ? nullptr : &result.error());
    return result;
  }

  struct Permit {
    explicit Permit(FifoSemaphore& s) : s_(s) { s_.acquire(); }
    ~Permit() { s_.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    FifoSemaphore& s_;
  };

  core::Result<std::unique_ptr<Connection>> take();
  void give_back(std::unique_ptr<Connection> conn, const core::Error* failure);

  Opener open_;
  FifoSemaphore permits_;
  std::mutex mu_;
  // Guarded by mu_: held only to take or push one session.
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace zv::engines::oracle
