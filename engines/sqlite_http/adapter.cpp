/*
 * Opens SQLite sessions over HTTP for two services, libSQL and Cloudflare D1. Both connect paths
 * check the profile, build an endpoint and a transport, and meet in open_session, which probes the
 * server before a session exists. D1 has an extra step: its URL needs a database ID, so a plain
 * name is first looked up in the account's list. The adapter keeps no state but its kind, which
 * picks the path.
 */
#include "engines/sqlite_http/adapter.h"

#include <fmt/format.h>
#include <cctype>
#include <chrono>

#include "core/profile/conn_config.h"
#include "core/profile/validate.h"
#include "core/text.h"
#include "engines/sqlite_http/d1.h"
#include "engines/sqlite_http/endpoint.h"
#include "engines/sqlite_http/libsql_transport.h"
#include "engines/sqlite_http/session.h"

namespace zv::engines::sqlite_http {
namespace {

using Clock = std::chrono::steady_clock;

// The returned view points into the argument's characters, so the caller must keep those alive or
// copy the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Probe {
  std::string version;
  std::uint64_t latency_ms = 0;
};

/// The server's SQLite version; a server that refuses the version function
/// still connects when it answers SELECT 1.
core::Result<Probe> version_probe(SqliteTransport& transport, std::string_view label,
                                  std::uint32_t connect_timeout_secs) {
  const auto start = Clock::now();
  const Timeout limit =
      connect_timeout_secs == 0 ? Timeout() : Timeout(std::chrono::seconds(connect_timeout_secs));
  Probe p;
  p.version = std::string(label);
  auto r = transport.probe(limit, "SELECT sqlite_version()");
  // Only a permission error leads to the second probe; an error of another kind is returned as it
  // is. After the fallback the label stands alone as the version.
  if (!r && r.error().kind == core::ErrorKind::permission) {
    ZV_TRY(transport.probe(limit, "SELECT 1"));
  } else {
    ZV_TRY(r);
    if (!r->rows.empty() && !r->rows[0].empty()) {
      if (auto v = sqlite::sqlite_value_text(r->rows[0][0].view())) {
        p.version = fmt::format("{} (SQLite {})", label, *v);
      }
    }
  }
  // The latency spans both probes when the fallback ran.
  const auto end = Clock::now();
  p.latency_ms =
      end < start ? 0
                  : static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  return p;
}

// Takes over the transport: it is closed here if the probe fails, and otherwise passes to the
// session. The database is given as main, SQLite's name for its primary schema, even when the D1
// database has another name.
core::Result<std::shared_ptr<HttpSqliteSession>> open_session(
    const core::ConnectionRequest& request, const HttpEndpoint& endpoint,
    std::shared_ptr<SqliteTransport> transport, std::string_view label) {
  const core::ConnConfig& profile = *request.profile;
  auto probe = version_probe(*transport, label, profile.connect_timeout_secs);
  if (!probe) {
    transport->close();
    return probe.error();
  }
  core::ServerInfo info;
  info.engine = profile.engine;
  info.version = probe->version;
  info.latency_ms = probe->latency_ms;
  info.tls = endpoint.tls;
  info.user = profile.username;
  info.database = "main";
  info.read_only = profile.read_only;
  return std::make_shared<HttpSqliteSession>(std::move(info), std::move(transport));
}

// An absent property reads as an empty string, which leaves the check to the code that uses the
// ID.
std::string account_id_of(const core::ConnConfig& profile) {
  const auto it = profile.properties.find("account_id");
  return it == profile.properties.end() ? std::string() : it->second;
}

// Shared by connecting and listing, so both send the API token under the same forced verification.
core::Result<HttpEndpoint> d1_endpoint(const core::ConnectionRequest& request) {
  EndpointOptions options;
  options.force_verification = true;
  return build_http_endpoint(request, options);
}

core::Result<std::shared_ptr<HttpSqliteSession>> libsql_connect(
    const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  ZV_ASSIGN_OR_RETURN(HttpEndpoint endpoint, build_http_endpoint(request));
  auto transport = std::make_shared<LibsqlTransport>(endpoint);
  return open_session(request, endpoint, std::move(transport), "libSQL");
}

// Checks the token and builds the account URL before a request is sent. A database given as an ID
// is used directly, in lower case; a name costs a listing call and is matched exactly, case
// included.
core::Result<std::shared_ptr<HttpSqliteSession>> d1_connect(
    const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  const core::ConnConfig& profile = *request.profile;
  ZV_TRY(core::validate_conn_config(profile));
  if (trim(request.password).empty()) {
    core::Error e = core::Error::auth("Enter a Cloudflare API token.");
    e.action = "Create one in the Cloudflare dashboard with the D1 Edit (or Read) permission.";
    return e;
  }
  ZV_ASSIGN_OR_RETURN(HttpEndpoint endpoint, d1_endpoint(request));
  const std::string account = account_id_of(profile);
  ZV_ASSIGN_OR_RETURN(const std::string account_url, d1_account_url(endpoint, account));
  const std::string wanted(trim(profile.database));
  std::string id;
  if (looks_like_uuid(wanted)) {
    id = ascii_lower(wanted);
  } else {
    // Zero means a 30 s limit here. The factor is 64 bits wide because seconds times 1000 can pass
    // 32 bits: 5,000,000 s is 5,000,000,000 ms.
    const auto limit = profile.connect_timeout_secs == 0
                           ? std::chrono::milliseconds(30'000)
                           : std::chrono::milliseconds(profile.connect_timeout_secs * 1000ULL);
    auto listed = d1_list_databases(endpoint, account, wanted, limit);
    ZV_TRY(listed);
    for (const auto& d : *listed) {
      if (d.name == wanted && !d.uuid.empty()) {
        id = d.uuid;
        break;
      }
    }
    // Covers both a name that was not listed, where id is still empty, and a listed ID of the
    // wrong shape, which must not become part of the URL.
    if (!looks_like_uuid(id)) {
      core::Error e = core::Error::not_found(
          fmt::format("The account has no D1 database named {}.", core::message_excerpt(wanted)));
      e.action = "Load the list of databases, or enter the database ID.";
      return e;
    }
  }
  auto transport = std::make_shared<D1Transport>(endpoint, fmt::format("{}/{}", account_url, id));
  return open_session(request, endpoint, std::move(transport), "Cloudflare D1");
}

// Any kind other than d1 takes the libSQL path. No session is kept here, so each test or connect
// opens a new one.
class HttpSqliteAdapter final : public core::Adapter {
 public:
  explicit HttpSqliteAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }

  // The session is described, then closed; a failure to close changes nothing.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(auto session, open(request));
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(auto session, open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

  core::Result<std::vector<std::string>> list_databases(
      const core::ConnectionRequest& request) override {
    // Listing goes through a D1 account, so other kinds fall back to the base class's answer.
    if (kind_ != core::EngineKind::d1) return core::Adapter::list_databases(request);
    if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
    ZV_ASSIGN_OR_RETURN(HttpEndpoint endpoint, d1_endpoint(request));
    ZV_ASSIGN_OR_RETURN(auto listed,
                        d1_list_databases(endpoint, account_id_of(*request.profile), std::nullopt));
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (auto& d : listed) names.push_back(std::move(d.name));
    return names;
  }

 private:
  core::Result<std::shared_ptr<HttpSqliteSession>> open(const core::ConnectionRequest& request) {
    return kind_ == core::EngineKind::d1 ? d1_connect(request) : libsql_connect(request);
  }

  core::EngineKind kind_;
};

}  // namespace

// Checks the shape alone, not the version digits. A match walks 8+1+4+1+4+1+4+1+12 = 36
// characters, and the final comparison refuses anything after them. The bound is tested before
// each read, so short text is simply refused.
bool looks_like_uuid(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      // isxdigit needs a value in the unsigned char range; a negative char would be undefined
      // behaviour.
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
    }
  }
  return at == text.size();
}

std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind) {
  return std::make_shared<HttpSqliteAdapter>(kind);
}

}  // namespace zv::engines::sqlite_http
