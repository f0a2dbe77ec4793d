#pragma once

// The tables and columns of one dataset or a whole project, with primary-key
// marks, read from INFORMATION_SCHEMA within fixed limits.

#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {

inline constexpr std::size_t kModelTables = 2000;
inline constexpr std::size_t kModelColumns = 40000;

/// The model of `dataset` (given), else the connection's default dataset,
/// else every dataset of `project` (the connection's when empty). Blocking.
core::Result<core::SchemaModel> read_schema_model(RestClient& client, std::string_view project,
                                                  const std::optional<std::string>& dataset);

}  // namespace zv::engines::bigquery
