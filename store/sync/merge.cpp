/*
 * Merges payloads in two passes: the first keeps the newest version of each folder, connection and
 * tombstone, the second lets the tombstones decide which items remain. Deletions wait for the
 * second pass because any payload may hold the tombstone or a newer edit. The result has sorted
 * lists and no tombstone for an item that survives.
 */
#include "store/sync/merge.h"

#include <map>
#include <set>
#include <utility>

namespace zv::store::sync {
namespace {

// Strict, so an exact tie is not later and the entry seen first stays.
bool later(std::int64_t at, const std::string& device, std::int64_t than_at, const std::string& than_device) {
  return at > than_at || (at == than_at && device > than_device);
}

// A deletion beats an edit of the same millisecond unless the edit's device
// is greater.
bool deletes(const Tombstone& t, const Stamp& s) {
  return t.deleted_at > s.updated_at || (t.deleted_at == s.updated_at && t.device >= s.device);
}

}  // namespace

SyncPayload merge_payloads(const std::string& device_id, std::int64_t now, std::span<const SyncPayload> payloads) {
  const std::int64_t oldest = now - kTombstoneLifetimeMs;
  std::map<std::pair<TombstoneKind, std::string>, Tombstone> tombs;
  std::map<std::string, SyncedFolder> folders;
  std::map<std::string, SyncedConnection> connections;
  for (const SyncPayload& p : payloads) {
    for (const Tombstone& t : p.tombstones) {
      // A tombstone exactly at the limit still counts; an expired one neither deletes nor is
      // passed on.
      if (t.deleted_at < oldest) continue;
      auto [it, fresh] = tombs.try_emplace({t.kind, t.id}, t);
      if (!fresh && later(t.deleted_at, t.device, it->second.deleted_at, it->second.device)) it->second = t;
    }
    for (const SyncedFolder& f : p.folders) {
      auto [it, fresh] = folders.try_emplace(f.id, f);
      if (!fresh && f.stamp > it->second.stamp) it->second = f;
    }
    for (const SyncedConnection& c : p.connections) {
      auto [it, fresh] = connections.try_emplace(c.id, c);
      if (!fresh && c.stamp > it->second.stamp) it->second = c;
    }
  }
  SyncPayload out;
  out.written_by = device_id;
  out.written_at = now;
  std::set<std::string> folder_ids;
  for (auto& [id, f] : folders) {
    auto t = tombs.find({TombstoneKind::folder, id});
    if (t != tombs.end() && deletes(t->second, f.stamp)) continue;
    folder_ids.insert(id);
    out.folders.push_back(std::move(f));
  }
  std::set<std::string> connection_ids;
  for (auto& [id, c] : connections) {
    auto t = tombs.find({TombstoneKind::connection, id});
    if (t != tombs.end() && deletes(t->second, c.stamp)) continue;
    // Needs the finished folder set, so folders are settled first; a connection whose folder is
    // gone moves to the top level.
    if (c.folder_id && !folder_ids.contains(*c.folder_id)) c.folder_id.reset();
    connection_ids.insert(id);
    out.connections.push_back(std::move(c));
  }
  for (auto& [key, t] : tombs) {
    const auto& alive = key.first == TombstoneKind::folder ? folder_ids : connection_ids;
    // Kept only while its item is absent; an edit that won drops the deletion.
    if (!alive.contains(key.second)) out.tombstones.push_back(std::move(t));
  }
  sort_payload_lists(out);
  return out;
}

}  // namespace zv::store::sync
