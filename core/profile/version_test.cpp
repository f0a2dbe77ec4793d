/*
 * Checks version parsing with a table of tool texts, and the buffered reader with real files in a
 * temporary folder.
 */
#include "core/profile/version.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::StartsWith;
using ::zv::testing::ErrorIs;
using V = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(Version, MajorAndMinor) {
  // The MariaDB row shows the marker beating the earlier 15.1. In "x Distrib ," the word is cut
  // down to nothing, so no number remains. An oversized major gives nullopt, an oversized minor
  // only 0.
  const struct {
    std::string_view text;
    V want;
  } cases[] = {
      {"PostgreSQL 16.4 on x86_64-pc-linux-gnu, compiled by gcc", V{{16, 4}}},
      {"mysql  Ver 8.0.36-0ubuntu0.22.04.1 for Linux", V{{8, 0}}},
      {"mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu", V{{10, 11}}},
      {"pg_dump (PostgreSQL) 15beta2", V{{15, 2}}},
      {"redis-cli 7.2.4", V{{7, 2}}},
      {"version 3", V{{3, 0}}},
      {"MongoDB shell version v2.1.0 from 6.0.1;", V{{6, 0}}},
      {"no digits here", std::nullopt},
      {"tool 12345678901.2", std::nullopt},
      {"tool 5.12345678901", V{{5, 0}}},
      {"x Distrib ,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_major_version(c.text), c.want) << c.text;
}

TEST(BufferedReader, OpensExistingFilesOnly) {
  // The process ID keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("zv-version-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "empty").string();
  const std::string data = (dir / "data").string();
  std::ofstream(empty).flush();
  // Larger than the 262,144-byte buffer, so the 16-byte reads below cross a refill, with 37,856
  // bytes left for the second fill.
  const std::string payload(300'000, 'x');
  std::ofstream(data, std::ios::binary) << payload;

  auto e = open_buffered_reader(empty);
  ASSERT_TRUE(e.has_value());
  char buf[16];
  EXPECT_EQ((*e)->read(buf).value(), 0u);

  auto d = open_buffered_reader(data);
  ASSERT_TRUE(d.has_value());
  std::string got;
  while (true) {
    auto n = (*d)->read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, payload);

  EXPECT_THAT(open_buffered_reader((dir / "missing").string()),
              ErrorIs(ErrorKind::storage, "File error: No such file or directory"));
  // Opening a folder read-only succeeds on Linux, so this relies on the explicit folder check.
  EXPECT_THAT(open_buffered_reader(dir.string()), ErrorIs(ErrorKind::storage, StartsWith("File error: ")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::core
