// The explorer's tree and the object search, read afresh from system_schema
// on every call.

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/text.h"
#include "engines/cassandra/session.h"

namespace zv::engines::cassandra {

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

std::string col(const std::vector<std::optional<std::string>>& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

core::TreeNode node(core::ObjectKind kind, std::string keyspace, std::string name) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(keyspace);
  n.object.name = std::move(name);
  return n;
}

core::TreeNode group_node(const std::string& keyspace, std::string name, std::int64_t members) {
  core::TreeNode n = node(core::ObjectKind::group, keyspace, std::move(name));
  n.expandable = true;
  n.row_estimate = members;
  return n;
}

// The argument types of a function row: a JSON array of strings.
std::string argument_types(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (text) {
    if (auto v = core::json::parse(*text); v && v->is_array()) {
      for (const auto& e : v->items()) {
        if (!e.is_string()) return "";
        out.push_back(e.as_string());
      }
    }
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

std::int64_t as_i64(const std::string& s) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(s, &used);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool is_system_keyspace(std::string_view name) {
  return name.starts_with("system") || name == "audit";
}

std::string CassandraSession::current_keyspace() const {
  std::string cql = client_->keyspace();
  if (cql.empty()) return info_.database;
  if (cql.size() >= 2 && cql.front() == '"' && cql.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < cql.size(); ++i) {
      out += cql[i];
      if (cql[i] == '"' && i + 2 < cql.size() && cql[i + 1] == '"') ++i;
    }
    return out;
  }
  // A name given without quotes is folded to lower case by the server.
  std::transform(cql.begin(), cql.end(), cql.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; });
  return cql;
}

std::map<std::string, std::int64_t> CassandraSession::partition_estimates(
    const std::string& keyspace) {
  std::map<std::string, std::int64_t> out;
  auto rows = query_text_rows(
      "SELECT table_name, partitions_count, mean_partition_size FROM system.size_estimates WHERE "
      "keyspace_name = ?",
      {keyspace});
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto& p = out[col(r, 0)];
    p = p + as_i64(col(r, 1));
  }
  return out;
}

core::Result<std::vector<core::TreeNode>> CassandraSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  std::vector<core::TreeNode> out;
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(Rows rows,
                        query_text_rows("SELECT keyspace_name FROM system_schema.keyspaces"));
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(col(r, 0));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const bool sa = is_system_keyspace(a), sb = is_system_keyspace(b);
      return sa != sb ? sb : a < b;
    });
    const std::string current = current_keyspace();
    for (auto& name : names) {
      core::TreeNode n = node(core::ObjectKind::database, name, name);
      n.expandable = true;
      n.current = name == current;
      out.push_back(std::move(n));
    }
    return out;
  }
  if (parent->kind == core::ObjectKind::database) {
    const std::string& ks = parent->name;
    auto tables = query_text_rows(
        "SELECT table_name, comment FROM system_schema.tables WHERE keyspace_name = ?", {ks});
    auto views =
        query_text_rows("SELECT view_name FROM system_schema.views WHERE keyspace_name = ?", {ks});
    auto types =
        query_text_rows("SELECT type_name FROM system_schema.types WHERE keyspace_name = ?", {ks});
    auto functions = query_text_rows(
        "SELECT function_name FROM system_schema.functions WHERE keyspace_name = ?", {ks});
    auto aggregates = query_text_rows(
        "SELECT aggregate_name FROM system_schema.aggregates WHERE keyspace_name = ?", {ks});
    const auto estimates = partition_estimates(ks);
    if (!tables) return tables.error();
    if (!views) return views.error();
    if (!types) return types.error();
    for (const auto& r : *tables) {
      core::TreeNode n = node(core::ObjectKind::table, ks, col(r, 0));
      if (auto it = estimates.find(n.object.name); it != estimates.end() && it->second > 0)
        n.row_estimate = it->second;
      if (auto c = col(r, 1); !c.empty()) n.comment = c;
      out.push_back(std::move(n));
    }
    for (const auto& r : *views)
      out.push_back(node(core::ObjectKind::materialized_view, ks, col(r, 0)));
    if (!types->empty())
      out.push_back(group_node(ks, "types", static_cast<std::int64_t>(types->size())));
    const std::size_t routines =
        (functions ? functions->size() : 0) + (aggregates ? aggregates->size() : 0);
    if (routines > 0)
      out.push_back(group_node(ks, "functions", static_cast<std::int64_t>(routines)));
    return out;
  }
  if (parent->kind == core::ObjectKind::group) {
    const std::string& ks = parent->database;
    if (parent->name == "types") {
      ZV_ASSIGN_OR_RETURN(
          Rows rows,
          query_text_rows("SELECT type_name FROM system_schema.types WHERE keyspace_name = ?",
                          {ks}));
      for (const auto& r : rows) out.push_back(node(core::ObjectKind::type, ks, col(r, 0)));
      return out;
    }
    for (const auto& [column, table] :
         {std::pair{"function_name", "functions"}, std::pair{"aggregate_name", "aggregates"}}) {
      auto rows = query_text_rows(
          fmt::format("SELECT {}, argument_types FROM system_schema.{} WHERE keyspace_name = ?",
                      column, table),
          {ks});
      if (!rows) continue;
      for (const auto& r : *rows) {
        core::TreeNode n = node(core::ObjectKind::function, ks, col(r, 0));
        n.object.parent = argument_types(r.size() > 1 ? r[1] : std::nullopt);
        out.push_back(std::move(n));
      }
    }
    return out;
  }
  return out;
}

core::Result<std::vector<core::TreeNode>> CassandraSession::search_objects(std::string_view query,
                                                                           std::uint32_t limit) {
  std::vector<core::TreeNode> hits;
  const std::string needle = core::unicode_lower(query);
  for (const auto& [text, kind] :
       {std::pair{"SELECT keyspace_name, table_name FROM system_schema.tables",
                  core::ObjectKind::table},
        std::pair{"SELECT keyspace_name, view_name FROM system_schema.views",
                  core::ObjectKind::materialized_view}}) {
    if (hits.size() >= limit) return hits;
    ZV_ASSIGN_OR_RETURN(Rows rows, query_text_rows(text));
    for (const auto& r : rows) {
      if (hits.size() >= limit) return hits;
      const std::string ks = col(r, 0), name = col(r, 1);
      if (is_system_keyspace(ks)) continue;
      if (core::unicode_lower(name).find(needle) == std::string::npos) continue;
      hits.push_back(node(kind, ks, name));
    }
  }
  return hits;
}

namespace {

int kind_rank(std::string_view kind) {
  if (kind == "partition_key") return 0;
  if (kind == "clustering") return 1;
  if (kind == "static") return 2;
  return 3;
}

std::string quoted_if_needed(std::string_view name) {
  return core::cassandra_dialect().quote_identifier_if_needed(name);
}

}  // namespace

core::Result<std::vector<core::KeyRole>> CassandraSession::key_roles(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(
      Rows rows, query_text_rows("SELECT column_name, kind, position, clustering_order, type FROM "
                                 "system_schema.columns WHERE keyspace_name = ? AND table_name = ?",
                                 {object.database, object.name}));
  if (rows.empty()) {
    return core::Error::not_found(fmt::format(
        "{}.{} does not exist.", quoted_if_needed(object.database), quoted_if_needed(object.name)));
  }
  struct Column {
    std::string name, kind;
    std::int64_t position;
    bool descending;
  };
  std::vector<Column> columns;
  for (const auto& r : rows) {
    const std::string position = col(r, 2);
    std::string order = col(r, 3);
    for (char& c : order) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    columns.push_back(
        {col(r, 0), col(r, 1),
         position.empty() || (position != "0" && as_i64(position) == 0) ? -1 : as_i64(position),
         order == "desc"});
  }
  std::sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) {
    const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    if (a.position != b.position) return a.position < b.position;
    return a.name < b.name;
  });
  std::vector<core::KeyRole> out;
  for (const auto& c : columns) {
    if (c.kind == "partition_key")
      out.push_back({c.name, core::KeyRoleKind::partition, c.descending});
    if (c.kind == "clustering")
      out.push_back({c.name, core::KeyRoleKind::clustering, c.descending});
  }
  return out;
}

core::Result<core::RowCount> CassandraSession::row_count(const core::ObjectRef& object) {
  core::RowCount count;
  const auto estimates = partition_estimates(object.database);
  if (auto it = estimates.find(object.name); it != estimates.end() && it->second > 0) {
    count.count = static_cast<std::uint64_t>(it->second);
    count.exact = false;
  } else {
    count.known = false;
  }
  return count;
}

core::Result<core::ObjectDependencies> CassandraSession::object_dependencies(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(
      Rows rows,
      query_text_rows(
          "SELECT view_name, base_table_name FROM system_schema.views WHERE keyspace_name = ?",
          {object.database}));
  core::ObjectDependencies out;
  for (const auto& r : rows) {
    if (object.kind == core::ObjectKind::materialized_view && col(r, 0) == object.name) {
      out.uses.push_back(
          {node(core::ObjectKind::table, object.database, col(r, 1)).object, "base table"});
    } else if (object.kind == core::ObjectKind::table && col(r, 1) == object.name) {
      out.used_by.push_back(
          {node(core::ObjectKind::materialized_view, object.database, col(r, 0)).object,
           "materialized view"});
    }
  }
  return out;
}

}  // namespace zv::engines::cassandra
