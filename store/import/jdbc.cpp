/*
 * Reads a connection URL into a JdbcTarget and then merges that into an imported connection.
 * parse_jdbc_url takes the subprotocol off the front and hands the rest to the reader for Oracle,
 * SQL Server or the common form; MongoDB strings and file databases are dealt with on the spot.
 * The readers share parse_url_authority for user, host and port, and the common and SQL Server
 * ones then apply the properties. That order matters: a database or user already found in the
 * URL's body is kept, and a property only fills a gap.
 */
#include "store/import/jdbc.h"

#include <utility>
#include <vector>

#include "core/profile/connection_url.h"
#include "core/profile/text.h"
#include "store/import/engine_names.h"

namespace zv::store::import {
namespace {

std::string lower(std::string_view s) { return core::ptext::ascii_lower(s); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

void parse_url_authority(std::string_view text, JdbcTarget& t) {
  // Only the first host of a comma-separated list is kept: "a:1,b:2" gives host a and port 1.
  text = text.substr(0, text.find(','));
  std::string_view host_part = text;
  // The last '@' separates user from host, so an unescaped '@' in a password does no harm:
  // "u:p@x@h:5" gives user u, host h and port 5. Everything after the first ':' of the user part
  // is the password and is dropped.
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = text.substr(0, at);
    t.username = decode_url_part(user.substr(0, user.find(':')));
    host_part = text.substr(at + 1);
  }
  std::optional<std::string_view> port_text;
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:5432" gives host ::1 and port 5432.
  if (!host_part.empty() && host_part.front() == '[') {
    const std::size_t close = host_part.find(']');
    if (close == std::string_view::npos) {
      t.host = decode_url_part(host_part.substr(1));
    } else {
      t.host = decode_url_part(host_part.substr(1, close - 1));
      if (close + 1 < host_part.size() && host_part[close + 1] == ':') port_text = host_part.substr(close + 2);
    }
  } else if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    t.host = decode_url_part(host_part.substr(0, colon));
    port_text = host_part.substr(colon + 1);
  } else {
    t.host = decode_url_part(host_part);
  }
  if (port_text) {
    // A port that cannot be read is ignored and the host is kept, so "h:abc" still gives host h.
    if (auto p = port_from_text(*port_text)) t.port = p;
  }
}

// Expects lower-case text. Nullopt means the word is neither yes nor no, and the caller then
// leaves the TLS mode alone.
std::optional<bool> truth(std::string_view v) {
  for (std::string_view f : {"0", "no", "off", "false", "disable", "disabled"}) {
    if (v == f) return false;
  }
  for (std::string_view t : {"1", "yes", "true", "strict", "require", "required", "mandatory"}) {
    if (v == t) return true;
  }
  return std::nullopt;
}

void apply_url_properties(std::string_view text, std::string_view separators, JdbcTarget& t) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find_first_of(separators, from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view piece = text.substr(from, to - from);
    from = to + 1;
    const std::size_t eq = piece.find('=');
    // A piece without '=' is skipped, which also covers empty pieces from doubled or trailing
    // separators.
    if (eq == std::string_view::npos) continue;
    apply_url_property(piece.substr(0, eq), piece.substr(eq + 1), t);
  }
}

// Reads [scheme:]//authority/database?properties. False means there is no "//", so the text has no
// address to read.
bool parse_common(std::string_view rest, JdbcTarget& t) {
  const std::size_t slashes = rest.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view scheme = rest.substr(0, slashes);
  while (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  const std::string s = lower(scheme);
  if (s.size() >= 2 && (s == "https" || s.ends_with("+s"))) t.ssl_mode = core::SslMode::require;
  const std::string_view after = rest.substr(slashes + 2);
  // The authority may be followed directly by properties with no path, as in "h:1;a=b", so ';' and
  // '?' end it as well as '/'.
  const std::size_t auth_end = std::min(after.find_first_of(";/?"), after.size());
  parse_url_authority(after.substr(0, auth_end), t);
  std::string_view path = after.substr(auth_end);
  std::string_view props;
  if (const std::size_t cut = path.find_first_of(";?"); cut != std::string_view::npos) {
    props = path.substr(cut + 1);
    path = path.substr(0, cut);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Only the first path segment is the database: "/app/x" gives app.
  t.database = decode_url_part(path.substr(0, path.find('/')));
  apply_url_properties(props, "&;", t);
  return true;
}

// Properties follow the first ';' here. "//srv\inst:1433;databaseName=app" gives host srv, port
// 1433 and database app.
bool parse_sqlserver(std::string_view rest, JdbcTarget& t) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view server = rest, props;
  if (const std::size_t semi = rest.find(';'); semi != std::string_view::npos) {
    server = rest.substr(0, semi);
    props = rest.substr(semi + 1);
  }
  std::string_view database;
  if (const std::size_t slash = server.find('/'); slash != std::string_view::npos) {
    database = server.substr(slash + 1);
    server = server.substr(0, slash);
  }
  std::string_view host = server;
  std::optional<std::string_view> port;
  if (const std::size_t colon = server.find(':'); colon != std::string_view::npos) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  host = host.substr(0, host.find('\\'));  // a named instance is not dialled
  // Host and port are joined again without the instance name, so that the shared reader handles
  // the user, decoding and port check.
  parse_url_authority(port ? std::string(host) + ":" + std::string(*port) : std::string(host), t);
  // A database written after a slash is stored before the properties run, so it wins over
  // databaseName.
  t.database = decode_url_part(database);
  apply_url_properties(props, ";", t);
  return true;
}

// `upper` must be `descriptor` with only its ASCII letters raised, so that both have the same
// length and a position found in one fits the other. The key is searched in `upper` and the value
// cut from the original: "(host=Db1)" is found as "(HOST=" and gives Db1 with its case kept.
std::optional<std::string> descriptor_value(std::string_view descriptor, std::string_view upper, std::string_view key) {
  const std::string needle = "(" + std::string(key) + "=";
  const std::size_t at = upper.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + needle.size();
  const std::size_t close = descriptor.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim(descriptor.substr(from, close - from)));
}

bool parse_oracle(std::string_view rest, JdbcTarget& t) {
  // Whatever stands before the first '@', such as "thin:" or a user and password, is skipped, so
  // the user name stays empty unless the address itself holds one.
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view address = trim(rest.substr(at + 1));
  if (!address.empty() && address.front() == '(') {
    std::string upper(address);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    t.host = descriptor_value(address, upper, "HOST").value_or("");
    if (auto p = descriptor_value(address, upper, "PORT")) t.port = port_from_text(*p);
    // A service name is preferred, and SID is looked at only when there is none.
    if (auto s = descriptor_value(address, upper, "SERVICE_NAME")) {
      t.database = *s;
    } else if (auto sid = descriptor_value(address, upper, "SID")) {
      t.database = *sid;
    }
    if (upper.find("(PROTOCOL=TCPS)") != std::string::npos) t.ssl_mode = core::SslMode::verify_full;
    return true;
  }
  while (address.starts_with("//")) address.remove_prefix(2);
  // The query is cut off and not applied, so properties have no effect on an Oracle target.
  address = address.substr(0, address.find('?'));
  std::string_view host_part = address, service;
  if (const std::size_t slash = address.find('/'); slash != std::string_view::npos) {
    host_part = address.substr(0, slash);
    service = address.substr(slash + 1);
  } else {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = address.find(':', from);
      parts.push_back(address.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    // The form host:port:SID has exactly three parts: "h:1521:ORCL" gives host h, port 1521 and
    // database ORCL. Other counts fall through to the check below.
    if (parts.size() == 3) {
      parse_url_authority(std::string(parts[0]) + ":" + std::string(parts[1]), t);
      t.database = std::string(parts[2]);
      return true;
    }
  }
  // A net service name cannot be resolved here.
  if (host_part.empty() ||
      (host_part.find(':') == std::string_view::npos && host_part.find('.') == std::string_view::npos &&
       host_part != "localhost")) {
    // Returns true with host and database left empty, so the URL still counts as read and its
    // engine name is kept.
    return true;
  }
  parse_url_authority(host_part, t);
  t.database = std::string(service);
  return true;
}

}  // namespace

std::string decode_url_part(std::string_view text) { return core::decode_url_component(text); }

void apply_url_property(std::string_view raw_key, std::string_view raw_value, JdbcTarget& t) {
  const std::string key = lower(trim(raw_key));
  const std::string value = decode_url_part(trim(raw_value));
  const std::string folded = lower(value);
  if (key == "db" || key == "database" || key == "databasename") {
    if (t.database.empty()) t.database = value;
  } else if (key == "user" || key == "username") {
    if (t.username.empty()) t.username = value;
  } else if (key == "ssl" || key == "tls" || key == "usessl" || key == "secure" || key == "encrypt" ||
             key == "requiressl") {
    if (auto b = truth(folded)) {
      // "No" overrides any mode set so far, while "yes" only fills a missing one.
      // "sslmode=verify-full&ssl=true" therefore keeps the stricter mode instead of lowering it to
      // require.
      if (!*b) {
        t.ssl_mode = core::SslMode::disable;
      } else if (!t.ssl_mode) {
        t.ssl_mode = core::SslMode::require;
      }
    }
  } else if (key == "sslmode" || key == "ssl-mode" || key == "ssl_mode") {
    if (auto m = core::ssl_mode_from_alias(value)) t.ssl_mode = m;
  } else if (key == "trustservercertificate") {
    // Trusting the certificate means encryption without checking it, so even a stricter mode
    // becomes require. TLS that was switched off stays off, whichever of the two properties comes
    // first.
    if (truth(folded) == true && t.ssl_mode != core::SslMode::disable) t.ssl_mode = core::SslMode::require;
  } else if ((key == "role" || key == "schema" || key == "warehouse") && t.engine_name == "snowflake") {
    t.properties[key] = value;
  }
}

std::optional<JdbcTarget> parse_jdbc_url(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  JdbcTarget t;
  if (text.starts_with("mongodb://") || text.starts_with("mongodb+srv://")) {
    auto parsed = core::parse_connection_url(text);
    if (!parsed) return std::nullopt;
    // Only the fields named below are taken over, so a password in the parsed configuration is
    // left behind.
    core::ConnConfig& c = parsed->config;
    t.engine_name = "mongodb";
    t.host = std::move(c.host);
    t.database = std::move(c.database);
    t.username = std::move(c.username);
    t.properties = std::move(c.properties);
    t.ssl_mode = c.ssl_mode;
    t.port = c.port;
    return t;
  }
  if (text.size() >= 5 && lower(text.substr(0, 5)) == "jdbc:") text.remove_prefix(5);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Set before a reader runs, because apply_url_property looks at the engine name to decide
  // whether the Snowflake keys count.
  t.engine_name = lower(text.substr(0, colon));
  if (t.engine_name == "ch") t.engine_name = "clickhouse";
  if (t.engine_name == "es") t.engine_name = "elasticsearch";
  std::string_view rest = text.substr(colon + 1);
  const std::string& sub = t.engine_name;
  if (sub == "sqlite" || sub == "duckdb") {
    if (rest.size() >= 5 && rest.starts_with("file:")) rest.remove_prefix(5);
    // The path is used as written, without percent-decoding, and ends at the first '?':
    // "file:/x/a.db?mode=ro" gives /x/a.db.
    t.database = std::string(rest.substr(0, rest.find('?')));
    return t;
  }
  bool read = false;
  if (sub == "oracle") {
    read = parse_oracle(rest, t);
  } else if (sub == "sqlserver") {
    read = parse_sqlserver(rest, t);
  } else if (sub == "jtds") {
    if (rest.size() >= 10 && rest.starts_with("sqlserver:")) rest.remove_prefix(10);
    read = parse_sqlserver(rest, t);
  } else {
    read = parse_common(rest, t);
  }
  if (!read) return std::nullopt;
  return t;
}

// Call this after the connection's own fields are set, since whatever it already holds takes
// precedence over the URL.
void apply_jdbc_target(JdbcTarget target, ImportedConnection& c) {
  if (!c.engine) c.engine = engine_from_name(target.engine_name);
  auto fill = [](std::string& mine, std::string& theirs) {
    // Text made up only of blanks counts as empty and is replaced.
    if (core::ptext::trim_unicode(mine).empty()) mine = std::move(theirs);
  };
  fill(c.host, target.host);
  fill(c.database, target.database);
  fill(c.username, target.username);
  if (!c.port) c.port = target.port;
  if (!c.ssl_mode) c.ssl_mode = target.ssl_mode;
  // emplace does nothing when the key exists, so the connection's own property is kept.
  for (auto& [k, v] : target.properties) c.properties.emplace(k, std::move(v));
}

}  // namespace zv::store::import
