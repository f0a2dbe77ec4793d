#pragma once

// Which statement a Cancel is for. A session marks each statement it runs
// with a `Scope`; a cancel raises that statement's token and stops it under
// the same lock the statement's end takes, so a cancel that arrives after the
// statement ended does nothing and never reaches the next one.
//
// A stop sent out of band (a kill on another connection, a cancel request)
// is applied by the server only to a statement it has started: one that
// lands while the statement is still on its way finds nothing to stop.
// `StopRepeats` keeps such a cancel in force until its statement ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace zv::core {

template <class Info = std::monostate>
class RunningStatement {
 public:
  using Token = std::shared_ptr<std::atomic<bool>>;

  /// One statement, running from construction to destruction.
  class Scope {
   public:
    explicit Scope(RunningStatement& owner, Info info = {})
        : owner_(owner), token_(std::make_shared<std::atomic<bool>>(false)) {
      std::lock_guard lock(owner_.mu_);
      owner_.current_ = Entry{token_, std::move(info)};
    }
    ~Scope() {
      std::lock_guard lock(owner_.mu_);
      if (owner_.current_ && owner_.current_->token == token_) owner_.current_.reset();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    /// Carried by the statement's requests, so that its cancel ends them alone.
    const Token& token() const { return token_; }
    /// True once a cancel reached this statement.
    bool cancelled() const { return token_->load(); }

   private:
    RunningStatement& owner_;
    Token token_;
  };

  /// Raises the running statement's token and calls `stop` with it while that
  /// statement cannot end; answers its info, or nullopt when none runs.
  std::optional<Info> cancel(const std::function<void(const Info&, const Token&)>& stop = {}) {
    std::lock_guard lock(mu_);
    if (!current_) return std::nullopt;
    current_->token->store(true);
    if (stop) stop(current_->info, current_->token);
    return current_->info;
  }

  /// As `cancel`, but only while the statement holding `token` runs: a stop
  /// sent again for one statement never reaches the next.
  std::optional<Info> cancel_same(const Token& token,
                                  const std::function<void(const Info&, const Token&)>& stop = {}) {
    std::lock_guard lock(mu_);
    if (!current_ || current_->token != token) return std::nullopt;
    if (stop) stop(current_->info, current_->token);
    return current_->info;
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return current_.has_value();
  }

 private:
  struct Entry {
    Token token;
    Info info;
  };
  mutable std::mutex mu_;
  std::optional<Entry> current_;
};

/// Sends a cancelled statement's stop again, from a thread of its own, every
/// `every` until the statement ends, its stop says it no longer runs, or
/// `bound` passes. A session starts it after the first stop it sent for a
/// user's cancel and ends it where the statement ends; each repeat checks,
/// under the session's own lock, that the same statement still runs, so one
/// can never reach the next statement.
class StopRepeats {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timing {
    std::chrono::milliseconds every{150};
    std::chrono::milliseconds bound{60000};
  };

  StopRepeats() = default;
  explicit StopRepeats(Timing timing) : timing_(timing) {}
  ~StopRepeats() { end(); }
  StopRepeats(const StopRepeats&) = delete;
  StopRepeats& operator=(const StopRepeats&) = delete;

  /// Repeats `stop` until it answers false (its statement no longer runs) or
  /// `end` is called; a repeat for an earlier cancel is ended first. Call it
  /// without the lock `stop` takes.
  void start(std::function<bool()> stop) {
    std::lock_guard control(control_mu_);
    end_locked();
    {
      std::lock_guard lock(mu_);
      ended_ = false;
      active_ = true;
    }
    thread_ = std::thread([this, stop = std::move(stop)] {
      const auto give_up = Clock::now() + timing_.bound;
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, timing_.every, [&] { return ended_; })) {
        if (Clock::now() >= give_up) break;
        lock.unlock();
        const bool again = stop();
        lock.lock();
        if (!again) break;
      }
      active_ = false;
      cv_.notify_all();
    });
  }

  /// The statement ended: once this returns no stop is in flight and none is
  /// sent again. Cheap when nothing repeats. Call it without the lock `stop`
  /// takes.
  void end() {
    std::lock_guard control(control_mu_);
    end_locked();
  }

  /// True while repeats may still be sent.
  bool active() const {
    std::lock_guard lock(mu_);
    return active_;
  }

  /// Waits until the repeats end by themselves (their stop said the
  /// statement no longer runs, or the bound passed); false when `limit`
  /// passed first.
  bool wait_inactive(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !active_; });
  }

 private:
  void end_locked() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Timing timing_;
  std::mutex control_mu_;  // Orders start and end; guards thread_.
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = true;    // Guarded by mu_.
  bool active_ = false;  // Guarded by mu_.
};

}  // namespace zv::core
