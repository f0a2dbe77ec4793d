#pragma once

// One complete sync of the local connection list with the sync folder: what
// changed here since the last sync, the file and its conflict copies merged,
// the result applied to the store, the file rewritten when its content would
// change, and the new local state. Blocking.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/sync/container.h"

namespace zv::store {
class Store;
class SecretStore;
}  // namespace zv::store

namespace zv::store::sync {

struct SyncReport {
  std::vector<std::string> warnings;
  std::uint32_t connections = 0;
  /// A folder or connection of the local store was created, changed or deleted.
  bool changed = false;
  /// The sync file was written (tests and benchmarks; the status ignores it).
  bool written = false;
};

core::Result<SyncReport> sync_with_folder(Store& store, SecretStore& secrets, const std::string& folder,
                                          std::string_view passphrase, KeySlot& slot, const KdfParams& new_key_params,
                                          std::int64_t now);

}  // namespace zv::store::sync
