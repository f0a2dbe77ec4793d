#pragma once

// The statuses of the connection sync and of the scripts folder, as the
// front end sees them (answers of the sync commands and payloads of the
// "sync-status" and "scripts-folder" events). The sync runs themselves live
// with the sync subsystem; this holds what the shell registers at setup.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace zv::app {

struct SyncStatus {
  std::optional<std::string> folder;
  bool has_passphrase = false;
  bool running = false;
  std::optional<std::int64_t> last_synced_at;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  bool changed = false;
  std::uint32_t connections = 0;

  void serialize(core::json::Writer& w) const;
  std::string to_json() const;
  bool operator==(const SyncStatus&) const = default;
};

struct ScriptsFolderReport {
  std::string folder;
  std::uint32_t files = 0;
  std::uint32_t imported = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t written = 0;
  std::uint32_t deleted_files = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> skipped;
  std::vector<std::string> changed_ids;
  std::int64_t at = 0;

  void serialize(core::json::Writer& w) const;
  bool operator==(const ScriptsFolderReport&) const = default;
};

struct ScriptsFolderStatus {
  std::optional<std::string> folder;
  std::optional<ScriptsFolderReport> report;
  std::optional<std::string> error;

  void serialize(core::json::Writer& w) const;
  std::string to_json() const;
  bool operator==(const ScriptsFolderStatus&) const = default;
};

/// Registered at setup under the name `sync`, in its initial state.
class FolderSync {
 public:
  SyncStatus sync_status() const;
  void set_sync_status(SyncStatus s);
  ScriptsFolderStatus scripts_status() const;
  void set_scripts_status(ScriptsFolderStatus s);

 private:
  mutable std::mutex sync_mu_;     // "sync status lock"
  SyncStatus sync_;                // Guarded by sync_mu_.
  mutable std::mutex scripts_mu_;  // "scripts status lock"
  ScriptsFolderStatus scripts_;    // Guarded by scripts_mu_.
};

}  // namespace zv::app
