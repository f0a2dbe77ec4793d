#include "testing/fake_oci/dictionary.h"
#include "testing/fake_oci/sql_rewrite.h"
#include "testing/sqlite_prepare.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace fake_oci {

namespace {

using json = nlohmann::json;

std::string upper_text(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct Context {
  std::string user;
  const std::map<std::string, std::string>* settings;
  json fixture;
};

// One dictionary view: its columns, and the rows SQLite's own catalog gives
// (empty when every row comes from the fixture).
struct View {
  const char* name;
  std::vector<const char*> columns;
  const char* derived;
};

// The user's own objects in the database file, without the fake's DUAL,
// PLAN_TABLE and the triggers that blank-pad CHAR columns.
#define ZV_OWN                                                                               \
  "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND m.name NOT LIKE 'zv\\_pad\\_%' ESCAPE '\\' " \
  "AND upper(m.name) NOT IN ('DUAL', 'PLAN_TABLE')"
#define ZV_TABLES "FROM main.sqlite_schema m WHERE m.type = 'table' AND " ZV_OWN

const std::vector<View>& views() {
  static const std::vector<View> v = {
      {"all_users", {"username", "oracle_maintained", "user_id", "created", "common"}, ""},
      {"all_objects",
       {"owner", "object_name", "object_type", "generated", "status", "temporary", "created",
        "last_ddl_time", "object_id"},
       "SELECT zv_user(), m.name, CASE m.type WHEN 'table' THEN 'TABLE' WHEN 'view' THEN 'VIEW' "
       "WHEN 'index' THEN 'INDEX' ELSE 'TRIGGER' END, 'N', 'VALID', 'N', NULL, NULL, "
       // A table's id is the one its TM locks in v$lock carry.
       "CASE m.type WHEN 'table' THEN m.rootpage END "
       "FROM main.sqlite_schema m WHERE " ZV_OWN},
      {"all_tables",
       {"owner", "table_name", "num_rows", "secondary", "nested", "tablespace_name",
        "last_analyzed", "blocks", "avg_row_len", "temporary", "partitioned"},
       "SELECT zv_user(), m.name, (SELECT s.num_rows FROM zv_dict_num_rows s WHERE s.table_name "
       "= m.name), 'N', 'NO', 'USERS', NULL, NULL, NULL, 'N', 'NO' " ZV_TABLES
       // Every table the fixture adds to all_objects has its row here too.
       " UNION ALL SELECT o.owner, o.object_name, NULL, 'N', 'NO', 'USERS', NULL, NULL, NULL, "
       "'N', 'NO' FROM temp.zv_dict_all_objects o WHERE o.object_type = 'TABLE' AND NOT EXISTS "
       "(SELECT 1 FROM temp.zv_dict_all_tables x WHERE x.owner = o.owner AND x.table_name = "
       "o.object_name)"},
      {"all_tab_comments", {"owner", "table_name", "table_type", "comments"}, ""},
      {"all_col_comments", {"owner", "table_name", "column_name", "comments"}, ""},
      {"all_mviews", {"owner", "mview_name", "query", "refresh_mode", "last_refresh_date"}, ""},
      {"all_sequences",
       {"sequence_owner", "sequence_name", "min_value", "max_value", "increment_by", "last_number",
        "cache_size"},
       ""},
      {"all_dependencies",
       {"owner", "name", "type", "referenced_owner", "referenced_name", "referenced_type",
        "referenced_link_name", "dependency_type"},
       ""},
      {"all_views",
       {"owner", "view_name", "text", "text_length"},
       "SELECT zv_user(), m.name, m.sql, length(m.sql) FROM main.sqlite_schema m WHERE m.type = "
       "'view' AND " ZV_OWN},
      {"all_triggers",
       {"owner", "trigger_name", "table_owner", "table_name", "trigger_type", "triggering_event",
        "status", "base_object_type"},
       "SELECT zv_user(), m.name, zv_user(), m.tbl_name, 'BEFORE EACH ROW', 'INSERT', 'ENABLED', "
       "'TABLE' FROM main.sqlite_schema m WHERE m.type = 'trigger' AND " ZV_OWN},
      {"all_tab_cols",
       {"owner", "table_name", "column_name", "data_type", "data_length", "data_precision",
        "data_scale", "nullable", "data_default", "identity_column", "virtual_column",
        "hidden_column", "column_id", "char_length", "char_used", "data_type_owner"},
       "SELECT zv_user(), m.name, p.name, zv_type(p.type, 'type'), zv_type(p.type, 'length'), "
       "zv_type(p.type, 'precision'), zv_type(p.type, 'scale'), CASE WHEN p.\"notnull\" OR p.pk > "
       "0 THEN 'N' ELSE 'Y' END, p.dflt_value, 'NO', CASE WHEN p.hidden IN (2, 3) THEN 'YES' ELSE "
       "'NO' END, CASE WHEN p.hidden = 1 THEN 'YES' ELSE 'NO' END, p.cid + 1, zv_type(p.type, "
       "'char_length'), zv_type(p.type, 'char_used'), zv_type(p.type, 'owner') FROM "
       "main.sqlite_schema m JOIN pragma_table_xinfo(m.name) p WHERE m.type IN ('table', 'view') "
       "AND " ZV_OWN},
      {"all_constraints",
       {"owner", "constraint_name", "constraint_type", "table_name", "r_owner", "r_constraint_name",
        "delete_rule", "search_condition_vc", "generated", "index_name", "status"},
       "SELECT zv_user(), m.name || '_PK', 'P', m.name, NULL, NULL, NULL, NULL, 'USER NAME', "
       "m.name || '_PK', 'ENABLED' " ZV_TABLES
       " AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0) "
       "UNION ALL SELECT zv_user(), i.name, 'U', m.name, NULL, NULL, NULL, NULL, 'USER NAME', "
       "i.name, 'ENABLED' FROM main.sqlite_schema m JOIN pragma_index_list(m.name) i WHERE m.type "
       "= 'table' AND " ZV_OWN " AND i.origin = 'u' "
       "UNION ALL SELECT zv_user(), 'SYS_C_' || m.name || '_' || (p.cid + 1), 'C', m.name, NULL, "
       "NULL, NULL, '\"' || p.name || '\" IS NOT NULL', 'GENERATED NAME', NULL, 'ENABLED' FROM "
       "main.sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' AND " ZV_OWN
       " AND p.\"notnull\" = 1 AND p.pk = 0 "
       "UNION ALL SELECT zv_user(), m.name || '_FK' || (f.id + 1), 'R', m.name, zv_user(), "
       "f.\"table\" || '_PK', f.on_delete, NULL, 'USER NAME', NULL, 'ENABLED' FROM "
       "main.sqlite_schema m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND "
       "" ZV_OWN " AND f.seq = 0"},
      {"all_cons_columns",
       {"owner", "constraint_name", "table_name", "column_name", "position"},
       "SELECT zv_user(), m.name || '_PK', m.name, p.name, p.pk FROM main.sqlite_schema m JOIN "
       "pragma_table_info(m.name) p WHERE m.type = 'table' AND " ZV_OWN " AND p.pk > 0 "
       "UNION ALL SELECT zv_user(), i.name, m.name, c.name, c.seqno + 1 FROM main.sqlite_schema m "
       "JOIN pragma_index_list(m.name) i JOIN pragma_index_info(i.name) c WHERE m.type = 'table' "
       "AND " ZV_OWN " AND i.origin = 'u' "
       "UNION ALL SELECT zv_user(), 'SYS_C_' || m.name || '_' || (p.cid + 1), m.name, p.name, "
       "NULL FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' "
       "AND " ZV_OWN " AND p.\"notnull\" = 1 AND p.pk = 0 "
       "UNION ALL SELECT zv_user(), m.name || '_FK' || (f.id + 1), m.name, f.\"from\", f.seq + 1 "
       "FROM main.sqlite_schema m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
       "AND " ZV_OWN},
      {"all_indexes",
       {"owner", "index_name", "table_owner", "table_name", "uniqueness", "index_type", "status",
        "tablespace_name"},
       "SELECT zv_user(), m.name || '_PK', zv_user(), m.name, 'UNIQUE', 'NORMAL', 'VALID', "
       "'USERS' " ZV_TABLES
       " AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0) "
       "UNION ALL SELECT zv_user(), i.name, zv_user(), m.name, CASE WHEN i.\"unique\" THEN "
       "'UNIQUE' ELSE 'NONUNIQUE' END, CASE WHEN EXISTS (SELECT 1 FROM pragma_index_xinfo(i.name) "
       "x WHERE x.key = 1 AND x.cid = -2) THEN 'FUNCTION-BASED NORMAL' ELSE 'NORMAL' END, "
       "'VALID', 'USERS' FROM main.sqlite_schema m JOIN pragma_index_list(m.name) i WHERE m.type "
       "= 'table' AND " ZV_OWN " AND i.origin IN ('c', 'u')"},
      {"all_ind_columns",
       {"index_owner", "index_name", "table_owner", "table_name", "column_name", "column_position",
        "descend"},
       "SELECT zv_user(), m.name || '_PK', zv_user(), m.name, p.name, p.pk, 'ASC' FROM "
       "main.sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' AND " ZV_OWN
       " AND p.pk > 0 "
       "UNION ALL SELECT zv_user(), i.name, zv_user(), m.name, CASE WHEN x.cid = -2 OR x.\"desc\" "
       "= 1 THEN printf('SYS_NC%05d$', x.seqno + 1) ELSE x.name END, x.seqno + 1, CASE WHEN "
       "x.\"desc\" THEN 'DESC' ELSE 'ASC' END FROM main.sqlite_schema m JOIN "
       "pragma_index_list(m.name) i JOIN pragma_index_xinfo(i.name) x WHERE m.type = 'table' AND "
       "" ZV_OWN " AND i.origin IN ('c', 'u') AND x.key = 1"},
      {"all_ind_expressions",
       {"index_owner", "index_name", "table_owner", "table_name", "column_expression",
        "column_position"},
       "SELECT zv_user(), i.name, zv_user(), m.name, CASE WHEN x.cid = -2 THEN "
       "zv_index_term(ix.sql, x.seqno) ELSE '\"' || x.name || '\"' END, x.seqno + 1 FROM "
       "main.sqlite_schema m JOIN pragma_index_list(m.name) i JOIN pragma_index_xinfo(i.name) x "
       "JOIN main.sqlite_schema ix ON ix.name = i.name WHERE m.type = 'table' AND " ZV_OWN
       " AND i.origin = 'c' AND x.key = 1 AND (x.cid = -2 OR x.\"desc\" = 1)"},
      {"user_segments",
       {"segment_name", "segment_type", "bytes", "tablespace_name", "partition_name", "blocks"},
       ""},
      {"dba_segments",
       {"owner", "segment_name", "segment_type", "bytes", "tablespace_name", "partition_name",
        "blocks"},
       ""},
  };
  return v;
}

// --- Functions -------------------------------------------------------------------

void text_result(sqlite3_context* c, const std::string& s) {
  sqlite3_result_text(c, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string arg_text(sqlite3_value* v) {
  const auto* t = sqlite3_value_text(v);
  return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
}

// zv_type(declared type, part): the dictionary's view of a declared type.
void fn_type(sqlite3_context* c, int, sqlite3_value** v) {
  std::string decl = upper_text(trim(arg_text(v[0])));
  if (decl.size() >= 2 && (decl.front() == '\'' || decl.front() == '"'))
    decl = decl.substr(1, decl.size() - 2);
  const std::string part = arg_text(v[1]);
  const auto paren = decl.find('(');
  const std::string base = trim(decl.substr(0, paren));
  std::vector<long long> n;
  if (paren != std::string::npos) {
    for (std::size_t p = paren + 1; p < decl.size();) {
      while (p < decl.size() && decl[p] == ' ') ++p;
      if (p < decl.size() && (std::isdigit(static_cast<unsigned char>(decl[p])) || decl[p] == '-'))
        n.push_back(std::atoll(decl.c_str() + p));
      p = decl.find_first_of(",)", p);
      if (p == std::string::npos || decl[p] == ')') break;
      ++p;
    }
  }
  const bool chars = base == "VARCHAR2" || base == "VARCHAR" || base == "CHAR";
  const bool nchars = base == "NVARCHAR2" || base == "NCHAR";
  const bool char_semantics = decl.find(" CHAR)") != std::string::npos;
  std::optional<std::string> type = base;
  std::optional<long long> length, precision, scale, char_length = 0;
  std::optional<std::string> char_used, owner;
  if (chars || nchars) {
    const long long k = n.empty() ? 1 : n[0];
    type = base == "VARCHAR" ? "VARCHAR2" : base;
    char_length = k;
    length = nchars ? 2 * k : char_semantics ? 4 * k : k;
    char_used = nchars || char_semantics ? "C" : "B";
  } else if (base == "NUMBER") {
    length = 22;
    if (!n.empty()) precision = n[0], scale = n.size() > 1 ? n[1] : 0;
  } else if (base == "INTEGER" || base == "INT" || base == "SMALLINT") {
    type = "NUMBER", length = 22, scale = 0;
  } else if (base == "FLOAT") {
    length = 22, precision = n.empty() ? 126 : n[0];
  } else if (base == "RAW") {
    length = n.empty() ? 2000 : n[0];
  } else if (base == "DATE") {
    length = 7;
  } else {
    type = decl;  // TIMESTAMP(6), INTERVAL DAY(2) TO SECOND(6), CLOB, ...
    if (decl == "SDO_GEOMETRY") owner = "MDSYS";
    if (decl == "XMLTYPE") owner = "SYS";
  }
  auto put_int = [&](const std::optional<long long>& x) {
    if (x)
      sqlite3_result_int64(c, *x);
    else
      sqlite3_result_null(c);
  };
  auto put_text = [&](const std::optional<std::string>& x) {
    if (x)
      text_result(c, *x);
    else
      sqlite3_result_null(c);
  };
  if (part == "type") return put_text(type);
  if (part == "length") return put_int(length);
  if (part == "precision") return put_int(precision);
  if (part == "scale") return put_int(scale);
  if (part == "char_length") return put_int(char_length);
  if (part == "char_used") return put_text(char_used);
  return put_text(owner);
}

// zv_index_term(CREATE INDEX text, n): the n-th key of the index, without
// its ASC or DESC.
void fn_index_term(sqlite3_context* c, int, sqlite3_value** v) {
  const std::string sql = arg_text(v[0]);
  const auto want = sqlite3_value_int64(v[1]);
  const auto on = upper_text(sql).find(" ON ");
  const auto open = sql.find('(', on == std::string::npos ? 0 : on);
  if (open == std::string::npos) return sqlite3_result_null(c);
  std::vector<std::string> terms(1);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (ch == '\'' || ch == '"') quoted = !quoted;
    if (!quoted && ch == '(') ++depth;
    if (!quoted && ch == ')' && depth-- == 0) break;
    if (!quoted && ch == ',' && depth == 0) {
      terms.emplace_back();
      continue;
    }
    terms.back() += ch;
  }
  if (want < 0 || static_cast<std::size_t>(want) >= terms.size()) return sqlite3_result_null(c);
  std::string term = trim(terms[static_cast<std::size_t>(want)]);
  for (std::string_view suffix : {" DESC", " ASC"})
    if (upper_text(term).ends_with(suffix))
      term = trim(term.substr(0, term.size() - suffix.size()));
  text_result(c, term);
}

// The checks the fake adds to each typed column (zv_fit) are no part of the
// definition the user wrote.
std::string without_fit_checks(std::string sql) {
  static constexpr std::string_view kCheck = " CHECK (zv_fit(";
  for (std::size_t at = sql.find(kCheck); at != std::string::npos; at = sql.find(kCheck, at)) {
    int depth = 0;
    bool quoted = false;
    std::size_t i = at + 7;  // the check's "("
    for (; i < sql.size(); ++i) {
      if (sql[i] == '\'') quoted = !quoted;
      if (quoted) continue;
      if (sql[i] == '(') ++depth;
      if (sql[i] == ')' && --depth == 0) break;
    }
    sql.erase(at, std::min(i + 1, sql.size()) - at);
  }
  for (std::size_t at = sql.find(kKeyNotNull); at != std::string::npos;
       at = sql.find(kKeyNotNull, at))
    sql.erase(at, kKeyNotNull.size());
  return sql;
}

// The stored CREATE TABLE text keeps each column's type as a string literal
// (so that SQLite keeps it whole); the definition shows it bare.
std::string unquote_column_types(const std::string& raw) {
  const std::string sql = without_fit_checks(raw);
  std::string out;
  int depth = 0;
  bool at_column = false;
  for (std::size_t i = 0; i < sql.size();) {
    const char ch = sql[i];
    if (ch == '\'' || ch == '"') {
      const auto end = sql.find(ch, i + 1);
      const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
      out += sql.substr(i, stop - i);
      i = stop;
      if (ch == '"' && at_column) {
        // The column's name: a literal right after it is its type.
        std::size_t j = i;
        while (j < sql.size() && sql[j] == ' ') ++j;
        if (j < sql.size() && sql[j] == '\'') {
          const auto close = sql.find('\'', j + 1);
          if (close != std::string::npos) {
            out += " " + sql.substr(j + 1, close - j - 1);
            i = close + 1;
          }
        }
      }
      at_column = false;
      continue;
    }
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    if (ch == '(' || ch == ',')
      at_column = depth == 1;
    else if (ch != ' ' && !std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '$' &&
             ch != '#')
      at_column = false;
    if (at_column && (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_')) {
      // An unquoted column name.
      std::size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' ||
                                sql[j] == '$' || sql[j] == '#'))
        ++j;
      out += sql.substr(i, j - i);
      i = j;
      std::size_t k = i;
      while (k < sql.size() && sql[k] == ' ') ++k;
      if (k < sql.size() && sql[k] == '\'') {
        const auto close = sql.find('\'', k + 1);
        if (close != std::string::npos) {
          out += " " + sql.substr(k + 1, close - k - 1);
          i = close + 1;
        }
      }
      at_column = false;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

// zv_get_ddl(type, name, schema): DBMS_METADATA.GET_DDL over the stored text.
void fn_get_ddl(sqlite3_context* c, int, sqlite3_value** v) {
  auto* ctx = static_cast<Context*>(sqlite3_user_data(c));
  const std::string type = arg_text(v[0]), name = arg_text(v[1]);
  const std::string schema = sqlite3_value_type(v[2]) == SQLITE_NULL ? ctx->user : arg_text(v[2]);
  const std::string not_found = "ORA-31603: object \"" + name + "\" of type " + type +
                                " not found in schema \"" + schema + "\"";
  for (const auto& r : ctx->fixture.value("ddl_refused", json::array())) {
    if (r.value("name", "") != name) continue;
    if (r.value("code", 31603) == 1031)
      return sqlite3_result_error(c, "ORA-01031: insufficient privileges", -1);
    return sqlite3_result_error(c, not_found.c_str(), -1);
  }
  std::optional<std::string> text;
  for (const auto& d : ctx->fixture.value("ddl", json::array()))
    if (d.value("type", "") == type && d.value("name", "") == name &&
        d.value("schema", ctx->user) == schema)
      text = d.value("text", "");
  if (!text && schema == ctx->user) {
    static const std::map<std::string, std::string> kinds = {
        {"TABLE", "table"}, {"VIEW", "view"}, {"INDEX", "index"}, {"TRIGGER", "trigger"}};
    if (auto k = kinds.find(type); k != kinds.end()) {
      sqlite3* db = sqlite3_context_db_handle(c);
      sqlite3_stmt* q = nullptr;
      fake_sqlite::prepare(db,
                         "SELECT m.sql FROM main.sqlite_schema m WHERE m.type = ? AND m.name = ? "
                         "AND m.sql IS NOT NULL AND " ZV_OWN,
                         -1, &q, nullptr);
      sqlite3_bind_text(q, 1, k->second.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(q, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW)
        text = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      sqlite3_finalize(q);
    }
  }
  if (!text) return sqlite3_result_error(c, not_found.c_str(), -1);
  const auto setting = [&](const std::string& key) {
    auto it = ctx->settings->find("TRANSFORM " + key);
    return it != ctx->settings->end() && it->second == "TRUE";
  };
  const bool plsql = type == "PROCEDURE" || type == "FUNCTION" || type == "TRIGGER";
  std::string out = "\n  " + trim(type == "TABLE" ? unquote_column_types(*text) : *text);
  if (setting("SQLTERMINATOR") && !plsql) out += ";";
  if (setting("SQLTERMINATOR") && plsql && !out.ends_with("/")) out += "\n/";
  text_result(c, out + "\n  ");
}

void register_dictionary_functions(sqlite3* db, Context* ctx) {
  const int f = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "zv_type", 2, f, nullptr, fn_type, nullptr, nullptr);
  sqlite3_create_function(db, "zv_index_term", 2, f, nullptr, fn_index_term, nullptr, nullptr);
  sqlite3_create_function_v2(db, "zv_get_ddl", 3, SQLITE_UTF8, ctx, fn_get_ddl, nullptr, nullptr,
                             [](void* p) { delete static_cast<Context*>(p); });
}

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "fake_oci dictionary: %s\n  in %s\n", msg ? msg : "?", sql.c_str());
    sqlite3_free(msg);
  }
}

void insert_row(sqlite3* db, const std::string& table, const std::vector<const char*>& columns,
                const json& row) {
  std::string sql = "INSERT INTO temp." + table + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  fake_sqlite::prepare(db, sql.c_str(), -1, &st, nullptr);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const int k = static_cast<int>(i + 1);
    const auto it = row.find(columns[i]);
    if (it == row.end() || it->is_null())
      sqlite3_bind_null(st, k);
    else if (it->is_number_integer())
      sqlite3_bind_int64(st, k, it->get<sqlite3_int64>());
    else
      sqlite3_bind_text(st, k,
                        it->is_string() ? it->get<std::string>().c_str() : it->dump().c_str(), -1,
                        SQLITE_TRANSIENT);
  }
  sqlite3_step(st);
  sqlite3_finalize(st);
}

}  // namespace

void install_dictionary(sqlite3* db, const json& fixture, const std::string& user,
                        const std::map<std::string, std::string>* settings) {
  register_dictionary_functions(db, new Context{user, settings, fixture});
  // Oracle compares LIKE patterns case-sensitively.
  exec(db, "PRAGMA case_sensitive_like = ON");
  const json dict = fixture.value("dictionary", json::object());
  exec(db, "CREATE TEMP TABLE zv_dict_num_rows (table_name, num_rows)");
  const json stats = fixture.contains("num_rows") ? fixture["num_rows"] : json::object();
  for (auto it = stats.begin(); it != stats.end(); ++it) {
    json r = json::object();
    r["table_name"] = it.key();
    r["num_rows"] = it.value();
    insert_row(db, "zv_dict_num_rows", {"table_name", "num_rows"}, r);
  }
  for (const View& view : views()) {
    if (std::string(view.name) == "dba_segments" && !fixture.value("dba_segments", true)) continue;
    std::string cols;
    for (const char* c : view.columns) cols += std::string(cols.empty() ? "" : ", ") + c;
    const std::string extra = std::string("zv_dict_") + view.name;
    exec(db, "CREATE TEMP TABLE " + extra + " (" + cols + ")");
    for (const auto& row : dict.value(view.name, json::array()))
      insert_row(db, extra, view.columns, row);
    if (std::string(view.name) == "all_users") {
      // The logon users, and the accounts Oracle keeps for itself.
      std::vector<std::string> named;
      for (const auto& row : dict.value("all_users", json::array()))
        named.push_back(row.value("username", ""));
      auto add = [&](const std::string& name, const char* maintained) {
        if (std::find(named.begin(), named.end(), name) != named.end()) return;
        named.push_back(name);
        insert_row(db, extra, view.columns,
                   json{{"username", name}, {"oracle_maintained", maintained}, {"common", "NO"}});
      };
      for (const auto& u : fixture.value("users", json::array()))
        add(upper_text(u.value("name", "")), "N");
      add("SYS", "Y");
      add("SYSTEM", "Y");
    }
    std::string body = std::string(view.derived);
    body +=
        std::string(body.empty() ? "" : " UNION ALL ") + "SELECT " + cols + " FROM temp." + extra;
    exec(db, "CREATE TEMP VIEW " + std::string(view.name) + " (" + cols + ") AS " + body);
  }
  exec(db,
       "CREATE TEMP VIEW all_tab_columns AS SELECT * FROM all_tab_cols WHERE hidden_column = 'NO'");
}

std::string dictionary_sql(std::string_view sql) {
  static constexpr std::string_view kCall = "DBMS_METADATA.GET_DDL";
  std::string out(sql);
  const std::string up = upper_text(sql);
  for (auto p = up.rfind(kCall); p != std::string::npos;
       p = p == 0 ? std::string::npos : up.rfind(kCall, p - 1)) {
    out.replace(p, kCall.size(), "zv_get_ddl");
    if (p == 0) break;
  }
  return out;
}

void note_transforms(std::map<std::string, std::string>& settings, std::string_view block) {
  const std::string up = upper_text(block);
  for (std::size_t p = up.find("SET_TRANSFORM_PARAM"); p != std::string::npos;
       p = up.find("SET_TRANSFORM_PARAM", p + 1)) {
    const auto q1 = up.find('\'', p);
    const auto q2 = q1 == std::string::npos ? q1 : up.find('\'', q1 + 1);
    const auto end = q2 == std::string::npos ? q2 : up.find(')', q2);
    if (end == std::string::npos) break;
    std::string value = trim(up.substr(q2 + 1, end - q2 - 1));
    if (!value.empty() && value.front() == ',') value = trim(value.substr(1));
    settings["TRANSFORM " + up.substr(q1 + 1, q2 - q1 - 1)] = value;
  }
}

}  // namespace fake_oci
