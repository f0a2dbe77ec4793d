/*
 * Keeps a folder of connections and a folder of scripts in step with the local store and publishes
 * how each run ended. A folder watcher or a local change leads to a spawned task, which reads the
 * settings, does the store work through blocking, then saves the status and emits it as an event.
 * Each of the two kinds of run holds its own mutex from start to end; the status, key and watcher
 * mutexes are held just for a copy or a swap. The derived sync key leaves the cache during a run
 * and goes back only if forget_key was not called meanwhile.
 */
#include "app/folder_sync.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/commands/connections.h"
#include "app/commands/settings.h"
#include "app/events.h"
#include "app/folder_watch.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/state.h"
#include "core/json/members.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/scripts_folder/reconcile.h"
#include "store/sync/run.h"

namespace zv::app {
namespace {
using core::json::write_optional_string;

void strings(core::json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}
}  // namespace

void SyncStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  write_optional_string(w, "folder", folder);
  w.member("has_passphrase", has_passphrase).member("running", running);
  // The key is written even before a first success, with null as its value.
  w.key("last_synced_at");
  if (last_synced_at) {
    w.int64(*last_synced_at);
  } else {
    w.null();
  }
  write_optional_string(w, "error", error);
  strings(w, "warnings", warnings);
  w.member("changed", changed).member_u64("connections", connections);
  w.end_object();
}

std::string SyncStatus::to_json() const {
  std::string out;
  core::json::Writer w(out);
  serialize(w);
  return out;
}

void ScriptsFolderReport::serialize(core::json::Writer& w) const {
  w.begin_object().member("folder", std::string_view(folder));
  w.member_u64("files", files).member_u64("imported", imported).member_u64("updated", updated);
  w.member_u64("removed", removed).member_u64("written", written);
  w.member_u64("deleted_files", deleted_files);
  strings(w, "conflicts", conflicts);
  strings(w, "skipped", skipped);
  strings(w, "changed_ids", changed_ids);
  w.member_i64("at", at).end_object();
}

void ScriptsFolderStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  write_optional_string(w, "folder", folder);
  w.key("report");
  if (report) {
    report->serialize(w);
  } else {
    w.null();
  }
  write_optional_string(w, "error", error);
  w.end_object();
}

std::string ScriptsFolderStatus::to_json() const {
  std::string out;
  core::json::Writer w(out);
  serialize(w);
  return out;
}

// Defined here, where SyncKey and FolderWatcher are complete types; the unique_ptr members need
// that to destroy them.
FolderSync::FolderSync() = default;
FolderSync::~FolderSync() = default;

namespace {

namespace sync = store::sync;
constexpr std::string_view kTarget = "zorvantis_lib::folder_sync";
// Argon2id settings of a key made from scratch; each file keeps its own.
constexpr sync::KdfParams kNewKeyParams{19'456, 2, 1};

std::int64_t now_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

// A missing store and a failed read both come back as nullopt; the callers then return without
// changing any status.
std::optional<Settings> read_settings(App& app) {
  auto st = require_store(app);
  if (!st) return std::nullopt;
  auto s = blocking<Settings>(app, [store = *st] { return stored_settings(*store); });
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool begins_with_dot(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The sync file, its conflict copies and its cloud placeholder count; the
// atomic write's temporary dot-files do not.
bool sync_folder_counts(std::string_view relative) {
  // Keeps what follows the last slash: in "a/Zorvantis.connections" the slash is at 1, so the name
  // starts at 2. Without a slash the whole text is the name.
  const std::string_view name = relative.substr(relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
  if (name.starts_with("Zorvantis.connections")) return true;
  // ".Zorvantis.connections.x.icloud" counts, while ".Zorvantis.connections.tmp" fails the ending
  // test and does not.
  return begins_with_dot(name) && name.find("Zorvantis.connections") != std::string_view::npos && name.ends_with("icloud");
}

// Hidden files and folders never count.
bool scripts_folder_counts(std::string_view relative) {
  std::size_t from = 0;
  // Checks the path part by part: "a/.git/config" passes "a" and is refused at ".git". The bound
  // includes the size itself, so an empty path or one ending in a slash is checked as an empty
  // part, which is not hidden.
  while (from <= relative.size()) {
    const std::size_t slash = relative.find('/', from);
    const std::string_view part = relative.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (begins_with_dot(part)) return false;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return true;
}

}  // namespace

void FolderSync::publish_status(App& app, SyncStatus s) {
  // The text is made before s is moved away. The status is stored before the event goes out, so a
  // listener that then asks for it gets this one or a later one.
  std::string payload = s.to_json();
  set_sync_status(std::move(s));
  if (app.events) app.events->emit(kSyncStatusEvent, std::move(payload));
}

void FolderSync::publish_scripts_status(App& app, ScriptsFolderStatus s) {
  std::string payload = s.to_json();
  set_scripts_status(std::move(s));
  if (app.events) app.events->emit(kScriptsFolderEvent, std::move(payload));
}

// During a run the cache is empty because the run holds the key, so the reset alone would not
// reach it. The raised generation tells that run to drop its key: one that began at 4 finds 5 at
// its end and does not store it.
void FolderSync::forget_key() {
  std::lock_guard lock(key_mu_);
  key_.reset();  // the key's destructor wipes it
  ++key_generation_;
}

SyncStatus FolderSync::run_sync(App& app) {
  // Taken before the settings are read, so a call that had to wait works with the settings as they
  // are by then.
  std::lock_guard run(sync_run_mu_);
  std::optional<Settings> settings = read_settings(app);
  if (!settings) return sync_status();
  if (settings->sync_folder.empty()) {
    publish_status(app, SyncStatus{});
    return SyncStatus{};
  }
  const std::string folder = settings->sync_folder;
  // Starts from the last status, so the earlier warnings, error and counts stay visible while
  // running is true.
  SyncStatus during = sync_status();
  const std::optional<std::int64_t> previous_success = during.last_synced_at;
  during.folder = folder;
  during.running = true;
  publish_status(app, during);

  sync::KeySlot slot;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(key_mu_);
    // Takes the key out of the cache together with the generation, under one lock, so a forget_key
    // call falls either wholly before this point or wholly after it.
    if (key_) slot = std::move(*key_);
    key_.reset();
    generation = key_generation_;
  }

  // Failures come in two layers. The outer Result fails when the store or secrets are absent or
  // the blocking call itself fails; the inner report carries the error of the passphrase lookup or
  // of the sync.
  enum class Outcome { report, no_passphrase, secret_failure };
  struct Result {
    Outcome outcome = Outcome::report;
    core::Result<sync::SyncReport> report = sync::SyncReport{};
    sync::KeySlot slot;
  };
  auto st = require_store(app);
  auto secrets = require_secrets(app);
  core::Result<Result> done = core::Error::internal("no store");
  if (st && secrets) {
    done = blocking<Result>(app, [this, store = *st, keyring = *secrets, folder, &slot]() -> core::Result<Result> {
      Result r;
      auto passphrase = keyring->get(kSyncPassphraseEntry);
      if (!passphrase) {
        // When the passphrase cannot be read the key is dropped, and the next run starts with an
        // empty slot.
        slot.reset();
        r.outcome = Outcome::secret_failure;
        r.report = passphrase.error();
        return r;
      }
      if (!*passphrase) {
        // A passphrase that is absent is no lookup error: the key goes back unused and can return
        // to the cache.
        r.outcome = Outcome::no_passphrase;
        r.slot = std::move(slot);
        return r;
      }
      if (before_sync_work) before_sync_work();
      r.report = sync::sync_with_folder(*store, *keyring, folder, **passphrase, slot, kNewKeyParams, now_ms());
      std::fill((*passphrase)->begin(), (*passphrase)->end(), '\0');
      r.slot = std::move(slot);
      return r;
    });
  } else {
    // When both are missing, the store's error is the one reported.
    done = st ? secrets.error() : st.error();
  }

  SyncStatus status;
  status.folder = folder;
  status.has_passphrase = true;
  // On an outer failure the key is not put back, so the cache stays empty until a later run fills
  // it.
  if (!done) {
    status.error = done.error().message;
  } else {
    if (done->outcome != Outcome::secret_failure) {
      std::lock_guard lock(key_mu_);
      // A key forgotten while the run went on stays forgotten.
      if (generation == key_generation_ && done->slot) key_ = std::make_unique<sync::SyncKey>(std::move(*done->slot));
    }
    if (done->outcome == Outcome::no_passphrase) {
      status.has_passphrase = false;
      status.error = "Enter the sync passphrase for this device.";
    } else if (!done->report) {
      status.error = done->report.error().message;
    } else {
      status.last_synced_at = now_ms();
      status.warnings = std::move(done->report->warnings);
      status.changed = done->report->changed;
      status.connections = done->report->connections;
    }
  }
  // A failed run keeps the time of the last success. As that time is read from the stored status,
  // it also lasts through several failures in a row.
  if (!status.last_synced_at) status.last_synced_at = previous_success;
  if (status.error) log(kTarget, LogLevel::warn, "connection sync failed: {}", *status.error);
  publish_status(app, status);
  return status;
}

// Unlike run_sync, this publishes nothing at the start, so listeners hear of a run once, when it
// has ended. With a folder set, the published status holds either a report or an error, not both.
ScriptsFolderStatus FolderSync::sync_scripts_folder(App& app) {
  std::lock_guard run(scripts_run_mu_);
  std::optional<Settings> settings = read_settings(app);
  if (!settings) return scripts_status();
  if (settings->scripts_folder.empty()) {
    publish_scripts_status(app, ScriptsFolderStatus{});
    return ScriptsFolderStatus{};
  }
  const std::string folder = settings->scripts_folder;
  ScriptsFolderStatus status;
  status.folder = folder;
  auto st = require_store(app);
  core::Result<store::scripts_folder::ScriptsFolderReport> report =
      st ? blocking<store::scripts_folder::ScriptsFolderReport>(
               app, [store = *st, folder] {
                 return store::scripts_folder::reconcile_scripts_folder(*store, folder, now_ms());
               })
         : core::Result<store::scripts_folder::ScriptsFolderReport>(st.error());
  if (report) {
    // The store's report and this one are separate types with the same name, so a field added to
    // one must be copied here and added to serialize to reach the front end.
    ScriptsFolderReport r;
    r.folder = std::move(report->folder);
    r.files = report->files;
    r.imported = report->imported;
    r.updated = report->updated;
    r.removed = report->removed;
    r.written = report->written;
    r.deleted_files = report->deleted_files;
    r.conflicts = std::move(report->conflicts);
    r.skipped = std::move(report->skipped);
    r.changed_ids = std::move(report->changed_ids);
    r.at = report->at;
    status.report = std::move(r);
  } else {
    log(kTarget, LogLevel::warn, "scripts folder sync failed: {}", report.error().message);
    status.error = report.error().message;
  }
  publish_scripts_status(app, status);
  return status;
}

// The 200 ms count from the first request and later ones do not extend them: requests at 0 and 150
// ms share the run at 200 ms. One that comes during that run schedules another, which waits for
// scripts_run_mu_.
void FolderSync::schedule_scripts_sync(App& app) {
  if (scripts_sync_pending_.exchange(true) || !app.runtime) return;
  std::shared_ptr<FolderSync> me = shared_from_this();
  // The task outlives the caller's reference, so it works on a copy of App, and me keeps this
  // object alive until the run ends.
  App handle = app;
  handle.runtime->spawn([me, handle]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Cleared before the run: changes made during it schedule the next one.
    me->scripts_sync_pending_.store(false);
    handle.sync = me;
    (void)me->sync_scripts_folder(handle);
  });
}

void FolderSync::schedule_sync(App& app) {
  if (!app.runtime) return;
  // The settings are checked before the pending flag is set, so leaving here does not block later
  // requests.
  std::optional<Settings> settings = read_settings(app);
  if (!settings || settings->sync_folder.empty()) return;
  // Changes at 0 and 300 ms share the run at 500 ms; one at 600 ms finds the flag cleared and
  // leads to a run at 1100 ms.
  if (sync_pending_.exchange(true)) return;
  std::shared_ptr<FolderSync> me = shared_from_this();
  App handle = app;
  handle.runtime->spawn([me, handle]() mutable {
    std::this_thread::sleep_for(kLocalChangeDebounce);
    // Cleared before the run: changes made during it schedule the next one.
    me->sync_pending_.store(false);
    handle.sync = me;
    (void)me->run_sync(handle);
  });
}

void FolderSync::watch_folders(App& app) {
  std::optional<Settings> settings = read_settings(app);
  if (!settings) return;
  std::weak_ptr<FolderSync> self = weak_from_this();
  App handle = app;
  handle.sync.reset();  // the watcher must not keep this object alive
  // Called on the watcher's own thread, so it just hands the sync to the runtime; running it here
  // would hold up the reading of further events and the watcher's end.
  auto on_sync_change = [self, handle]() {
    auto me = self.lock();
    if (!me || !handle.runtime) return;
    handle.runtime->spawn([me, handle]() mutable {
      handle.sync = me;
      (void)me->run_sync(handle);
    });
  };
  // Stays null when no folder is set or the watch cannot start. The null is still swapped in
  // below, so clearing the folder setting ends the old watch.
  std::unique_ptr<FolderWatcher> sync_watcher;
  if (!settings->sync_folder.empty()) {
    // The connection folder is watched at its top level alone, the scripts folder below with its
    // subfolders.
    auto w = FolderWatcher::start({settings->sync_folder, false, sync_folder_counts, on_sync_change});
    if (w) {
      sync_watcher = std::move(*w);
    } else {
      log(kTarget, LogLevel::warn, "cannot watch the sync folder: {}", w.error().message);
    }
  }
  // Goes through the scheduler, so a change on disk and a local request close together end in one
  // run.
  auto on_scripts_change = [self, handle]() {
    auto me = self.lock();
    if (!me) return;
    App a = handle;
    a.sync = me;
    me->schedule_scripts_sync(a);
  };
  std::unique_ptr<FolderWatcher> scripts_watcher;
  if (!settings->scripts_folder.empty()) {
    auto w = FolderWatcher::start({settings->scripts_folder, true, scripts_folder_counts, on_scripts_change});
    if (w) {
      scripts_watcher = std::move(*w);
    } else {
      log(kTarget, LogLevel::warn, "cannot watch the scripts folder: {}", w.error().message);
    }
  }
  // Declared outside the locked block so that they are destroyed after the unlock; destroying a
  // watcher waits for its thread, which may be inside a callback.
  std::unique_ptr<FolderWatcher> old_sync, old_scripts;
  {
    std::lock_guard lock(watcher_mu_);
    old_sync = std::exchange(sync_watcher_, std::move(sync_watcher));
    old_scripts = std::exchange(scripts_watcher_, std::move(scripts_watcher));
  }
  // The old ones are joined here, outside the lock.
}

// On return both threads have ended and no new callback comes, though runs already spawned may
// still go on. A second call finds null pointers and does nothing, and watch_folders can start new
// watchers afterwards.
void FolderSync::stop_watching() {
  std::unique_ptr<FolderWatcher> a, b;
  {
    std::lock_guard lock(watcher_mu_);
    a = std::move(sync_watcher_);
    b = std::move(scripts_watcher_);
  }
}

// Returns a copy made under the lock, so the caller's status does not change when a run publishes
// a new one.
SyncStatus FolderSync::sync_status() const {
  std::lock_guard lock(sync_mu_);
  return sync_;
}
// Stores without telling listeners; publish_status does both.
void FolderSync::set_sync_status(SyncStatus s) {
  std::lock_guard lock(sync_mu_);
  sync_ = std::move(s);
}
ScriptsFolderStatus FolderSync::scripts_status() const {
  std::lock_guard lock(scripts_mu_);
  return scripts_;
}
void FolderSync::set_scripts_status(ScriptsFolderStatus s) {
  std::lock_guard lock(scripts_mu_);
  scripts_ = std::move(s);
}

}  // namespace zv::app
