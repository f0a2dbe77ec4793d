/*
 * Builds compare journals in memory, runs SyncStatementStream over them and checks the statement
 * texts, bound values, row counts and errors that come out. Small builders make single changes,
 * journal writes them as lines, and run opens a stream on that text and hands it to drain, which
 * pulls until the end or the first error. Unless a case passes its own target, it works on the
 * SQLite items table with three synced columns out of four. A few cases call the kind order, batch
 * size and value text functions directly, and the last one reads a real file.
 */
#include "core/data_compare/sync_statements.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "testing/matchers.h"

namespace zv::core::data_compare {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

ColumnInfo col(std::string name, std::string type, bool nullable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

// Compared columns id (key), name, flag, data (binary, not synced).
std::shared_ptr<const CompareSyncTarget> target(const SqlDialect& dialect = sqlite_dialect(),
                                                bool key_nullable = false,
                                                std::vector<bool> synced = {true, true, true,
                                                                            false}) {
  // The row identity is id alone, so an update or delete record fits only with exactly one key
  // cell. key_nullable decides whether a NULL in that cell becomes IS NULL or an error.
  TableStructure t;
  t.object.kind = ObjectKind::table;
  t.object.database = "main";
  t.object.name = "items";
  t.columns = {col("id", "integer", key_nullable), col("name", "text"), col("flag", "boolean"),
               col("data", "blob")};
  t.row_identity = {"id"};
  auto st = std::make_shared<CompareSyncTarget>();
  st->structure = std::move(t);
  st->columns = {"id", "name", "flag", "data"};
  st->synced = std::move(synced);
  // The target keeps a pointer, not a copy, so the dialect passed in must outlive it.
  st->dialect = &dialect;
  return st;
}

std::string journal(std::initializer_list<SyncChange> changes) {
  std::string out;
  for (const auto& c : changes) write_journal_line(out, c);
  return out;
}

// An insert record holds a cell for each compared column, four here, even though data is not
// synced. The statement then carries only the first three.
SyncChange ins(int id, std::string name) {
  return {SyncChange::Insert{{Cell::number(std::to_string(id)), Cell::text(std::move(name)),
                              Cell::boolean(true), Cell(Cell::Binary{1, "ff"})}}};
}
// cols are positions among the compared columns, so 1 is name, 2 is flag and 3 is data; values
// runs parallel to it. The values read by the compare are not filled in, so the WHERE of such an
// update holds only the key.
SyncChange upd(int id, std::vector<std::uint32_t> cols, std::vector<Cell> values) {
  return {
      SyncChange::Update{{Cell::number(std::to_string(id))}, std::move(cols), std::move(values)}};
}
// Takes a whole cell rather than a number so that a case can pass a NULL key.
SyncChange del(Cell key) { return {SyncChange::Delete{{std::move(key)}}}; }

struct Drained {
  std::vector<SyncStatement> statements;
  std::optional<Error> error;
};

// Statements pulled before an error are kept beside it, so a case can check both.
Drained drain(SyncStatementStream stream) {
  Drained d;
  while (auto item = stream.next()) {
    // The outer optional marks the end of the stream and the inner result an error. The loop must
    // stop here, since next may not be called again after an error.
    if (!*item) {
      d.error = item->error();
      break;
    }
    d.statements.push_back(std::move(**item));
  }
  return d;
}

Drained run(SyncKinds kinds, std::string text, bool literal = true,
            std::shared_ptr<const CompareSyncTarget> t = target()) {
  return drain(
      SyncStatementStream(kinds, std::move(t), journal_text_opener(std::move(text)), literal));
}

std::vector<std::string> texts(const Drained& d) {
  std::vector<std::string> out;
  for (const auto& s : d.statements) out.push_back(s.statement.text);
  return out;
}

constexpr SyncKinds kAll{true, true, true};

TEST(CompareSyncTest, KindOrderIsDeleteUpdateInsert) {
  EXPECT_THAT(sync_kind_order(kAll),
              ElementsAre(SyncKind::del, SyncKind::update, SyncKind::insert));
  // The flags stand for insert, update and delete in that order, so this leaves out only update,
  // while the result still begins with delete.
  EXPECT_THAT(sync_kind_order({true, false, true}), ElementsAre(SyncKind::del, SyncKind::insert));
  EXPECT_TRUE(sync_kind_order({}).empty());
}

TEST(CompareSyncTest, ChosenKindsOnlyAndDeletesFirst) {
  // The journal starts with an update, which is not chosen and must vanish, and has the delete
  // before two inserts, which must fold into one statement.
  auto d = run({true, false, true}, journal({upd(1, {1}, {Cell::text("x")}), del(Cell::number("9")),
                                             ins(2, "b"), ins(3, "c")}));
  ASSERT_FALSE(d.error);
  EXPECT_THAT(
      texts(d),
      ElementsAre(
          "DELETE FROM \"main\".\"items\" WHERE \"id\" = '9'",
          "INSERT INTO \"main\".\"items\" (\"id\", \"name\", \"flag\") VALUES ('2', 'b', '1'), "
          "('3', 'c', '1')"));
  EXPECT_EQ(d.statements[0].kind, SyncKind::del);
  EXPECT_EQ(d.statements[0].rows, 1u);
  EXPECT_EQ(d.statements[1].kind, SyncKind::insert);
  EXPECT_EQ(d.statements[1].rows, 2u);
  EXPECT_EQ(d.statements[1].statement.expected_rows, 2u);
  // Literal mode writes the values into the text, so nothing is left to bind.
  EXPECT_TRUE(d.statements[1].statement.values.empty());
}

TEST(CompareSyncTest, NoKindOpensNothing) {
  int opened = 0;
  JournalOpener opener = [&]() -> Result<std::unique_ptr<JournalReader>> {
    ++opened;
    return Error::internal("should not open");
  };
  SyncStatementStream s({}, target(), opener, true);
  // With no kind chosen the first call already reports the end, and the opener, which would fail,
  // is never reached.
  EXPECT_FALSE(s.next().has_value());
  EXPECT_EQ(opened, 0);
}

TEST(CompareSyncTest, EachKindReadsTheJournalOnce) {
  int opened = 0;
  auto text_opener = journal_text_opener(journal({ins(1, "a")}));
  JournalOpener opener = [&]() {
    ++opened;
    return text_opener();
  };
  auto d = drain(SyncStatementStream(kAll, target(), opener, true));
  EXPECT_EQ(d.statements.size(), 1u);
  // Delete, update and insert each open the journal anew, three times in all, although its one
  // line yields a statement only in the insert pass.
  EXPECT_EQ(opened, 3);
}

TEST(CompareSyncTest, UpdatesSetOnlySyncedColumns) {
  // The first update touches only data, which is not synced, so nothing is left to set and no
  // statement comes out. The second loses its data part and keeps name.
  auto d = run(kAll, journal({upd(1, {3}, {Cell(Cell::Binary{1, "00"})}),
                              upd(2, {1, 3}, {Cell::text("n"), Cell(Cell::Binary{1, "00"})}),
                              upd(3, {2}, {Cell::boolean(false)})}));
  ASSERT_FALSE(d.error);
  EXPECT_THAT(texts(d),
              ElementsAre("UPDATE \"main\".\"items\" SET \"name\" = 'n' WHERE \"id\" = '2'",
                          "UPDATE \"main\".\"items\" SET \"flag\" = '0' WHERE \"id\" = '3'"));
  for (const auto& s : d.statements) {
    EXPECT_EQ(s.rows, 1u);
    EXPECT_EQ(s.statement.expected_rows, 1u);
  }
}

TEST(CompareSyncTest, ClickHouseChangesCountTheirRowFirst) {
  // ClickHouse reports no changed rows: each bound update and delete carries
  // a count of the row it names, run before it; the script text carries none.
  auto d = run(kAll, journal({upd(2, {1}, {Cell::text("n")}), del(Cell::number("9"))}),
               false, target(clickhouse_dialect()));
  ASSERT_FALSE(d.error) << d.error->message;
  ASSERT_EQ(d.statements.size(), 2u);
  for (const auto& s : d.statements) {
    EXPECT_EQ(s.statement.expected_rows, 1u) << s.statement.text;
    ASSERT_TRUE(s.statement.count_first) << s.statement.text;
    EXPECT_THAT(s.statement.count_first->text,
                StartsWith("SELECT count() FROM `main`.`items` WHERE `id` = "));
  }
  // The delete runs first although the update comes first in the journal, so statement 0 counts
  // key 9 and statement 1 key 2.
  EXPECT_EQ(d.statements[0].statement.count_first->values.front(), "9");
  EXPECT_EQ(d.statements[1].statement.count_first->values.front(), "2");
  auto script = run(kAll, journal({upd(2, {1}, {Cell::text("n")}), del(Cell::number("9"))}),
                    true, target(clickhouse_dialect()));
  ASSERT_FALSE(script.error);
  for (const auto& s : script.statements) EXPECT_FALSE(s.statement.count_first) << s.statement.text;
}

TEST(CompareSyncTest, InsertsComeInBatches) {
  std::string text;
  // 1201 rows make two full batches of 500 and a last one of 201, so both the cut at the limit and
  // the unfilled rest are covered.
  for (int k = 0; k < 1201; ++k) write_journal_line(text, ins(k, "r"));
  auto d = run({true, false, false}, text, false);
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.statements.size(), 3u);
  std::vector<std::uint64_t> rows;
  for (const auto& s : d.statements) {
    rows.push_back(s.rows);
    EXPECT_EQ(s.statement.expected_rows, s.rows);
    // Three synced columns bind three values per row, so a full batch binds 1500.
    EXPECT_EQ(s.statement.values.size(), s.rows * 3);
  }
  EXPECT_THAT(rows, ElementsAre(500u, 500u, 201u));
  // The third batch starts after rows 0 to 999, so its first value is id 1000. This shows that no
  // row is lost or repeated between batches.
  EXPECT_EQ(d.statements[2].statement.values[0], "1000");
}

TEST(CompareSyncTest, BatchRowsFollowTheDialectLimits) {
  auto seven = [](const SqlDialect& d) {
    // The shared target is const, so it is copied before its columns are replaced. Seven of the
    // eight new columns are synced.
    auto st = std::make_shared<CompareSyncTarget>(*target(d));
    st->columns = {"a", "b", "c", "d", "e", "f", "g", "h"};
    st->synced = {true, true, true, true, true, true, true, false};
    return st;
  };
  // The bind limit is divided by the synced columns and rounded down. D1 takes 100 rows of one
  // column, so seven columns give 100 / 7 = 14 and two give 50. On SQL Server 285 rows bind 1995
  // values. SQLite is held by the general cap of 500 rows. In the last case the flags are shorter
  // than the four names, and only the two flagged names count.
  const struct {
    std::string_view name;
    std::shared_ptr<const CompareSyncTarget> target;
    std::size_t rows;
  } cases[] = {
      {"sql server", seven(sqlserver_dialect()), 285},
      {"d1", seven(d1_dialect()), 14},
      {"sqlite", seven(sqlite_dialect()), 500},
      {"cassandra", seven(cassandra_dialect()), 1},
      {"no synced column counts as one", target(d1_dialect(), false, {false, false, false, false}),
       100},
      {"the synced flags cut the names", target(d1_dialect(), false, {true, true}), 50},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_batch_rows(*c.target), c.rows) << c.name;
}

TEST(CompareSyncTest, NoSyncedColumnLeavesOnlyDeletes) {
  // Inserts and updates have no column to write here, while a delete needs only the key, so it
  // alone remains.
  auto t = target(sqlite_dialect(), false, {false, false, false, false});
  auto d = run(kAll, journal({ins(1, "a"), upd(2, {1}, {Cell::text("x")}), del(Cell::number("3"))}),
               true, t);
  ASSERT_FALSE(d.error);
  EXPECT_THAT(texts(d), ElementsAre("DELETE FROM \"main\".\"items\" WHERE \"id\" = '3'"));
}

// An UPDATE changes the row only while its changed columns hold what the
// compare read there; values that do not compare by their text are left out.
TEST(CompareSyncTest, UpdatesMatchTheValuesTheCompareRead) {
  auto t = std::make_shared<CompareSyncTarget>(*target(postgres_dialect()));
  t->structure.object.database = "shop";
  t->structure.object.schema = "public";
  t->structure.columns.push_back(col("f", "double precision"));
  t->structure.columns.push_back(col("doc", "jsonb"));
  // The new columns land at positions 4 and 5 behind data at 3. Names and flags must grow
  // together, or the flags would apply to the wrong columns.
  t->columns.insert(t->columns.end(), {"f", "doc"});
  t->synced.insert(t->synced.end(), {true, true});
  auto with_read = [](int id, std::vector<std::uint32_t> cols, std::vector<Cell> values,
                      std::vector<Cell> read) {
    SyncChange c = upd(id, std::move(cols), std::move(values));
    // The read cells run parallel to cols: each is what the compare found in the target before the
    // change.
    std::get<SyncChange::Update>(c.v).read = std::move(read);
    return c;
  };
  // The first record expects a text and a NULL, which becomes IS NULL. The second changes a double
  // and a jsonb column, whose old values stay out of the WHERE, and data, which is not synced. The
  // third has no read values and so matches by key alone.
  const std::string text = journal(
      {with_read(1, {1, 2}, {Cell::text("new"), Cell::boolean(true)},
                 {Cell::text("old"), Cell::null()}),
       with_read(2, {4, 5, 3}, {Cell::number("2.5"), Cell::json("{}"), Cell(Cell::Binary{1, "00"})},
                 {Cell::number("1.5"), Cell::json("[]"), Cell(Cell::Binary{1, "ff"})}),
       upd(3, {1}, {Cell::text("no read values")})});
  auto literal = run(kAll, text, true, t);
  ASSERT_FALSE(literal.error);
  EXPECT_THAT(
      texts(literal),
      ElementsAre(
          "UPDATE \"public\".\"items\" SET \"name\" = 'new', \"flag\" = '1' WHERE "
          "\"id\" = '1' AND \"name\" = 'old' AND \"flag\" IS NULL",
          "UPDATE \"public\".\"items\" SET \"f\" = '2.5', \"doc\" = '{}' WHERE \"id\" = '2'",
          "UPDATE \"public\".\"items\" SET \"name\" = 'no read values' WHERE \"id\" = '3'"));
  auto bound = run(kAll, text, false, t);
  ASSERT_EQ(bound.statements.size(), 3u);
  EXPECT_THAT(
      bound.statements[0].statement.text,
      HasSubstr("\"id\" = $3::text::integer AND \"name\" = $4::text::text AND \"flag\" IS NULL"));
  // Placeholders count through SET first: $1 and $2 are the new values, $3 the key and $4 the old
  // name. The expected NULL binds nothing, so there are four values and not five.
  EXPECT_THAT(bound.statements[0].statement.values, ElementsAre("new", "1", "1", "old"));
}

TEST(CompareSyncTest, NullKeysAndTruthValues) {
  auto d = run(kAll, journal({del(Cell::null()), upd(4, {2}, {Cell::boolean(true)})}), true,
               target(sqlite_dialect(), true));
  ASSERT_FALSE(d.error);
  EXPECT_THAT(texts(d),
              ElementsAre("DELETE FROM \"main\".\"items\" WHERE \"id\" IS NULL",
                          "UPDATE \"main\".\"items\" SET \"flag\" = '1' WHERE \"id\" = '4'"));
  auto bound = run(kAll, journal({upd(4, {2}, {Cell::boolean(true)})}), false);
  ASSERT_EQ(bound.statements.size(), 1u);
  // The SET value comes before the key, as their placeholders do in the text.
  EXPECT_THAT(bound.statements[0].statement.values, ElementsAre("1", "4"));
  // A NULL key where the column refuses NULL.
  auto refused = run(kAll, journal({del(Cell::null())}));
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(*refused.error, ErrorIs(ErrorKind::invalid_input, "Key column `id` cannot be NULL."));
}

TEST(CompareSyncTest, ValueTexts) {
  // 10:00 at +02:00 is 08:00 UTC, and a fraction of .120 loses its last zero. MySQL rewrites only
  // values marked as zoned that can be read; the unreadable one keeps even its outer spaces.
  // PostgreSQL gets the zoned text unchanged.
  const struct {
    const SqlDialect* dialect;
    Cell cell;
    std::optional<std::string> want;
  } cases[] = {
      {&mysql_dialect(), Cell::temporal("2024-03-01T10:00:00+02:00", true), "2024-03-01 08:00:00"},
      {&mysql_dialect(), Cell::temporal(" 2024-03-01 10:00:00.120+0200 ", true),
       "2024-03-01 08:00:00.12"},
      {&mysql_dialect(), Cell::temporal(" not a date ", true), " not a date "},
      {&mysql_dialect(), Cell::temporal("2024-03-01T10:00:00+02:00", false),
       "2024-03-01T10:00:00+02:00"},
      {&postgres_dialect(), Cell::temporal("2024-03-01T10:00:00+02:00", true),
       "2024-03-01T10:00:00+02:00"},
      {&postgres_dialect(), Cell::boolean(true), "1"},
      {&postgres_dialect(), Cell::boolean(false), "0"},
      {&postgres_dialect(), Cell::null(), std::nullopt},
      {&postgres_dialect(), Cell::number("1.50"), "1.50"},
      {&postgres_dialect(), Cell(Cell::Binary{2, "0a0b"}), "\\x0a0b"},
      {&postgres_dialect(), Cell::unsupported("geo"), "<geo>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_value_text(*c.dialect, c.cell), c.want) << to_json(c.cell);
}

TEST(CompareSyncTest, DamagedJournalsEndWithAnError) {
  // The error kind tells the failures apart: a line that does not parse, or a record that does not
  // fit the columns, is internal, while bytes that are not UTF-8 are a storage error from reading.
  // Valid JSON with more text after it must fail too.
  const struct {
    std::string_view name;
    std::string text;
    ErrorKind kind;
    std::string message_start;
  } cases[] = {
      {"empty line", "\n", ErrorKind::internal, "unreadable compare journal: "},
      {"not json", "{\"op\":\"insert\",\"row\":[]} trailing\n", ErrorKind::internal,
       "unreadable compare journal: "},
      {"position past the columns", journal({upd(1, {9}, {Cell::text("x")})}), ErrorKind::internal,
       "The compare journal does not match"},
      {"insert of another width", journal({SyncChange{SyncChange::Insert{{Cell::number("1")}}}}),
       ErrorKind::internal, "The compare journal does not match"},
      {"two key cells",
       journal({SyncChange{SyncChange::Delete{{Cell::number("1"), Cell::number("2")}}}}),
       ErrorKind::internal, "The compare journal does not match"},
      {"not utf-8", "{\"op\":\"delete\",\"key\":[{\"kind\":\"text\",\"value\":\"\xff\"}]}\n",
       ErrorKind::storage, "File error: "},
  };
  for (const auto& c : cases) {
    auto d = run(kAll, c.text);
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_THAT(*d.error, ErrorIs(c.kind, StartsWith(c.message_start))) << c.name;
    // Each text holds a single bad record, so no statement may come out before the error.
    EXPECT_TRUE(d.statements.empty()) << c.name;
  }
}

TEST(CompareSyncTest, ReadsJournalFiles) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("zv-sync-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "j.jsonl").string();
  {
    // 300,000 characters are more than the read buffer of 262,144 bytes, so this line has to be
    // put together from several reads.
    std::string text = journal({del(Cell::number("1")), ins(2, std::string(300'000, 'x'))});
    text += journal({del(Cell::number("3"))});
    text.pop_back();                     // a last line without its line feed
    text.insert(text.find('\n'), "\r");  // and a CR LF line end
    // The output stream is a temporary, closed at the end of this statement, so the whole text is
    // in the file before the journal is opened.
    std::ofstream(path, std::ios::binary) << text;
  }
  auto d = drain(SyncStatementStream(kAll, target(), journal_file_opener(path), false));
  ASSERT_FALSE(d.error) << d.error->message;
  ASSERT_EQ(d.statements.size(), 3u);
  // Both deletes come out first, although the insert stands between them in the file. The key 1
  // without a stray carriage return shows that the CR LF line was read properly.
  EXPECT_EQ(d.statements[0].statement.values, Params{"1"});
  EXPECT_EQ(d.statements[1].statement.values, Params{"3"});
  EXPECT_EQ(d.statements[2].statement.values[1]->size(), 300'000u);

  auto missing = open_compare_journal((dir / "missing.jsonl").string());
  EXPECT_THAT(missing, ErrorIs(ErrorKind::storage, StartsWith("File error: ")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::core::data_compare
