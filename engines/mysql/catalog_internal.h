#pragma once

// What the catalog sources share beyond catalog.h.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engines/mysql/catalog.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

/// `not_found` "{} no longer exists." with `name`, masked.
core::Error no_longer_exists(std::string_view name);

/// The name condition of the search; names the escape where the session's
/// mode leaves LIKE without one.
std::string search_condition(bool no_backslash_escapes);

/// MariaDB, which has no VIEW_TABLE_USAGE: the tables and views one view's
/// definition names (schema, name, type), by schema and name.
core::Result<std::vector<core::TextRow>> view_reads_from_definition(CatalogContext& ctx,
                                                                    const core::ObjectRef& view);
/// MariaDB: the views whose definitions name `object` (schema, name).
core::Result<std::vector<core::TextRow>> views_reading_from_definitions(
    CatalogContext& ctx, const core::ObjectRef& object);

/// The index rows of `table`, PRIMARY first, then by name and key order.
core::Result<std::vector<IndexColumnRow>> read_index_rows(CatalogContext& ctx,
                                                          const core::ObjectRef& table);

}  // namespace zv::engines::mysql
