/*
 * Turns requests for the explorer tree, search, table structure, model and definitions into
 * Snowflake SQL and shapes the text answers into core types. Catalog keeps a statement runner and
 * the current database; its operations send SQL through run_, often by way of rows, and pass the
 * result to the free functions here. SELECT answers are read by position and SHOW answers by
 * lower-cased column name, so a changed select list needs its row indexes changed too. An
 * operation's main statement passes its error on, while supplementary ones (extra views, group
 * counts, keys) cost just their own part of the result.
 */
#include "engines/snowflake/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/dialect/quoting.h"
#include "core/redact.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engines/snowflake/results.h"

namespace zv::engines::snowflake {
namespace {

using core::ObjectKind;
using core::ObjectRef;
using core::TextRow;
using core::TreeNode;

// Stands between table and constraint name in a group key, so that "AB" with "C" and "A" with "BC"
// stay two different keys.
constexpr char kUnitSeparator = '\x1f';
// The order is a contract: table_node, table_structure and row_count read schema, name, type, row
// count and comment at indexes 0 to 4. The VIEWS statements imitate it with a literal 'VIEW' and a
// NULL row count.
constexpr std::string_view kTableRowColumns =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM ";

// Describes one folder below a schema. The name goes into the group node and is matched again when
// that node is opened; the view and column names are pasted into SQL unquoted, so they must stay
// plain constants.
struct Group {
  std::string_view name;
  std::string_view view;
  std::string_view name_column;
  std::string_view schema_column;
  ObjectKind kind;
};

constexpr Group kGroups[] = {
    {"sequences", "SEQUENCES", "SEQUENCE_NAME", "SEQUENCE_SCHEMA", ObjectKind::sequence},
    {"functions", "FUNCTIONS", "FUNCTION_NAME", "FUNCTION_SCHEMA", ObjectKind::function},
    {"procedures", "PROCEDURES", "PROCEDURE_NAME", "PROCEDURE_SCHEMA", ObjectKind::procedure},
};

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte characters
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Serves text meant for reading and the built CREATE TABLE. Names that go into catalog statements
// are quoted unconditionally instead.
std::string quoted_if_needed(std::string_view name) {
  return core::snowflake_needs_quoting(name) ? core::quote_identifier_double(name)
                                             : std::string(name);
}

// Matches exactly, case included, so names must be given in lower case to fit the columns of a
// CatalogAnswer. The first match wins.
std::optional<std::size_t> column_of(const std::vector<std::string>& columns,
                                     std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

// A column the server did not send reads as an empty string, so a changed SHOW layout thins out a
// result instead of failing it.
std::string cell(const TextRow& row, std::optional<std::size_t> column) {
  return column ? core::row_text(row, *column) : std::string();
}

std::optional<std::string> opt_cell(const TextRow& row, std::optional<std::size_t> column) {
  return column ? core::row_opt_text(row, *column) : std::nullopt;
}

// Folds an empty text into "no value", so later code has a single absent case to test for
// comments, defaults and key rules.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// A null type and types not named here, such as 'BASE TABLE', count as a table. The comparison is
// exact and expects the server's upper-case words.
ObjectKind kind_of_type(const TextRow& row, std::size_t i) {
  const auto type = core::row_opt_text(row, i);
  if (!type) return ObjectKind::table;
  if (*type == "MATERIALIZED VIEW") return ObjectKind::materialized_view;
  if (*type == "VIEW") return ObjectKind::view;
  return ObjectKind::table;
}

bool is_table_like(ObjectKind k) {
  return k == ObjectKind::table || k == ObjectKind::view || k == ObjectKind::materialized_view;
}

core::Error schema_required() { return core::Error::invalid_input("A schema is required."); }

// Kind words of GET_DDL; none for objects without a definition of their own.
std::optional<std::string_view> ddl_kind_word(ObjectKind k) {
  switch (k) {
    case ObjectKind::table:
      return "TABLE";
    case ObjectKind::view:
      return "VIEW";
    case ObjectKind::materialized_view:
      // GET_DDL takes this word with an underscore, whereas kind_of_type reads the TABLE_TYPE text
      // with a space.
      return "MATERIALIZED_VIEW";
    case ObjectKind::sequence:
      return "SEQUENCE";
    case ObjectKind::function:
      return "FUNCTION";
    case ObjectKind::procedure:
      return "PROCEDURE";
    // Databases, schemas and groups land here, and table_ddl turns the empty result into an
    // invalid-input error before it sends a statement.
    default:
      return std::nullopt;
  }
}

bool one_of(std::string_view t, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

std::string trimmed(std::string_view s) {
  // The explicit set avoids std::isspace, which depends on the locale and is undefined for
  // negative char values.
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string schema_scope(std::string_view database, std::string_view schema) {
  return fmt::format("SCHEMA {}.{}", core::quote_identifier_double(database),
                     core::quote_identifier_double(schema));
}

}  // namespace

// Submits the statement, then drains its result into text rows. A failure while sending, building
// the cursor or fetching chunks returns that error, and rows read so far are dropped.
core::Result<CatalogAnswer> catalog_query(SnowflakeClient& client, std::string_view sql,
                                          const std::vector<std::string>& binds,
                                          std::shared_ptr<const std::atomic<bool>> cancel) {
  core::Params params(binds.begin(), binds.end());
  QueryControl control = QueryControl::within(kCatalogTimeLimit);
  control.cancel = std::move(cancel);
  ZV_ASSIGN_OR_RETURN(QueryData data,
                      snowflake_query(client, sql, params, core::random_uuid(), control));
  // The largest size_t stands for "no limit". next_page is called once and not in a loop, so the
  // page must be able to hold the complete answer.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  ZV_ASSIGN_OR_RETURN(ResultCursor cursor, build_result_cursor(std::move(data), kWhole, kWhole));
  cursor.whole_result = true;
  CatalogAnswer answer;
  // column_of compares exactly, so lowering here lets "TABLE_NAME" and "table_name" both be found
  // as table_name.
  for (const RowType& c : cursor.columns) answer.columns.push_back(ascii_lower(c.name));
  // Both callbacks hold references to the local cursor, for its chunk headers, key and parse
  // state, so they must not outlive this call.
  const ChunkDownload download = [&client, &cursor](const Chunk& chunk) {
    return download_chunk(client, chunk, cursor.chunk_headers, cursor.qrmk);
  };
  const ChunkParse parse = [&cursor](std::string_view body) {
    return parse_json_chunk(cursor, body);
  };
  ZV_ASSIGN_OR_RETURN(ResultPage page, next_page(cursor, download, parse, kWhole));
  answer.rows.reserve(page.rows.size());
  for (const core::Row& row : page.rows) {
    TextRow text;
    text.reserve(row.size());
    // Turns typed cells into text, because the row_text, row_i64 and row_bool readers used below
    // work on a TextRow.
    for (const core::Cell& c : row) text.push_back(c.to_text());
    answer.rows.push_back(std::move(text));
  }
  return answer;
}

// An identifier cannot be a bound value, so the quoting is what keeps the database name a single
// identifier. Braces pass through unchanged; callers that reuse the result in a format template
// must double them.
std::string info_schema_prefix(std::string_view database) {
  return fmt::format("{}.INFORMATION_SCHEMA", core::quote_identifier_double(database));
}

// Without a schema the result is the bare quoted name, and the database is left out even when set.
// An empty schema is skipped but keeps the database: D, "", T gives "D"."T".
std::string quoted_full_name(const ObjectRef& o) {
  const std::string name = core::quote_identifier_double(o.name);
  if (!o.schema) return name;
  std::string out =
      o.schema->empty() ? name : core::quote_identifier_double(*o.schema) + "." + name;
  if (!o.database.empty()) out = core::quote_identifier_double(o.database) + "." + out;
  return out;
}

std::string object_display_name(const ObjectRef& o) {
  if (o.schema && !o.schema->empty())
    return quoted_if_needed(*o.schema) + "." + quoted_if_needed(o.name);
  return quoted_if_needed(o.name);
}

std::string column_list_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += quoted_if_needed(n);
  }
  return out;
}

core::Error object_gone_error(const ObjectRef& o) {
  core::Error e;
  e.kind = core::ErrorKind::not_found;
  e.message = core::redact_secrets(
      fmt::format("{} no longer exists.", core::message_excerpt(object_display_name(o))));
  return e;
}

// Compares upper-case words, so callers raise the type first. TEXT with length 20 becomes
// VARCHAR(20), while a missing length or one of 16777216 and up gives plain VARCHAR. NUMBER
// without precision and scale becomes NUMBER(38,0), and TIMESTAMP_NTZ with precision 9 becomes
// TIMESTAMP_NTZ(9). Other types come back unchanged.
std::string column_type_name(std::string_view t, std::optional<std::int64_t> length,
                             std::optional<std::int64_t> precision,
                             std::optional<std::int64_t> scale,
                             std::optional<std::int64_t> datetime_precision) {
  if (t == "TEXT" || t == "VARCHAR") {
    if (length && *length < 16'777'216) return fmt::format("VARCHAR({})", *length);
    return "VARCHAR";
  }
  if (t == "NUMBER") return fmt::format("NUMBER({},{})", precision.value_or(38), scale.value_or(0));
  if (one_of(t, {"TIME", "TIMESTAMP_TZ", "TIMESTAMP_NTZ", "TIMESTAMP_LTZ"}) && datetime_precision)
    return fmt::format("{}({})", t, *datetime_precision);
  return std::string(t);
}

// Expects the column order of kTableRowColumns. Rows from the VIEWS statements carry NULL as row
// count and so have no estimate.
TreeNode table_node(std::string_view database, const TextRow& row) {
  TreeNode n;
  n.object.kind = kind_of_type(row, 2);
  n.object.database = std::string(database);
  n.object.schema = core::row_text(row, 0);
  n.object.name = core::row_text(row, 1);
  n.row_estimate = core::row_i64(row, 3);
  n.comment = non_empty(core::row_opt_text(row, 4));
  return n;
}

std::vector<TreeNode> new_table_nodes(std::string_view database, const std::vector<TextRow>& rows,
                                      const std::vector<TreeNode>& collected) {
  std::vector<TreeNode> out;
  for (const TextRow& row : rows) {
    TreeNode n = table_node(database, row);
    // Names alone are compared, which is enough because the caller fills both lists from the same
    // schema. Rows are not checked against one another, so a name repeated within `rows` would
    // appear twice.
    const bool listed = std::any_of(collected.begin(), collected.end(), [&](const TreeNode& c) {
      return c.object.name == n.object.name;
    });
    if (!listed) out.push_back(std::move(n));
  }
  return out;
}

std::vector<TreeNode> schema_nodes(const std::vector<TextRow>& rows, std::size_t name_column,
                                   std::string_view database) {
  std::vector<TreeNode> out;
  for (const TextRow& row : rows) {
    std::string name = core::row_text(row, name_column);
    if (name == "INFORMATION_SCHEMA") continue;
    TreeNode n;
    n.object.kind = ObjectKind::schema;
    n.object.database = std::string(database);
    // The schema takes its copy before the name is moved away; in the other order it would read a
    // moved-from string.
    n.object.schema = name;
    n.object.name = std::move(name);
    n.expandable = true;
    out.push_back(std::move(n));
  }
  return out;
}

void sort_schema_nodes(std::vector<TreeNode>& nodes) {
  // The PUBLIC test comes before the name comparison, and two PUBLIC entries fall through to it
  // and compare equal, which keeps this a valid strict ordering. A, PUBLIC, Z sorts to PUBLIC, A,
  // Z.
  std::stable_sort(nodes.begin(), nodes.end(), [](const TreeNode& a, const TreeNode& b) {
    const bool ap = a.object.name == "PUBLIC", bp = b.object.name == "PUBLIC";
    if (ap != bp) return ap;
    return a.object.name < b.object.name;
  });
}

std::vector<TreeNode> database_nodes(const CatalogAnswer& answer, std::string_view current) {
  // Columns are found by name, so their position in the SHOW answer does not matter. Without a
  // comment column the nodes merely have no comment.
  const auto name_col = column_of(answer.columns, "name");
  const auto comment_col = column_of(answer.columns, "comment");
  std::vector<TreeNode> out;
  for (const TextRow& row : answer.rows) {
    TreeNode n;
    n.object.kind = ObjectKind::database;
    n.object.name = cell(row, name_col);
    // A database node names itself as its database as well, and its schema stays unset.
    n.object.database = n.object.name;
    n.object.schema = std::nullopt;
    n.comment = non_empty(opt_cell(row, comment_col));
    n.current = n.object.name == current;
    n.expandable = true;
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
    return a.object.name < b.object.name;
  });
  return out;
}

std::vector<KeyGroup> key_groups(const CatalogAnswer& answer) {
  // Imported and exported keys name their table and constraint with an fk_ prefix, primary and
  // unique keys without it. The prefixed names are tried first, and the plain ones are the
  // fallback.
  auto table_col = column_of(answer.columns, "fk_table_name");
  if (!table_col) table_col = column_of(answer.columns, "table_name");
  auto name_col = column_of(answer.columns, "fk_name");
  if (!name_col) name_col = column_of(answer.columns, "constraint_name");
  std::vector<KeyGroup> groups;
  for (const TextRow& row : answer.rows) {
    std::string key = cell(row, table_col);
    key += kUnitSeparator;
    key += cell(row, name_col);
    // Searches the groups found so far, so rows of one constraint need not be adjacent. A
    // two-column key on ORDERS arrives as two rows and ends as one group with both, in arrival
    // order.
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const KeyGroup& g) { return g.key == key; });
    if (it == groups.end()) {
      // A group starts with the row that caused it, so groups built here have at least one row and
      // callers may read rows.front(). The column names are copied in so that a group can be read
      // on its own.
      groups.push_back(KeyGroup{std::move(key), {row}, answer.columns});
    } else {
      it->rows.push_back(row);
    }
  }
  return groups;
}

// Builds one foreign key per group. Names, both tables and the rules come from the first row, as
// they repeat on the others; the column pairs come from the rows one by one.
std::vector<core::ForeignKey> foreign_keys_from_groups(std::string_view database,
                                                       const std::vector<KeyGroup>& groups) {
  std::vector<core::ForeignKey> out;
  for (const KeyGroup& g : groups) {
    if (g.rows.empty()) continue;
    const auto col = [&](std::string_view name) { return column_of(g.columns, name); };
    const TextRow& first = g.rows.front();
    // An empty or missing database name falls back to the database the caller asked about.
    const auto db_or_default = [&](std::string text) {
      return text.empty() ? std::string(database) : text;
    };
    // NO ACTION is reported as no rule, the same as an empty or missing value, while CASCADE for
    // example is kept as text.
    const auto rule = [&](std::string_view name) -> std::optional<std::string> {
      auto r = non_empty(opt_cell(first, col(name)));
      if (r && *r == "NO ACTION") return std::nullopt;
      return r;
    };
    core::ForeignKey fk;
    fk.name = cell(first, col("fk_name"));
    fk.source = ObjectRef{ObjectKind::table, db_or_default(cell(first, col("fk_database_name"))),
                          cell(first, col("fk_schema_name")), cell(first, col("fk_table_name")),
                          std::nullopt};
    fk.target = ObjectRef{ObjectKind::table, db_or_default(cell(first, col("pk_database_name"))),
                          cell(first, col("pk_schema_name")), cell(first, col("pk_table_name")),
                          std::nullopt};
    // Both lists grow together, so columns[i] refers to target_columns[i]. Their order is that of
    // the rows in the answer.
    for (const TextRow& row : g.rows) {
      fk.columns.push_back(cell(row, col("fk_column_name")));
      fk.target_columns.push_back(cell(row, col("pk_column_name")));
    }
    fk.on_update = rule("update_rule");
    fk.on_delete = rule("delete_rule");
    out.push_back(std::move(fk));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> primary_key_pairs(
    const std::vector<CatalogAnswer>& answers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CatalogAnswer& a : answers) {
    // Looked up anew for each answer, since the positions belong to that answer's own column list.
    const auto table = column_of(a.columns, "table_name");
    const auto column = column_of(a.columns, "column_name");
    for (const TextRow& row : a.rows) out.emplace_back(cell(row, table), cell(row, column));
  }
  return out;
}

// Reads by position: name, type, length, precision, scale, nullable, default, comment and datetime
// precision at 0 to 8. This must match the select list in table_structure.
core::ColumnInfo column_info(const TextRow& row, const std::vector<std::string>& primary_key) {
  const std::string t = ascii_upper(core::row_text(row, 1));
  core::ColumnInfo c;
  c.name = core::row_text(row, 0);
  c.data_type = column_type_name(t, core::row_i64(row, 2), core::row_i64(row, 3),
                                 core::row_i64(row, 4), core::row_i64(row, 8));
  c.nullable = core::row_bool(row, 5);
  c.default_value = non_empty(core::row_opt_text(row, 6));
  c.primary_key = std::find(primary_key.begin(), primary_key.end(), c.name) != primary_key.end();
  // Detects values the server fills in from the default's text. DB.S.SEQ1.NEXTVAL and IDENTITY
  // START 1 INCREMENT 1 count as generated, a default of 0 does not, and a column without a
  // default leaves the flag untouched.
  if (c.default_value) {
    const std::string& d = *c.default_value;
    c.generated =
        d.find(".NEXTVAL") != std::string::npos || (d.size() >= 8 && d.starts_with("IDENTITY"));
  }
  c.identity = c.generated;
  // These tests use the raw type `t` and not c.data_type, which may carry arguments: NUMBER(38,0)
  // would match nothing in the lists.
  c.editable =
      !one_of(t, {"ARRAY", "BINARY", "OBJECT", "VECTOR", "VARIANT", "GEOMETRY", "GEOGRAPHY"});
  c.numeric = one_of(t, {"NUMBER", "DECIMAL", "INTEGER", "FLOAT", "DOUBLE", "REAL"});
  c.comment = non_empty(core::row_opt_text(row, 7));
  c.display = one_of(t, {"ARRAY", "OBJECT", "VARIANT", "GEOMETRY", "GEOGRAPHY"});
  return c;
}

// Puts columns first and constraints after them, one per line. A column ID of NUMBER(38,0) that is
// not nullable gives "ID NUMBER(38,0) NOT NULL". The default is written as the server gave it,
// without quoting.
std::string create_table_text(const ObjectRef& object, const core::TableStructure& structure) {
  std::vector<std::string> lines;
  for (const core::ColumnInfo& c : structure.columns) {
    std::string line = fmt::format("{} {}", quoted_if_needed(c.name), c.data_type);
    if (c.default_value) line += fmt::format(" DEFAULT {}", *c.default_value);
    if (!c.nullable) line += " NOT NULL";
    lines.push_back(std::move(line));
  }
  for (const core::ConstraintInfo& k : structure.constraints)
    lines.push_back(fmt::format("CONSTRAINT {} {}", quoted_if_needed(k.name), k.definition));
  std::string body;
  for (const std::string& l : lines) {
    // No line is empty, since each holds at least a space, so an empty body reliably marks the
    // first line, which takes no comma.
    if (!body.empty()) body += ",\n  ";
    body += l;
  }
  return fmt::format("CREATE TABLE {} (\n  {}\n);\n", object_display_name(object), body);
}

std::string search_pattern(std::string_view query) {
  // The escape character used by escape_like_pattern has to agree with the ESCAPE clause in
  // Catalog::search, or a "_" typed by the user would act as a wildcard.
  return "%" + core::escape_like_pattern(query) + "%";
}

// ---------------------------------------------------------------------------
// The operations.

core::Result<std::vector<TextRow>> Catalog::rows(std::string_view sql,
                                                 const std::vector<std::string>& binds) const {
  // Drops the column names, which suits SELECT statements whose order is fixed by their text. SHOW
  // answers go through run_ directly because their columns are looked up by name.
  ZV_ASSIGN_OR_RETURN(CatalogAnswer a, run_(sql, binds));
  return std::move(a.rows);
}

core::Result<std::vector<TreeNode>> Catalog::list_children(
    const std::optional<ObjectRef>& parent) const {
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(CatalogAnswer a, run_("SHOW DATABASES", {}));
    return database_nodes(a, current_);
  }
  const ObjectRef& p = *parent;
  switch (p.kind) {
    case ObjectKind::database: {
      ZV_ASSIGN_OR_RETURN(CatalogAnswer a, run_(fmt::format("SHOW SCHEMAS IN DATABASE {}",
                                                            core::quote_identifier_double(p.name)),
                                                {}));
      // With no name column the index becomes the largest size_t, which lies past the end of a
      // row, so row_text decides what such a row yields.
      const auto name_col = column_of(a.columns, "name");
      std::vector<TreeNode> nodes =
          schema_nodes(a.rows, name_col.value_or(std::numeric_limits<std::size_t>::max()), p.name);
      sort_schema_nodes(nodes);
      return nodes;
    }
    case ObjectKind::schema: {
      const std::string prefix = info_schema_prefix(p.database);
      const std::vector<std::string> binds{p.name};
      // False sorts before true, so base tables come first and the other types follow, by name
      // within each half. An error here fails the entire listing.
      ZV_ASSIGN_OR_RETURN(
          std::vector<TextRow> tables,
          rows(fmt::format("{}{}.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_TYPE <> 'BASE "
                           "TABLE', TABLE_NAME",
                           kTableRowColumns, prefix),
               binds));
      std::vector<TreeNode> nodes;
      for (const TextRow& r : tables) nodes.push_back(table_node(p.database, r));
      // Views the TABLES view left out; a refusal here costs only those.
      if (auto views = rows(fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, 'VIEW', NULL, COMMENT "
                                        "FROM {}.VIEWS WHERE TABLE_SCHEMA = ?",
                                        prefix),
                            binds)) {
        // The tables must already be in `nodes`, because a view that TABLES also listed is dropped
        // by comparing against them.
        std::vector<TreeNode> more = new_table_nodes(p.database, *views, nodes);
        for (auto& n : more) nodes.push_back(std::move(n));
      }
      for (const Group& g : kGroups) {
        auto count = rows(
            fmt::format("SELECT COUNT(*) FROM {}.{} WHERE {} = ?", prefix, g.view, g.schema_column),
            binds);
        // A refused count hides just this folder, and a count of zero hides it as well, so folders
        // appear when they have something to show.
        if (!count) continue;
        const std::int64_t n = count->empty() ? 0 : core::row_i64(count->front(), 0).value_or(0);
        if (n <= 0) continue;
        TreeNode group;
        // Carries the schema and the group's name, which is what the group case below needs to
        // find the kGroups entry again.
        group.object =
            ObjectRef{ObjectKind::group, p.database, p.name, std::string(g.name), std::nullopt};
        group.expandable = true;
        group.row_estimate = n;
        nodes.push_back(std::move(group));
      }
      return nodes;
    }
    case ObjectKind::group: {
      if (!p.schema) return schema_required();
      const Group* g = nullptr;
      for (const Group& candidate : kGroups)
        if (candidate.name == p.name) g = &candidate;
      if (!g)
        return core::Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(p.name)));
      // DISTINCT matters for overloads: a function defined for two argument lists has two rows
      // under one name but gets one node.
      ZV_ASSIGN_OR_RETURN(
          std::vector<TextRow> members,
          rows(fmt::format("SELECT DISTINCT {} FROM {}.{} WHERE {} = ? ORDER BY 1", g->name_column,
                           info_schema_prefix(p.database), g->view, g->schema_column),
               {*p.schema}));
      std::vector<TreeNode> nodes;
      for (const TextRow& r : members) {
        TreeNode n;
        n.object = ObjectRef{g->kind, p.database, *p.schema, core::row_text(r, 0), std::nullopt};
        nodes.push_back(std::move(n));
      }
      return nodes;
    }
    default:
      // Other kinds have no children, which is an empty list and not an error.
      return std::vector<TreeNode>{};
  }
}

core::Result<std::vector<TreeNode>> Catalog::search(std::string_view query,
                                                    std::uint32_t limit) const {
  // The search covers the current database alone, so without one there is nothing to search and no
  // statement is sent.
  if (current_.empty()) return std::vector<TreeNode>{};
  // The limit is capped: 20 stays 20, while 5000 becomes 1000. Shorter names come first, so "ord"
  // lists ORDERS before ORDER_ITEMS. The four backslashes reach the server as two inside a SQL
  // string, where they mean one escape character.
  ZV_ASSIGN_OR_RETURN(
      std::vector<TextRow> found,
      rows(
          fmt::format("{}{}.TABLES WHERE TABLE_NAME ILIKE ? ESCAPE '\\\\' AND TABLE_SCHEMA <> "
                      "'INFORMATION_SCHEMA' ORDER BY LENGTH(TABLE_NAME), TABLE_NAME LIMIT {}",
                      kTableRowColumns, info_schema_prefix(current_), std::min(limit, kSearchRows)),
          {search_pattern(query)}));
  std::vector<TreeNode> nodes;
  for (const TextRow& r : found) nodes.push_back(table_node(current_, r));
  return nodes;
}

std::vector<KeyGroup> Catalog::show_keys(std::string_view kind, std::string_view scope) const {
  // Kind and scope are pasted into the text, so callers pass a fixed word such as PRIMARY or
  // IMPORTED and a scope whose names are already quoted.
  auto a = run_(fmt::format("SHOW {} KEYS IN {}", kind, scope), {});
  if (!a) return {};
  return key_groups(*a);
}

// Asks TABLES first and VIEWS second, both answering in the kTableRowColumns order, so callers
// read the row the same way whichever had it. An error from TABLES is returned, but a refused
// VIEWS statement counts as not found and gives the "no longer exists" error.
core::Result<TextRow> Catalog::find_table_row(const ObjectRef& o) const {
  if (!o.schema) return schema_required();
  const std::string prefix = info_schema_prefix(o.database);
  const std::vector<std::string> binds{*o.schema, o.name};
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> tables,
                      rows(fmt::format("{}{}.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                                       kTableRowColumns, prefix),
                           binds));
  if (!tables.empty()) return std::move(tables.front());
  auto views = rows(fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, 'VIEW', NULL, COMMENT FROM "
                                "{}.VIEWS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                                prefix),
                    binds);
  if (views && !views->empty()) return std::move(views->front());
  return object_gone_error(o);
}

core::Result<std::vector<TextRow>> Catalog::with_datetime_retry(
    const std::string& sql_template, const std::vector<std::string>& binds) const {
  // The template needs a single open placeholder, with other braces doubled. NULL in place of the
  // column keeps the later positions unchanged, so row readers need no second layout.
  auto first = rows(fmt::format(fmt::runtime(sql_template), "DATETIME_PRECISION"), binds);
  // Retries just when the error names the column; success and other errors are returned as they
  // are, so a refused access is not asked twice.
  if (first || first.error().message.find("DATETIME_PRECISION") == std::string::npos) return first;
  return rows(fmt::format(fmt::runtime(sql_template), "NULL"), binds);
}

core::Result<core::TableStructure> Catalog::table_structure(const ObjectRef& o) const {
  // Runs first because it also proves that the object exists and that o.schema is set; *o.schema
  // further down relies on that.
  ZV_ASSIGN_OR_RETURN(TextRow row, find_table_row(o));
  // The kind comes from the server's row and not from the caller's object, which may be out of
  // date. A short row or an empty type counts as a table.
  const ObjectKind kind =
      row.size() >= 3 && !core::row_text(row, 2).empty() ? kind_of_type(row, 2) : ObjectKind::table;
  const bool table = kind == ObjectKind::table;
  const std::string scope = "TABLE " + quoted_full_name(o);

  std::vector<std::string> primary;
  std::optional<std::string> primary_name;
  if (table) {
    // A table can have at most one primary key, so the first group is enough. Refused or absent
    // keys leave `primary` empty, and then no column is marked.
    const std::vector<KeyGroup> groups = show_keys("PRIMARY", scope);
    if (!groups.empty()) {
      const auto col = column_of(groups.front().columns, "column_name");
      for (const TextRow& r : groups.front().rows) primary.push_back(cell(r, col));
      primary_name =
          cell(groups.front().rows.front(), column_of(groups.front().columns, "constraint_name"));
    }
  }

  // The first placeholder's braces stay for the retry: "{{}}" is "{}".
  const std::string columns_sql = fmt::format(
      "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
      "NUMERIC_SCALE, IS_NULLABLE, COLUMN_DEFAULT, COMMENT, {{}} FROM {}.COLUMNS WHERE "
      "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      // Braces in a quoted database name would read as placeholders.
      [&] {
        std::string p = info_schema_prefix(o.database), out;
        // Doubled braces survive the outer format, which does not re-read its arguments, and the
        // retry's format halves them: a{b is pasted as a{{b and reaches the server as a{b.
        for (char c : p) {
          out += c;
          if (c == '{' || c == '}') out += c;
        }
        return out;
      }());
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> column_rows,
                      with_datetime_retry(columns_sql, {*o.schema, o.name}));

  core::TableStructure s;
  s.object = o;
  s.object.kind = kind;
  for (const TextRow& r : column_rows) s.columns.push_back(column_info(r, primary));
  if (primary_name)
    s.constraints.push_back({core::ConstraintKind::primary_key, *primary_name,
                             fmt::format("PRIMARY KEY ({})", column_list_text(primary))});
  // Asked for views too, unlike primary and imported keys. One group is one constraint, so UNIQUE
  // (A, B) comes from two rows of the same group.
  for (const KeyGroup& g : show_keys("UNIQUE", scope)) {
    const auto col = column_of(g.columns, "column_name");
    std::vector<std::string> names;
    for (const TextRow& r : g.rows) names.push_back(cell(r, col));
    s.constraints.push_back({core::ConstraintKind::unique,
                             cell(g.rows.front(), column_of(g.columns, "constraint_name")),
                             fmt::format("UNIQUE ({})", column_list_text(names))});
  }
  if (table) {
    // Foreign keys are stored twice, as structured entries and as constraint text;
    // create_table_text uses the text.
    s.foreign_keys = foreign_keys_from_groups(o.database, show_keys("IMPORTED", scope));
    for (const core::ForeignKey& fk : s.foreign_keys)
      s.constraints.push_back(
          {core::ConstraintKind::foreign_key, fk.name,
           fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", column_list_text(fk.columns),
                       object_display_name(fk.target), column_list_text(fk.target_columns))});
    // The primary key columns identify a row. For a table without such a key the list is empty,
    // and for views it is not set here.
    s.row_identity = primary;
  }
  s.comment = non_empty(core::row_opt_text(row, 4));
  s.row_estimate = core::row_i64(row, 3);
  return s;
}

// With ORDERS referencing CUSTOMERS, the imported keys of ORDERS put CUSTOMERS into its uses, and
// the exported keys of CUSTOMERS put ORDERS into its used_by. Kinds that are not table-like return
// empty without a statement.
core::ObjectDependencies Catalog::dependencies(const ObjectRef& o) const {
  core::ObjectDependencies d;
  if (!is_table_like(o.kind)) return d;
  const std::string scope = "TABLE " + quoted_full_name(o);
  for (const core::ForeignKey& fk :
       foreign_keys_from_groups(o.database, show_keys("IMPORTED", scope)))
    d.uses.push_back({fk.target, fmt::format("foreign key {}", fk.name)});
  for (const core::ForeignKey& fk :
       foreign_keys_from_groups(o.database, show_keys("EXPORTED", scope)))
    d.used_by.push_back({fk.source, fmt::format("foreign key {}", fk.name)});
  return d;
}

core::Result<core::RowCount> Catalog::row_count(const ObjectRef& o) const {
  ZV_ASSIGN_OR_RETURN(TextRow row, find_table_row(o));
  // Uses the ROW_COUNT figure of the catalog row, so the table's data is not scanned. A view's
  // NULL or a negative figure means no count, while 0 is a real count.
  const auto n = core::row_i64(row, 3);
  if (!n || *n < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*n), true, true};
}

core::Result<core::SchemaModel> Catalog::schema_model(
    std::string_view database, const std::optional<std::string>& schema) const {
  // An empty database means the current one, and an absent schema means PUBLIC. An empty schema
  // string is not replaced.
  const std::string db = database.empty() ? current_ : std::string(database);
  const std::string sc = schema.value_or("PUBLIC");
  const std::string prefix = info_schema_prefix(db);
  std::string escaped;
  for (char c : prefix) {
    escaped += c;
    if (c == '{' || c == '}') escaped += c;
  }
  // The LEFT JOIN keeps columns whose table has no TABLES row and calls their type VIEW. Sorting
  // by table name keeps a table's columns together, which the loop below depends on. Index 8 is
  // the column left open for the retry.
  const std::string columns_sql = fmt::format(
      "SELECT c.TABLE_NAME, COALESCE(t.TABLE_TYPE, 'VIEW'), c.COLUMN_NAME, c.DATA_TYPE, "
      "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.IS_NULLABLE, {{}} "
      "FROM {0}.COLUMNS c LEFT JOIN {0}.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND "
      "t.TABLE_NAME = c.TABLE_NAME WHERE c.TABLE_SCHEMA = ? ORDER BY c.TABLE_NAME, "
      "c.ORDINAL_POSITION LIMIT {1}",
      escaped, kModelColumnRows);
  // The retry's template names the column through its alias.
  auto first = rows(fmt::format(fmt::runtime(columns_sql), "c.DATETIME_PRECISION"), {sc});
  // The tested text has no alias, so it matches a message that names the column with or without
  // "c." in front.
  if (!first && first.error().message.find("DATETIME_PRECISION") != std::string::npos)
    first = rows(fmt::format(fmt::runtime(columns_sql), "NULL"), {sc});
  if (!first) return std::move(first).error();
  const std::vector<TextRow>& column_rows = *first;

  const std::string scope = schema_scope(db, sc);
  std::vector<CatalogAnswer> primary_answers;
  // One statement covers the schema, instead of one per table. If it is refused, the model is
  // still built, with no column marked as primary key.
  if (auto a = run_(fmt::format("SHOW PRIMARY KEYS IN {}", scope), {}))
    primary_answers.push_back(std::move(*a));
  const auto pairs = primary_key_pairs(primary_answers);

  core::SchemaModel m;
  for (const TextRow& r : column_rows) {
    const std::string table = core::row_text(r, 0);
    // A change of name starts a new table, so comparing with the last one is enough; unsorted rows
    // would split a table into several entries.
    if (m.tables.empty() || m.tables.back().object.name != table) {
      core::SchemaTable t;
      t.object = ObjectRef{kind_of_type(r, 1), db, sc, table, std::nullopt};
      m.tables.push_back(std::move(t));
    }
    core::SchemaColumn c;
    c.name = core::row_text(r, 2);
    c.data_type = column_type_name(ascii_upper(core::row_text(r, 3)), core::row_i64(r, 4),
                                   core::row_i64(r, 5), core::row_i64(r, 6), core::row_i64(r, 8));
    c.nullable = core::row_bool(r, 7);
    // Matches table and column as a pair, since a column called ID may be a key in one table and
    // an ordinary column in another.
    c.primary_key = std::find(pairs.begin(), pairs.end(), std::pair(table, c.name)) != pairs.end();
    m.tables.back().columns.push_back(std::move(c));
  }
  // With 2001 tables the last is cut and the model marked truncated. Otherwise reaching the row
  // limit marks it, because the last table may then lack columns; exactly 40000 rows count as
  // truncated, as nothing tells whether more existed.
  if (m.tables.size() > kModelTables) {
    m.tables.resize(kModelTables);
    m.truncated = true;
  } else {
    m.truncated = column_rows.size() >= kModelColumnRows;
  }
  // Read for the schema as a unit and not reduced to the kept tables, so after a cut a key can
  // refer to a table absent from m.tables.
  m.foreign_keys = foreign_keys_from_groups(db, show_keys("IMPORTED", scope));
  return m;
}

core::Result<std::string> Catalog::table_ddl(const ObjectRef& o) const {
  const auto word = ddl_kind_word(o.kind);
  if (!word) return core::Error::invalid_input("This object has no definition.");
  // Both arguments are bound values, yet the name is quoted as well, because GET_DDL parses that
  // text as an identifier and would otherwise fold its case.
  auto answer = rows("SELECT GET_DDL(?, ?)", {std::string(*word), quoted_full_name(o)});
  if (answer && !answer->empty()) {
    if (auto text = core::row_opt_text(answer->front(), 0)) {
      // Trimming and then adding one newline gives a uniform ending. A null or blank text falls
      // through to the fallback, as a refused statement does.
      std::string t = trimmed(*text);
      if (!t.empty()) return t + "\n";
    }
  }
  if (o.kind != ObjectKind::table)
    return core::Error::unsupported("This server does not provide definitions (GET_DDL).");
  // Just tables can be rebuilt from their columns and constraints, since a structure holds no body
  // for a view or routine. An error while reading the structure is what the caller sees, not the
  // one from GET_DDL.
  ZV_ASSIGN_OR_RETURN(core::TableStructure s, table_structure(o));
  return create_table_text(o, s);
}

}  // namespace zv::engines::snowflake
