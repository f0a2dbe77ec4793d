/*
 * Turns a connection request into a logged-on Oracle session. The profile's fields are checked and
 * joined into a connect string first, so a bad field ends the attempt before the client is asked
 * to connect. A session is handed out only once its NLS statement has run; the metadata set-up is
 * a separate call that reports nothing back. The TLS mode and the CA file's folder are used twice:
 * to build the string and, after a failed connect, to explain the error.
 */
#include "engines/oracle/connect.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/text.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/locator.h"

namespace zv::engines::oracle {

namespace {

namespace fs = std::filesystem;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name or an IPv4 or IPv6 address: letters, digits, ".", "-", ":" and
// "%" (an IPv6 zone), nothing that Easy Connect reads as syntax.
bool is_host(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!is_alnum(c) && c != '.' && c != '-' && c != ':' && c != '%' && c != '_') return false;
  return true;
}

bool is_service(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alnum(c) && c != '_' && c != '.' && c != '$' && c != '#' && c != '-') return false;
  return true;
}

bool is_wallet_folder(std::string_view f) {
  return f.find_first_of("?&\"()=") == std::string_view::npos;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The folder is the CA path without its last part: "/etc/ssl/ca.pem" gives "/etc/ssl". No CA file
// gives nullopt, which leaves wallet_location out of the string.
std::optional<std::string> wallet_folder(const core::ConnConfig& p) {
  if (!p.tls_files.ca_file) return std::nullopt;
  const fs::path ca(*p.tls_files.ca_file);
  if (!ca.has_parent_path() && ca.filename() == ca) return std::string();
  return ca.parent_path().string();
}

// Both disable and prefer connect over plain tcp, with no TLS attempt first; every other mode uses
// tcps.
bool uses_tls(core::SslMode m) { return m != core::SslMode::disable && m != core::SslMode::prefer; }

// The wallet the client reads from the CA file's folder.
bool holds_wallet(const std::string& folder) {
  // The error_code overloads do not throw, so a folder that cannot be read counts as holding no
  // wallet.
  std::error_code ec;
  return fs::exists(fs::path(folder) / "cwallet.sso", ec) ||
         fs::exists(fs::path(folder) / "ewallet.p12", ec);
}

}  // namespace

core::Result<std::string> easy_connect_string(const core::ConnectionRequest& request) {
  const core::ConnConfig& p = *request.profile;
  // A view into the profile's own string, so the request must outlive it.
  const std::string_view service = trim_blank(p.database);
  if (service.empty())
    return std::unexpected(
        core::Error::invalid_input("Enter the service name (for example FREEPDB1 or ORCLPDB1)."));
  if (!is_service(service))
    return std::unexpected(core::Error::invalid_input(
        fmt::format("The service name {} may hold only letters, digits and _ . $ # -.",
                    core::message_excerpt(service))));
  if (!is_host(p.host))
    return std::unexpected(core::Error::invalid_input(
        fmt::format("The host {} is not a host name or address.", core::message_excerpt(p.host))));
  const bool tls = uses_tls(p.ssl_mode);
  // Without TLS the folder stays unset, so its characters are not checked and cannot fail a plain
  // connection.
  const auto wallet = tls ? wallet_folder(p) : std::nullopt;
  if (wallet && !is_wallet_folder(*wallet))
    return std::unexpected(core::Error::invalid_input(
        fmt::format("The folder of the CA file {} may not hold ? & \" ( ) or =.",
                    core::message_excerpt(*wallet))));

  const core::DialTarget dial =
      core::connect_endpoint(core::Endpoint{p.host, p.port}, request.tunnel);
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 1521
  // becomes "[::1]:1521".
  const std::string host =
      dial.host.find(':') != std::string::npos ? "[" + dial.host + "]" : dial.host;
  std::string params = fmt::format("connect_timeout={}&retry_count=0", p.connect_timeout_secs);
  // expire_time counts minutes, so the seconds are divided and rounded down, but not below 1: 150
  // gives 2 and 30 gives 1. Zero leaves the parameter out.
  if (p.options.keepalive_secs != 0)
    params +=
        fmt::format("&expire_time={}", std::max<std::uint32_t>(p.options.keepalive_secs / 60, 1));
  if (tls) {
    params += fmt::format("&ssl_server_dn_match={}",
                          p.ssl_mode == core::SslMode::verify_full ? "true" : "false");
    // Through a tunnel the address dialled need not be the server's own name, so the expected
    // certificate name is taken from the profile's host.
    if (request.tunnel) params += fmt::format("&ssl_server_cert_dn=\"CN={}\"", p.host);
    if (wallet) params += "&wallet_location=" + *wallet;
  }
  return fmt::format("{}://{}:{}/{}?{}", tls ? "tcps" : "tcp", host, dial.port, service, params);
}

core::Result<std::unique_ptr<Connection>> open_connection(Client& client,
                                                          const core::ConnectionRequest& request) {
  auto connect_string = easy_connect_string(request);
  if (!connect_string) return std::unexpected(connect_string.error());
  const core::ConnConfig& p = *request.profile;
  auto conn = client.connect({p.username, request.password, *connect_string});
  if (!conn) {
    core::Error e = map_oracle_error(conn.error(), request.password);
    if (uses_tls(p.ssl_mode)) {
      // A missing wallet is not an error by itself; it only adds a hint to a connect that has
      // already failed.
      if (auto wallet = wallet_folder(p); wallet && !holds_wallet(*wallet))
        e.message += fmt::format(
            " The folder {} of the CA file holds no Oracle wallet (cwallet.sso or ewallet.p12).",
            core::message_excerpt(*wallet));
    }
    return std::unexpected(std::move(e));
  }
  auto setup = (*conn)->prepare(kNlsSetup, {});
  // A failed prepare and a failed execute end up in one status. It keeps its own copy of the
  // error, which is still readable after the statement is dropped below.
  DbStatus ran = setup ? (*setup)->execute() : DbStatus(std::unexpected(setup.error()));
  setup = std::unexpected(DbError{});  // the statement goes before its connection
  if (!ran) {
    (*conn)->close();
    return std::unexpected(map_oracle_error(ran.error(), request.password));
  }
  return std::move(*conn);
}

core::Result<std::unique_ptr<Connection>> open_connection(const core::ConnectionRequest& request) {
  auto client = ensure_client_library();
  if (!client) return std::unexpected(client.error());
  return open_connection(**client, request);
}

void prepare_pooled_session(Connection& conn) {
  // The statement is local and is destroyed on return, before the caller can close the connection.
  auto block = conn.prepare(kMetadataSetup, {});
  if (block) (void)(*block)->execute();
}

}  // namespace zv::engines::oracle
