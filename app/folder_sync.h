#pragma once

// The statuses of the connection sync and of the scripts folder, as the
// front end sees them (answers of the sync commands and payloads of the
// "sync-status" and "scripts-folder" events). The sync runs themselves live
// with the sync subsystem; this holds what the shell registers at setup.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace zv::store::sync {
class SyncKey;
}

namespace zv::app {

struct App;
class FolderWatcher;

/// How long a burst of local connection changes is gathered before one sync run.
inline constexpr std::chrono::milliseconds kLocalChangeDebounce{500};

/// The credential-store entry of the sync passphrase.
inline constexpr std::string_view kSyncPassphraseEntry = "sync:passphrase";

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

/// The two folders of the settings kept in step: runs one sync of either
/// folder at a time, keeps and publishes each one's last outcome, caches the
/// derived sync key between runs and watches both folders. Registered at
/// setup under the name `sync`.
class FolderSync : public std::enable_shared_from_this<FolderSync> {
 public:
  FolderSync();
  ~FolderSync();

  SyncStatus sync_status() const;
  void set_sync_status(SyncStatus s);
  ScriptsFolderStatus scripts_status() const;
  void set_scripts_status(ScriptsFolderStatus s);

  /// One connection sync with the settings' folder; a second call waits for
  /// the first. Every outcome ends in the returned, published status.
  SyncStatus run_sync(App& app);
  /// One reconciliation of the settings' scripts folder with the saved
  /// scripts; a second call waits for the first.
  ScriptsFolderStatus sync_scripts_folder(App& app);
  /// A scripts sync 200 ms from now, unless one is already scheduled.
  void schedule_scripts_sync(App& app);
  /// A connection sync `kLocalChangeDebounce` from now, unless one is already
  /// scheduled: saved connections changed here. Nothing when sync is off.
  void schedule_sync(App& app);
  /// Empties the cached key, wiping it. A run in progress does not bring its
  /// key back afterwards.
  void forget_key();
  /// (Re)starts the watchers from the current settings.
  void watch_folders(App& app);
  /// Ends both watchers (at shutdown, before the runtime stops).
  void stop_watching();
  /// Stores the status and emits "sync-status" / "scripts-folder".
  void publish_status(App& app, SyncStatus s);
  void publish_scripts_status(App& app, ScriptsFolderStatus s);

  /// Tests: runs on the blocking thread just before a run's sync work.
  std::function<void()> before_sync_work;

 private:
  mutable std::mutex sync_mu_;     // "sync status lock"
  SyncStatus sync_;                // Guarded by sync_mu_.
  mutable std::mutex scripts_mu_;  // "scripts status lock"
  ScriptsFolderStatus scripts_;    // Guarded by scripts_mu_.

  std::mutex sync_run_mu_;     // held for a whole connection sync
  std::mutex scripts_run_mu_;  // held for a whole scripts-folder reconciliation
  std::atomic<bool> scripts_sync_pending_{false};
  std::atomic<bool> sync_pending_{false};
  std::mutex key_mu_;       // "sync key lock"
  // Guarded by key_mu_: the cached key and how many times it was forgotten.
  std::unique_ptr<store::sync::SyncKey> key_;
  std::uint64_t key_generation_ = 0;
  std::mutex watcher_mu_;  // "watcher lock"
  // Guarded by watcher_mu_.
  std::unique_ptr<FolderWatcher> sync_watcher_;
  std::unique_ptr<FolderWatcher> scripts_watcher_;
};

}  // namespace zv::app
