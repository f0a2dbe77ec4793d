#pragma once

// Running one statement on a real SQLite connection for the SQLite-over-HTTP
// fakes: bound arguments in, typed columns and cells out, SQLite's own words
// on failure.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::testing::sqlite_file {

struct Value {
  enum class Kind : std::uint8_t { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

struct Column {
  std::string name;
  std::optional<std::string> declared_type;
};

struct Outcome {
  bool ok = true;
  std::string error;
  /// The primary result code's name ("SQLITE_CONSTRAINT", ...).
  std::string code;
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  std::int64_t changes = 0;
  std::int64_t last_rowid = 0;
  bool read_only = true;
};

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

/// Opens (creating) the file in WAL mode; nullptr with `error` set on failure.
/// A writer that meets another's lock waits for it up to 15 s, then fails
/// with SQLITE_BUSY.
Db open(const std::string& file, std::string* error);

/// Runs `sql`, which must hold one statement, to the end. A text with a second
/// statement is refused whole, before any of it runs, as libSQL's server does
/// (code "SQL_MANY_STATEMENTS"), and so is one with none ("SQL_NO_STATEMENT").
Outcome run(sqlite3* db, std::string_view sql, const std::vector<Value>& args);

/// Runs every statement of `sql` in turn, each binding the next of `args` it
/// has parameters for; stops at the first failure, whose outcome is the last.
/// A text of only white space and comments gives no outcome.
std::vector<Outcome> run_each(sqlite3* db, std::string_view sql, const std::vector<Value>& args);

/// Whether `sql` holds anything but white space, comments and semicolons.
bool holds_statement(std::string_view sql);

/// The authorizer `open` sets: it refuses SQLITE_ATTACH (ATTACH and VACUUM
/// INTO), so that no statement opens a file beside the database. A caller
/// that sets its own authorizer calls it first.
int deny_attach(void*, int action, const char*, const char*, const char*, const char*);

/// Whether the statement `sql` begins with the keyword ATTACH.
bool is_attach(std::string_view sql);

/// The statements of `sql` that are ATTACH statements, as written, on a
/// connection made by `open`; the scan stops at the first text SQLite cannot
/// prepare.
std::vector<std::string> attach_statements(sqlite3* db, std::string_view sql);

}  // namespace zv::testing::sqlite_file
