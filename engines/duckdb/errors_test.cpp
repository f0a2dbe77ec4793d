/*
 * Checks the mapping of DuckDB messages from two sides: messages provoked from a live in-memory
 * database, and fixed texts for spellings and classes that are simpler to write down. The live
 * cases first confirm that DuckDB still reports the expected class, then map the text and compare
 * kind, message and advice. Separate tests cover the repeated parser excerpt, an interrupted query
 * and the masking of a password.
 */
#include "engines/duckdb/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engines/duckdb/test_support.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using testing::MemoryDb;

// One failing statement with the class DuckDB should report for it and the kind and advice that
// should follow.
struct RealCase {
  const char* label;
  const char* setup;  // run first, may be empty
  const char* sql;
  const char* error_class;
  ErrorKind kind;
  std::optional<std::string> action;
};

TEST(DuckDbErrors, RealErrorsOfEachClass) {
  const RealCase cases[] = {
      {"missing table", "", "SELECT * FROM nowhere", "Catalog Error", ErrorKind::not_found,
       "Check the name and its schema."},
      {"bad syntax", "", "SELEC 1", "Parser Error", ErrorKind::syntax, std::nullopt},
      {"unknown column, colon in the description", "CREATE TABLE b(x INT)", "SELECT \"a:b\" FROM b",
       "Binder Error", ErrorKind::syntax, std::nullopt},
      {"text as a number", "", "SELECT 'abc'::INTEGER", "Conversion Error", ErrorKind::syntax,
       std::nullopt},
      {"duplicate key", "CREATE TABLE k(id INT PRIMARY KEY); INSERT INTO k VALUES (1)",
       "INSERT INTO k VALUES (1)", "Constraint Error", ErrorKind::constraint, std::nullopt},
      {"statement in an aborted transaction",
       "CREATE TABLE t2(id INT PRIMARY KEY); BEGIN; INSERT INTO t2 VALUES (1); INSERT INTO t2 "
       "VALUES (1)",
       "SELECT 1", "TransactionContext Error", ErrorKind::server,
       "Roll back the failed transaction to continue."},
      {"unparsable date", "", "SELECT strptime('x', '%Y')", "Invalid Input Error",
       ErrorKind::invalid_input, std::nullopt},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh database for each case keeps tables and an aborted transaction from reaching the
    // next one.
    MemoryDb db;
    // The setup's own error is dropped on purpose: the aborted transaction case needs its second
    // insert to fail on the duplicate key.
    if (*c.setup != '\0') (void)testing::error_text(db.connection.get(), c.setup);
    const std::string text = testing::error_text(db.connection.get(), c.sql);
    // Stops here if DuckDB reports another class, since the checks below would then judge the
    // wrong message.
    ASSERT_TRUE(text.starts_with(std::string(c.error_class) + ":")) << text;
    const core::Error e = map_duckdb_error(text);
    EXPECT_EQ(e.kind, c.kind);
    // The parser's repeated excerpt is shown once (checked below).
    if (std::string_view(c.error_class) != "Parser Error") {
      EXPECT_EQ(e.message, text);
    }
    EXPECT_EQ(e.action, c.action);
    // The message text supplies only kind, message and action; the other optional fields stay
    // empty.
    EXPECT_FALSE(e.code || e.detail || e.hint || e.position);
  }
}

TEST(DuckDbErrors, ExcerptOfTheStatementIsShownOnce) {
  MemoryDb db;
  const std::string text = testing::error_text(db.connection.get(), "SELEC 1");
  const std::string excerpt = "LINE 1: SELEC 1\n        ^";
  const std::string once = "Parser Error: syntax error at or near \"SELEC\"\n\n" + excerpt;
  // Only the start is compared, because the raw text may go on with the repeated excerpt. The
  // mapped message must equal it exactly.
  ASSERT_TRUE(text.starts_with(once)) << text;
  EXPECT_EQ(map_duckdb_error(text).message, once);
  // Blocks that differ, or repeat only further apart, all stay.
  for (const std::string& kept :
       {once, std::string("Binder Error: x\n\nLINE 1: a\n^\n\nLINE 2: a\n^"),
        std::string("Binder Error: a\n\nb\n\na"), std::string("Binder Error: a\n\n\n\nb")})
    EXPECT_EQ(map_duckdb_error(kept).message, kept);
  // Each L is compared with the block before it, so a run of three shrinks to one.
  EXPECT_EQ(map_duckdb_error("Parser Error: x\n\nL\n\nL\n\nL").message, "Parser Error: x\n\nL");
}

TEST(DuckDbErrors, InterruptedStatementIsCancelled) {
  MemoryDb db;
  duckdb_connection c = db.connection.get();
  duckdb_prepared_statement raw = nullptr;
  // The range is so large that the count cannot finish within the few steps before the interrupt.
  ASSERT_EQ(duckdb_prepare(c, "SELECT count(*) FROM range(100000000000) a", &raw), DuckDBSuccess);
  Prepared prepared(raw);
  duckdb_pending_result pending = nullptr;
  ASSERT_EQ(duckdb_pending_prepared(raw, &pending), DuckDBSuccess);
  // The interrupt must arrive while the statement runs: DuckDB clears one
  // that comes before execution starts.
  std::string text;
  // The bound ends the test with a failure rather than a hang if the interrupt never shows.
  for (int i = 0; i < 1'000'000 && text.empty(); ++i) {
    const duckdb_pending_state state = duckdb_pending_execute_task(pending);
    // Four tasks have been executed by now. The state of this step was read before the interrupt,
    // so the error can appear at the next step at the earliest.
    if (i == 3) duckdb_interrupt(c);
    // Copied into a string here because the pending result that owns the text is destroyed after
    // the loop.
    if (state == DUCKDB_PENDING_ERROR) text = duckdb_pending_error(pending);
    if (state == DUCKDB_PENDING_RESULT_READY) break;
  }
  duckdb_destroy_pending(&pending);
  ASSERT_TRUE(text.starts_with("INTERRUPT Error:")) << text;
  const core::Error e = map_duckdb_error(text);
  EXPECT_EQ(e.kind, ErrorKind::cancelled);
  EXPECT_EQ(e.message, text);
  EXPECT_EQ(e.action, std::nullopt);
}

struct TextCase {
  const char* label;
  const char* text;
  ErrorKind kind;
  std::optional<std::string> action;
};

TEST(DuckDbErrors, WrittenTexts) {
  // The class is matched with its case but without the blanks around it: "io Error" falls back to
  // server, while "Catalog Error :" and a class followed by a tab are still found.
  const TextCase cases[] = {
      {"permission, whatever the description",
       "Permission Error: Cannot execute statement of type \"CREATE\"", ErrorKind::permission,
       "The database was opened read-only."},
      {"io", "IO Error: Cannot open file \"/x/y.db\": No such file or directory",
       ErrorKind::storage, std::string(kFileAction)},
      {"class in lower case", "io Error: something", ErrorKind::server, std::nullopt},
      {"blank before the colon", "Catalog Error : Table x does not exist", ErrorKind::not_found,
       "Check the name and its schema."},
      {"blanks around the class", "  Parser Error\t: near x", ErrorKind::syntax, std::nullopt},
      {"no colon at all", "Catalog Error", ErrorKind::not_found, "Check the name and its schema."},
      {"no colon, unknown", "query returned no rows", ErrorKind::server, std::nullopt},
      {"unknown class", "Out of Memory Error: failed to allocate", ErrorKind::server, std::nullopt},
      {"empty text", "", ErrorKind::server, std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    const core::Error e = map_duckdb_error(c.text);
    EXPECT_EQ(e.kind, c.kind);
    // Only the class lookup trims; the message keeps its leading blanks.
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.action, c.action);
  }
}

TEST(DuckDbErrors, PasswordInEchoedStatementIsMasked) {
  MemoryDb db;
  // The misspelled SECRT makes the parser fail and quote the statement, password included, in its
  // message.
  const std::string text =
      testing::error_text(db.connection.get(), "CREATE SECRT s (TYPE s3, PASSWORD 'hunter22')");
  // Without this check the test would pass for nothing if DuckDB stopped quoting the statement.
  ASSERT_NE(text.find("hunter22"), std::string::npos)
      << "DuckDB no longer echoes the statement: " << text;
  const core::Error e = map_duckdb_error(text);
  EXPECT_EQ(e.kind, ErrorKind::syntax);
  EXPECT_EQ(e.message.find("hunter22"), std::string::npos) << e.message;
  // The mask shows that the password was replaced and the message not simply cut.
  EXPECT_NE(e.message.find("***"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace zv::engines::duckdb
