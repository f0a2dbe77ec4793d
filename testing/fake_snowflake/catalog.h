#pragma once

// The fake's Snowflake catalog over DuckDB's own: each database's
// INFORMATION_SCHEMA views, the SHOW commands the engine sends and GET_DDL,
// all answered from what the tests really created. DuckDB has an
// INFORMATION_SCHEMA of its own, so references to Snowflake's are rewritten
// to the fake's table macros in a database of its own, which also holds what
// DuckDB forgets (declared text lengths, primary key names) and the
// procedures fixture.

#include <optional>
#include <string>
#include <vector>

#include <duckdb.h>

namespace zv::testing::fake_snowflake {

/// The fake's own database; never listed.
inline constexpr const char* kCatalogDatabase = "SF_FAKE";

/// The end of Snowflake's refusal of a text longer than its column
/// ("String 'abcdef' is too long and would be truncated"), raised by the
/// checks the fake adds to a CREATE TABLE.
inline constexpr const char* kTooLong = " is too long and would be truncated";
/// The end of Snowflake's refusal of a date or timestamp it cannot read
/// ("Date '10000-01-01' is not recognized"), raised by the same checks.
inline constexpr const char* kNotRecognized = " is not recognized";

struct CatalogSwitches {
  /// COLUMNS lacks DATETIME_PRECISION, as on older servers.
  bool columns_without_datetime_precision = false;
  /// GET_DDL answers Snowflake's error for every object.
  bool refuse_get_ddl = false;
  /// INFORMATION_SCHEMA views the role may not read ("VIEWS", "FUNCTIONS" ...).
  std::vector<std::string> refused_views;
};

struct CatalogFailure {
  std::string code;
  std::string message;
  std::string sql_state;
};

/// A statement as DuckDB should run it, or Snowflake's refusal of it.
struct CatalogRewrite {
  std::string sql;
  std::optional<CatalogFailure> failure;
  /// A CREATE TABLE whose declared lengths and key name are noted once it ran.
  bool creates_table = false;
  /// A SHOW command: its columns keep Snowflake's lower-case names.
  bool show = false;
};

/// Creates the fake's database and its macros; false with `error` set.
bool install_catalog(duckdb_connection conn, std::string* error);

CatalogRewrite rewrite_catalog(duckdb_connection conn, const std::string& sql,
                               const std::string& database, const std::string& schema,
                               const CatalogSwitches& switches);

/// After a CREATE TABLE ran: keeps what DuckDB drops of its text.
void note_created_table(duckdb_connection conn, const std::string& sql, const std::string& database,
                        const std::string& schema);

}  // namespace zv::testing::fake_snowflake
