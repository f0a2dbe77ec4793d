/*
 * Turns DynamoDB's ListTables and DescribeTable answers into a session's object tree, search hits,
 * row estimates and schema model. Names are listed page by page up to a limit, then described by a
 * small group of threads, one table per call. The JSON helpers give null or empty results for
 * members that are absent or of the wrong type, so an odd answer yields less detail rather than an
 * error. A failed description costs just that table's details when many are read, while a failed
 * listing fails the whole call.
 */
#include "engines/dynamodb/catalog.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/page_tokens.h"
#include "core/text.h"
#include "engines/dynamodb/session.h"

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using json::Value;

// The pointer leads into `value`, so it must not be used after that value is gone.
const std::string* string_of(const Value& value, std::string_view key) {
  const Value* v = member(value, key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

Value table_name_body(std::string_view name) {
  return Value::object({{"TableName", Value::string(std::string(name))}});
}

// Without an estimate, `row_estimate` is left untouched, so an unknown count is not shown as zero.
core::TreeNode table_node(const std::string& region, std::string name,
                          std::optional<std::uint64_t> estimate) {
  core::TreeNode node;
  node.object.kind = core::ObjectKind::table;
  node.object.database = region;
  node.object.name = std::move(name);
  if (estimate) node.row_estimate = static_cast<std::int64_t>(*estimate);
  return node;
}

}  // namespace

// Accepts a value of any kind and gives null for one that is not an object, so callers need not
// check the shape first.
const Value* member(const Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

// Negative numbers are read as signed and the rest as unsigned, so a number above
// 9223372036854775807 gives nothing instead of wrapping to a negative one.
std::optional<std::int64_t> int64_member(const Value& value, std::string_view key) {
  const Value* v = member(value, key);
  if (!v || !v->is_integer()) return std::nullopt;
  if (v->as_int64() < 0) return v->as_int64();
  const std::uint64_t u = v->as_uint64();
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

// Zero is treated as unknown, because the count lags behind the table: one that was filled
// recently can still report 0.
std::optional<std::uint64_t> reported_item_count(const Value& table) {
  const auto n = int64_member(table, "ItemCount");
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

core::Result<TableNames> list_table_names(const DynamoClient& client, std::uint64_t limit) {
  TableNames out;
  std::optional<std::string> start;
  // A start name that comes round again would be asked for ever; a server
  // that keeps sending new ones is stopped at the limit.
  core::PageTokenGuard starts("DynamoDB");
  // One request more than the limit's worth of full pages, so the listing can go past the limit
  // and notice that there is more. With pages of 100 and a limit of 1000 that is 11 requests.
  const std::uint64_t max_requests = limit / kListPageSize + 1;
  for (std::uint64_t requests = 1;; ++requests) {
    std::vector<json::Member> m;
    m.push_back({"Limit", Value::uint64(kListPageSize)});
    if (start) m.push_back({"ExclusiveStartTableName", Value::string(*start)});
    ZV_ASSIGN_OR_RETURN(Value answer, call_api(client, "ListTables", Value::object(std::move(m))));
    if (const Value* names = member(answer, "TableNames"); names && names->is_array())
      for (const Value& n : names->items())
        if (n.is_string()) out.names.push_back(n.as_string());
    // Cleared first, because a page without LastEvaluatedTableName is the last one; keeping the
    // old name would ask for the same page again.
    start.reset();
    if (const std::string* last = string_of(answer, "LastEvaluatedTableName")) start = *last;
    // Tested before the end of the listing, so a last page that overshoots is cut as well. Exactly
    // `limit` names are not cut.
    if (out.names.size() > limit) {
      out.names.resize(limit);
      out.more = true;
      return out;
    }
    if (!start) return out;
    ZV_TRY(starts.next(*start));
    // Reached when pages come back short or empty yet keep naming new starts; the names found so
    // far are returned and marked as incomplete.
    if (requests >= max_requests) {
      out.more = true;
      return out;
    }
  }
}

core::Result<Value> describe_table(const DynamoClient& client, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(Value answer, call_api(client, "DescribeTable", table_name_body(name)));
  const Value* table = member(answer, "Table");
  // An answer without a table becomes a JSON null, which the readers below treat as a table with
  // no members.
  return table ? *table : Value::null();
}

std::vector<std::pair<std::string, std::optional<Value>>> describe_tables(
    const DynamoClient& client, const std::vector<std::string>& names) {
  // Up to the limit in flight at once, each worker taking the next name; the
  // answers keep the order of the names.
  std::vector<std::pair<std::string, std::optional<Value>>> out(names.size());
  // The counter gives an index to one worker alone. As `out` already has its full size and does
  // not grow, the workers write to separate slots and need no lock.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < names.size(); i = next.fetch_add(1)) {
      auto d = describe_table(client, names[i]);
      out[i] = {names[i], d ? std::optional<Value>(std::move(*d)) : std::nullopt};
    }
  };
  const std::size_t workers = std::min(names.size(), kMaxDescribesInFlight);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too: three workers mean two new threads. With no
  // names none is started, and `work` returns at once.
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // The workers use `out`, `next` and `names` by reference, so they must all end before this
  // function returns.
  for (std::thread& t : pool) t.join();
  return out;
}

std::vector<std::pair<std::string, std::string>> key_schema_pairs(const Value& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!keys.is_array()) return out;
  for (const Value& k : keys.items()) {
    const std::string* name = string_of(k, "AttributeName");
    const std::string* type = string_of(k, "KeyType");
    if (name && type) out.emplace_back(*name, *type);
  }
  // Puts the partition key before the sort key whatever order the answer had; the stable form
  // keeps the order within both groups.
  std::stable_partition(out.begin(), out.end(), [](const auto& p) { return p.second == "HASH"; });
  return out;
}

// A table keyed by `id` and `ts` reads `id (HASH) · ts (RANGE)`.
std::string key_schema_text(const Value& keys) {
  std::string out;
  for (const auto& [name, type] : key_schema_pairs(keys)) {
    if (!out.empty()) out += " · ";
    out += fmt::format("{} ({})", name, type);
  }
  return out;
}

std::vector<std::string> key_schema_names(const Value& keys) {
  std::vector<std::string> out;
  for (auto& [name, type] : key_schema_pairs(keys)) out.push_back(std::move(name));
  return out;
}

// A missing projection type reads as `ALL`. An `INCLUDE` projection with the extra attributes a
// and b gives `INCLUDE (a, b)`.
std::string projection_text(const Value& index) {
  const Value* projection = member(index, "Projection");
  const std::string* type = projection ? string_of(*projection, "ProjectionType") : nullptr;
  std::string out = type ? *type : "ALL";
  const Value* extra = projection ? member(*projection, "NonKeyAttributes") : nullptr;
  if (extra && extra->is_array() && !extra->items().empty()) {
    std::string names;
    for (const Value& n : extra->items()) {
      if (!n.is_string()) continue;
      if (!names.empty()) names += ", ";
      names += n.as_string();
    }
    out += fmt::format(" ({})", names);
  }
  return out;
}

std::vector<std::pair<std::string, Value>> secondary_index_entries(const Value& table,
                                                                   std::string_view name,
                                                                   std::string_view label) {
  std::vector<std::pair<std::string, Value>> out;
  const Value* list = member(table, name);
  if (!list || !list->is_array()) return out;
  for (const Value& e : list->items()) out.emplace_back(std::string(label), e);
  return out;
}

std::map<std::string, std::string> attribute_types(const Value& definitions) {
  std::map<std::string, std::string> out;
  if (!definitions.is_array()) return out;
  for (const Value& d : definitions.items()) {
    const std::string* name = string_of(d, "AttributeName");
    const std::string* type = string_of(d, "AttributeType");
    if (name && type) out[*name] = *type;
  }
  return out;
}

// --- The session's catalog -----------------------------------------------------

core::Result<std::vector<core::TreeNode>> DynamoSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  std::vector<core::TreeNode> nodes;
  if (!parent) {
    core::TreeNode root;
    root.object.kind = core::ObjectKind::database;
    root.object.database = info_.database;
    root.object.name = info_.database;
    root.expandable = true;
    root.current = true;
    nodes.push_back(std::move(root));
    return nodes;
  }
  // Tables have no children here, so any parent but the database gives an empty list without a
  // request.
  if (parent->kind != core::ObjectKind::database) return nodes;
  ZV_ASSIGN_OR_RETURN(TableNames listed, list_table_names(*client_, kMaxListedTables));
  for (auto& [name, description] : describe_tables(*client_, listed.names))
    nodes.push_back(
        table_node(info_.database, std::move(name),
                   description ? reported_item_count(*description) : std::nullopt));
  return nodes;
}

core::Result<std::vector<core::TreeNode>> DynamoSession::search_objects(std::string_view query,
                                                                        std::uint32_t limit) {
  const std::string needle = core::unicode_lower(query);
  ZV_ASSIGN_OR_RETURN(TableNames listed, list_table_names(*client_, kMaxListedTables));
  std::vector<core::TreeNode> found;
  for (std::string& name : listed.names) {
    // Tested before a name is added, so a limit of zero finds nothing.
    if (found.size() >= limit) break;
    if (core::unicode_lower(name).find(needle) == std::string::npos) continue;
    // Hits carry no row estimate, which spares a DescribeTable call for each of them.
    found.push_back(table_node(info_.database, std::move(name), std::nullopt));
  }
  return found;
}

core::Result<core::RowCount> DynamoSession::row_count(const core::ObjectRef& object) {
  if (object.kind != core::ObjectKind::table) return core::RowCount::none();
  // With a single table asked for, a failed description is returned as the error, unlike in the
  // tree.
  ZV_ASSIGN_OR_RETURN(Value table, describe_table(*client_, object.name));
  const auto count = reported_item_count(table);
  if (!count) return core::RowCount::none();
  // DynamoDB refreshes ItemCount about every six hours: an estimate.
  return core::RowCount{*count, false, true};
}

core::Result<core::SchemaModel> DynamoSession::schema_model(std::string_view database,
                                                            const std::optional<std::string>&) {
  const std::string db = database.empty() ? info_.database : std::string(database);
  ZV_ASSIGN_OR_RETURN(TableNames listed, list_table_names(*client_, kMaxListedTables));
  core::SchemaModel model;
  for (auto& [name, description] : describe_tables(*client_, listed.names)) {
    core::SchemaTable t;
    t.object.kind = core::ObjectKind::table;
    t.object.database = db;
    t.object.name = std::move(name);
    // A table whose description failed stays in the model, without columns.
    if (description) {
      const auto types = attribute_types(member(*description, "AttributeDefinitions")
                                             ? *member(*description, "AttributeDefinitions")
                                             : Value::null());
      const Value* keys = member(*description, "KeySchema");
      // DynamoDB fixes the types of key attributes alone, while others may differ from item to
      // item, so the keys are the columns listed.
      for (auto& [attr, kind] : key_schema_pairs(keys ? *keys : Value::null())) {
        core::SchemaColumn c;
        // Looked up before `attr` is moved into the column's name. A key without a definition is
        // taken to be a string, `S`.
        auto it = types.find(attr);
        c.data_type = it == types.end() ? "S" : it->second;
        c.name = std::move(attr);
        c.nullable = false;
        c.primary_key = true;
        t.columns.push_back(std::move(c));
      }
    }
    model.tables.push_back(std::move(t));
  }
  model.truncated = listed.more;
  return model;
}

}  // namespace zv::engines::dynamodb
