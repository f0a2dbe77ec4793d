#pragma once

// The records that travel in the sync payload (folders, connections, deletion
// records, each with the stamp of its last change) and the device's own sync
// bookkeeping kept under the key-value entry "sync:state", with their one JSON
// form, fingerprints and record keys. Plain values; safe on any thread.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::store {

struct Folder;
struct ConnectionSummary;

/// When and on which device a record last changed. Ordered by time, then by
/// device text byte-wise; the greater stamp wins a merge.
struct Stamp {
  std::int64_t updated_at = 0;
  std::string device;

  bool operator==(const Stamp&) const = default;
  std::strong_ordering operator<=>(const Stamp& o) const {
    if (auto c = updated_at <=> o.updated_at; c != 0) return c;
    const int d = device.compare(o.device);
    return d < 0 ? std::strong_ordering::less
                 : (d > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

struct SyncedFolder {
  std::string id;
  std::string name;
  Stamp stamp;

  /// Reads the array at `*pos` in `source` (white space before it skipped) and
  /// moves `*pos` past it. Error offsets refer to `source`.
  static core::json::Read<std::vector<SyncedFolder>> list_from_text(std::string_view source,
                                                                   std::size_t* pos);
  bool operator==(const SyncedFolder&) const = default;
};

struct SyncedConnection {
  std::string id;
  std::string name;
  std::optional<std::string> folder_id;
  core::Environment environment = core::Environment::Local;
  bool favorite = false;
  core::ConnConfig config;
  Stamp stamp;

  static core::json::Read<std::vector<SyncedConnection>> list_from_text(std::string_view source,
                                                                       std::size_t* pos);
  bool operator==(const SyncedConnection&) const = default;
};

enum class TombstoneKind : std::uint8_t { folder, connection };

struct Tombstone {
  TombstoneKind kind = TombstoneKind::folder;
  std::string id;
  std::int64_t deleted_at = 0;
  std::string device;

  static core::json::Read<std::vector<Tombstone>> list_from_text(std::string_view source,
                                                                std::size_t* pos);
  static core::json::Read<std::vector<Tombstone>> list_from_value(const core::json::Value& v);
  bool operator==(const Tombstone&) const = default;
};

/// A record's fingerprint and stamp at the end of the last sync.
struct KnownRecord {
  std::string fingerprint;
  Stamp stamp;

  bool operator==(const KnownRecord&) const = default;
};

struct SyncState {
  std::string device_id;
  std::map<std::string, KnownRecord> known;  // by record key, byte order
  std::vector<Tombstone> tombstones;
  std::optional<std::int64_t> last_synced_at;

  /// Every member optional; an object or an array of at most four elements.
  static core::json::Read<SyncState> from_value(const core::json::Value& v);
  static core::json::Read<std::map<std::string, KnownRecord>> known_from_value(
      const core::json::Value& v);
  core::json::Value to_value() const;

  bool operator==(const SyncState&) const = default;
};

// Payload writers: each appends one compact JSON array to `out`.
void serialize_synced_folders(std::span<const SyncedFolder> folders, std::string& out);
/// Never fails with this profile writer; the result is kept for writers that can.
core::json::Read<void> serialize_synced_connections(std::span<const SyncedConnection> connections,
                                                    std::string& out);
void serialize_tombstones(std::span<const Tombstone> tombstones, std::string& out);

/// 16 lower-case hex digits of the FNV-1a 64-bit hash of `bytes`.
std::string fnv1a_hex(std::string_view bytes);
/// The hash of [name, folder_id, environment, favorite, config] as compact JSON.
std::string connection_fingerprint(const SyncedConnection& c);
/// The hash of the name's bytes.
std::string folder_fingerprint(std::string_view name);
/// "f:{id}" per folder and "c:{id}" per connection, ordered, each once.
std::set<std::string> sync_record_keys(std::span<const Folder> folders,
                                       std::span<const ConnectionSummary> connections);

/// `invalid_input` "The sync file content is invalid: {error with position}".
core::Error sync_content_error(const core::json::JsonError& e, std::string_view source);
/// `internal` with the JSON error's text.
core::Error storage_json_error(const core::json::JsonError& e, std::string_view source);

}  // namespace zv::store
