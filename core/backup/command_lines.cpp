#include "core/backup/command_lines.h"

#include <fmt/format.h>

#include "core/ssl_mode.h"
#include "core/text.h"

namespace zv::core::backup {

namespace {

std::string conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

std::string quoted_part(std::string_view part) {
  std::string out = "\"";
  for (char c : part) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The text inside a YAML double-quoted scalar.
std::string yaml_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::string property(const ConnConfig& config, const std::string& key) {
  const auto it = config.properties.find(key);
  return it == config.properties.end() ? std::string() : trimmed(it->second);
}

bool digits_only(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(std::string(s)) <= 65535;
}

bool host_name(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ipv6_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.';
    if (!ok) return false;
  }
  return SocketAddress::parse(s, 0).has_value();
}

// One piece of a host list: a name or IPv4 address, or a bracketed IPv6 one, and an optional port.
Result<std::string> host_piece(std::string_view piece, std::uint16_t port) {
  auto invalid = [&piece] {
    return Error::invalid_input(fmt::format("The host `{}` is not valid.", piece));
  };
  std::string_view host = piece;
  std::optional<std::string_view> given_port;
  if (piece.starts_with('[')) {
    const auto close = piece.find(']');
    if (close == std::string_view::npos || !ipv6_text(piece.substr(1, close - 1))) return invalid();
    host = piece.substr(0, close + 1);
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      given_port = rest.substr(1);
    }
  } else {
    if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
      host = piece.substr(0, colon);
      given_port = piece.substr(colon + 1);
    }
    if (!host_name(host)) return invalid();
  }
  if (given_port && !digits_only(*given_port)) return invalid();
  return fmt::format("{}:{}", host, given_port ? std::string(*given_port) : std::to_string(port));
}

std::string tunnel_host(const SocketAddress& a) {
  return a.ipv6 ? fmt::format("[{}]:{}", a.address_text(), a.port)
                : fmt::format("{}:{}", a.address_text(), a.port);
}

bool blank_or_comment(std::string_view line) {
  const std::string_view t = trim_unicode_space(line);
  return t.empty() || t.starts_with("--");
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool space_char(char c) { return c == ' ' || c == '\t'; }

// "\restrict KEY" exactly as pg_dump writes it, at the start of the line.
bool restrict_line(std::string_view line) {
  constexpr std::string_view kWord = "\\restrict";
  if (!line.starts_with(kWord) || line.size() == kWord.size() || !space_char(line[kWord.size()]))
    return false;
  const std::string_view key = trim_unicode_space(line.substr(kWord.size()));
  return !key.empty() && key.find_first_of(" \t") == std::string_view::npos;
}

bool unrestrict_line(std::string_view line) {
  constexpr std::string_view kWord = "\\unrestrict";
  return line.starts_with(kWord) && (line.size() == kWord.size() || space_char(line[kWord.size()]));
}

// The line without its line end.
std::string_view line_body(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string libpq_conninfo_arg(const ToolConnection& conn, std::uint32_t tool_major,
                               std::string_view database) {
  const ConnConfig& config = conn.config;
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.emplace_back("host", config.host);
  if (conn.tunnel) pairs.emplace_back("hostaddr", conn.tunnel->address_text());
  pairs.emplace_back("port", std::to_string(conn.tunnel ? conn.tunnel->port : config.port));
  pairs.emplace_back("user", config.username);
  pairs.emplace_back("dbname", std::string(database));
  pairs.emplace_back("sslmode", std::string(ssl_mode_name(config.ssl_mode)));
  if (config.ssl_mode != SslMode::disable) {
    const bool verify =
        config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
    if (config.tls_files.ca_file) {
      pairs.emplace_back("sslrootcert", *config.tls_files.ca_file);
    } else if (verify) {
      pairs.emplace_back("sslrootcert",
                         tool_major >= 16 ? std::string("system") : std::string(kSystemCaBundle));
    }
    if (config.tls_files.client_cert_file) {
      pairs.emplace_back("sslcert", *config.tls_files.client_cert_file);
      pairs.emplace_back(
          "sslkey", config.tls_files.client_key_file.value_or(*config.tls_files.client_cert_file));
    }
  }
  pairs.emplace_back("connect_timeout", std::to_string(config.connect_timeout_secs));
  pairs.emplace_back("application_name", "Zorvantis");
  std::string text;
  for (const auto& [key, value] : pairs) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{}={}", key, conninfo_value(value));
  }
  return "--dbname=" + text;
}

Result<std::string> libpq_passfile(std::string_view password) {
  if (password.find_first_of("\r\n") != std::string_view::npos) {
    return Error::invalid_input(
        "The password contains a line break, which PostgreSQL password files cannot hold. Change "
        "the password or back up with another tool.");
  }
  std::string line = "*:*:*:*:";
  for (char c : password) {
    if (c == '\\' || c == ':') line.push_back('\\');
    line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

Status libpq_conninfo_args(ToolCommand& command, const ToolConnection& conn,
                           std::uint32_t tool_major, std::string_view database) {
  command.args.push_back(libpq_conninfo_arg(conn, tool_major, database));
  if (conn.password) {
    ZV_ASSIGN_OR_RETURN(std::string line, libpq_passfile(*conn.password));
    command.passfile = std::move(line);
  }
  return {};
}

Result<std::string> mysql_option_value(std::string_view value) {
  const bool double_quote = value.find('"') != std::string_view::npos;
  const bool single_quote = value.find('\'') != std::string_view::npos;
  if (double_quote && single_quote) {
    return Error::invalid_input(
        "The password contains both kinds of quotes, which MySQL option files cannot hold. Change "
        "the password or "
        "back up with another tool.");
  }
  const char quote = double_quote ? '\'' : '"';
  std::string out(1, quote);
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

Status mysql_option_file(ToolCommand& command, const ToolConnection& conn,
                         const ToolVersion& tool) {
  const ConnConfig& config = conn.config;
  const std::string host = conn.tunnel ? conn.tunnel->address_text() : config.host;
  const std::uint16_t port = conn.tunnel ? conn.tunnel->port : config.port;
  std::vector<std::string> lines = {"[client]"};
  ZV_ASSIGN_OR_RETURN(std::string quoted_host, mysql_option_value(host));
  lines.push_back("host=" + quoted_host);
  lines.push_back(fmt::format("port={}", port));
  lines.emplace_back("protocol=TCP");
  ZV_ASSIGN_OR_RETURN(std::string quoted_user, mysql_option_value(config.username));
  lines.push_back("user=" + quoted_user);
  if (conn.password) {
    ZV_ASSIGN_OR_RETURN(std::string quoted_password, mysql_option_value(*conn.password));
    lines.push_back("password=" + quoted_password);
  }
  auto mariadb_verify_ca = [&] {
    lines.emplace_back("ssl");
    lines.emplace_back("skip-ssl-verify-server-cert");
    command.warnings.emplace_back(
        "MariaDB clients cannot check the certificate chain without its name; the connection is "
        "encrypted but not "
        "verified.");
  };
  switch (config.ssl_mode) {
    case SslMode::disable:
      lines.emplace_back(tool.mariadb ? "skip-ssl" : "ssl-mode=DISABLED");
      break;
    case SslMode::prefer:
      lines.emplace_back(tool.mariadb ? "skip-ssl-verify-server-cert" : "ssl-mode=PREFERRED");
      break;
    case SslMode::require:
      if (tool.mariadb) {
        lines.emplace_back("ssl");
        lines.emplace_back("skip-ssl-verify-server-cert");
      } else {
        lines.emplace_back("ssl-mode=REQUIRED");
      }
      break;
    case SslMode::verify_ca:
      if (tool.mariadb) {
        mariadb_verify_ca();
      } else {
        lines.emplace_back("ssl-mode=VERIFY_CA");
      }
      break;
    case SslMode::verify_full:
      if (conn.tunnel) {
        command.warnings.emplace_back(kTunnelWarning);
        if (tool.mariadb) {
          mariadb_verify_ca();
        } else {
          lines.emplace_back("ssl-mode=VERIFY_CA");
        }
      } else if (tool.mariadb) {
        lines.emplace_back("ssl");
        lines.emplace_back("ssl-verify-server-cert");
      } else {
        lines.emplace_back("ssl-mode=VERIFY_IDENTITY");
      }
      break;
  }
  if (config.ssl_mode != SslMode::disable) {
    const TlsFiles& files = config.tls_files;
    if (files.ca_file) {
      ZV_ASSIGN_OR_RETURN(std::string v, mysql_option_value(*files.ca_file));
      lines.push_back("ssl-ca=" + v);
    }
    if (files.client_cert_file) {
      ZV_ASSIGN_OR_RETURN(std::string cert, mysql_option_value(*files.client_cert_file));
      ZV_ASSIGN_OR_RETURN(
          std::string key,
          mysql_option_value(files.client_key_file.value_or(*files.client_cert_file)));
      lines.push_back("ssl-cert=" + cert);
      lines.push_back("ssl-key=" + key);
    }
  } else if (!tool.mariadb && tool.major >= 8) {
    lines.emplace_back("get-server-public-key");
  }
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  command.option_file = std::make_pair(std::string(kMysqlOptionPrefix), std::move(content));
  return {};
}

Result<std::string> mongo_host_list(std::string_view hosts, std::uint16_t port) {
  std::string out;
  std::size_t start = 0;
  while (start <= hosts.size()) {
    const auto comma = hosts.find(',', start);
    const std::string_view raw = hosts.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view piece = trim_unicode_space(raw);
    if (!piece.empty()) {
      ZV_ASSIGN_OR_RETURN(std::string one, host_piece(piece, port));
      if (!out.empty()) out += ',';
      out += one;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Error::invalid_input(fmt::format("The host `{}` is not valid.", hosts));
  return out;
}

Status mongo_tool_config(ToolCommand& command, const ToolConnection& conn) {
  const ConnConfig& config = conn.config;
  const bool srv = property(config, "srv") == "true" && !conn.tunnel;
  const std::string user = trimmed(config.username);
  std::string credentials;
  if (!user.empty()) {
    credentials = conn.password
                      ? fmt::format("{}:{}@", uri_component(user), uri_component(*conn.password))
                      : fmt::format("{}@", uri_component(user));
  }
  std::string hosts;
  if (conn.tunnel) {
    hosts = tunnel_host(*conn.tunnel);
  } else if (srv) {
    const std::string_view first =
        trim_unicode_space(std::string_view(config.host).substr(0, config.host.find(',')));
    if (!host_name(first))
      return Error::invalid_input(fmt::format("The host `{}` is not valid.", first));
    hosts = std::string(first);
  } else {
    ZV_ASSIGN_OR_RETURN(hosts, mongo_host_list(config.host, config.port));
  }
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("appName", "Zorvantis");
  if (!user.empty()) {
    const std::string source = property(config, "auth_source");
    query.emplace_back("authSource", source.empty() ? "admin" : source);
    if (std::string m = property(config, "auth_mechanism"); !m.empty())
      query.emplace_back("authMechanism", m);
  }
  if (conn.tunnel) {
    query.emplace_back("directConnection", "true");
  } else {
    if (std::string r = property(config, "replica_set"); !r.empty())
      query.emplace_back("replicaSet", r);
    if (std::string d = property(config, "direct_connection"); !d.empty())
      query.emplace_back("directConnection", d);
  }
  if (std::string p = property(config, "read_preference"); !p.empty())
    query.emplace_back("readPreference", p);
  const std::string timeout_ms =
      std::to_string(static_cast<std::uint64_t>(config.connect_timeout_secs) * 1000);
  query.emplace_back("connectTimeoutMS", timeout_ms);
  query.emplace_back("serverSelectionTimeoutMS", timeout_ms);
  if (config.ssl_mode == SslMode::disable) {
    query.emplace_back("tls", "false");
  } else {
    query.emplace_back("tls", "true");
    if (config.ssl_mode == SslMode::prefer || config.ssl_mode == SslMode::require) {
      query.emplace_back("tlsInsecure", "true");
    } else if (conn.tunnel) {
      query.emplace_back("tlsAllowInvalidHostnames", "true");
      command.warnings.emplace_back(kTunnelWarning);
    }
    const TlsFiles& files = config.tls_files;
    if (files.ca_file) query.emplace_back("tlsCAFile", *files.ca_file);
    if (files.client_cert_file) {
      if (files.client_key_file && *files.client_key_file != *files.client_cert_file) {
        command.warnings.emplace_back(
            "mongodump needs the client certificate and key in one .pem file; the key file was not "
            "used.");
      }
      query.emplace_back("tlsCertificateKeyFile", *files.client_cert_file);
    }
  }
  std::string query_text;
  for (const auto& [key, value] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += key + "=" + uri_component(value);
  }
  const std::string uri =
      fmt::format("{}://{}{}/?{}", srv ? "mongodb+srv" : "mongodb", credentials, hosts, query_text);
  command.option_file = std::make_pair(std::string(kMongoConfigPrefix),
                                       fmt::format("uri: \"{}\"\n", yaml_quoted(uri)));
  return {};
}

std::string exact_pattern(std::string_view name, bool split_schema) {
  if (split_schema) {
    if (const auto dot = name.find('.'); dot != std::string_view::npos) {
      return quoted_part(name.substr(0, dot)) + "." + quoted_part(name.substr(dot + 1));
    }
  }
  return quoted_part(name);
}

Result<ToolCommand> backup_tool_command(Family family, const ToolConnection& conn,
                                        const ToolVersion& tool, const BackupRequest& r,
                                        const std::string& output) {
  ToolCommand c;
  c.family = family;
  c.progress_path = output;
  switch (family) {
    case Family::postgres: {
      ZV_TRY(libpq_conninfo_args(c, conn, tool.major, r.database));
      c.args.emplace_back("--verbose");
      c.args.emplace_back("--no-password");
      const char* letter = r.format == Format::plain       ? "p"
                           : r.format == Format::directory ? "d"
                           : r.format == Format::tar       ? "t"
                                                           : "c";
      c.args.push_back(fmt::format("--format={}", letter));
      c.args.push_back("--file=" + output);
      if (r.content == Scope::schema_only) c.args.emplace_back("--schema-only");
      if (r.content == Scope::data_only) c.args.emplace_back("--data-only");
      // Names are exact, not patterns: "a*" is the table of that name, and a
      // name that matches nothing fails instead of dumping nothing.
      for (const std::string& s : r.schemas)
        c.args.push_back("--schema=" + exact_pattern(s, false));
      for (const std::string& t : r.tables) c.args.push_back("--table=" + exact_pattern(t, true));
      if (!r.schemas.empty() || !r.tables.empty()) c.args.emplace_back("--strict-names");
      if (r.no_owner) c.args.emplace_back("--no-owner");
      if (r.format == Format::plain && r.clean) {
        c.args.emplace_back("--clean");
        c.args.emplace_back("--if-exists");
      }
      return c;
    }
    case Family::mysql: {
      ZV_TRY(mysql_option_file(c, conn, tool));
      const bool singlestore = conn.config.engine == EngineKind::singlestore;
      if (singlestore && r.single_transaction) {
        c.warnings.emplace_back(
            "SingleStore has no consistent snapshot: each table is dumped as of its own moment.");
      }
      c.args.emplace_back("--verbose");
      c.args.push_back("--result-file=" + output);
      c.args.emplace_back("--default-character-set=utf8mb4");
      c.args.emplace_back("--hex-blob");
      c.args.emplace_back("--no-tablespaces");
      if (r.single_transaction && !singlestore) c.args.emplace_back("--single-transaction");
      if (r.routines) c.args.emplace_back("--routines");
      c.args.emplace_back(r.triggers ? "--triggers" : "--skip-triggers");
      if (r.events) c.args.emplace_back("--events");
      if (!r.clean) c.args.emplace_back("--skip-add-drop-table");
      if (r.content == Scope::schema_only) c.args.emplace_back("--no-data");
      if (r.content == Scope::data_only) c.args.emplace_back("--no-create-info");
      if (!tool.mariadb) {
        c.args.emplace_back("--set-gtid-purged=OFF");
        if (tool.major >= 8) c.args.emplace_back("--skip-column-statistics");
      }
      c.args.emplace_back(r.database);
      for (const std::string& t : r.tables) c.args.push_back(t);
      return c;
    }
    case Family::mongodb: {
      ZV_TRY(mongo_tool_config(c, conn));
      c.args.push_back("--archive=" + output);
      if (r.compress) c.args.emplace_back("--gzip");
      c.args.push_back(fmt::format("--db={}", r.database));
      if (!r.tables.empty()) c.args.push_back(fmt::format("--collection={}", r.tables.front()));
      return c;
    }
    case Family::sqlite:
      break;
  }
  return Error::internal("SQLite backups run inside the engine.");
}

Result<ToolCommand> restore_tool_command(Family family, const ToolConnection& conn,
                                         const ToolVersion& tool, const RestoreRequest& r,
                                         const std::string& input) {
  ToolCommand c;
  c.family = family;
  switch (family) {
    case Family::postgres:
      if (r.plain) {
        if (!psql_restricts(tool)) {
          return Error::unsupported(
              fmt::format("psql {} has no \\restrict, so a plain script could run commands on this "
                          "computer. Plain restores need "
                          "psql 17.6, 16.10, 15.14, 14.19, 13.22 or later in their series, or 18 "
                          "or later: install newer "
                          "PostgreSQL client tools or choose them in Settings → Engines.",
                          tool.text));
        }
        if (!valid_restrict_key(r.restrict_key))
          return Error::internal("The restore has no key for psql's restricted mode.");
        ZV_TRY(libpq_conninfo_args(c, conn, tool.major, r.database));
        c.args.emplace_back("--no-psqlrc");
        c.args.emplace_back("--quiet");
        c.args.emplace_back("--no-password");
        c.args.emplace_back("--set=ON_ERROR_STOP=1");
        if (r.single_transaction) c.args.emplace_back("--single-transaction");
        c.stdin_file = input;
        c.restrict_key = r.restrict_key;
        return c;
      }
      ZV_TRY(libpq_conninfo_args(c, conn, tool.major, r.database));
      c.args.emplace_back("--verbose");
      c.args.emplace_back("--no-password");
      if (r.clean) {
        c.args.emplace_back("--clean");
        c.args.emplace_back("--if-exists");
      }
      if (r.no_owner) c.args.emplace_back("--no-owner");
      c.args.emplace_back(r.single_transaction ? "--single-transaction" : "--exit-on-error");
      if (r.content == Scope::data_only) c.args.emplace_back("--data-only");
      if (r.content == Scope::schema_only) c.args.emplace_back("--schema-only");
      if (r.folder) {
        c.args.push_back(input);
      } else {
        c.stdin_file = input;
        c.stdin_seekable = true;
      }
      return c;
    case Family::mysql:
      if (!r.sandbox) {
        return Error::unsupported(
            fmt::format("mysql {} has no --sandbox, so a script could run commands on this "
                        "computer. Restores need a client with "
                        "--sandbox (MariaDB 10.5.25, 10.6.18, 10.11.8, 11.4.2 or later): install "
                        "one or choose it in Settings → "
                        "Engines.",
                        tool.text));
      }
      ZV_TRY(mysql_option_file(c, conn, tool));
      c.args.emplace_back("--default-character-set=utf8mb4");
      c.args.push_back(fmt::format("--database={}", r.database));
      c.args.emplace_back("--sandbox");
      // Only "delimiter" and "\C" stay client commands: no "connect" or "\r"
      // can make the client dial another server with this login.
      c.args.emplace_back("--binary-mode");
      // A script's LOAD DATA LOCAL would send the server any file this user can read.
      c.args.emplace_back("--local-infile=0");
      c.stdin_file = input;
      return c;
    case Family::mongodb:
      ZV_TRY(mongo_tool_config(c, conn));
      c.args.emplace_back("--archive");
      if (r.gzip) c.args.emplace_back("--gzip");
      if (r.clean) c.args.emplace_back("--drop");
      c.args.emplace_back("--nsFrom=$db$.$coll$");
      c.args.push_back(fmt::format("--nsTo={}.$coll$", r.database));
      c.stdin_file = input;
      return c;
    case Family::sqlite:
      break;
  }
  return Error::internal("SQLite restores run inside the engine.");
}

bool psql_restricts(const ToolVersion& tool) {
  if (tool.major >= 18) return true;
  switch (tool.major) {
    case 17:
      return tool.minor >= 6;
    case 16:
      return tool.minor >= 10;
    case 15:
      return tool.minor >= 14;
    case 14:
      return tool.minor >= 19;
    case 13:
      return tool.minor >= 22;
    default:
      return false;
  }
}

bool valid_restrict_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::optional<Error> refused_command_error(Family family, std::span<const std::string> lines) {
  for (const std::string& l : lines) {
    if (family == Family::postgres && l.find(kPsqlRestrictedLine) != std::string::npos) {
      return Error::invalid_input(
          "This script runs psql commands (such as \\connect or \\!) that a restore does not run.");
    }
    if (family == Family::mysql && lower_ascii(l).find(kMysqlSandboxLine) != std::string::npos) {
      return Error::invalid_input(
          "This script runs mysql commands (such as system or source) that a restore does not "
          "run.");
    }
  }
  return std::nullopt;
}

void RestrictFeed::feed(std::string_view chunk, std::string& out) {
  std::size_t start = 0;
  while (start < chunk.size()) {
    const auto nl = chunk.find('\n', start);
    if (streaming_) {
      const std::size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
      out.append(chunk.substr(start, end - start));
      streaming_ = nl == std::string_view::npos;
      start = end;
      continue;
    }
    if (nl == std::string_view::npos) {
      partial_.append(chunk.substr(start));
      if (partial_.size() > kMaxJudgedBytes) stream_long_line(out);
      return;
    }
    const std::string_view piece = chunk.substr(start, nl + 1 - start);
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      line(partial_, out);
      partial_.clear();
    }
    start = nl + 1;
  }
}

// Our \restrict and the script's own \restrict and \unrestrict lines are
// short: a longer line (a COPY row of a large value) is judged by its head and
// goes out as it comes, so that memory never holds it whole. A held tail
// that grows this long is given to psql, which then stops at its \unrestrict.
void RestrictFeed::stream_long_line(std::string& out) {
  begin(out);
  if (!head_done_ && !blank_or_comment(partial_)) head_done_ = true;
  out += held_;
  held_.clear();
  out += partial_;
  partial_.clear();
  streaming_ = true;
}

void RestrictFeed::finish(std::string& out) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, out);
  }
  begin(out);
  // What is still held is the script's closing \unrestrict and the blank or comment lines after it.
  held_.clear();
}

void RestrictFeed::begin(std::string& out) {
  if (begun_) return;
  begun_ = true;
  out += "\\restrict " + key_ + "\n";
}

void RestrictFeed::line(std::string_view text, std::string& out) {
  // Ours goes before every byte of the script: psql may end a line where we
  // do not (a comment ends at a CR for it), so nothing the script holds may
  // be read before psql is restricted.
  begin(out);
  const std::string_view body = line_body(text);
  if (!head_done_) {
    if (blank_or_comment(body)) {
      out.append(text);
      return;
    }
    head_done_ = true;
    if (restrict_line(body)) return;
  }
  if (!held_.empty()) {
    if (blank_or_comment(body) && held_.size() + text.size() <= kMaxJudgedBytes) {
      held_.append(text);
      return;
    }
    out += held_;
    held_.clear();
  }
  if (unrestrict_line(body) && text.size() <= kMaxJudgedBytes) {
    held_.assign(text);
    if (!held_.ends_with('\n')) held_.push_back('\n');
    return;
  }
  out.append(text);
}

}  // namespace zv::core::backup
