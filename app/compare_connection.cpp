/*
 * Opens a saved connection's session and tunnel, holds them as one owner and gives them up in a
 * fixed order. Opening or closing a pair hands one task per side to run_both_sides, which reaches
 * run_pair here and returns when both are done. An explicit close, the destructor and a move
 * assignment all end in close_now, which does nothing on a connection already closed.
 */
#include "app/compare_connection.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/commands/connections.h"
#include "app/connector.h"
#include "app/runtime.h"
#include "app/state.h"

namespace zv::app {

namespace {

// Overwrites the secret texts before they are freed.
void scrub(ConnectionSecrets& secrets) {
  // The writes go through a volatile pointer because the compiler could otherwise drop them as
  // stores to memory about to be freed.
  auto wipe = [](std::optional<std::string>& s) {
    if (!s) return;
    volatile char* p = s->data();
    for (std::size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s.reset();
  };
  wipe(secrets.password);
  for (auto& hop : secrets.ssh) wipe(hop);
}

}  // namespace

namespace side_detail {

// Neither function may throw: leaving while the other thread is joinable would end the program.
// run_both_sides ensures this by catching inside each task. If the thread cannot start, other
// stays unjoinable, which selects the fallback below.
void run_pair(const std::function<void()>& first, const std::function<void()>& second) {
  std::thread other;
  try {
    other = std::thread(second);
  } catch (const std::system_error&) {
    // No thread to be had: both still run, one after the other.
  }
  first();
  if (other.joinable()) {
    other.join();
  } else {
    second();
  }
}

core::Error thrown_failure(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return Runtime::background_failure(e.what());
  } catch (...) {
    return Runtime::background_failure("unknown exception");
  }
}

}  // namespace side_detail

CompareConnection::CompareConnection(ConnectionSummary saved,
                                     std::shared_ptr<core::Session> session,
                                     std::shared_ptr<Tunnel> tunnel)
    : saved_(std::move(saved)), session_(std::move(session)), tunnel_(std::move(tunnel)) {}

// Closes the connection held so far before taking over the new one. Without the self check,
// assigning an object to itself would close it.
CompareConnection& CompareConnection::operator=(CompareConnection&& other) noexcept {
  if (this != &other) {
    close_now();
    saved_ = std::move(other.saved_);
    session_ = std::move(other.session_);
    tunnel_ = std::move(other.tunnel_);
  }
  return *this;
}

CompareConnection::~CompareConnection() { close_now(); }

// The session goes first because it may run through the tunnel. Resetting both pointers makes a
// second call, or one on a moved-from object, harmless.
void CompareConnection::close_now() {
  if (session_) {
    try {
      (void)session_->close();
    } catch (...) {
      // Closing never changes a command's answer.
    }
    session_.reset();
  }
  if (tunnel_) {
    tunnel_->close();
    tunnel_.reset();
  }
}

core::Result<CompareConnection> open_compare_connection(App& app, std::string_view connection_id) {
  ZV_ASSIGN_OR_RETURN(ConnectionSummary saved, saved_connection(app, connection_id));
  auto secrets = load_connection_secrets(app, saved);
  if (!secrets) return std::move(secrets).error();
  auto opened = connect_with_retry(app, saved.config, *secrets);
  // Wipes before the result is checked, so a failed connect leaves no secrets behind either.
  scrub(*secrets);
  if (!opened) return std::move(opened).error();
  return CompareConnection(std::move(saved), std::move(opened->session), std::move(opened->tunnel));
}

void close_compare_connection(CompareConnection connection) { connection.close_now(); }

core::Result<ComparePair> open_compare_pair(App& app, std::string_view source_id,
                                            std::string_view target_id) {
  auto [source, target] = run_both_sides([&] { return open_compare_connection(app, source_id); },
                                         [&] { return open_compare_connection(app, target_id); });
  // A side that opened while the other failed is closed by its destructor.
  if (!source) return std::move(source).error();
  if (!target) return std::move(target).error();
  return ComparePair{std::move(*source), std::move(*target)};
}

void close_compare_pair(ComparePair pair) {
  (void)run_both_sides(
      [&]() -> core::Status {
        // Each task moves out a different member, so the two threads share nothing.
        close_compare_connection(std::move(pair.source));
        return core::ok();
      },
      [&]() -> core::Status {
        close_compare_connection(std::move(pair.target));
        return core::ok();
      });
}

}  // namespace zv::app
