/*
 * Turns the text of a DuckDB failure into a core::Error. The words before the first colon are
 * looked up in a fixed table that gives the kind and the advice, while the whole text, without
 * repeated blocks and with secrets masked, becomes the message. The text about a locked
 * configuration is tested first and bypasses the table.
 */
#include "engines/duckdb/errors.h"

#include <array>
#include <optional>
#include <string>

#include "core/redact.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;

struct ClassRule {
  std::string_view error_class;
  ErrorKind kind;
  std::string_view action;  // empty: none
};

// The names must be spelled exactly as DuckDB writes them, case included. A new class needs a row
// here and a larger array size.
constexpr std::array<ClassRule, 10> kClassRules = {{
    {"IO Error", ErrorKind::storage, kFileAction},
    {"Parser Error", ErrorKind::syntax, ""},
    {"Binder Error", ErrorKind::syntax, ""},
    {"Catalog Error", ErrorKind::not_found, "Check the name and its schema."},
    {"INTERRUPT Error", ErrorKind::cancelled, ""},
    {"Conversion Error", ErrorKind::syntax, ""},
    {"Constraint Error", ErrorKind::constraint, ""},
    {"Permission Error", ErrorKind::permission, "The database was opened read-only."},
    {"Invalid Input Error", ErrorKind::invalid_input, ""},
    {"TransactionContext Error", ErrorKind::server,
     "Roll back the failed transaction to continue."},
}};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// DuckDB's parser appends the "LINE n: ..." excerpt with its caret twice; a block that repeats the one
// before it says nothing new.
std::string without_repeated_blocks(std::string_view text) {
  constexpr std::string_view kGap = "\n\n";
  std::string out;
  std::string_view last;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find(kGap);
    const std::string_view block = text.substr(0, end);
    // Only neighbours are compared: a, L, L becomes a, L, but a, b, a stays whole. Empty blocks
    // count as blocks.
    if (first || block != last) {
      if (!first) out += kGap;
      out += block;
    }
    first = false;
    last = block;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kGap.size());
  }
  return out;
}

}  // namespace

core::Error map_duckdb_error(std::string_view text) {
  // Only a read-only profile's instance has its configuration locked.
  if (text.find("the configuration has been locked") != std::string_view::npos)
    return core::Error::read_only();
  const std::string_view error_class = trimmed(text.substr(0, text.find(':')));
  core::Error e;
  // Stands when no rule matches.
  e.kind = ErrorKind::server;
  // Repeats are removed before masking, so blocks are compared as DuckDB wrote them.
  e.message = core::redact_secrets(without_repeated_blocks(text));
  for (const ClassRule& rule : kClassRules) {
    if (rule.error_class != error_class) continue;
    e.kind = rule.kind;
    if (!rule.action.empty()) e.action = std::string(rule.action);
    break;
  }
  return e;
}

}  // namespace zv::engines::duckdb
