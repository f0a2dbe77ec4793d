/*
 * Checks the statement functions without a server, mostly by tables of inputs and expected
 * results. The cases cover which reads get a LIMIT, what counts as a control statement, how
 * positions and error texts move from the sent text to the user's, and how parameters are paired.
 * Positions and messages are tested apart, so the relocation cases give the position by hand
 * instead of taking it from `user_position`.
 */
#include "engines/neo4j/statements.h"

#include <gtest/gtest.h>

namespace zv::engines::neo4j {
namespace {

TEST(Neo4jStatements, AutomaticLimit) {
  const std::string limit = "\nLIMIT 100001";
  // The flag says whether the LIMIT is expected. MERGE, CREATE, CALL, SHOW and EXPLAIN fail on
  // their first word; the SET and UNION cases start as reads and are stopped further on.
  const std::pair<std::string, bool> cases[] = {
      {"MATCH (n) RETURN n", true},
      {"RETURN 1", true},
      {"match (n) return n limit 5", false},
      {"MATCH (n) WITH n LIMIT 3 RETURN n", true},
      {"MATCH (n:limit) RETURN n.limit", true},
      {"MATCH (n) SET n.x = 1 RETURN n", false},
      {"MERGE (n) RETURN n", false},
      {"CREATE (n) RETURN n", false},
      {"CALL db.labels() YIELD label RETURN label", false},
      {"SHOW DATABASES", false},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", false},
      {"MATCH (n) RETURN [x IN [1] | x] AS l", true},
      {"MATCH (n) RETURN n LIMIT 2 UNION RETURN 1", false},
      {"EXPLAIN MATCH (n) RETURN n", false},
      {"", false},
  };
  // Where nothing is appended the text must come back byte for byte. The streamed text names the
  // failing case.
  for (const auto& [text, appended] : cases)
    EXPECT_EQ(with_automatic_limit(text), appended ? text + limit : text) << text;
}

TEST(Neo4jStatements, ControlStatements) {
  using Kind = ControlStatement::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    std::string database;
  };
  // ":play movies" has the two words of a USE but another keyword. The last case is surrounded by
  // Unicode spaces alone, which an ASCII trim would leave in place.
  const Case cases[] = {
      {"begin;", Kind::begin, ""},
      {"  COMMIT ;; ", Kind::commit, ""},
      {"Rollback", Kind::rollback, ""},
      {"BEGIN TRANSACTION", std::nullopt, ""},
      {"USE movies", Kind::use, "movies"},
      {"use `my db`", std::nullopt, ""},  // two words: sent as Cypher
      {"use `movies`", Kind::use, "movies"},
      {":use films", Kind::use, "films"},
      {"USE movies MATCH (n) RETURN n", std::nullopt, ""},
      {":play movies", std::nullopt, ""},
      {"\u00a0BEGIN\u3000", Kind::begin, ""},
  };
  for (const Case& c : cases) {
    const auto got = control_statement(c.text);
    // Has to be fatal: the lines below read both optionals once `got` holds a value.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.text;
    EXPECT_EQ(got->database, c.database) << c.text;
  }
}

TEST(Neo4jStatements, PositionsCountInTheUsersText) {
  // Server offset 50 (position 51) of "/* zv:<32> */ " + the trimmed text.
  const std::string user = "  MATCH (n) RETURN nope";
  // Offset 50 less the 42 bytes of the tag is 8 in the sent text; the 2 trimmed blanks make 10,
  // which is position 11. The last argument leaves those blanks out, as they were not sent.
  EXPECT_EQ(user_position(51, kTagPrefixBytes, 2, user, user.size() - 2), 11u);
  // Inside the tag: no position.
  EXPECT_EQ(user_position(5, kTagPrefixBytes, 0, "RETURN x", 8), std::nullopt);
  // A character above U+FFFF counts two units, as the editor counts.
  const std::string wide = "RETURN '\xF0\x9F\x98\x80', x";
  // The x is at byte 15, but the four bytes of the emoji are two UTF-16 units, so its offset is 13
  // and its position 14.
  EXPECT_EQ(user_position(static_cast<std::uint32_t>(kTagPrefixBytes + 15 + 1), kTagPrefixBytes, 0,
                          wide, wide.size()),
            14u);
  // The digits are random, so the length is what can be compared.
  EXPECT_EQ(statement_tag().size(), 32u);
}

TEST(Neo4jStatements, ServerMessagesSpeakOfTheUsersStatement) {
  const std::string tag = "/* zv:0123456789abcdef0123456789abcdef */ ";
  // Ties the constant to the real form: 6 characters before the digits, 32 digits and 4 after.
  ASSERT_EQ(tag.size(), kTagPrefixBytes);
  // `position` is the user's, already mapped. In the first case both the column and the caret move
  // left by the 42 bytes of the tag; with "EXPLAIN " added the prefix is 50, and 57 blanks become
  // 7.
  const struct {
    std::string user, sent_prefix, message, detail;
    std::optional<std::uint32_t> position;
    std::string want_message, want_detail;
  } cases[] = {
      {"RETURN 1 + nope", tag, "Variable `nope` not defined (line 1, column 54 (offset: 53))",
       "\"" + tag + "RETURN 1 + nope\"\n" + std::string(54, ' ') + "^", 12,
       "Variable `nope` not defined (line 1, column 12 (offset: 11))",
       "\"RETURN 1 + nope\"\n" + std::string(12, ' ') + "^"},
      // The second line of the user's text.
      {"MATCH (n)\nRETURN nope", tag, "Variable `nope` not defined (line 2, column 8 (offset: 59))",
       "", 18, "Variable `nope` not defined (line 2, column 8 (offset: 17))", ""},
      // A character above U+FFFF counts two units.
      {"RETURN '\xF0\x9F\x98\x80', x", tag, "Invalid input (line 1, column 56 (offset: 55))", "",
       14, "Invalid input (line 1, column 14 (offset: 13))", ""},
      // EXPLAIN's keyword is the program's too.
      {"RETURN x", tag + "EXPLAIN ", "Variable `x` not defined (line 1, column 58 (offset: 57))",
       "\"" + tag + "EXPLAIN RETURN x\"\n" + std::string(57, ' ') + "^", 8,
       "Variable `x` not defined (line 1, column 8 (offset: 7))",
       "\"RETURN x\"\n" + std::string(7, ' ') + "^"},
      // A place inside the program's prefix is no place in the user's text.
      {"RETURN 1", tag, "Invalid input '*' (line 1, column 2 (offset: 1))", "", std::nullopt,
       "Invalid input '*'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    core::Error e = core::Error::syntax(c.message);
    // An empty `detail` in the table stands for an error without one, which must pass through
    // untouched.
    if (!c.detail.empty()) e.detail = c.detail;
    relocate_error_text(e, c.position, c.user, c.sent_prefix);
    EXPECT_EQ(e.message, c.want_message);
    if (!c.detail.empty()) {
      EXPECT_EQ(e.detail, c.want_detail);
    }
  }
}

TEST(Neo4jStatements, ParametersPairWithTheirNames) {
  // $a occurs twice but takes one text, so two texts suffice and the object has a single "a".
  auto bound = bind_parameters("RETURN $a, $b, $a", {std::string("1"), std::string("x")});
  ASSERT_TRUE(bound);
  EXPECT_EQ(core::json::to_string(*bound),
            R"({"a":{"$type":"Integer","_value":"1"},"b":{"$type":"String","_value":"x"}})");
  // A text left over without a name is an error, while the next line shows that giving none at all
  // is not.
  EXPECT_FALSE(bind_parameters("RETURN $a", {std::string("1"), std::string("2")}));
  EXPECT_EQ(core::json::to_string(*bind_parameters("RETURN $a", {})), "{}");
}

}  // namespace
}  // namespace zv::engines::neo4j
