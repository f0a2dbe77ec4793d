#pragma once

// libSQL's pipeline messages over HTTP: the requests we write (compact, keys in
// a fixed order) and the replies we read, strictly, plus the two conversions
// into our own records. Pure: nothing here touches a connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/sqlite_http/endpoint.h"
#include "engines/sqlite_http/result.h"

namespace zv::engines::sqlite_http {

struct HranaError {
  std::string message;
  std::optional<std::string> code;
};

struct HranaCol {
  std::optional<std::string> name;
  std::optional<std::string> decltype_;
};

/// A result value as received.
struct HranaValue {
  enum class Kind : std::uint8_t { null, integer, float_, text, blob };
  Kind kind = Kind::null;
  std::string text;
  double number = 0;
};

/// Rows are packed as they are read. An integer or blob that does not decode
/// is packed as null and remembered, so that the whole result fails when it
/// is converted, as a statement result with one bad value must.
struct HranaStmtResult {
  std::vector<HranaCol> cols;
  PackedValues rows;
  std::uint64_t affected_row_count = 0;
  /// Our sentence for the first value that did not decode.
  std::optional<std::string> bad_value;
};

struct HranaBatchResult {
  std::vector<std::optional<HranaStmtResult>> step_results;
  std::vector<std::optional<HranaError>> step_errors;
};

struct HranaResponse {
  enum class Kind : std::uint8_t { execute, batch, get_autocommit, other };
  Kind kind = Kind::other;
  HranaStmtResult result;
  HranaBatchResult batch;
  bool is_autocommit = true;
};

struct HranaStreamResult {
  bool ok = true;
  HranaResponse response;
  HranaError error;
};

struct PipelineReply {
  std::optional<std::string> baton;
  std::optional<std::string> base_url;
  std::vector<HranaStreamResult> results;
};

/// {"type":"execute","stmt":{"sql":..,"args":[..],"want_rows":true}}; "args"
/// is written even when empty.
core::json::Value hrana_execute_request(std::string_view sql, const Params& params);
core::json::Value hrana_get_autocommit_request();
core::json::Value hrana_close_request();
/// The statements wrapped in one transaction: BEGIN IMMEDIATE first, then each
/// statement run only when the step before it succeeded. No COMMIT: the next
/// pipeline ends the transaction.
core::json::Value hrana_transaction_batch(const std::vector<BatchStatement>& statements);
/// The compact request body; "baton" is null (never left out) for a new stream.
std::string hrana_pipeline_body(const std::optional<std::string>& baton,
                                const std::vector<core::json::Value>& requests);

/// Reads a 2xx reply from its text in one pass, the rows of execute results
/// straight into their packed form; the error is the reader's description.
/// Where an answer departs from the usual shape, that part is read as a tree
/// by the same rules, so both ways accept and refuse alike.
std::expected<PipelineReply, std::string> hrana_read_reply(std::string_view text);
/// The same for a reply read while it arrives; on the reader's thread.
std::expected<PipelineReply, std::string> hrana_read_reply(ArrivingText& text);
/// The same for a reply already parsed (tests).
std::expected<PipelineReply, std::string> hrana_read_reply(const core::json::Value& json);

/// Message and code of a non-2xx reply's body; never fails.
std::pair<std::string, std::optional<std::string>> hrana_read_error_body(
    std::string_view text, const core::json::Value& json);

/// A signed 64-bit decimal: an optional sign, one or more digits, nothing else.
std::optional<std::int64_t> hrana_parse_integer(std::string_view text);
/// Standard base64; "=" padding optional; the last symbol's spare bits must be zero.
std::optional<std::string> hrana_decode_blob(std::string_view text);

/// The statement result of `result` (nullptr: the reply had none). Its rows
/// move out: into `packed` when `keep_packed`, else into `rows`.
core::Result<StatementResult> hrana_statement_result(HranaStreamResult* result,
                                                     std::string_view token,
                                                     bool keep_packed = false);
/// A server-side failure as our Error; an echoed token of 3 bytes or more is masked.
core::Error hrana_error(const HranaError& error, std::string_view token);

}  // namespace zv::engines::sqlite_http
