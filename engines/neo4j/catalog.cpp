// The Neo4j explorer tree: databases, their three groups (labels,
// relationship types, indexes), and the labels and types with their counts;
// and the search over labels and types.

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {
namespace json = core::json;
using core::ObjectKind;
using core::TreeNode;

namespace {

/// Only the first names of a group get a count: a graph with thousands of
/// labels still opens quickly.
constexpr std::size_t kCountedNames = 200;

std::string first_text(const std::vector<json::Value>& row, std::size_t at = 0) {
  return at < row.size() ? typed_to_text(row[at]).value_or("") : std::string();
}

}  // namespace

core::Result<std::vector<std::vector<json::Value>>> Neo4jSession::catalog_rows(
    std::string_view database, std::string_view statement) {
  ZV_ASSIGN_OR_RETURN(QueryReply reply, whole_result(database, statement, {}));
  return std::move(reply.rows);
}

core::Result<std::vector<std::string>> Neo4jSession::catalog_names(std::string_view database,
                                                                   bool labels) {
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      catalog_rows(database, labels ? "CALL db.labels() YIELD label RETURN label ORDER BY label"
                                    : "CALL db.relationshipTypes() YIELD relationshipType RETURN "
                                      "relationshipType ORDER BY relationshipType"));
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(first_text(row));
  return names;
}

core::Result<std::size_t> Neo4jSession::index_count(std::string_view database) {
  ZV_ASSIGN_OR_RETURN(auto rows, catalog_rows(database,
                                              "SHOW INDEXES YIELD name, type, entityType, "
                                              "labelsOrTypes, properties, state, "
                                              "owningConstraint, createStatement"));
  return rows.size();
}

core::Result<std::vector<TreeNode>> Neo4jSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  std::vector<TreeNode> out;
  if (!parent) {
    const std::string current = monitor_database();
    ZV_ASSIGN_OR_RETURN(
        auto rows,
        catalog_rows(
            current,
            "SHOW DATABASES YIELD name, currentStatus RETURN DISTINCT name, currentStatus"));
    for (const auto& row : rows) {
      TreeNode node;
      const std::string name = first_text(row);
      node.object = {ObjectKind::database, name, std::nullopt, name, std::nullopt};
      node.expandable = true;
      const std::string status = first_text(row, 1);
      if (status != "online") node.comment = status;
      node.current = name == current;
      out.push_back(std::move(node));
    }
    std::stable_sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
      const bool sa = a.object.name == "system", sb = b.object.name == "system";
      if (sa != sb) return sb;
      return a.object.name < b.object.name;
    });
    return out;
  }
  const std::string& database = parent->database;
  if (parent->kind == ObjectKind::database) {
    ZV_ASSIGN_OR_RETURN(auto labels, catalog_names(database, true));
    ZV_ASSIGN_OR_RETURN(auto types, catalog_names(database, false));
    ZV_ASSIGN_OR_RETURN(std::size_t indexes, index_count(database));
    const std::pair<const char*, std::size_t> groups[] = {
        {"labels", labels.size()}, {"relationships", types.size()}, {"indexes", indexes}};
    for (const auto& [name, count] : groups) {
      TreeNode node;
      node.object = {ObjectKind::group, database, std::nullopt, name, std::nullopt};
      node.expandable = true;
      node.row_estimate = static_cast<std::int64_t>(count);
      out.push_back(std::move(node));
    }
    return out;
  }
  if (parent->kind != ObjectKind::group ||
      (parent->name != "labels" && parent->name != "relationships"))
    return out;
  const bool labels = parent->name == "labels";
  ZV_ASSIGN_OR_RETURN(auto names, catalog_names(database, labels));
  for (std::size_t i = 0; i < names.size(); ++i) {
    TreeNode node;
    node.object = {labels ? ObjectKind::table : ObjectKind::view, database, std::nullopt, names[i],
                   std::nullopt};
    // A count that fails leaves only its own node without an estimate.
    if (i < kCountedNames)
      if (auto counted = row_count(node.object); counted && counted->known)
        node.row_estimate = static_cast<std::int64_t>(counted->count);
    out.push_back(std::move(node));
  }
  return out;
}

core::Result<std::vector<TreeNode>> Neo4jSession::search_objects(std::string_view query,
                                                                 std::uint32_t limit) {
  std::vector<TreeNode> out;
  if (limit == 0) return out;
  const std::string wanted = core::unicode_lower(query);
  const std::string database = monitor_database();
  ZV_ASSIGN_OR_RETURN(auto labels, catalog_names(database, true));
  ZV_ASSIGN_OR_RETURN(auto types, catalog_names(database, false));
  for (const auto* names : {&labels, &types})
    for (const std::string& name : *names) {
      if (core::unicode_lower(name).find(wanted) == std::string::npos) continue;
      TreeNode node;
      node.object = {names == &labels ? ObjectKind::table : ObjectKind::view, database,
                     std::nullopt, name, std::nullopt};
      out.push_back(std::move(node));
      if (out.size() == limit) return out;
    }
  return out;
}

}  // namespace zv::engines::neo4j
