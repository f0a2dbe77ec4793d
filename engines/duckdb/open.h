#pragma once

// Opening a DuckDB database named by a profile: a file (through the process's
// instance cache, so that one file is one database instance) or a private
// in-memory database.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {

inline constexpr std::string_view kMemoryPath = ":memory:";
inline constexpr std::string_view kUserAgent = "Zorvantis";
/// DuckDB starts one worker per core by default; a desktop client shares the
/// machine with everything else the user runs.
inline constexpr std::uint32_t kWorkerThreads = 4;

/// One session's hold on its database instance in the process's record of
/// which DuckDB files are open where. Sessions of one file share its instance
/// (the key is the file's absolute path); an in-memory database is its own.
/// Releasing the last hold of an instance forgets the files it attached.
class InstanceClaim {
 public:
  InstanceClaim() = default;
  explicit InstanceClaim(std::string key) : key_(std::move(key)) {}
  InstanceClaim(InstanceClaim&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  InstanceClaim& operator=(InstanceClaim&& other) noexcept;
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  ~InstanceClaim();

  const std::string& key() const { return key_; }
  /// Moves the claim to `key` (the same instance under the file's identity).
  void rekey(std::string key);

 private:
  std::string key_;  // empty when moved from
};

/// A database and its first connection. The connection is declared last so
/// that it closes before the database reference it uses; the claim first, so
/// that it is given up only once the instance is closed.
struct OpenDatabase {
  InstanceClaim claim;
  Database database;
  Connection connection;
};

/// A file's name as the process's record of open files keys it: absolute and
/// lexically normal, symbolic links resolved where they exist.
std::string file_key(std::string_view path);

/// Refuses (`invalid_input`, naming the file) an ATTACH in the instance
/// `instance` of `file` (a `file_key`) when another instance of this process
/// has that file open or attached: DuckDB would then run two instances of one
/// file, each overwriting the other's checkpoints.
core::Status check_attach(std::string_view instance, const std::string& file);

/// Records the files the instance `instance` has attached now (each a
/// `file_key`; its own file is left out). Answers those that another
/// instance of the process has open or attached: they must be detached again.
std::vector<std::string> record_attached(std::string_view instance,
                                         const std::vector<std::string>& files);

/// Opens the profile's `database` (trimmed of white space): ":memory:" exactly
/// gives a new in-memory database of its own (never read-only); any other text
/// is a file, opened read-only when the profile is. A writable open needs the
/// file's folder to exist ("The folder of {} does not exist.", `storage`) and
/// creates nothing otherwise. Options: the user agent, the worker limit, no
/// automatic extension downloads. Blocks while DuckDB opens the file. The first
/// open loads DuckDB's library; when it cannot, every open answers the
/// `internal` error "DuckDB could not be loaded: ..." (see load_library). A
/// file that another session of the process has attached is refused
/// (`invalid_input`, naming the file).
core::Result<OpenDatabase> open_duckdb(const core::ConnConfig& profile);

}  // namespace zv::engines::duckdb
