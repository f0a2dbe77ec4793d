#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engines/sqlite/session.h"
#include "engines/sqlite/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using namespace zv::engines::sqlite::testing;
using core::ErrorKind;

struct Progress {
  std::vector<TransferProgress> reports;
  TransferControl control(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    return TransferControl{std::move(cancel), [this](const TransferProgress& p) { reports.push_back(p); }};
  }
};

TEST(SqliteFilesTest, BackupOfAnAttachedSchemaRestoresWhole) {
  TempDir dir;
  const std::string attached = dir.file("attached.db");
  run_sql(attached, "CREATE TABLE items(id INTEGER PRIMARY KEY, body TEXT);"
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                    "INSERT INTO items SELECT x, hex(randomblob(300)) FROM c;");
  auto session = open_session(dir.file("main.db"));
  ASSERT_THAT(session->execute("ATTACH ?1 AS side", {attached}, 10, 0), IsOk());

  Progress progress;
  const std::string copy = dir.file("copy.db");
  auto bytes = session->backup_to("side", copy, progress.control());
  ASSERT_THAT(bytes, IsOk());
  ASSERT_GE(progress.reports.size(), 2u);  // several 256-page steps
  const auto& last = progress.reports.back();
  EXPECT_EQ(last.bytes, *last.total_bytes);
  EXPECT_EQ(last.bytes, *bytes);

  auto fresh = open_session(dir.file("fresh.db"));
  Progress restored;
  ASSERT_THAT(fresh->restore_from(" ", copy, restored.control()), IsOk());
  auto check = fresh->query("", "PRAGMA integrity_check", {}, {});
  ASSERT_THAT(check, IsOk());
  EXPECT_EQ(check->rows.at(0).at(0), core::Cell::text("ok"));
  const std::string digest = "SELECT count(*) || ':' || sum(length(body)) || ':' || max(body) FROM items";
  EXPECT_EQ(scalar(dir.file("fresh.db"), digest), scalar(attached, digest));
}

TEST(SqliteFilesTest, RefusalsAndCancellation) {
  TempDir dir;
  const std::string main_file = dir.file("main.db");
  run_sql(main_file, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const std::string other = dir.file("other.db");
  run_sql(other, "CREATE TABLE o(x);");
  auto session = open_session(main_file);
  ASSERT_THAT(session->execute("ATTACH ?1 AS o", {other}, 10, 0), IsOk());

  for (const std::string& own : {main_file, other}) {
    EXPECT_THAT(session->backup_to("", own, {}),
                ErrorIs(ErrorKind::invalid_input, HasSubstr("cannot overwrite a database")));
  }
  EXPECT_EQ(scalar(main_file, "SELECT count(*) FROM t"), "1");

  Progress progress;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const std::string target = dir.file("never.db");
  EXPECT_THAT(session->backup_to("main", target, progress.control(cancel)),
              ErrorIs(ErrorKind::cancelled, "The transfer was cancelled."));
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_THAT(session->backup_to(" main", dir.file("x.db"), {}),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("unknown database \" main\"")));

  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not a database, only some words on a line of text for the test\n";
  EXPECT_THAT(session->restore_from("", text, {}), ErrorIs(ErrorKind::storage, ::testing::_));
  auto ro = open_session(main_file, true);
  EXPECT_THAT(ro->restore_from("", other, {}),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

TEST(SqliteFilesTest, RestoreClosesTheEditorsOpenResult) {
  TempDir dir;
  const std::string source = dir.file("source.db");
  run_sql(source, "CREATE TABLE s(x); INSERT INTO s VALUES (42);");
  const std::string main_file = dir.file("main.db");
  run_sql(main_file, "CREATE TABLE t(x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                     "FROM c WHERE x < 100) INSERT INTO t SELECT x FROM c;");
  auto session = open_session(main_file);
  ASSERT_TRUE(session->execute("SELECT x FROM t", {}, 10, 0)->has_more);
  ASSERT_THAT(session->restore_from("main", source, {}), IsOk());
  EXPECT_THAT(session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
  auto r = session->execute("SELECT x FROM s", {}, 10, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rows.at(0).at(0), core::Cell::number("42"));
}

}  // namespace
}  // namespace zv::engines::sqlite
