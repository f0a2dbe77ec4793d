/*
 * Feeds hand-built library errors to convert_sqlite_error and bare texts to classify_sqlite_error,
 * then compares what comes back with the expected answer in each table row. No database is opened.
 * The long-text test also fixes where a message is cut, and that the kind is still found from the
 * part beyond the cut.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engines/sqlite/errors.h"

namespace zv::engines::sqlite {
namespace {

using core::ErrorKind;

LibraryError fail(int code, std::string message) {
  LibraryError e;
  e.extended_code = code;
  e.message = std::move(message);
  return e;
}

// Code 0 goes with a binding error, which has no SQLite result code: the converted error is
// expected to have an empty `code`.
LibraryError bind(std::string message) {
  LibraryError e = fail(0, std::move(message));
  e.type = LibraryError::Type::binding;
  return e;
}

TEST(SqliteErrorTest, ConvertsByCodeThenText) {
  using T = LibraryError::Type;
  // 2067 is SQLite's extended code for a unique violation (19 + 8 * 256) and is expected back
  // whole, not reduced to 19. The three SQLITE_ERROR rows share code 1 yet expect not_found,
  // syntax and server, so there the text decides and server is the fallback.
  const struct {
    LibraryError error;
    ErrorKind kind;
    std::optional<std::string> code;
    std::optional<std::string> action;
  } cases[] = {
      {fail(2067, "UNIQUE constraint failed: t.id"), ErrorKind::constraint, "2067", {}},
      {fail(SQLITE_BUSY, "database is locked"), ErrorKind::server, "5",
       "Another connection or program is writing to this file. Try again in a moment."},
      {fail(SQLITE_NOTADB, "file is not a database"), ErrorKind::storage, "26",
       "Choose a SQLite database file."},
      {fail(SQLITE_READONLY, "attempt to write a readonly database"), ErrorKind::permission, "8",
       "The database file is read-only, or the connection is."},
      {fail(SQLITE_INTERRUPT, "interrupted"), ErrorKind::cancelled, "9", {}},
      {fail(SQLITE_ERROR, "no such table: x"), ErrorKind::not_found, "1",
       "Check the name and its database."},
      {fail(SQLITE_ERROR, "incomplete input"), ErrorKind::syntax, "1", {}},
      {fail(SQLITE_TOOBIG, "string or blob too big"), ErrorKind::invalid_input, "18", {}},
      {fail(SQLITE_ERROR, "something else"), ErrorKind::server, "1", {}},
      {{T::positioned, 0, "near \"x\": syntax error", "x", 3}, ErrorKind::syntax, {}, {}},
      {{T::positioned, 0, "no such column: q", "q", 7}, ErrorKind::not_found, {},
       "Check the name and its database."},
      {bind("Multiple statements provided"), ErrorKind::invalid_input, {}, {}},
  };
  for (const auto& c : cases) {
    const core::Error e = convert_sqlite_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.message;
    EXPECT_EQ(e.code, c.code) << c.error.message;
    EXPECT_EQ(e.action, c.action) << c.error.message;
  }
  // Offset 2 is the `x` of "a x", counted from 0. It must appear in the message and also as a
  // number in `position`.
  const core::Error positioned = convert_sqlite_error({T::positioned, 0, "near \"x\": syntax error", "a x", 2});
  EXPECT_EQ(positioned.message, "near \"x\": syntax error in \"a x\" at offset 2");
  EXPECT_EQ(positioned.position, 2u);
}

TEST(SqliteErrorTest, LibraryTextsEchoNoInputWhole) {
  using T = LibraryError::Type;
  const std::string name(1'000'000, 't');
  // The prefix "no such table: " is 15 characters, so 1985 of the name fill the 2000 that are
  // kept; the ellipsis and any position suffix come on top.
  const std::string cut = "no such table: " + std::string(2000 - 15, 't') + "\u2026";
  const struct {
    LibraryError error;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {fail(SQLITE_ERROR, "no such table: " + name), ErrorKind::not_found, cut},
      {{T::positioned, 0, "no such table: " + name, "x", 7}, ErrorKind::not_found, cut + " in \"x\" at offset 7"},
      // Classified by the whole text, though its end is not shown.
      {fail(SQLITE_ERROR, "near \"" + name + "\": syntax error"), ErrorKind::syntax,
       "near \"" + std::string(2000 - 6, 't') + "\u2026"},
  };
  for (const auto& c : cases) {
    const core::Error e = convert_sqlite_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.message.substr(0, 20);
    EXPECT_EQ(e.message, c.message) << c.message.substr(0, 20);
  }
}

TEST(SqliteErrorTest, ClassifiesServerTexts) {
  // No code is given here, so the text alone must decide, in either letter case. `action` only
  // tells whether a hint comes back: the readonly text gets none, though the SQLITE_READONLY code
  // above does.
  const struct {
    std::string_view text;
    ErrorKind kind;
    bool action;
  } cases[] = {
      {"UNIQUE CONSTRAINT FAILED: t.a", ErrorKind::constraint, false},
      {"no such column: q", ErrorKind::not_found, true},
      {"near \"x\": syntax error", ErrorKind::syntax, false},
      {"attempt to write a readonly database", ErrorKind::permission, false},
      {"interrupted", ErrorKind::cancelled, false},
      {"database is locked", ErrorKind::server, true},
      {"", ErrorKind::server, false},
  };
  for (const auto& c : cases) {
    auto [kind, action] = classify_sqlite_error(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(action.has_value(), c.action) << c.text;
  }
}

}  // namespace
}  // namespace zv::engines::sqlite
