// Backup families, option checks, format sniffing and putting a backup in place.

#include "core/backup/plan.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::core::backup {
namespace {

namespace fs = std::filesystem;

// Gives a test its own new folder under /tmp and a helper to fill it, so tests can run side by
// side without sharing files.
class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's with the name it picked, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zv-backup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes the bytes and returns the full path. The name may lead into a subfolder, but that
  // folder must exist already, since a stream does not create it. The temporary stream closes at
  // the end of its statement, so the bytes are written before the path is handed out.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir;
};

TEST(BackupFamilyTest, EnginesAndFormats) {
  EXPECT_EQ(*backup_family(EngineKind::greenplum), Family::postgres);
  EXPECT_EQ(*backup_family(EngineKind::singlestore), Family::mysql);
  EXPECT_EQ(*backup_family(EngineKind::sqlite), Family::sqlite);
  auto none = backup_family(EngineKind::cockroachdb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(none.error().message, "Backup and restore are not available for CockroachDB.");
  // The two iterators come from separate calls, so this works only while both calls view the same
  // storage.
  EXPECT_EQ(std::vector<Format>(family_formats(Family::sqlite).begin(), family_formats(Family::sqlite).end()),
            std::vector<Format>{Format::file});
}

TEST(BackupOptionsTest, Checks) {
  // The lists are named locals so that they live as long as the table of cases built from them.
  const std::vector<std::string> none;
  const std::vector<std::string> dash = {"-x"};
  const std::vector<std::string> blanks = {" my table "};
  const std::vector<std::string> two = {"a", "b"};
  // 999 schemas and one table make 1000, which still passes; 1000 and one make 1001, which is
  // refused. The repeated name shows that entries are counted, not distinct names.
  const std::vector<std::string> s999(999, "s");
  const std::vector<std::string> s1000(1000, "s");
  const std::vector<std::string> one = {"t"};
  const struct {
    const char* name;
    OptionsView options;
    Family family;
    // An empty database passes for SQLite and is refused for PostgreSQL, so the same value needs a
    // case per family. The bytes C2 85 are one control character in UTF-8, which a check for bytes
    // below 0x20 would miss.
    std::string error;  // empty: passes
  } cases[] = {
      {"sqlite without a database", {"", Format::file, Scope::all, none, none}, Family::sqlite, ""},
      {"postgres without a database", {"", Format::custom, Scope::all, none, none}, Family::postgres,
       "The database `` is not valid."},
      {"control character", {"a\x01", Format::custom, Scope::all, none, none}, Family::postgres,
       "The database `a\x01` is not valid."},
      {"C1 control", {"a\xC2\x85", Format::custom, Scope::all, none, none}, Family::postgres,
       "The database `a\xC2\x85` is not valid."},
      {"format", {"db", Format::custom, Scope::all, none, none}, Family::mysql,
       "This format is not available for this database."},
      {"table starting with a dash", {"db", Format::plain, Scope::all, none, dash}, Family::postgres,
       "The table `-x` is not valid."},
      {"inner blanks", {"db", Format::plain, Scope::all, none, blanks}, Family::postgres, ""},
      {"999 and 1", {"db", Format::plain, Scope::all, s999, one}, Family::postgres, ""},
      {"1000 and 1", {"db", Format::plain, Scope::all, s1000, one}, Family::postgres,
       "Choose at most 1000 schemas and tables."},
      {"two collections", {"db", Format::archive, Scope::all, none, two}, Family::mongodb,
       "mongodump backs up one collection or the whole database."},
      {"mongo scope", {"db", Format::archive, Scope::schema_only, none, none}, Family::mongodb,
       "MongoDB backups always hold indexes and documents together."},
  };
  for (const auto& c : cases) {
    auto s = check_backup_options(c.options, c.family);
    // A passing status has no error to read, so it is mapped to the empty string that marks a pass
    // in the table.
    EXPECT_EQ(s ? std::string() : s.error().message, c.error) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().kind, ErrorKind::invalid_input) << c.name;
    }
  }
  // 512 characters is the longest name accepted, and 513 is the first length refused.
  EXPECT_FALSE(check_tool_name(std::string(513, 'a'), "The table"));
  EXPECT_TRUE(check_tool_name(std::string(512, 'a'), "The table"));
}

TEST_F(BackupFiles, FormatsByTheirFirstBytes) {
  // The marker fills bytes 257 to 261, so 262 bytes is the shortest text that can hold it. The
  // 261-byte one ends after "usta" and must come out as plain.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  std::string short_tar(261, '\0');
  short_tar.replace(257, 4, "usta");
  std::string tar_262(262, '\0');
  tar_262.replace(257, 5, "ustar");
  // Strings with a zero byte inside are given a length, or they would end at it. The SQLite header
  // is 15 characters and that zero byte: with "rest" it makes 20 bytes and is recognised, while
  // the 15 characters alone are plain.
  const struct {
    std::string bytes;
    Format format;
    bool gzip;
  } cases[] = {
      {"PGDMP\x01\x0e", Format::custom, false},
      {std::string("SQLite format 3\0rest", 20), Format::file, false},
      {std::string("SQLite format 3", 15), Format::plain, false},
      {"\x6D\xE2\x99\x81", Format::archive, false},
      {"\x1F\x8B\x08\x00anything", Format::archive, true},
      {tar, Format::tar, false},
      {tar_262, Format::tar, false},
      {short_tar, Format::plain, false},
      {"-- PostgreSQL database dump\n", Format::plain, false},
      {"x", Format::plain, false},
      {"", Format::plain, false},
  };
  // The name takes the number before it is raised, so a failure on file f0 is reported as 1.
  int i = 0;
  for (const auto& c : cases) {
    auto got = detect_backup_format(file("f" + std::to_string(i++), c.bytes));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->first, c.format) << i;
    EXPECT_EQ(got->second, c.gzip) << i;
  }
  // The same folder is looked at twice, and only toc.dat is added in between. Its content is just
  // "x", so being there is what counts.
  fs::create_directory(dir + "/dump");
  EXPECT_EQ(detect_backup_format(dir + "/dump").error().message,
            "This folder is not a pg_dump directory backup (it has no toc.dat).");
  file("dump/toc.dat", "x");
  EXPECT_EQ(detect_backup_format(dir + "/dump")->first, Format::directory);
  EXPECT_EQ(detect_backup_format(dir + "/missing").error().kind, ErrorKind::storage);
}

TEST_F(BackupFiles, PartialOutputIsPutInPlace) {
  // A path ending in a slash has no last part to build a file name from.
  EXPECT_EQ(partial_output_path(dir + "/").error().message, "Choose a file name for the backup.");
  const std::string target = dir + "/main.db";
  const std::string partial = *partial_output_path(target);
  // The partial file sits beside its target, so both are on the same file system unless the target
  // is itself a mount point.
  EXPECT_EQ(fs::path(partial).parent_path(), fs::path(dir));
  EXPECT_TRUE(fs::path(partial).filename().string().starts_with(".main.db."));
  EXPECT_TRUE(partial.ends_with(".partial"));

  // A file replaces a file, and an empty folder; a folder with entries stays.
  file("main.db", "old");
  // The same partial path serves three placements, so it is written again before each one.
  std::ofstream(partial) << "new";
  ASSERT_TRUE(place_backup_output(partial, target));
  EXPECT_EQ(output_size(target), 3u);
  const std::string folder = dir + "/empty";
  fs::create_directory(folder);
  std::ofstream(partial) << "new";
  ASSERT_TRUE(place_backup_output(partial, folder));
  EXPECT_TRUE(fs::is_regular_file(folder));
  const std::string full = dir + "/full";
  fs::create_directory(full);
  file("full/a", "12");
  file("full/b", "345");
  fs::create_directory(full + "/sub");
  file("full/sub/c", "not counted");
  // Only the files directly in the folder count: 2 + 3 = 5 bytes, without the 11 in sub/c.
  EXPECT_EQ(output_size(full), 5u);
  std::ofstream(partial) << "new";
  auto refused = place_backup_output(partial, full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::storage);
  // Only the start is compared, because the reason after the colon is not fixed by this test.
  EXPECT_TRUE(refused.error().message.starts_with(full + " is a folder that is not empty: ")) << refused.error().message;
  remove_path(partial);
  // The folder still holds files and a subfolder, so remove_path has to take away a whole tree as
  // well as a single file.
  remove_path(full);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(full));
  EXPECT_EQ(output_size(dir + "/missing"), 0u);
}

// A shared dump folder's copy: holes stay holes, the room it takes on disk
// is checked before a byte is written, and the job's cancel is looked at
// between chunks, so a cancelled copy stops where it was.
TEST_F(BackupFiles, ACopyKeepsHolesFitsItsRoomAndStopsAtACancel) {
  const std::string dump = dir + "/dump";
  fs::create_directory(dump);
  file("dump/toc.dat", "PGDMP toc");
  {
    // Writes 64 KiB, jumps to four bytes before 1 GiB and writes "tail". The file is then exactly
    // 1 GiB long but takes up little disk where the file system supports holes.
    std::ofstream sparse(dump + "/9999.dat", std::ios::binary);
    sparse << std::string(64 * 1024, 'x');
    sparse.seekp((1ll << 30) - 4);
    sparse << "tail";
  }
  {
    // 8 MiB of real data gives the copy enough work to be stopped partway.
    std::ofstream dense(dump + "/3337.dat", std::ios::binary);
    dense << std::string(8 << 20, 'd');
  }
  const auto blocks = [](const std::string& p) {
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A path that
    // cannot be read counts as 0.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  };
  auto folder = open_dump_folder(dump);
  ASSERT_TRUE(folder) << folder.error().message;
  // 1 GiB for the sparse file, 8 MiB for the dense one and 9 bytes for "PGDMP toc".
  EXPECT_EQ(folder->bytes, (1ull << 30) + (8 << 20) + 9);
  // The room on disk is the 8 MiB, the 64 KiB and a few blocks, far below the length checked
  // above.
  EXPECT_LT(folder->disk_bytes, 10u << 20);

  const std::string whole = dir + "/whole";
  fs::create_directory(whole);
  ASSERT_TRUE(copy_dump_folder(*folder, whole));
  EXPECT_EQ(fs::file_size(whole + "/9999.dat"), 1ull << 30);
  // The extra 1 MiB allows for blocks being laid out differently; a hole written out as zeros
  // would add nearly 1 GiB.
  EXPECT_LE(blocks(whole + "/9999.dat"), blocks(dump + "/9999.dat") + (1u << 20));
  std::ifstream tail(whole + "/9999.dat", std::ios::binary);
  // Reading at the old offset shows that the data after the hole was not moved forward.
  tail.seekg((1ll << 30) - 4);
  std::string last(4, '\0');
  tail.read(last.data(), 4);
  EXPECT_EQ(last, "tail");

  const std::string stopped = dir + "/stopped";
  fs::create_directory(stopped);
  // The callback agrees three times and refuses at the fourth look. A count of exactly 4 at the
  // end shows that it is not asked again after refusing.
  int looks = 0;
  const auto cancelled = copy_dump_folder(*folder, stopped, [&]() -> Status {
    if (++looks > 3) return Error::cancelled("The transfer was cancelled.");
    return ok();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(looks, 4);
  std::uint64_t written = 0;
  // Three looks were passed, so the limit leaves room for about 1 MiB written after each.
  for (const auto& e : fs::directory_iterator(stopped)) written += blocks(e.path().string());
  EXPECT_LE(written, 3u << 20) << "the copy went on after the cancel";

  // A file system with less room than the dump takes is refused before any write.
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system to copy into needs root";
  // GTEST_SKIP returns from the test, so a check that should also run without root belongs above
  // this point.
  const std::string small = dir + "/small";
  fs::create_directory(small);
  // The dump needs over 8 MiB on disk and this file system holds 2 MiB, so the copy cannot fit.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0);
  const auto refused = copy_dump_folder(*folder, small);
  // Looked at before the unmount, since afterwards the path shows the folder underneath. The
  // assertions wait until after it, because a failed ASSERT returns at once and would leave the
  // mount behind for TearDown.
  const bool empty = fs::is_empty(small);
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::storage);
  // The message names the folder that contains the target, not the target itself.
  EXPECT_EQ(refused.error().message,
            "The backup folder takes " + size_text(folder->disk_bytes) + " on disk; " + dir +
                " has 2.0 MiB free. Make room there, or restore from a folder only you can "
                "write, which is read in place. Nothing was restored.");
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace zv::core::backup
