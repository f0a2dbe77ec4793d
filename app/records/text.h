#pragma once

// Small text helpers of the command data model. Pure; never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::app {

/// The first `n` characters (Unicode scalar values) of `text`; the whole text
/// when it is shorter. Never cuts a character.
std::string take_chars(std::string_view text, std::size_t n);

/// Trims Unicode white space at both ends, removes control characters
/// (U+0000..U+001F, U+007F..U+009F) and keeps the first `max_chars` characters.
std::string clean_text(std::string_view text, std::size_t max_chars);

/// True when `text` holds a control character as `clean_text` defines it.
bool has_control_chars(std::string_view text);

/// Writes `key` and an array of strings.
void write_strings(core::json::Writer& w, std::string_view key, const std::vector<std::string>& list);
/// An array of strings as the writer's next value.
void write_string_array(core::json::Writer& w, const std::vector<std::string>& list);

}  // namespace zv::app
