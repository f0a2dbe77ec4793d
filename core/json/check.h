#pragma once

// Checking JSON text without building it, and reading it where each value's
// own text is kept.

#include <cstddef>
#include <string_view>

#include "core/json/json.h"

namespace zv::core::json {

/// Checks the first JSON value of `text` as parse_prefix reads it, nesting at
/// most `max_depth` deep, without building it: memory stays bounded by the
/// depth whatever the size. Reports where it ended (after the white space
/// that follows it).
Read<void> check_prefix(std::string_view text, std::size_t* end, std::size_t max_depth = kMaxDepth);

/// Checks that `text` is exactly one JSON value, as parse does, except that a
/// number of any size or precision is accepted as written: for values kept as
/// their own text, never read into doubles.
Read<void> check_text(std::string_view text);

/// parse, except that a number beyond f64's range reads as an infinity
/// instead of being refused: for callers that keep each value's own text
/// (its offsets) and never write the parsed number.
Read<Value> parse_any_number(std::string_view text);

}  // namespace zv::core::json
