/*
 * Checks the SQL builders purely by what they return: statement text, bound values, expected row
 * counts, and the message and kind of an error. Small helpers build one `items` table plus filters
 * and row changes; each test hands these to a builder with a chosen dialect and compares the
 * result with a literal or with a second build. Most builders come in two modes, one that puts
 * values behind placeholders and one that writes them into the text as literals, and the tests
 * cover both. The texts are compared whole in many places, so a changed space, cast or placeholder
 * number in a builder shows up here.
 */
#include "core/sql/builder.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two flags are easy to swap: `nullable` comes first, so `col("seen", "timestamp", true,
// false)` is a nullable column that cannot be edited.
ColumnInfo col(std::string name, std::string type, bool nullable = true, bool editable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  c.editable = editable;
  return c;
}

// The default table can be edited and is identified by `id` alone. Passing another kind or an
// empty identity turns it into an object whose rows the edit builders refuse.
TableStructure items(ObjectKind kind = ObjectKind::table,
                     std::vector<std::string> identity = {"id"}) {
  TableStructure s;
  // Dialects take different parts of this name: the Postgres texts below read "public"."items",
  // while the MySQL, SQLite, ClickHouse and Cassandra texts read app and items.
  s.object = {kind, "app", "public", "items", std::nullopt};
  // Tests reach columns by position (1 is `name`, 2 is `doc`), so new ones belong at the end. The
  // mix is deliberate input for the checks: `id` is NOT NULL, `doc` has a type that refuses
  // comparison, and `seen` is not editable.
  s.columns = {col("id", "int", false), col("name", "text"), col("doc", "json"),
               col("amount", "int"), col("seen", "timestamp", true, false)};
  s.row_identity = std::move(identity);
  return s;
}

// The value defaults to empty for operators such as is_null that take none.
FilterCondition cond(std::string column, FilterOp op, std::string value = "") {
  return {std::move(column), op, std::move(value)};
}

// Leaves the third member of Update, the values read earlier, empty. The WHERE then holds the key
// alone; tests that want the read values compared build RowChange::Update or RowChange::Delete
// themselves.
RowChange update(std::vector<ColumnValue> key, std::vector<ColumnValue> values) {
  return {RowChange::Update{std::move(key), std::move(values)}};
}
RowChange remove(std::vector<ColumnValue> key) { return {RowChange::Delete{std::move(key)}}; }
RowChange insert(std::vector<ColumnValue> values) { return {RowChange::Insert{std::move(values)}}; }

// On success `kind` keeps its default, so it means something only when `message` is not empty.
struct Outcome {
  std::string message;  // empty on success
  ErrorKind kind = ErrorKind::invalid_input;
};

// Works for any result type that converts to bool and has error(), which lets one table of cases
// mix builders with different return types. The error is read only after the success test.
template <class R>
Outcome message_of(const R& r) {
  if (r) return {};
  return {r.error().message, r.error().kind};
}

// No sort, offset 0 and a page of 10 are all acceptable, so whatever is refused comes from the
// filter.
Outcome page_error(const RowFilter& f, const SqlDialect& d = postgres_dialect()) {
  return message_of(table_page_sql(d, items(), f, std::nullopt, 0, 10));
}

// The list ends in a comma: 3 gives "0,1,2,". Splitting that yields one more, empty piece, so the
// cases that use it also rely on empty pieces not being counted.
std::string values_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::to_string(i) + ",";
  return out;
}

// Every refusal of the page, row-edit and condition builders, in the order the
// builders check them; an empty message means the input is accepted.
TEST(GridBuilders, RefusalsInOrder) {
  // Each character here takes two bytes in UTF-8, giving 1000 characters in 2000 bytes. Accepting
  // it proves that the limits of 1000 count characters, not bytes.
  std::string e_acute_1000;
  for (int i = 0; i < 1000; ++i) e_acute_1000 += "\xC3\xA9";
  const TableStructure t = items();
  const std::vector<ColumnValue> key = {{"id", "1"}};
  // Names are quoted by their first 160 characters, so a 1 MB name is not echoed whole.
  const std::string huge(1'000'000, 'c');
  const std::string cut = std::string(160, 'c') + "\u2026";
  // The huge name is a real NOT NULL column and the key of this table. Lookup by name therefore
  // succeeds, and the length check and the NULL key check can be reached.
  TableStructure wide = items(ObjectKind::table, {huge});
  wide.columns.push_back(col(huge, "int", false));
  // The case table keeps messages as string_view, so these strings must be named locals that
  // outlive the loop; a temporary in the table would leave a dangling view.
  const std::string unknown_huge = "Unknown column `" + cut + "`.";
  const std::string unknown_sort_huge = "Unknown sort column `" + cut + "`.";
  const std::string null_key_huge = "Key column `" + cut + "` cannot be NULL.";
  const std::string too_long_huge = "The value for `" + cut + "` is longer than 1000 characters.";

  // `run` delays each build until the loop, so every case states its own input in place. `kind` is
  // left out by cases that expect invalid_input.
  const struct {
    std::string_view what;
    std::function<Outcome()> run;
    std::string_view message;
    ErrorKind kind = ErrorKind::invalid_input;
  } cases[] = {
      // --- page and filter ---
      {"a free filter over 8000 bytes",
       [] {
         RowFilter f;
         // 5 bytes, 7996 bytes and the closing quote make 8002, just over the limit. The quote is
         // closed, so the length is the only thing wrong.
         f.filter = "a = '" + std::string(7996, 'x') + "'";
         return page_error(f);
       },
       "The filter is too long."},
      {"an unterminated quote",
       [] {
         RowFilter f;
         f.filter = "a = 'x";
         return page_error(f);
       },
       "The filter has an unterminated quote or comment."},
      {"an unclosed parenthesis",
       [] {
         RowFilter f;
         f.filter = "(a = 1";
         return page_error(f);
       },
       "The filter has an unmatched `(`."},
      {"a second statement",
       [] {
         RowFilter f;
         f.filter = "a = 1; DELETE FROM items";
         return page_error(f);
       },
       "The filter must be a single expression without `;`."},
      {"a closing parenthesis first",
       [] {
         RowFilter f;
         // The text has one of each parenthesis, so comparing totals would accept it. Depth has to
         // be followed from the left, because the builder wraps the text in its own pair and the
         // first `)` would close that one early.
         f.filter = "a = 1) OR (1 = 1";
         return page_error(f);
       },
       "The filter has an unmatched `)`."},
      {"a line comment",
       [] {
         RowFilter f;
         // A line comment would swallow what the builder adds after the text, starting with the
         // closing parenthesis of the wrapper.
         f.filter = "a = 1 --";
         return page_error(f);
       },
       "Line comments are not allowed in a filter."},
      {"an executable comment on MySQL",
       [] {
         RowFilter f;
         f.filter = "1 = 1 /*!50000 OR 1 = 1 */";
         return page_error(f, mysql_dialect());
       },
       "Executable comments are not allowed in a filter."},
      {"free text before a bad match",
       [] {
         RowFilter f;
         // Both the text and the match below are wrong. The expected message names the `;`, which
         // fixes the order: free text is checked before matches.
         f.filter = "a = 1;";
         f.matches = {{"nope", "1"}};
         return page_error(f);
       },
       "The filter must be a single expression without `;`."},
      {"a match on an unknown column before a search",
       [] {
         RowFilter f;
         f.matches = {{"nope", "1"}};
         // This search is too long as well, yet the unknown match is what gets reported, so
         // matches are checked before searches.
         f.searches = {{"name", std::string(1001, 'x')}};
         return page_error(f);
       },
       "Unknown column `nope`."},
      {"a search of 1001 characters",
       [] {
         RowFilter f;
         f.searches = {{"name", std::string(1001, 'x')}};
         return page_error(f);
       },
       "A column search is limited to 1000 characters."},
      {"a search of 1000 characters outside ASCII",
       [&] {
         RowFilter f;
         f.searches = {{"name", e_acute_1000}};
         return page_error(f);
       },
       ""},
      {"an empty search on an unknown column is no search",
       [] {
         RowFilter f;
         // The empty term is dropped before its column is looked up; otherwise this would fail
         // with an unknown column.
         f.searches = {{"nope", ""}};
         return page_error(f);
       },
       ""},
      {"101 conditions before any is read",
       [] {
         RowFilter f;
         // Each of the 101 conditions names an unknown column, so getting the message about the
         // count proves that the count is checked first.
         f.conditions.assign(101, cond("nope", FilterOp::eq, "1"));
         return page_error(f);
       },
       "Use at most 100 filter conditions."},
      {"100 conditions",
       [] {
         RowFilter f;
         f.conditions.assign(100, cond("id", FilterOp::eq, "1"));
         return page_error(f);
       },
       ""},
      {"a condition on an unknown column",
       [] {
         RowFilter f;
         f.conditions = {cond("nope", FilterOp::is_null)};
         return page_error(f);
       },
       "Unknown column `nope`."},
      {"a value of 1001 characters, even for is_null",
       [] {
         RowFilter f;
         // is_null has no use for a value, but the length limit applies to the condition whatever
         // its operator is.
         f.conditions = {cond("name", FilterOp::is_null, std::string(1001, 'x'))};
         return page_error(f);
       },
       "The value for `name` is longer than 1000 characters."},
      {"a value of 1000 characters outside ASCII",
       [&] {
         RowFilter f;
         f.conditions = {cond("name", FilterOp::eq, e_acute_1000)};
         return page_error(f);
       },
       ""},
      {"eq on json",
       [] {
         RowFilter f;
         f.conditions = {cond("doc", FilterOp::eq, "{}")};
         return page_error(f);
       },
       "`doc` (json) cannot be compared with values."},
      {"contains on json",
       [] {
         RowFilter f;
         // A text match is accepted on json, while eq, in and gt, which compare the column with a
         // value, are refused.
         f.conditions = {cond("doc", FilterOp::contains, "x")};
         return page_error(f);
       },
       ""},
      {"in on json",
       [] {
         RowFilter f;
         f.conditions = {cond("doc", FilterOp::in, "1")};
         return page_error(f);
       },
       "`doc` (json) cannot be compared with values."},
      {"in with only commas and spaces",
       [] {
         RowFilter f;
         // After trimming, each piece between the commas is empty and dropped. Zero values remain,
         // which would otherwise produce an empty `IN ()`.
         f.conditions = {cond("id", FilterOp::in, " , ,, ")};
         return page_error(f);
       },
       "`in` needs 1\u2013100 comma-separated values."},
      {"in with 100 values",
       [] {
         RowFilter f;
         // The upper bound itself is allowed: 100 numbers and the empty piece after the last comma
         // count as 100.
         f.conditions = {cond("id", FilterOp::in, values_list(100))};
         return page_error(f);
       },
       ""},
      {"in with 101 values",
       [] {
         RowFilter f;
         f.conditions = {cond("id", FilterOp::in, values_list(101))};
         return page_error(f);
       },
       "`in` needs 1\u2013100 comma-separated values."},
      {"ends_with where the engine has no operator",
       [] {
         TableStructure d = items();
         // S is DynamoDB's own name for the string type, so the refusal below is about the
         // operator and not about an unfamiliar column type.
         d.columns[1].data_type = "S";
         RowFilter f;
         f.conditions = {cond("name", FilterOp::ends_with, "x")};
         return message_of(table_page_sql(dynamodb_dialect(), d, f, std::nullopt, 0, 10));
       },
       "The `ends_with` filter is not supported by this engine.", ErrorKind::unsupported},
      {"an unknown sort column",
       [] {
         // The table has `name`, not `Name`: column names are matched with their case.
         return message_of(
             table_page_sql(postgres_dialect(), items(), {}, SortSpec{"Name", false}, 0, 10));
       },
       "Unknown sort column `Name`."},
      {"a 1 MB unknown column",
       [&] {
         RowFilter f;
         f.matches = {{huge, "1"}};
         return page_error(f);
       },
       unknown_huge},
      {"a 1 MB unknown sort column",
       [&] {
         return message_of(
             table_page_sql(postgres_dialect(), items(), {}, SortSpec{huge, false}, 0, 10));
       },
       unknown_sort_huge},
      {"a too long value for a 1 MB column name",
       [&] {
         RowFilter f;
         // The column is found because `wide` contains it, so the 1001-character value is what
         // fails, and the message has to shorten the name.
         f.conditions = {cond(huge, FilterOp::eq, std::string(1001, 'x'))};
         return message_of(table_page_sql(postgres_dialect(), wide, f, std::nullopt, 0, 10));
       },
       too_long_huge},
      {"a null value for a 1 MB key column",
       [&] {
         return message_of(row_change_sql(postgres_dialect(), wide,
                                          update({{huge, std::nullopt}}, {{"name", "x"}}), false));
       },
       null_key_huge},
      {"a cell with an empty key and a known column",
       [&] { return message_of(cell_value_sql(postgres_dialect(), t, {}, "name")); },
       "A row key is required."},
      {"a cell with an empty key and an unknown column",
       [&] { return message_of(cell_value_sql(postgres_dialect(), t, {}, "nope")); },
       "Unknown column `nope`."},
      // --- row edits ---
      {"edits on a view",
       [&] {
         // The view still carries the identity `id`, so its kind alone is enough to refuse it. The
         // list of changes is empty too, which shows that the object is checked before the number
         // of changes.
         return message_of(row_change_statements(postgres_dialect(), items(ObjectKind::view), {}));
       },
       "This object has no primary key or unique key, so rows cannot be edited safely."},
      {"edits on a table without a row identity",
       [&] {
         // One valid delete, so that only the missing identity can be the cause.
         const std::vector<RowChange> one = {remove(key)};
         return message_of(
             row_change_statements(postgres_dialect(), items(ObjectKind::table, {}), one));
       },
       "This object has no primary key or unique key, so rows cannot be edited safely."},
      {"no changes", [&] { return message_of(row_change_statements(postgres_dialect(), t, {})); },
       "Between 1 and 10000 changes can be saved at once."},
      {"10001 changes",
       [&] {
         // The upper bound is tested from both sides and through both entry points: 10001 changes
         // fail in the preview, and 10000 pass in row_change_statements.
         const std::vector<RowChange> many(10001, remove(key));
         return message_of(preview_row_changes(postgres_dialect(), t, many));
       },
       "Between 1 and 10000 changes can be saved at once."},
      {"10000 changes",
       [&] {
         const std::vector<RowChange> many(10000, remove(key));
         return message_of(row_change_statements(postgres_dialect(), t, many));
       },
       ""},
      {"a key with a column beyond the row identity",
       [&] {
         // `name` is a known column and `id` is present, but the key must consist of exactly the
         // identity columns; an extra one is refused and not used as a further condition.
         return message_of(
             row_change_sql(postgres_dialect(), t, remove({{"id", "1"}, {"name", "x"}}), false));
       },
       "The row key does not match the table's primary key."},
      {"a null value for a NOT NULL key column",
       [&] {
         // `id` is declared NOT NULL, so a null key cannot match a row. For a nullable key column
         // a null is legal and becomes IS NULL, as RowChangeTexts shows.
         return message_of(row_change_sql(postgres_dialect(), t,
                                          update({{"id", std::nullopt}}, {{"name", "x"}}), false));
       },
       "Key column `id` cannot be NULL."},
      {"a column the grid cannot edit",
       [&] {
         return message_of(
             row_change_sql(postgres_dialect(), t, update(key, {{"seen", "now"}}), false));
       },
       "Column `seen` (timestamp) cannot be edited in the grid."},
      {"a column set twice",
       [&] {
         return message_of(row_change_sql(postgres_dialect(), t,
                                          update(key, {{"name", "a"}, {"name", "b"}}), false));
       },
       "Column `name` is set twice."},
      {"an update without values, after the key check",
       [&] { return message_of(row_change_sql(postgres_dialect(), t, update(key, {}), false)); },
       "An update must change at least one column."},
      {"an update without values and a bad key",
       [&] {
         // The key is wrong and there are no values. The key's message wins, so the key is checked
         // before the emptiness of the update.
         return message_of(
             row_change_sql(postgres_dialect(), t, update({{"name", "1"}}, {}), false));
       },
       "The row key does not match the table's primary key."},
      {"an insert of an unknown column",
       [&] {
         return message_of(row_change_sql(postgres_dialect(), t, insert({{"x", "1"}}), true));
       },
       "Unknown column `x`."},
      {"a bad second change fails the whole preview",
       [&] {
         // The delete is valid by itself, but no partial text is returned for it.
         const std::vector<RowChange> two = {remove(key), update(key, {{"nope", "1"}})};
         return message_of(preview_row_changes(postgres_dialect(), t, two));
       },
       "Unknown column `nope`."},
      // --- bulk inserts and compare reads ---
      {"an import row of the wrong width after a good one",
       [&] {
         // Three names are mapped. The first row fits and the second has two cells, so each row's
         // width must be checked, not just that of the first.
         const std::vector<std::string> names = {"id", "name", "amount"};
         const std::vector<Params> rows = {{"1", "a", "2"}, {"2", "b"}};
         return message_of(insert_rows_statements(postgres_dialect(), t, names, rows, false));
       },
       "import row width does not match the column mapping", ErrorKind::internal},
      {"an insert of no rows",
       [&] {
         const std::vector<std::string> names = {"id"};
         return message_of(insert_rows_statements(postgres_dialect(), t, names, {}, false));
       },
       "an insert needs at least one column and one row", ErrorKind::internal},
      {"a compare read with an unknown name before k = 0",
       [&] {
         // The second name and the k of 0 are both wrong; the unknown name is reported first.
         const std::vector<std::string> names = {"id", "nope"};
         return message_of(compare_rows_sql(postgres_dialect(), t, names, 0, {}));
       },
       "Unknown column `nope`."},
      {"a compare read with k = 0",
       [&] {
         const std::vector<std::string> names = {"id"};
         return message_of(compare_rows_sql(postgres_dialect(), t, names, 0, {}));
       },
       "Choose at least one key column."},
  };
  // EXPECT lets the loop go on after a failure, and the text in `what` tells which case it was.
  for (const auto& c : cases) {
    const Outcome o = c.run();
    EXPECT_EQ(o.message, c.message) << c.what;
    // Accepted cases have no error, so their kind is only the default and says nothing.
    if (!c.message.empty()) {
      EXPECT_EQ(o.kind, c.kind) << c.what;
    }
  }
  // The kinds: everything the user can correct is invalid_input.
  RowFilter f;
  // The count builder applies the same check to conditions as the page builder: gt on json is
  // refused here too.
  f.conditions = {cond("doc", FilterOp::gt, "1")};
  EXPECT_EQ(table_count_sql(postgres_dialect(), t, f).error().kind, ErrorKind::invalid_input);
  const std::vector<std::string> names = {"id"};
  // One row without cells against one column name. A wrong width is a mistake of the calling code
  // and not of the user, hence the kind internal.
  const std::vector<Params> narrow = {{}};
  EXPECT_EQ(insert_rows_statements(postgres_dialect(), t, names, narrow, true).error().kind,
            ErrorKind::internal);
  TableStructure dyn = items();
  RowFilter ends;
  // The column keeps the type `text` here, and the result is still unsupported: it follows from
  // the dialect lacking the operator.
  ends.conditions = {cond("name", FilterOp::ends_with, "x")};
  EXPECT_EQ(table_count_sql(dynamodb_dialect(), dyn, ends).error().kind, ErrorKind::unsupported);
}

// --- Golden texts --------------------------------------------------------------

TEST(GridBuilders, PageCountAndCellTexts) {
  const TableStructure t = items();
  // A page of 50 asks for 51 rows, so the extra row can tell whether another page follows. Without
  // a sort the row identity gives the order, because OFFSET over unordered rows could repeat or
  // skip some between pages.
  auto page = table_page_sql(postgres_dialect(), t, {}, std::nullopt, 100, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text,
            "SELECT \"id\", \"name\", \"doc\", \"amount\", \"seen\" FROM \"public\".\"items\" "
            "ORDER BY \"id\" LIMIT 51 OFFSET 100");
  EXPECT_THAT(page->values, IsEmpty());

  // The extra row of the largest page does not wrap.
  page = table_page_sql(sqlite_dialect(), t, {}, SortSpec{"name", true}, 0, 4294967295u);
  ASSERT_TRUE(page);
  // 4294967295 is the largest 32-bit unsigned value, so adding the extra row in 32 bits would give
  // LIMIT 0. Ending at the limit also shows that an offset of 0 adds no OFFSET clause.
  EXPECT_THAT(page->text, ::testing::EndsWith("ORDER BY \"name\" DESC LIMIT 4294967296"));

  // A match, a search and a group of two conditions, numbered in that order.
  RowFilter f;
  // The surrounding blanks are trimmed, and the text goes into parentheses so that an OR inside it
  // cannot escape the ANDs that follow.
  f.filter = "  amount > 0 ";
  f.matches = {{"id", "7"}};
  // The term is the five characters `50%_\`. Each of the last three is special in LIKE and gets a
  // backslash, then `%` is put on both ends: `%50\%\_\\%`.
  f.searches = {{"name", "50%_\\"}};
  f.conditions = {cond("amount", FilterOp::gte, "3"), cond("name", FilterOp::is_not_null)};
  // Affects the conditions only: they are joined by OR inside their own parentheses, while the
  // free text, the match and the search stay joined by AND.
  f.match_any = true;
  auto count = table_count_sql(postgres_dialect(), t, f);
  ASSERT_TRUE(count);
  // Values are kept as strings, so each placeholder is declared as text and then cast to the
  // column's type. IS NOT NULL takes no placeholder, which is why four predicates carry three
  // values.
  EXPECT_EQ(count->text,
            "SELECT count(*) FROM \"public\".\"items\" WHERE (amount > 0) AND "
            "\"id\" = $1::text::int AND \"name\"::text ILIKE $2::text::text AND "
            "(\"amount\" >= $3::text::int OR \"name\" IS NOT NULL)");
  EXPECT_THAT(count->values, ElementsAre("7", "%50\\%\\_\\\\%", "3"));

  // A single condition stands without parentheses.
  RowFilter one;
  one.conditions = {cond("name", FilterOp::is_null)};
  EXPECT_EQ(table_count_sql(postgres_dialect(), t, one)->text,
            "SELECT count(*) FROM \"public\".\"items\" WHERE \"name\" IS NULL");

  // Cassandra cannot sort by any column: no ORDER BY without a sort.
  auto cql = table_page_sql(cassandra_dialect(), t, {}, std::nullopt, 0, 10);
  ASSERT_TRUE(cql);
  EXPECT_EQ(cql->text.find("ORDER BY"), std::string::npos) << cql->text;

  // No columns select "*"; display columns read through their expression.
  TableStructure bare = t;
  bare.columns.clear();
  // With an empty filter the WHERE is left out altogether.
  EXPECT_EQ(table_count_sql(postgres_dialect(), bare, {})->text,
            "SELECT count(*) FROM \"public\".\"items\"");
  EXPECT_EQ(select_list(postgres_dialect(), {}), "*");
  TableStructure shown = t;
  // Index 2 is `doc`. The flag makes the SELECT convert the column to text and name the result
  // `doc` again, so the reader still finds it under its own name.
  shown.columns[2].display = true;
  // A cell read accepts a key with `name`, which is not in this table's identity; the row edits
  // refuse such a key. The null part takes no placeholder, and LIMIT 2 makes it visible when the
  // key fits more than one row.
  auto cell = cell_value_sql(postgres_dialect(), shown,
                             std::vector<ColumnValue>{{"id", "1"}, {"name", std::nullopt}}, "doc");
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->text,
            "SELECT \"doc\"::text AS \"doc\" FROM \"public\".\"items\" WHERE \"id\" = "
            "$1::text::int AND \"name\" IS NULL LIMIT 2");
  EXPECT_THAT(cell->values, ElementsAre("1"));
}

TEST(GridBuilders, ConditionExamplesOfSqlServerMysqlAndDynamoDb) {
  TableStructure t = items();
  t.object.schema = "dbo";
  // The length in the type does not disturb contains: the column is converted to nvarchar(max)
  // before LIKE.
  t.columns[1].data_type = "varchar(50)";
  RowFilter f;
  f.conditions = {cond("amount", FilterOp::gt, "10"), cond("name", FilterOp::contains, "x")};
  auto bound = table_count_sql(sqlserver_dialect(), t, f);
  ASSERT_TRUE(bound);
  // match_any is not set, so the two conditions are joined by AND, still within one pair of
  // parentheses.
  EXPECT_EQ(bound->text,
            "SELECT count(*) FROM [dbo].[items] WHERE ([amount] > CAST(@P1 AS int) AND "
            "CONVERT(nvarchar(max), [name]) LIKE @P2 ESCAPE '\\')");
  EXPECT_THAT(bound->values, ElementsAre("10", "%x%"));

  const FilterCondition starts = cond("name", FilterOp::starts_with, "a_b");
  // The second argument selects literals: the value is written into the returned text and values()
  // stays empty. The same condition can thus serve a preview and a bound statement.
  ValueBinder inline_mssql(sqlserver_dialect(), true);
  EXPECT_EQ(*filter_condition_sql(inline_mssql, t, starts),
            "CONVERT(nvarchar(max), [name]) LIKE N'a\\_b%' ESCAPE '\\'");
  EXPECT_THAT(inline_mssql.values(), IsEmpty());
  // `[` is escaped for T-SQL's LIKE.
  ValueBinder bracket(sqlserver_dialect(), false);
  ASSERT_TRUE(filter_condition_sql(bracket, t, cond("name", FilterOp::contains, "[a]")));
  // Only the opening bracket is escaped, `[a]` becoming `%\[a]%`. In T-SQL `[` starts a character
  // set, and a `]` without one is ordinary text.
  EXPECT_THAT(bracket.values(), ElementsAre("%\\[a]%"));
  // The MySQL literal doubles the escaping backslash once more.
  ValueBinder inline_mysql(mysql_dialect(), true);
  // The steps are `a_b`, then the pattern `a\_b%`, then the literal `'a\\_b%'`, which MySQL reads
  // back as the pattern.
  EXPECT_EQ(*filter_condition_sql(inline_mysql, t, starts), "CAST(`name` AS CHAR) LIKE 'a\\\\_b%'");

  // DynamoDB, Neo4j and MongoDB take the text itself, not a LIKE pattern.
  TableStructure d = items();
  d.columns[1].data_type = "S";
  // One binder serves both conditions below, so its values collect in the order of the calls, as
  // the ElementsAre check expects.
  ValueBinder dyn(dynamodb_dialect(), false);
  // `%` and `_` pass through unchanged, since contains() gives them no special meaning and an
  // added backslash would be searched for literally.
  EXPECT_EQ(*filter_condition_sql(dyn, d, cond("name", FilterOp::not_contains, "50%_")),
            "NOT (contains(\"name\", ?))");
  EXPECT_EQ(*filter_condition_sql(dyn, d, cond("name", FilterOp::starts_with, "a_")),
            "begins_with(\"name\", ?)");
  EXPECT_THAT(dyn.values(), ElementsAre("50%_", "a_"));
  ValueBinder neo(neo4j_dialect(), false);
  ASSERT_TRUE(filter_condition_sql(neo, d, cond("name", FilterOp::ends_with, "%x")));
  EXPECT_THAT(neo.values(), ElementsAre("%x"));

  // in: trimmed pieces, empty ones dropped, each bound for the column's type.
  ValueBinder in(postgres_dialect(), false);
  EXPECT_EQ(*filter_condition_sql(in, t, cond("amount", FilterOp::in, "1, 2,,3 ")),
            "\"amount\" IN ($1::text::int, $2::text::int, $3::text::int)");
  EXPECT_THAT(in.values(), ElementsAre("1", "2", "3"));
}

TEST(GridBuilders, RowChangeTexts) {
  const TableStructure t = items();
  // The order is kept in the output: the delete first, then the update. The quote in the name and
  // the null amount show how literals are written.
  const std::vector<RowChange> changes = {
      remove({{"id", "1"}}), update({{"id", "2"}}, {{"name", "It's"}, {"amount", std::nullopt}})};
  auto preview = preview_row_changes(postgres_dialect(), t, changes);
  ASSERT_TRUE(preview);
  // In literal form a quote is doubled, a null is the word NULL, and each statement ends with `;`
  // and a line break. There are no casts on the literals.
  EXPECT_EQ(*preview,
            "DELETE FROM \"public\".\"items\" WHERE \"id\" = '1';\n"
            "UPDATE \"public\".\"items\" SET \"name\" = 'It''s', \"amount\" = NULL "
            "WHERE \"id\" = '2';\n");

  auto bound = row_change_statements(postgres_dialect(), t, changes);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 2u);
  const BatchStatement& up = (*bound)[1];
  // Placeholders are numbered per statement, starting with the SET list, so the key comes last as
  // $3. In SET a null is bound like any other value; only in a WHERE does it change the text.
  EXPECT_EQ(up.text,
            "UPDATE \"public\".\"items\" SET \"name\" = $1::text::text, \"amount\" = "
            "$2::text::int WHERE \"id\" = $3::text::int");
  EXPECT_THAT(up.values, ElementsAre("It's", std::nullopt, "2"));
  // The key identifies one row, so any other number of affected rows means the edit did not do
  // what the user saw.
  EXPECT_EQ(up.expected_rows, 1u);

  // A two-column key in the other order keeps the key's order; a nullable key
  // column with a null value reads IS NULL.
  TableStructure pair = t;
  pair.row_identity = {"id", "name"};
  auto del =
      row_change_sql(sqlite_dialect(), pair, remove({{"name", std::nullopt}, {"id", "4"}}), false);
  ASSERT_TRUE(del);
  // The null takes no placeholder, so `id` is the first bound value although it is the second part
  // of the key.
  EXPECT_EQ(del->text, "DELETE FROM \"app\".\"items\" WHERE \"name\" IS NULL AND \"id\" = ?1");

  // An insert of no values is the dialect's row of defaults.
  auto defaults = row_change_sql(postgres_dialect(), t, insert({}), false);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->text, "INSERT INTO \"public\".\"items\" DEFAULT VALUES");
  EXPECT_EQ(defaults->expected_rows, 1u);
  auto ins =
      row_change_sql(postgres_dialect(), t, insert({{"id", "5"}, {"name", std::nullopt}}), false);
  ASSERT_TRUE(ins);
  // A null in an insert keeps its placeholder and is bound as a null, so the text depends on the
  // columns named and not on their values.
  EXPECT_EQ(ins->text,
            "INSERT INTO \"public\".\"items\" (\"id\", \"name\") VALUES ($1::text::int, "
            "$2::text::text)");
  EXPECT_THAT(ins->values, ElementsAre("5", std::nullopt));
}

TEST(GridBuilders, EditsMatchTheReadValuesOfExactColumns) {
  TableStructure t = items();
  // An approximate type, which most read values would fail to equal when compared as a number.
  t.columns.push_back(col("ratio", "float"));
  // The key column and json cannot guard; NULL reads IS NULL. On MySQL text
  // compares as bytes (case and trailing spaces count) and FLOAT as its text.
  const std::vector<ColumnValue> read = {
      {"id", "2"}, {"name", "old"}, {"doc", "{}"}, {"ratio", "3.3"}, {"amount", std::nullopt}};
  // The last member holds the values as read earlier. They go into the WHERE, so the update
  // touches the row only while those columns are unchanged.
  auto up = row_change_sql(mysql_dialect(MysqlBackslashes::escape), t,
                           {RowChange::Update{{{"id", "2"}}, {{"name", "new"}}, read}}, false);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(
      up->text,
      "UPDATE `app`.`items` SET `name` = ? WHERE `id` = ? AND BINARY `name` = ? AND "
      "CAST(`ratio` AS CHAR) = ? AND `amount` IS NULL");
  // The new value comes first, then the key, then the guards in the order they were read. `id` is
  // not repeated, `doc` is skipped, and the null `amount` adds text but no value.
  EXPECT_THAT(up->values, ElementsAre("new", "2", "old", "3.3"));
  auto del = row_change_sql(postgres_dialect(), t, {RowChange::Delete{{{"id", "2"}}, read}}, true);
  ASSERT_TRUE(del) << del.error().message;
  // Inline literals carry no cast here; Postgres reads an untyped literal such as '3.3' as the
  // type of the column it is compared with.
  EXPECT_EQ(del->text,
            "DELETE FROM \"public\".\"items\" WHERE \"id\" = '2' AND \"name\" = 'old' AND "
            "\"ratio\" = '3.3' AND \"amount\" IS NULL");
  // CQL refuses a non-key column in a write's WHERE: the read values are the
  // statement's condition, a NULL compared with "=".
  for (const bool is_delete : {false, true}) {
    const RowChange change =
        is_delete ? RowChange{RowChange::Delete{{{"id", "2"}}, read}}
                  : RowChange{RowChange::Update{{{"id", "2"}}, {{"name", "new"}}, read}};
    auto cql = row_change_sql(cassandra_dialect(), t, change, false);
    ASSERT_TRUE(cql) << cql.error().message;
    // The key stays in WHERE and is left out of the IF. Unlike in the MySQL and Postgres texts,
    // `doc` takes part in the condition here.
    EXPECT_EQ(cql->text,
              std::string(is_delete ? R"(DELETE FROM "app"."items")"
                                    : R"(UPDATE "app"."items" SET "name" = ?)") +
                  R"( WHERE "id" = ? IF "name" = ? AND "doc" = ? AND "ratio" = ? AND "amount" = ?)");
    // `amount` is the last value read and is null; it must still be bound, because its `= ?`
    // stands in the text.
    EXPECT_EQ(cql->values.back(), std::nullopt);
  }
  // Read values pass the same column checks as new ones. Both lists would otherwise turn into a
  // WHERE with a missing or a repeated column.
  const struct {
    std::vector<ColumnValue> read;
    std::string_view message;
  } refused[] = {
      {{{"nope", "1"}}, "Unknown column `nope`."},
      {{{"name", "a"}, {"name", "b"}}, "Column `name` is set twice."},
  };
  for (const auto& c : refused) {
    auto r =
        row_change_sql(postgres_dialect(), t, {RowChange::Delete{{{"id", "2"}}, c.read}}, false);
    EXPECT_EQ(message_of(r).message, c.message);
  }
}

TEST(GridBuilders, ClickHouseUpdatesAreWaitedMutations) {
  TableStructure t = items();
  const std::vector<ColumnValue> read = {{"id", "2"}, {"name", "old"}};
  // Both modes share the shape of the statement, but only the bound one carries a count and an
  // expected number of rows.
  for (const bool inline_values : {false, true}) {
    auto up = row_change_sql(clickhouse_dialect(), t,
                             {RowChange::Update{{{"id", "2"}}, {{"name", "new"}}, read}}, inline_values);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_TRUE(up->text.starts_with("ALTER TABLE `app`.`items` UPDATE `name` = ")) << up->text;
    // ClickHouse runs mutations in the background by default; this setting makes the statement
    // wait, so a read after it sees the change.
    EXPECT_TRUE(up->text.ends_with(" SETTINGS mutations_sync = 2")) << up->text;
    EXPECT_NE(up->text.find(" WHERE `id` = "), std::string::npos) << up->text;
    // A mutation reports no changed rows: the row is counted first, by the
    // same WHERE with its own values; the preview's text carries no count.
    EXPECT_EQ(up->expected_rows, inline_values ? std::nullopt : std::optional<std::uint64_t>(1));
    EXPECT_EQ(up->count_first.has_value(), !inline_values);
  }
  auto bound = row_change_sql(clickhouse_dialect(), t,
                              {RowChange::Update{{{"id", "2"}}, {{"name", "new"}}, read}}, false);
  ASSERT_TRUE(bound && bound->count_first);
  // The count has parameters of its own, numbered from p1: the key is `2` and the guard is `old`.
  // The new value belongs to the update's SET and must not appear in its list.
  EXPECT_EQ(bound->count_first->text,
            "SELECT count() FROM `app`.`items` WHERE `id` = CAST({p1:Nullable(String)} AS "
            "Nullable(int)) AND `name` = {p2:Nullable(String)}");
  EXPECT_EQ(bound->count_first->values, (Params{"2", "old"}));
  auto del = row_change_sql(clickhouse_dialect(), t, {RowChange::Delete{{{"id", "2"}}, read}}, true);
  ASSERT_TRUE(del) << del.error().message;
  EXPECT_TRUE(del->text.starts_with("DELETE FROM `app`.`items` WHERE ")) << del->text;
  auto counted = row_change_sql(clickhouse_dialect(), t, {RowChange::Delete{{{"id", "2"}}, read}}, false);
  ASSERT_TRUE(counted && counted->count_first) << counted.error().message;
  EXPECT_EQ(counted->expected_rows, 1u);
  // The expected text is cut from the delete itself, so the two WHERE clauses have to agree to the
  // last character, including the parameter names.
  EXPECT_EQ(counted->count_first->text,
            "SELECT count() FROM `app`.`items` WHERE " +
                counted->text.substr(std::string_view("DELETE FROM `app`.`items` WHERE ").size()));
  // A delete has no SET values, so here the count's values are equal to the whole list of the
  // statement.
  EXPECT_EQ(counted->count_first->values, counted->values);
}

// A Cassandra table ((a, b), c, d): partition key a and b, clustering c then d.
TableStructure cql_table() {
  TableStructure s;
  // The keyspace sits where `items` has "app" and there is no schema, so the name reads "ks"."t".
  s.object = {ObjectKind::table, "ks", std::nullopt, "t", std::nullopt};
  for (const char* n : {"a", "b", "c", "d"}) {
    ColumnInfo c = col(n, "int", false);
    c.primary_key = true;
    s.columns.push_back(c);
  }
  s.columns.push_back(col("v", "text"));
  s.row_identity = {"a", "b", "c", "d"};
  // The first two names in row_identity form the partition key and the remaining ones are the
  // clustering columns, so the order of that list matters.
  s.partition_key_columns = 2;
  return s;
}

TEST(GridBuilders, CassandraSortsOnlyWhereTheServerCan) {
  const TableStructure t = cql_table();
  // Builds a filter that fixes each listed column to the single value 1 by a match.
  auto eq = [](std::vector<std::string> cols) {
    RowFilter f;
    for (auto& c : cols) f.matches.push_back({c, "1"});
    return f;
  };
  RowFilter by_condition;
  by_condition.conditions = {cond("a", FilterOp::eq, "1"), cond("b", FilterOp::eq, "2")};
  // The same two conditions joined by OR: a row may then have any `a` or any `b`, so the partition
  // is no longer fixed.
  RowFilter either = by_condition;
  either.match_any = true;
  RowFilter in_list;
  // `b` has one value but `a` has two, so the filter spans two partitions.
  in_list.conditions = {cond("a", FilterOp::in, "1,2")};
  in_list.matches = {{"b", "1"}};
  RowFilter free_text;
  // Means the same as fixing both columns, but the builder does not interpret free text, so the
  // sort is refused.
  free_text.filter = "a = 1 AND b = 1";
  const struct {
    const char* what;
    RowFilter filter;
    std::string column;
    std::string_view order;  // empty: refused with `message`
    std::string_view message;
  } cases[] = {
      {"first clustering column, partition fixed", eq({"a", "b"}), "c", " ORDER BY \"c\" DESC", ""},
      {"by conditions", by_condition, "c", " ORDER BY \"c\" DESC", ""},
      {"second clustering column after the first", eq({"a", "b", "c"}), "d", " ORDER BY \"d\" DESC",
       ""},
      {"a regular column", eq({"a", "b"}), "v", "",
       "Sorting by `v` is not available: Cassandra sorts rows only by the clustering columns (c, d)."},
      {"a partition key column", eq({"a", "b"}), "a", "",
       "Sorting by `a` is not available: Cassandra sorts rows only by the clustering columns (c, d)."},
      {"no filter", {}, "c", "",
       "Sorting by `c` is not available until the filter sets every partition key column (a, b) "
       "to one value: Cassandra sorts rows only within a partition."},
      {"half the partition key", eq({"a"}), "c", "",
       "Sorting by `c` is not available until the filter sets every partition key column (a, b) "
       "to one value: Cassandra sorts rows only within a partition."},
      {"conditions joined by OR", either, "c", "",
       "Sorting by `c` is not available until the filter sets every partition key column (a, b) "
       "to one value: Cassandra sorts rows only within a partition."},
      {"an IN list", in_list, "c", "",
       "Sorting by `c` is not available until the filter sets every partition key column (a, b) "
       "to one value: Cassandra sorts rows only within a partition."},
      {"free text is not read", free_text, "c", "",
       "Sorting by `c` is not available until the filter sets every partition key column (a, b) "
       "to one value: Cassandra sorts rows only within a partition."},
      {"second clustering column alone", eq({"a", "b"}), "d", "",
       "Sorting by `d` is not available until the filter sets `c` to one value: Cassandra sorts by "
       "clustering columns in their declared order."},
  };
  for (const auto& c : cases) {
    const SortSpec sort{c.column, true};
    auto page = table_page_sql(cassandra_dialect(), t, c.filter, sort, 0, 10);
    // The builder without a page must refuse the same sorts with the same words; for the accepted
    // ones only the page's text is compared.
    auto rows = table_rows_sql(cassandra_dialect(), t, c.filter, sort);
    if (c.order.empty()) {
      EXPECT_EQ(message_of(page).message, c.message) << c.what;
      EXPECT_EQ(message_of(rows).message, c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(page) << c.what << ": " << page.error().message;
    // Searching for the order together with ` LIMIT 11` also pins the place of the clause and the
    // page of 10 plus one row.
    EXPECT_NE(page->text.find(std::string(c.order) + " LIMIT 11"), std::string::npos)
        << c.what << ": " << page->text;
  }
  TableStructure keyless = t;
  // All four key columns now belong to the partition key, which leaves no clustering column. The
  // filter fixes all four, so the refusal comes from the table and not from the filter.
  keyless.partition_key_columns = 4;
  EXPECT_EQ(message_of(table_page_sql(cassandra_dialect(), keyless, eq({"a", "b", "c", "d"}),
                                      SortSpec{"c", false}, 0, 10))
                .message,
            "Sorting is not available for this table: Cassandra sorts rows only by clustering "
            "columns, and it has none. `c` was not sorted.");
  // Without a sort nothing is ordered, as before.
  auto plain = table_page_sql(cassandra_dialect(), t, {}, std::nullopt, 0, 10);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text.find("ORDER BY"), std::string::npos) << plain->text;
}

TEST(GridBuilders, CassandraKeyCellsAreNotSetButNewRowsWriteThem) {
  const TableStructure t = cql_table();
  const std::vector<ColumnValue> key = {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}};
  // Tries partition and clustering columns alike. The update also sets `v`, which is allowed, to
  // show that one key column refuses the whole change instead of being dropped from it.
  for (const char* column : {"a", "b", "c", "d"}) {
    for (const bool inline_values : {false, true}) {
      auto r = row_change_sql(cassandra_dialect(), t, update(key, {{"v", "x"}, {column, "2"}}),
                              inline_values);
      EXPECT_EQ(message_of(r).message,
                fmt::format("Column `{}` is part of the primary key, which Cassandra cannot "
                            "change. Delete the row and insert it again with the new key.",
                            column));
    }
  }
  auto plain = row_change_sql(cassandra_dialect(), t, update(key, {{"v", "x"}}), false);
  ASSERT_TRUE(plain) << plain.error().message;
  // No values read earlier were passed, so there is no IF and the key columns appear only in the
  // WHERE.
  EXPECT_EQ(plain->text,
            "UPDATE \"ks\".\"t\" SET \"v\" = ? WHERE \"a\" = ? AND \"b\" = ? AND \"c\" = ? AND \"d\" = ?");
  // The same key columns are accepted in an insert, where they have to be written for the row to
  // exist.
  auto fresh = row_change_sql(cassandra_dialect(), t,
                              insert({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}, {"v", "x"}}), false);
  ASSERT_TRUE(fresh) << fresh.error().message;
}

TEST(GridBuilders, BulkInsertAndCompareTexts) {
  TableStructure t = items();
  const std::vector<std::string> names = {"id", "name", "amount"};
  const std::vector<Params> rows = {{"1", "a", std::nullopt}, {"2", "b'", "3"}};
  auto bound = insert_rows_statements(postgres_dialect(), t, names, rows, false);
  ASSERT_TRUE(bound);
  // Numbering runs on across the rows: with three columns the second row starts at $4. The values
  // are the rows laid end to end, nulls included.
  EXPECT_EQ(bound->text,
            "INSERT INTO \"public\".\"items\" (\"id\", \"name\", \"amount\") VALUES "
            "($1::text::int, $2::text::text, $3::text::int), "
            "($4::text::int, $5::text::text, $6::text::int)");
  EXPECT_THAT(bound->values, ElementsAre("1", "a", std::nullopt, "2", "b'", "3"));
  EXPECT_EQ(bound->expected_rows, 2u);
  // The script form writes the same rows as literals: a null becomes NULL and `b'` becomes 'b'''.
  EXPECT_EQ(*insert_rows_script(postgres_dialect(), t, names, rows),
            "INSERT INTO \"public\".\"items\" (\"id\", \"name\", \"amount\") VALUES "
            "('1', 'a', NULL), ('2', 'b''', '3')");

  t.object.schema = "APP";
  auto oracle = insert_rows_statements(oracle_dialect(), t, names, rows, true);
  ASSERT_TRUE(oracle);
  EXPECT_EQ(oracle->expected_rows, 2u);
  EXPECT_THAT(oracle->values, IsEmpty());
  // The expected text comes from the dialect's own multi_row_insert, so this pins what the builder
  // passes to it: the quoted table, the column list and one literal tuple per row.
  EXPECT_EQ(oracle->text, oracle_dialect().multi_row_insert(
                              "\"APP\".\"items\"", "\"id\", \"name\", \"amount\"",
                              std::vector<std::string>{"('1', 'a', NULL)", "('2', 'b''', '3')"}));
  EXPECT_NE(oracle->text.find("'b'''"), std::string::npos) << oracle->text;

  // Starts afresh because the schema was changed for Oracle above.
  t = items();
  const std::vector<std::string> compare = {"name", "id", "amount"};
  // k is 2, so the first two names, `name` and `id`, are the key and set the order; `amount` is
  // only read.
  auto cmp = compare_rows_sql(postgres_dialect(), t, compare, 2, {});
  ASSERT_TRUE(cmp);
  // Only the nullable `name` needs the CASE, which puts nulls first. COLLATE "C" sorts text by
  // bytes, so the order does not depend on the database's collation; `id` is a NOT NULL int and
  // needs neither.
  EXPECT_EQ(cmp->text,
            "SELECT \"name\", \"id\", \"amount\" FROM \"public\".\"items\" ORDER BY "
            "CASE WHEN \"name\" IS NULL THEN 0 ELSE 1 END, \"name\" COLLATE \"C\", \"id\"");
  EXPECT_THAT(cmp->values, IsEmpty());
}

// The kept texts give what each statement would be built alone, for every
// dialect's placeholders, whatever the cells hold and however the counts vary.
TEST(GridBuilders, InsertRowStatementsMatchTheOneOffBuild) {
  const TableStructure t = items();
  const std::vector<std::string> names = {"id", "name", "doc"};
  // The cells cover nulls, empty and blank strings, both kinds of quotes, a backslash, a line
  // break and multi-byte text, and each column has a null in some row or a value that looks like
  // SQL or JSON.
  const std::vector<Params> cells = {
      {"1", std::nullopt, "{}"},          {"2", "", "\"\""},
      {"3", "it's \"q\" \\", "null"},     {"4", "żółw 🐢 日本", std::nullopt},
      {"5", "a,b\nc", "[1]"},               {std::nullopt, "  ", "{\"k\": \"'\"}"},
  };
  const std::pair<std::string_view, const SqlDialect*> dialects[] = {
      {"postgres", &postgres_dialect()}, {"mysql", &mysql_dialect()},
      {"sqlserver", &sqlserver_dialect()}, {"oracle", &oracle_dialect()},
      {"sqlite", &sqlite_dialect()}, {"duckdb", &duckdb_dialect()},
      {"clickhouse", &clickhouse_dialect()}, {"snowflake", &snowflake_dialect()}};
  for (const auto& [name, d] : dialects) {
    // Made once per dialect, outside the loop over counts, so that later statements can reuse
    // texts kept from earlier ones.
    auto made = InsertRowStatements::make(*d, t, names);
    ASSERT_TRUE(made) << name;
    // More counts than are kept, and back to the first.
    for (std::size_t count : {3u, 3u, 1u, 2u, 6u, 4u, 5u, 3u}) {
      std::vector<Params> rows(cells.begin(), cells.begin() + static_cast<long>(count));
      // Built from scratch each time as the reference; the kept statement must equal it in text,
      // values and row count.
      auto alone = insert_rows_statements(*d, t, names, rows, false);
      auto kept = made->statement(rows);
      ASSERT_TRUE(alone && kept) << name;
      EXPECT_EQ(kept->text, alone->text) << name << " " << count;
      EXPECT_EQ(kept->values, alone->values) << name << " " << count;
      EXPECT_EQ(kept->expected_rows, std::optional<std::uint64_t>(count));
    }
  }
  EXPECT_EQ(message_of(InsertRowStatements::make(postgres_dialect(), t, {"nope"})).message,
            "Unknown column `nope`.");
  auto made = InsertRowStatements::make(postgres_dialect(), t, names);
  // One cell against three names. The width must be checked for each call, since a kept text would
  // otherwise be sent with too few values.
  std::vector<Params> narrow = {{"1"}};
  EXPECT_EQ(made->statement(narrow).error().kind, ErrorKind::internal);
  // No rows is an error here as well, matching insert_rows_statements.
  EXPECT_EQ(made->statement({}).error().kind, ErrorKind::internal);
}

}  // namespace
}  // namespace zv::core
