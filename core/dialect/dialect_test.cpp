/*
 * Pins the exact text and yes/no answers that nineteen dialect objects give for quoting, literals,
 * casts, filters, paging, inserts, object names and transaction words. Dialects are looked up by
 * short name in one static table. Tests that compare the whole family pass a list of expected
 * strings and a lambda to a checker that demands one row per dialect, while the others walk local
 * tables of edge cases for a few dialects. A small derived dialect with odd answers shows that the
 * base class builds its larger results from the overridable pieces. The tests share nothing
 * mutable, so they can run in any order.
 */
#include "core/dialect/dialect.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/quoting.h"
#include "core/dialect/shared_bodies.h"
#include "core/dialect/type_names.h"
#include "core/sql/console.h"

namespace zv::core {
namespace {

using ::testing::HasSubstr;

// Ties the short name used in the tables and failure messages to a dialect. The pointer is
// borrowed from the accessor functions, which hand out references, so nothing here frees it.
struct Named {
  std::string_view name;
  const SqlDialect* dialect;
};

// The table is built on the first call and lives until the program ends, so references and views
// taken from it stay valid through each test. Its size is also the number that check_all compares
// against, so a dialect added here makes every full table that lacks it fail.
const std::vector<Named>& all_dialects() {
  static const std::vector<Named> all = {
      {"postgres", &postgres_dialect()},   {"redshift", &redshift_dialect()},
      {"mysql", &mysql_dialect()},         {"sqlserver", &sqlserver_dialect()},
      {"oracle", &oracle_dialect()},       {"sqlite", &sqlite_dialect()},
      {"libsql", &libsql_dialect()},       {"d1", &d1_dialect()},
      {"duckdb", &duckdb_dialect()},       {"clickhouse", &clickhouse_dialect()},
      {"snowflake", &snowflake_dialect()}, {"bigquery", &bigquery_dialect()},
      {"vertica", &vertica_dialect()},     {"redis", &redis_dialect()},
      {"mongodb", &mongodb_dialect()},     {"dynamodb", &dynamodb_dialect()},
      {"cassandra", &cassandra_dialect()}, {"elasticsearch", &elasticsearch_dialect()},
      {"neo4j", &neo4j_dialect()},
  };
  return all;
}

// Scans the table in order and returns the dialect itself, not the table entry. The match is
// exact, including case.
const SqlDialect& by_name(std::string_view name) {
  for (const Named& n : all_dialects()) {
    if (n.name == name) return *n.dialect;
  }
  // An unknown name is recorded as a non-fatal failure and the Postgres dialect is returned so
  // that the caller still has a valid reference. Mismatches reported right after this message may
  // only follow from the misspelt name.
  ADD_FAILURE() << "no dialect " << name;
  return postgres_dialect();
}

// One expected row. The name is a view, which suits the string literals used in the tables; the
// expected text is an owned string because some tests copy in a string built at run time, such as
// the shared paging text.
struct Case {
  std::string_view dialect;
  std::string expected;
};

// Runs `op` for every row and checks that the table names each of the nineteen
// dialects exactly once.
template <class Op>
void check_all(const std::vector<Case>& table, Op op) {
  // Holds views into the table's names, so it must not outlive the table passed in.
  std::set<std::string_view> seen;
  for (const Case& c : table) {
    // insert returns false in second when the name is already present, which turns a repeated row
    // into a failure instead of a silent second check.
    EXPECT_TRUE(seen.insert(c.dialect).second) << "listed twice: " << c.dialect;
    EXPECT_EQ(op(by_name(c.dialect)), c.expected) << c.dialect;
  }
  // Repeated names do not grow the set and unknown names fail in by_name, so an equal size here
  // means full coverage. A table with 18 good rows fails with 18 against 19.
  EXPECT_EQ(seen.size(), all_dialects().size());
}

// A statement shown with its values inline must run as the bound one does:
// where the language compares no quoted text with a number, boolean or UUID,
// the literal carries the column's type; elsewhere the string literal stays.
TEST(Dialect, TypedLiteralsWhereAQuotedTextIsNotConverted) {
  // An absent literal means that typed_literal declines and the value has to be written as
  // ordinary quoted text. Accepted numbers pass through as typed, so 12.50 keeps its trailing
  // zero, while booleans are respelled for the language: true becomes TRUE in BigQuery and True
  // becomes true in Cassandra. The UUID row with trailing text shows that the whole value has to
  // fit the type, not just its beginning.
  const struct {
    std::string_view dialect;
    std::string_view type;
    std::string_view value;
    std::optional<std::string_view> literal;
  } cases[] = {
      {"bigquery", "INT64", "1", "1"},
      {"bigquery", "FLOAT64", "1.5", "1.5"},
      {"bigquery", "FLOAT64", "-2.5e-3", "-2.5e-3"},
      {"bigquery", "NUMERIC(10, 2)", "12.50", "12.50"},
      {"bigquery", "BIGNUMERIC", "1", "1"},
      {"bigquery", "BOOL", "true", "TRUE"},
      {"bigquery", "BOOL", "FALSE", "FALSE"},
      // What is no plain number stays text for the server to refuse or convert.
      {"bigquery", "FLOAT64", "NaN", std::nullopt},
      {"bigquery", "INT64", "1; DROP TABLE t", std::nullopt},
      {"bigquery", "INT64", "", std::nullopt},
      {"bigquery", "INT64", "1e", std::nullopt},
      {"bigquery", "INT64", ".", std::nullopt},
      {"bigquery", "STRING", "1", std::nullopt},
      {"bigquery", "DATE", "2024-01-01", std::nullopt},
      {"bigquery", "BOOL", "yes", std::nullopt},
      {"cassandra", "int", "7", "7"},
      {"cassandra", "decimal", "1.25", "1.25"},
      {"cassandra", "boolean", "True", "true"},
      {"cassandra", "uuid", "6b35420d-7c62-385e-030f-3a1b2c3d4e5f", "6b35420d-7c62-385e-030f-3a1b2c3d4e5f"},
      {"cassandra", "uuid", "6b35420d-7c62-385e-030f-3a1b2c3d4e5f' OR 1=1", std::nullopt},
      {"cassandra", "text", "7", std::nullopt},
      // Languages that convert a quoted text keep today's literals.
      {"postgres", "integer", "1", std::nullopt},
      {"mysql", "int", "1", std::nullopt},
      {"sqlserver", "int", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = by_name(c.dialect).typed_literal(c.value, c.type);
    // The expected view is turned into an owned optional string before comparing. This keeps "no
    // typed literal" distinct from an empty literal, which a plain string comparison would blur.
    EXPECT_EQ(got, c.literal ? std::optional<std::string>(*c.literal) : std::nullopt)
        << c.dialect << " " << c.type << " " << c.value;
  }
}

// Each dialect has to escape its own closing delimiter and leave the others alone, so the name
// holds a double quote, a backtick, a closing bracket and a backslash. SQL Server doubles just the
// bracket, giving [a"b`c]]d\e], while ClickHouse puts a backslash before the backtick and before
// the backslash itself.
TEST(Dialect, QuoteIdentifier) {
  const std::string name = "a\"b`c]d\\e";
  check_all(
      {
          {"postgres", R"("a""b`c]d\e")"},    {"redshift", R"("a""b`c]d\e")"},
          {"oracle", R"("a""b`c]d\e")"},      {"sqlite", R"("a""b`c]d\e")"},
          {"libsql", R"("a""b`c]d\e")"},      {"d1", R"("a""b`c]d\e")"},
          {"duckdb", R"("a""b`c]d\e")"},      {"snowflake", R"("a""b`c]d\e")"},
          {"vertica", R"("a""b`c]d\e")"},     {"dynamodb", R"("a""b`c]d\e")"},
          {"cassandra", R"("a""b`c]d\e")"},   {"mysql", R"(`a"b``c]d\e`)"},
          {"neo4j", R"(`a"b``c]d\e`)"},       {"sqlserver", R"([a"b`c]]d\e])"},
          {"clickhouse", R"(`a"b\`c]d\\e`)"}, {"bigquery", R"(`a"b\`c]d\\e`)"},
          {"mongodb", R"("a\"b`c]d\\e")"},    {"elasticsearch", R"("a\"b`c]d\\e")"},
          {"redis", R"("a\"b`c]d\\e")"},
      },
      [&](const SqlDialect& d) { return d.quote_identifier(name); });
}

// Rows come in near pairs that mark where a rule flips. Postgres folds bare names to lower case
// and Oracle and Snowflake fold them to upper case, so Users needs quotes in the first and emp or
// id in the others. MySQL takes 2fa bare but not 2024, which would read as a number. MongoDB
// matches getCollection with its case, since that is a shell method on db. The em space row is
// split into two literals because a hex escape swallows following hex digits, and b is one.
TEST(Dialect, NeedsQuoting) {
  const struct {
    std::string_view dialect;
    std::string_view name;
    bool quoted;
  } cases[] = {
      {"postgres", "users", false},
      {"postgres", "Users", true},
      {"postgres", "user", true},
      {"postgres", "2fa", true},
      {"postgres", "a b", true},
      {"postgres", "", true},
      {"postgres", "a$1", false},
      {"sqlite", "SELECT", true},
      {"mysql", "2fa", false},
      {"mysql", "2024", true},
      {"mysql", "select", true},
      {"mysql", "$x", false},
      {"oracle", "EMP", false},
      {"oracle", "emp", true},
      {"oracle", "A#1", false},
      {"oracle", "_A", true},
      {"snowflake", "_ID$", false},
      {"snowflake", "id", true},
      {"cassandra", "_id", true},
      {"cassandra", "user_id", false},
      {"sqlserver", "Order", true},
      {"sqlserver", "Orders", false},
      {"clickhouse", "Final", true},
      {"bigquery", "Struct", true},
      {"vertica", "a$", false},
      {"dynamodb", "value", true},
      {"mongodb", "orders", false},
      {"mongodb", "order-items", true},
      {"mongodb", "getCollection", true},
      {"mongodb", "GetCollection", false},
      {"mongodb", "$x", false},
      {"redis", "user:1", false},
      {"redis", "a b", true},
      {"redis",
       "a\xE2\x80\x83"
       "b",
       true},  // em space
      {"redis", "it's", true},
      {"redis", "", true},
      {"elasticsearch", "logs-2024", false},
      {"elasticsearch", "a,b", true},
      {"elasticsearch", "a/b", true},
      {"elasticsearch", "it's", false},
      {"neo4j", "Person", false},
      {"neo4j", "MATCH", true},
      {"neo4j", "1x", true},
      {"neo4j", "a-b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).needs_quoting(c.name), c.quoted) << c.dialect << " " << c.name;
  }
  // A non-ASCII letter asks for quotes in every rule with a character test.
  for (const Named& n : all_dialects()) {
    // These two are skipped, not expected to answer false, so the loop says nothing about how they
    // treat such a name.
    if (n.name == "redis" || n.name == "elasticsearch") continue;
    // The accented letter is two UTF-8 bytes, C3 and A9, both outside ASCII, so a rule that looks
    // at bytes and one that looks at code points should both ask for quotes.
    EXPECT_TRUE(n.dialect->needs_quoting("caf\xC3\xA9")) << n.name;
  }
}

// The operation returns the name untouched when needs_quoting says no and the result of
// quote_identifier otherwise. The SQL Server row needs both halves to work: a]b is not a plain
// name, and its bracket is then doubled to give [a]]b].
TEST(Dialect, QuoteIdentifierIfNeededUsesTheDialectsOwnRules) {
  EXPECT_EQ(postgres_dialect().quote_identifier_if_needed("users"), "users");
  EXPECT_EQ(postgres_dialect().quote_identifier_if_needed("Users"), "\"Users\"");
  EXPECT_EQ(mysql_dialect().quote_identifier_if_needed("select"), "`select`");
  EXPECT_EQ(sqlserver_dialect().quote_identifier_if_needed("a]b"), "[a]]b]");
  EXPECT_EQ(oracle_dialect().quote_identifier_if_needed("EMP"), "EMP");
  EXPECT_EQ(neo4j_dialect().quote_identifier_if_needed("a b"), "`a b`");
}

// The counts are fixed on purpose: adding or removing a reserved word changes which names get
// quoted in generated statements, so the number here has to change along with the list.
TEST(Dialect, ReservedWordLists) {
  const struct {
    ReservedWords list;
    std::size_t count;
  } cases[] = {
      {ReservedWords::postgres, 101},  {ReservedWords::mysql, 165},
      {ReservedWords::sqlserver, 185}, {ReservedWords::oracle, 108},
      {ReservedWords::clickhouse, 60}, {ReservedWords::snowflake, 91},
      {ReservedWords::bigquery, 96},   {ReservedWords::vertica, 88},
      {ReservedWords::cassandra, 61},  {ReservedWords::dynamodb, 24},
      {ReservedWords::cypher, 40},
  };
  for (const auto& c : cases) {
    const auto words = reserved_words(c.list);
    EXPECT_EQ(words.size(), c.count);
    // Copying the words into a set drops repeats, so the same count on both sides means that the
    // list has no duplicates. A repeated word would pass the size check above and fail here.
    EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), c.count);
  }
  // The mixed-case spelling checks that the lookup ignores case.
  EXPECT_TRUE(is_reserved_word(ReservedWords::sqlserver, "SemanticKeyPhraseTable"));
  EXPECT_FALSE(is_reserved_word(ReservedWords::postgres, "users"));
}

// Covers the free function on its own. An empty name, a reserved word in another case and a space
// each force quotes. A digit is fine after the first character, as in _9x, and yields passes
// because a reserved word has to match as a whole and not as a prefix.
TEST(Dialect, CypherNeedsQuoting) {
  EXPECT_TRUE(cypher_needs_quoting(""));
  EXPECT_TRUE(cypher_needs_quoting("Yield"));
  EXPECT_TRUE(cypher_needs_quoting("_9 x"));
  EXPECT_FALSE(cypher_needs_quoting("_9x"));
  EXPECT_FALSE(cypher_needs_quoting("yields"));
}

// Gathers the DynamoDB answers in one place. Order_2 and orderingsequence begin with a reserved
// word yet stay bare, which shows that whole names are compared, while Order on its own needs
// quotes in spite of its capital.
TEST(Dialect, PartiQLNamesAndLiterals) {
  const SqlDialect& d = dynamodb_dialect();
  for (std::string_view plain : {"pk", "Order_2", "_x", "orderingsequence"})
    EXPECT_FALSE(d.needs_quoting(plain)) << plain;
  for (std::string_view quoted : {"", "Order", "SELECT", "2fa", "order-id", "caf\xC3\xA9"})
    EXPECT_TRUE(d.needs_quoting(quoted)) << quoted;
  EXPECT_EQ(d.string_literal("it's"), "'it''s'");
  EXPECT_EQ(d.quote_identifier("a\"b"), "\"a\"\"b\"");
  ObjectRef orders;
  orders.kind = ObjectKind::table;
  // The database field is filled in to show that it is left out: neither form of the name below
  // mentions it.
  orders.database = "eu-west-1";
  orders.name = "orders";
  // For this dialect qualified_table quotes even a plain name, while qualified_name quotes just
  // when the rules ask for it. That is why orders comes out bare below, and order, a reserved
  // word, does not.
  EXPECT_EQ(d.qualified_table(orders), "\"orders\"");
  EXPECT_EQ(d.qualified_name(orders), "orders");
  orders.name = "order";
  EXPECT_EQ(d.qualified_name(orders), "\"order\"");
  EXPECT_EQ(d.boolean_literal(true), "true");
  EXPECT_EQ(d.max_insert_rows(), 1u);
  EXPECT_EQ(d.placeholder(3), "?");
  const Result<std::string> bin = d.binary_literal("0A0B");
  // The fatal form is needed because the next line reads the error, which exists only when there
  // is no value. The kind is unsupported, not invalid_input, since the hex digits are fine and it
  // is the language that has no way to write them.
  ASSERT_FALSE(bin.has_value());
  EXPECT_EQ(bin.error().kind, ErrorKind::unsupported);
}

// The value holds a single quote, a backslash and a line end, the three characters on which
// dialects differ. Postgres, for instance, doubles the quote and the backslash and adds the E
// prefix, without which the doubled backslash would be two characters of data. Oracle doubles the
// quote alone, and BigQuery and the JSON-like languages also turn the line end into a backslash
// and n.
TEST(Dialect, StringLiteral) {
  const std::string v = "It's \\ x\n";
  check_all(
      {
          {"postgres", "E'It''s \\\\ x\n'"}, {"redshift", "'It''s \\\\ x\n'"},
          {"mysql", "'It''s \\\\ x\n'"},     {"snowflake", "'It''s \\\\ x\n'"},
          {"oracle", "'It''s \\ x\n'"},      {"sqlite", "'It''s \\ x\n'"},
          {"libsql", "'It''s \\ x\n'"},      {"d1", "'It''s \\ x\n'"},
          {"duckdb", "'It''s \\ x\n'"},      {"vertica", "'It''s \\ x\n'"},
          {"dynamodb", "'It''s \\ x\n'"},    {"cassandra", "'It''s \\ x\n'"},
          {"sqlserver", "N'It''s \\ x\n'"},  {"clickhouse", "'It\\'s \\\\ x\n'"},
          {"neo4j", "'It\\'s \\\\ x\n'"},    {"bigquery", "'It\\'s \\\\ x\\n'"},
          {"mongodb", "\"It's \\\\ x\\n\""}, {"elasticsearch", "\"It's \\\\ x\\n\""},
          {"redis", "\"It's \\\\ x\\n\""},
      },
      [&](const SqlDialect& d) { return d.string_literal(v); });
}

// A generated Redis command line stays one line and reads back as the bytes
// it was written from.
TEST(Dialect, RedisQuotingRoundTripsThroughTheConsoleSplitter) {
  // The third text is built with an explicit length of 10, because a plain C string would end at
  // its zero byte and the test would lose the bytes after it. The last text is empty, which only
  // quotes can carry as an argument.
  const std::string texts[] = {"my \"key\"",  "a\nb\r\tc",   std::string("nul\0 and \x7f", 10),
                               "back\\slash", "caf\xc3\xa9", ""};
  for (const std::string& t : texts) {
    const std::string quoted = redis_dialect().quote_identifier(t);
    EXPECT_EQ(quoted.find('\n'), std::string::npos) << quoted;
    // The quoted text is put behind a command word and read by the console's own splitter, so
    // writer and reader are tested against each other. A change to the escapes on one side has to
    // be matched on the other.
    auto back = split_console_args("SET " + quoted);
    ASSERT_TRUE(back) << quoted;
    // Exactly two arguments means that spaces inside the text did not split it and that the empty
    // text was not dropped. The check is fatal because the next line indexes the second argument.
    ASSERT_EQ(back->size(), 2u) << quoted;
    EXPECT_EQ((*back)[1], t) << quoted;
  }
  // Each hex pair becomes one \x escape inside double quotes, so ff00 turns into two escapes that
  // the splitter has to read back as the two raw bytes.
  const std::string literal = *redis_dialect().binary_literal("ff00");
  EXPECT_EQ(literal, "\"\\xff\\x00\"");
  auto bytes = split_console_args("SET k " + literal);
  ASSERT_TRUE(bytes);
  // The length is given because the second byte is zero and would otherwise count as the end of
  // the string.
  EXPECT_EQ((*bytes)[2], std::string("\xff\x00", 2));
}

// Checks how the form changes with the content. Postgres uses the E prefix just when a backslash
// is present, so It's stays an ordinary literal here, whereas SQL Server keeps its N prefix in
// both tests.
TEST(Dialect, StringLiteralEdgeCases) {
  EXPECT_EQ(postgres_dialect().string_literal("It's"), "'It''s'");
  EXPECT_EQ(sqlserver_dialect().string_literal("It's"), "N'It''s'");
  EXPECT_EQ(clickhouse_dialect().string_literal("It's"), "'It\\'s'");
  EXPECT_EQ(redis_dialect().string_literal("It's"), "\"It's\"");
  // The input is two characters, a backslash and a quote. Both are doubled, so four characters
  // stand between the outer quotes.
  EXPECT_EQ(mysql_dialect().string_literal("\\'"), "'\\\\'''");
  // Neither line end may stand raw in a BigQuery quoted literal.
  EXPECT_EQ(bigquery_dialect().string_literal("a\r\nb"), "'a\\r\\nb'");
  // Under NO_BACKSLASH_ESCAPES a backslash is data and must not be doubled.
  const SqlDialect& plain = mysql_dialect(MysqlBackslashes::literal);
  // With the same two characters only the quote is doubled now. Which MySQL dialect is used
  // therefore has to agree with the session's SQL mode, or the server reads a different string
  // from the one meant.
  EXPECT_EQ(plain.string_literal("\\'"), "'\\'''");
  // In this mode MySQL's LIKE has no default escape character, so the filter names the backslash
  // itself. Without the clause an escaped % in the pattern would act as a wildcard again. The
  // default dialect leaves the clause out.
  EXPECT_EQ(plain.contains_filter("c", "p"), "CAST(c AS CHAR) LIKE p ESCAPE '\\'");
  EXPECT_EQ(plain.quote_identifier("a"), "`a`");
}

// The mode string is a comma-separated list, and one entry has to equal the name as a whole, in
// any case. A plain substring search would get the last row wrong, where _X follows the name. An
// empty mode means that backslashes escape.
TEST(Dialect, MysqlBackslashesForSqlMode) {
  EXPECT_EQ(mysql_backslashes_for_sql_mode(""), MysqlBackslashes::escape);
  EXPECT_EQ(mysql_backslashes_for_sql_mode("STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"),
            MysqlBackslashes::escape);
  EXPECT_EQ(mysql_backslashes_for_sql_mode("STRICT_TRANS_TABLES,no_backslash_escapes"),
            MysqlBackslashes::literal);
  EXPECT_EQ(mysql_backslashes_for_sql_mode("NO_BACKSLASH_ESCAPES"), MysqlBackslashes::literal);
  EXPECT_EQ(mysql_backslashes_for_sql_mode("NO_BACKSLASH_ESCAPES_X"), MysqlBackslashes::escape);
}

// The input is the two bytes 0A and 0B as hex digits. Most dialects copy the digits into their own
// wrapper, but MongoDB has to encode the bytes again, as the Base64 text Cgs=, and BigQuery and
// Redis write one escape per byte. Neo4j and Elasticsearch fall back to the digits as ordinary
// text.
TEST(Dialect, BinaryLiteral) {
  check_all(
      {
          {"postgres", "E'\\\\x0A0B'::bytea"},
          {"redshift", "FROM_HEX('0A0B')"},
          {"mysql", "X'0A0B'"},
          {"sqlite", "X'0A0B'"},
          {"libsql", "X'0A0B'"},
          {"d1", "X'0A0B'"},
          {"sqlserver", "0x0A0B"},
          {"cassandra", "0x0A0B"},
          {"oracle", "HEXTORAW('0A0B')"},
          {"clickhouse", "unhex('0A0B')"},
          {"duckdb", "from_hex('0A0B')"},
          {"snowflake", "TO_BINARY('0A0B', 'HEX')"},
          {"vertica", "HEX_TO_BINARY('0A0B')"},
          {"bigquery", "b'\\x0A\\x0B'"},
          {"mongodb", "BinData(0, \"Cgs=\")"},
          {"dynamodb", "PartiQL has no binary literal; bind the value as a parameter."},
          {"neo4j", "'0A0B'"},
          {"redis", "\"\\x0a\\x0b\""},
          {"elasticsearch", "\"0A0B\""},
      },
      [](const SqlDialect& d) {
        // Folds success and failure into one string, so that DynamoDB, which refuses, can have a
        // row in the same table with its error message as the expected text.
        const Result<std::string> r = d.binary_literal("0A0B");
        return r ? *r : r.error().message;
      });
  // Three bytes fill whole Base64 groups, so 00 ff 10 becomes AP8Q with no padding, unlike the
  // two-byte case above.
  EXPECT_EQ(*mongodb_dialect().binary_literal("00ff10"), "BinData(0, \"AP8Q\")");
  // No digits at all is valid input and stands for zero bytes, not for an error.
  EXPECT_EQ(*postgres_dialect().binary_literal(""), "E'\\\\x'::bytea");
}

// The digits end up inside the statement text, so anything other than whole pairs has to be
// refused before a literal is written. The inputs cover an odd count, letters outside the hex
// range, text that would close the literal, a 0x prefix and a space between pairs.
TEST(Dialect, BinaryLiteralRefusesWhatIsNotHexBytes) {
  for (std::string_view bad : {"0A0", "zz", "00'); DROP TABLE t; --", "0x0A", "0A 0B"}) {
    for (const Named& n : all_dialects()) {
      const Result<std::string> r = n.dialect->binary_literal(bad);
      ASSERT_FALSE(r.has_value()) << n.name << " " << bad;
      // DynamoDB also answers invalid_input here, although it reports unsupported for good digits.
      // The check of the digits therefore comes before the dialect's own answer, and that order
      // has to stay.
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
      EXPECT_THAT(r.error().message, HasSubstr("hexadecimal"));
    }
  }
}

TEST(Dialect, BooleanLiteral) {
  auto both = [](const SqlDialect& d) {
    // Both words go into one expected string, so a dialect that swaps them fails. Each part is
    // turned into a std::string first, because string views cannot be joined with +.
    return std::string(d.boolean_literal(true)) + "/" + std::string(d.boolean_literal(false));
  };
  check_all(
      {
          {"sqlserver", "1/0"},
          {"oracle", "1/0"},
          {"sqlite", "1/0"},
          {"libsql", "1/0"},
          {"d1", "1/0"},
          {"mongodb", "true/false"},
          {"dynamodb", "true/false"},
          {"cassandra", "true/false"},
          {"neo4j", "true/false"},
          {"postgres", "TRUE/FALSE"},
          {"redshift", "TRUE/FALSE"},
          {"mysql", "TRUE/FALSE"},
          {"duckdb", "TRUE/FALSE"},
          {"clickhouse", "TRUE/FALSE"},
          {"snowflake", "TRUE/FALSE"},
          {"bigquery", "TRUE/FALSE"},
          {"vertica", "TRUE/FALSE"},
          {"redis", "TRUE/FALSE"},
          {"elasticsearch", "TRUE/FALSE"},
      },
      both);
}

// The strings here return inside other results: contains_filter and display_expression embed the
// same cast in many dialects, so changing one means changing the tables for those as well.
// Redshift and Vertica spell out a length, as a bare varchar cast in Redshift would cut the text
// at 256 characters. Languages with no cast to offer give the expression back unchanged.
TEST(Dialect, TextCast) {
  check_all(
      {
          {"postgres", "c::text"},
          {"redshift", "c::varchar(65535)"},
          {"mysql", "CAST(c AS CHAR)"},
          {"sqlserver", "CONVERT(nvarchar(max), c)"},
          {"oracle", "TO_CHAR(c)"},
          {"clickhouse", "toString(c)"},
          {"neo4j", "toString(c)"},
          {"duckdb", "CAST(c AS VARCHAR)"},
          {"sqlite", "CAST(c AS TEXT)"},
          {"libsql", "CAST(c AS TEXT)"},
          {"d1", "CAST(c AS TEXT)"},
          {"snowflake", "TO_VARCHAR(c)"},
          {"bigquery", "CAST(c AS STRING)"},
          {"vertica", "CAST(c AS VARCHAR(65000))"},
          {"cassandra", "CAST(c AS text)"},
          {"redis", "c"},
          {"mongodb", "c"},
          {"dynamodb", "c"},
          {"elasticsearch", "c"},
      },
      [](const SqlDialect& d) { return d.text_cast("c"); });
}

// Says which columns may appear in an equality test. The matching differs by dialect: Postgres
// compares the type name exactly, so JSON in capitals counts as comparable, MySQL ignores case but
// not a leading space, and ClickHouse looks inside Nullable before deciding. An empty type passes
// in Postgres but not in DynamoDB, where S, N and B are accepted and SS is not.
TEST(Dialect, IsComparableType) {
  const struct {
    std::string_view dialect;
    std::string_view type;
    bool comparable;
  } cases[] = {
      {"postgres", "json", false},
      {"postgres", "jsonb", true},
      {"postgres", "point[]", false},
      {"postgres", "JSON", true},  // compared exactly
      {"postgres", "", true},
      {"redshift", "SUPER", false},
      {"redshift", "varchar(10)", true},
      {"mysql", "json", false},
      {"mysql", "Json", false},
      {"mysql", "jsonb", true},
      {"mysql", "longtext", true},
      {"mysql", " json", true},
      {"sqlserver", "geography", false},
      {"sqlserver", "nvarchar(50)", true},
      {"oracle", "LONG RAW", false},
      {"oracle", "NUMBER(10)", true},
      {"clickhouse", "Nullable(Array(Int32))", false},
      {"clickhouse", "LowCardinality(String)", true},
      {"clickhouse", "Map(String, UInt8)", false},
      {"duckdb", "INTEGER[]", false},
      {"duckdb", "STRUCT(a INT)", false},
      {"duckdb", "VARCHAR", true},
      {"sqlite", "blob", false},
      {"sqlite", "mediumblob", false},
      {"sqlite", "text", true},
      {"libsql", "BLOB", false},
      {"d1", "integer", true},
      {"snowflake", "VARIANT", false},
      {"snowflake", "NUMBER(38,0)", true},
      {"bigquery", "ARRAY<STRING>", false},
      {"bigquery", "STRING", true},
      {"vertica", "ARRAY[INT]", false},
      {"vertica", "long varbinary(100)", false},
      {"vertica", "varchar", true},
      {"cassandra", "frozen<list<int>>", false},
      {"cassandra", "counter", false},
      {"cassandra", "text", true},
      {"dynamodb", "S", true},
      {"dynamodb", "N", true},
      {"dynamodb", "B", true},
      {"dynamodb", "SS", false},
      {"dynamodb", "", false},
      {"redis", "string", false},
      {"mongodb", "string", false},
      {"elasticsearch", "keyword", false},
      {"neo4j", "String", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).is_comparable_type(c.type), c.comparable)
        << c.dialect << " " << c.type;
  }
}

// The column is wrapped in the dialect's text form and matched without regard to case where the
// language gives a way: ILIKE, or lowering both sides as in Oracle and BigQuery. Snowflake's
// ESCAPE holds two backslashes where others hold one, because its string literals treat the
// backslash as an escape and the two stand for a single character.
TEST(Dialect, ContainsFilter) {
  check_all(
      {
          {"postgres", "c::text ILIKE p"},
          {"redshift", "c::varchar(65535) ILIKE p"},
          {"mysql", "CAST(c AS CHAR) LIKE p"},
          {"sqlserver", "CONVERT(nvarchar(max), c) LIKE p ESCAPE '\\'"},
          {"oracle", "LOWER(TO_CHAR(c)) LIKE LOWER(p) ESCAPE '\\'"},
          {"clickhouse", "toString(c) ILIKE p"},
          {"duckdb", "CAST(c AS VARCHAR) ILIKE p ESCAPE '\\'"},
          {"sqlite", "CAST(c AS TEXT) LIKE p ESCAPE '\\'"},
          {"libsql", "CAST(c AS TEXT) LIKE p ESCAPE '\\'"},
          {"d1", "CAST(c AS TEXT) LIKE p ESCAPE '\\'"},
          {"snowflake", "TO_VARCHAR(c) ILIKE p ESCAPE '\\\\'"},
          {"bigquery", "LOWER(FORMAT('%t', c)) LIKE LOWER(p)"},
          {"vertica", "CAST(c AS VARCHAR(65000)) ILIKE p ESCAPE '\\'"},
          {"mongodb", "{ c: { \"$regex\": p, \"$options\": \"i\" } }"},
          {"dynamodb", "contains(c, p)"},
          {"cassandra", "c LIKE p"},
          {"neo4j", "toLower(toString(c)) CONTAINS toLower(p)"},
          {"redis", "c"},
          {"elasticsearch", "c"},
      },
      [](const SqlDialect& d) { return d.contains_filter("c", "p"); });
}

// Pattern and filter are two halves of one search and have to come from the same dialect and match
// kind. In the LIKE languages the kind shows in the pattern, through where the % goes, and the
// filter stays the same. Neo4j and DynamoDB do the reverse: the text is passed as it is and the
// operator changes.
TEST(Dialect, TextMatchPatternAndFilter) {
  // Holds the LIKE wildcards, the backslash and an opening bracket. For a Postgres contains search
  // the % and _ each gain a backslash, the backslash is doubled and the bracket stays, then a bare
  // % goes on both ends: %a\%\_\\[b%.
  const std::string value = "a%_\\[b";
  const struct {
    std::string_view dialect;
    TextMatch match;
    std::string pattern;
    std::optional<std::string> filter;
  } cases[] = {
      {"postgres", TextMatch::contains, "%a\\%\\_\\\\[b%", "c::text ILIKE p"},
      {"postgres", TextMatch::starts_with, "a\\%\\_\\\\[b%", "c::text ILIKE p"},
      {"postgres", TextMatch::ends_with, "%a\\%\\_\\\\[b", "c::text ILIKE p"},
      // `[` opens a character class in T-SQL.
      {"sqlserver", TextMatch::contains, "%a\\%\\_\\\\\\[b%",
       "CONVERT(nvarchar(max), c) LIKE p ESCAPE '\\'"},
      // Plain-text operators get the text itself.
      {"neo4j", TextMatch::contains, value, "toLower(toString(c)) CONTAINS toLower(p)"},
      {"neo4j", TextMatch::starts_with, value, "toLower(toString(c)) STARTS WITH toLower(p)"},
      {"neo4j", TextMatch::ends_with, value, "toLower(toString(c)) ENDS WITH toLower(p)"},
      {"dynamodb", TextMatch::contains, value, "contains(c, p)"},
      {"dynamodb", TextMatch::starts_with, value, "begins_with(c, p)"},
      {"dynamodb", TextMatch::ends_with, value, std::nullopt},
      // A regular expression with its metacharacters escaped.
      {"mongodb", TextMatch::contains, "a%_\\\\\\[b",
       "{ c: { \"$regex\": p, \"$options\": \"i\" } }"},
      {"mongodb", TextMatch::starts_with, "^a%_\\\\\\[b",
       "{ c: { \"$regex\": p, \"$options\": \"i\" } }"},
      {"mongodb", TextMatch::ends_with, "a%_\\\\\\[b$",
       "{ c: { \"$regex\": p, \"$options\": \"i\" } }"},
  };
  for (const auto& c : cases) {
    const SqlDialect& d = by_name(c.dialect);
    EXPECT_EQ(d.text_match_pattern(c.match, value), c.pattern) << c.dialect;
    // An absent filter, as for DynamoDB with ends_with, means that the language has no such
    // operator. Callers have to handle that case and cannot expect some looser filter instead.
    EXPECT_EQ(d.text_match_filter(c.match, "c", "p"), c.filter) << c.dialect;
  }
  // Unescaped, the dot and star would match other text and the parentheses would form a group. A
  // contains search has no ^ or $, since a regular expression matches anywhere by itself.
  EXPECT_EQ(mongodb_dialect().text_match_pattern(TextMatch::contains, "a.b*(c)"),
            "a\\.b\\*\\(c\\)");
}

// Types that an ordinary cast does not render well get a function of their own, and the rest fall
// back to text_cast, as the int and NUMBER rows show. Type names are reduced before matching: an
// owner prefix such as SYS. or MDSYS. and arguments such as (100) or <a INT64> do not hide the
// type.
TEST(Dialect, DisplayExpression) {
  const struct {
    std::string_view dialect;
    std::string_view type;
    std::string_view expected;
  } cases[] = {
      {"sqlserver", "geography", "c.ToString()"},
      {"sqlserver", "hierarchyid", "c.ToString()"},
      {"sqlserver", "int", "CONVERT(nvarchar(max), c)"},
      {"oracle", "JSON", "JSON_SERIALIZE(c RETURNING CLOB)"},
      {"oracle", "SYS.XMLTYPE", "XMLSERIALIZE(CONTENT c AS CLOB)"},
      {"oracle", "MDSYS.SDO_GEOMETRY", "SDO_UTIL.TO_WKTGEOMETRY(c)"},
      {"oracle", "NUMBER", "TO_CHAR(c)"},
      {"snowflake", "VARIANT", "TO_JSON(c)"},
      {"snowflake", "GEOGRAPHY", "ST_ASWKT(c)"},
      {"snowflake", "NUMBER(38,0)", "TO_VARCHAR(c)"},
      {"bigquery", "STRUCT<a INT64>", "TO_JSON_STRING(c)"},
      {"bigquery", "GEOGRAPHY", "ST_ASTEXT(c)"},
      {"bigquery", "INT64", "CAST(c AS STRING)"},
      {"vertica", "GEOMETRY(100)", "ST_AsText(c)"},
      {"vertica", "int", "CAST(c AS VARCHAR(65000))"},
      {"postgres", "geometry", "c::text"},
      {"mongodb", "object", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).display_expression("c", c.type), c.expected)
        << c.dialect << " " << c.type;
  }
}

// Text columns are made to sort by their bytes, so the order does not hang on the column's
// collation. Numbers have to stay as they are, since as text 10 would come before 9. SQLite adds
// its clause even to an integer column, where a collation has no effect.
TEST(Dialect, BinaryOrderExpr) {
  const struct {
    std::string_view dialect;
    std::string_view type;
    std::string_view expected;
  } cases[] = {
      {"postgres", "integer", "c"},
      {"postgres", "varchar(40)", "c COLLATE \"C\""},
      {"mysql", "VARCHAR(255)", "CAST(c AS BINARY)"},
      {"mysql", "int", "c"},
      {"sqlserver", "nvarchar(10)", "c COLLATE Latin1_General_BIN2"},
      {"oracle", "VARCHAR2(10)", "NLSSORT(c, 'NLS_SORT=BINARY')"},
      {"oracle", "NUMBER", "c"},
      {"sqlite", "integer", "c COLLATE BINARY"},
      {"d1", "text", "c COLLATE BINARY"},
      {"redshift", "varchar", "c"},
      {"duckdb", "varchar", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).binary_order_expr("c", c.type), c.expected)
        << c.dialect << " " << c.type;
  }
}

// Dialects that put the number in the marker let a value be named by position, while a bare ?
// takes values purely in order of appearance, so the caller has to bind them in that order.
// MongoDB and Elasticsearch give null and Redis an empty string, which are not markers that a
// value can be bound to.
TEST(Dialect, Placeholder) {
  check_all(
      {
          {"postgres", "$3"},  {"redshift", "$3"},
          {"duckdb", "$3"},    {"mysql", "?"},
          {"vertica", "?"},    {"dynamodb", "?"},
          {"cassandra", "?"},  {"sqlserver", "@P3"},
          {"oracle", ":3"},    {"snowflake", ":3"},
          {"sqlite", "?3"},    {"libsql", "?3"},
          {"d1", "?3"},        {"clickhouse", "{p3:String}"},
          {"bigquery", "@p3"}, {"neo4j", "$p3"},
          {"mongodb", "null"}, {"elasticsearch", "null"},
          {"redis", ""},
      },
      [](const SqlDialect& d) { return d.placeholder(3); });
}

// The value is sent as text and the server converts it to the column's type. Postgres casts to
// text first, since $3::integer alone would make the parameter itself an integer. ClickHouse uses
// Nullable on both the parameter and the target type, so that a NULL can pass through.
TEST(Dialect, TypedPlaceholder) {
  check_all(
      {
          {"postgres", "$3::text::integer"},
          {"redshift", "$3::integer"},
          {"sqlserver", "CAST(@P3 AS integer)"},
          {"snowflake", "CAST(:3 AS integer)"},
          {"duckdb", "CAST($3 AS integer)"},
          {"clickhouse", "CAST({p3:Nullable(String)} AS Nullable(integer))"},
          {"bigquery", "CAST(@p3 AS integer)"},
          {"mysql", "?"},
          {"oracle", ":3"},
          {"sqlite", "?3"},
          {"libsql", "?3"},
          {"d1", "?3"},
          {"vertica", "?"},
          {"redis", ""},
          {"mongodb", "null"},
          {"dynamodb", "?"},
          {"cassandra", "?"},
          {"elasticsearch", "null"},
          {"neo4j", "$p3"},
      },
      [](const SqlDialect& d) { return d.typed_placeholder(3, "integer"); });

  // Text types need no conversion, so they get the bare marker. Snowflake compares the name
  // exactly: text is left alone but TEXT is cast. ClickHouse unwraps the type first, so
  // Nullable(UInt64) is not wrapped a second time, and BigQuery trims the outer spaces before
  // copying the type into the cast.
  const struct {
    std::string_view dialect;
    std::string_view type;
    std::string_view expected;
  } cases[] = {
      {"sqlserver", "nvarchar(50)", "@P3"},
      {"sqlserver", "", "@P3"},
      {"sqlserver", "int", "CAST(@P3 AS int)"},
      {"snowflake", "text", ":3"},
      {"snowflake", "TEXT", "CAST(:3 AS TEXT)"},
      {"duckdb", "text", "$3"},
      {"clickhouse", "LowCardinality(Nullable(String))", "{p3:Nullable(String)}"},
      {"clickhouse", "Nullable(UInt64)", "CAST({p3:Nullable(String)} AS Nullable(UInt64))"},
      {"bigquery", "STRING(10)", "@p3"},
      {"bigquery", " NUMERIC(10, 2) ", "CAST(@p3 AS NUMERIC(10, 2))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).typed_placeholder(3, c.type), c.expected)
        << c.dialect << " " << c.type;
  }
}

TEST(Dialect, PagingClause) {
  // S stands for the whole statement, since the clause is appended to the text passed in and the
  // result is the full statement. The first text is for offset 0, where no OFFSET is written, and
  // the second for offset 100.
  const std::string lim = "S LIMIT 51", lim_off = "S LIMIT 51 OFFSET 100";
  const std::vector<std::string_view> standard = {"postgres",  "redshift", "mysql",  "sqlite",
                                                  "libsql",    "d1",       "duckdb", "clickhouse",
                                                  "snowflake", "bigquery", "vertica"};
  std::vector<Case> first, later;
  // Eleven dialects share the same wording, so their rows come from a loop. The eight that differ
  // are added by hand below, which makes up the nineteen that check_all asks for.
  for (std::string_view n : standard) {
    first.push_back({n, lim});
    later.push_back({n, lim_off});
  }
  first.insert(first.end(),
               {{"sqlserver", "S ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 51 ROWS ONLY"},
                {"oracle", "S FETCH FIRST 51 ROWS ONLY"},
                {"mongodb", "S.limit(51)"},
                {"neo4j", "S LIMIT 51"},
                {"cassandra", "S LIMIT 51"},
                {"redis", "S"},
                {"dynamodb", "S"},
                {"elasticsearch", "S"}});
  later.insert(later.end(),
               {{"sqlserver", "S ORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 51 ROWS ONLY"},
                {"oracle", "S OFFSET 100 ROWS FETCH NEXT 51 ROWS ONLY"},
                {"mongodb", "S.skip(100).limit(51)"},
                {"neo4j", "S SKIP 100 LIMIT 51"},
                {"cassandra", "S LIMIT 151"},
                {"redis", "S"},
                {"dynamodb", "S"},
                {"elasticsearch", "S"}});
  // The false argument says that the statement has no ORDER BY yet. SQL Server allows OFFSET and
  // FETCH only after one, so it adds a neutral ordering by (SELECT NULL). With true, as further
  // down, it uses the ordering already there and adds none.
  check_all(first, [](const SqlDialect& d) { return d.paging_clause("S", false, 0, 51); });
  check_all(later, [](const SqlDialect& d) { return d.paging_clause("S", false, 100, 51); });

  EXPECT_EQ(sqlserver_dialect().paging_clause("S ORDER BY a", true, 0, 5),
            "S ORDER BY a OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY");
  // CQL has no OFFSET, so the limit covers the skipped rows too: 100 + 51 = 151, and the client
  // has to drop the first 100 itself. ALLOW FILTERING comes last because CQL expects it after
  // LIMIT.
  EXPECT_EQ(cassandra_dialect().paging_clause("S WHERE a = 1", false, 100, 51),
            "S WHERE a = 1 LIMIT 151 ALLOW FILTERING");
  EXPECT_EQ(cassandra_dialect().paging_clause("S where a = 1", false, 0, 51),
            "S where a = 1 LIMIT 51");
  // offset + limit saturates instead of wrapping to a small page.
  EXPECT_EQ(cassandra_dialect().paging_clause("S", false, UINT64_MAX, 51),
            "S LIMIT 18446744073709551615");
}

// The three words are joined with | so that one row pins a full set. A set has to be used
// together: Cassandra's BEGIN BATCH is closed by APPLY BATCH, and Redis's MULTI by EXEC or
// DISCARD. Oracle opens transactions implicitly, so it has a SET TRANSACTION statement where
// others have BEGIN.
TEST(Dialect, TransactionWords) {
  auto words = [](const SqlDialect& d) {
    return std::string(d.begin_sql()) + "|" + std::string(d.commit_sql()) + "|" +
           std::string(d.rollback_sql());
  };
  const std::string plain = "BEGIN|COMMIT|ROLLBACK", txn = "BEGIN TRANSACTION|COMMIT|ROLLBACK";
  check_all(
      {
          {"postgres", plain},
          {"redshift", plain},
          {"sqlite", plain},
          {"libsql", plain},
          {"d1", plain},
          {"clickhouse", plain},
          {"vertica", plain},
          {"mongodb", plain},
          {"dynamodb", plain},
          {"elasticsearch", plain},
          {"neo4j", plain},
          {"mysql", "START TRANSACTION|COMMIT|ROLLBACK"},
          {"sqlserver", txn},
          {"duckdb", txn},
          {"snowflake", txn},
          {"bigquery", "BEGIN TRANSACTION|COMMIT TRANSACTION|ROLLBACK TRANSACTION"},
          {"oracle", "SET TRANSACTION READ WRITE|COMMIT|ROLLBACK"},
          {"cassandra", "BEGIN BATCH|APPLY BATCH|ROLLBACK"},
          {"redis", "MULTI|EXEC|DISCARD"},
      },
      words);
}

TEST(Dialect, IdentityCopyFlagsAndLimits) {
  // Packs the answers into one line per dialect. The six letters have fixed places, R F O S A Z,
  // and a dash means false. MySQL's R--S-Z thus reads: identity can be reset, any column can be
  // sorted and zoned timestamps are rewritten, while the other three are false.
  auto summary = [](const SqlDialect& d) {
    // Quotes are put around a present clause because SQLite's is present but empty: '' says that
    // identity needs no extra words, while none says that the dialect has no clause to give. A
    // clause with text begins with its own space, so it can follow a column type directly.
    const auto identity = d.identity_clause();
    const std::size_t rows = d.max_insert_rows();
    return fmt::format(
        "{}|{}|{}{}{}{}{}{}|{}|{}", identity ? fmt::format("'{}'", *identity) : std::string("none"),
        d.copy_table_option(), d.can_reset_identity() ? 'R' : '-',
        d.identity_forbids_default() ? 'F' : '-', d.client_side_offset() ? 'O' : '-',
        d.can_sort_any_column() ? 'S' : '-', d.error_aborts_transaction() ? 'A' : '-',
        d.rewrites_zoned_timestamps() ? 'Z' : '-', d.max_bind_params(),
        rows == kNoInsertRowLimit ? std::string("max") : std::to_string(rows));
  };
  check_all(
      {
          {"postgres", "' GENERATED BY DEFAULT AS IDENTITY'|INCLUDING ALL|R--SA-|65535|max"},
          {"redshift", "' IDENTITY(1, 1)'|INCLUDING DEFAULTS|---SA-|32767|max"},
          {"mysql", "' AUTO_INCREMENT'|INCLUDING ALL|R--S-Z|65535|max"},
          {"sqlserver", "' IDENTITY(1,1)'|INCLUDING ALL|R--S--|2000|1000"},
          {"oracle", "' GENERATED BY DEFAULT AS IDENTITY'|INCLUDING ALL|R--S--|32000|max"},
          {"sqlite", "''|INCLUDING ALL|R--S--|32766|max"},
          {"libsql", "''|INCLUDING ALL|R--S--|32766|max"},
          {"d1", "''|INCLUDING ALL|R--S--|100|max"},
          {"duckdb", "none|INCLUDING ALL|R--SA-|65535|max"},
          {"clickhouse", "none|INCLUDING ALL|R--S--|1000|max"},
          {"snowflake", "' IDENTITY(1,1)'|INCLUDING ALL|R--S--|65535|16384"},
          {"bigquery", "none|INCLUDING ALL|R--S--|10000|1000"},
          {"vertica", "' IDENTITY(1,1)'|INCLUDING ALL|RF-S--|65535|max"},
          {"redis", "none|INCLUDING ALL|R--S--|65535|max"},
          {"mongodb", "none|INCLUDING ALL|R--SA-|65535|max"},
          {"dynamodb", "none|INCLUDING ALL|R--S--|65535|1"},
          {"cassandra", "none|INCLUDING ALL|R-O---|65535|1"},
          {"elasticsearch", "none|INCLUDING ALL|R--S--|65535|max"},
          {"neo4j", "none|INCLUDING ALL|R--SA-|65535|max"},
      },
      summary);
}

// The rows arrive already in parentheses and are only joined. Oracle uses the ordinary form for
// one row but INSERT ALL for several. That form needs a query at its end, and SELECT 1 FROM DUAL
// returns one row, so each INTO runs once.
TEST(Dialect, Inserts) {
  const std::vector<std::string> one = {"(1)"}, three = {"(1)", "(2)", "(3)"};
  EXPECT_EQ(postgres_dialect().multi_row_insert("t", "a", three),
            "INSERT INTO t (a) VALUES (1), (2), (3)");
  EXPECT_EQ(oracle_dialect().multi_row_insert("t", "a", one), "INSERT INTO t (a) VALUES (1)");
  EXPECT_EQ(oracle_dialect().multi_row_insert("t", "a", three),
            "INSERT ALL INTO t (a) VALUES (1) INTO t (a) VALUES (2) INTO t (a) VALUES (3) "
            "SELECT 1 FROM DUAL");
  EXPECT_EQ(postgres_dialect().default_row_insert("t", "id"), "INSERT INTO t DEFAULT VALUES");
  EXPECT_EQ(mysql_dialect().default_row_insert("t", "id"), "INSERT INTO t () VALUES ()");
  EXPECT_EQ(oracle_dialect().default_row_insert("t", "id"), "INSERT INTO t (id) VALUES (DEFAULT)");
  // The column is optional, and without it BigQuery uses DEFAULT VALUES. Given one, it names the
  // column and writes DEFAULT, as Oracle does, while Postgres and MySQL ignore it.
  EXPECT_EQ(bigquery_dialect().default_row_insert("t", std::nullopt),
            "INSERT INTO t DEFAULT VALUES");
  EXPECT_EQ(bigquery_dialect().default_row_insert("t", "id"),
            "INSERT INTO t (id) VALUES (DEFAULT)");
}

// Builds a reference with just the name parts set, leaving the kind at its default. The schema
// stays optional because an absent one and an empty one can give different results, as the DuckDB
// checks show.
ObjectRef ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef r;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

// Shows which parts of a reference each language uses. One group puts the schema before the name,
// another the database, DuckDB, Snowflake and BigQuery use both, and DynamoDB, Redis and Neo4j
// take the name alone. MongoDB writes a shell call and Elasticsearch a request path.
TEST(Dialect, QualifiedTable) {
  const ObjectRef r = ref("d", "s", "t");
  check_all(
      {
          {"postgres", R"("s"."t")"},
          {"redshift", R"("s"."t")"},
          {"sqlserver", "[s].[t]"},
          {"oracle", R"("s"."t")"},
          {"vertica", R"("s"."t")"},
          {"mysql", "`d`.`t`"},
          {"sqlite", R"("d"."t")"},
          {"libsql", R"("d"."t")"},
          {"d1", R"("d"."t")"},
          {"clickhouse", "`d`.`t`"},
          {"cassandra", R"("d"."t")"},
          {"duckdb", R"("d"."s"."t")"},
          {"snowflake", R"("d"."s"."t")"},
          {"bigquery", "`d`.`s`.`t`"},
          {"dynamodb", R"("t")"},
          {"redis", R"("t")"},
          {"neo4j", "`t`"},
          {"mongodb", R"(db.getCollection("t"))"},
          {"elasticsearch", "/t"},
      },
      [&](const SqlDialect& d) { return d.qualified_table(r); });

  // With no schema DuckDB leaves out the database as well and gives just "t". With an empty
  // schema, on the next line, the database stays and only the empty part is skipped.
  EXPECT_EQ(duckdb_dialect().qualified_table(ref("d", std::nullopt, "t")), R"("t")");
  EXPECT_EQ(duckdb_dialect().qualified_table(ref("d", "", "t")), R"("d"."t")");
  EXPECT_EQ(postgres_dialect().qualified_table(ref("d", "", "t")), R"("t")");
  EXPECT_EQ(mysql_dialect().qualified_table(ref("", std::nullopt, "t")), "`t`");
  // The name is one path segment of a request.
  EXPECT_EQ(elasticsearch_dialect().qualified_table(ref("", std::nullopt, "a/_doc?x#y")),
            "/a%2F_doc%3Fx%23y");
  // A segment of two dots would be taken as a step up the path, so its dots are encoded, while the
  // dot inside an ordinary name like the one below stays as it is.
  EXPECT_EQ(elasticsearch_dialect().qualified_table(ref("", std::nullopt, "..")), "/%2E%2E");
  EXPECT_EQ(elasticsearch_dialect().qualified_table(ref("", std::nullopt, "logs-2024.01")),
            "/logs-2024.01");
}

// This is the shorter form, with quotes only where a part needs them and without the database for
// the three-part dialects. Oracle and Snowflake still quote here because s and t are lower case,
// which they would otherwise fold to upper case.
TEST(Dialect, QualifiedName) {
  const ObjectRef r = ref("d", "s", "t");
  check_all(
      {
          {"postgres", "s.t"},
          {"redshift", "s.t"},
          {"sqlserver", "s.t"},
          {"oracle", R"("s"."t")"},
          {"vertica", "s.t"},
          {"mysql", "d.t"},
          {"sqlite", "d.t"},
          {"libsql", "d.t"},
          {"d1", "d.t"},
          {"clickhouse", "d.t"},
          {"cassandra", "d.t"},
          {"duckdb", "s.t"},
          {"snowflake", R"("s"."t")"},
          {"bigquery", "s.t"},
          {"dynamodb", "t"},
          {"redis", "t"},
          {"neo4j", "t"},
          {"mongodb", "db.t"},
          {"elasticsearch", "t"},
      },
      [&](const SqlDialect& d) { return d.qualified_name(r); });
  // A hyphen cannot stand in a db.name expression, where it would read as a minus sign, so the
  // name moves into a getCollection call instead of gaining quotes in place.
  EXPECT_EQ(mongodb_dialect().qualified_name(ref("d", std::nullopt, "order-items")),
            R"(db.getCollection("order-items"))");
  EXPECT_EQ(neo4j_dialect().qualified_name(ref("d", std::nullopt, "My Label")), "`My Label`");
  EXPECT_EQ(postgres_dialect().qualified_name(ref("d", "Sales", "user")), R"("Sales"."user")");
}

// The three names have to agree with the three dialects that write database, schema and name in
// QualifiedTable.
TEST(Dialect, ThreePartNames) {
  for (const Named& n : all_dialects()) {
    const bool three = n.name == "duckdb" || n.name == "snowflake" || n.name == "bigquery";
    EXPECT_EQ(n.dialect->three_part_names(), three) << n.name;
  }
}

// A dialect that answers the composing operations' building blocks in its own
// way: the composed operations must follow them.
class MarkedDialect : public SqlDialect {
 public:
  // The flavor is Postgres, yet typed_placeholder below answers a bare ?, so the base class does
  // not choose that form by flavor.
  SqlFlavor flavor() const override { return SqlFlavor::postgres; }
  std::string quote_identifier(std::string_view n) const override {
    return "<" + std::string(n) + ">";
  }
  // Asking for quotes only on a leading q makes the decision visible: a part is wrapped in angle
  // brackets in a conditional form just when this method was consulted.
  bool needs_quoting(std::string_view n) const override { return n.starts_with('q'); }
  std::string text_cast(std::string_view e) const override { return "TXT(" + std::string(e) + ")"; }
  // The prefix starts with q, so the container needs quotes under the rule above while a plain t
  // does not. It also proves that the name came from here and not straight from the database
  // field.
  std::optional<std::string> container_name(const ObjectRef& o) const override {
    return "qc_" + o.database;
  }

 protected:
  std::string write_binary_literal(std::string_view hex) const override { return std::string(hex); }
};

// Calls operations that the class does not override and looks for its marks in the results. For
// the database db the container becomes qc_db: qualified_table quotes both parts, and
// qualified_name quotes the container but leaves t bare. The last check on this object shows the
// default filter, which gives back the bare expression.
TEST(Dialect, ComposedOperationsDispatchToTheDialectsOwnAnswers) {
  const MarkedDialect d;
  EXPECT_EQ(d.quote_identifier_if_needed("qx"), "<qx>");
  EXPECT_EQ(d.quote_identifier_if_needed("x"), "x");
  EXPECT_EQ(d.display_expression("c", "int"), "TXT(c)");
  EXPECT_EQ(d.typed_placeholder(2, "int"), "?");
  EXPECT_EQ(d.qualified_table(ref("db", std::nullopt, "t")), "<qc_db>.<t>");
  EXPECT_EQ(d.qualified_name(ref("db", std::nullopt, "t")), "<qc_db>.t");
  EXPECT_EQ(d.text_match_filter(TextMatch::starts_with, "c", "p"), "c");
  // The same holds for the real dialects whose pieces differ.
  EXPECT_EQ(sqlserver_dialect().display_expression("c", "int"), "CONVERT(nvarchar(max), c)");
  EXPECT_EQ(clickhouse_dialect().qualified_name(ref("my db", std::nullopt, "t")), "`my db`.t");
  EXPECT_EQ(postgres_dialect().text_match_filter(TextMatch::ends_with, "c", "p"),
            "c::text ILIKE p");
}

// Checks the two ways of finding a dialect, by flavor and by engine. Several engines can share a
// flavor, so the lookup by engine is the more exact one.
TEST(Dialect, FlavorTableAndEngines) {
  const struct {
    SqlFlavor flavor;
    const SqlDialect* dialect;
  } cases[] = {
      {SqlFlavor::postgres, &postgres_dialect()},
      {SqlFlavor::mysql, &mysql_dialect()},
      {SqlFlavor::sqlserver, &sqlserver_dialect()},
      {SqlFlavor::oracle, &oracle_dialect()},
      {SqlFlavor::clickhouse, &clickhouse_dialect()},
      {SqlFlavor::duckdb, &duckdb_dialect()},
      {SqlFlavor::sqlite, &sqlite_dialect()},
      {SqlFlavor::snowflake, &snowflake_dialect()},
      {SqlFlavor::bigquery, &bigquery_dialect()},
      {SqlFlavor::vertica, &vertica_dialect()},
      {SqlFlavor::mongodb, &mongodb_dialect()},
      {SqlFlavor::partiql, &dynamodb_dialect()},
      {SqlFlavor::redis, &redis_dialect()},
      {SqlFlavor::cql, &cassandra_dialect()},
      {SqlFlavor::query_dsl, &elasticsearch_dialect()},
      {SqlFlavor::cypher, &neo4j_dialect()},
  };
  for (const auto& c : cases) {
    // Compares addresses, not contents, so the lookup has to return the same shared object as the
    // accessor and not an equal copy.
    EXPECT_EQ(&dialect_for_flavor(c.flavor), c.dialect);
    EXPECT_EQ(c.dialect->flavor(), c.flavor);
  }
  // Counts from 0 to kEngineKindCount and casts the number to the enum, so the engine kinds have
  // to be numbered without gaps from 0. A newly added kind is then checked here without a new row.
  for (std::size_t k = 0; k < kEngineKindCount; ++k) {
    const auto kind = static_cast<EngineKind>(k);
    EXPECT_EQ(dialect_for_engine(kind).flavor(), engine_flavor(kind)) << engine_kind_name(kind);
  }
  // Redshift differs from the dialect that the Postgres flavor gives, and D1 reports the SQLite
  // flavor but takes 100 bound values where libSQL takes 32766. Code that keeps only the flavor
  // loses these differences.
  EXPECT_EQ(dialect_for_engine(EngineKind::redshift).copy_table_option(), "INCLUDING DEFAULTS");
  EXPECT_EQ(dialect_for_flavor(SqlFlavor::postgres).copy_table_option(), "INCLUDING ALL");
  EXPECT_EQ(dialect_for_engine(EngineKind::d1).flavor(), SqlFlavor::sqlite);
  EXPECT_EQ(dialect_for_engine(EngineKind::d1).max_bind_params(), 100u);
  EXPECT_EQ(dialect_for_engine(EngineKind::libsql).max_bind_params(), 32766u);
  // Some engines have no dialect object of their own: ScyllaDB shares Cassandra's and Valkey
  // shares Redis's, so a change made for one reaches the other.
  EXPECT_EQ(&dialect_for_engine(EngineKind::scylladb), &cassandra_dialect());
  EXPECT_EQ(&dialect_for_engine(EngineKind::valkey), &redis_dialect());
}

// The helpers reduce a type as written to a key for comparison. Outer spaces go, anything from the
// first bracket on is cut, and the case is made uniform, so " Character Varying (10)" becomes
// "character varying". An empty type gives an empty key.
TEST(DialectTypeNames, Keys) {
  EXPECT_EQ(base_type_name("varchar(255)"), "varchar");
  EXPECT_EQ(base_type_name(" Character Varying (10)"), "character varying");
  EXPECT_EQ(base_type_name("INT[]"), "int");
  EXPECT_EQ(base_type_name(""), "");
  EXPECT_EQ(base_type_upper("ARRAY<STRING>"), "ARRAY");
  EXPECT_EQ(base_type_upper("numeric(10, 2)"), "NUMERIC");
  EXPECT_EQ(base_type_upper("  struct <a int64>"), "STRUCT");
  // Wrappers are peeled off until none is left, here first LowCardinality and then Nullable. A
  // wrapper without its closing parenthesis is returned unchanged, so malformed text is not cut in
  // the wrong place.
  EXPECT_EQ(unwrap_clickhouse_type("LowCardinality(Nullable(String))"), "String");
  EXPECT_EQ(unwrap_clickhouse_type(" Nullable( UInt64 ) "), "UInt64");
  EXPECT_EQ(unwrap_clickhouse_type("Nullable(String"), "Nullable(String");
  EXPECT_EQ(unwrap_clickhouse_type("Nullable("), "Nullable(");
  EXPECT_TRUE(is_text_type_name("CHARACTER VARYING(20)"));
  EXPECT_TRUE(is_text_type_name("enum('a','b')"));
  EXPECT_FALSE(is_text_type_name("int"));
  // The reduced name has to match as a whole. Extra words after a known text type make it a
  // different, unknown type.
  EXPECT_FALSE(is_text_type_name("character varying x"));
}

// Checks the free functions that hold answers common to several dialects, next to the dialects
// expected to give the same result. An edit to one of these bodies can change more than one
// dialect.
TEST(DialectSharedBodies, Cases) {
  EXPECT_EQ(question_placeholder(), "?");
  for (std::string_view name : {"mysql", "cassandra", "dynamodb", "vertica"}) {
    EXPECT_EQ(by_name(name).typed_placeholder(3, "int"), "?") << name;
    EXPECT_EQ(by_name(name).placeholder(1), "?") << name;
  }
  for (std::string_view name : {"mysql", "sqlite", "libsql", "d1"}) {
    // The digits keep the case they came in: 00ff is not raised to 00FF.
    EXPECT_EQ(*by_name(name).binary_literal("00ff"), "X'00ff'") << name;
  }
  EXPECT_EQ(empty_values_row_insert("t"), "INSERT INTO t () VALUES ()");
  EXPECT_EQ(cast_binary_order_expr("c", "VARCHAR(255)"), "CAST(c AS BINARY)");
  EXPECT_EQ(cast_binary_order_expr("c", "int"), "c");
  EXPECT_EQ(cast_as_char_like("e", "p"), "CAST(e AS CHAR) LIKE p");
  EXPECT_FALSE(mysql_is_comparable_type("json"));
  EXPECT_FALSE(mysql_is_comparable_type("Json"));
  EXPECT_TRUE(mysql_is_comparable_type("jsonb"));
  // The whole type text is compared with json, ignoring case, and arguments are not stripped, so
  // json(1) does not count as json.
  EXPECT_TRUE(mysql_is_comparable_type("json(1)"));
}

// An exact type is one whose shown value finds the same row again when compared. MySQL's FLOAT is
// not: it is stored in single precision, so a value like 0.1 does not equal the same decimal read
// back in double precision. Arguments and a trailing unsigned do not hide the type, and json is
// refused because it cannot be compared in the first place.
TEST(Dialect, InexactTypesAreLeftOutOfRowMatches) {
  const struct {
    std::string_view dialect;
    std::string_view type;
    bool exact;
  } cases[] = {
      {"mysql", "float", false},          {"mysql", "FLOAT(7,3) unsigned", false},
      {"mysql", "float unsigned", false}, {"mysql", "json", false},
      {"mysql", "double", true},          {"mysql", "decimal(10,2)", true},
      {"postgres", "real", true},         {"postgres", "json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_name(c.dialect).is_exact_type(c.type), c.exact) << c.dialect << " " << c.type;
  }
  // Filters may still compare a FLOAT column.
  EXPECT_TRUE(by_name("mysql").is_comparable_type("float"));
}

// The Oracle dialect's own answers, one by one, where they are easy to get
// wrong: the quoting rule, what a schema-less name becomes, and which types
// compare, display and sort as text.
TEST(Dialect, OracleAnswers) {
  // The names below mark the edges of the quoting rule: upper-case letters, digits, _, $ and # are
  // plain after a leading letter, and a reserved word counts just as a whole, so ORDER_LINES and
  // SYSDATE2 stay bare.
  const SqlDialect& d = oracle_dialect();
  for (std::string_view bare : {"EMP_1", "A#B", "X$Y", "EMPLOYEES", "ORDER_LINES", "SYSDATE2"})
    EXPECT_FALSE(d.needs_quoting(bare)) << bare;
  for (std::string_view quoted : {"", "_X", "emp", "Employees", "EMP-1", "1ST", "SELECT", "select",
                                  "VARCHAR2", "ROWNUM", "A B", "\xc3\x89MP", "EMP\xc3\x89"})
    EXPECT_TRUE(d.needs_quoting(quoted)) << quoted;
  EXPECT_EQ(d.quote_identifier_if_needed("A\"B"), "\"A\"\"B\"");
  EXPECT_EQ(d.quote_identifier("EMP"), "\"EMP\"");
  EXPECT_EQ(d.typed_placeholder(3, "NUMBER(10)"), ":3");
  // Unlike SQL Server, Oracle accepts these clauses without an ORDER BY, so the flag makes no
  // difference to the text. What does change it is the offset: FETCH FIRST at 0, and OFFSET with
  // FETCH NEXT beyond that.
  EXPECT_EQ(d.paging_clause("S", true, 0, 101), "S FETCH FIRST 101 ROWS ONLY");
  EXPECT_EQ(d.paging_clause("S", false, 200, 101), "S OFFSET 200 ROWS FETCH NEXT 101 ROWS ONLY");
  EXPECT_EQ(d.paging_clause("S", true, 200, 101), "S OFFSET 200 ROWS FETCH NEXT 101 ROWS ONLY");
  EXPECT_EQ(d.boolean_literal(true), "1");
  EXPECT_EQ(d.boolean_literal(false), "0");
  EXPECT_EQ(d.max_insert_rows(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(d.three_part_names());
  EXPECT_FALSE(d.rewrites_zoned_timestamps());
  EXPECT_FALSE(d.error_aborts_transaction());
  EXPECT_EQ(d.default_row_insert("t", std::nullopt), "INSERT INTO t DEFAULT VALUES");

  ObjectRef o;
  // The database is set but appears in none of the names below, because Oracle's container is the
  // schema.
  o.database = "FREE";
  o.name = "Emp";
  EXPECT_EQ(d.container_name(o), std::nullopt);
  EXPECT_EQ(d.qualified_table(o), "\"Emp\"");
  // An empty schema is treated like an absent one, so no empty pair of quotes is written before
  // the name.
  o.schema = "";
  EXPECT_EQ(d.container_name(o), std::nullopt);
  EXPECT_EQ(d.qualified_table(o), "\"Emp\"");
  o.schema = "HR";
  EXPECT_EQ(d.container_name(o), "HR");
  EXPECT_EQ(d.qualified_table(o), "\"HR\".\"Emp\"");
  // Each part is judged on its own: HR is plain upper case and stays bare, while Emp would be
  // folded to EMP without its quotes.
  EXPECT_EQ(d.qualified_name(o), "HR.\"Emp\"");

  // Puts three answers side by side for each type, as they do not follow one another. CLOB, for
  // example, is displayed like any scalar with TO_CHAR, yet it can neither be compared nor gets
  // the binary sort that VARCHAR2 gets. The spaces and lower case in " json " check that the name
  // is cleaned before matching, and the TIMESTAMP row has its argument in the middle of the name.
  const struct {
    std::string_view type;
    bool comparable;
    std::string_view display, order;
  } types[] = {
      {"NUMBER(10,2)", true, "TO_CHAR(c)", "c"},
      {"DATE", true, "TO_CHAR(c)", "c"},
      {"VARCHAR2(100)", true, "TO_CHAR(c)", "NLSSORT(c, 'NLS_SORT=BINARY')"},
      {"NVARCHAR2(40)", true, "TO_CHAR(c)", "NLSSORT(c, 'NLS_SORT=BINARY')"},
      {"CHAR(1)", true, "TO_CHAR(c)", "NLSSORT(c, 'NLS_SORT=BINARY')"},
      {"CLOB", false, "TO_CHAR(c)", "c"},
      {"NCLOB", false, "TO_CHAR(c)", "c"},
      {"LONG RAW", false, "TO_CHAR(c)", "c"},
      {"BFILE", false, "TO_CHAR(c)", "c"},
      {"VECTOR(3, FLOAT32)", false, "TO_CHAR(c)", "c"},
      {" json ", false, "JSON_SERIALIZE(c RETURNING CLOB)", "c"},
      {"XMLTYPE", false, "XMLSERIALIZE(CONTENT c AS CLOB)", "c"},
      {"SDO_GEOMETRY", false, "SDO_UTIL.TO_WKTGEOMETRY(c)", "c"},
      {"TIMESTAMP(6) WITH TIME ZONE", true, "TO_CHAR(c)", "c"},
  };
  for (const auto& t : types) {
    EXPECT_EQ(d.is_comparable_type(t.type), t.comparable) << t.type;
    EXPECT_EQ(d.display_expression("c", t.type), t.display) << t.type;
    EXPECT_EQ(d.binary_order_expr("c", t.type), t.order) << t.type;
  }
}

}  // namespace
}  // namespace zv::core
