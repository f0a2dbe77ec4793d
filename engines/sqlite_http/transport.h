#pragma once

// What the HTTP SQLite session asks of the wire, once per engine: a one-off
// query, the editor's statement, a planned batch in one transaction, a script
// as one unit where the server has such a thing, and closing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engines/sqlite_http/result.h"

namespace zv::engines::sqlite_http {

using Timeout = std::optional<std::chrono::milliseconds>;

class SqliteTransport {
 public:
  virtual ~SqliteTransport() = default;

  /// Catalog reads, probes and the session's own queries; never on the
  /// editor's stream.
  virtual core::Result<StatementResult> query(Timeout timeout, std::string_view sql,
                                              const Params& params) = 0;
  /// The connect probe: `query` with a small cap on the answer, so that a
  /// hostile server's huge answer is refused rather than read whole.
  virtual core::Result<StatementResult> probe(Timeout timeout, std::string_view sql) {
    return query(timeout, sql, {});
  }
  /// An editor statement; where the server keeps no session this is `query`.
  virtual core::Result<StatementResult> execute(Timeout timeout, std::string_view sql,
                                                const Params& params) {
    return query(timeout, sql, params);
  }
  /// One changed-row count per statement, all in one transaction. After a
  /// failure `failed`, when given, names the statement whose run or count
  /// failed, where the server's answer tells.
  virtual core::Result<std::vector<std::uint64_t>> execute_batch(
      const std::vector<BatchStatement>& statements,
      std::optional<std::size_t>* failed = nullptr) = 0;
  /// The statements as one unit; nullopt where the server has no script mode.
  virtual std::optional<core::Result<std::vector<StatementResult>>> run_script(
      Timeout timeout, const std::vector<std::string>& statements) {
    (void)timeout;
    (void)statements;
    return std::nullopt;
  }
  /// Whether the editor's statements hold an open transaction on the server,
  /// as the server last said; nullopt where the server keeps no session.
  virtual std::optional<bool> holds_transaction() const { return std::nullopt; }
  /// Ends the exchange in flight, if any, with `cancelled`; safe from any thread.
  virtual void cancel() {}
  /// Never fails.
  virtual void close() {}
};

}  // namespace zv::engines::sqlite_http
