/*
 * Connects and signs in to one SSH host, then carries local sockets through channels of that
 * session. `HopConnection::open` gets a transport, either a TCP socket from `dial` or one end of a
 * socket pair whose other end runs through an earlier hop, and takes it through handshake, host
 * key check and sign-in under one deadline. The session then moves into a `HopCore`, whose thread
 * does all further work on it. Other threads reach that thread by queueing a `Request` under a
 * mutex and writing to an eventfd. On release the thread is joined, or detached while local
 * sockets are still open, in which case an exit handler ends it.
 */
#include "ssh/internal/hop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/profile/base64.h"
#include "ssh/internal/log.h"
#include "ssh/key_file.h"
#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"

namespace zv::ssh::internal {
namespace {

constexpr std::size_t kBufferBytes = 8192;

// Runs on each early return of `open` as well, so a failed sign-in also closes the connection. The
// disconnect must come first, as it needs the session that ssh_free destroys.
struct SessionDeleter {
  void operator()(ssh_session_struct* s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// Time left for a poll. The 60,000 ms cap keeps the cast to int in range; with 90 s left a caller
// waits 60 s, then asks again. Less than one millisecond rounds down to 0, which callers take as
// expired.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

core::Error transport_error(const core::SshHop& hop, std::string_view text, bool network) {
  const std::string message = fmt::format("SSH {}:{}: {}", hop.host, hop.port, text);
  core::Error e = network ? core::Error::network(message) : core::Error::server(message);
  e.with_code("SSH");
  return e;
}

core::Error auth_error(const core::SshHop& hop, std::string_view text) {
  core::Error e = core::Error::auth(fmt::format("SSH {}@{}: {}", hop.username, hop.host, text));
  e.with_code("SSH");
  return e;
}

core::Error hop_timeout(const core::SshHop& hop) {
  return core::Error::timeout(
      fmt::format("Timed out connecting to SSH host {}:{}.", hop.host, hop.port));
}

// The failures the user can act on by checking the address or the network;
// the rest (negotiation, protocol, signatures) are the server's.
bool is_network_failure(ssh_session s) {
  const int status = ssh_get_status(s);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return true;
  if (ssh_get_disconnect_message(s) != nullptr) return true;
  const std::string_view text = ssh_get_error(s);
  // Nothing but the error text is left to go by here; a text with none of these markers is
  // reported as the server's failure.
  for (std::string_view marker : {"Socket error", "Connection closed", "disconnect", "Broken pipe",
                                  "Connection reset", "Socket exception", "remote end"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The text belongs to the session, so this must run while the session is alive; formatting copies
// it into the error.
core::Error session_error(const core::SshHop& hop, ssh_session s) {
  std::string_view text = ssh_get_error(s);
  if (text.empty()) text = "the SSH connection failed";
  return transport_error(hop, text, is_network_failure(s));
}

// Waits for the session's transport to be ready for what libssh wants next.
// False when the deadline passed.
bool wait_transport(ssh_session s, int fd, Clock::time_point deadline) {
  // The poll result is ignored on purpose: after a timeout or a signal the caller just repeats its
  // libssh call, gets SSH_AGAIN again, and the next wait notices the deadline.
  const int left = remaining_ms(deadline);
  if (left == 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Write readiness is asked for only when output is waiting. An idle socket is nearly always
  // writable, so asking every time would turn the wait into a busy loop.
  if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) p.events |= POLLOUT;
  ::poll(&p, 1, left);
  return true;
}

// A connected, non-blocking TCP socket to the first hop, or the error.
std::variant<int, core::Error> dial(const core::SshHop& hop, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hop.port);
  const int rc = ::getaddrinfo(hop.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return transport_error(hop, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc), true);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Each failed address overwrites this, so the error reports the last one tried.
  std::string last = "could not resolve to any address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int err = 0;
    // The socket is non-blocking, so EINPROGRESS is the normal answer and the real outcome comes
    // later. Any other error moves on to the next address, but an expired deadline ends the whole
    // dial, since it is shared by all addresses.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        while (true) {
          const int left = remaining_ms(deadline);
          if (left == 0) {
            ::close(fd);
            return hop_timeout(hop);
          }
          const int n = ::poll(&p, 1, left);
          if (n > 0) break;
          if (n < 0 && errno != EINTR) break;
        }
        // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR
        // tells which, with 0 meaning connected.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last = std::strerror(err);
      ::close(fd);
      continue;
    }
    const int one = 1;
    // Without this option small packets may be delayed but the connection still works, so a
    // failure is just logged.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      log_warn("cannot set TCP_NODELAY on the SSH connection error=\"{}\"", std::strerror(errno));
    }
    return fd;
  }
  return transport_error(hop, last, true);
}

// Returns the algorithm name and the raw key blob, or nothing if a step fails. The key and the
// base64 text are C allocations, each freed before its result is judged so that no return leaks
// them.
std::optional<HostKey> server_host_key(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return std::nullopt;
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return std::nullopt;
  std::optional<std::string> blob = core::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!blob || blob->size() < 4) return std::nullopt;
  // The blob begins with the algorithm name as an SSH string.
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  // A big-endian length: 00 00 00 0b is 11, the length of "ssh-ed25519" that follows. The size
  // check above guarantees the four bytes.
  const std::size_t len =
      (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  // Subtracting from the size, known to be at least 4, cannot wrap, while adding 4 to a length
  // sent by the server could.
  if (len > blob->size() - 4) return std::nullopt;
  // Braced initialisers run left to right, so the name is copied out before the blob is moved
  // away.
  return HostKey{blob->substr(4, len), std::move(*blob)};
}

// Carries the result of a channel opening from the I/O thread to the thread blocked in
// `open_chain`. It is shared by both, so it survives a caller that timed out. With `done` set, an
// empty `refused` means the channel opened.
struct ChainWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                   // Guarded by mu
  std::optional<std::string> refused;  // Guarded by mu

  void finish(std::optional<std::string> why) {
    std::lock_guard lock(mu);
    // The first outcome stands; later calls change nothing.
    if (done) return;
    done = true;
    refused = std::move(why);
    cv.notify_all();
  }
};

struct Request {
  // Owned by the request from `post` on; closed by `refuse` or `close_pipe`, which then set it to
  // -1.
  int fd = -1;
  std::string host;
  std::uint16_t port = 0;
  std::string originator;
  std::shared_ptr<ChainWaiter> waiter;  // set for the next hop's transport
  bool answered = false;                // the refusal was already reported
};

int on_channel_data(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata);
void on_channel_event(ssh_session, ssh_channel, void* userdata);

// One socket carried through one channel, with a fixed buffer each way.
struct Pipe {
  Request req;
  ssh_channel ch = nullptr;
  bool open = false;
  // Marks the pipe for removal. It is not erased on the spot because the loops in `run` are still
  // walking the list.
  bool dead = false;
  // The channel may hold data, end of data or close: read it.
  bool chan_ready = true;
  // libssh keeps a pointer to this struct, and its userdata points back at the pipe, so a pipe
  // must not move in memory. That is why `run` holds pipes by unique_ptr.
  ssh_channel_callbacks_struct callbacks{};
  std::array<char, kBufferBytes> to_ch{};
  // The bytes from off to len are still to be sent; both return to 0 once drained, and a new read
  // happens only at len 0.
  std::size_t to_ch_len = 0, to_ch_off = 0;
  std::array<char, kBufferBytes> to_fd{};
  std::size_t to_fd_len = 0, to_fd_off = 0;
  // Each direction ends in two steps: `fd_eof` then `eof_sent` towards the channel, `ch_eof` then
  // `fd_shut` towards the socket. The second step waits until that direction's buffer is empty.
  bool fd_eof = false, eof_sent = false, ch_eof = false, fd_shut = false;

  bool is_chain() const { return req.waiter != nullptr; }
};

int on_channel_data(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
  // Only a notice: the bytes stay in the channel (and count against its
  // window) until the pipe has room for them.
  static_cast<Pipe*>(userdata)->chan_ready = true;
  return 0;
}

void on_channel_event(ssh_session, ssh_channel, void* userdata) {
  static_cast<Pipe*>(userdata)->chan_ready = true;
}

}  // namespace

// Hops whose threads were let go while they still carried local sockets. At
// exit they must end before the crypto library tears itself down under them,
// so an exit handler asks each to stop and waits for them (briefly).
class HopCore;

struct DetachedHops {
  std::mutex mu;
  std::condition_variable cv;
  // Raised by `release_and_wait` when it detaches a thread, lowered by that thread at its end; the
  // exit handler waits for 0.
  int live = 0;                               // Guarded by mu
  // Weak, so being listed here does not keep a finished hop alive.
  std::vector<std::weak_ptr<HopCore>> hops;  // Guarded by mu
};

DetachedHops& detached_hops() {
  static auto* hops = new DetachedHops;  // never destroyed: the exit handler uses it
  return *hops;
}

// Makes a released hop stop even though it still carries local sockets.
std::atomic<bool> g_exiting{false};

void end_detached_hops_at_exit();

// Owns the session and the thread that drives it. Both the `HopConnection` and the thread hold a
// shared pointer, so a detached thread still has its core after the owner is gone.
class HopCore : public std::enable_shared_from_this<HopCore> {
 public:
  HopCore(Session session, int fd, const SshSettings& settings)
      : session_(std::move(session)),
        fd_(fd),
        keepalive_interval_(settings.keepalive_interval),
        keepalive_max_(settings.keepalive_max_unanswered) {}

  ~HopCore() {
    // Closed only here, because `post` and `release` may still write to it after the thread has
    // ended.
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Needs an object already held by a shared_ptr, since it calls shared_from_this. On false no
  // thread exists, and `release_and_wait` must not be called, as there is nothing to join.
  bool start() {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    thread_ = std::thread([self = shared_from_this()] {
      self->run();
      // The crypto library's state for this thread (its random generator)
      // goes now, not at the thread's end: the exit handler waits only for
      // this point, and the process may end before a detached thread does.
      OPENSSL_thread_stop();
      DetachedHops& d = detached_hops();
      std::lock_guard lock(d.mu);
      self->done_ = true;
      if (self->detached_) {
        --d.live;
        d.cv.notify_all();
      }
    });
    return true;
  }

  // Called once by the owner. The thread is joined unless it still carries
  // local sockets, which may take as long as their clients keep them open.
  void release_and_wait() {
    release();
    if (forwarding_.load()) {
      static std::once_flag exit_handler;
      // Registered after the crypto library's own handler, so it runs first.
      std::call_once(exit_handler, [] { std::atexit(end_detached_hops_at_exit); });
      DetachedHops& d = detached_hops();
      std::lock_guard lock(d.mu);
      // `done_` and `detached_` are settled under one mutex. Either the thread already got through
      // its end block and can be joined at once, or it is counted in `live` here and will see
      // `detached_` and lower the count itself.
      if (!done_) {
        detached_ = true;
        ++d.live;
        std::erase_if(d.hops, [](const std::weak_ptr<HopCore>& h) { return h.expired(); });
        d.hops.push_back(weak_from_this());
      }
    }
    // Read without the lock, as this thread is the only one that writes it.
    if (detached_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Takes over the request's socket whatever happens. `ended_` is tested under the mutex that
  // `finish` holds while it sets the flag and empties the queue, so a request is either drained
  // there or refused here and cannot be stranded.
  void post(Request r) {
    {
      std::lock_guard lock(mu_);
      if (!ended_.load()) {
        queue_.push_back(std::move(r));
        wake();
        return;
      }
    }
    refuse(r, "the SSH connection has ended");
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    wake();
  }

  bool ended() const { return ended_.load(); }

  void wake_to_end() const { wake(); }

 private:
  // An eventfd adds up its writes, so several wakes before the next read merge into one. The
  // result can be ignored: a write fails for a full counter, and then the descriptor is readable
  // already.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  static void refuse(Request& r, std::string why) {
    // `try_open` may refuse a request that `close_pipe` refuses again; the flag keeps the second
    // call from reporting twice.
    if (r.answered) return;
    r.answered = true;
    if (r.waiter) {
      r.waiter->finish(std::move(why));
    } else {
      log_warn("ssh tunnel could not open a channel error=\"{}\"", why);
    }
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
  }

  // Called on each pass of `run` until the pipe is open or dead.
  void try_open(Pipe& p) {
    ssh_session s = session_.get();
    // Created once: an opening that answered SSH_AGAIN has to be continued on the same channel.
    if (p.ch == nullptr) {
      p.ch = ssh_channel_new(s);
      if (p.ch == nullptr) {
        refuse(p.req, ssh_get_error(s));
        p.dead = true;
        return;
      }
      p.callbacks.userdata = &p;
      p.callbacks.channel_data_function = on_channel_data;
      p.callbacks.channel_eof_function = on_channel_event;
      p.callbacks.channel_close_function = on_channel_event;
      ssh_callbacks_init(&p.callbacks);
      ssh_set_channel_callbacks(p.ch, &p.callbacks);
    }
    const int rc =
        ssh_channel_open_forward(p.ch, p.req.host.c_str(), p.req.port, p.req.originator.c_str(), 0);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      refuse(p.req, ssh_get_error(s));
      p.dead = true;
      return;
    }
    p.open = true;
    if (p.req.waiter) p.req.waiter->finish(std::nullopt);
  }

  // Moves what can be moved without waiting; true when anything moved.
  static bool pump(Pipe& p) {
    bool progress = false;
    // Reading only into an empty buffer is the flow control: when the far side is slow the socket
    // is left unread, and its sender slows down in turn.
    if (p.to_ch_len == 0 && !p.fd_eof) {
      const ssize_t n = ::recv(p.req.fd, p.to_ch.data(), p.to_ch.size(), 0);
      if (n > 0) {
        p.to_ch_len = static_cast<std::size_t>(n);
        p.to_ch_off = 0;
        progress = true;
      } else if (n == 0) {
        p.fd_eof = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        p.dead = true;
        return true;
      }
    }
    if (p.to_ch_off < p.to_ch_len) {
      // Never offers more than the peer allows. With 8192 bytes held and a window of 3000, 3000
      // are offered; if all are taken the offset becomes 3000 and 5192 wait for a later pass.
      const std::uint32_t window = ssh_channel_window_size(p.ch);
      if (window > 0) {
        const auto want =
            static_cast<std::uint32_t>(std::min<std::size_t>(p.to_ch_len - p.to_ch_off, window));
        const int n = ssh_channel_write(p.ch, p.to_ch.data() + p.to_ch_off, want);
        if (n < 0 && n != SSH_AGAIN) {
          p.dead = true;
          return true;
        }
        if (n > 0) {
          p.to_ch_off += static_cast<std::size_t>(n);
          progress = true;
          if (p.to_ch_off == p.to_ch_len) p.to_ch_len = p.to_ch_off = 0;
        }
      }
    }
    // Only after the buffer is empty, or the last bytes would follow the end-of-data message.
    if (p.fd_eof && p.to_ch_len == 0 && !p.eof_sent) {
      // SSH_AGAIN: the end-of-data message is queued behind data not yet flushed.
      const int rc = ssh_channel_send_eof(p.ch);
      if (rc != SSH_OK && rc != SSH_AGAIN) {
        p.dead = true;
        return true;
      }
      p.eof_sent = true;
      progress = true;
    }
    if (p.to_fd_len == 0 && !p.ch_eof && p.chan_ready) {
      const int n = ssh_channel_read_nonblocking(p.ch, p.to_fd.data(),
                                                 static_cast<std::uint32_t>(p.to_fd.size()), 0);
      if (n > 0) {
        p.to_fd_len = static_cast<std::size_t>(n);
        p.to_fd_off = 0;
        progress = true;
      } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(p.ch))) {
        p.ch_eof = true;
        progress = true;
      } else if (n == 0) {
        // The channel is drained. Clearing the flag lets `run` sleep in poll; a channel callback
        // or session activity sets it again.
        p.chan_ready = false;
      } else {
        p.dead = true;
        return true;
      }
    }
    if (p.to_fd_off < p.to_fd_len) {
      const ssize_t n =
          ::send(p.req.fd, p.to_fd.data() + p.to_fd_off, p.to_fd_len - p.to_fd_off, MSG_NOSIGNAL);
      if (n > 0) {
        p.to_fd_off += static_cast<std::size_t>(n);
        progress = true;
        if (p.to_fd_off == p.to_fd_len) p.to_fd_len = p.to_fd_off = 0;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        p.dead = true;
        return true;
      }
    }
    // Shuts only the write side, so the local client sees the end of the data yet can still send
    // its own remainder.
    if (p.ch_eof && p.to_fd_len == 0 && !p.fd_shut) {
      if (::shutdown(p.req.fd, SHUT_WR) != 0) {
        p.dead = true;
        return true;
      }
      p.fd_shut = true;
      progress = true;
    }
    // A pipe is finished when both directions have ended, or when the channel is closed and its
    // data has been read out and delivered. Closing alone is not enough, as the channel may still
    // hold unread bytes.
    if ((p.eof_sent && p.fd_shut) ||
        (ssh_channel_is_closed(p.ch) && p.to_fd_len == 0 && !p.chan_ready)) {
      p.dead = true;
      progress = true;
    }
    return progress;
  }

  // Releases the channel and the socket. The callbacks are removed first because they point into
  // the pipe, which is destroyed right after. A pipe that never opened goes through `refuse`, so a
  // waiting `open_chain` gets its answer.
  void close_pipe(Pipe& p) {
    if (p.ch != nullptr) {
      if (p.open && !ssh_channel_is_closed(p.ch)) ssh_channel_close(p.ch);
      ssh_remove_channel_callbacks(p.ch, &p.callbacks);
      ssh_channel_free(p.ch);
      p.ch = nullptr;
    }
    if (!p.open) {
      refuse(p.req, "the SSH connection has ended");
    } else if (p.req.fd >= 0) {
      ::close(p.req.fd);
      p.req.fd = -1;
    }
  }

  // The I/O thread's loop. A pass takes in new requests, opens channels, moves data, drops dead
  // pipes, decides whether to stop, sends a keepalive if due and then sleeps in poll.
  void run() {
    ssh_session s = session_.get();
    ssh_event event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, s) != SSH_OK) {
      if (event != nullptr) ssh_event_free(event);
      // Requests may already be queued; `finish` answers them even though the loop never started.
      finish();
      return;
    }
    std::vector<std::unique_ptr<Pipe>> pipes;
    auto last_traffic = Clock::now();
    auto last_keepalive = last_traffic;
    int unanswered = 0;
    std::vector<pollfd> fds;
    while (true) {
      bool released = false;
      std::vector<Request> late;
      {
        // The lock covers only the hand-over; libssh calls and socket work happen outside it, so
        // `post` does not wait for them.
        std::lock_guard lock(mu_);
        released = released_;
        for (Request& r : queue_) {
          // A request still queued when the release is seen is refused, even if it was posted
          // earlier.
          if (released) {
            late.push_back(std::move(r));
            continue;
          }
          auto p = std::make_unique<Pipe>();
          p->req = std::move(r);
          pipes.push_back(std::move(p));
        }
        queue_.clear();
      }
      // Nothing new starts once the owner let go.
      for (Request& r : late) refuse(r, "the SSH tunnel is closing");
      for (auto& p : pipes) {
        if (!p->open && !p->dead) try_open(*p);
      }
      // The limit keeps busy pipes from starving the session, the keepalive and a release. At 8192
      // bytes a round, a pipe reads at most 524,288 bytes from its socket per pass.
      for (int round = 0; round < 64; ++round) {
        bool any = false;
        for (auto& p : pipes) {
          // `pump` stands on the left so that it runs for each open pipe; the other way round, ||
          // would skip it once `any` is true.
          if (p->open && !p->dead) any = pump(*p) || any;
        }
        if (!any) break;
      }
      std::erase_if(pipes, [&](const std::unique_ptr<Pipe>& p) {
        if (!p->dead) return false;
        close_pipe(*p);
        return true;
      });
      if (ssh_is_connected(s) == 0) break;
      // Pipes carrying a later hop's transport do not count, so they do not keep a released hop
      // running.
      const bool forwarding =
          std::any_of(pipes.begin(), pipes.end(), [](const auto& p) { return !p->is_chain(); });
      forwarding_.store(forwarding);
      // After a release, open local sockets keep the loop going until the last one closes or the
      // process exits.
      if (released && (!forwarding || g_exiting.load())) break;

      // Our own keepalive: libssh 0.10 has none of its own on the client side.
      const auto now = Clock::now();
      // Both times must be an interval old, so a silent link gets one keepalive per interval. With
      // 30 s and a limit of 3, they go out at 30, 60 and 90 s of silence, and the loop gives up at
      // 120 s.
      if (now - last_traffic >= keepalive_interval_ &&
          now - last_keepalive >= keepalive_interval_) {
        if (unanswered >= keepalive_max_) break;
        ssh_send_keepalive(s);
        ++unanswered;
        last_keepalive = now;
      }

      fds.clear();
      // The order matters: index 0 is the wake descriptor and index 1 the session, as the code
      // after poll expects; the pipes follow.
      fds.push_back({wake_fd_, POLLIN, 0});
      short session_events = POLLIN;
      if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) session_events |= POLLOUT;
      fds.push_back({fd_, session_events, 0});
      bool immediate = false;
      for (auto& p : pipes) {
        short ev = 0;
        if (p->open) {
          // Asks for an event only when there is room or data for it; otherwise poll would keep
          // returning for something `pump` cannot use.
          if (p->to_ch_len == 0 && !p->fd_eof) ev |= POLLIN;
          if (p->to_fd_off < p->to_fd_len) ev |= POLLOUT;
          // The channel may hold data that has already left the socket, which poll cannot see, so
          // the next pass must follow without sleeping.
          if (p->chan_ready && p->to_fd_len == 0 && !p->ch_eof) immediate = true;
        }
        fds.push_back({p->req.fd, ev, 0});
      }
      // The next moment a keepalive can be due: 10 s after the last traffic, with a 30 s interval,
      // poll sleeps for 20 s. Once the silence exceeds the interval, the last keepalive is the
      // base instead.
      auto due = (now - last_traffic >= keepalive_interval_ ? last_keepalive : last_traffic) +
                 keepalive_interval_;
      // At least 1 ms, because a remainder below a millisecond rounds to 0 and would spin.
      const int timeout = immediate ? 0 : std::max(1, remaining_ms(due));
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t v = 0;
        // Resets the counter, or poll would return at once for ever. The queue is checked after
        // this, so a request posted in between is still picked up.
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &v, sizeof v);
      }
      if (fds[1].revents != 0) {
        // Any input counts as an answer to the keepalives, not just their replies. Being merely
        // writable proves nothing about the peer.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          last_traffic = Clock::now();
          unanswered = 0;
        }
        // Reads and dispatches the packets that are there without waiting, which is also when the
        // channel callbacks run.
        if (ssh_event_dopoll(event, 0) == SSH_ERROR && ssh_is_connected(s) == 0) break;
        // Session input may have changed any channel, so each is tried again; one with nothing to
        // read clears its flag in `pump`.
        for (auto& p : pipes) p->chan_ready = true;
      }
    }
    // Channels belong to the session and must be freed before `finish` destroys it.
    for (auto& p : pipes) close_pipe(*p);
    pipes.clear();
    ssh_event_remove_session(event, s);
    ssh_event_free(event);
    finish();
  }

  // The thread's last work on the session. From the moment `ended_` is set under the lock, `post`
  // refuses by itself, so the swapped-out requests are the last ones to answer.
  void finish() {
    std::vector<Request> left;
    {
      std::lock_guard lock(mu_);
      ended_.store(true);
      forwarding_.store(false);
      left.swap(queue_);
    }
    for (Request& r : left) refuse(r, "the SSH connection has ended");
    // Destroyed here and not with the core, so the connection closes as soon as the loop ends,
    // even if the owner holds on to the object.
    session_.reset();
  }

  Session session_;  // touched only by the I/O thread once it runs
  // Only polled here; the session owns and closes it.
  int fd_;
  int wake_fd_ = -1;
  std::chrono::milliseconds keepalive_interval_;
  int keepalive_max_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> forwarding_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> queue_;  // Guarded by mu_
  bool released_ = false;       // Guarded by mu_
  bool done_ = false;      // Guarded by detached_hops().mu
  bool detached_ = false;  // Guarded by detached_hops().mu; read by the owner after
};

void end_detached_hops_at_exit() {
  // Set before the wakes, so a thread that wakes up finds it.
  g_exiting.store(true);
  DetachedHops& d = detached_hops();
  std::unique_lock lock(d.mu);
  for (const auto& weak : d.hops) {
    if (auto hop = weak.lock()) hop->wake_to_end();
  }
  // The wait gives up the mutex, which the ending threads need to lower `live`. After two seconds
  // the exit goes on regardless.
  d.cv.wait_for(lock, std::chrono::seconds(2), [&] { return d.live == 0; });
}

// Blocks until the thread ends, unless local sockets are still open.
HopConnection::~HopConnection() { core_->release_and_wait(); }

bool HopConnection::ended() const { return core_->ended(); }

// Returns at once and gives the socket away; if the channel cannot be opened, the client just sees
// its socket closed and the reason is logged.
void HopConnection::forward(int fd, std::string host, std::uint16_t port, std::string originator) {
  Request r;
  r.fd = fd;
  r.host = std::move(host);
  r.port = port;
  r.originator = std::move(originator);
  core_->post(std::move(r));
}

// Blocks until the channel is open, refused or the deadline passes. `fd` belongs to the core in
// all three cases, so the caller must not close it. After a timeout the request stays with the I/O
// thread, which can still finish the shared waiter harmlessly.
HopConnection::ChainOutcome HopConnection::open_chain(int fd, std::string host, std::uint16_t port,
                                                      Clock::time_point deadline) {
  auto waiter = std::make_shared<ChainWaiter>();
  Request r;
  r.fd = fd;
  r.host = std::move(host);
  r.port = port;
  r.originator = "127.0.0.1";
  r.waiter = waiter;
  core_->post(std::move(r));
  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->done; })) return ChainTimedOut{};
  if (waiter->refused) return ChainRefused{*waiter->refused};
  return std::monostate{};
}

core::Result<std::shared_ptr<HopConnection>> HopConnection::open(
    const core::SshHop& hop, const std::optional<std::string>& secret, const SshSettings& settings,
    KnownHosts& known_hosts, HopConnection* via, Clock::time_point deadline) {
  int fd = -1;
  if (via == nullptr) {
    auto dialled = dial(hop, deadline);
    if (auto* e = std::get_if<core::Error>(&dialled)) return std::move(*e);
    fd = std::get<int>(dialled);
  } else {
    // The far end goes into a channel of the earlier hop and the near end becomes this session's
    // socket, so the new SSH connection runs inside the old one.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
      return transport_error(hop, std::strerror(errno), true);
    }
    const ChainOutcome outcome = via->open_chain(pair[1], hop.host, hop.port, deadline);
    if (std::holds_alternative<ChainTimedOut>(outcome)) {
      ::close(pair[0]);
      return hop_timeout(hop);
    }
    if (const auto* refused = std::get_if<ChainRefused>(&outcome)) {
      ::close(pair[0]);
      return transport_error(hop, refused->text, true);
    }
    fd = pair[0];
  }

  Session session(ssh_new());
  // Until the descriptor is handed to the session below, each failure has to close it by hand.
  if (!session) {
    ::close(fd);
    return core::Error::internal("cannot create an SSH session");
  }
  ssh_session s = session.get();
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  const unsigned int port = hop.port;
  // Everything comes from the profile: never ~/.ssh/config or libssh's own known_hosts.
  bool options_ok =
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HOST, hop.host.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_USER, hop.username.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, settings.key_exchange.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, settings.host_key_algorithms.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, settings.ciphers.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, settings.ciphers.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, settings.macs.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, settings.macs.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, settings.compression.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, settings.compression.c_str()) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &settings.rekey_bytes) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &settings.rekey_seconds) == SSH_OK;
  if (!options_ok) {
    ::close(fd);
    return core::Error::internal(fmt::format("cannot set the SSH options: {}", ssh_get_error(s)));
  }
  socket_t sock = fd;
  // Set after the other options, so that the failure branch above can close the descriptor without
  // closing it twice.
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  // From here on libssh owns the descriptor and closes it with the session.
  ssh_set_blocking(s, 0);

  int rc = SSH_AGAIN;
  // The session is non-blocking, so the same call is repeated until it gives something other than
  // SSH_AGAIN; the sign-in loops below work the same way.
  while ((rc = ssh_connect(s)) == SSH_AGAIN) {
    if (!wait_transport(s, fd, deadline)) return hop_timeout(hop);
  }
  if (rc != SSH_OK) return session_error(hop, s);
  if (Clock::now() >= deadline) return hop_timeout(hop);

  // The host key is checked before any sign-in, so a password is not sent to a host whose key was
  // refused.
  const std::optional<HostKey> key = server_host_key(s);
  if (!key) return transport_error(hop, "the server sent no usable host key", false);
  IssueSlot slot;
  if (!check_host_key(known_hosts, hop.host, hop.port, *key, slot)) {
    if (std::optional<HostKeyIssue> issue = slot.take())
      return host_key_error(hop.host, hop.port, *issue);
    return transport_error(hop, "the host key was refused", false);
  }

  int auth = SSH_AUTH_ERROR;
  switch (hop.auth.method) {
    case core::SshAuth::Method::agent:
      return auth_error(
          hop, "SSH agent authentication is available on macOS and Linux. Use a key file instead.");
    case core::SshAuth::Method::password:
      // Only a missing secret stops here; an empty one is still offered to the server.
      if (!secret) return auth_error(hop, "No SSH password is saved for this host.");
      while ((auth = ssh_userauth_password(s, nullptr, secret->c_str())) == SSH_AUTH_AGAIN) {
        if (!wait_transport(s, fd, deadline)) return hop_timeout(hop);
      }
      break;
    case core::SshAuth::Method::private_key: {
      auto loaded = load_private_key(hop.auth.path, secret);
      if (!loaded) {
        const KeyRefusal& refusal = loaded.error();
        return auth_error(hop, refusal.needs_passphrase
                                   ? "The SSH key is encrypted. Save its passphrase with the "
                                     "connection."
                                   : std::string_view(refusal.text));
      }
      // libssh picks the RSA signature hash from the server's server-sig-algs
      // (SHA-512, then SHA-256, else SHA-1), as the sign-in needs.
      while ((auth = ssh_userauth_publickey(s, nullptr, loaded->get())) == SSH_AUTH_AGAIN) {
        if (!wait_transport(s, fd, deadline)) return hop_timeout(hop);
      }
      break;
    }
  }
  // SSH_AUTH_ERROR means the exchange itself broke and is reported from the session. Other
  // results, such as a denial or a partial success, mean the server answered but did not let the
  // user in.
  if (auth == SSH_AUTH_ERROR) return session_error(hop, s);
  if (auth != SSH_AUTH_SUCCESS) return auth_error(hop, "The SSH server rejected the credentials.");
  if (Clock::now() >= deadline) return hop_timeout(hop);

  // The session moves into the core, so `s` must not be used by this function once the thread has
  // started.
  auto core = std::make_shared<HopCore>(std::move(session), fd, settings);
  // If the start fails, dropping the core destroys the session and with it the socket.
  if (!core->start()) return core::Error::internal("cannot start the SSH connection's thread");
  return std::shared_ptr<HopConnection>(new HopConnection(std::move(core)));
}

}  // namespace zv::ssh::internal
