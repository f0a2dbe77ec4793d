#pragma once

// The WHERE clause of the grid's reads: the user's free filter (held to one
// expression), exact matches, column searches and the grid's conditions, with
// every value bound or written as the dialect's literal and every name quoted.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core {

inline constexpr std::size_t kMaxFilterBytes = 8000;
inline constexpr std::size_t kMaxSearchChars = 1000;
inline constexpr std::size_t kMaxConditionValueChars = 1000;
inline constexpr std::size_t kMaxFilterConditions = 100;
inline constexpr std::size_t kMaxInValues = 100;

/// The values of one statement under construction. Bound mode appends each
/// value and writes its placeholder (numbered from 1 in binding order); inline
/// mode writes the dialect's literal and binds nothing.
class ValueBinder {
 public:
  ValueBinder(const SqlDialect& dialect, bool inline_values)
      : dialect_(&dialect), inline_(inline_values) {}

  /// The value for a column of `type`: a literal or NULL inline, else a typed
  /// placeholder of the value's new position (a null value binds a NULL).
  std::string bind_value(const std::optional<std::string>& value, std::string_view type);

  const SqlDialect& dialect() const { return *dialect_; }
  bool is_inline() const { return inline_; }
  const Params& values() const { return values_; }
  Params take_values() { return std::move(values_); }

 private:
  const SqlDialect* dialect_;
  bool inline_;
  Params values_;
};

/// The literal of `value` for a column of `type` in a statement shown or run
/// with its values inline: the dialect's typed literal where it has one for the
/// type, else its string literal.
std::string inline_value_literal(const SqlDialect& dialect, std::string_view value,
                                 std::string_view type);

/// Each `\`, `%` and `_` preceded by a backslash (backslashes first).
std::string escape_like_pattern(std::string_view text);

/// The first column named exactly `name`; "Unknown column `{}`." otherwise.
Result<const ColumnInfo*> lookup_column(const TableStructure& table, std::string_view name);

/// The trimmed free filter, nullopt when absent or blank. Refuses what could
/// make it more than one expression: `;`, line comments, unbalanced
/// parentheses, quotes or block comments that do not close, (mysql flavour)
/// executable comments, and (mysql, postgres and vertica flavours) a text
/// whose strings would end elsewhere under the server's other backslash
/// setting. The text is the user's own SQL otherwise.
Result<std::optional<std::string>> validate_filter(const SqlDialect& dialect,
                                                   const std::optional<std::string>& filter);

/// A text-match condition on the quoted column `q`: the dialect's pattern of
/// `value` bound as text (or its literal), inside the dialect's operator. An
/// engine without an operator for `match` is refused with kind unsupported.
Result<std::string> contains_expression(ValueBinder& binder, std::string_view q, TextMatch match,
                                        std::string_view value);

/// One grid condition; its values continue the binder's numbering.
Result<std::string> filter_condition_sql(ValueBinder& binder, const TableStructure& table,
                                         const FilterCondition& condition);

/// Empty, or " WHERE " and the parts in order: free text, matches, searches,
/// then the conditions as one group. The first refusal ends the build.
Result<std::string> filter_where_clause(ValueBinder& binder, const TableStructure& table,
                                        const RowFilter& filter);

/// Unicode code points of UTF-8 text (a stray byte counts as one).
std::size_t utf8_char_count(std::string_view text);

}  // namespace zv::core
