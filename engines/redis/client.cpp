/*
 * Speaks RESP over a non-blocking TCP socket, with TLS if asked for. Opening a connection resolves
 * the host, dials its addresses in turn, settles TLS and sends the opening commands. Later
 * commands go through Connection::State, which writes a batch and reads one reply per command
 * under a mutex, because replies are matched to commands by order alone. Errors travel as Failure
 * values; one met while writing, reading or parsing marks the connection broken for good, whereas
 * an error reply leaves it usable. The functions at the end turn a Reply into plain values.
 */
#include "engines/redis/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/profile/tls.h"
#include "core/socket_cut.h"
#include "engines/redis/client_internal.h"

namespace zv::engines::redis {
namespace {

IoKind io_kind_of(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::not_found;
    case ECONNREFUSED:
      return IoKind::refused;
    case ECONNRESET:
      return IoKind::reset;
    case ECONNABORTED:
      return IoKind::aborted;
    case ENOTCONN:
      return IoKind::not_connected;
    case EPIPE:
      return IoKind::broken_pipe;
    case ETIMEDOUT:
      return IoKind::timed_out;
    case EAGAIN:
      return IoKind::would_block;
    default:
      return IoKind::other;
  }
}

Failure errno_failure(int err, std::string_view during) {
  return Failure::io_failure(io_kind_of(err), fmt::format("{}: {}", during, std::strerror(err)));
}

// Carries IoKind::timed_out, which Socket::connect looks for to stop dialling and to reword a
// silent TLS handshake.
Failure timed_out(std::string_view during) {
  return Failure::io_failure(IoKind::timed_out, fmt::format("{}: timed out", during));
}

// Milliseconds left until `deadline` for poll; -1 without one.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of becoming a zero time-out before the
  // deadline is reached.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Caps the wait so that the count fits the int that poll takes.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::string openssl_errors() {
  std::string out;
  // Empties the thread's OpenSSL error queue while joining its entries; entries left behind could
  // be taken for the cause of a later call's failure.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// getaddrinfo has no time-out of its own: it runs on a thread of its own and
// is abandoned (it finishes in the background) when the deadline passes.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Runs when the last holder lets go: the caller, or the lookup thread if the caller gave up
  // first. Either way the address list is freed once.
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

ClientResult<std::shared_ptr<Lookup>> resolve(const std::string& host, std::uint16_t port,
                                              Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // The thread may outlive this call, so it shares ownership of the lookup and holds its own copy
  // of host.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Runs before the mutex is taken. A caller whose wait times out must get the mutex back to
    // return, so holding it here would make the deadline useless.
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // Testing done also covers an answer that arrived before the wait began, and spurious wake-ups.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return std::unexpected(timed_out(fmt::format("Resolving {}", host)));
  }
  if (lookup->rc != 0 || !lookup->result) {
    return std::unexpected(Failure::io_failure(
        IoKind::not_found, fmt::format("Resolving {}: {}", host, gai_strerror(lookup->rc))));
  }
  return lookup;
}

ClientResult<UniqueFd> dial_one(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can keep to
  // the deadline.
  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return std::unexpected(errno_failure(errno, "Opening a socket"));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_failure(errno, "Connecting"));
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n == 0) return std::unexpected(timed_out("Connecting"));
    if (n < 0) return std::unexpected(errno_failure(errno, "Connecting"));
    // A socket also becomes writable when its connect has failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(errno_failure(err, "Connecting"));
  }
  // Without this, Nagle's algorithm could hold back a small command until earlier data is
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Failure

Failure Failure::server(const Reply& error) {
  Failure f;
  f.form = Form::server_reply;
  f.kind = ClientKind::server_code;
  f.code = std::string(error.error_code());
  f.detail = std::string(error.error_message());
  // The whole error text is kept here, beside the code and message split from it.
  f.description = error.text;
  return f;
}

Failure Failure::io_failure(IoKind io, std::string description) {
  Failure f;
  f.form = Form::client_cause;
  f.kind = ClientKind::io;
  f.io = io;
  f.description = std::move(description);
  return f;
}

Failure Failure::client_failure(ClientKind kind, std::string detail) {
  Failure f;
  f.form = Form::client;
  f.kind = kind;
  // Copied before the next line moves detail away.
  f.description = detail;
  f.detail = std::move(detail);
  return f;
}

Failure Failure::mismatch(std::string detail) {
  Failure f;
  f.form = Form::type_mismatch;
  f.kind = ClientKind::unexpected_type;
  f.description = detail;
  f.detail = std::move(detail);
  return f;
}

// Decides by kind first, then by I/O cause. An error reply leaves the stream in step, so
// server_code alone breaks nothing. A cancelled command does: its reply may still arrive and would
// be read as the answer to the next command.
bool Failure::breaks_connection() const {
  if (kind == ClientKind::io || kind == ClientKind::tls || kind == ClientKind::parse ||
      kind == ClientKind::cancelled) {
    return true;
  }
  switch (io) {
    case IoKind::not_found:
    case IoKind::refused:
    case IoKind::reset:
    case IoKind::aborted:
    case IoKind::not_connected:
    case IoKind::broken_pipe:
    case IoKind::eof:
    case IoKind::timed_out:
    case IoKind::would_block:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Socket

ClientResult<std::unique_ptr<Socket>> Socket::connect(const std::string& host, std::uint16_t port,
                                                      const std::optional<TlsSettings>& tls,
                                                      Clock::time_point deadline) {
  // Lookup, dialling and handshake share one deadline; time spent on one is gone for the next.
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return std::unexpected(std::move(lookup).error());
  std::optional<Failure> last;
  UniqueFd fd;
  // Points into the list owned by lookup, which lives until this function returns and so covers
  // the use in optional_handshake.
  const addrinfo* dialled = nullptr;
  for (const addrinfo* ai = (*lookup)->result; ai; ai = ai->ai_next) {
    auto r = dial_one(ai, deadline);
    if (r) {
      fd = std::move(*r);
      dialled = ai;
      break;
    }
    last = std::move(r).error();
    // The deadline is common to all addresses, so after a time-out the next one would have no time
    // left. Other failures, such as a refused connection, move on to the next address.
    if (last->io == IoKind::timed_out) break;
  }
  if (fd.get() < 0) {
    return std::unexpected(
        last ? std::move(*last)
             : Failure::io_failure(IoKind::not_found, "No address to connect to"));
  }
  SslPtr ssl;
  if (tls) {
    auto made = tls->config->new_ssl(tls->server_name);
    if (!made)
      return std::unexpected(Failure::client_failure(ClientKind::tls, made.error().message));
    ssl.reset(*made);
    // SSL_set_fd does not take ownership of the descriptor; fd keeps it. The number stays the same
    // when fd is moved into the Socket, so the link holds.
    if (SSL_set_fd(ssl.get(), fd.get()) != 1) {
      return std::unexpected(Failure::client_failure(ClientKind::tls, openssl_errors()));
    }
  }
  std::unique_ptr<Socket> s(new Socket(std::move(fd), std::move(ssl)));
  if (s->ssl_) {
    const bool optional = tls->plain_fallback;
    if (optional) {
      if (s->optional_handshake(dialled, deadline)) return s;
      // The server does not speak TLS there: plain text, as prefer says.
      s.reset();
      // Dials again, because bytes of the TLS handshake have already gone out on the first socket.
      // Passing no TLS settings means this call cannot recurse further, and the deadline is not
      // extended.
      return connect(host, port, std::nullopt, deadline);
    }
    auto h = s->handshake(deadline);
    if (!h) {
      Failure f = std::move(h).error();
      // Reported as a TLS failure instead of a time-out, since a plain-text server may just wait
      // in silence for more input.
      if (f.io == IoKind::timed_out) {
        return std::unexpected(Failure::client_failure(
            ClientKind::tls, "The server did not answer the TLS handshake; it may not use TLS."));
      }
      return std::unexpected(std::move(f));
    }
  }
  return s;
}

// Blocks until the socket is ready, the deadline passes or cancel_fd becomes readable. An error or
// hang-up on the socket also counts as ready: the caller's next read or write then reports it.
ClientResult<void> Socket::wait(short events, const CallControl& control) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {control.cancel_fd, POLLIN, 0}};
  // A negative cancel_fd means that the call cannot be cancelled, and the socket alone is polled.
  const nfds_t n = control.cancel_fd >= 0 ? 2 : 1;
  while (true) {
    const int rc = ::poll(fds, n, poll_timeout(control.deadline));
    if (rc < 0) {
      // The time-out is worked out afresh from the deadline on each turn, so signals do not
      // lengthen the wait.
      if (errno == EINTR) continue;
      return std::unexpected(errno_failure(errno, "Waiting for the server"));
    }
    // Tested before readiness, so a cancel wins when both arrive together. The descriptor is not
    // read here and stays signalled.
    if (n == 2 && (fds[1].revents & POLLIN)) {
      return std::unexpected(
          Failure::client_failure(ClientKind::cancelled, "The command was cancelled"));
    }
    if (rc == 0) return std::unexpected(timed_out("Waiting for the server"));
    return {};
  }
}

Failure Socket::ssl_failure(int ret, std::string_view during) {
  const int err = SSL_get_error(ssl_.get(), ret);
  // Saved at once, because the OpenSSL and formatting calls that follow may change errno.
  const int saved = errno;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return Failure::io_failure(IoKind::eof,
                               fmt::format("{}: the server closed the connection", during));
  }
  if (err == SSL_ERROR_SYSCALL) {
    const std::string queued = openssl_errors();
    // With errno at 0 there was no system error: the peer closed without the TLS closing message,
    // which is reported as eof below.
    if (saved != 0) return errno_failure(saved, during);
    return Failure::io_failure(IoKind::eof,
                               fmt::format("{}: the server closed the connection{}{}", during,
                                           queued.empty() ? "" : ": ", queued));
  }
  const unsigned long first = ERR_peek_error();
  // OpenSSL 3 reports the same abrupt close as a protocol error with this reason. Mapping it to
  // eof gives callers one cause for both forms.
  if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return Failure::io_failure(IoKind::eof,
                               fmt::format("{}: the server closed the connection", during));
  }
  std::string why = openssl_errors();
  const long verify = SSL_get_verify_result(ssl_.get());
  // The verification result names the actual certificate problem, so it replaces the general text
  // from the queue.
  if (verify != X509_V_OK) {
    why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  return Failure::client_failure(ClientKind::tls,
                                 fmt::format("{}: {}", during, why.empty() ? "TLS failure" : why));
}

ClientResult<void> Socket::handshake(Clock::time_point deadline) {
  // The -1 leaves out a cancel descriptor: the handshake ends by success, failure or deadline.
  CallControl control{deadline, -1};
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an old entry would make a mere
    // want-read look like a failure. The other SSL calls below clear it for the same reason.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, control);
      if (!w) return w;
      continue;
    }
    return std::unexpected(ssl_failure(rc, "TLS handshake"));
  }
}

namespace {

// Shared by all sockets of the process and raised without a lock, hence atomic.
std::atomic<std::uint64_t> g_optional_handshakes{0};
std::atomic<std::uint64_t> g_optional_waited_out{0};

// The first byte of every RESP reply.
bool resp_reply_start(char c) {
  return c == '+' || c == '-' || c == ':' || c == '$' || c == '*';
}

}  // namespace

OptionalHandshakeCounts optional_handshake_counts() {
  return {g_optional_handshakes.load(), g_optional_waited_out.load()};
}

// True means that the handshake is complete and the socket is ready for use. After false the
// socket is of no further use, as part of a handshake may have been sent, and Socket::connect
// dials anew.
bool Socket::optional_handshake(const addrinfo* ai, Clock::time_point deadline) {
  g_optional_handshakes.fetch_add(1);
  // The extra cap leaves time for the plain-text attempt when the caller's deadline is further
  // off.
  const auto limit = std::min(deadline, Clock::now() + kOptionalHandshakeLimit);
  // A plain-text server reads the ClientHello as an inline command and waits
  // for its line end, but answers a PING on a second connection at once; a
  // TLS server refuses the PING. Whichever side tells first decides.
  UniqueFd probe;
  // The probe is a help, not a condition: if it cannot be dialled or the PING is not sent whole,
  // probe stays empty and the handshake decides alone.
  if (ai != nullptr) {
    if (auto r = dial_one(ai, limit)) {
      constexpr std::string_view kPing = "PING\r\n";
      if (::send(r->get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kPing.size())) {
        probe = std::move(*r);
      }
    }
  }
  while (true) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return true;
    const int err = SSL_get_error(ssl_.get(), rc);
    // A failed handshake: the server does not speak TLS on this port.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    const auto events = static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    pollfd fds[2] = {{fd_.get(), events, 0}, {probe.get(), POLLIN, 0}};
    // Without a probe, or once it has been dropped, the TLS socket alone is watched.
    const nfds_t n = probe.get() >= 0 ? 2 : 1;
    const int ready = ::poll(fds, n, poll_timeout(limit));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) {
      // Neither answered in time: plain text is tried, as before the probe.
      g_optional_waited_out.fetch_add(1);
      return false;
    }
    // Any event counts, a hang-up included. Left unhandled, it would make poll return at once on
    // every turn.
    if (n == 2 && fds[1].revents != 0) {
      char first = 0;
      const ssize_t got = ::recv(probe.get(), &first, 1, 0);
      // A plain server answers "+PONG", or "-NOAUTH" if it wants a password; both prove plain
      // text. A TLS alert begins with byte 21, which is no reply start.
      if (got == 1 && resp_reply_start(first)) return false;
      // Closed, an alert or anything else: not a plain server; the handshake decides.
      probe.reset();
    }
  }
}

// Returns success once every byte has been handed over. Of 10 bytes, a send that takes 4 leaves 6
// for the next turn. After a failure, part of the data may already be out.
ClientResult<void> Socket::write_all(std::string_view bytes, const CallControl& control) {
  while (!bytes.empty()) {
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so one call is held to 1 GiB and the loop sends the rest.
      const int rc = SSL_write(ssl_.get(), bytes.data(),
                               static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      // OpenSSL wants the same write repeated after this; bytes is left untouched, so the next
      // turn passes the same data. A write may need to wait for reading, because TLS has messages
      // of its own.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, control);
        if (!w) return w;
        continue;
      }
      return std::unexpected(ssl_failure(rc, "Sending"));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto w = wait(POLLOUT, control);
      if (!w) return w;
      continue;
    }
    return std::unexpected(errno_failure(errno, "Sending"));
  }
  return {};
}

// Appends what one successful read yields, at least one byte, and leaves it to the caller to ask
// for more.
ClientResult<void> Socket::read_some(std::string& out, const CallControl& control) {
  char buf[64 * 1024];
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      // Read first, wait afterwards: OpenSSL may hold decrypted bytes that poll on the descriptor
      // cannot see, so waiting first could hang.
      const int rc = SSL_read(ssl_.get(), buf, sizeof buf);
      if (rc > 0) {
        out.append(buf, static_cast<std::size_t>(rc));
        return {};
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, control);
        if (!w) return w;
        continue;
      }
      return std::unexpected(ssl_failure(rc, "Reading"));
    }
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) {
      return std::unexpected(
          Failure::io_failure(IoKind::eof, "Reading: the server closed the connection"));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = wait(POLLIN, control);
      if (!w) return w;
      continue;
    }
    return std::unexpected(errno_failure(errno, "Reading"));
  }
}

// ---------------------------------------------------------------------------
// Connection

struct Connection::State {
  std::unique_ptr<Socket> socket;
  std::shared_ptr<core::SocketCut> cut;
  // When unset, a call that brings no deadline of its own waits without limit.
  std::optional<std::chrono::milliseconds> response_timeout;
  std::mutex mu;
  // Guarded by mu.
  RespReader reader;
  bool broken = false;
  // Kept between reads so that its memory can be reused.
  std::string chunk;
  // Replies of commands sent ahead: they come off the wire before those of
  // any later exchange, which reads them here first.
  struct Ahead {
    std::uint64_t ticket = 0;
    std::size_t expected = 0;
    std::vector<Reply> replies;
  };
  // Holds at most one batch; a later send_ahead replaces it.
  std::optional<Ahead> ahead;
  // Raised before use, so the first ticket is 1 and no ticket is given out twice.
  std::uint64_t last_ticket = 0;

  CallControl with_deadline(const CallControl& given) const {
    CallControl control = given;
    if (!control.deadline && response_timeout) control.deadline = Clock::now() + *response_timeout;
    return control;
  }

  ClientResult<void> usable() const {
    if (!broken) return {};
    return std::unexpected(Failure::io_failure(
        IoKind::not_connected, "The connection was closed after an earlier failure"));
  }

  // Sending and reading failures end here, because the stream may have stopped in the middle of a
  // command or reply. Matching by order is then lost, and nothing in the state clears broken
  // again.
  ClientResult<void> fail(Failure f) {
    broken = true;
    return std::unexpected(std::move(f));
  }

  // Joins the batch into one buffer, so that its commands go out together without waiting for
  // replies in between.
  ClientResult<void> send(const std::vector<Command>& commands, const CallControl& control) {
    std::string out;
    for (const Command& c : commands) append_command(out, c);
    if (auto w = socket->write_all(out, control); !w) return fail(std::move(w).error());
    return {};
  }

  // Reads replies into `into` until it holds `count`.
  ClientResult<void> read_replies(std::vector<Reply>& into, std::size_t count,
                                  const CallControl& control) {
    RespReader::Fault fault;
    // Counts what into already holds, so calling again for a full batch returns without touching
    // the socket, and a second drain_ahead does nothing.
    while (into.size() < count) {
      if (auto r = reader.next(fault)) {
        // RESP3 pushes (invalidation messages) are not answers to a command.
        if (r->kind == ReplyKind::push) continue;
        into.push_back(std::move(*r));
        continue;
      }
      // No reply has two meanings: the input is malformed, or more bytes are needed. Only the
      // first ends the connection.
      if (reader.failed()) return fail(Failure::client_failure(ClientKind::parse, fault.message));
      chunk.clear();
      if (auto rd = socket->read_some(chunk, control); !rd) return fail(std::move(rd).error());
      reader.feed(chunk);
    }
    return {};
  }

  // Moves the early batch's replies off the wire but keeps them in ahead, where collect finds
  // them.
  ClientResult<void> drain_ahead(const CallControl& control) {
    if (!ahead) return {};
    return read_replies(ahead->replies, ahead->expected, control);
  }

  ClientResult<std::vector<Reply>> exchange(const std::vector<Command>& commands,
                                            const CallControl& given) {
    // The deadline is fixed before the mutex is taken, so time spent waiting for another caller
    // counts against it.
    const CallControl control = with_deadline(given);
    std::lock_guard lock(mu);
    if (auto u = usable(); !u) return std::unexpected(std::move(u).error());
    if (auto w = send(commands, control); !w) return std::unexpected(std::move(w).error());
    // Must come before reading this call's own replies. With 2 replies outstanding and 1 command
    // sent here, the first 2 go to ahead and the third is the answer.
    if (auto d = drain_ahead(control); !d) return std::unexpected(std::move(d).error());
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    if (auto r = read_replies(replies, commands.size(), control); !r)
      return std::unexpected(std::move(r).error());
    return replies;
  }
};

Connection::Connection(std::unique_ptr<Socket> socket) : state_(std::make_unique<State>()) {
  // Made while the socket pointer still holds the socket; the next line moves it away.
  state_->cut = core::SocketCut::of(socket->fd());
  state_->socket = std::move(socket);
}

Connection::~Connection() {
  // The hold goes right after the socket, so that the server sees it close.
  state_->socket.reset();
  state_->cut->release();
}

std::shared_ptr<core::SocketCut> Connection::socket_cut() const { return state_->cut; }

ClientResult<std::shared_ptr<Connection>> Connection::open(
    const ClientSettings& settings, std::optional<std::chrono::milliseconds> response_timeout) {
  // Covers connecting and the opening commands together.
  const auto deadline = Clock::now() + settings.connect_timeout;
  auto sock = Socket::connect(settings.host, settings.port, settings.tls, deadline);
  if (!sock) return std::unexpected(std::move(sock).error());
  std::shared_ptr<Connection> c(new Connection(std::move(*sock)));
  // Called before the first command is sent, so the receiver already has the cut while the
  // handshake runs.
  if (settings.on_socket) settings.on_socket(c->state_->cut);
  // The handshake's answers are short: a huge one is a hostile peer's.
  c->set_max_bulk(kMaxHandshakeBulkBytes);

  std::vector<Command> hello;
  // AUTH has to be the first command, because its answer is looked up as reply 0 below. With a
  // password but no username, the one-argument form is sent.
  if (settings.password) {
    if (settings.username) {
      hello.push_back({"AUTH", *settings.username, *settings.password});
    } else {
      hello.push_back({"AUTH", *settings.password});
    }
  }
  // Redis before 7.2 answers ERR to SETINFO: the answers are not checked.
  hello.push_back({"CLIENT", "SETINFO", "LIB-NAME", settings.lib_name});
  hello.push_back({"CLIENT", "SETINFO", "LIB-VER", settings.lib_version});
  auto replies = c->state_->exchange(hello, CallControl{deadline, -1});
  if (!replies) return std::unexpected(std::move(replies).error());
  // Without a password, reply 0 belongs to SETINFO, whose errors are ignored; hence the test for a
  // password first.
  if (settings.password && (*replies)[0].is_error()) {
    return std::unexpected(Failure::server((*replies)[0]));
  }
  c->set_max_bulk(kMaxBulkBytes);
  // with_deadline reads this without the mutex, so it is set before the connection is returned to
  // the caller.
  c->state_->response_timeout = response_timeout;
  return c;
}

// An error reply comes back as a normal value here; run is the variant that turns it into a
// Failure.
ClientResult<Reply> Connection::call(const Command& command, const CallControl& control) {
  auto r = state_->exchange({command}, control);
  if (!r) return std::unexpected(std::move(r).error());
  // A successful exchange returns as many replies as commands, so there is exactly one.
  return std::move(r->front());
}

ClientResult<std::vector<Reply>> Connection::call_pipeline(const std::vector<Command>& commands,
                                                           const CallControl& control) {
  if (commands.empty()) return std::vector<Reply>{};
  return state_->exchange(commands, control);
}

// Sends a batch and returns without reading its replies; the ticket claims them later through
// collect. Exchanges may run in between, as they set these replies aside.
ClientResult<std::uint64_t> Connection::send_ahead(const std::vector<Command>& commands,
                                                   const CallControl& given) {
  State& st = *state_;
  const CallControl control = st.with_deadline(given);
  std::lock_guard lock(st.mu);
  if (auto u = st.usable(); !u) return std::unexpected(std::move(u).error());
  if (auto w = st.send(commands, control); !w) return std::unexpected(std::move(w).error());
  // The replies of an earlier batch come first; that batch is dropped.
  if (auto d = st.drain_ahead(control); !d) return std::unexpected(std::move(d).error());
  // Replaces the earlier batch. If ticket 1 was not collected before this call, its replies have
  // just been read and are lost, and collect(1) is then refused.
  st.ahead = State::Ahead{++st.last_ticket, commands.size(), {}};
  st.ahead->replies.reserve(commands.size());
  return st.ahead->ticket;
}

ClientResult<std::vector<Reply>> Connection::collect(std::uint64_t ticket,
                                                     const CallControl& given) {
  State& st = *state_;
  const CallControl control = st.with_deadline(given);
  std::lock_guard lock(st.mu);
  // Also refuses a ticket that was already collected, since collecting empties ahead. The
  // connection is not marked broken by this.
  if (!st.ahead || st.ahead->ticket != ticket) {
    return std::unexpected(Failure::client_failure(
        ClientKind::client, "The replies sent ahead were dropped for a later batch"));
  }
  if (auto u = st.usable(); !u) return std::unexpected(std::move(u).error());
  if (auto d = st.drain_ahead(control); !d) return std::unexpected(std::move(d).error());
  std::vector<Reply> replies = std::move(st.ahead->replies);
  st.ahead.reset();
  return replies;
}

ClientResult<Reply> Connection::run(const Command& command, const CallControl& control) {
  auto r = call(command, control);
  // The reply was read in full, so the connection stays usable after this failure.
  if (r && r->is_error()) return std::unexpected(Failure::server(*r));
  return r;
}

bool Connection::encrypted() const { return state_->socket->encrypted(); }

void Connection::set_max_bulk(std::int64_t max_bulk) {
  // The reader is shared with running exchanges, so the limit changes between them, not during
  // one.
  std::lock_guard lock(state_->mu);
  state_->reader.set_max_bulk(max_bulk);
}

bool Connection::broken() const {
  std::lock_guard lock(state_->mu);
  return state_->broken;
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

Failure wrong_shape(const Reply& r, std::string_view wanted) {
  return Failure::mismatch(fmt::format("Response was of incompatible type: expected {}, got {}",
                                       wanted, reply_kind_name(r.kind)));
}

}  // namespace

// Integers and nulls are not converted: they end as a type mismatch. An error reply becomes a
// server failure with its code.
ClientResult<std::string> reply_text(const Reply& given) {
  const Reply& r = given.unwrapped();
  switch (r.kind) {
    case ReplyKind::bulk:
    case ReplyKind::simple:
    case ReplyKind::verbatim:
    case ReplyKind::big_number:
      return r.text;
    case ReplyKind::ok:
      return std::string("OK");
    case ReplyKind::error:
      return std::unexpected(Failure::server(r));
    default:
      return std::unexpected(wrong_shape(r, "text"));
  }
}

// Keeps a missing value apart from an empty one: null gives an empty optional, an empty bulk reply
// an empty string.
ClientResult<std::optional<std::string>> reply_opt_text(const Reply& given) {
  if (given.unwrapped().kind == ReplyKind::null) return std::optional<std::string>();
  auto t = reply_text(given);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

ClientResult<std::vector<std::string>> reply_texts(const Reply& given) {
  const Reply& r = given.unwrapped();
  if (r.kind == ReplyKind::error) return std::unexpected(Failure::server(r));
  // A null list counts as empty, but a null inside a list fails the whole conversion, as
  // reply_text refuses it.
  if (r.kind == ReplyKind::null) return std::vector<std::string>{};
  if (r.kind != ReplyKind::array && r.kind != ReplyKind::set && r.kind != ReplyKind::map) {
    return std::unexpected(wrong_shape(r, "a list of texts"));
  }
  std::vector<std::string> out;
  out.reserve(r.items.size());
  for (const Reply& item : r.items) {
    auto t = reply_text(item);
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

ClientResult<std::int64_t> reply_integer(const Reply& given) {
  const Reply& r = given.unwrapped();
  if (r.kind == ReplyKind::integer || r.kind == ReplyKind::boolean) return r.integer;
  if (r.kind == ReplyKind::error) return std::unexpected(Failure::server(r));
  if (r.kind == ReplyKind::bulk || r.kind == ReplyKind::simple) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), v);
    // Text is accepted if all of it is a number in range: "42" gives 42, while "42x", an empty
    // text or an overflow is a mismatch.
    if (ec == std::errc{} && p == r.text.data() + r.text.size() && !r.text.empty()) return v;
  }
  return std::unexpected(wrong_shape(r, "an integer"));
}

// Expects the two-part answer of the SCAN commands, a cursor and a list. The cursor stays text: it
// is sent back as it came, and its unsigned 64-bit range would not fit a signed integer.
ClientResult<CursorPage> reply_cursor_page(const Reply& given) {
  const Reply& r = given.unwrapped();
  if (r.kind == ReplyKind::error) return std::unexpected(Failure::server(r));
  if (r.kind != ReplyKind::array || r.items.size() != 2)
    return std::unexpected(wrong_shape(r, "a cursor page"));
  auto cursor = reply_text(r.items[0]);
  if (!cursor) return std::unexpected(std::move(cursor).error());
  auto keys = reply_texts(r.items[1]);
  if (!keys) return std::unexpected(std::move(keys).error());
  return CursorPage{std::move(*cursor), std::move(*keys)};
}

}  // namespace zv::engines::redis
