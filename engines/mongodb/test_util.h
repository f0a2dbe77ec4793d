#pragma once

// Helpers for the shell-language tests: values shown in shell syntax.

#include <string>
#include <string_view>

#include "core/result.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell_printer.h"

namespace zv::engines::mongodb::testing {

/// The one-line shell text of a parsed value, or "error: {message} @{position}".
inline std::string shown(const core::Result<Value>& r) {
  if (!r) {
    std::string out = "error: " + r.error().message;
    out += r.error().position ? " @" + std::to_string(*r.error().position) : " @none";
    return out;
  }
  std::string out;
  write_shell_value(out, r->get(), false, 0);
  return out;
}

inline std::string parsed(std::string_view text) { return shown(parse_literal(text)); }

}  // namespace zv::engines::mongodb::testing
