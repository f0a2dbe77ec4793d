#pragma once

// Opening a DuckDB database named by a profile: a file (through the process's
// instance cache, so that one file is one database instance) or a private
// in-memory database.

#include <cstdint>
#include <string_view>

#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {

inline constexpr std::string_view kMemoryPath = ":memory:";
inline constexpr std::string_view kUserAgent = "Zorvantis";
/// DuckDB starts one worker per core by default; a desktop client shares the
/// machine with everything else the user runs.
inline constexpr std::uint32_t kWorkerThreads = 4;

/// A database and its first connection. The connection is declared last so
/// that it closes before the database reference it uses.
struct OpenDatabase {
  Database database;
  Connection connection;
};

/// Opens the profile's `database` (trimmed of white space): ":memory:" exactly
/// gives a new in-memory database of its own (never read-only); any other text
/// is a file, opened read-only when the profile is. A writable open needs the
/// file's folder to exist ("The folder of {} does not exist.", `storage`) and
/// creates nothing otherwise. Options: the user agent, the worker limit, no
/// automatic extension downloads. Blocks while DuckDB opens the file. The first
/// open loads DuckDB's library; when it cannot, every open answers the
/// `internal` error "DuckDB could not be loaded: ..." (see load_library).
core::Result<OpenDatabase> open_duckdb(const core::ConnConfig& profile);

}  // namespace zv::engines::duckdb
