#pragma once

// Helpers of the engine's tests: temporary files, profiles, sessions, a raw
// connection to look from outside, and JSON forms of the catalog answers.

#include <filesystem>
#include <memory>
#include <string>

#include "core/adapter.h"
#include "core/explain.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite/session.h"

namespace zv::engines::sqlite::testing {

/// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

core::ConnConfig profile(std::string database, bool read_only = false);
/// Opens a session or fails the test.
std::shared_ptr<SqliteSession> open_session(const std::string& database, bool read_only = false);
/// Runs statements on a plain connection of the test's own.
void run_sql(const std::string& path, const std::string& sql);
/// The first column of the first row as text, on a plain connection.
std::string scalar(const std::string& path, const std::string& sql);
/// Threads of this process whose name is `name`.
int threads_named(std::string_view name);

std::string to_json(const std::vector<core::TreeNode>& nodes);
std::string to_json(const core::TableStructure& t);
std::string to_json(const core::ObjectDependencies& d);
std::string to_json(const core::SchemaModel& m);

}  // namespace zv::engines::sqlite::testing
