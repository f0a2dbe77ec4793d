#pragma once

// Planning a data compare: which source column pairs with which target column,
// which columns form the key, and what each pair's types allow. Pure: the same
// structures, dialects and options always give the same plan.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/data_compare/records.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::core {
class SqlDialect;
}

namespace zv::core::data_compare {

/// The most differing rows a compare may be asked to keep.
inline constexpr std::uint32_t kMaxExamplesLimit = 10'000;
inline constexpr std::uint32_t kDefaultMaxExamples = 1000;

/// What planning and the value rules read of the compare options; the row
/// filter stays with the caller, which builds the reads.
struct CompareOptions {
  /// Source column names in key order; empty: the source's own key.
  std::vector<std::string> key_columns;
  /// Source column names compared besides the key; empty: every paired column.
  std::vector<std::string> columns;
  bool ignore_whitespace = false;
  bool ignore_case = false;
  std::uint32_t max_examples = kDefaultMaxExamples;
  double float_tolerance = 0;
  bool operator==(const CompareOptions&) const = default;
};

/// `invalid_input` "Keep at most 10000 differing rows." when `max_examples` is
/// above 10000, else "The tolerance must be zero or a positive number." for a
/// NaN, infinite or negative tolerance (negative zero passes). The run checks
/// this before opening anything; planning alone does not.
Status validate_compare_options(const CompareOptions& options);


/// The columns a compare reads: the compared plan columns, key first.
std::vector<const ComparePlanColumn*> compared_columns(const ComparePlan& plan);
/// The number of key columns of the plan.
std::size_t key_count(const ComparePlan& plan);

/// The kind of values a declared type holds ("integer", "text", "timestamp",
/// ...; an unknown base type is its own class). ASCII-case-insensitive.
std::string column_type_class(std::string_view declared_type);

/// The target column of that name: an exact match first, else the first that
/// matches under ASCII case folding; nullptr when none.
const ColumnInfo* find_column_by_name(const TableStructure& target, std::string_view source_name);

/// One plan column of a pair.
ComparePlanColumn plan_compare_column(const CompareOptions& options, const ColumnInfo& source,
                                      const ColumnInfo& target, bool is_key);

/// A side's object: database and schema as given, the table name trimmed of
/// white space, kind table.
ObjectRef compare_side_object(std::string_view database, const std::optional<std::string>& schema,
                              std::string_view table);

/// `unsupported` "Data compare works on tables of SQL databases." for a
/// session with a document or key store or a flavor without SQL tables.
Status check_compare_engine(Session& session);

/// Pairs the columns and chooses and checks the key. `invalid_input` with the
/// message of the first check that fails; nothing is kept on failure.
Result<ComparePlan> build_compare_plan(const TableStructure& source,
                                       const SqlDialect& source_dialect,
                                       const TableStructure& target,
                                       const SqlDialect& target_dialect,
                                       const CompareOptions& options);

/// Refuses, before any row is read, a key column whose two types are of
/// different classes unless both lie in {integer, number, bool}: its values
/// would sort and match differently on each side, so every row would come out
/// one-sided. `invalid_input` "Key column `{}` has a different kind of type on
/// each side ({} and {}). Choose key columns of matching types." The plan
/// itself only marks such pairs with `type_mismatch`.
Status check_key_type_classes(const ComparePlan& plan);

}  // namespace zv::core::data_compare
