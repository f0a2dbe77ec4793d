/*
 * Runs history recording, pruning, search and clearing against a store on disk, and the text
 * cutting and masking functions on their own. Rows go in through record_history and come back
 * either through search_history or through a separate raw connection that reads the table itself.
 * A fresh table numbers its rows from 1 in insertion order, so the ids the tests expect follow
 * from the order of the entries. Pages list the newest id first, which the order of the expected
 * lists relies on.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/internal/text.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zv::core::ErrorKind;
using zv::store::testing::RawDb;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Milliseconds in a day, 24 * 60 * 60 * 1000, the unit in which executed_at and the fixture's
// clock are compared.
constexpr std::int64_t kDay = 86'400'000;

// Entries share connection "c1" unless a test overwrites the field afterwards, so filters on the
// connection need explicit changes to have something to exclude.
HistoryEntry entry(std::string sql, std::int64_t at = 1000) {
  HistoryEntry e;
  e.connection_id = "c1";
  e.connection_name = "Main";
  e.database = "db";
  e.sql = std::move(sql);
  e.executed_at = at;
  return e;
}

// The rows are identical copies, so only the id given on insert tells them apart.
std::vector<HistoryEntry> batch(std::size_t n, std::int64_t at = 1000) {
  return std::vector<HistoryEntry>(n, entry("SELECT 1", at));
}

class History : public testing::StoreFixture {
 protected:
  // Opens its own connection, so it sees only committed rows. The result is text, which is why
  // counts are compared with strings such as "20".
  std::string count() {
    RawDb raw(db_path());
    return raw.scalar("SELECT count(*) FROM history");
  }
  // Keeps the order of the page, so comparing the result checks sorting as well as matching.
  std::vector<std::int64_t> ids(HistoryQuery q) {
    std::vector<std::int64_t> out;
    const auto page = store->search_history(q).value();
    for (const auto& e : page.entries) out.push_back(e.id);
    return out;
  }
};

TEST_F(History, PrunesOnlyWhenABatchCrossesAHundred) {
  const struct {
    std::size_t before, batch;
    std::string rows_left;
  } cases[] = {
      {95, 10, "5"},     // ids 96..105: 105 / 100 > 95 / 100
      {100, 50, "150"},  // ids 101..150 stay in the same hundred
      {99, 1, "5"},      // id 100 alone crosses
  };
  // A case prunes when the last id divided by 100 grows: 99 + 1 goes from 0 to 1 and leaves 5
  // rows, while 100 + 50 stays at 1 and keeps all 150 although the limit is 5.
  for (const auto& c : cases) {
    ASSERT_THAT(store->clear_history(std::nullopt), IsOk());
    // SQLite remembers the last AUTOINCREMENT value after ordinary deletes. Unless it is reset,
    // the second case would begin at id 106 instead of 1 and cross the hundreds at other places.
    RawDb(db_path()).exec("DELETE FROM sqlite_sequence");
    // Zero limits keep the whole first batch, so any loss of rows comes from the second call with
    // its limit of 5.
    ASSERT_THAT(store->record_history(batch(c.before), 0, 0), IsOk());
    ASSERT_THAT(store->record_history(batch(c.batch), 5, 0), IsOk());
    EXPECT_EQ(count(), c.rows_left) << c.before << "+" << c.batch;
  }
}

TEST_F(History, RetentionLimitsByCountAndAge) {
  ASSERT_THAT(store->record_history(batch(30), 0, 0), IsOk());
  // Zero means no limit for both the count and the age, and a limit of 40 above the 30 stored rows
  // removes nothing either.
  ASSERT_THAT(store->apply_history_retention(0, 0), IsOk());
  EXPECT_EQ(count(), "30");
  ASSERT_THAT(store->apply_history_retention(40, 0), IsOk());
  EXPECT_EQ(count(), "30");
  ASSERT_THAT(store->apply_history_retention(20, 0), IsOk());
  HistoryQuery all;
  // Set well above 20 so that the retention, not the page size, decides how many ids come back.
  all.limit = 500;
  auto left = ids(all);
  ASSERT_EQ(left.size(), 20u);
  // Of ids 1 to 30 the newest 20 stay, which are 11 to 30. With the newest first, 11 is the last.
  EXPECT_EQ(left.back(), 11);

  ASSERT_THAT(store->clear_history(std::nullopt), IsOk());
  // The boundary is inclusive: a row exactly 30 days old stays and one a single millisecond older
  // goes. That leaves "new" and "edge", in this order.
  const std::int64_t cutoff = clock - 30 * kDay;
  std::vector<HistoryEntry> aged = {entry("old", cutoff - 1), entry("edge", cutoff), entry("new", clock)};
  ASSERT_THAT(store->record_history(aged, 0, 0), IsOk());
  ASSERT_THAT(store->apply_history_retention(0, 30), IsOk());
  auto page = store->search_history(all).value();
  ASSERT_EQ(page.total, 2);
  EXPECT_EQ(page.entries[1].sql, "edge");
}

TEST_F(History, SearchMatchesLiterallyAndPagesByKey) {
  // These become ids 1 to 6. Several are decoys: "SELECT 500" would match "50%" if the percent
  // sign were a wildcard, and "axb" would match "a_b" if the underscore were one.
  std::vector<HistoryEntry> rows = {entry("SELECT 500"), entry("SELECT '50%'"), entry("axb"),
                                    entry("a_b"),        entry(R"(x\y)"),         entry("xy")};
  rows[0].status = HistoryStatus::error;
  rows[5].connection_id = std::nullopt;
  // The SQL of this row is "xy", so id 6 can match "50%" only through the connection name.
  rows[5].connection_name = "Other 50% name";
  ASSERT_THAT(store->record_history(rows, 0, 0), IsOk());

  // Letter case is ignored, and a search of blanks filters nothing. "SeLeCt '50" finds only id 2,
  // since the quote is missing from id 1.
  const struct {
    std::optional<std::string> search;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"50%", {6, 2}},    {"a_b", {4}},       {R"(x\y)", {5}},     {"   ", {6, 5, 4, 3, 2, 1}},
      {"SELECT", {2, 1}}, {"select", {2, 1}}, {"SeLeCt '50", {2}},
  };
  for (const auto& c : cases) {
    HistoryQuery q;
    q.search = c.search;
    EXPECT_EQ(ids(q), c.ids) << c.search.value_or("(none)");
  }

  HistoryQuery q;
  q.status = HistoryStatus::error;
  EXPECT_EQ(ids(q), std::vector<std::int64_t>{1});
  q = {};
  // Ids 1 to 5 belong to "c1". The key 5 and the limit 2 narrow the page to ids 4 and 3, but the
  // total still counts all five rows that pass the filter.
  q.connection_id = "c1";
  q.limit = 2;
  q.before_id = 5;
  auto page = store->search_history(q).value();
  EXPECT_EQ(page.total, 5);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].id, 4);
  q = {};
  // A limit of zero is raised to one instead of returning an empty page.
  q.limit = 0;
  EXPECT_EQ(ids(q).size(), 1u);

  // A search text far past what a LIKE pattern may hold.
  std::string long_text = "SELECT '" + std::string(60'000, 'x') + "'";
  const std::vector<HistoryEntry> long_rows = {entry(long_text)};
  ASSERT_THAT(store->record_history(long_rows, 0, 0), IsOk());
  HistoryQuery longest;
  // SQLite's default limit for a LIKE pattern is 50,000 bytes, so 55,000 must be matched without
  // hitting that error.
  longest.search = long_text.substr(0, 55'000);
  EXPECT_EQ(ids(longest), std::vector<std::int64_t>{7});
}

TEST_F(History, PageIsCappedAtFiveHundred) {
  // Makes 99 + 5 * 100 = 599 rows, enough to exceed one page.
  ASSERT_THAT(store->record_history(batch(99), 0, 0), IsOk());
  for (int i = 0; i < 5; ++i) ASSERT_THAT(store->record_history(batch(100), 0, 0), IsOk());
  HistoryQuery q;
  // The page is cut to 500 entries, while the total still reports all 599.
  q.limit = 1000;
  auto page = store->search_history(q).value();
  EXPECT_EQ(page.entries.size(), 500u);
  EXPECT_EQ(page.total, 599);
}

TEST_F(History, ClearByConnectionKeepsTheRest) {
  std::vector<HistoryEntry> rows = {entry("a"), entry("b"), entry("c")};
  rows[1].connection_id = "c2";
  // A row without a connection must survive the clearing of "c1", just like the one of "c2".
  // Passing no connection then clears everything.
  rows[2].connection_id = std::nullopt;
  ASSERT_THAT(store->record_history(rows, 0, 0), IsOk());
  ASSERT_THAT(store->clear_history(std::string("c1")), IsOk());
  EXPECT_EQ(count(), "2");
  ASSERT_THAT(store->clear_history(std::nullopt), IsOk());
  EXPECT_EQ(count(), "0");
}

TEST_F(History, StoredRowsReadBackLeniently) {
  HistoryEntry e = entry("SELECT 1");
  e.rows = 7;
  // The error text is masked as well as the statement, since drivers may echo credentials in it.
  e.error = "failed: password=hunter22";
  e.status = HistoryStatus::cancelled;
  ASSERT_THAT(store->record_history(std::vector<HistoryEntry>{e}, 0, 0), IsOk());
  auto got = store->search_history({}).value().entries.at(0);
  EXPECT_EQ(got.status, HistoryStatus::cancelled);
  EXPECT_EQ(got.rows, 7);
  EXPECT_THAT(got.error.value(), Not(HasSubstr("hunter22")));
  // Plants a status no enumerator stands for. Reading falls back to ok, so one odd row does not
  // make the history unreadable.
  RawDb(db_path()).exec("UPDATE history SET status = 'weird'");
  EXPECT_EQ(store->search_history({}).value().entries.at(0).status, HistoryStatus::ok);
}

TEST_F(History, FailingInsertKeepsNoneOfTheBatch) {
  // The trigger rejects the second of three inserts. The first has gone in by then, so a count of
  // zero shows that the whole batch is rolled back.
  RawDb(db_path()).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.database = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  std::vector<HistoryEntry> rows = {entry("a"), entry("b"), entry("c")};
  rows[1].database = "boom";
  EXPECT_THAT(store->record_history(rows, 0, 0),
              ErrorIs(ErrorKind::storage, HasSubstr("refused by test")));
  EXPECT_EQ(count(), "0");
  // The same store must accept the batch once the refused value is gone, so the failure leaves no
  // transaction open.
  rows[1].database = "fine";
  ASSERT_THAT(store->record_history(rows, 0, 0), IsOk());
  EXPECT_EQ(count(), "3");
}

TEST(HistoryText, CutsNeverSplitACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::size_t ascii_before;
    std::size_t expected_size;
  } cases[] = {
      // The first cut (1,114,112) falls inside the euro sign; so does the second.
      {kMaxHistoryInputBytes - 1, kMaxHistorySqlBytes},
      {kMaxHistorySqlBytes - 2, kMaxHistorySqlBytes - 2},
      {kMaxHistorySqlBytes - 3, kMaxHistorySqlBytes},
  };
  for (const auto& c : cases) {
    // The long tail makes each input exceed both limits. With two bytes of room the three-byte
    // sign is dropped whole, giving the limit minus 2; with three bytes of room it fits exactly
    // and is kept.
    const std::string sql = std::string(c.ascii_before, 'x') + euro + std::string(2'000'000, 'y');
    const std::string out = prepare_history_sql(sql);
    EXPECT_EQ(out.size(), c.expected_size) << c.ascii_before;
    EXPECT_TRUE(internal::is_valid_utf8(out));
  }
  EXPECT_EQ(prepare_history_sql("SELECT 1"), "SELECT 1");
}

TEST(HistoryText, MasksCredentialsOfEveryConsole) {
  const struct {
    std::string in;
    // For 'Sup3r)Secret' this is only the part after the parenthesis, which would remain if the
    // argument list were taken to end inside the quoted string.
    std::string secret;
    // Text that must survive, so masking the entire statement would fail the test too.
    std::string kept;
  } cases[] = {
      {"ALTER USER app PASSWORD 'Sup3rSecret'", "Sup3rSecret", "ALTER USER app"},
      {"AUTH Sup3rSecret", "Sup3rSecret", "AUTH"},
      {"  auth default Sup3rSecret", "Sup3rSecret", "auth"},
      {"HELLO 3 AUTH default Sup3rSecret", "Sup3rSecret", "HELLO 3 AUTH"},
      {"ACL SETUSER alice on >Sup3rSecret ~* +@all", "Sup3rSecret", "~* +@all"},
      {"acl setuser bob \">Sup3r Secret\" on", "Sup3r Secret", "on"},
      {"ACL SETUSER carol #0b2c9f3e4d5a on", "0b2c9f3e4d5a", "carol"},
      {"CONFIG SET requirepass Sup3rSecret", "Sup3rSecret", "CONFIG SET requirepass"},
      {"config set masterauth \"Sup3rSecret\"", "Sup3rSecret", "masterauth"},
      {"db.auth(\"admin\", \"Sup3rSecret\")", "Sup3rSecret", "db.auth("},
      {"db.getSiblingDB('admin').auth('u', 'Sup3r)Secret')", "Secret", ".auth("},
      {"db.changeUserPassword(\"u\", \"Sup3rSecret\")", "Sup3rSecret", "changeUserPassword"},
      {"GET key\nAUTH Sup3rSecret\nGET other", "Sup3rSecret", "GET other"},
  };
  for (const auto& c : cases) {
    const std::string out = mask_history_text(c.in);
    EXPECT_THAT(out, Not(HasSubstr(c.secret))) << c.in;
    EXPECT_THAT(out, HasSubstr(c.kept)) << c.in;
  }
  // Look-alikes with "auth" as a column or key pattern, or ">" before a plain value, must come
  // back unchanged.
  for (const char* kept : {"SELECT auth, token_count FROM users", "SET key >value", "KEYS auth*"}) {
    EXPECT_EQ(mask_history_text(kept), kept);
  }
}

std::string file_bytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which matters after closing, when
  // SQLite normally removes the log.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Neither the database file nor its write-ahead log may hold a password that
// a statement or its error carried, while the store is open or after it closed.
TEST_F(History, FileAndWalHoldNoSecretAfterARun) {
  const struct {
    std::string sql;
    std::string secret;
  } statements[] = {
      {"CREATE USER u IDENTIFIED WITH caching_sha2_password BY 'Zq7pwA1'", "Zq7pwA1"},
      {"CREATE USER m IDENTIFIED VIA ed25519 USING PASSWORD('Zq7pwB2') OR unix_socket", "Zq7pwB2"},
      {"CREATE USER scott IDENTIFIED BY Zq7pwC3", "Zq7pwC3"},
      {"ALTER USER scott IDENTIFIED BY Zq7pwD4 REPLACE Zq7pwE5", "Zq7pwE5"},
      {"SET PASSWORD FOR 'u'@'%' = 'Zq7pwF6'", "Zq7pwF6"},
      {"SET PASSWORD FOR u = PASSWORD('Zq7pwG7')", "Zq7pwG7"},
      {"SET PASSWORD = PASSWORD('Zq7pwH8')", "Zq7pwH8"},
      {"COPY t FROM 's3://b/k' CREDENTIALS 'aws_access_key_id=AKIA;aws_secret_access_key=Zq7pwI9'",
       "Zq7pwI9"},
  };
  std::vector<HistoryEntry> rows;
  // The fourth statement holds two passwords but its table row names only the second, so the first
  // is added here.
  std::vector<std::string> secrets = {"Zq7pwD4"};
  for (const auto& st : statements) {
    rows.push_back(entry(st.sql));
    secrets.push_back(st.secret);
  }
  rows[2].status = HistoryStatus::error;
  // The error repeats a statement with a password of its own, so the error column is searched for
  // leaks too.
  rows[2].error = "ORA-01920: user name conflicts: CREATE USER scott IDENTIFIED BY Zq7pwJ0";
  secrets.push_back("Zq7pwJ0");
  ASSERT_THAT(store->record_history(rows, 0, 0), IsOk());

  const std::string wal = db_path() + "-wal";
  // Without the log present, the search below would pass on empty bytes and prove nothing.
  ASSERT_TRUE(std::filesystem::exists(wal));
  for (const std::string& path : {db_path(), wal}) {
    const std::string bytes = file_bytes(path);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
    }
  }
  // Confirms that all eight statements were stored, so the missing passwords are not due to
  // missing rows.
  ASSERT_EQ(store->search_history({}).value().total, 8);
  // Closing the last connection normally folds the log into the main file, so the bytes are read
  // again afterwards.
  store.reset();
  const std::string bytes = file_bytes(db_path()) + file_bytes(wal);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " after closing";
  }
}

TEST_F(History, RecordedTextIsAlwaysMasked) {
  ASSERT_THAT(store->record_history(std::vector<HistoryEntry>{entry("AUTH Sup3rSecret")}, 0, 0), IsOk());
  // Reads the column directly, which shows that the text is masked when written and not merely
  // when searched.
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT sql FROM history"), "AUTH ***");
}

}  // namespace
}  // namespace zv::store
