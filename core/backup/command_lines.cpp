#include "core/backup/command_lines.h"

#include <fmt/format.h>

#include "core/ssl_mode.h"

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

}  // namespace

std::string libpq_conninfo_arg(const ConnConfig& config, std::uint32_t tool_major, std::string_view database) {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.emplace_back("host", config.host);
  pairs.emplace_back("port", std::to_string(config.port));
  pairs.emplace_back("user", config.username);
  pairs.emplace_back("dbname", std::string(database));
  pairs.emplace_back("sslmode", std::string(ssl_mode_name(config.ssl_mode)));
  if (config.ssl_mode != SslMode::disable) {
    const bool verify = config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
    if (config.tls_files.ca_file) {
      pairs.emplace_back("sslrootcert", *config.tls_files.ca_file);
    } else if (verify) {
      pairs.emplace_back("sslrootcert", tool_major >= 16 ? std::string("system") : std::string(kSystemCaBundle));
    }
    if (config.tls_files.client_cert_file) {
      pairs.emplace_back("sslcert", *config.tls_files.client_cert_file);
      pairs.emplace_back("sslkey", config.tls_files.client_key_file.value_or(*config.tls_files.client_cert_file));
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

std::string exact_pattern(std::string_view name, bool split_schema) {
  if (split_schema) {
    if (const auto dot = name.find('.'); dot != std::string_view::npos) {
      return quoted_part(name.substr(0, dot)) + "." + quoted_part(name.substr(dot + 1));
    }
  }
  return quoted_part(name);
}

std::vector<std::string> pg_dump_args(const PgDumpOptions& o, const std::string& output_path) {
  std::vector<std::string> args = {"--verbose", "--no-password"};
  const char* letter = o.format == Format::plain ? "p" : o.format == Format::directory ? "d" : o.format == Format::tar ? "t" : "c";
  args.push_back(fmt::format("--format={}", letter));
  args.push_back("--file=" + output_path);
  if (o.content == Scope::schema_only) args.emplace_back("--schema-only");
  if (o.content == Scope::data_only) args.emplace_back("--data-only");
  for (const std::string& s : o.schemas) args.push_back("--schema=" + exact_pattern(s, false));
  for (const std::string& t : o.tables) args.push_back("--table=" + exact_pattern(t, true));
  // Names are exact: a name that matches nothing fails instead of dumping nothing.
  if (!o.schemas.empty() || !o.tables.empty()) args.emplace_back("--strict-names");
  if (o.no_owner) args.emplace_back("--no-owner");
  if (o.format == Format::plain && o.clean) {
    args.emplace_back("--clean");
    args.emplace_back("--if-exists");
  }
  return args;
}

}  // namespace zv::core::backup
