/*
 * Drives open_duckdb, check_attach and DuckDbAdapter against real files in a throwaway folder, and
 * judges them by error kinds, exact messages and what is left on disk. The usual path is to make a
 * database, close it or hold it open, open it again under another name, mode or set of planted
 * links, then read the rows back through a last read-only open. Closing matters to that order,
 * because a file open for writing refuses a read-only open in the same process; a block's end or
 * assigning an error to the Result does it. Some roads need root, for mounts or for links owned by
 * another user, and are skipped or left out without it.
 */
#include "engines/duckdb/open.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engines/duckdb/adapter.h"
#include "engines/duckdb/errors.h"
#include "engines/duckdb/test_support.h"
#include "testing/other_user.h"
#include "testing/skip.h"

namespace zv::engines::duckdb {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

class DuckDbOpen : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in the buffer it is given, so the pattern is a mutable string and is
  // copied to dir_ only afterwards. A fatal failure here keeps the test body from running without
  // its folder.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zv-duckdb-open-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes symbolic links without following them, so a link in the folder that points
  // back at the folder itself does no harm. Mounts made by a test are gone by now, as its local
  // objects are destroyed before TearDown runs.
  void TearDown() override { fs::remove_all(dir_); }

  // The database text is passed on exactly as given, blanks included, because several tests check
  // that the open does the trimming.
  static core::ConnConfig profile(std::string database, bool read_only = false) {
    core::ConnConfig p;
    p.engine = core::EngineKind::duckdb;
    p.database = std::move(database);
    p.read_only = read_only;
    return p;
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // Gives the first column of the first row as text, so a count of one compares equal to "1". An
  // empty result and a NULL get their own words, which keeps them apart from an empty string in a
  // failed comparison.
  static std::string first_cell(const OpenDatabase& db, const char* sql) {
    const testing::Page page = testing::run(db.connection.get(), sql);
    if (page.rows.empty() || page.rows[0].empty()) return "(no rows)";
    return page.rows[0][0].to_text().value_or("(null)");
  }

  fs::path dir_;
};

// A second program holding the file open for writing until it is destroyed.
class LockHolder {
 public:
  // Starts the helper with its standard input and output on two pipes and blocks until it writes
  // something or goes away. It has to be another process: a second open in this one would share
  // the instance instead of meeting a lock.
  explicit LockHolder(const std::string& path) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child must drop its copy of the write end of its own input. While it held that copy,
      // the parent closing input_ would never reach it as an end of input.
      close(to_child[1]);
      close(from_child[0]);
      execl(ZV_DUCKDB_LOCK_HOLDER, ZV_DUCKDB_LOCK_HOLDER, path.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the test program.
      _exit(127);
    }
    // With the parent's copy of the child's output end closed, a helper that dies without a word
    // makes the read below return 0 rather than block for good.
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    char buf[16] = {};
    // One byte is held back from the read and the buffer starts zeroed, so the text is always
    // terminated. End of input gives 0 and an error gives -1, and both leave ready_ false.
    const ssize_t n = read(from_child[0], buf, sizeof buf - 1);
    close(from_child[0]);
    ready_ = n > 0 && std::string(buf).starts_with("ready");
  }
  ~LockHolder() {
    // Closing the input comes before the wait, since that end of input is the one signal the
    // helper gets from here. waitpid then returns once the process has ended, and its hold on the
    // file with it.
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  // -1 marks what was never obtained, so the destructor neither closes a descriptor nor waits for
  // a child when the pipes or the fork failed.
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
};

TEST_F(DuckDbOpen, MemoryWithBlanksIsPrivateAndWritable) {
  auto a = open_duckdb(profile("  :memory:\t", /*read_only=*/true));
  ASSERT_TRUE(a) << a.error().message;
  auto b = open_duckdb(profile(":memory:"));
  ASSERT_TRUE(b) << b.error().message;
  // Read-only does not apply to a memory database; each one is its own.
  testing::exec(a->connection.get(), "CREATE TABLE only_a(x INT)");
  EXPECT_EQ(first_cell(*a, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'only_a'"),
            "1");
  EXPECT_EQ(first_cell(*b, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'only_a'"),
            "0");
  // Of the databases that are not DuckDB's own, none may have a path: the blanks around :memory:
  // were trimmed and did not turn it into the name of a file.
  EXPECT_EQ(
      first_cell(*a,
                 "SELECT count(*) FROM duckdb_databases() WHERE path IS NOT NULL AND NOT internal"),
      "0");
}

// Asks the running instance for its settings, so it checks what DuckDB took over and not merely
// what was passed to it. The two boolean settings are cast to text to compare as "false".
TEST_F(DuckDbOpen, OptionsOfEveryOpen) {
  auto db = open_duckdb(profile(file("options.db")));
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(first_cell(*db, "SELECT current_setting('custom_user_agent')"), "Zorvantis");
  EXPECT_EQ(first_cell(*db, "SELECT current_setting('threads')"), std::to_string(kWorkerThreads));
  EXPECT_EQ(first_cell(*db, "SELECT current_setting('autoinstall_known_extensions')::VARCHAR"),
            "false");
  EXPECT_EQ(first_cell(*db, "SELECT current_setting('allow_unsigned_extensions')::VARCHAR"),
            "false");
}

// The special name is matched by exact case. In capitals it is a file name without a folder part,
// and the writable open refuses it rather than falling back on the current directory; the last
// check looks there for a file made by mistake.
TEST_F(DuckDbOpen, CapitalMemoryIsAFileName) {
  auto bare = open_duckdb(profile(":MEMORY:"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, ErrorKind::storage);
  EXPECT_EQ(bare.error().message, "The folder of :MEMORY: does not exist.");
  auto read_only = open_duckdb(profile(":MEMORY:", true));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().kind, ErrorKind::storage);
  EXPECT_FALSE(fs::exists(":MEMORY:"));
}

// Testing a connection and making one differ on a file that does not exist: the test reports it
// and leaves the disk alone, while connecting creates it.
TEST_F(DuckDbOpen, TestingAMissingFileLeavesItMissing) {
  DuckDbAdapter adapter;
  core::ConnectionRequest request;
  const std::string missing = file("missing.duckdb");
  request.profile = std::make_shared<core::ConnConfig>(profile(missing));
  auto tested = adapter.test(request);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().kind, core::ErrorKind::storage);
  EXPECT_EQ(tested.error().message, missing + " does not exist.");
  EXPECT_EQ(tested.error().action, "Connecting creates it as a new, empty database.");
  EXPECT_EQ(tested.error().code, "NEW_FILE");
  EXPECT_FALSE(fs::exists(missing));
  {
    // The session is closed inside this block, so the second test below passes because the file is
    // now on disk and not because a session still has it open.
    auto connected = adapter.connect(request);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_TRUE(fs::exists(missing));
    (void)(*connected)->close();
  }
  auto again = adapter.test(request);
  EXPECT_TRUE(again) << again.error().message;
  // The in-memory database has no file to look for.
  request.profile = std::make_shared<core::ConnConfig>(profile(" :memory: "));
  auto memory = adapter.test(request);
  EXPECT_TRUE(memory) << memory.error().message;
}

TEST_F(DuckDbOpen, WritableOpenNeedsTheFolder) {
  const std::string path = (dir_ / "missing" / "new.db").string();
  // The blanks around the path must not show up in the message, which names the trimmed path.
  auto db = open_duckdb(profile(" " + path + " "));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::storage);
  EXPECT_EQ(db.error().message, "The folder of " + path + " does not exist.");
  EXPECT_EQ(db.error().action, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The same kind of open succeeds once the folder is there: a missing file is created, a missing
  // folder is not.
  auto created = open_duckdb(profile(file("new.db")));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(fs::exists(file("new.db")));
}

TEST_F(DuckDbOpen, ReadOnlyFailuresAdviseOnTheFile) {
  auto missing = open_duckdb(profile(file("absent.db"), true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage) << missing.error().message;
  EXPECT_EQ(missing.error().action, std::string(kFileAction));
  EXPECT_FALSE(fs::exists(file("absent.db")));

  {
    // Made and closed here first, because the helper could not take the file for writing while
    // this process still had it.
    auto made = open_duckdb(profile(file("locked.db")));
    ASSERT_TRUE(made) << made.error().message;
    testing::exec(made->connection.get(), "CREATE TABLE t AS SELECT 42 AS x");
  }
  LockHolder holder(file("locked.db"));
  ASSERT_TRUE(holder.ready());
  // Both modes fail alike against another process's hold, with `storage` and advice about the
  // file. A clash of modes inside this process is `invalid_input` with its own wording, as
  // OtherModeOnAnOpenFileIsRefusedClearly checks.
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto locked = open_duckdb(profile(file("locked.db"), read_only));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ErrorKind::storage) << locked.error().message;
    EXPECT_EQ(locked.error().action, std::string(kFileAction));
  }
}

TEST_F(DuckDbOpen, TwoWritersOfOneFileKeepBothRows) {
  const std::string path = file("shared.db");
  {
    auto first = open_duckdb(profile(path));
    ASSERT_TRUE(first) << first.error().message;
    testing::exec(first->connection.get(), "CREATE TABLE t(who VARCHAR)");
    // The leading blank makes the two texts differ while the file stays the same, so sharing must
    // rest on the trimmed path.
    auto second = open_duckdb(profile(" " + path));
    ASSERT_TRUE(second) << second.error().message;
    testing::exec(first->connection.get(), "INSERT INTO t VALUES ('first'); CHECKPOINT");
    // Each writer checkpoints after its own row. Two separate instances would each write their own
    // idea of the file, and the later checkpoint would drop the other's row.
    testing::exec(second->connection.get(), "INSERT INTO t VALUES ('second'); CHECKPOINT");
  }
  // Opened after both writers have closed, so the answer comes from the file and not from an
  // instance still in memory.
  auto reopened = open_duckdb(profile(path, true));
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(first_cell(*reopened, "SELECT string_agg(who, ',' ORDER BY who) FROM t"),
            "first,second");
}

TEST_F(DuckDbOpen, OtherModeOnAnOpenFileIsRefusedClearly) {
  const std::string path = file("modes.db");
  auto writer = open_duckdb(profile(path));
  ASSERT_TRUE(writer) << writer.error().message;
  testing::exec(writer->connection.get(), "CREATE TABLE t AS SELECT 1 AS x");

  auto reader = open_duckdb(profile(path, true));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(reader.error().message,
            "The file is already open for writing in another connection. Close it to open the file "
            "read-only.");
  // The writer goes on as before.
  testing::exec(writer->connection.get(), "INSERT INTO t VALUES (2); CHECKPOINT");
  // 1 from the created table and 2 from the insert give 3: the refused reader has not disturbed
  // the writer.
  EXPECT_EQ(first_cell(*writer, "SELECT sum(x) FROM t"), "3");
  // Assigning an error destroys the OpenDatabase the Result held, which closes the connection,
  // then the database, then gives up the claim. Without it the read-only open that follows would
  // be refused just like the one above.
  writer = core::Error::internal("closed");

  auto read_first = open_duckdb(profile(path, true));
  ASSERT_TRUE(read_first) << read_first.error().message;
  auto write_second = open_duckdb(profile(path));
  ASSERT_FALSE(write_second);
  EXPECT_EQ(write_second.error().message,
            "The file is already open read-only in another connection. Close it to open the file "
            "for writing.");
  EXPECT_EQ(first_cell(*read_first, "SELECT sum(x) FROM t"), "3");
}

// A file is one instance whatever name each connection gives it: a second
// instance of one file loses its writes to the first one's checkpoints.
TEST_F(DuckDbOpen, EveryNameOfOneFileOpensItsOneInstance) {
  // The folder must exist for a path such as sub/../dots.db to be walked. The link made next
  // points at the folder that contains it, so folder-link/in-folder.db and in-folder.db are one
  // file.
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_, dir_ / "folder-link");
  const struct {
    const char* road;
    std::string first;  // the name the file is created under
    std::function<std::string(const std::string&)> second;  // another name of it
  } roads[] = {
      {"dot-dot", file("dots.db"), [&](const std::string&) { return file("sub/../dots.db"); }},
      {"relative", file("relative.db"),
       [](const std::string& f) { return fs::relative(f, fs::current_path()).string(); }},
      {"symbolic link", file("symlinked.db"),
       [&](const std::string& f) {
         fs::create_symlink(f, dir_ / "symlink.db");
         return file("symlink.db");
       }},
      {"linked folder", file("in-folder.db"),
       [&](const std::string&) { return (dir_ / "folder-link" / "in-folder.db").string(); }},
      {"hard link", file("hard.db"),
       [&](const std::string& f) {
         // A hard link can be made only to a file that exists. This is why the second name comes
         // from a function, called once the first open has created the file.
         fs::create_hard_link(f, dir_ / "hard-link.db");
         return file("hard-link.db");
       }},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    {
      auto first = open_duckdb(profile(r.first));
      ASSERT_TRUE(first) << first.error().message;
      testing::exec(first->connection.get(), "CREATE TABLE t(who VARCHAR)");
      testing::exec(first->connection.get(), "INSERT INTO t VALUES ('first')");
      // Opened while the first session is still alive; after a close the two names would merely
      // follow each other and prove nothing about sharing.
      auto second = open_duckdb(profile(r.second(r.first)));
      ASSERT_TRUE(second) << second.error().message;
      testing::exec(second->connection.get(),
                    "INSERT INTO t VALUES ('second'); CREATE TABLE made_second AS SELECT 7 AS x");
      // The second one's view is the first one's: one instance.
      EXPECT_EQ(first_cell(*first, "SELECT sum(x) FROM made_second"), "7");
      testing::exec(first->connection.get(), "CHECKPOINT");
      // Closed the second last: a second instance would checkpoint last.
      first = core::Error::internal("closed");
    }
    auto reopened = open_duckdb(profile(r.first, true));
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(first_cell(*reopened, "SELECT string_agg(who, ',' ORDER BY who) FROM t"),
              "first,second");
    EXPECT_EQ(first_cell(*reopened, "SELECT sum(x) FROM made_second"), "7");
  }
}

// A second mount of a folder, undone with the object.
class BindMount {
 public:
  BindMount(const fs::path& folder, const fs::path& at) : at_(at) {
    // A refused mount is not a failure of the test: the reason is kept in why_ for the skip
    // message. errno is read at once, before another call can change it.
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~BindMount() {
    // MNT_DETACH takes the mount out of the tree even if something below it is still in use, so an
    // early return from a test does not leave it behind for TearDown to run into.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// Two first opens of a file that does not exist yet, at once, under two names
// of its folder: a symbolic link, which the path tells, and a second mount,
// which only the folder's identity tells.
TEST_F(DuckDbOpen, TwoFirstOpensOfANewFileUnderTwoNamesMakeOneInstance) {
  const fs::path files = dir_ / "files";
  fs::create_directory(files);
  fs::create_directory_symlink(files, dir_ / "folder-link");
  fs::create_directory(dir_ / "mount");
  const BindMount bound(files, dir_ / "mount");
  // The bind mount comes last, so the linked folder is tested in full even where mounting is not
  // allowed.
  const struct {
    const char* road;
    fs::path other;
  } roads[] = {{"linked folder", dir_ / "folder-link"}, {"bind mount", dir_ / "mount"}};
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    if (r.other == dir_ / "mount" && !bound.mounted()) {
      ZV_PEER_SKIP() << "the bind mount needs root: " << bound.why();
    }
    // Two racing opens may happen to run one after the other, so the race is tried eight times.
    // Each round has a file name of its own, such as "bind mount-3.db", because only the first
    // open of a missing file creates it.
    for (int round = 0; round < 8; ++round) {
      const std::string name = fmt::format("{}-{}.db", r.road, round);
      const std::string names[] = {(files / name).string(), (r.other / name).string()};
      // Each thread writes its own element and the main thread reads them after the join, so no
      // lock is needed. The error put in first shows up should an opener not store its result.
      core::Result<OpenDatabase> opened[2] = {core::Error::internal("not yet"),
                                              core::Error::internal("not yet")};
      {
        // The vector's end joins both threads, so the block must close before the results are
        // read.
        std::vector<std::jthread> openers;
        for (int i = 0; i < 2; ++i)
          openers.emplace_back([&, i] { opened[i] = open_duckdb(profile(names[i])); });
      }
      ASSERT_TRUE(opened[0]) << opened[0].error().message;
      ASSERT_TRUE(opened[1]) << opened[1].error().message;
      testing::exec(opened[0]->connection.get(), "CREATE TABLE t(who VARCHAR)");
      // The table was made through the other session, so this insert already fails if the two
      // opens ended up as separate instances.
      testing::exec(opened[1]->connection.get(), "INSERT INTO t VALUES ('second')");
      testing::exec(opened[0]->connection.get(), "INSERT INTO t VALUES ('first')");
      opened[0] = core::Error::internal("closed");
      opened[1] = core::Error::internal("closed");
      auto reopened = open_duckdb(profile(names[0], true));
      ASSERT_TRUE(reopened) << reopened.error().message;
      EXPECT_EQ(first_cell(*reopened, "SELECT string_agg(who, ',' ORDER BY who) FROM t"),
                "first,second");
    }
  }
}

// DuckDB keeps a file's log beside it: a database there and the log would
// write over each other.
TEST_F(DuckDbOpen, TheLogOfAnOpenFileIsNotADatabase) {
  const std::string path = file("logged.db");
  auto owner = open_duckdb(profile(path));
  ASSERT_TRUE(owner) << owner.error().message;
  testing::exec(owner->connection.get(), "CREATE TABLE t AS SELECT 1 AS x");
  // Refused although the owner's last write may or may not have left a log on disk: the name is
  // reserved for as long as the owner is open.
  auto log = open_duckdb(profile(path + ".wal"));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(log.error().message,
            path + ".wal is the write-ahead log of " + path + ", which is open in this program.");
  owner = core::Error::internal("closed");

  // The other way round: a database named like a log keeps the file's name free.
  auto named_like_log = open_duckdb(profile(path + ".wal"));
  ASSERT_TRUE(named_like_log) << named_like_log.error().message;
  // The clash is found from this side too: opening logged.db would need logged.db.wal for its log,
  // and that file is open as a database.
  auto beside = open_duckdb(profile(path));
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().message, path + " would keep its write-ahead log in " + path +
                                        ".wal, which is open in this program.");
}

// DuckDB writes its log to NAME.wal and spills to NAME.tmp: another user's
// link at either, or another user's folder at the spill folder, would have
// one INSERT or one spill write through it. The user's own link at the log (a
// log kept on another disk) is followed. In a folder others can create names
// in, the spill goes to a private folder, so what is at NAME.tmp there is
// left alone and the file opens; beside a file in the user's own folder,
// where DuckDB spills, it is refused.
TEST_F(DuckDbOpen, AWritableOpenRefusesWhatAnotherUserPlantedAtItsLogOrSpillFolder) {
  // Giving a link to another user takes root. From here on "the user" is therefore root, and uid 0
  // in the cases below stands for the user's own links and folders.
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant links as another user";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  // Set by chmod because the mode of a newly created folder is cut down by the umask. 01777 is the
  // mode of a usual /tmp: everyone may create names, but only owners may remove them.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string precious = file("precious");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory(dir_ / "logs");
  const std::string private_dir = file("private");
  // lchown changes the owner of the link itself; chown would follow it to the target. The
  // assertions here leave just the lambda, so the loop asks HasFatalFailure after planting.
  const auto link = [](const std::string& at, const std::string& to, uid_t owner) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
  };
  const auto folder = [](const std::string& at, unsigned mode, uid_t owner) {
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(::chown(at.c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const auto through = [](const std::string& at, const char* what, const std::string& db) {
    return fmt::format(
        "{} is a link: DuckDB would write {} through it. Remove the link to open {} "
        "for writing.",
        at, what, db);
  };
  const auto not_private = [](const std::string& db) {
    return fmt::format(
        "{}.tmp is not a folder of yours that only you can write: DuckDB would "
        "keep its temporary files there. Remove it to open {} for writing.",
        db, db);
  };
  const struct {
    const char* road;
    const char* name;
    // Runs when the database has been made and closed again, so the plant is met by an open of an
    // existing file.
    std::function<void(const std::string& db)> plant;
    std::function<std::string(const std::string& db)> refusal;  // empty: it opens
    bool read_only_opens;  // a read-only open writes neither
    bool own_folder = false;  // in the user's own 0755 folder, not the sticky one
  } cases[] = {
      {"nobody's link at the log", "a.duckdb",
       [&](const std::string& db) { link(db + ".wal", precious, kNobodyUid); },
       [&](const std::string& db) { return through(db + ".wal", "its write-ahead log", db); },
       false},
      {"a dangling link of nobody's at the log", "c.duckdb",
       [&](const std::string& db) { link(db + ".wal", file("precious-new"), kNobodyUid); },
       [&](const std::string& db) { return through(db + ".wal", "its write-ahead log", db); },
       true},
      {"the user's link at the log leading on to nobody's", "e.duckdb",
       [&](const std::string& db) {
         // Two hops: e.duckdb.wal is the user's link and may be followed, but it leads to e-hop,
         // which is nobody's. The expected message therefore names e-hop and not the log.
         link((shared / "e-hop").string(), precious, kNobodyUid);
         link(db + ".wal", (shared / "e-hop").string(), 0);
       },
       [&](const std::string&) {
         return through((shared / "e-hop").string(), "its write-ahead log",
                        (shared / "e.duckdb").string());
       },
       false},
      {"a link at the spill folder, left alone",
       "d.duckdb",
       [&](const std::string& db) { link(db + ".tmp", file("elsewhere"), kNobodyUid); },
       {},
       true},
      {"nobody's open folder of links at the spill folder, left alone",
       "f.duckdb",
       [&](const std::string& db) {
         folder(db + ".tmp", 0777, kNobodyUid);
         link(db + ".tmp/duckdb_temp_storage_DEFAULT-0.tmp", precious, kNobodyUid);
       },
       {},
       true},
      {"a file at the spill folder, left alone",
       "h.duckdb",
       [&](const std::string& db) { std::ofstream(db + ".tmp") << "x"; },
       {},
       true},
      {"a link at the spill folder where DuckDB spills", "d.duckdb",
       [&](const std::string& db) { link(db + ".tmp", file("elsewhere"), kNobodyUid); },
       [&](const std::string& db) { return through(db + ".tmp", "its temporary files", db); }, true,
       true},
      {"nobody's open folder of links at the spill folder where DuckDB spills", "f.duckdb",
       [&](const std::string& db) {
         // The folder itself is what gets refused here, being nobody's and writable by all; the
         // link inside shows what a spill through it would overwrite.
         folder(db + ".tmp", 0777, kNobodyUid);
         link(db + ".tmp/duckdb_temp_storage_DEFAULT-0.tmp", precious, kNobodyUid);
       },
       not_private, true, true},
      {"the user's own spill folder others can write where DuckDB spills", "g.duckdb",
       [&](const std::string& db) { folder(db + ".tmp", 0777, 0); }, not_private, true, true},
      {"a file at the spill folder where DuckDB spills", "h.duckdb",
       [&](const std::string& db) { std::ofstream(db + ".tmp") << "x"; }, not_private, true, true},
      {"the user's own link at the log, to a log on another disk",
       "b.duckdb",
       [&](const std::string& db) { link(db + ".wal", file("logs/b.wal"), 0); },
       {},
       true},
      {"the user's own spill folder closed to others",
       "i.duckdb",
       [&](const std::string& db) { folder(db + ".tmp", 0700, 0); },
       {},
       true},
  };
  // A missing file reads as empty text, so a target that was deleted fails the comparison as
  // surely as one that was overwritten.
  const auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // Rewritten for each case, so damage done in one is not reported again in the next.
    std::ofstream(precious, std::ios::trunc) << "precious";
    const fs::path in = c.own_folder ? dir_ / "own" : shared;
    fs::create_directories(in);
    const std::string db = (in / c.name).string();
    {
      auto made = open_duckdb(profile(db), private_dir);
      ASSERT_TRUE(made) << made.error().message;
      testing::exec(made->connection.get(), "CREATE TABLE t AS SELECT 1 AS x; CHECKPOINT");
    }
    // symlink_status looks at the name itself. A plain exists would follow a dangling link and
    // call the name free, and the planting would then fail.
    ASSERT_FALSE(fs::exists(fs::symlink_status(db + ".wal")));
    ASSERT_FALSE(fs::exists(fs::symlink_status(db + ".tmp")));
    c.plant(db);
    if (HasFatalFailure()) return;

    auto opened = open_duckdb(profile(db), private_dir);
    if (c.refusal) {
      ASSERT_FALSE(opened) << "opened for writing";
      EXPECT_EQ(opened.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(opened.error().message, c.refusal(db));
    } else {
      ASSERT_TRUE(opened) << opened.error().message;
    }
    if (opened) {
      // This insert is not checkpointed, so it must pass through the log, and the target of a
      // linked log is expected to have grown. With the row from the creation the count becomes 1 +
      // 1000 = 1001.
      testing::exec(opened->connection.get(), "INSERT INTO t SELECT range FROM range(1000)");
      if (fs::is_symlink(db + ".wal")) {
        EXPECT_GT(fs::file_size(file("logs/b.wal")), 0u) << "the log went elsewhere";
      }
      EXPECT_EQ(first_cell(*opened, "SELECT count(*) FROM t"), "1001");
      opened = core::Error::internal("closed");
    }
    // Checked after refused and accepted opens alike: no planted link may have been written
    // through. precious-new would appear if the dangling link were opened for creation, and a file
    // in elsewhere if a spill followed the link.
    EXPECT_EQ(slurp(precious), "precious");
    EXPECT_FALSE(fs::exists(file("precious-new")));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    if (c.read_only_opens) {
      auto reading = open_duckdb(profile(db, true));
      ASSERT_TRUE(reading) << reading.error().message;
      // At least one row, not an exact count: the table has 1 after a refused open and 1001 after
      // one that went through.
      EXPECT_EQ(first_cell(*reading, "SELECT count(*) >= 1 FROM t"), "true");
    }
  }
}

// Where others can create names beside the file, a writable open spills to
// a private folder of this process, made 0700 below the folder it is given
// and removed when the database closes; in the user's own folder DuckDB
// keeps its NAME.tmp.
TEST_F(DuckDbOpen, AWritableOpenInAFolderOthersCanWriteSpillsToAPrivateFolder) {
  // Only named here, not created: the first open that needs it makes it, and its mode is checked
  // further down.
  const std::string base = file("private");
  const std::string theirs = file("theirs");
  fs::create_directory(theirs);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), zv::testing::kNobodyUid, zv::testing::kNobodyGid), 0);
  }
  const struct {
    const char* road;
    unsigned mode;
    std::string private_dir;
    bool spills_privately;
    std::string refusal;
  } cases[] = {
      {"a folder everyone can write", 0777, base, true, ""},
      {"a sticky shared folder", 01777, base, true, ""},
      {"a folder its group can write", 0770, base, true, ""},
      {"the user's own folder", 0700, base, false, ""},
      {"the user's own folder, no private folder known", 0755, "", false, ""},
      {"a shared folder, no private folder known", 0777, "", false,
       "Cannot make a private folder for DuckDB's temporary files: no private folder is known. "
       "Keep the database in a folder only you can write."},
      {"a shared folder, the private folder another user's", 0777, theirs, false,
       root ? "Cannot make a private folder for DuckDB's temporary files: " + theirs +
                  " is not a private folder of this user."
            : ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Without root the folder could not be given to another user and would be the user's own, so
    // the case would not test what it says.
    if (c.private_dir == theirs && !root) continue;
    SCOPED_TRACE(c.road);
    const fs::path folder = dir_ / ("folder-" + std::to_string(n++));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string db = (folder / "w.duckdb").string();
    auto opened = open_duckdb(profile(db), c.private_dir);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, ErrorKind::storage);
      EXPECT_EQ(opened.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string spill = first_cell(*opened, "SELECT current_setting('temp_directory')");
    if (!c.spills_privately) {
      // DuckDB's own NAME.tmp, below the folder it was handed.
      EXPECT_TRUE(spill.starts_with("/proc/self/fd/")) << spill;
      EXPECT_TRUE(spill.ends_with("/w.duckdb.tmp")) << spill;
      continue;
    }
    // The process id is part of the folder's name; what follows the last dash is left open, as the
    // test relies on just the prefix.
    EXPECT_TRUE(spill.starts_with(base + "/duckdb-" + std::to_string(::getpid()) + "-")) << spill;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode must be
    // exactly 0700.
    ASSERT_EQ(::lstat(spill.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    {
      // A second session of the file shares its instance and its folder.
      auto second = open_duckdb(profile(db), c.private_dir);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_EQ(first_cell(*second, "SELECT current_setting('temp_directory')"), spill);
    }
    // The second session has just closed while the first is still open, so the folder's life must
    // follow the instance and not any one session.
    EXPECT_TRUE(fs::exists(spill)) << "removed while a session still had it";
    opened = core::Error::internal("closed");
    EXPECT_FALSE(fs::exists(spill)) << "left behind after the close";
  }
}

// A database opened at another open database's log, under another name of
// the folder or through a hard link, would lose what it reports saved when
// the log takes its file back: it is known as the log by the file itself.
TEST_F(DuckDbOpen, TheLogOfAnOpenFileIsKnownUnderEveryNameOfItsFolder) {
  const fs::path files = dir_ / "files";
  fs::create_directory(files);
  fs::create_directory(dir_ / "mount");
  const BindMount bound(files, dir_ / "mount");
  if (!bound.mounted()) ZV_PEER_SKIP() << "the bind mount needs root: " << bound.why();
  const fs::path mount = dir_ / "mount";
  const auto in = [&](const fs::path& folder, const char* name) {
    return (folder / name).string();
  };
  const std::string logs = " is the write-ahead log of ";
  const std::string keeps = " would keep its write-ahead log in ";
  const struct {
    const char* road;
    std::string held;  // the database open first
    // When true, a row is left in the log, which is what makes the log exist on disk and so allows
    // a hard link to it.
    bool held_logs;    // its last write not checkpointed, so that its log exists
    std::function<void()> make;  // links made once the held file is open
    std::string second;          // opened, or attached, next
    bool attach;
    std::string message;
  } cases[] = {
      {"the log under a second mount", in(files, "a.duckdb"), false, [] {},
       in(mount, "a.duckdb.wal"), false,
       in(mount, "a.duckdb.wal") + logs + in(files, "a.duckdb") + ", which is open in this program."},
      {"the log under a second mount, attached", in(files, "b.duckdb"), false, [] {},
       in(mount, "b.duckdb.wal"), true,
       in(mount, "b.duckdb.wal") + logs + in(files, "b.duckdb") + ", which is open in this program."},
      {"a database whose log is an open file under a second mount", in(files, "c.duckdb.wal"),
       false, [] {}, in(mount, "c.duckdb"), false,
       in(mount, "c.duckdb") + keeps + in(files, "c.duckdb.wal") + ", which is open in this program."},
      {"a hard link to the log", in(files, "d.duckdb"), true,
       [&] { fs::create_hard_link(files / "d.duckdb.wal", files / "d-link.duckdb"); },
       in(files, "d-link.duckdb"), false,
       in(files, "d-link.duckdb") + logs + in(files, "d.duckdb") + ", which is open in this program."},
      {"a log that is a hard link to the open file", in(files, "e.duckdb"), false,
       [&] { fs::create_hard_link(files / "e.duckdb", files / "f.duckdb.wal"); },
       in(files, "f.duckdb"), false,
       in(files, "f.duckdb") + keeps + in(files, "e.duckdb") + ", which is open in this program."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    {
      auto held = open_duckdb(profile(c.held));
      ASSERT_TRUE(held) << held.error().message;
      testing::exec(held->connection.get(), "CREATE TABLE t AS SELECT 1 AS x; CHECKPOINT");
      if (c.held_logs) testing::exec(held->connection.get(), "INSERT INTO t VALUES (2)");
      ASSERT_EQ(fs::exists(c.held + ".wal"), c.held_logs);
      // Run after the held file is open and its log, if wanted, is written. In the cases of a
      // second mount no log exists at this point, so the match must come from the folder's
      // identity and the name; for the hard links it must come from the file itself.
      c.make();

      core::Status refused = core::ok();
      // An attach is asked on behalf of some other instance. The in-memory one serves, since it
      // has a claim key and no file of its own to confuse the answer.
      auto memory = open_duckdb(profile(":memory:"));
      ASSERT_TRUE(memory) << memory.error().message;
      // For an attach nothing is opened here, and the error merely fills the Result; the refusal
      // to judge comes from check_attach below.
      auto second = c.attach ? core::Result<OpenDatabase>(core::Error::internal("attached"))
                             : open_duckdb(profile(c.second));
      if (c.attach) {
        refused = check_attach(memory->claim.key(), c.second);
      } else if (second) {
        refused = core::ok();
      } else {
        refused = second.error();
      }
      ASSERT_FALSE(refused) << "opened";
      EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(refused.error().message, c.message);
      if (second) {
        // What would be lost: a table reported saved.
        testing::exec(second->connection.get(), "CREATE TABLE lost AS SELECT 7 AS y");
        second = core::Error::internal("closed");
      }
      // The held session must still work after the refusal. Its row is read back below: 1 + 3 = 4,
      // or 1 + 2 + 3 = 6 when the row 2 had been left in the log.
      testing::exec(held->connection.get(), "INSERT INTO t VALUES (3)");
    }
    auto reopened = open_duckdb(profile(c.held, true));
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(first_cell(*reopened, "SELECT sum(x) FROM t"), c.held_logs ? "6" : "4");
  }
}

}  // namespace
}  // namespace zv::engines::duckdb
