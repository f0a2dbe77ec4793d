// Tool versions, server versions, the search folders and the choice of a tool.

#include "core/backup/tools.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::core::backup {
namespace {

namespace fs = std::filesystem;

TEST(ToolVersions, Words) {
  // In the first case 10.13 comes earlier and has a dot, so the result 8.0.36 proves that the
  // marker goes first; the comma after it is dropped. The last case has a marker and no word,
  // which must give nothing rather than an empty string.
  const struct {
    const char* text;
    std::optional<std::string> word;
  } cases[] = {
      {"mysqldump  Ver 10.13 Distrib 8.0.36, for Win64 (x86_64)", "8.0.36"},
      {"mysqldump from 11.4.2-MariaDB, client 10.19 for Win64 (AMD64)", "11.4.2-MariaDB"},
      {"pg_dump (PostgreSQL) 16.2", "16.2"},
      {"mongodump version: 100.9.4", "100.9.4"},
      {"tool 7 build", "7"},
      {"no digits here", std::nullopt},
      {"Distrib ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_word(c.text), c.word) << c.text;

  // Both an empty line and one of spaces are skipped. The text keeps its suffix while the numbers
  // come from the digits 11 and 4.
  auto maria = parse_tool_version("\n  \nmysqldump from 11.4.2-MariaDB, client 10.19\n");
  ASSERT_TRUE(maria);
  EXPECT_EQ(maria->text, "11.4.2-MariaDB");
  EXPECT_EQ(maria->major, 11u);
  EXPECT_EQ(maria->minor, 4u);
  EXPECT_TRUE(maria->mariadb);
  // Only the first non-blank line counts.
  EXPECT_FALSE(parse_tool_version("usage: tool\npg_dump (PostgreSQL) 16.2\n"));

  // There is no opening bracket before "PostgreSQL" here, so the first dotted word is taken, 15.4,
  // and the bracketed package number is not reached.
  auto pg = parse_server_version("PostgreSQL 15.4 (Debian 15.4-1) on x86_64-pc-linux-gnu");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->major, 15u);
  EXPECT_EQ(pg->minor, 4u);
  auto mdb = parse_server_version("10.11.6-MariaDB-0+deb12u1");
  EXPECT_TRUE(mdb->mariadb);
  EXPECT_EQ(mdb->major, 10u);
  EXPECT_EQ(mdb->minor, 11u);
  EXPECT_TRUE(parse_server_version("SingleStore 8.1.2")->singlestore);
  // The number inside the brackets decides: 13, not the 14 in front.
  EXPECT_EQ(parse_server_version("EnterpriseDB 14.2 (PostgreSQL 13.5)")->major, 13u);
}

// Builds the text from the numbers, so that v(8, 4) can be recognised as "8.4" in a result.
ToolVersion v(std::uint32_t major, std::uint32_t minor, bool mariadb = false) {
  return ToolVersion{std::to_string(major) + "." + std::to_string(minor), major, minor, mariadb};
}

// The candidate the choice keeps, found in order.
ToolVersion choose(ToolKind tool, EngineKind engine, std::optional<ServerVersion> server,
                   std::vector<ToolVersion> found) {
  // The list must not be empty, since its first entry is the starting choice. Later ones replace
  // it only when better_tool says so, so the order given matters on a tie.
  ToolVersion best = found.front();
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (better_tool(tool, engine, server, found[i], best)) best = found[i];
  }
  return best;
}

TEST(ToolChoice, SuitsTheServer) {
  // The values are major, minor, mariadb and singlestore, in that order.
  const ServerVersion pg15{15, 4, false, false};
  // 14.9 is too old for 15, and of the two that are new enough the one nearer to the server wins.
  EXPECT_EQ(
      choose(ToolKind::pg_dump, EngineKind::postgres, pg15, {v(14, 9), v(16, 1), v(17, 0)}).text,
      "16.1");
  // Neither reaches 15, so the choice turns round and takes the newest.
  EXPECT_EQ(choose(ToolKind::pg_dump, EngineKind::postgres, pg15, {v(13, 0), v(14, 0)}).text,
            "14.0");
  const ServerVersion maria{10, 11, true, false};
  // The family outweighs the order of finding: MySQL 8.0 comes first but gives way to the MariaDB
  // client.
  EXPECT_TRUE(
      choose(ToolKind::mysqldump, EngineKind::mariadb, maria, {v(8, 0), v(11, 4, true)}).mariadb);
  const ServerVersion single{8, 1, false, true};
  // 9.1 loses for its major and 11.4 for being MariaDB, although both have higher numbers than
  // 8.4.
  EXPECT_EQ(
      choose(ToolKind::mysql, EngineKind::singlestore, single, {v(9, 1), v(8, 4), v(11, 4, true)})
          .text,
      "8.4");
  // Minor 10 is above minor 9, which comparing the texts would get wrong. The server's 7.0 has no
  // effect.
  EXPECT_EQ(choose(ToolKind::mongodump, EngineKind::mongodb, ServerVersion{7, 0, false, false},
                   {v(100, 9), v(100, 10)})
                .text,
            "100.10");
  // Without a server: the engine's own family, then the newest; a tie keeps the first.
  EXPECT_EQ(
      choose(ToolKind::pg_dump, EngineKind::postgres, std::nullopt, {v(16, 1), v(17, 0), v(17, 0)})
          .text,
      "17.0");
}

TEST(ToolChoice, Warnings) {
  const ServerVersion pg15{15, 0, false, false};
  EXPECT_EQ(tool_version_warning(ToolKind::pg_dump, v(14, 9), pg15),
            "pg_dump 14.9 is older than the server (PostgreSQL 15): pg_dump refuses to back up "
            "newer servers. Install "
            "the PostgreSQL 15 client tools or choose a newer pg_dump in Settings → Engines.");
  EXPECT_EQ(tool_version_warning(ToolKind::pg_dump, v(16, 1), pg15), std::nullopt);
  // The two pg_restore checks stand on either side of the limit: 17 against 16 is warned about, 17
  // against 17 is not.
  EXPECT_NE(
      tool_version_warning(ToolKind::pg_restore, v(17, 0), ServerVersion{16, 0, false, false}),
      std::nullopt);
  EXPECT_EQ(
      tool_version_warning(ToolKind::pg_restore, v(17, 0), ServerVersion{17, 0, false, false}),
      std::nullopt);
  // Same major, so the higher minor is accepted; the next check has a lower server major and
  // expects the full text.
  EXPECT_EQ(tool_version_warning(ToolKind::mysqldump, v(8, 4), ServerVersion{8, 0, false, false}),
            std::nullopt);
  EXPECT_EQ(tool_version_warning(ToolKind::mysqldump, v(8, 4), ServerVersion{5, 7, false, false}),
            "mysqldump 8.4 is newer than the server (MySQL 5.7) and may ask it for things it does "
            "not have. If it "
            "fails, install the MySQL 5.7 client (macOS: brew install mysql-client@5.7) or choose "
            "it in Settings → "
            "Engines.");
  EXPECT_EQ(
      tool_version_warning(ToolKind::mysql, v(10, 11, true), ServerVersion{10, 11, true, false}),
      std::nullopt);
  // Without a server there is nothing to compare with, so even version 1.0 earns no warning.
  EXPECT_EQ(tool_version_warning(ToolKind::pg_dump, v(1, 0), std::nullopt), std::nullopt);
}

// Gives a test a new folder under /tmp in which to lay out search folders and programs.
class ToolFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string folder(const std::string& name) {
    fs::create_directories(dir + "/" + name);
    return dir + "/" + name;
  }
  // A file the owner may run.
  void program(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    // A file made by a stream has no execute permission, and tool_candidate_files would pass over
    // it without this.
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string dir;
};

TEST_F(ToolFolders, SearchAndCandidates) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  // The text splits into an empty entry, "relative", a, an empty entry, a and b. Only a and b are
  // left, once each and in that order, ahead of the built-in folders.
  auto dirs = tool_search_dirs(":relative:" + a + "::" + a + ":" + b, "/home/u");
  // Has to be an ASSERT, because the next lines index into the list.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], a);
  EXPECT_EQ(dirs[1], b);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), a), 1);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), std::string("relative")), 0);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/home/u/.local/bin"), dirs.end());

  program(a + "/pg_dump", "#!/bin/sh\n");
  // Both paths resolve to the same file, so only the one in a, searched first, is expected back.
  fs::create_symlink(a + "/pg_dump", b + "/pg_dump");  // the same program twice
  fs::create_directory(b + "/psql");                   // a folder is no program
  const std::vector<std::string> search = {a, b};
  EXPECT_EQ(tool_candidates(ToolKind::pg_dump, search), std::vector<std::string>{a + "/pg_dump"});
  EXPECT_TRUE(tool_candidates(ToolKind::psql, search).empty());
  std::ofstream(a + "/pg_restore") << "#!/bin/sh\n";  // a file nobody may run is no program either
  EXPECT_TRUE(tool_candidates(ToolKind::pg_restore, search).empty());
  // Two different files for the same tool are both kept, the mysqldump name ahead of mariadb-dump.
  program(b + "/mariadb-dump", "x");
  program(a + "/mysqldump", "x");
  EXPECT_EQ(tool_candidates(ToolKind::mysqldump, search),
            (std::vector<std::string>{a + "/mysqldump", b + "/mariadb-dump"}));

  // Fourteen separate files, not links, so none are merged and the cut to 12 is what limits the
  // list.
  std::vector<std::string> many;
  for (int i = 0; i < 14; ++i) {
    many.push_back(folder("m" + std::to_string(i)));
    program(many.back() + "/mongodump", std::to_string(i));
  }
  EXPECT_EQ(tool_candidates(ToolKind::mongodump, many).size(), 12u);
}

}  // namespace
}  // namespace zv::core::backup
