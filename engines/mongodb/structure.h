#pragma once

// A collection's fields inferred from sampled documents. Pure.

#include <span>
#include <vector>

#include "core/adapter.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// The schema model reads at most this many collections.
inline constexpr std::size_t kMaxModelTables = 2000;
/// Estimates above this are sampled at random, smaller collections from the start.
inline constexpr std::int64_t kSampleAtRandomAbove = 1000;

/// One column per top-level field name in order of first appearance, `_id`
/// first: the type name seen most often apart from "Null" (ties to the
/// smaller name), "Null" for a field only ever null. Nested documents and
/// arrays are one field each. Never fails.
std::vector<core::ColumnInfo> infer_columns(std::span<const Document> documents);

}  // namespace zv::engines::mongodb
