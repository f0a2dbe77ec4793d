#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/document.h"
#include "core/result.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// A positional bind of a dictionary query: national text or a NUMBER.
using TextBind = std::variant<std::string, std::int64_t>;

/// Runs a dictionary or monitor statement (unchanged, `binds` to ":1", ":2",
/// ... by position) and answers every row as text: NULL absent, binaries as
/// bare lower-case hex, everything else as its cell's display text. Values
/// are read whole. Any failure answers the mapped error (no secret) and no rows.
core::Result<std::vector<core::TextRow>> query_text_rows(Connection& conn, std::string_view sql,
                                                         const std::vector<TextBind>& binds);
/// The first row of the same, or nullopt when there is none (not an error).
core::Result<std::optional<core::TextRow>> query_first_text_row(Connection& conn,
                                                                std::string_view sql,
                                                                const std::vector<TextBind>& binds);

}  // namespace zv::engines::oracle
