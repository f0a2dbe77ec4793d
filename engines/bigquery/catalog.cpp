/*
 * Answers the explorer tree, the object search and table lookups from BigQuery's REST listings.
 * catalog_children goes down one level per call: projects, then datasets, then tables with routine
 * groups, then the routines of a group. The nodes it returns come back as the next call's parent,
 * so the fields set by node() are what later calls read. Nothing is cached here: each call lists
 * afresh. Some refused listings fail the call, while others only leave their part out.
 */
#include "engines/bigquery/catalog.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/bigquery/jobs.h"

namespace zv::engines::bigquery {

namespace json = core::json;

namespace {

// Follows the keys through nested objects. A missing key, a non-object on the way or a final value
// that is not a string gives nullopt, so callers can skip an odd item instead of failing the
// listing.
std::optional<std::string> pointer_text(const json::Value& v,
                                        std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return std::nullopt;
    cur = cur->find(key);
    if (!cur) return std::nullopt;
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->as_string();
}

core::TreeNode node(core::ObjectKind kind, std::string project, std::optional<std::string> dataset,
                    std::string name) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(project);
  n.object.schema = std::move(dataset);
  n.object.name = std::move(name);
  return n;
}

std::optional<core::TreeNode> table_list_node(const std::string& project,
                                              const std::string& dataset, const json::Value& item) {
  auto id = pointer_text(item, {"tableReference", "tableId"});
  if (!id) return std::nullopt;
  const auto type = pointer_text(item, {"type"});
  core::ObjectKind kind = core::ObjectKind::table;
  core::TreeNode n = node(kind, project, dataset, *id);
  // An absent or unknown type matches no branch and stays a plain table. External tables and
  // snapshots also keep the table kind and differ only in their comment.
  if (type == "MATERIALIZED_VIEW")
    n.object.kind = core::ObjectKind::materialized_view;
  else if (type == "VIEW")
    n.object.kind = core::ObjectKind::view;
  else if (type == "EXTERNAL")
    n.comment = "External table";
  else if (type == "SNAPSHOT")
    n.comment = "Table snapshot (read-only)";
  return n;
}

core::Result<std::vector<core::TreeNode>> list_datasets(RestClient& client,
                                                        const std::string& project) {
  ZV_ASSIGN_OR_RETURN(auto items, list_all_pages(client, project, {"datasets"}, "datasets"));
  std::vector<core::TreeNode> out;
  for (const json::Value& item : items) {
    auto id = pointer_text(item, {"datasetReference", "datasetId"});
    if (!id) continue;
    core::TreeNode n = node(core::ObjectKind::schema, project, *id, *id);
    n.expandable = true;
    // An unset client.dataset equals no id, so then no dataset is marked current.
    n.current = project == client.project && client.dataset == *id;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.object.name < b.object.name; });
  return out;
}

// (routine id, kind) in the listing's order; a refused listing gives none.
std::vector<std::pair<std::string, core::ObjectKind>> list_routines(RestClient& client,
                                                                    const std::string& project,
                                                                    const std::string& dataset) {
  std::vector<std::pair<std::string, core::ObjectKind>> out;
  auto items = list_all_pages(client, project, {"datasets", dataset, "routines"}, "routines");
  // A refusal here costs only the routine groups; the tables of the dataset are still shown.
  if (!items) return out;
  for (const json::Value& item : *items) {
    auto id = pointer_text(item, {"routineReference", "routineId"});
    if (!id) continue;
    out.emplace_back(*id, pointer_text(item, {"routineType"}) == "PROCEDURE"
                              ? core::ObjectKind::procedure
                              : core::ObjectKind::function);
  }
  return out;
}

}  // namespace

core::Result<std::vector<std::string>> dataset_ids(RestClient& client, const std::string& project) {
  ZV_ASSIGN_OR_RETURN(auto nodes, list_datasets(client, project));
  std::vector<std::string> out;
  for (const core::TreeNode& n : nodes) out.push_back(n.object.name);
  return out;
}

core::Result<std::vector<core::TreeNode>> catalog_children(
    RestClient& client, const std::optional<core::ObjectRef>& parent) {
  std::vector<core::TreeNode> out;
  if (!parent) {
    // The connection's own project is put in first, so the tree has a root even when the project
    // listing is refused.
    std::vector<std::string> ids = {client.project};
    if (auto items = list_all_pages(client, "", {}, "projects")) {
      for (const json::Value& item : *items) {
        auto id = pointer_text(item, {"projectReference", "projectId"});
        if (!id) id = pointer_text(item, {"id"});
        if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
      }
    }
    // The first entry stays in front and the rest are sorted. With own project "m" and a listing
    // of "z", "a", "m", the order is m, a, z. The list is never empty, so begin() + 1 is valid.
    std::sort(ids.begin() + 1, ids.end());
    for (const std::string& id : ids) {
      core::TreeNode n = node(core::ObjectKind::database, id, std::nullopt, id);
      n.expandable = true;
      n.current = id == client.project;
      out.push_back(std::move(n));
    }
    return out;
  }
  const std::string& project = parent->database;
  switch (parent->kind) {
    case core::ObjectKind::database:
      // A project node carries its id both as name and as database. Nodes below it have names of
      // their own, so they use the database field.
      return list_datasets(client, parent->name);
    case core::ObjectKind::schema: {
      const std::string& dataset = parent->name;
      ZV_ASSIGN_OR_RETURN(
          auto items, list_all_pages(client, project, {"datasets", dataset, "tables"}, "tables"));
      for (const json::Value& item : items)
        if (auto n = table_list_node(project, dataset, item)) out.push_back(std::move(*n));
      // Tables come first, then views and materialized views together, each part by name. The
      // groups are added after this sort and so stay at the end.
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const bool at = a.object.kind == core::ObjectKind::table;
        const bool bt = b.object.kind == core::ObjectKind::table;
        if (at != bt) return at;
        return a.object.name < b.object.name;
      });
      std::int64_t functions = 0, procedures = 0;
      for (const auto& [id, kind] : list_routines(client, project, dataset))
        ++(kind == core::ObjectKind::procedure ? procedures : functions);
      for (const auto& [name, count] :
           {std::pair<const char*, std::int64_t>{"functions", functions},
            std::pair<const char*, std::int64_t>{"procedures", procedures}}) {
        if (count == 0) continue;
        core::TreeNode g = node(core::ObjectKind::group, project, dataset, name);
        g.expandable = true;
        // For a group this field holds the number of its routines, not of rows.
        g.row_estimate = count;
        out.push_back(std::move(g));
      }
      return out;
    }
    case core::ObjectKind::group: {
      if (!parent->schema) return core::Error::invalid_input("A dataset is required.");
      core::ObjectKind kind = core::ObjectKind::function;
      // These names must match the ones given to the groups in the schema case above, since the
      // name is all that tells the two apart.
      if (parent->name == "procedures")
        kind = core::ObjectKind::procedure;
      else if (parent->name != "functions")
        return core::Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(parent->name)));
      std::vector<std::string> ids;
      for (const auto& [id, k] : list_routines(client, project, *parent->schema))
        if (k == kind) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      for (const std::string& id : ids) out.push_back(node(kind, project, parent->schema, id));
      return out;
    }
    default:
      return out;
  }
}

core::Result<std::vector<core::TreeNode>> catalog_search(RestClient& client, std::string_view query,
                                                         std::uint32_t limit) {
  // Both sides are lower-cased and compared as substrings, so an empty query matches each table.
  const std::string needle = core::unicode_lower(query);
  std::vector<std::string> datasets;
  if (client.dataset) {
    datasets.push_back(*client.dataset);
  } else {
    ZV_ASSIGN_OR_RETURN(auto all, list_datasets(client, client.project));
    for (const auto& d : all)
      if (datasets.size() < 50) datasets.push_back(d.object.name);
  }
  std::vector<core::TreeNode> out;
  for (const std::string& dataset : datasets) {
    auto items = list_all_pages(client, client.project, {"datasets", dataset, "tables"}, "tables");
    // A dataset that cannot be listed is passed over, so the search still answers from the others.
    if (!items) continue;
    for (const json::Value& item : *items) {
      auto n = table_list_node(client.project, dataset, item);
      if (n && core::unicode_lower(n->object.name).find(needle) != std::string::npos)
        out.push_back(std::move(*n));
    }
  }
  // Shorter names lie closer to the query: for "orders", the table "orders" comes before
  // "old_orders". Equal lengths go by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.object.name.size() != b.object.name.size())
      return a.object.name.size() < b.object.name.size();
    return a.object.name < b.object.name;
  });
  // Cut only after sorting, so that the closest matches are the ones kept.
  if (out.size() > limit) out.resize(limit);
  return out;
}

core::Result<json::Value> get_table(RestClient& client, const core::ObjectRef& object) {
  if (!object.schema) return core::Error::invalid_input("A dataset is required.");
  const std::vector<std::string> segments = {"datasets", *object.schema, "tables", object.name};
  ZV_ASSIGN_OR_RETURN(const std::string url, api_url(client, object.database, segments));
  return send_request(client, "GET", url, {}, nullptr);
}

// Reads a 64-bit count that the API sends as a JSON string. `pointer` has the form "/a/b"; an
// empty one means the value itself, and one without a leading slash gives nullopt.
std::optional<std::int64_t> json_i64_text(const json::Value& value, std::string_view pointer) {
  const json::Value* cur = &value;
  while (!pointer.empty()) {
    if (pointer[0] != '/' || !cur->is_object()) return std::nullopt;
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    cur = cur->find(pointer.substr(0, slash));
    if (!cur) return std::nullopt;
    // What is left keeps its leading slash for the next round: "/a/b" becomes "/b", then empty.
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  if (!cur->is_string()) return std::nullopt;
  std::string_view s = cur->as_string();
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading plus. The digit check that
  // follows then refuses a second sign, as in "+-5", and a lone sign is left empty and refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with the sign, so that the most negative count still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number outside the 64-bit range gives nullopt: 9223372036854775808 is refused, while the
  // same digits with a minus sign still fit.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace zv::engines::bigquery
