// FreeTDS db-lib: the process-wide handlers and configuration file, one
// connection attempt, requests and the reading of results.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/memory_file.h"
#include "engines/sqlserver/client_internal.h"

namespace zv::engines::sqlserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionSettings =
    "SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET ANSI_PADDING ON; "
    "SET ANSI_WARNINGS ON; SET CONCAT_NULL_YIELDS_NULL ON; SET ARITHABORT ON";

// The connection being opened on this thread: FreeTDS calls the handlers
// before dbopen returns the handle that would carry it.
thread_local ConnState* t_opening = nullptr;

ConnState* state_of(DBPROCESS* proc) {
  if (proc != nullptr) {
    if (BYTE* u = dbgetuserdata(proc)) return reinterpret_cast<ConnState*>(u);
  }
  return t_opening;
}

bool has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

int msg_handler(DBPROCESS* proc, DBINT number, int state, int severity, char* text,
                char* /*server*/, char* procedure, int line) {
  ConnState* st = state_of(proc);
  if (st == nullptr) return 0;
  if (severity > 10) {
    if (!st->failure) {
      TdsFailure f;
      f.source = TdsFailure::Source::server;
      f.number = number;
      f.state = state;
      f.severity = severity;
      f.text = text ? text : "";
      f.procedure = procedure ? procedure : "";
      f.line = line;
      st->failure = std::move(f);
    }
    return 0;
  }
  // Database, language and character set changes are not news to the user.
  if (number == 5701 || number == 5703 || number == 5704) return 0;
  st->notices.emplace_back(text ? text : "");
  return 0;
}

// Answers INT_CANCEL always: the other answers can end the process.
int err_handler(DBPROCESS* proc, int /*severity*/, int dberr, int oserr, char* dberrstr,
                char* oserrstr) {
  ConnState* st = state_of(proc);
  if (st == nullptr || dberr == SYBESMSG) return INT_CANCEL;
  if (st->failure && st->failure->source == TdsFailure::Source::server) return INT_CANCEL;
  if (st->failure) return INT_CANCEL;
  TdsFailure f;
  f.os_error = oserr;
  f.text = dberrstr ? dberrstr : "";
  if (oserr != 0 && oserrstr != nullptr && *oserrstr != '\0')
    f.text += fmt::format(" ({})", oserrstr);
  const bool tls_text = has(f.text, "TLS") || has(f.text, "SSL") || has(f.text, "certificate") ||
                        has(f.text, "ncrypt");
  if (dberr == SYBETIME || oserr == ETIMEDOUT) {
    f.source = TdsFailure::Source::io;
    f.timed_out = true;
  } else if (tls_text) {
    f.source = TdsFailure::Source::tls;
  } else if (dberr == SYBEREAD || dberr == SYBEWRIT || dberr == SYBESEOF || dberr == SYBECONN ||
             dberr == SYBESOCK || dberr == SYBEFCON || dberr == SYBEUHST) {
    f.source = TdsFailure::Source::io;
  } else {
    f.source = TdsFailure::Source::other;
  }
  st->failure = std::move(f);
  return INT_CANCEL;
}

int check_interrupt(void* proc) {
  ConnState* st = state_of(static_cast<DBPROCESS*>(proc));
  return st && st->interrupt && st->interrupt() ? TRUE : FALSE;
}
int handle_interrupt(void* /*proc*/) { return INT_CANCEL; }

// The private configuration file: FreeTDS takes encryption, CA file and the
// host check only from there. One section per distinct set of settings. It
// is a memory file, so that none is left in the temporary folder after the
// process; each new text is a new memory file put in the old one's place
// in one step, so a reader never sees half of it.
class ConfigFile {
 public:
  bool ready() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  void init() {
    core::UniqueFd first = core::memory_file(kName, "");
    const std::string path = core::descriptor_path(first.get());
    if (path.empty()) return;
    // Open for the life of the process: FreeTDS opens it by this path at each sign-in.
    fd_ = first.release();
    path_ = path;
  }

  /// The section name for `body`, added to the file when new. FreeTDS sends
  /// the section's name as the login's server name, so the host itself is
  /// the name while its first settings hold; other settings for the same
  /// host get a name of their own. Sections never change once written.
  std::string section(const std::string& host, const std::string& body) {
    std::lock_guard lock(mu_);
    std::string name = host;
    auto it = sections_.find(name);
    if (name.empty() || name.find_first_of("[]\n") != std::string::npos ||
        (it != sections_.end() && it->second != body))
      name = fmt::format("zv{:016x}", std::hash<std::string>{}(body));
    if (sections_.emplace(name, body).second) write();
    return name;
  }

 private:
  static constexpr const char* kName = "zv-freetds.conf";

  void write() {
    std::string text;
    for (const auto& [name, body] : sections_) text += fmt::format("[{}]\n{}", name, body);
    core::UniqueFd next = core::memory_file(kName, text);
    // A reader that opened the old text keeps it whole; the next one gets the new.
    if (next.get() >= 0) ::dup3(next.get(), fd_, O_CLOEXEC);
  }

  std::mutex mu_;
  std::map<std::string, std::string> sections_;  // guarded by mu_
  std::string path_;
  int fd_ = -1;
};

ConfigFile& config_file() {
  static ConfigFile file;
  return file;
}

std::once_flag g_init;
std::once_flag g_client_cert_warning;

core::Error timeout_error(const TdsSettings& s) {
  return make_error(core::ErrorKind::timeout,
                    fmt::format("Timed out connecting to {}:{}.", s.profile_host, s.profile_port));
}

core::Error unreachable(const TdsSettings& s, std::string_view why, bool timed_out) {
  return make_error(timed_out ? core::ErrorKind::timeout : core::ErrorKind::network,
                    fmt::format("Could not reach {}:{}: {}", s.profile_host, s.profile_port, why));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

bool same_endpoint(const sockaddr_storage& a, const addrinfo* list) {
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family != a.ss_family) continue;
    if (a.ss_family == AF_INET) {
      const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
      const auto* y = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      if (x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr) return true;
    } else if (a.ss_family == AF_INET6) {
      const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
      const auto* y = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      if (x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0)
        return true;
    }
  }
  return false;
}

// The inodes of the process's sockets, by descriptor.
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:")) continue;
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end != nullptr && *end == '\0') out.emplace(static_cast<int>(fd), target);
  }
  return out;
}

// FreeTDS bounds each read of the sign-in by the connect time-out, never the
// whole of it, so a server that drips a byte at a time holds dbopen for ever.
// At the deadline this shuts down the sockets opened since it started that
// lead to the dialled server, which ends dbopen with a read failure. Sign-ins
// to one server take turns (see SignInTurn), so the sockets found are this
// sign-in's.
class SignInWatchdog {
 public:
  SignInWatchdog(const addrinfo* addresses, Clock::time_point deadline)
      : addresses_(addresses), before_(open_sockets()) {
    thread_ = std::thread([this, deadline] { run(deadline); });
  }
  ~SignInWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SignInWatchdog(const SignInWatchdog&) = delete;
  SignInWatchdog& operator=(const SignInWatchdog&) = delete;

  /// Ends the watch; call as soon as dbopen returns, before its sockets may be reused.
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
    // Holding the lock keeps dbopen from returning (and closing its socket)
    // while the descriptors are looked at.
    for (const auto& [fd, inode] : open_sockets()) {
      const auto old = before_.find(fd);
      if (old != before_.end() && old->second == inode) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (!same_endpoint(peer, addresses_)) continue;
      ::shutdown(fd, SHUT_RDWR);
      fired_ = true;
    }
  }

  const addrinfo* addresses_;
  const std::map<int, std::string> before_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // Guarded by mu_.
  bool fired_ = false;  // Guarded by mu_.
  std::thread thread_;
};

// One sign-in at a time per dialled server, so that a watchdog touches only
// its own sockets; waiting for the turn counts against the connect time-out.
class SignInTurn {
 public:
  SignInTurn(const std::string& endpoint, Clock::time_point deadline) {
    static std::mutex registry_mu;
    static std::map<std::string, std::shared_ptr<std::timed_mutex>> registry;
    {
      std::lock_guard lock(registry_mu);
      auto& m = registry[endpoint];
      if (!m) m = std::make_shared<std::timed_mutex>();
      mu_ = m;
    }
    held_ = mu_->try_lock_until(deadline);
  }
  ~SignInTurn() {
    if (held_) mu_->unlock();
  }
  SignInTurn(const SignInTurn&) = delete;
  SignInTurn& operator=(const SignInTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::timed_mutex> mu_;
  bool held_ = false;
};

std::pair<std::string, std::uint16_t> endpoint_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &x->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(x->sin6_port)};
  }
  const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
  ::inet_ntop(AF_INET, &x->sin_addr, buf, sizeof buf);
  return {buf, ntohs(x->sin_port)};
}

// TDS type bytes that db-lib's header leaves out; its type codes are these bytes.
constexpr int kVariant = 0x62, kGuid = 0x24, kBigVarBinary = 0xA5, kBigVarChar = 0xA7,
              kBigBinary = 0xAD, kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF, kXml = 0xF1,
              kUdt = 0xF0;

// Bytes of a DBNUMERIC after its sign byte, by precision.
constexpr int kNumericBytes[39] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                   7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                   12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};

// Days from 0001-01-01 to 1900-01-01, where db-lib's day counts start.
constexpr std::int64_t kDays1900 = 693595;

// db-lib 1.3 reports the converted type only (its DBCOL2 server type stays
// empty), so the TDS type byte is rebuilt from it: SQL Server describes a
// nullable integer, float, money, datetime or bit column with the N type
// and a NOT NULL one with the fixed type, and every character type arrives
// as one type (shown as nvarchar), every long text as one (ntext).
int wire_type(int converted, bool nullable) {
  switch (converted) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
      return nullable ? SYBINTN : converted;
    case SYBREAL:
    case SYBFLT8:
      return nullable ? SYBFLTN : converted;
    case SYBMONEY:
    case SYBMONEY4:
      return nullable ? SYBMONEYN : converted;
    case SYBDATETIME:
    case SYBDATETIME4:
      return nullable ? SYBDATETIMN : converted;
    case SYBBIT:
      return nullable ? SYBBITN : converted;
    case SYBCHAR:
    case SYBVARCHAR:
      return kNVarChar;
    case SYBTEXT:
    case SYBNTEXT:
      return SYBNTEXT;
    case SYBBINARY:
    case SYBVARBINARY:
      return kBigVarBinary;
    default:
      return converted;
  }
}

}  // namespace

TdsSettings::~TdsSettings() {
  volatile char* p = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

void ensure_client_library() {
  std::call_once(g_init, [] {
    dbinit();
    dberrhandle(err_handler);
    dbmsghandle(msg_handler);
    config_file().init();
    if (config_file().ready()) dbsetifile(const_cast<char*>(config_file().path().c_str()));
  });
}

std::string config_section(const TdsSettings& s) {
  using core::SslMode;
  const bool verify = s.ssl_mode == SslMode::verify_ca || s.ssl_mode == SslMode::verify_full;
  std::string body =
      fmt::format("\thost = {}\n\tport = {}\n\ttds version = 7.4\n", s.dial_host, s.dial_port);
  // FreeTDS asks for TLS with "require" for every mode above disable: a server
  // without TLS is then refused, so prefer never falls back to plain.
  body += s.ssl_mode == SslMode::disable ? "\tencryption = off\n" : "\tencryption = require\n";
  if (verify) {
    body += fmt::format("\tca file = {}\n", s.ca_file ? *s.ca_file : std::string("system"));
    body += "\tcheck certificate hostname = yes\n";
  } else {
    body += "\tcheck certificate hostname = no\n";
  }
  body += fmt::format("\tconnect timeout = {}\n", s.connect_timeout_secs);
  return body;
}

TdsConnection::TdsConnection(DbprocHandle proc, std::unique_ptr<ConnState> state,
                             std::string secret)
    : state_(std::move(state)), proc_(std::move(proc)), secret_(std::move(secret)) {}

TdsConnection::~TdsConnection() {
  // The socket goes with db-lib's process; the hold on it only after.
  proc_.reset();
  if (cut_) cut_->release();
  volatile char* p = secret_.data();
  for (std::size_t i = 0; i < secret_.size(); ++i) p[i] = 0;
}

std::optional<std::string_view> TdsConnection::secret() const {
  if (secret_.empty()) return std::nullopt;
  return std::string_view(secret_);
}

core::Result<std::unique_ptr<TdsConnection>> TdsConnection::open(
    const TdsSettings& s, std::optional<std::string_view> secret) {
  using core::SslMode;
  ensure_client_library();
  if (!config_file().ready())
    return core::Error::internal("the TDS client could not write its settings file");
  const bool verify = s.ssl_mode == SslMode::verify_ca || s.ssl_mode == SslMode::verify_full;
  // FreeTDS checks the certificate against the name it dials, which through a
  // tunnel is the loopback address: refuse rather than drop the check.
  if (verify && s.tunnel) {
    core::Error e =
        make_error(core::ErrorKind::tls,
                   "SSL mode verify-ca or verify-full cannot check the server's name through an "
                   "SSH tunnel on SQL Server.");
    e.action =
        "Choose SSL mode require to encrypt through the tunnel without checking the certificate.";
    return e;
  }
  if (s.client_certificate && s.ssl_mode != SslMode::disable) {
    std::call_once(g_client_cert_warning, [] {
      spdlog::warn(
          "SQL Server connections cannot present a client certificate; connecting without one");
    });
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(s.connect_timeout_secs);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(s.dial_port);
  if (::getaddrinfo(s.dial_host.c_str(), port_text.c_str(), &hints, &found) != 0 ||
      found == nullptr)
    return unreachable(s, "could not resolve to any address", false);
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  LoginHandle login(dblogin());
  if (!login) return core::Error::internal("the TDS client could not allocate a login");
  DBSETLUSER(login.get(), s.user.c_str());
  DBSETLPWD(login.get(), s.password.c_str());
  DBSETLAPP(login.get(), "Zorvantis");
  DBSETLCHARSET(login.get(), "UTF-8");
  DBSETLVERSION(login.get(), DBVERSION_74);
  if (!s.database.empty()) DBSETLDBNAME(login.get(), s.database.c_str());

  const std::string section = config_file().section(s.profile_host, config_section(s));
  auto state = std::make_unique<ConnState>();
  SignInTurn turn(fmt::format("{}:{}", s.dial_host, s.dial_port), deadline);
  if (!turn.held()) return timeout_error(s);
  bool cut_at_deadline = false;
  DbprocHandle proc;
  {
    SignInWatchdog watchdog(addresses.get(), deadline);
    t_opening = state.get();
    proc.reset(dbopen(login.get(), section.c_str()));
    t_opening = nullptr;
    watchdog.finish();
    cut_at_deadline = watchdog.fired();
  }
  login.reset();
  if (cut_at_deadline) return timeout_error(s);
  if (!proc) {
    const std::optional<TdsFailure> f = state->failure;
    if (f && f->source == TdsFailure::Source::server) return map_server_error(*f, secret);
    if (f && f->source == TdsFailure::Source::tls) return map_server_error(*f, secret);
    // db-lib reports a failed TLS handshake or certificate check only as a
    // failed connection, without a system error behind it.
    if (f && f->source == TdsFailure::Source::io && !f->timed_out && f->os_error == 0 &&
        s.ssl_mode != SslMode::disable && Clock::now() < deadline) {
      TdsFailure tls;
      tls.source = TdsFailure::Source::tls;
      tls.text = "the TLS negotiation or the server certificate check failed";
      return map_server_error(tls, secret);
    }
    if (Clock::now() >= deadline - std::chrono::milliseconds(200) || (f && f->timed_out))
      return timeout_error(s);
    if (f && f->source == TdsFailure::Source::io) return unreachable(s, f->text, false);
    if (f) return map_server_error(*f, secret);
    return make_error(
        core::ErrorKind::network,
        fmt::format("Could not reach {}:{}: the login failed", s.profile_host, s.profile_port));
  }
  dbsetuserdata(proc.get(), reinterpret_cast<BYTE*>(state.get()));
  dbsetinterrupt(proc.get(), check_interrupt, handle_interrupt);

  const int fd = dbiordesc(proc.get());
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // FreeTDS follows a routing redirect by itself: a socket that ends
  // elsewhere than dialled means the server sent us on.
  if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      !same_endpoint(peer, addresses.get())) {
    TdsFailure f;
    f.source = TdsFailure::Source::routing;
    std::tie(f.host, f.port) = endpoint_text(peer);
    return map_server_error(f, secret);
  }
  if (fd >= 0 && s.keepalive_secs > 0) {
    const int on = 1;
    const int idle = static_cast<int>(s.keepalive_secs);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  std::unique_ptr<TdsConnection> conn(new TdsConnection(
      std::move(proc), std::move(state), secret ? std::string(*secret) : std::string()));
  conn->cut_ = core::SocketCut::of(fd);
  ZV_TRY(conn->run_batch(kSessionSettings));
  return conn;
}

bool TdsConnection::ended_before(Clock::time_point until) {
  const int fd = dbiordesc(proc_.get());
  if (fd < 0 || !cut_ || cut_->was_cut()) return false;
  // TDS has no farewell message: the end of the client's stream is it.
  (void)::shutdown(fd, SHUT_WR);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 && cut_->ended_within(left);
}

core::Error TdsConnection::take_failure(std::string_view what) {
  std::optional<TdsFailure> f = std::move(state_->failure);
  state_->failure.reset();
  if (f) return map_server_error(*f, secret());
  TdsFailure other;
  other.text = fmt::format("the TDS client failed to {}", what);
  return map_server_error(other, secret());
}

core::Status TdsConnection::send(std::string_view sql, const core::Params& params,
                                 bool always_rpc) {
  DBPROCESS* p = proc_.get();
  if (dbdead(p)) {
    TdsFailure f;
    f.source = TdsFailure::Source::io;
    f.text = "the connection is closed";
    return map_server_error(f, secret());
  }
  // Whatever the previous request left unread is discarded first.
  if (pending_) dbcancel(p);
  pending_ = true;
  state_->failure.reset();
  state_->notices.clear();
  if (params.empty() && !always_rpc) {
    dbfreebuf(p);
    const std::string text(sql);
    if (dbcmd(p, text.c_str()) == FAIL || dbsqlexec(p) == FAIL || state_->failure)
      return take_failure("send the statement");
    return core::Status{};
  }
  std::string declarations;
  for (std::size_t i = 0; i < params.size(); ++i)
    declarations += fmt::format("{}@P{} nvarchar(max)", i ? ", " : "", i + 1);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < params.size(); ++i) names.push_back(fmt::format("@P{}", i + 1));
  const std::string stmt(sql);
  auto param = [&](const char* name, const std::string* value) {
    BYTE* data = value ? reinterpret_cast<BYTE*>(const_cast<char*>(value->data())) : nullptr;
    const DBINT n = value ? static_cast<DBINT>(value->size()) : 0;
    return dbrpcparam(p, const_cast<char*>(name), 0, kNVarChar, -1, n, data);
  };
  if (dbrpcinit(p, const_cast<char*>("sp_executesql"), 0) == FAIL ||
      param("@stmt", &stmt) == FAIL || (!params.empty() && param("@params", &declarations) == FAIL))
    return take_failure("prepare the statement");
  for (std::size_t i = 0; i < params.size(); ++i)
    if (param(names[i].c_str(), params[i] ? &*params[i] : nullptr) == FAIL)
      return take_failure("bind a parameter");
  if (dbrpcsend(p) == FAIL || dbsqlok(p) == FAIL || state_->failure)
    return take_failure("send the statement");
  return core::Status{};
}

core::Result<bool> TdsConnection::next_result() {
  const RETCODE r = dbresults(proc_.get());
  if (state_->failure) return take_failure("read the answer");
  if (r == NO_MORE_RESULTS) {
    pending_ = false;
    return false;
  }
  if (r == FAIL) return take_failure("read the answer");
  return true;
}

int TdsConnection::column_count() { return dbnumcols(proc_.get()); }

std::vector<TdsColumn> TdsConnection::columns() {
  std::vector<TdsColumn> out;
  const int n = dbnumcols(proc_.get());
  for (int i = 1; i <= n; ++i) {
    DBCOL c{};
    c.SizeOfStruct = sizeof c;
    dbcolinfo(proc_.get(), CI_REGULAR, i, 0, &c);
    out.push_back(TdsColumn{c.Name, wire_type(dbcoltype(proc_.get(), i), c.Null == TRUE)});
  }
  return out;
}

core::Result<bool> TdsConnection::next_row() {
  const STATUS r = dbnextrow(proc_.get());
  if (state_->failure) return take_failure("read a row");
  if (r == NO_MORE_ROWS) return false;
  if (r == FAIL) return take_failure("read a row");
  return true;
}

TdsValue TdsConnection::value(int i) { return read_value(proc_.get(), i + 1, buffer_); }

std::optional<std::uint64_t> TdsConnection::affected() {
  if (dbiscount(proc_.get()) != TRUE) return std::nullopt;
  const DBINT n = DBCOUNT(proc_.get());
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool TdsConnection::discard() {
  pending_ = false;
  return dbcancel(proc_.get()) != FAIL && !dbdead(proc_.get());
}

core::Status TdsConnection::run_batch(std::string_view sql) {
  ZV_TRY(send(sql, {}));
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, next_result());
    if (!more) return core::Status{};
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool row, next_row());
      if (!row) break;
    }
  }
}

TdsValue read_value(DBPROCESS* p, int col, std::string& scratch) {
  BYTE* d = dbdata(p, col);
  const DBINT n = dbdatlen(p, col);
  if (d == nullptr) return std::monostate{};
  const int t = dbcoltype(p, col);
  auto load = [&](auto v) {
    std::memcpy(&v, d, sizeof v);
    return v;
  };
  switch (t) {
    case SYBINT1:
      return static_cast<std::int64_t>(load(std::uint8_t{}));
    case SYBINT2:
      return static_cast<std::int64_t>(load(std::int16_t{}));
    case SYBINT4:
      return static_cast<std::int64_t>(load(std::int32_t{}));
    case SYBINT8:
      return load(std::int64_t{});
    case SYBREAL:
      return load(float{});
    case SYBFLT8:
      return load(double{});
    case SYBBIT:
    case SYBBITN:
      return *d != 0;
    case SYBMONEY: {
      const DBMONEY m = load(DBMONEY{});
      return TdsMoney{static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(m.mnyhigh)) << 32) |
          static_cast<std::uint32_t>(m.mnylow))};
    }
    case SYBMONEY4:
      return TdsMoney{load(DBMONEY4{}).mny4};
    case SYBDATETIME: {
      const DBDATETIME v = load(DBDATETIME{});
      // 1/300 s ticks, shown to the millisecond as the server shows them.
      const std::uint64_t ms = (static_cast<std::uint64_t>(v.dttime) * 10 + 1) / 3;
      return TdsTemporal{TdsTemporal::Kind::datetime, v.dtdays + kDays1900, ms * 1'000'000ULL, 0};
    }
    case SYBDATETIME4: {
      const DBDATETIME4 v = load(DBDATETIME4{});
      return TdsTemporal{TdsTemporal::Kind::smalldatetime, v.days + kDays1900,
                         static_cast<std::uint64_t>(v.minutes) * 60'000'000'000ULL, 0};
    }
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      const DBDATETIMEALL v = load(DBDATETIMEALL{});
      TdsTemporal out;
      out.kind = t == SYBMSDATE        ? TdsTemporal::Kind::date
                 : t == SYBMSTIME      ? TdsTemporal::Kind::time
                 : t == SYBMSDATETIME2 ? TdsTemporal::Kind::datetime2
                                       : TdsTemporal::Kind::datetimeoffset;
      out.days = v.date + kDays1900;
      out.nanos = v.time * 100;
      if (t == SYBMSDATETIMEOFFSET) {
        // The wire carries UTC; the value is shown in its own offset.
        out.offset_minutes = v.offset;
        std::int64_t minutes = static_cast<std::int64_t>(out.nanos / 60'000'000'000ULL) + v.offset;
        const std::uint64_t rest = out.nanos % 60'000'000'000ULL;
        while (minutes < 0) {
          minutes += 1440;
          --out.days;
        }
        while (minutes >= 1440) {
          minutes -= 1440;
          ++out.days;
        }
        out.nanos = static_cast<std::uint64_t>(minutes) * 60'000'000'000ULL + rest;
      }
      return out;
    }
    case SYBDECIMAL:
    case SYBNUMERIC: {
      const DBNUMERIC v = load(DBNUMERIC{});
      const int bytes = v.precision <= 38 ? kNumericBytes[v.precision] : 17;
      __extension__ typedef unsigned __int128 U;
      U mag = 0;
      for (int i = 1; i < bytes && i < 33; ++i) mag = (mag << 8) | v.array[i];
      Int128 value = static_cast<Int128>(mag);
      if (v.array[0] != 0) value = -value;
      return TdsDecimal{value, v.scale};
    }
    case kGuid: {
      TdsGuid g;
      std::uint32_t a = 0;
      std::uint16_t b = 0, c = 0;
      std::memcpy(&a, d, 4);
      std::memcpy(&b, d + 4, 2);
      std::memcpy(&c, d + 6, 2);
      const std::uint8_t head[8] = {
          static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8),  static_cast<std::uint8_t>(a),
          static_cast<std::uint8_t>(b >> 8),  static_cast<std::uint8_t>(b),
          static_cast<std::uint8_t>(c >> 8),  static_cast<std::uint8_t>(c)};
      std::memcpy(g.bytes.data(), head, 8);
      std::memcpy(g.bytes.data() + 8, d + 8, 8);
      return g;
    }
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case kBigChar:
    case kBigVarChar:
    case kNVarChar:
    case kNChar:
    case kXml:
      return TdsText{
          std::string_view(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n))};
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kBigBinary:
    case kBigVarBinary:
    case kUdt:
      return TdsBytes{std::span<const std::uint8_t>(d, static_cast<std::size_t>(n))};
    default: {
      // A conversion db-lib lacks is reported through the error handler;
      // it must not fail the statement, so the slot is put back as it was.
      ConnState* st = state_of(p);
      std::optional<TdsFailure> before = st ? st->failure : std::nullopt;
      scratch.assign(static_cast<std::size_t>(n) * 4 + 128, '\0');
      const DBINT r = dbconvert(p, t, d, n, SYBCHAR, reinterpret_cast<BYTE*>(scratch.data()), -1);
      if (st) st->failure = std::move(before);
      if (r < 0) return TdsUndecoded{t == kVariant ? "sql_variant" : "unknown"};
      scratch.resize(std::strlen(scratch.c_str()));
      return TdsText{scratch};
    }
  }
}

}  // namespace zv::engines::sqlserver
