#pragma once

// Test-only helpers of the store's tests: a private temporary folder and
// direct SQLite access to the file, to plant rows the store would never write.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"

namespace zv::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// A plain SQLite connection to the store's file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "SQL failed: " << (err != nullptr ? err : "?") << "\n" << sql;
      sqlite3_free(err);
    }
  }
  /// The first column of the first row as text ("" for none or NULL).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

/// A store on a fresh file whose clock the test sets.
struct StoreFixture : public ::testing::Test {
  TempDir dir;
  std::int64_t clock = 1'700'000'000'000;
  std::unique_ptr<Store> store;

  void SetUp() override {
    auto s = Store::open(db_path(), StoreOptions{[this] { return clock; }});
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store = std::move(*s);
  }
  std::string db_path() const { return dir.file("zorvantis.db"); }
};

}  // namespace zv::store::testing
