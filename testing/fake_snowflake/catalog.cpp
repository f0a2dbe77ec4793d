#include "testing/fake_snowflake/catalog.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>

#include <fmt/format.h>

namespace zv::testing::fake_snowflake {
namespace {

struct Result {
  duckdb_result r{};
  ~Result() { duckdb_destroy_result(&r); }
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lit(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A Snowflake name as stored: a quoted one as written, an unquoted one upper-cased.
std::string unquote(const std::string& part) {
  if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < part.size(); ++i) {
      out += part[i];
      if (part[i] == '"' && i + 2 < part.size() && part[i + 1] == '"') ++i;
    }
    return out;
  }
  return upper(part);
}

constexpr const char* kName = R"((?:"(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_$]*))";

std::vector<std::string> name_parts(const std::string& dotted) {
  static const std::regex kPart(kName);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(dotted.begin(), dotted.end(), kPart);
       it != std::sregex_iterator(); ++it)
    out.push_back(unquote(it->str()));
  return out;
}

bool exists(duckdb_connection conn, const std::string& sql) {
  Result r;
  if (duckdb_query(conn, sql.c_str(), &r.r) != DuckDBSuccess) return false;
  return duckdb_row_count(&r.r) > 0;
}

CatalogFailure not_found(std::string_view what, const std::string& name) {
  return {
      "002003",
      fmt::format("SQL compilation error:\n{} '{}' does not exist or not authorized.", what, name),
      "02000"};
}

constexpr const char* kSetup = R"sql(
CREATE TABLE IF NOT EXISTS SF_FAKE.main.text_lengths(db VARCHAR, sch VARCHAR, tbl VARCHAR, col VARCHAR, len BIGINT);
CREATE TABLE IF NOT EXISTS SF_FAKE.main.key_names(db VARCHAR, sch VARCHAR, tbl VARCHAR, name VARCHAR);
CREATE TABLE IF NOT EXISTS SF_FAKE.main.zoned_columns(db VARCHAR, sch VARCHAR, tbl VARCHAR, col VARCHAR);
CREATE TABLE IF NOT EXISTS SF_FAKE.main.table_keys(db VARCHAR, sch VARCHAR, tbl VARCHAR, kind VARCHAR,
  name VARCHAR, position INTEGER, cols VARCHAR[], ref_db VARCHAR, ref_sch VARCHAR, ref_tbl VARCHAR,
  ref_cols VARCHAR[]);
CREATE OR REPLACE MACRO SF_FAKE.main.live_keys() AS TABLE
  SELECT k.db AS database_name, k.sch AS schema_name, k.tbl AS table_name, k.kind, k.name,
         k.position AS constraint_index, k.cols, k.ref_db, k.ref_sch, k.ref_tbl AS referenced_table,
         k.ref_cols
  FROM SF_FAKE.main.table_keys k
  WHERE EXISTS (SELECT 1 FROM duckdb_tables() t WHERE t.database_name = k.db
                AND t.schema_name = k.sch AND t.table_name = k.tbl);
CREATE OR REPLACE MACRO SF_FAKE.main.nonzero_divisor(y) AS
  CASE WHEN y = 0 THEN error('Division by zero') ELSE y END;
CREATE OR REPLACE MACRO SF_FAKE.main.quoted_list(names) AS
  array_to_string(list_transform(names, x -> CASE WHEN regexp_full_match(x, '[A-Z_][A-Z0-9_$]*')
    THEN x ELSE '"' || replace(x, '"', '""') || '"' END), ', ');
CREATE OR REPLACE MACRO SF_FAKE.main.keys_text(d, s, n) AS (
  SELECT COALESCE(string_agg(', ' || CASE WHEN name LIKE 'SYS_CONSTRAINT_%' THEN ''
      ELSE 'CONSTRAINT ' || name || ' ' END || kind || ' (' || SF_FAKE.main.quoted_list(cols) || ')' ||
      CASE WHEN kind = 'FOREIGN KEY' THEN ' REFERENCES ' || ref_sch || '.' || referenced_table ||
        ' (' || SF_FAKE.main.quoted_list(ref_cols) || ')' ELSE '' END, '' ORDER BY constraint_index), '')
  FROM SF_FAKE.main.live_keys() WHERE database_name = d AND schema_name = s AND table_name = n);
CREATE TABLE IF NOT EXISTS SF_FAKE.main.procedures(PROCEDURE_CATALOG VARCHAR, PROCEDURE_SCHEMA VARCHAR, PROCEDURE_NAME VARCHAR);
CREATE OR REPLACE MACRO SF_FAKE.main.info_tables(catalog_db) AS TABLE
  SELECT database_name AS TABLE_CATALOG, schema_name AS TABLE_SCHEMA, table_name AS TABLE_NAME,
         'SYSADMIN' AS TABLE_OWNER, 'BASE TABLE' AS TABLE_TYPE, estimated_size AS ROW_COUNT,
         estimated_size * 1024 AS BYTES, comment AS COMMENT
  FROM duckdb_tables() WHERE database_name = catalog_db AND NOT internal AND NOT temporary
  UNION ALL
  SELECT database_name, schema_name, view_name, 'SYSADMIN', 'VIEW', NULL, NULL, comment
  FROM duckdb_views() WHERE database_name = catalog_db AND NOT internal AND NOT temporary;
CREATE OR REPLACE MACRO SF_FAKE.main.info_views(catalog_db) AS TABLE
  SELECT database_name AS TABLE_CATALOG, schema_name AS TABLE_SCHEMA, view_name AS TABLE_NAME,
         'SYSADMIN' AS TABLE_OWNER, sql AS VIEW_DEFINITION, 'NO' AS IS_SECURE, comment AS COMMENT
  FROM duckdb_views() WHERE database_name = catalog_db AND NOT internal AND NOT temporary;
CREATE OR REPLACE MACRO SF_FAKE.main.info_columns_all(catalog_db) AS TABLE
  SELECT c.database_name AS TABLE_CATALOG, c.schema_name AS TABLE_SCHEMA, c.table_name AS TABLE_NAME,
    c.column_name AS COLUMN_NAME, c.column_index AS ORDINAL_POSITION,
    regexp_replace(c.column_default, '^nextval\(''(.*)''\)$', '\1.NEXTVAL') AS COLUMN_DEFAULT,
    CASE WHEN c.is_nullable THEN 'YES' ELSE 'NO' END AS IS_NULLABLE,
    CASE
      WHEN c.data_type = 'VARCHAR' THEN 'TEXT'
      WHEN c.data_type IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT',
                           'USMALLINT', 'UINTEGER', 'UBIGINT') OR c.data_type LIKE 'DECIMAL%' THEN 'NUMBER'
      WHEN c.data_type IN ('DOUBLE', 'FLOAT') THEN 'FLOAT'
      WHEN c.data_type IN ('TIMESTAMP', 'TIMESTAMP_NS', 'TIMESTAMP_MS', 'TIMESTAMP_S') THEN 'TIMESTAMP_NTZ'
      WHEN c.data_type = 'TIMESTAMP WITH TIME ZONE' AND z.col IS NOT NULL THEN 'TIMESTAMP_TZ'
      WHEN c.data_type = 'TIMESTAMP WITH TIME ZONE' THEN 'TIMESTAMP_LTZ'
      WHEN c.data_type = 'BLOB' THEN 'BINARY'
      WHEN c.data_type = 'JSON' THEN 'VARIANT'
      WHEN c.data_type LIKE 'STRUCT%' OR c.data_type LIKE 'MAP%' THEN 'OBJECT'
      WHEN c.data_type LIKE '%[]' THEN 'ARRAY'
      ELSE c.data_type
    END AS DATA_TYPE,
    CASE WHEN c.data_type = 'VARCHAR' THEN COALESCE(l.len, 16777216)
         WHEN c.data_type = 'BLOB' THEN 8388608 END AS CHARACTER_MAXIMUM_LENGTH,
    CASE WHEN c.data_type LIKE 'DECIMAL%' THEN c.numeric_precision
         WHEN c.data_type IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT',
                              'USMALLINT', 'UINTEGER', 'UBIGINT') THEN 38 END AS NUMERIC_PRECISION,
    CASE WHEN c.data_type LIKE 'DECIMAL%' THEN c.numeric_scale
         WHEN c.data_type IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT',
                              'USMALLINT', 'UINTEGER', 'UBIGINT') THEN 0 END AS NUMERIC_SCALE,
    CASE WHEN c.data_type LIKE 'TIME%' THEN 9 END AS DATETIME_PRECISION,
    c.comment AS COMMENT
  FROM duckdb_columns() c
  LEFT JOIN SF_FAKE.main.text_lengths l
    ON l.db = c.database_name AND l.sch = c.schema_name AND l.tbl = c.table_name AND l.col = c.column_name
  LEFT JOIN SF_FAKE.main.zoned_columns z
    ON z.db = c.database_name AND z.sch = c.schema_name AND z.tbl = c.table_name AND z.col = c.column_name
  WHERE c.database_name = catalog_db AND NOT c.internal;
CREATE OR REPLACE MACRO SF_FAKE.main.info_columns(catalog_db) AS TABLE
  SELECT * FROM SF_FAKE.main.info_columns_all(catalog_db);
CREATE OR REPLACE MACRO SF_FAKE.main.info_columns_old(catalog_db) AS TABLE
  SELECT * EXCLUDE (DATETIME_PRECISION) FROM SF_FAKE.main.info_columns_all(catalog_db);
CREATE OR REPLACE MACRO SF_FAKE.main.info_sequences(catalog_db) AS TABLE
  SELECT database_name AS SEQUENCE_CATALOG, schema_name AS SEQUENCE_SCHEMA,
         sequence_name AS SEQUENCE_NAME, 'NUMBER' AS DATA_TYPE, start_value AS START_VALUE,
         increment_by AS INCREMENT, comment AS COMMENT
  FROM duckdb_sequences() WHERE database_name = catalog_db AND NOT temporary;
CREATE OR REPLACE MACRO SF_FAKE.main.info_functions(catalog_db) AS TABLE
  SELECT database_name AS FUNCTION_CATALOG, schema_name AS FUNCTION_SCHEMA,
         function_name AS FUNCTION_NAME, 'SQL' AS FUNCTION_LANGUAGE,
         macro_definition AS FUNCTION_DEFINITION, comment AS COMMENT
  FROM duckdb_functions() WHERE database_name = catalog_db AND NOT internal;
CREATE OR REPLACE MACRO SF_FAKE.main.info_procedures(catalog_db) AS TABLE
  SELECT PROCEDURE_CATALOG, PROCEDURE_SCHEMA, PROCEDURE_NAME
  FROM SF_FAKE.main.procedures WHERE PROCEDURE_CATALOG = catalog_db;
CREATE OR REPLACE MACRO SF_FAKE.main.ddl_texts() AS TABLE
  SELECT 'TABLE' AS kind, database_name AS d, schema_name AS s, table_name AS n,
    regexp_replace(regexp_replace(regexp_replace(sql, ', CHECK\(CASE  WHEN \(\(length\(.*?\) <= [0-9]+\)\) THEN \(CAST\(''t'' AS BOOLEAN\)\) ELSE "error"\(.*? is too long and would be truncated''\)\) END\)', '', 'g'),
      ', CHECK\(CASE  WHEN .*? is not recognized''\)\) END\)', '', 'g'),
      '\);\s*$', SF_FAKE.main.keys_text(database_name, schema_name, table_name) || ');') AS sql
  FROM duckdb_tables()
  UNION ALL SELECT 'VIEW', database_name, schema_name, view_name, sql FROM duckdb_views() WHERE NOT internal
  UNION ALL SELECT 'SEQUENCE', database_name, schema_name, sequence_name, sql FROM duckdb_sequences();
CREATE OR REPLACE MACRO SF_FAKE.main.ddl_text(kind_word, full_name) AS (
  SELECT first(sql) FROM SF_FAKE.main.ddl_texts()
  WHERE kind = upper(kind_word)
    AND '"' || replace(d, '"', '""') || '"."' || replace(s, '"', '""') || '"."' || replace(n, '"', '""') || '"' = full_name);
CREATE OR REPLACE MACRO SF_FAKE.main.get_ddl(kind_word, full_name) AS
  CASE WHEN SF_FAKE.main.ddl_text(kind_word, full_name) IS NULL
       THEN error('SQL compilation error:' || chr(10) || 'Object ''' || full_name || ''' does not exist or not authorized.')
       ELSE SF_FAKE.main.ddl_text(kind_word, full_name) || chr(10) END;
)sql";

constexpr const char* kKeyColumns =
    "TIMESTAMP '2024-01-01 00:00:00' AS created_on, database_name, schema_name, table_name, "
    "column_name, key_sequence, constraint_name, 'false' AS rely, NULL::VARCHAR AS comment";

std::string show_keys(const std::string& kind, const std::string& filter) {
  if (kind == "PRIMARY" || kind == "UNIQUE") {
    const std::string type = kind == "PRIMARY" ? "PRIMARY KEY" : "UNIQUE";
    return fmt::format(
        "SELECT {} FROM (SELECT k.database_name, k.schema_name, k.table_name, "
        "unnest(k.cols) AS column_name, "
        "unnest(generate_series(1, len(k.cols))) AS key_sequence, "
        "k.name AS constraint_name, k.constraint_index "
        "FROM SF_FAKE.main.live_keys() k WHERE k.kind = '{}' AND {}) "
        "ORDER BY schema_name, table_name, constraint_index, key_sequence",
        kKeyColumns, type, filter);
  }
  return fmt::format(
      "SELECT created_on, pk_database_name, pk_schema_name, pk_table_name, pk_column_name, "
      "fk_database_name, fk_schema_name, fk_table_name, fk_column_name, key_sequence, "
      "update_rule, delete_rule, fk_name, pk_name, deferrability, rely, comment FROM ("
      "SELECT TIMESTAMP '2024-01-01 00:00:00' AS created_on, k.ref_db AS pk_database_name, "
      "k.ref_sch AS pk_schema_name, k.referenced_table AS pk_table_name, "
      "unnest(k.ref_cols) AS pk_column_name, "
      "k.database_name AS fk_database_name, k.schema_name AS fk_schema_name, "
      "k.table_name AS fk_table_name, unnest(k.cols) AS fk_column_name, "
      "unnest(generate_series(1, len(k.cols))) AS key_sequence, "
      "'NO ACTION' AS update_rule, 'NO ACTION' AS delete_rule, "
      "k.name AS fk_name, NULL::VARCHAR AS pk_name, "
      "'NOT DEFERRABLE' AS deferrability, 'false' AS rely, NULL::VARCHAR AS comment, "
      "k.constraint_index FROM SF_FAKE.main.live_keys() k "
      "WHERE k.kind = 'FOREIGN KEY' AND {}) "
      "ORDER BY fk_schema_name, fk_table_name, constraint_index, key_sequence",
      filter);
}

// A key a CREATE TABLE declares, inline or out of line.
struct KeyDef {
  std::string kind;  // PRIMARY KEY, UNIQUE, FOREIGN KEY
  std::string name;  // empty: unnamed
  std::vector<std::string> columns;
  std::vector<std::string> target;  // the referenced table's name parts
  std::vector<std::string> target_columns;
};

std::vector<std::string> name_list(const std::string& text) {
  return name_parts(text);
}

// The text with its quoted parts blanked, so that patterns see only words.
std::string blanked(const std::string& text) {
  std::string out = text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char q = out[i];
    if (q != '\'' && q != '"') continue;
    std::size_t end = i + 1;
    while (end < out.size() && !(out[end] == q && (end + 1 >= out.size() || out[end + 1] != q))) {
      if (out[end] == q) ++end;
      ++end;
    }
    for (std::size_t k = i + 1; k < end && k < out.size(); ++k) out[k] = 'x';
    i = end;
  }
  return out;
}

// A CREATE TABLE's column list: where it opens and closes, and its items.
struct TableBody {
  std::size_t open = 0, close = 0;
  std::vector<std::pair<std::size_t, std::size_t>> items;  // [begin, end) in the text
};

std::optional<TableBody> table_body(const std::string& sql) {
  static const std::regex kHead(
      R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TRANSIENT\s+|TEMP(?:ORARY)?\s+)?TABLE\s+[^(]*\()",
      std::regex::icase);
  std::smatch head;
  if (!std::regex_search(sql, head, kHead)) return std::nullopt;
  const std::string flat = blanked(sql);
  TableBody body;
  body.open = static_cast<std::size_t>(head.length(0)) - 1;
  int depth = 0;
  std::size_t start = body.open + 1;
  for (std::size_t i = body.open; i < flat.size(); ++i) {
    if (flat[i] == '(') {
      ++depth;
    } else if (flat[i] == ')') {
      if (--depth == 0) {
        body.items.emplace_back(start, i);
        body.close = i;
        return body;
      }
    } else if (flat[i] == ',' && depth == 1) {
      body.items.emplace_back(start, i);
      start = i + 1;
    }
  }
  return std::nullopt;
}

constexpr const char* kKeyTail =
    R"((?:\s+(?:NOT\s+ENFORCED|ENFORCED|RELY|NORELY|ENABLE|DISABLE|VALIDATE|NOVALIDATE|)"
    R"(NOT\s+DEFERRABLE|DEFERRABLE|INITIALLY\s+(?:DEFERRED|IMMEDIATE)|MATCH\s+(?:FULL|SIMPLE|PARTIAL)|)"
    R"(ON\s+(?:UPDATE|DELETE)\s+(?:CASCADE|RESTRICT|SET\s+NULL|SET\s+DEFAULT|NO\s+ACTION)))*)";

// Snowflake declares keys but does not enforce them; DuckDB would. The keys
// of a CREATE TABLE are read off its text (`keys`) and the text DuckDB runs
// has none of them; a primary key's columns stay NOT NULL, as Snowflake's do.
std::string split_keys(const std::string& sql, std::vector<KeyDef>* keys) {
  auto body = table_body(sql);
  if (!body) return sql;
  const std::string name(kName);
  const std::string dotted = name + R"((?:\s*\.\s*)" + name + "){0,2}";
  static const std::regex kOutOfLine(
      R"(^\s*(?:CONSTRAINT\s+()" + name + R"()\s+)?(PRIMARY\s+KEY|UNIQUE|FOREIGN\s+KEY)\s*\(([^)]*)\))" +
          R"((?:\s*REFERENCES\s+()" + dotted + R"()\s*(?:\(([^)]*)\))?)?)" + kKeyTail + R"(\s*$)",
      std::regex::icase);
  static const std::regex kInline(
      R"((?:\s+CONSTRAINT\s+()" + name + R"())?\s+(PRIMARY\s+KEY\b|UNIQUE\b|REFERENCES\s+()" + dotted +
          R"()\s*(?:\(([^)]*)\))?))" + kKeyTail,
      std::regex::icase);
  static const std::regex kNotNull(R"(\bNOT\s+NULL\b)", std::regex::icase);
  static const std::regex kColumnName("^\\s*(" + name + ")");
  const auto kind_of = [](std::string word) {
    word = upper(word);
    if (word.starts_with("PRIMARY")) return std::string("PRIMARY KEY");
    if (word.starts_with("FOREIGN") || word.starts_with("REFERENCES"))
      return std::string("FOREIGN KEY");
    return std::string("UNIQUE");
  };
  std::vector<std::string> kept;
  for (const auto& [begin, end] : body->items) {
    const std::string item = sql.substr(begin, end - begin);
    const std::string flat = blanked(item);
    std::smatch m;
    if (std::regex_match(flat, m, kOutOfLine)) {
      KeyDef k;
      k.kind = kind_of(m[2].str());
      if (m[1].matched) k.name = unquote(item.substr(m.position(1), m.length(1)));
      k.columns = name_list(item.substr(m.position(3), m.length(3)));
      if (m[4].matched) k.target = name_parts(item.substr(m.position(4), m.length(4)));
      if (m[5].matched) k.target_columns = name_list(item.substr(m.position(5), m.length(5)));
      keys->push_back(std::move(k));
      continue;
    }
    std::smatch column;
    if (!std::regex_search(flat, column, kColumnName)) {
      kept.push_back(item);
      continue;
    }
    const std::string column_name = unquote(item.substr(column.position(1), column.length(1)));
    std::string rest = item;
    std::string flat_rest = flat;
    // The column's own name is no key word, whatever it is called.
    for (std::size_t i = 0; i < static_cast<std::size_t>(column.position(1) + column.length(1)); ++i)
      if (!std::isspace(static_cast<unsigned char>(flat_rest[i]))) flat_rest[i] = 'x';
    bool primary = false;
    for (std::smatch c; std::regex_search(flat_rest, c, kInline);) {
      KeyDef k;
      k.kind = kind_of(c[2].str());
      if (c[1].matched) k.name = unquote(rest.substr(c.position(1), c.length(1)));
      k.columns = {column_name};
      if (c[3].matched) k.target = name_parts(rest.substr(c.position(3), c.length(3)));
      if (c[4].matched) k.target_columns = name_list(rest.substr(c.position(4), c.length(4)));
      primary |= k.kind == "PRIMARY KEY";
      keys->push_back(std::move(k));
      rest.erase(static_cast<std::size_t>(c.position(0)), static_cast<std::size_t>(c.length(0)));
      flat_rest.erase(static_cast<std::size_t>(c.position(0)),
                      static_cast<std::size_t>(c.length(0)));
    }
    if (primary && !std::regex_search(flat_rest, kNotNull)) rest += " NOT NULL";
    kept.push_back(rest);
  }
  // An out-of-line primary key's columns are NOT NULL too.
  for (const KeyDef& k : *keys) {
    if (k.kind != "PRIMARY KEY" || k.columns.size() < 1) continue;
    for (std::string& item : kept) {
      std::smatch column;
      const std::string flat = blanked(item);
      if (!std::regex_search(flat, column, kColumnName)) continue;
      const std::string column_name = unquote(item.substr(column.position(1), column.length(1)));
      if (std::find(k.columns.begin(), k.columns.end(), column_name) != k.columns.end() &&
          !std::regex_search(flat, kNotNull))
        item += " NOT NULL";
    }
  }
  std::string out = sql.substr(0, body->open + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
  return out + sql.substr(body->close);
}

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Words after which a type word is a name (a column, an alias), not a type.
bool is_keyword(const std::string& w) {
  static const char* const kWords[] = {
      "SELECT", "AS",     "BY",        "FROM",   "WHERE", "AND",      "OR",     "ON",   "SET",
      "NOT",    "IS",     "THEN",      "ELSE",   "WHEN",  "DISTINCT", "JOIN",   "CASE", "IN",
      "LIKE",   "HAVING", "RETURNING", "VALUES", "INTO",  "TABLE",    "COLUMN", "WITH", "USING"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

// Snowflake matches a quoted name exactly and an unquoted one upper-cased,
// DuckDB either regardless of case: a name that is some object's only in
// another case is refused as Snowflake refuses a name it does not know.
// Names a CREATE or ALTER defines, aliases after AS and function names are
// not looked up.
std::optional<CatalogFailure> quoted_name_failure(duckdb_connection conn, const std::string& sql) {
  static const std::regex kDefines(R"(^\s*(CREATE|ALTER)\b)", std::regex::icase);
  if (std::regex_search(sql, kDefines)) return std::nullopt;
  struct Quoted {
    std::string name;
    std::string path;  // the dotted name it is part of, as written
    std::size_t at = 0;
    bool quoted = true;
  };
  // The dotted name around [from, to), as written.
  const auto path_around = [&](std::size_t from, std::size_t to) {
    const auto part_char = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '"' ||
             ch == '.';
    };
    while (from > 0 && part_char(sql[from - 1])) --from;
    while (to < sql.size() && part_char(sql[to])) ++to;
    return sql.substr(from, to - from);
  };
  std::vector<Quoted> quoted;
  std::string previous;  // the last word outside quotes, upper-cased
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') {
      for (++i; i < sql.size() && !(sql[i] == '\'' && (i + 1 >= sql.size() || sql[i + 1] != '\''));
           ++i)
        if (sql[i] == '\'') ++i;
      continue;
    }
    if (c == '"') {
      const std::size_t start = i;
      std::string name;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '"' && i + 1 < sql.size() && sql[i + 1] == '"') {
          name += '"';
          ++i;
        } else if (sql[i] == '"') {
          break;
        } else {
          name += sql[i];
        }
      }
      if (previous != "AS") quoted.push_back({name, path_around(start, i + 1), start, true});
      previous = "\"";
      continue;
    }
    if (word_char(c) && (i == 0 || !word_char(sql[i - 1]))) {
      std::size_t end = i;
      while (end < sql.size() && word_char(sql[end])) ++end;
      const std::string word = upper(sql.substr(i, end - i));
      std::size_t next = end;
      while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
      const bool call = next < sql.size() && sql[next] == '(';
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      const bool bind = i > 0 && (sql[i - 1] == ':' || sql[i - 1] == '$');
      if (!number && !call && !bind && previous != "AS")
        quoted.push_back({word, path_around(i, end), i, false});
      previous = word;
      i = end - 1;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) previous.clear();
  }
  // A long statement of many words is not looked up word by word.
  if (quoted.size() > 2000) return std::nullopt;
  if (quoted.empty()) return std::nullopt;
  std::string list;
  for (const Quoted& q : quoted) list += (list.empty() ? "" : ", ") + lit(q.name);
  Result r;
  const std::string ask = fmt::format(
      "SELECT DISTINCT kind, n FROM (SELECT 1 AS kind, table_name AS n, database_name AS d "
      "FROM duckdb_tables() WHERE NOT internal "
      "UNION ALL SELECT 1, view_name, database_name FROM duckdb_views() WHERE NOT internal "
      "UNION ALL SELECT 1, sequence_name, database_name FROM duckdb_sequences() "
      "UNION ALL SELECT 2, column_name, database_name FROM duckdb_columns() WHERE NOT internal "
      "UNION ALL SELECT 3, schema_name, database_name FROM duckdb_schemas() WHERE NOT internal "
      "AND schema_name NOT IN ('main', 'information_schema', 'pg_catalog') "
      "UNION ALL SELECT 4, database_name, database_name FROM duckdb_databases() WHERE NOT internal) "
      "WHERE d NOT IN ('SF_FAKE', 'system', 'temp', 'memory') "
      "AND lower(n) IN (SELECT lower(unnest([{}])))",
      list);
  if (duckdb_query(conn, ask.c_str(), &r.r) != DuckDBSuccess) return std::nullopt;
  for (const Quoted& q : quoted) {
    int kind = 0;
    bool exact = false;
    for (idx_t row = 0; row < duckdb_row_count(&r.r); ++row) {
      char* n = duckdb_value_varchar(&r.r, 1, row);
      const std::string found = n ? n : "";
      duckdb_free(n);
      if (found == q.name) exact = true;
      if (upper(found) != upper(q.name)) continue;
      const int k = static_cast<int>(duckdb_value_int32(&r.r, 0, row));
      if (kind == 0 || k < kind) kind = k;
    }
    if (exact || kind == 0) continue;
    const std::string written = q.quoted ? "\"" + q.name + "\"" : q.name;
    if (kind == 2) {
      std::size_t line = 1, column = 0;
      for (std::size_t i = 0; i < q.at; ++i) {
        if (sql[i] == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      }
      return CatalogFailure{"000904",
                            fmt::format("SQL compilation error: error line {} at position {}\n"
                                        "invalid identifier '{}'",
                                        line, column, written),
                            "42000"};
    }
    const char* what = kind == 1 ? "Object" : kind == 3 ? "Schema" : "Database";
    // An unquoted name is shown as Snowflake folded it.
    const std::string path =
        q.quoted || q.path.find('"') != std::string::npos ? q.path : upper(q.path);
    return not_found(what, kind == 1 ? path : written);
  }
  return std::nullopt;
}

// Snowflake's words that DuckDB lacks, outside quotes: bind markers ":1"
// become "$1"; NUMBER(p,s) becomes DECIMAL(p,s), and a bare NUMBER, DECIMAL or
// NUMERIC in a type's place DECIMAL(38, 0), as Snowflake reads it (DuckDB's
// own default is (18,3)), as are the column types INT, INTEGER, BIGINT,
// SMALLINT, TINYINT and BYTEINT, Snowflake's names for NUMBER(38,0); TIMESTAMP_NTZ, _LTZ and _TZ
// become DuckDB's timestamps and TIME(n) its TIME (their precision dropped), VARIANT its JSON;
// FLOAT, FLOAT4, REAL and DOUBLE PRECISION are Snowflake's 64-bit float, DuckDB's DOUBLE. A type
// Snowflake lacks (DuckDB's UUID) goes to `unsupported`.
std::string duckdb_words(const std::string& sql, std::string* unsupported) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  const std::string head = upper(sql.substr(0, 16));
  const bool defines =
      head.find("CREATE") != std::string::npos || head.find("ALTER") != std::string::npos;
  std::string previous;     // the last word, upper-cased, or "\"" for a quoted name
  char previous_mark = 0;   // the last character outside words, quotes and spaces
  std::vector<bool> casts;  // per open parenthesis: whether a CAST opened it
  std::string pending;      // the word just before, while only spaces follow it
  // The end of a "(9)" after `j`, or `j`: DuckDB's timestamps take no precision.
  const auto past_precision = [&](std::size_t j) {
    std::size_t k = j;
    while (k < sql.size() && std::isspace(static_cast<unsigned char>(sql[k]))) ++k;
    if (k >= sql.size() || sql[k] != '(') return j;
    std::size_t e = k + 1;
    while (e < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[e])) ||
                              std::isspace(static_cast<unsigned char>(sql[e]))))
      ++e;
    return e < sql.size() && sql[e] == ')' ? e + 1 : j;
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) {
        if (c == '"') previous = "\"";
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      previous_mark = 0;
      pending.clear();
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])) &&
        (i == 0 || sql[i - 1] != ':')) {
      out += '$';
      continue;
    }
    if (word_char(c) && !std::isdigit(static_cast<unsigned char>(c)) &&
        (i == 0 || !word_char(sql[i - 1]))) {
      std::size_t end = i;
      while (end < sql.size() && word_char(sql[end])) ++end;
      const std::string word = upper(sql.substr(i, end - i));
      std::size_t next = end;
      while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
      const bool call = next < sql.size() && sql[next] == '(';
      const bool dotted = (next < sql.size() && sql[next] == '.') || previous_mark == '.';
      const bool in_cast = !casts.empty() && casts.back();
      const bool type_place = !dotted && (previous_mark == ':' || (previous == "AS" && in_cast) ||
                                          (defines && !previous.empty() && !is_keyword(previous)));
      std::string replacement;
      std::size_t resume = end;
      if (word == "NUMBER" && call) {
        replacement = "DECIMAL";
      } else if ((word == "NUMBER" || word == "DECIMAL" || word == "NUMERIC") && !call &&
                 type_place) {
        replacement = "DECIMAL(38, 0)";
      } else if (word == "TIMESTAMP_NTZ" && !dotted) {
        replacement = "TIMESTAMP";
        resume = past_precision(end);
      } else if ((word == "TIMESTAMP_LTZ" || word == "TIMESTAMP_TZ") && !dotted) {
        replacement = "TIMESTAMPTZ";
        resume = past_precision(end);
      } else if (word == "TIME" && !dotted && type_place) {
        // Snowflake's TIME(9); DuckDB's TIME takes no precision.
        replacement = "TIME";
        resume = past_precision(end);
      } else if (word == "VARIANT" && !dotted && !call) {
        replacement = "JSON";
      } else if ((word == "INT" || word == "INTEGER" || word == "BIGINT" || word == "SMALLINT" ||
                  word == "TINYINT" || word == "BYTEINT") &&
                 !dotted && !call && type_place && defines && !in_cast && previous_mark != ':') {
        // A column's type; a cast keeps DuckDB's INTEGER, the one type DuckDB
        // adds to a date as Snowflake adds a number of days.
        replacement = "DECIMAL(38, 0)";
      } else if ((word == "FLOAT" || word == "FLOAT4" || word == "REAL") && !dotted && !call &&
                 type_place) {
        replacement = "DOUBLE";
      } else if (word == "UUID" && !dotted && !call && type_place && unsupported->empty()) {
        *unsupported = word;
      }
      // Snowflake folds an unquoted name to upper case; DuckDB keeps it as typed.
      out += replacement.empty() ? word : replacement;
      i = resume - 1;
      previous = word;
      pending = word;
      previous_mark = 0;
      continue;
    }
    if (c == '(') casts.push_back(pending == "CAST" || pending == "TRY_CAST");
    if (c == ')' && !casts.empty()) casts.pop_back();
    if (!std::isspace(static_cast<unsigned char>(c))) {
      pending.clear();
      previous_mark = c;
      if (c == ',' || c == '(' || c == ')') previous.clear();
    }
    out += c;
  }
  return out;
}

// The end of the divisor that starts at `i` (after spaces and signs): a
// parenthesised part, a number, a bind marker, or a name or path with the
// call that may follow it; nullopt for anything else (CASE, a subquery, a
// cast or path after it), which is then left as it stands.
std::optional<std::size_t> divisor_end(const std::string& sql, std::size_t i) {
  const auto closing = [&](std::size_t open) -> std::optional<std::size_t> {
    int depth = 0;
    char quote = 0;
    for (std::size_t k = open; k < sql.size(); ++k) {
      if (quote) {
        if (sql[k] == '\\' && quote == '\'')
          ++k;
        else if (sql[k] == quote)
          quote = 0;
      } else if (sql[k] == '\'' || sql[k] == '"') {
        quote = sql[k];
      } else if (sql[k] == '(') {
        ++depth;
      } else if (sql[k] == ')' && --depth == 0) {
        return k + 1;
      }
    }
    return std::nullopt;
  };
  if (i >= sql.size()) return std::nullopt;
  std::size_t end = i;
  if (sql[i] == '(') {
    auto e = closing(i);
    if (!e) return std::nullopt;
    end = *e;
  } else if (std::isdigit(static_cast<unsigned char>(sql[i])) || sql[i] == '.') {
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '.' ||
            ((sql[end] == '+' || sql[end] == '-') && (sql[end - 1] == 'e' || sql[end - 1] == 'E'))))
      ++end;
  } else if (word_char(sql[i]) || sql[i] == '"') {
    for (;;) {
      if (end < sql.size() && sql[end] == '"') {
        const std::size_t close = sql.find('"', end + 1);
        if (close == std::string::npos) return std::nullopt;
        end = close + 1;
      } else {
        const std::size_t word = end;
        while (end < sql.size() && word_char(sql[end])) ++end;
        if (end == word || is_keyword(upper(sql.substr(word, end - word)))) return std::nullopt;
      }
      if (end < sql.size() && sql[end] == '.') {
        ++end;
        continue;
      }
      break;
    }
    std::size_t next = end;
    while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
    if (next < sql.size() && sql[next] == '(') {
      auto e = closing(next);
      if (!e) return std::nullopt;
      end = *e;
    }
  } else {
    return std::nullopt;
  }
  std::size_t next = end;
  while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
  if (next < sql.size() && (sql[next] == ':' || sql[next] == '[')) return std::nullopt;
  return end;
}

// DuckDB answers x / 0 with infinity where Snowflake fails with 100051: each
// divisor goes through a macro that raises Snowflake's words on a zero and is
// the divisor otherwise. Quoted texts and names, $$ texts and comments are
// left alone.
std::string checked_divisions(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 32);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char after = i + 1 < sql.size() ? sql[i + 1] : '\0';
    std::size_t skip = std::string::npos;  // the end of a part copied as it stands
    if (c == '\'' || c == '"') {
      skip = sql.size();
      for (std::size_t k = i + 1; k < sql.size(); ++k) {
        if (c == '\'' && sql[k] == '\\') {
          ++k;
        } else if (sql[k] == c) {
          skip = k + 1;
          break;
        }
      }
    } else if (c == '$' && after == '$') {
      const std::size_t close = sql.find("$$", i + 2);
      skip = close == std::string::npos ? sql.size() : close + 2;
    } else if ((c == '-' && after == '-') || (c == '/' && after == '/')) {
      skip = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && after == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      skip = close == std::string::npos ? sql.size() : close + 2;
    }
    if (skip != std::string::npos) {
      out.append(sql, i, skip - i);
      i = skip - 1;
      continue;
    }
    if (c != '/') {
      out += c;
      continue;
    }
    std::size_t start = i + 1;
    while (start < sql.size() && (std::isspace(static_cast<unsigned char>(sql[start])) ||
                                  sql[start] == '-' || sql[start] == '+'))
      ++start;
    const auto end = divisor_end(sql, start);
    if (!end) {
      out += c;
      continue;
    }
    out += "/ SF_FAKE.main.nonzero_divisor(" + checked_divisions(sql.substr(i + 1, *end - i - 1)) +
           ")";
    i = *end - 1;
  }
  return out;
}

// Appends `check(match)` after each column of a CREATE TABLE that `column`
// matches; other statements pass unchanged.
std::string with_column_checks(const std::string& sql, const std::regex& column,
                               const std::function<std::string(const std::smatch&)>& check) {
  static const std::regex kHead(
      R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TRANSIENT\s+|TEMP(?:ORARY)?\s+)?TABLE\s+[^(]*\()",
      std::regex::icase);
  std::smatch head;
  if (!std::regex_search(sql, head, kHead)) return sql;
  const std::string body = head.suffix().str();
  std::string out = head.str();
  auto begin = body.cbegin();
  for (std::sregex_iterator it(body.begin(), body.end(), column), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(begin, m[0].second);
    out += check(m);
    begin = m[0].second;
  }
  out.append(begin, body.cend());
  return out;
}

// Snowflake refuses a text longer than its column's declared length; DuckDB
// keeps VARCHAR(n) as text of any length, so each such column gets a check
// that fails with Snowflake's words.
std::string with_length_checks(const std::string& sql) {
  static const std::regex kLength(
      "(?:^|[(,])\\s*(" + std::string(kName) +
          R"()\s+(?:VARCHAR|TEXT|STRING|CHAR|CHARACTER|NVARCHAR|NCHAR)\s*\(\s*([0-9]+)\s*\))",
      std::regex::icase);
  return with_column_checks(sql, kLength, [](const std::smatch& m) {
    return fmt::format(
        " CHECK (CASE WHEN length({0}) <= {1} THEN true ELSE error('String ''' || {0} || "
        "'''{2}') END)",
        m[1].str(), m[2].str(), kTooLong);
  });
}

// Snowflake cannot read a date or timestamp outside the years 1 to 9999
// (its text has four digits of year); DuckDB stores any year, so each such
// column gets a check that fails with Snowflake's words.
std::string with_date_checks(const std::string& sql) {
  static const std::regex kDated(
      "(?:^|[(,])\\s*(" + std::string(kName) +
          R"()\s+(DATE|DATETIME|TIMESTAMP|TIMESTAMP_NTZ|TIMESTAMP_LTZ|TIMESTAMP_TZ)\b(?:\s*\(\s*[0-9]+\s*\))?)",
      std::regex::icase);
  return with_column_checks(sql, kDated, [](const std::smatch& m) {
    const bool date = upper(m[2].str()) == "DATE";
    return fmt::format(
        " CHECK (CASE WHEN {0} IS NULL OR year({0}) BETWEEN 1 AND 9999 THEN true ELSE "
        "error('{1} ''' || CAST({0} AS VARCHAR) || '''{2}') END)",
        m[1].str(), date ? "Date" : "Timestamp", kNotRecognized);
  });
}

}  // namespace

bool install_catalog(duckdb_connection conn, std::string* error) {
  Result attach;
  if (duckdb_query(conn, "ATTACH ':memory:' AS SF_FAKE", &attach.r) != DuckDBSuccess) {
    if (error) *error = duckdb_result_error(&attach.r);
    return false;
  }
  Result r;
  if (duckdb_query(conn, kSetup, &r.r) != DuckDBSuccess) {
    if (error) *error = duckdb_result_error(&r.r);
    return false;
  }
  return true;
}

CatalogRewrite rewrite_catalog(duckdb_connection conn, const std::string& sql,
                               const std::string& database, const std::string& schema,
                               const CatalogSwitches& switches) {
  CatalogRewrite out;
  const std::string name(kName);
  static const std::regex kKeys(
      R"(^\s*SHOW\s+(PRIMARY|UNIQUE|IMPORTED|EXPORTED)\s+KEYS\s+IN\s+(TABLE|SCHEMA)\s+()" + name +
          R"((?:\s*\.\s*)" + name + R"(){0,2})\s*;?\s*$)",
      std::regex::icase);
  std::smatch m;
  // SHOW DATABASES / SCHEMAS / TABLES / VIEWS, with LIKE (case-insensitive,
  // as Snowflake matches it) and IN; other SHOW commands are not modelled.
  static const std::regex kShow(
      R"(^\s*SHOW\s+(?:TERSE\s+)?(DATABASES|SCHEMAS|TABLES|VIEWS)(?:\s+LIKE\s+('(?:[^']|'')*'))?)"
      R"((?:\s+IN\s+(ACCOUNT|DATABASE|SCHEMA)(?:\s+()" +
          name + R"((?:\s*\.\s*)" + name + R"()?))?)?\s*;?\s*$)",
      std::regex::icase);
  if (std::regex_match(sql, m, kShow)) {
    const std::string what = upper(m[1].str());
    const std::string like = m[2].matched ? m[2].str() : "'%'";
    const std::string in = upper(m[3].str());
    std::vector<std::string> parts = name_parts(m[4].str());
    std::string db = database, sch = schema;
    bool whole_database = what == "SCHEMAS" || in == "DATABASE";
    if (in == "ACCOUNT") {
      db.clear();
      sch.clear();
    } else if (in == "DATABASE") {
      if (!parts.empty()) db = parts[0];
      if (parts.size() > 1) {
        out.failure =
            CatalogFailure{"001003", "SQL compilation error:\nsyntax error in SHOW", "42000"};
        return out;
      }
    } else if (in == "SCHEMA") {
      if (parts.size() == 1) sch = parts[0];
      if (parts.size() == 2) db = parts[0], sch = parts[1];
      whole_database = false;
    }
    if (what == "DATABASES") {
      out.sql = fmt::format(
          "SELECT TIMESTAMP '2024-01-01 00:00:00' AS created_on, database_name AS name, "
          "CASE WHEN database_name = {0} THEN 'Y' ELSE 'N' END AS is_default, "
          "CASE WHEN database_name = {0} THEN 'Y' ELSE 'N' END AS is_current, '' AS origin, "
          "'SYSADMIN' AS owner, COALESCE(comment, '') AS comment, '' AS options, "
          "'1' AS retention_time FROM duckdb_databases() WHERE NOT internal AND database_name NOT "
          "IN ('memory', 'temp', 'system', 'SF_FAKE') AND database_name ILIKE {1} ORDER BY "
          "database_name",
          lit(database), like);
      out.show = true;
      return out;
    }
    // Without a current database or schema the scope is Snowflake's error.
    if (in != "ACCOUNT" && db.empty()) {
      out.failure = CatalogFailure{"090105",
                                   fmt::format("Cannot perform SHOW {}. This session does not have "
                                               "a current database. Call 'USE DATABASE', or use "
                                               "a qualified name.",
                                               what),
                                   "22000"};
      return out;
    }
    if (in != "ACCOUNT" && !db.empty() &&
        !exists(conn, "SELECT 1 FROM duckdb_databases() WHERE database_name = " + lit(db))) {
      out.failure = not_found("Database", db);
      return out;
    }
    if (in != "ACCOUNT" && !whole_database &&
        !exists(conn, fmt::format("SELECT 1 FROM duckdb_schemas() WHERE database_name = {} AND "
                                  "schema_name = {}",
                                  lit(db), lit(sch)))) {
      out.failure = not_found("Schema", sch);
      return out;
    }
    std::string scope = "database_name NOT IN ('memory', 'temp', 'system', 'SF_FAKE')";
    if (in != "ACCOUNT") scope = "database_name = " + lit(db);
    if (in != "ACCOUNT" && !whole_database) scope += " AND schema_name = " + lit(sch);
    if (what == "SCHEMAS") {
      out.sql = fmt::format(
          "SELECT created_on, name, is_default, is_current, database_name, owner, comment, "
          "options, retention_time FROM (SELECT TIMESTAMP '2024-01-01 00:00:00' AS created_on, "
          "schema_name AS name, 'N' AS is_default, CASE WHEN schema_name = {1} AND "
          "database_name = {2} THEN 'Y' ELSE 'N' END AS is_current, database_name, "
          "'SYSADMIN' AS owner, COALESCE(comment, '') AS comment, '' AS options, "
          "'1' AS retention_time FROM duckdb_schemas() WHERE {0} AND schema_name "
          "NOT IN ('main', 'information_schema', 'pg_catalog') UNION ALL SELECT DISTINCT "
          "TIMESTAMP '2024-01-01 00:00:00', 'INFORMATION_SCHEMA', 'N', 'N', database_name, '', "
          "'Views describing the contents of schemas in this database', '', '1' FROM "
          "duckdb_schemas() WHERE {0}) WHERE name ILIKE {3} ORDER BY database_name, name",
          scope, lit(schema), lit(database), like);
      out.show = true;
      return out;
    }
    if (what == "TABLES") {
      out.sql = fmt::format(
          "SELECT TIMESTAMP '2024-01-01 00:00:00' AS created_on, table_name AS name, "
          "database_name, schema_name, 'TABLE' AS kind, COALESCE(comment, '') AS comment, "
          "'' AS cluster_by, estimated_size AS rows, estimated_size * 1024 AS bytes, "
          "'SYSADMIN' AS owner, '1' AS retention_time FROM duckdb_tables() WHERE {} AND NOT "
          "internal AND NOT temporary AND table_name ILIKE {} ORDER BY database_name, "
          "schema_name, name",
          scope, like);
    } else {
      out.sql = fmt::format(
          "SELECT TIMESTAMP '2024-01-01 00:00:00' AS created_on, view_name AS name, '' AS "
          "reserved, database_name, schema_name, 'SYSADMIN' AS owner, COALESCE(comment, '') AS "
          "comment, sql AS text, 'false' AS is_secure, 'false' AS is_materialized FROM "
          "duckdb_views() WHERE {} AND NOT internal AND NOT temporary AND view_name ILIKE {} "
          "ORDER BY database_name, schema_name, name",
          scope, like);
    }
    out.show = true;
    return out;
  }
  if (std::regex_match(sql, m, kKeys)) {
    const std::string kind = upper(m[1].str());
    const bool table = upper(m[2].str()) == "TABLE";
    std::vector<std::string> parts = name_parts(m[3].str());
    const std::size_t wanted = table ? 3 : 2;
    if (parts.size() < wanted && !schema.empty() && table && parts.size() == 1)
      parts.insert(parts.begin(), schema);
    if (parts.size() < wanted) parts.insert(parts.begin(), database);
    if (parts.size() != wanted) {
      out.failure =
          CatalogFailure{"001003", "SQL compilation error:\nsyntax error in SHOW", "42000"};
      return out;
    }
    const std::string scope =
        fmt::format("database_name = {} AND schema_name = {}", lit(parts[0]), lit(parts[1]));
    if (table) {
      const std::string where = scope + " AND table_name = " + lit(parts[2]);
      if (!exists(conn, "SELECT 1 FROM duckdb_tables() WHERE " + where)) {
        out.failure = not_found("Table", parts[2]);
        return out;
      }
    } else if (!exists(conn, "SELECT 1 FROM duckdb_schemas() WHERE " + scope)) {
      out.failure = not_found("Schema", parts[1]);
      return out;
    }
    std::string filter =
        fmt::format("k.database_name = {} AND k.schema_name = {}", lit(parts[0]), lit(parts[1]));
    if (table)
      filter += fmt::format(" AND k.{} = {}",
                            kind == "EXPORTED" ? "referenced_table" : "table_name", lit(parts[2]));
    out.sql = show_keys(kind, filter);
    out.show = true;
    return out;
  }
  static const std::regex kAnyShow(R"(^\s*SHOW\b)", std::regex::icase);
  if (std::regex_search(sql, kAnyShow)) {
    out.failure = CatalogFailure{
        "001003", "SQL compilation error:\nthe fake Snowflake cannot take this SHOW command",
        "42000"};
    return out;
  }

  if (auto failure = quoted_name_failure(conn, sql)) {
    out.failure = std::move(failure);
    return out;
  }
  out.sql = sql;
  static const std::regex kGetDdl(R"(\bGET_DDL\s*\()", std::regex::icase);
  if (std::regex_search(out.sql, kGetDdl)) {
    if (switches.refuse_get_ddl) {
      out.failure = CatalogFailure{
          "002003", "SQL compilation error:\nObject does not exist or not authorized.", "02000"};
      return out;
    }
    out.sql = std::regex_replace(out.sql, kGetDdl, "SF_FAKE.main.get_ddl(");
  }
  static const std::regex kInfo(
      "(" + name +
          R"()\s*\.\s*INFORMATION_SCHEMA\s*\.\s*(TABLES|VIEWS|COLUMNS|SEQUENCES|FUNCTIONS|PROCEDURES)\b)",
      std::regex::icase);
  std::string rewritten;
  auto begin = out.sql.cbegin();
  for (std::sregex_iterator it(out.sql.begin(), out.sql.end(), kInfo), end; it != end; ++it) {
    const std::smatch& hit = *it;
    const std::string view = upper(hit[2].str());
    if (std::find(switches.refused_views.begin(), switches.refused_views.end(), view) !=
        switches.refused_views.end()) {
      out.failure = CatalogFailure{
          "003001",
          fmt::format("SQL access control error:\nInsufficient privileges to operate on view '{}'",
                      view),
          "42501"};
      return out;
    }
    std::string macro = "info_";
    for (char c : view) macro += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (view == "COLUMNS" && switches.columns_without_datetime_precision)
      macro = "info_columns_old";
    rewritten.append(begin, hit[0].first);
    rewritten += fmt::format("SF_FAKE.main.{}({})", macro, lit(unquote(hit[1].str())));
    begin = hit[0].second;
  }
  rewritten.append(begin, out.sql.cend());
  out.sql = std::move(rewritten);
  // Snowflake reads '\\' as one backslash; DuckDB keeps both.
  static const std::regex kEscape(R"(ESCAPE\s+'\\\\')", std::regex::icase);
  out.sql = std::regex_replace(out.sql, kEscape, "ESCAPE '\\'");

  static const std::regex kCreateTable(R"(^\s*CREATE\s+(OR\s+REPLACE\s+)?TABLE\s)",
                                       std::regex::icase);
  out.creates_table = std::regex_search(out.sql, kCreateTable);
  if (out.creates_table) {
    std::vector<KeyDef> keys;
    out.sql = with_date_checks(with_length_checks(split_keys(out.sql, &keys)));
  }
  std::string unsupported;
  out.sql = duckdb_words(out.sql, &unsupported);
  // A view's or routine's text is kept for GET_DDL, so its divisions stay as written.
  static const std::regex kKeptText(
      R"(^\s*CREATE\s+(OR\s+REPLACE\s+)?(SECURE\s+)?(TEMP(ORARY)?\s+)?(MATERIALIZED\s+)?(VIEW|FUNCTION|PROCEDURE|MACRO)\b)",
      std::regex::icase);
  if (!std::regex_search(out.sql, kKeptText)) out.sql = checked_divisions(out.sql);
  if (!unsupported.empty())
    out.failure = CatalogFailure{
        "002040", fmt::format("SQL compilation error:\nUnsupported data type '{}'.", unsupported),
        "0A000"};
  return out;
}

void note_created_table(duckdb_connection conn, const std::string& sql, const std::string& database,
                        const std::string& schema) {
  const std::string name(kName);
  static const std::regex kHead(R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?()" + name +
                                    R"((?:\s*\.\s*)" + name + R"(){0,2})\s*\()",
                                std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sql, m, kHead)) return;
  std::vector<std::string> parts;
  {
    static const std::regex kPart(kName);
    const std::string dotted = m[1].str();
    for (auto it = std::sregex_iterator(dotted.begin(), dotted.end(), kPart);
         it != std::sregex_iterator(); ++it)
      parts.push_back(unquote(it->str()));
  }
  if (parts.size() == 1) parts.insert(parts.begin(), schema);
  if (parts.size() == 2) parts.insert(parts.begin(), database);
  const std::string body = m.suffix().str();
  std::string statements = fmt::format(
      "DELETE FROM SF_FAKE.main.text_lengths WHERE db = {0} AND sch = {1} AND tbl = {2}; "
      "DELETE FROM SF_FAKE.main.key_names WHERE db = {0} AND sch = {1} AND tbl = {2}; "
      "DELETE FROM SF_FAKE.main.zoned_columns WHERE db = {0} AND sch = {1} AND tbl = {2};",
      lit(parts[0]), lit(parts[1]), lit(parts[2]));
  static const std::regex kLength(
      "(?:^|[(,])\\s*(" + name +
          R"()\s+(?:VARCHAR|TEXT|STRING|CHAR|CHARACTER)\s*\(\s*([0-9]+)\s*\))",
      std::regex::icase);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kLength);
       it != std::sregex_iterator(); ++it) {
    const std::string col = (*it)[1].str();
    statements += fmt::format("INSERT INTO SF_FAKE.main.text_lengths VALUES ({}, {}, {}, {}, {});",
                              lit(parts[0]), lit(parts[1]), lit(parts[2]),
                              lit(unquote(col)), (*it)[2].str());
  }
  // DuckDB has one zoned timestamp; which columns Snowflake keeps the offset of.
  static const std::regex kZoned("(?:^|[(,])\\s*(" + name + R"()\s+TIMESTAMP_TZ\b)",
                                 std::regex::icase);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kZoned);
       it != std::sregex_iterator(); ++it) {
    const std::string col = (*it)[1].str();
    statements += fmt::format("INSERT INTO SF_FAKE.main.zoned_columns VALUES ({}, {}, {}, {});",
                              lit(parts[0]), lit(parts[1]), lit(parts[2]),
                              lit(unquote(col)));
  }
  statements += fmt::format("DELETE FROM SF_FAKE.main.table_keys WHERE db = {} AND sch = {} AND tbl = {};",
                            lit(parts[0]), lit(parts[1]), lit(parts[2]));
  std::vector<KeyDef> keys;
  (void)split_keys(sql, &keys);
  const auto list = [](const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + lit(names[i]);
    return out + "]::VARCHAR[]";
  };
  int position = 0;
  for (const KeyDef& k : keys) {
    std::vector<std::string> target = k.target;
    if (target.size() == 1) target.insert(target.begin(), parts[1]);
    if (target.size() == 2) target.insert(target.begin(), parts[0]);
    if (target.size() != 3) target = {"", "", ""};
    // Snowflake names an unnamed constraint SYS_CONSTRAINT_ and a UUID.
    const std::string key_name =
        k.name.empty() ? "'SYS_CONSTRAINT_' || gen_random_uuid()" : lit(k.name);
    statements += fmt::format(
        "INSERT INTO SF_FAKE.main.table_keys VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
        lit(parts[0]), lit(parts[1]), lit(parts[2]), lit(k.kind), key_name, ++position,
        list(k.columns), lit(target[0]), lit(target[1]), lit(target[2]), list(k.target_columns));
  }
  static const std::regex kPrimary("CONSTRAINT\\s+(" + name + R"()\s+PRIMARY\s+KEY)",
                                   std::regex::icase);
  std::smatch pk;
  if (std::regex_search(body, pk, kPrimary))
    statements +=
        fmt::format("INSERT INTO SF_FAKE.main.key_names VALUES ({}, {}, {}, {});", lit(parts[0]),
                    lit(parts[1]), lit(parts[2]), lit(unquote(pk[1].str())));
  Result r;
  duckdb_query(conn, statements.c_str(), &r.r);
}

}  // namespace zv::testing::fake_snowflake
