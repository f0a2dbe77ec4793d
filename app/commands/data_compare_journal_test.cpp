/*
 * Exercises the compare journal on real files in a temporary folder: the cache folder it is kept
 * in, the life of one journal file, and the start-up clean-up. Checks go through the file system
 * by path rather than through the journal object, so they see what another process would see.
 * Modes, links and leftover files are planted first, then the outcome is compared with what was
 * planted.
 */
#include "app/commands/data_compare_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;

// Uses lstat, so a link reports its own mode and not its target's; the mask drops the file type
// but keeps the set-id and sticky bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Opens the file afresh, so text still in a journal's buffer is not seen. A file that cannot be
// opened also reads as "".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

core::SyncChange delete_of(std::string key) {
  return core::SyncChange{core::SyncChange::Delete{{core::Cell::text(std::move(key))}}};
}

// Keeps the name as a bare pointer, so it must outlive the object, as a literal does. An empty
// optional means the variable was unset, which is restored differently from an empty value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CompareJournalFolder, IsMadePrivateAndMustBeARealFolder) {
  store::testing::TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.path());
  const fs::path folder = fs::path(dir.path()) / "com.zorvantis.app" / "compare";
  fs::create_directories(folder);
  // The folder already exists, so mkdir only reports EEXIST and the 0700 expected below can come
  // only from the fchmod.
  fs::permissions(folder, fs::perms::all);  // left wide open by someone
  auto made = compare_journal_folder();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, folder);
  EXPECT_EQ(mode_of(folder), 0700u);

  // A link in its place (to a folder others can read) is refused, not followed.
  fs::remove(folder);
  const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_THAT(compare_journal_folder(),
              ErrorIs(core::ErrorKind::storage, HasSubstr("File error: ")));
}

TEST(CompareJournal, IsPrivateExclusiveAndGoesWithItsOwner) {
  store::testing::TempDir dir;
  const fs::path folder = dir.path();
  std::string path;
  {
    auto journal = CompareJournal::create(folder, "c1");
    ASSERT_TRUE(journal.has_value()) << journal.error().message;
    path = journal->path();
    EXPECT_EQ(path, (folder / "zorvantis-compare-c1.jsonl").string());
    EXPECT_EQ(mode_of(path), 0600u);
    // The same name again (another compare, or a planted file) is never reused.
    EXPECT_THAT(CompareJournal::create(folder, "c1"),
                ErrorIs(core::ErrorKind::storage, HasSubstr("File error: ")));

    ASSERT_TRUE(journal->append(delete_of("a")).has_value());
    ASSERT_TRUE(journal->append(delete_of("b")).has_value());
    EXPECT_EQ(read(path), "");  // still in the buffer
    ASSERT_TRUE(journal->finish().has_value());
    EXPECT_EQ(journal->lines(), 2u);
    const std::string text = read(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    // `moved` is destroyed before `journal` and unlinks the file; `journal` is left with an empty
    // path and descriptor -1, so its own clean-up does nothing.
    CompareJournal moved = std::move(*journal);
    EXPECT_TRUE(fs::exists(path));  // the moved-from owner deletes nothing
  }
  EXPECT_FALSE(fs::exists(path));

  // A link planted under the journal's name is refused and its target left alone.
  const fs::path victim = folder / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / "zorvantis-compare-c2.jsonl");
  EXPECT_THAT(CompareJournal::create(folder, "c2"),
              ErrorIs(core::ErrorKind::storage, HasSubstr("File error: ")));
  EXPECT_EQ(read(victim), "keep");
  // A failed create clears its path before it is destroyed, otherwise its destructor would unlink
  // this link.
  EXPECT_TRUE(fs::is_symlink(folder / "zorvantis-compare-c2.jsonl"));
}

TEST(CompareJournal, LeftoversGoButJournalsInUseStay) {
  store::testing::TempDir dir;
  const fs::path folder = dir.path();
  // An flock lock belongs to the open file description, so the clean-up's own open conflicts with
  // it even within this one process.
  auto live = CompareJournal::create(folder, "live");  // held by a running instance
  ASSERT_TRUE(live.has_value());
  std::ofstream(folder / "zorvantis-compare-crashed.jsonl") << "{}\n";
  std::ofstream(folder / "notes.txt") << "not a journal";
  fs::create_symlink(folder / "notes.txt", folder / "zorvantis-compare-link.jsonl");

  // The two are the crashed journal, whose lock is free, and the link, whose open fails with ELOOP
  // and which is unlinked by name.
  EXPECT_EQ(remove_compare_leftovers(folder), 2u);
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_FALSE(fs::exists(folder / "zorvantis-compare-crashed.jsonl"));
  EXPECT_FALSE(fs::is_symlink(folder / "zorvantis-compare-link.jsonl"));
  EXPECT_EQ(read(folder / "notes.txt"), "not a journal");
  EXPECT_EQ(remove_compare_leftovers(folder / "missing"), 0u);
}

}  // namespace
}  // namespace zv::app
