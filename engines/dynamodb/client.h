#pragma once

// The one road to the service: connection settings from a profile, and
// `call_api`, a signed POST of one JSON API operation with its retries and
// error mapping. Nothing else in the engine touches HTTP.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/http_client.h"
#include "engines/dynamodb/sigv4.h"

namespace zv::engines::dynamodb {

/// Attempts `call_api` makes at most.
inline constexpr int kMaxAttempts = 5;
inline constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";
inline constexpr std::string_view kContentType = "application/x-amz-json-1.0";
inline constexpr std::string_view kTooLargeMessage =
    "The answer is larger than 256 MiB. Ask for fewer items.";

/// What tests replace: the wall clock each attempt is signed with (and the
/// jitter is drawn from) and the back-off sleep. A sleep that returns false
/// was woken by cancel and ends the call with `cancelled`.
struct CallSeam {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(std::chrono::milliseconds)> sleep;
};

/// What may end a call early: a deadline (each request's time limit is what
/// remains of it) and a stop test read before each attempt.
struct CallLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> stopped;
  /// The statement's token: its cancel ends this call's request and back-off
  /// sleep, and no other call's.
  common::HttpCancelToken cancel_token;
  /// A cap on the answer's bytes below the client's own (the connect probe).
  std::optional<std::size_t> max_answer_bytes;
};

/// One session's endpoint and credentials; read-only once built, shared by
/// every call in flight; the HTTP client carries several requests at once.
struct DynamoClient {
  std::string endpoint_url;
  /// Host, or host and port, as sent in Host and signed.
  std::string authority;
  std::string region;
  AwsCredentials credentials;
  std::unique_ptr<common::HttpClient> http;
  bool is_local = false;
  /// Whether the server's identity is checked (for `ServerInfo.tls`); none for plain HTTP.
  std::optional<bool> tls_verified;
  CallSeam seam;
};

/// The region: the `region` property trimmed, else the AWS CLI method's
/// region, else `invalid_input` "Enter the AWS region, e.g. eu-west-1.".
core::Result<std::string> resolve_region(const core::ConnectionRequest& request);
/// The key pair: the AWS CLI's credential JSON in the password, else the
/// user name and the password; `auth` when neither gives one.
core::Result<AwsCredentials> resolve_credentials(const core::ConnectionRequest& request);
/// The public endpoint host of `region`.
std::string regional_host(std::string_view region);

/// Builds the client of a session. Public endpoints always verify the
/// server; a configured host follows the profile's SSL mode (disable: plain
/// HTTP). `seam` is for tests only.
core::Result<std::shared_ptr<DynamoClient>> build_client(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr);

/// One operation: the body is serialised once, each attempt signed afresh.
/// Throttling and 5xx answers are retried up to five attempts in all, after
/// 50, 100, 200 and 400 ms plus a jitter of up to as much again. Transport
/// failures are never retried.
core::Result<core::json::Value> call_api(const DynamoClient& client, std::string_view operation,
                                         const core::json::Value& body,
                                         const CallLimits& limits = {});

/// One signed POST and the reading of its answer.
core::Result<core::json::Value> signed_request(const DynamoClient& client,
                                               std::string_view operation,
                                               std::string_view body_text,
                                               const CallLimits& limits = {});

/// An error answer: the code is `__type` after its last "#" (or "HTTP {status}").
core::Error map_error_answer(std::uint16_t status, std::string_view body);
/// The reason text of one cancelled transaction statement (1-based `position`).
std::optional<std::string> cancellation_reason_text(const core::json::Value& reason,
                                                    std::uint32_t position);
/// Throttling and service faults that a later attempt may pass.
bool is_retryable(const core::Error& error);
/// The delay before attempt n + 1 (n = 1..4), jittered from the clock's nanoseconds.
std::chrono::milliseconds retry_delay(int failed_attempt,
                                      std::chrono::system_clock::time_point now);

}  // namespace zv::engines::dynamodb
