#pragma once

// Vertica result columns and text-format values into `ColumnMeta` and `Cell`.
// Pure functions; none fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"
#include "engines/vertica/protocol.h"

namespace zv::engines::vertica {

/// The cut the editor grid gets: 256 KiB of text, a 32-byte binary head.
inline constexpr std::size_t kGridTextLimit = 262'144;
inline constexpr std::size_t kGridBinaryHead = 32;

/// The pooled name when present (even empty), else the name of the OID;
/// "unknown" for OIDs without one.
std::string vertica_type_name(const Column& column);
std::vector<core::ColumnMeta> column_metas(const std::vector<Column>& columns);
core::Cell value_cell(const Column& column, const Value& value, std::size_t text_limit,
                      std::size_t head_limit);
/// One cell per pair; the shorter of the two lists decides the length.
std::vector<core::Cell> row_cells(const std::vector<Column>& columns,
                                  const std::vector<Value>& values, std::size_t text_limit,
                                  std::size_t head_limit);
/// "2024-03-01 10:20:30.5+01" -> "2024-03-01T10:20:30.5+01:00"; texts of
/// another shape come back unchanged.
std::string zoned_timestamp_text(std::string_view text);
/// The server's binary escape text (\\ and \ooo) into bytes.
Bytes decode_binary_escapes(std::span<const std::uint8_t> text);

}  // namespace zv::engines::vertica
