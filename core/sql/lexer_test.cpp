/*
 * Pins down how tokenize_sql cuts text in the different flavors, using fixed inputs and no server.
 * Most expectations sit in one table, where lex turns offsets into pairs of text and kind that are
 * compared with a handwritten list. The remaining tests work on raw tokens, for what that table
 * can't show: exact offsets, behaviour on a very long input, and bracket depth summed over a token
 * stream.
 */
#include "core/sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::core {
namespace {

using TK = TokenKind;
using F = SqlFlavor;

// Owns a copy of the token's text, so an expected list can be written without offsets. The
// defaulted equality is what lets EXPECT_EQ compare whole vectors.
struct Tok {
  std::string text;
  TK kind;
  bool operator==(const Tok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Tok.
void PrintTo(const Tok& t, std::ostream* os) { *os << "{" << t.text << "," << static_cast<int>(t.kind) << "}"; }

// White space is dropped unless keep_ws is set, which keeps the expected lists short; comments
// always stay in. `text` must outlive the call only, since each piece is copied.
std::vector<Tok> lex(std::string_view text, F f, bool keep_ws = false) {
  std::vector<Tok> out;
  for (const auto& t : tokenize_sql(text, f))
    if (keep_ws || t.kind != TK::Whitespace) out.push_back({std::string(token_text(text, t)), t.kind});
  return out;
}

TEST(Tokenizer, OffsetsOfASimpleStatement) {
  auto toks = tokenize_sql("SELECT 1;", F::postgres);
  // Ends are exclusive, so each token starts where the one before it ends, and the last end, 9, is
  // the length of the text.
  std::vector<Token> want = {{0, 6, TK::Word}, {6, 7, TK::Whitespace}, {7, 8, TK::Number}, {8, 9, TK::Semicolon}};
  EXPECT_EQ(toks, want);
  EXPECT_TRUE(tokenize_sql("", F::postgres).empty());
}

// Several rows repeat one text in different flavors to show where they part. In postgres a
// backslash is an ordinary byte, so 'a\'b' closes at its second quote, b becomes a word, and the
// last quote opens a string that never ends; mysql reads the same bytes as one literal.
TEST(Tokenizer, EdgeCases) {
  const struct {
    F flavor;
    std::string_view text;
    std::vector<Tok> want;
  } cases[] = {
      {F::postgres, "'it''s'", {{"'it''s'", TK::StringLiteral}}},
      {F::mysql, R"('a\'b')", {{R"('a\'b')", TK::StringLiteral}}},
      {F::bigquery, R"('a\'b')", {{R"('a\'b')", TK::StringLiteral}}},
      {F::redis, R"('a\'b')", {{R"('a\'b')", TK::StringLiteral}}},
      {F::postgres, R"('a\'b')", {{R"('a\')", TK::StringLiteral}, {"b", TK::Word}, {"'", TK::StringLiteral}}},
      {F::postgres, R"(E'a\'b')", {{R"(E'a\'b')", TK::StringLiteral}}},
      {F::sqlserver, "N'abc'", {{"N", TK::Word}, {"'abc'", TK::StringLiteral}}},
      {F::postgres, "$$a;b$$", {{"$$a;b$$", TK::StringLiteral}}},
      {F::postgres, "$fn$ x; $fn$", {{"$fn$ x; $fn$", TK::StringLiteral}}},
      {F::postgres, "$1", {{"$1", TK::Parameter}}},
      {F::postgres, "$a b", {{"$", TK::Symbol}, {"a", TK::Word}, {"b", TK::Word}}},
      {F::postgres, "/* a /* b */ c */", {{"/* a /* b */ c */", TK::Comment}}},
      {F::mysql, "/* a /* b */ c */", {{"/* a /* b */", TK::Comment}, {"c", TK::Word}, {"*", TK::Symbol}, {"/", TK::Symbol}}},
      {F::mysql, "--x", {{"-", TK::Symbol}, {"-", TK::Symbol}, {"x", TK::Word}}},
      {F::mysql, "-- x", {{"-- x", TK::Comment}}},
      {F::sqlserver, "@P1 @P1x @name @@ROWCOUNT", {{"@P1", TK::Parameter}, {"@P1x", TK::Word}, {"@name", TK::Word}, {"@@ROWCOUNT", TK::Word}}},
      {F::sqlserver, "##t", {{"#", TK::Word}, {"#t", TK::Word}}},
      {F::clickhouse, "{id:UInt32}", {{"{id:UInt32}", TK::Parameter}}},
      {F::clickhouse, "{id}", {{"{", TK::Symbol}, {"id", TK::Word}, {"}", TK::Symbol}}},
      {F::oracle, "q'[it's]'", {{"q'[it's]'", TK::StringLiteral}}},
      {F::oracle, "nq'!a'b!'", {{"nq'!a'b!'", TK::StringLiteral}}},
      {F::oracle, "a#b :1", {{"a#b", TK::Word}, {":1", TK::Parameter}}},
      {F::bigquery, "'''a'b'''", {{"'''a'b'''", TK::StringLiteral}}},
      {F::bigquery, "br'x' RB\"y\"", {{"br'x'", TK::StringLiteral}, {"RB\"y\"", TK::StringLiteral}}},
      {F::bigquery, "bb'x'", {{"bb", TK::Word}, {"'x'", TK::StringLiteral}}},
      {F::bigquery, "@@v @n ? # c", {{"@@v", TK::Word}, {"@n", TK::Parameter}, {"?", TK::Parameter}, {"# c", TK::Comment}}},
      {F::query_dsl, "GET x\n# note", {{"GET", TK::Word}, {"x", TK::Word}, {"# note", TK::Comment}}},
      {F::query_dsl, "GET x # note", {{"GET", TK::Word}, {"x", TK::Word}, {"#", TK::Symbol}, {"note", TK::Word}}},
      {F::postgres, "1e-5", {{"1e", TK::Number}, {"-", TK::Symbol}, {"5", TK::Number}}},
      {F::postgres, "0x1F 1_000.5", {{"0x1F", TK::Number}, {"1_000.5", TK::Number}}},
      {F::sqlite, ":a @b $c ?1 ? [x]]y] `q`", {{":a", TK::Parameter}, {"@b", TK::Parameter}, {"$c", TK::Parameter}, {"?1", TK::Parameter}, {"?", TK::Parameter}, {"[x]]y]", TK::QuotedIdent}, {"`q`", TK::QuotedIdent}}},
      {F::mongodb, "$match -- // c", {{"$match", TK::Word}, {"-", TK::Symbol}, {"-", TK::Symbol}, {"// c", TK::Comment}}},
      {F::cql, "$$a;b$$ ?", {{"$$a;b$$", TK::StringLiteral}, {"?", TK::Parameter}}},
      {F::cypher, "$name `a``b`", {{"$name", TK::Parameter}, {"`a``b`", TK::QuotedIdent}}},
      {F::snowflake, "// c\n$$x$$ :1", {{"// c", TK::Comment}, {"$$x$$", TK::StringLiteral}, {":1", TK::Parameter}}},
      {F::redis, "#$-/:?@[{", {{"#", TK::Symbol}, {"$", TK::Symbol}, {"-", TK::Symbol}, {"/", TK::Symbol}, {":", TK::Symbol}, {"?", TK::Symbol}, {"@", TK::Symbol}, {"[", TK::Symbol}, {"{", TK::Symbol}}},
      // Unterminated forms run to the end and keep their kind.
      {F::postgres, "'abc", {{"'abc", TK::StringLiteral}}},
      {F::postgres, "select '", {{"select", TK::Word}, {"'", TK::StringLiteral}}},
      {F::postgres, "\"ab", {{"\"ab", TK::QuotedIdent}}},
      {F::postgres, "/* ab", {{"/* ab", TK::Comment}}},
      {F::postgres, "\v", {{"\v", TK::Symbol}}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed text
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(lex(c.text, c.flavor), c.want) << c.text;
}

TEST(Tokenizer, ManyUnclosedBracesStayLinear) {
  // Each "{" looks for a "}" once; a remembered position keeps this linear.
  std::string text;
  // With no "}" anywhere no parameter can form, so each repeat gives three tokens, "{", "a" and
  // ":", and 200000 repeats give 600000.
  for (int i = 0; i < 200000; ++i) text += "{a:";
  auto toks = tokenize_sql(text, F::clickhouse);
  EXPECT_EQ(toks.size(), 600000u);
}

// The running sum goes 1, 2, 3, 2, 1, 0 and stays 0 at the "x". The peak is checked as well
// because a function returning 0 for every token would also end at 0.
TEST(Tokenizer, BracketDepthDelta) {
  std::string_view text = "([{}])x";
  int sum = 0, peak = 0;
  for (const auto& t : tokenize_sql(text, F::mongodb)) {
    sum += bracket_depth_delta(text, t);
    peak = std::max(peak, sum);
  }
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(peak, 3);
}

}  // namespace
}  // namespace zv::core
