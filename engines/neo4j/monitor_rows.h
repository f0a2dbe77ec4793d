#pragma once

// What the monitor reads from SHOW TRANSACTIONS, as pure functions: ISO 8601
// durations, one transaction as a process row, and the snapshot's counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"

namespace zv::engines::neo4j {

inline constexpr std::string_view kSnapshotStatement =
    "SHOW TRANSACTIONS YIELD transactionId, username, database, clientAddress, status, "
    "elapsedTime, currentQuery, waitTime, activeLockCount";
inline constexpr std::size_t kShownQueryBytes = 4000;
inline constexpr std::string_view kNoConnectionCounts =
    "Connection counts are not available through the Query API.";

/// "P1DT2H" and the like in milliseconds; nullopt when it does not read.
std::optional<std::int64_t> iso_duration_ms(std::string_view text);

/// The number at the end of a transaction id ("neo4j-transaction-17": 17).
std::optional<std::int64_t> transaction_number(std::string_view id);

/// One SHOW TRANSACTIONS row, its values as texts in the order of the
/// snapshot statement's YIELD; nullopt for a row that is no transaction or
/// is the monitor's own statement.
std::optional<core::MonitorProcess> process_from_row(
    const std::vector<std::optional<std::string>>& values);

/// The snapshot of `processes` for a threshold of `long_running_secs`.
core::MonitorSnapshot snapshot_of(std::string version, std::vector<core::MonitorProcess> processes,
                                  std::uint32_t long_running_secs);

}  // namespace zv::engines::neo4j
