#pragma once

// The value rules of a data compare: when two cells of possibly different
// engines hold the same value, the canonical texts behind that, and the total
// order of row keys that both sides' reads must follow. Pure; never fail.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cell.h"
#include "core/text_rows.h"

namespace zv::core::data_compare {

/// The options the value equality reads.
struct ValueOptions {
  /// 0: only canonical equality counts for numbers.
  double float_tolerance = 0;
  bool ignore_whitespace = false;
  bool ignore_case = false;
};

/// With ignore_whitespace: runs of Unicode white space become one space and
/// the ends are trimmed. With ignore_case: full Unicode lower-casing (a final
/// capital sigma becomes the final sigma). Neither: unchanged.
std::string normalize_text_for_compare(std::string_view text, bool ignore_whitespace,
                                       bool ignore_case);
/// Bytes compared, after `normalize_text_for_compare` when a flag is set.
bool texts_equal(bool ignore_whitespace, bool ignore_case, std::string_view a, std::string_view b);

/// The decimal form in which equal numbers written differently agree
/// ("+007.500" -> "7.5", "-0" -> "0", "1e2" -> "100"); nullopt for a text that
/// is not a number (empty, "12,5", "NaN", "inf"). Exponent forms keep double
/// precision; plain decimals keep every digit.
std::optional<std::string> canonical_number_text(std::string_view text);

/// A date-time as the compare writes it.
struct CompareDateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t nanosecond = 0;
};
/// "%Y-%m-%d %H:%M:%S", then "." and the nanoseconds without trailing zeros
/// when they are not zero.
std::string format_compare_timestamp(const CompareDateTime& t);

/// The text through which dates and times compare: a zoned date-time as its
/// UTC instant, an unzoned one, a date, a time, each written one way; anything
/// else trimmed.
std::string canonical_temporal_text(std::string_view text);

/// A zoned date-time (RFC 3339, or "date time[.f]offset") as its UTC instant
/// in `format_compare_timestamp` form; nullopt when the text is neither.
std::optional<std::string> zoned_timestamp_utc(std::string_view text);

/// The truth value a cell stands for: bool, the numbers 1 and 0, and the
/// usual words ("yes", "off", "t", ...); nullopt for anything else.
std::optional<bool> cell_as_bool(const Cell& cell);

/// Whether a source and a target cell hold the same value (null only equals
/// null; truth values, dates, JSON documents, binary heads and numbers by
/// their meaning; everything else by display text under the options).
bool cells_equal(const ValueOptions& options, const Cell& source, const Cell& target);

/// Numeric order of two unsigned canonical decimal texts.
std::strong_ordering compare_decimal_text(std::string_view a, std::string_view b);

/// One key column's value in key order: Null < Number < Text.
struct KeyValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  /// A canonical decimal text, maybe with a leading "-".
  struct Number {
    std::string value;
    bool operator==(const Number&) const = default;
  };
  /// Ordered byte for byte.
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  std::variant<Null, Number, Text> v;
  bool operator==(const KeyValue&) const = default;
};
using RowKey = std::vector<KeyValue>;

/// The key value of a key cell: numbers canonical (a non-number as text),
/// bools as 1 and 0, dates canonical, binary by head, the rest by display text.
KeyValue key_value_of(const Cell& cell);
std::strong_ordering compare_key_values(const KeyValue& a, const KeyValue& b);
/// Element by element; a shorter key that agrees so far is smaller.
std::strong_ordering compare_keys(std::span<const KeyValue> a, std::span<const KeyValue> b);
/// The order `compare_keys` gives the key values of two rows' first
/// `key_count` cells; cells already in key form (nulls, texts, canonical
/// numbers) are compared as they are, without building their key values.
std::strong_ordering compare_key_cells(std::span<const Cell> a, std::span<const Cell> b,
                                       std::size_t key_count);

/// The same order for two keys read as text with their kinds: the
/// `key_count` fields from `a_first` in `a` against those from `b_first` in
/// `b`, as `compare_key_cells` orders the cells `TextRows::cell` gives for
/// them. Nulls, texts and canonical numbers are compared as they are.
std::strong_ordering compare_key_texts(const TextRows& a, std::size_t a_first, const TextRows& b,
                                       std::size_t b_first, std::size_t key_count);

/// "('7', 'x')" of a row's first `key_count` cells; "(NULL)" for a null key.
/// Quotes inside are not escaped: the text is for messages only.
std::string compare_key_text(std::span<const Cell> cells, std::size_t key_count);

}  // namespace zv::core::data_compare
