#include "testing/fake_libsql/sqlite_file.h"

namespace zv::testing::sqlite_file {

Db open(const std::string& file, std::string* error) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (error) *error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  // No waiting: a second writer meets SQLITE_BUSY at once, as the fakes
  // serialise their requests and a wait could never end.
  sqlite3_busy_timeout(raw, 0);
  return db;
}

Outcome run(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  Outcome out;
  sqlite3_stmt* stmt = nullptr;
  auto fail = [&](int rc) {
    out.ok = false;
    out.error = sqlite3_errmsg(db);
    out.code = std::string(sqlite3_errstr(rc & 0xFF));
    // The name, as servers report it.
    static const std::pair<int, const char*> kNames[] = {
        {SQLITE_ERROR, "SQLITE_ERROR"},           {SQLITE_BUSY, "SQLITE_BUSY"},
        {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"}, {SQLITE_READONLY, "SQLITE_READONLY"},
        {SQLITE_MISMATCH, "SQLITE_MISMATCH"},     {SQLITE_RANGE, "SQLITE_RANGE"},
        {SQLITE_TOOBIG, "SQLITE_TOOBIG"}};
    out.code = "SQLITE_ERROR";
    for (auto [c, n] : kNames)
      if ((rc & 0xFF) == c) out.code = n;
    if (stmt) sqlite3_finalize(stmt);
    return out;
  };
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  if (stmt == nullptr) return out;  // only white space or comments
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const Value& a = args[i];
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
        rc = sqlite3_bind_text64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Kind::blob:
        rc = sqlite3_bind_blob64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return fail(rc);
  }
  out.read_only = sqlite3_stmt_readonly(stmt) != 0;
  const int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; ++c) {
    Column col;
    col.name = sqlite3_column_name(stmt, c);
    if (const char* t = sqlite3_column_decltype(stmt, c)) col.declared_type = t;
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
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          break;
        }
        case SQLITE_BLOB: {
          v.kind = Value::Kind::blob;
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          if (p) v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          break;
        }
        default:
          break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(rc);
  sqlite3_finalize(stmt);
  out.changes = out.read_only ? 0 : sqlite3_changes64(db);
  out.last_rowid = sqlite3_last_insert_rowid(db);
  return out;
}

}  // namespace zv::testing::sqlite_file
