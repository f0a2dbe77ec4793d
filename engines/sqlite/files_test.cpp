/*
 * Backs up and restores real SQLite files in a temporary directory, through both the session and
 * its FileOps interface. Filled databases are large enough to need several copy steps, so a test
 * can cancel between two of them or watch the progress grow. Contents are compared through a
 * digest query, mostly on the files themselves rather than through the session under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// The callback keeps a pointer to this object, so it must outlive the copy that uses the control.
// Without a `cancel` flag the copy cannot be cancelled.
struct Progress {
  std::vector<TransferProgress> reports;
  TransferControl control(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    return TransferControl{std::move(cancel), [this](const TransferProgress& p) { reports.push_back(p); }};
  }
};

// A database of about 420 pages of 4096 bytes: two steps or more per copy.
void fill(const std::string& path, std::string_view tag) {
  // The tag begins every body and the rest is random, so two filled files have different digests
  // and a partly overwritten one would be noticed.
  run_sql(path, "CREATE TABLE items(id INTEGER PRIMARY KEY, body TEXT);"
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                "INSERT INTO items SELECT x, '" + std::string(tag) + "' || hex(randomblob(260)) FROM c;");
}

// Row count, total length and largest body in one text, to compare two tables without reading
// every row.
constexpr const char* kDigest =
    "SELECT count(*) || ':' || sum(length(body)) || ':' || max(body) FROM items";

// A control that cancels the copy from its own first progress report.
struct CancelAfterFirstStep {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  int reports = 0;
  TransferControl control() {
    // The flag is set while the first step is being reported, and the copy looks at it before the
    // second. Exactly one report is made, with about 256 of the 420 pages copied.
    return TransferControl{cancel, [this](const TransferProgress&) {
                             ++reports;
                             cancel->store(true);
                           }};
  }
};

TEST(SqliteFilesTest, EntryPointsStopOnCancelAndLeaveNoHalfCopy) {
  TempDir dir;
  const std::string main_file = dir.file("main.db");
  fill(main_file, "main");
  const std::string other = dir.file("other.db");
  fill(other, "other");
  auto session = open_session(main_file);
  core::FileOps* ops = session->file_ops();
  ASSERT_NE(ops, nullptr);

  // Backup to a new file: nothing is left behind.
  CancelAfterFirstStep fresh;
  const std::string target = dir.file("new.db");
  EXPECT_THAT(ops->backup("main", target, fresh.control()),
              ErrorIs(ErrorKind::cancelled, "The transfer was cancelled."));
  // One report proves that a step had run, so the file really was partly written before it was
  // removed.
  EXPECT_EQ(fresh.reports, 1);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + "-journal"));

  // Backup over an existing database: it keeps its own content.
  const std::string before = scalar(other, kDigest);
  // An empty schema name means "main". The destination existed before, so it must be rolled back
  // rather than deleted.
  CancelAfterFirstStep over;
  EXPECT_THAT(ops->backup("", other, over.control()), ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_EQ(over.reports, 1);
  EXPECT_EQ(scalar(other, kDigest), before);
  EXPECT_EQ(scalar(other, "PRAGMA integrity_check"), "ok");

  // Restore: the session's database is untouched.
  const std::string own = scalar(main_file, kDigest);
  CancelAfterFirstStep restore;
  EXPECT_THAT(ops->restore("", other, restore.control()), ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_EQ(restore.reports, 1);
  EXPECT_EQ(scalar(main_file, kDigest), own);
  // The same content is read again through the session, whose own connection was the destination
  // of the cancelled restore.
  auto seen = session->query("", kDigest, {}, {});
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(seen->rows.at(0).at(0), core::Cell::text(own));
}

TEST(SqliteFilesTest, EntryPointsReportProgressUpToTheTotal) {
  TempDir dir;
  const std::string main_file = dir.file("main.db");
  fill(main_file, "main");
  auto session = open_session(main_file);
  core::FileOps* ops = session->file_ops();

  const auto check = [](const Progress& p, std::uint64_t answer) {
    // About 420 pages at 256 a step take two steps, and the last one is reported too.
    ASSERT_GE(p.reports.size(), 2u);
    std::uint64_t last = 0;
    for (const TransferProgress& r : p.reports) {
      // Equal values are allowed, since a step that finds the database locked reports the same
      // count again.
      EXPECT_GE(r.bytes, last);
      last = r.bytes;
      EXPECT_EQ(r.total_bytes, answer);
    }
    EXPECT_EQ(p.reports.back().bytes, answer);
    // Both numbers are the page total, as the last report has nothing remaining; dividing by 4096
    // relies on that page size in the filled database.
    EXPECT_EQ(*p.reports.back().detail, fmt::format("Page {0} of {0}", answer / 4096));
  };
  Progress backed;
  const std::string copy = dir.file("copy.db");
  auto bytes = ops->backup("main", copy, backed.control());
  ASSERT_THAT(bytes, IsOk());
  // The answer counts every page of the source, so it must equal the size of the finished file.
  EXPECT_EQ(*bytes, std::filesystem::file_size(copy));
  check(backed, *bytes);

  auto target = open_session(dir.file("target.db"));
  Progress restored;
  auto back = target->file_ops()->restore("main", copy, restored.control());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, *bytes);
  check(restored, *back);
  EXPECT_EQ(scalar(dir.file("target.db"), kDigest), scalar(main_file, kDigest));
}

TEST(SqliteFilesTest, BackupOfAnAttachedSchemaRestoresWhole) {
  TempDir dir;
  const std::string attached = dir.file("attached.db");
  // Each body is 600 characters, as hex doubles the 300 random bytes; 3000 of them need more than
  // one step.
  run_sql(attached, "CREATE TABLE items(id INTEGER PRIMARY KEY, body TEXT);"
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                    "INSERT INTO items SELECT x, hex(randomblob(300)) FROM c;");
  auto session = open_session(dir.file("main.db"));
  ASSERT_THAT(session->execute("ATTACH ?1 AS side", {attached}, 10, 0), IsOk());

  Progress progress;
  const std::string copy = dir.file("copy.db");
  // The copy lands in the "main" schema of the new file, whatever name the source schema had.
  auto bytes = session->backup("side", copy, progress.control());
  ASSERT_THAT(bytes, IsOk());
  ASSERT_GE(progress.reports.size(), 2u);  // several 256-page steps
  const auto& last = progress.reports.back();
  EXPECT_EQ(last.bytes, *last.total_bytes);
  EXPECT_EQ(last.bytes, *bytes);

  auto fresh = open_session(dir.file("fresh.db"));
  Progress restored;
  // A blank schema name is treated like an empty one, so this restores into "main".
  ASSERT_THAT(fresh->restore(" ", copy, restored.control()), IsOk());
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

  // Both calls copy "main", yet `other` is refused as well: the check covers every file the
  // connection has attached, not only the one being copied.
  for (const std::string& own : {main_file, other}) {
    EXPECT_THAT(session->backup("", own, {}),
                ErrorIs(ErrorKind::invalid_input, HasSubstr("cannot overwrite a database")));
  }
  EXPECT_EQ(scalar(main_file, "SELECT count(*) FROM t"), "1");

  Progress progress;
  // Already set before the call, so the copy stops ahead of its first step: no report is made, and
  // the file created for the backup is removed again.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const std::string target = dir.file("never.db");
  EXPECT_THAT(session->backup("main", target, progress.control(cancel)),
              ErrorIs(ErrorKind::cancelled, "The transfer was cancelled."));
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_FALSE(std::filesystem::exists(target));

  // The blank is part of the name, which is why the message quotes it.
  EXPECT_THAT(session->backup(" main", dir.file("x.db"), {}),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("unknown database \" main\"")));

  const std::string text = dir.file("notes.txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // restore opens it.
  std::ofstream(text) << "not a database, only some words on a line of text for the test\n";
  EXPECT_THAT(session->restore("", text, {}), ErrorIs(ErrorKind::storage, ::testing::_));
  // The refusal comes before the source is opened, so `other` being a valid database makes no
  // difference.
  auto ro = open_session(main_file, true);
  EXPECT_THAT(ro->restore("", other, {}),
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
  // 100 rows with a limit of 10: the result still has rows to answer when the restore starts.
  ASSERT_TRUE(session->execute("SELECT x FROM t", {}, 10, 0)->has_more);
  ASSERT_THAT(session->restore("main", source, {}), IsOk());
  // The restore dropped that result, so a later fetch is told there are no more rows instead of
  // getting rows of the replaced database.
  EXPECT_THAT(session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
  // Table `s` exists only in the source, so finding it through the same session shows that the
  // session reads the restored content without being reopened.
  auto r = session->execute("SELECT x FROM s", {}, 10, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rows.at(0).at(0), core::Cell::number("42"));
}

}  // namespace
}  // namespace zv::engines::sqlite
