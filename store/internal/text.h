#pragma once

// UTF-8 helpers of the store. Inputs come from JSON or SQLite and are UTF-8;
// a byte that does not start a valid sequence counts as one character.

#include <cstddef>
#include <string_view>

namespace zv::store::internal {

/// Decodes the character at `i` and moves `i` past it.
char32_t next_char(std::string_view s, std::size_t& i);
/// The number of characters (Unicode scalar values).
std::size_t count_chars(std::string_view s);
/// The greatest character boundary at or below `n` (n <= s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t n);
bool is_valid_utf8(std::string_view s);
/// U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace zv::store::internal
