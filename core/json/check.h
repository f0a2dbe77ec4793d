#pragma once

// Checking JSON text without building it.

#include <cstddef>
#include <string_view>

#include "core/json/json.h"

namespace zv::core::json {

/// Checks the first JSON value of `text` as parse_prefix reads it, nesting at
/// most `max_depth` deep, without building it: memory stays bounded by the
/// depth whatever the size. Reports where it ended (after the white space
/// that follows it).
Read<void> check_prefix(std::string_view text, std::size_t* end, std::size_t max_depth = kMaxDepth);

}  // namespace zv::core::json
