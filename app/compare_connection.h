#pragma once

// The private connections of the compare commands (data compare, apply,
// schema diff): each side of a call opens its own session to a saved
// connection, never entered in the session table, so no other command, nor
// the idle reaper, ever sees it; the call closes it before answering. Also
// the way the two sides of a call run at the same time when the call waits
// for both.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/records/connection.h"
#include "core/adapter.h"
#include "core/result.h"

namespace zv::app {

class Tunnel;

namespace side_detail {
void run_pair(const std::function<void()>& first, const std::function<void()>& second);
/// internal "background task failed: {what}" for the exception `thrown`.
core::Error thrown_failure(std::exception_ptr thrown);
}  // namespace side_detail

/// `f()`, which returns a `core::Result`, with a throw inside it turned into
/// internal "background task failed: {what}": for work on a thread of its own.
template <class F>
std::invoke_result_t<F&> catch_thrown(F& f) {
  try {
    return f();
  } catch (...) {
    return side_detail::thrown_failure(std::current_exception());
  }
}

/// Runs `first` on the calling thread while `second` runs on a thread of its
/// own, and returns both results, in that order, once both have ended: no
/// thread is ever left running behind the caller. Both return a
/// `core::Result`; a throw inside either becomes internal "background task
/// failed: {what}" in its result. A thread of its own rather than a pool
/// task: a command-pool task waiting for another pool task could starve a
/// busy pool. When no thread can be started, `second` runs on the calling
/// thread after `first`.
template <class First, class Second>
std::pair<std::invoke_result_t<First&>, std::invoke_result_t<Second&>> run_both_sides(
    First&& first, Second&& second) {
  std::optional<std::invoke_result_t<First&>> a;
  std::optional<std::invoke_result_t<Second&>> b;
  side_detail::run_pair([&] { a.emplace(catch_thrown(first)); },
                        [&] { b.emplace(catch_thrown(second)); });
  return {std::move(*a), std::move(*b)};
}

/// One open private connection: the saved connection as loaded, the session
/// and the SSH tunnel it runs through (null without SSH). Move-only; one that
/// is dropped while still open is closed as `close_compare_connection` would.
class CompareConnection {
 public:
  CompareConnection() = default;
  CompareConnection(ConnectionSummary saved, std::shared_ptr<core::Session> session,
                    std::shared_ptr<Tunnel> tunnel);
  CompareConnection(CompareConnection&& other) noexcept = default;
  CompareConnection& operator=(CompareConnection&& other) noexcept;
  CompareConnection(const CompareConnection&) = delete;
  CompareConnection& operator=(const CompareConnection&) = delete;
  ~CompareConnection();

  bool is_open() const { return session_ != nullptr; }
  const ConnectionSummary& saved() const { return saved_; }
  /// Only while open.
  core::Session& session() const { return *session_; }
  /// Shared with stream threads; the connection closes only after they let go.
  const std::shared_ptr<core::Session>& shared_session() const { return session_; }
  bool tunnelled() const { return tunnel_ != nullptr; }

 private:
  friend void close_compare_connection(CompareConnection connection);
  void close_now();

  ConnectionSummary saved_;
  std::shared_ptr<core::Session> session_;
  std::shared_ptr<Tunnel> tunnel_;
};

/// Loads the saved connection (not_found "This connection no longer
/// exists." for an unknown id), reads its secrets and connects with the
/// connector's tunnel, sign-in token and retries. Every failure is answered
/// unchanged; the secrets are dropped before this returns. Blocking.
core::Result<CompareConnection> open_compare_connection(App& app, std::string_view connection_id);

/// Closes the session (what it reports is ignored), then the tunnel. Cannot
/// fail; a connection that is not open is left as it is.
void close_compare_connection(CompareConnection connection);

/// The two sides of a compare.
struct ComparePair {
  CompareConnection source;
  CompareConnection target;
};

/// Opens both sides at the same time (two connections even when both name
/// the same saved connection). When one fails, the other is closed once it
/// has opened, and the source's failure is answered before the target's.
core::Result<ComparePair> open_compare_pair(App& app, std::string_view source_id,
                                            std::string_view target_id);

/// Closes both sides at the same time. Cannot fail.
void close_compare_pair(ComparePair pair);

}  // namespace zv::app
