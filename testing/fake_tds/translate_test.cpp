// The T-SQL the fake turns into SQLite's dialect, and where it splits a batch.

#include "testing/fake_tds/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::testing::fake_tds {
namespace {

// The database name given here is the one a three-part name may carry, which is why the case on
// zv_test.dbo.t comes out as plain t. A tokenizer error fails the calling test through EXPECT, yet
// the tokens read so far are still translated, so one bad case does not stop the rest of its
// table.
Translated translate(const std::string& sql) {
  const Tokens t = tokenize(sql);
  EXPECT_EQ(t.error, "") << sql;
  return to_sqlite(t.list, "zv_test");
}

// The whole output text is compared, so spacing and the order of clauses count as behaviour. Plus
// signs show how operands decide: QUOTENAME(@P1) + '.' is a joining of texts and becomes ||, while
// a + 1 in the same statement keeps its plus.
TEST(FakeTdsTranslate, StatementsBecomeSqlite) {
  struct Case {
    std::string tsql, sqlite;
  };
  // Some expected texts rest on SQLite's own rules. A blob literal needs pairs of hex digits, so
  // 0xABC gains a leading zero and becomes X'0ABC'. LIMIT stands last in a SELECT, so TOP's count
  // moves from the front to behind the ORDER BY, and in OFFSET 10 with FETCH 5 the two numbers
  // change places.
  const std::vector<Case> cases = {
      {"SELECT TOP (5) name FROM dbo.[t]] x] ORDER BY name",
       R"(SELECT name FROM "t] x" ORDER BY name LIMIT (5))"},
      // TOP belongs to its own SELECT: the limit goes after that one's ORDER BY.
      {"SELECT TOP (CAST(@P2 AS int)) * FROM (SELECT o.name FROM sys.objects o) r ORDER BY "
       "LEN(r.name)",
       R"(SELECT * FROM (SELECT o.name FROM "sys.objects" o) r ORDER BY zv_len(r.name) LIMIT (zv_cast(@P2, 'int', 'nvarchar')))"},
      {"SELECT a FROM t ORDER BY a OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY",
       "SELECT a FROM t ORDER BY a LIMIT 5 OFFSET 10"},
      {"SELECT N'it''s', 0xABC, @@SPID", R"(SELECT 'it''s', X'0ABC', zv_global('SPID'))"},
      {"SELECT OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)), a + 1",
       "SELECT OBJECT_ID(QUOTENAME(@P1) || '.' || QUOTENAME(@P2)), a + 1"},
      {"SELECT s.host_name + COALESCE(' - ' + NULLIF(s.program_name, ''), '') FROM s",
       "SELECT s.host_name || COALESCE(' - ' || NULLIF(s.program_name, ''), '') FROM s"},
      {"SELECT CONVERT(nvarchar(max), [d]) FROM zv_test.dbo.t WITH (NOLOCK)",
       R"(SELECT CAST("d" AS TEXT) FROM t)"},
      {"SELECT name FROM t WHERE name = 'x' COLLATE Latin1_General_BIN2",
       "SELECT name FROM t WHERE name = 'x' COLLATE RTRIM"},
      {"CREATE TABLE t (id bigint IDENTITY(1,1) NOT NULL, body NVARCHAR(MAX), "
       "CONSTRAINT pk PRIMARY KEY CLUSTERED (id))",
       "CREATE TABLE t (id INTEGER NOT NULL, body NVARCHAR(-1) COLLATE NOCASE CHECK "
       "(zv_fit(\"body\", 'NVARCHAR(-1)', 't', 'body')), CONSTRAINT pk PRIMARY KEY (id))"},
      {"CREATE TABLE [dbo].[w] ([id] [bigint] NOT NULL, [name] [nvarchar](50) NULL)",
       R"(CREATE TABLE "w" ("id" bigint NOT NULL CHECK (zv_fit("id", 'bigint', 'w', 'id')), "name" nvarchar(50) NULL COLLATE NOCASE CHECK (zv_fit("name", 'nvarchar(50)', 'w', 'name'))))"},
      {"CREATE TABLE u (id int PRIMARY KEY, v int)",
       "CREATE TABLE u (id int PRIMARY KEY NOT NULL CHECK (zv_fit(\"id\", 'int', 'u', 'id')), v "
       "int CHECK (zv_fit(\"v\", 'int', 'u', 'v')))"},
      {"CREATE TABLE d (at datetime2 DEFAULT GETDATE(), n int DEFAULT (0))",
       "CREATE TABLE d (at datetime2 DEFAULT (GETDATE()) CHECK (zv_fit(\"at\", 'datetime2', 'd', "
       "'at')), n int DEFAULT (0) CHECK (zv_fit(\"n\", 'int', 'd', 'n')))"},
      {"ALTER TABLE t ADD note nvarchar(10)",
       "ALTER TABLE t ADD COLUMN note nvarchar(10) CHECK (zv_fit(\"note\", 'nvarchar(10)', 't', "
       "'note'))"},
      // A divisor the server would refuse as zero is checked when it is known.
      {"SELECT a / 0, a % -b, a / (b - 1), a / t.b, a / ABS(b) FROM t",
       "SELECT a / zv_divisor(0), a % zv_divisor(- b), a / zv_divisor((b - 1)), a / "
       "zv_divisor(t.b), a / zv_divisor(ABS(b)) FROM t"},
      {"INSERT t (a) VALUES (1)", "INSERT INTO t (a) VALUES (1)"},
      {"WITH x AS (SELECT 1 AS a) DELETE t WHERE a IN (SELECT a FROM x)",
       "WITH x AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM x)"},
      {"INSERT INTO t (name) OUTPUT INSERTED.id, inserted.name VALUES (N'a')",
       "INSERT INTO t (name) VALUES ('a') RETURNING id, name"},
  };
  for (const Case& c : cases) {
    const Translated out = translate(c.tsql);
    EXPECT_EQ(out.error, 0) << c.tsql << ": " << out.message;
    EXPECT_EQ(out.sql, c.sqlite) << c.tsql;
  }
  // Seed 5 and step 2 differ from the defaults of 1 in Translated::Identity, so the checks below
  // prove that the arguments were read. The type is written in brackets to show that identities
  // carry the bare name bigint, although the SQLite column itself is declared INTEGER.
  const Translated made = translate("CREATE TABLE t (id [bigint] IDENTITY(5,2), name nvarchar(9))");
  // This one is an ASSERT because the next lines index the first element, which an empty vector
  // does not have.
  ASSERT_EQ(made.identities.size(), 1u);
  EXPECT_EQ(made.identities[0].column, "id");
  EXPECT_EQ(made.identities[0].type, "bigint");
  EXPECT_EQ(made.identities[0].seed, 5);
  EXPECT_EQ(made.identities[0].step, 2);
  // Without another key the identity column becomes the row's key.
  EXPECT_EQ(
      made.sql,
      "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, name nvarchar(9) COLLATE NOCASE CHECK "
      "(zv_fit(\"name\", 'nvarchar(9)', 't', 'name')))");
  // Key columns refuse NULL, as the server's do.
  EXPECT_EQ(
      translate("CREATE TABLE k (a int, b nvarchar(5) NOT NULL, c int, PRIMARY KEY (a, b))").sql,
      "CREATE TABLE k (a int NOT NULL CHECK (zv_fit(\"a\", 'int', 'k', 'a')), b nvarchar(5) NOT "
      "NULL COLLATE NOCASE CHECK (zv_fit(\"b\", 'nvarchar(5)', 'k', 'b')), c int CHECK "
      "(zv_fit(\"c\", 'int', 'k', 'c')), PRIMARY KEY (a, b))");
}

TEST(FakeTdsTranslate, WhatCannotRunIsTheServersError) {
  struct Case {
    std::string sql;
    int number;
    std::string message;
  };
  // Error 102 names the token where reading stopped, and 195 names a function the server lacks,
  // spelled as the statement spelled it. Where two such calls stand in one SELECT, the first is
  // reported: IFNULL comes before group_concat. Words of a single operator are reported by their
  // first character, so || gives '|'.
  const std::vector<Case> cases = {
      {"SELECT TOP 10 PERCENT a FROM t", 102, "Incorrect syntax near 'PERCENT'."},
      // SQLite's words that T-SQL has not: LIMIT reads as an alias after a name.
      {"SELECT a FROM t LIMIT 5", 102, "Incorrect syntax near '5'."},
      {"SELECT a FROM t ORDER BY a LIMIT 5", 102, "Incorrect syntax near 'LIMIT'."},
      {"SELECT 'a' || 'b'", 102, "Incorrect syntax near '|'."},
      {"SELECT sqlite_version()", 195,
       "'sqlite_version' is not a recognized built-in function name."},
      {"SELECT name FROM t WHERE length(name) > 2", 195,
       "'length' is not a recognized built-in function name."},
      {"SELECT IFNULL(a, 0), group_concat(a) FROM t", 195,
       "'IFNULL' is not a recognized built-in function name."},
  };
  for (const Case& c : cases) {
    const Translated out = translate(c.sql);
    EXPECT_EQ(out.error, c.number) << c.sql;
    EXPECT_EQ(out.message, c.message) << c.sql;
  }
  // A column or alias of those names is no call.
  for (const std::string sql : {"SELECT [limit], t.length FROM t", "SELECT a AS limit FROM t"})
    EXPECT_EQ(translate(sql).error, 0) << sql;
  // The tokenizer is called directly here, since the helper translate expects its error text to be
  // empty and would fail the test.
  EXPECT_EQ(tokenize("SELECT 'open").error,
            "Unclosed quotation mark after the character string 'open'.");
}

// Texts and quoted names end at their closing mark, a doubled mark standing
// for one; one left open is the server's error, naming what it had read.
TEST(FakeTdsTranslate, QuotesCloseOnlyOnASingleMark) {
  using Kind = Token::Kind;
  // Each text goes on with a space and x after the closing mark. That second token shows where the
  // first one ended: had a doubled mark closed the text early, or a single one been taken as part
  // of it, the list would hold other tokens.
  const struct {
    std::string sql;
    Kind kind;
    std::string value;  // of the first token
    bool unicode;
    std::string raw;
  } closed[] = {
      {"'it''s' x", Kind::text, "it's", false, "'it''s'"},
      {"N'a''' x", Kind::text, "a'", true, "N'a'''"},
      {"n'' x", Kind::text, "", true, "n''"},
      {"'' x", Kind::text, "", false, "''"},
      {"'\"[]' x", Kind::text, "\"[]", false, "'\"[]'"},
      {"[a]]b] x", Kind::quoted, "a]b", false, "[a]]b]"},
      {"[a\"'[b] x", Kind::quoted, "a\"'[b", false, "[a\"'[b]"},
      {"\"a\"\"b\" x", Kind::quoted, "a\"b", false, "\"a\"\"b\""},
      {"\"a]'\" x", Kind::quoted, "a]'", false, "\"a]'\""},
  };
  for (const auto& c : closed) {
    const Tokens t = tokenize(c.sql);
    EXPECT_EQ(t.error, "") << c.sql;
    // The count is asserted before the elements are read, because both list[0] and list[1] are
    // used below.
    ASSERT_EQ(t.list.size(), 2u) << c.sql;
    EXPECT_EQ(t.list[0].kind, c.kind) << c.sql;
    EXPECT_EQ(t.list[0].value, c.value) << c.sql;
    EXPECT_EQ(t.list[0].unicode, c.unicode) << c.sql;
    EXPECT_EQ(t.list[0].raw, c.raw) << c.sql;
    EXPECT_EQ(t.list[1].value, "X") << c.sql;
  }
  // The second text of each pair is what had been read when the input ran out, with doubled marks
  // already reduced to one. In 'it'' the last two marks stand for one quote, so the text is still
  // open and the message names it'.
  const std::pair<std::string, std::string> open[] = {
      {"SELECT 'open", "open"},  {"SELECT N'open", "open"}, {"SELECT '", ""},
      {"SELECT 'it''", "it'"},   {"SELECT 'a]\"", "a]\""},  {"SELECT [open", "open"},
      {"SELECT [a]]", "a]"},     {"SELECT [", ""},          {"SELECT \"open", "open"},
      {"SELECT \"a\"\"", "a\""}, {"SELECT \"a]'", "a]'"},
  };
  for (const auto& [sql, read] : open) {
    EXPECT_EQ(tokenize(sql).error,
              "Unclosed quotation mark after the character string '" + read + "'.")
        << sql;
  }
}

TEST(FakeTdsTranslate, BatchesSplitWhereAStatementStarts) {
  // The second number is how many statements the batch holds. Keywords that can start a statement
  // also occur inside one: SELECT after INSERT INTO or UNION ALL, SET in ON DELETE SET NULL, and a
  // whole BEGIN ... END with its semicolons belong to the statement around them.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"SET XACT_ABORT ON; BEGIN TRAN", 2},
      {"SELECT 1 SELECT 2", 2},
      {"INSERT INTO t SELECT 1 UNION ALL SELECT 2", 1},
      {"UPDATE t SET a = 1 WHERE b = 2 SELECT 3", 2},
      {"CREATE TABLE a (id int REFERENCES b ON DELETE SET NULL) INSERT INTO a VALUES (1)", 2},
      {"WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) INSERT INTO t SELECT i "
       "FROM n",
       1},
      {"IF @@TRANCOUNT > 0 ROLLBACK", 1},
      {"DECLARE @x int = 1 SELECT @x", 2},
      {"BEGIN TRANSACTION", 1},
      {"SELECT a FROM t WITH (NOLOCK) WHERE a = 1", 1},
      {"BEGIN SELECT CASE WHEN 1 = 1 THEN 2 END; SELECT 3 END SELECT 4", 2},
      {"IF 1 = 1 BEGIN SELECT 1; SELECT 2 END ELSE SELECT 3; SELECT 4", 2},
  };
  for (const auto& [sql, count] : cases) {
    // The size alone is compared, so a split at the wrong place that gives the right number of
    // parts would pass here.
    EXPECT_EQ(split_statements(tokenize(sql).list).size(), count) << sql;
  }
}

}  // namespace
}  // namespace zv::testing::fake_tds
