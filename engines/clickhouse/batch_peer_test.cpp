// Streams, whole-result queries and batches against the ClickHouse front over
// chDB: outside the editor's session, read-only on the server for reads, and
// without a transaction for batches.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/dialect/dialect.h"
#include "core/sql/builder.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::clickhouse {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;

// Records the size of every call; fails on call `fail_on` (1-based) when set.
class CountingSink final : public core::RowSink {
 public:
  // The default 0 never matches, because the count is at least 1 by the time it is compared.
  explicit CountingSink(int fail_on = 0) : fail_on_(fail_on) {}
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // Recorded before the failure check, so the refused call also shows up in `calls`.
    calls.push_back(rows.size());
    column_count = columns.size();
    if (static_cast<int>(calls.size()) == fail_on_) return core::Error::storage("disk full");
    return {};
  }
  std::vector<std::size_t> calls;
  std::size_t column_count = 0;

 private:
  int fail_on_;
};

// Rows arrive in batches of 1000, and a last call hands over the remainder even when it is empty:
// 2000 rows give 1000, 1000, 0. A result without rows still makes one call, which is how the sink
// learns its columns.
TEST(ClickHouseBatchPeer, StreamsHandRowsOverInThousands) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  const struct {
    int rows;
    std::vector<std::size_t> calls;
  } cases[] = {{0, {0}}, {2000, {1000, 1000, 0}}, {2500, {1000, 1000, 500}}};
  for (const auto& c : cases) {
    CountingSink sink;
    auto streamed = (*s)->stream(
        "", "SELECT number, toString(number) FROM numbers(" + std::to_string(c.rows) + ")", {},
        sink);
    ASSERT_TRUE(streamed) << c.rows << ": " << streamed.error().message;
    EXPECT_EQ(sink.calls, c.calls) << c.rows;
    EXPECT_EQ(sink.column_count, 2u);
  }
  // 5000 rows would need more calls, but the sink's error on the second one ends the stream and
  // comes back unchanged as the stream's own error.
  CountingSink failing(2);
  EXPECT_THAT((*s)->stream("", "SELECT number FROM numbers(5000)", {}, failing),
              ErrorIs(ErrorKind::storage, "disk full"));
  EXPECT_EQ(failing.calls, (std::vector<std::size_t>{1000, 1000}));

  // An empty database is the one of the connect, even after a USE in the editor.
  ASSERT_TRUE((*s)->execute("USE system", {}, 10, 0));
  auto db = (*s)->query("", "SELECT currentDatabase()", {}, {});
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(db->rows[0][0], core::Cell::text(peer->database));
  // Reads go out read-only: the server refuses a write.
  auto write = (*s)->query("", "CREATE TABLE zv_never (a UInt8) ENGINE = Memory", {}, {});
  ASSERT_FALSE(write);
  // As the statement was refused, no table exists and none has to be dropped.
  EXPECT_EQ(write.error().code, "164");
}

// Walks through four outcomes on one table: an empty batch, a batch failing midway, a refused
// mutation and a refused read-only user. The order matters, since the later counts rely on the
// rows the failed batch left behind.
TEST(ClickHouseBatchPeer, BatchesSayWhatStayedApplied) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  // The process id keeps test processes running at the same time on one server from sharing a
  // table.
  const std::string table = "zv_batch_" + std::to_string(::getpid());
  ASSERT_TRUE((*s)->execute(
      "CREATE TABLE IF NOT EXISTS " + table + " (a UInt32) ENGINE = MergeTree ORDER BY a", {}, 10,
      0));
  auto none = (*s)->execute_batch("", std::vector<core::BatchStatement>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<core::BatchStatement> batch;
  // Inserts two rows, 1 through the bound parameter and 2 as a literal. The absent expected count
  // means that the number of rows is not checked.
  batch.push_back({std::nullopt, "INSERT INTO " + table + " VALUES ({p1:UInt32}), (2)", {"1"}});
  // Selecting from zero numbers inserts nothing, so the expected count of 1 is missed and the
  // batch fails although the server raised no error.
  batch.push_back({1, "INSERT INTO " + table + " SELECT number FROM numbers(0)", {}});
  auto failed = (*s)->execute_batch("", batch);
  EXPECT_THAT(failed, ErrorIs(ErrorKind::constraint,
                              "Expected to change 1 row(s) but 0 matched. 1 earlier statement(s) "
                              "and this one were applied; reload and check the data."));
  // Both rows of the first statement are still there: nothing is rolled back, just as the message
  // tells the user.
  auto count = (*s)->query("", "SELECT count() FROM " + table, {}, {});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->rows[0][0], core::Cell::number("2"));

  std::vector<core::BatchStatement> mutation;
  // A mutation reports no changed rows, so an expected count of 1 could never be confirmed. The
  // batch is refused as invalid input instead of being applied and then reported as failed.
  mutation.push_back({1, "ALTER TABLE " + table + " UPDATE a = 5 WHERE a = 1", {}});
  auto refused = (*s)->execute_batch("", mutation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  // The row with a = 1 exists, so the update would have matched it had it run. A count of 0 shows
  // that the refusal came before any change.
  auto unchanged = (*s)->query("", "SELECT count() FROM " + table + " WHERE a = 5", {}, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->rows[0][0], core::Cell::number("0"));

  auto reader = ClickHouseSession::open(peer->request("zv_reader"));
  ASSERT_TRUE(reader) << reader.error().message;
  // The same batch that got as far as its second statement above is now turned down for lack of
  // permission, not for its row count.
  EXPECT_THAT((*reader)->execute_batch("", batch),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  ASSERT_TRUE((*s)->execute("DROP TABLE " + table, {}, 10, 0));
}

// The grid's builders write what chDB takes: a row of defaults without DEFAULT
// VALUES, a changed cell as a waited mutation, and a delete (a mutation, which reports no changed rows) with no
// row count that would fail after it was applied.
TEST(ClickHouseBatchPeer, GridEditsOfTheBuildersApply) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  const std::string table = "zv_edit_" + std::to_string(::getpid());
  // The materialized column cannot be given a value in an insert, so the builder has to leave it
  // out. The default of 3 for `a` is what the later update and delete use to find the row.
  ASSERT_TRUE((*s)->execute("CREATE TABLE " + table +
                                " (m UInt32 MATERIALIZED 7, a UInt32 DEFAULT 3, b String) ENGINE = "
                                "MergeTree ORDER BY a",
                            {}, 10, 0));
  auto st = (*s)->table_structure(
      {core::ObjectKind::table, peer->database, std::nullopt, table, std::nullopt});
  ASSERT_TRUE(st) << st.error().message;
  // The builders address a row by its identity columns. When the structure names none, the sort
  // key stands in; it is not unique in a MergeTree table, but one row is enough to make it
  // unambiguous here.
  if (st->row_identity.empty()) st->row_identity = {"a"};
  const auto& d = core::clickhouse_dialect();
  // An insert with no values at all asks for a row made only of defaults, here a = 3 and an empty
  // `b`.
  auto insert = core::row_change_sql(d, *st, {core::RowChange::Insert{}}, false);
  ASSERT_TRUE(insert) << insert.error().message;
  EXPECT_EQ(insert->text.find("DEFAULT VALUES"), std::string::npos) << insert->text;
  auto inserted = (*s)->execute_batch("", std::vector<core::BatchStatement>{*insert});
  ASSERT_TRUE(inserted) << insert->text << ": " << inserted.error().message;
  // A changed cell is a mutation that is over when the batch answers.
  auto up = core::row_change_sql(d, *st, {core::RowChange::Update{{{"a", "3"}}, {{"b", "it's new"}}, {}}},
                                 false);
  ASSERT_TRUE(up) << up.error().message;
  auto updated = (*s)->execute_batch("", std::vector<core::BatchStatement>{*up});
  ASSERT_TRUE(updated) << up->text << ": " << updated.error().message;
  // Read at once, without polling: this only holds if the batch waited for the mutation to finish.
  // The apostrophe in the new value also shows that it reaches the table intact.
  auto changed = (*s)->query("", "SELECT b FROM " + table + " WHERE a = 3", {}, {});
  ASSERT_TRUE(changed) << changed.error().message;
  ASSERT_EQ(changed->rows.size(), 1u);
  EXPECT_EQ(changed->rows[0][0], core::Cell::text("it's new"));
  auto del = core::row_change_sql(d, *st, {core::RowChange::Delete{{{"a", "3"}}, {}}}, false);
  ASSERT_TRUE(del) << del.error().message;
  auto deleted = (*s)->execute_batch("", std::vector<core::BatchStatement>{*del});
  ASSERT_TRUE(deleted) << del->text << ": " << deleted.error().message;
  // The batch succeeding is not proof enough, as a delete reports no row count; the empty table is
  // what shows that it took effect.
  auto count = (*s)->query("", "SELECT count() FROM " + table, {}, {});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->rows[0][0], core::Cell::number("0"));
  ASSERT_TRUE((*s)->execute("DROP TABLE " + table, {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::clickhouse
