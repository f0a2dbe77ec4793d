#pragma once

// BigQuery's JSON values as cells, its schema fields as column texts, nested
// STRUCT and ARRAY values as plain JSON, TIMESTAMP texts, and the typed query
// parameters of bound texts. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"

namespace zv::engines::bigquery {

/// One field of a result or table schema, as BigQuery describes it.
struct Field {
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> mode;
  std::vector<Field> fields;
  std::optional<std::string> description;
  std::optional<std::string> default_value_expression;
  /// Decimal texts as received, never parsed.
  std::optional<std::string> max_length;
  std::optional<std::string> precision;
  std::optional<std::string> scale;
  std::optional<std::string> range_element_type;
};

/// A `Field` given as an object or as an array of its members' values in
/// declaration order; nullopt when a member has another JSON type (a `fields`
/// of null included) or `name` is missing.
std::optional<Field> read_field(const core::json::Value& value);
/// The fields of a `schema` object (absent `fields`: none); nullopt as `read_field`.
std::optional<std::vector<Field>> read_schema(const core::json::Value& schema);

/// The field's type with the legacy names mapped (INTEGER is INT64, RECORD is
/// STRUCT, ...); absent is STRING. Other names, lower case included, stay.
std::string normalized_type_name(const Field& field);
bool is_repeated(const Field& field);
/// True for a field that is not repeated and holds INT64, FLOAT64, NUMERIC or BIGNUMERIC.
bool is_numeric_field(const Field& field);
/// The column's type text: "NUMERIC(10, 2)", "ARRAY<STRING(5)>", "STRUCT<a INT64>".
std::string field_type_text(const Field& field);
std::vector<core::ColumnMeta> field_columns(const std::vector<Field>& fields);

/// The cell of one value; nested values become JSON text. Never fails: what
/// cannot be read becomes an unsupported cell with the text received.
core::Cell value_to_cell(const Field& field, const core::json::Value& value,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_limit);
/// A nested value (`f`/`v` form) as plain JSON.
core::json::Value value_to_json(const Field& field, const core::json::Value& value);

/// Microseconds since the epoch of a TIMESTAMP text: an integer count, or
/// seconds in decimal or exponent notation, read exactly (digits past the
/// microsecond dropped). Nullopt when it is neither.
std::optional<std::int64_t> parse_timestamp_micros(std::string_view text);
/// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00"; nullopt outside the years 0 to 9999.
std::optional<std::string> format_timestamp_micros(std::int64_t micros);

/// BOOL, INT64, NUMERIC or STRING for a bound text.
std::string_view infer_parameter_type(std::string_view text);
core::json::Value query_parameter(const std::optional<std::string>& name,
                                  const std::optional<std::string>& text, bool infer);

struct QueryParameters {
  std::vector<core::json::Value> parameters;
  bool named = true;
};
/// The parameters of a statement: named when it has `@name` placeholders, else
/// positional. Fails only when names and values do not pair.
core::Result<QueryParameters> query_parameters(
    std::string_view sql, const std::vector<std::optional<std::string>>& values, bool infer);

/// `statistics.query.numDmlAffectedRows` as a count, when it is one.
std::optional<std::uint64_t> dml_affected_rows(const core::json::Value& statistics);

}  // namespace zv::engines::bigquery
