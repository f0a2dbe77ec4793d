/*
 * Opens a connection, asks the server who and what it is, and returns the connection together with
 * those facts. read_server_info is the exception boundary around read_server_facts, where each
 * failed step after the open closes the connection before the error is returned. The session
 * identity is read last, by a query that has its own fallback.
 */
#include "engines/oracle/server_info.h"

#include <exception>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "core/redact.h"
#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {

std::string product_name(std::string_view banner) {
  // A banner without " Release" is kept to its end.
  if (auto p = banner.find(" Release"); p != std::string_view::npos) banner = banner.substr(0, p);
  while (banner.starts_with("Oracle ")) banner.remove_prefix(7);
  return std::string(banner);
}

core::Result<SessionId> query_session_id(Connection& conn) {
  // Any error here, not just a refused privilege, leads to the second query and is dropped. A
  // result without rows is an error at once.
  auto row = query_first_text_row(conn, kSessionIdentitySql, {});
  if (row) {
    if (!*row) return std::unexpected(core::Error::internal("the server returned no session id"));
    return SessionId{core::row_i64(**row, 0).value_or(0), core::row_i64(**row, 1).value_or(0)};
  }
  // The login worked but the account may not read its serial: keep the SID.
  auto sid = query_first_text_row(conn, kSessionSidSql, {});
  if (!sid) return std::unexpected(sid.error());
  if (!*sid) return std::unexpected(core::Error::internal("the server returned no session id"));
  return SessionId{core::row_i64(**sid, 0).value_or(0), std::nullopt};
}

namespace {

core::Result<ServerFacts> read_server_facts(Client& client, const core::ConnectionRequest& request,
                                            std::chrono::steady_clock::time_point started) {
  auto conn = open_connection(client, request);
  if (!conn) return std::unexpected(conn.error());
  auto fail = [&](core::Error e) -> core::Result<ServerFacts> {
    (*conn)->close();
    return std::unexpected(std::move(e));
  };
  const core::ConnConfig& p = *request.profile;
  auto details = query_first_text_row(**conn, kSessionDetailsSql, {});
  if (!details) return fail(details.error());
  if (!*details) return fail(core::Error::internal("the server returned no session details"));
  auto version = (*conn)->server_version();
  if (!version) return fail(map_oracle_error(version.error()));
  auto banner = (*conn)->server_banner();
  if (!banner) return fail(map_oracle_error(banner.error()));
  // Taken before the identity queries, so the latency covers the open and the three reads above
  // but not the possible fallback.
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ServerFacts facts;
  core::ServerInfo& info = facts.info;
  info.engine = p.engine;
  info.version = fmt::format("Oracle {} ({})", *version, product_name(*banner));
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The TLS facts come from the profile's mode, not from the connection; disable and prefer leave
  // them unset.
  if (p.ssl_mode != core::SslMode::disable && p.ssl_mode != core::SslMode::prefer) {
    core::TlsInfo tls;
    tls.verified =
        p.ssl_mode == core::SslMode::verify_ca || p.ssl_mode == core::SslMode::verify_full;
    tls.mode = p.ssl_mode;
    info.tls = tls;
  }
  // The indexes follow the column order of kSessionDetailsSql: 0 container, 1 user, 3 role.
  // Reordering that SELECT means changing them here.
  info.user = core::row_text(**details, 1);
  info.database = core::row_text(**details, 0);
  const auto role = core::row_opt_text(**details, 3);
  // A substring match, so "PHYSICAL STANDBY" counts. A NULL role leaves the profile's flag to
  // decide.
  info.read_only = p.read_only || (role && role->find("STANDBY") != std::string::npos);

  auto id = query_session_id(**conn);
  if (!id) return fail(id.error());
  facts.id = *id;
  // Moved only after the last step that can fail, because fail still closes through conn.
  facts.connection = std::move(*conn);
  return facts;
}

}  // namespace

core::Result<ServerFacts> read_server_info(Client& client, const core::ConnectionRequest& request,
                                           std::chrono::steady_clock::time_point started) {
  // A connection opened before the throw closes as it unwinds.
  try {
    return read_server_facts(client, request, started);
  } catch (const std::exception& e) {
    return std::unexpected(core::Error::internal(
        core::redact_secrets(fmt::format("connect task failed: {}", e.what()))));
  }
}

}  // namespace zv::engines::oracle
