#pragma once

// DuckDB's C library is loaded when the engine first needs it, not when the
// program starts: it is large (tens of MB mapped, a long relocation at start)
// and most sessions never touch DuckDB. This library defines every DuckDB C
// function the engine calls as a forwarder to the loaded library, so the rest
// of the engine calls the C API as declared in duckdb.h.

#include <string>
#include <vector>

#include "core/result.h"

namespace zv::engines::duckdb {

/// The file name the library is looked for under.
inline constexpr const char* kLibraryFile = "libduckdb.so";

/// Where the library is looked for, in order: the copy the program was built
/// against, the file beside the executable, then the dynamic loader's own
/// search (LD_LIBRARY_PATH, the system's library folders). No duplicates.
std::vector<std::string> library_candidates();

/// Makes DuckDB callable. The first call loads the library from the first
/// candidate that opens and defines every function the engine calls, and
/// binds those functions; the library then stays loaded for the life of the
/// process. Thread-safe: concurrent first calls load once, and every call
/// answers the first call's outcome. On failure an `internal` error "DuckDB
/// could not be loaded: ..." gives each candidate's reason (the dynamic
/// loader's text); nothing is loaded and only DuckDB is affected.
core::Status load_library();

/// Tests only: the candidates the first load_library() tries instead of
/// library_candidates(). Returns false, changing nothing, once a load has begun.
bool set_library_candidates_for_testing(std::vector<std::string> candidates);

/// Tries `candidates` as load_library() does and answers the same outcome,
/// without binding anything; a library that qualifies stays loaded. For tests
/// of the reasons a library is refused.
core::Status probe_library(const std::vector<std::string>& candidates);

}  // namespace zv::engines::duckdb
