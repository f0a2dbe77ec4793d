#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/profile/conn_config.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engines/sqlite/client_internal.h"
#include "engines/sqlite/errors.h"

namespace zv::engines::sqlite {
namespace {

// The bytes of statement text kept on each side of a compile error's offset.
constexpr std::size_t kExcerptRadius = 32;

constexpr std::string_view kMemoryName = ":memory:";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts lead bytes only: a four-byte character is a surrogate pair in UTF-16 and counts 2, each
// shorter one counts 1. With "aé" before the fault, byte offset 3 gives 2 units. An offset past
// the end stops at the text's length.
std::uint32_t utf16_units(std::string_view text, std::size_t byte_offset) {
  std::uint32_t units = 0;
  for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (continuation(text[i])) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A short piece of the statement around `offset` on one line: the message
// must stay small and must not carry the whole text (it may hold secrets).
std::string excerpt_around(std::string_view sql, std::size_t offset) {
  // Clamped first, as the offset is used as an index from here on. In a 200-byte ASCII statement
  // with offset 100 the window is bytes 68 to 132; the two loops then widen it where an edge would
  // split a character.
  offset = std::min(offset, sql.size());
  std::size_t from = offset > kExcerptRadius ? offset - kExcerptRadius : 0;
  std::size_t to = std::min(sql.size(), offset + kExcerptRadius);
  while (from > 0 && continuation(sql[from])) --from;
  while (to < sql.size() && continuation(sql[to])) ++to;
  std::string out;
  if (from > 0) out += "\xE2\x80\xA6";
  for (char c : sql.substr(from, to - from)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  if (to < sql.size()) out += "\xE2\x80\xA6";
  return valid_utf8(out);
}

// `base` is where the piece given to SQLite starts inside `whole`, since SQLite counts from the
// start of that piece. For "SELECT 1; SELEC 2" the second piece starts at byte 9 and fails at its
// own byte 1, so the fault is at byte 10 of the whole text.
core::Error compile_error(sqlite3* db, int rc, std::string_view whole, std::size_t base) {
  const int primary = sqlite3_extended_errcode(db) & 0xFF;
  const int offset = sqlite3_error_offset(db);
  // Only these generic codes take the positioned form. Other codes, and errors for which SQLite
  // answers -1 as the offset, go through failure_error and so keep their result code.
  if ((primary == SQLITE_ERROR || primary == SQLITE_EMPTY || primary == SQLITE_FORMAT) &&
      offset >= 0) {
    LibraryError e;
    e.type = LibraryError::Type::positioned;
    e.message = sqlite3_errmsg(db);
    const std::size_t at = base + static_cast<std::size_t>(offset);
    e.excerpt = excerpt_around(whole, at);
    e.offset = utf16_units(whole, at);
    return convert_sqlite_error(e);
  }
  return failure_error(db, rc);
}

}  // namespace

core::Error failure_error(sqlite3* db, int rc) {
  LibraryError e;
  e.type = LibraryError::Type::failure;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection's extended code is kept only when its low byte agrees with `rc`: 261 & 0xFF is
  // 5, so it refines SQLITE_BUSY. A code of another family does not describe this failure, and
  // `rc` is reported instead.
  if ((e.extended_code & 0xFF) != (rc & 0xFF)) e.extended_code = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  e.message = msg != nullptr ? msg : sqlite3_errstr(rc);
  return convert_sqlite_error(e);
}

core::Error code_error(int rc) {
  LibraryError e;
  e.type = LibraryError::Type::failure;
  e.extended_code = rc;
  e.message = sqlite3_errstr(rc);
  return convert_sqlite_error(e);
}

core::Error binding_error(std::string message) {
  LibraryError e;
  e.type = LibraryError::Type::binding;
  e.message = std::move(message);
  return convert_sqlite_error(e);
}

core::Result<std::pair<std::string, int>> resolve_database_location(const core::ConnConfig& profile) {
  const std::string t(core::trim_unicode_space(profile.database));
  // The in-memory location is writable even for a read-only profile; query_only, set in
  // open_connection, is what then blocks writes.
  if (t == kMemoryName) {
    // A shared-cache name that repeats would join another connection's
    // database, so an id the generator could not make is an error here.
    ZV_ASSIGN_OR_RETURN(std::string name, core::try_random_uuid());
    return std::pair{fmt::format("file:zorvantis-{}?mode=memory&cache=shared", name),
                     kFlagsReadWrite};
  }
  std::error_code ec;
  if (profile.read_only) {
    // symlink_status looks at the link itself, so a link passes here whatever its target, and the
    // open decides the rest.
    const auto st = std::filesystem::symlink_status(t, ec);
    if (ec || !std::filesystem::exists(st)) {
      return core::Error::storage(fmt::format("{} does not exist.", core::message_excerpt(t)));
    }
    return std::pair{t, kFlagsReadOnly};
  }
  const std::filesystem::path parent = std::filesystem::path(t).parent_path();
  // The file may be missing, as the read-write flags create it, but SQLite creates no folders. A
  // bare "data.db" has an empty parent and skips this check.
  if (!parent.empty() && !std::filesystem::exists(std::filesystem::status(parent, ec))) {
    return core::Error::storage(
        fmt::format("The folder of {} does not exist.", core::message_excerpt(t)));
  }
  return std::pair{t, kFlagsReadWrite};
}

core::Result<std::string> probe(sqlite3* db) {
  ZV_ASSIGN_OR_RETURN(auto version, query_rows_text(db, "SELECT sqlite_version()", {}));
  if (version.empty() || version[0].empty() || !version[0][0]) return code_error(SQLITE_ERROR);
  // Opening a file does not read it, and the version query does not touch it either. Counting
  // sqlite_master makes SQLite read the header and schema, so a file of another format fails at
  // this step.
  ZV_ASSIGN_OR_RETURN(auto count, query_rows_text(db, "SELECT count(*) FROM sqlite_master", {}));
  if (count.empty() || count[0].empty() || !count[0][0]) return code_error(SQLITE_ERROR);
  return *version[0][0];
}

core::Status harden(sqlite3* db) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  }
  if (rc != SQLITE_OK) return failure_error(db, rc);
  return exec_sql(db, "PRAGMA trusted_schema = OFF;");
}

core::Result<Db> open_connection(std::string_view location, int flags, bool read_only) {
  // Checked before the name goes to SQLite as a C string: a NUL byte would cut it short and open a
  // different file, and SQLite expects UTF-8.
  if (location.find('\0') != std::string_view::npos || valid_utf8(location) != location) {
    return binding_error(
        fmt::format("Invalid path: {}", core::message_excerpt(valid_utf8(location))));
  }
  const std::string path(location);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // the library allocates a handle even when the open fails
  if (rc != SQLITE_OK) return failure_error(db.get(), rc);
  ZV_TRY(harden(db.get()));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  ZV_TRY(exec_sql(db.get(), read_only ? "PRAGMA foreign_keys = ON; PRAGMA query_only = ON;"
                                      : "PRAGMA foreign_keys = ON;"));
  return db;
}

core::Status exec_sql(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure_error(db, rc);
  return core::ok();
}

core::Result<Stmt> prepare_one(sqlite3* db, std::string_view sql) {
  if (sql.size() > kMaxBindBytes) return code_error(SQLITE_TOOBIG);
  Stmt first;
  std::string_view rest = sql;
  // The loop goes on after the first statement to see whether another follows; white space and
  // comments compile to a null handle and are passed over. A second statement is compiled before
  // it is refused, so "CREATE TABLE t(a); INSERT INTO t VALUES(1)" on a database without t fails
  // because t does not exist: the first has not run yet.
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) {
      return compile_error(db, rc, sql, static_cast<std::size_t>(rest.data() - sql.data()));
    }
    if (stmt) {
      if (first) return binding_error("Multiple statements provided");
      first = std::move(stmt);
    }
    const std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - rest.data()) : 0;
    if (used == 0) break;
    rest.remove_prefix(std::min(used, rest.size()));
  }
  return first;
}

core::Status bind_params(sqlite3_stmt* stmt, const core::Params& params) {
  const int needed = sqlite3_bind_parameter_count(stmt);
  const auto given = params.size();
  if (given != static_cast<std::size_t>(needed)) {
    // A surplus is reported as one too many whatever its size: 5 values for 2 parameters read "Got
    // 3, needed 2".
    const std::size_t got = given > static_cast<std::size_t>(needed) ? needed + 1 : given;
    return binding_error(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
  }
  for (std::size_t i = 0; i < given; ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc;
    if (!params[i]) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (params[i]->size() > kMaxBindBytes) {
      return code_error(SQLITE_TOOBIG);
    } else {
      // Values go in as text and the column's affinity converts them: "42" becomes an integer in
      // an INTEGER column and stays text in one without a type. SQLITE_TRANSIENT makes SQLite copy
      // the bytes, so `params` need not outlive this call.
      rc = sqlite3_bind_text64(stmt, index, params[i]->data(), params[i]->size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return failure_error(sqlite3_db_handle(stmt), rc);
  }
  return core::ok();
}

core::Status bind_texts(sqlite3_stmt* stmt, std::span<const std::string> params) {
  core::Params values(params.begin(), params.end());
  return bind_params(stmt, values);
}

core::Status run_to_end(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return core::ok();
    if (rc == SQLITE_ROW) {
      return binding_error("Execute returned results - did you mean to call query?");
    }
    return failure_error(db, rc);
  }
}

core::Result<std::uint64_t> run_statement(sqlite3* db, std::string_view sql,
                                          const core::Params& params) {
  ZV_ASSIGN_OR_RETURN(Stmt stmt, prepare_one(db, sql));
  // A text of only comments changes nothing and answers 0. With parameters it must fail, and
  // bind_params does that on a null statement: SQLite counts 0 parameters for it, so the count
  // check returns before anything is bound.
  if (!stmt) {
    if (!params.empty()) return bind_params(nullptr, params).error();
    return 0;
  }
  ZV_TRY(bind_params(stmt.get(), params));
  ZV_TRY(run_to_end(db, stmt.get()));
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

core::Result<std::vector<core::TextRow>> query_rows_text(sqlite3* db, std::string_view sql,
                                                         std::span<const std::string> params) {
  ZV_ASSIGN_OR_RETURN(Stmt stmt, prepare_one(db, sql));
  std::vector<core::TextRow> rows;
  if (!stmt) return rows;
  ZV_TRY(bind_texts(stmt.get(), params));
  const int columns = sqlite3_column_count(stmt.get());
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return failure_error(db, rc);
    core::TextRow row;
    row.reserve(columns);
    for (int i = 0; i < columns; ++i) {
      SqliteValue v;
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER:
          v.type = SqliteValue::Type::integer;
          v.integer = sqlite3_column_int64(stmt.get(), i);
          break;
        case SQLITE_FLOAT:
          v.type = SqliteValue::Type::real;
          v.real = sqlite3_column_double(stmt.get(), i);
          break;
        case SQLITE_NULL:
          break;
        default: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), i));
          v.type = SqliteValue::Type::text;
          // A zero-length value can come as a null pointer; the empty literal keeps it an empty
          // text instead of NULL. The view borrows SQLite's memory, so it is used up before the
          // next step.
          v.bytes = std::string_view(p != nullptr ? p : "",
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i)));
        }
      }
      row.push_back(sqlite_value_text(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<core::ColumnMeta> read_column_metas(sqlite3_stmt* stmt,
                                                std::vector<std::string>* decltypes) {
  const int n = sqlite3_column_count(stmt);
  std::vector<core::ColumnMeta> metas;
  metas.reserve(n);
  if (decltypes != nullptr) decltypes->clear();
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* decl = sqlite3_column_decltype(stmt, i);
    core::ColumnMeta m;
    m.name = name != nullptr ? name : "";
    m.type_name = decl != nullptr ? decl : "";
    m.numeric = is_numeric_decltype(m.type_name);
    // One entry for each column, empty ones too, because the row readers below take their column
    // count from this list.
    if (decltypes != nullptr) decltypes->push_back(m.type_name);
    metas.push_back(std::move(m));
  }
  return metas;
}

namespace {

// Column `c` of the current row, its bytes borrowed from the statement.
SqliteValue column_value(sqlite3_stmt* stmt, int c) {
  // One column call per cell: each of them enters the connection, the value
  // calls do not.
  sqlite3_value* value = sqlite3_column_value(stmt, c);
  SqliteValue v;
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      v.type = SqliteValue::Type::integer;
      v.integer = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      v.type = SqliteValue::Type::real;
      v.real = sqlite3_value_double(value);
      break;
    case SQLITE_TEXT: {
      // The text call must come before the length: it may convert the value to UTF-8, and the
      // length has to be that of the converted bytes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      v.type = SqliteValue::Type::text;
      v.bytes = std::string_view(p != nullptr ? p : "",
                                 static_cast<std::size_t>(sqlite3_value_bytes(value)));
      break;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
      v.type = SqliteValue::Type::blob;
      v.bytes = std::string_view(p != nullptr ? p : "",
                                 static_cast<std::size_t>(sqlite3_value_bytes(value)));
      break;
    }
    default:
      break;
  }
  return v;
}

}  // namespace

core::Row read_row_cells(sqlite3_stmt* stmt, std::span<const std::string> decltypes,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_head) {
  core::Row row;
  row.reserve(decltypes.size());
  for (std::size_t c = 0; c < decltypes.size(); ++c) {
    row.push_back(sqlite_value_to_cell(column_value(stmt, static_cast<int>(c)), decltypes[c],
                                       text_limit, binary_head));
  }
  return row;
}

// Reads the same values with the same limits as read_row_cells, so the two must change together.
// Two columns give [a,b] and none gives []. The returned sum comes from the cells alone, without
// brackets and commas.
std::size_t append_row_json(std::string& out, sqlite3_stmt* stmt,
                            std::span<const std::string> decltypes,
                            std::optional<std::size_t> text_limit,
                            std::optional<std::size_t> binary_head) {
  std::size_t bytes = 0;
  out += '[';
  for (std::size_t c = 0; c < decltypes.size(); ++c) {
    if (c > 0) out += ',';
    bytes += append_sqlite_cell_json(out, column_value(stmt, static_cast<int>(c)), decltypes[c],
                                     text_limit, binary_head);
  }
  out += ']';
  return bytes;
}

}  // namespace zv::engines::sqlite
