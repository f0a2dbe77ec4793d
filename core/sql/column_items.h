#pragma once

// One list item per column for the statement builders: the builders join the
// items into their statements. Each producer keeps the order of its input.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core {

class SqlDialect;

/// "name = placeholder" for each column that is editable, not generated and not
/// one of `key_columns` (compared exactly), in table order. `counter` is
/// advanced before each item, so the first item takes the position after its
/// starting value; on return it holds the last position used. Does not fail.
std::vector<std::string> update_set_items(std::span<const ColumnInfo> columns,
                                          std::span<const std::string> key_columns,
                                          const SqlDialect& dialect, std::size_t& counter);

/// "name ASC" or "name DESC", the name always quoted, for the key columns of
/// `role` in their order; empty when none has the role. Does not fail.
std::vector<std::string> clustering_order_items(std::span<const KeyRole> keys, KeyRoleKind role,
                                                const SqlDialect& dialect);

/// Accepts a name of 1 to 128 characters (counted before trimming) that is
/// not blank and holds no control character; otherwise "{label} must be 1–128
/// characters.". The name is used untrimmed afterwards.
Status check_name(std::string_view label, std::string_view name);

/// "name" or "name DESC", the name always quoted, for each index column in
/// order; the first name refused by `check_name` ("Column names") ends the list.
Result<std::vector<std::string>> index_column_items(std::span<const IndexColumn> columns,
                                                    const SqlDialect& dialect);

/// A copy of the table's column of each name (exact), in the order given; the
/// first unknown name fails with "Unknown column `{}`.".
Result<std::vector<ColumnInfo>> key_columns_lookup(std::span<const std::string> names,
                                                   const TableStructure& table);

}  // namespace zv::core
