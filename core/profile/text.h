#pragma once

// Small UTF-8 text helpers shared by the profile code.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dialect/text_util.h"
#include "core/text.h"

namespace zv::core::ptext {

/// Decodes the code point at `i` and advances `i`; an invalid sequence yields
/// U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

/// A code point below 32 or from 127 to 159.
inline bool is_control_code_point(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

/// `s` without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

/// True when `s` holds a control code point.
bool has_control(std::string_view s);

/// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII case helpers shared with the dialects.
using core::ascii_lower;
inline bool ascii_iequals(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

}  // namespace zv::core::ptext
