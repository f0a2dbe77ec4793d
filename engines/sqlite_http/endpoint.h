#pragma once

// The HTTP side shared by the libSQL and D1 transports: one client per
// connection, the base URL, the bearer token and the TLS facts of the profile,
// and the one JSON exchange every request goes through.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/arriving_text.h"
#include "engines/common/http_client.h"

namespace zv::engines::sqlite_http {

/// The cap on one reply, and our sentence for a reply past it.
inline constexpr std::size_t kMaxReplyBytes = common::kMaxHttpAnswerBytes;
inline constexpr std::string_view kTooLargeMessage =
    "The result is larger than 256 MB. Narrow the query with LIMIT or WHERE.";

/// How a statement's answer that broke off midway begins its message.
inline constexpr std::string_view kStreamBrokeMessage = "The result stream broke";

/// The most characters of a server's text that one of our messages carries:
/// a proxy's error page is quoted in part, never whole.
inline constexpr std::size_t kMaxPeerTextChars = 2000;

struct HttpEndpoint {
  /// "scheme://host:port", no trailing slash; the profile's host and port even
  /// when tunnelled (the client carries the tunnel).
  std::string base_url;
  std::string scheme;
  /// Lower-cased, without brackets.
  std::string host;
  std::uint16_t port = 0;
  /// The profile's password unless blank.
  std::optional<std::string> token;
  std::optional<core::TlsInfo> tls;
  std::shared_ptr<common::HttpClient> client;
};

struct EndpointOptions {
  /// Public cloud endpoints: chain and name are checked whatever the SSL mode
  /// (plain http is still refused by the mode "disable" giving none).
  bool force_verification = false;
  /// Tests only.
  const common::HttpTestSeam* seam = nullptr;
};

core::Result<HttpEndpoint> build_http_endpoint(const core::ConnectionRequest& request,
                                               const EndpointOptions& options = {});

/// A reply of any status: the body as text (token masked; the raw bytes of a
/// 2xx reply asked with `ReplyText::raw_on_success`) and as JSON (null when it
/// is not one JSON value, and for that raw 2xx reply).
struct HttpReply {
  std::string text;
  core::json::Value json;
  long status = 0;
};

/// How a reply is handed over: always as masked text and JSON, or, for a
/// 2xx reply, as its raw bytes alone (a caller that reads a large answer in
/// one pass of its own, and never shows it, skips the tree and the copies).
enum class ReplyText : std::uint8_t { always, raw_on_success };

/// The text of a 2xx answer as it arrives, read on a thread of its own.
using common::ArrivingReader;
using common::ArrivingText;

/// http_post_json with `ReplyText::raw_on_success`, except that a 2xx answer
/// goes to `read` instead of the reply: from its first byte, on a thread of
/// its own, when the answer states its length; once whole otherwise. `read`
/// is not called for other statuses. When the transfer fails, `read` may
/// have seen part of the answer: its outcome is then the caller's to drop.
core::Result<HttpReply> http_post_streamed(const HttpEndpoint& endpoint, const std::string& url,
                                           std::string body,
                                           std::optional<std::chrono::milliseconds> timeout,
                                           std::optional<std::size_t> max_answer,
                                           const ArrivingReader& read);

/// `max_answer`: a cap below the client's own (probes and discovery).
core::Result<HttpReply> http_post_json(const HttpEndpoint& endpoint, const std::string& url,
                                       std::string body,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<std::size_t> max_answer = std::nullopt,
                                       ReplyText text = ReplyText::always);
core::Result<HttpReply> http_get_json(const HttpEndpoint& endpoint, const std::string& url,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      std::optional<std::size_t> max_answer = std::nullopt);

/// True when `url` names the endpoint's own scheme, host and port (a path may
/// follow), with no user part.
bool same_origin(const HttpEndpoint& endpoint, std::string_view url);

/// Every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace zv::engines::sqlite_http
