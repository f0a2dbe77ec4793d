#pragma once

// Several versions of the shared connection list into one: last writer wins
// by stamp, deletions by tombstones that expire after 90 days. Pure.

#include <cstdint>
#include <span>
#include <string>

#include "store/sync/payload.h"

namespace zv::store::sync {

inline constexpr std::int64_t kTombstoneLifetimeMs = 7'776'000'000;  // 90 days

/// `payloads`: the local one first, then the sync file's, then the conflict
/// copies in name order; the order decides only exact ties.
SyncPayload merge_payloads(const std::string& device_id, std::int64_t now, std::span<const SyncPayload> payloads);

}  // namespace zv::store::sync
