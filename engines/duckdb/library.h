#pragma once

// DuckDB's C library is loaded when the engine first needs it, not when the
// program starts: it is large (tens of MB mapped, a long relocation at start)
// and most sessions never touch DuckDB. This library defines every DuckDB C
// function the engine calls as a forwarder to the loaded library, so the rest
// of the engine calls the C API as declared in duckdb.h.

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zv::engines::duckdb {

/// The file name the library is looked for under.
inline constexpr const char* kLibraryFile = "libduckdb.so";

/// What decides where the library is looked for.
struct LibraryPlaces {
  /// The running program's file; empty when it cannot be read.
  std::string executable;
  /// The build folder the program was made in, and the library that build used.
  std::string build_tree;
  std::string build_copy;
};

/// The places of this program.
LibraryPlaces current_places();

/// Where the library is looked for, in order: the file beside the executable,
/// the build's copy only while the executable sits inside its build folder
/// (a copied or installed program never reaches into a build folder), then the
/// dynamic loader's own search (LD_LIBRARY_PATH, the system's library
/// folders). No duplicates.
std::vector<std::string> library_candidates(const LibraryPlaces& places);
std::vector<std::string> library_candidates();

/// Why `file` must not be loaded, or nullopt when it may: a file or any folder
/// above it that someone other than this user or root owns, or that others
/// may write (group or other write bit; a folder above the library's own may
/// be one with the sticky bit, as /tmp is). A file that does not exist gives
/// nullopt: the loader then says why it cannot open it.
std::optional<std::string> untrusted_reason(const std::string& file);

/// Makes DuckDB callable. The first call loads the library from the first
/// candidate that is trusted, opens and defines every function the engine
/// calls (the file loaded is logged), and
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
