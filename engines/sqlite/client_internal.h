#pragma once

// The library boundary of the SQLite engine: RAII over the C handles and the
// few steps every connection and statement goes through. Not part of the
// engine's interface: only the engine's own sources include it.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/query_result.h"
#include "core/result.h"
#include "engines/sqlite/values.h"

namespace zv::engines::sqlite {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

/// Longest text or blob the library accepts in one value.
inline constexpr std::size_t kMaxBindBytes = 2'147'483'646;
/// How long a locked database is retried before SQLITE_BUSY is reported.
inline constexpr int kBusyTimeoutMs = 5000;

inline constexpr int kFlagsReadWrite =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kFlagsReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

/// The failure of `rc` on `db` (extended code and the connection's text; the
/// code's description when the connection has none).
core::Error failure_error(sqlite3* db, int rc);
/// A failure with a code and no connection.
core::Error code_error(int rc);
/// A binding-layer error with its own message.
core::Error binding_error(std::string message);

/// Turns off what a hostile schema in a user-chosen file could use: defensive
/// mode on, schema functions untrusted, extension loading off.
core::Status harden(sqlite3* db);

/// The location the library opens and the open flags, from the profile's
/// database text: a fresh shared in-memory name for ":memory:", else the path.
core::Result<std::pair<std::string, int>> resolve_database_location(const core::ConnConfig& profile);

/// The probe of a first connection: the library's version. A file that is not
/// a database fails here.
core::Result<std::string> probe(sqlite3* db);

/// Every connection of a session: opened with `flags`, hardened, busy timeout
/// set, foreign keys on and, for a read-only profile, query_only.
core::Result<Db> open_connection(std::string_view location, int flags, bool read_only);

/// Prepares exactly one statement. Trailing white space and comments are
/// accepted; a second statement fails with "Multiple statements provided". A
/// text that holds no statement gives a null handle.
core::Result<Stmt> prepare_one(sqlite3* db, std::string_view sql);

/// Binds values to ?1, ?2, ...: nullopt as NULL. The count must match.
core::Status bind_params(sqlite3_stmt* stmt, const core::Params& params);
core::Status bind_texts(sqlite3_stmt* stmt, std::span<const std::string> params);

/// Steps to the end; a statement that yields a row fails with "Execute
/// returned results - did you mean to call query?".
core::Status run_to_end(sqlite3* db, sqlite3_stmt* stmt);

/// Prepare, bind and run a statement that returns no rows (ATTACH replay,
/// batches). Answers the changed-row count.
core::Result<std::uint64_t> run_statement(sqlite3* db, std::string_view sql,
                                          const core::Params& params);

/// Runs a fixed, trusted piece of SQL (pragmas, transaction words).
core::Status exec_sql(sqlite3* db, const char* sql);

/// Every row as text (catalog reads).
core::Result<std::vector<core::TextRow>> query_rows_text(sqlite3* db, std::string_view sql,
                                                         std::span<const std::string> params);

/// One ColumnMeta per result column; `decltypes` receives the declared types.
std::vector<core::ColumnMeta> read_column_metas(sqlite3_stmt* stmt,
                                                std::vector<std::string>* decltypes = nullptr);

/// The current row as cells.
core::Row read_row_cells(sqlite3_stmt* stmt, std::span<const std::string> decltypes,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_head);
/// Appends the current row's array as `write_row` would write its cells,
/// without the cells; returns the row's count for the page budget.
std::size_t append_row_json(std::string& out, sqlite3_stmt* stmt,
                            std::span<const std::string> decltypes,
                            std::optional<std::size_t> text_limit,
                            std::optional<std::size_t> binary_head);

}  // namespace zv::engines::sqlite
