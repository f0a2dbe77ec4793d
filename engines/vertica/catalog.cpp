#include "engines/vertica/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/sql/filter.h"
#include "core/text.h"

namespace zv::engines::vertica {

using core::Error;
using core::ObjectKind;
using core::Result;
using core::TreeNode;

const std::string_view kRelationQuery =
    "SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name "
    "AS name, 'TABLE' AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT "
    "is_temp_table UNION ALL SELECT table_schema, table_name, 'VIEW' FROM v_catalog.views WHERE "
    "NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON c.object_schema = r.schema AND "
    "c.object_name = r.name AND c.object_type = r.kind";

namespace {

constexpr std::string_view kEstimateQuery =
    "SELECT anchor_table_name, MIN(rows)::INT FROM ( SELECT anchor_table_name, projection_id, "
    "SUM(row_count) AS rows FROM v_monitor.projection_storage WHERE anchor_table_schema = ? GROUP "
    "BY anchor_table_name, projection_id) p GROUP BY anchor_table_name";

struct Group {
  std::string_view name;
  ObjectKind member;
  std::string_view query;
};
constexpr std::array<Group, 2> kGroups = {
    Group{"sequences", ObjectKind::sequence,
          "SELECT sequence_name FROM v_catalog.sequences WHERE sequence_schema = ? AND "
          "identity_table_name IS NULL ORDER BY 1"},
    Group{"functions", ObjectKind::function,
          "SELECT DISTINCT function_name FROM v_catalog.user_functions WHERE schema_name = ? "
          "ORDER BY 1"},
};

Error schema_required() { return Error::invalid_input("A schema is required."); }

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

TreeNode relation_node(std::string_view database, const TextRow& row) {
  TreeNode n =
      node(core::row_opt_text(row, 1) == std::optional<std::string>("VIEW") ? ObjectKind::view
                                                                            : ObjectKind::table,
           std::string(database), core::row_text(row, 3), core::row_text(row, 0));
  if (auto c = core::row_opt_text(row, 2); c && !c->empty()) n.comment = std::move(c);
  return n;
}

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
  if (table) {
    sql += " AND cc.table_name = ?";
    values.push_back(*table);
  }
  sql +=
      " AND cc.constraint_type IN ('p', 'f', 'u', 'c') ORDER BY cc.table_name, "
      "cc.constraint_name, COALESCE(pk.ordinal_position, fk.ordinal_position), cc.column_name";
  return conn.query_text(sql, values);
}

std::vector<ConstraintGroup> group_constraint_rows(const std::vector<TextRow>& rows) {
  std::vector<ConstraintGroup> out;
  for (const auto& row : rows) {
    const std::string table = core::row_text(row, 0), name = core::row_text(row, 1);
    if (out.empty() || out.back().table_name != table || out.back().constraint_name != name) {
      ConstraintGroup g;
      g.table_name = table;
      g.constraint_name = name;
      g.constraint_type = core::row_text(row, 2);
      if (core::row_opt_text(row, 5))
        g.reference = std::pair(core::row_text(row, 4), core::row_text(row, 5));
      g.predicate = core::row_opt_text(row, 7);
      out.push_back(std::move(g));
    }
    auto& g = out.back();
    if (auto c = core::row_opt_text(row, 3);
        c && std::find(g.columns.begin(), g.columns.end(), *c) == g.columns.end())
      g.columns.push_back(std::move(*c));
    if (auto c = core::row_opt_text(row, 6)) g.reference_columns.push_back(std::move(*c));
  }
  return out;
}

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
            if (n.object.kind == ObjectKind::table && n.object.name == table) {
              n.row_estimate = core::row_i64(row, 1);
              break;
            }
          }
        }
      }
      for (const auto& g : kGroups) {
        auto members = conn.query_text(g.query, {parent->name});
        if (!members || members->empty()) continue;
        TreeNode n = node(ObjectKind::group, parent->database, parent->name, std::string(g.name));
        n.row_estimate = static_cast<std::int64_t>(members->size());
        n.expandable = true;
        out.push_back(std::move(n));
      }
      return out;
    }
    case ObjectKind::group: {
      if (!parent->schema) return schema_required();
      const Group* g = nullptr;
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
  const std::uint32_t n = std::min<std::uint32_t>(limit, 1000);
  const std::string pattern = "%" + core::escape_like_pattern(text) + "%";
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
