#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

inline constexpr std::string_view kSessionDetailsSql =
    "SELECT SYS_CONTEXT('USERENV', 'CON_NAME'), USER, SYS_CONTEXT('USERENV', 'SID'), "
    "SYS_CONTEXT('USERENV', 'DATABASE_ROLE') FROM DUAL";
inline constexpr std::string_view kSessionIdentitySql =
    "SELECT SYS_CONTEXT('USERENV', 'SID'), DBMS_DEBUG_JDWP.CURRENT_SESSION_SERIAL FROM DUAL";
inline constexpr std::string_view kSessionSidSql = "SELECT SYS_CONTEXT('USERENV', 'SID') FROM DUAL";

/// The SID and serial number of a database session. The serial is unknown
/// when the account may not call DBMS_DEBUG_JDWP: a statement can then be
/// interrupted only by a break, not by ALTER SYSTEM CANCEL SQL.
struct SessionId {
  std::int64_t sid = 0;
  std::optional<std::int64_t> serial;
};

/// The banner cut before " Release", every leading "Oracle " removed:
/// "Oracle Database 23ai Free Release 23.0.0.0.0" gives "Database 23ai Free".
std::string product_name(std::string_view banner);

/// Reads the identity of `conn`, falling back to the SID alone when the
/// serial may not be read. Blocking.
core::Result<SessionId> query_session_id(Connection& conn);

/// A new query connection with what the front end shows of its server.
struct ServerFacts {
  std::unique_ptr<Connection> connection;
  core::ServerInfo info;
  SessionId id;
};

/// Opens the query connection of `request` through `client` and reads the
/// server's facts; `started` is when the caller began, for `latency_ms`. On any
/// failure nothing stays open; an exception becomes an internal "connect task
/// failed: ..." error. Blocking.
core::Result<ServerFacts> read_server_info(Client& client, const core::ConnectionRequest& request,
                                           std::chrono::steady_clock::time_point started);

}  // namespace zv::engines::oracle
