#pragma once

// The catalog: the paged table listing, table descriptions and the small
// readers of a description that the tree, the structure, the definition and
// the document store share. Missing or mistyped members read as absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "engines/dynamodb/client.h"

namespace zv::engines::dynamodb {

/// Tables the tree, search and the schema model read at most.
inline constexpr std::uint64_t kMaxListedTables = 2000;
/// Names one ListTables request asks for.
inline constexpr std::uint64_t kListPageSize = 100;
/// Descriptions requested at once, at most.
inline constexpr std::size_t kMaxDescribesInFlight = 8;

struct TableNames {
  std::vector<std::string> names;
  /// True when the account holds more than the limit, or the listing was cut
  /// short by a server repeating itself.
  bool more = false;
};

/// Every table name in answer order, cut to `limit`. A server that keeps
/// answering a start name gets at most limit/100 + 1 requests, and one that
/// repeats a start name is not asked again; both mark the list as cut.
core::Result<TableNames> list_table_names(const DynamoClient& client, std::uint64_t limit);

/// The "Table" member of one DescribeTable answer; JSON null when it has none.
core::Result<core::json::Value> describe_table(const DynamoClient& client, std::string_view name);

/// Descriptions in the order of `names`; an unreadable table gets nullopt.
std::vector<std::pair<std::string, std::optional<core::json::Value>>> describe_tables(
    const DynamoClient& client, const std::vector<std::string>& names);

/// (attribute name, key type) pairs, the HASH element first.
std::vector<std::pair<std::string, std::string>> key_schema_pairs(const core::json::Value& keys);
/// "pk (HASH) · sk (RANGE)".
std::string key_schema_text(const core::json::Value& keys);
/// The names of `key_schema_pairs`.
std::vector<std::string> key_schema_names(const core::json::Value& keys);
/// "ALL", "KEYS_ONLY", "INCLUDE (email, status)".
std::string projection_text(const core::json::Value& index);
/// (label, element) per element of the named array of the description.
std::vector<std::pair<std::string, core::json::Value>> secondary_index_entries(
    const core::json::Value& table, std::string_view member, std::string_view label);
/// Attribute name to type ("S", "N", "B").
std::map<std::string, std::string> attribute_types(const core::json::Value& definitions);

/// The member of an object; nullptr when absent or `value` is not an object.
const core::json::Value* member(const core::json::Value& value, std::string_view key);
/// A JSON integer that fits a signed 64-bit number; nullopt for anything else.
std::optional<std::int64_t> int64_member(const core::json::Value& value, std::string_view key);
/// A table description's "ItemCount" when it is above zero. DynamoDB refreshes the number only
/// about every six hours and reports 0 for a table filled since, so a 0 tells nothing and is none.
std::optional<std::uint64_t> reported_item_count(const core::json::Value& table);

}  // namespace zv::engines::dynamodb
