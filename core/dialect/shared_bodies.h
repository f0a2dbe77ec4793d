#pragma once

// Dialect operation bodies that the MySQL dialect uses and other dialects
// borrow. The expression and table arrive already quoted. Pure; never fail.

#include <string>
#include <string_view>

namespace zv::core {

/// "?" whatever the position and type (MySQL family, Cassandra family,
/// DynamoDB, Vertica).
std::string question_placeholder();
/// "CAST({} AS CHAR)".
std::string cast_as_char(std::string_view expression);
/// False only for a type text that is exactly "json" ignoring ASCII case: the
/// text is neither trimmed nor cut, so " json" and "json(1)" answer true.
bool mysql_is_comparable_type(std::string_view type);
/// Comparable, and not FLOAT: a single-precision value is compared as a
/// double, so the text it reads as never matches it again.
bool mysql_is_exact_type(std::string_view type);
/// "CAST({} AS CHAR) LIKE {}" (expression, pattern).
std::string cast_as_char_like(std::string_view expression, std::string_view pattern);
/// "X'{}'" with the hex digits (MySQL family, SQLite, libSQL, D1).
std::string x_quoted_binary_literal(std::string_view hex);
/// "INSERT INTO {} () VALUES ()".
std::string empty_values_row_insert(std::string_view table);
/// "CAST({} AS BINARY)" for a textual column type (`is_text_type_name`), else
/// the expression unchanged.
std::string cast_binary_order_expr(std::string_view expression, std::string_view type);

}  // namespace zv::core
