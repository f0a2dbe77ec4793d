#pragma once

// Writes BSON values in the MongoDB shell's own syntax, the syntax that
// `parse_literal` reads back: `{ _id: ObjectId('65a1…'), n: Long('12') }`.

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::engines::mongodb {

/// Appends the shell text of one value to `out`. With `pretty` on, documents
/// and long or nested arrays go over several lines indented two spaces per
/// level, `depth` being the level of this value; with it off everything stays
/// on one line. Never fails; reads nothing but `value`. Containers more than
/// 1000 levels deep are written as `{ … }` or `[ … ]`.
void write_shell_value(std::string& out, const bson_value_t& value, bool pretty, unsigned depth);

/// Appends the shell text of a document, layout as for `write_shell_value`.
void write_shell_document(std::string& out, const bson_t& document, bool pretty, unsigned depth);

/// A single-quoted shell string: tab, newline, carriage return, quote and
/// backslash escaped by letter, other control characters as `\uXXXX`.
std::string quote_shell_string(std::string_view text);

/// A double as the shell writes it: "1.0", "0.0001", "1e16", "1.5e-7", "NaN",
/// "Infinity", "-Infinity"; always the shortest text that reads back exactly.
std::string format_shell_double(double x);

/// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ"; nullopt when the
/// year falls outside 0 to 9999 (not an error: the caller writes another form).
std::optional<std::string> format_iso_millis(std::int64_t ms);

}  // namespace zv::engines::mongodb
