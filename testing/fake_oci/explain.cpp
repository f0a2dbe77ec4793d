/*
 * Turns SQLite's EXPLAIN QUERY PLAN output into Oracle-style plans, either stored in a plan table
 * or printed as DBMS_XPLAN text. An EXPLAIN PLAN statement goes through run, which rewrites the
 * explained SQL for SQLite, has Planner build a tree of steps, numbers them and inserts them.
 * DISPLAY reads those rows back, while DISPLAY_CURSOR plans the connection's last noted statement
 * afresh. Both are reached as SQLite table functions, so register_functions must have run on the
 * connection and table_functions must have rewritten the TABLE(...) call. The last statements are
 * shared between connections' threads in one map under a mutex, filled by note_statement and
 * note_rows.
 */
#include "testing/fake_oci/explain.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "testing/fake_oci/sql_rewrite.h"
#include "testing/sqlite_prepare.h"

namespace fake_oci::explain {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  // A blank string passes through both erases: the first finds npos and clears everything, and in
  // the second npos + 1 wraps to 0, which erases from the start of an already empty string.
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Views count as well as tables, and case is ignored, so the uppercased names used by the planner
// still match. sqlite_master covers the main schema; temporary objects are listed elsewhere and
// come back as not found.
bool table_exists(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  fake_sqlite::prepare(db,
                     "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? "
                     "COLLATE NOCASE",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

// Quotes a name as an SQLite identifier, doubling inner quotes: a"b becomes "a""b". Table names
// cannot be bound as parameters, so the ones concatenated into SQL here pass through this.
std::string sql_ident(const std::string& ident) {
  std::string out = "\"";
  for (char c : ident) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// An exact count stands in for the optimizer's estimate. It reads the table at planning time, and
// a failure gives nullopt, which later prints as an empty cell instead of 0.
std::optional<std::int64_t> count_rows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT count(*) FROM " + sql_ident(table);
  if (fake_sqlite::prepare(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::optional<std::int64_t> n;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

// One row source of an Oracle plan.
struct Step {
  // The field order matters: scan fills steps by position in braces, so inserting or moving a
  // field would shift values into the wrong columns.
  std::string operation, options, owner, name, object_type, access, filter;
  std::optional<std::int64_t> rows;
  std::vector<Step> children;
};

struct EqpRow {
  int id = 0, parent = 0;
  std::string detail;
};

// The words of a statement, for telling a table from its alias.
std::vector<std::string> words_of(const std::string& sql) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(upper(cur));
    cur.clear();
  };
  for (char c : sql) {
    // $ and # belong to Oracle names, so EMP$X stays one word. Dots, quotes and commas separate
    // words: hr.emp e yields HR, EMP, E.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#')
      cur += c;
    else
      flush();
  }
  flush();
  return out;
}

// Call read first and plan after it; without rows from read, plan returns a bare statement step
// with no children. The SQL given to the constructor should be the same text as that given to
// read, since its words are used to resolve the aliases that the plan mentions.
class Planner {
 public:
  Planner(sqlite3* db, const std::string& sqlite_sql, std::string owner)
      : db_(db), owner_(std::move(owner)), words_(words_of(sqlite_sql)) {}

  // SQLite's plan of the statement; its failure code is left on the connection.
  int read(const std::string& sqlite_sql) {
    sqlite3_stmt* st = nullptr;
    const std::string eqp = "EXPLAIN QUERY PLAN " + sqlite_sql;
    int rc = fake_sqlite::prepare(db_, eqp.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return rc;
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // The plan's columns are id, parent, an unused one and the detail text, hence index 3.
      const auto* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      rows_.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), d ? d : ""});
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  // Top-level rows have parent 0, so group(0) gathers the whole tree. The statement step takes its
  // row estimate from the step directly below it.
  Step plan(const std::string& statement_kind) {
    Step root;
    root.operation = statement_kind + " STATEMENT";
    if (auto top = group(0)) {
      root.rows = top->rows;
      root.children.push_back(std::move(*top));
    }
    return root;
  }

 private:
  std::vector<const EqpRow*> children_of(int id) const {
    std::vector<const EqpRow*> out;
    // The pointers refer into rows_, so rows_ must not grow while a tree is being built; only read
    // appends to it.
    for (const auto& r : rows_)
      if (r.parent == id) out.push_back(&r);
    return out;
  }

  // The table an alias of the statement stands for.
  std::string table_of(const std::string& alias) const {
    const std::string a = upper(alias);
    if (table_exists(db_, a)) return a;
    // An alias is accepted only when the word before it, skipping AS, names an existing table. For
    // FROM EMP E or FROM EMP AS E, looking up E returns EMP, while SELECT E is passed over because
    // SELECT is no table. If nothing matches, the uppercased alias itself is returned, and scan
    // then shows it as a view.
    for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
      const std::size_t next = words_[i + 1] == "AS" ? i + 2 : i + 1;
      if (next < words_.size() && words_[next] == a && table_exists(db_, words_[i]))
        return words_[i];
    }
    return a;
  }

  // Parses one detail text. SEARCH emp USING INDEX emp_dept (deptno=?) gives object emp, index
  // EMP_DEPT and predicate DEPTNO=?, and becomes a TABLE ACCESS BY INDEX ROWID BATCHED on EMP over
  // an INDEX RANGE SCAN of EMP_DEPT. The same text starting with SCAN would give an INDEX FULL
  // SCAN.
  Step scan(const std::string& detail) {
    const bool search = detail.starts_with("SEARCH ");
    std::string rest = detail.substr(detail.find(' ') + 1);
    const std::string object = rest.substr(0, rest.find(' '));
    std::string paren;
    if (auto o = rest.find('('); o != std::string::npos)
      paren = upper(rest.substr(o + 1, rest.rfind(')') - o - 1));
    auto index_after = [&](const std::string& marker) -> std::optional<std::string> {
      auto p = rest.find(marker);
      if (p == std::string::npos) return std::nullopt;
      std::string idx = rest.substr(p + marker.size());
      return upper(idx.substr(0, idx.find(' ')));
    };
    Step s;
    // A SELECT without a FROM clause is reported as SCAN CONSTANT ROW, the counterpart of Oracle
    // reading one row from DUAL.
    if (object == "CONSTANT") {
      s.operation = "FAST DUAL";
      s.rows = 1;
      return s;
    }
    const std::string table = table_of(object);
    // A covering index holds every column needed, so there is no table step above it, unlike the
    // plain index case below.
    if (auto idx = index_after(" USING COVERING INDEX ")) {
      s = {"INDEX", search ? "RANGE SCAN" : "FULL SCAN", owner_, *idx, "INDEX", paren, "", {}, {}};
      return s;
    }
    if (auto idx = index_after(" USING INDEX ")) {
      s = {"TABLE ACCESS", "BY INDEX ROWID BATCHED", owner_, table, "TABLE", "", "", {}, {}};
      // The predicate goes on the index child, not on the table step, because the index is what
      // the condition narrows.
      s.children.push_back(
          {"INDEX", search ? "RANGE SCAN" : "FULL SCAN", owner_, *idx, "INDEX", paren, "", {}, {}});
      return s;
    }
    if (rest.find(" USING INTEGER PRIMARY KEY") != std::string::npos ||
        rest.find(" USING ROWID") != std::string::npos) {
      // The rowid is the table's own key, so no index step is added and the predicate sits on the
      // table access itself. The row estimate is fixed at 1.
      s = {"TABLE ACCESS", "BY USER ROWID", owner_, table, "TABLE", paren, "", 1, {}};
      return s;
    }
    // The name is no stored table or view, for instance a subquery or common table expression. It
    // must be caught before the full scan below, which would try to count its rows.
    if (!table_exists(db_, table)) {
      s = {"VIEW", "", "", table, "VIEW", "", "", {}, {}};
      return s;
    }
    s = {"TABLE ACCESS", "FULL", owner_, table, "TABLE", "", "", count_rows(db_, table), {}};
    return s;
  }

  // Calls group for the rows below this one, and group calls back here for each of them, so
  // nesting of any depth is followed down to the scans.
  Step step_of(const EqpRow& r) {
    const std::string& d = r.detail;
    if (d.starts_with("SCAN ") || d.starts_with("SEARCH ")) return scan(d);
    Step s;
    if (d.starts_with("COMPOUND QUERY")) {
      s.operation = "UNION-ALL";
      for (const EqpRow* part : children_of(r.id)) {
        // One part that removes duplicates or compares sets turns the whole compound into SORT
        // UNIQUE. A plain UNION ALL part matches none of these texts and keeps UNION-ALL.
        if (part->detail.find("UNION USING") != std::string::npos ||
            part->detail.starts_with("EXCEPT") || part->detail.starts_with("INTERSECT"))
          s.operation = "SORT UNIQUE";
        if (auto g = group(part->id)) s.children.push_back(std::move(*g));
      }
      return s;
    }
    if (d.starts_with("CO-ROUTINE ") || d.starts_with("MATERIALIZE ")) {
      s.operation = "VIEW";
      s.name = upper(d.substr(d.find(' ') + 1));
    } else if (d.find("SUBQUERY") != std::string::npos) {
      s.operation = "FILTER";
    } else {
      s.operation = upper(d);
    }
    if (auto g = group(r.id)) {
      s.rows = g->rows;
      s.children.push_back(std::move(*g));
    }
    return s;
  }

  // The row sources under one parent: joined in nested loops, under the
  // sorts that SQLite lists beside them.
  std::optional<Step> group(int parent) {
    std::vector<Step> items;
    std::vector<std::string> sorts;
    for (const EqpRow* r : children_of(parent)) {
      if (r->detail.starts_with("USE TEMP B-TREE FOR ")) {
        sorts.push_back(r->detail.substr(std::strlen("USE TEMP B-TREE FOR ")));
        continue;
      }
      // These describe SQLite's own helper structures, not row sources, and would otherwise appear
      // as extra join partners.
      if (r->detail.starts_with("BLOOM FILTER") || r->detail.starts_with("AUTOMATIC")) continue;
      items.push_back(step_of(*r));
    }
    // Sorts alone yield no step, since there would be no input to put under them.
    if (items.empty()) return std::nullopt;
    // Builds a left-deep tree in the order SQLite lists the loops: A, B, C becomes loops(loops(A,
    // B), C). A subquery joins as FILTER instead, and the estimate of the first source is carried
    // upward unchanged.
    Step joined = std::move(items.front());
    for (std::size_t i = 1; i < items.size(); ++i) {
      Step loop;
      loop.operation = items[i].operation == "FILTER" ? "FILTER" : "NESTED LOOPS";
      loop.rows = joined.rows;
      loop.children.push_back(std::move(joined));
      loop.children.push_back(std::move(items[i]));
      joined = std::move(loop);
    }
    // Each sort wraps what has been built so far, so the last one listed ends up outermost: GROUP
    // BY followed by ORDER BY gives SORT ORDER BY above HASH GROUP BY. Anything else, such as
    // DISTINCT, becomes HASH UNIQUE.
    for (const auto& sort : sorts) {
      Step s;
      if (sort.starts_with("ORDER BY") || sort.starts_with("RIGHT PART OF ORDER BY"))
        s.operation = "SORT", s.options = "ORDER BY";
      else if (sort.starts_with("GROUP BY"))
        s.operation = "HASH", s.options = "GROUP BY";
      else
        s.operation = "HASH", s.options = "UNIQUE";
      s.rows = joined.rows;
      s.children.push_back(std::move(joined));
      joined = std::move(s);
    }
    return joined;
  }

  sqlite3* db_;
  std::string owner_;
  std::vector<std::string> words_;
  std::vector<EqpRow> rows_;
};

// A statement starting with WITH, or with no keyword, is labelled SELECT; others keep their own
// word, as in DELETE STATEMENT.
std::string statement_kind(const std::string& sql) {
  const std::string kw = upper(first_keyword(sql));
  if (kw == "WITH" || kw.empty()) return "SELECT";
  return kw;
}

// One plan row in id order, as plan_table holds it.
struct PlanRow {
  int id = 0;
  std::optional<int> parent;
  int depth = 0;
  Step step;
};

// Walks the tree parent first and uses the current size of out as the id, so ids are dense and
// start at 0 when out is empty. A select joining two scans gets ids 0, 1, 2, 3 at depths 0, 1, 2,
// 2. Printing in id order therefore shows the tree with its indentation intact.
void number(const Step& s, std::optional<int> parent, int depth, std::vector<PlanRow>& out) {
  const int id = static_cast<int>(out.size());
  PlanRow row{id, parent, depth, s};
  // The flat row holds a copy of the step; dropping the children avoids keeping a copy of the
  // whole subtree in each ancestor's row.
  row.step.children.clear();
  out.push_back(std::move(row));
  for (const auto& c : s.children) number(c, id, depth + 1, out);
}

// --- The formatted plans -------------------------------------------------------------

struct Line {
  int id = 0;
  int depth = 0;
  std::string operation, name;
  std::optional<std::int64_t> rows, cost;
  std::string access, filter;
  std::optional<std::int64_t> actual;
};

std::string pad(std::string s, std::size_t w, bool right) {
  if (s.size() >= w) return s;
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

// Depends on operations and names only, so changed row counts leave the value alone. The modulus
// keeps it below 2^32, at most ten digits.
std::string hash_of(const std::vector<Line>& lines) {
  std::string all;
  for (const auto& l : lines) all += l.operation + "/" + l.name + ";";
  return std::to_string(std::hash<std::string>{}(all) % 4294967291ULL);
}

// The plan table's rows as DBMS_XPLAN prints them; `stats` adds the measured
// columns of the last execution.
std::vector<std::string> format_plan(const std::vector<Line>& lines, bool stats) {
  std::vector<std::string> heads = {"Id", "Operation", "Name"};
  if (stats) {
    heads.insert(heads.end(), {"Starts", "E-Rows", "A-Rows"});
  } else {
    heads.insert(heads.end(), {"Rows", "Cost"});
  }
  std::vector<std::vector<std::string>> cells;
  auto num = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : ""; };
  for (const auto& l : lines) {
    // The star marks a line that has an entry in the predicate section below, and the operation is
    // indented by one space per level of depth.
    std::vector<std::string> c = {
        std::string(l.access.empty() && l.filter.empty() ? " " : "*") + std::to_string(l.id),
        std::string(static_cast<std::size_t>(l.depth), ' ') + l.operation, l.name};
    if (stats) {
      // Starts is a constant 1, and the statement line shows no estimate. These cells must stay in
      // the same number and order as the headings, because widths and alignment go by column
      // index.
      c.insert(c.end(), {"1", l.id == 0 ? "" : num(l.rows), num(l.actual)});
    } else {
      c.insert(c.end(), {num(l.rows), num(l.cost)});
    }
    cells.push_back(std::move(c));
  }
  // Each column is as wide as its longest cell or heading. An operation column holding TABLE
  // ACCESS FULL at depth 1 needs 18 characters, not the 9 of its heading.
  std::vector<std::size_t> widths;
  for (std::size_t k = 0; k < heads.size(); ++k) {
    std::size_t w = heads[k].size();
    for (const auto& c : cells) w = std::max(w, c[k].size());
    widths.push_back(w);
  }
  auto row_text = [&](const std::vector<std::string>& c, bool head) {
    std::string out = "|";
    for (std::size_t k = 0; k < c.size(); ++k) {
      // Numbers align right, while the headings and columns 1 and 2, operation and name, align
      // left.
      const bool right = !head && k != 1 && k != 2;
      out += " " + pad(c[k], widths[k], right) + " |";
    }
    return out;
  };
  const std::string head = row_text(heads, true);
  const std::string rule(head.size(), '-');
  std::vector<std::string> out = {"Plan hash value: " + hash_of(lines), "", rule, head, rule};
  for (const auto& c : cells) out.push_back(row_text(c, false));
  out.push_back(rule);
  bool predicates = false;
  for (const auto& l : lines) predicates = predicates || !l.access.empty() || !l.filter.empty();
  if (predicates) {
    out.insert(out.end(), {"", "Predicate Information (identified by operation id):",
                           "---------------------------------------------------", ""});
    for (const auto& l : lines) {
      const std::string id = pad(std::to_string(l.id), 4, true);
      if (!l.access.empty()) out.push_back(id + " - access(" + l.access + ")");
      if (!l.filter.empty()) out.push_back(id + " - filter(" + l.filter + ")");
    }
  }
  return out;
}

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return t ? t : "";
}
std::optional<std::int64_t> column_int(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, i);
}

// DBMS_XPLAN.DISPLAY(table, statement_id, format).
std::vector<std::string> display(sqlite3* db, const std::string& table,
                                 const std::optional<std::string>& statement_id) {
  // IS instead of = lets a NULL parameter match rows stored without a statement id; with = such
  // rows would never be found.
  const std::string sql =
      "SELECT id, depth, operation, options, object_name, cardinality, cost, access_predicates, "
      "filter_predicates FROM " +
      sql_ident(table.empty() ? std::string("PLAN_TABLE") : table) +
      " WHERE statement_id IS ? ORDER BY id";
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return {"Error: cannot fetch plan for statement_id '" + statement_id.value_or("") + "'"};
  }
  if (statement_id)
    sqlite3_bind_text(st, 1, statement_id->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, 1);
  std::vector<Line> lines;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Line l;
    l.id = sqlite3_column_int(st, 0);
    l.depth = sqlite3_column_int(st, 1);
    l.operation = column_text(st, 2);
    if (const std::string o = column_text(st, 3); !o.empty()) l.operation += " " + o;
    l.name = column_text(st, 4);
    l.rows = column_int(st, 5);
    l.cost = column_int(st, 6);
    l.access = column_text(st, 7);
    l.filter = column_text(st, 8);
    lines.push_back(std::move(l));
  }
  sqlite3_finalize(st);
  // An unknown id is answered with a line of text, like the failed prepare above, so the query
  // itself succeeds and returns that message as its row.
  if (lines.empty())
    return {"Error: cannot fetch plan for statement_id '" + statement_id.value_or("") + "'"};
  return format_plan(lines, false);
}

// The session's last statement, for DISPLAY_CURSOR.
struct LastStatement {
  // The handle is kept just to be compared in note_rows; it is not dereferenced here, so it may
  // outlive the statement it points to.
  const void* stmt = nullptr;
  std::string sql, user, level;
  std::uint64_t rows = 0;
};
std::mutex g_last_mu;
std::map<sqlite3*, LastStatement> g_last;  // Guarded by g_last_mu.

// DBMS_XPLAN.DISPLAY_CURSOR(NULL, NULL, format): the last statement's plan
// with its measured rows when it ran under STATISTICS_LEVEL = ALL.
std::vector<std::string> display_cursor(sqlite3* db, const std::string& format) {
  // Works on a copy so that the mutex is released before planning runs SQL on the connection.
  LastStatement last;
  {
    std::lock_guard lock(g_last_mu);
    auto it = g_last.find(db);
    if (it == g_last.end()) return {"SQL_ID: , child number: 0 cannot be found"};
    last = it->second;
  }
  // No plan was stored at execution time. It is derived again here, so it reflects the schema and
  // row counts at the time of display.
  const std::string sqlite_sql = rewrite_for_sqlite(last.sql, last.user);
  Planner planner(db, sqlite_sql, last.user);
  if (planner.read(sqlite_sql) != SQLITE_OK) return {"SQL_ID: , child number: 0 cannot be found"};
  std::vector<PlanRow> rows;
  number(planner.plan(statement_kind(last.sql)), std::nullopt, 0, rows);
  // Both conditions are needed: the statement ran at level ALL, and the format asks for it, as
  // ALLSTATS LAST does. Otherwise the estimate columns are printed with the note at the end.
  const bool measured =
      upper(last.level) == "ALL" && upper(format).find("ALLSTATS") != std::string::npos;
  std::vector<Line> lines;
  for (const auto& r : rows) {
    Line l{r.id,
           r.depth,
           r.step.operation + (r.step.options.empty() ? "" : " " + r.step.options),
           r.step.name,
           r.step.rows,
           std::nullopt,
           r.step.access,
           r.step.filter,
           std::nullopt};
    if (measured && r.id == 0) l.actual = static_cast<std::int64_t>(last.rows);
    lines.push_back(std::move(l));
  }
  // The hash has at most ten digits, so the cut keeps all of it and pad fills the field to 13
  // characters.
  const std::string sql_id = hash_of(lines).substr(0, 13);
  std::vector<std::string> out = {"SQL_ID  " + pad(sql_id, 13, false) + ", child number 0",
                                  "-------------------------------------", last.sql.substr(0, 200),
                                  ""};
  auto plan = format_plan(lines, measured);
  out.insert(out.end(), plan.begin(), plan.end());
  if (!measured) {
    out.insert(
        out.end(),
        {"", "Note", "-----",
         "   - Warning: basic plan statistics not available. These are only collected when:",
         "       * hint 'gather_plan_statistics' is used for the statement or",
         "       * parameter 'statistics_level' is set to 'ALL', at session or system level"});
  }
  return out;
}

// --- The table functions -------------------------------------------------------------

// zv_xplan_display(table, statement_id, format) and zv_xplan_cursor(sql_id,
// child, format): one column of lines, the arguments as hidden columns.
struct XplanTab {
  // The SQLite base must remain the first member here and in XplanCursor: the callbacks receive a
  // pointer to it and cast that back to the full struct.
  sqlite3_vtab base{};
  sqlite3* db = nullptr;
  bool cursor = false;
};
struct XplanCursor {
  sqlite3_vtab_cursor base{};
  std::vector<std::string> lines;
  std::size_t at = 0;
};

// The first column is the visible output. SQLite passes the arguments of a table function call as
// equality constraints on the hidden columns, in order, so a1 to a3 are the call's arguments.
int x_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(plan_table_output TEXT, a1 HIDDEN, a2 HIDDEN, a3 HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* t = new XplanTab();
  t->db = db;
  // One module serves both functions; the client data given at registration tells them apart, null
  // for DISPLAY and non-null for DISPLAY_CURSOR.
  t->cursor = aux != nullptr;
  *out = &t->base;
  return SQLITE_OK;
}
int x_disconnect(sqlite3_vtab* v) {
  delete reinterpret_cast<XplanTab*>(v);
  return SQLITE_OK;
}
int x_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  int mask = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // Conditions on the output column or the rowid are left to SQLite, which checks them on the
    // returned rows.
    if (c.iColumn < 1 || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // The argument depends on a table not yet read in this join order. Refusing the plan makes
    // SQLite try another order instead of running the function without its argument.
    if (!c.usable) return SQLITE_CONSTRAINT;
    // Column a1 is number 1, so the column number doubles as the 1-based argument position. SQLite
    // requires these positions to have no gaps.
    info->aConstraintUsage[i].argvIndex = c.iColumn;
    // Asks SQLite not to test the equality again. x_column reports the hidden columns as NULL, so
    // a second test would reject every row.
    info->aConstraintUsage[i].omit = 1;
    mask |= 1 << (c.iColumn - 1);
  }
  // Arguments are given from the first on, so the mask is 0, 1, 3 or 7.
  info->idxNum = mask;
  info->estimatedCost = 1;
  return SQLITE_OK;
}
int x_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new XplanCursor();
  *out = &c->base;
  return SQLITE_OK;
}
int x_close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<XplanCursor*>(c);
  return SQLITE_OK;
}
// Produces all the lines at once; the remaining callbacks merely walk the vector. SQLite may call
// this again on the same cursor, so both the lines and the position are replaced.
int x_filter(sqlite3_vtab_cursor* cur, int mask, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<XplanCursor*>(cur);
  auto* t = reinterpret_cast<XplanTab*>(cur->pVtab);
  std::optional<std::string> args[3];
  int k = 0;
  for (int i = 0; i < 3; ++i) {
    if ((mask & (1 << i)) == 0 || k >= argc) continue;
    if (sqlite3_value_type(argv[k]) != SQLITE_NULL)
      args[i] = reinterpret_cast<const char*>(sqlite3_value_text(argv[k]));
    // A NULL argument still uses up its slot. DISPLAY(NULL, 'Q1') arrives with mask 3, leaves
    // args[0] unset so that PLAN_TABLE applies, and puts Q1 in args[1].
    ++k;
  }
  c->lines = t->cursor ? display_cursor(t->db, args[2].value_or("TYPICAL"))
                       : display(t->db, args[0].value_or("PLAN_TABLE"), args[1]);
  c->at = 0;
  return SQLITE_OK;
}
int x_next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<XplanCursor*>(cur)->at;
  return SQLITE_OK;
}
int x_eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<XplanCursor*>(cur);
  return c->at >= c->lines.size() ? 1 : 0;
}
int x_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<XplanCursor*>(cur);
  if (col == 0)
    sqlite3_result_text(ctx, c->lines[c->at].c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_result_null(ctx);
  return SQLITE_OK;
}
int x_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* id) {
  *id = static_cast<sqlite3_int64>(reinterpret_cast<XplanCursor*>(cur)->at);
  return SQLITE_OK;
}

// xCreate stays null, which makes the modules usable directly as table functions, with no CREATE
// VIRTUAL TABLE needed.
sqlite3_module make_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  return m;
}
const sqlite3_module kModule = make_module();
// Only its address is used, as the non-null client data for zv_xplan_cursor.
int kCursorMark = 1;

// Reads a quoted literal at `p` ('...' with '' inside); npos when there is none.
std::optional<std::string> literal_at(const std::string& s, std::size_t& p) {
  // The position does not move when there is no opening quote; after a complete literal it stands
  // just past the closing quote.
  if (p >= s.size() || s[p] != '\'') return std::nullopt;
  std::string out;
  // A doubled quote adds one quote and reading goes on, so 'it''s' gives it's. Running off the end
  // without a closing quote counts as no literal.
  for (++p; p < s.size(); ++p) {
    if (s[p] == '\'') {
      if (p + 1 < s.size() && s[p + 1] == '\'') {
        out += '\'';
        ++p;
        continue;
      }
      ++p;
      return out;
    }
    out += s[p];
  }
  return std::nullopt;
}

// Moves p past the word. Unquoted words come back in upper case, so keywords compare directly, and
// a quoted name keeps its case and loses its quotes. At punctuation the result is empty and p
// rests on that character.
std::string word_at(const std::string& s, std::size_t& p) {
  while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  const std::size_t b = p;
  while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_' ||
                          s[p] == '$' || s[p] == '#' || s[p] == '"'))
    ++p;
  std::string w = s.substr(b, p - b);
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') return w.substr(1, w.size() - 2);
  return upper(w);
}

void skip_blanks(const std::string& s, std::size_t& p) {
  while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
}

// An Outcome carries either an SQLite result code first, with the rest empty, or 0 followed by an
// Oracle error number and its text.
Outcome invalid() { return {0, 900, "invalid SQL statement"}; }

// The plan rows go into the transaction's own copy of the table, which the
// caller has taken.
void begin_if_needed(sqlite3*, bool& txn) { txn = true; }

// Accepts EXPLAIN PLAN [SET STATEMENT_ID = 'x'] [INTO table] FOR statement, with the optional
// parts in that order. The explained statement is only planned, not executed.
Outcome explain_plan(sqlite3* db, const std::string& sql, const std::string& user, bool& txn) {
  std::size_t p = 0;
  word_at(sql, p);  // EXPLAIN
  if (word_at(sql, p) != "PLAN") return invalid();
  std::optional<std::string> statement_id;
  std::string table = "PLAN_TABLE";
  std::size_t mark = p;
  std::string w = word_at(sql, p);
  if (w == "SET") {
    if (word_at(sql, p) != "STATEMENT_ID") return invalid();
    skip_blanks(sql, p);
    if (p >= sql.size() || sql[p] != '=') return {0, 905, "missing keyword"};
    ++p;
    skip_blanks(sql, p);
    statement_id = literal_at(sql, p);
    if (!statement_id) return {0, 905, "missing keyword"};
    mark = p;
    w = word_at(sql, p);
  }
  if (w == "INTO") {
    table = word_at(sql, p);
    mark = p;
    w = word_at(sql, p);
  }
  (void)mark;
  if (w != "FOR") return {0, 905, "missing keyword"};
  const std::string statement = trim(sql.substr(p));
  const std::string sqlite_sql = rewrite_for_sqlite(statement, user);
  Planner planner(db, sqlite_sql, user);
  // An error in the explained statement ends here, before txn is set and before any row is
  // written.
  if (int rc = planner.read(sqlite_sql); rc != SQLITE_OK) return {rc, 0, ""};
  std::vector<PlanRow> rows;
  number(planner.plan(statement_kind(statement)), std::nullopt, 0, rows);

  sqlite3_stmt* ins = nullptr;
  const std::string insert =
      "INSERT INTO " + sql_ident(table) +
      " (statement_id, timestamp, operation, options, object_owner, object_name, object_type, id, "
      "parent_id, depth, position, cardinality, access_predicates, filter_predicates) VALUES (?, "
      "datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Prepared before the transaction begins: without the table nothing is written.
  if (int rc = fake_sqlite::prepare(db, insert.c_str(), -1, &ins, nullptr); rc != SQLITE_OK) {
    sqlite3_finalize(ins);
    return {rc, 0, ""};
  }
  begin_if_needed(db, txn);
  // Empty text is stored as NULL, which is how Oracle treats an empty string, so an absent option
  // or predicate reads back as NULL.
  auto text = [&](int i, const std::string& v) {
    if (v.empty())
      sqlite3_bind_null(ins, i);
    else
      sqlite3_bind_text(ins, i, v.c_str(), -1, SQLITE_TRANSIENT);
  };
  for (const auto& r : rows) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings. On the
    // first pass this has no effect.
    sqlite3_reset(ins);
    if (statement_id)
      sqlite3_bind_text(ins, 1, statement_id->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(ins, 1);
    text(2, r.step.operation);
    text(3, r.step.options);
    text(4, r.step.owner);
    text(5, r.step.name);
    text(6, r.step.object_type);
    sqlite3_bind_int(ins, 7, r.id);
    if (r.parent)
      sqlite3_bind_int(ins, 8, *r.parent);
    else
      sqlite3_bind_null(ins, 8);
    sqlite3_bind_int(ins, 9, r.depth);
    sqlite3_bind_int(ins, 10, 1);
    if (r.step.rows)
      sqlite3_bind_int64(ins, 11, *r.step.rows);
    else
      sqlite3_bind_null(ins, 11);
    text(12, r.step.access);
    text(13, r.step.filter);
    // By now txn is already true, so the caller learns of the transaction even when a later row
    // fails after earlier ones went in.
    if (int rc = sqlite3_step(ins); rc != SQLITE_DONE) {
      sqlite3_finalize(ins);
      return {rc, 0, ""};
    }
  }
  sqlite3_finalize(ins);
  return {};
}

}  // namespace

// A fixture that sets plan_table to false wants no table, so there is nothing to wait for and the
// answer is true. A missing setting counts as true.
bool plan_table_ready(sqlite3* db, const nlohmann::json& fixture) {
  return !fixture.value("plan_table", true) || table_exists(db, "PLAN_TABLE");
}

void set_up_plan_table(sqlite3* db, const nlohmann::json& fixture) {
  if (!fixture.value("plan_table", true)) return;
  // An existing table and its rows are kept. explain_plan leaves REMARKS, OBJECT_NODE, COST and
  // BYTES unset, so a plan it stored prints an empty Cost column.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS PLAN_TABLE (STATEMENT_ID 'VARCHAR2(30)', TIMESTAMP "
               "'DATE', REMARKS 'VARCHAR2(4000)', OPERATION 'VARCHAR2(30)', OPTIONS "
               "'VARCHAR2(255)', OBJECT_NODE 'VARCHAR2(128)', OBJECT_OWNER 'VARCHAR2(128)', "
               "OBJECT_NAME 'VARCHAR2(128)', OBJECT_TYPE 'VARCHAR2(30)', ID 'NUMBER(38)', "
               "PARENT_ID 'NUMBER(38)', DEPTH 'NUMBER(38)', POSITION 'NUMBER(38)', COST "
               "'NUMBER(38)', CARDINALITY 'NUMBER(38)', BYTES 'NUMBER(38)', ACCESS_PREDICATES "
               "'VARCHAR2(4000)', FILTER_PREDICATES 'VARCHAR2(4000)')",
               nullptr, nullptr, nullptr);
}

// Registration is per connection, so each one that may run a rewritten DBMS_XPLAN query needs this
// call first.
void register_functions(sqlite3* db) {
  sqlite3_create_module(db, "zv_xplan_display", &kModule, nullptr);
  sqlite3_create_module(db, "zv_xplan_cursor", &kModule, &kCursorMark);
}

// Returns nullopt for anything but EXPLAIN, leaving txn untouched, so the caller can tell an
// unhandled statement from a failed one.
std::optional<Outcome> run(sqlite3* db, const std::string& sql, const std::string& user,
                           bool& txn) {
  const std::string kw = upper(first_keyword(sql));
  if (kw == "EXPLAIN") return explain_plan(db, sql, user, txn);
  return std::nullopt;
}

// Turns SELECT * FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE', 'Q1')) into SELECT * FROM
// zv_xplan_display('PLAN_TABLE', 'Q1'). A call without parentheses becomes the bare function name,
// and the defaults in x_filter apply.
std::string table_functions(const std::string& sql) {
  std::string out = sql;
  const std::string up = upper(sql);
  // Works from right to left: a replacement changes only text from t onward, so positions found
  // earlier in the string still agree between up and out. Uppercasing keeps the length, which
  // makes the two comparable at all.
  for (std::size_t from = up.size(); from > 0;) {
    const std::size_t t = up.rfind("TABLE", from - 1);
    if (t == std::string::npos) break;
    from = t;
    std::size_t p = t + 5;
    skip_blanks(up, p);
    if (p >= up.size() || up[p] != '(') continue;
    std::size_t inner = p + 1;
    skip_blanks(up, inner);
    // DISPLAY is a prefix of DISPLAY_CURSOR, so the longer name has to be tested first.
    const std::string name_cursor = "DBMS_XPLAN.DISPLAY_CURSOR",
                      name_display = "DBMS_XPLAN.DISPLAY";
    std::string fn;
    std::size_t name_len = 0;
    if (up.compare(inner, name_cursor.size(), name_cursor) == 0)
      fn = "zv_xplan_cursor", name_len = name_cursor.size();
    else if (up.compare(inner, name_display.size(), name_display) == 0)
      fn = "zv_xplan_display", name_len = name_display.size();
    else
      continue;
    // The TABLE( ... ) paren that closes around the call.
    int depth = 0;
    std::size_t close = std::string::npos;
    // Parentheses inside literals must not count. A doubled quote flips the flag twice and so
    // leaves it as it was.
    bool quoted_text = false;
    for (std::size_t i = p; i < up.size(); ++i) {
      if (up[i] == '\'') quoted_text = !quoted_text;
      if (quoted_text) continue;
      if (up[i] == '(') ++depth;
      if (up[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string::npos) continue;
    std::string call = out.substr(inner + name_len, close - inner - name_len);
    out = out.substr(0, t) + fn + call + out.substr(close + 1);
  }
  return out;
}

void note_statement(sqlite3* db, const void* stmt, const std::string& sql, const std::string& user,
                    const std::string& statistics_level) {
  // The query that shows the plan is not recorded itself; otherwise DISPLAY_CURSOR would report on
  // its own call instead of the statement before it.
  if (upper(sql).find("DBMS_XPLAN") != std::string::npos) return;
  std::lock_guard lock(g_last_mu);
  g_last[db] = {stmt, sql, user, statistics_level, 0};
}

// Adds to the count, so it can be called once per batch of fetched rows. Rows of a statement that
// is no longer the connection's last one are ignored.
void note_rows(sqlite3* db, const void* stmt, std::uint64_t rows) {
  std::lock_guard lock(g_last_mu);
  if (auto it = g_last.find(db); it != g_last.end() && it->second.stmt == stmt)
    it->second.rows += rows;
}

// The map is keyed by address, which a later connection may reuse. Dropping the entry keeps that
// connection from seeing another one's last statement.
void forget(sqlite3* db) {
  std::lock_guard lock(g_last_mu);
  g_last.erase(db);
}

}  // namespace fake_oci::explain
