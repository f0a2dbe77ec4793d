#pragma once

// Which statement a Cancel is for. A session marks each statement it runs
// with a `Scope`; a cancel raises that statement's token and stops it under
// the same lock the statement's end takes, so a cancel that arrives after the
// statement ended does nothing and never reaches the next one.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace zv::core
