#pragma once

// The HTTP Query API: the per-session client, one statement request (auto
// commit or inside an explicit transaction), commit and rollback, the capped
// reply reader and the mapping of server errors. The only code that talks to
// the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/http_client.h"

namespace zv::engines::neo4j {

inline constexpr std::string_view kMediaType = "application/vnd.neo4j.query";
inline constexpr std::string_view kAffinityHeader = "neo4j-cluster-affinity";
inline constexpr std::uint64_t kNoRowCap = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxBodyBytes = 268'435'456;
inline constexpr std::string_view kTooLarge =
    "The result is larger than 256 MB. Narrow it with LIMIT or a more selective MATCH.";

/// How an answer that broke off midway begins its message.
inline constexpr std::string_view kStreamBroke = "The result stream broke";

struct QueryApiClient {
  std::string base_url;
  std::string user;
  std::optional<std::string> password;
  std::shared_ptr<common::HttpClient> http;

  /// Builds the client from the profile; no traffic. `seam` is for tests.
  static core::Result<QueryApiClient> create(const core::ConnectionRequest& params,
                                             const common::HttpTestSeam* seam = nullptr);

  /// A request with the media type, Basic credentials and the affinity.
  common::HttpRequest request(std::string method, std::string url,
                              const std::optional<std::string>& affinity) const;
  /// The failure of a request or of reading its answer, masked.
  core::Error transport_error(const core::Error& failure) const;
  /// Replaces the password (3 bytes or more) with "***", then the usual patterns.
  std::string mask(std::string_view text) const;
};

struct TxHandle {
  std::string id;
  std::string database;
  std::optional<std::string> affinity;
  bool operator==(const TxHandle&) const = default;
};

struct QueryRequest {
  core::json::Value parameters = core::json::Value::object();
  std::string database;
  std::string statement;
  const TxHandle* transaction = nullptr;
  bool write = false;
  /// A statement of the user with no time limit: the server may work silently
  /// for as long as it likes while the connection lives.
  bool wait_while_alive = false;
  /// A cap on the answer's bytes below the client's own (the version probe).
  std::optional<std::size_t> max_answer_bytes;
  /// When set, each kept row of the answer goes here as it is read (a row
  /// that is not a list as an empty one), instead of into QueryReply::rows,
  /// so that a large answer is never held as a tree. Rows may arrive before
  /// the request fails: the caller keeps them only once it succeeds.
  std::function<void(std::vector<core::json::Value>)> on_row;
};

struct QueryReply {
  std::vector<std::string> columns;
  std::vector<std::vector<core::json::Value>> rows;
  std::vector<std::string> notices;
  std::optional<core::json::Value> counters;
  std::optional<TxHandle> transaction;
  std::optional<core::json::Value> plan;
  bool profiled = false;
  bool capped = false;
};

/// A limit for the program's own requests (keep-alive, rollback on close),
/// which must not hold a session; statements of the user have none.
using RequestLimit = std::optional<std::chrono::milliseconds>;

core::Result<QueryReply> send_query(const QueryApiClient& client, const QueryRequest& request,
                                    std::uint64_t row_cap, bool begin, RequestLimit limit = {});
core::Result<QueryReply> commit_transaction(const QueryApiClient& client, const TxHandle& tx,
                                            RequestLimit limit = {});
core::Status rollback_transaction(const QueryApiClient& client, const TxHandle& tx,
                                  RequestLimit limit = {});
/// Sends `request` and reads the answer as JSON under the reply rules.
core::Result<core::json::Value> fetch_json(const QueryApiClient& client,
                                           const common::HttpRequest& request);

struct ParsedBody {
  core::json::Value value;
  bool capped = false;
};

/// The body of an answer already received, under the reply rules: 401, the
/// size cap, "not JSON", the errors array, other statuses.
using RowConsumer = std::function<void(std::vector<core::json::Value>)>;

core::Result<ParsedBody> read_reply_body(const QueryApiClient& client, long status,
                                         std::string_view body, std::uint64_t row_cap,
                                         const RowConsumer* on_row = nullptr);
/// Parses a reply keeping at most `row_cap` rows of "data"."values" (handed
/// to `on_row` when given); nullopt when the body is not JSON at all.
std::optional<ParsedBody> parse_reply_json(std::string_view body, std::uint64_t row_cap,
                                           const RowConsumer* on_row = nullptr);
/// The capped parse alone, without the fallback; nullopt when it fails.
std::optional<ParsedBody> parse_capped(std::string_view body, std::uint64_t row_cap,
                                       const RowConsumer* on_row = nullptr);
QueryReply decode_reply(core::json::Value value);
core::Error map_server_error(const QueryApiClient& client, std::string_view code,
                             std::string_view message);

/// The request body of one statement, compact, keys in the server's order.
std::string query_body(const QueryRequest& request);
/// One path segment: letters, digits, "-", "." and "_" stay; all else is %XX.
std::string encode_segment(std::string_view text);

std::optional<std::string> counters_summary(const QueryReply& reply);
std::optional<std::uint64_t> counters_affected(const QueryReply& reply);

/// "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace zv::engines::neo4j
