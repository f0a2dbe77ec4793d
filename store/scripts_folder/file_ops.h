#pragma once

// The five operations by which a reconcile of the scripts folder touches one
// file: read a found file, fingerprint it (without reading when its index
// entry still matches), import it as a script, write a script to its file, and
// delete a file with the folders it leaves empty. They share the run's working
// state; a failure of one file or script becomes a message in `skipped` (or is
// given back) and never ends the run. Blocking; one run per thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/scripts_folder/reconcile.h"
#include "store/scripts_index.h"
#include "store/store.h"

namespace zv::store::scripts_folder {

class FolderHandle;

/// One .sql file found by the walk.
struct ScannedFile {
  std::string rel;  // "/" between levels, letter case as on disk
  std::string abs;
  std::uint64_t len = 0;
  std::int64_t mtime = 0;  // ms since 1970, 0 before
};

using Entry = ScriptsIndexEntry;

/// The working state of one reconcile. Paths in `taken`, `handled` and
/// `indexed` are lower-cased (`lower_path`).
struct ReconcileRun {
  std::string root;  // canonical absolute path, as text
  Store* store = nullptr;
  FolderHandle* fs = nullptr;
  std::map<std::string, std::string> connections;  // id -> name
  std::set<std::string> taken;
  std::set<std::string> handled;
  std::set<std::string> indexed;
  std::map<std::string, Entry> entries;  // the new index, by script id
  /// Files whose read failed in this run: read once, reported once.
  std::set<std::string> unreadable;
  std::vector<std::string> skipped;
  std::vector<std::string> changed_ids;
  std::vector<std::string> conflicts;
  std::uint32_t imported = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t written = 0;
  std::uint32_t deleted_files = 0;

  std::string abs(std::string_view rel) const;
  std::optional<std::string> connection_name(const std::optional<std::string>& id) const;
};

/// The file as UTF-8 text; nullopt (with "{rel}: {reason}" in skipped) when it
/// cannot be read, has grown past kMaxScriptFileBytes or is not UTF-8.
std::optional<std::string> read_script_text(ReconcileRun& run, const ScannedFile& file);

struct Fingerprint {
  std::string value;
  /// The text when it had to be read, so that an import need not read again.
  std::optional<std::string> text;
};

/// The file's fingerprint: the entry's own when its path (byte for byte),
/// size and time all match, without opening the file; else read. nullopt when
/// the file cannot be read (the message is in skipped).
std::optional<Fingerprint> file_fingerprint(ReconcileRun& run, const ScannedFile& file,
                                            const Entry* entry);

/// Saves the file's script (under `id`, or as a new script) and records its
/// entry. The store's refusal comes back unchanged; nothing is recorded then.
core::Result<SavedScript> import_script_file(ReconcileRun& run,
                                             const std::optional<std::string>& id,
                                             const ScannedFile& file, std::string_view text);

/// Writes the script's file, staying at `old_rel` while that still fits its
/// name and folder, else at its own path (with " (n)" while the path is
/// taken), then deletes a file it moved away from and records the entry.
/// Failures become "{name}: {message}" in skipped and record nothing.
void write_script_file(ReconcileRun& run, const SavedScript& script,
                       const std::optional<std::string>& old_rel);

/// Deletes the regular file at `rel` and then the folders it leaves empty, up
/// to (never including) the root. A missing file, a folder or a link is left
/// alone; failures are not recorded.
void delete_script_file(ReconcileRun& run, std::string_view rel);

}  // namespace zv::store::scripts_folder
