#pragma once

// An HTTP/1.1 server on loopback for the tests of the HTTP engines and the
// base of their fake peers: routes by method and path, plain or TLS, with the
// faults a client must survive (delays, held answers, cuts) and a transcript
// of every request. An unrouted request answers 404 naming it, never an empty
// 200. Boost stays out of this header.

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

namespace zv::testing::fake_http {

struct Header {
  std::string name;
  std::string value;
};

/// One request as the server read it.
struct Request {
  std::string method;
  /// The request target exactly as sent (path and query).
  std::string target;
  /// The path part of the target, still encoded.
  std::string path;
  /// The query's pairs in the order sent, still encoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;
  std::string body;
  /// The TLS server name the client sent (SNI); empty over plain HTTP or without one.
  std::string server_name;
  /// The address family the connection came over.
  bool ipv6 = false;
  /// Which accepted connection carried it, counting from 1.
  std::size_t connection = 0;
  /// True once the client has closed its side of the connection: nothing
  /// more will come, and no one reads the answer, so a server stops the work
  /// it asked for. Callable from the handler while the request is served.
  std::function<bool()> hung_up;

  /// The first header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

/// Produces a streamed body: called until it returns false; appends to `out`.
using BodyStream = std::function<bool(std::string& out)>;

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  /// Sent with chunked transfer coding, in pieces of this size (0: one chunk).
  bool chunked = false;
  std::size_t chunk_bytes = 0;
  /// The body is gzip-compressed and sent with Content-Encoding: gzip.
  bool gzip = false;
  /// Produces the body piece by piece (always chunked); `body` is ignored.
  BodyStream stream;
  /// Set by `stream` to break the answer off after its last piece: no final
  /// chunk, and the connection closes (as a server reporting a late error).
  std::shared_ptr<std::atomic<bool>> break_off;
  /// Waits this long before answering.
  std::chrono::milliseconds delay{0};
  /// Waits until `Server::release(hold)` (or the server stops) before answering.
  std::string hold;
  /// The hold also ends when the client hangs up: nothing is sent, and the
  /// connection closes, as a server drops the work of a client that left.
  bool hold_until_hang_up = false;
  /// Sent one by one right after the status line, `header_pace` apart (the
  /// first after one pace), before `headers`: a server reporting progress.
  std::vector<Header> paced_headers;
  std::chrono::milliseconds header_pace{0};
  /// Closes the connection after this many bytes of the answer (head included).
  std::optional<std::size_t> cut_after;
  /// Closes the connection after the answer even if the client keeps it alive.
  bool close = false;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  /// PEM files of the server certificate and key; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  /// When set, the client must present a certificate issued by this CA.
  std::string client_ca_file;
  /// Also listens on [::1] (same port where it is free) when the host has IPv6.
  bool ipv6 = false;
  /// The most a request's head (request line and headers) may take; a longer
  /// one ends the connection. Each fake sets its own server's limit.
  std::size_t head_limit = 8 * 1024;
  /// When set, a head past the limit is answered with this status (no body,
  /// then the connection closes), as some servers refuse one.
  std::optional<int> head_refusal_status;
  /// Every whole answer to a request that accepts gzip goes out compressed,
  /// its Content-Length the compressed body's, as behind a relay or a CDN that
  /// compresses; streamed answers and answers already coded go as they are.
  bool gzip_answers = false;
  /// The 127.0.0.1 port; 0 picks a free one.
  std::uint16_t port = 0;
};

/// The server: started on 127.0.0.1 (a free port unless one is asked for), stopped by its
/// destructor. Routes and faults may be changed while it runs; every member is safe from any
/// thread.
class Server {
 public:
  /// Fails (nullptr, with `error` set) when it cannot listen or the TLS files do not load.
  static std::unique_ptr<Server> start(Options options, std::string* error = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  /// The [::1] port, or 0 when not listening there.
  std::uint16_t ipv6_port() const;
  /// "http://127.0.0.1:PORT" or "https://...".
  std::string base_url() const;

  /// Routes `method` and `path` (exact, without the query) to `handler`; a later
  /// route of the same pair replaces the earlier one. Method "*" matches any;
  /// the pair ("*", "*") answers every request no other route takes.
  void route(std::string method, std::string path, Handler handler);
  /// Answers every request that no route takes (instead of the kit's 404).
  void fallback(Handler handler);
  /// Releases the answers held under `name` (now and later ones).
  void release(const std::string& name);

  std::vector<Request> transcript() const;
  std::size_t connections_accepted() const;
  std::size_t requests_in_flight() const;
  std::size_t requests_answered() const;
  /// Answers waiting on a hold now; one held until its client hangs up no
  /// longer counts once the client has gone.
  std::size_t answers_held() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The gzip form of `data` (zlib, default level).
std::string gzip(std::string_view data);

}  // namespace zv::testing::fake_http
