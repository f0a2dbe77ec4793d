#pragma once

// The fake's plans: EXPLAIN PLAN into plan_table from SQLite's own planner,
// DBMS_XPLAN's table functions over those rows and the last statement's
// counts.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace fake_oci::explain {

/// Whether the database has its plan table (or the fixture wants none).
bool plan_table_ready(sqlite3* db, const nlohmann::json& fixture);
/// Creates plan_table unless the fixture says "plan_table": false; run inside
/// the database's set-up transaction.
void set_up_plan_table(sqlite3* db, const nlohmann::json& fixture);

/// Registers the DBMS_XPLAN table functions on a session's connection.
void register_functions(sqlite3* db);

/// What a statement of this file came to. `sqlite_rc` other than 0 is a
/// SQLite failure left on `db` for the caller to map; otherwise `code` other
/// than 0 is an Oracle error with `message`.
struct Outcome {
  int sqlite_rc = 0;
  std::int32_t code = 0;
  std::string message;
};

/// Runs EXPLAIN PLAN; nullopt for any other statement. `txn` is the
/// session's open-transaction mark, begun by it as Oracle begins a
/// transaction with its first change.
std::optional<Outcome> run(sqlite3* db, const std::string& sql, const std::string& user, bool& txn);

/// The query text with TABLE(DBMS_XPLAN.DISPLAY...(...)) turned into the
/// registered table functions; other texts unchanged.
std::string table_functions(const std::string& sql);

/// Notes a statement as the session's last one for DISPLAY_CURSOR, with the
/// statistics level it ran under (the DBMS_XPLAN queries are not noted).
void note_statement(sqlite3* db, const void* stmt, const std::string& sql, const std::string& user,
                    const std::string& statistics_level);
/// Adds rows that `stmt` fetched to the last statement's count.
void note_rows(sqlite3* db, const void* stmt, std::uint64_t rows);
/// Forgets a session's last statement when it logs off.
void forget(sqlite3* db);

}  // namespace fake_oci::explain
