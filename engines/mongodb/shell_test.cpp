/*
 * Checks the statement parser through text: each input is parsed and the outcome, a statement or
 * an error with its position, is written as one line and compared with the expected one. The large
 * table covers chains on db, the use and show commands, the transaction words and unusable first
 * words. Two smaller tests cover the trimming of quotes and the rule that a parsed statement does
 * not depend on the input string. The parsing checks rely on shell_test_util.h to render results,
 * so a change in that rendering changes the expected texts here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engines/mongodb/shell.h"
#include "engines/mongodb/shell_test_util.h"

namespace zv::engines::mongodb {
namespace {

using testing::parsed_statement;

// Positions start at 1 and may point just past the end: db alone fails at 3. They count
// characters, so in db['é'].find() x the stray x is at 16, although it is the 17th byte. A dash
// stands for a database or collection that the statement did not name. With repeated getSiblingDB
// calls the last one wins, and both it and getCollection are ordinary methods once a collection is
// named. A run of semicolons may end a statement, but not one broken by a space. A comment may
// follow a db chain, but not a database name after use.
TEST(ShellStatementTest, ParsesStatementsAndReportsFaultsWithPositions) {
  const struct {
    // Input and expected rendering share a row. Messages are compared word for word, so rewording
    // one in the parser means updating each row that quotes it.
    std::string_view text;
    std::string_view parsed;
  } cases[] = {
      // db chains
      {"db.orders.find({ status: 'paid' }).sort({ at: -1 }).limit(5);",
       "db=- coll=orders find({ status: 'paid' }) .sort({ at: -1 }) .limit(5)"},
      {"db.getSiblingDB('admin').getCollection('system.users').find()",
       "db=admin coll=system.users find()"},
      {"db.getSiblingDB('x').runCommand({ ping: 1 })", "db=x coll=- runCommand({ ping: 1 })"},
      {"db.getSiblingDB('x').getSiblingDB('y').stats()", "db=y coll=- stats()"},
      {"db.orders.getCollection('x')", "db=- coll=orders getCollection('x')"},
      {"db.orders.getSiblingDB('x')", "db=- coll=orders getSiblingDB('x')"},
      {"db.getCollection('a').b.find()", "db=- coll=a.b find()"},
      {"db.system.profile.find()", "db=- coll=system.profile find()"},
      {"db['order items'].find()", "db=- coll=order items find()"},
      {"db [ \"a\" ] . b . find ( ) . limit ( 1 )", "db=- coll=a.b find() .limit(1)"},
      {"db.orders.find().pretty().explain('executionStats')",
       "db=- coll=orders find() .pretty() .explain('executionStats')"},
      {"db.getCollectionNames()", "db=- coll=- getCollectionNames()"},
      {"db.orders()", "db=- coll=- orders()"},
      {"db.getMongo().getDB('x')", "db=- coll=- getMongo() .getDB('x')"},
      {"db.orders.find({},)", "db=- coll=orders find({})"},
      {"db.orders.find({}, { a: 1 }, )", "db=- coll=orders find({}, { a: 1 })"},
      {"/* note */ db.a.find()", "db=- coll=a find()"},
      {"db.a.find() // note", "db=- coll=a find()"},
      {"  db.a.find() ;  ", "db=- coll=a find()"},
      {"db.a.find();;;", "db=- coll=a find()"},
      {"db.a.find(); ;", "error: Unexpected text. Run one statement at a time. @12"},
      {"db.a.find() db.b.find()", "error: Unexpected text. Run one statement at a time. @13"},
      {"db.a.find().x()\n  + 1", "error: Unexpected text. Run one statement at a time. @19"},
      // chain faults
      {"db", "error: Expected a collection and a method, e.g. db.orders.find(). @3"},
      {"db.orders", "error: Expected a collection and a method, e.g. db.orders.find(). @10"},
      {"db.getSiblingDB('x')",
       "error: Expected a collection and a method, e.g. db.orders.find(). @21"},
      {"db.", "error: Expected a name after `.`. @4"},
      {"db.orders. 5", "error: Expected a name after `.`. @12"},
      {"db.orders.find().count", "error: `.count` must be called, e.g. .count(). @23"},
      {"db.orders.find()['x']", "error: `.x` must be called, e.g. .x(). @22"},
      {"db['orders'.find()", "error: Expected `]` here. @12"},
      {"db[orders].find()", "error: Expected a string. @4"},
      {"db[", "error: Expected a string. @4"},
      {"db[`a`].find()", "db=- coll=a find()"},
      {"db.orders.find(1 2)", "error: Expected `)` here. @18"},
      {"db.orders.find(", "error: Expected a value. @16"},
      {"db.orders.find(,)", "error: Expected a value. @16"},
      {"db.getCollection(orders)",
       "error: `orders` is not a value. Quote strings, e.g. 'orders'. @18"},
      {"db.getCollection(5)", "error: getCollection() takes one name in quotes. @20"},
      {"db.getCollection()", "error: getCollection() takes one name in quotes. @19"},
      {"db.getCollection('a', 'b')", "error: getCollection() takes one name in quotes. @27"},
      {"db.getSiblingDB({})", "error: getSiblingDB() takes one name in quotes. @20"},
      {"db.a.find({ a: })", "error: Expected a value. @16"},
      // use
      {"use shop", "use shop"},
      {"use  'shop' ", "use shop"},
      {"use \"shop\"", "use shop"},
      {"use shop;;", "use shop"},
      {"use 'it''s'", "use it''s"},
      {"use /* c */ shop", "use shop"},
      {"use my shop", "error: Name one database: `use app`. @5"},
      {"use", "error: Name one database: `use app`. @4"},
      {"use ;", "error: Name one database: `use app`. @4"},
      {"use ''", "error: Name one database: `use app`. @5"},
      {"use app // x", "error: Name one database: `use app`. @5"},
      {"use\u00a0a\u3000b", "error: Name one database: `use app`. @5"},
      {"Use app", "error: `Use` is not supported here. Start with `db.`, `show` or `use`. @1"},
      // show
      {"show dbs", "show dbs"},
      {"show databases", "show dbs"},
      {"show collections", "show collections"},
      {"show tables;", "show collections"},
      {"show", "error: Use `show dbs` or `show collections`. @5"},
      {"show 5", "error: Use `show dbs` or `show collections`. @6"},
      {"show users", "error: Use `show dbs` or `show collections`. @1"},
      {"show DBS", "error: Use `show dbs` or `show collections`. @1"},
      {"show dbs now", "error: Unexpected text. Run one statement at a time. @10"},
      // transaction words
      {"begin", "begin"},
      {"BEGIN", "begin"},
      {"Commit", "commit"},
      {"ROLLBACK;", "rollback"},
      {"begin transaction", "error: Unexpected text. Run one statement at a time. @7"},
      // first word
      {"",
       "error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' "
       "}). @1"},
      {"  ;",
       "error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' "
       "}). @1"},
      {"5",
       "error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' "
       "}). @1"},
      {"'db'.a.find()",
       "error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' "
       "}). @1"},
      {"/* x */ [1]",
       "error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' "
       "}). @9"},
      {"DB.orders.find()",
       "error: `DB` is not supported here. Start with `db.`, `show` or `use`. @1"},
      {"  dbx.find()", "error: `dbx` is not supported here. Start with `db.`, `show` or `use`. @1"},
      {"insert into t",
       "error: `insert` is not supported here. Start with `db.`, `show` or `use`. @1"},
      // positions count characters, not bytes
      {"db['é'].find() x", "error: Unexpected text. Run one statement at a time. @16"},
  };
  // Streaming the input names the failing row; EXPECT lets the rows after it run too.
  for (const auto& c : cases) EXPECT_EQ(parsed_statement(c.text), c.parsed) << c.text;
}

// Quotes are stripped from both ends, of either kind, without having to match: a' gives a, and a
// double pair around a single pair comes off in full. Quotes inside the text stay, as in sh'op.
// Text made only of quotes gives an empty result, as does empty input.
TEST(ShellStatementTest, TrimQuotes) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"'shop'", "shop"}, {"\"'shop'\"", "shop"},
               {"sh'op", "sh'op"}, {"''\"", ""},
               {"", ""},           {"a'", "a"}};
  for (const auto& c : cases) EXPECT_EQ(trim_quotes(c.in), c.out) << c.in;
}

// The database, the collection and the string inside the filter are all checked, since each could
// separately have been left pointing into the input.
TEST(ShellStatementTest, StatementOwnsItsTexts) {
  std::string text = "db.getSiblingDB('shop').orders.find({ a: 'x' })";
  auto r = parse_shell_statement(text);
  // Stops the test here on a failed parse, because the result is dereferenced below.
  ASSERT_TRUE(r);
  // Overwrites the input with the same number of # characters, which fit in the space it already
  // has. A view kept into the old text would then show # where shop, orders or x is expected.
  text.assign(text.size(), '#');
  EXPECT_EQ(testing::statement_text(*r), "db=shop coll=orders find({ a: 'x' })");
}

}  // namespace
}  // namespace zv::engines::mongodb
