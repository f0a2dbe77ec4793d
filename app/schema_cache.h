#pragma once

// The per-session cache of table structures: each kept 30 seconds from the
// start of its read, at most one read in flight per object, and emptied where
// the schema may have changed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/clock.h"
#include "core/adapter.h"
#include "core/result.h"

namespace zv::app {

class SessionEntry;

/// The object's structure from `Session::table_structure`; for a table
/// without a row identity, `full_row_key` becomes its editable columns whose
/// type the dialect can compare, in column order. Engine errors pass through.
core::Result<core::TableStructure> load_table_structure(core::Session& session,
                                                        const core::ObjectRef& object);

/// Whole milliseconds since `start`; 0 when the clock went backwards.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

struct ObjectRefHash {
  std::size_t operator()(const core::ObjectRef& r) const noexcept;
};

using SharedStructure = std::shared_ptr<const core::TableStructure>;

/// Thread-safe. The map lock is held only for lookups and updates, never
/// while an engine is asked.
class StructureCache {
 public:
  static constexpr std::chrono::milliseconds kTimeLimit{30'000};

  explicit StructureCache(const Clock& clock = system_clock(),
                          std::chrono::milliseconds time_limit = kTimeLimit)
      : clock_(clock), time_limit_(time_limit) {}

  /// The cached structure while fresh, else one read shared by every caller
  /// waiting for the same object. A failed read is reported to the caller
  /// that made it and is not remembered: waiters then read themselves.
  core::Result<SharedStructure> table_structure(core::Session& session, const core::ObjectRef& object);

  /// Drops entries: all without an object; for a database node its database,
  /// a schema node its schema, a group node its database and schema, an index
  /// or trigger node with a parent that table, any other node the entries of
  /// that database, schema and name whatever their kind. A read in flight
  /// still finishes for its waiters; later callers read again.
  void invalidate(const std::optional<core::ObjectRef>& node);

  /// Stores a structure just read, stamped now, replacing an equal key.
  void put_structure(const core::ObjectRef& object, core::TableStructure structure);

  std::size_t size() const;

 private:
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    bool loading = false;
    bool is_set = false;
    std::int64_t loaded_at = 0;
    SharedStructure structure;
  };
  bool stale(Entry& e, std::int64_t now) const;

  const Clock& clock_;
  const std::chrono::milliseconds time_limit_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<core::ObjectRef, std::shared_ptr<Entry>, ObjectRefHash> entries_;
};

/// Reads through `cache`, or straight from the engine when there is none.
core::Result<SharedStructure> cached_table_structure(core::Session& session, StructureCache* cache,
                                                     const core::ObjectRef& object);

/// The command's own copy of the object's structure, read through `cache`;
/// with `full_row` set, an empty row identity becomes the full-row key.
core::Result<core::TableStructure> plan_row_changes(core::Session& session, StructureCache* cache,
                                                    const core::ObjectRef& object, bool full_row);

/// The structure cache that `entry` owns; the pointer shares the entry.
std::shared_ptr<StructureCache> structure_cache_of(const std::shared_ptr<SessionEntry>& entry);

/// Empties the session's cache under `node` (everything without one).
void invalidate_session_cache(const std::shared_ptr<SessionEntry>& entry,
                              const std::optional<core::ObjectRef>& node);

}  // namespace zv::app
