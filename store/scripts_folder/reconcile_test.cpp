/*
 * Exercises the reconcile against a store and real files in a temporary folder, through a
 * file-system layer that counts file reads and can be told to fail. The usual path is to save
 * scripts, run once so that both sides agree, change one side or both, run again, and compare the
 * report's numbers, the files on disk and the scripts in the store. Runs are tied together by what
 * the store keeps between them, the index and the owner record, so the order of runs, and of
 * setting a folder before using it, is part of what is tested. The tests that plant files, folders
 * or links as another user skip unless run as root.
 */
#include "store/scripts_folder/reconcile.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/scripts_folder/folder_fs.h"
#include "store/scripts_folder/test_fs.h"
#include "store/test_support.h"
#include "testing/matchers.h"
#include "testing/other_user.h"

namespace zv::store::scripts_folder {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using zv::testing::ErrorIs;

// The numbers of one report in a fixed order, so that a single comparison covers them all and an
// unexpected side effect shows as well as a missing one. The tests fill it by position: {4, 0, 1,
// 0, 1, 0} reads as 4 files paired, 1 script updated and 1 file written.
struct Counts {
  std::uint32_t files, imported, updated, removed, written, deleted_files;
  bool operator==(const Counts&) const = default;
};

// Takes only the numbers; conflicts, skipped and changed_ids are not compared through it, so a
// test that cares about them has to check them on its own.
Counts counts(const ScriptsFolderReport& r) {
  return {r.files, r.imported, r.updated, r.removed, r.written, r.deleted_files};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counts; elsewhere a failed comparison would print raw bytes.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "files " << c.files << " imported " << c.imported << " updated " << c.updated
      << " removed " << c.removed << " written " << c.written << " deleted_files "
      << c.deleted_files;
}

// Gives a test a fresh scripts folder beside its store, and short ways to change and inspect
// either side. The members are public because the case lambdas below reach them through a
// ReconcileTest reference, from outside the class's own methods.
class ReconcileTest : public store::testing::StoreFixture {
 public:
  // The base set-up comes first because `dir` is used right after it. The path is made canonical
  // since reports and messages carry the canonical path: with a temporary directory reached
  // through a link, comparisons with the plain one would fail.
  void SetUp() override {
    StoreFixture::SetUp();
    folder = dir.file("scripts");
    fs::create_directories(folder);
    folder = fs::canonical(folder).string();
  }

  // An empty `where` means the fixture's folder. The time 7 is arbitrary and only has to come back
  // in the report. A failed run is recorded without stopping the test, and the default report then
  // returned makes checks for non-zero numbers fail too instead of reading a missing value.
  ScriptsFolderReport run(std::string_view where = {}) {
    auto r = reconcile_scripts_folder(*store, where.empty() ? folder : std::string(where), 7, tfs);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(ScriptsFolderReport{});
  }

  // Without an id this makes a new script, even under a name already in use; with the id of a
  // saved one it changes that script, which keeps its pairing in the index.
  SavedScript save(std::string name, std::string sql, std::optional<std::string> sub = std::nullopt,
                   std::optional<std::string> id = std::nullopt) {
    ScriptDraft d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.sql = std::move(sql);
    d.folder = std::move(sub);
    auto s = store->save_script(d);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s.value_or(SavedScript{});
  }

  // Gives a copy of the first script with exactly this name, letter case included, so later
  // changes in the store do not show in it. Names need not be unique; where two scripts share one,
  // look at the files or ids instead.
  std::optional<SavedScript> by_name(std::string_view name) {
    for (auto& s : scripts()) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  // A store failure reads as an empty list here, so a check that nothing is left proves less than
  // a check for a given size.
  std::vector<SavedScript> scripts() {
    return store->list_scripts().value_or(std::vector<SavedScript>{});
  }

  std::string path(std::string_view rel) const { return folder + "/" + std::string(rel); }

  // Writes a file as an editor would; its time is set apart from anything a
  // run wrote, so that an edit of the same size is never mistaken for none.
  void put(std::string_view rel, std::string_view text) {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Each call moves the time on by one second from a point a day back, so two edits made within
    // the same millisecond still differ. The index compares size and time before anything is
    // opened: "SELECT 1;" replaced by "SELECT 3;" has the same 9 bytes, and only the time gives it
    // away.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24) +
                               std::chrono::seconds(++tick_));
  }
  // A missing file reads as "", so comparing with some non-empty text also proves that the file is
  // there.
  std::string text(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks at the name itself without following a link there, so a link that leads nowhere still
  // counts as existing.
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(path(rel))); }

  std::string folder;
  testing::TestFs tfs;

 private:
  int tick_ = 0;
};

TEST_F(ReconcileTest, FirstRunWritesEveryScriptAndTheNextChangesNothing) {
  save("Orders", "SELECT 1;");
  // The script's folder becomes sub-folders on disk. Since name and folder can both be read back
  // from reports/2024/Sales.sql, the file holds the SQL alone, with no header line.
  save("Sales", "SELECT 2;", "reports/2024");
  save("Stock", "SELECT 3;");
  ScriptsFolderReport first = run();
  EXPECT_EQ(counts(first), (Counts{3, 0, 0, 0, 3, 0}));
  EXPECT_EQ(first.folder, folder);
  EXPECT_EQ(first.at, 7);
  EXPECT_THAT(first.skipped, IsEmpty());
  EXPECT_EQ(text("reports/2024/Sales.sql"), "SELECT 2;");

  // The counter runs on across runs, so it is cleared to count the second run alone. That run
  // finds size and time equal to the index entries and has no reason to open a file.
  tfs.reads = 0;
  ScriptsFolderReport second = run();
  EXPECT_EQ(counts(second), (Counts{3, 0, 0, 0, 0, 0}));
  EXPECT_THAT(second.changed_ids, IsEmpty());
  EXPECT_EQ(tfs.reads, 0) << "an unchanged file was opened";
}

// One case per pairing of a script's state and its file's state. Each starts
// from three synced scripts (Orders, Sales in reports/2024, Stock), changes
// one side or both, runs, checks, and then a further run must change nothing.
TEST_F(ReconcileTest, OutcomeOfEachScriptAndFileState) {
  // `change` acts on the synced state, `expected` holds the numbers of the run after it, and
  // `check` looks at the outcome before the further run, while the read counter still belongs to
  // the run under test.
  struct Case {
    std::string_view name;
    std::function<void(ReconcileTest&)> change;
    Counts expected;
    std::function<void(ReconcileTest&, const ScriptsFolderReport&)> check;
  };
  const Case cases[] = {
      {"unchanged, unchanged",
       [](ReconcileTest&) {},
       {3, 0, 0, 0, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) { EXPECT_EQ(t.tfs.reads, 0); }},
      {"changed, unchanged",
       [](ReconcileTest& t) {
         // Only the script's fingerprint now differs from its entry, so the file is rewritten at
         // its present path and nothing is imported.
         ASSERT_TRUE(t.store->update_script_sql(t.by_name("Orders")->id, "SELECT 10;", {}));
       },
       {3, 0, 0, 0, 1, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         EXPECT_EQ(t.text("Orders.sql"), "SELECT 10;");
       }},
      {"renamed and moved in the store, unchanged",
       [](ReconcileTest& t) {
         // Saving under the same id keeps this one script with one entry. The new path is written
         // and the old file deleted, hence one written and one deleted file rather than an import
         // or a removal.
         SavedScript s = *t.by_name("Sales");
         t.save("Revenue", s.sql, "reports", s.id);
       },
       {3, 0, 0, 0, 1, 1},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         EXPECT_TRUE(t.exists("reports/Revenue.sql"));
         EXPECT_FALSE(t.exists("reports/2024")) << "the emptied folder is removed";
       }},
      {"unchanged, changed",
       [](ReconcileTest& t) { t.put("Orders.sql", "SELECT 11;"); },
       {3, 0, 1, 0, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport& r) {
         // The file's text goes into the script already paired with it, so the id stays and the
         // run counts an update, not an import.
         EXPECT_EQ(t.by_name("Orders")->sql, "SELECT 11;");
         EXPECT_THAT(r.changed_ids, ElementsAre(t.by_name("Orders")->id));
       }},
      {"unchanged, moved on disk",
       [](ReconcileTest& t) {
         // The indexed path is gone, but an unindexed file of the same length and fingerprint has
         // turned up. The run takes it for the moved file and updates the script's folder; without
         // that match the script would be deleted and a new one imported under another id.
         fs::create_directories(t.path("archive"));
         fs::rename(t.path("reports/2024/Sales.sql"), t.path("archive/Sales.sql"));
       },
       {3, 0, 1, 0, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         EXPECT_EQ(t.by_name("Sales")->folder, "archive");
         EXPECT_EQ(t.by_name("Sales")->sql, "SELECT 2;");
       }},
      {"changed, changed",
       [](ReconcileTest& t) {
         // Both fingerprints differ from the entry. The store's text is first saved as a new
         // script, then the file's text goes into the old id: one update. The copy has no entry
         // yet, so the later step for scripts without a file writes it out, which gives 4 files
         // and 1 written.
         ASSERT_TRUE(t.store->update_script_sql(t.by_name("Orders")->id, "SELECT 12;", {}));
         t.put("Orders.sql", "SELECT 13;");
       },
       {4, 0, 1, 0, 1, 0},
       [](ReconcileTest& t, const ScriptsFolderReport& r) {
         EXPECT_THAT(r.conflicts, ElementsAre("Orders (conflict)"));
         EXPECT_EQ(t.by_name("Orders")->sql, "SELECT 13;");
         EXPECT_EQ(t.by_name("Orders (conflict)")->sql, "SELECT 12;");
         EXPECT_EQ(t.text("Orders (conflict).sql"), "SELECT 12;");
       }},
      {"unchanged, gone",
       [](ReconcileTest& t) { fs::remove(t.path("Orders.sql")); },
       {2, 0, 0, 1, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) { EXPECT_FALSE(t.by_name("Orders")); }},
      {"changed, gone",
       [](ReconcileTest& t) {
         // An edit in the store outweighs a missing file: the script is not deleted, and its new
         // text is written out again.
         ASSERT_TRUE(t.store->update_script_sql(t.by_name("Orders")->id, "SELECT 14;", {}));
         fs::remove(t.path("Orders.sql"));
       },
       {3, 0, 0, 0, 1, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         EXPECT_EQ(t.text("Orders.sql"), "SELECT 14;");
       }},
      {"deleted, unchanged",
       [](ReconcileTest& t) { ASSERT_TRUE(t.store->delete_script(t.by_name("Sales")->id)); },
       {2, 0, 0, 0, 0, 1},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         // Deleting Sales.sql empties reports/2024 and then reports, and both go. The clean-up
         // stops at the scripts folder itself, even though it could end up empty.
         EXPECT_FALSE(t.exists("reports")) << "folders left empty are removed";
         EXPECT_TRUE(fs::is_directory(t.folder));
       }},
      {"deleted, changed",
       [](ReconcileTest& t) {
         // The file no longer matches the fingerprint of the last agreement, so it is not deleted
         // along with its script. The entry is dropped, and the step for new files imports the
         // text as a new script, counted as 1 imported.
         ASSERT_TRUE(t.store->delete_script(t.by_name("Orders")->id));
         t.put("Orders.sql", "SELECT 15;");
       },
       {3, 1, 0, 0, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         EXPECT_EQ(t.by_name("Orders")->sql, "SELECT 15;");
       }},
      {"deleted, gone",
       [](ReconcileTest& t) {
         // With both sides gone only the entry is left, and it is dropped without showing in any
         // number but `files`.
         ASSERT_TRUE(t.store->delete_script(t.by_name("Orders")->id));
         fs::remove(t.path("Orders.sql"));
       },
       {2, 0, 0, 0, 0, 0},
       [](ReconcileTest&, const ScriptsFolderReport&) {}},
      {"new, path taken by another file",
       [](ReconcileTest& t) { t.save("Orders", "SELECT 16;"); },
       {4, 0, 0, 0, 1, 0},
       [](ReconcileTest& t, const ScriptsFolderReport&) {
         // The path Orders.sql is indexed for the first script, so the second one can neither
         // adopt it nor write over it and takes the next free number.
         EXPECT_EQ(t.text("Orders (2).sql"), "SELECT 16;");
         EXPECT_EQ(t.text("Orders.sql"), "SELECT 1;");
       }},
      {"none, new file",
       [](ReconcileTest& t) { t.put("deep/er/Extra.sql", "SELECT 17;"); },
       {4, 1, 0, 0, 0, 0},
       [](ReconcileTest& t, const ScriptsFolderReport& r) {
         // The folder of an imported script is the file's directory relative to the scripts
         // folder.
         ASSERT_TRUE(t.by_name("Extra"));
         EXPECT_EQ(t.by_name("Extra")->folder, "deep/er");
         EXPECT_THAT(r.changed_ids, ElementsAre(t.by_name("Extra")->id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so scripts, files and index are reset before each. An empty
    // object lacks the index's keys and therefore counts as no index. The owner record can stay:
    // the folder is made again at the same path by the same user.
    for (const auto& s : scripts()) ASSERT_TRUE(store->delete_script(s.id));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_TRUE(store->kv_set(kScriptsIndexKey, core::json::Value::object()));
    // Three scripts are needed for the cases that remove one file: with 2 of 3 found, 2 * 2 = 4 is
    // not below 3 and deletions go ahead. With a single script, losing its file would give 0 of 1,
    // and the script would be kept.
    save("Orders", "SELECT 1;");
    save("Sales", "SELECT 2;", "reports/2024");
    save("Stock", "SELECT 3;");
    ASSERT_EQ(run().written, 3u);

    // A fatal assertion inside `change` ends only the lambda, so the run below still takes place
    // and its numbers show what state was left.
    c.change(*this);
    tfs.reads = 0;
    ScriptsFolderReport r = run();
    EXPECT_EQ(counts(r), c.expected);
    EXPECT_THAT(r.skipped, IsEmpty());
    c.check(*this, r);
    // Proves that the run above left both sides in agreement. A fingerprint, size or time stored
    // wrongly would come up here as another write, update or import.
    EXPECT_EQ(counts(run()), (Counts{c.expected.files, 0, 0, 0, 0, 0}))
        << "the next run changed something";
  }
}

TEST_F(ReconcileTest, AnotherFolderStartsWithoutPairingsAndAdoptsIdenticalFiles) {
  const SavedScript orders = save("Orders", "SELECT 1;");
  save("Stock", "SELECT 3;");
  ASSERT_EQ(run().written, 2u);

  const std::string other = dir.file("other");
  fs::create_directories(other);
  // Same text as the script would be rendered to, so the file is paired with it as it stands. The
  // next one differs only in its text, which is enough to prevent that.
  std::ofstream(other + "/Orders.sql") << "SELECT 1;";
  std::ofstream(other + "/Stock.sql") << "SELECT 3; -- edited elsewhere";
  std::ofstream(other + "/Notes.sql") << "SELECT 4;";
  // The user sets the other folder.
  ASSERT_TRUE(record_scripts_folder_owner(*store, other, tfs));
  // An index counts only for the root it was made for, so this run starts with no entries, and
  // without entries there is nothing to delete. Setting the folder just before is necessary: the
  // first run recorded the first folder, and a run on any other path would be refused.
  ScriptsFolderReport r = run(other);
  // Orders adopted, Stock written beside the differing file, which (like
  // Notes) becomes a script; nothing deleted on either side.
  EXPECT_EQ(counts(r), (Counts{4, 2, 0, 0, 1, 0}));
  // Adopting a file changes the index alone; the script is not saved again and is not reported as
  // changed.
  EXPECT_THAT(r.changed_ids, Not(Contains(orders.id)));
  EXPECT_TRUE(fs::exists(other + "/Stock (2).sql"));
  EXPECT_EQ(scripts().size(), 4u);
  EXPECT_TRUE(exists("Orders.sql")) << "the first folder is left alone";
}

TEST_F(ReconcileTest, NameAndPathCases) {
  // Names and folders that cannot be used as paths unchanged. The path is altered, and a header
  // line carries what it can no longer tell: "Daily: totals" becomes "Daily_ totals.sql" with the
  // true name in the header. Differences that only concern how a folder is spelt, as in "a//b/",
  // get no header and come back in the plain form a/b.
  const struct {
    std::string name;
    std::optional<std::string> sub;
    std::string rel;
    std::string first_line;                  // "" when the file is the SQL alone
    std::optional<std::string> read_folder;  // the folder the file gives back
  } cases[] = {
      {"CON", std::nullopt, "CON_.sql", R"(-- zorvantis: {"name":"CON"})", std::nullopt},
      {"a/b", std::nullopt, "a_b.sql", R"(-- zorvantis: {"name":"a/b"})", std::nullopt},
      {"Daily: totals", "Reports / 2024", "Reports/2024/Daily_ totals.sql",
       R"(-- zorvantis: {"name":"Daily: totals"})", "Reports/2024"},
      {"q", "Q1: plan", "Q1_ plan/q.sql", R"(-- zorvantis: {"folder":"Q1: plan"})", "Q1: plan"},
      {"x", ".", "untitled/x.sql", R"(-- zorvantis: {"folder":"."})", "."},
      {"..hidden", std::nullopt, "hidden.sql", R"(-- zorvantis: {"name":"..hidden"})",
       std::nullopt},
      {"report.", std::nullopt, "report.sql", R"(-- zorvantis: {"name":"report."})", std::nullopt},
      {"y", "a//b/", "a/b/y.sql", "", "a/b"},
  };
  for (const auto& c : cases) save(c.name, "SELECT 1;", c.sub);
  ScriptsFolderReport r = run();
  EXPECT_EQ(r.written, std::size(cases));
  // Name and folder are compared in pairs, as a set, because the order in which the store lists
  // scripts does not matter here. `read_folder` is expected rather than `sub`, since some folders
  // come back respelt.
  std::set<std::pair<std::string, std::optional<std::string>>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(text(c.rel), c.first_line.empty() ? "SELECT 1;" : c.first_line + "\nSELECT 1;");
    expected.emplace(c.name, c.read_folder);
  }

  // Read into a fresh store, the files give the scripts back.
  auto fresh = Store::open(dir.file("fresh.db"));
  // A new store has neither index nor owner record, so the run records the folder as it finds it
  // and treats the files as new. What it learns about names and folders can only come from paths
  // and header lines.
  ASSERT_TRUE(fresh.has_value());
  auto again = reconcile_scripts_folder(**fresh, folder, 8, tfs);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->imported, std::size(cases));
  std::set<std::pair<std::string, std::optional<std::string>>> read;
  auto listed = (*fresh)->list_scripts();
  ASSERT_TRUE(listed.has_value());
  for (const auto& s : *listed) read.emplace(s.name, s.folder);
  EXPECT_EQ(read, expected);
}

// Scripts without a file are written before new files are imported, so both foreign files are
// still unpaired when a path is chosen for Orders. Their paths count as taken in lower case:
// "orders (2).sql" rules out "Orders (2).sql" and the script gets number 3. Then the two files are
// imported, which makes 3 pairs.
TEST_F(ReconcileTest, CopyNumbersSkipTakenPathsIgnoringCase) {
  put("Orders.sql", "SELECT 'theirs';");
  put("orders (2).sql", "SELECT 'theirs too';");
  save("Orders", "SELECT 'ours';");
  ScriptsFolderReport r = run();
  EXPECT_EQ(counts(r), (Counts{3, 2, 0, 0, 1, 0}));
  EXPECT_EQ(text("Orders (3).sql"), "SELECT 'ours';");
  EXPECT_EQ(text("Orders.sql"), "SELECT 'theirs';");
}

TEST_F(ReconcileTest, FilesTheWalkLeavesOutKeepTheirScripts) {
  const SavedScript orders = save("Orders", "SELECT 1;");
  const SavedScript sales = save("Sales", "SELECT 2;", "reports");
  const SavedScript stock = save("Stock", "SELECT 3;");
  save("Notes", "SELECT 4;");
  ASSERT_EQ(run().written, 4u);

  // Orders is edited but cannot be read, the folder of Sales cannot be
  // listed, and Stock grew past the limit.
  put("Orders.sql", "SELECT 10;");
  tfs.unreadable.insert("Orders.sql");
  tfs.unlistable.insert("reports");
  // One byte over the limit, so the walk turns the file away by its size, before reading it.
  put("Stock.sql", std::string(kMaxScriptFileBytes + 1, ' '));
  ScriptsFolderReport r = run();
  // All four entries survive. Notes is unchanged; Sales and Stock are left out by the walk; Orders
  // is seen but fails when read, so its old entry is put back and the file is marked as dealt
  // with, which stops the step for new files from trying it again.
  EXPECT_EQ(counts(r), (Counts{4, 0, 0, 0, 0, 0}));
  EXPECT_THAT(r.skipped,
              UnorderedElementsAre(HasSubstr("Orders.sql: Permission denied"),
                                   "reports: cannot be read", "Stock.sql: larger than 1 MB"));
  EXPECT_EQ(scripts().size(), 4u);
  EXPECT_EQ(by_name("Stock")->sql, "SELECT 3;");

  // Once readable again, each is judged against the entry it kept.
  tfs.unreadable.clear();
  tfs.unlistable.clear();
  put("Stock.sql", "SELECT 30;");
  // Orders and Stock now differ from the entries they kept and are updated under their old ids.
  // Had the entries been dropped before, the files would have come in as new scripts.
  ScriptsFolderReport back = run();
  EXPECT_EQ(counts(back), (Counts{4, 0, 2, 0, 0, 0}));
  EXPECT_THAT(back.changed_ids, UnorderedElementsAre(orders.id, stock.id));
  EXPECT_EQ(by_name("Orders")->sql, "SELECT 10;");
  EXPECT_EQ(by_name("Sales")->id, sales.id);
}

TEST_F(ReconcileTest, LetterCaseClashLeavesOneOutAndDeletesNothing) {
  save("Orders", "SELECT 1;");
  save("Stock", "SELECT 3;");
  ASSERT_EQ(run().written, 2u);
  // Needs a file system that tells letter case apart; otherwise this would replace Orders.sql
  // instead of adding a second file.
  put("orders.sql", "SELECT 'twin';");
  ScriptsFolderReport r = run();
  EXPECT_EQ(r.removed, 0u);
  // The listing order decides which of the two comes second and is left out, so the message is
  // matched without its file name. If it is Orders.sql, its exact path in the left-out set keeps
  // the entry, and the script stays either way.
  EXPECT_THAT(r.skipped, ElementsAre(HasSubstr("apart from case")));
  EXPECT_EQ(by_name("Orders")->sql, "SELECT 1;");
  EXPECT_TRUE(exists("Orders.sql"));
  EXPECT_TRUE(exists("orders.sql"));
}

TEST_F(ReconcileTest, AFileLeftOutIsNeverWrittenOver) {
  put("Orders.sql", std::string(kMaxScriptFileBytes + 1, 'x'));
  save("Orders", "SELECT 1;");
  ScriptsFolderReport r = run();
  // The walk adds the path of a file it leaves out to the taken ones, so the script goes to the
  // next number instead of replacing a file that was never read.
  EXPECT_EQ(r.written, 1u);
  EXPECT_THAT(r.skipped, ElementsAre("Orders.sql: larger than 1 MB"));
  EXPECT_EQ(fs::file_size(path("Orders.sql")), kMaxScriptFileBytes + 1);
  EXPECT_EQ(text("Orders (2).sql"), "SELECT 1;");
}

TEST_F(ReconcileTest, AFileInAFolderThatCannotBeListedIsNeverWrittenOver) {
  put("reports/Q.sql", "SELECT 'theirs';");
  // The walk sees nothing inside this folder, so Q.sql is not among the taken paths it hands on.
  // The clash has to be noticed when the file is about to be written.
  tfs.unlistable.insert("reports");
  save("Q", "SELECT 'ours';", "reports");
  ScriptsFolderReport r = run();
  EXPECT_EQ(r.written, 1u);
  EXPECT_THAT(r.skipped, ElementsAre("reports: cannot be read"));
  EXPECT_EQ(text("reports/Q.sql"), "SELECT 'theirs';");
  EXPECT_EQ(text("reports/Q (2).sql"), "SELECT 'ours';");
}

TEST_F(ReconcileTest, FilesPastTheLimitKeepTheirScripts) {
  const SavedScript orders = save("Orders", "SELECT 1;", "zz");
  ASSERT_EQ(run().written, 1u);
  // The top level is listed first: its files fill the run, and the one below
  // comes too late.
  for (std::size_t i = 0; i < kMaxScriptFiles; ++i) {
    std::ofstream(path(fmt::format("f{}.sql", i))) << "SELECT " << i << ";";
  }
  put("zz/Orders.sql", "SELECT 'edited';");
  ScriptsFolderReport r = run();
  // The edit to zz/Orders.sql comes after 5000 accepted files, so it is reported but not read. Its
  // entry counts as seen, the script keeps its old text, and the store ends with 5000 imported
  // scripts plus this one.
  EXPECT_EQ(r.imported, kMaxScriptFiles);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_THAT(r.skipped, ElementsAre("zz/Orders.sql: more than 5000 files"));
  EXPECT_EQ(store->list_scripts()->size(), kMaxScriptFiles + 1);
  EXPECT_EQ(by_name("Orders")->sql, "SELECT 1;");
}

TEST_F(ReconcileTest, AnEmptiedFolderDeletesNoScript) {
  for (const char* n : {"a", "b", "c", "d"}) save(n, "SELECT 1;");
  ASSERT_EQ(run().written, 4u);

  // One of four gone is a deletion; three of four gone looks like a folder
  // that is not there, and so does an empty one.
  fs::remove(path("a.sql"));
  fs::remove(path("b.sql"));
  fs::remove(path("c.sql"));
  // The rule is seen * 2 < indexed: 1 * 2 = 2 is below 4, so the three missing files delete
  // nothing. With two of four left, 4 < 4 is false and the missing ones would count as deletions.
  ScriptsFolderReport most = run();
  // The 4 are entries kept, not files found. Keeping them is also why the next run still measures
  // against 4, and why the scripts are not written out again as if they had no file.
  EXPECT_EQ(counts(most), (Counts{4, 0, 0, 0, 0, 0}));
  EXPECT_THAT(
      most.skipped,
      ElementsAre(".: only 1 of 4 indexed script files were found, so no script was deleted"));
  fs::remove(path("d.sql"));
  ScriptsFolderReport none = run();
  EXPECT_EQ(none.removed, 0u);
  EXPECT_THAT(none.skipped, ElementsAre(HasSubstr("only 0 of 4")));
  EXPECT_EQ(scripts().size(), 4u);
  EXPECT_EQ(none.written, 0u) << "nothing is written into what may be an empty mount point";

  // The empty name stands for the scripts folder itself. When it cannot be listed, all entries
  // count as left out rather than missing, so the message about too few files does not appear as
  // well.
  tfs.unlistable.insert("");
  ScriptsFolderReport unlisted = run();
  EXPECT_THAT(unlisted.skipped, ElementsAre(".: cannot be read"));
  EXPECT_EQ(scripts().size(), 4u);
}

TEST_F(ReconcileTest, ASubFolderSwappedForALinkIsNotFollowed) {
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  const SavedScript x = save("x", "SELECT 1;", "sub");
  ASSERT_EQ(run().written, 1u);
  // The edit makes the coming run rewrite sub/x.sql, which is the moment the swap below waits for.
  ASSERT_TRUE(store->update_script_sql(x.id, "SELECT 2;", {}));

  // The swap happens after the walk has seen `sub` as a real folder, so what the walk learned is
  // no help: the write itself has to refuse a link on its way to the file.
  tfs.before_write = [&](const std::string&) {
    fs::rename(path("sub"), path("sub-real"));
    fs::create_directory_symlink(outside, path("sub"));
  };
  ScriptsFolderReport r = run();
  EXPECT_EQ(r.written, 0u);
  // The rewrite fails at the link, and so does the fresh write tried for the
  // script that is left without a file.
  EXPECT_THAT(r.skipped, ElementsAre("x: Cannot write " + path("sub/x.sql") + ": Not a directory",
                                     "x: " + path("sub") + " is not a folder."));
  EXPECT_TRUE(fs::is_empty(outside));
  // The true file moved away with its folder and still holds the old text, so the new text went
  // neither there nor through the link.
  EXPECT_EQ(text("sub-real/x.sql"), "SELECT 1;");
}

TEST_F(ReconcileTest, WriteFailuresAreMessagesAndRecordNothing) {
  // Three obstacles, one for each script below: a plain file where a folder is needed, a folder
  // where the file should go, and a link in place of a folder.
  std::ofstream(path("plain")) << "not a folder";
  fs::create_directories(path("Dir.sql"));
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), path("linked"));
  save("x", "SELECT 1;", "plain");
  save("Dir", "SELECT 1;");
  save("y", "SELECT 1;", "linked");
  ScriptsFolderReport r = run();
  // No pair is recorded for a failed write, so the next run finds these scripts without a file and
  // tries again.
  EXPECT_EQ(counts(r), (Counts{0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(r.skipped, UnorderedElementsAre("x: " + path("plain") + " is not a folder.",
                                              "Dir: " + path("Dir.sql") + " is not a regular file.",
                                              "y: " + path("linked") + " is not a folder."));
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

TEST_F(ReconcileTest, UnreadableAndForeignFiles) {
  put("bad.sql", "SELECT \xff;");
  // Names that begin with a dot, folders included, and files with another extension are passed
  // over without a message, so they must not show up in `skipped`.
  put(".draft.sql", "SELECT 1;");
  put(".git/x.sql", "SELECT 1;");
  put("notes.txt", "SELECT 1;");
  // The scripts folder has depth 0 and folder 8 has depth 8, the deepest one listed. A folder at
  // that depth adds no further ones, so the file below folder 9 is never seen, and that too
  // happens silently.
  put("1/2/3/4/5/6/7/8/deep.sql", "SELECT 8;");
  put("1/2/3/4/5/6/7/8/9/deeper.sql", "SELECT 9;");
  // Lies between two limits: below the 1,052,672 bytes the walk lets through, which leave room for
  // a header line, but above the 1,048,576 of 1 MiB. The file passes the walk and is turned down
  // later, with another message.
  put("big.sql", std::string(1'050'000, 'x'));
  ScriptsFolderReport r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_THAT(r.skipped, UnorderedElementsAre("bad.sql: not UTF-8 text",
                                              "big.sql: Scripts are limited to 1 MB."));
  ASSERT_TRUE(by_name("deep"));
  EXPECT_EQ(by_name("deep")->folder, "1/2/3/4/5/6/7/8");
}

TEST_F(ReconcileTest, FolderErrors) {
  // These calls use the system's own file layer. A missing path already fails when it is resolved,
  // which is a storage error; the plain file below resolves but cannot be opened as a folder,
  // which is invalid input.
  EXPECT_THAT(reconcile_scripts_folder(*store, dir.file("missing"), 0),
              ErrorIs(core::ErrorKind::storage,
                      "Cannot open " + dir.file("missing") + ": No such file or directory"));
  std::ofstream(dir.file("file")) << "x";
  EXPECT_THAT(reconcile_scripts_folder(*store, dir.file("file"), 0),
              ErrorIs(core::ErrorKind::invalid_input,
                      fs::canonical(dir.file("file")).string() + " is not a folder."));
  // Both runs ended before reaching the store's index, so not even an empty one was saved.
  EXPECT_FALSE(store->kv_get(kScriptsIndexKey).value());
}

// A scripts folder where others can create names (a shared /tmp) can vanish
// and be made again by another user: the scripts are not handed to them, nor
// theirs taken in, at this run or any later start, until the user sets the
// folder again. The owner trusted is the one the folder had when it was set.
TEST_F(ReconcileTest, AFolderMadeAgainByAnotherUserReceivesNoScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  const std::string shared = dir.file("shared");
  fs::create_directories(shared);
  // Like /tmp: anyone may create names here, and the sticky bit keeps users from removing each
  // other's.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The test runs as root, so owner 0 stands for the user. A later owner passes when it is the
  // user, root, or the uid recorded when the folder was set; the third case passes only through
  // that record.
  const struct {
    const char* road;
    uid_t first_owner;
    uid_t later_owner;
    bool refused;
    bool set_again;  // the user sets the folder again after the second run
  } cases[] = {
      {"the user's folder made again by nobody", 0, kNobodyUid, true, false},
      {"the user's folder made again by the user", 0, 0, false, false},
      {"a teammate's folder, still the teammate's", kNobodyUid, kNobodyUid, false, false},
      {"a teammate's folder the user made again", kNobodyUid, 0, false, false},
      {"nobody's folder the user then sets again", 0, kNobodyUid, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string at = shared + "/scripts-" + std::to_string(n++);
    const std::string tag = std::to_string(n);
    // The folder must not exist when this is called, which is why the old one is removed before
    // the second call.
    const auto make = [&](uid_t owner) {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
      ASSERT_EQ(::chown(at.c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
    };
    make(c.first_owner);
    ASSERT_TRUE(record_scripts_folder_owner(*store, at, tfs));
    const SavedScript first = save("first " + tag, "SELECT 1;");
    auto r = reconcile_scripts_folder(*store, at, 7, tfs);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::exists(at + "/first " + tag + ".sql"));

    // The folder comes back under the same path, so the path recorded earlier still matches and
    // only the owner can decide the outcome.
    fs::remove_all(at);
    make(c.later_owner);
    // The new owner's own script, waiting to be taken in.
    std::ofstream(at + "/planted " + tag + ".sql") << "drop table accounts;";
    save("second " + tag, "SELECT 2;");
    r = reconcile_scripts_folder(*store, at, 8, tfs);
    if (c.refused) {
      EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input,
                             at + " now belongs to another user; no script was written there. "
                                  "Choose another scripts folder."));
      // A later start of the program, with a file-system layer that has
      // seen nothing yet, and the watcher's runs, stop too.
      testing::TestFs restarted;
      EXPECT_FALSE(reconcile_scripts_folder(*store, at, 9, restarted));
      EXPECT_FALSE(reconcile_scripts_folder(*store, at, 10, tfs));
      // The one item is the planted file: nothing was written beside it, "second" included.
      EXPECT_EQ(std::distance(fs::directory_iterator(at), fs::directory_iterator()), 1);
      EXPECT_FALSE(by_name("planted " + tag));
    } else {
      // In an accepted folder the first script's file is missing, but 0 of 1 found is below half,
      // so that script is kept while the new one is written and the waiting file imported.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(fs::exists(at + "/second " + tag + ".sql"));
      EXPECT_TRUE(by_name("planted " + tag));
    }
    if (c.set_again) {
      // Setting the folder again records the present owner as the accepted one, so the very folder
      // refused a moment ago now passes.
      ASSERT_TRUE(record_scripts_folder_owner(*store, at, tfs));
      r = reconcile_scripts_folder(*store, at, 11, tfs);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(fs::exists(at + "/second " + tag + ".sql"));
    }
    // The index needs no clearing, since the next round uses another path and an index for a
    // different root is ignored.
    for (const SavedScript& s : scripts()) ASSERT_TRUE(store->delete_script(s.id));
    ASSERT_TRUE(record_scripts_folder_owner(*store, "", tfs));
  }
}

// The folder's name, or a folder above it, made another user's link to a
// folder root owns and anyone may write (/var/tmp): the scripts are not
// written there nor a planted script taken in, at this run or a later start,
// whoever owns the place the name now leads to; the user's own link to their
// own folder, there when the folder was set, keeps working. A record from
// before folders were recorded is made at the first run and holds after.
TEST_F(ReconcileTest, AFolderNameMadeALinkElsewhereReceivesNoScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting links as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  const std::string shared = dir.file("names");
  const std::string var_tmp = dir.file("var-tmp");
  for (const std::string& d : {shared, var_tmp}) {
    fs::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
  }
  const struct {
    const char* road;
    // Where the user sets the folder, below `base`; `real` is the folder
    // made there (a link at `set` leads to it when they differ).
    const char* set;
    const char* real;
    // What nobody swaps for a link to /var/tmp's stand-in afterwards ("" for
    // nothing), below `base`.
    const char* swapped;
    bool recorded;  // the folder was recorded when set (false: an older record)
    bool refused;
  } cases[] = {
      {"nobody's link at the folder's name", "scripts", "scripts", "scripts", true, true},
      {"nobody's link at a folder above", "mid/scripts", "mid/scripts", "mid", true, true},
      {"nobody's link, no folder recorded yet at the first run", "scripts", "scripts", "scripts",
       false, true},
      {"the user's own link to their own folder", "link", "own", "", true, false},
      {"the user's own link, no folder recorded yet", "link", "own", "", false, false},
      {"the user's own folder, left alone", "scripts", "scripts", "", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string base = shared + "/" + std::to_string(n++);
    const std::string tag = std::to_string(n);
    const std::string at = base + "/" + c.set;
    ASSERT_TRUE(fs::create_directories(base + "/" + c.real));
    if (std::string_view(c.set) != c.real) fs::create_directory_symlink(base + "/" + c.real, at);
    // An empty folder clears the record, which stands for a store from before folders were
    // recorded. The first run then records the canonical path it opened, so for the user's link
    // that is the real folder, not the link.
    ASSERT_TRUE(record_scripts_folder_owner(*store, c.recorded ? at : "", tfs));
    save("first " + tag, "SELECT 1;");
    auto r = reconcile_scripts_folder(*store, at, 7, tfs);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::exists(at + "/first " + tag + ".sql"));

    // nobody's script, waiting in the shared folder to be taken in.
    const std::string planted_rel = std::string(c.set).substr(std::string_view(c.swapped).size());
    // The planted script must lie where the folder's name leads after the swap. For "mid/scripts"
    // with "mid" swapped, the remainder is "/scripts", so it goes to var-tmp/2/scripts. With
    // nothing swapped, the place is one the folder's name does not lead to.
    const std::string planted_dir = var_tmp + "/" + tag + planted_rel;
    fs::create_directories(planted_dir);
    const std::string planted = planted_dir + "/Planted " + tag + ".sql";
    std::ofstream(planted) << "drop table accounts;";
    ASSERT_EQ(::chown(planted.c_str(), kNobodyUid, kNobodyGid), 0);
    if (*c.swapped) {
      const std::string name = base + "/" + c.swapped;
      fs::remove_all(name);
      // The target was made by this test and so belongs to root, which the owner check would
      // accept. The refusal has to come from comparing the canonical path with the recorded one.
      fs::create_directory_symlink(var_tmp + "/" + tag, name);
      // lchown changes the owner of the link itself; chown would follow it and hand over the
      // target.
      ASSERT_EQ(::lchown(name.c_str(), kNobodyUid, kNobodyGid), 0);
    }
    save("second " + tag, "SELECT 2;");
    r = reconcile_scripts_folder(*store, at, 8, tfs);
    testing::TestFs restarted;
    auto later = reconcile_scripts_folder(*store, at, 9, restarted);
    if (c.refused) {
      // The message names the path as the user set it, not the place it leads to now.
      EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input,
                             at + " now belongs to another user; no script was written there. "
                                  "Choose another scripts folder."));
      EXPECT_FALSE(later);
      EXPECT_EQ(std::distance(fs::directory_iterator(planted_dir), fs::directory_iterator()), 1);
      EXPECT_FALSE(by_name("Planted " + tag));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(later) << later.error().message;
      // Looked up through the real folder, which proves that the user's link led the script to
      // where it belongs.
      EXPECT_TRUE(fs::exists(base + "/" + c.real + "/second " + tag + ".sql"));
    }
    for (const SavedScript& s : scripts()) ASSERT_TRUE(store->delete_script(s.id));
    ASSERT_TRUE(record_scripts_folder_owner(*store, "", tfs));
  }
}

// A script written over a file another account planted keeps that file's
// set-ID and sticky bits only when the new file keeps its owner and group.
TEST_F(ReconcileTest, AScriptWrittenOverAPlantedFileDropsItsSpecialBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kStrangerGid;
  using zv::testing::kTeamGid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  const std::string team = dir.file("team");
  fs::create_directories(team);
  // The write below happens as an ordinary user, who needs search permission on the parent to
  // reach the folder at all.
  ASSERT_EQ(::chmod(fs::path(team).parent_path().c_str(), 0755), 0);
  // Without the sticky bit, anyone who can write to the folder may replace another user's file in
  // it, which the cases rely on.
  ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
  // Owner, group and mode of the planted file, then what is wanted after the write. The new file
  // belongs to the user and the user's group; 04755 survives only where both were the same before,
  // while 02775 of another group becomes 0775.
  const struct {
    const char* road;
    uid_t uid;
    gid_t gid;
    unsigned mode;
    uid_t want_uid;
    gid_t want_gid;
    unsigned want_mode;
  } cases[] = {
      {"nobody's set-ID file", kNobodyUid, kNobodyGid, 06755, kUserUid, kUserGid, 0755},
      {"nobody's plain file keeps its mode", kNobodyUid, kNobodyGid, 0664, kUserUid, kUserGid,
       0664},
      // Written as a new file of the user's own group, not chowned back.
      {"the user's file of a group it is in", kUserUid, kTeamGid, 02775, kUserUid, kUserGid, 0775},
      {"the user's file of a group it is not in", kUserUid, kStrangerGid, 02775, kUserUid, kUserGid,
       0775},
      {"the user's own set-user-ID file", kUserUid, kUserGid, 04755, kUserUid, kUserGid, 04755},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string name = "planted-" + std::to_string(n++) + ".sql";
    const std::string p = team + "/" + name;
    // Creates an empty file. The call to flush matters for the syntax: without it the line would
    // declare a variable named p.
    std::ofstream(p).flush();
    // Owner first, mode second: changing the owner can clear the set-ID bits, and the file would
    // then start without what the case is about.
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    // Goes straight to the file layer, with no store or index involved. The function run as the
    // user answers in text, so the check is made outside it and a failure shows its message.
    const std::string answer = zv::testing::as_user([&]() -> std::string {
      auto folder = system_folder_fs().open(team);
      if (!folder) return folder.error().message();
      auto written = (*folder)->write_atomic(name, "SELECT 1;");
      return written ? "written" : written.error().message();
    });
    ASSERT_EQ(answer, "written");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want_uid);
    EXPECT_EQ(st.st_gid, c.want_gid);
    // The mask keeps the set-ID and sticky bits along with the permissions; 0777 would hide just
    // the bits under test.
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << (st.st_mode & 07777);
  }
}

TEST_F(ReconcileTest, AnIndexNotInItsFormCountsAsNone) {
  save("Orders", "SELECT 1;");
  put("Orders.sql", "SELECT 1;");
  // The first value has both keys and gets as far as being converted; the list and the object
  // without a root are turned away before that.
  for (const char* stored : {R"({"root":5,"entries":{}})", R"([1,2])", R"({"entries":{}})"}) {
    auto v = core::json::parse(stored);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(store->kv_set(kScriptsIndexKey, *v));
    ScriptsFolderReport r = run();
    EXPECT_EQ(r.removed, 0u) << stored;
    // With no usable index the script finds a file with its own text at its own path and adopts
    // it. One pair means that neither a numbered copy was written nor the file imported a second
    // time.
    EXPECT_EQ(r.files, 1u) << stored;
  }
}

}  // namespace
}  // namespace zv::store::scripts_folder
