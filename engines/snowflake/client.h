#pragma once

// The Snowflake REST client: the account's address, the session token, the
// sign-in (password or a key-pair JWT) and sign-out, statements with their
// bindings, polling and abort, and the reading of every answer's envelope.
// Every other part of the engine reaches Snowflake only through here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/json/read.h"
#include "core/result.h"
#include "engines/common/http_client.h"
#include "engines/snowflake/errors.h"

namespace zv::engines::snowflake {

/// The public account domain; account identifiers become hosts under it.
inline constexpr std::string_view kAccountDomain = "snowflakecomputing.com";
/// The time limit of a statement the engine runs for its catalog.
inline constexpr std::chrono::seconds kCatalogTimeLimit{60};
/// The time limit of a statement run for table pages, exports and saved
/// edits: bounded, yet long enough that a large export's statement is not cut.
inline constexpr std::chrono::seconds kWorkTimeLimit{3600};
/// The first wait before a running statement is polled, and the longest one.
inline constexpr std::chrono::milliseconds kFirstPollWait{250};
inline constexpr std::chrono::milliseconds kLongestPollWait{5000};

inline constexpr std::string_view kSessionExpiredRenewed =
    "The Snowflake session expired and was opened again; USE and session settings were reset.";
inline constexpr std::string_view kSessionExpiredRolledBack =
    "The Snowflake session expired; its open transaction was rolled back.";

/// The outer object of every answer.
struct Envelope {
  std::optional<core::json::Value> data;
  std::optional<bool> success;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

/// One column of a result.
struct RowType {
  std::string name;
  std::string type;
  std::optional<std::int64_t> scale{};
  std::optional<std::int64_t> precision{};
  std::optional<std::int64_t> length{};
  std::optional<bool> nullable{};
};

/// One further part of a result, downloaded apart.
struct Chunk {
  std::string url;
  std::optional<std::uint64_t> row_count;
};

/// The `data` of a finished statement.
struct QueryData {
  std::vector<RowType> rowtype;
  std::optional<std::string> rowset_base64;
  std::optional<std::vector<std::vector<core::json::Value>>> rowset;
  std::optional<std::string> query_result_format;
  std::vector<Chunk> chunks;
  /// Header name to value, in the order received.
  core::json::Value chunk_headers = core::json::Value::object();
  std::optional<std::string> qrmk;
  std::optional<std::int64_t> statement_type_id;
  /// Not Snowflake's: what the client did on the way that the user should know.
  std::vector<std::string> notices;
};

core::json::Read<void> read_json(const core::json::Value& v, Envelope& out);
core::json::Read<void> read_json(const core::json::Value& v, QueryData& out);
core::json::Read<void> read_json(const core::json::Value& v, RowType& out);
core::json::Read<void> read_json(const core::json::Value& v, Chunk& out);

/// How long a statement may take and who may stop it. Checked before every
/// request and between polls; giving up sends the abort.
struct QueryControl {
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// The editor holds a transaction open: an expired session is not repeated
  /// silently, since the repeat would run outside it.
  bool transaction_open = false;
  /// Also asked before each request and between polls; true gives up as a cancel.
  std::function<bool()> stop;

  /// A control whose deadline is `limit` from now.
  static QueryControl within(std::chrono::milliseconds limit);
};

/// The account name sign-in sends: the property "account" trimmed, as typed;
/// else the host up to its first dot, upper-cased.
std::string snowflake_account(const core::ConnConfig& profile);

/// The scheme, host and port of the account, without a trailing slash. A
/// tunnel's local port replaces the profile's.
std::string snowflake_base_url(const core::ConnConfig& profile,
                               const std::optional<core::SocketAddress>& tunnel = std::nullopt);

/// The URL of a running statement's result: the base address and `path`,
/// which must be one path on that host (a single leading "/", no CR, LF or
/// "@"); nullopt for anything else.
std::optional<std::string> result_url(std::string_view base_url, std::string_view path);

/// One per open Snowflake session; requests may come from several threads.
class SnowflakeClient {
 public:
  /// Builds the HTTP client (no traffic). `invalid_input` for plain HTTP to a
  /// host that is not this machine. `seam` is for tests only.
  static core::Result<std::shared_ptr<SnowflakeClient>> create(
      const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr);

  const std::string& base_url() const { return base_url_; }
  const core::ConnConfig& profile() const { return profile_; }
  const std::string& password() const { return password_; }
  ErrorContext error_context() const { return {password_, has_private_key_file(profile_)}; }
  /// True when the server's certificate chain and name are checked.
  bool tls_verified() const;

  /// "Snowflake Token=\"...\"", or `invalid_input` "The session is closed.".
  core::Result<std::string> session_authorization() const;
  void set_token(std::optional<std::string> token);
  /// How many session tokens have been stored: a new count is a new Snowflake
  /// session, which holds none of the old one's transaction.
  std::uint64_t sign_ins() const;

  /// Sends on the session's HTTP client, into `body`.
  core::Result<common::HttpResponse> send(const common::HttpRequest& request, std::string& body);
  /// Sends on an HTTP client of its own, so that it does not wait for the
  /// statement in flight (the abort). Refused (`cancelled`) once the close
  /// has begun: the close sends its own.
  core::Result<common::HttpResponse> send_apart(const common::HttpRequest& request,
                                                std::string& body);
  /// `send_apart` for the close's own requests, made after `begin_close`:
  /// one client for all of them, so that they share its connection.
  core::Result<common::HttpResponse> send_closing(const common::HttpRequest& request,
                                                  std::string& body);
  /// The close has begun: no request of this client signs in again or sends
  /// an abort of its own from now on (the close sends the one abort).
  void begin_close();
  bool closing() const { return closing_.load(); }
  /// Ends every request in flight on the session's and the chunks' clients
  /// and refuses every later one (`cancelled`).
  void end_transfers();
  /// Sends a result chunk's download on the client kept for chunks, made on
  /// first use: its connections stay open for the chunks after it, and
  /// several downloads may run at once.
  core::Result<common::HttpResponse> send_chunk(const common::HttpRequest& request,
                                                std::string& body);
  /// Raises `token` and ends the chunk downloads that carry it, and no other.
  void interrupt_chunks(const std::shared_ptr<std::atomic<bool>>& token);
  /// Raises `token` and ends the requests and the wait between polls of the
  /// work that carries it, and no other.
  void interrupt(const std::shared_ptr<std::atomic<bool>>& token);
  /// Waits `delay` unless `token` is raised; false when it was.
  bool wait(std::chrono::milliseconds delay, const common::HttpCancelToken& token);
  /// The profile's connect time-out: sign-in ends within it.
  std::chrono::milliseconds connect_timeout() const { return options_.connect_timeout; }

  /// Test seams: the clock of the JWT's "iat" (seconds since 1970), and a
  /// watcher of each wait between polls.
  std::function<std::int64_t()> unix_now;
  std::function<void(std::chrono::milliseconds)> on_poll_wait;

  ~SnowflakeClient();

 private:
  SnowflakeClient() = default;
  core::ConnConfig profile_;
  std::string password_;
  std::string base_url_;
  common::HttpClientOptions options_;
  std::optional<common::HttpTestSeam> seam_;
  std::unique_ptr<common::HttpClient> http_;
  std::mutex chunk_mu_;
  std::shared_ptr<common::HttpClient> chunk_http_;  // guarded by chunk_mu_
  std::shared_ptr<common::HttpClient> closing_http_;  // guarded by chunk_mu_
  mutable std::mutex token_mu_;
  std::optional<std::string> token_;  // guarded by token_mu_
  std::uint64_t sign_ins_ = 0;        // guarded by token_mu_
  std::atomic<bool> closing_{false};
};

/// Signs in and keeps the session token; answers the login's `data` (the
/// object holding "token"). A failure leaves the token as it was.
core::Result<core::json::Value> snowflake_login(SnowflakeClient& client);

/// Ends the Snowflake session when one is held and clears the token (also
/// when the request fails). `until` bounds the request, its connect included;
/// `closing` sends it on the close's client (the abort's connection). The
/// failure is the request's own, for a close that stops there.
core::Status snowflake_logout(
    SnowflakeClient& client,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
    bool closing = false);

/// One statement, polled until it finishes, with one renewed sign-in when
/// Snowflake says the session expired. `params`: absent is NULL.
core::Result<QueryData> snowflake_query(SnowflakeClient& client, std::string_view sql,
                                        const std::vector<std::optional<std::string>>& params,
                                        std::string_view request_id,
                                        const QueryControl& control = {});

/// One statement, polled until it finishes; no retry.
core::Result<QueryData> snowflake_query_request(
    SnowflakeClient& client, std::string_view sql,
    const std::vector<std::optional<std::string>>& params, std::string_view request_id,
    const QueryControl& control = {});

/// Asks Snowflake to stop the statement sent with `request_id`. Sends
/// nothing once the client's close has begun: the close sends the abort.
core::Status snowflake_abort_request(SnowflakeClient& client, std::string_view sql,
                                     std::string_view request_id);

/// The close's one abort of that statement, on a connection of its own,
/// bounded (connect and answer) by `until`.
core::Status snowflake_close_abort(SnowflakeClient& client, std::string_view sql,
                                   std::string_view request_id,
                                   std::chrono::steady_clock::time_point until);

/// Judges one answer: the envelope when usable (a success, or a statement
/// still running), else the error it reports.
core::Result<Envelope> snowflake_read_answer(const ErrorContext& context, long status,
                                             std::string_view body);

/// The query body of a statement, keys in the order Snowflake documents.
std::string query_body(std::string_view sql, const std::vector<std::optional<std::string>>& params);

}  // namespace zv::engines::snowflake
