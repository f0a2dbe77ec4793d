/*
 * Checks format_sql_text() by comparing whole outputs with expected text, in two tables of inputs.
 * The first table covers line breaks, indentation and keyword case; the second covers input where
 * a changed space, line or letter case could alter what the server reads.
 */
#include "core/sql/format.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

using F = SqlFlavor;

TEST(Format, Layout) {
  // In the first case the AND after "x = 1" breaks the line but the one inside BETWEEN does not.
  // The closing parenthesis of a sub-query stays behind its last token, so "(select 1) s" ends in
  // "SELECT 1) s".
  const struct {
    F flavor;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {F::postgres, "select a, b from t where x = 1 and y between 1 and 2 order by a",
       "SELECT a, b\nFROM t\nWHERE x = 1\n  AND y BETWEEN 1 AND 2\nORDER BY a\n"},
      {F::postgres, "select * from (select 1) s", "SELECT *\nFROM (\n  SELECT 1) s\n"},
      {F::postgres, "insert into t (a) values (1);select 2;", "INSERT INTO t (a)\nVALUES (1);\n\nSELECT 2;\n"},
      {F::postgres, "-- note\nselect 1", "-- note\nSELECT 1\n"},
      {F::postgres, "x is not null", "x IS NOT NULL\n"},
      {F::postgres, "select a::int, s.t", "SELECT a::int, s.t\n"},
      {F::postgres, "select 'from where'", "SELECT 'from where'\n"},
      {F::postgres, "", "\n"},
      {F::postgres, "a,b", "a, b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sql_text(c.text, c.flavor), c.want) << c.text;
}

// The formatter must never change what a statement means.
TEST(Format, KeepsMeaning) {
  // The cases with "//" or "#" comments need FROM on a new line, or the comment would swallow it.
  // In "select 5. an1" the space must stay, because the lexer would read "5.a" as one number.
  const struct {
    F flavor;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {F::postgres, "select a>=b, c<>d, e||f, j->>'k', 1e-5", "SELECT a>=b, c<>d, e||f, j->>'k', 1e-5\n"},
      {F::mysql, "select count(*) from t", "SELECT count(*)\nFROM t\n"},
      {F::sqlserver, "select N'x'", "SELECT N'x'\n"},
      {F::mysql, "select @from, @@global.max_connections", "SELECT @from, @@global.max_connections\n"},
      {F::postgres, "select t.select, t.From from t", "SELECT t.select, t.From\nFROM t\n"},
      {F::postgres, "select view.key from view", "SELECT view.key\nFROM VIEW\n"},
      {F::snowflake, "select 1 // c\nfrom t", "SELECT 1 // c\nFROM t\n"},
      {F::cql, "select 1 // c\nfrom t", "SELECT 1 // c\nFROM t\n"},
      {F::mysql, "select 1 # c\nfrom t", "SELECT 1 # c\nFROM t\n"},
      {F::sqlite, "select a : b", "SELECT a : b\n"},
      {F::postgres, "select 1 .5", "SELECT 1 .5\n"},
      {F::oracle, "select 5. an1", "SELECT 5. an1\n"},
      {F::sqlserver, "select 1\ngo\nselect 2", "SELECT 1\ngo\n\nSELECT 2\n"},
      {F::oracle, "begin x := 1; end;\n/\nselect 1 from dual", "BEGIN x := 1;\n\nEND;\n/\n\nSELECT 1\nFROM dual\n"},
      {F::mysql, "DELIMITER //\ncreate procedure p() begin select 1; end //\nDELIMITER ;",
       "DELIMITER //\nCREATE procedure p() BEGIN\nSELECT 1;\n\nEND //\nDELIMITER ;\n"},
      {F::clickhouse, "select key from t", "select key\nfrom t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sql_text(c.text, c.flavor), c.want) << c.text;
  // The odd spacing and the trailing blanks show that these flavors get neither trimming nor a
  // final line break.
  for (F f : {F::redis, F::mongodb, F::query_dsl, F::cypher}) {
    std::string_view text = "db.c.find( {a:1} )\n  GET  /x  ";
    EXPECT_EQ(format_sql_text(text, f), text);
  }
}

}  // namespace
}  // namespace zv::core
