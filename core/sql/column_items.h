#pragma once

// One list item per column for the statement builders: the builders join the
// items into their statements. Each producer keeps the order of its input.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/adapter.h"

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

}  // namespace zv::core
