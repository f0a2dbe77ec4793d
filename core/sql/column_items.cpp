/*
 * Turns column, key and index descriptions into the text items that statements are joined from,
 * with the dialect deciding quotes and placeholder spelling. Producers returning a plain vector
 * skip entries that do not apply, while those returning a Result stop at the first bad name and
 * hand back no partial list. The only state carried between calls is the caller's placeholder
 * counter.
 */
#include "core/sql/column_items.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/sql/filter.h"
#include "core/text.h"

namespace zv::core {

std::vector<std::string> update_set_items(std::span<const ColumnInfo> columns,
                                          std::span<const std::string> key_columns,
                                          const SqlDialect& dialect, std::size_t& counter) {
  std::vector<std::string> items;
  for (const ColumnInfo& c : columns) {
    if (!c.editable || c.generated) continue;
    if (std::find(key_columns.begin(), key_columns.end(), c.name) != key_columns.end()) continue;
    // Advanced only after both skips, so a left-out column uses up no number: from 4, with one key
    // skipped, the next two columns get 5 and 6.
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

Status check_name(std::string_view label, std::string_view name) {
  constexpr std::size_t kMaxNameChars = 128;
  // The length is taken from the raw name, so 127 letters with two trailing spaces are refused
  // although the trimmed text would fit.
  if (utf8_char_count(name) > kMaxNameChars || trim_unicode_space(name).empty() ||
      has_control_char(name, {})) {
    return Error::invalid_input(fmt::format("{} must be 1\u2013128 characters.", label));
  }
  return ok();
}

Result<std::vector<std::string>> index_column_items(std::span<const IndexColumn> columns,
                                                    const SqlDialect& dialect) {
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const IndexColumn& c : columns) {
    ZV_TRY(check_name("Column names", c.name));
    items.push_back(
        fmt::format("{}{}", dialect.quote_identifier(c.name), c.descending ? " DESC" : ""));
  }
  return items;
}

Result<std::vector<ColumnInfo>> key_columns_lookup(std::span<const std::string> names,
                                                   const TableStructure& table) {
  std::vector<ColumnInfo> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    // Names are not deduplicated, so a name given twice yields two copies.
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, name));
    out.push_back(*c);
  }
  return out;
}

}  // namespace zv::core
