#pragma once

// A table resource as the engine-neutral structure: columns, informational
// keys, partitioning and clustering (shown where other engines show
// indexes). Pure readers, shared with the definitions; never failing.

#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"

namespace zv::engines::bigquery {

std::vector<std::string> resource_primary_key_columns(const core::json::Value& resource);
std::vector<core::ColumnInfo> resource_columns(const core::json::Value& resource,
                                               const std::vector<std::string>& primary_key);
std::vector<core::ForeignKey> resource_foreign_keys(const core::ObjectRef& object,
                                                    const core::json::Value& resource);
std::vector<core::IndexInfo> resource_partition_entries(
    const core::json::Value& resource, const std::vector<core::ColumnInfo>& columns);
/// The names, each quoted when needed, joined with ", ".
std::string quoted_column_list(const std::vector<std::string>& names);

/// The whole structure of `object` from its resource.
core::TableStructure structure_of(const core::ObjectRef& object, const core::json::Value& resource);

}  // namespace zv::engines::bigquery
