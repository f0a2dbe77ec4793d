// Profile to TDS settings, one connection attempt, and the server's facts.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

// Takes the digits before the first dot as the major version, so "16.0.1000.6" gives "2022"; an
// unlisted major such as 12 gives an empty view, which the caller trims away.
std::string_view release_year(std::string_view version) {
  unsigned major = 0;
  const auto dot = version.find('.');
  const std::string_view head = version.substr(0, dot);
  auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // from_chars stops quietly at the first non-digit, so the end pointer is checked too: "16x.0" is
  // refused, not read as 16.
  if (ec != std::errc{} || ptr != head.data() + head.size() || head.empty()) return {};
  switch (major) {
    case 13:
      return "2016";
    case 14:
      return "2017";
    case 15:
      return "2019";
    case 16:
      return "2022";
    case 17:
      return "2025";
    default:
      return {};
  }
}

// The size test must come first, since std::equal reads as many characters of `b` as `a` has.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

// An empty token counts as absent and falls through to the password.
std::optional<std::string> request_secret(const core::ConnectionRequest& r) {
  if (r.token && !r.token->empty()) return *r.token;
  if (!r.password.empty()) return r.password;
  return std::nullopt;
}

// `r.profile` is dereferenced unchecked, so it must be set. The dial address may be the tunnel's
// end, while the profile's own address is kept beside it for messages.
TdsSettings build_tds_config(const core::ConnectionRequest& r,
                             std::optional<std::string_view> database) {
  const core::ConnConfig& p = *r.profile;
  TdsSettings s;
  const core::DialTarget dial = core::connect_endpoint(core::Endpoint{p.host, p.port}, r.tunnel);
  s.dial_host = dial.host;
  s.dial_port = dial.port;
  s.profile_host = p.host;
  s.profile_port = p.port;
  s.user = p.username;
  if (auto secret = request_secret(r)) s.password = *secret;
  // A given but empty `database` still overrides the profile's and so selects the login's default.
  s.database = database ? std::string(*database) : p.database;
  s.ssl_mode = p.ssl_mode;
  s.ca_file = p.tls_files.ca_file;
  s.client_certificate = p.tls_files.client_cert_file.has_value();
  s.tunnel = r.tunnel.has_value();
  // Keeps the time-out within 1 to 300 seconds: 0 becomes 1 and 900 becomes 300.
  s.connect_timeout_secs = std::clamp<std::uint32_t>(p.connect_timeout_secs, 1, 300);
  s.keepalive_secs = p.options.keepalive_secs;
  return s;
}

core::Result<std::unique_ptr<TdsConnection>> open_connection(
    const core::ConnectionRequest& r, std::optional<std::string_view> database,
    std::shared_ptr<const std::atomic<bool>> stop) {
  TdsSettings s = build_tds_config(r, database);
  s.stop = std::move(stop);
  // A named local, because the view handed to `open` points into it and must stay valid for the
  // whole call.
  const std::optional<std::string> secret = request_secret(r);
  return TdsConnection::open(s, secret ? std::optional<std::string_view>(*secret) : std::nullopt);
}

// The edition is looked at before the number, as Azure reports major 12, which has no release
// year. Without a version the text ends in a space: "SQL Server ".
std::string server_version_text(const std::optional<std::string>& version,
                                const std::optional<std::string>& edition) {
  const std::string v = version.value_or("");
  std::string name;
  if (edition && edition->find("Azure") != std::string::npos) {
    name = "Azure SQL";
  } else {
    name = fmt::format("SQL Server {}", release_year(v));
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name + " " + v;
}

// Reads `row` by position, so the indexes must follow the column order of kFactsQuery. `verified`
// is derived from the profile's SSL mode; the row only tells whether the session is encrypted.
core::ServerInfo server_info_from_facts(const core::ConnConfig& profile, const core::TextRow& row,
                                        std::uint64_t latency_ms) {
  core::ServerInfo info;
  info.engine = profile.engine;
  info.version = server_version_text(core::row_opt_text(row, 0), core::row_opt_text(row, 1));
  info.latency_ms = latency_ms;
  if (equals_ignore_case(core::row_text(row, 6), "TRUE")) {
    core::TlsInfo tls;
    tls.verified = profile.ssl_mode == core::SslMode::verify_ca ||
                   profile.ssl_mode == core::SslMode::verify_full;
    tls.mode = profile.ssl_mode;
    info.tls = tls;
  }
  info.user = core::row_text(row, 2);
  info.database = core::row_text(row, 3);
  // This comparison is exact, unlike the one for encryption: "read_only" or a NULL does not count.
  info.read_only = profile.read_only || core::row_opt_text(row, 5) == "READ_ONLY";
  return info;
}

// Any failure on the way returns the error and drops the rows gathered so far.
core::Result<std::vector<core::TextRow>> read_text_rows(TdsConnection& conn, std::string_view sql,
                                                        const std::vector<std::string>& params) {
  core::Params bound(params.begin(), params.end());
  ZV_TRY(conn.send(sql, bound));
  std::vector<core::TextRow> rows;
  bool seen_columns = false;
  const core::CellLimits whole{std::nullopt, std::nullopt};
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, conn.next_result());
    if (!more) break;
    const int n = conn.column_count();
    if (n > 0) {
      // Only results with columns count, so a statement without rows ahead of the SELECT does not
      // use up the one result set that is read.
      if (seen_columns) {
        conn.discard();  // a second result set is not read
        break;
      }
      seen_columns = true;
    }
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool row, conn.next_row());
      if (!row) break;
      core::TextRow out;
      out.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        // The value's views last only until the next row, so each cell is turned into its own
        // string here.
        const core::Cell cell = value_to_cell(conn.value(i), whole);
        if (const auto* b = std::get_if<core::Cell::Binary>(&cell.v))
          out.emplace_back(b->head_hex);
        else
          out.push_back(cell.to_text());
      }
      rows.push_back(std::move(out));
    }
  }
  return rows;
}

// Reads the whole result before taking its front row, so `sql` should return few rows. No row is a
// success holding an empty optional, distinct from an error.
core::Result<std::optional<core::TextRow>> read_first_text_row(
    TdsConnection& conn, std::string_view sql, const std::vector<std::string>& params) {
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, read_text_rows(conn, sql, params));
  if (rows.empty()) return std::optional<core::TextRow>();
  return std::optional<core::TextRow>(std::move(rows.front()));
}

}  // namespace zv::engines::sqlserver
