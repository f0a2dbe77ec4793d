/*
 * Reads Vertica's system catalog over a VerticaConnection and turns the text rows into the
 * engine-neutral tree, structure, definition, dependency and model types. Functions that take a
 * connection run the queries, and helpers then read the rows by column position, so a select list
 * and its reader must change together. Constraints follow one path: joined rows are grouped by
 * adjacency, then become definitions, foreign keys or dependencies, which makes the ORDER BY
 * behind them essential. Failures of the main reads are returned, while missing estimates,
 * projections and schema groups are left out of the result.
 */
#include "engines/vertica/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/document.h"
#include "core/sql/filter.h"
#include "core/text.h"

namespace zv::engines::vertica {

using core::Error;
using core::ObjectKind;
using core::Result;
using core::TreeNode;

// Ends in the join condition with no WHERE, because the tree, the search and the structure lookup
// append their own filter on r. The TABLE and VIEW literals serve twice: they are matched against
// object_type to find the comment, and relation_node reads them back to choose the kind. The LEFT
// JOIN keeps relations that have no comment.
const std::string_view kRelationQuery =
    "SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name "
    "AS name, 'TABLE' AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT "
    "is_temp_table UNION ALL SELECT table_schema, table_name, 'VIEW' FROM v_catalog.views WHERE "
    "NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON c.object_schema = r.schema AND "
    "c.object_name = r.name AND c.object_type = r.kind";

namespace {

// Sums the rows of each projection over its storage, then takes the smallest sum per table, since
// a replicated projection counts a row once per node. With 100 rows on three nodes, a segmented
// projection sums to 100 and an unsegmented one to 300, so the estimate is 100.
constexpr std::string_view kEstimateQuery =
    "SELECT anchor_table_name, MIN(rows)::INT FROM ( SELECT anchor_table_name, projection_id, "
    "SUM(row_count) AS rows FROM v_monitor.projection_storage WHERE anchor_table_schema = ? GROUP "
    "BY anchor_table_name, projection_id) p GROUP BY anchor_table_name";

// A folder shown under a schema. The name is both the node's name and the key by which
// vertica_children finds the entry again on expansion. The query takes the schema as its single
// value and returns member names in column 0.
struct Group {
  std::string_view name;
  ObjectKind member;
  std::string_view query;
};
// Sequences that belong to an identity column are filtered out by the identity_table_name test.
// DISTINCT folds the overloads of a function into one node.
constexpr std::array<Group, 2> kGroups = {
    Group{"sequences", ObjectKind::sequence,
          "SELECT sequence_name FROM v_catalog.sequences WHERE sequence_schema = ? AND "
          "identity_table_name IS NULL ORDER BY 1"},
    Group{"functions", ObjectKind::function,
          "SELECT DISTINCT function_name FROM v_catalog.user_functions WHERE schema_name = ? "
          "ORDER BY 1"},
};

Error schema_required() { return Error::invalid_input("A schema is required."); }

// Fills in the object reference alone; flags, comment and estimate keep their defaults until the
// caller sets them.
TreeNode node(ObjectKind kind, std::string database, std::optional<std::string> schema,
              std::string name) {
  TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(database);
  n.object.schema = std::move(schema);
  n.object.name = std::move(name);
  return n;
}

}  // namespace

// Reads the columns in kRelationQuery's order. A kind other than VIEW becomes a table, and an
// empty comment is treated like a missing one.
TreeNode relation_node(std::string_view database, const TextRow& row) {
  TreeNode n =
      node(core::row_opt_text(row, 1) == std::optional<std::string>("VIEW") ? ObjectKind::view
                                                                            : ObjectKind::table,
           std::string(database), core::row_text(row, 3), core::row_text(row, 0));
  if (auto c = core::row_opt_text(row, 2); c && !c->empty()) n.comment = std::move(c);
  return n;
}

// The query covers the whole schema, as the tree listing needs, and the object is picked out here
// by name. A failed query and an object without stored projections both give nullopt, while a
// missing schema is an error.
Result<std::optional<std::int64_t>> vertica_row_estimate(VerticaConnection& conn,
                                                         const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  auto rows = conn.query_text(kEstimateQuery, {*object.schema});
  if (!rows) return std::optional<std::int64_t>();
  for (const auto& row : *rows)
    if (core::row_text(row, 0) == object.name) return core::row_i64(row, 1);
  return std::optional<std::int64_t>();
}

Error vertica_gone_error(const core::ObjectRef& object) {
  const auto& d = core::dialect_for_engine(core::EngineKind::vertica);
  // A caller's name may be huge: the message quotes an excerpt of it.
  return Error::not_found(
      fmt::format("{} no longer exists.", core::message_excerpt(d.qualified_name(object))));
}

Result<std::vector<TextRow>> vertica_constraint_rows(VerticaConnection& conn,
                                                     const std::string& schema,
                                                     const std::optional<std::string>& table) {
  // The two key catalogs are joined just for the column positions. Each of those joins also tests
  // the constraint type, so a row can match only the catalog of its own kind. The left joins keep
  // unique and check rows, which match neither.
  std::string sql =
      "SELECT cc.table_name, cc.constraint_name, cc.constraint_type, cc.column_name, "
      "cc.reference_table_schema, cc.reference_table_name, cc.reference_column_name, "
      "tc.predicate FROM v_catalog.constraint_columns cc LEFT JOIN v_catalog.table_constraints tc "
      "ON tc.constraint_id = cc.constraint_id LEFT JOIN v_catalog.primary_keys pk ON "
      "cc.constraint_type = 'p' AND pk.constraint_name = cc.constraint_name AND pk.table_schema = "
      "cc.table_schema AND pk.table_name = cc.table_name AND pk.column_name = cc.column_name LEFT "
      "JOIN v_catalog.foreign_keys fk ON cc.constraint_type = 'f' AND fk.constraint_name = "
      "cc.constraint_name AND fk.table_schema = cc.table_schema AND fk.table_name = cc.table_name "
      "AND fk.column_name = cc.column_name WHERE cc.table_schema = ?";
  std::vector<std::string> values{schema};
  // Placeholder and value are added together, so the values stay in the order of the question
  // marks: schema first, table second.
  if (table) {
    sql += " AND cc.table_name = ?";
    values.push_back(*table);
  }
  // group_constraint_rows needs the rows of a constraint side by side, and callers need its
  // columns in key order: a key declared as (b, a) must not come back as (a, b). Unique and check
  // rows have no position from either join, so their columns sort by name.
  sql +=
      " AND cc.constraint_type IN ('p', 'f', 'u', 'c') ORDER BY cc.table_name, "
      "cc.constraint_name, COALESCE(pk.ordinal_position, fk.ordinal_position), cc.column_name";
  return conn.query_text(sql, values);
}

std::vector<ConstraintGroup> group_constraint_rows(const std::vector<TextRow>& rows) {
  std::vector<ConstraintGroup> out;
  for (const auto& row : rows) {
    const std::string table = core::row_text(row, 0), name = core::row_text(row, 1);
    // Only the last group is compared, so unsorted rows would split a constraint into several
    // groups. The rows (orders, fk, a) and (orders, fk, b) give one group with the columns a and
    // b.
    if (out.empty() || out.back().table_name != table || out.back().constraint_name != name) {
      ConstraintGroup g;
      g.table_name = table;
      g.constraint_name = name;
      g.constraint_type = core::row_text(row, 2);
      // The referenced table decides whether there is a reference at all; a NULL schema alone does
      // not remove it.
      if (core::row_opt_text(row, 5))
        g.reference = std::pair(core::row_text(row, 4), core::row_text(row, 5));
      g.predicate = core::row_opt_text(row, 7);
      out.push_back(std::move(g));
    }
    // Taken after the push_back, which may move the vector's elements and would leave an earlier
    // reference dangling.
    auto& g = out.back();
    if (auto c = core::row_opt_text(row, 3);
        c && std::find(g.columns.begin(), g.columns.end(), *c) == g.columns.end())
      g.columns.push_back(std::move(*c));
    if (auto c = core::row_opt_text(row, 6)) g.reference_columns.push_back(std::move(*c));
  }
  return out;
}

// A group does not record its own schema, so the caller must pass the one its rows were read for.
// Gives nullopt when the rows named no referenced table.
std::optional<core::ForeignKey> constraint_foreign_key(const std::string& database,
                                                       const std::string& schema,
                                                       const ConstraintGroup& group) {
  if (!group.reference) return std::nullopt;
  core::ForeignKey fk;
  fk.name = group.constraint_name;
  fk.source = core::ObjectRef{.kind = ObjectKind::table,
                              .database = database,
                              .schema = schema,
                              .name = group.table_name,
                              .parent = std::nullopt};
  fk.columns = group.columns;
  fk.target = core::ObjectRef{.kind = ObjectKind::table,
                              .database = database,
                              .schema = group.reference->first,
                              .name = group.reference->second,
                              .parent = std::nullopt};
  fk.target_columns = group.reference_columns;
  return fk;
}

// Loads one level at a time: no parent gives the database, a database its schemas, a schema its
// relations and groups, a group its members. Other kinds give an empty list, not an error.
Result<std::vector<TreeNode>> vertica_children(VerticaConnection& conn,
                                               const std::string& session_database,
                                               const std::optional<core::ObjectRef>& parent) {
  std::vector<TreeNode> out;
  if (!parent) {
    TreeNode root = node(ObjectKind::database, session_database, std::nullopt, session_database);
    root.expandable = root.current = true;
    out.push_back(std::move(root));
    return out;
  }
  switch (parent->kind) {
    case ObjectKind::database: {
      // The comparison sorts false before true, so public comes first and the other schemas follow
      // by name.
      ZV_ASSIGN_OR_RETURN(auto rows, conn.query_text("SELECT schema_name FROM v_catalog.schemata "
                                                     "WHERE NOT is_system_schema ORDER BY "
                                                     "schema_name <> 'public', schema_name",
                                                     {}));
      for (const auto& row : rows) {
        TreeNode n =
            node(ObjectKind::schema, parent->name, core::row_text(row, 0), core::row_text(row, 0));
        n.expandable = true;
        out.push_back(std::move(n));
      }
      return out;
    }
    case ObjectKind::schema: {
      ZV_ASSIGN_OR_RETURN(auto rows,
                          conn.query_text(std::string(kRelationQuery) +
                                              " WHERE r.schema = ? ORDER BY r.kind, r.name",
                                          {parent->name}));
      for (const auto& row : rows) out.push_back(relation_node(parent->database, row));
      // Estimates are a courtesy: the listing stands without them.
      if (auto estimates = conn.query_text(kEstimateQuery, {parent->name})) {
        for (const auto& row : *estimates) {
          const std::string table = core::row_text(row, 0);
          for (auto& n : out) {
            // Matching is by name because the two queries run separately. A table without an
            // estimate row keeps an unset estimate, and an estimate without a node is dropped.
            if (n.object.kind == ObjectKind::table && n.object.name == table) {
              n.row_estimate = core::row_i64(row, 1);
              break;
            }
          }
        }
      }
      for (const auto& g : kGroups) {
        auto members = conn.query_text(g.query, {parent->name});
        // A failed or empty group is hidden, so one unreadable catalog does not take the whole
        // listing down. The same query runs again when the group is expanded, and there a failure
        // is returned.
        if (!members || members->empty()) continue;
        TreeNode n = node(ObjectKind::group, parent->database, parent->name, std::string(g.name));
        // For a group this field carries the number of members, not of rows.
        n.row_estimate = static_cast<std::int64_t>(members->size());
        n.expandable = true;
        out.push_back(std::move(n));
      }
      return out;
    }
    case ObjectKind::group: {
      if (!parent->schema) return schema_required();
      const Group* g = nullptr;
      // The candidate is bound by reference so that g points into kGroups itself; a pointer to a
      // copied loop variable would dangle after its turn.
      for (const auto& candidate : kGroups)
        if (parent->name == candidate.name) g = &candidate;
      if (!g)
        return Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(parent->name)));
      ZV_ASSIGN_OR_RETURN(auto rows, conn.query_text(g->query, {*parent->schema}));
      for (const auto& row : rows)
        out.push_back(node(g->member, parent->database, parent->schema, core::row_text(row, 0)));
      return out;
    }
    default:
      return out;
  }
}

Result<std::vector<TreeNode>> vertica_search(VerticaConnection& conn,
                                             const std::string& session_database,
                                             std::string_view text, std::uint32_t limit) {
  std::vector<TreeNode> out;
  // Caps what a caller can ask for: 5000 becomes 1000, while 0 stays 0 and gives no rows.
  const std::uint32_t n = std::min<std::uint32_t>(limit, 1000);
  // The outer percent signs match the text anywhere in a name. escape_like_pattern and the query's
  // ESCAPE clause must agree on the backslash, or a percent sign in the text would act as a
  // wildcard.
  const std::string pattern = "%" + core::escape_like_pattern(text) + "%";
  // Shorter names come first, so the closest matches survive the LIMIT: a search for ord lists
  // orders before order_items. The limit is a capped integer and is written into the statement,
  // while the pattern travels as a value.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      conn.query_text(fmt::format("{} WHERE r.name ILIKE ? ESCAPE '\\' ORDER BY LENGTH(r.name), "
                                  "r.name LIMIT {}",
                                  kRelationQuery, n),
                      {pattern}));
  for (const auto& row : rows) out.push_back(relation_node(session_database, row));
  return out;
}

}  // namespace zv::engines::vertica

namespace zv::engines::vertica {

namespace {

constexpr std::string_view kTableColumnsQuery =
    "SELECT column_name, data_type, is_nullable, column_default, is_identity FROM "
    "v_catalog.columns WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position";
// Constants fill the places of nullable, default and identity, which keeps the positions equal to
// those of the table query, so vertica_column can read both. A view's columns therefore show as
// nullable, without a default and not as identity.
constexpr std::string_view kViewColumnsQuery =
    "SELECT column_name, data_type, true, NULL, false FROM v_catalog.view_columns WHERE "
    "table_schema = ? AND table_name = ? ORDER BY ordinal_position";
// Super projections come first, then the others by name. The bytes are summed over a projection's
// storage rows and are NULL when it has none.
constexpr std::string_view kProjectionsQuery =
    "SELECT p.projection_name, p.is_segmented, p.segment_expression, p.is_super_projection, "
    "(SELECT SUM(s.used_bytes) FROM v_monitor.projection_storage s WHERE s.projection_id = "
    "p.projection_id)::INT FROM v_catalog.projections p WHERE p.projection_schema = ? AND "
    "p.anchor_table_name = ? ORDER BY p.is_super_projection DESC, p.projection_name";
// Columns outside the sort order have no sort_position and are dropped. The rest must arrive in
// sort order, because vertica_projections keeps the order it is given.
constexpr std::string_view kProjectionColumnsQuery =
    "SELECT projection_name, table_column_name FROM v_catalog.projection_columns WHERE "
    "table_schema = ? AND table_name = ? AND sort_position IS NOT NULL ORDER BY "
    "projection_name, sort_position";
constexpr std::string_view kFunctionsQuery =
    "SELECT function_name, function_argument_type, function_return_type, function_definition "
    "FROM v_catalog.user_functions WHERE schema_name = ? AND function_name = ?";
// Leaves out the object's own schema, whose keys build_dependencies already finds among the
// constraint groups; without that test they would be listed twice. DISTINCT reduces a key of
// several columns to one row.
constexpr std::string_view kOtherSchemaKeysQuery =
    "SELECT DISTINCT table_schema, table_name, constraint_name FROM v_catalog.foreign_keys WHERE "
    "reference_table_schema = ? AND reference_table_name = ? AND table_schema <> ?";
// Reads both directions in one query, which is why schema and name are bound twice.
constexpr std::string_view kViewReferencesQuery =
    "SELECT table_schema, table_name, reference_table_schema, reference_table_name FROM "
    "v_catalog.view_tables WHERE (table_schema = ? AND table_name = ?) OR "
    "(reference_table_schema = ? AND reference_table_name = ?)";

std::string quoted_if_needed(std::string_view name) {
  return core::vertica_needs_quoting(name) ? core::quote_identifier_double(name)
                                           : std::string(name);
}

// The casts are needed because std::isspace is undefined for a negative char, which a UTF-8 byte
// can be. The result points into the argument's text and must not outlive it.
std::string_view trim_space(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

core::ObjectRef ref(ObjectKind kind, const std::string& database, std::string schema,
                    std::string name) {
  return core::ObjectRef{.kind = kind,
                         .database = database,
                         .schema = std::move(schema),
                         .name = std::move(name),
                         .parent = std::nullopt};
}

}  // namespace

// Text without a parenthesis is used whole, since find then returns npos. Lowering by hand touches
// just A to Z, so the result does not change with the locale.
std::string vertica_base_type(std::string_view data_type) {
  std::string base(trim_space(data_type.substr(0, data_type.find('('))));
  for (auto& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return base;
}

// Container types are matched by prefix because the base keeps everything before the first
// parenthesis: ARRAY[VARCHAR(20)] gives array[varchar, which an exact comparison with array would
// miss.
bool vertica_complex_type(std::string_view data_type) {
  const std::string base = vertica_base_type(data_type);
  return base == "geometry" || base == "geography" || base.starts_with("array") ||
         base.starts_with("set") || base.starts_with("row") || base.starts_with("map");
}

std::string vertica_column_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quoted_if_needed(n);
  }
  return out;
}

// Key membership is decided by name, so primary_key must be complete before the columns are built.
// An identity column counts as generated and, like a complex type, is not editable.
core::ColumnInfo vertica_column(const TextRow& row, const std::vector<std::string>& primary_key) {
  static constexpr std::array<std::string_view, 12> kNumeric = {
      "int",   "integer",          "bigint", "smallint", "tinyint", "real",
      "float", "double precision", "money",  "number",   "numeric", "decimal"};
  core::ColumnInfo c;
  c.name = core::row_text(row, 0);
  c.data_type = core::row_text(row, 1);
  c.nullable = core::row_bool(row, 2);
  if (auto d = core::row_opt_text(row, 3); d && !d->empty()) c.default_value = std::move(d);
  c.identity = c.generated = core::row_bool(row, 4);
  c.primary_key = std::find(primary_key.begin(), primary_key.end(), c.name) != primary_key.end();
  c.editable = !c.identity && !vertica_complex_type(c.data_type);
  // Precision and length must be gone before the lookup: Numeric(10,2) is found as numeric, while
  // varchar(20) becomes varchar and is not in the list.
  const std::string base = vertica_base_type(c.data_type);
  c.numeric = std::find(kNumeric.begin(), kNumeric.end(), base) != kNumeric.end();
  // Spatial values are shown through ST_AsText.
  c.display = base == "geometry" || base == "geography";
  return c;
}

// Rebuilds the clause text from the group, so a primary key on id and line reads PRIMARY KEY (id,
// line). The last branch means a check, because the constraint query returns no types but p, f, u
// and c.
core::ConstraintInfo vertica_constraint(const std::string& database, const ConstraintGroup& g) {
  core::ConstraintInfo c;
  c.name = g.constraint_name;
  if (g.constraint_type == "p") {
    c.kind = core::ConstraintKind::primary_key;
    c.definition = fmt::format("PRIMARY KEY ({})", vertica_column_list(g.columns));
  } else if (g.constraint_type == "f") {
    c.kind = core::ConstraintKind::foreign_key;
    core::ObjectRef target = ref(ObjectKind::table, database, {}, {});
    if (g.reference) {
      // An empty schema stands for NULL in the group, so it is passed on as absent rather than as
      // a schema with an empty name.
      if (!g.reference->first.empty())
        target.schema = g.reference->first;
      else
        target.schema.reset();
      target.name = g.reference->second;
    } else {
      target.schema.reset();
    }
    c.definition =
        fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", vertica_column_list(g.columns),
                    core::dialect_for_engine(core::EngineKind::vertica).qualified_name(target),
                    vertica_column_list(g.reference_columns));
  } else if (g.constraint_type == "u") {
    c.kind = core::ConstraintKind::unique;
    c.definition = fmt::format("UNIQUE ({})", vertica_column_list(g.columns));
  } else {
    c.kind = core::ConstraintKind::check;
    c.definition = fmt::format("CHECK ({})", g.predicate.value_or(""));
  }
  return c;
}

// Each projection picks its sort columns by name out of one list for the whole table. A super
// projection sorted and segmented on id reads "super projection: ORDER BY id SEGMENTED BY hash(id)
// ALL NODES".
std::vector<core::IndexInfo> vertica_projections(const std::vector<TextRow>& projections,
                                                 const std::vector<TextRow>& sort_columns) {
  std::vector<core::IndexInfo> out;
  for (const auto& p : projections) {
    core::IndexInfo idx;
    idx.name = core::row_text(p, 0);
    // A projection is not rebuilt by CREATE INDEX: comparisons leave it to
    // the user.
    idx.plain = false;
    for (const auto& s : sort_columns)
      if (core::row_text(s, 0) == idx.name) idx.columns.push_back(core::row_text(s, 1));
    idx.definition = core::row_bool(p, 3) ? "super projection: " : "projection: ";
    if (!idx.columns.empty())
      idx.definition += "ORDER BY " + vertica_column_list(idx.columns) + " ";
    idx.definition += core::row_bool(p, 1)
                          ? fmt::format("SEGMENTED BY {} ALL NODES", core::row_text(p, 2))
                          : std::string("UNSEGMENTED ALL NODES");
    // A NULL or negative sum leaves the size unset; cast to unsigned, -1 would turn into a huge
    // number.
    if (auto bytes = core::row_i64(p, 4); bytes && *bytes >= 0)
      idx.size_bytes = static_cast<std::uint64_t>(*bytes);
    out.push_back(std::move(idx));
  }
  return out;
}

std::string vertica_function_ddl(const std::string& schema, const std::vector<TextRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    std::string body(trim_space(core::row_text(row, 3)));
    if (const auto at = body.find("RETURN "); at != std::string::npos) body.erase(0, at + 7);
    while (!body.empty() && body.back() == ';') body.pop_back();
    if (!out.empty()) out += "\n\n";
    out += fmt::format("CREATE FUNCTION {}.{}({}) RETURN {}\nAS BEGIN\n  {};\nEND;",
                       quoted_if_needed(schema), quoted_if_needed(core::row_text(row, 0)),
                       core::row_text(row, 1), core::row_text(row, 2), body);
  }
  return out;
}

// Looks the object up first: the catalog, not the caller's kind, decides whether it is a table or
// a view, and that choice picks the queries that follow. No row means the object is gone.
Result<core::TableStructure> vertica_table_structure(VerticaConnection& conn,
                                                     const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  const std::vector<std::string> key{*object.schema, object.name};
  ZV_ASSIGN_OR_RETURN(
      auto lookup,
      conn.query_text(std::string(kRelationQuery) + " WHERE r.schema = ? AND r.name = ?", key));
  if (lookup.empty()) return vertica_gone_error(object);
  const bool view = core::row_opt_text(lookup[0], 1) == std::optional<std::string>("VIEW");

  core::TableStructure st;
  st.object = object;
  st.object.kind = view ? ObjectKind::view : ObjectKind::table;
  if (auto c = core::row_opt_text(lookup[0], 2); c && !c->empty()) st.comment = std::move(c);

  std::vector<ConstraintGroup> groups;
  std::vector<std::string> primary_key;
  // The primary key has to be known before the column loop, because vertica_column sets its flag
  // from it. For a view both lists stay empty.
  if (!view) {
    ZV_ASSIGN_OR_RETURN(auto rows, vertica_constraint_rows(conn, *object.schema, object.name));
    groups = group_constraint_rows(rows);
    for (const auto& g : groups) {
      if (g.constraint_type == "p") {
        primary_key = g.columns;
        break;
      }
    }
  }
  ZV_ASSIGN_OR_RETURN(auto columns,
                      conn.query_text(view ? kViewColumnsQuery : kTableColumnsQuery, key));
  for (const auto& row : columns) st.columns.push_back(vertica_column(row, primary_key));
  for (const auto& g : groups) {
    // A foreign key is recorded twice: here as constraint text, and below as a structured link
    // when its referenced table is known.
    st.constraints.push_back(vertica_constraint(object.database, g));
    if (g.constraint_type == "f")
      if (auto fk = constraint_foreign_key(object.database, *object.schema, g))
        st.foreign_keys.push_back(std::move(*fk));
  }
  // Views stop here, so indexes, row estimate, size and row identity are not filled in for them.
  if (view) return st;

  // Projections are a courtesy: the structure stands without them.
  if (auto projections = conn.query_text(kProjectionsQuery, key)) {
    // Both reads must succeed before projections are listed, since one shown without its sort
    // columns would look unsorted.
    if (auto sort = conn.query_text(kProjectionColumnsQuery, key))
      st.indexes = vertica_projections(*projections, *sort);
  }
  // A failed estimate query comes back as nullopt, and the schema was checked at the top, so the
  // estimate does not cost the caller the structure.
  ZV_ASSIGN_OR_RETURN(st.row_estimate, vertica_row_estimate(conn, object));
  std::uint64_t bytes = 0;
  // The table's size is the sum over its projections: 300 and 200 bytes give 500. A projection
  // without a known size adds 0.
  for (const auto& idx : st.indexes) bytes += idx.size_bytes.value_or(0);
  st.size = core::TableSize{bytes, bytes, 0};
  // Moved last, once the columns have used it. A table without a primary key gets an empty
  // identity.
  st.row_identity = std::move(primary_key);
  return st;
}

Result<std::string> vertica_table_ddl(VerticaConnection& conn, const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  std::optional<std::string> text;
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::sequence: {
      // The one name written for the server is quoted whole, as a value.
      ZV_ASSIGN_OR_RETURN(auto rows,
                          conn.query_text("SELECT EXPORT_OBJECTS('', ?, false)",
                                          {core::quote_identifier_double(*object.schema) + "." +
                                           core::quote_identifier_double(object.name)}));
      if (!rows.empty()) text = core::row_opt_text(rows[0], 0);
      break;
    }
    // The lookup uses schema and name without argument types, so it returns all overloads and the
    // text covers each of them.
    case ObjectKind::function: {
      ZV_ASSIGN_OR_RETURN(auto rows,
                          conn.query_text(kFunctionsQuery, {*object.schema, object.name}));
      if (!rows.empty()) text = vertica_function_ddl(*object.schema, rows);
      break;
    }
    default:
      return Error::invalid_input("This object has no definition.");
  }
  // trimmed points into text, so text must stay alive until the copy below. No row, a NULL and
  // blank text all count as an object that is gone; other text is returned with exactly one line
  // break at its end.
  const std::string_view trimmed = text ? trim_space(*text) : std::string_view();
  if (trimmed.empty()) return vertica_gone_error(object);
  return std::string(trimmed) + "\n";
}

// The groups must cover the object's whole schema, not just the object, because keys of its
// sibling tables may point at it.
core::ObjectDependencies build_dependencies(const core::ObjectRef& object,
                                            const std::vector<ConstraintGroup>& groups,
                                            const std::vector<TextRow>& other_schema_keys,
                                            const std::vector<TextRow>& view_references) {
  core::ObjectDependencies out;
  const std::string schema = object.schema.value_or("");
  const auto dep = [&](ObjectKind kind, std::string s, std::string name, std::string relation) {
    return core::Dependency{ref(kind, object.database, std::move(s), std::move(name)),
                            std::move(relation)};
  };
  for (const auto& g : groups) {
    if (g.constraint_type != "f" || !g.reference) continue;
    const std::string relation = "foreign key " + g.constraint_name;
    // The two tests are independent, so a table whose key points to itself, such as a parent_id
    // column, appears both in what it uses and in what uses it.
    if (g.table_name == object.name)
      out.uses.push_back(dep(ObjectKind::table, g.reference->first, g.reference->second, relation));
    if (g.reference->first == schema && g.reference->second == object.name)
      out.used_by.push_back(dep(ObjectKind::table, schema, g.table_name, relation));
  }
  for (const auto& row : other_schema_keys)
    out.used_by.push_back(dep(ObjectKind::table, core::row_text(row, 0), core::row_text(row, 1),
                              "foreign key " + core::row_text(row, 2)));
  for (const auto& row : view_references) {
    // A match on the first two columns means the object is the view doing the reading. Otherwise
    // the query found it as the referenced side, and the row's view depends on it.
    if (core::row_text(row, 0) == schema && core::row_text(row, 1) == object.name)
      out.uses.push_back(
          dep(ObjectKind::table, core::row_text(row, 2), core::row_text(row, 3), "view"));
    else
      out.used_by.push_back(
          dep(ObjectKind::view, core::row_text(row, 0), core::row_text(row, 1), "view"));
  }
  return out;
}

Result<core::ObjectDependencies> vertica_dependencies(VerticaConnection& conn,
                                                      const core::ObjectRef& object) {
  // Other kinds get an empty answer without a query, even when they carry no schema.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view)
    return core::ObjectDependencies{};
  if (!object.schema) return schema_required();
  const std::string& schema = *object.schema;
  ZV_ASSIGN_OR_RETURN(auto constraint_rows, vertica_constraint_rows(conn, schema, std::nullopt));
  ZV_ASSIGN_OR_RETURN(auto other_keys,
                      conn.query_text(kOtherSchemaKeysQuery, {schema, object.name, schema}));
  ZV_ASSIGN_OR_RETURN(auto views, conn.query_text(kViewReferencesQuery,
                                                  {schema, object.name, schema, object.name}));
  return build_dependencies(object, group_constraint_rows(constraint_rows), other_keys, views);
}

// Holds one placeholder for a single schema and none for all user schemas, so the caller's value
// list must match. Sorting by schema, name and position keeps a relation's rows together, which
// model_tables relies on.
std::string schema_model_sql(bool one_schema) {
  return fmt::format(
      "SELECT c.schema, c.name, c.kind, c.column_name, c.data_type, c.nullable FROM ( SELECT "
      "table_schema AS schema, table_name AS name, 'TABLE' AS kind, column_name, data_type, "
      "is_nullable AS nullable, ordinal_position FROM v_catalog.columns UNION ALL SELECT "
      "table_schema, table_name, 'VIEW', column_name, data_type, true, ordinal_position FROM "
      "v_catalog.view_columns ) c JOIN v_catalog.schemata s ON s.schema_name = c.schema WHERE "
      "{} ORDER BY c.schema, c.name, c.ordinal_position LIMIT {}",
      one_schema ? "c.schema = ?" : "NOT s.is_system_schema", kModelRowLimit);
}

// A new table starts wherever schema or name changes, so the rows must be sorted; comparing both
// keeps a.t and b.t apart. Each schema is appended to schemas once, which later tells
// vertica_schema_model whose constraints to read.
core::SchemaModel model_tables(const std::string& database, const std::vector<TextRow>& rows,
                               std::vector<std::string>& schemas) {
  core::SchemaModel model;
  for (const auto& row : rows) {
    std::string schema = core::row_text(row, 0), name = core::row_text(row, 1);
    if (model.tables.empty() || model.tables.back().object.schema != schema ||
        model.tables.back().object.name != name) {
      const ObjectKind kind = core::row_opt_text(row, 2) == std::optional<std::string>("VIEW")
                                  ? ObjectKind::view
                                  : ObjectKind::table;
      model.tables.push_back(core::SchemaTable{ref(kind, database, schema, name), {}});
    }
    if (std::find(schemas.begin(), schemas.end(), schema) == schemas.end())
      schemas.push_back(schema);
    model.tables.back().columns.push_back(core::SchemaColumn{
        core::row_text(row, 3), core::row_text(row, 4), core::row_bool(row, 5), false});
  }
  return model;
}

// Needs the tables already built, since primary-key flags are set on their columns by name.
// Foreign keys are added even when their target lies outside the model, as can happen when one
// schema was asked for.
void add_model_constraints(core::SchemaModel& model, const std::string& database,
                           const std::string& schema, const std::vector<ConstraintGroup>& groups) {
  for (const auto& g : groups) {
    if (g.constraint_type == "f") {
      if (auto fk = constraint_foreign_key(database, schema, g))
        model.foreign_keys.push_back(std::move(*fk));
    } else if (g.constraint_type == "p") {
      for (auto& t : model.tables) {
        if (t.object.schema != schema || t.object.name != g.table_name) continue;
        for (auto& c : t.columns)
          if (std::find(g.columns.begin(), g.columns.end(), c.name) != g.columns.end())
            c.primary_key = true;
        break;
      }
    }
  }
}

// Either limit marks the model: 2001 tables are cut to 2000, and 40000 rows count as truncated
// even with few tables, because the query's LIMIT may have cut off the last table's columns.
void limit_model(core::SchemaModel& model, std::size_t rows_read) {
  if (model.tables.size() > kModelTableLimit) {
    model.tables.resize(kModelTableLimit);
    model.truncated = true;
  } else {
    model.truncated = rows_read >= kModelRowLimit;
  }
}

Result<core::SchemaModel> vertica_schema_model(VerticaConnection& conn, const std::string& database,
                                               const std::optional<std::string>& schema) {
  std::vector<std::string> values;
  if (schema) values.push_back(*schema);
  ZV_ASSIGN_OR_RETURN(auto rows, conn.query_text(schema_model_sql(schema.has_value()), values));
  std::vector<std::string> schemas;
  core::SchemaModel model = model_tables(database, rows, schemas);
  // Runs one constraint query per schema that appeared in the rows. A failure in any of them fails
  // the whole model instead of returning it without keys.
  for (const auto& s : schemas) {
    ZV_ASSIGN_OR_RETURN(auto constraint_rows, vertica_constraint_rows(conn, s, std::nullopt));
    add_model_constraints(model, database, s, group_constraint_rows(constraint_rows));
  }
  // Takes the number of rows read, because the finished model no longer shows whether the query
  // reached its limit.
  limit_model(model, rows.size());
  return model;
}

}  // namespace zv::engines::vertica
