#pragma once

// The three forms a reply is shown in: console text, grid (columns and rows
// of cells) and JSON. Pure functions over the reply value; they never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"
#include "engines/redis/reply.h"

namespace zv::engines::redis {

/// No limit on a cell's text or binary head.
inline constexpr std::optional<std::size_t> kNoLimit = std::nullopt;

/// "ERR message", or the code alone when the error has no message.
std::string server_error_text(const Reply& error);
/// "inf", "-inf", "NaN", else the shortest decimal that reads back, without
/// exponent ("3", "2.5", "0.0000001").
std::string double_text(double d);
/// `bytes` as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The console text of a reply; every line ends with a line feed. `prefix`
/// indents the continuation lines of aggregates.
std::string render_reply_text(const Reply& reply, std::string_view prefix = {});
/// The reply as one cell; aggregates become compact JSON text.
core::Cell reply_cell(const Reply& reply, std::optional<std::size_t> text_limit,
                      std::optional<std::size_t> binary_head);
/// The JSON text of a reply (compact).
std::string reply_json(const Reply& reply);

struct Grid {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
};
/// The grid of a reply to `args` (the command sent, its name first): maps
/// and pair-shaped replies (HGETALL, CONFIG GET, WITHSCORES) as field/value,
/// nested arrays as numbered columns, other lists as #/value, a scalar as
/// one "reply" cell.
Grid reply_grid(const std::vector<std::string>& args, const Reply& reply,
                std::optional<std::size_t> text_limit, std::optional<std::size_t> binary_head);
/// A column named by the decimal text of `n`.
core::ColumnMeta numbered_column(std::size_t n);

}  // namespace zv::engines::redis
