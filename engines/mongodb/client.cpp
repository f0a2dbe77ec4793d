// The driver's options from a profile, the session's client pool and the
// command runner.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/profile/conn_config.h"
#include "core/profile/tls.h"
#include "core/socket_cut.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/errors.h"

// The driver's own initiator, which mongoc_client_set_stream_initiator
// replaces; exported by the library though its header does not declare it.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* client,
                                                                   bson_error_t* error);

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;

// How long the clients' farewell (endSessions) may take when a pool goes.
constexpr auto kFarewellBound = std::chrono::milliseconds(500);

// The advice that tls_error attaches to each failure it builds.
constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";

// Strips spaces, tabs and line ends from both sides. The result is a view into the argument's
// text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// False for empty text, which is how parse_host_entry tells a missing port from a number.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// A DNS name, an IPv4 address or an IPv6 address: nothing that could end the
/// host part of a connection string or start its options or credentials.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  bool colon = false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return false;
    colon = colon || c == ':';
  }
  // Without a colon the character check is enough. With one, only a complete IPv6 address passes:
  // ::1 does, a:b does not.
  if (!colon) return true;
  in6_addr addr;
  // The copy into a string supplies the closing zero byte that inet_pton needs and a view does not
  // promise.
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

core::Error tls_error(std::string message) {
  core::Error e = make_error(ErrorKind::tls, message);
  e.action = std::string(kTlsAction);
  return e;
}

// An IPv6 address needs brackets, or its own colons would run into the one before the port: ::1
// with port 27017 becomes [::1]:27017.
std::string host_in_uri(const HostEntry& h) {
  const bool ipv6 = h.host.find(':') != std::string::npos;
  return ipv6 ? fmt::format("[{}]:{}", h.host, h.port) : fmt::format("{}:{}", h.host, h.port);
}

void log_handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Never destroyed: a statement left to the reaper can still make libmongoc
  // log while the process exits, after function statics are gone.
  static const std::shared_ptr<spdlog::logger>* const held = [] {
    constexpr const char* kTarget = "zorvantis_lib::mongodb";
    // A logger registered under this name is used as it is; otherwise the default logger is cloned
    // under it. The choice is made once, at the first message, and holds for the life of the
    // process.
    auto l = spdlog::get(kTarget);
    if (!l) l = spdlog::default_logger()->clone(kTarget);
    return new std::shared_ptr<spdlog::logger>(std::move(l));
  }();
  spdlog::logger* const logger = held->get();
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      logger->error("{}: {}", domain, message);
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      logger->warn("{}: {}", domain, message);
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      logger->debug("{}: {}", domain, message);
      break;
    default:
      break;  // the driver's debug and trace lines stay out of our log
  }
}

mongoc_read_mode_t to_mongoc(ReadMode m) {
  switch (m) {
    case ReadMode::primary:
      return MONGOC_READ_PRIMARY;
    case ReadMode::secondary:
      return MONGOC_READ_SECONDARY;
    case ReadMode::primary_preferred:
      return MONGOC_READ_PRIMARY_PREFERRED;
    case ReadMode::secondary_preferred:
      return MONGOC_READ_SECONDARY_PREFERRED;
    case ReadMode::nearest:
      return MONGOC_READ_NEAREST;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a new mode left out.
  return MONGOC_READ_PRIMARY;
}

// The names build_client_options accepts, compared exactly, so a lower-case spelling is refused.
constexpr std::array<std::string_view, 7> kMechanisms = {
    "SCRAM-SHA-1", "SCRAM-SHA-256", "MONGODB-X509", "PLAIN", "GSSAPI", "MONGODB-AWS", "MONGODB-CR"};

/// How a client's connections are dialled: a socket of our own to each host
/// (or to the tunnel's loopback end), then TLS against the host's name, so
/// that the certificate is never checked against 127.0.0.1. The socket is
/// known to the pool before its connect begins, so that a close can cut a
/// connect or a TLS handshake in flight as it cuts a read.
struct Dial {
  // When set, each connection goes to this address and the driver's host is not resolved.
  std::optional<core::SocketAddress> tunnel;
  bool tls = false;
  // The name TLS checks when a tunnel is used; without one it is the driver's own host name.
  std::string tunnel_host;
  // Its file pointers point into the two strings below. A copied or moved Dial would keep pointing
  // at the old one's text, so the object stays behind a shared_ptr once filled.
  mongoc_ssl_opt_t ssl{};
  std::string ca_file;
  std::string pem_file;
  // One budget for the whole dial: the connects to all addresses and the TLS handshake share it.
  std::int32_t timeout_ms = 10'000;
};

// The descriptor of a driver socket not yet connected, or -1. The driver's
// socket keeps it as its first field and has no getter for it: the number
// read there is taken only when the system calls it a stream socket of the
// family the driver was asked for.
int fd_of_new_socket(mongoc_socket_t* sock, int family) {
  int fd = -1;
  std::memcpy(&fd, sock, sizeof fd);
  int domain = -1;
  int type = -1;
  socklen_t len = sizeof domain;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != family)
    return -1;
  // getsockopt writes the size it used back into `len`, so it is set again before the second call.
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  return fd;
}

// One address's connection, its socket's hold kept by `keep` before the
// connect; nullptr (with `error` set) when it fails or the pool was cut.
mongoc_stream_t* dial_address(const sockaddr* address, socklen_t len, std::int64_t expire,
                              const std::function<bool(std::shared_ptr<core::SocketCut>)>& keep,
                              std::shared_ptr<core::SocketCut>& cut, bson_error_t* error) {
  mongoc_socket_t* sock = mongoc_socket_new(address->sa_family, SOCK_STREAM, 0);
  if (!sock) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                   "Failed to create a socket.");
    return nullptr;
  }
  cut = core::SocketCut::of(fd_of_new_socket(sock, address->sa_family));
  // The hold is registered before the connect starts. keep_cut and cut_all use the same lock, so a
  // cut either finds this hold in the list or makes the registration fail here; no socket slips
  // between.
  if (!keep(cut)) {
    mongoc_socket_destroy(sock);
    cut->release();
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "The connection is closed.");
    return nullptr;
  }
  if (mongoc_socket_connect(sock, address, len, expire) != 0) {
    // The message needs the socket's error number, so it is written before the socket is
    // destroyed.
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to the server: %s", std::strerror(mongoc_socket_errno(sock)));
    mongoc_socket_destroy(sock);
    cut->release();
    return nullptr;
  }
  // Turns off the kernel's gathering of small writes, which could hold back a short command while
  // it waits for an acknowledgement.
  int one = 1;
  mongoc_socket_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here on the stream owns the socket, and destroying the stream closes it.
  return mongoc_stream_socket_new(sock);
}

// A connection to `host` (or the tunnel) as `dial` says, its socket's hold
// in `cut`; nullptr (with `error` set) when none could be made.
mongoc_stream_t* dial_host(const Dial& dial, const mongoc_host_list_t& host,
                           const std::function<bool(std::shared_ptr<core::SocketCut>)>& keep,
                           std::shared_ptr<core::SocketCut>& cut, bson_error_t* error) {
  // The driver's clock counts microseconds, so 10,000 ms become 10,000,000. The widening comes
  // before the multiplication to keep large time-outs from overflowing 32 bits.
  const std::int64_t expire = bson_get_monotonic_time() + std::int64_t{dial.timeout_ms} * 1000;
  mongoc_stream_t* stream = nullptr;
  if (dial.tunnel) {
    // Zeroed and large enough for either family. The port is turned into network byte order, while
    // the address bytes are copied as they stand.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (dial.tunnel->ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(dial.tunnel->port);
      std::memcpy(&a->sin6_addr, dial.tunnel->bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(dial.tunnel->port);
      std::memcpy(&a->sin_addr, dial.tunnel->bytes.data(), 4);
      len = sizeof(sockaddr_in);
    }
    stream = dial_address(reinterpret_cast<sockaddr*>(&ss), len, expire, keep, cut, error);
  } else {
    addrinfo hints{};
    // The driver's host entry says which family to look up, so an entry limited to one family gets
    // no addresses of the other.
    hints.ai_family = host.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(host.port);
    // The lookup does not know about `expire`: it can run past it, and the time it takes is lost
    // to the connects that follow.
    if (::getaddrinfo(host.host, port.c_str(), &hints, &found) != 0 || !found) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                     "Failed to resolve '%s'", host.host);
      return nullptr;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
    // Addresses are tried in the resolver's order until one connects. They share one deadline, so
    // a slow first address leaves less for the next. `cut` and `error` hold what the latest
    // attempt left.
    for (const addrinfo* a = found; a && !stream; a = a->ai_next) {
      stream = dial_address(a->ai_addr, a->ai_addrlen, expire, keep, cut, error);
      // Once the pool was cut, no other address is tried.
      if (!stream && cut && cut->was_cut()) return nullptr;
    }
  }
  // Ends here for a failed dial, with `error` already set, and for a plain connection.
  if (!stream || !dial.tls) return stream;
  const char* name = dial.tunnel ? dial.tunnel_host.c_str() : host.host;
  mongoc_ssl_opt_t opt = dial.ssl;
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, name, &opt, 1);
  // On failure the TLS layer has not taken over the socket stream, so it is destroyed here. After
  // success `tls` owns it, and destroying `tls` is enough.
  if (!tls) {
    mongoc_stream_destroy(stream);
    cut->release();
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "TLS set-up failed.");
    return nullptr;
  }
  // What is left of the budget, rounded down to milliseconds but at least 1: with 400 microseconds
  // to go the division gives 0. The handshake thus gets a positive time-out even when the connect
  // used everything.
  const std::int64_t left_ms =
      std::max<std::int64_t>((expire - bson_get_monotonic_time()) / 1000, 1);
  if (!mongoc_stream_tls_handshake_block(tls, name, static_cast<std::int32_t>(left_ms), error)) {
    mongoc_stream_destroy(tls);
    cut->release();
    return nullptr;
  }
  return tls;
}

// The driver's number for its socket stream (MONGOC_STREAM_SOCKET, in a
// header it does not install).
constexpr int kDriverSocketStream = 1;

// The descriptor of the socket under a driver stream, or -1. The driver's
// socket keeps it as its first field and has no getter for it: the number
// read there is taken only when the system names the same local address for
// it as the driver does for its socket.
int socket_fd_of(mongoc_stream_t* stream) {
  // A stream with none under it answers itself.
  mongoc_stream_t* root = stream;
  for (mongoc_stream_t* base = mongoc_stream_get_base_stream(root); base && base != root;
       base = mongoc_stream_get_base_stream(root))
    root = base;
  // Reading a stream of another type as a socket stream would misread its memory, so the cast
  // below depends on this test.
  if (root->type != kDriverSocketStream) return -1;
  mongoc_socket_t* sock =
      mongoc_stream_socket_get_socket(reinterpret_cast<mongoc_stream_socket_t*>(root));
  if (!sock) return -1;
  sockaddr_storage driver{};
  mongoc_socklen_t driver_len = sizeof driver;
  if (mongoc_socket_getsockname(sock, reinterpret_cast<sockaddr*>(&driver), &driver_len) != 0)
    return -1;
  int fd = -1;
  std::memcpy(&fd, sock, sizeof fd);
  sockaddr_storage system{};
  socklen_t system_len = sizeof system;
  // Both buffers start zeroed, so bytes that neither call fills compare equal. A different length
  // or a single different byte means the number read is not taken as the descriptor.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&system), &system_len) != 0 ||
      system_len != static_cast<socklen_t>(driver_len) ||
      std::memcmp(&system, &driver, system_len) != 0)
    return -1;
  return fd;
}

// A driver stream with a hold on its socket (core/socket_cut.h): every call
// goes to the stream it wraps; the hold goes right after that stream, so
// that the server sees the connection close.
struct CutStream {
  mongoc_stream_t vtable;  // first: the driver's pointer is this object's
  // Owned by this object: the destroy callback below destroys it.
  mongoc_stream_t* inner = nullptr;
  std::shared_ptr<core::SocketCut> cut;
};

// Valid only for streams made by wrap_with_cut; the cast relies on `vtable` being the first
// member.
mongoc_stream_t* inner_of(mongoc_stream_t* s) { return reinterpret_cast<CutStream*>(s)->inner; }

// Takes ownership of `inner` and returns a stream the driver can use in its place. The callbacks
// capture nothing, which is what lets them become plain C function pointers.
mongoc_stream_t* wrap_with_cut(mongoc_stream_t* inner, std::shared_ptr<core::SocketCut> cut) {
  // The parentheses zero the whole object first, so callbacks that are not assigned below stay
  // null for the driver to test.
  auto* c = new CutStream();
  c->inner = inner;
  c->cut = std::move(cut);
  mongoc_stream_t& v = c->vtable;
  v.type = 0x5A56;  // none of the driver's own
  v.destroy = [](mongoc_stream_t* s) {
    auto* self = reinterpret_cast<CutStream*>(s);
    // The inner stream goes first, while the hold still exists; only then is the hold released and
    // the wrapper freed.
    mongoc_stream_destroy(self->inner);
    self->cut->release();
    delete self;
  };
  v.close = [](mongoc_stream_t* s) { return mongoc_stream_close(inner_of(s)); };
  v.flush = [](mongoc_stream_t* s) { return mongoc_stream_flush(inner_of(s)); };
  v.writev = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, int32_t timeout) {
    return mongoc_stream_writev(inner_of(s), iov, n, timeout);
  };
  v.readv = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, size_t min, int32_t timeout) {
    return mongoc_stream_readv(inner_of(s), iov, n, min, timeout);
  };
  v.setsockopt = [](mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
    return mongoc_stream_setsockopt(inner_of(s), level, name, value, len);
  };
  // Answers the wrapped stream, so that the driver can walk from the wrapper down to the TLS or
  // socket stream.
  v.get_base_stream = [](mongoc_stream_t* s) { return inner_of(s); };
  v.check_closed = [](mongoc_stream_t* s) { return mongoc_stream_check_closed(inner_of(s)); };
  v.poll = [](mongoc_stream_poll_t* streams, size_t n, int32_t timeout) -> ssize_t {
    // The inner streams must be polled by their own kind, so the array is translated first and the
    // resulting events are copied back. Each entry is read as a CutStream; this holds because
    // CutInitiator::open hands out wrapped streams only.
    std::vector<mongoc_stream_poll_t> inner(n);
    for (size_t i = 0; i < n; ++i) inner[i] = {inner_of(streams[i].stream), streams[i].events, 0};
    const ssize_t ready = mongoc_stream_poll(inner.data(), n, timeout);
    for (size_t i = 0; i < n; ++i) streams[i].revents = inner[i].revents;
    return ready;
  };
  v.timed_out = [](mongoc_stream_t* s) { return mongoc_stream_timed_out(inner_of(s)); };
  v.should_retry = [](mongoc_stream_t* s) { return mongoc_stream_should_retry(inner_of(s)); };
  return &c->vtable;
}

}  // namespace

// What a client's initiator reads: the pool that keeps the holds, and the
// tunnel's dial or the client for the driver's own initiator.
struct CutInitiator {
  // A bare pointer back to the pool, which keeps this object in `dials_` and so outlives it.
  ClientPool* pool = nullptr;
  mongoc_client_t* client = nullptr;
  std::shared_ptr<Dial> dial;

  // Called by the driver for each connection a client makes, with the CutInitiator registered by
  // make_client as `user_data`. Returns a wrapped stream, or nullptr with `error` set.
  static mongoc_stream_t* open(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                               void* user_data, bson_error_t* error) {
    auto& self = *static_cast<CutInitiator*>(user_data);
    // Once the sockets were cut, no connection is begun (a kill's or a
    // retry's would wait on the peer again).
    if (self.pool->was_cut()) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                     "The connection is closed.");
      return nullptr;
    }
    if (!self.dial->tunnel && host->family == AF_UNIX) {
      // A local socket has no network between to go silent: the driver dials it.
      mongoc_stream_t* stream =
          mongoc_client_default_stream_initiator(uri, host, self.client, error);
      if (!stream) return nullptr;
      std::shared_ptr<core::SocketCut> cut = core::SocketCut::of(socket_fd_of(stream));
      // Here the driver has already connected, so the hold comes later than in dial_address. The
      // pool may have been cut in the meantime, in which case the new stream is closed again.
      if (!self.pool->keep_cut(cut)) {
        mongoc_stream_destroy(stream);
        cut->release();
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                       "The connection is closed.");
        return nullptr;
      }
      return wrap_with_cut(stream, std::move(cut));
    }
    std::shared_ptr<core::SocketCut> cut;
    mongoc_stream_t* stream = dial_host(
        *self.dial, *host,
        [&](std::shared_ptr<core::SocketCut> c) { return self.pool->keep_cut(std::move(c)); }, cut,
        error);
    if (!stream) return nullptr;
    return wrap_with_cut(stream, std::move(cut));
  }
};

// ---------------------------------------------------------------------------
// Pure option checks.

core::Result<std::optional<HostEntry>> parse_host_entry(std::string_view entry,
                                                        std::uint16_t default_port) {
  entry = trim(entry);
  // An empty entry is no error but no host either, so "a,,b" and a trailing comma are accepted by
  // parse_host_list.
  if (entry.empty()) return std::optional<HostEntry>();
  std::string_view host = entry;
  std::uint16_t port = default_port;
  const std::size_t colon = entry.rfind(':');
  // In ::1 the last colon follows another colon, so it belongs to the address and the default port
  // is used. In [::1]:27018 it follows the bracket, and 27018 is read as the port.
  const bool unbracketed_ipv6 =
      colon != std::string_view::npos && colon > 0 && entry[colon - 1] == ':';
  if (colon != std::string_view::npos && !unbracketed_ipv6) {
    std::string_view after = entry.substr(colon + 1);
    // Stays true for empty text, so "host:" goes on to the port check and is refused there. Other
    // text, such as the "2]" of [fe80::1:2], leaves the entry whole.
    bool digits_only = true;
    for (char c : after) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) {
      // The length is tested before std::stoul, which would throw on a very long number. Five
      // digits can still be too large: 99999 fails the last test.
      if (!is_digits(after) || after.size() > 5 || std::stoul(std::string(after)) > 65535) {
        return make_error(ErrorKind::invalid_input,
                          fmt::format("`{}` has an invalid port.", core::message_excerpt(entry)));
      }
      port = static_cast<std::uint16_t>(std::stoul(std::string(after)));
      host = entry.substr(0, colon);
    }
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Runs after the brackets are gone, since the allowed characters do not include them.
  if (!valid_host(host))
    return make_error(ErrorKind::invalid_input,
                      fmt::format("`{}` is not a valid host.", core::message_excerpt(entry)));
  return std::optional<HostEntry>(HostEntry{std::string(host), port});
}

core::Result<std::vector<HostEntry>> parse_host_list(
    std::string_view host, std::uint16_t port, const std::optional<core::SocketAddress>& tunnel) {
  std::vector<HostEntry> out;
  // The tunnel's near end replaces the list; the profile's host is not even parsed here.
  if (tunnel) {
    out.push_back(HostEntry{tunnel->address_text(), tunnel->port});
    return out;
  }
  std::size_t pos = 0;
  // The loop includes pos == size, so an empty host is looked at once and ends in the error below.
  // For "a,b" pos goes 0, 2, 4 and stops.
  while (pos <= host.size()) {
    std::size_t comma = host.find(',', pos);
    if (comma == std::string_view::npos) comma = host.size();
    ZV_ASSIGN_OR_RETURN(std::optional<HostEntry> entry,
                        parse_host_entry(host.substr(pos, comma - pos), port));
    if (entry) out.push_back(std::move(*entry));
    pos = comma + 1;
  }
  if (out.empty()) return make_error(ErrorKind::invalid_input, "Host is required.");
  return out;
}

core::Result<ReadMode> parse_read_preference(std::string_view text) {
  // Lower-cased by hand for ASCII only, independent of the locale, so primaryPreferred and
  // PRIMARYPREFERRED both match.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "primary") return ReadMode::primary;
  if (lower == "secondary") return ReadMode::secondary;
  if (lower == "primarypreferred") return ReadMode::primary_preferred;
  if (lower == "secondarypreferred") return ReadMode::secondary_preferred;
  if (lower == "nearest") return ReadMode::nearest;
  return make_error(ErrorKind::invalid_input,
                    fmt::format("Unknown read preference `{}`.", core::message_excerpt(text)));
}

// A property that is missing and one that is blank both give nullopt, so callers need no test for
// empty text. The value comes back trimmed.
std::optional<std::string> property(const core::ConnConfig& profile, std::string_view key) {
  auto it = profile.properties.find(std::string(key));
  if (it == profile.properties.end()) return std::nullopt;
  std::string_view v = trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Sizes 0, 1 and 2 are replaced by the minimum, and the headroom is added in either case: 30
// becomes 30 + kPoolHeadroom.
std::uint32_t max_pool_size(std::uint32_t pool_size) {
  return (pool_size < 3 ? kMinPoolSize : pool_size) + kPoolHeadroom;
}

// The file goes before the folder because remove() deletes a folder only when it is empty. The
// error codes are dropped, as a destructor has nobody to report to.
TempCertificate::~TempCertificate() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (!folder_.empty()) std::filesystem::remove(folder_, ec);
}

core::Result<std::unique_ptr<TempCertificate>> combine_client_certificate(
    const std::filesystem::path& cert, const std::filesystem::path& key) {
  // Through the shared reader: a FIFO or a device named in the profile is refused unread.
  const auto read = [](const std::filesystem::path& path,
                       std::string_view label) -> core::Result<std::string> {
    auto text = core::read_pem_file(path.string(), label);
    // Only failures of the tls kind are rebuilt, to gain the advice text; other kinds pass through
    // unchanged.
    if (!text && text.error().kind == core::ErrorKind::tls) return tls_error(text.error().message);
    return text;
  };
  ZV_ASSIGN_OR_RETURN(const std::string cert_bytes, read(cert, "client certificate"));
  ZV_ASSIGN_OR_RETURN(const std::string key_bytes, read(key, "client key"));
  // The newline keeps the certificate's last line apart from the key's first when the file does
  // not end in one.
  std::string bytes = cert_bytes + "\n" + key_bytes;

  const auto prepare_failed = [](std::string_view why) {
    return tls_error(fmt::format("Cannot prepare the client certificate: {}", why));
  };
  std::filesystem::path folder;
  std::filesystem::path made_folder;
  // Used only when it is an absolute path. The folder then already exists and is not ours, so
  // made_folder stays empty and TempCertificate leaves it alone.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    folder = runtime;
  } else {
    std::error_code ec;
    std::string tmpl =
        (std::filesystem::temp_directory_path(ec) / "zorvantis-mongo-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real path afterwards. It
    // creates the folder for the current user only.
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) return prepare_failed(std::strerror(errno));
    folder = made_folder = tmpl;
  }
  std::filesystem::path path = folder / fmt::format("zorvantis-mongo-{}.pem", core::random_uuid());
  // Owned from here on, so that every failure below removes what was made.
  auto owner = std::make_unique<TempCertificate>(path, made_folder);
  // O_EXCL makes the call fail when the name already exists, so nothing present is overwritten.
  // Mode 0600 limits the key to its owner, and O_CLOEXEC keeps the descriptor out of programs
  // started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied before the reset, because removing the file can change errno.
    const std::string why = std::strerror(errno);
    owner.reset();
    return prepare_failed(why);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so `done` moves on by what was accepted; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return prepare_failed(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return prepare_failed(std::strerror(errno));
  return owner;
}

// ---------------------------------------------------------------------------
// The driver.

void ensure_driver() {
  // libmongoc must be initialised before its other calls, and once. call_once makes simultaneous
  // callers wait until both steps are done; the log handler then serves the whole process.
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(log_handler, nullptr);
  });
}

// Turns a connection request into a driver URI plus the settings the pool's own dialling needs.
// The checks run before any connection is made, and the first one that fails ends the build.
core::Result<ClientSettings> build_client_options(const core::ConnectionRequest& request) {
  ensure_driver();
  const core::ConnConfig& profile = *request.profile;
  ClientSettings s;
  // At least one second: a setting of 0 becomes 1000 ms.
  const std::int32_t timeout_ms =
      static_cast<std::int32_t>(std::max<std::uint32_t>(profile.connect_timeout_secs, 1) * 1000);
  s.connect_timeout_ms = timeout_ms;
  s.max_clients = max_pool_size(profile.options.pool_size);

  bson_error_t error;
  const bool srv = property(profile, "srv") == std::optional<std::string>("true");
  std::string text;
  // SRV lookup yields hosts of its own, which a tunnel to one address cannot follow, so with a
  // tunnel the plain form is used.
  if (srv && !request.tunnel) {
    std::string_view first = profile.host;
    first = trim(first.substr(0, first.find(',')));
    if (first.empty()) return make_error(ErrorKind::invalid_input, "Host is required.");
    // A mongodb+srv address takes one DNS name without a port, so a colon is refused here even
    // though valid_host would let an IPv6 address pass.
    if (!valid_host(first) || first.find(':') != std::string_view::npos) {
      return make_error(ErrorKind::invalid_input,
                        fmt::format("`{}` is not a valid host.", core::message_excerpt(first)));
    }
    text = fmt::format("mongodb+srv://{}/", first);
  } else {
    ZV_ASSIGN_OR_RETURN(std::vector<HostEntry> hosts,
                        parse_host_list(profile.host, profile.port, request.tunnel));
    if (request.tunnel) {
      // The URI keeps the profile's host, which TLS checks; the socket goes to the tunnel.
      HostEntry named = hosts.front();
      // A profile host that does not parse is no error at this point: the tunnel's address stays
      // in the URI and becomes the TLS name.
      auto listed = parse_host_list(profile.host, profile.port, std::nullopt);
      if (listed.has_value()) named = listed.value().front();
      hosts = {named};
      s.tunnel = request.tunnel;
      s.tls_host = named.host;
    }
    text = "mongodb://";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) text += ',';
      text += host_in_uri(hosts[i]);
    }
    text += '/';
  }
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) return map_client_error(error);

  mongoc_uri_set_appname(uri.get(), std::string(kAppName).c_str());
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
  // The driver's search for a usable server gets the same bound as a single connect.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kSocketTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                 static_cast<std::int32_t>(s.max_clients));

  if (auto rs = property(profile, "replica_set")) {
    if (!mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, rs->c_str())) {
      return make_error(ErrorKind::invalid_input, "The setting `replica_set` is not valid.");
    }
  }
  if (auto rp = property(profile, "read_preference")) {
    ZV_ASSIGN_OR_RETURN(ReadMode mode, parse_read_preference(*rp));
    // The URI keeps a copy, so the preferences may be freed at the end of this block.
    ReadPrefsPtr prefs(mongoc_read_prefs_new(to_mongoc(mode)));
    mongoc_uri_set_read_prefs_t(uri.get(), prefs.get());
  }
  if (request.tunnel) {
    // Without this the driver would go looking for the other members of a replica set, although
    // each dial ends at the same tunnel.
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, true);
  } else if (auto dc = property(profile, "direct_connection")) {
    // Any value other than "true" turns it off; without the property the driver's default stands.
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, *dc == "true");
  }

  // A blank username leaves out the whole block, so a password, a mechanism or an auth source in
  // the profile then has no effect.
  if (!trim(profile.username).empty()) {
    if (!mongoc_uri_set_username(uri.get(), profile.username.c_str())) {
      return make_error(ErrorKind::invalid_input, "The username is not valid UTF-8.");
    }
    if (!request.password.empty() || request.token) {
      // A token, when present, is sent in place of the password.
      const std::string& secret = request.token ? *request.token : request.password;
      if (!mongoc_uri_set_password(uri.get(), secret.c_str())) {
        return make_error(ErrorKind::invalid_input, "The password is not valid UTF-8.");
      }
    }
    if (auto mech = property(profile, "auth_mechanism")) {
      bool known = false;
      for (std::string_view m : kMechanisms) known = known || m == *mech;
      if (!known)
        return make_error(
            ErrorKind::invalid_input,
            fmt::format("Unknown authentication mechanism `{}`.", core::message_excerpt(*mech)));
      mongoc_uri_set_auth_mechanism(uri.get(), mech->c_str());
    }
    const std::string source =
        property(profile, "auth_source").value_or(std::string(kDefaultAuthSource));
    mongoc_uri_set_auth_source(uri.get(), source.c_str());
  }

  if (profile.ssl_mode == core::SslMode::disable) {
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, false);
  } else {
    s.tls = true;
    // prefer and require switch TLS on but accept a certificate that does not verify; the other
    // modes that reach this branch keep the check.
    s.allow_invalid_certificates =
        profile.ssl_mode == core::SslMode::prefer || profile.ssl_mode == core::SslMode::require;
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
    if (s.allow_invalid_certificates) {
      mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, true);
    }
    if (profile.tls_files.ca_file && !profile.tls_files.ca_file->empty()) {
      s.ca_file = *profile.tls_files.ca_file;
      mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, s.ca_file->c_str());
    }
    if (profile.tls_files.client_cert_file && !profile.tls_files.client_cert_file->empty()) {
      const std::string& cert = *profile.tls_files.client_cert_file;
      // Without a key file of its own the certificate file is taken to hold both parts and is used
      // directly.
      const std::string key =
          profile.tls_files.client_key_file && !profile.tls_files.client_key_file->empty()
              ? *profile.tls_files.client_key_file
              : cert;
      if (key == cert) {
        s.certificate_key_file = cert;
      } else {
        // The settings own the temporary file, so it lasts as long as they do; clients read it by
        // path when they connect.
        ZV_ASSIGN_OR_RETURN(s.temp_certificate, combine_client_certificate(cert, key));
        s.certificate_key_file = s.temp_certificate->path().string();
      }
      mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCERTIFICATEKEYFILE,
                                    s.certificate_key_file->c_str());
    }
  }
  s.uri = std::move(uri);
  return s;
}

// ---------------------------------------------------------------------------
// The pool.

ClientPool::Lease& ClientPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Hands back the client held so far before taking the new one; the self-test above keeps a
    // lease from giving away its own. The source is emptied so that only one lease returns the
    // client.
    release();
    pool_ = o.pool_;
    client_ = o.client_;
    o.client_ = nullptr;
  }
  return *this;
}

void ClientPool::Lease::release() {
  // Clearing the pointer afterwards makes a second release do nothing. The pool must still be
  // alive at this point.
  if (client_ && pool_) pool_->give_back(client_);
  client_ = nullptr;
}

core::Result<std::shared_ptr<ClientPool>> ClientPool::create(ClientSettings settings) {
  std::shared_ptr<ClientPool> pool(new ClientPool(std::move(settings)));
  // The first client is built at once so that settings the driver refuses fail here. Building one
  // opens no connection yet.
  ZV_ASSIGN_OR_RETURN(mongoc_client_t * first, pool->make_client());
  // Taken only now because make_client locks `mu_` itself to store the initiator.
  std::lock_guard lock(pool->mu_);
  pool->idle_.push_back(first);
  pool->created_ = 1;
  return pool;
}

ClientPool::~ClientPool() {
  // A client says goodbye as it goes (endSessions) on the connection it
  // holds, and would wait the socket's time-out on a silent peer: no new
  // connection is begun for it, and past a short bound the sockets are cut.
  {
    // Sets the flag without cutting anything: open sockets can still carry the farewell, while
    // CutInitiator::open refuses new ones.
    std::lock_guard lock(cuts_mu_);
    cut_ = true;
  }
  std::vector<mongoc_client_t*> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  if (idle.empty()) return;
  std::mutex done_mu;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(done_mu);
    // wait_for gives the state of `done`: true when the clients went in time, false after 500 ms.
    // Cutting the sockets then frees a mongoc_client_destroy that is stuck on a read.
    if (!done_changed.wait_for(lock, kFarewellBound, [&] { return done; })) cut_all();
  });
  for (mongoc_client_t* c : idle) mongoc_client_destroy(c);
  {
    std::lock_guard lock(done_mu);
    // Changed under the lock, so the watchdog cannot miss it between its test and its wait.
    done = true;
  }
  done_changed.notify_all();
  // The thread refers to locals of this function and to the pool, so it must end before either
  // goes.
  watchdog.join();
}

// Builds a client with its own initiator and does not touch `created_`, which the callers keep.
// `mu_` must be free on entry.
core::Result<mongoc_client_t*> ClientPool::make_client() {
  bson_error_t error;
  ClientPtr client(mongoc_client_new_from_uri_with_error(settings_.uri.get(), &error));
  if (!client) return map_client_error(error);
  // Version 2 gives server errors a domain of their own, so that their codes cannot be mistaken
  // for the driver's.
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  // Lives with the pool: the initiator reads it on every connection.
  auto initiator = std::make_shared<CutInitiator>();
  initiator->pool = this;
  initiator->client = client.get();
  auto dial = std::make_shared<Dial>();
  dial->tunnel = settings_.tunnel;
  dial->tls = settings_.tls;
  dial->tunnel_host = settings_.tls_host;
  dial->timeout_ms = settings_.connect_timeout_ms;
  if (settings_.tls) {
    // The paths are copied into the Dial first, and the option pointers then refer to those
    // copies. An empty path becomes nullptr, meaning not set.
    dial->ca_file = settings_.ca_file.value_or("");
    dial->pem_file = settings_.certificate_key_file.value_or("");
    dial->ssl = *mongoc_ssl_opt_get_default();
    dial->ssl.ca_file = dial->ca_file.empty() ? nullptr : dial->ca_file.c_str();
    dial->ssl.pem_file = dial->pem_file.empty() ? nullptr : dial->pem_file.c_str();
    dial->ssl.weak_cert_validation = settings_.allow_invalid_certificates;
    dial->ssl.allow_invalid_hostname = false;
  }
  initiator->dial = std::move(dial);
  // The driver keeps the bare pointer and uses it for each later connection. Entries are therefore
  // only added to `dials_`, and the clients are destroyed before that list is.
  mongoc_client_set_stream_initiator(client.get(), CutInitiator::open, initiator.get());
  {
    std::lock_guard lock(mu_);
    dials_.push_back(std::move(initiator));
  }
  // The caller takes over the bare pointer; it ends up in `idle_` or in a lease, and the
  // destructor frees the idle ones.
  return client.release();
}

core::Result<ClientPool::Lease> ClientPool::acquire() {
  std::unique_lock lock(mu_);
  // Waits without a time limit for a returned client or for room to build one. A thread that holds
  // a lease while asking for another can wait on itself when the pool is small.
  freed_.wait(lock, [&] { return !idle_.empty() || created_ < settings_.max_clients; });
  if (!idle_.empty()) {
    // The client returned last is taken first, as it is the likeliest to have a live connection.
    mongoc_client_t* c = idle_.back();
    idle_.pop_back();
    return Lease(this, c);
  }
  // The place is claimed before the lock is dropped, so two threads cannot both build the last
  // client. Unlocking is needed because make_client takes `mu_`.
  ++created_;
  lock.unlock();
  auto made = make_client();
  if (!made.has_value()) {
    std::lock_guard relock(mu_);
    // Gives the place back and wakes the waiters: with a maximum of 5, created_ falls from 5 to 4
    // and one of them may try in turn.
    --created_;
    freed_.notify_all();
    return made.error();
  }
  return Lease(this, made.value());
}

bool ClientPool::keep_cut(std::shared_ptr<core::SocketCut> cut) {
  std::lock_guard lock(cuts_mu_);
  if (cut_) return false;
  // The list holds weak pointers and the streams own the holds, so closed connections leave
  // expired entries. Clearing them at each addition keeps the list from growing with every
  // reconnect.
  std::erase_if(cuts_, [](const std::weak_ptr<core::SocketCut>& c) { return c.expired(); });
  cuts_.push_back(std::move(cut));
  return true;
}

void ClientPool::cut_all() {
  std::vector<std::shared_ptr<core::SocketCut>> held;
  {
    std::lock_guard lock(cuts_mu_);
    // Set under the same lock that covers the copying, so each hold registered before is copied
    // and each later one is refused.
    cut_ = true;
    for (const auto& c : cuts_)
      if (auto h = c.lock()) held.push_back(std::move(h));
  }
  // The cuts run outside the lock on shared copies: a stream closing at the same time cannot free
  // a hold in use, and keep_cut is not kept waiting.
  for (const auto& h : held) h->cut();
}

bool ClientPool::was_cut() {
  std::lock_guard lock(cuts_mu_);
  return cut_;
}

bool ClientPool::all_back_by(std::chrono::steady_clock::time_point by) {
  std::unique_lock lock(mu_);
  // A client still being built counts in `created_` but not in `idle_`, so it is waited for as
  // well. False means that the deadline passed with some still out.
  return freed_.wait_until(lock, by, [&] { return idle_.size() >= created_; });
}

void ClientPool::give_back(mongoc_client_t* client) {
  std::lock_guard lock(mu_);
  idle_.push_back(client);
  // A close waits for all of them beside those that wait for one.
  freed_.notify_all();
}

const mongoc_read_prefs_t* ClientPool::read_prefs() const {
  // The pointer belongs to the pool's URI and is valid only while the pool lives.
  return mongoc_uri_get_read_prefs_t(settings_.uri.get());
}

// ---------------------------------------------------------------------------
// The runner.

core::Result<Document> run_command(mongoc_client_t* client, std::string_view database,
                                   const bson_t& command, mongoc_client_session_t* session,
                                   const mongoc_read_prefs_t* read_prefs) {
  bson_error_t error{};
  bson_t opts = BSON_INITIALIZER;
  // Adds the session's identifier to the options, so that the server runs the command within that
  // session.
  if (session && !mongoc_client_session_append(session, &opts, &error)) {
    bson_destroy(&opts);
    return map_client_error(error);
  }
  bson_t reply;
  // The driver needs a zero-terminated name, which a view does not promise.
  const std::string db(database);
  const bool ok = mongoc_client_command_with_opts(client, db.c_str(), &command, read_prefs, &opts,
                                                  &reply, &error);
  bson_destroy(&opts);
  // The driver fills `reply` on failure too, so it is copied and destroyed on both paths. The heap
  // copy is what a Document can own beyond this function.
  Document answer(bson_copy(&reply));
  bson_destroy(&reply);
  // The server's reply goes along with the driver's error, so that the mapping can use what it
  // says.
  if (!ok) return map_client_error(error, answer.get());
  // A command the driver counts as successful can still carry an error in its reply; check_reply
  // decides, and its error then replaces the answer.
  if (std::optional<core::Error> e = check_reply(*answer)) return std::move(*e);
  return answer;
}

}  // namespace zv::engines::mongodb
