/*
 * Checks that `read_file` reports an absent file as a test failure, which the first test catches
 * and expects, and returns an existing file's bytes unchanged.
 */
#include "testing/catalog_json.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace zv::testing {
namespace {

TEST(ReadFile, MissingFileFailsTheTest) {
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "zv-no-such-fixture" / "catalog_fixture.sql";
  EXPECT_NONFATAL_FAILURE((void)read_file(missing), "cannot read test file");
}

TEST(ReadFile, ReadsBytesAsWritten) {
  const std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("zv-read-file-" + std::to_string(::getpid()));
  // The explicit length keeps the bytes after the NUL. The temporary stream closes at the end of
  // the statement, so the data is written out before the read.
  std::ofstream(p, std::ios::binary) << std::string("a\0b\r\n", 5);
  EXPECT_EQ(read_file(p), std::string("a\0b\r\n", 5));
  std::filesystem::remove(p);
}

}  // namespace
}  // namespace zv::testing
