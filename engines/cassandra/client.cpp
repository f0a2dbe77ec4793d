/*
 * Keeps connections to a server speaking the CQL native protocol and matches answers to requests
 * by stream id. A caller's thread encodes a frame into the connection's output buffer, wakes the
 * I/O thread and waits on a future; the I/O thread writes the buffer, cuts the incoming bytes into
 * frames and completes the futures. The connection state behind each mutex is shared by both
 * sides, while the TLS object belongs to the I/O thread once the handshake is over. The client
 * layer on top holds one or two connections, replaces dead ones on demand, and lets a cancel
 * signal end a wait early without closing the connection.
 */
#include "engines/cassandra/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/profile/tls.h"
#include "core/redact.h"
#include "core/version.h"
#include "engines/cassandra/errors.h"

namespace zv::engines::cassandra {

namespace {

// Stream ids are the non-negative values of a signed 16-bit number, 0 to 32767, so this many
// requests can be outstanding on one connection.
constexpr int kStreamCount = 32768;

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Empties this thread's OpenSSL error queue into one line, oldest error first, joined by "; ". A
// second call straight after returns an empty string, because ERR_get_error removes what it
// returns.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// OpenSSL writes with write(2), which raises SIGPIPE on a socket the peer
// closed. Blocked in the writing thread it becomes EPIPE; one raised while
// blocked is taken before the mask is restored.
class SigpipeBlock {
 public:
  // The mask belongs to the calling thread, so the object has to be destroyed on the thread that
  // created it; other threads keep their own handling of SIGPIPE.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    const timespec zero{0, 0};
    // A zero timeout makes this a poll: it takes a pending SIGPIPE and stops at once when there is
    // none. Restoring the mask first would deliver the signal.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the saved mask a second time, possibly while the first object still
  // relies on the block.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

core::Error network(std::string_view m) {
  return core::Error::network(core::redact_secrets(m))
      .with_action("Check the host, port and that the server is reachable from this machine.");
}

}  // namespace

// Socket state shared by the Connection and the I/O loop. Either may let go first; the descriptor
// is closed when the last reference goes, so its number cannot be reused by another socket while
// the loop still polls it.
struct Connection::Impl {
  int fd = -1;
  SslPtr ssl;
  std::string password;  // masked out of every message

  mutable std::mutex mu;
  // Guarded by mu.
  struct Entry {
    // Set exactly once, since a second set_value throws; the answered flag and removal from the
    // map under mu keep to that.
    std::promise<core::Result<Response>> promise;
    // Waiters hold copies of this future, so the entry can be erased as soon as the promise is
    // set.
    std::shared_future<core::Result<Response>> future;
    bool answered = false;  // the waiter has its answer (abandoned or replied)
  };
  // An entry stays here from start() until its reply arrives or the connection dies, even after
  // its waiter has given up. Its presence is what keeps the id from being given out again.
  std::map<std::int16_t, Entry> pending;
  std::string out;  // bytes waiting to be written
  // Goes from false to true and never back; a dead connection is replaced, not revived.
  bool is_dead = false;
  std::int16_t next_stream = 0;

  ~Impl();

  // The largest frame body accepted now: small until the handshake is over.
  std::atomic<std::uint32_t> frame_cap{kMaxHandshakeFrameBody};

  // I/O thread only.
  std::string in;
  // Kept apart from out because OpenSSL expects a write that returned WANT_READ or WANT_WRITE to
  // be repeated with the same buffer, while callers may append to out and move its storage at any
  // moment.
  std::string write_chunk;  // the chunk SSL_write was last given

  // Ends the connection for everybody: requests still waiting get e, queued bytes are dropped, and
  // start() refuses new work from here on. It takes mu itself, so the caller must not hold it.
  // Running it twice is harmless, as the second call finds the map empty.
  void fail_all(const core::Error& e) {
    std::lock_guard lock(mu);
    is_dead = true;
    for (auto& [id, entry] : pending) {
      // An abandoned request already had its promise set by abandon(), and setting it again would
      // throw.
      if (!entry.answered) entry.promise.set_value(e);
    }
    pending.clear();
    out.clear();
  }
};

namespace {

// The one I/O thread: polls every live connection, writes what is queued and
// hands every complete frame to the request waiting on its stream.
class IoLoop {
 public:
  static IoLoop& get() {
    // Never deleted, because the detached thread goes on using it until the process exits.
    static IoLoop* loop = new IoLoop();  // lives as long as the process
    return *loop;
  }

  // The TLS handshake must be finished before this call, since the loop may use the socket and the
  // SSL object right after it.
  void add(std::shared_ptr<Connection::Impl> c) {
    {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
    // The loop may be asleep in poll() with a descriptor list that lacks this connection; waking
    // it makes it build a new list.
    wake();
  }
  // Takes no lock. The eventfd keeps its count until it is read, so a wake that lands just before
  // poll() still makes that poll() return at once, and several wakes merge into one round.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // The eventfd is created in the initializer list, before the thread that polls it starts.
  IoLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Held for the life of the thread, which covers every SSL_write the loop makes.
    SigpipeBlock no_sigpipe;
    std::vector<std::shared_ptr<Connection::Impl>> live;
    std::vector<pollfd> fds;
    while (true) {
      // A dead connection's last reference goes after the loop's lock: its
      // end closes the socket and frees its TLS state, with no one waiting.
      live.clear();
      std::vector<std::shared_ptr<Connection::Impl>> dead;
      {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) {
          const bool is_dead = [&] {
            std::lock_guard l(c->mu);
            return c->is_dead;
          }();
          (is_dead ? dead : live).push_back(std::move(c));
        }
        // The lambda's lock on the connection is taken inside the loop's lock. Code that holds a
        // connection's mu must therefore not go on to take mu_.
        conns_ = live;
      }
      dead.clear();
      // Slot 0 is the wake descriptor, so live[i] is matched by fds[i + 1] below; both vectors
      // must be filled in the same order.
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const auto& c : live) {
        short events = POLLIN;
        {
          std::lock_guard l(c->mu);
          // POLLOUT is asked for only when there is something to send. An idle socket is nearly
          // always writable, and asking every time would make the loop spin.
          if (!c->out.empty() || !c->write_chunk.empty()) events |= POLLOUT;
        }
        fds.push_back(pollfd{c->fd, events, 0});
      }
      // A failed poll(), for example one interrupted by a signal, leaves no usable revents, so the
      // round starts over.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        // Reading sets the eventfd back to zero; without it the next poll() would return
        // immediately, again and again.
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      for (std::size_t i = 0; i < live.size(); ++i) {
        auto& c = *live[i];
        const short re = fds[i + 1].revents;
        if (re & (POLLOUT | POLLIN | POLLHUP | POLLERR)) {
          // Both directions run on either event, because a TLS write may have been waiting for
          // readable data and a TLS read for room to write.
          if (!flush(c) || !drain(c)) continue;
        }
        // Writes queued while we polled go out on the next round.
      }
    }
  }

  // Writes what is queued; false when the connection died.
  static bool flush(Connection::Impl& c) {
    // Loops until both buffers are empty or the socket takes no more. True also covers the second
    // case: the rest stays in write_chunk and has the next round ask for POLLOUT.
    while (true) {
      if (c.write_chunk.empty()) {
        std::lock_guard l(c.mu);
        if (c.out.empty()) return true;
        // The chunk is empty here, so the swap takes all queued bytes and leaves out empty, and
        // the lock is not held during the system call.
        c.write_chunk.swap(c.out);
      }
      ssize_t n = 0;
      if (c.ssl) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make a plain retry look like a failure.
        ERR_clear_error();
        const int r =
            SSL_write(c.ssl.get(), c.write_chunk.data(), static_cast<int>(c.write_chunk.size()));
        if (r <= 0) {
          const int e = SSL_get_error(c.ssl.get(), r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
          c.fail_all(network("The connection to the server was lost."));
          return false;
        }
        n = r;
      } else {
        n = ::send(c.fd, c.write_chunk.data(), c.write_chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
          c.fail_all(network("The connection to the server was lost."));
          return false;
        }
      }
      // A short write keeps its tail: if 600 of 1000 bytes went out, the remaining 400 are sent on
      // the next pass before anything newer, which keeps frames in order.
      c.write_chunk.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Reads what arrived and completes every whole frame; false when the
  // connection died (the peer closed, cut a frame or sent a bad one).
  static bool drain(Connection::Impl& c) {
    char buf[64 * 1024];
    // The close is only noted while reading, so that whole frames already received still reach
    // their waiters before the rest are failed.
    bool closed = false;
    while (true) {
      ssize_t n = 0;
      if (c.ssl) {
        ERR_clear_error();
        const int r = SSL_read(c.ssl.get(), buf, sizeof buf);
        if (r <= 0) {
          const int e = SSL_get_error(c.ssl.get(), r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          closed = true;
          break;
        }
        n = r;
      } else {
        n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n <= 0) {
          closed = true;
          break;
        }
      }
      // Bytes are gathered across calls; a frame split over several reads stays in c.in until its
      // remainder arrives.
      c.in.append(buf, static_cast<std::size_t>(n));
      // Stop reading once the first frame is whole or its header is refused,
      // so that a peer's flood is never taken in before its length is checked.
      if (c.in.size() >= kHeaderBytes) {
        auto first = decode_response_header(std::string_view(c.in).substr(0, kHeaderBytes),
                                            c.frame_cap.load());
        // A refused header also stops the reading; the loop below decodes it again and reports the
        // error. As reads are 64 KiB at most, c.in holds less than that beyond the end of its
        // first frame.
        if (!first || c.in.size() >= kHeaderBytes + first->length) break;
      }
    }
    // One read can bring several frames, so this goes on until less than a whole frame is left.
    // With a body length of 20 and 15 body bytes present, it stops and waits for the other 5.
    while (c.in.size() >= kHeaderBytes) {
      auto h = decode_response_header(std::string_view(c.in).substr(0, kHeaderBytes),
                                      c.frame_cap.load());
      if (!h) {
        // Without a usable length the start of the next frame is unknown, so the whole connection
        // has to end.
        c.fail_all(network(
            fmt::format("The server sent a frame this client cannot read: {}.", h.error())));
        return false;
      }
      if (c.in.size() < kHeaderBytes + h->length) break;
      const std::string_view body = std::string_view(c.in).substr(kHeaderBytes, h->length);
      // The body is a view into c.in, so those bytes must stay in place until decoding is done;
      // they are erased at the end of the pass. A body that fails to decode costs only its own
      // request, since the frame boundary is still known.
      auto r = decode_response(*h, body);
      {
        std::lock_guard l(c.mu);
        auto it = c.pending.find(h->stream);
        // A frame whose stream has no entry here is dropped without notice.
        if (it != c.pending.end()) {
          if (!it->second.answered) {
            if (r) {
              it->second.promise.set_value(std::move(*r));
            } else {
              it->second.promise.set_value(core::Error::internal(
                  core::redact_secrets("Could not read the answer: " + r.error())));
            }
          }
          // A late reply frees the stream id of an abandoned request.
          c.pending.erase(it);
        }
      }
      c.in.erase(0, kHeaderBytes + h->length);
    }
    if (closed) {
      c.fail_all(network("The connection to the server was lost."));
      return false;
    }
    return true;
  }

  int wake_fd_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection::Impl>> conns_;  // guarded by mu_
};

// Tries the resolved addresses in order and returns the first connected, non-blocking descriptor,
// which the caller then owns. Failed attempts close theirs, and the error carries the reason of
// the last recorded failure.
core::Result<int> connect_tcp(const std::string& host, std::uint16_t port,
                              Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return network(fmt::format("Could not resolve {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int err = 0;
    socklen_t len = sizeof err;
    // A negative timeout would make poll() wait forever, so time already past becomes 0, which
    // just checks the current state. Writability alone does not mean success: SO_ERROR tells
    // whether the non-blocking connect failed.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      last = err != 0 ? std::strerror(err) : "timed out";
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return network(fmt::format("{}:{}: {}", host, port, last));
}

// Drives SSL_connect on a non-blocking socket, sleeping in poll() for whichever direction OpenSSL
// asks for. It runs on the caller's thread, before the I/O loop knows the connection.
core::Status tls_handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  SigpipeBlock no_sigpipe;
  while (true) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return {};
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Neither direction is wanted, so the handshake has failed for good. A certificate
    // verification error replaces the queued text, as it names the cause more directly.
    if (events == 0) {
      std::string why = ssl_errors();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      return core::Error::tls(core::redact_secrets(
          fmt::format("TLS handshake failed: {}", why.empty() ? "closed" : why)));
    }
    pollfd p{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so anything under 1 ms already counts as
    // expired.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      return core::Error::timeout("The TLS handshake did not finish in time.");
    }
  }
}

}  // namespace

// The server's words about a refused handshake, as a connect failure reads
// them: an authentication refusal always says so.
core::Error handshake_refusal(const ServerError& e) {
  // A credentials refusal such as "Login denied" becomes "Authentication error: Login denied",
  // while one that mentions a username in any letter case is left alone. Other error codes pass
  // through unchanged.
  std::string text = e.message;
  if (e.code == error_code::bad_credentials) {
    std::string lower = text;
    // Setting bit 0x20 lowers ASCII letters only ('A' 0x41 becomes 'a' 0x61), independent of the
    // locale. The result is used for searching; the message keeps its case.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    if (lower.find("authentication") == std::string::npos &&
        lower.find("username") == std::string::npos &&
        lower.find("bad credentials") == std::string::npos) {
      text = "Authentication error: " + text;
    }
  }
  return core::Error::server(text);
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the last Connection reference fails what is pending and shuts the socket down; the loop
// lets go of its own reference on a later round.
Connection::~Connection() { close(); }

core::Result<std::shared_ptr<Connection>> Connection::open(const ClientOptions& o) {
  // Connects and authenticates first, then selects the keyspace. The flag given to
  // cql_connect_error tells the two apart: false for a failed connect, true for a refused
  // keyspace.
  auto c = open_unmapped(o);
  if (!c) {
    return core::Error::redact_with_secret(cql_connect_error({c.error().message, false}),
                                           o.password);
  }
  if (!o.keyspace.empty()) {
    // USE gets a fresh connect_timeout rather than what the handshake left over.
    auto used = (*c)->request(Opcode::query, query_body("USE " + o.keyspace, {}),
                              Clock::now() + o.connect_timeout);
    std::optional<std::string> refused;
    if (!used) {
      // The switch never got its answer: the connection was lost or timed
      // out, which says nothing about the keyspace and may pass on a retry.
      (*c)->close();
      core::Error e = std::move(used).error();
      e.message = fmt::format("Could not switch to the keyspace: {}", e.message);
      return core::Error::redact_with_secret(std::move(e), o.password);
    }
    if (used->opcode == Opcode::error) refused = used->error.message;
    if (refused) {
      (*c)->close();
      return core::Error::redact_with_secret(cql_connect_error({*refused, true}), o.password);
    }
  }
  return c;
}

core::Result<std::shared_ptr<Connection>> Connection::open_unmapped(const ClientOptions& o) {
  // One deadline is shared by the TCP connect, the TLS handshake and the protocol exchange, so a
  // slow early step leaves less time for the later ones.
  const auto deadline = Clock::now() + o.connect_timeout;
  ZV_ASSIGN_OR_RETURN(int fd, connect_tcp(o.host, o.port, deadline));
  auto impl = std::make_shared<Impl>();
  // From here the Impl owns the descriptor, and the early returns below close it through its
  // destructor.
  impl->fd = fd;
  impl->password = o.password;
  if (o.tls) {
    ZV_ASSIGN_OR_RETURN(SSL * raw, o.tls->new_ssl(o.server_name.empty() ? o.host : o.server_name));
    impl->ssl.reset(raw);
    if (SSL_set_fd(raw, fd) != 1)
      return core::Error::tls("TLS setup failed: the socket was refused.");
    ZV_TRY(tls_handshake(raw, fd, deadline));
  }
  // The I/O thread reads and writes the socket from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto conn = std::shared_ptr<Connection>(new Connection(impl));
  // The requests below depend on the loop to send and receive, so the connection has to be
  // registered before the first of them.
  IoLoop::get().add(impl);

  // Every failure after registration goes through here: close() makes the loop drop its reference,
  // and the password is handed over to be removed from the error.
  auto fail = [&](core::Error e) -> core::Result<std::shared_ptr<Connection>> {
    conn->close();
    return core::Error::redact_with_secret(std::move(e), o.password);
  };
  auto options = conn->request(Opcode::options, "", deadline);
  if (!options) return fail(options.error());
  auto started = conn->request(Opcode::startup,
                               startup_body({{"CQL_VERSION", "3.0.0"},
                                             {"DRIVER_NAME", "Zorvantis"},
                                             {"DRIVER_VERSION", core::kProgramVersion},
                                             {"APPLICATION_NAME", "Zorvantis"}}),
                               deadline);
  if (!started) return fail(started.error());
  if (started->opcode == Opcode::error) return fail(handshake_refusal(started->error));
  if (started->opcode == Opcode::authenticate) {
    auto auth = conn->request(Opcode::auth_response,
                              auth_response_body(plain_sasl_token(o.user, o.password)), deadline);
    if (!auth) return fail(auth.error());
    if (auth->opcode == Opcode::error) return fail(handshake_refusal(auth->error));
    // One credentials reply is all that is offered; a further challenge from the server ends the
    // attempt.
    if (auth->opcode != Opcode::auth_success) {
      return fail(core::Error::auth("The server asked for more than a user name and password."));
    }
  } else if (started->opcode != Opcode::ready) {
    return fail(network("The server answered STARTUP with something other than READY."));
  }
  // Raised only after the server has accepted the handshake, so until then a peer cannot announce
  // a body above the small limit.
  conn->set_frame_cap(kMaxFrameBody);
  return conn;
}

// Queues a request and returns without waiting. Registering the entry and appending the frame
// happen under one lock, so an answer cannot arrive before its entry exists, and frames from
// different threads do not mix.
core::Result<Pending> Connection::start(Opcode op, std::string body, std::uint8_t flags) {
  Pending p;
  p.connection = shared_from_this();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->is_dead) return network("The connection to the server was lost.");
    // This check also guarantees that the search for an id below ends, because at least one of the
    // 32768 is free.
    if (impl_->pending.size() >= kStreamCount)
      return network("Every stream of the connection is in use.");
    // The next free id after the last one given, so that ids are reused late.
    std::int16_t id = impl_->next_stream;
    while (impl_->pending.contains(id)) id = static_cast<std::int16_t>((id + 1) & 0x7FFF);
    // The mask wraps the counter: 32767 + 1 is 32768, and & 0x7FFF gives 0, never a negative id.
    impl_->next_stream = static_cast<std::int16_t>((id + 1) & 0x7FFF);
    auto& entry = impl_->pending[id];
    entry.future = entry.promise.get_future().share();
    p.stream = id;
    p.answer = entry.future;
    impl_->out += encode_frame(id, op, body, flags);
  }
  IoLoop::get().wake();
  return p;
}

core::Result<Response> Connection::wait(const Pending& p, Clock::time_point deadline) {
  // On timeout the promise is set through abandon(). If the reply slips in first, abandon() does
  // nothing and the caller gets the real answer; either way get() does not block.
  if (p.answer.wait_until(deadline) != std::future_status::ready) {
    abandon(p.stream, core::Error::timeout("The server did not answer in time."));
  }
  return p.answer.get();
}

// Gives the waiter its error now but leaves the entry in the map. Freeing the id here could hand
// this request's late reply to a newer request using the same id. Unknown or already answered
// streams are ignored.
void Connection::abandon(std::int16_t stream, core::Error error) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pending.find(stream);
  if (it == impl_->pending.end() || it->second.answered) return;
  it->second.answered = true;
  it->second.promise.set_value(std::move(error));
}

core::Result<Response> Connection::request(Opcode op, std::string body,
                                           Clock::time_point deadline) {
  ZV_ASSIGN_OR_RETURN(Pending p, start(op, std::move(body)));
  return wait(p, deadline);
}

void Connection::set_frame_cap(std::uint32_t max_body) { impl_->frame_cap.store(max_body); }

bool Connection::dead() const {
  std::lock_guard lock(impl_->mu);
  return impl_->is_dead;
}

bool Connection::stream_in_use(std::int16_t stream) const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending.contains(stream);
}

void Connection::close() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->is_dead) return;
  }
  // Marks the connection dead before the shutdown, so waiters read that it was closed, not that it
  // was lost.
  impl_->fail_all(network("The connection was closed."));
  // The I/O thread stops polling the socket before it is released.
  ::shutdown(impl_->fd, SHUT_RDWR);
  IoLoop::get().wake();
}

Connection::Impl::~Impl() {
  if (fd >= 0) ::close(fd);
}

// ---- Client ----

void CancelSignal::fire(core::Error error) {
  // The first error wins and later calls do nothing. The connection is copied out so that
  // abandon() runs without the signal's lock held.
  std::shared_ptr<Connection> conn;
  std::int16_t stream = -1;
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    error_ = error;
    conn = connection_;
    stream = stream_;
  }
  if (conn) conn->abandon(stream, std::move(error));
}

std::optional<core::Error> CancelSignal::fired() const {
  std::lock_guard lock(mu_);
  return error_;
}

// Closes the race with fire(). A signal fired before this point is found in error_ and the request
// abandoned here; one fired afterwards sees connection_ and abandons it itself.
void CancelSignal::attach(const Pending& p) {
  std::optional<core::Error> error;
  {
    std::lock_guard lock(mu_);
    connection_ = p.connection;
    stream_ = p.stream;
    error = error_;
  }
  if (error) p.connection->abandon(p.stream, std::move(*error));
}

// Makes a later fire() leave this stream alone, since its id may belong to another request by
// then. The stored error is kept, so a signal that has fired stays fired.
void CancelSignal::detach() {
  std::lock_guard lock(mu_);
  connection_.reset();
  stream_ = -1;
}

core::Result<std::unique_ptr<Client>> Client::open(ClientOptions options) {
  std::unique_ptr<Client> c(new Client(std::move(options)));
  ZV_ASSIGN_OR_RETURN(auto conn, Connection::open(c->options_));
  c->connections_.push_back(std::move(conn));
  return c;
}

void Client::set_frame_cap(std::uint32_t max_body) {
  std::lock_guard lock(mu_);
  frame_cap_ = max_body;
  for (auto& c : connections_) c->set_frame_cap(max_body);
}

core::Result<std::shared_ptr<Connection>> Client::connection() {
  std::lock_guard lock(mu_);
  if (closed_) return core::Error::not_found("The connection is closed. Connect again.");
  // The setting is held to 1 or 2: 0 becomes 1 and 5 becomes 2.
  const std::size_t want = static_cast<std::size_t>(std::clamp(options_.connections, 1, 2));
  std::erase_if(connections_, [](const auto& c) { return c->dead(); });
  // At most one connection is opened per call, so a second one comes with a later request. If
  // opening fails while another connection lives, that one serves the request and the error is
  // dropped.
  if (connections_.size() < want) {
    auto conn = Connection::open(options_);
    if (conn) {
      (*conn)->set_frame_cap(frame_cap_);
      connections_.push_back(std::move(*conn));
    } else if (connections_.empty()) {
      return conn.error();
    }
  }
  // Takes turns: with two connections, successive calls alternate between them.
  return connections_[next_++ % connections_.size()];
}

core::Result<Response> Client::run(Opcode op, const std::string& body, Clock::time_point deadline,
                                   CancelSignal* signal, std::uint8_t flags) {
  if (signal) {
    // Catches a signal that fired earlier, before a connection is opened or anything is sent.
    if (auto e = signal->fired()) return std::move(*e);
  }
  ZV_ASSIGN_OR_RETURN(auto conn, connection());
  ZV_ASSIGN_OR_RETURN(Pending p, conn->start(op, body, flags));
  if (!signal) return conn->wait(p, deadline);
  signal->attach(p);
  auto answer = conn->wait(p, deadline);
  signal->detach();
  return answer;
}

core::Result<Response> Client::query(std::string_view cql, const QueryParams& params,
                                     Clock::time_point deadline, CancelSignal* signal,
                                     std::uint8_t flags) {
  return run(Opcode::query, query_body(cql, params), deadline, signal, flags);
}

core::Status Client::use_keyspace(std::string_view keyspace, Clock::time_point deadline) {
  const std::string body = query_body("USE " + std::string(keyspace), {});
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    std::erase_if(connections_, [](const auto& c) { return c->dead(); });
    // The list is copied so that the requests below run without the client's lock. When it is
    // empty, connection() is called after the block because it takes that lock itself.
    conns = connections_;
  }
  if (conns.empty()) {
    ZV_ASSIGN_OR_RETURN(auto c, connection());
    conns.push_back(std::move(c));
  }
  for (auto& c : conns) {
    ZV_ASSIGN_OR_RETURN(Response r, c->request(Opcode::query, body, deadline));
    if (r.opcode == Opcode::error)
      return cql_execution_error({StatementFailure::Category::attempt, r.error, "", {}});
  }
  std::lock_guard lock(mu_);
  // Recorded only once every connection in the list has accepted the switch. Connections opened
  // later read it from the options and select the same keyspace.
  options_.keyspace = std::string(keyspace);
  return core::ok();
}

std::string Client::keyspace() const {
  std::lock_guard lock(mu_);
  return options_.keyspace;
}

core::Result<PreparedResult> Client::prepare(std::string_view cql, Clock::time_point deadline) {
  ZV_ASSIGN_OR_RETURN(Response r, run(Opcode::prepare, prepare_body(cql), deadline));
  if (r.opcode == Opcode::error)
    return cql_execution_error({StatementFailure::Category::prepare, r.error, "", {}});
  // The kind of result is checked too, since a RESULT frame can carry something other than a
  // prepared statement.
  if (r.opcode != Opcode::result || r.result.kind != ResultBody::Kind::prepared) {
    return core::Error::internal("The server answered PREPARE without a prepared statement.");
  }
  return std::move(r.result.prepared);
}

core::Result<Response> Client::execute(const PreparedResult& prepared, std::string_view cql,
                                       const QueryParams& params, Clock::time_point deadline,
                                       CancelSignal* signal, std::uint8_t flags) {
  ZV_ASSIGN_OR_RETURN(
      Response r, run(Opcode::execute, execute_body(prepared.id, params), deadline, signal, flags));
  if (r.opcode != Opcode::error || r.error.code != error_code::unprepared) return r;
  // The server forgot the statement (a restart, a full cache): prepare it
  // again and retry once.
  ZV_ASSIGN_OR_RETURN(PreparedResult again, prepare(cql, deadline));
  // The new id is used, and a second "unprepared" answer goes back to the caller as it is. All
  // steps share one deadline. The prepare step is not given the signal, so one fired meanwhile is
  // noticed when this run starts.
  return run(Opcode::execute, execute_body(again.id, params), deadline, signal, flags);
}

core::Result<Response> Client::batch(const std::vector<BatchStatement>& statements,
                                     const BatchParams& params, Clock::time_point deadline) {
  return run(Opcode::batch, batch_body(statements, params), deadline);
}

void Client::close() {
  std::lock_guard lock(mu_);
  // Set under the same lock connection() takes, so no new connection can be opened afterwards.
  // Requests still waiting are answered with the close error.
  closed_ = true;
  for (auto& c : connections_) c->close();
  connections_.clear();
}

}  // namespace zv::engines::cassandra
