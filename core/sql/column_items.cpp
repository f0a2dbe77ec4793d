#include "core/sql/column_items.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"

namespace zv::core {

std::vector<std::string> update_set_items(std::span<const ColumnInfo> columns,
                                          std::span<const std::string> key_columns,
                                          const SqlDialect& dialect, std::size_t& counter) {
  std::vector<std::string> items;
  for (const ColumnInfo& c : columns) {
    if (!c.editable || c.generated) continue;
    if (std::find(key_columns.begin(), key_columns.end(), c.name) != key_columns.end()) continue;
    ++counter;
    items.push_back(fmt::format("{} = {}", dialect.quote_identifier_if_needed(c.name),
                                dialect.placeholder(counter)));
  }
  return items;
}

std::vector<std::string> clustering_order_items(std::span<const KeyRole> keys, KeyRoleKind role,
                                                const SqlDialect& dialect) {
  std::vector<std::string> items;
  for (const KeyRole& k : keys) {
    if (k.role != role) continue;
    items.push_back(
        fmt::format("{} {}", dialect.quote_identifier(k.column), k.descending ? "DESC" : "ASC"));
  }
  return items;
}

}  // namespace zv::core
