#pragma once

// The fake's tables and its PartiQL subset, evaluated on the items.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::testing::fake_dynamodb {

struct Table {
  std::string name;
  std::string partition_key;
  std::string partition_type = "S";
  std::optional<std::string> sort_key;
  std::string sort_type = "S";
  /// The definitions as CreateTable gave them, answered back by DescribeTable.
  core::json::Value attribute_definitions;
  core::json::Value global_indexes;
  core::json::Value local_indexes;
  /// As CreateTable gave it; null for an on-demand table.
  core::json::Value provisioned_throughput;
  /// The time-to-live attribute once UpdateTimeToLive enabled it.
  std::optional<std::string> ttl_attribute;
  double created = 0;
  /// Items by their key text.
  std::map<std::string, core::json::Value> items;

  /// The item's key as text; nullopt when it lacks a key attribute or its type is wrong.
  std::optional<std::string> key_of(const core::json::Value& item) const;
};

using Tables = std::map<std::string, Table, std::less<>>;

/// A failure as the service names it.
struct ServiceError {
  std::string type;
  std::string message;
};

/// Which part of a SELECT's items to answer: the matches after the item
/// keyed `after` (from the first when absent), at most `take` of them; `more`
/// is set when matches remain, and `last` names the last item answered, where
/// the next page resumes without reading the earlier items again.
struct Window {
  std::optional<std::string> after;
  std::size_t take = static_cast<std::size_t>(-1);
  bool more = false;
  std::string last;
};

/// Runs one statement on `tables`: a SELECT answers the items of `window`,
/// a write changes `tables` (or, failing, leaves them as they were) and
/// answers none. A write sets `item_id` to its table and item key once they
/// are known, even when it then fails.
std::expected<std::vector<core::json::Value>, ServiceError> run_statement(
    Tables& tables, std::string_view statement, const std::vector<core::json::Value>& parameters,
    Window* window = nullptr, std::string* item_id = nullptr);

/// The table a statement reads or writes; nullopt when it names none the
/// fake can read (the statement then fails when it runs).
std::optional<std::string> statement_table(std::string_view statement);

/// Whether the statement is a SELECT (reads nothing into `tables`).
bool is_select(std::string_view statement);

}  // namespace zv::testing::fake_dynamodb
