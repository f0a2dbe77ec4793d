#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/adapter.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// The part of an editor text that is sent to the server: without trailing
/// white space, a final "/" line and a final ";" that ends a plain SQL
/// statement (PL/SQL keeps it). Pure; linear in the text.
std::string_view prepare_statement_text(std::string_view text);

/// The number of a placeholder name ("1", "+2"); nullopt for any other name
/// (NAME, -1, a lone "+", an overflow).
std::optional<std::uint64_t> placeholder_number(std::string_view name);

/// Rows per fetch call for an interactive query of `requested_rows` whose row
/// is `width` bytes on the server; `whole` marks rows without a fixed width
/// (LONG, LOB, object, XMLTYPE, BFILE, JSON columns). Near 4 MiB per call,
/// between 100 and 1000 rows and never above the request.
std::uint32_t fetch_rows_for_width(std::int64_t width, bool whole, std::uint32_t requested_rows);

/// The block that asks the server how wide a statement's row is.
extern const std::string_view kRowWidthBlock;

/// Prepares `sql` (sent unchanged) on `conn` with a fetch array sized for
/// the caller and binds `params` to its numbered placeholders (":1" to the
/// first, each distinct name once; ":0", ":name" and numbers past the
/// parameters stay unbound). Nothing runs yet except, for an interactive
/// query of more than 100 rows, the server's row-width block, whose failure
/// only falls back to 100 rows per fetch. Answers the driver's error of
/// either preparation or of a bind.
DbResult<std::unique_ptr<Statement>> prepare_and_bind(Connection& conn, std::string_view sql,
                                                      const core::Params& params, bool interactive,
                                                      std::uint32_t requested_rows);

}  // namespace zv::engines::oracle
