#pragma once

// Advice on the cost of a CQL SELECT: does it name whole partitions, scan, or
// filter with ALLOW FILTERING.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/lexer.h"

namespace zv::core {

enum class AdviceLevel : std::uint8_t { good = 0, info = 1, caution = 2 };

/// "good", "info" or "caution".
std::string_view advice_level_name(AdviceLevel level);

/// The table a SELECT reads: its keyspace (the database of an object
/// reference) and its name.
struct CqlTable {
  std::string keyspace;
  std::string table;
  bool operator==(const CqlTable&) const = default;
};

/// The advice sentence and its level. The caller adds the table and the key
/// columns it looked up to form the query-analysis answer.
struct CqlAdvice {
  AdviceLevel level = AdviceLevel::caution;
  std::string message;
  bool operator==(const CqlAdvice&) const = default;
};

enum class CqlOperatorClass : std::uint8_t { equal = 0, in = 1, other = 2 };

/// One condition of a WHERE clause, by column.
struct CqlCondition {
  std::string column;
  CqlOperatorClass op = CqlOperatorClass::other;
  bool operator==(const CqlCondition&) const = default;
};

/// The name a token stands for: a word lower-cased, a quoted identifier
/// unquoted ("" -> "), nothing for other tokens or a lone quote.
std::optional<std::string> token_lowercase(std::string_view text, const Token& token);

/// The table of a CQL SELECT, with the current keyspace when the statement
/// names none. Nullopt when the statement is no SELECT, names no readable
/// table, or no keyspace is known; that is not an error.
std::optional<CqlTable> cql_select_table(std::string_view statement, std::string_view current_keyspace);

/// The advice for a SELECT given the partition key column names of its table
/// in key order. `has_key_columns` false (the table has no key columns at all)
/// or a statement that is no SELECT gives nullopt.
std::optional<CqlAdvice> cql_query_advice(std::string_view statement, std::span<const std::string> partition_keys,
                                          bool has_key_columns);

/// Appends the entries of one condition (its significant tokens) and empties it.
void cql_condition_operators(std::string_view text, std::vector<Token>& condition,
                             std::vector<CqlCondition>& entries);

/// Every name has a first entry whose class is equal or in.
bool all_key_columns(std::span<const std::string> names, std::span<const CqlCondition> entries);

}  // namespace zv::core
