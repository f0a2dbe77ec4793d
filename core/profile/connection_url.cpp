/*
 * Turns a pasted connection URL into a validated ConnConfig, a suggested name and, kept apart from
 * the config, the password. `parse_connection_url` trims the text and picks one of three routes by
 * scheme: MongoDB text is split by hand, DuckDB and SQLite text is treated as a file path, and the
 * rest goes through the absolute-URL parser and the scheme table. Each route starts from
 * `connection_config_default`, overwrites what the URL decides, and validates before the config is
 * moved into the result. Percent-decoding happens after splitting, so an escaped separator cannot
 * move a boundary between host, user, password and query pairs.
 */
#include "core/profile/connection_url.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/profile/text.h"
#include "core/profile/validate.h"
#include "core/profile/whatwg_url.h"
#include "core/text.h"

namespace zv::core {
using namespace ptext;
namespace {

constexpr std::uint16_t kMongoPort = 27017;
constexpr std::uint16_t kNeo4jBoltPort = 7687;
constexpr std::uint16_t kNeo4jHttpPort = 7474;
constexpr std::uint16_t kNeo4jHttpsPort = 7473;
constexpr std::uint16_t kLibsqlPlainPort = 8080;

// `tls` is only the starting value for the scheme; a `tls`, `secure` or `encrypt` query parameter
// can still turn it either way.
struct SchemeEntry {
  std::string_view scheme;
  EngineKind engine;
  bool tls;
};

// Several schemes may share an engine and differ in TLS alone, as `redis` and `rediss` do. The
// `+ssc` suffix is looked at again in `parse_general`, where it also sets the trust flag. MongoDB,
// DuckDB and SQLite are absent because `parse_connection_url` routes them elsewhere first.
constexpr SchemeEntry kSchemes[] = {
    {"postgres", EngineKind::postgres, true},       {"postgresql", EngineKind::postgres, true},
    {"mysql", EngineKind::mysql, true},             {"mariadb", EngineKind::mariadb, true},
    {"sqlserver", EngineKind::sqlserver, true},     {"mssql", EngineKind::sqlserver, true},
    {"oracle", EngineKind::oracle, true},           {"cockroach", EngineKind::cockroachdb, true},
    {"cockroachdb", EngineKind::cockroachdb, true}, {"redshift", EngineKind::redshift, true},
    {"greenplum", EngineKind::greenplum, true},     {"cloudberry", EngineKind::greenplum, true},
    {"clickhouse", EngineKind::clickhouse, true},   {"snowflake", EngineKind::snowflake, true},
    {"vertica", EngineKind::vertica, true},         {"redis", EngineKind::redis, false},
    {"rediss", EngineKind::redis, true},            {"valkey", EngineKind::valkey, false},
    {"valkeys", EngineKind::valkey, true},          {"dragonfly", EngineKind::dragonfly, false},
    {"dragonflys", EngineKind::dragonfly, true},    {"neo4j", EngineKind::neo4j, false},
    {"bolt", EngineKind::neo4j, false},             {"neo4j+s", EngineKind::neo4j, true},
    {"bolt+s", EngineKind::neo4j, true},            {"neo4j+ssc", EngineKind::neo4j, true},
    {"bolt+ssc", EngineKind::neo4j, true},          {"libsql", EngineKind::libsql, true},
};

// Plus signs become spaces before the escapes are decoded; the other way round, a literal plus
// sent as `%2B` would be lost. So `a+b%2Bc` gives `a b+c`.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return decode_url_component(plus);
}

// Returns the pairs in URL order with repeats kept, so callers that assign in a loop let the last
// one win. Empty pieces are skipped and a name without `=` gets an empty value: `a=1&&b` gives (a,
// 1) and (b, empty). Only the first `=` splits, so `k=x=y` has the value `x=y`.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= q.size()) {
    std::size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view piece = q.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    // After the last piece this is `q.size() + 1`, which ends the loop; an empty query passes
    // through once and yields nothing.
    start = amp + 1;
  }
  return out;
}

// Whatever is not listed counts as false, including the empty value of a bare `?tls`. `general`
// admits two more words, used by `parse_general` but not for MongoDB.
bool is_true(std::string_view v, bool general) {
  if (ascii_iequals(v, "1") || ascii_iequals(v, "yes") || ascii_iequals(v, "true")) return true;
  return general && (ascii_iequals(v, "strict") || ascii_iequals(v, "mandatory"));
}

// Accepts one leading plus sign, then decimal digits only; no digits, a stray character or a value
// above 4294967295 gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit accumulator stays small and cannot wrap however
    // long the input is.
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives `db@host`, or the host alone when no database is named.
std::string suggestion(std::string_view database, std::string_view host) {
  return database.empty() ? std::string(host) : fmt::format("{}@{}", database, host);
}

// Makes an empty password the same as none, so the result never carries an empty secret.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Splits by hand because the authority may list several hosts, such as `a:1,b:2`, which a single
// host and port cannot express. `text` begins after the scheme. The query is cut off first and
// then the path, so a slash inside a query value cannot be taken for the start of the database
// name.
Result<ParsedConnectionUrl> parse_mongodb(std::string_view text, bool srv) {
  std::string_view rest = text;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  std::string_view path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    path = rest.substr(s + 1);
    authority = rest.substr(0, s);
  }
  std::string_view hosts = authority;
  std::string_view user;
  std::optional<std::string_view> password;
  // The last `@` ends the user info and the first `:` within it ends the user name, so a password
  // may contain either character unescaped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    hosts = authority.substr(at + 1);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      password = info.substr(colon + 1);
    } else {
      user = info;
    }
  }
  if (hosts.empty()) return Error::invalid_input("The URL has no host.");

  std::string host(hosts);
  std::uint16_t port = kMongoPort;
  // A host list stays whole, ports included, and `port` keeps the default. For a single host the
  // tail after the last colon is a port only if it is all digits: `[::1]` ends in `1]` and so
  // remains a host, while `[::1]:27018` is split.
  if (hosts.find(',') == std::string_view::npos) {
    if (auto colon = hosts.rfind(':'); colon != std::string_view::npos) {
      const std::string_view tail = hosts.substr(colon + 1);
      if (tail.empty()) return Error::invalid_input("The port is not valid.");
      if (all_digits(tail)) {
        auto v = parse_u32(tail);
        if (!v || *v > 65535) return Error::invalid_input("The port is not valid.");
        port = static_cast<std::uint16_t>(*v);
        host = std::string(hosts.substr(0, colon));
      }
    }
  }

  ConnConfig c = connection_config_default();
  c.engine = EngineKind::mongodb;
  c.host = host;
  c.port = port;
  // Plain `mongodb` starts without TLS and the `srv` form with full verification; the query pairs
  // below then adjust this one at a time, in the order written.
  c.ssl_mode = srv ? SslMode::verify_full : SslMode::disable;
  c.connect_timeout_secs = kDefaultConnectTimeoutSecs;
  if (srv) c.properties["srv"] = "true";
  for (auto& [name, value] : split_query(query)) {
    // Option names are compared in lower case here, unlike in `parse_general`, and are stored
    // under the snake_case property names.
    const std::string key = ascii_lower(name);
    if (key == "tls" || key == "ssl") {
      if (is_true(value, false)) {
        // An earlier option that accepts any certificate has already chosen `require`; a later
        // `tls=true` must not raise that back to full verification.
        if (c.ssl_mode != SslMode::require) c.ssl_mode = SslMode::verify_full;
      } else {
        c.ssl_mode = SslMode::disable;
      }
    } else if (key == "tlsinsecure" || key == "tlsallowinvalidcertificates") {
      if (is_true(value, false)) c.ssl_mode = SslMode::require;
    } else if (key == "authsource") {
      c.properties["auth_source"] = value;
    } else if (key == "replicaset") {
      c.properties["replica_set"] = value;
    } else if (key == "authmechanism") {
      c.properties["auth_mechanism"] = value;
    } else if (key == "readpreference") {
      c.properties["read_preference"] = value;
    } else if (key == "directconnection") {
      c.properties["direct_connection"] = value;
    } else if (key == "connecttimeoutms") {
      auto ms = parse_u32(value);
      if (!ms) return Error::invalid_input("connectTimeoutMS must be a number.");
      // Rounds up to whole seconds, so 1500 ms becomes 2. The sum is done in 64 bits because
      // adding 999 to a value near the 32-bit limit would wrap. Zero is lifted to 1 on the next
      // line.
      const std::uint32_t secs = static_cast<std::uint32_t>((std::uint64_t{*ms} + 999) / 1000);
      c.connect_timeout_secs = secs == 0 ? 1 : secs;
    }
  }
  c.database = decode_url_component(path);
  c.username = decode_url_component(user);
  ZV_TRY(validate_conn_config(c));

  ParsedConnectionUrl out;
  // With a host list only the first entry goes into the name, its port included: `a:1,b:2`
  // suggests `db@a:1`.
  const std::string first_host = host.substr(0, host.find(','));
  out.name_suggestion = suggestion(c.database, first_host);
  if (password) out.password = non_empty(decode_url_component(*password));
  out.config = std::move(c);
  return out;
}

// Everything after `://` is the path, question marks included, so no query options are read. The
// default profile's localhost and 5432 must be cleared, as a file has neither host nor port.
Result<ParsedConnectionUrl> parse_local_file(EngineKind engine, std::string_view after) {
  ConnConfig c = connection_config_default();
  c.engine = engine;
  c.database = decode_url_component(after);
  c.host.clear();
  c.port = 0;
  c.username.clear();
  c.ssl_mode = SslMode::verify_full;
  c.connect_timeout_secs = kDefaultConnectTimeoutSecs;
  ZV_TRY(validate_conn_config(c));
  ParsedConnectionUrl out;
  // Both slash styles count, so `/data/app.db` and `C:\data\app.db` each suggest `app.db`.
  const std::size_t sep = c.database.find_last_of("/\\");
  out.name_suggestion = sep == std::string::npos ? c.database : c.database.substr(sep + 1);
  out.config = std::move(c);
  return out;
}

// Collects the TLS switches from scheme and query first and settles SSL mode and port only after
// the loop. Because of that the order of the query parameters does not matter, except that the
// last of a repeated one wins.
Result<ParsedConnectionUrl> parse_general(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return Error::invalid_input("This is not a valid connection URL.");
  const SchemeEntry* entry = nullptr;
  for (const SchemeEntry& e : kSchemes) {
    if (e.scheme == url->scheme) entry = &e;
  }
  if (!entry) {
    return Error::unsupported(
        fmt::format("Unsupported URL scheme `{}`.", message_excerpt(url->scheme)));
  }
  // "postgres:///db" has an empty host; both it and "postgres:db" have none to reach.
  if (!url->host || url->host->empty()) return Error::invalid_input("The URL has no host.");
  std::string host = *url->host;
  // An IPv6 host loses its URL brackets: `[::1]` is stored as `::1`.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::optional<std::uint16_t> port = url->port;
  const EngineKind engine = entry->engine;

  // All leading slashes go, so `//db` and `/db` name the same database.
  std::string_view raw_path = url->path;
  while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  std::string database = decode_url_component(raw_path);
  std::map<std::string, std::string> props;
  const bool redis_family =
      engine == EngineKind::redis || engine == EngineKind::valkey || engine == EngineKind::dragonfly;
  if (redis_family && database.empty()) database = "0";
  if (engine == EngineKind::snowflake) {
    // A Snowflake path may carry a schema: `/DB/SC` gives database `DB` and property `schema` =
    // `SC`, while a trailing slash alone adds no property. The path is already decoded here, so an
    // escaped slash splits it too.
    if (auto slash = database.find('/'); slash != std::string::npos) {
      std::string schema = database.substr(slash + 1);
      database.resize(slash);
      if (!schema.empty()) props["schema"] = std::move(schema);
    }
  }
  const std::string username = decode_url_component(url->username);

  bool tls = entry->tls;
  // For the `+ssc` schemes trust starts switched on; a `trustServerCertificate` parameter can
  // still override it.
  const bool trust_any = url->scheme.ends_with("+ssc");
  bool trust_flag = trust_any;
  // `mode` holds what an sslmode parameter asks for and stays apart from `tls`, because the two
  // are weighed against each other only after the loop.
  SslMode mode = SslMode::verify_full;
  std::uint32_t timeout = kDefaultConnectTimeoutSecs;
  TlsFiles files;
  std::optional<std::string> auth_token;
  // Names are matched case-sensitively, and names not listed are ignored. Values arrive already
  // decoded, so they must not be decoded a second time.
  for (auto& [name, value] : split_query(url->query.value_or(""))) {
    if (name == "tls" || name == "secure" || name == "encrypt") {
      tls = is_true(value, true);
    } else if (name == "sslmode" || name == "ssl-mode" || name == "ssl_mode") {
      auto m = ssl_mode_from_alias(value);
      if (!m) return unknown_sslmode_error(value);
      mode = *m;
    } else if (name == "sslrootcert" || name == "ssl-ca") {
      files.ca_file = value;
    } else if (name == "sslcert" || name == "ssl-cert") {
      files.client_cert_file = value;
    } else if (name == "sslkey" || name == "ssl-key") {
      files.client_key_file = value;
    } else if (name == "trustServerCertificate" || name == "trustservercertificate") {
      trust_flag = is_true(value, true);
    } else if (name == "connect_timeout") {
      auto t = parse_u32(value);
      if (!t) return Error::invalid_input("connect_timeout must be a number.");
      timeout = *t;
    } else if (name == "authToken") {
      auth_token = value;
    } else if (name == "role" || name == "account" || name == "warehouse") {
      props[name] = value;
    }
  }

  // True when the port is absent or the Bolt default. Only then is it swapped for a Neo4j HTTP
  // port; any other explicit port is kept. It is computed before `port` is changed below.
  const bool bolt_port = !port || *port == kNeo4jBoltPort;
  SslMode ssl = mode;
  if (tls && trust_flag) {
    ssl = SslMode::require;
    if (engine == EngineKind::neo4j && bolt_port) port = kNeo4jHttpsPort;
  } else if (tls) {
    if (engine == EngineKind::neo4j && bolt_port) {
      port = mode != SslMode::disable ? kNeo4jHttpsPort : kNeo4jHttpPort;
    } else if (engine == EngineKind::libsql && !port && mode == SslMode::disable) {
      port = kLibsqlPlainPort;
    }
  } else {
    ssl = SslMode::disable;
    if (engine == EngineKind::libsql && !port) port = kLibsqlPlainPort;
    if (engine == EngineKind::neo4j && bolt_port) port = kNeo4jHttpPort;
  }
  // Comes after the TLS rules, which need to see whether the URL left the port out; filling the
  // default earlier would hide that from the Neo4j and libSQL cases.
  if (!port) port = engine_descriptor(engine).default_port;

  ConnConfig c = connection_config_default();
  c.engine = engine;
  c.host = host;
  // An engine without a default port ends with 0, which then goes to validation like any other
  // value.
  c.port = port.value_or(0);
  c.database = database;
  c.username = username;
  c.ssl_mode = ssl;
  c.connect_timeout_secs = timeout;
  c.tls_files = files;
  c.properties = std::move(props);
  ZV_TRY(validate_conn_config(c));

  ParsedConnectionUrl out;
  out.name_suggestion = suggestion(c.database, c.host);
  // An `authToken` parameter replaces the URL's password even when it is empty, in which case no
  // password is returned. The token was decoded by `split_query`; the password is still in its
  // escaped form and is decoded here.
  out.password = auth_token ? non_empty(*auth_token) : non_empty(decode_url_component(url->password));
  out.config = std::move(c);
  return out;
}

}  // namespace

// Decodes `%XX` in either letter case and leaves a malformed or cut-off escape as it stands: `50%`
// and `%zz` come back unchanged. A plus sign is not touched; `form_decode` handles that for
// queries.
std::string decode_url_component(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `i + 2` must itself be a valid index, so an escape at the very end, as in `a%41`, still
    // decodes.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // Runs on the complete byte string, since one character may span several escapes: `%C3%A9` is a
  // single `é` and would break if converted byte by byte.
  return utf8_lossy(bytes);
}

Error unknown_sslmode_error(std::string_view value) {
  return Error::invalid_input(fmt::format("Unknown sslmode `{}`.", message_excerpt(value)));
}

// The MongoDB and file schemes must be taken out before `parse_general`, which insists on a single
// host and knows none of them. The offsets 10 and 14 are the lengths of the two MongoDB prefixes.
Result<ParsedConnectionUrl> parse_connection_url(std::string_view input) {
  const std::string_view text = trim_unicode(input);
  if (text.starts_with("mongodb://")) return parse_mongodb(text.substr(10), false);
  if (text.starts_with("mongodb+srv://")) return parse_mongodb(text.substr(14), true);
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    // Lower-cased for the comparison only; the path after the separator keeps its case.
    const std::string scheme = ascii_lower(text.substr(0, sep));
    if (scheme == "duckdb") return parse_local_file(EngineKind::duckdb, text.substr(sep + 3));
    if (scheme == "sqlite" || scheme == "sqlite3") {
      return parse_local_file(EngineKind::sqlite, text.substr(sep + 3));
    }
  }
  return parse_general(text);
}

}  // namespace zv::core
