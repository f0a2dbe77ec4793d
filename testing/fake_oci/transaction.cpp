#include "testing/fake_oci/transaction.h"
#include "testing/sqlite_prepare.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace fake_oci::txn {
namespace {

std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The text values of a query's first column.
std::vector<std::string> texts(sqlite3* db, const char* sql, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db, sql, -1, &st, nullptr) != SQLITE_OK) return out;
  for (std::size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    if (const auto* t = sqlite3_column_text(st, 0))
      out.emplace_back(reinterpret_cast<const char*>(t));
  sqlite3_finalize(st);
  return out;
}

std::string column_list(sqlite3* db, const std::string& table, const char* schema) {
  std::string out;
  for (const auto& c :
       texts(db, "SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid", {table, schema}))
    out += ", " + quoted(c);
  return out;
}

// `sql` with `from` at its start replaced by `to`, case ignored.
std::optional<std::string> replace_head(const std::string& sql, const std::string& from,
                                        const std::string& to) {
  if (sql.size() < from.size()) return std::nullopt;
  for (std::size_t i = 0; i < from.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != from[i]) return std::nullopt;
  return to + sql.substr(from.size());
}

// An index's text made to create it in temp, under `name`.
std::optional<std::string> temp_index(const std::string& sql, const std::string& name) {
  std::string up = sql;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto on = up.find(" ON ");
  if (!up.starts_with("CREATE ") || on == std::string::npos) return std::nullopt;
  const std::string head =
      up.starts_with("CREATE UNIQUE") ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  return head + "temp." + quoted(name) + sql.substr(on);
}

// Removes a temp table; one a running cursor keeps is renamed out of the way
// (SQLite drops no table while any statement of the connection runs).
void drop_temp(sqlite3* db, State& s, const std::string& table) {
  if (exec(db, "DROP TABLE temp." + quoted(table)) == SQLITE_OK) return;
  for (const auto& trigger :
       texts(db, "SELECT name FROM temp.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?",
             {table}))
    exec(db, "DROP TRIGGER temp." + quoted(trigger));
  const std::string gone = "zv_gone_" + std::to_string(s.next_id++);
  if (exec(db, "ALTER TABLE temp." + quoted(table) + " RENAME TO " + quoted(gone)) != SQLITE_OK)
    return;
  exec(db, "DELETE FROM temp." + quoted(gone));
  s.garbage.push_back(gone);
}

std::string snapshot_name(int id, std::size_t i) {
  return "zv_sp" + std::to_string(id) + "_" + std::to_string(i);
}

void drop_snapshots(sqlite3* db, State& s, const Savepoint& p) {
  for (std::size_t i = 0; i < p.copies; ++i) drop_temp(db, s, snapshot_name(p.id, i));
}

}  // namespace

std::optional<std::string> stored_table(sqlite3* db, const std::string& name) {
  for (const char* sql :
       {"SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name = ?",
        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND upper(name) = upper(?)"}) {
    const auto found = texts(db, sql, {name});
    if (!found.empty()) return found.front();
  }
  return std::nullopt;
}

std::vector<std::string> lock_group(sqlite3* db, const std::string& table) {
  std::set<std::string> seen{table};
  std::vector<std::string> todo{table};
  while (!todo.empty()) {
    const std::string t = todo.back();
    todo.pop_back();
    // Its parents, then its children.
    auto next =
        texts(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?1, 'main')", {t});
    for (auto& c : texts(db,
                         "SELECT m.name FROM main.sqlite_schema m WHERE m.type = 'table' AND "
                         "EXISTS (SELECT 1 FROM pragma_foreign_key_list(m.name, 'main') f "
                         "WHERE upper(f.\"table\") = upper(?1))",
                         {t}))
      next.push_back(std::move(c));
    for (auto& n : next) {
      const auto stored = stored_table(db, n);
      if (stored && seen.insert(*stored).second) todo.push_back(*stored);
    }
  }
  return {seen.begin(), seen.end()};
}

int copy(sqlite3* db, State& s, const std::string& table) {
  if (std::find(s.copies.begin(), s.copies.end(), table) != s.copies.end()) return SQLITE_OK;
  collect_garbage(db, s);
  const auto ddl =
      texts(db, "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?", {table});
  if (ddl.empty()) return SQLITE_ERROR;
  const auto temp_ddl = replace_head(ddl.front(), "CREATE TABLE", "CREATE TEMP TABLE");
  if (!temp_ddl) return SQLITE_ERROR;
  // One snapshot of the store for the whole copy. The rows were checked in
  // the store; a parent of the group may not be copied yet.
  exec(db, "PRAGMA foreign_keys = OFF");
  exec(db, "SAVEPOINT zv_copy");
  const std::string cols = column_list(db, table, "main");
  int rc = exec(db, *temp_ddl);
  if (rc == SQLITE_OK)
    rc = exec(db, "INSERT INTO temp." + quoted(table) + " (rowid" + cols + ") SELECT rowid" + cols +
                      " FROM main." + quoted(table));
  sqlite3_stmt* st = nullptr;
  if (rc == SQLITE_OK &&
      fake_sqlite::prepare(db,
                         "SELECT type, name, sql FROM main.sqlite_schema WHERE tbl_name = ? AND "
                         "type IN ('index', 'trigger') AND sql IS NOT NULL",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      if (type == "trigger") {
        const auto t = replace_head(sql, "CREATE TRIGGER", "CREATE TEMP TRIGGER");
        rc = t ? exec(db, *t) : SQLITE_ERROR;
        continue;
      }
      // A table renamed out of the way may still hold the index's name.
      const auto i = temp_index(sql, name);
      if (!i) continue;
      if (exec(db, *i) != SQLITE_OK)
        rc = exec(db, *temp_index(sql, name + "_" + std::to_string(s.next_id++)));
    }
    sqlite3_finalize(st);
  }
  if (rc != SQLITE_OK) {
    s.error = sqlite3_errmsg(db);
    exec(db, "ROLLBACK TO zv_copy");
    exec(db, "RELEASE zv_copy");
    exec(db, "PRAGMA foreign_keys = ON");
    return rc;
  }
  exec(db, "RELEASE zv_copy");
  exec(db, "PRAGMA foreign_keys = ON");
  s.copies.push_back(table);
  return SQLITE_OK;
}

int write_back(sqlite3* db, State& s, bool own_transaction) {
  if (!s.copies.empty() && !own_transaction) {
    // PRAGMA foreign_keys does nothing inside a transaction: the keys are
    // checked at its end instead, and every table is emptied before any is
    // refilled, so that a cascade only takes rows that go anyway (the tables
    // a key joins are copied together).
    exec(db, "PRAGMA defer_foreign_keys = ON");
    for (const auto& t : s.copies)
      if (int rc = exec(db, "DELETE FROM main." + quoted(t)); rc != SQLITE_OK) return rc;
    for (const auto& t : s.copies) {
      const std::string cols = column_list(db, t, "main");
      if (int rc = exec(db, "INSERT INTO main." + quoted(t) + " (rowid" + cols + ") SELECT rowid" +
                                cols + " FROM temp." + quoted(t));
          rc != SQLITE_OK)
        return rc;
    }
  } else if (!s.copies.empty()) {
    // The copies were checked against each other; the store's cascades must
    // not act again while the tables are refilled.
    exec(db, "PRAGMA foreign_keys = OFF");
    int rc = exec(db, "BEGIN IMMEDIATE");
    for (const auto& t : s.copies) {
      if (rc != SQLITE_OK) break;
      const std::string cols = column_list(db, t, "main");
      rc = exec(db, "DELETE FROM main." + quoted(t));
      if (rc == SQLITE_OK)
        rc = exec(db, "INSERT INTO main." + quoted(t) + " (rowid" + cols + ") SELECT rowid" + cols +
                          " FROM temp." + quoted(t));
    }
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
      const int failed = sqlite3_extended_errcode(db);
      exec(db, "ROLLBACK");
      exec(db, "PRAGMA foreign_keys = ON");
      return failed == SQLITE_OK ? rc : failed;
    }
    exec(db, "PRAGMA foreign_keys = ON");
  }
  discard(db, s);
  return SQLITE_OK;
}

std::vector<std::string> temp_tables(const State& s) {
  std::vector<std::string> out = s.copies;
  for (const auto& p : s.savepoints)
    for (std::size_t i = 0; i < p.copies; ++i) out.push_back(snapshot_name(p.id, i));
  return out;
}

void discard(sqlite3* db, State& s) {
  for (const auto& p : s.savepoints) drop_snapshots(db, s, p);
  s.savepoints.clear();
  // Children before parents do not matter here: temp's keys are not checked on DROP.
  exec(db, "PRAGMA foreign_keys = OFF");
  for (auto it = s.copies.rbegin(); it != s.copies.rend(); ++it) drop_temp(db, s, *it);
  exec(db, "PRAGMA foreign_keys = ON");
  s.copies.clear();
}

int savepoint(sqlite3* db, State& s, const std::string& name) {
  for (auto it = s.savepoints.begin(); it != s.savepoints.end();)
    if (it->name == name) {
      drop_snapshots(db, s, *it);
      it = s.savepoints.erase(it);
    } else {
      ++it;
    }
  Savepoint p{name, s.next_id++, s.copies.size()};
  for (std::size_t i = 0; i < s.copies.size(); ++i)
    if (int rc = exec(db, "CREATE TEMP TABLE " + quoted(snapshot_name(p.id, i)) +
                              " AS SELECT rowid AS zv_rowid, * FROM temp." + quoted(s.copies[i]));
        rc != SQLITE_OK) {
      for (std::size_t j = 0; j < i; ++j) drop_temp(db, s, snapshot_name(p.id, j));
      return rc;
    }
  s.savepoints.push_back(p);
  return SQLITE_OK;
}

std::optional<std::vector<std::string>> rollback_to(sqlite3* db, State& s,
                                                    const std::string& name) {
  auto it = std::find_if(s.savepoints.rbegin(), s.savepoints.rend(),
                         [&](const Savepoint& p) { return p.name == name; });
  if (it == s.savepoints.rend()) return std::nullopt;
  const Savepoint p = *it;
  // The savepoints set after it are gone; it stays.
  while (s.savepoints.back().id != p.id) {
    drop_snapshots(db, s, s.savepoints.back());
    s.savepoints.pop_back();
  }
  exec(db, "PRAGMA foreign_keys = OFF");
  std::vector<std::string> released(s.copies.begin() + static_cast<long>(p.copies), s.copies.end());
  for (const auto& t : released) drop_temp(db, s, t);
  s.copies.resize(p.copies);
  exec(db, "SAVEPOINT zv_restore");
  for (std::size_t i = 0; i < p.copies; ++i) {
    const std::string& t = s.copies[i];
    const std::string cols = column_list(db, t, "temp");
    exec(db, "DELETE FROM temp." + quoted(t));
    exec(db, "INSERT INTO temp." + quoted(t) + " (rowid" + cols + ") SELECT zv_rowid" + cols +
                 " FROM temp." + quoted(snapshot_name(p.id, i)));
  }
  exec(db, "RELEASE zv_restore");
  exec(db, "PRAGMA foreign_keys = ON");
  return released;
}

void collect_garbage(sqlite3* db, State& s) {
  std::erase_if(s.garbage, [&](const std::string& t) {
    return exec(db, "DROP TABLE temp." + quoted(t)) == SQLITE_OK;
  });
}

}  // namespace fake_oci::txn
