#pragma once

// The document inside the sync file and the device's own sync state: the
// payload's JSON form, its canonical order and fingerprint, the test of
// whether a file's content differs from a merge, and the state kept under
// "sync:state".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/sync_records.h"

namespace zv::store {
class Store;
}

namespace zv::store::sync {

struct SyncPayload {
  std::string format = "zorvantis-sync";
  std::uint32_t version = 1;
  std::string written_by;
  std::int64_t written_at = 0;
  std::vector<SyncedFolder> folders;
  std::vector<SyncedConnection> connections;
  std::vector<Tombstone> tombstones;
  bool operator==(const SyncPayload&) const = default;
};

/// Compact JSON, keys in the document's order.
core::Result<std::string> write_payload(const SyncPayload& payload);
/// One JSON document; every member required but a connection's folder_id.
/// invalid_input "The sync file content is invalid: {}".
core::Result<SyncPayload> read_payload(std::string_view text);

/// Folders and connections by id, tombstones by kind then id; stable.
void sort_payload_lists(SyncPayload& payload);
/// The hash of "[folders,connections,tombstones]" as the writer writes them.
std::string payload_fingerprint(const SyncPayload& payload);
/// The other payload's lists, sorted, differ from the merged (sorted) ones.
bool sync_content_changed(const SyncPayload& merged, const SyncPayload& other);

/// The state under "sync:state"; an unreadable value is a fresh state, and a
/// state without a device id gets one, saved at once.
core::Result<SyncState> load_sync_state(Store& store);
core::Status save_sync_state(Store& store, const SyncState& state);

inline constexpr std::string_view kSyncStateKey = "sync:state";

}  // namespace zv::store::sync
