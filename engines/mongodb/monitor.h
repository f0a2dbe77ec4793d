#pragma once

// The server monitor of a MongoDB session: operations ($currentOp), connection
// counts, replica-set state, server parameters, the largest collections, and
// killOp. Keeps no state and takes no session lock.

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/adapter.h"

namespace zv::engines::mongodb {

class ClientPool;

inline constexpr std::string_view kMonitorTag = "zorvantis-monitor";
inline constexpr std::size_t kMaxOperations = 500;
inline constexpr std::size_t kMaxSettingRows = 1000;
inline constexpr std::size_t kMaxMeasuredCollections = 500;
inline constexpr std::size_t kMaxStatsInFlight = 8;
inline constexpr std::uint32_t kMaxLargestRows = 1000;
inline constexpr std::size_t kMaxQueryText = 4000;

/// An integer opid as it is; any other value (a sharded cluster's text) as
/// SipHash-1-3 (zero key) of its shell text and a 0xFF byte, modulo 2^53 - 1,
/// so that it stays the same in every snapshot.
std::int64_t pid_of_opid(const bson_value_t& opid);

/// The replica-set state from a hello reply and, when it could be read, the
/// replSetGetStatus reply: none without a `setName`; the lag is the largest
/// of the secondaries' distances behind the primary (ahead counts as 0).
std::optional<core::Replication> replication_of(const bson_t& hello, const bson_t* status);

/// One $currentOp document as a monitor row: the command's shell text masked
/// and cut to 4000 bytes on a character boundary.
core::MonitorProcess operation_process(const bson_t& op);

class ServerMonitor final : public core::Monitor {
 public:
  ServerMonitor(std::shared_ptr<ClientPool> pool, std::string version, std::string database)
      : pool_(std::move(pool)), version_(std::move(version)), database_(std::move(database)) {}

  /// Never fails: a part that cannot be read becomes a note in `unavailable`.
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

 protected:
  /// Kills the listed operation whose pid matches, sending its opid as
  /// listed; not_found "The operation has already finished." when none does.
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  std::shared_ptr<ClientPool> pool_;
  std::string version_;
  std::string database_;
};

}  // namespace zv::engines::mongodb
