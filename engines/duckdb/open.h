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
/// whatever name each gives the file (a file is known by its device and
/// inode); an in-memory database is its own. Releasing the last hold of an
/// instance forgets the files it attached.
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

/// Refuses (`invalid_input`, naming the file) an ATTACH in the instance
/// `instance` (a claim's key) of the file at `path` when the process has that
/// file open or attached elsewhere, when it is the instance's own file under
/// any name, or when it is the write-ahead log of one of them (or they of
/// it): DuckDB would then run two instances of one file, each overwriting the
/// other's checkpoints. ":memory:" is never refused.
core::Status check_attach(std::string_view instance, std::string_view path);

/// Records the files the instance `instance` has attached now (their paths as
/// DuckDB lists them, its own file among them). Answers, as given, those that
/// `check_attach` would refuse: they must be detached again.
std::vector<std::string> record_attached(std::string_view instance,
                                         const std::vector<std::string>& paths);

/// Opens the profile's `database` (trimmed of white space): ":memory:" exactly
/// gives a new in-memory database of its own (never read-only); any other text
/// is a file, opened read-only when the profile is. A writable open needs the
/// file's folder to exist ("The folder of {} does not exist.", `storage`) and
/// creates nothing otherwise. Options: the user agent, the worker limit, no
/// automatic extension downloads. Blocks while DuckDB opens the file. The first
/// open loads DuckDB's library; when it cannot, every open answers the
/// `internal` error "DuckDB could not be loaded: ..." (see load_library). A
/// file that another session of the process has attached is refused
/// (`invalid_input`, naming the file), as is the write-ahead log of an open
/// file. Every name of one file (a hard link, a symbolic link, a relative
/// path) opens the one instance of that file, through one name.
///
/// The path is walked by `core::walk_path` (its refusals apply) and DuckDB
/// is handed the file as "/proc/self/fd/N/NAME" below the folder the walk
/// holds, held as long as the instance lives, so that NAME.wal and NAME.tmp
/// land in that folder whatever is renamed above it. Every open refuses a
/// NAME.wal that is not this user's, root's or the file owner's, which DuckDB
/// would replay (`invalid_input`, naming it); a writable open also refuses
/// another user's link on the way from NAME.wal (the user's and root's are
/// followed). When the path is shared (`core::HeldPath::shared`) or others
/// may create names in the file's folder, the instance spills to a new 0700
/// folder below `private_dir` (removed when the instance closes; a later SET
/// of temp_directory is the user's own choice) and NAME.tmp is left alone;
/// with `private_dir` empty, or not a folder of this user's, that open fails
/// with `storage`. Elsewhere it spills to NAME.tmp, refused (`invalid_input`)
/// when that is a link or not a folder of this user's that only they can
/// write.
core::Result<OpenDatabase> open_duckdb(const core::ConnConfig& profile,
                                       const std::string& private_dir = {});

/// The refusals of a writable `open_duckdb` of the file at `path` that need
/// nothing opened: its folder missing (`storage`), the walk's refusals, its
/// log another user's or a link of theirs, its spill folder refused where
/// DuckDB would spill there (`invalid_input`), worded as the open words them. A test of a file
/// not made yet asks this, so that it passes only where the open would.
core::Status check_writable_place(std::string_view path);

}  // namespace zv::engines::duckdb
