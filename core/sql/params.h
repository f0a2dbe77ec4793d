#pragma once

// Named parameters of statements, their pairing with values, and the masking
// of string literals before a statement enters the history.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/result.h"

namespace zv::core {

/// The distinct parameter names, without sigil or type, in order of first use:
/// "@name" in bigquery, "$name" in cypher, "{name:Type}" in any flavor.
/// Numbered and anonymous placeholders are not names. Never fails.
std::vector<std::string> named_parameters(std::string_view text, SqlFlavor flavor);

using NamedValue = std::pair<std::string, std::optional<std::string>>;

/// Pairs the statement's names with `values`: names p1, p2, ... (all of them,
/// each within range) take the value at their number; any other set of names
/// takes the values in order. Fails with `invalid_input` "The statement has
/// {} parameter(s) but {} value(s) were given." when the counts differ.
Result<std::vector<NamedValue>> pair_named_parameters(std::string_view text, SqlFlavor flavor,
                                                      const std::vector<std::optional<std::string>>& values);

/// A copy of `text` with every string literal replaced by "'…'"; comments,
/// names, numbers and parameters stay. One pass. Never fails.
std::string mask_string_literals(std::string_view text, SqlFlavor flavor);

}  // namespace zv::core
