#pragma once

// Catalog and information queries read as text rows.

#include <duckdb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/document.h"
#include "core/result.h"

namespace zv::engines::duckdb {

/// A value bound to a catalog query: text as VARCHAR, a number as BIGINT.
using TextParam = std::variant<std::string, std::int64_t>;

/// Every row of `sql` on `c` (which the caller uses alone meanwhile). Only
/// VARCHAR values and ENUM labels are read; NULL and every other type give
/// none, so a query casts what it needs to VARCHAR. A parameter count other
/// than the statement's placeholders runs nothing (`server`).
core::Result<std::vector<core::TextRow>> query_text_rows(duckdb_connection c, std::string_view sql,
                                                        std::span<const TextParam> params = {});

/// The first row of `query_text_rows` (the whole result is read); none
/// without rows.
core::Result<std::optional<core::TextRow>> query_first_text_row(
    duckdb_connection c, std::string_view sql, std::span<const TextParam> params = {});

}  // namespace zv::engines::duckdb
