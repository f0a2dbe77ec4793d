#pragma once

// Keeps the saved scripts and the .sql files of the scripts folder in step,
// both ways: a file edited on disk updates its script, a script edited in the
// application rewrites its file, new files become scripts and new scripts get
// files, deletions travel to the other side, and when both sides changed the
// application's version survives as "{name} (conflict)" while the file wins.
// Which file belongs to which script, and what both looked like when they last
// agreed, is the index kept under "scripts_folder:index".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zv::store {
class Store;
}

namespace zv::store::scripts_folder {

class FolderFs;

/// Files taking part in one run, and how deep below the folder they are seen.
inline constexpr std::size_t kMaxScriptFiles = 5000;
inline constexpr int kMaxFolderDepth = 8;
/// The largest file that takes part: 1 MiB for the script plus room for its
/// header line.
inline constexpr std::uint64_t kMaxScriptFileBytes = 1'052'672;

/// What one run did.
struct ScriptsFolderReport {
  std::string folder;       // the canonical folder path
  std::uint32_t files = 0;  // files now paired with a script
  std::uint32_t imported = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;  // scripts deleted because their file went
  std::uint32_t written = 0;
  std::uint32_t deleted_files = 0;
  std::vector<std::string> conflicts;  // names of the conflict copies made
  /// "{path or name}: {message}" per file, folder or script left out or failed.
  std::vector<std::string> skipped;
  std::vector<std::string> changed_ids;  // scripts created, changed or deleted
  std::int64_t at = 0;                   // the caller's `now`

  bool operator==(const ScriptsFolderReport&) const = default;
};

/// One reconcile of `folder` with the store's scripts; `now` (ms since 1970)
/// goes into the report unchanged.
///
/// Fails, changing nothing, with storage "Cannot open {folder}: {system text}"
/// when the path cannot be resolved or opened, invalid_input "{path} is not
/// a folder." when it is not a folder, and invalid_input "{path} now belongs
/// to another user; ..." when the folder's owner is neither this user, root,
/// nor the owner recorded when the user set the folder (the folder went and
/// another user made it again, before this run or an earlier start of the
/// program), or when the name now leads to another folder than the one it
/// led to when the user set it (a link made or changed since), whoever owns
/// that one. A run with no folder recorded yet records the one it opens, once
/// the owner check passes. A failure of the store (index,
/// connections, scripts, a script delete, a conflict copy, saving the index)
/// ends the run with its error; changes made so far stay and the old index is
/// kept, so the next run judges them again. Failures of single files or
/// scripts are messages in `skipped`, never errors.
///
/// Files the walk leaves out (a folder that cannot be listed, a file over
/// 1 MB, past 5000 files, in a letter-case clash) keep their index entries as
/// they were and their scripts untouched. When the walk finds fewer than half
/// of the indexed files (an unmounted or emptied folder), no script is deleted
/// and one message in `skipped` says so.
///
/// Opens no file whose path, size and time match its index entry. Blocking;
/// takes the store's lock per store call only, no lock of its own: the caller
/// keeps two runs from overlapping.
core::Result<ScriptsFolderReport> reconcile_scripts_folder(Store& store, std::string_view folder,
                                                           std::int64_t now);

/// The same through another file-system layer (tests, benchmarks).
core::Result<ScriptsFolderReport> reconcile_scripts_folder(Store& store, std::string_view folder,
                                                           std::int64_t now, FolderFs& fs);

/// Records who owns `folder` now as the owner later runs trust (under
/// kScriptsOwnerKey): called when the user sets the folder, and only then.
/// A folder that cannot be resolved or opened leaves no record (the run says
/// why); an empty `folder` removes the record. Fails only when the store
/// does. Blocking.
core::Status record_scripts_folder_owner(Store& store, std::string_view folder);
core::Status record_scripts_folder_owner(Store& store, std::string_view folder, FolderFs& fs);

}  // namespace zv::store::scripts_folder
