/*
 * Opens sessions with a Vertica server and runs statements on them, from TCP connect and TLS
 * through sign-in to rows, cancel requests and time-outs. Each asynchronous socket call is driven
 * to its end on a private event loop, so callers see blocking operations with deadlines. A
 * statement starts, its rows are pulled one at a time, and the reply must be read up to
 * ReadyForQuery before the next statement; pending_ tracks that. Once broken_ is set, reads and
 * sends report a lost connection. Statement time-outs fire on a shared timer thread and cancel
 * through a second connection.
 */
#include "engines/vertica/conn.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>

#include "core/profile/tls.h"
#include "core/redact.h"
#include "core/socket_cut.h"
#include "core/version.h"
#include "engines/vertica/errors.h"

namespace zv::engines::vertica {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBufferBytes = 65'536;
// How long a close waits for the server to end the session it was told to end.
constexpr auto kSessionEndWait = std::chrono::seconds(5);
constexpr std::string_view kLost = "The connection to the server was lost.";
constexpr std::string_view kReconnect = "Reconnect to run statements again.";
constexpr std::string_view kNoCopy = "Zorvantis does not send COPY data.";
constexpr std::string_view kReadOnly = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";

Error lost() { return Error::network(kLost).with_action(kReconnect); }

std::optional<Clock::time_point> after(std::uint32_t secs) {
  return Clock::now() + std::chrono::seconds(secs);
}

// The connect code compares an error's message with this text to recognise its own time-out, so
// each place that reports one has to build it here.
std::string timed_out_connecting(const core::ConnConfig& c) {
  return fmt::format("Timed out connecting to {}:{}.", c.host, c.port);
}

// Accepts 1 to 253 characters in labels of 1 to 63 letters, digits, hyphens or underscores. An
// empty label as in a..b is refused, but a single trailing dot passes, because the label length is
// only checked when a dot or another character follows.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

// The socket, the TLS layer over it when one was negotiated, the read buffer,
// and the outer deadline that bounds every operation while it is set.
class Stream {
 public:
  Stream() : socket_(ioc_) {}
  ~Stream() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Writes and buffer fills have no deadline of their own and obey only this one, so while it is
  // unset they can wait without end. Connect and handshake use whichever is earlier, this or the
  // one passed in.
  std::optional<Clock::time_point> outer;
  std::optional<std::string> tls_version;

  tcp::socket& socket() { return socket_; }

  // Resolves the host and tries its addresses in turn under one shared deadline. A refused address
  // moves on to the next and the last failure is the one reported, but a time-out ends the whole
  // attempt.
  std::expected<void, IoFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                             std::optional<Clock::time_point> deadline) {
    tcp::resolver resolver(ioc_);
    boost::system::error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             results = std::move(r);
                             done = true;
                           });
    if (!drive(done, bounded(deadline), [&] { resolver.cancel(); }))
      return std::unexpected(IoFailure{IoFailure::Kind::timed_out, "timed out"});
    if (ec || results.empty())
      return std::unexpected(
          IoFailure{IoFailure::Kind::invalid_input, "could not resolve to any address"});
    IoFailure last{IoFailure::Kind::other, "no address"};
    for (const auto& entry : results) {
      boost::system::error_code cec;
      // A socket left open by a failed attempt keeps its address family. Closing it lets
      // async_connect open a fresh one that fits the next address, which may be IPv6 after IPv4.
      socket_.close(cec);
      bool connected = false;
      socket_.async_connect(entry.endpoint(), [&](const boost::system::error_code& e) {
        cec = e;
        connected = true;
      });
      if (!drive(connected, bounded(deadline), [&] { socket_.cancel(cec); }))
        return std::unexpected(IoFailure{IoFailure::Kind::timed_out, "timed out"});
      if (!cec) return {};
      last = failure_of(cec);
    }
    return std::unexpected(last);
  }

  // Wraps the socket in TLS and runs the client handshake.
  std::expected<void, IoFailure> handshake(SSL* ssl, std::optional<Clock::time_point> deadline) {
    // The TLS stream takes ownership of the SSL object but only borrows the socket, so waits,
    // cancels and shutdowns can still go to the socket directly.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, ssl);
    boost::system::error_code ec;
    bool done = false;
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    if (!drive(done, bounded(deadline), [&] { socket_.cancel(ec); }))
      return std::unexpected(IoFailure{IoFailure::Kind::timed_out, "timed out"});
    if (ec) return std::unexpected(IoFailure{IoFailure::Kind::tls, tls_failure_text(ec)});
    const char* v = SSL_get_version(tls_->native_handle());
    std::string name = v ? v : "TLS";
    std::replace(name.begin(), name.end(), '_', '.');
    tls_version = name;
    return {};
  }

  std::expected<void, IoFailure> write_all(std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    auto handler = [&](const boost::system::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    };
    if (tls_)
      asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), handler);
    else
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler);
    if (!drive(done, outer, [&] { socket_.cancel(ec); }))
      return std::unexpected(IoFailure{IoFailure::Kind::timed_out, "timed out"});
    if (ec) return std::unexpected(failure_of(ec));
    if (n < bytes.size())
      return std::unexpected(
          IoFailure{IoFailure::Kind::write_zero, "failed to write whole buffer"});
    return {};
  }

  // Reads exactly `n` bytes, appending them to `out`.
  std::expected<void, IoFailure> read_exact(std::size_t n, Bytes& out) {
    while (n > 0) {
      if (rpos_ == rend_) {
        auto r = fill();
        if (!r) return r;
      }
      // Takes what the buffer holds and loops for the rest: with 3 bytes buffered and 5 wanted, it
      // copies 3, refills and copies 2. Bytes beyond the request stay buffered for the next call,
      // and after a failure the part already copied remains in out.
      const std::size_t k = std::min(n, rend_ - rpos_);
      out.insert(out.end(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
                 rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + k));
      rpos_ += k;
      n -= k;
    }
    return {};
  }

  // True once bytes can be read without blocking, false at the deadline.
  // A timed-out wait leaves the stream as it was.
  bool readable_before(Clock::time_point deadline) {
    if (rpos_ < rend_) return true;
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so waiting there
    // could run to the deadline with data at hand.
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
    boost::system::error_code ec;
    bool done = false;
    // Waits for readiness without taking bytes, which is why giving up here loses nothing. True
    // promises that something can be read, not that a whole message has arrived.
    socket_.async_wait(tcp::socket::wait_read, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    if (!drive(done, bounded(deadline), [&] { socket_.cancel(ec); })) return false;
    // A failed wait is left for the next read to report.
    return true;
  }

  void shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Stops sending, then drops what arrives until the peer closes its end or
  // the deadline passes. The raw socket is read: nothing more of the TLS
  // session matters.
  void await_peer_close(Clock::time_point deadline) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 512> sink;
    for (;;) {
      bool done = false;
      socket_.async_read_some(asio::buffer(sink),
                              [&](const boost::system::error_code& e, std::size_t) {
                                ec = e;
                                done = true;
                              });
      // The peer's close arrives as an end-of-file error, so it ends the loop the same way as a
      // failure. The deadline is used as given and is not narrowed by the outer one.
      if (!drive(done, deadline, [&] { socket_.cancel(ec); }) || ec) return;
    }
  }

 private:
  // Picks the earlier of the two deadlines. An absent one means no limit, so the result is absent
  // only when both are.
  std::optional<Clock::time_point> bounded(std::optional<Clock::time_point> d) const {
    if (!outer) return d;
    if (!d) return outer;
    return std::min(*d, *outer);
  }

  // Runs the loop until `done` or the deadline; on the deadline `abort` is
  // called and the aborted handler is let run. False when it timed out.
  template <class Abort>
  bool drive(bool& done, std::optional<Clock::time_point> deadline, Abort&& abort) {
    // A loop that ran out of work stays stopped, and run_one would then return at once without
    // running the new handler.
    ioc_.restart();
    if (!deadline) {
      while (!done && ioc_.run_one() > 0) {
      }
      return true;
    }
    while (!done && Clock::now() < *deadline) {
      if (ioc_.run_one_until(*deadline) == 0 && ioc_.stopped()) break;
    }
    // An operation that finished just as the deadline passed still counts as done.
    if (done) return true;
    abort();
    // The handler writes to local variables of the caller by reference. It must have run before
    // this returns, or it would later write to a stack frame that is gone. The abort makes it
    // finish early, usually with a cancelled error.
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    return false;
  }

  // Called only when the buffer is used up, since each read overwrites it from the start. One read
  // may bring in several messages or just part of one.
  std::expected<void, IoFailure> fill() {
    if (rbuf_.empty()) rbuf_.resize(kReadBufferBytes);
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    auto handler = [&](const boost::system::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    };
    if (tls_)
      tls_->async_read_some(asio::buffer(rbuf_), handler);
    else
      socket_.async_read_some(asio::buffer(rbuf_), handler);
    if (!drive(done, outer, [&] { socket_.cancel(ec); }))
      return std::unexpected(IoFailure{IoFailure::Kind::timed_out, "timed out"});
    if (ec) return std::unexpected(failure_of(ec));
    rpos_ = 0;
    rend_ = n;
    return {};
  }

  static std::string tls_failure_text(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      char buf[256];
      ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
      text = buf;
    }
    return text;
  }

  IoFailure failure_of(const boost::system::error_code& ec) const {
    // A TLS stream cut off without its closing message is treated like a plain end of file, so
    // both reach the user as a lost connection.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return {IoFailure::Kind::unexpected_eof, "early eof"};
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
      return {IoFailure::Kind::tls, tls_failure_text(ec)};
    if (ec == asio::error::timed_out) return {IoFailure::Kind::timed_out, ec.message()};
    return {IoFailure::Kind::other, ec.message()};
  }

  // Declaration order matters here: members are destroyed in reverse, so the TLS stream goes
  // before the socket it borrows, and the socket before the event loop it is bound to.
  asio::io_context ioc_{1};
  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  Bytes rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
};

namespace {

// The TCP stream, TLS as the mode says. `outer` bounds everything when set.
Result<std::unique_ptr<Stream>> open_stream(const VerticaConnectParams& p,
                                            std::optional<Clock::time_point> outer,
                                            const std::function<void(int)>& on_socket = {}) {
  const auto& c = p.config;
  // The socket goes to the endpoint worked out from host, port and tunnel, while the time-out
  // texts keep naming the configured host and port.
  const auto target = core::connect_endpoint(core::Endpoint{c.host, c.port}, p.tunnel);
  auto s = std::make_unique<Stream>();
  s->outer = outer;
  const auto d1 = after(c.connect_timeout_secs);
  if (auto r = s->connect_tcp(target.host, target.port, d1); !r) {
    if (r.error().kind == IoFailure::Kind::timed_out)
      return Error::timeout(timed_out_connecting(c));
    return io_error(r.error());
  }
  // The caller gets the descriptor before any byte is exchanged, so it can already act on a
  // connection whose peer stays silent during TLS or sign-in.
  if (on_socket) on_socket(s->socket().native_handle());
  boost::system::error_code ec;
  // A socket option that cannot be set does not fail the connection; the error code is dropped on
  // purpose here and for keep-alive.
  s->socket().set_option(tcp::no_delay(true), ec);
  if (c.options.keepalive_secs > 0) {
    s->socket().set_option(asio::socket_base::keep_alive(true), ec);
    // Linux refuses an idle time above 32767 seconds, so a setting of 100000 becomes 32767 instead
    // of having no effect.
    const int idle = static_cast<int>(std::min<std::uint32_t>(c.options.keepalive_secs, 32767));
    ::setsockopt(s->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  // Without a TLS configuration, which is the case for SSL mode disable, the session goes on over
  // the bare socket.
  if (!p.tls) return s;

  const auto timed_out_or = [&](const IoFailure& f) {
    if (f.kind == IoFailure::Kind::timed_out) return Error::timeout(timed_out_connecting(c));
    if (f.kind == IoFailure::Kind::unexpected_eof)
      return io_error(IoFailure{IoFailure::Kind::unexpected_eof, "early eof"});
    return io_error(f);
  };
  const Bytes request = ssl_request();
  if (auto r = s->write_all(request); !r) return timed_out_or(r.error());
  Bytes answer;
  // The server answers the TLS request with one bare byte, outside the usual message framing, so
  // exactly one is consumed. The letter S means that the handshake may start.
  if (auto r = s->read_exact(1, answer); !r) return timed_out_or(r.error());
  if (answer[0] != 'S') {
    // Only prefer goes on unencrypted over the same socket. The other modes that reach this point
    // asked for TLS and stop with an error.
    if (c.ssl_mode == core::SslMode::prefer) return s;
    return Error::tls("The server does not accept TLS connections.")
        .with_action(
            "Enable TLS on the server, or choose SSL mode `disable` only if this network is "
            "trusted.");
  }
  const std::string& name = target.tls_server_name;
  // An address literal is not a host name, so it skips the DNS rules.
  if (!core::SocketAddress::parse(name, 0) && !valid_dns_name(name))
    return Error::tls(fmt::format("`{}` is not a valid TLS server name.", name));
  ZV_ASSIGN_OR_RETURN(SSL * ssl, p.tls->new_ssl(name));
  if (auto r = s->handshake(ssl, after(c.connect_timeout_secs)); !r) {
    if (r.error().kind == IoFailure::Kind::timed_out) {
      // Two limits may have run out. With a time-out of 10 seconds and 4 already spent on TCP, the
      // handshake's own limit ends at 14 but the outer one at 10, so the outer one strikes first
      // and the error names the connection as a whole.
      if (outer && Clock::now() >= *outer) return Error::timeout(timed_out_connecting(c));
      return Error::timeout("Timed out during the TLS handshake.");
    }
    return Error::tls("TLS handshake failed: " + r.error().description);
  }
  return s;
}

// Writes two lower-case digits per byte, so 0xAF becomes af. The case matters because the text of
// one digest is the input of the next.
std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// Hashes a and then b with nothing between them, as if they were one joined string.
std::string digest_hex(const EVP_MD* md, std::string_view a, std::span<const std::uint8_t> b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return hex(out, n);
}

// Two rounds: password and suffix are hashed first, then that digest together with the salt the
// server sent. The inner digest goes in as hex text, not as raw bytes, so for MD5 the second round
// starts with 32 characters.
std::string hash_password(std::string_view password, std::span<const std::uint8_t> suffix,
                          std::span<const std::uint8_t> salt, const EVP_MD* md) {
  const std::string inner = digest_hex(md, password, suffix);
  return digest_hex(md, inner, salt);
}

std::uint32_t parse_protocol_version(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the sum far below the 64-bit limit however long the text is.
    // Anything unreadable or too large gives 0, which leaves complex types off in read_message.
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

Error copy_local_or_unknown(std::uint8_t type) {
  const bool copy_local = type == 'F' || type == 'H' || type == 'O';
  return Error::unsupported(copy_local ? "COPY \u2026 FROM LOCAL is not supported; load files with "
                                         "Import instead."
                                       : "The server sent a message Zorvantis does not understand.")
      .with_action(kReconnect);
}

}  // namespace

// The SSL mode and TLS files are read before the configuration is moved from. The result is shared
// as const, so connections and cancel threads can use it at the same time without a lock.
Result<std::shared_ptr<const VerticaConnectParams>> VerticaConnectParams::make(
    core::ConnConfig config, std::optional<std::string> password,
    std::optional<core::SocketAddress> tunnel) {
  auto p = std::make_shared<VerticaConnectParams>();
  if (config.ssl_mode != core::SslMode::disable) {
    ZV_ASSIGN_OR_RETURN(p->tls, core::tls_client_config(config.ssl_mode, config.tls_files));
  }
  p->config = std::move(config);
  p->password = std::move(password);
  p->tunnel = tunnel;
  return std::shared_ptr<const VerticaConnectParams>(std::move(p));
}

// Answers one authentication request, or returns nothing for a code it does not handle, which
// connect reports as unsupported. Code 3 sends the password as it is. The MD5 codes mix in the
// user name, and the SHA-512 codes mix in a per-user salt from the request.
std::optional<std::string> auth_response(const AuthRequest& request, std::string_view user,
                                         std::string_view password) {
  switch (request.code) {
    case 3:
      return std::string(password);
    case 5:
    case 65541:
      return "md5" + hash_password(
                         password,
                         std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()),
                         request.salt, EVP_md5());
    case 65536:
    case 66048:
      return "sha512" + hash_password(password, request.user_salt, request.salt, EVP_sha512());
    default:
      return std::nullopt;
  }
}

std::vector<std::pair<std::string, std::string>> startup_parameters(
    const VerticaConnectParams& params, ConnectionRole role, bool autocommit) {
  // The role's number is the index, so the labels must stay in the order of the ConnectionRole
  // values. The mask keeps the index within the four entries.
  static constexpr std::string_view kLabels[] = {"Zorvantis", "Zorvantis (catalog)",
                                                 "Zorvantis (export)", "Zorvantis (edit)"};
  // Complex types are only requested here. Whether they were granted comes back as a parameter
  // status, which read_message picks up.
  return {
      {"user", params.config.username},
      {"database", params.config.database},
      {"client_label", std::string(kLabels[static_cast<int>(role) & 3])},
      {"client_type", "Zorvantis"},
      {"client_version", core::kProgramVersion},
      {"client_os", "linux"},
      {"client_pid", std::to_string(::getpid())},
      {"autocommit", autocommit ? "on" : "off"},
      {"binary_data_protocol", "0"},
      {"protocol_features", R"({"request_complex_types":true})"},
      {"protocol_compat", "VER"},
      {"auth_category", params.password ? "User" : ""},
  };
}

Error protocol_error(std::string_view text) {
  return Error::network(std::string("Unexpected reply from the server: ").append(text))
      .with_action("Check that host and port belong to a Vertica server, then reconnect.");
}

VerticaConnection::VerticaConnection(std::unique_ptr<Stream> stream,
                                     std::optional<std::string> tls_version)
    : stream_(std::move(stream)), tls_version_(std::move(tls_version)) {}

VerticaConnection::~VerticaConnection() {
  // The socket goes with the stream; the hold on it only after.
  stream_.reset();
  if (cut_) cut_->release();
}

Result<std::unique_ptr<VerticaConnection>> VerticaConnection::connect(
    std::shared_ptr<const VerticaConnectParams> params, ConnectionRole role, bool autocommit,
    const std::function<void(const std::shared_ptr<core::SocketCut>&)>& on_socket) {
  const auto& c = params->config;
  // The hold on the socket is taken as soon as it is connected, so that the
  // caller can cut a sign-in a silent peer holds.
  std::shared_ptr<core::SocketCut> cut;
  // Runs inside open_stream, right after the TCP connect. That fills cut before the connection
  // object exists to hold it.
  const auto hold = [&](int fd) {
    cut = core::SocketCut::of(fd);
    if (on_socket) on_socket(cut);
  };
  // The connect time-out bounds the whole opening: TCP, TLS and sign-in.
  const auto d0 = Clock::now() + std::chrono::seconds(c.connect_timeout_secs);
  // The whole opening sits in one lambda so that every early return passes through the error
  // handling below, where the password is removed from the text.
  auto started = [&]() -> Result<std::unique_ptr<VerticaConnection>> {
    ZV_ASSIGN_OR_RETURN(auto stream, open_stream(*params, d0, hold));
    // Copied out first, because the stream is moved away in the next statement.
    auto tls_version = stream->tls_version;
    std::unique_ptr<VerticaConnection> conn(
        new VerticaConnection(std::move(stream), std::move(tls_version)));
    conn->cut_ = cut;
    ZV_TRY(conn->send_messages(startup_message(startup_parameters(*params, role, autocommit))));
    for (;;) {
      auto m = conn->read_message();
      if (!m) {
        // Once the opening time is over, a read failure of any kind is reported as the connect
        // time-out, even if it surfaced as a lost connection.
        if (m.error().kind == ErrorKind::timeout || Clock::now() >= d0)
          return Error::timeout(timed_out_connecting(c));
        return std::move(m).error();
      }
      if (auto* a = std::get_if<msg::Authentication>(&*m)) {
        const auto code = a->request.code;
        // These two codes need no answer from the client; the loop just reads on.
        if (code == 0 || code == 11) continue;
        if (code == 9)
          return Error::auth("The password of this user has expired.")
              .with_action("Change it with vsql or ask the database administrator.");
        auto answer = auth_response(a->request, c.username, params->password.value_or(""));
        if (!answer)
          return Error::unsupported(
                     fmt::format("The server asks for an authentication method Zorvantis does "
                                 "not offer (code {}).",
                                 code))
              .with_action("Use password authentication (MD5 or SHA-512) for this user.");
        ZV_TRY(conn->send_messages(password_message(*answer)));
      } else if (auto* k = std::get_if<msg::KeyData>(&*m)) {
        // The server's process id and key are what a later cancel must present, since it arrives
        // on a connection of its own.
        conn->cancel_key_ = {k->pid, k->key};
      } else if (std::holds_alternative<msg::ReadyForQuery>(*m)) {
        // Later messages are measured against the size limit for a signed-in session.
        conn->signed_in_ = true;
        return conn;
      } else if (auto* e = std::get_if<msg::Error>(&*m)) {
        return server_error(e->fields);
      } else {
        return protocol_error(debug_text(*m) + " during startup");
      }
    }
  };
  auto r = started();
  if (!r) {
    // This text holds only the host and port, so it is returned unchanged. Other errors may quote
    // what the server sent and have the password removed first.
    if (r.error().kind == ErrorKind::timeout && r.error().message == timed_out_connecting(c))
      return std::move(r).error();
    Error e = std::move(r).error();
    if (params->password) e = Error::redact_with_secret(std::move(e), *params->password);
    return e;
  }
  auto conn = std::move(*r);
  // The sign-in deadline must not cut off later statements. From here on reads wait for as long as
  // the server takes.
  conn->stream_->outer.reset();
  // Catalog and export connections are made read-only whatever the profile says. If the server
  // refuses the statement, the new connection is dropped and the error returned.
  if (c.read_only || role == ConnectionRole::catalog || role == ConnectionRole::export_rows)
    ZV_TRY(conn->run_statement(kReadOnly));
  return conn;
}

// Returns the next message that matters to a caller. Parameter changes and notices are absorbed on
// the way, so the loops built on this need not handle them.
Result<BackendMessage> VerticaConnection::read_message() {
  for (;;) {
    if (broken_) return lost();
    Bytes head;
    head.reserve(5);
    // After a failed read the position within the message is unknown, so nothing later in the
    // stream could be framed. Every failure here therefore ends the connection for good.
    auto fail = [&](const IoFailure& f) -> Error {
      broken_ = true;
      if (f.kind == IoFailure::Kind::unexpected_eof) return lost();
      return io_error(f);
    };
    if (auto r = stream_->read_exact(5, head); !r) return fail(r.error());
    // The four bytes after the type are a big-endian length that counts itself but not the type
    // byte: 00 00 00 05 announces one byte of payload. It is read as signed, so a set top bit
    // turns into a negative number for the length check instead of a huge size.
    const std::int64_t declared =
        static_cast<std::int32_t>((std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                                  (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]});
    if (auto bad = frame_length_error(declared))
      return fail(IoFailure{IoFailure::Kind::invalid_data, *bad});
    if (declared > frame_length_cap(head[0], signed_in_)) {
      broken_ = true;
      return protocol_error(
          fmt::format("a message of {} bytes{}", declared, signed_in_ ? "" : " during sign-in"));
    }
    const auto size = static_cast<std::size_t>(declared - 4);
    Bytes payload;
    // The length is the peer's word: reserve a bounded amount, grow as bytes arrive.
    payload.reserve(std::min(size, kPayloadReserveBytes));
    if (auto r = stream_->read_exact(size, payload); !r) return fail(r.error());
    // Complex types need both the server's consent and a protocol version above 0x0003000B, which
    // is 196619. A version that was never announced or could not be parsed does not reach that.
    auto m = decode_message(head[0], payload, complex_types_ && protocol_version_ > 0x0003000B);
    if (!m) {
      broken_ = true;
      return protocol_error(m.error());
    }
    if (auto* ps = std::get_if<msg::ParameterStatus>(&*m)) {
      if (ps->name == "request_complex_types") complex_types_ = ps->value == "on";
      if (ps->name == "protocol_version") protocol_version_ = parse_protocol_version(ps->value);
      continue;
    }
    if (auto* n = std::get_if<msg::Notice>(&*m)) {
      notices_.push_back(fmt::format("{}: {}", n->fields.get('S').value_or("ERROR"),
                                     n->fields.get('M').value_or("")));
      continue;
    }
    if (auto* z = std::get_if<msg::ReadyForQuery>(&*m)) tx_status_ = z->status;
    return std::move(*m);
  }
}

// A failed write may have sent part of a message, and the server could not make sense of anything
// after it, so the connection counts as broken.
Status VerticaConnection::send_messages(const Bytes& bytes) {
  if (broken_) return lost();
  if (auto r = stream_->write_all(bytes); !r) {
    broken_ = true;
    return io_error(r.error());
  }
  return {};
}

Error VerticaConnection::unrecognised(std::uint8_t type) {
  broken_ = true;
  return copy_local_or_unknown(type);
}

// The server waits for data after a COPY from the client. Telling it that none will come lets it
// end the statement instead of waiting on.
Status VerticaConnection::answer_copy() { return send_messages(copy_fail_message(kNoCopy)); }

// Reads up to ReadyForQuery, dropping rows and other replies. An error does not stop the reading;
// the first one is kept and returned only at the end, when the connection can take a new
// statement.
Status VerticaConnection::sync_to_ready() {
  std::optional<Error> first;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto m, read_message());
    if (std::holds_alternative<msg::ReadyForQuery>(m)) {
      pending_ = false;
      if (first) return *std::move(first);
      return {};
    }
    if (auto* e = std::get_if<msg::Error>(&m)) {
      if (!first) first = server_error(e->fields);
    } else if (std::holds_alternative<msg::CopyIn>(m)) {
      ZV_TRY(answer_copy());
    } else if (auto* o = std::get_if<msg::Other>(&m)) {
      return unrecognised(o->type);
    }
  }
}

// Discards the rest of a result within a time limit. False leaves pending_ set and the stream
// between two messages, so draining can be resumed later.
Result<bool> VerticaConnection::drain_before(Clock::time_point deadline) {
  // The old result's own failure is no business of the next statement.
  while (pending_) {
    if (!stream_->readable_before(deadline)) return false;
    ZV_ASSIGN_OR_RETURN(auto m, read_message());
    if (std::holds_alternative<msg::ReadyForQuery>(m)) {
      pending_ = false;
    } else if (std::holds_alternative<msg::CopyIn>(m)) {
      ZV_TRY(answer_copy());
    } else if (auto* o = std::get_if<msg::Other>(&m)) {
      return unrecognised(o->type);
    }
  }
  return true;
}

// Returns the columns when rows are to follow and nothing when the statement has no result.
// Without values the text goes out as one simple query. With values it is first parsed and
// described, because the parameter types are needed to encode them, and then bound and executed.
Result<std::optional<std::vector<Column>>> VerticaConnection::start_statement(
    std::string_view sql, const std::vector<std::optional<std::string>>& values) {
  // Unread replies of the previous statement would otherwise be taken for the answer to this one.
  if (pending_) ZV_TRY(sync_to_ready());
  if (values.empty()) {
    ZV_TRY(send_messages(query_message(sql)));
    return read_head(std::nullopt);
  }
  Bytes group = parse_message(sql);
  // A flush asks for the replies now without closing the exchange, which leaves the parsed
  // statement open for the bind that follows.
  for (const auto& b : {describe_message(), flush_message()})
    group.insert(group.end(), b.begin(), b.end());
  ZV_TRY(send_messages(group));
  std::vector<std::uint32_t> param_oids;
  std::optional<std::vector<Column>> described;
  std::optional<Error> failure;
  while (!failure) {
    auto m = read_message();
    if (!m) return std::move(m).error();  // the stream is gone: nothing to sync
    if (std::holds_alternative<msg::ParseComplete>(*m) || std::holds_alternative<msg::NoData>(*m))
      continue;
    if (auto* pd = std::get_if<msg::ParameterDescription>(&*m)) {
      param_oids.clear();
      for (const auto& p : pd->params) param_oids.push_back(p.type_oid);
    } else if (auto* rd = std::get_if<msg::RowDescription>(&*m)) {
      described = std::move(rd->columns);
    } else if (std::holds_alternative<msg::CommandDescription>(*m)) {
      break;
    } else if (auto* e = std::get_if<msg::Error>(&*m)) {
      failure = server_error(e->fields);
    } else {
      failure = protocol_error(debug_text(*m) + " while preparing");
    }
  }
  if (failure) {
    // After an error the server ignores messages until it gets a sync, so one must be sent before
    // reading to ReadyForQuery. The outcome of that reading is dropped in favour of the failure
    // already held.
    ZV_TRY(send_messages(sync_message()));
    (void)sync_to_ready();
    return *std::move(failure);
  }
  // Checked before anything is bound: two placeholders with one value would end here. The sync
  // closes the exchange, so the connection stays usable after the error.
  if (param_oids.size() != values.size()) {
    ZV_TRY(send_messages(sync_message()));
    ZV_TRY(sync_to_ready());
    return Error::invalid_input(
               fmt::format("The statement has {} parameter(s) but {} value(s) were given.",
                           param_oids.size(), values.size()))
        .with_action("Fill in a value for every ? placeholder.");
  }
  std::vector<std::optional<Bytes>> encoded;
  encoded.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A null value is passed on as an absent parameter, which keeps it apart from an empty string.
    if (!values[i])
      encoded.emplace_back(std::nullopt);
    else
      encoded.emplace_back(encode_parameter(*values[i], param_oids[i]));
  }
  // Bind, execute and sync leave in one write. The sync at the end makes the server finish with
  // ReadyForQuery whether or not the statement succeeds.
  group = bind_message(param_oids, encoded);
  for (const auto& b : {execute_message(), sync_message()})
    group.insert(group.end(), b.begin(), b.end());
  ZV_TRY(send_messages(group));
  return read_head(std::move(described));
}

// Reads until it is clear whether rows will follow. The columns known from the describe step are
// passed in, so that a completed bind is enough to answer.
Result<std::optional<std::vector<Column>>> VerticaConnection::read_head(
    std::optional<std::vector<Column>> described) {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto m, read_message());
    if (auto* rd = std::get_if<msg::RowDescription>(&m)) {
      pending_ = true;
      return std::optional<std::vector<Column>>(std::move(rd->columns));
    }
    if (std::holds_alternative<msg::BindComplete>(m)) {
      if (described) {
        // Nothing of the execution has been read yet, so an error raised while it runs reaches the
        // caller through next_row and not from here.
        pending_ = true;
        return described;
      }
      continue;
    }
    if (std::holds_alternative<msg::CommandComplete>(m) ||
        std::holds_alternative<msg::EmptyQuery>(m)) {
      ZV_TRY(sync_to_ready());
      return std::optional<std::vector<Column>>();
    }
    if (std::holds_alternative<msg::ReadyForQuery>(m)) return std::optional<std::vector<Column>>();
    if (auto* e = std::get_if<msg::Error>(&m)) {
      // The error is copied out first, then the rest of the reply is read away so that the next
      // statement starts clean.
      Error first = server_error(e->fields);
      (void)sync_to_ready();
      return first;
    }
    if (std::holds_alternative<msg::CopyIn>(m)) {
      ZV_TRY(answer_copy());
      continue;
    }
    if (auto* o = std::get_if<msg::Other>(&m)) return unrecognised(o->type);
  }
}

Result<std::optional<std::vector<Value>>> VerticaConnection::next_row() {
  // Asking again after the last row keeps giving an empty answer instead of waiting for a message
  // that will not come.
  if (!pending_) return std::optional<std::vector<Value>>();
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto m, read_message());
    if (auto* d = std::get_if<msg::DataRow>(&m))
      return std::optional<std::vector<Value>>(std::move(d->values));
    if (std::holds_alternative<msg::ReadyForQuery>(m)) {
      pending_ = false;
      return std::optional<std::vector<Value>>();
    }
    // The first result is complete. If the text held more than one statement, sync_to_ready reads
    // past the rows of the later ones.
    if (std::holds_alternative<msg::CommandComplete>(m)) {
      ZV_TRY(sync_to_ready());
      return std::optional<std::vector<Value>>();
    }
    if (auto* e = std::get_if<msg::Error>(&m)) {
      Error first = server_error(e->fields);
      (void)sync_to_ready();
      return first;
    }
    if (auto* o = std::get_if<msg::Other>(&m)) return unrecognised(o->type);
  }
}

Status VerticaConnection::run_statement(std::string_view sql) {
  ZV_ASSIGN_OR_RETURN(auto columns, start_statement(sql, {}));
  // With columns the rows are still unread and have to be discarded. Without them read_head has
  // already reached ReadyForQuery, and another read would block.
  if (columns) ZV_TRY(sync_to_ready());
  return {};
}

// Collects the whole result in memory as text, so it suits small results such as catalog queries.
// A null cell stays absent and is not turned into an empty string.
Result<std::vector<TextRow>> VerticaConnection::query_text(std::string_view sql,
                                                           const std::vector<std::string>& values) {
  std::vector<std::optional<std::string>> params(values.begin(), values.end());
  ZV_ASSIGN_OR_RETURN(auto columns, start_statement(sql, params));
  std::vector<TextRow> rows;
  if (!columns) return rows;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto row, next_row());
    if (!row) return rows;
    TextRow t;
    t.reserve(row->size());
    for (const auto& v : *row)
      t.push_back(v ? std::optional<std::string>(text_of(*v)) : std::nullopt);
    rows.push_back(std::move(t));
  }
}

void VerticaConnection::terminate() { terminate(Clock::now() + kSessionEndWait); }

void VerticaConnection::terminate(std::optional<Clock::time_point> until) {
  if (broken_) return;
  // Makes a second call do nothing and turns away further statements. The farewell below is
  // written to the stream directly, because send_messages would refuse it from now on.
  broken_ = true;
  // A peer that reads nothing cannot hold the farewell either.
  stream_->outer = until ? *until : Clock::now() + std::chrono::milliseconds(500);
  // The conditions are tested in order: a socket that was cut gets no farewell at all, and without
  // a time limit the farewell is sent but the server's close is not awaited.
  if ((cut_ && cut_->was_cut()) || !stream_->write_all(terminate_message()) || !until) {
    stream_->shutdown();
    return;
  }
  // The server closes its end once the session, and its transaction with
  // its locks, is gone; only then does the close answer.
  stream_->await_peer_close(*until);
  stream_->shutdown();
}

Status send_cancel(const VerticaConnectParams& params, CancelKey key,
                   std::optional<Clock::time_point> deadline) {
  // One bound for the whole exchange: a close cancels first, and a peer that
  // accepts and then says nothing must not hold it.
  auto bound = after(params.config.connect_timeout_secs);
  if (deadline && *deadline < *bound) bound = deadline;
  // A cancel needs no sign-in. It opens its own connection, with TLS as configured, and identifies
  // the session by the key alone.
  ZV_ASSIGN_OR_RETURN(auto stream, open_stream(params, bound));
  const Bytes request = cancel_request(key.pid, key.key);
  if (auto r = stream->write_all(request); !r) {
    if (r.error().kind == IoFailure::Kind::timed_out)
      return Error::timeout(timed_out_connecting(params.config));
    return io_error(r.error());
  }
  // No reply is awaited, so success means that the request was sent and not that the statement has
  // stopped.
  stream->shutdown();
  return {};
}

// Shared by the watchdog, the timer thread and the sending thread, so it lives until the last of
// them lets go. The state leaves armed exactly once, and whoever changes it decides whether a
// cancel is sent.
struct StatementWatchdog::Entry {
  enum State : int { armed, fired, disarmed };
  std::atomic<int> state{armed};
  std::shared_ptr<std::atomic<bool>> timed_out;
  std::shared_ptr<const VerticaConnectParams> params;
  CancelKey key;
  // This is also the key in the timer queue, so it must not change while the entry is queued, or
  // forget would not find it.
  Clock::time_point at;
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;  // Guarded by mu
};

namespace {

// The one timer thread of every watchdog: it sleeps until the earliest
// deadline and fires what is still armed then.
class WatchdogTimers {
 public:
  static WatchdogTimers& instance() {
    static auto* timers = new WatchdogTimers();  // lives as long as the process
    return *timers;
  }

  void arm(std::shared_ptr<StatementWatchdog::Entry> e) {
    {
      std::lock_guard lock(mu_);
      // Taken before the pointer is moved, since the order in which call arguments are evaluated
      // is not something to build on.
      const auto at = e->at;
      queue_.emplace(at, std::move(e));
    }
    // The new entry may be due earlier than the one being waited for, so the timer thread has to
    // look at the queue again.
    cv_.notify_one();
  }

  // Takes a disarmed entry out at once, so that long time-outs of ended
  // statements do not pile up.
  void forget(const StatementWatchdog::Entry* e) {
    std::lock_guard lock(mu_);
    // Several entries can share one deadline, so the pointer picks the right one. Finding none is
    // fine: the timer thread may have taken it out already.
    auto [first, last] = queue_.equal_range(e->at);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == e) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  WatchdogTimers() {
    std::thread([this] { run(); }).detach();
  }

  // Sleeps on the earliest deadline and looks at the queue afresh after every wake-up, because
  // entries may have been added or removed meanwhile. The lock is held except while waiting.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto at = queue_.begin()->first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      int expected = StatementWatchdog::Entry::armed;
      // If the statement ended first, the entry is already disarmed and no cancel may go out.
      if (!e->state.compare_exchange_strong(expected, StatementWatchdog::Entry::fired)) continue;
      // The flag goes up before the cancel leaves, so the session can tell a
      // time-out from the user's cancel when the server reports it. The send
      // may take up to the connect time-out: it gets its own thread.
      e->timed_out->exchange(true);
      // The thread holds its own reference to the entry. It sets sent whether or not the cancel
      // got through, because stop would otherwise wait forever after a failed attempt.
      std::thread([e] {
        (void)send_cancel(*e->params, e->key);
        {
          std::lock_guard l(e->mu);
          e->sent = true;
        }
        e->cv.notify_all();
      }).detach();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<StatementWatchdog::Entry>>
      queue_;  // Guarded by mu_
};

}  // namespace

StatementWatchdog::StatementWatchdog(std::shared_ptr<std::atomic<bool>> timed_out,
                                     std::shared_ptr<const VerticaConnectParams> params,
                                     CancelKey key, std::uint32_t timeout_secs)
    : entry_(std::make_shared<Entry>()) {
  entry_->timed_out = std::move(timed_out);
  entry_->params = std::move(params);
  entry_->key = key;
  entry_->at = Clock::now() + std::chrono::seconds(timeout_secs);
  // Comes last, because the timer thread may read every field as soon as the entry is queued. A
  // time-out of 0 seconds is due at once.
  WatchdogTimers::instance().arm(entry_);
}

StatementWatchdog::~StatementWatchdog() { stop(); }

// Can be called repeatedly; the destructor does so after an explicit stop. The usual case disarms
// the entry and returns at once.
void StatementWatchdog::stop() {
  int expected = Entry::armed;
  if (entry_->state.compare_exchange_strong(expected, Entry::disarmed)) {
    WatchdogTimers::instance().forget(entry_.get());
    return;
  }
  // A failed exchange leaves the actual state in expected, so this tells an earlier stop from a
  // timer that has fired.
  if (expected == Entry::disarmed) return;
  // The timer fired, so a cancel is on its way. It names the session and not the statement, so
  // returning early could let it hit the next statement. The wait is bounded, because sending is
  // limited by the connect time-out.
  std::unique_lock lock(entry_->mu);
  entry_->cv.wait(lock, [&] { return entry_->sent; });
}

}  // namespace zv::engines::vertica
