#include "store/store.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/internal/db.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::core::ErrorKind;
using zv::store::testing::RawDb;
using zv::store::testing::TempDir;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The schema of version 1, as an earlier release left it.
constexpr const char* kVersion1Schema = R"(
  CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, position INTEGER NOT NULL DEFAULT 0);
  CREATE TABLE connections (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL, environment TEXT NOT NULL,
    favorite INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL, has_password INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL, last_used_at INTEGER);
  CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id TEXT,
    connection_name TEXT NOT NULL, database TEXT NOT NULL, sql TEXT NOT NULL,
    executed_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, status TEXT NOT NULL,
    rows INTEGER, error TEXT);
  CREATE INDEX history_executed_at ON history (executed_at DESC);
  CREATE TABLE scripts (id TEXT PRIMARY KEY, name TEXT NOT NULL, sql TEXT NOT NULL,
    connection_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
  CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
  PRAGMA user_version = 1;
)";

TEST(StoreOpen, FreshPathCreatesPrivateFolderAndFileAtLatestVersion) {
  TempDir dir;
  const std::string data = dir.file("share/com.zorvantis.app");
  const std::string path = data + "/zorvantis.db";
  auto store = Store::open(path);
  ASSERT_THAT(store, IsOk());
  EXPECT_EQ(mode_of(dir.file("share")), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('folders', 'connections', "
                       "'history', 'scripts', 'snippets', 'kv', 'history_connection')"),
            "7");
}

TEST(StoreOpen, Version1FileMigratesAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.file("zorvantis.db");
  const std::string config = core::connection_config_default().to_compact_json();
  {
    RawDb raw(path);
    raw.exec(kVersion1Schema);
    raw.exec("INSERT INTO folders VALUES ('f1', 'Work', 1)");
    raw.exec("INSERT INTO connections VALUES ('c1', 'Primary', 'f1', 'Staging', 1, '" + config +
             "', 1, 42, 43)");
    raw.exec("INSERT INTO scripts VALUES ('s1', 'Report', 'SELECT 1', 'c1', 10, 11)");
    raw.exec("INSERT INTO kv VALUES ('ui:x', '[1,2]')");
  }
  auto store = Store::open(path);
  ASSERT_THAT(store, IsOk());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.scalar("SELECT ssh_secrets FROM connections WHERE id = 'c1'"), "[]");

  auto c = (*store)->connection("c1");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->name, "Primary");
  EXPECT_EQ(c->folder_id, "f1");
  EXPECT_EQ(c->environment, core::Environment::Staging);
  EXPECT_TRUE(c->favorite);
  EXPECT_TRUE(c->has_password);
  EXPECT_EQ(c->created_at, 42);
  EXPECT_EQ(c->last_used_at, 43);
  EXPECT_TRUE(c->ssh_secrets.empty());

  auto scripts = (*store)->list_scripts();
  ASSERT_THAT(scripts, IsOk());
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ((*scripts)[0].sql, "SELECT 1");
  EXPECT_TRUE((*scripts)[0].tags.empty());
  EXPECT_FALSE((*scripts)[0].pinned);
  EXPECT_EQ((*scripts)[0].folder, std::nullopt);

  auto kv = (*store)->kv_get("ui:x");
  ASSERT_THAT(kv, IsOk());
  EXPECT_EQ(core::json::to_string(kv->value()), "[1,2]");
  EXPECT_THAT((*store)->list_snippets(), IsOk());
}

TEST(StoreOpen, NewerFileOpensUnchanged) {
  TempDir dir;
  const std::string path = dir.file("zorvantis.db");
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE from_the_future (x); PRAGMA user_version = 7;");
  }
  ASSERT_THAT(Store::open(path), IsOk());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "7");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'folders'"), "0");
}

TEST(StoreOpen, FailedStepKeepsTheVersionAndIsRetried) {
  TempDir dir;
  const std::string path = dir.file("zorvantis.db");
  {
    RawDb raw(path);
    raw.exec(kVersion1Schema);
    raw.exec("ALTER TABLE connections ADD COLUMN ssh_secrets TEXT NOT NULL DEFAULT '[]';"
             "CREATE TABLE snippets (x); PRAGMA user_version = 2;");
  }
  // Step 2 creates `snippets`, which is in the way.
  EXPECT_THAT(Store::open(path), ErrorIs(ErrorKind::storage, StartsWith("Local storage error: ")));
  {
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM pragma_table_info('scripts') WHERE name = 'tags'"), "0");
    raw.exec("DROP TABLE snippets");
  }
  ASSERT_THAT(Store::open(path), IsOk());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "3");
}

TEST(StoreOpen, FolderThatCannotBeMadeIsReported) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  EXPECT_THAT(Store::open(dir.file("plain/sub/zorvantis.db")),
              ErrorIs(ErrorKind::storage, StartsWith("Cannot create data directory: ")));
}

TEST(StoreOpen, DefaultDataDirFollowsXdg) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_data_dir().value(), "/srv/data/com.zorvantis.app");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_data_dir().value(), "/home/u/.local/share/com.zorvantis.app");
  if (old != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(StoreLock, PoisonedLockRefusesEveryLaterOperation) {
  TempDir dir;
  auto store = Store::open(dir.file("zorvantis.db"));
  ASSERT_THAT(store, IsOk());
  auto r = store_impl(**store).locked([](Store::Impl&) -> core::Status {
    throw std::runtime_error("fault");
  });
  EXPECT_THAT(r, ErrorIs(ErrorKind::internal, "storage lock poisoned"));
  EXPECT_THAT((*store)->list_folders(), ErrorIs(ErrorKind::internal, "storage lock poisoned"));
  EXPECT_THAT((*store)->create_folder("A"), ErrorIs(ErrorKind::internal, "storage lock poisoned"));
  // An empty history batch does not take the lock at all.
  EXPECT_THAT((*store)->record_history({}, 0, 0), IsOk());
  RawDb raw(dir.file("zorvantis.db"));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM folders"), "0");
}

TEST(Names, ValidateName) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += four_byte;
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Prod db \t", "Prod db"},
      {"\u3000x\u3000", "x"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {two_hundred, two_hundred},
      {two_hundred + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_name(c.in, "Folder");
    if (c.out) {
      EXPECT_EQ(r.value(), *c.out);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input, "Folder name must be 1\u2013200 characters."));
    }
  }
}

TEST(Names, SanitizeName) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"a\tb\x07" "c\u0085d", 100, "abcd"},
      {"a\tb\x07" "c\u0085d", 2, "ab"},
      {"  \x01 x  ", 10, " x"},  // trimmed first: the space after the control stays
      {"\u00e9t\u00e9", 2, "\u00e9t"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in, c.max), c.out) << c.in;
}

TEST(Names, NewIdIsAVersion4Uuid) {
  const std::string id = new_id().value();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, id[19])));
  EXPECT_NE(new_id().value(), id);
}

}  // namespace
}  // namespace zv::store
