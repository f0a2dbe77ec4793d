/*
 * Reads table structures from a session and keeps them per object, so that callers asking for the
 * same object share one read. A lookup finds or creates an entry under the map lock, then lets go
 * of it and works under the entry's own lock, where one caller reads and the rest wait. Entries
 * are shared pointers, so dropping one from the map leaves its reader and waiters with a valid
 * object. Where both locks are held, the map's is taken first.
 */
#include "app/schema_cache.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "core/dialect/dialect.h"

namespace zv::app {

core::Result<core::TableStructure> load_table_structure(core::Session& session,
                                                        const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(core::TableStructure s, session.table_structure(object));
  // Views, and tables that have a row identity, keep whatever `full_row_key` the session returned.
  if (object.kind == core::ObjectKind::table && s.row_identity.empty()) {
    const core::SqlDialect& dialect = session.dialect();
    s.full_row_key.clear();
    for (const core::ColumnInfo& c : s.columns) {
      if (c.editable && dialect.is_exact_type(c.data_type)) s.full_row_key.push_back(c.name);
    }
  }
  return s;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A negative count would turn into a huge number in the unsigned cast below.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::size_t ObjectRefHash::operator()(const core::ObjectRef& r) const noexcept {
  std::size_t h = static_cast<std::size_t>(r.kind);
  // Each step folds in the hash so far, so the order of the fields counts. An absent schema or
  // parent mixes in a fixed value, which keeps equal refs hashing alike.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::hash<std::string_view> text;
  mix(text(r.database));
  mix(r.schema ? text(*r.schema) : 0x51ed);
  mix(text(r.name));
  mix(r.parent ? text(*r.parent) : 0x9a7e);
  return h;
}

bool StructureCache::stale(Entry& e, std::int64_t now) const {
  std::lock_guard lock(e.mu);
  if (!e.is_set) return false;  // loading, or the last read failed
  // A read on another thread can be stamped after `now` was taken; its age then counts as 0. With
  // the default limit, an entry stamped 1000 is stale from 31000 on.
  const std::int64_t elapsed = now > e.loaded_at ? now - e.loaded_at : 0;
  return elapsed >= time_limit_.count();
}

core::Result<SharedStructure> StructureCache::table_structure(core::Session& session,
                                                              const core::ObjectRef& object) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    const std::int64_t now = clock_.monotonic_ms();
    auto it = entries_.find(object);
    if (it != entries_.end() && !stale(*it->second, now)) {
      entry = it->second;
    } else {
      // A miss also sweeps out the other expired entries, so objects nobody asks for again do not
      // pile up. Entries still loading are not stale and stay.
      std::erase_if(entries_, [&](const auto& kv) { return stale(*kv.second, now); });
      entry = std::make_shared<Entry>();
      entries_.insert_or_assign(object, entry);
    }
  }

  std::unique_lock lock(entry->mu);
  // The first caller finds `loading` false and passes straight through to become the reader. Later
  // ones sleep until there is a structure or the reader has failed.
  entry->cv.wait(lock, [&] { return entry->is_set || !entry->loading; });
  if (entry->is_set) return entry->structure;
  entry->loading = true;
  // The engine is asked without this lock: `stale` takes it while holding the map lock, so keeping
  // it here would stall lookups of other objects too.
  lock.unlock();

  // The time limit runs from the start of the read.
  const std::int64_t started = clock_.monotonic_ms();
  core::Result<core::TableStructure> read = load_table_structure(session, object);

  lock.lock();
  entry->loading = false;
  if (!read) {
    // Not remembered: the next waiter reads in its turn.
    lock.unlock();
    // One waiter is enough, since only one can read next; its own outcome wakes the others.
    entry->cv.notify_one();
    return std::move(read).error();
  }
  entry->structure = std::make_shared<const core::TableStructure>(std::move(*read));
  entry->loaded_at = started;
  entry->is_set = true;
  SharedStructure out = entry->structure;
  lock.unlock();
  entry->cv.notify_all();
  return out;
}

void StructureCache::invalidate(const std::optional<core::ObjectRef>& node) {
  std::lock_guard lock(mu_);
  if (!node) {
    entries_.clear();
    return;
  }
  using core::ObjectKind;
  const core::ObjectRef& n = *node;
  std::function<bool(const core::ObjectRef&)> drop;
  switch (n.kind) {
    case ObjectKind::database:
      // A database node carries its database in `name`; its `database` field is not looked at. A
      // schema node likewise is matched by `name`.
      drop = [&](const core::ObjectRef& k) { return k.database == n.name; };
      break;
    case ObjectKind::schema:
      drop = [&](const core::ObjectRef& k) { return k.database == n.database && k.schema == n.name; };
      break;
    case ObjectKind::group:
      drop = [&](const core::ObjectRef& k) { return k.database == n.database && k.schema == n.schema; };
      break;
    case ObjectKind::index:
    case ObjectKind::trigger:
      if (n.parent) {
        drop = [&](const core::ObjectRef& k) {
          return k.database == n.database && k.schema == n.schema && k.name == *n.parent;
        };
        break;
      }
      // Without a parent the table is unknown, so the node's own name is matched instead.
      [[fallthrough]];
    default:
      drop = [&](const core::ObjectRef& k) {
        return k.database == n.database && k.schema == n.schema && k.name == n.name;
      };
      break;
  }
  std::erase_if(entries_, [&](const auto& kv) { return drop(kv.first); });
}

void StructureCache::put_structure(const core::ObjectRef& object, core::TableStructure structure) {
  // The entry is filled before the map can hand it out, so its own lock is not needed.
  auto entry = std::make_shared<Entry>();
  entry->structure = std::make_shared<const core::TableStructure>(std::move(structure));
  entry->is_set = true;
  std::lock_guard lock(mu_);
  entry->loaded_at = clock_.monotonic_ms();
  entries_.insert_or_assign(object, std::move(entry));
}

std::size_t StructureCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

core::Result<SharedStructure> cached_table_structure(core::Session& session, StructureCache* cache,
                                                     const core::ObjectRef& object) {
  if (cache) return cache->table_structure(session, object);
  ZV_ASSIGN_OR_RETURN(core::TableStructure s, load_table_structure(session, object));
  return std::make_shared<const core::TableStructure>(std::move(s));
}

core::Result<core::TableStructure> plan_row_changes(core::Session& session, StructureCache* cache,
                                                    const core::ObjectRef& object, bool full_row) {
  ZV_ASSIGN_OR_RETURN(SharedStructure shared, cached_table_structure(session, cache, object));
  // The cached structure is const and shared with other callers, so the key is replaced in a copy.
  // If `full_row_key` is empty too, the identity stays empty.
  core::TableStructure own = *shared;
  if (full_row && own.row_identity.empty()) own.row_identity = own.full_row_key;
  return own;
}

std::shared_ptr<StructureCache> structure_cache_of(const std::shared_ptr<SessionEntry>& entry) {
  // Shares the entry's ownership, so a holder keeps the whole entry alive.
  return std::shared_ptr<StructureCache>(entry, &entry->structure_cache());
}

void invalidate_session_cache(const std::shared_ptr<SessionEntry>& entry,
                              const std::optional<core::ObjectRef>& node) {
  entry->structure_cache().invalidate(node);
}

}  // namespace zv::app
