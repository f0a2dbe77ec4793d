#pragma once

// A misbehaving server on loopback for the tests of the engine contract: it
// accepts and stays silent, answers the head and stalls, drips a byte a
// second, cuts mid-answer, resets mid-answer, sends garbage, or sends answers
// too big to take whole (a 1 MiB error, a 200 MB version or length, a page
// token that never advances). It speaks HTTP/1.1 or TCP; over TCP it can frame
// its answers as a database protocol does, so that a length it claims is one
// the client reads as a frame's. Plain or inside TLS: a handshake that never
// answers, or a certificate the client is not given to trust, after the
// plain-text part of protocols that start TLS in-band; or no TLS at all, said
// the protocol's own way, and a sign-in that asks for the password in the
// clear. It records what it receives, so a test can tell whether a secret
// reached it. It runs in the test's
// process and stops by itself after its lifetime, so a test that forgets it
// cannot hang the run. Every loop in it is bounded by the stop flag, the
// lifetime and a byte limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace zv::testing {

enum class HostileMode : std::uint8_t {
  /// Accepts, reads and never writes a byte.
  silent,
  /// HTTP: a 200 head promising a body that never comes. TCP: `tcp_head`, then
  /// nothing; framed, the header of a frame promising 4096 bytes, then nothing.
  stall_after_head,
  /// HTTP: a 200 answer written one byte a second. TCP: `tcp_head` (or text) a
  /// byte a second; framed, a frame a byte a second.
  drip,
  /// HTTP: a head promising 4096 bytes, a few of them, then the connection closes.
  /// TCP: the first half of `tcp_head`, then the connection closes; framed, a
  /// frame's header promising 4096 bytes and 100 of them.
  cut,
  /// 4 KiB of noise, then the connection closes (HTTP: no status line at all;
  /// framed: a well-formed header around the noise).
  garbage,
  /// HTTP: every request answers 500 with a 1 MiB HTML page. TCP: 1 MiB of
  /// HTML at once; framed, the protocol's error message carrying it.
  huge_error_body,
  /// HTTP: every request answers 200 with a JSON object whose one string
  /// (`"version"`) runs `huge_bytes` long. TCP: `frame_prefix`, a 4-byte
  /// big-endian length of `huge_bytes`, then that many bytes of text;
  /// framed, one message of `huge_bytes` as the protocol frames it.
  huge_body,
  /// HTTP: every request answers 200 with `body` (a page carrying the same
  /// continuation token each time). TCP: whatever arrives is answered `tcp_head`.
  repeat,
  /// As `cut`, but the connection ends with a reset instead of a close.
  reset,
  /// The sign-in asks for the password in the clear (inside TLS when TLS is
  /// on), as `HostileTls::declined` does after its refusal.
  ask_password,
};

enum class HostileTransport : std::uint8_t { http, tcp };

/// How TCP answers are framed. `raw` writes `tcp_head` and the modes' bytes
/// as they are; the others wrap every answer in the protocol's frame, answer
/// only once the client has spoken (except MySQL, whose server speaks first)
/// and echo what ties an answer to its request (a CQL stream, a MongoDB
/// request id).
enum class HostileFraming : std::uint8_t {
  raw,
  /// A backend message: a type byte and an int32 length (PostgreSQL, Vertica).
  postgres,
  /// TDS packets: an 8-byte header with a 16-bit length, split at 4096 bytes.
  tds,
  /// A CQL v4 response frame: a 9-byte header with an int32 body length.
  cql,
  /// A RESP reply: `*1` around a `$<len>` bulk string; errors as `-ERR` lines.
  resp,
  /// MySQL packets: a 3-byte length and a sequence number, split at 16 MiB.
  mysql,
  /// A MongoDB OP_MSG (or OP_REPLY to an OP_QUERY) with its int32 messageLength.
  mongodb,
};

enum class HostileTls : std::uint8_t {
  off,
  /// Reads the client's hello (after the plain part: SSLRequest, the MySQL
  /// greeting, the TDS pre-login) and never answers it.
  stall_handshake,
  /// A real TLS server showing `tls_cert`; the mode then applies inside TLS.
  untrusted,
  /// No TLS, said the protocol's own way, then a plain sign-in that asks for
  /// the password in the clear where the protocol can: PostgreSQL answers the
  /// SSLRequest 'N' and asks for a clear-text password; MySQL leaves the SSL
  /// capability out of its greeting and switches the sign-in to
  /// `clear_text_plugin`; TDS answers the pre-login ENCRYPT_NOT_SUP and reads
  /// the Login7. Protocols that start in TLS get what their plain server says
  /// to a ClientHello: HTTP a 400 answer, RESP an error line, the others a
  /// close. The mode is not used.
  declined,
};

struct HostileOptions {
  HostileMode mode = HostileMode::silent;
  HostileTransport transport = HostileTransport::http;
  HostileFraming framing = HostileFraming::raw;
  HostileTls tls = HostileTls::off;
  /// `untrusted`: the certificate and key the peer shows (PEM files).
  std::string tls_cert = {};
  std::string tls_key = {};
  /// TCP: what the server writes first (a protocol's greeting, or anything).
  std::string tcp_head = {};
  /// The body of `repeat` answers.
  std::string body = {};
  /// Raw TCP `huge_body`: bytes written before the length (a message type
  /// byte, a packet header).
  std::string frame_prefix = {};
  /// The type byte (PostgreSQL) or opcode (CQL) of every framed answer; 0
  /// answers PostgreSQL's 'R' (an authentication request, 'E' for the error
  /// of `huge_error_body`) and CQL's SUPPORTED (ERROR for that error).
  char message_type = 0;
  /// MySQL `declined` and `ask_password`: the sign-in method switched to
  /// (`mysql_clear_password` or `dialog`).
  std::string clear_text_plugin = "mysql_clear_password";
  /// The size of a `huge_body` answer.
  std::size_t huge_bytes = std::size_t{200} * 1000 * 1000;
  /// The server stops by itself this long after it starts.
  std::chrono::seconds lifetime{180};
};

class HostilePeer {
 public:
  explicit HostilePeer(HostileOptions options);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  /// The loopback port it listens on.
  std::uint16_t port() const { return port_; }
  /// Closes every connection and ends every thread; safe to call twice.
  void stop();

  /// Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  /// Bytes read from every client so far.
  std::size_t bytes_received() const { return received_bytes_.load(); }
  /// HTTP request heads read so far.
  std::size_t requests() const { return requests_.load(); }
  /// The first 64 KiB of what the clients sent, in arrival order, as it
  /// crossed the network (TLS records stay encrypted).
  std::string received() const;
  /// The first 64 KiB of what the clients sent inside TLS, decrypted.
  std::string received_inside_tls() const;
  /// Waits up to `bound` until every connection accepted so far has ended
  /// (the client closed it, or the peer did); false when one is still open.
  bool wait_closed(std::chrono::milliseconds bound) const;

 private:
  struct Link;

  void accept_loop();
  void serve(int fd);
  void serve_http(Link& link);
  void serve_tcp(Link& link);
  void serve_framed(Link& link);
  /// The plain part before TLS and the handshake; false when the connection is to end.
  bool start_tls(Link& link);
  bool alive() const;
  /// Writes all of `data` unless the server stops or the client goes; false then.
  bool write_all(Link& link, const char* data, std::size_t size);
  bool write_all(Link& link, const std::string& s) { return write_all(link, s.data(), s.size()); }
  bool write_raw(int fd, const char* data, std::size_t size);
  /// Reads what is there (waiting up to `wait`); false when the client closed or the server stops.
  bool read_some(Link& link, std::string* into, std::chrono::milliseconds wait);
  bool read_raw(int fd, std::string* into, std::chrono::milliseconds wait);
  /// Reads until `into` holds `n` bytes; false when the client goes or the server stops first.
  bool read_at_least(Link& link, std::string* into, std::size_t n);
  /// Reads and drops input until the server stops or the client goes.
  void drain(Link& link);
  /// Reads one packet of the protocol (or whatever arrives, for others) into
  /// `into`; false when the client goes or the server stops first.
  bool read_packet(Link& link, std::string* into);
  /// A sign-in that asks for the password in the clear; `first` is what the
  /// client already sent of it.
  void ask_password(Link& link, std::string first);
  /// `HostileTls::declined`: the refusal of TLS and what follows it.
  void decline_tls(Link& link);
  /// Sends what TLS has to send, in TDS packets during a TDS handshake.
  bool flush_tls(Link& link);
  /// Sleeps up to `d`, waking early when the server stops; false then.
  bool pause(std::chrono::milliseconds d);
  void note(const char* data, std::size_t size);

  const HostileOptions options_;
  const std::chrono::steady_clock::time_point deadline_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> received_bytes_{0};
  std::atomic<std::size_t> requests_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable closed_;  // Notified when a connection ends.
  std::string received_;             // Guarded by mu_.
  std::string received_in_tls_;      // Guarded by mu_.
  std::vector<int> fds_;             // Guarded by mu_.
  std::vector<std::thread> workers_; // Guarded by mu_.
  std::thread acceptor_;
};

}  // namespace zv::testing
