#pragma once

// Writers of object members whose value may be absent: the key is always
// written, with null standing for the missing value. Never fail.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace zv::core::json {

/// Writes `key`, then the text as a string, or null.
void write_optional_string(Writer& w, std::string_view key, const std::optional<std::string>& text);

/// Writes `key`, then `raw` as it stands (already JSON), or null.
void write_optional_raw(Writer& w, std::string_view key, const std::optional<std::string>& raw);

/// Writes `key`, then the number, or null when it is absent or not finite
/// (JSON has no NaN or infinity).
void write_optional_number(Writer& w, std::string_view key, std::optional<double> number);

}  // namespace zv::core::json
