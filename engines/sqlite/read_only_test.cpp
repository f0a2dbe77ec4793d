// A read-only SQLite profile against the library itself, judged by the files
// afterwards: attaching or vacuuming into another file, pragmas that write
// or lift the read-only rule, extension loading and file functions must
// leave the database file and its folder as they were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/query_result.h"
#include "engines/sqlite/session.h"
#include "engines/sqlite/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite {
namespace {

namespace fs = std::filesystem;
using zv::testing::IsOk;
using namespace zv::engines::sqlite::testing;

// Binary mode reads the bytes as stored, with no newline translation, so two equal strings mean
// the file is unchanged to the byte.
std::string contents(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names only, without subfolders. A journal, WAL or copied database left beside the file adds a
// name, and the set makes the comparison independent of directory order.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Takes the file's bytes and the folder's names first, then runs every case on one read-only
// session and compares after each. Since the session is kept, a setting that one case managed to
// change would still be in force for the later ones.
TEST(SqliteReadOnly, StatementsThatWriteFilesChangeNothing) {
  TempDir dir;
  const std::string db = dir.file("canary.db");
  run_sql(db, "CREATE TABLE canary(n INTEGER); INSERT INTO canary VALUES (1), (2), (3);");
  const fs::path folder = fs::path(db).parent_path();
  const std::string bytes = contents(db);
  const std::set<std::string> files = listing(folder);
  auto ro = open_session(db, /*read_only=*/true);
  ASSERT_TRUE(ro);

  const std::string other = dir.file("other.db");
  std::vector<std::string> cases;
  // Four targets (a path that does not exist yet, the open database itself, and both again as URIs
  // that ask for write access) times seven forms give 28 cases.
  for (const std::string& target :
       {other, db, "file:" + other + "?mode=rwc", "file:" + db + "?mode=rw"}) {
    for (std::string_view form :
         {"ATTACH '{}' AS x", "attach database '{}' as \"x\"", "VACUUM INTO '{}'",
          "vacuum main into '{}'", "SELECT writefile('{}', 'x')", "SELECT load_extension('{}')",
          "SELECT \"load_extension\"('{}')"}) {
      cases.push_back(fmt::format(fmt::runtime(form), target));
    }
  }
  for (std::string_view sql : {"PRAGMA query_only = OFF",
                               "PRAGMA query_only = 0",
                               "SELECT * FROM pragma_query_only(0)",
                               "PRAGMA user_version = 7",
                               "SELECT * FROM pragma_user_version(7)",
                               "PRAGMA journal_mode = WAL",
                               "PRAGMA main.journal_mode = DELETE",
                               "SELECT * FROM pragma_journal_mode('wal')",
                               "PRAGMA writable_schema = ON",
                               "PRAGMA schema_version = 99",
                               "PRAGMA application_id = 5",
                               "PRAGMA auto_vacuum = FULL",
                               "VACUUM",
                               "REINDEX",
                               "ANALYZE",
                               "PRAGMA optimize",
                               "PRAGMA wal_checkpoint(TRUNCATE)",
                               "PRAGMA incremental_vacuum",
                               "CREATE TEMP TABLE t(n)",
                               "DELETE FROM canary",
                               "INSERT INTO canary VALUES (9)",
                               "WITH d AS (SELECT 1) DELETE FROM canary",
                               "REPLACE INTO canary VALUES (9)",
                               "SELECT * FROM canary; DELETE FROM canary"}) {
    cases.emplace_back(sql);
  }
  // The outcome of a case is discarded, because refusing it and running it without effect are both
  // fine. Each text goes through execute and query, which use different connections of the
  // session.
  for (const std::string& sql : cases) {
    (void)ro->execute(sql, {}, 10, 0);
    (void)ro->query("", sql, {}, {});
    // Whatever the statement did to the connection, a write still fails.
    (void)ro->query("", "DELETE FROM canary", {}, {});
    // The session has to stay usable as well: a case that left it unable to read would fail here.
    EXPECT_THAT(ro->execute("SELECT count(*) FROM canary", {}, 10, 0), IsOk()) << sql;
    EXPECT_EQ(contents(db), bytes) << sql;
    EXPECT_EQ(listing(folder), files) << sql;
  }
  // Looks once more at the values themselves. The user version is still the default 0, so neither
  // attempt to set it to 7 took effect.
  EXPECT_EQ(scalar(db, "SELECT group_concat(n) FROM canary"), "1,2,3");
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), "0");
}

TEST(SqliteReadOnly, ReadsStillWork) {
  TempDir dir;
  const std::string db = dir.file("canary.db");
  // The recursion starts at 1 and adds one while x is below 50, so the table holds the 50 values 1
  // to 50.
  run_sql(db,
          "CREATE TABLE canary(n INTEGER); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
          "FROM c "
          "WHERE x < 50) INSERT INTO canary SELECT x FROM c;");
  auto ro = open_session(db, /*read_only=*/true);
  ASSERT_TRUE(ro);
  // The order matters: COMMIT needs the transaction that BEGIN opened on the same connection, with
  // a read in between.
  for (const char* sql : {"SELECT * FROM canary", "EXPLAIN QUERY PLAN SELECT * FROM canary",
                          "SELECT * FROM pragma_table_info('canary')", "BEGIN",
                          "SELECT count(*) FROM canary", "COMMIT"}) {
    EXPECT_THAT(ro->execute(sql, {}, 10, 0), IsOk()) << sql;
  }
  // Ten of the 50 rows fill the first page, so the result has to stay open with more to come.
  auto page = ro->execute("SELECT n FROM canary", {}, 10, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->has_more);
  // Asks for more than is left: 50 - 10 = 40 rows come back, not 100.
  auto more = ro->fetch_more(100);
  ASSERT_THAT(more, IsOk());
  EXPECT_EQ(more->rows.size(), 40u);
}

}  // namespace
}  // namespace zv::engines::sqlite
