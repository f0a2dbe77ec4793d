#pragma once

// The editor's Format action: a token re-flow that changes only white space
// and the case of known keywords, never what a statement means.

#include <string>
#include <string_view>

#include "core/engine.h"

namespace zv::core {

/// Lays `text` out one clause per line, AND/OR indented, sub-queries indented
/// by depth, known keywords upper-cased, statements separated by a blank line,
/// ending with one line break. Tokens that touch in the input stay touching,
/// words after "." keep their case, batch separator lines ("GO", "/") and
/// DELIMITER lines stay alone, and line comments end their line. Redis,
/// MongoDB, Elasticsearch and Cypher text comes back unchanged; ClickHouse,
/// whose names are case-sensitive, keeps every word's case. Never fails.
std::string format_sql_text(std::string_view text, SqlFlavor flavor);

}  // namespace zv::core
