// Opening connections: the profile's address, login and TLS handed to
// Connector/C, one attempt bounded by the connect time-out.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/memory_file.h"
#include "core/redact.h"
#include "engines/mysql/client_internal.h"

// Connector/C calls every function on this list after each read and write of
// every connection, with the bytes that moved; it declares it in no header.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql,
                                                          const unsigned char* buffer,
                                                          size_t length));

namespace zv::engines::mysql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoTls = "The server does not support TLS.";
constexpr std::string_view kNoTlsAction =
    "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.";
// Where verify-ca looks for trust roots when the profile names no CA file.
constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

core::Error no_tls_error() {
  core::Error e;
  e.kind = core::ErrorKind::tls;
  e.message = core::redact_secrets(kNoTls);
  e.action = std::string(kNoTlsAction);
  return e;
}

core::Error connect_timeout_error(const ClientOptions& o) {
  core::Error e;
  e.kind = core::ErrorKind::timeout;
  e.message = core::redact_secrets(
      fmt::format("Timed out connecting to {}:{}.", o.profile_host, o.profile_port));
  e.action = "The server did not answer in time. Try again or raise the timeout.";
  return e;
}

// The sign-in methods a connection without TLS may use: every one the client
// has but the two that send the password as typed (mysql_clear_password and
// dialog), which run only inside TLS.
constexpr const char* kPlainSignIns =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,"
    "auth_gssapi_client,parsec";

constexpr unsigned char kGreetingProtocol = 10;
constexpr unsigned char kErrPacket = 0xff;
constexpr unsigned kCapabilitySsl = 0x800;
// A greeting's flags follow a short version text; a peer that sends more
// than this before them is not taken at its word.
constexpr std::size_t kMaxGreetingLook = 4096;

enum class GreetingTls : std::uint8_t { unknown, offered, absent, not_a_greeting };

// Whether the server's greeting (the first packet, header included) offers
// TLS; unknown until the capability flags have arrived.
GreetingTls greeting_tls(std::string_view in) {
  if (in.size() < 5) return GreetingTls::unknown;
  const std::size_t length = static_cast<unsigned char>(in[0]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8 |
                             static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 16;
  if (length == 0) return GreetingTls::not_a_greeting;
  const std::string_view body = in.substr(4, length);
  const auto first = static_cast<unsigned char>(body[0]);
  // An error packet or another protocol: the client refuses it on its own.
  if (first == kErrPacket || first != kGreetingProtocol) return GreetingTls::not_a_greeting;
  const std::size_t nul = body.find('\0', 1);
  // The version text, the connection id (4), the first scramble (8) and a filler (1).
  const std::size_t caps = nul == std::string_view::npos ? nul : nul + 1 + 4 + 8 + 1;
  if (caps == std::string_view::npos || caps + 2 > body.size()) {
    return in.size() - 4 >= length ? GreetingTls::not_a_greeting : GreetingTls::unknown;
  }
  const unsigned flags = static_cast<unsigned char>(body[caps]) |
                         static_cast<unsigned>(static_cast<unsigned char>(body[caps + 1])) << 8;
  return (flags & kCapabilitySsl) != 0 ? GreetingTls::offered : GreetingTls::absent;
}

// The look at the greeting of the connection being opened on this thread.
// Connector/C answers the greeting inside the same call that reads it, so the
// look happens in its read hook, before the answer is written: a greeting
// without TLS where TLS is asked for shuts the socket, and the answer (the
// user name, and for some sign-in methods the password) is never sent.
struct GreetingLook {
  MYSQL* mysql = nullptr;
  std::string seen;
  bool decided = false;
  bool refused = false;
};
thread_local GreetingLook* t_look = nullptr;

void on_client_io(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length) {
  GreetingLook* look = t_look;
  if (look == nullptr || look->decided || mode != 0 || mysql != look->mysql) return;
  // The length is the read's result: -1 (as a size) when it failed.
  const auto n = static_cast<std::ptrdiff_t>(length);
  if (n <= 0 || buffer == nullptr) return;
  look->seen.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  GreetingTls tls = greeting_tls(look->seen);
  if (tls == GreetingTls::unknown && look->seen.size() > kMaxGreetingLook)
    tls = GreetingTls::absent;
  switch (tls) {
    case GreetingTls::unknown:
      return;
    case GreetingTls::absent:
      look->refused = true;
      ::shutdown(static_cast<int>(mysql_get_socket(mysql)), SHUT_RDWR);
      break;
    case GreetingTls::offered:
    case GreetingTls::not_a_greeting:
      break;
  }
  look->decided = true;
  look->seen.clear();
}

void watch_greetings() {
  static std::once_flag once;
  std::call_once(once, [] { ma_pvio_register_callback(1, on_client_io); });
}

// Sets the look for the calls of one connection attempt on this thread.
class LookScope {
 public:
  explicit LookScope(GreetingLook* look) { t_look = look; }
  ~LookScope() { t_look = nullptr; }
  LookScope(const LookScope&) = delete;
  LookScope& operator=(const LookScope&) = delete;
};

// TLS by SSL mode. Connector/C verifies the chain whenever it is given trust
// roots, so prefer and require get none (any certificate is taken), and only
// verify-full asks for the host name check.
void apply_tls(MYSQL* m, const ClientOptions& o) {
  using core::SslMode;
  if (o.ssl_mode == SslMode::disable) return;
  const my_bool yes = 1;
  const bool verify = o.ssl_mode == SslMode::verify_ca || o.ssl_mode == SslMode::verify_full;
  if (verify) {
    if (o.tls_files.ca_file) {
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, o.tls_files.ca_file->c_str());
    } else {
      mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, kSystemCaFolder);
    }
  }
  if (o.tls_files.client_cert_file) {
    mysql_optionsv(m, MYSQL_OPT_SSL_CERT, o.tls_files.client_cert_file->c_str());
    const std::string& key = o.tls_files.client_key_file ? *o.tls_files.client_key_file
                                                         : *o.tls_files.client_cert_file;
    mysql_optionsv(m, MYSQL_OPT_SSL_KEY, key.c_str());
  }
  // Asks for TLS. A greeting without it is refused before it is answered
  // (GreetingLook); prefer then tries again without TLS.
  if (o.ssl_mode == SslMode::prefer) {
    mysql_optionsv(m, MYSQL_OPT_SSL_CIPHER, "DEFAULT");
  } else {
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    if (const std::string* key = throwaway_public_key())
      mysql_optionsv(m, MYSQL_SERVER_PUBLIC_KEY, key->c_str());
  }
  const my_bool check_name = o.ssl_mode == SslMode::verify_full ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &check_name);
}

void apply_keepalive(MYSQL* m, std::uint32_t secs) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return;
  const int on = secs > 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (secs > 0) {
    const int idle = static_cast<int>(secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
}

}  // namespace

// A public key made for this process alone and thrown away with it. Where
// TLS is required, a server reached without it that asks for an RSA password
// exchange gets the password sealed with this key, which it cannot open, so
// the sign-in fails instead of handing the password to whoever answered. The
// client reads the key from a path; it is a memory file, so that no copy of
// it stays in the temporary folder after the process.
const std::string* throwaway_public_key() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) return;
    BIO* pem = BIO_new(BIO_s_mem());
    if (pem != nullptr && PEM_write_bio_PUBKEY(pem, key) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(pem, &data);
      if (size > 0) {
        // Open for the life of the process: the path names this descriptor.
        core::UniqueFd file = core::memory_file(
            "zv-mysql-throwaway.pem", std::string_view(data, static_cast<std::size_t>(size)));
        path = core::descriptor_path(file.get());
        if (!path.empty()) (void)file.release();
      }
    }
    BIO_free(pem);
    EVP_PKEY_free(key);
  });
  return path.empty() ? nullptr : &path;
}

std::string_view flavour_name(Flavour f) {
  switch (f) {
    case Flavour::mariadb: return "MariaDB";
    case Flavour::singlestore: return "SingleStore";
    case Flavour::mysql: break;
  }
  return "MySQL";
}

Flavour detect_server_flavour(std::string_view version, std::optional<std::string_view> comment) {
  if (comment) {
    const std::string c = lower_ascii(*comment);
    if (c.find("singlestore") != std::string::npos || c.find("memsql") != std::string::npos)
      return Flavour::singlestore;
  }
  if (lower_ascii(version).find("mariadb") != std::string::npos) return Flavour::mariadb;
  return Flavour::mysql;
}

std::string server_version(Flavour f, std::string_view version) {
  return fmt::format("{} {}", flavour_name(f), version.substr(0, version.find('-')));
}

ClientOptions client_options(const core::ConnectionRequest& request, core::SslMode mode,
                             bool found_rows, std::vector<std::string> init) {
  const core::ConnConfig& p = *request.profile;
  ClientOptions o;
  o.dial = core::connect_endpoint(core::Endpoint{p.host, p.port}, request.tunnel);
  o.profile_host = p.host;
  o.profile_port = p.port;
  o.user = p.username;
  if (request.token) {
    o.password = *request.token;
  } else if (!request.password.empty()) {
    o.password = request.password;
  }
  if (!p.database.empty()) o.database = p.database;
  o.ssl_mode = mode;
  o.tls_files = p.tls_files;
  o.tunnel = request.tunnel.has_value();
  o.keepalive_secs = p.options.keepalive_secs;
  o.found_rows = found_rows;
  o.init = std::move(init);
  o.connect_timeout_secs = std::clamp<std::uint32_t>(p.connect_timeout_secs, 1, 300);
  return o;
}

MysqlFailure failure_of(MYSQL* m) {
  return failure_from_client(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

MysqlFailure failure_of(MYSQL_STMT* s) {
  return failure_from_client(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

namespace {

core::Error closed_while_opening() {
  return core::Error::network("The connection was closed while it was being opened.");
}

// One attempt at `o.ssl_mode`. `no_tls` is set when the server's greeting
// offered no TLS where the mode asks for it; nothing was sent to it then.
core::Result<MysqlHandle> attempt(const ClientOptions& o, std::optional<std::string_view> secret,
                                  bool* no_tls) {
  MysqlHandle m(mysql_init(nullptr));
  if (!m) return core::Error::internal("the MySQL client could not allocate a connection");
  const my_bool no = 0;
  const unsigned timeout = o.connect_timeout_secs;
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const unsigned no_infile = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_optionsv(m.get(), MYSQL_ENABLE_CLEARTEXT_PLUGIN, &no);
  // Without TLS the password is never sent as typed, whatever sign-in
  // method the server asks for. With TLS asked for, the attempt goes on only
  // once the server has offered it, so every method runs inside TLS.
  if (o.ssl_mode == core::SslMode::disable)
    mysql_optionsv(m.get(), MARIADB_OPT_RESTRICTED_AUTH, kPlainSignIns);
  mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, 0);
  // The client takes host `localhost` as "the default Unix socket" and drops
  // the port, which reaches whatever server owns that socket with this
  // profile's password. A profile names a host and port only, so always TCP.
  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
  for (const std::string& s : o.init) mysql_optionsv(m.get(), MYSQL_INIT_COMMAND, s.c_str());
  apply_tls(m.get(), o);

  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (o.found_rows) flags |= CLIENT_FOUND_ROWS;
  const auto deadline = Clock::now() + std::chrono::seconds(o.connect_timeout_secs);

  GreetingLook look;
  look.mysql = m.get();
  look.decided = o.ssl_mode == core::SslMode::disable;
  MYSQL* ret = nullptr;
  int status = 0;
  {
    LookScope scope(&look);
    status = mysql_real_connect_start(&ret, m.get(), o.dial.host.c_str(), o.user.c_str(),
                                      o.password ? o.password->c_str() : nullptr,
                                      o.database ? o.database->c_str() : nullptr, o.dial.port,
                                      nullptr, flags);
  }
  while (status != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return connect_timeout_error(o);
    int wait_ms = static_cast<int>(left.count());
    bool client_timer = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const int lib_ms = static_cast<int>(mysql_get_timeout_value_ms(m.get()));
      if (lib_ms < wait_ms) {
        wait_ms = lib_ms;
        client_timer = true;
      }
    }
    pollfd pfd{};
    pfd.fd = static_cast<int>(mysql_get_socket(m.get()));
    if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
    if (o.openings && !o.openings->enter(pfd.fd)) return closed_while_opening();
    const int r = ::poll(&pfd, 1, wait_ms);
    if (o.openings) o.openings->leave(pfd.fd);
    int ready = 0;
    if (r == 0) {
      if (!client_timer) return connect_timeout_error(o);
      ready = MYSQL_WAIT_TIMEOUT;
    } else if (r > 0) {
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (pfd.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    LookScope scope(&look);
    status = mysql_real_connect_cont(&ret, m.get(), ready);
  }
  if (look.refused) {
    *no_tls = true;
    return no_tls_error();
  }
  if (ret == nullptr) {
    const MysqlFailure f = failure_of(m.get());
    if (f.code == 2026 && f.text.find("does not support") != std::string::npos) {
      *no_tls = true;
      return no_tls_error();
    }
    return map_mysql_error(f, secret);
  }
  // A mode above disable never runs in plain, whatever the client decided.
  if (o.ssl_mode != core::SslMode::disable && mysql_get_ssl_cipher(m.get()) == nullptr) {
    *no_tls = true;
    return no_tls_error();
  }
  apply_keepalive(m.get(), o.keepalive_secs);
  return m;
}

}  // namespace

core::Result<MysqlHandle> open_connection(const ClientOptions& o,
                                          std::optional<std::string_view> secret) {
  // The client has no separate name to check the certificate against, so
  // through a tunnel it would check the loopback address: refuse rather than
  // drop the check.
  if (o.tunnel && o.ssl_mode == core::SslMode::verify_full) {
    core::Error e;
    e.kind = core::ErrorKind::tls;
    e.message =
        "SSL mode verify-full cannot check the server's name through an SSH tunnel on this engine.";
    e.action = "Choose SSL mode verify-ca to check the certificate through the tunnel.";
    return e;
  }
  watch_greetings();
  bool no_tls = false;
  auto first = attempt(o, secret, &no_tls);
  if (first || !no_tls || o.ssl_mode != core::SslMode::prefer) return first;
  // prefer against a server without TLS: once more in plain, with a time-out
  // of its own.
  ClientOptions plain = o;
  plain.ssl_mode = core::SslMode::disable;
  return attempt(plain, secret, &no_tls);
}

}  // namespace zv::engines::mysql
