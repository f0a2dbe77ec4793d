/*
 * Runs the path checks, the bounded reader, the path walk and the atomic writer against real
 * files, links, FIFOs and folders in a fresh temporary folder, and compares exact error texts,
 * contents, modes and owners. Tests are mostly tables: a loop plants what a row describes, makes
 * the call and checks the row's answer. Tests that plant names under other accounts run only as
 * root; they do the planting themselves and then make the call either directly or inside
 * `as_user`, which hands the answer back as text. State shared between tests is process-wide,
 * namely the write fault hook and the umask, so whoever changes it must put it back.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/other_user.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// 8 MiB, 8388608 bytes. Where the limit is not the point of a test, it is just a cap far above the
// few bytes planted.
constexpr std::uint64_t kLimit = 8 * 1024 * 1024;
// The reader hands the caller's message back unchanged, so tests compare the whole error text with
// this one to know that the limit, and not some other failure, ended a read.
constexpr std::string_view kTooLarge = "too large";

// Gives each test a folder of its own, so fixed names such as "a.sql" cannot collide between tests
// and a left-over temporary can only come from the test that looks for it. mkdtemp makes the
// folder with mode 0700: a test that acts as another user must open it with chmod first, or that
// user cannot even reach the names inside.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp demands that the template end in six X and writes the chosen letters over them in
    // place, so this has to be a writable string of our own. `dir_` takes it only after the call
    // has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "zv-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The fault hook outlives the test that set it. Clearing it here covers a test that a failed
    // ASSERT ends early; otherwise the writes of the tests after it would fail too.
    set_write_fault({});
    std::error_code ec;
    // The overload with an error code does not throw, so a clean-up that fails does not fail the
    // test. Links are removed as links: what they point at outside the folder stays.
    fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The stream is a temporary, closed at the semicolon, so the bytes are in the file before the
  // next statement looks. An existing file is emptied and rewritten in place, which keeps its
  // owner and mode, and a link at `p` is followed.
  static void put(const std::string& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Reads in binary, so "\r\n" comes back as written. A file that cannot be opened gives an empty
  // string: comparing with non-empty text therefore also proves that the file is there, while
  // comparing with "" does not.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the folder other than `keep` (left-over temporaries).
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    std::vector<std::string> out;
    // The iterator leaves out "." and ".." but lists other names with a leading dot, which the
    // writer's temporaries have. It does not descend, so a temporary in a subfolder needs a check
    // of its own.
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
    }
    return out;
  }
  // Follows links, so for a link this is the mode of its target. The mask keeps the set-ID and
  // sticky bits along with the permissions and drops the file type. When stat fails the test is
  // marked failed and the answer is 0, as `st` starts zeroed.
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Without a trailing slash, since `path` puts the one slash between this and the name.
  std::string dir_;
};

// Needs no fixture: the check looks at the text alone, and none of these paths has to exist. The
// row with a NUL is built with an explicit length, because a string made from a plain literal
// would end at the NUL and the row would test a harmless shorter path.
TEST(DialogPath, OnlyAbsolutePosixPathsWithoutControlCharactersPass) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/home/u/a.sql", true},
      {"/", true},
      {"/tmp/name with spaces é.sql", true},
      {"", false},
      {"a.sql", false},
      {"./a.sql", false},
      {"~/a.sql", false},
      {"C:\\a.sql", false},
      {std::string("/tmp/a.sql\0/etc/passwd", 21), false},
      {"/tmp/a\nb.sql", false},
      {"/tmp/a\x7f.sql", false},
  };
  for (const auto& c : cases) {
    auto r = check_dialog_path(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(r.error().message, kChooseFileMessage);
    }
  }
}

// The order of the checks shows in the answers. Control characters are looked for before trimming,
// so a "\n" at the end is refused although trimming would have removed it. Text that fails as text
// gets the fixed message, while a path that is well formed but is not a folder gets a message that
// names it.
TEST_F(FileIoTest, ChosenFolderCheck) {
  fs::create_directory(path("dir"));
  put(path("file.txt"), "x");
  fs::create_directory_symlink(path("dir"), path("link"));
  const std::string dir = path("dir");
  const std::string choose(kChooseFolderMessage);
  auto not_folder = [](const std::string& p) { return p + " is not a folder."; };
  // Edges in the table: "/" and 4096 letters make 4097 bytes, one over the limit. An accepted path
  // keeps its trailing slash. The last row matters because a trailing slash makes the system
  // resolve a link even in a call that does not follow links, so the check must deal with the
  // slash before it reads the entry.
  const struct {
    std::string text;
    std::string answer;  // the folder, or the refusal's message
    bool ok;
  } cases[] = {
      {dir, dir, true},
      {"  " + dir + "\u3000", dir, true},  // Unicode blanks trimmed
      {dir + "/", dir + "/", true},
      {"", choose, false},
      {"   ", choose, false},
      {"relative/dir", choose, false},
      {"~/dir", choose, false},
      {"/", choose, false},
      {"//", choose, false},
      {dir + "\n", choose, false},        // a control character at an end
      {dir + "\xc2\x85", choose, false},  // U+0085 is a control character too
      {"/" + std::string(kMaxChosenFolderBytes, 'a'), choose, false},
      {path("file.txt"), not_folder(path("file.txt")), false},
      {path("missing"), not_folder(path("missing")), false},
      {path("link"), not_folder(path("link")), false},
      {path("link") + "/", not_folder(path("link") + "/"), false},
  };
  for (const auto& c : cases) {
    auto r = check_chosen_folder(c.text);
    // Must be an ASSERT: the branches below read the value or the error according to `r`, and the
    // table is only meaningful when `r` agrees with the row.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.answer);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << c.text;
      EXPECT_EQ(r.error().message, c.answer) << c.text;
    }
  }
}

// Each forbidden range is probed from both sides: U+D7FF passes and the surrogate after it fails,
// U+10FFFF passes and the value after it fails. Some literals are split in two because a \x escape
// swallows every hex digit that follows: "\xBFbom" would take the b into the number.
TEST(Utf8, StrictDecoding) {
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},  // é
      {"\xEF\xBB\xBF"
       "bom",
       true},                       // byte-order mark
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xE2\x82", false},  // cut tail
      {"\xC3", false},
      {"\x80", false},  // lone continuation
      {"\xC3\x28", false},
      {"\xFF\xFE"
       "a\0",
       false},  // UTF-16 byte-order mark
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

// Checks both sides of the limit: 8388608 bytes are read whole and 8388609 are refused. The
// comparison is "over the limit", not "at or over".
TEST_F(FileIoTest, SizeLimitComesFromTheOpenFile) {
  for (std::uint64_t size : {kLimit, kLimit + 1}) {
    std::string p = path("sparse.sql");
    put(p, "");
    // Growing an empty file with truncate sets its size without writing data, so the test stays
    // cheap. The `put` before it cuts the file back to nothing in the second round.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    auto r = read_bounded_file(p, kLimit, kTooLarge);
    if (size == kLimit) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->size(), kLimit);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(r.error().message, kTooLarge);
    }
  }
}

TEST_F(FileIoTest, EmptyAndSmallFilesReadWhole) {
  put(path("e.sql"), "");
  put(path("s.sql"), "select 1;\r\n");
  EXPECT_EQ(*read_bounded_file(path("e.sql"), kLimit, kTooLarge), "");
  EXPECT_EQ(*read_bounded_file(path("s.sql"), kLimit, kTooLarge), "select 1;\r\n");
  // The text is 9 characters plus "\r\n", 11 bytes: a limit of 11 passes and 10 fails. Getting the
  // same bytes back also shows that line ends are not translated.
  EXPECT_EQ(*read_bounded_file(path("s.sql"), 11, kTooLarge), "select 1;\r\n");
  EXPECT_EQ(read_bounded_file(path("s.sql"), 10, kTooLarge).error().message, kTooLarge);
}

TEST_F(FileIoTest, BytesBeyondTheReportedSizeStillCountAgainstTheLimit) {
  // /proc files are regular files that report size 0 and then deliver more,
  // as a file that grows after the size was read.
  auto whole = read_bounded_file("/proc/self/status", kLimit, kTooLarge);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  // Needed for the second half: only a file that delivers more than 16 bytes can run over a limit
  // of 16.
  ASSERT_GT(whole->size(), 16u);
  EXPECT_THAT(*whole, HasSubstr("Umask:"));
  auto cut = read_bounded_file("/proc/self/status", 16, kTooLarge);
  // The reported size of 0 passes the check on the metadata, so this refusal has to come from
  // counting the bytes as they arrive: the 17th byte is the one that is too many.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(cut.error().message, kTooLarge);
}

TEST_F(FileIoTest, NonRegularFilesAreRefusedWithoutWaiting) {
  std::string fifo = path("pipe");
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever. A reader
  // that lost its check would hang here rather than fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // What the user named is the wrong kind of file: their input, not a disk fault.
  const struct {
    std::string path;
    std::string_view what;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {fifo, "", ErrorKind::invalid_input, "Cannot read " + fifo + ": Not a regular file"},
      {"/dev/zero", "", ErrorKind::invalid_input, "Cannot read /dev/zero: Not a regular file"},
      {"/dev/null", "the CA file", ErrorKind::invalid_input,
       "Cannot read the CA file /dev/null: Not a regular file"},
      {dir_, "", ErrorKind::invalid_input, "Cannot read " + dir_ + ": Is a directory"},
      {std::string("/etc/hostname\0x", 15), "", ErrorKind::invalid_input,
       "Cannot read /etc/hostname: The path holds a NUL character"},
      {path("missing"), "", ErrorKind::storage,
       "Cannot read " + path("missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_bounded_file(c.path, kLimit, kTooLarge, c.what);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().message, c.text);
  }
  // What opens is a regular file whose descriptor blocks again, for streaming.
  put(path("s.sql"), "select 1;");
  auto opened = open_user_file(path("s.sql"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // The open must not wait on a FIFO, but the caller streams from the descriptor and expects reads
  // to block, so the flag must not be left set on what is handed out.
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(opened->info.st_size, 9);
}

TEST_F(FileIoTest, ReplacesTheWholeFileAndKeepsItsMode) {
  std::string p = path("a.sql");
  // 26 bytes replaced by 3, then by none: text written over the old file in place without cutting
  // it would leave a tail of the old content behind.
  put(p, "old content that is longer");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(p, "new").has_value());
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(mode_of(p), 0640u);
  ASSERT_TRUE(write_file_atomic(p, "").has_value());
  EXPECT_EQ(slurp(p), "");
  EXPECT_THAT(others({"a.sql"}), ::testing::IsEmpty());
}

TEST_F(FileIoTest, NewFilesTakeTheAskedModeOrTheUmask) {
  // The umask belongs to the whole process and decides the first case: 0666 less 022 is 0644. It
  // is fixed here so that the result does not depend on the shell that started the tests, and is
  // restored right after the two creates.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(path("plain.sql"), "x").has_value());
  ASSERT_TRUE(write_file_atomic(path("private.json"), "x", WriteOptions{0600}).has_value());
  ::umask(old);
  EXPECT_EQ(mode_of(path("plain.sql")), 0644u);
  EXPECT_EQ(mode_of(path("private.json")), 0600u);
  // An existing file keeps its mode even when a new-file mode is asked for.
  ASSERT_EQ(::chmod(path("plain.sql").c_str(), 0664), 0);
  // The file is this account's own, so the asked 0600 is ignored. Over another account's file the
  // same option has a different effect, which `APrivateSaveOverAnotherAccountsFileIsTheUsersOwn`
  // covers.
  ASSERT_TRUE(write_file_atomic(path("plain.sql"), "y", WriteOptions{0600}).has_value());
  EXPECT_EQ(mode_of(path("plain.sql")), 0664u);
}

// Fails a save at two points, before the first byte and after three bytes have reached the
// temporary, and expects the same end each time: the old content in place and nothing beside it.
TEST_F(FileIoTest, AWriteFaultLeavesTheOldFileAndNoTemporary) {
  std::string p = path("a.sql");
  put(p, "precious");
  for (std::uint64_t fail_at : {0u, 3u}) {
    // The hook gets the count of bytes written so far, before each write. With `fail_at` 0 the
    // very first write fails, as 0 >= 0.
    set_write_fault([fail_at](std::uint64_t written) { return written >= fail_at ? ENOSPC : 0; });
    AtomicFileWriter::create(p).value();  // dropped without commit: removes its temporary
    auto w = AtomicFileWriter::create(p);
    ASSERT_TRUE(w.has_value());
    // In the second round the hook is lifted so that "rep" really goes to the temporary, then set
    // to fail at once, so "lacement" breaks off a file that is half written. The lambda is called
    // on the spot and gives the status of that second write.
    auto s = fail_at == 0 ? w->write("replacement") : [&] {
      set_write_fault({});
      EXPECT_TRUE(w->write("rep").has_value());
      set_write_fault([](std::uint64_t) { return ENOSPC; });
      return w->write("lacement");
    }();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::storage);
    EXPECT_EQ(s.error().message, "Cannot write " + p + ": No space left on device");
    // The failed write has already discarded the writer. A commit that still went through would
    // put an empty or cut file over the good one.
    EXPECT_FALSE(w->commit().has_value());
    EXPECT_EQ(slurp(p), "precious");
    EXPECT_THAT(others({"a.sql"}), ::testing::IsEmpty());
  }
  // The same through the one-call form, where the caller never sees the writer, so the clean-up
  // has to happen inside. A different errno shows that the text follows the error and is not
  // fixed.
  set_write_fault([](std::uint64_t) { return EIO; });
  auto s = write_file_atomic(p, "x");
  EXPECT_EQ(s.error().message, "Cannot write " + p + ": Input/output error");
  EXPECT_EQ(slurp(p), "precious");
  EXPECT_THAT(others({"a.sql"}), ::testing::IsEmpty());
}

// Replacing by rename acts on the name itself, so a save that did not resolve the links first
// would put a plain file where the link was and leave the real file with its old text.
TEST_F(FileIoTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  fs::create_directory(path("real"));
  std::string real = path("real/a.sql");
  put(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // A relative link, then a link to that link.
  ASSERT_EQ(::symlink("real/a.sql", path("link.sql").c_str()), 0);
  // This link holds an absolute path and the one it leads to a relative one, so the walk has to
  // read "real/a.sql" from the folder of link.sql: link2.sql, link.sql, real/a.sql.
  ASSERT_EQ(::symlink(path("link.sql").c_str(), path("link2.sql").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(path("link2.sql"), "through links").has_value());
  EXPECT_TRUE(fs::is_symlink(path("link.sql")));
  EXPECT_TRUE(fs::is_symlink(path("link2.sql")));
  EXPECT_EQ(slurp(real), "through links");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_THAT(others({"real", "link.sql", "link2.sql"}), ::testing::IsEmpty());
  // A dangling link creates the file it names.
  ASSERT_EQ(::symlink("real/new.sql", path("dangling.sql").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(path("dangling.sql"), "made").has_value());
  EXPECT_TRUE(fs::is_symlink(path("dangling.sql")));
  EXPECT_EQ(slurp(path("real/new.sql")), "made");
}

// A link another user planted in a sticky folder where others may create
// names (as /tmp, or a team's 3770 folder) is not followed: the save would
// replace whatever it points at.
TEST_F(FileIoTest, AnotherUsersLinkInAStickySharedFolderIsRefused) {
  // Giving files to other accounts takes root, so the test is skipped, not failed, for an ordinary
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kTeamGid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask and chmod's is not, so the folder starts closed and gets its
  // exact bits, sticky and set-group-ID included, in the last step.
  const auto folder = [&](const char* name, unsigned mode, gid_t gid) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
    ASSERT_EQ(::chown(path(name).c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  };
  folder("shared", 01777, 0);
  folder("open", 0777, 0);
  folder("team", 01770, kTeamGid);
  folder("team-setgid", 03770, kTeamGid);
  folder("home", 0755, kUserGid);
  ASSERT_EQ(::chown(path("home").c_str(), kUserUid, kUserGid), 0);
  const auto link = [&](const std::string& at, const std::string& to, uid_t owner) {
    ASSERT_EQ(::symlink(to.c_str(), path(at).c_str()), 0);
    // lchown changes the link itself, where chown would go through it and give away the victim.
    // The group given to the link has no part in the rule, which asks only who owns it.
    ASSERT_EQ(::lchown(path(at).c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
  };
  // Names two paths: the one the caller saved to and the link that was refused. They differ when a
  // link of the user's own leads on to somebody else's.
  const auto refusal = [&](const std::string& name, const std::string& link_name) {
    return "Cannot write " + path(name) + ": " + path(link_name) +
           " is a link owned by another user; choose another name.";
  };
  // "Another user" is seen from whoever saves, hence two columns: the user's own link is followed
  // for the user and refused for root, while root's links are followed for both. Nobody's link
  // passes only in the folder without the sticky bit. The last row starts in a folder that is not
  // sticky and is refused at the second link, so looking at the first link alone would not do.
  const struct {
    const char* road;
    std::string name;    // the path saved to, below the test folder
    std::string victim;  // the file the links end at, below home/
    std::function<void(const std::string& victim)> plant;
    bool refused_for_root;
    bool refused_for_user;
    std::string refused_link;  // the link the refusal names
  } cases[] = {
      {"nobody's link in a sticky world-writable folder", "shared/a.sql", "a",
       [&](const std::string& v) { link("shared/a.sql", v, kNobodyUid); }, true, true,
       "shared/a.sql"},
      {"nobody's dangling link there: no file is made behind it", "shared/b.sql", "b-new",
       [&](const std::string& v) { link("shared/b.sql", v, kNobodyUid); }, true, true,
       "shared/b.sql"},
      {"the user's own link there", "shared/c.sql", "c",
       [&](const std::string& v) { link("shared/c.sql", v, kUserUid); }, true, false,
       "shared/c.sql"},
      {"root's link there", "shared/d.sql", "d",
       [&](const std::string& v) { link("shared/d.sql", v, 0); }, false, false, ""},
      {"nobody's link in a world-writable folder that is not sticky", "open/e.sql", "e",
       [&](const std::string& v) { link("open/e.sql", v, kNobodyUid); }, false, false, ""},
      {"nobody's link in a sticky folder only a group may write", "team/f.sql", "f",
       [&](const std::string& v) { link("team/f.sql", v, kNobodyUid); }, true, true, "team/f.sql"},
      {"nobody's link in a 3770 folder of a group", "team-setgid/h.sql", "h",
       [&](const std::string& v) { link("team-setgid/h.sql", v, kNobodyUid); }, true, true,
       "team-setgid/h.sql"},
      {"the user's own link in the group's sticky folder", "team/i.sql", "i",
       [&](const std::string& v) { link("team/i.sql", v, kUserUid); }, true, false, "team/i.sql"},
      {"root's link in the 3770 folder", "team-setgid/j.sql", "j",
       [&](const std::string& v) { link("team-setgid/j.sql", v, 0); }, false, false, ""},
      {"the user's link leading to nobody's in the sticky folder", "home/g.sql", "g",
       [&](const std::string& v) {
         link("shared/g-hop.sql", v, kNobodyUid);
         link("home/g.sql", path("shared/g-hop.sql"), kUserUid);
       },
       true, true, "shared/g-hop.sql"},
  };
  // Both rounds use the same names, so each case first removes what an earlier one left. Removing
  // a link leaves its target alone, which is why the victim is removed separately.
  for (const bool as_root : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.road) + (as_root ? ", saved by root" : ", saved by the user"));
      const std::string victim = path("home/" + c.victim);
      std::error_code ec;
      fs::remove(path(c.name), ec);
      if (c.name == "home/g.sql") fs::remove(path("shared/g-hop.sql"), ec);
      fs::remove(victim, ec);
      // A victim ending in "-new" is not planted, so the link dangles: a save that followed it
      // would create a file in the user's home.
      if (!c.victim.ends_with("-new")) {
        put(victim, "precious");
        ASSERT_EQ(::chown(victim.c_str(), kUserUid, kUserGid), 0);
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      }
      c.plant(victim);
      // Turns the result into text, so that a save made directly and one made through `as_user`
      // are compared in the same way.
      const auto save = [&] {
        const Status s = write_file_atomic(path(c.name), "replaced");
        return s ? std::string("saved") : s.error().message;
      };
      const std::string answer = as_root ? save() : zv::testing::as_user(save);
      const bool refused = as_root ? c.refused_for_root : c.refused_for_user;
      if (refused) {
        EXPECT_EQ(answer, refusal(c.name, c.refused_link));
        if (c.victim.ends_with("-new")) {
          EXPECT_FALSE(fs::exists(victim));
        } else {
          EXPECT_EQ(slurp(victim), "precious");
        }
        // The refusal must not replace the link either: a rename over it would have turned it into
        // a plain file.
        EXPECT_TRUE(fs::is_symlink(path(c.name)));
      } else {
        EXPECT_EQ(answer, "saved");
        EXPECT_EQ(slurp(victim), "replaced");
        EXPECT_TRUE(fs::is_symlink(path(c.name)));
      }
      // A save that follows the link makes its temporary beside the real target, in home, not
      // beside the link. So this is where one would be left behind.
      for (const auto& e : fs::directory_iterator(path("home"))) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
      }
    }
  }
}

// A file read on the user's behalf and sent on is reached through the links
// at its name as a save reaches it; another user's link on the way may lend
// only what its owner could read themselves, never a file of the user's.
TEST_F(FileIoTest, AnotherUsersLinkCannotLendTheUserTheirOwnFileToSend) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  // A third account, neither the reader nor the owner of the links. Its files show that the rule
  // also covers files that are not the reader's own.
  constexpr uid_t kStrangerUid = 4444;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const auto folder = [&](const char* name, unsigned mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
    ASSERT_EQ(::chown(path(name).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  };
  folder("shared", 01777, 0, 0);
  folder("theirs", 0755, kNobodyUid, kNobodyGid);
  folder("closed", 0750, kStrangerUid, 0);
  const auto file = [&](const std::string& at, uid_t uid, gid_t gid, unsigned mode) {
    // Each file holds its own path as its content, so the bytes read tell which file the walk
    // really reached.
    put(path(at), at);
    ASSERT_EQ(::chown(path(at).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path(at).c_str(), mode), 0);
  };
  const auto link = [&](const std::string& at, const std::string& to, uid_t owner) {
    ASSERT_EQ(::symlink(path(to).c_str(), path(at).c_str()), 0);
    ASSERT_EQ(::lchown(path(at).c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
  };
  const std::string advice(kRestoreCopyAdvice);
  for (const bool as_root : {true, false}) {
    const uid_t me = as_root ? 0 : kUserUid;
    const gid_t my_group = as_root ? 0 : kUserGid;
    const std::string home = as_root ? "home-root" : "home-user";
    // A home for each round, with its own name, because mkdir fails on a folder that is already
    // there.
    folder(home.c_str(), 0700, me, my_group);
    // The reader may enter it through its group; nobody may not.
    ASSERT_EQ(::chown(path("closed").c_str(), kStrangerUid, my_group), 0);
    ASSERT_EQ(::chmod(path("closed").c_str(), 0750), 0);
    const struct {
      const char* road;
      std::string name;  // the path opened, below the test folder
      std::function<void(const std::string& at)> plant;
      std::string read;  // the file whose bytes are read; empty: refused
    } cases[] = {
        {"the user's own file", home + "/a", [&](auto& at) { file(at, me, my_group, 0600); },
         home + "/a"},
        {"the user's own link to it", "shared/b",
         [&](auto& at) {
           file(home + "/b", me, my_group, 0600);
           link(at, home + "/b", me);
         },
         home + "/b"},
        {"root's link to it", "shared/c",
         [&](auto& at) {
           file(home + "/c", me, my_group, 0600);
           link(at, home + "/c", 0);
         },
         home + "/c"},
        {"nobody's link to the user's file", "shared/d",
         [&](auto& at) {
           file(home + "/d", me, my_group, 0600);
           link(at, home + "/d", kNobodyUid);
         },
         ""},
        {"nobody's link to their own file, which they can read", "shared/e",
         [&](auto& at) {
           file("theirs/e", kNobodyUid, kNobodyGid, 0644);
           link(at, "theirs/e", kNobodyUid);
         },
         "theirs/e"},
        {"nobody's file itself", "theirs/f",
         [&](auto& at) { file(at, kNobodyUid, kNobodyGid, 0644); }, "theirs/f"},
        {"nobody's link to a third user's file they cannot read", "shared/g",
         [&](auto& at) {
           // The file is not the reader's, so ownership does not decide here. Mode 0640 lets the
           // reader in through the group and gives nobody nothing, and that alone makes the link a
           // borrowing one.
           file("theirs/g", kStrangerUid, my_group, 0640);
           link(at, "theirs/g", kNobodyUid);
         },
         ""},
        {"nobody's link to a readable file in a folder they cannot enter", "shared/h",
         [&](auto& at) {
           // The file's mode, 0644, would let anyone read it, but the folder above is 0750 and
           // nobody cannot pass it. Judging the file's mode without the folders on the way would
           // let this one through.
           file("closed/h", kStrangerUid, kStrangerUid, 0644);
           link(at, "closed/h", kNobodyUid);
         },
         ""},
        {"nobody's folder link in the middle, to the user's folder", "theirs/mid/j",
         [&](auto&) {
           // The link stands in the middle of the path and the last name is a plain file. A check
           // made only on the last name would see nothing wrong.
           file(home + "/j", me, my_group, 0600);
           link("theirs/mid", home, kNobodyUid);
         },
         ""},
        {"nobody's folder link in the middle, to their own folder", "shared/mid/k",
         [&](auto&) {
           file("theirs/k", kNobodyUid, kNobodyGid, 0644);
           link("shared/mid", "theirs", kNobodyUid);
         },
         "theirs/k"},
        {"the user's own folder link in the middle", "shared/mine/l",
         [&](auto&) {
           file(home + "/l", me, my_group, 0600);
           link("shared/mine", home, me);
         },
         home + "/l"},
        {"the user's link to nobody's link to the user's file", "shared/i",
         [&](auto& at) {
           file(home + "/i", me, my_group, 0600);
           // The first link is the reader's own, and the one it leads to is nobody's. Trust in the
           // first must not carry over to the next, so each link is judged by its own owner.
           link("shared/i-hop", home + "/i", kNobodyUid);
           link(at, "shared/i-hop", me);
         },
         ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.road) + (as_root ? ", read by root" : ", read by the user"));
      std::error_code ec;
      for (const char* f : {"shared", "theirs", "closed"}) {
        // Removes the links and files of the case before, the folder links "mid" and "mine"
        // included, as links. The homes are not emptied: each case uses a letter of its own there.
        for (const auto& e : fs::directory_iterator(path(f))) fs::remove(e.path(), ec);
      }
      c.plant(c.name);
      // Opening and reading both happen in here, so that under `as_user` the whole road runs with
      // the user's rights. The path given to `read_user_file` serves its messages; the bytes come
      // from the descriptor already open.
      const auto open = [&] {
        auto opened = open_source_file(path(c.name), kRestoreCopyAdvice);
        if (!opened) return opened.error().message;
        auto bytes = read_user_file(*opened, path(c.name), kLimit, kTooLarge);
        return bytes ? "read " + *bytes : bytes.error().message;
      };
      const std::string answer = as_root ? open() : zv::testing::as_user(open);
      if (c.read.empty()) {
        // The wording is the same for a file of the reader's and for one the link's owner cannot
        // read.
        EXPECT_EQ(answer, path(c.name) + " is another user's link to a file of yours; " + advice);
      } else {
        EXPECT_EQ(answer, "read " + c.read);
      }
    }
  }
}

// A path is shared when any folder the walk passed, not only the last, is
// another user's or open to writing without the sticky bit; what the walk
// holds stays what it judged when a folder above is renamed.
TEST_F(FileIoTest, TheWalkTellsASharedPathAndHoldsWhatItJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting folders as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const auto folder = [&](const std::string& name, unsigned mode, uid_t uid) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
    ASSERT_EQ(::chown(path(name).c_str(), uid, uid == 0 ? 0 : kNobodyGid), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  };
  // The planted trees differ in one folder each, and the folders below it are root's with mode
  // 0700. A path is therefore shared only through something higher up: for "theirs/in/deep/f" that
  // is two folders above the one that holds the file.
  folder("own", 0755, 0);
  folder("own/in", 0700, 0);
  folder("sticky", 01777, 0);
  folder("sticky/in", 0700, 0);
  folder("open", 0777, 0);
  folder("open/in", 0700, 0);
  folder("theirs", 0755, kNobodyUid);
  folder("theirs/in", 0700, 0);
  folder("theirs/in/deep", 0700, 0);
  // Starts in a tree that is not shared and jumps into "open/in". The answer must be shared,
  // because the folders reached through a link count like those named in the path.
  ASSERT_EQ(::symlink(path("open/in").c_str(), path("own/via-open").c_str()), 0);
  const struct {
    std::string name;
    PathEnd end;
    bool shared;
  } cases[] = {
      {"own/in/f", PathEnd::file, false},        {"sticky/in/f", PathEnd::file, false},
      {"open/in/f", PathEnd::file, true},        {"theirs/in/deep/f", PathEnd::file, true},
      {"own/via-open/f", PathEnd::file, true},   {"own/in", PathEnd::folder, false},
      {"theirs/in/deep", PathEnd::folder, true}, {"own/in/new", PathEnd::name, false},
      {"open/in/new", PathEnd::name, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"own/in/f", "sticky/in/f", "open/in/f", "theirs/in/deep/f"}) {
      put(path(f), f);
    }
    auto held = walk_path(path(c.name), c.end);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->shared, c.shared);
    // "new" is never created, so the walk for a name to create ends without an entry, and that
    // still counts as success.
    EXPECT_EQ(held->exists, c.end != PathEnd::name);
    EXPECT_GE(held->parent.get(), 0);
    if (c.end == PathEnd::name) {
      EXPECT_EQ(held->name, "new");
    }
  }
  // The folder above renamed, and a folder of another content put at its
  // name: the held descriptors still read the folder that was walked.
  auto held = walk_path(path("own/in/f"), PathEnd::file);
  ASSERT_TRUE(held);
  auto folder_held = walk_path(path("own/in"), PathEnd::folder);
  ASSERT_TRUE(folder_held);
  // From here on the name "own/in/f" leads to another file, holding "planted". Anything that went
  // back to the path would read that text; "own/in/f" as content proves that the held descriptor
  // was used.
  ASSERT_EQ(::rename(path("own").c_str(), path("moved").c_str()), 0);
  folder("own", 0755, 0);
  folder("own/in", 0755, 0);
  put(path("own/in/f"), "planted");
  // The descriptor moves out of the held path into the `UserFile`, which closes it from then on.
  // The metadata goes with it because the reader checks the size against its limit.
  UserFile file{std::move(held->fd), held->info};
  EXPECT_EQ(*read_user_file(file, "f", kLimit, kTooLarge), "own/in/f");
  // Opens a neighbour by its bare name within the held folder, the way callers are meant to reach
  // names beside a walked path.
  UniqueFd beside(::openat(folder_held->fd.get(), "f", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(beside.get(), 0);
  UserFile by_folder{std::move(beside), {}};
  ::fstat(by_folder.fd.get(), &by_folder.info);
  EXPECT_EQ(*read_user_file(by_folder, "f", kLimit, kTooLarge), "own/in/f");
  // Through /proc the kernel starts at the folder the descriptor holds, now named "moved/in", not
  // at the path it was opened by.
  EXPECT_EQ(slurp(folder_held->fd_path() + "/f"), "own/in/f");
}

// A saved file keeps its set-user-ID, set-group-ID and sticky bits only when
// it keeps its owner and group: else the user's bytes would run as the user
// under a mode another account chose.
TEST_F(FileIoTest, SpecialModeBitsStayOnlyWithTheOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kStrangerGid;
  using zv::testing::kTeamGid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  // Writable for everyone and not sticky, so the user can rename a new file over one that belongs
  // to someone else. Replacing asks for rights on the folder, not on the old file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // An ordinary user cannot give a file away, so over nobody's file the owner is lost and 06755
  // becomes 0755. Losing the group alone is enough: 02755 with a group the user is not in also
  // ends as 0755. Root can restore both, and so keeps 06755.
  const struct {
    const char* road;
    bool by_root;
    uid_t uid;
    gid_t gid;
    unsigned mode;
    uid_t want_uid;
    gid_t want_gid;
    unsigned want_mode;
  } cases[] = {
      {"nobody's set-ID file saved over by the user", false, kNobodyUid, kNobodyGid, 06755,
       kUserUid, kUserGid, 0755},
      {"nobody's sticky file", false, kNobodyUid, kNobodyGid, 01644, kUserUid, kUserGid, 0644},
      {"nobody's plain file keeps its mode", false, kNobodyUid, kNobodyGid, 0664, kUserUid,
       kUserGid, 0664},
      {"the user's file of a group it is in", false, kUserUid, kTeamGid, 02755, kUserUid, kTeamGid,
       02755},
      {"the user's file of a group it is not in", false, kUserUid, kStrangerGid, 02755, kUserUid,
       kUserGid, 0755},
      {"the user's own set-user-ID file", false, kUserUid, kUserGid, 04755, kUserUid, kUserGid,
       04755},
      {"root keeps nobody's file as it was", true, kNobodyUid, kNobodyGid, 06755, kNobodyUid,
       kNobodyGid, 06755},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string p = path("planted-" + std::to_string(n++));
    put(p, "");
    // Ownership first, mode second: changing the owner of a regular file can clear its set-ID
    // bits, and the row would then no longer plant what it says.
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    const auto save = [&] {
      const Status s = write_file_atomic(p, "cell bytes");
      return s ? std::string("saved") : s.error().message;
    };
    ASSERT_EQ(c.by_root ? save() : zv::testing::as_user(save), "saved");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want_uid);
    EXPECT_EQ(st.st_gid, c.want_gid);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(slurp(p), "cell bytes");
  }
}

// A save that asks a private mode for new files makes a file another account
// created first its own, at that mode: the account that planted the name
// does not get to read what is saved. Without that ask, and over the user's
// own file, the old mode and owner stay.
// The folder above a save swapped for a link between the start and the
// commit: the file lands in the folder that was walked, and nothing is
// written where the link leads.
TEST_F(FileIoTest, ASaveCommitsInTheFolderItWalked) {
  ASSERT_EQ(::mkdir(path("own").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("own/in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("home/in").c_str(), 0700), 0);
  put(path("home/in/f"), "precious");
  auto w = AtomicFileWriter::create(path("own/in/f"));
  ASSERT_TRUE(w) << w.error().message;
  // By now the temporary stands in the folder the walk holds; the swap comes after the bytes are
  // written and before they are put in place.
  ASSERT_TRUE(w->write("mine"));
  ASSERT_EQ(::rename(path("own").c_str(), path("moved").c_str()), 0);
  // The path given to `create` now leads through this link to "home/in/f", a file with something
  // to lose. Only a commit that works from the held folder still hits the right place.
  ASSERT_EQ(::symlink(path("home").c_str(), path("own").c_str()), 0);
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(slurp(path("moved/in/f")), "mine");
  EXPECT_EQ(slurp(path("home/in/f")), "precious");
  // A single name in each folder shows that the temporary was renamed away where the save landed,
  // and that none was ever made behind the link.
  for (const char* f : {"moved/in", "home/in"}) {
    for (const auto& e : fs::directory_iterator(path(f))) {
      EXPECT_EQ(e.path().filename(), "f") << e.path();
    }
  }
}

// Another account's file at a name the user saves to: in a sticky folder
// only they may replace it, which the answer says plainly; elsewhere it is
// replaced by a file of the user's, which the writer's notice says. A save
// through another user's folder link in the middle is judged by the folder
// it lands in.
TEST_F(FileIoTest, ASaveSaysWhenTheNameIsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const auto folder = [&](const std::string& name, unsigned mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
    ASSERT_EQ(::chown(path(name).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  };
  folder("sticky", 01777, 0, 0);
  folder("open", 0777, 0, 0);
  folder("home", 0700, kUserUid, kUserGid);
  folder("theirs", 0755, kNobodyUid, kNobodyGid);
  folder("theirs/open", 0777, kNobodyUid, kNobodyGid);
  // Two links, both nobody's and both in the middle of a path, differ only in where they lead.
  // "mid" reaches the user's own home and is refused; "to-open" reaches a folder of nobody's that
  // anyone may write and is followed.
  ASSERT_EQ(::symlink(path("home").c_str(), path("theirs/mid").c_str()), 0);
  ASSERT_EQ(::lchown(path("theirs/mid").c_str(), kNobodyUid, kNobodyGid), 0);
  ASSERT_EQ(::symlink(path("theirs/open").c_str(), path("theirs/to-open").c_str()), 0);
  ASSERT_EQ(::lchown(path("theirs/to-open").c_str(), kNobodyUid, kNobodyGid), 0);
  const auto planted = [&](const std::string& at) {
    put(path(at), "theirs");
    ASSERT_EQ(::chown(path(at).c_str(), kNobodyUid, kNobodyGid), 0);
    ASSERT_EQ(::chmod(path(at).c_str(), 0666), 0);
  };
  const struct {
    const char* road;
    std::string name;
    bool plant;
    std::string answer;  // "saved", or the refusal
    bool notice;
  } cases[] = {
      {"nobody's file in a sticky folder", "sticky/a", true,
       "Cannot write " + path("sticky/a") + ": " + path("sticky/a") +
           " is another user's file, which only they can replace here; choose another name.",
       false},
      {"nobody's file in a folder anyone may write", "open/b", true, "saved", true},
      {"a new name in that folder", "open/c", false, "saved", false},
      {"nobody's folder link in the middle, to the user's folder", "theirs/mid/d", false,
       "Cannot write " + path("theirs/mid/d") +
           ": the path goes through another user's link to a file or folder of yours; choose "
           "another name.",
       false},
      {"nobody's folder link to their own open folder", "theirs/to-open/e", false, "saved", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    if (c.plant) planted(c.name);
    // Everything, the notice included, has to fit in the one text that comes back, so "saved,
    // told" stands for a save that went through with a notice.
    const std::string answer = zv::testing::as_user([&] {
      auto w = AtomicFileWriter::create(path(c.name));
      if (!w) return w.error().message;
      // Asked before the commit: the notice is settled once the writer is created, so a caller can
      // have it before anything is replaced.
      const bool notice = w->notice().has_value();
      if (!w->write("mine") || !w->commit()) return std::string("failed");
      return std::string(notice ? "saved, told" : "saved");
    });
    EXPECT_EQ(answer, c.answer == "saved" && c.notice ? "saved, told" : c.answer);
    if (c.plant) {
      // A refused save leaves the planted text as it was, and an accepted one replaces it even
      // though the file belongs to someone else.
      EXPECT_EQ(slurp(path(c.name)), c.answer == "saved" ? "mine" : "theirs");
    }
  }
  EXPECT_FALSE(fs::exists(path("home/d")));
}

// Whether the option is given decides the outcome only over another account's file. With 0600
// asked, even root does not restore the old owner and mode; without it, root keeps nobody's 0644
// as it was. Over the user's own 0640 file the option changes nothing.
TEST_F(FileIoTest, APrivateSaveOverAnotherAccountsFileIsTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  using zv::testing::kUserGid;
  using zv::testing::kUserUid;
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const struct {
    const char* road;
    bool by_root;
    uid_t uid;
    unsigned mode;
    std::optional<unsigned> new_file_mode;
    uid_t want_uid;
    unsigned want_mode;
  } cases[] = {
      {"the user's private save over nobody's 0666 file", false, kNobodyUid, 0666, 0600, kUserUid,
       0600},
      {"root's private save over nobody's 0666 file", true, kNobodyUid, 0666, 0600, 0, 0600},
      {"a private save over root's 0644 file", false, 0, 0644, 0600, kUserUid, 0600},
      {"a private save over the user's own 0640 file", false, kUserUid, 0640, 0600, kUserUid, 0640},
      {"a plain save over nobody's 0666 file", false, kNobodyUid, 0666, std::nullopt, kUserUid,
       0666},
      {"root's plain save over nobody's 0644 file", true, kNobodyUid, 0644, std::nullopt,
       kNobodyUid, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string p = path("planted-" + std::to_string(n++));
    put(p, "");
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.uid == kUserUid ? kUserGid : kNobodyGid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    const auto save = [&] {
      // An absent mode in the row goes through as absent, which is the same as a call with default
      // options.
      const Status s = write_file_atomic(p, "secret", WriteOptions{c.new_file_mode});
      return s ? std::string("saved") : s.error().message;
    };
    ASSERT_EQ(c.by_root ? save() : zv::testing::as_user(save), "saved");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want_uid);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(slurp(p), "secret");
  }
}

// Each of these must fail before anything is left on the disk, whether the name is taken by
// something else or its folder is missing.
TEST_F(FileIoTest, TargetsThatCannotHoldTheFileAreRefused) {
  std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(path("sub"));
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {path("sub"), "Cannot write " + path("sub") + ": Is a directory"},
      {fifo, "Cannot write " + fifo + ": Not a regular file"},
      {path("missing/a.sql"),
       "Cannot write " + path("missing/a.sql") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = write_file_atomic(c.path, "x");
    ASSERT_FALSE(s.has_value()) << c.path;
    // A FIFO is `storage` here but `invalid_input` when it is read, so a caller that sorts errors
    // by kind sees the two directions differently.
    EXPECT_EQ(s.error().kind, ErrorKind::storage);
    EXPECT_EQ(s.error().message, c.text);
    EXPECT_THAT(s.error().message, Not(HasSubstr(".tmp")));
  }
  EXPECT_THAT(others({"pipe", "sub"}), ::testing::IsEmpty());
  // A save to a folder's path must not end up as a file inside that folder.
  EXPECT_TRUE(fs::is_empty(path("sub")));
}

TEST_F(FileIoTest, A1MbPathIsQuotedAsAnExcerpt) {
  // Paths up to 4096 characters are quoted whole; a longer one is cut there.
  const std::string huge = "/" + std::string(1'000'000, 'p');
  // The slash and 4095 letters make up the 4096 characters that are kept; the ellipsis comes on
  // top of them.
  const std::string cut = "/" + std::string(4095, 'p') + "\u2026";
  const auto read = read_bounded_file(huge, 10, "too large");
  const auto write = write_file_atomic(huge, "x");
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(write.has_value());
  const struct {
    std::string_view what;
    Error error;
    std::string prefix;
  } cases[] = {
      {"read", read.error(), "Cannot read " + cut + ": "},
      {"write", write.error(), "Cannot write " + cut + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, ErrorKind::storage) << c.what;
    EXPECT_THAT(c.error.message, ::testing::StartsWith(c.prefix)) << c.what;
    // Leaves 100 bytes for the system's text after the prefix, so the message cannot carry the
    // rest of the path a second time.
    EXPECT_LT(c.error.message.size(), c.prefix.size() + 100) << c.what;
  }
}

TEST_F(FileIoTest, StreamingWritesAppendInOrder) {
  std::string p = path("out.txt");
  auto w = AtomicFileWriter::create(p);
  ASSERT_TRUE(w.has_value());
  // A thousand small writes through one writer, each of which must continue where the last one
  // ended. The check of both ends of the text below would show a lost start or a cut tail.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->write(std::to_string(i) + "\n").has_value());
  EXPECT_FALSE(fs::exists(p));  // nothing visible before commit
  ASSERT_TRUE(w->commit().has_value());
  std::string text = slurp(p);
  EXPECT_TRUE(text.starts_with("0\n1\n2\n"));
  EXPECT_TRUE(text.ends_with("998\n999\n"));
  EXPECT_THAT(others({"out.txt"}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zv::core
