#pragma once

// The pure readers behind `table_structure` and `table_ddl`, for tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"

namespace zv::engines::dynamodb {

/// Items sampled for the attributes a description does not list.
inline constexpr std::uint32_t kStructureSampleItems = 50;

/// One secondary index: "GSI email (HASH) · ALL".
core::IndexInfo index_info(std::string_view label, const core::json::Value& index);
/// "Primary key", then the global indexes, then the local ones.
std::vector<core::IndexInfo> table_indexes(const core::json::Value& table);
std::string sample_statement(std::string_view table);
/// The non-key attributes in order of first appearance, each typed by the
/// label most items gave it (ties: the smaller label), all nullable.
std::vector<core::ColumnInfo> sampled_columns(const std::vector<core::json::Value>& items,
                                              const std::vector<std::string>& key_names);

/// {"ReadCapacityUnits": …, "WriteCapacityUnits": …} of the value's
/// "ProvisionedThroughput", null where absent.
core::json::Value throughput_object(const core::json::Value& value);
/// The create-shaped definition of a description and its time-to-live answer.
std::string definition_text(const core::json::Value& table, const core::json::Value& ttl);

}  // namespace zv::engines::dynamodb
