#include "core/profile/validate.h"

#include <fmt/format.h>

#include "core/profile/text.h"
#include "core/profile/whatwg_url.h"
#include "core/text.h"

namespace zv::core {
using namespace ptext;
namespace {

constexpr std::size_t kMaxPropertyKey = 64;
constexpr std::size_t kMaxPropertyValue = 512;
constexpr std::uint32_t kMaxConnectTimeoutSecs = 300;
constexpr std::size_t kMaxUserOrDatabase = 128;
constexpr std::size_t kMaxJumpHosts = 4;
constexpr std::uint32_t kMaxKeepaliveSecs = 7200;
constexpr std::uint32_t kMaxConnectRetries = 10;
constexpr std::uint32_t kMaxIdleTimeoutMins = 1440;
constexpr std::uint32_t kMaxPoolSize = 32;
constexpr std::size_t kMaxPlainField = 256;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxRegion = 32;

constexpr std::string_view kTimeoutMessage = "Connect timeout must be between 1 and 300 seconds.";
constexpr std::string_view kBigQueryAuth =
    "BigQuery signs in with a service account key or the Google Cloud CLI.";
constexpr std::string_view kEndpointMessage =
    "The endpoint is a base URL such as http://localhost:9050.";
constexpr std::string_view kRegionMessage = "Enter an AWS region such as eu-west-1.";

Error refuse(std::string_view message) { return Error::invalid_input(message); }

bool timeout_ok(std::uint32_t t) { return t >= 1 && t <= kMaxConnectTimeoutSecs; }

// Texts that reach a command line as arguments (cloud CLIs, engine tools)
// must not read as options there.
bool starts_with_dash(std::string_view s) { return trim_unicode(s).starts_with('-'); }

std::optional<std::string_view> property(const ConnConfig& c, std::string_view key) {
  auto it = c.properties.find(std::string(key));
  if (it == c.properties.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view trimmed_property(const ConnConfig& c, std::string_view key) {
  auto p = property(c, key);
  return p ? trim_unicode(*p) : std::string_view();
}

bool is_property_key(std::string_view k) {
  return !k.empty() && k.size() <= kMaxPropertyKey && is_plain_name(k, kMaxPropertyKey, "_");
}

Status check_local_file(const ConnConfig& c) {
  if (!timeout_ok(c.connect_timeout_secs)) return refuse(kTimeoutMessage);
  const std::string_view db = trim_unicode(c.database);
  if (db.empty()) return refuse("Choose a database file, or enter :memory: for a temporary database.");
  if (db != ":memory:") ZV_TRY(check_file_path_field(db, "The database file"));
  if (c.ssh) return refuse("A local database file cannot use an SSH tunnel.");
  return ok();
}

Status check_bigquery(const ConnConfig& c) {
  const std::string_view project = trim_unicode(c.database);
  if (!is_plain_name(project, 128, "-.:_") || project.starts_with('-')) {
    return refuse("Enter the Google Cloud project ID, e.g. my-project-123.");
  }
  const std::string_view dataset = trimmed_property(c, "dataset");
  if (!dataset.empty() && !is_plain_name(dataset, 1024, "_")) {
    return refuse("A dataset name has letters, digits and underscores only.");
  }
  const std::string_view location = trimmed_property(c, "location");
  if (!location.empty() && (!is_plain_name(location, 64, "-") || location.starts_with('-'))) {
    return refuse("Enter a BigQuery location such as US, EU or europe-west1.");
  }
  bool has_endpoint = false;
  const std::string_view endpoint = trimmed_property(c, "endpoint");
  if (!endpoint.empty()) {
    ZV_TRY(check_token_endpoint(endpoint));
    has_endpoint = true;
  }
  using M = AuthMethod::Method;
  const std::string_view key_file = trimmed_property(c, "key_file");
  if (!key_file.empty()) {
    ZV_TRY(check_file_path_field(key_file, "The key file"));
    if (c.auth.method != M::password && c.auth.method != M::gcp_iam) return refuse(kBigQueryAuth);
  } else if (c.auth.method == M::aws_iam || c.auth.method == M::azure_ad) {
    return refuse(kBigQueryAuth);
  } else if (c.auth.method == M::password && !has_endpoint) {
    return refuse("Choose a service account key file, or sign in with the Google Cloud CLI.");
  }
  if (c.ssh) return refuse("BigQuery is reached over HTTPS; SSH tunnels are not used.");
  if (!timeout_ok(c.connect_timeout_secs)) return refuse(kTimeoutMessage);
  return check_conn_options(c.options);
}

Status check_dynamodb(const ConnConfig& c) {
  std::string_view region = trimmed_property(c, "region");
  bool has_region = !region.empty();
  if (!has_region && c.auth.method == AuthMethod::Method::aws_iam) {
    region = c.auth.region;
    has_region = true;
  }
  bool region_ok = has_region && region.size() <= kMaxRegion && !region.starts_with('-');
  for (char ch : region) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) region_ok = false;
  }
  if (!region_ok) return refuse(kRegionMessage);
  if (!trim_unicode(c.host).empty()) {
    ZV_TRY(check_plain_field(c.host, "Endpoint"));
    if (starts_with_dash(c.host)) return refuse("Endpoint cannot start with a hyphen (-).");
  }
  if (c.auth.method == AuthMethod::Method::password && trim_unicode(c.username).empty()) {
    return refuse("Enter an access key ID, or use an AWS CLI profile.");
  }
  return ok();
}

bool username_optional(EngineKind e) {
  switch (e) {
    case EngineKind::redis: case EngineKind::valkey: case EngineKind::dragonfly:
    case EngineKind::mongodb: case EngineKind::dynamodb: case EngineKind::cassandra:
    case EngineKind::scylladb: case EngineKind::elasticsearch: case EngineKind::libsql:
    case EngineKind::d1:
      return true;
    default:
      return false;
  }
}

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_plain_name(std::string_view text, std::size_t max_len, std::string_view extra) {
  if (text.empty() || text.size() > max_len) return false;
  for (char ch : text) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && extra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

bool is_aws_name(std::string_view text) { return is_plain_name(text, 64, "-._"); }

std::optional<std::uint32_t> redis_database_index(const ConnConfig& config) {
  std::string_view db = trim_unicode(config.database);
  if (db.empty()) return 0;
  if (db.front() == '+') db.remove_prefix(1);
  if (db.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : db) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Status check_plain_field(std::string_view text, std::string_view label) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return refuse(fmt::format("{} is required.", label));
  bool bad = t.size() >= kMaxPlainField;
  std::size_t i = 0;
  while (!bad && i < t.size()) {
    const char32_t c = next_code_point(t, i);
    bad = is_unicode_space(c) || is_control_code_point(c) || c == '/';
  }
  if (bad) return refuse(fmt::format("{} contains characters that are not allowed.", label));
  return ok();
}

Status check_file_path_field(std::string_view path, std::string_view label) {
  if (path.size() > kMaxPath || has_control(path) || !path.starts_with('/')) {
    return refuse(fmt::format("{} must be chosen with the file dialog (absolute paths).", label));
  }
  return ok();
}

Status check_token_endpoint(std::string_view url) {
  auto u = parse_absolute_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty() ||
      !u->username.empty() || !u->password.empty()) {
    return refuse(kEndpointMessage);
  }
  if (u->scheme == "http" && !is_loopback_host(*u->host)) {
    return refuse("The endpoint must use https; plain http is only allowed to localhost.");
  }
  return ok();
}

Status check_conn_options(const ConnOptions& o) {
  if (o.keepalive_secs > kMaxKeepaliveSecs) return refuse("Keepalive must be at most 7200 seconds.");
  if (o.connect_retries > kMaxConnectRetries) return refuse("At most 10 connect retries are allowed.");
  if (o.idle_timeout_mins > kMaxIdleTimeoutMins) {
    return refuse("Idle timeout must be at most 1440 minutes.");
  }
  if (o.pool_size == 0 || o.pool_size > kMaxPoolSize) return refuse("Pool size must be between 1 and 32.");
  return ok();
}

Status check_ssh_tunnel(const SshTunnel& t) {
  if (t.jumps.size() > kMaxJumpHosts) {
    return refuse(fmt::format("At most {} jump hosts are supported.", kMaxJumpHosts));
  }
  for (const SshHop* hop : t.hops()) {
    ZV_TRY(check_plain_field(hop->host, "SSH host"));
    if (starts_with_dash(hop->host)) return refuse("SSH host cannot start with a hyphen (-).");
    if (hop->port == 0) return refuse("SSH port must be between 1 and 65535.");
    if (trim_unicode(hop->username).empty() || hop->username.size() > kMaxUserOrDatabase ||
        has_control(hop->username)) {
      return refuse("Each SSH host needs a username of at most 128 characters.");
    }
    if (starts_with_dash(hop->username)) {
      return refuse("An SSH username cannot start with a hyphen (-).");
    }
    if (hop->auth.method == SshAuth::Method::private_key) {
      ZV_TRY(check_file_path_field(hop->auth.path, "SSH key files"));
    }
  }
  return ok();
}

Status check_certificate_paths(const TlsFiles& f) {
  for (const auto* p : {&f.ca_file, &f.client_cert_file, &f.client_key_file}) {
    if (*p) ZV_TRY(check_file_path_field(**p, "Certificate files"));
  }
  if (f.client_key_file && !f.client_cert_file) {
    return refuse("Choose the client certificate for this key.");
  }
  return ok();
}

Status validate_conn_config(const ConnConfig& c) {
  // 1. Properties, in key order.
  for (const auto& [k, v] : c.properties) {
    if (!is_property_key(k) || v.size() > kMaxPropertyValue || has_control(v)) {
      return refuse(fmt::format("The setting `{}` is not valid.", message_excerpt(k)));
    }
  }
  // 2. The engine's own block; local files and BigQuery end here.
  switch (c.engine) {
    case EngineKind::sqlite:
    case EngineKind::duckdb:
      return check_local_file(c);
    case EngineKind::bigquery:
      return check_bigquery(c);
    case EngineKind::dynamodb:
      ZV_TRY(check_dynamodb(c));
      break;
    default:
      ZV_TRY(check_plain_field(c.host, "Host"));
      if (starts_with_dash(c.host)) return refuse("Host cannot start with a hyphen (-).");
      break;
  }
  // 3. Cloudflare D1.
  if (c.engine == EngineKind::d1) {
    if (!is_hex32(trimmed_property(c, "account_id"))) {
      return refuse("Enter the Cloudflare account ID (32 hexadecimal characters).");
    }
    if (trim_unicode(c.database).empty()) {
      return refuse("Enter the D1 database ID or name, or load the list with your API token.");
    }
    if (c.ssh) return refuse("Cloudflare D1 is reached through the Cloudflare API, not an SSH tunnel.");
  }
  // 4-9. Address, user, database and timeout.
  if (c.port == 0) return refuse("Port must be between 1 and 65535.");
  if (!username_optional(c.engine) && trim_unicode(c.username).empty()) {
    return refuse("Username is required.");
  }
  if (c.username.size() > kMaxUserOrDatabase || c.database.size() > kMaxUserOrDatabase) {
    return refuse("Username and database must be at most 128 characters.");
  }
  if (has_control_char(c.username, c.database)) {
    return refuse("Username and database cannot contain control characters.");
  }
  if (starts_with_dash(c.username)) return refuse("Username cannot start with a hyphen (-).");
  if (!timeout_ok(c.connect_timeout_secs)) return refuse(kTimeoutMessage);
  if ((c.engine == EngineKind::redis || c.engine == EngineKind::valkey ||
       c.engine == EngineKind::dragonfly) &&
      !redis_database_index(c)) {
    return refuse("The database is a number such as 0.");
  }
  // 10-11. Files and tunnel.
  ZV_TRY(check_certificate_paths(c.tls_files));
  if (c.ssh) ZV_TRY(check_ssh_tunnel(*c.ssh));
  // 12-14. Sign-in method.
  using M = AuthMethod::Method;
  if (c.auth.method == M::aws_iam) {
    if (!is_aws_name(c.auth.region) || (c.auth.profile && !is_aws_name(*c.auth.profile))) {
      return refuse("Enter an AWS region such as eu-west-1 (and an optional profile name).");
    }
    if (c.auth.region.starts_with('-') || (c.auth.profile && c.auth.profile->starts_with('-'))) {
      return refuse("The AWS region and profile name cannot start with a hyphen (-).");
    }
  }
  if ((c.engine == EngineKind::redshift || c.engine == EngineKind::greenplum) &&
      c.auth.method != M::password) {
    return refuse(fmt::format("{} connects with a user name and password.", display_name(c.engine)));
  }
  if (c.engine != EngineKind::dynamodb && c.auth.method != M::password &&
      c.ssl_mode == SslMode::disable) {
    return refuse("Cloud IAM authentication requires TLS. Choose an SSL mode other than disable.");
  }
  // 15. Options.
  return check_conn_options(c.options);
}

}  // namespace zv::core
