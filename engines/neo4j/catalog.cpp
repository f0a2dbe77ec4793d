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

// A cell past the end of the row and a cell without a text form both come back as an empty string;
// use optional_text where the caller must tell a missing value apart.
std::string first_text(const std::vector<json::Value>& row, std::size_t at = 0) {
  return at < row.size() ? typed_to_text(row[at]).value_or("") : std::string();
}

}  // namespace

// Runs a catalog statement without parameters through read_query and keeps just the rows, so
// callers address cells by their position in the YIELD or RETURN list.
core::Result<std::vector<std::vector<json::Value>>> Neo4jSession::catalog_rows(
    std::string_view database, std::string_view statement) {
  ZV_ASSIGN_OR_RETURN(QueryReply reply, read_query(database, statement, json::Value::object()));
  return std::move(reply.rows);
}

// Lists labels when the flag is true and relationship types otherwise. The server does the
// sorting, so the tree and the search take the names in the order they arrive.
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

namespace {

// Reads a typed list cell, an object whose "_value" member holds the items. A missing cell, a null
// or another shape gives an empty list, and items without a text form are left out.
std::vector<std::string> text_list(const std::vector<json::Value>& row, std::size_t at) {
  std::vector<std::string> out;
  if (at >= row.size() || !row[at].is_object()) return out;
  const json::Value* items = row[at].find("_value");
  if (!items || !items->is_array()) return out;
  for (const json::Value& item : items->items())
    if (auto text = typed_to_text(item)) out.push_back(std::move(*text));
  return out;
}

// Keeps a missing value as nullopt instead of an empty string; table_ddl relies on this to see
// whether an index belongs to a constraint.
std::optional<std::string> optional_text(const std::vector<json::Value>& row, std::size_t at) {
  return at < row.size() ? typed_to_text(row[at]) : std::nullopt;
}

}  // namespace

// Joins indexes and constraints into one list, indexes first, with is_constraint telling them
// apart. The cell numbers follow the YIELD order of each statement, so a column added or moved
// there must be moved here too. A failure of either read fails the whole call.
core::Result<std::vector<SchemaEntry>> Neo4jSession::schema_entries(std::string_view database) {
  std::vector<SchemaEntry> out;
  ZV_ASSIGN_OR_RETURN(auto indexes, catalog_rows(database,
                                                 "SHOW INDEXES YIELD name, type, entityType, "
                                                 "labelsOrTypes, properties, state, "
                                                 "owningConstraint, createStatement"));
  for (const auto& row : indexes)
    out.push_back({first_text(row), first_text(row, 1), first_text(row, 2), text_list(row, 3),
                   text_list(row, 4), optional_text(row, 5), optional_text(row, 6),
                   first_text(row, 7), false});
  ZV_ASSIGN_OR_RETURN(auto constraints,
                      catalog_rows(database,
                                   "SHOW CONSTRAINTS YIELD name, type, entityType, labelsOrTypes, "
                                   "properties, createStatement"));
  // This statement asks for neither a state nor an owning constraint, so both stay nullopt and
  // createStatement is cell 5 here, not cell 7.
  for (const auto& row : constraints)
    out.push_back({first_text(row), first_text(row, 1), first_text(row, 2), text_list(row, 3),
                   text_list(row, 4), std::nullopt, std::nullopt, first_text(row, 5), true});
  return out;
}

// Builds the script from the server's own create statements. For a label or relationship type it
// collects the entries that name it; an index is matched by its name alone. Other kinds, and
// objects without a match, get a Cypher comment instead of an error.
core::Result<std::string> Neo4jSession::table_ddl(const core::ObjectRef& object) {
  std::vector<std::string> statements;
  if (object.kind == ObjectKind::table || object.kind == ObjectKind::view ||
      object.kind == ObjectKind::index) {
    ZV_ASSIGN_OR_RETURN(auto entries, schema_entries(object.database));
    for (const SchemaEntry& e : entries) {
      bool own = false;
      if (object.kind == ObjectKind::index) {
        own = e.name == object.name;
      } else {
        const bool kind_fits =
            e.entity_type == (object.kind == ObjectKind::view ? "RELATIONSHIP" : "NODE");
        // An index that a constraint owns is passed over, because the constraint's own statement
        // creates it as well. Constraint entries have no owner and so get through.
        own = kind_fits && !e.owning_constraint &&
              std::find(e.labels_or_types.begin(), e.labels_or_types.end(), object.name) !=
                  e.labels_or_types.end();
      }
      if (own) statements.push_back(e.create_statement);
    }
  }
  if (statements.empty()) {
    // Quoted, and its line breaks written as escapes, so that the name
    // cannot end the comment and put live Cypher on the next line.
    std::string name;
    for (char c : cypher_quote_if_needed(object.name)) {
      if (c == '\n')
        name += "\\n";
      else if (c == '\r')
        name += "\\r";
      else
        name += c;
    }
    // A relationship type is shown as a pattern, such as [:KNOWS], and the other kinds as a label,
    // such as :Person.
    return fmt::format("// No indexes or constraints on {}.\n",
                       object.kind == ObjectKind::view ? "[:" + name + "]" : ":" + name);
  }
  std::string out;
  for (const std::string& s : statements) out += s + ";\n";
  return out;
}

// Each level of the tree is chosen by the parent: none gives the databases, a database gives its
// three groups, and a group gives its names. A parent of another kind gives an empty list, not an
// error.
core::Result<std::vector<TreeNode>> Neo4jSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  std::vector<TreeNode> out;
  if (!parent) {
    // The database list is read through the session's current database, and the same name later
    // marks the node that is current.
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
    // Sorts by name with "system" last: "system", "neo4j", "movies" becomes "movies", "neo4j",
    // "system". When just one side is "system", returning sb puts the other side first.
    std::stable_sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
      const bool sa = a.object.name == "system", sb = b.object.name == "system";
      if (sa != sb) return sb;
      return a.object.name < b.object.name;
    });
    return out;
  }
  const std::string& database = parent->database;
  if (parent->kind == ObjectKind::database) {
    // The three reads go out together; the first failure, in this order, wins.
    core::Result<std::vector<std::string>> labels = std::vector<std::string>{};
    core::Result<std::vector<std::string>> types = std::vector<std::string>{};
    core::Result<std::vector<SchemaEntry>> read_entries = std::vector<SchemaEntry>{};
    // Each index writes its own result variable, so the tasks share no target. The checks below
    // need all three to have finished when this call returns.
    for_each_parallel(3, [&](std::size_t i) {
      if (i == 0) labels = catalog_names(database, true);
      if (i == 1) types = catalog_names(database, false);
      if (i == 2) read_entries = schema_entries(database);
    });
    if (!labels) return labels.error();
    if (!types) return types.error();
    if (!read_entries) return read_entries.error();
    const std::vector<SchemaEntry>& entries = *read_entries;
    // Constraints are left out of the count so that it agrees with the nodes listed when the
    // indexes group is opened.
    const auto indexes = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const SchemaEntry& e) { return !e.is_constraint; }));
    const std::pair<const char*, std::size_t> groups[] = {
        {"labels", labels->size()}, {"relationships", types->size()}, {"indexes", indexes}};
    for (const auto& [name, count] : groups) {
      TreeNode node;
      node.object = {ObjectKind::group, database, std::nullopt, name, std::nullopt};
      node.expandable = true;
      node.row_estimate = static_cast<std::int64_t>(count);
      out.push_back(std::move(node));
    }
    return out;
  }
  if (parent->kind == ObjectKind::group && parent->name == "indexes") {
    ZV_ASSIGN_OR_RETURN(auto entries, schema_entries(database));
    for (const SchemaEntry& e : entries) {
      if (e.is_constraint) continue;
      TreeNode node;
      // The last field carries the first label or type the index covers. It stays empty for an
      // index that names none, such as a token lookup index.
      node.object = {ObjectKind::index, database, std::nullopt, e.name,
                     e.labels_or_types.empty()
                         ? std::nullopt
                         : std::optional<std::string>(e.labels_or_types.front())};
      // Type and state are joined, as in "RANGE ONLINE"; the trim removes the space left over when
      // the state is missing.
      node.comment = std::string(
          core::trim_unicode_space(fmt::format("{} {}", e.entry_type, e.state.value_or(""))));
      out.push_back(std::move(node));
    }
    return out;
  }
  if (parent->kind != ObjectKind::group ||
      (parent->name != "labels" && parent->name != "relationships"))
    return out;
  // Labels are presented as tables and relationship types as views, the same mapping that
  // table_ddl and search_objects use.
  const bool labels = parent->name == "labels";
  ZV_ASSIGN_OR_RETURN(auto names, catalog_names(database, labels));
  for (const std::string& name : names) {
    TreeNode node;
    node.object = {labels ? ObjectKind::table : ObjectKind::view, database, std::nullopt, name,
                   std::nullopt};
    out.push_back(std::move(node));
  }
  // Each task touches just its own element, and the vector must not grow while they run. With 250
  // names the first 200 are counted and the other 50 keep no estimate.
  for_each_parallel(std::min(out.size(), kCountedNames), [&](std::size_t i) {
    // A count that fails leaves only its own node without an estimate.
    if (auto counted = row_count(out[i].object); counted && counted->known)
      out[i].row_estimate = static_cast<std::int64_t>(counted->count);
  });
  return out;
}

// Finds names that contain the query, ignoring case, in the session's current database. An empty
// query matches every name. Labels come before relationship types, and both share the one limit.
core::Result<std::vector<TreeNode>> Neo4jSession::search_objects(std::string_view query,
                                                                 std::uint32_t limit) {
  std::vector<TreeNode> out;
  // Needed because the limit is compared after a node is added: with a limit of 0 the size would
  // already be 1 and the equality would not stop the loop.
  if (limit == 0) return out;
  const std::string wanted = core::unicode_lower(query);
  const std::string database = monitor_database();
  core::Result<std::vector<std::string>> read_labels = std::vector<std::string>{};
  core::Result<std::vector<std::string>> read_types = std::vector<std::string>{};
  for_each_parallel(2, [&](std::size_t i) {
    (i == 0 ? read_labels : read_types) = catalog_names(database, i == 0);
  });
  if (!read_labels) return read_labels.error();
  if (!read_types) return read_types.error();
  const std::vector<std::string>& labels = *read_labels;
  const std::vector<std::string>& types = *read_types;
  for (const auto* names : {&labels, &types})
    for (const std::string& name : *names) {
      if (core::unicode_lower(name).find(wanted) == std::string::npos) continue;
      TreeNode node;
      // The address of the list being walked tells whether the name is a label or a relationship
      // type.
      node.object = {names == &labels ? ObjectKind::table : ObjectKind::view, database,
                     std::nullopt, name, std::nullopt};
      out.push_back(std::move(node));
      if (out.size() == limit) return out;
    }
  return out;
}

}  // namespace zv::engines::neo4j
