#pragma once

// Binary-format result values of the PostgreSQL protocol as cells, the column
// metadata of a result, and the text forms PostgreSQL itself prints. Pure
// functions over bytes: no libpq here, so every rule is testable on fixtures.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"
#include "core/text_rows.h"

namespace zv::engines::postgres {

/// What the server's catalog says a type is (pg_type.typtype and friends).
enum class PgTypeKind : std::uint8_t { simple, enumeration, array, domain, range, composite, pseudo };

/// One column type. `member` is the element type of an array and the base type
/// of a domain; null otherwise. Immutable once built and shared freely.
struct PgType {
  std::uint32_t oid = 0;
  std::string name;
  PgTypeKind kind = PgTypeKind::simple;
  std::shared_ptr<const PgType> member;
};

/// The type of a built-in OID that needs no catalog lookup, or null.
std::shared_ptr<const PgType> builtin_pg_type(std::uint32_t oid);

/// Limits of one conversion; nullopt means no limit.
struct PgCellLimits {
  std::optional<std::size_t> text;
  std::optional<std::size_t> binary_head;
};

inline constexpr PgCellLimits kPgPageLimits{core::kPageTextLimit, core::kPageBinaryHead};
inline constexpr PgCellLimits kPgNoLimits{};

/// One value of `type` in the binary format as a cell; nullopt when the bytes
/// cannot be read as that type (the caller makes it an unsupported cell).
std::optional<core::Cell> pg_value_to_cell(const PgType& type, std::span<const std::uint8_t> raw,
                                           const PgCellLimits& limits);

/// A whole column value: a null cell for SQL NULL, an unsupported cell naming
/// the type when the value cannot be read. Never fails.
core::Cell pg_column_cell(const PgType& type, const std::uint8_t* raw, std::size_t len, bool is_null,
                          const PgCellLimits& limits);

/// Appends the compact JSON of `pg_column_cell(type, raw, len, is_null,
/// limits)` to `out`, byte for byte, and returns what `approx_json_bytes`
/// gives for that cell. The common types are written without making the
/// cell. Never fails.
std::size_t append_pg_cell_json(std::string& out, const PgType& type, const std::uint8_t* raw,
                                std::size_t len, bool is_null, const PgCellLimits& limits);

/// Appends what `pg_column_cell(type, raw, len, false, kPgNoLimits).to_text()`
/// gives for a value that is not NULL, byte for byte; the common types are
/// written without making the cell. Never fails.
void append_pg_cell_text(std::string& out, const PgType& type, const std::uint8_t* raw,
                         std::size_t len);
/// The same, answering the `core::field_kind` of that cell; an unsupported
/// cell, which its text does not give back, is also put in `unsupported`.
std::uint8_t append_pg_cell_text(std::string& out, const PgType& type, const std::uint8_t* raw,
                                 std::size_t len, std::optional<core::Cell>& unsupported);

/// "int4", "text[]", the name of an enum or domain.
std::string pg_type_name(const PgType& type);
/// name, pg_type_name, numeric (int2, int4, int8, oid, float4, float8, money,
/// numeric; not domains over them).
core::ColumnMeta pg_column_meta(std::string name, const PgType& type);

/// True for the thirty built-in types the conversion reads itself; false for
/// every other OID (0, arrays, enums and domains included).
bool pg_type_decoded_natively(std::uint32_t oid);

// Text forms, exposed for tests and the catalog readers.
std::string pg_float_text(double value);
std::string pg_money_text(std::int64_t cents);
std::optional<std::string> pg_numeric_text(std::span<const std::uint8_t> raw);
std::optional<std::string> pg_date_text(std::int32_t days);
std::optional<std::string> pg_time_text(std::int64_t micros);
std::string pg_fraction_text(std::int64_t micros);
std::optional<std::string> pg_timestamp_text(std::int64_t micros, bool zoned);
std::optional<std::string> pg_timetz_text(std::span<const std::uint8_t> raw);
std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months);
std::optional<std::string> pg_inet_text(std::span<const std::uint8_t> raw, bool cidr);
std::string pg_uuid_text(std::span<const std::uint8_t, 16> raw);
std::optional<std::string> pg_array_text(const PgType& element, std::span<const std::uint8_t> raw);
/// The bytes as text when they are valid UTF-8 and printable; nullopt otherwise.
std::optional<std::string> printable_raw_text(std::span<const std::uint8_t> raw);

}  // namespace zv::engines::postgres
