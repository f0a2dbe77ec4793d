#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// Where the client library may be loaded from: the user's own choice in
/// ZORVANTIS_ORACLE_CLIENT, the "instantclient*" folders under HOME, the
/// system install folders, then the loader's default search. Every folder and
/// library loaded must be owned by root or this user and writable by no one
/// else, so that another account cannot put code there.
struct LocatorInputs {
  /// ZORVANTIS_ORACLE_CLIENT: a folder holding libclntsh.so, not searched further.
  /// One without the library ends the search (client_variable_refusal).
  std::optional<std::string> client_folder;
  /// HOME: its "Downloads", "lib" and itself are searched for instantclient folders.
  std::optional<std::string> home;
  /// Folders whose "instantclient*" entries are candidates (newest version first).
  std::vector<std::string> instantclient_bases{"/opt/oracle"};
  /// Folders whose "<version>/client64/lib" entries are candidates (newest first).
  std::vector<std::string> versioned_bases{"/usr/lib/oracle"};
  /// Whether the loader's default search is tried when no candidate holds a library.
  bool default_search = true;

  /// The inputs of this process: the two variables and the system folders.
  static LocatorInputs from_environment();
};

/// The file name of the client library on this platform.
inline constexpr const char* kClientLibraryName = "libclntsh.so";

/// What a search found, before anything is loaded.
struct ClientSearch {
  /// Folders holding the library, in the order they are tried.
  std::vector<std::string> candidates;
};

/// Lists the candidate folders. Unreadable or missing folders only shorten
/// the lists; it never fails (a variable's folder without the library is left
/// out here and refused by the loading calls).
ClientSearch search_client_folders(const LocatorInputs& inputs);

/// Why the library file in `folder` may not be loaded, or nullopt when it may:
/// the real paths of the folder and the file must be owned by root or this
/// user and be writable by neither group nor others. The libraries it needs are
/// checked as they are loaded (client_folder.h).
std::optional<std::string> refuse_library_folder(const std::string& folder);

/// Orders "instantclient_23_4" before "instantclient_9_1" (versions compared
/// as numbers, newest first); names without a version come last.
bool newer_instantclient(const std::string& a, const std::string& b);

/// The loaded client for the process, loading it on first use. A success is
/// kept for the rest of the process; a failure is not, so the next Oracle
/// attempt searches again (the client may have been installed meanwhile).
/// The failure is an unsupported error "The Oracle client library could not
/// be loaded: ..." whose action says how to install or point at the client.
/// Thread-safe: concurrent callers wait for one search.
core::Result<std::shared_ptr<Client>> ensure_client_library(const LocatorInputs& inputs);
core::Result<std::shared_ptr<Client>> ensure_client_library();

/// Whether ensure_client_library has loaded a client in this process.
bool client_library_loaded();

/// Where a client library would be loaded from, without loading anything:
/// the first candidate folder, or the library's name when only the system's
/// library path holds it; nullopt when there is none or the variable is refused.
std::optional<std::string> find_client_library(const LocatorInputs& inputs);

/// The unsupported error naming ZORVANTIS_ORACLE_CLIENT when it names a folder
/// that holds no library (a typo would otherwise load another client), or
/// nullopt when it is unset or holds one.
std::optional<core::Error> client_variable_refusal(const LocatorInputs& inputs);

/// The unsupported error of a search that found no library, with its install
/// action, naming where it looked.
core::Error client_library_missing(const LocatorInputs& inputs);

/// Loads without the process-wide cell: for tests that load several copies.
core::Result<std::shared_ptr<Client>> locate_client_library(const LocatorInputs& inputs);

}  // namespace zv::engines::oracle
