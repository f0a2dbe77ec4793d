#pragma once

// The one road of every BigQuery request: the REST base address, request
// URLs, the sender (bearer token, query pairs, JSON body, one retry with a
// fresh token after a 401) and the mapping of BigQuery's error answers and
// transport failures to `Error`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/bigquery/auth.h"
#include "engines/common/http_client.h"

namespace zv::engines::bigquery {

/// The public API, used when the profile sets no endpoint.
inline constexpr std::string_view kPublicEndpoint = "https://bigquery.googleapis.com";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// A session's REST client. Read-only after the open apart from the token
/// cache, so any number of threads may send through it at once.
struct RestClient {
  /// The endpoint followed by "/bigquery/v2/".
  std::string base;
  std::string project;
  std::optional<std::string> dataset;
  std::optional<std::string> location;
  Credentials credentials;
  std::unique_ptr<TokenCache> tokens;
  /// The API's client, checked as the profile's SSL mode asks for a user-set
  /// endpoint and always verified for the public one.
  std::unique_ptr<common::HttpClient> http;
  /// The token endpoint's client: always verified, whatever the SSL mode.
  std::unique_ptr<common::HttpClient> token_http;
  TokenSource cli;
  std::function<std::int64_t()> unix_now;
  bool https = true;
  /// What the API's client was made with, for the clients of tracked runs:
  /// each run gets its own, so that stopping it ends no other request.
  common::HttpClientOptions http_options;
  std::optional<common::HttpTestSeam> http_seam;
};

/// A new client like the API's; `internal` when it cannot be made.
core::Result<std::unique_ptr<common::HttpClient>> make_run_http(const RestClient& client);

/// The REST base address of the profile's endpoint (or the public one):
/// trailing slashes dropped, "/bigquery/v2/" appended. `invalid_input` "The
/// endpoint is not a valid URL." when that is no http(s) URL with a host.
core::Result<std::string> rest_base_url(const core::ConnConfig& profile);

/// The URL of `segments` under "projects/{project}" of the base; with an empty
/// project, the project list. Each id becomes one escaped path segment; an id
/// "." or ".." is refused with invalid_input before anything is sent.
core::Result<std::string> api_url(const RestClient& client, std::string_view project,
                                  std::span<const std::string> segments);

/// Sends one request and answers its JSON (null for an empty answer). A 401
/// with credentials drops the cached token and sends once more. `via` is the
/// HTTP client to send through (the API's when null); `limit` bounds each
/// exchange (connecting uses the connect time-out); `max_answer` caps the
/// answer's bytes (the probe's is small). Blocking.
core::Result<core::json::Value> send_request(
    RestClient& client, std::string_view method, const std::string& url, const QueryPairs& query,
    const core::json::Value* body, common::HttpClient* via = nullptr,
    std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::optional<std::size_t> max_answer = std::nullopt);

/// The error of an answer whose status is not a success.
core::Error http_api_error(long status, std::string_view body);

/// The error of a BigQuery error reason and message (from an HTTP answer, or a
/// failed job's `errorResult` when `from_http` is false).
core::Error bigquery_error(bool from_http, long status, std::string_view reason,
                           std::string_view message);

/// The error of a request that could not be sent or whose answer was lost.
core::Error transport_error(const core::Error& failure);

/// The action of every 401 that ends a request.
inline constexpr std::string_view kSignInAgainAction =
    "Check the key file or sign in again with `gcloud auth login`.";

}  // namespace zv::engines::bigquery
