/*
 * Builds small SQL fragments and answers type questions from text alone; arguments are pasted in
 * as given, so callers must quote or escape them first.
 */
#include "core/dialect/shared_bodies.h"

#include <fmt/format.h>

#include "core/dialect/text_util.h"
#include "core/dialect/type_names.h"

namespace zv::core {

std::string question_placeholder() { return "?"; }

std::string cast_as_char(std::string_view expression) {
  return fmt::format("CAST({} AS CHAR)", expression);
}

bool mysql_is_comparable_type(std::string_view type) { return !iequals_ascii(type, "json"); }

bool mysql_is_exact_type(std::string_view type) {
  const std::string_view t = trim_ascii(type);
  // The trimmed text is cut at the first space or parenthesis, so "float(7,3)" and "FLOAT
  // UNSIGNED" both reduce to float. Without the trim, " float" would be cut to nothing and pass as
  // exact.
  return mysql_is_comparable_type(type) &&
         !iequals_ascii(t.substr(0, t.find_first_of(" (")), "float");
}

std::string cast_as_char_like(std::string_view expression, std::string_view pattern) {
  return fmt::format("CAST({} AS CHAR) LIKE {}", expression, pattern);
}

std::string x_quoted_binary_literal(std::string_view hex) { return fmt::format("X'{}'", hex); }

std::string empty_values_row_insert(std::string_view table) {
  return fmt::format("INSERT INTO {} () VALUES ()", table);
}

std::string cast_binary_order_expr(std::string_view expression, std::string_view type) {
  if (is_text_type_name(type)) return fmt::format("CAST({} AS BINARY)", expression);
  return std::string(expression);
}

}  // namespace zv::core
