/*
 * Turns SQLite failures into the shared Error with a kind, advice and a masked message.
 * convert_sqlite_error works from a LibraryError: a known result code decides first, and the
 * wording decides when no code does. classify_sqlite_error has only a text to go by and relies on
 * wording alone. Both depend on SQLite's English phrases, so a change to the matched words changes
 * the kinds reported.
 */
#include "engines/sqlite/errors.h"

#include <sqlite3.h>

#include <array>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"

namespace zv::engines::sqlite {
namespace {

using core::Error;
using core::ErrorKind;

constexpr std::string_view kBusyAction =
    "Another connection or program is writing to this file. Try again in a moment.";
constexpr std::string_view kFileAction =
    "Check that the file exists and that you may read (and write) it.";
constexpr std::string_view kNotFoundAction = "Check the name and its database.";
// SQLite's texts quote names and values whole ("no such table: ..."); they are
// kept to this many characters.
constexpr std::size_t kMaxLibraryTextChars = 2000;

struct CodeRule {
  int primary;
  ErrorKind kind;
  std::string_view action;  // empty: none
};

// Keyed by primary code, so one row covers its extended codes. A code without a row, SQLITE_ERROR
// among them, is left to the text tests in convert_sqlite_error.
constexpr std::array<CodeRule, 11> kCodeRules = {{
    {SQLITE_PERM, ErrorKind::storage, kFileAction},
    {SQLITE_BUSY, ErrorKind::server, kBusyAction},
    {SQLITE_LOCKED, ErrorKind::server, kBusyAction},
    {SQLITE_READONLY, ErrorKind::permission, "The database file is read-only, or the connection is."},
    {SQLITE_INTERRUPT, ErrorKind::cancelled, ""},
    {SQLITE_IOERR, ErrorKind::storage, ""},
    {SQLITE_CORRUPT, ErrorKind::storage, ""},
    {SQLITE_FULL, ErrorKind::storage, ""},
    {SQLITE_CANTOPEN, ErrorKind::storage, kFileAction},
    {SQLITE_CONSTRAINT, ErrorKind::constraint, ""},
    {SQLITE_NOTADB, ErrorKind::storage, "Choose a SQLite database file."},
}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error make_error(ErrorKind kind, std::string_view message, std::string_view action) {
  Error e;
  e.kind = kind;
  e.message = core::redact_secrets(message);
  if (!action.empty()) e.action = std::string(action);
  return e;
}

// Only a positioned error gets the suffix, for example: near "FORM": syntax error in "SELECT *
// FORM t" at offset 9.
std::string library_message(const LibraryError& error, std::string_view text) {
  if (error.type != LibraryError::Type::positioned) return std::string(text);
  return fmt::format("{} in \"{}\" at offset {}", text, error.excerpt, error.offset);
}

}  // namespace

Error convert_sqlite_error(const LibraryError& error) {
  // Classified by the whole text; shown cut, as SQLite quotes names whatever their size.
  const std::string message = library_message(error, error.message);
  const bool failure = error.type == LibraryError::Type::failure;
  // The low byte is the primary code: 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The table is searched
  // with 19, while the Error's code keeps the full "2067".
  const int primary = error.extended_code & 0xFF;

  ErrorKind kind = ErrorKind::server;
  std::string_view action;
  bool decided = false;
  if (failure) {
    for (const CodeRule& rule : kCodeRules) {
      if (rule.primary == primary) {
        kind = rule.kind;
        action = rule.action;
        decided = true;
        break;
      }
    }
  }
  if (!decided) {
    if (message.starts_with("no such ")) {
      kind = ErrorKind::not_found;
      action = kNotFoundAction;
    } else if (message.find("syntax error") != std::string::npos ||
               message.find("incomplete input") != std::string::npos) {
      kind = ErrorKind::syntax;
    } else if (!failure) {
      // Binding errors and the remaining positioned ones end here: they concern the statement or
      // its values and carry no result code to go by.
      kind = ErrorKind::invalid_input;
    } else if (primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH) {
      kind = ErrorKind::invalid_input;
    } else {
      kind = ErrorKind::server;
    }
  }
  // Only SQLite's own words are cut, before the suffix is added, so the excerpt and offset survive
  // however long a quoted name is. Masking in make_error comes after this and covers the excerpt
  // too.
  const std::string shown =
      library_message(error, core::message_excerpt(error.message, kMaxLibraryTextChars));
  Error e = make_error(kind, shown, action);
  if (failure) e.code = std::to_string(error.extended_code);
  if (error.type == LibraryError::Type::positioned) e.position = error.offset;
  return e;
}

std::pair<ErrorKind, std::optional<std::string>> classify_sqlite_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // The order of the tests decides when a text matches several. "NOT NULL constraint failed:
  // t.readonly" also holds "readonly", and it is a constraint error only because that test comes
  // first. Matches may lie anywhere in the text, so a prefix before SQLite's words does no harm.
  if (has("constraint failed") || has("sqlite_constraint")) return {ErrorKind::constraint, {}};
  if (has("no such ")) return {ErrorKind::not_found, std::string(kNotFoundAction)};
  if (has("syntax error") || has("incomplete input") || has("parse error")) {
    return {ErrorKind::syntax, {}};
  }
  if (has("readonly") || has("read-only") || has("not authorized")) {
    return {ErrorKind::permission, {}};
  }
  if (has("interrupted")) return {ErrorKind::cancelled, {}};
  if (has("database is locked") || has("database is busy")) {
    return {ErrorKind::server, std::string(kBusyAction)};
  }
  return {ErrorKind::server, {}};
}

}  // namespace zv::engines::sqlite
