#pragma once

// The guard of a read that pages with tokens the server hands out (a CQL
// paging state, DynamoDB's LastEvaluatedKey, a scroll id, a page token, a
// cursor id): a token that does not move the read on ends it with an error
// instead of reading without end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace zv::core {

/// The largest page token a server may hand out; a longer one is refused.
inline constexpr std::size_t kMaxPageTokenBytes = 1024 * 1024;

/// The error for a token that came round again.
inline Error page_token_repeated(std::string_view engine) {
  Error e = Error::make(ErrorKind::server,
                        std::string(engine) +
                            " answered a page position it had answered before, so the read would "
                            "never end; it was stopped.");
  e.action.reset();
  return e;
}

/// Follows the tokens of one read. `next` fails when the token is one seen
/// before on this read: the one just used (the same token again) or any
/// earlier one (a cycle of any length, found within twice its length by
/// Brent's method, keeping one token). Holds at most two tokens, so a long
/// read costs nothing more. Not thread-safe: one read, one guard.
class PageTokenGuard {
 public:
  explicit PageTokenGuard(std::string_view engine) : engine_(engine) {}

  /// Call with each token the server answers, before it is sent back.
  Status next(std::string_view token) {
    if (token.size() > kMaxPageTokenBytes) {
      Error e =
          Error::make(ErrorKind::server,
                      std::string(engine_) +
                          " answered a page position larger than 1 MiB; the read was stopped.");
      e.action.reset();
      return e;
    }
    if ((has_last_ && token == last_) || (has_mark_ && token == mark_))
      return page_token_repeated(engine_);
    if (has_last_ && steps_ == power_) {
      // Brent: the mark moves to the newest token and waits twice as long.
      mark_ = last_;
      has_mark_ = true;
      power_ *= 2;
      steps_ = 0;
    }
    last_.assign(token);
    has_last_ = true;
    ++steps_;
    return {};
  }

 private:
  std::string engine_;
  std::string last_;
  std::string mark_;
  bool has_last_ = false;
  bool has_mark_ = false;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 0;
};

}  // namespace zv::core
