#pragma once

// Literal and insert bodies that several dialect sources share. Not part of
// the library's interface.

#include <optional>
#include <string>
#include <string_view>

#include "core/dialect/dialect.h"

namespace zv::core {

/// '...' with each backslash doubled, then each `'` doubled (Redshift, MySQL,
/// Snowflake).
std::string string_literal_backslash(std::string_view value);
/// '...' with each backslash doubled, then each `'` escaped with a backslash
/// (ClickHouse, Neo4j).
std::string string_literal_backslash_escaped_quote(std::string_view value);
/// "INSERT INTO {} ({}) VALUES (DEFAULT)" with a column, else DEFAULT VALUES.
std::string default_values_insert_or_column(std::string_view table,
                                            std::optional<std::string_view> column);

/// The value with each character of `specials` escaped by a backslash, then
/// wrapped in % as the match asks.
std::string like_pattern(TextMatch match, std::string_view value, std::string_view specials);

}  // namespace zv::core
