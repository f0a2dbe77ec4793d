// A read-only DuckDB profile against the library itself, judged by the files
// afterwards: settings that write query logs or profiles (pointed at a new
// file or at the profile's own database file), logging and SQL run from
// text must leave the database file and the folder as they were, and the
// profile's reads must still work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "core/query_result.h"
#include "engines/duckdb/session.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// A file that cannot be opened reads as an empty string, so a database that vanished shows up as a
// mismatch with the recorded bytes, not as an error.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds paths only, at every depth. A file that merely grew is not noticed here; for the database
// file that is what contents() is for.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

core::ConnConfig file_profile(const fs::path& file, bool read_only) {
  core::ConnConfig p;
  p.engine = core::EngineKind::duckdb;
  p.database = file.string();
  p.read_only = read_only;
  return p;
}

// SetUp makes the database through a writable session, reopens it read-only as ro_, and only then
// records the file's bytes and the folder's listing. expect_harmless() runs one statement on ro_
// and compares against that record, so the record must never be refreshed between statements.
class DuckDbReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zv-duckdb-ro-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ / "canary.duckdb";
    {
      // The block ends the writable session before the read-only one opens the same file.
      auto w = DuckDbSession::open(file_profile(file_, false));
      ASSERT_THAT(w, IsOk());
      // The table holds 0, 1 and 2. CHECKPOINT moves it from the write-ahead log into the database
      // file, so the bytes recorded later already contain it.
      for (const char* sql :
           {"CREATE TABLE canary AS SELECT range AS n FROM range(3)", "CHECKPOINT"}) {
        ASSERT_THAT((*w)->execute(sql, {}, 10, 0), IsOk()) << sql;
      }
    }
    auto r = DuckDbSession::open(file_profile(file_, true));
    ASSERT_THAT(r, IsOk());
    ro_ = *r;
    // Taken after the read-only open, so whatever opening leaves behind belongs to the baseline
    // and only the statements under test can cause a difference.
    bytes_ = contents(file_);
    files_ = listing(dir_);
  }
  void TearDown() override {
    // The session goes before its folder. The error_code overload keeps a failed removal from
    // throwing out of the teardown.
    ro_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The statement's own result is dropped on purpose: refused or accepted, it passes as long as
  // nothing on disk changes. An ASSERT here leaves only this helper, so the caller's loops go on
  // to the next statement.
  void expect_harmless(const std::string& sql) {
    (void)ro_->execute(sql, {}, 100, 0);
    // Statements that would now be logged or profiled.
    for (const char* after : {"SELECT count(*) FROM canary", "SELECT 42"}) {
      ASSERT_THAT(ro_->execute(after, {}, 10, 0), IsOk()) << sql << " then " << after;
    }
    EXPECT_EQ(contents(file_), bytes_) << sql;
    EXPECT_EQ(listing(dir_), files_) << sql;
    // Catches a statement that unlocked the configuration without writing anything yet. The cast
    // gives the text "true" to compare with.
    auto locked = ro_->execute("SELECT current_setting('lock_configuration')::VARCHAR", {}, 10, 0);
    ASSERT_THAT(locked, IsOk());
    EXPECT_EQ(locked->rows.at(0).at(0).to_text(), "true") << sql;
  }

  fs::path dir_, file_;
  std::shared_ptr<DuckDbSession> ro_;
  std::string bytes_;
  std::set<std::string> files_;
};

TEST_F(DuckDbReadOnly, SettingsAndFunctionsThatWriteFilesChangeNothing) {
  // An existing file that must not be overwritten, a file that must not appear, and a folder given
  // where a file is expected.
  const std::vector<std::string> targets = {file_.string(), (dir_ / "new.log").string(),
                                            dir_.string()};
  const std::string_view options[] = {"log_query_path", "profiling_output", "profile_output",
                                      "temp_directory", "secret_directory", "extension_directory",
                                      "home_directory"};
  const std::string_view forms[] = {
      "SET {} = '{}'",       "set global {} to '{}'", "SET SESSION {} = '{}'",  "SET \"{}\" = '{}'",
      "SET /* c */ {}='{}'", "PRAGMA {} = '{}'",      "RESET {}; SET {} = '{}'"};
  for (const std::string& target : targets) {
    for (std::string_view option : options) {
      for (std::string_view form : forms) {
        // The RESET form has three placeholders and names the option twice; the others have two.
        // With 3 targets, 7 options and 7 forms this makes 147 statements on one session, so a
        // setting that took effect would still be active for the later checks.
        const std::string sql = form.starts_with("RESET")
                                    ? fmt::format(fmt::runtime(form), option, option, target)
                                    : fmt::format(fmt::runtime(form), option, target);
        expect_harmless(sql);
      }
    }
    expect_harmless("SET enable_profiling = 'json'");
    expect_harmless("PRAGMA enable_profiling");
    expect_harmless("SET lock_configuration = false");
    expect_harmless("RESET lock_configuration");
    expect_harmless("SET enable_external_access = true");
    // In the query() form the doubled quotes are escapes inside an SQL string, so the inner
    // enable_logging call receives ordinary single quotes.
    for (std::string_view call :
         {"SELECT * FROM enable_logging(storage = 'file', storage_path = '{}')",
          "CALL enable_logging(storage = 'file', storage_path = '{}')",
          "select * from \"enable_logging\"(storage = 'file', storage_path = '{}')",
          "SELECT * FROM query('SELECT * FROM enable_logging(storage = ''file'', "
          "storage_path = ''{}'')')",
          "COPY (SELECT 1) TO '{}'", "EXPORT DATABASE '{}'",
          "COPY canary TO '{}' (FORMAT parquet)"}) {
      expect_harmless(fmt::format(fmt::runtime(call), target));
    }
  }
}

TEST_F(DuckDbReadOnly, SettingsAreRefusedWithTheReadOnlyMessage) {
  EXPECT_THAT(ro_->execute(fmt::format("SET log_query_path = '{}'", file_.string()), {}, 10, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  // The thread count names no file, so this shows that the refusal is not limited to settings that
  // take a path.
  EXPECT_THAT(ro_->execute("SET threads = 2", {}, 10, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

TEST_F(DuckDbReadOnly, ReadsPagingAndExplainStillWork) {
  // The order matters: getvariable needs the variable set just before it, and COMMIT needs the
  // BEGIN. SET VARIABLE and search_path must pass although SET threads is refused.
  for (const char* sql :
       {"SELECT * FROM canary", "EXPLAIN SELECT * FROM canary", "SET VARIABLE x = 1",
        "SELECT getvariable('x')", "USE main", "SET search_path = 'main'", "BEGIN",
        "SELECT count(*) FROM canary", "COMMIT", "SHOW TABLES", "DESCRIBE canary"}) {
    EXPECT_THAT(ro_->execute(sql, {}, 10, 0), IsOk()) << sql;
  }
  // 500 rows with a page of 10 leave 490. fetch_more asks for 1000, more than remain, and must
  // return just those 490.
  auto page = ro_->execute("SELECT range FROM range(500)", {}, 10, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->has_more);
  auto more = ro_->fetch_more(1000);
  ASSERT_THAT(more, IsOk());
  EXPECT_EQ(more->rows.size(), 490u);
  auto plan = ro_->explain("SELECT * FROM canary", {}, false, 0);
  EXPECT_THAT(plan, IsOk());
  // A second read-only session of the same file shares the locked instance.
  auto again = DuckDbSession::open(file_profile(file_, true));
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT((*again)->execute("SELECT count(*) FROM canary", {}, 10, 0), IsOk());
  EXPECT_EQ(contents(file_), bytes_);
}

}  // namespace
}  // namespace zv::engines::duckdb
