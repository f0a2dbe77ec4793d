/*
 * Measures elapsed time and builds the timeout and stopped-thread errors that query threads answer
 * with.
 */
#include "core/query_thread.h"

#include <fmt/format.h>

#include "core/redact.h"

namespace zv::core {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // Checked before the cast, since a negative count turned unsigned would read as an enormous
  // time.
  if (d.count() < 0) return 0;
  // The cast truncates, so 1.9 ms counts as 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Error query_session_closed() { return Error::invalid_input("The session is closed."); }

Error query_thread_stopped() { return Error::internal("the query thread stopped"); }

Error statement_timeout(std::uint32_t secs) {
  Error e;
  e.kind = ErrorKind::timeout;
  e.message =
      redact_secrets(fmt::format("The statement ran longer than {} s and was stopped.", secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

}  // namespace zv::core
