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

TEST(DuckDbLibrary, LooksInTheBuildThenBesideTheProgramThenTheLoaderPath) {
  const std::vector<std::string> c = library_candidates();
  ASSERT_GE(c.size(), 2u);
  EXPECT_TRUE(fs::exists(c.front())) << c.front();
  EXPECT_EQ(fs::path(c.front()).filename(), kLibraryFile);
  EXPECT_EQ(c.back(), kLibraryFile);
  EXPECT_THAT(c, ::testing::Contains(
                     (fs::read_symlink("/proc/self/exe").parent_path() / kLibraryFile).string()));
}

TEST(DuckDbLibrary, RefusesWhatIsNotDuckDbWithTheLoadersReason) {
  const fs::path dir =
      fs::temp_directory_path() / ("zv-duckdb-library-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string not_elf = (dir / "libduckdb.so").string();
  std::ofstream(not_elf) << std::string(256, 'x');
  const std::string missing = (dir / "absent" / "libduckdb.so").string();
  const std::string real = library_candidates().front();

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

TEST(DuckDbLibrary, TheProcesssLoadHappensOnceAndCannotBeRedirectedAfterwards) {
  ASSERT_THAT(load_library(), IsOk());
  EXPECT_FALSE(set_library_candidates_for_testing({"/nowhere/libduckdb.so"}));
  EXPECT_THAT(load_library(), IsOk());
}

}  // namespace
}  // namespace zv::engines::duckdb
