/*
 * Turns parsed shell statements and parse errors into one compact line, so a test can compare a
 * whole result with a single string. parsed_statement runs the parser and passes the outcome to
 * statement_text or error_text. statement_text in turn uses call_text for the main method and for
 * each chained call.
 */
#pragma once

// Helpers for the statement and translation tests: statements and commands as
// one line of text.

#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/shell_printer.h"

namespace zv::engines::mongodb::testing {

inline std::string error_text(const core::Error& e) {
  std::string out = "error: " + e.message;
  // "@none" keeps an error without a position apart from one at position 0.
  out += e.position ? " @" + std::to_string(*e.position) : " @none";
  return out;
}

inline std::string call_text(const ShellCall& c) {
  std::string out = c.name + "(";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (i) out += ", ";
    write_shell_value(out, c.args[i].get(), false, 0);
  }
  return out + ")";
}

/// "show dbs", "use shop", "begin", or "db=<name|-> coll=<name|-> method(args) chained(args) ...".
inline std::string statement_text(const ShellStatement& s) {
  struct {
    std::string operator()(const ShowStatement& x) const { return "show " + x.target; }
    std::string operator()(const UseStatement& x) const { return "use " + x.database; }
    std::string operator()(const BeginStatement&) const { return "begin"; }
    std::string operator()(const CommitStatement&) const { return "commit"; }
    std::string operator()(const RollbackStatement&) const { return "rollback"; }
    std::string operator()(const DbCall& x) const {
      std::string out = "db=" + x.database.value_or("-") + " coll=" + x.collection.value_or("-") +
                        " " + call_text(x.method);
      for (const auto& c : x.chain) out += " ." + call_text(c);
      return out;
    }
  } visit;
  // std::visit needs an overload for each alternative of the variant, so a new statement kind
  // stops this from compiling until it gets its own text above.
  return std::visit(visit, s);
}

inline std::string parsed_statement(std::string_view text) {
  auto r = parse_shell_statement(text);
  return r ? statement_text(*r) : error_text(r.error());
}

}  // namespace zv::engines::mongodb::testing
