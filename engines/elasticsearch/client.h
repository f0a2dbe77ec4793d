#pragma once

// The session's REST client: one request in, one answer or one Error out.
// It joins the base URL and the path, adds the credential, the opaque id and
// the content type, waits and sends again while the cluster answers 429, and
// maps transport failures and error statuses to errors with the server's
// reason masked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/arriving_text.h"
#include "engines/common/http_client.h"

namespace zv::engines::elasticsearch {

/// How often a 429 is answered by waiting and sending again (five sends in all).
inline constexpr int kMaxOverloadRetries = 4;
/// The first wait after a 429; each later one doubles it (400, 800, 1,600, 3,200 ms).
inline constexpr std::chrono::milliseconds kOverloadBaseWait{200};
/// A text answer quoted in an error keeps at most this many characters.
inline constexpr std::size_t kStatusTextChars = 500;
/// A server's error reason keeps at most this many characters: reasons echo the
/// query's text, which may be megabytes long.
inline constexpr std::size_t kReasonChars = 1000;
/// An answer read by its caller is read as it arrives, on a thread of its own,
/// from this stated length on; a shorter one is read once whole, as it costs
/// less than the thread.
inline constexpr std::size_t kArrivingAnswerBytes = 256 * 1024;

struct EsRequest {
  /// A method token as the caller writes it; case is kept.
  std::string method = "GET";
  /// Path and query relative to the base URL; the leading "/" may be left out.
  std::string path;
  /// Empty: the request has no body and no Content-Type.
  std::string body;
  std::optional<std::string> opaque_id;
  /// 0: no limit of the request's own.
  std::uint32_t timeout_secs = 0;
  /// A limit finer than `timeout_secs`, over it (a close's share of its
  /// deadline, connect included); such a request is sent once, never again
  /// after a 429.
  std::optional<std::chrono::milliseconds> limit;
  /// The body is newline-delimited JSON (bulk and multi-search).
  bool ndjson = false;
  /// The console request's own: its cancel ends this request and no other.
  common::HttpCancelToken cancel_token;
  /// With no time limit, waits for a silently working cluster for as long as
  /// the connection lives (console requests).
  bool wait_while_alive = false;
  /// A cap on the answer's bytes below the client's own (the connect probes).
  std::optional<std::size_t> max_answer_bytes;
};

/// An answer: the body as one JSON value, or its text when it is not exactly
/// one JSON document (plain-text `_cat` answers, the empty body).
struct EsAnswer {
  std::variant<core::json::Value, std::string> body;
  /// The answer's Content-Type header as sent; empty when it had none.
  std::string content_type;

  bool is_json() const { return body.index() == 0; }
  const core::json::Value& json() const { return std::get<0>(body); }
  const std::string& text() const { return std::get<1>(body); }
};

/// The whole text as one JSON document, else the text unchanged.
EsAnswer read_answer(std::string text);

/// The error of an answer outside 2xx: the server's type as `code`, its
/// reason (the first shard's for a phase failure) masked as the message, the
/// kind by status. Pure.
core::Error status_error(long status, const EsAnswer& answer,
                         const std::vector<std::string>& secrets = {});

/// What the tests may change: the wait between 429 attempts. It answers false
/// when woken by a cancel, which ends the request as cancelled.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

/// One per session; `request` may be called from several threads (the
/// transport runs one exchange at a time per client). Never reconnects by
/// itself: a lost connection shows as failures of later requests.
class EsClient {
 public:
  /// Reads the CA file and client identity, builds the credential and the
  /// transport. Failures: `tls` for the TLS files, `internal` for the
  /// transport. `seam` is for tests only.
  static core::Result<std::unique_ptr<EsClient>> build(const core::ConnectionRequest& request,
                                                       const common::HttpTestSeam* seam = nullptr);

  /// One request; 2xx (and HEAD answered 404) is an answer, anything else
  /// the mapped error. A method that is no token fails before any connection.
  /// With `read`, such an answer is not parsed but handed to `read` (from its
  /// first byte, on a thread of its own, when it states a length of at least
  /// kArrivingAnswerBytes; else once whole, on this one), and the answer
  /// returned holds only its content type. When the transfer then fails,
  /// `read` has seen an abandoned text and its outcome is the caller's to drop.
  core::Result<EsAnswer> request(const EsRequest& request,
                                 const common::ArrivingReader* read = nullptr);
  /// GET without body; a text answer reads as JSON null.
  core::Result<core::json::Value> get_json(std::string_view path);
  /// POST of `body` as compact JSON; a text answer reads as JSON null.
  core::Result<core::json::Value> post_json(std::string_view path, const core::json::Value& body);

  /// Ends the requests in flight that carry no token with `cancelled` and
  /// wakes their 429 waits. Safe from any thread.
  void cancel();
  /// Raises `token` and ends the request and the 429 wait that carry it.
  void cancel(const std::shared_ptr<std::atomic<bool>>& token);
  void close();

  const std::string& base_url() const { return base_url_; }
  /// `text` with the credential's every form and the usual secrets masked.
  std::string masked(std::string_view text) const { return mask_all_secrets(text); }
  common::TlsCheck tls_check() const;
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  EsClient() = default;
  core::Error transport_error(core::Error failure, std::uint32_t timeout_secs) const;
  std::string mask_all_secrets(std::string_view text) const;

  std::unique_ptr<common::HttpClient> http_;
  std::string base_url_;
  std::optional<std::string> authorization_;
  /// Every text that stands for the credential: the password, the Base64 of
  /// the Basic pair and the API key. Masked in every error text.
  std::vector<std::string> secrets_;
  std::uint32_t connect_timeout_secs_ = 10;
  Sleeper sleeper_;
};

/// Percent-encodes one path segment, keeping "*" and "," so that patterns
/// and lists pass; "." and ".." never walk the path.
std::string encode_path_segment(std::string_view segment);

}  // namespace zv::engines::elasticsearch
