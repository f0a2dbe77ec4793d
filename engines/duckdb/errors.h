#pragma once

// DuckDB failures as the one Error of the program.

#include <string_view>

#include "core/error.h"

namespace zv::engines::duckdb {

inline constexpr std::string_view kFileAction =
    "Check that the file exists and that no other program holds a write lock on it.";

/// The Error of a DuckDB message ("Class Error: description"). The class before
/// the first colon (the whole text without one), trimmed and compared exactly,
/// picks the kind and the advice in `action`; the message is the whole text,
/// masked. Never fails: an unknown class is `server` without advice.
core::Error map_duckdb_error(std::string_view text);

}  // namespace zv::engines::duckdb
