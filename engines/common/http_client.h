#pragma once

// The one HTTP client of the engines that speak HTTP(S): every transport rule
// (schemes, redirects, proxies, TLS checks, tunnels, size caps, cancel) lives
// here so that no engine repeats or forgets one. libcurl stays out of this
// header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::engines::common {

/// The most bytes one answer may hold after decoding; exactly this many pass.
inline constexpr std::size_t kMaxHttpAnswerBytes = 268'435'456;
/// The cap for a small control answer (a probe, a sign-in or token exchange, a
/// version or discovery request, an error body): 1 MiB, so that a hostile
/// server cannot make such a request grow the program by hundreds of MiB.
inline constexpr std::size_t kMaxHttpControlAnswerBytes = 1024 * 1024;
/// A request with no time limit of its own fails when no byte (head or body,
/// either way) has moved for this long.
inline constexpr std::chrono::seconds kHttpStallLimit{300};
/// How long `close` waits for the requests it ended to let their connections go.
inline constexpr std::chrono::seconds kHttpCloseWait{5};

/// Names one piece of work (a statement, an export, a sign-in): raising it ends
/// the requests that carry it, and only those.
using HttpCancelToken = std::shared_ptr<const std::atomic<bool>>;

/// How much of the server's identity a client checks.
enum class TlsCheck : std::uint8_t {
  /// Plain http; no TLS at all.
  none,
  /// https, any certificate accepted.
  encrypt_only,
  /// https, the chain must lead to a trusted root; the name is not checked.
  chain,
  /// https, chain and the host's name.
  chain_and_name,
  /// Chain and name whatever the profile's mode: public cloud endpoints.
  forced,
};

/// The check the profile's SSL mode asks for: disable is none, prefer and
/// require encrypt only, verify-ca the chain, verify-full chain and name.
TlsCheck tls_check_for(core::SslMode mode);

/// True when the check proves the server's identity (chain, chain and name, forced).
bool tls_check_verifies(TlsCheck check);

struct HttpClientOptions {
  TlsCheck tls = TlsCheck::none;
  /// The profile's CA file and client identity. The CA file, when named, is
  /// the only trusted root; otherwise the system's roots are used.
  core::TlsFiles tls_files;
  std::chrono::milliseconds connect_timeout{10'000};
  /// TCP keep-alive idle time; 0 turns keep-alive off.
  std::uint32_t keepalive_secs = 0;
  /// The loopback end of an SSH tunnel: every connection to the profile's host
  /// and port goes there instead, while Host, SNI and the name check keep the
  /// profile's host.
  std::optional<core::SocketAddress> tunnel;
  /// The profile's host and port the tunnel stands in for.
  std::optional<core::Endpoint> tunnel_for;
  /// Every connection must go to a loopback address (127.0.0.0/8 or ::1); any
  /// other is refused before it is opened, whatever the name resolved to.
  bool loopback_only = false;
  /// Texts masked wherever a failure quotes libcurl or the server (3 bytes or more).
  std::vector<std::string> secrets;
  /// The engine's sentence for an answer over `kMaxHttpAnswerBytes`.
  std::string too_large_message = "The server's answer is larger than 256 MiB.";
};

/// What test code alone can add: never reachable from a profile, a setting or
/// the environment.
struct HttpTestSeam {
  /// libcurl CONNECT_TO entries, "host:port:connect-host:connect-port".
  std::vector<std::string> connect_to;
  /// A PEM CA trusted in place of the system's roots when the profile names none.
  std::string extra_ca_pem;
  /// Replaces `kHttpStallLimit`, so that a test need not wait minutes.
  std::optional<std::chrono::milliseconds> stall_limit;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse;

/// When a request last moved a byte, either way (head, body or upload), for
/// an engine that guards the wait itself; steady-clock nanoseconds.
struct ByteClock {
  std::atomic<std::int64_t> last_ns{0};
  void touch();
  std::chrono::steady_clock::time_point last() const;
};

/// The stall guard's failure for a silence of `limit`: "The server sent
/// nothing for N s." (kind `timeout`), which `is_stall_answer` knows.
core::Error stall_error(std::chrono::milliseconds limit);

/// The words of every HTTP engine for an HTTPS request whose server took the
/// connection but did not answer the TLS handshake (kept silent, or answered
/// what is not TLS): most likely it serves plain HTTP on that port.
inline constexpr std::string_view kPlainHttpMessage =
    "The server did not answer the TLS handshake; it may serve plain HTTP.";
inline constexpr std::string_view kPlainHttpAction =
    "Check the port, or set TLS to Off for a server that serves plain HTTP.";

/// That failure, kind `tls`, as `HttpClient::send` answers it.
core::Error plain_http_error();
/// True for the failure `plain_http_error` makes: an engine hands it on as it is.
bool is_plain_http_answer(const core::Error& e);
/// True for the stall guard's failure ("The server sent nothing for N s."):
/// its sentence names the wait that really passed, so an engine keeps it.
bool is_stall_answer(const core::Error& e);

struct HttpRequest {
  /// A method token as written ("GET", "POST", ...).
  std::string method = "GET";
  /// The whole URL; the caller encodes each path segment (`encode_path_segment`).
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  /// Covers connecting, sending and reading the whole answer. Without one the
  /// stall guard applies: it counts from the last byte that moved.
  std::optional<std::chrono::milliseconds> timeout;
  /// When set, this request ends (`cancelled`) once the token is raised and
  /// `cancel(token)` or `close` wakes it; `cancel()` without a token leaves it alone.
  HttpCancelToken cancel_token;
  /// Called once with the status and headers, before the first body byte
  /// reaches the sink (never for an answer without a body).
  std::function<void(const HttpResponse&)> on_head;
  /// No total cap on the answer: for a caller that reads it line by line and
  /// bounds each line itself.
  bool uncapped = false;
  /// A cap of this request's own, below `kMaxHttpAnswerBytes` (exactly this
  /// many pass); over it the request fails (`server`) with "The server's answer
  /// is larger than {} KiB, too large for this request." Ignored when `uncapped`.
  std::optional<std::size_t> max_answer_bytes;
  /// A statement with no time limit whose server may work silently as long as
  /// it likes: no stall guard; TCP keep-alive probes end the wait once the
  /// peer is gone, and cancel or close end it at any time.
  bool wait_while_alive = false;
  /// Set when the engine guards this wait itself (it asks the server on a
  /// second request whether the statement still runs, and ends this one with
  /// `cancel` when it does not): the stall guard is off, TCP keep-alive is
  /// left as the profile has it, and `send` keeps the clock at the last byte.
  std::shared_ptr<ByteClock> engine_guard;
};

struct HttpResponse {
  long status = 0;
  /// The final answer's headers in the order received; names as sent.
  std::vector<HttpHeader> headers;
  /// Bytes handed to the sink, after decoding.
  std::size_t body_bytes = 0;

  /// The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  /// The length of the body as the sink receives it, from Content-Length;
  /// nullopt when the answer has none, it does not start with a number, or the
  /// body is content-encoded (the stated length is then the coded one's).
  std::optional<std::size_t> content_length() const;
};

/// For an `on_head` that collects the body: reserves `body` for the answer
/// `head` announces, at most `request`'s cap, so that a large answer is held
/// once at its own size rather than grown by doubling (which holds up to three
/// times it while the last copy is made). `on_head` runs inside libcurl, so
/// nothing is thrown: room that cannot be had is left to growth.
void reserve_answer(std::string& body, const HttpResponse& head,
                    const HttpRequest& request) noexcept;

/// Receives the answer body piece by piece, after decoding (gzip, deflate).
/// An error stops the transfer and is returned by `send`.
using BodySink = std::function<core::Status(std::string_view)>;

/// One client per session. `send` and `send_text` block the calling task; each
/// call is its own exchange on a handle of its own, so several tasks of one
/// session may send at once (connections are reused between them). `cancel`
/// and `close` may be called from any thread at any time.
class HttpClient {
 public:
  /// Parses the CA file and the client identity now, so that "Could not read
  /// the CA file: {}" and "Invalid client certificate: {}" (kind `tls`) fail the
  /// connect rather than the first request. `seam` is for tests only.
  static core::Result<std::unique_ptr<HttpClient>> create(HttpClientOptions options,
                                                          const HttpTestSeam* seam = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request and streams the answer into `sink`. Any status is a
  /// success here (a 302 comes back as a 302: redirects are never followed);
  /// failures are the transport's: `timeout`, `tls`, `network`, `cancelled`
  /// (after `cancel` or `close`), `invalid_input` for a header value holding a
  /// control character other than tab (nothing is sent), `server` for an answer
  /// over the cap. libcurl's words are kept, with the secrets masked.
  core::Result<HttpResponse> send(const HttpRequest& request, const BodySink& sink);

  /// `send` with the body collected into `body`.
  core::Result<HttpResponse> send_text(const HttpRequest& request, std::string& body);

  /// Ends every request in flight that carries no token with `cancelled`;
  /// later requests run as usual. Wakes a back-off sleep without a token.
  void cancel();
  /// Raises `token` and ends the requests and back-off sleeps that carry it.
  /// Raising it after its work has ended does nothing.
  void cancel(const std::shared_ptr<std::atomic<bool>>& token);
  /// Ends the requests in flight and refuses every later one, then waits
  /// (up to `kHttpCloseWait`) until each request has let its connection go,
  /// and closes the connections kept for reuse: once it returns, the peer
  /// sees no connection of this client. Idempotent.
  void close();

  /// Sleeps for `delay` unless `cancel` or `close` comes first. Returns false
  /// when it was woken that way.
  bool back_off(std::chrono::milliseconds delay);
  /// Sleeps for `delay` unless `token` is raised (and woken by `cancel(token)`)
  /// or `close` comes first.
  bool back_off(std::chrono::milliseconds delay, const HttpCancelToken& token);

  /// The check this client makes of the server (for `ServerInfo.tls.verified`).
  TlsCheck tls_check() const;
  /// The profile's connect time-out, the limit of sign-in requests too.
  std::chrono::milliseconds connect_timeout() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Percent-encodes one path segment: letters, digits, "-", "_" and "~" stay,
/// as do the characters in `keep`; every other byte becomes %XX (upper-case).
/// The segments "." and ".." become "%2E" and "%2E%2E", so that no segment
/// walks the path.
std::string encode_path_segment(std::string_view segment, std::string_view keep = {});

/// `encode_path_segment` for a name that must stay one segment: "." and ".."
/// are refused with invalid_input before anything is sent (a server or a
/// proxy may read them, even percent-encoded, as steps up the path).
core::Result<std::string> checked_path_segment(std::string_view segment,
                                               std::string_view keep = {});

/// The User-Agent every engine sends: "Zorvantis/" and the program's version.
std::string user_agent();

}  // namespace zv::engines::common
