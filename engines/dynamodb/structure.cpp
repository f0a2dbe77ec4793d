// A table's structure: keys, indexes and sizes from its description, the
// other attributes and their most frequent type from a small sample of items.

#include <algorithm>
#include <map>

#include "core/dialect/dialect.h"
#include "engines/dynamodb/catalog.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/structure.h"

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using json::Value;

// Falls back to one shared static null, so a missing member can go straight to the key schema
// helpers. A member that is found is returned by reference into `value`, which must therefore
// outlive the result.
const Value& member_or_null(const Value& value, std::string_view key) {
  static const Value kNull;
  const Value* v = member(value, key);
  return v ? *v : kNull;
}

core::ColumnInfo column(std::string name, std::string type, bool key) {
  core::ColumnInfo c;
  c.name = std::move(name);
  // Compared before the next line moves `type` away, since a moved-from string can no longer be
  // relied on.
  c.numeric = type == "N";
  c.data_type = std::move(type);
  c.nullable = !key;
  c.primary_key = key;
  c.editable = true;
  return c;
}

}  // namespace

core::IndexInfo index_info(std::string_view label, const Value& index) {
  core::IndexInfo i;
  const Value* name = member(index, "IndexName");
  if (name && name->is_string()) i.name = name->as_string();
  const Value& keys = member_or_null(index, "KeySchema");
  i.definition = std::string(label) + " " + key_schema_text(keys) + " · " + projection_text(index);
  i.columns = key_schema_names(keys);
  // A size that is absent or negative leaves `size_bytes` unset, and table_structure then adds
  // nothing for this index.
  if (auto size = int64_member(index, "IndexSizeBytes"); size && *size >= 0)
    i.size_bytes = static_cast<std::uint64_t>(*size);
  return i;
}

// The primary entry comes first even when the description has no key schema. Its `size_bytes`
// stays unset, so the sum in table_structure counts secondary indexes alone.
std::vector<core::IndexInfo> table_indexes(const Value& table) {
  std::vector<core::IndexInfo> out;
  const Value& keys = member_or_null(table, "KeySchema");
  core::IndexInfo primary;
  primary.name = "Primary key";
  primary.definition = key_schema_text(keys);
  primary.columns = key_schema_names(keys);
  primary.unique = true;
  primary.primary = true;
  out.push_back(std::move(primary));
  for (const auto& [label, index] : secondary_index_entries(table, "GlobalSecondaryIndexes", "GSI"))
    out.push_back(index_info(label, index));
  for (const auto& [label, index] : secondary_index_entries(table, "LocalSecondaryIndexes", "LSI"))
    out.push_back(index_info(label, index));
  return out;
}

std::string sample_statement(std::string_view table) {
  return "SELECT * FROM " + core::dynamodb_dialect().quote_identifier(table);
}

// Tallies type labels per attribute name, then picks one label for each. With `age` seen as N, N
// and S, the column becomes N. The items must be objects, as response_items guarantees by dropping
// everything else.
std::vector<core::ColumnInfo> sampled_columns(const std::vector<Value>& items,
                                              const std::vector<std::string>& key_names) {
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::size_t>> counts;
  for (const Value& item : items) {
    for (const json::Member& m : item.members()) {
      // Keys are left out because table_structure has already listed them as non-nullable columns.
      if (std::find(key_names.begin(), key_names.end(), m.key) != key_names.end()) continue;
      const auto entry = typed_entry(m.value);
      auto [it, fresh] = counts.try_emplace(m.key);
      // `counts` sorts by name, so the order of first appearance has to be kept separately.
      if (fresh) order.push_back(m.key);
      // A value that is not one known type tag still votes, under "?".
      ++it->second[entry ? std::string(entry->first) : "?"];
    }
  }
  std::vector<core::ColumnInfo> out;
  for (std::string& name : order) {
    // The map walks labels in byte order, so a tie keeps the smaller label.
    const std::string* best = nullptr;
    std::size_t best_count = 0;
    for (const auto& [label, n] : counts[name])
      if (n > best_count) {
        best = &label;
        best_count = n;
      }
    out.push_back(column(std::move(name), best ? *best : "?", false));
  }
  return out;
}

// Needs two requests, the description and then the sample. If either one fails, its error is the
// whole result and no partial structure is returned.
core::Result<core::TableStructure> DynamoSession::table_structure(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(Value table, describe_table(*client_, object.name));
  ZV_ASSIGN_OR_RETURN(Value sample, statement_request(*client_, sample_statement(object.name), {},
                                                      kStructureSampleItems, std::nullopt));
  // Moving the answer picks the overload that moves the items out instead of copying them.
  const std::vector<Value> items = response_items(std::move(sample));
  const Value& keys = member_or_null(table, "KeySchema");
  const std::vector<std::string> key_names = key_schema_names(keys);
  const auto types = attribute_types(member_or_null(table, "AttributeDefinitions"));

  core::TableStructure s;
  s.object = object;
  for (const std::string& name : key_names) {
    auto it = types.find(name);
    // A key attribute without a definition is shown as "S".
    s.columns.push_back(column(name, it == types.end() ? "S" : it->second, true));
  }
  for (core::ColumnInfo& c : sampled_columns(items, key_names)) s.columns.push_back(std::move(c));
  s.constraints.push_back(core::ConstraintInfo{core::ConstraintKind::primary_key, "Primary key",
                                               key_schema_text(keys)});
  s.indexes = table_indexes(table);
  s.row_identity = key_names;
  // The estimate comes from the table's description, not from the number of sampled items.
  if (auto items = reported_item_count(table)) s.row_estimate = static_cast<std::int64_t>(*items);
  std::uint64_t table_bytes = 0, index_bytes = 0;
  if (auto size = int64_member(table, "TableSizeBytes"); size && *size >= 0)
    table_bytes = static_cast<std::uint64_t>(*size);
  // Runs after `s.indexes` is filled. A table of 1000 bytes with indexes of 200 and 300 gives a
  // total of 1500, split into 1000 and 500.
  for (const core::IndexInfo& i : s.indexes)
    if (i.size_bytes) index_bytes += *i.size_bytes;
  s.size = core::TableSize{table_bytes + index_bytes, table_bytes, index_bytes};
  return s;
}

}  // namespace zv::engines::dynamodb
