#pragma once

// Keys that the dialects compute from a column's type text as the catalog
// gave it (varchar(255), Nullable(Int32), ARRAY<STRING>). Pure; never fail.

#include <string>
#include <string_view>

namespace zv::core {

/// The text before the first '(' or '[', trimmed and ASCII lower-cased:
/// varchar(255) gives varchar; an empty text gives an empty text.
std::string base_type_name(std::string_view type);

/// The type trimmed, cut before the first '<', ' ' or '(', ASCII upper-cased:
/// ARRAY<STRING> gives ARRAY, numeric(10, 2) gives NUMERIC.
std::string base_type_upper(std::string_view type);

/// The type trimmed, without a LowCardinality(...) and then a Nullable(...)
/// wrapper; a wrapper missing its closing parenthesis stays in place.
/// LowCardinality(Nullable(String)) gives String.
std::string unwrap_clickhouse_type(std::string_view type);

/// True when the base name is one of the character types (text, varchar,
/// nvarchar2, character varying, enum, set, ...).
bool is_text_type_name(std::string_view type);

}  // namespace zv::core
