// The explorer's tree and the object search, read afresh from system_schema
// on every call.

#include <algorithm>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/text.h"
#include "engines/cassandra/session.h"
#include "engines/cassandra/values.h"

namespace zv::engines::cassandra {

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A missing cell and a null cell both read as an empty text, so callers cannot tell null from
// empty; where that matters they look at the row itself.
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

// For a group, row_estimate carries the number of members instead of a row count.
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
        // One element that is not a string discards the whole list. An absent, unparsable or
        // non-array value also gives "", and ["int","text"] gives "int, text".
        if (!e.is_string()) return "";
        out.push_back(e.as_string());
      }
    }
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

std::int64_t as_i64(const std::string& s) {
  // stoll throws on text without digits and on values out of range, and stops quietly at trailing
  // characters. All of these give 0: "12x" uses two of three characters and is refused.
  try {
    std::size_t used = 0;
    const long long v = std::stoll(s, &used);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The sums here add only non-negative numbers, so an overflow can only go upward and the maximum
// is the right limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxI64 : sum;
}

}  // namespace

// This is a prefix test, so "system", "system_schema" and any other name starting that way count.
// The tree sorts these keyspaces last and the search skips them.
bool is_system_keyspace(std::string_view name) {
  return name.starts_with("system") || name == "audit";
}

std::string CassandraSession::current_keyspace() const {
  // The client's name may be in CQL form, quoted or in any case, and that has to be undone before
  // it is compared with names from system_schema. Without one, the database of the connection info
  // is used.
  std::string cql = client_->keyspace();
  if (cql.empty()) return info_.database;
  if (cql.size() >= 2 && cql.front() == '"' && cql.back() == '"') {
    std::string out;
    // Reads between the outer quotes and takes each doubled quote as one: "a""b" gives a"b. The
    // test on i + 2 keeps the closing quote from being counted as the second half of a pair.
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

// Drops the error of read_estimates and returns an empty map, so a failed estimate read leaves the
// callers without figures but does not fail them.
std::map<std::string, CassandraSession::SizeEstimate> CassandraSession::partition_estimates(
    const std::string& keyspace) {
  auto read = read_estimates(keyspace);
  return read ? std::move(*read) : std::map<std::string, SizeEstimate>{};
}

core::Result<std::map<std::string, CassandraSession::SizeEstimate>>
CassandraSession::read_estimates(const std::string& keyspace) {
  std::map<std::string, SizeEstimate> out;
  auto rows = query_text_rows(
      "SELECT table_name, partitions_count, mean_partition_size FROM system.size_estimates WHERE "
      "keyspace_name = ?",
      {keyspace});
  if (!rows) return std::move(rows).error();
  // One row per table and token range: many thousands on clusters with many
  // virtual nodes, so only the running sums are kept.
  for (const auto& r : *rows) {
    // A table seen for the first time starts from zero sums. Ranges of 100 partitions averaging 50
    // bytes and 200 averaging 10 add up to 300 partitions and 5000 + 2000 = 7000 bytes.
    auto& e = out[col(r, 0)];
    // Negative figures are raised to 0 and unreadable ones already are 0, so a bad row adds
    // nothing and the sums stay non-negative, as saturating_add needs.
    const std::int64_t partitions = std::max<std::int64_t>(as_i64(col(r, 1)), 0);
    const std::int64_t mean = std::max<std::int64_t>(as_i64(col(r, 2)), 0);
    e.partitions = saturating_add(e.partitions, partitions);
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(partitions, mean, &bytes)) bytes = kMaxI64;
    e.bytes = saturating_add(e.bytes, bytes);
  }
  return out;
}

// Answers one level of the tree per call: no parent gives the keyspaces, a keyspace gives its
// tables, views and groups, and a group gives its types or routines. Any other parent gives an
// empty list.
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
    // The six reads go out together and are combined once all are in.
    auto read = [&](std::string_view cql) {
      // The tasks hold ks by reference and cql as a view. That works because cql points at string
      // literals and each future is waited for before this block is left, so parent outlives the
      // tasks.
      return std::async(std::launch::async,
                        [this, cql, &ks] { return query_text_rows(cql, {ks}); });
    };
    auto tables_read =
        read("SELECT table_name, comment FROM system_schema.tables WHERE keyspace_name = ?");
    auto views_read = read("SELECT view_name FROM system_schema.views WHERE keyspace_name = ?");
    auto types_read = read("SELECT type_name FROM system_schema.types WHERE keyspace_name = ?");
    auto functions_read =
        read("SELECT function_name FROM system_schema.functions WHERE keyspace_name = ?");
    auto aggregates_read =
        read("SELECT aggregate_name FROM system_schema.aggregates WHERE keyspace_name = ?");
    auto estimates_read =
        std::async(std::launch::async, [this, &ks] { return partition_estimates(ks); });
    auto tables = tables_read.get();
    auto views = views_read.get();
    auto types = types_read.get();
    auto functions = functions_read.get();
    auto aggregates = aggregates_read.get();
    const auto estimates = estimates_read.get();
    // Tables, views and types are required. Failed reads of functions or aggregates count as no
    // routines below, and failed estimates leave row_estimate unset.
    if (!tables) return tables.error();
    if (!views) return views.error();
    if (!types) return types.error();
    for (const auto& r : *tables) {
      core::TreeNode n = node(core::ObjectKind::table, ks, col(r, 0));
      // A zero estimate is left unset, so the node shows no figure instead of claiming an empty
      // table.
      if (auto it = estimates.find(n.object.name);
          it != estimates.end() && it->second.partitions > 0)
        n.row_estimate = it->second.partitions;
      if (auto c = col(r, 1); !c.empty()) n.comment = c;
      out.push_back(std::move(n));
    }
    for (const auto& r : *views)
      out.push_back(node(core::ObjectKind::materialized_view, ks, col(r, 0)));
    // Empty groups are left out. The names given here come back in parent->name when a group is
    // opened, so "types" must match the test in the group branch.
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
    // A group not named "types" lists functions and then aggregates. Column and table names cannot
    // be bound as values, so they are formatted into the text from this fixed list, while the
    // keyspace stays a bound value.
    for (const auto& [column, table] :
         {std::pair{"function_name", "functions"}, std::pair{"aggregate_name", "aggregates"}}) {
      auto rows = query_text_rows(
          fmt::format("SELECT {}, argument_types FROM system_schema.{} WHERE keyspace_name = ?",
                      column, table),
          {ks});
      if (!rows) continue;
      for (const auto& r : *rows) {
        core::TreeNode n = node(core::ObjectKind::function, ks, col(r, 0));
        // Overloads share a name, so the argument types go into parent to tell them apart.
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
    // Checked before the query too, so a limit of 0 runs nothing and the views are not read once
    // tables have filled the result.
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

namespace {

// Holds one row of system_schema.columns. position is -1 when its text is missing or unreadable,
// and schema_model leaves descending false because it does not read the clustering order.
struct TableColumn {
  std::string name, kind, type;
  std::int64_t position;
  bool descending;
};

bool is_key(const TableColumn& c) { return c.kind == "partition_key" || c.kind == "clustering"; }

std::int64_t position_of(const std::string& text) {
  // as_i64 gives 0 for failure as well as for "0", so "0" is recognized by its text: "0" gives 0,
  // while "x" and "" give -1.
  return text.empty() || (text != "0" && as_i64(text) == 0) ? -1 : as_i64(text);
}

std::string qualified(std::string_view keyspace, std::string_view name) {
  return fmt::format("{}.{}", quoted_if_needed(keyspace), quoted_if_needed(name));
}

// Partition key, clustering, static, regular; then position; then name.
core::Result<std::vector<TableColumn>> read_table_columns(CassandraSession& s,
                                                          const std::string& keyspace,
                                                          const std::string& table) {
  ZV_ASSIGN_OR_RETURN(
      Rows rows,
      s.query_text_rows("SELECT column_name, kind, position, clustering_order, type FROM "
                        "system_schema.columns WHERE keyspace_name = ? AND table_name = ?",
                        {keyspace, table}));
  // The query succeeds with no rows for an unknown table, so absence is turned into an error here;
  // callers can count on at least one column.
  if (rows.empty()) {
    return core::Error::not_found(fmt::format("{} does not exist.", qualified(keyspace, table)));
  }
  std::vector<TableColumn> columns;
  for (const auto& r : rows) {
    std::string order = col(r, 3);
    for (char& c : order) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    columns.push_back({col(r, 0), col(r, 1), col(r, 4), position_of(col(r, 2)), order == "desc"});
  }
  // key_columns keeps the order it is given, so this sort by position is what puts a composite
  // key's columns in their declared order.
  std::sort(columns.begin(), columns.end(), [](const TableColumn& a, const TableColumn& b) {
    const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    if (a.position != b.position) return a.position < b.position;
    return a.name < b.name;
  });
  return columns;
}

// Two passes put partition columns before clustering columns whatever the input order;
// table_structure relies on that when it counts the partition columns.
std::vector<core::KeyRole> key_columns(const std::vector<TableColumn>& columns) {
  std::vector<core::KeyRole> out;
  for (const auto& c : columns) {
    if (c.kind == "partition_key")
      out.push_back({c.name, core::KeyRoleKind::partition, c.descending});
  }
  for (const auto& c : columns) {
    if (c.kind == "clustering")
      out.push_back({c.name, core::KeyRoleKind::clustering, c.descending});
  }
  return out;
}

// A composite partition key needs its own brackets, or its later columns would read as clustering
// columns: partition a, b with clustering c gives PRIMARY KEY ((a, b), c), and a single a gives
// PRIMARY KEY (a, c). DESC inside the clause is for the structure view; table_ddl passes false and
// states the order in CLUSTERING ORDER BY.
std::string primary_key_clause(const std::vector<core::KeyRole>& keys, bool mark_descending) {
  std::vector<std::string> partition, clustering;
  for (const auto& k : keys) {
    if (k.role == core::KeyRoleKind::partition) {
      partition.push_back(quoted_if_needed(k.column));
    } else {
      clustering.push_back(quoted_if_needed(k.column) +
                           (mark_descending && k.descending ? " DESC" : ""));
    }
  }
  std::string first =
      partition.size() == 1 ? partition[0] : fmt::format("({})", fmt::join(partition, ", "));
  if (clustering.empty()) return fmt::format("PRIMARY KEY ({})", first);
  return fmt::format("PRIMARY KEY ({}, {})", first, fmt::join(clustering, ", "));
}

std::vector<std::string> parse_text_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = core::json::parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->items()) {
    // Names and types are later paired by index, so skipping one element would shift the rest; the
    // whole list is dropped instead.
    if (!e.is_string()) return {};
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace

core::Result<std::vector<core::KeyRole>> CassandraSession::key_roles(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(auto columns, read_table_columns(*this, object.database, object.name));
  return key_columns(columns);
}

// The figure is the estimated number of partitions, not of rows, so it is never marked exact. No
// estimate, a zero one and a failed read all give known = false.
core::Result<core::RowCount> CassandraSession::row_count(const core::ObjectRef& object) {
  core::RowCount count;
  const auto estimates = partition_estimates(object.database);
  if (auto it = estimates.find(object.name); it != estimates.end() && it->second.partitions > 0) {
    count.count = static_cast<std::uint64_t>(it->second.partitions);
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
  // One read of the keyspace's views answers both directions: a view finds its base table, a table
  // finds the views built on it. Other kinds match neither branch and get empty lists.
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

namespace {

std::optional<std::string_view> describe_word(core::ObjectKind kind) {
  switch (kind) {
    case core::ObjectKind::database:
      return "KEYSPACE";
    case core::ObjectKind::table:
      return "TABLE";
    case core::ObjectKind::materialized_view:
      return "MATERIALIZED VIEW";
    case core::ObjectKind::index:
      return "INDEX";
    case core::ObjectKind::function:
      return "FUNCTION";
    case core::ObjectKind::type:
      return "TYPE";
    default:
      return std::nullopt;
  }
}

}  // namespace

core::Result<std::string> CassandraSession::table_ddl(const core::ObjectRef& object) {
  const auto word = describe_word(object.kind);
  if (!word) return core::Error::unsupported("This object has no definition.");
  // A keyspace stands alone; the other kinds are written as keyspace.name. DESCRIBE takes
  // identifiers, which cannot be bound, so quoting is what keeps unusual names intact.
  const std::string name = object.kind == core::ObjectKind::database
                               ? quoted_if_needed(object.name)
                               : qualified(object.database, object.name);
  // A failed DESCRIBE, or one without any text, is not reported; control falls through to the
  // branches that work from system_schema.
  if (auto rows = query_text_rows(fmt::format("DESCRIBE {} {}", *word, name))) {
    std::vector<std::string> texts;
    for (const auto& r : *rows) {
      // The fourth column holds the statement. When several rows come back, their statements are
      // joined with blank lines.
      if (r.size() >= 4 && r[3]) texts.push_back(*r[3]);
    }
    if (!texts.empty()) return fmt::format("{}", fmt::join(texts, "\n\n"));
  }
  if (object.kind == core::ObjectKind::table ||
      object.kind == core::ObjectKind::materialized_view) {
    ZV_ASSIGN_OR_RETURN(auto columns, read_table_columns(*this, object.database, object.name));
    const auto keys = key_columns(columns);
    std::vector<std::string> lines;
    for (const auto& c : columns) {
      lines.push_back(fmt::format("  {} {}{}", quoted_if_needed(c.name), c.type,
                                  c.kind == "static" ? " STATIC" : ""));
    }
    lines.push_back("  " + primary_key_clause(keys, false));
    std::vector<std::string> order;
    for (const auto& k : keys) {
      if (k.role == core::KeyRoleKind::clustering)
        order.push_back(
            fmt::format("{} {}", quoted_if_needed(k.column), k.descending ? "DESC" : "ASC"));
    }
    // A table with clustering column c in descending order gets WITH CLUSTERING ORDER BY (c DESC);
    // without clustering columns the clause is dropped.
    const std::string clustering =
        order.empty() ? "" : fmt::format(" WITH CLUSTERING ORDER BY ({})", fmt::join(order, ", "));
    return fmt::format("CREATE TABLE {} (\n{}\n){};", name, fmt::join(lines, ",\n"), clustering);
  }
  if (object.kind == core::ObjectKind::type) {
    ZV_ASSIGN_OR_RETURN(
        Rows rows, query_text_rows("SELECT field_names, field_types FROM system_schema.types WHERE "
                                   "keyspace_name = ? AND type_name = ?",
                                   {object.database, object.name}));
    if (rows.empty()) return core::Error::not_found("The type no longer exists.");
    const auto names = parse_text_list(rows[0].empty() ? std::nullopt : rows[0][0]);
    const auto types = parse_text_list(rows[0].size() > 1 ? rows[0][1] : std::nullopt);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < std::min(names.size(), types.size()); ++i)
      lines.push_back(fmt::format("  {} {}", quoted_if_needed(names[i]), types[i]));
    return fmt::format("CREATE TYPE {} (\n{}\n);", name, fmt::join(lines, ",\n"));
  }
  // Keyspaces, indexes and functions have no rebuild of their own and end here when DESCRIBE gave
  // nothing.
  return core::Error::unsupported("The server cannot describe this object.");
}

core::Result<core::TableStructure> CassandraSession::table_structure(
    const core::ObjectRef& object) {
  const std::string& ks = object.database;
  // The four reads go out together; the column list's error wins.
  auto columns_read = std::async(std::launch::async, [this, &ks, &object] {
    return read_table_columns(*this, ks, object.name);
  });
  auto read = [&](std::string_view cql) {
    return std::async(std::launch::async, [this, cql, &ks, &object] {
      return query_text_rows(cql, {ks, object.name});
    });
  };
  auto indexes_read = read(
      "SELECT index_name, options FROM system_schema.indexes WHERE keyspace_name = ? AND "
      "table_name = ?");
  auto comment_read =
      read("SELECT comment FROM system_schema.tables WHERE keyspace_name = ? AND table_name = ?");
  auto estimates_read =
      std::async(std::launch::async, [this, &ks] { return partition_estimates(ks); });
  // All four are collected before the first return, since the tasks refer to object and its
  // keyspace by reference. Only a failed column read ends the call; the other three just leave
  // their part out.
  auto columns = columns_read.get();
  auto indexes = indexes_read.get();
  auto comment = comment_read.get();
  const auto estimates = estimates_read.get();
  if (!columns) return columns.error();

  const bool view = object.kind == core::ObjectKind::materialized_view;
  core::TableStructure out;
  out.object = object;
  const auto keys = key_columns(*columns);
  for (const auto& c : *columns) {
    core::ColumnInfo info;
    info.name = c.name;
    info.data_type = c.type;
    info.primary_key = is_key(c);
    info.nullable = !info.primary_key;
    // Columns of a view are not editable, and counter and duration columns are not editable in
    // tables either.
    info.editable = !view && c.type != "counter" && c.type != "duration";
    info.numeric = is_numeric_cql_type(c.type);
    if (c.kind == "static") info.comment = "static";
    out.columns.push_back(std::move(info));
  }
  out.constraints.push_back(
      {core::ConstraintKind::primary_key, "primary key", primary_key_clause(keys, true)});
  if (indexes) {
    for (const auto& r : *indexes) {
      std::string target;
      if (r.size() > 1 && r[1]) {
        if (auto v = core::json::parse(*r[1]); v && v->is_object()) {
          // The target is taken only when every option is a string; otherwise it stays empty and
          // the index is still listed.
          bool strings = true;
          for (const auto& m : v->members()) strings = strings && m.value.is_string();
          if (strings) {
            for (const auto& m : v->members()) {
              if (m.key == "target") target = m.value.as_string();
            }
          }
        }
      }
      core::IndexInfo index;
      index.name = col(r, 0);
      index.definition = fmt::format("CREATE INDEX {} ON {} ({})", quoted_if_needed(index.name),
                                     qualified(ks, object.name), target);
      // Only quotes at the two ends are stripped: "Name" gives Name, while keys(m) stays as it is.
      // The definition above keeps the target with its quotes.
      const auto first = target.find_first_not_of('"');
      const auto last = target.find_last_not_of('"');
      index.columns.push_back(first == std::string::npos ? ""
                                                         : target.substr(first, last - first + 1));
      out.indexes.push_back(std::move(index));
    }
  }
  if (comment && !comment->empty() && !col((*comment)[0], 0).empty())
    out.comment = col((*comment)[0], 0);
  if (!view) {
    // keys lists the partition columns first, so the first partition_key_columns entries of
    // row_identity are the partition key. A view gets no row identity.
    for (const auto& k : keys) {
      out.row_identity.push_back(k.column);
      if (k.role == core::KeyRoleKind::partition) ++out.partition_key_columns;
    }
  }
  if (auto it = estimates.find(object.name); it != estimates.end()) {
    if (it->second.partitions > 0) out.row_estimate = it->second.partitions;
    if (it->second.bytes > 0) {
      const auto bytes = static_cast<std::uint64_t>(it->second.bytes);
      out.size = core::TableSize{bytes, bytes, 0};
    }
  }
  return out;
}

core::Result<core::SchemaModel> CassandraSession::schema_model(std::string_view database,
                                                               const std::optional<std::string>&) {
  constexpr std::size_t kMaxTables = 2000;
  // An empty database means the session's current keyspace. The second parameter has no name and
  // is ignored.
  const std::string ks = database.empty() ? current_keyspace() : std::string(database);
  ZV_ASSIGN_OR_RETURN(
      Rows tables,
      query_text_rows("SELECT table_name FROM system_schema.tables WHERE keyspace_name = ?", {ks}));
  ZV_ASSIGN_OR_RETURN(Rows columns,
                      query_text_rows("SELECT table_name, column_name, kind, position, type FROM "
                                      "system_schema.columns WHERE keyspace_name = ?",
                                      {ks}));
  core::SchemaModel out;
  // Set before the resize, which would hide that anything was cut.
  out.truncated = tables.size() > kMaxTables;
  if (out.truncated) tables.resize(kMaxTables);
  // Grouped once, so a keyspace near the limit is not scanned per table.
  std::map<std::string, std::vector<TableColumn>> by_table;
  for (const auto& r : columns) {
    by_table[col(r, 0)].push_back({col(r, 1), col(r, 2), col(r, 4), position_of(col(r, 3)), false});
  }
  for (const auto& t : tables) {
    core::SchemaTable table;
    table.object = node(core::ObjectKind::table, ks, col(t, 0)).object;
    auto it = by_table.find(table.object.name);
    if (it != by_table.end()) {
      auto& cs = it->second;
      // Static and regular columns share rank 2 here, unlike in read_table_columns, so they are
      // mixed and ordered by position and then name.
      auto rank = [](const std::string& kind) { return std::min(kind_rank(kind), 2); };
      std::stable_sort(cs.begin(), cs.end(), [&](const TableColumn& a, const TableColumn& b) {
        if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
        if (a.position != b.position) return a.position < b.position;
        return a.name < b.name;
      });
      for (const auto& c : cs) table.columns.push_back({c.name, c.type, !is_key(c), is_key(c)});
    }
    out.tables.push_back(std::move(table));
  }
  return out;
}

}  // namespace zv::engines::cassandra
