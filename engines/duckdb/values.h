#pragma once

// DuckDB results as grid cells and columns. Chunks are read straight from
// DuckDB's vectors; names and texts follow how DuckDB's own Arrow export types
// each column (every DECIMAL and HUGEINT is a 128-bit decimal, UUID and JSON
// are text, BIGNUM is binary, ARRAY is a list), except where that export loses
// the value: UHUGEINT is an unsigned number, BIT its bit string, TIMETZ keeps its
// offset, and infinite dates and timestamps read `infinity` and `-infinity`.

#include <duckdb.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/cell.h"
#include "core/query_result.h"

namespace zv::engines::duckdb {

__extension__ using Int128 = __int128;

/// How the values of one column (or of a nested element) are read and shown,
/// fixed once from its logical type.
struct ValueType {
  duckdb_type id = DUCKDB_TYPE_INVALID;
  /// The name shown for the column (`duckdb_type_name`).
  std::string name;
  bool numeric = false;
  /// DECIMAL: the scale and the integer type that stores the values.
  std::uint8_t scale = 0;
  /// DECIMAL: the storage integer; ENUM: the index integer.
  duckdb_type storage = DUCKDB_TYPE_INVALID;
  /// ENUM: the dictionary; STRUCT: field names; UNION: member names.
  std::vector<std::string> labels;
  /// LIST, ARRAY: the element; STRUCT: the fields; MAP: key, value; UNION: the members.
  std::vector<ValueType> children;
  /// ARRAY: the fixed element count.
  std::uint64_t array_size = 0;
};

/// The description of a logical type (borrowed, not destroyed).
ValueType describe_type(duckdb_logical_type type);

/// The name shown for a column of this type: DuckDB's SQL name for scalars,
/// "DECIMAL(p,s)" for decimals (HUGEINT is DECIMAL(38,0)), "VARCHAR" for UUID
/// and JSON, "BLOB" for BIGNUM, "LIST" for LIST and ARRAY, "STRUCT", "MAP",
/// "UNION", "ENUM", and "TIME WITH TIME ZONE" for TIMETZ.
std::string duckdb_type_name(duckdb_logical_type type);

/// One ValueType per column of a result, in column order.
std::vector<ValueType> result_types(duckdb_result* result);
/// One ColumnMeta per column: the name, the type name and the numeric flag
/// (integers, floats and decimals).
std::vector<core::ColumnMeta> result_columns(duckdb_result* result,
                                             std::span<const ValueType> types);

/// Appends one row per row of `chunk` to `rows`, one cell per column. Text
/// (and the text form of nested values) is cut to `limits.text` bytes on a
/// character boundary and marked truncated; binary cells keep their length and
/// the hex of the first `limits.binary_head` bytes. Never fails: a value that
/// cannot be shown becomes "ERROR: ..." text (null in zoned columns).
void chunk_to_cells(duckdb_data_chunk chunk, std::span<const ValueType> types,
                    const core::CellLimits& limits, std::vector<core::Row>& rows);

/// Rows written as their JSON arrays into one text, as a page holds them:
/// `text` starts with whatever its owner put there, then the rows follow
/// with commas between.
struct JsonRows {
  std::string text;
  /// One past the `]` of each row, and the `approx_json_bytes` of its cells.
  std::vector<std::size_t> ends;
  std::vector<std::size_t> bytes;

  std::size_t size() const { return ends.size(); }
};

/// `chunk_to_cells` written as JSON text at the end of `rows`, the bytes
/// `write_row` gives for those cells: numbers, times and texts skip the cell.
void chunk_to_json_rows(duckdb_data_chunk chunk, std::span<const ValueType> types,
                        const core::CellLimits& limits, JsonRows& rows);

/// The decimal text of `value` at `scale`: a dot and exactly `scale` digits
/// when the scale is positive, else the value times 10^-scale without a dot.
std::string format_decimal128(Int128 value, std::int8_t scale);

}  // namespace zv::engines::duckdb
