/*
 * Answers SqlDialect's questions from one DialectWords table: fixed words are returned as they
 * stand, and patterns are filled in by {fmt} on each call. Text matching and table names fall back
 * to the SqlDialect base unless the table asks for something else. The table is copied at
 * construction, but its string_view words still point at the declared text, which must outlive the
 * dialect.
 */
#include "core/dialect/worded_dialect.h"

#include <fmt/format.h>

#include "core/adapter.h"

namespace zv::core {
namespace {

// Schema and name when the schema is non-empty, else the name; the database in
// front when the reference has a schema (even an empty one) and a database.
std::string three_part_table(const SqlDialect& d, const ObjectRef& o) {
  std::string out;
  if (o.schema && !o.database.empty()) out = d.quote_identifier(o.database) + ".";
  if (o.schema && !o.schema->empty()) out += d.quote_identifier(*o.schema) + ".";
  out += d.quote_identifier(o.name);
  return out;
}

}  // namespace

SqlFlavor WordedDialect::flavor() const { return words_.flavor; }

std::string_view WordedDialect::boolean_literal(bool value) const {
  return value ? words_.true_literal : words_.false_literal;
}

std::string WordedDialect::text_cast(std::string_view expression) const {
  // The pattern is known only at run time, so the compiler cannot check it; a malformed one makes
  // {fmt} throw here.
  return fmt::format(fmt::runtime(words_.text_cast), expression);
}

std::string WordedDialect::contains_filter(std::string_view expression,
                                           std::string_view pattern) const {
  return fmt::format(fmt::runtime(words_.contains_filter), expression, pattern);
}

std::string WordedDialect::text_match_pattern(TextMatch match, std::string_view value) const {
  // The same flag steers text_match_filter, so the value and its operator agree on whether the
  // text is a LIKE pattern.
  if (words_.plain_text_match) return std::string(value);
  return SqlDialect::text_match_pattern(match, value);
}

std::optional<std::string> WordedDialect::text_match_filter(TextMatch match,
                                                            std::string_view expression,
                                                            std::string_view pattern) const {
  if (!words_.plain_text_match || match == TextMatch::contains) {
    return SqlDialect::text_match_filter(match, expression, pattern);
  }
  // Contains has already left above, so whatever is not starts_with takes the ends_with pattern.
  const auto& words =
      match == TextMatch::starts_with ? words_.starts_with_filter : words_.ends_with_filter;
  if (!words) return std::nullopt;
  return fmt::format(fmt::runtime(*words), expression, pattern);
}

std::string WordedDialect::placeholder(std::size_t position) const {
  // {fmt} ignores an argument without a field, so the default "?" drops the position, while ":{}"
  // would give :3 for position 3.
  return fmt::format(fmt::runtime(words_.placeholder), position);
}

std::string_view WordedDialect::begin_sql() const { return words_.begin_sql; }
std::string_view WordedDialect::commit_sql() const { return words_.commit_sql; }
std::string_view WordedDialect::rollback_sql() const { return words_.rollback_sql; }
std::optional<std::string_view> WordedDialect::identity_clause() const {
  return words_.identity_clause;
}
bool WordedDialect::error_aborts_transaction() const { return words_.error_aborts_transaction; }
std::size_t WordedDialect::max_bind_params() const { return words_.max_bind_params; }
std::size_t WordedDialect::max_insert_rows() const { return words_.max_insert_rows; }

std::optional<std::string> WordedDialect::container_name(const ObjectRef& o) const {
  // An empty schema or database gives nullopt rather than an empty name, so callers need only one
  // test.
  switch (words_.container) {
    case NameContainer::schema:
      if (o.schema && !o.schema->empty()) return *o.schema;
      return std::nullopt;
    case NameContainer::database:
      if (!o.database.empty()) return o.database;
      return std::nullopt;
    case NameContainer::none:
      break;
  }
  return std::nullopt;
}

std::string WordedDialect::qualified_table(const ObjectRef& o) const {
  if (words_.three_part_names) return three_part_table(*this, o);
  return SqlDialect::qualified_table(o);
}

bool WordedDialect::three_part_names() const { return words_.three_part_names; }

std::string WordedDialect::write_binary_literal(std::string_view hex) const {
  // The digits go in unchanged: with the default pattern, 0aff becomes X'0aff'.
  return fmt::format(fmt::runtime(words_.binary_literal), hex);
}

std::string unpaged(std::string_view statement) { return std::string(statement); }

}  // namespace zv::core
