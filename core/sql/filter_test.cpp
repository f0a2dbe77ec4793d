/*
 * Checks validate_filter and escape_like_pattern by comparing strings; no statement is run on a
 * server. The main test is a table of filters with the exact message each should produce, where an
 * empty message means acceptance. Some inputs appear under two dialects, since the same characters
 * can be special syntax in one and harmless in the other.
 */
#include "core/sql/filter.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialect/dialect.h"

namespace zv::core {
namespace {

struct Outcome {
  std::optional<std::string> text;  // set on success
  std::string error;                // the message on failure
};

Outcome validate(const SqlDialect& d, std::string_view filter) {
  auto r = validate_filter(d, std::string(filter));
  if (!r) return {std::nullopt, r.error().message};
  return {r->value_or("<none>"), ""};
}

TEST(ValidateFilter, AcceptsOneExpressionAndRefusesWhatCouldMakeMore) {
  // The expected texts are spelled out again here, so a changed message in the validator shows up
  // as a failure.
  const std::string kUnterminated = "The filter has an unterminated quote or comment.";
  const std::string kLine = "Line comments are not allowed in a filter.";
  const std::string kExec = "Executable comments are not allowed in a filter.";
  const std::string kBackslash =
      "The filter's strings read differently depending on the server's backslash setting: put no "
      "backslash before a quote (write a quote inside a string as '').";
  const struct {
    const SqlDialect& dialect;
    std::string_view filter;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {postgres_dialect(), "a = 1 AND (b = 2 OR c = 3)", ""},
      {postgres_dialect(), "a = 1; DROP TABLE t",
       "The filter must be a single expression without `;`."},
      {postgres_dialect(), "a = ';'", ""},
      {postgres_dialect(), "a = 1 -- rest", kLine},
      {mysql_dialect(), "a = 1 # rest", kLine},
      {postgres_dialect(), "(a = 1", "The filter has an unmatched `(`."},
      {postgres_dialect(), "a = 1) OR (1 = 1", "The filter has an unmatched `)`."},
      {postgres_dialect(), "a = 'open", kUnterminated},
      // A doubled quote at the end is data, not the close.
      {postgres_dialect(), "a = 'it''", kUnterminated},
      {postgres_dialect(), "a = 'it''s'", ""},
      {postgres_dialect(), "\"open = 1", kUnterminated},
      {postgres_dialect(), "a /* note */ = 1", ""},
      {postgres_dialect(), "a = 1 /* open", kUnterminated},
      // PostgreSQL nests block comments: the first "*/" closes only the inner one.
      {postgres_dialect(), "a = 1 /* outer /* inner */", kUnterminated},
      {postgres_dialect(), "a = 1 /* outer /* inner */ */", ""},
      // E'' and dollar quotes must really end: an escaped quote or a lone tag does not.
      {postgres_dialect(), "a = E'x\\'y'", ""},
      {postgres_dialect(), "a = E'x\\'", kUnterminated},
      {postgres_dialect(), "a = E'", kUnterminated},
      {postgres_dialect(), "a = $t$ x $t$", ""},
      {postgres_dialect(), "a = $t$ x", kUnterminated},
      {postgres_dialect(), "a = $t$", kUnterminated},
      {postgres_dialect(), "a = $$", kUnterminated},
      // MySQL runs the body of executable comments.
      {mysql_dialect(), "1 = 1 /*! OR 1 = 1 */", kExec},
      {mysql_dialect(), "1 = 1 /*M!100000 OR 1 = 1 */", kExec},
      {mysql_dialect(), "1 = 1 /* plain */", ""},
      {postgres_dialect(), "1 = 1 /*! plain here */", ""},
      // Where a server setting decides whether a backslash escapes, a string
      // must end in the same place either way.
      {mysql_dialect(), "a = 'it\\'s'", kBackslash},
      {mysql_dialect(), "'\\' ) UNION SELECT 1 -- '", kBackslash},
      {mysql_dialect(), "a = \"say \\\"hi\\\"\"", kBackslash},
      {mysql_dialect(), "a LIKE 'x\\_%' OR a = 'it''s'", ""},
      {mysql_dialect(MysqlBackslashes::literal), "a = 'it\\'s'", kBackslash},
      {postgres_dialect(), "a = '\\' || ') OR (1 = 1'", kBackslash},
      {postgres_dialect(), "a LIKE 'x\\_%'", ""},
      {sqlite_dialect(), "a = 'C:\\'", ""},
      {mysql_dialect(), "a = 'x\\'", kUnterminated},
      {sqlserver_dialect(), "[we]]ird name] = 1", ""},
      {sqlserver_dialect(), "[open = 1", kUnterminated},
  };
  for (const auto& c : cases) {
    const Outcome o = validate(c.dialect, c.filter);
    // Compares the full message, so a filter refused for the wrong reason fails too: a = 'it''
    // must be reported as unterminated, not as an unmatched parenthesis.
    EXPECT_EQ(o.error, c.error) << c.filter;
    if (c.error.empty()) {
      // An accepted filter must come back unchanged; the inputs above have no outer blanks to
      // trim.
      EXPECT_EQ(o.text, std::string(c.filter)) << c.filter;
    }
  }
}

TEST(ValidateFilter, TrimsBlankAndBoundsBytes) {
  EXPECT_EQ(validate(postgres_dialect(), " \t\n ").text, "<none>");
  EXPECT_EQ(validate(postgres_dialect(), "  a = 1 \n").text, "a = 1");
  // The * opens the successful Result, leaving an empty optional: an absent filter is not an
  // error.
  EXPECT_EQ(*validate_filter(postgres_dialect(), std::nullopt), std::nullopt);
  // Five characters before the run of x, the 7994 x and the closing quote make 5 + 7994 + 1 =
  // 8000, the largest accepted size.
  const std::string at_limit = "a = '" + std::string(7994, 'x') + "'";
  ASSERT_EQ(at_limit.size(), 8000u);
  EXPECT_EQ(validate(postgres_dialect(), at_limit).error, "");
  EXPECT_EQ(validate(postgres_dialect(), at_limit + " ").error, "");  // trimmed first
  // The added parentheses are not blanks, so 8002 bytes remain after trimming.
  EXPECT_EQ(validate(postgres_dialect(), "(" + at_limit + ")").error, "The filter is too long.");
}

TEST(EscapeLikePattern, EscapesBackslashFirst) {
  // In plain characters, a\%_b becomes a\\\%\_b: three specials each gain one backslash, so 5
  // characters turn into 8. Escaping backslashes in a later pass would double the ones just added.
  EXPECT_EQ(escape_like_pattern("a\\%_b"), "a\\\\\\%\\_b");
  EXPECT_EQ(escape_like_pattern("plain"), "plain");
}

}  // namespace
}  // namespace zv::core
