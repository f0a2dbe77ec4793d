/*
 * Checks where the library is looked for, which files are refused, what a failed load reports, and
 * that the process loads it once. The path cases are plain strings. The refusal cases build small
 * files in a temporary folder and pass them to untrusted_reason() and probe_library(). Probing
 * leaves the process-wide load state alone, so those tests can run before or after the one that
 * calls load_library().
 */
#include "engines/duckdb/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// The first comparison uses the real process, so it needs a build that defines both
// ZV_DUCKDB_LIBRARY and ZV_BUILD_TREE. Without them build_copy is empty and the existence check
// fails.
TEST(DuckDbLibrary, LooksBesideTheProgramThenInItsOwnBuildThenTheLoaderPath) {
  const LibraryPlaces here = current_places();
  EXPECT_TRUE(fs::exists(here.build_copy)) << here.build_copy;
  // This test runs from its build folder, so the build's copy is in the list.
  EXPECT_EQ(
      library_candidates(),
      (std::vector<std::string>{(fs::path(here.executable).parent_path() / kLibraryFile).string(),
                                here.build_copy, kLibraryFile}));

  // None of these paths has to exist, because the list is worked out from the text alone.
  // "/src/b2/zv" seen from "/src/b" is "../b2/zv", whose first step is "..", so the copy is left
  // out although the strings start alike. "/src/b/../x/zv" becomes "/src/x/zv" before either
  // folder is derived from it.
  const std::string copy = "/src/b/.deps/libduckdb.so";
  const struct {
    const char* name;
    LibraryPlaces places;
    std::vector<std::string> expected;
  } cases[] = {
      {"in its build",
       {"/src/b/app/zv", "/src/b", copy},
       {"/src/b/app/libduckdb.so", copy, kLibraryFile}},
      {"copied elsewhere",
       {"/opt/zv/bin/zv", "/src/b", copy},
       {"/opt/zv/bin/libduckdb.so", kLibraryFile}},
      {"a sibling whose name starts alike",
       {"/src/b2/zv", "/src/b", copy},
       {"/src/b2/libduckdb.so", kLibraryFile}},
      {"climbing out with ..",
       {"/src/b/../x/zv", "/src/b", copy},
       {"/src/x/libduckdb.so", kLibraryFile}},
      {"program unknown", {"", "/src/b", copy}, {kLibraryFile}},
      {"built without a copy", {"/src/b/zv", "", ""}, {"/src/b/libduckdb.so", kLibraryFile}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library_candidates(c.places), c.expected) << c.name;
  }
}

TEST(DuckDbLibrary, RefusesAFileOthersCouldHaveReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const fs::path top = fs::temp_directory_path() / ("zv-duckdb-trust-" + std::to_string(getpid()));
  // Each refusal ends with the path at fault, so "lib is writable" means the folder and
  // "libduckdb.so is writable" the file. The sticky row shows that the bit excuses only folders
  // above the library's own.
  const struct {
    const char* name;
    fs::perms dir_mode;
    fs::perms file_mode;
    uid_t owner;          // of the file
    const char* refusal;  // empty: trusted
  } cases[] = {
      {"private", fs::perms(0755), fs::perms(0644), 0, ""},
      {"file writable by all", fs::perms(0755), fs::perms(0666), 0,
       "libduckdb.so is writable by others"},
      {"file writable by its group", fs::perms(0755), fs::perms(0664), 0,
       "libduckdb.so is writable by others"},
      {"folder writable by its group", fs::perms(0775), fs::perms(0644), 0,
       "lib is writable by others"},
      {"its own folder sticky and open", fs::perms(01777), fs::perms(0644), 0,
       "lib is writable by others"},
      {"file of another user", fs::perms(0755), fs::perms(0644), 65534,
       "libduckdb.so is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from nothing, so that no mode or owner is carried over from the previous row.
    fs::remove_all(top);
    // The folder above is open to all with the sticky bit, as /tmp is: that alone refuses nothing.
    fs::create_directories(top / "lib");
    // Set explicitly, since the mode of a newly created folder is narrowed by the umask.
    fs::permissions(top, fs::perms(01777));
    const fs::path file = top / "lib" / kLibraryFile;
    // 256 bytes are more than an ELF header, so the loader gets as far as rejecting the header
    // instead of reporting a file that is too short.
    std::ofstream(file) << std::string(256, 'x');
    fs::permissions(file, c.file_mode);
    fs::permissions(top / "lib", c.dir_mode);
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    const std::optional<std::string> why = untrusted_reason(file.string());
    core::Status probed = probe_library({file.string()});
    ASSERT_FALSE(probed);
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, std::nullopt);
      // Trusted, so the loader was asked (and found no library in it).
      EXPECT_THAT(probed.error().message, HasSubstr("invalid ELF header"));
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_THAT(*why, HasSubstr(c.refusal));
    // Refused before the loader ran any of it.
    EXPECT_THAT(probed.error().message, HasSubstr(c.refusal));
    // The loader's own wording is absent, which shows that dlopen() was not reached.
    EXPECT_THAT(probed.error().message, ::testing::Not(HasSubstr("ELF")));
  }
  fs::remove_all(top);
}

TEST(DuckDbLibrary, RefusesWhatIsNotDuckDbWithTheLoadersReason) {
  const fs::path dir =
      fs::temp_directory_path() / ("zv-duckdb-library-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string not_elf = (dir / "libduckdb.so").string();
  std::ofstream(not_elf) << std::string(256, 'x');
  // The path cannot be resolved or examined, so it passes the ownership check and goes to the
  // loader as written.
  const std::string missing = (dir / "absent" / "libduckdb.so").string();
  const std::string real = current_places().build_copy;

  // A bare name such as libm.so.6 skips the ownership check. It opens, fails at the first function
  // looked up, and is closed again before the next candidate is tried.
  const struct {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> reasons;  // empty: loads
  } cases[] = {
      {"missing file", {missing}, {missing + ": cannot open shared object file"}},
      {"not a library", {not_elf}, {not_elf + ": invalid ELF header"}},
      // A real library without DuckDB's functions: the first it lacks is named.
      {"other library", {"libm.so.6"}, {"undefined symbol: duckdb_"}},
      {"every reason, in order",
       {missing, "libm.so.6"},
       {missing + ": cannot open", "; ", "libm.so.6"}},
      {"nowhere to look", {}, {"there is no place to look for it"}},
      {"falls through to a good one", {missing, not_elf, real}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Status s = probe_library(c.candidates);
    if (c.reasons.empty()) {
      EXPECT_THAT(s, IsOk());
      continue;
    }
    ASSERT_THAT(s, ErrorIs(ErrorKind::internal, HasSubstr("DuckDB could not be loaded: ")));
    // Each search starts where the last match ended, so the reasons must appear in the order the
    // candidates were tried, not merely be present.
    std::size_t at = 0;
    for (const std::string& r : c.reasons) {
      const std::size_t found = s.error().message.find(r, at);
      EXPECT_NE(found, std::string::npos) << r << " in " << s.error().message;
      if (found != std::string::npos) at = found + r.size();
    }
    EXPECT_THAT(s.error().action.value_or(""), HasSubstr(kLibraryFile));
  }
  fs::remove_all(dir);
}

// The first load_library() marks the load as begun, so the setter refuses the new path. The second
// call answers the stored outcome without looking at candidates again.
TEST(DuckDbLibrary, TheProcesssLoadHappensOnceAndCannotBeRedirectedAfterwards) {
  ASSERT_THAT(load_library(), IsOk());
  EXPECT_FALSE(set_library_candidates_for_testing({"/nowhere/libduckdb.so"}));
  EXPECT_THAT(load_library(), IsOk());
}

}  // namespace
}  // namespace zv::engines::duckdb
