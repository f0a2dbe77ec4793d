#pragma once

// Opening SQL Server connections and reading the server's facts: shared by
// the session, its pool and the tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/sqlserver/client_internal.h"

namespace zv::engines::sqlserver {

/// The statement that reads the server's facts. Column 6 comes from
/// CONNECTIONPROPERTY, which every login may read (sys.dm_exec_connections
/// needs VIEW SERVER STATE).
inline constexpr std::string_view kFactsQuery =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), "
    "CAST(SERVERPROPERTY('Edition') AS nvarchar(128)), SUSER_SNAME(), DB_NAME(), @@SPID, "
    "CAST(DATABASEPROPERTYEX(DB_NAME(), 'Updateability') AS nvarchar(32)), "
    "CAST(CONNECTIONPROPERTY('encrypt_option') AS nvarchar(32))";

/// The secret of a request: the sign-in token, else the password; none when empty.
std::optional<std::string> request_secret(const core::ConnectionRequest& request);

/// The TDS settings of a request; `database` overrides the profile's when given.
TdsSettings build_tds_config(const core::ConnectionRequest& request,
                             std::optional<std::string_view> database);

/// One connection with the session settings applied. Errors are mapped with the secret.
/// `stop`, when given, ends a sign-in under way once raised (see TdsSettings::stop).
core::Result<std::unique_ptr<TdsConnection>> open_connection(
    const core::ConnectionRequest& request, std::optional<std::string_view> database,
    std::shared_ptr<const std::atomic<bool>> stop = {});

/// "SQL Server 2022 16.0.1000.6", "Azure SQL 12.0.2000.8", "SQL Server 12.0.6024.0".
std::string server_version_text(const std::optional<std::string>& product_version,
                                const std::optional<std::string>& edition);

/// The ServerInfo of the facts row.
core::ServerInfo server_info_from_facts(const core::ConnConfig& profile, const core::TextRow& row,
                                        std::uint64_t latency_ms);

/// Every row of one statement as text (binary as bare hex, NULL as none);
/// stops at a second result set.
core::Result<std::vector<core::TextRow>> read_text_rows(TdsConnection& conn, std::string_view sql,
                                                        const std::vector<std::string>& params);
/// The first row, or none.
core::Result<std::optional<core::TextRow>> read_first_text_row(
    TdsConnection& conn, std::string_view sql, const std::vector<std::string>& params);

}  // namespace zv::engines::sqlserver
