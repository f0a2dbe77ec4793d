#pragma once

// The words of a dialect for the operations whose shape every dialect shares,
// and the dialect base that writes them. A dialect declares its words in one
// table and overrides only what has a shape of its own. Not part of the
// library's interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dialect/dialect.h"

namespace zv::core {

/// The part written before a table's name.
enum class NameContainer : std::uint8_t { none, schema, database };

/// Each default is SqlDialect's own, so a table names only where it differs.
/// The patterns are {fmt} patterns.
struct DialectWords {
  SqlFlavor flavor = SqlFlavor::postgres;
  /// "{}": the expression read as text.
  std::string_view text_cast = "{}";
  /// "{0}": the expression, "{1}": the pattern expression.
  std::string_view contains_filter = "{0}";
  /// "{}": the position, from 1.
  std::string_view placeholder = "?";
  /// "{}": the hexadecimal digits, already checked.
  std::string_view binary_literal = "X'{}'";
  std::string_view begin_sql = "BEGIN";
  std::string_view commit_sql = "COMMIT";
  std::string_view rollback_sql = "ROLLBACK";
  std::optional<std::string_view> identity_clause = std::nullopt;
  std::string_view true_literal = "TRUE";
  std::string_view false_literal = "FALSE";
  std::size_t max_bind_params = 65535;
  std::size_t max_insert_rows = kNoInsertRowLimit;
  NameContainer container = NameContainer::none;
  /// Table names carry the database as a third part (`three_part_table`).
  bool three_part_names = false;
  bool error_aborts_transaction = false;
  /// The text-match operators take the text itself rather than a LIKE
  /// pattern; a match without a pattern below has no operator.
  bool plain_text_match = false;
  /// With `plain_text_match`: "{0}" the expression, "{1}" the pattern.
  std::optional<std::string_view> starts_with_filter = std::nullopt;
  std::optional<std::string_view> ends_with_filter = std::nullopt;
};

class WordedDialect : public SqlDialect {
 public:
  explicit WordedDialect(const DialectWords& words) : words_(words) {}

  SqlFlavor flavor() const override;
  std::string_view boolean_literal(bool value) const override;
  std::string text_cast(std::string_view expression) const override;
  std::string contains_filter(std::string_view expression, std::string_view pattern) const override;
  std::string text_match_pattern(TextMatch match, std::string_view value) const override;
  std::optional<std::string> text_match_filter(TextMatch match, std::string_view expression,
                                               std::string_view pattern) const override;
  std::string placeholder(std::size_t position) const override;
  std::string_view begin_sql() const override;
  std::string_view commit_sql() const override;
  std::string_view rollback_sql() const override;
  std::optional<std::string_view> identity_clause() const override;
  bool error_aborts_transaction() const override;
  std::size_t max_bind_params() const override;
  std::size_t max_insert_rows() const override;
  std::optional<std::string> container_name(const ObjectRef& object) const override;
  std::string qualified_table(const ObjectRef& object) const override;
  bool three_part_names() const override;

 protected:
  std::string write_binary_literal(std::string_view hex) const override;

 private:
  DialectWords words_;
};

/// The statement as it stands: for languages without a paging clause.
std::string unpaged(std::string_view statement);

}  // namespace zv::core
