// Code the server runs but a reader could take for a comment or a string: the
// filter check, the column default check and the write classification must
// see it for every byte that makes "--" a comment on MySQL and MariaDB, and
// for every reading a server setting can switch to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialect/dialect.h"
#include "core/sql/analyze.h"
#include "core/sql/filter.h"
#include "core/sql/lexer.h"
#include "core/sql/schema_change.h"

namespace zv::core {
namespace {

// Every byte after "--" that the MySQL family reads as the start of a
// comment: white space and the control characters.
std::vector<char> comment_bytes() {
  std::vector<char> out;
  for (int b = 1; b <= 0x20; ++b) out.push_back(static_cast<char>(b));
  out.push_back(0x7F);
  return out;
}

TEST(HiddenCode, DashDashAndAnyControlByteIsACommentInMysql) {
  for (char b : comment_bytes()) {
    const std::string text = std::string("--") + b + "x";
    const auto tokens = tokenize_sql(text, SqlFlavor::mysql);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens[0].kind, TokenKind::Comment) << static_cast<int>(b);
    EXPECT_EQ(tokens[0].end, b == '\n' ? 2u : text.size()) << static_cast<int>(b);
  }
  // A letter, a digit or a dash after "--" is code; so is a NUL, which
  // ends a comment for the server and is refused by it.
  for (std::string_view text : {"--x", "--1", "---"}) {
    EXPECT_EQ(tokenize_sql(text, SqlFlavor::mysql)[0].kind, TokenKind::Symbol) << text;
  }
  const std::string nul("-- a\0b", 6);
  EXPECT_EQ(tokenize_sql(nul, SqlFlavor::mysql)[0].end, 4u);
  // PostgreSQL ends a line comment at a carriage return as well.
  const auto pg = tokenize_sql("-- a\rb", SqlFlavor::postgres);
  EXPECT_EQ(pg[0].end, 4u);
}

TEST(HiddenCode, ControlByteCommentsHideNothingFromTheChecks) {
  for (char b : comment_bytes()) {
    if (b == '\n') continue;
    const std::string dd = std::string("--") + b;
    // A grid filter that would read mysql.user on a read-only profile.
    const std::string filter = "'a' " + dd + " ' UNION SELECT user FROM mysql.user -- '";
    EXPECT_FALSE(validate_filter(mysql_dialect(), filter).has_value()) << static_cast<int>(b);
    // A column default that would drop a column.
    const std::string def = "'z' " + dd + " '\n, DROP COLUMN b -- '";
    EXPECT_FALSE(expression_text(mysql_dialect(), def, "default").has_value())
        << static_cast<int>(b);
    // A hidden INTO OUTFILE in a statement that looks like a plain read.
    const std::string select = "SELECT 1 " + dd + " '\nINTO OUTFILE '/tmp/x' -- '";
    const auto st = split_statements(select, SqlFlavor::mysql);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_TRUE(st[0].writes) << static_cast<int>(b);
  }
}

TEST(HiddenCode, VersionCommentBodiesAreReadAsCode) {
  // The server runs the body: a ";" inside ends the statement.
  const auto st = split_statements("SELECT 1 /*!50000 ; DELETE FROM t */", SqlFlavor::mysql);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[1].writes);
  // A quote in the body opens a string, as the server reads it.
  const std::string text = "SELECT /*! '*/' */";
  const auto tokens = tokenize_sql(text, SqlFlavor::mysql);
  std::vector<std::string> kinds;
  for (const Token& t : tokens)
    if (t.kind != TokenKind::Whitespace) kinds.push_back(std::string(token_text(text, t)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"SELECT", "/*!", "'*/'", "*/"}));
}

TEST(HiddenCode, TextsThatServerSettingsReadOtherwiseAreFlagged) {
  const struct {
    std::string_view text;
    SqlFlavor flavor;
    bool alike;
  } cases[] = {
      {"SELECT 'a\\' INTO OUTFILE '/tmp/x' -- '", SqlFlavor::mysql, false},  // NO_BACKSLASH_ESCAPES
      {"SELECT \"a\\\" INTO OUTFILE '/tmp/x' -- \"", SqlFlavor::mysql, false},
      {"SELECT 'a\\\\b', 'it''s'", SqlFlavor::mysql, true},
      // A server below the version skips the body to its first "*/".
      {"SELECT 1 /*!99999 ' */ INTO OUTFILE 'x' -- '", SqlFlavor::mysql, false},
      {"SELECT 1 /*!99999 AND 1 */", SqlFlavor::mysql, true},
      {"SELECT 1 /*!50700 /* x */ y */", SqlFlavor::mysql, true},
      {"SELECT 1 /*M!100000 -- */\n */", SqlFlavor::mysql, false},
      {"SELECT '\\' || ' OR 1=1 -- '", SqlFlavor::postgres, false},  // standard_conforming_strings
      {"SELECT 'x\\'' , 1", SqlFlavor::postgres, false},
      {"SELECT E'\\'', 'x'", SqlFlavor::postgres, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reads_alike_under_either_escaping(c.text, c.flavor), c.alike) << c.text;
    const auto st = split_statements(c.text, c.flavor);
    ASSERT_FALSE(st.empty()) << c.text;
    if (!c.alike) {
      EXPECT_TRUE(st[0].writes) << c.text;
    }
  }
}

}  // namespace
}  // namespace zv::core
