/*
 * Brings the local store and one shared sync file to the same list of folders and connections. A
 * run compares the saved sync state with the store to find edits and deletions made here, and
 * builds a local payload from them. That payload, the file's and those of the readable conflict
 * copies go through one merge. The result is applied to the store, then written to the file if
 * needed, then recorded as the new state, which is the base for the next run's comparison.
 */
#include "store/sync/run.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/file_io.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/sync/merge.h"

namespace zv::store::sync {
namespace {

namespace fs = std::filesystem;

// The stamp stays at its default, because the caller needs the fingerprint first to choose it. The
// password and hop marks are left out, so they never enter the payload.
SyncedConnection synced(const ConnectionSummary& c) {
  SyncedConnection s;
  s.id = c.id;
  s.name = c.name;
  s.folder_id = c.folder_id;
  s.environment = c.environment;
  s.favorite = c.favorite;
  s.config = c.config;
  return s;
}

// Where a profile sends its password: a change here must not carry the old
// password to another server.
bool same_destination(const core::ConnConfig& a, const core::ConnConfig& b) {
  // The database name is not compared: moving from one database to another on the same server and
  // user keeps the password.
  if (a.engine != b.engine || a.host != b.host || a.port != b.port || a.username != b.username) return false;
  // Gaining or losing the tunnel counts as a new destination even when the database host is the
  // same.
  if (a.ssh.has_value() != b.ssh.has_value()) return false;
  if (!a.ssh) return true;
  const auto ha = a.ssh->hops(), hb = b.ssh->hops();
  if (ha.size() != hb.size()) return false;
  // Hops are compared by position, so the same two jump hosts in swapped order are a different
  // destination.
  for (std::size_t i = 0; i < ha.size(); ++i) {
    if (ha[i]->host != hb[i]->host || ha[i]->port != hb[i]->port || ha[i]->username != hb[i]->username) return false;
  }
  return true;
}

// Removes the password and one key per entry of ssh_secrets, whatever its mark says, and stops at
// the first failure. The summary must be the one from before the change, as its hop count decides
// which keys are tried.
core::Status remove_secrets(SecretStore& secrets, const ConnectionSummary& c) {
  ZV_TRY(secrets.remove(c.id));
  for (std::size_t hop = 0; hop < c.ssh_secrets.size(); ++hop) ZV_TRY(secrets.remove(hop_secret_key(c.id, hop)));
  return core::ok();
}

}  // namespace

// Until the merge is done no folder or connection is touched, so a missing folder or an unreadable
// sync file leaves them as they were. Later, a record that can't be saved becomes a warning and
// the run goes on, while a failed deletion or file write ends it with an error.
core::Result<SyncReport> sync_with_folder(Store& store, SecretStore& secrets, const std::string& folder,
                                          std::string_view passphrase, KeySlot& slot, const KdfParams& new_key_params,
                                          std::int64_t now) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return core::Error::invalid_input(fmt::format("The sync folder {} is not available.", folder));
  }
  const fs::path file = fs::path(folder) / kSyncFileName;
  // symlink_status does not follow a link, so a dangling link still counts as an existing file and
  // is read, not replaced as on a first run.
  const bool file_exists = fs::exists(fs::symlink_status(file, ec));
  // Without this check the placeholder would look like an empty folder, and the run would write a
  // new file beside the one still to be downloaded.
  if (!file_exists && fs::exists(fs::path(folder) / ("." + std::string(kSyncFileName) + ".icloud"), ec)) {
    return core::Error::invalid_input(
        "The sync file is in iCloud Drive but not downloaded yet. Open the folder in Finder, or wait a moment.");
  }
  ZV_ASSIGN_OR_RETURN(SyncState state, load_sync_state(store));
  const std::string& device = state.device_id;
  SyncPayload local;
  local.written_by = device;
  local.written_at = now;
  local.tombstones = state.tombstones;
  auto tombstoned = [&](TombstoneKind kind, const std::string& id) {
    return std::any_of(local.tombstones.begin(), local.tombstones.end(),
                       [&](const Tombstone& t) { return t.kind == kind && t.id == id; });
  };
  // An unchanged record keeps its old stamp; a new or edited one gets this run's. With known {X,
  // 1000} and now 5000, fingerprint X gives 1000 and Y gives 5000. Stamping everything with now
  // would make old records look freshly edited to the merge.
  auto stamp_of = [&](const std::string& key, const std::string& fingerprint) {
    auto it = state.known.find(key);
    return it != state.known.end() && it->second.fingerprint == fingerprint ? it->second.stamp : Stamp{now, device};
  };

  ZV_ASSIGN_OR_RETURN(std::vector<Folder> local_folders, store.list_folders());
  std::set<std::string> folder_ids;
  for (const Folder& f : local_folders) folder_ids.insert(f.id);
  // A folder known from the last sync but gone from the store was deleted here since then. The
  // check for an existing tombstone keeps the earlier deletion time and avoids duplicates.
  for (const auto& [key, known] : state.known) {
    if (!key.starts_with("f:")) continue;
    const std::string id = key.substr(2);
    if (!folder_ids.contains(id) && !tombstoned(TombstoneKind::folder, id)) {
      local.tombstones.push_back({TombstoneKind::folder, id, now, device});
    }
  }
  for (const Folder& f : local_folders) {
    local.folders.push_back({f.id, f.name, stamp_of("f:" + f.id, folder_fingerprint(f.name))});
  }

  ZV_ASSIGN_OR_RETURN(std::vector<ConnectionSummary> local_connections, store.list_connections());
  // The pointers refer into local_connections, which must not change while this map is in use. It
  // keeps the state from before the merge, which the secret checks and deletions below rely on.
  std::map<std::string, const ConnectionSummary*> stored;
  for (const ConnectionSummary& c : local_connections) stored.emplace(c.id, &c);
  for (const auto& [key, known] : state.known) {
    if (!key.starts_with("c:")) continue;
    const std::string id = key.substr(2);
    if (!stored.contains(id) && !tombstoned(TombstoneKind::connection, id)) {
      local.tombstones.push_back({TombstoneKind::connection, id, now, device});
    }
  }
  std::map<std::string, std::string> local_fingerprints;
  for (const ConnectionSummary& c : local_connections) {
    SyncedConnection s = synced(c);
    const std::string fp = connection_fingerprint(s);
    s.stamp = stamp_of("c:" + c.id, fp);
    local_fingerprints.emplace(c.id, fp);
    local.connections.push_back(std::move(s));
  }
  sort_payload_lists(local);

  std::vector<SyncPayload> inputs;
  inputs.push_back(local);
  std::optional<std::size_t> file_payload;
  if (file_exists) {
    ZV_ASSIGN_OR_RETURN(SyncPayload from_file, read_sync_file(file.string(), passphrase, slot));
    // An index, not a pointer: the copies pushed later can reallocate the vector.
    file_payload = inputs.size();
    inputs.push_back(std::move(from_file));
  }
  SyncReport report;
  std::vector<std::string> copies_read;
  for (const std::string& copy : list_conflict_copies(folder)) {
    KeySlot own;  // a copy's key never replaces the run's
    auto read = read_sync_file(copy, passphrase, own);
    own.reset();
    // An unreadable copy costs a warning, not the run. It is not added to copies_read, so it is
    // not deleted below.
    if (!read) {
      report.warnings.push_back(fmt::format("{}: {}", fs::path(copy).filename().string(), read.error().message));
      continue;
    }
    copies_read.push_back(copy);
    inputs.push_back(std::move(*read));
  }

  const SyncPayload merged = merge_payloads(device, now, inputs);

  std::map<std::string, std::string> local_folder_names;
  for (const Folder& f : local_folders) local_folder_names.emplace(f.id, f.name);
  for (const SyncedFolder& f : merged.folders) {
    auto it = local_folder_names.find(f.id);
    // Skipping equal names keeps report.changed false when the merge brings nothing new.
    if (it != local_folder_names.end() && it->second == f.name) continue;
    if (auto done = store.upsert_folder(Folder{f.id, f.name}); done) {
      report.changed = true;
    } else {
      report.warnings.push_back(fmt::format("Folder {}: {}", f.name, done.error().message));
    }
  }

  // Listed again because the upserts above may have added folders, and some may have failed.
  ZV_ASSIGN_OR_RETURN(std::vector<Folder> folders_now, store.list_folders());
  std::set<std::string> folders_present;
  for (const Folder& f : folders_now) folders_present.insert(f.id);
  for (const SyncedConnection& c : merged.connections) {
    auto fp = local_fingerprints.find(c.id);
    // The fingerprint leaves out the stamp, so a record that differs only in its stamp is not
    // saved again.
    if (fp != local_fingerprints.end() && fp->second == connection_fingerprint(c)) continue;
    const auto was = stored.find(c.id);
    bool has_password = false;
    std::vector<bool> marks;
    if (was != stored.end()) {
      has_password = was->second->has_password;
      marks = was->second->ssh_secrets;
      // The warning is given only if something was stored for the old destination; without a
      // password or a marked hop there is nothing to enter again.
      if (!same_destination(was->second->config, c.config) && (has_password || std::find(marks.begin(), marks.end(), true) != marks.end())) {
        // Our stored secrets were for the old server: never send them to the new one.
        if (auto removed = remove_secrets(secrets, *was->second); !removed) {
          report.warnings.push_back(fmt::format("{}: {}", c.name, removed.error().message));
        }
        // Cleared even if the removal failed, so the saved record no longer claims a password for
        // the new server.
        has_password = false;
        std::fill(marks.begin(), marks.end(), false);
        report.warnings.push_back(fmt::format("{}: it now points elsewhere; enter its password again.", c.name));
      }
    }
    // One mark per hop: a connection new to this device with one hop gets {false}. Longer lists
    // are not cut.
    if (marks.size() < ssh_hop_count(c.config)) marks.resize(ssh_hop_count(c.config), false);
    ConnectionDraft draft;
    draft.id = c.id;
    draft.name = c.name;
    // A folder that is not in the store is dropped from the draft, and the connection is saved
    // without one.
    if (c.folder_id && folders_present.contains(*c.folder_id)) draft.folder_id = c.folder_id;
    draft.environment = c.environment;
    draft.favorite = c.favorite;
    draft.config = c.config;
    if (auto saved = store.save_connection(draft, has_password, marks); saved) {
      report.changed = true;
    } else {
      report.warnings.push_back(fmt::format("{}: {}", c.name, saved.error().message));
    }
  }

  for (const Tombstone& t : merged.tombstones) {
    if (t.kind == TombstoneKind::connection) {
      auto it = stored.find(t.id);
      if (it == stored.end()) continue;
      // Secrets go before the record, since the record tells which hop keys exist. If this fails,
      // the record is still there.
      ZV_TRY(remove_secrets(secrets, *it->second));
      ZV_TRY(store.delete_connection(t.id));
      report.changed = true;
    } else if (folder_ids.contains(t.id)) {
      ZV_TRY(store.delete_folder(t.id));
      report.changed = true;
    }
  }

  // A readable copy forces a write even if it adds nothing, because copies are deleted only after
  // a successful write.
  const bool write = !file_exists || sync_content_changed(merged, inputs[*file_payload]) || !copies_read.empty();
  if (write) {
    ZV_ASSIGN_OR_RETURN(std::string bytes, write_payload(merged));
    // The new key goes into the caller's slot, so later runs can reuse it without another
    // derivation.
    if (!slot) {
      ZV_ASSIGN_OR_RETURN(SyncKey key, new_sync_key(passphrase, new_key_params));
      slot = std::move(key);
    }
    ZV_ASSIGN_OR_RETURN(std::string sealed, seal_sync_file(*slot, bytes));
    core::WriteOptions options;
    options.new_file_mode = 0600;
    ZV_TRY(core::write_file_atomic(file.string(), sealed, options));
    // Only now is the copies' content in the sync file. A failed removal is ignored; that copy is
    // still there for the next run to merge.
    for (const std::string& copy : copies_read) fs::remove(copy, ec);
    report.written = true;
  }

  // Read back from the store, because some saves above may have failed.
  ZV_ASSIGN_OR_RETURN(std::vector<Folder> final_folders, store.list_folders());
  ZV_ASSIGN_OR_RETURN(std::vector<ConnectionSummary> final_connections, store.list_connections());
  const std::set<std::string> keys = sync_record_keys(final_folders, final_connections);
  SyncState next;
  next.device_id = device;
  next.last_synced_at = now;
  next.tombstones = merged.tombstones;
  for (const SyncedFolder& f : merged.folders) {
    // A record that never reached the store must stay out of known. Otherwise the next run would
    // find it known but missing, take that for a deletion and spread a tombstone for it.
    if (keys.contains("f:" + f.id)) next.known["f:" + f.id] = {folder_fingerprint(f.name), f.stamp};
  }
  for (const SyncedConnection& c : merged.connections) {
    if (keys.contains("c:" + c.id)) next.known["c:" + c.id] = {connection_fingerprint(c), c.stamp};
  }
  // Any earlier return leaves the old known records in place, so the next run finds the same local
  // changes again.
  ZV_TRY(save_sync_state(store, next));
  report.connections = static_cast<std::uint32_t>(merged.connections.size());
  return report;
}

}  // namespace zv::store::sync
