/*
 * Splits SQL text into statements with SQLite's own parser, binds typed arguments and gathers
 * columns and rows into an Outcome. run and run_each work alike: sqlite3_prepare_v2 compiles the
 * first statement and reports where it ended, that much is cut from the text, and step_all binds
 * and steps. statement_start tells them whether the rest still holds a statement. Errors are read
 * back from the connection, so failed must run before another call on it replaces the message.
 * Connections come from open, which installs deny_attach; attach_statements lifts that for its
 * scan and puts it back.
 */
#include "testing/fake_libsql/sqlite_file.h"

#include "core/profile/text.h"

namespace zv::testing::sqlite_file {
namespace {

inline constexpr int kBusyWaitMs = 15'000;

// Where the first statement begins past blanks, semicolons and comments;
// npos when the text holds none.
std::size_t statement_start(std::string_view sql) {
  // Each branch moves i itself. For "-- a\n; SELECT 1" the comment takes i from 0 to 5, the
  // semicolon to 6 and the blank to 7, where the S ends the scan.
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Denying makes sqlite3_prepare_v2 fail with SQLITE_AUTH for an ATTACH statement, so it is refused
// before anything is stepped.
int deny_attach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

bool is_attach(std::string_view sql) {
  const std::size_t i = statement_start(sql);
  if (i == std::string_view::npos) return false;
  const std::string_view word = sql.substr(i, 6);
  if (word.size() < 6) return false;
  // Setting bit 0x20 folds ASCII capitals to small letters: 'A' (0x41) becomes 'a' (0x61).
  for (std::size_t k = 0; k < 6; ++k)
    if ((word[k] | 0x20) != "attach"[k]) return false;
  // The keyword must end here, so "attach_log" is no match. The end of the text counts as a blank,
  // so a bare "ATTACH" is one.
  const char next = i + 6 < sql.size() ? sql[i + 6] : ' ';
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
           (next >= '0' && next <= '9') || next == '_' || static_cast<unsigned char>(next) >= 0x80);
}

std::vector<std::string> attach_statements(sqlite3* db, std::string_view sql) {
  std::vector<std::string> out;
  // Preparing opens no file, so the statements are split with ATTACH let
  // through; nothing prepared here is stepped.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  while (holds_statement(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite3_finalize(raw);
    // A tail that has not moved would repeat the same text for ever. Statements found before the
    // break are kept.
    if (rc != SQLITE_OK || tail == nullptr || tail == sql.data()) break;
    const std::string_view text(sql.data(), static_cast<std::size_t>(tail - sql.data()));
    if (is_attach(text)) out.emplace_back(text);
    sql.remove_prefix(text.size());
  }
  // Both ways out of the loop come through here. An authorizer the caller had set is not brought
  // back: the connection leaves with deny_attach.
  sqlite3_set_authorizer(db, deny_attach, nullptr);
  return out;
}

Db open(const std::string& file, std::string* error) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
  // same time.
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked, because a failed open usually still yields a handle that has to be
  // closed. The message is copied out before that happens.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // With no handle at all, as when memory runs out, the text can come only from the result code.
    if (error) *error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  // Requests run side by side, so a writer waits for another's commit; a
  // transaction held open across requests still ends the wait with BUSY.
  sqlite3_busy_timeout(raw, kBusyWaitMs);
  // Neither server lets a statement open another file (ATTACH, VACUUM INTO):
  // the fakes write nothing outside their own database.
  sqlite3_set_authorizer(raw, deny_attach, nullptr);
  return db;
}

namespace {

Outcome failed(sqlite3* db, int rc) {
  Outcome out;
  out.ok = false;
  out.error = core::ptext::utf8_lossy(sqlite3_errmsg(db));
  // The name, as servers report it.
  static const std::pair<int, const char*> kNames[] = {
      {SQLITE_ERROR, "SQLITE_ERROR"},           {SQLITE_BUSY, "SQLITE_BUSY"},
      {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"}, {SQLITE_READONLY, "SQLITE_READONLY"},
      {SQLITE_MISMATCH, "SQLITE_MISMATCH"},     {SQLITE_RANGE, "SQLITE_RANGE"},
      {SQLITE_TOOBIG, "SQLITE_TOOBIG"},         {SQLITE_AUTH, "SQLITE_AUTH"}};
  out.code = "SQLITE_ERROR";
  // The low byte of an extended code is its primary code: 2067 (a unique constraint) is 8 * 256 +
  // 19, and 19 is SQLITE_CONSTRAINT. Codes outside the table keep "SQLITE_ERROR".
  for (auto [c, n] : kNames)
    if ((rc & 0xFF) == c) out.code = n;
  return out;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Binds args[from...] to the statement's parameters; `from` moves past them.
Outcome step_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& args, std::size_t& from,
                 std::size_t count) {
  Outcome out;
  int rc = SQLITE_OK;
  // i restarts for each statement while from runs on through args. With statements of two and one
  // parameters, the second binds args[2] at position 1, since SQLite counts from 1. Parameters
  // left without an argument read as NULL.
  for (std::size_t i = 0; i < count && from < args.size(); ++i, ++from) {
    const int at = static_cast<int>(i) + 1;
    const Value& a = args[from];
    switch (a.kind) {
      case Value::Kind::null:
        rc = sqlite3_bind_null(stmt, at);
        break;
      case Value::Kind::integer:
        rc = sqlite3_bind_int64(stmt, at, a.integer);
        break;
      case Value::Kind::real:
        rc = sqlite3_bind_double(stmt, at, a.real);
        break;
      case Value::Kind::text:
        // SQLITE_TRANSIENT has SQLite copy the bytes, so the binding does not depend on how long
        // args lives.
        rc = sqlite3_bind_text64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Kind::blob:
        rc = sqlite3_bind_blob64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return failed(db, rc);
  }
  out.read_only = sqlite3_stmt_readonly(stmt) != 0;
  // Columns are described before the first step, so a query that finds no rows still reports them.
  const int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; ++c) {
    Column col;
    col.name = core::ptext::utf8_lossy(sqlite3_column_name(stmt, c));
    // An expression such as count(*) has no declared type; SQLite returns null and declared_type
    // stays empty.
    if (const char* t = sqlite3_column_decltype(stmt, c))
      col.declared_type = core::ptext::utf8_lossy(t);
    out.columns.push_back(std::move(col));
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> row(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      Value& v = row[static_cast<std::size_t>(c)];
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          v.kind = Value::Kind::integer;
          v.integer = sqlite3_column_int64(stmt, c);
          break;
        case SQLITE_FLOAT:
          v.kind = Value::Kind::real;
          v.real = sqlite3_column_double(stmt, c);
          break;
        case SQLITE_TEXT: {
          v.kind = Value::Kind::text;
          // Both servers answer in JSON, whose strings are Unicode: text
          // that is not UTF-8 goes out with U+FFFD for each bad sequence, as
          // libSQL's server (Rust's lossy decoding) and D1 (JavaScript's) do.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          // The length is asked for after sqlite3_column_text, so that it counts the bytes of the
          // UTF-8 form.
          v.bytes = core::ptext::utf8_lossy(
              std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        }
        case SQLITE_BLOB: {
          v.kind = Value::Kind::blob;
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          // SQLite gives a null pointer for a blob of no bytes; the cell is then an empty blob,
          // not a null.
          if (p) v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          break;
        }
        // SQLITE_NULL ends up here, and the cell keeps the null kind it was made with.
        default:
          break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  // A failure midway, such as an interrupt, returns a fresh Outcome: the rows gathered so far are
  // dropped.
  if (rc != SQLITE_DONE) return failed(db, rc);
  // SQLite's change count stays from the last write on the connection, so a SELECT after a
  // three-row UPDATE would otherwise report 3. The row id is likewise the connection's latest,
  // even after a read.
  out.changes = out.read_only ? 0 : sqlite3_changes64(db);
  out.last_rowid = sqlite3_last_insert_rowid(db);
  return out;
}

}  // namespace

bool holds_statement(std::string_view sql) {
  return statement_start(sql) != std::string_view::npos;
}

Outcome run(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  Stmt stmt;
  // Leading semicolons prepare to nothing; the statement is what follows them.
  do {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The byte length is passed, so the view needs no terminating zero.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    stmt.reset(raw);
    if (rc != SQLITE_OK) return failed(db, rc);
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  } while (!stmt && holds_statement(sql));
  if (!stmt) {
    Outcome out;
    out.ok = false;
    out.error = "SQL string does not contain any statement";
    out.code = "SQL_NO_STATEMENT";
    return out;
  }
  // Checked before anything is stepped, so a refused text has no effect. A trailing semicolon or
  // comment passes.
  if (holds_statement(sql)) {
    Outcome out;
    out.ok = false;
    out.error = "SQL string contains more than one statement";
    out.code = "SQL_MANY_STATEMENTS";
    return out;
  }
  std::size_t from = 0;
  // All arguments are offered, so one more than the statement has parameters fails with
  // SQLITE_RANGE.
  return step_all(db, stmt.get(), args, from, args.size());
}

std::vector<Outcome> run_each(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  std::vector<Outcome> out;
  std::size_t from = 0;
  while (holds_statement(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the one before it has run, so it may use a table that
    // one created. A failure does not undo earlier statements.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) {
      out.push_back(failed(db, rc));
      break;
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (!stmt) continue;
    // This is the highest parameter number, not how many are written: a lone "?3" takes three
    // arguments.
    const auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt.get()));
    out.push_back(step_all(db, stmt.get(), args, from, count));
    if (!out.back().ok) break;
  }
  return out;
}

}  // namespace zv::testing::sqlite_file
