/*
 * Reads SQL Server's sys views to fill the object tree, to search objects by name and to look up a
 * single object. Each request builds its SQL from constant fragments, passes names as parameters,
 * and turns the text rows it gets back into nodes or facts by cell position. The queries name no
 * database, so they see the one the connection is in; the database written into a node is just a
 * label taken from the caller. Type codes pass through one mapping, which keeps tree, search and
 * lookup in agreement about an object's kind.
 */
#include "engines/sqlserver/catalog.h"

#include <fmt/format.h>

#include <array>

#include "core/dialect/dialect.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

using core::ObjectKind;
using core::TextRow;
using core::TreeNode;

// Ids 1 to 4 are the system databases master, tempdb, model and msdb. They are left out unless the
// session itself is in one, which is what @P1 is for. State 0 means online.
constexpr std::string_view kDatabasesSql =
    "SELECT name FROM sys.databases WHERE HAS_DBACCESS(name) = 1 AND state = 0 AND "
    "(database_id > 4 OR name = @P1) ORDER BY name";
// Ids from 16384 up belong to the schemas of the fixed database roles, such as db_owner. The
// second column counts tables and views, and dbo sorts first.
constexpr std::string_view kSchemasSql =
    "SELECT s.name, (SELECT COUNT(*) FROM sys.objects o WHERE o.schema_id = s.schema_id AND "
    "o.type IN ('U','V')) FROM sys.schemas s WHERE s.schema_id < 16384 AND s.name NOT IN ('sys', "
    "'INFORMATION_SCHEMA', 'guest') ORDER BY CASE WHEN s.name = 'dbo' THEN 0 ELSE 1 END, s.name";
// These lists are pasted into SQL text, so they must stay constants. A code added here also needs
// its case in object_kind_for_type, or its objects show up as tables.
constexpr std::string_view kFunctionCodes = "('FN','IF','TF','FS','FT')";
constexpr std::string_view kProcedureCodes = "('P','PC')";

// `name` is both the label of a group node and the key by which catalog_children finds the group
// again.
struct Group {
  std::string_view name;
  std::string_view codes;
};
// The order must match the three SUM columns of the counts query in catalog_children, which are
// read by the index in this array.
constexpr std::array<Group, 3> kGroups = {{
    {"sequences", "('SO')"},
    {"functions", kFunctionCodes},
    {"procedures", kProcedureCodes},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The server pads its two-character codes, so "V " has to be trimmed before it equals "V". A code
// not listed here, "U" included, counts as a table.
ObjectKind object_kind_for_type(std::string_view code) {
  const std::string_view c = trim(code);
  if (c == "V") return ObjectKind::view;
  if (c == "P" || c == "PC") return ObjectKind::procedure;
  if (c == "SO") return ObjectKind::sequence;
  if (c == "FN" || c == "IF" || c == "TF" || c == "FS" || c == "FT") return ObjectKind::function;
  if (c == "TR") return ObjectKind::trigger;
  return ObjectKind::table;
}

// Expects the columns of kObjectListSql: schema, name, type code, row estimate, comment. A row
// with fewer than three cells is taken for a table. An estimate is set for tables alone, and an
// empty comment counts as none.
TreeNode object_row_to_node(std::string_view database, const TextRow& row) {
  TreeNode n;
  n.object.kind = row.size() < 3 ? ObjectKind::table : object_kind_for_type(core::row_text(row, 2));
  n.object.database = std::string(database);
  n.object.schema = core::row_text(row, 0);
  n.object.name = core::row_text(row, 1);
  if (n.object.kind == ObjectKind::table) n.row_estimate = core::row_i64(row, 3);
  if (auto c = core::row_opt_text(row, 4); c && !c->empty()) n.comment = std::move(c);
  n.expandable = n.object.kind == ObjectKind::table;
  return n;
}

core::Error object_gone_error(const core::ObjectRef& object) {
  return core::Error::not_found(
      fmt::format("{} no longer exists.",
                  core::message_excerpt(core::sqlserver_dialect().qualified_name(object))));
}

// Schema first, then name, as the queries built on kObjectIdExpr take them. An object without a
// schema is looked for in dbo.
std::vector<std::string> object_params(const core::ObjectRef& object) {
  return {object.schema.value_or("dbo"), object.name};
}

// No parent means the root, which lists databases. For any other node the connection must already
// be in that node's database.
core::Result<std::vector<TreeNode>> catalog_children(TdsConnection& conn,
                                                     std::string_view session_database,
                                                     const std::optional<core::ObjectRef>& parent) {
  std::vector<TreeNode> out;
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows,
                        read_text_rows(conn, kDatabasesSql, {std::string(session_database)}));
    for (const TextRow& r : rows) {
      TreeNode n;
      n.object.kind = ObjectKind::database;
      n.object.name = core::row_text(r, 0);
      n.object.database = n.object.name;
      n.expandable = true;
      n.current = n.object.name == session_database;
      out.push_back(std::move(n));
    }
    return out;
  }
  const core::ObjectRef& p = *parent;
  switch (p.kind) {
    case ObjectKind::database: {
      ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, kSchemasSql, {}));
      for (const TextRow& r : rows) {
        TreeNode n;
        n.object.kind = ObjectKind::schema;
        n.object.database = p.name;
        n.object.name = core::row_text(r, 0);
        n.object.schema = n.object.name;
        n.row_estimate = core::row_i64(r, 1);
        n.expandable = true;
        out.push_back(std::move(n));
      }
      return out;
    }
    case ObjectKind::schema: {
      // Appending with AND relies on kObjectListSql ending inside a WHERE clause; the search and
      // the lookup do the same.
      const std::string objects =
          fmt::format("{} AND s.name = @P1 ORDER BY o.type, o.name", kObjectListSql);
      ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, objects, {p.name}));
      for (const TextRow& r : rows) out.push_back(object_row_to_node(p.database, r));
      const std::string counts = fmt::format(
          "SELECT SUM(CASE WHEN o.type = 'SO' THEN 1 ELSE 0 END), SUM(CASE WHEN o.type IN {} THEN "
          "1 ELSE 0 END), SUM(CASE WHEN o.type IN {} THEN 1 ELSE 0 END) FROM sys.objects o WHERE "
          "o.schema_id = SCHEMA_ID(@P1) AND o.is_ms_shipped = 0",
          kFunctionCodes, kProcedureCodes);
      ZV_ASSIGN_OR_RETURN(std::optional<TextRow> row, read_first_text_row(conn, counts, {p.name}));
      if (row) {
        for (std::size_t i = 0; i < kGroups.size(); ++i) {
          // A SUM over no rows is NULL, so a missing number is skipped like a 0. Counts of 0, 4
          // and 2 give two nodes, functions and procedures.
          const std::optional<std::int64_t> n = core::row_i64(*row, i);
          if (!n || *n <= 0) continue;
          TreeNode g;
          g.object.kind = ObjectKind::group;
          g.object.database = p.database;
          g.object.schema = p.name;
          g.object.name = std::string(kGroups[i].name);
          g.row_estimate = n;
          g.expandable = true;
          out.push_back(std::move(g));
        }
      }
      return out;
    }
    case ObjectKind::table: {
      const std::vector<std::string> params = object_params(p);
      // Index id 0 is the entry of a heap, a table without a clustered index, and not an index.
      // Primary keys come first.
      const std::string indexes = fmt::format(
          "SELECT name FROM sys.indexes WHERE object_id = {} AND index_id > 0 AND "
          "is_hypothetical = 0 ORDER BY is_primary_key DESC, name",
          kObjectIdExpr);
      const std::string triggers = fmt::format(
          "SELECT name FROM sys.triggers WHERE parent_id = {} ORDER BY name", kObjectIdExpr);
      // Both queries take the same parameters, so one loop serves them, and indexes precede
      // triggers in the result.
      for (auto [sql, kind] :
           {std::pair{indexes, ObjectKind::index}, std::pair{triggers, ObjectKind::trigger}}) {
        ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, sql, params));
        for (const TextRow& r : rows) {
          TreeNode n;
          n.object.kind = kind;
          n.object.database = p.database;
          n.object.schema = p.schema;
          n.object.name = core::row_text(r, 0);
          n.object.parent = p.name;
          out.push_back(std::move(n));
        }
      }
      return out;
    }
    case ObjectKind::group: {
      // Only a name found in kGroups gets further, so the codes pasted into the query below are
      // constants and not text from the caller.
      const Group* g = nullptr;
      for (const Group& c : kGroups)
        if (c.name == p.name) g = &c;
      if (!g)
        return core::Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(p.name)));
      const std::string sql = fmt::format(
          "SELECT o.name, o.type FROM sys.objects o WHERE o.schema_id = SCHEMA_ID(@P1) AND o.type "
          "IN {} AND o.is_ms_shipped = 0 ORDER BY o.name",
          g->codes);
      ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows,
                          read_text_rows(conn, sql, {p.schema.value_or("dbo")}));
      for (const TextRow& r : rows) {
        TreeNode n;
        // The kind comes from the row's own code, as one group spans several codes.
        n.object.kind = object_kind_for_type(core::row_text(r, 1));
        n.object.database = p.database;
        n.object.schema = p.schema;
        n.object.name = core::row_text(r, 0);
        out.push_back(std::move(n));
      }
      return out;
    }
    // Other kinds, such as views, have no children: the answer is an empty list, not an error.
    default:
      return out;
  }
}

core::Result<std::vector<TreeNode>> catalog_search(TdsConnection& conn,
                                                   std::string_view session_database,
                                                   std::string_view text, std::uint32_t limit) {
  // Both sides are lowered, so "Ord" becomes "%ord%" and finds "Orders". Escaping makes wildcards
  // in the text match literally. An empty text gives "%%", which matches every name up to the
  // limit.
  const std::string pattern = fmt::format("%{}%", core::escape_like_pattern(core::unicode_lower(text)));
  // Parameters are passed as text, hence the cast for TOP. Shorter names come first, so for "ord"
  // the limit keeps "Orders" ahead of "OrderHistory".
  const std::string sql = fmt::format(
      "SELECT TOP (CAST(@P2 AS int)) * FROM ({} AND LOWER(o.name) LIKE @P1 ESCAPE '\\') r ORDER "
      "BY LEN(r.name), r.name",
      kObjectListSql);
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows,
                      read_text_rows(conn, sql, {pattern, std::to_string(limit)}));
  std::vector<TreeNode> out;
  out.reserve(rows.size());
  for (const TextRow& r : rows) out.push_back(object_row_to_node(session_database, r));
  return out;
}

core::Result<ObjectFacts> lookup_object(TdsConnection& conn, const core::ObjectRef& object) {
  const std::string sql = fmt::format("{} AND o.object_id = {}", kObjectListSql, kObjectIdExpr);
  ZV_ASSIGN_OR_RETURN(std::optional<TextRow> row,
                      read_first_text_row(conn, sql, object_params(object)));
  // A name the server cannot resolve gives a NULL id, which equals nothing, so a dropped object
  // ends here as no row.
  if (!row) return object_gone_error(object);
  ObjectFacts f;
  f.kind = object_kind_for_type(core::row_text(*row, 2));
  f.row_estimate = core::row_i64(*row, 3);
  if (auto c = core::row_opt_text(*row, 4); c && !c->empty()) f.comment = std::move(c);
  return f;
}

}  // namespace zv::engines::sqlserver
