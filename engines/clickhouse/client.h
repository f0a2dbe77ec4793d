#pragma once

// The ClickHouse HTTP client: one per connection, a statement per POST with
// the fixed output settings, the answer read line by line as it streams in.
// Every other part of the engine reaches the server only through here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/http_client.h"

namespace zv::engines::clickhouse {

/// A row line longer than this fails: a server (or a path to one) that sends
/// one endless line cannot make the reader buffer without bound.
inline constexpr std::size_t kMaxRowLineBytes = 268'435'456;
/// The most of an error body that is read.
inline constexpr std::size_t kMaxErrorBodyBytes = 1'048'576;
/// The most of one server line that an error reads: 16 KiB, more than the
/// message keeps after masking.
inline constexpr std::size_t kMaxPeerTextBytes = 16 * 1024;
/// Past this length of a request's address a refusal without an exception of
/// the server's own is read as the address being too long; a statement whose
/// parameters would make its address longer sends them in a form body instead
/// (older servers read no longer addresses).
inline constexpr std::size_t kLongUriBytes = 16'384;
/// The most of one form field the server reads by default (its
/// `http_max_field_value_size`); a longer statement text is sent as several
/// `query` fields, which the server joins in order.
inline constexpr std::size_t kFormFieldBytes = 131'072;
/// What the download holds for the reader, counted in the answer's bytes,
/// before it waits for the reader to take it; the reader takes it all at
/// once, so an answer holds at most about twice this (more as cells or text).
inline constexpr std::size_t kStreamBufferBytes = 4 * 1024 * 1024;
/// The most progress headers a statement with a time limit asks for over that
/// whole limit: libcurl refuses an answer whose headers pass 300 KiB, and one
/// header of the server's takes up to about 400 bytes.
inline constexpr std::uint32_t kProgressHeaderBudget = 500;
/// The limit of the statement that asks whether a silent statement still runs.
inline constexpr std::uint32_t kStillRunningTimeoutSecs = 30;

/// How long the question whether a silent statement still runs may take:
/// half the stall limit, but no longer than the question's own server limit.
std::chrono::milliseconds still_running_ask_limit(std::chrono::milliseconds stall);

struct QueryParam {
  std::string name;
  /// Absent: SQL NULL, sent as "\N".
  std::optional<std::string> value;
};

struct QueryOptions {
  std::vector<QueryParam> params;
  std::optional<std::string> database;
  std::optional<std::string> session_id;
  std::optional<std::string> query_id;
  /// Seconds; 0 sends no limit.
  std::uint32_t max_execution_time = 0;
  bool readonly = false;
  /// Asks the server to answer 372 when the session is gone instead of opening a new one.
  bool session_check = false;
  /// Asks for a progress header this often while the statement runs, so that
  /// a long statement keeps its connection busy; `send_query` sets it from
  /// `progress_interval_ms` below.
  std::optional<std::uint32_t> progress_interval_ms;
  /// Rows come as cells, converted by the download ahead of the reader
  /// (`ResultStream::next_cells`).
  bool cells_ahead = false;
  /// Rows come as the JSON text of their cells (as `core::write_row` writes
  /// them), texts cut at this many bytes, made by the download ahead of the
  /// reader (`ResultStream::next_row_json`); cells are read back from it.
  std::optional<std::size_t> row_json_limit;
  /// The request's cancel token (the still-running question of a stream that
  /// is dropped meanwhile raises it); `send_query` makes one when absent.
  std::shared_ptr<std::atomic<bool>> cancel_token;
  /// A client-side limit on the whole exchange: connecting and sign-in use the
  /// connect time-out. Without one only the stall guard bounds the wait.
  std::optional<std::chrono::milliseconds> request_timeout;
  /// A cap on the whole answer's bytes (the connect probe's is small); without
  /// one the answer streams with only its rows bounded.
  std::optional<std::size_t> max_answer_bytes;
};

/// The progress header interval of a statement: none without a time limit
/// (no interval keeps the headers of an unbounded wait under libcurl's
/// limit), otherwise `base` or the longer interval that keeps the headers of
/// the whole limit within `kProgressHeaderBudget`.
std::optional<std::uint32_t> progress_interval_ms(std::uint32_t max_execution_time_secs,
                                                  std::chrono::milliseconds base);

/// A parameter's text in the server's escaped form: backslash, tab, line
/// breaks and NUL written as escapes, so that "\N" stays text, not NULL.
std::string escaped_param_value(std::string_view value);

/// The query string of one request, in the server's documented order; no
/// credentials ever go here. Without `with_params` the parameters are left
/// out (they go in the body).
std::string query_string(const QueryOptions& options, bool with_params = true);

/// A multipart/form-data body of a statement and its parameters: the text in
/// `query` fields, each parameter in its escaped form as a `param_` field.
struct FormBody {
  std::string content_type;
  std::string body;
};
FormBody form_body(std::string_view sql, const std::vector<QueryParam>& params);

/// An INSERT's rows as data in the statement itself: each `{name:Type}` after
/// VALUES becomes its value as a string literal (NULL when absent), cast to the
/// type unless that is String. The rows then travel in the body, with no limit
/// of an address or of a form field. Anything else, and a statement without a
/// parameter after VALUES, comes back nullopt and keeps its parameters.
std::optional<std::string> insert_with_inline_rows(std::string_view sql,
                                                   const std::vector<QueryParam>& params);

/// The `written_rows` of an `X-ClickHouse-Summary` header: a string of digits
/// (optional '+') or a non-negative integer; nullopt for anything else.
std::optional<std::uint64_t> summary_written_rows(std::string_view header);

/// What a column's JSON strings are, read once from its type
/// (`string_kind`): the server quotes 64-bit integers and decimals, and writes
/// dates and times as text.
enum class StringKind : std::uint8_t { number, temporal, json, text };

/// Writes one row line of the server's (`[value,...]`) as the JSON text of
/// its cells (`core::write_row`'s form) into `out`, string values copied with
/// the server's escapes, for columns whose strings are `kinds`; false, with
/// `out` unspecified, for a line this cannot carry over byte for byte (nested
/// values, \u escapes, a text over `text_limit`, more values than kinds,
/// bytes that are not UTF-8, anything that is not such a row): the caller then
/// parses it.
bool copy_row_json(std::string_view line, const std::vector<StringKind>& kinds,
                   std::size_t text_limit, std::string& out);

/// Splits a byte stream into lines; only the bytes of each new piece are
/// scanned for "\n".
class LineSplitter {
 public:
  /// Adds a piece; fails when the unfinished line passes `kMaxRowLineBytes`.
  core::Status push(std::string_view piece);
  /// Adds a piece and hands each line it completes to `f` (a view valid
  /// during the call) instead of queueing it; fails as `push` does.
  core::Status each_line(std::string_view piece, const std::function<void(std::string_view)>& f);
  /// The body ended: a non-blank rest becomes the last line.
  void finish();
  /// The body broke off: the unfinished rest is no line.
  void drop_rest() { carry_.clear(); }
  /// The next complete line (without "\n"), or nullopt.
  std::optional<std::string> pop();
  bool empty() const { return lines_.empty(); }
  std::size_t buffered() const { return bytes_; }
  /// For tests: the limit of an unfinished line.
  std::size_t max_line = kMaxRowLineBytes;

 private:
  std::string carry_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

using JsonRow = std::vector<core::json::Value>;

/// An answer being read; the download runs beside the reader and waits when
/// the reader falls behind. Dropping it abandons the answer. A stream of a
/// request without a time limit of its own asks its client whether the
/// statement still runs, so it must not outlive that client.
class ResultStream {
 public:
  ~ResultStream();
  std::optional<std::uint64_t> written_rows;
  std::vector<std::string> column_names;
  std::vector<std::string> column_types;

  /// The next line, nullopt at the end. The exception block a server of
  /// 25.11 or later writes after rows have gone out (marked with the answer's
  /// exception tag) comes back as that server error.
  core::Result<std::optional<std::string>> next_line();
  /// The next row, nullopt at the end; a line that is not a JSON array is
  /// the server's exception written after the rows began (the form of older
  /// servers). A String holding bytes that are not UTF-8 comes with U+FFFD in
  /// their place, and counts in `replaced_values`.
  core::Result<std::optional<JsonRow>> next_row();

  /// The next row as cells by the column types, texts cut at `text_limit`
  /// bytes; nullopt at the end, failures as `next_row`. Values beyond the
  /// last column type are left out.
  core::Result<std::optional<core::Row>> next_cells(std::size_t text_limit);

  /// The next row as the JSON text of its cells (`[cell,...]`), texts cut at
  /// `text_limit`; nullopt at the end, failures as `next_row`. String values
  /// keep the server's escapes, which read back to the same texts.
  core::Result<std::optional<std::string>> next_row_json(std::size_t text_limit);
  /// Appends to `out` up to `max_rows` rows' JSON that the download wrote
  /// ahead, with a comma before each (before the first too when `comma`), in
  /// one copy; 0 when the next row must be read with `next_row_json`.
  core::Result<std::size_t> append_json_rows(std::string& out, std::size_t max_rows, bool comma);

  /// Values of the rows read so far whose bytes were not UTF-8.
  std::uint64_t replaced_values = 0;
  /// The answer's `X-ClickHouse-Exception-Tag`, when the server sent one.
  std::optional<std::string> exception_tag;

  /// One line of the answer. A row line comes parsed (or as cells, or as
  /// JSON text) by the download, which reads ahead while the reader works.
  struct Line {
    std::string text;
    std::optional<JsonRow> row;
    /// Instead of `row` when the cells were asked ahead: uncut.
    std::optional<core::Row> cells;
    /// `text` holds rows' cells as JSON, when they were asked so: the rows
    /// in a row of the answer, joined by commas, each ending at its `ends`.
    bool json = false;
    std::vector<std::size_t> ends;
    /// Values of `row` mended to UTF-8.
    std::size_t mended = 0;
  };

  struct Shared;
  std::shared_ptr<Shared> shared;
  std::thread download;
  std::string password;

 private:
  core::Result<std::optional<Line>> pop_line();
  core::Result<std::optional<Line>> next_item();
  /// The next line that is a row (parsed, or as cells), nullopt at the end.
  core::Result<std::optional<Line>> next_row_line();
  core::Row cells_of(Line line, std::size_t text_limit);
  core::Error exception_block();
  /// Lines taken from the download all at once, so that the two threads meet
  /// once a batch rather than once a row.
  std::deque<Line> taken_;
  /// A line read ahead to tell the exception block from a row.
  std::optional<Line> held_;
  /// Rows' JSON being taken row by row or page by page, and the next of them.
  std::optional<Line> batch_;
  std::size_t batch_next_ = 0;
  Line row_of_batch();
};

/// The values of one row line that hold bytes that are not UTF-8, mended in
/// place with U+FFFD; the number of such values (0 leaves the line as it is).
std::size_t mend_row_utf8(std::string& line);

/// The server's text inside an exception block (the lines after the marker
/// and the tag, up to the closing length and tag), or nullopt when `lines` do
/// not close the block.
std::optional<std::string> exception_block_text(const std::vector<std::string>& lines,
                                                std::string_view tag);

/// The requests of one client whose silence is guarded by asking the server.
struct StatementWatch;

class ClickHouseClient {
 public:
  /// Builds the HTTP settings from the request; the CA and client identity
  /// are read now so that their errors fail the connect.
  static core::Result<std::unique_ptr<ClickHouseClient>> build(
      const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr);
  /// Ends the watch of the requests still in flight; their streams remain
  /// usable but are no longer guarded.
  ~ClickHouseClient();
  ClickHouseClient(const ClickHouseClient&) = delete;
  ClickHouseClient& operator=(const ClickHouseClient&) = delete;

  /// Sends one statement; a non-2xx status comes back as the server's error.
  /// The answer streams into the returned stream.
  core::Result<std::unique_ptr<ResultStream>> send_query(std::string_view sql,
                                                         const QueryOptions& options);
  /// Every row as optional texts (JSON strings as they are, other values compact).
  core::Result<std::vector<std::vector<std::optional<std::string>>>> query_text_rows(
      std::string_view sql, const QueryOptions& options);

  /// Ends every request and stream in flight and refuses later ones; their
  /// connections are gone when it returns (`HttpClient::close`).
  void close() { http_->close(); }

  const std::string& base_url() const { return base_url_; }
  const std::string& password() const { return password_; }
  common::TlsCheck tls_check() const { return options_.tls; }

 private:
  ClickHouseClient() = default;
  /// A token of its own for each request, so that one request ends alone.
  std::shared_ptr<std::atomic<bool>> token_for_request(const QueryOptions& options);
  /// Whether the server lists the statement among those it runs.
  bool still_running(const std::string& query_id, std::chrono::milliseconds limit,
                     const std::shared_ptr<std::atomic<bool>>& stop);
  /// Guards a request without a client-side time limit: while its answer is silent the
  /// server is asked every third of the stall limit whether the statement
  /// still runs; a silence of the whole limit without a yes ends it. Starts
  /// the client's watch thread on first use.
  void watch_statement(std::shared_ptr<ResultStream::Shared> shared, std::string query_id,
                       std::chrono::milliseconds stall);
  /// The watch thread: asks about each watched request when it is due, one at a time.
  void watch_loop();
  std::string base_url_;
  std::string user_;
  std::string password_;
  common::HttpClientOptions options_;
  std::optional<common::HttpTestSeam> seam_;
  // One client for every request, so that connections and TLS sessions are
  // reused from one statement to the next; each request ends by its token.
  std::shared_ptr<common::HttpClient> http_;
  std::mutex mu_;
  // Guarded by mu_: the tokens of the requests in flight, so that cancel reaches them.
  std::vector<std::weak_ptr<std::atomic<bool>>> live_;
  // Shared with the streams, which wake the watch when they end.
  std::shared_ptr<StatementWatch> watch_;
  // Started under watch_->mu on first need; joined by the destructor.
  std::thread watcher_;
};

}  // namespace zv::engines::clickhouse
