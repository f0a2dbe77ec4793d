#pragma once

// The catalog reads the other BigQuery parts share: one table resource, and
// 64-bit counts sent as decimal texts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {

/// The table resource of `object` (project, dataset, table). `invalid_input`
/// "A dataset is required." without a dataset. Blocking.
core::Result<core::json::Value> get_table(RestClient& client, const core::ObjectRef& object);

/// The dataset ids of `project`, in id order. Blocking.
core::Result<std::vector<std::string>> dataset_ids(RestClient& client, const std::string& project);

/// The catalog tree: projects (the connection's first), datasets, tables
/// and views, then the groups "functions" and "procedures". Blocking.
core::Result<std::vector<core::TreeNode>> catalog_children(
    RestClient& client, const std::optional<core::ObjectRef>& parent);
/// Tables and views whose lower-cased names hold the lower-cased `query`,
/// shorter names first, at most `limit`. Blocking.
core::Result<std::vector<core::TreeNode>> catalog_search(RestClient& client, std::string_view query,
                                                         std::uint32_t limit);

/// The text at the JSON pointer `pointer` as a signed 64-bit count: one
/// leading sign and digits only, in range; else nullopt.
std::optional<std::int64_t> json_i64_text(const core::json::Value& value, std::string_view pointer);

}  // namespace zv::engines::bigquery
