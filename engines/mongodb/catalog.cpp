/*
 * Answers the object tree, the object search, row counts and view dependencies from live catalog
 * queries, keeping no cache. Each method leases a client from the session's pool, and work on many
 * collections or databases is spread over several clients with fan_out. A failure of the first
 * listing is returned to the caller, while a failure inside a fan-out only leaves that one item
 * out.
 */
#include "engines/mongodb/catalog.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engines/mongodb/catalog_internal.h"
#include "engines/mongodb/run_internal.h"
#include "engines/mongodb/session.h"

namespace zv::engines::mongodb {
namespace {

// For a database node the callers pass the same text as database and name.
core::TreeNode node(core::ObjectKind kind, std::string database, std::string name) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(database);
  n.object.name = std::move(name);
  return n;
}

// Gives nullopt unless the options hold a text `viewOn`, as those of an ordinary collection do
// not.
std::optional<std::string> view_on(const CollectionInfo& info) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, info.options.get(), "viewOn") && BSON_ITER_HOLDS_UTF8(&it)) {
    return std::string(bson_iter_utf8(&it, nullptr));
  }
  return std::nullopt;
}

core::ObjectRef ref_of(const CollectionInfo& info, std::string_view database) {
  core::ObjectRef o;
  o.kind = info.is_view ? core::ObjectKind::view : core::ObjectKind::table;
  o.database = std::string(database);
  o.name = info.name;
  return o;
}

}  // namespace

// Puts a backslash before each regex character so that the text matches literally: "a.b" becomes
// "a\.b" and no longer finds "axb". Empty text stays empty, and as a pattern that matches every
// name.
std::string escape_regex_pattern(std::string_view text) {
  constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Skips entries without a text name. The connection's own database is added when the server does
// not list it, as happens while it is still empty, and the sort comes afterwards so that it lands
// in its place.
std::vector<std::string> database_names(const bson_t& reply, std::string_view connection_database) {
  std::vector<std::string> names;
  bson_iter_t it, child;
  if (bson_iter_init_find(&it, &reply, "databases") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &child)) {
    while (bson_iter_next(&child)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
      bson_iter_t name;
      if (bson_iter_recurse(&child, &name) && bson_iter_find(&name, "name") &&
          BSON_ITER_HOLDS_UTF8(&name)) {
        names.emplace_back(bson_iter_utf8(&name, nullptr));
      }
    }
  }
  if (std::find(names.begin(), names.end(), connection_database) == names.end()) {
    names.emplace_back(connection_database);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

namespace {

core::Result<std::vector<core::TreeNode>> database_nodes(mongoc_client_t* client,
                                                         const std::string& connection_database) {
  Document cmd = new_document();
  BSON_APPEND_INT32(cmd.get(), "listDatabases", 1);
  // Names alone spare the server from working out sizes, and authorizedDatabases keeps the list to
  // those the user may access.
  BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
  BSON_APPEND_BOOL(cmd.get(), "authorizedDatabases", true);
  ZV_ASSIGN_OR_RETURN(Document reply, run_command(client, "admin", *cmd, nullptr, nullptr));
  std::vector<core::TreeNode> out;
  for (std::string& name : database_names(*reply, connection_database)) {
    core::TreeNode n = node(core::ObjectKind::database, name, name);
    n.expandable = true;
    n.current = name == connection_database;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

core::Result<std::vector<core::TreeNode>> MongoSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
    return database_nodes(lease.get(), info_.database);
  }
  if (parent->kind != core::ObjectKind::database) return std::vector<core::TreeNode>{};
  const std::string database = parent->name;
  std::vector<CollectionInfo> infos;
  {
    // The inner block gives the client back before fan_out draws on the same pool.
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
    ZV_ASSIGN_OR_RETURN(infos, list_collection_infos(lease.get(), database, *new_document()));
  }
  std::stable_sort(
      infos.begin(), infos.end(),
      [](const CollectionInfo& a, const CollectionInfo& b) { return a.name < b.name; });
  // These pointers, and the string views in `by_name` further down, refer into `infos`, which must
  // not be sorted or resized from here on. Since the list is already sorted, the collections
  // beyond the limit that go without a count are the last by name.
  std::vector<const CollectionInfo*> counted;
  for (const CollectionInfo& info : infos) {
    if (!info.is_view && counted.size() < kMaxCountedCollections) counted.push_back(&info);
  }
  // Each call writes only the slot of its own index, so no lock is needed. A failed count leaves
  // its slot empty and the node without an estimate.
  std::vector<std::optional<std::int64_t>> counts(counted.size());
  fan_out(*pool_, counted.size(), catalog_width(*pool_),
          [&](mongoc_client_t* client, std::size_t i) {
            core::Result<std::int64_t> n = estimated_count(client, database, counted[i]->name);
            if (n.has_value()) counts[i] = n.value();
          });
  std::map<std::string_view, std::int64_t> by_name;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    if (counts[i]) by_name.emplace(counted[i]->name, *counts[i]);
  }
  std::vector<core::TreeNode> out;
  out.reserve(infos.size());
  for (const CollectionInfo& info : infos) {
    core::TreeNode n =
        node(info.is_view ? core::ObjectKind::view : core::ObjectKind::table, database, info.name);
    if (info.is_view) {
      if (std::optional<std::string> source = view_on(info)) n.comment = "view on " + *source;
    } else if (auto found = by_name.find(info.name); found != by_name.end()) {
      n.row_estimate = found->second;
    }
    out.push_back(std::move(n));
  }
  return out;
}

core::Result<std::vector<core::TreeNode>> MongoSession::search_objects(std::string_view query,
                                                                       std::uint32_t limit) {
  const std::string pattern = escape_regex_pattern(query);
  std::vector<core::TreeNode> databases;
  {
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
    ZV_ASSIGN_OR_RETURN(databases, database_nodes(lease.get(), info_.database));
  }
  std::vector<core::TreeNode> hits;
  // Checked after the databases are listed, so a failed connection is still reported when the
  // limit is 0.
  if (limit == 0) return hits;
  Document filter = new_document();
  BSON_APPEND_REGEX(filter.get(), "name", pattern.c_str(), "i");
  const std::size_t width = catalog_width(*pool_);
  // Waves of listings; each wave's answers are taken in database order, and
  // no further wave starts once the hits are enough.
  for (std::size_t start = 0; start < databases.size() && hits.size() < limit; start += width) {
    // The last wave may be smaller: 10 databases at width 4 give waves of 4, 4 and 2. The width
    // must not be 0, or the loop would not advance.
    const std::size_t n = std::min(width, databases.size() - start);
    std::vector<std::optional<std::vector<CollectionInfo>>> listed(n);
    fan_out(*pool_, n, width, [&](mongoc_client_t* client, std::size_t i) {
      auto infos = list_collection_infos(client, databases[start + i].object.name, *filter);
      // A database whose listing fails is passed over, so one unreadable database does not spoil
      // the whole search.
      if (infos.has_value()) listed[i] = std::move(infos).value();
    });
    for (std::size_t i = 0; i < n && hits.size() < limit; ++i) {
      if (!listed[i]) continue;
      for (const CollectionInfo& info : *listed[i]) {
        const std::string& db = databases[start + i].object.name;
        hits.push_back(
            node(info.is_view ? core::ObjectKind::view : core::ObjectKind::table, db, info.name));
      }
    }
  }
  // The limit is checked between databases, not between collections, so the last one can
  // overshoot: 45 hits plus 20 more under a limit of 50 make 65, cut here to 50.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

core::Result<core::RowCount> MongoSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(std::int64_t n, estimated_count(lease.get(), object.database, object.name));
  // A negative estimate is raised to 0 first, since the unsigned cast would turn it into a huge
  // count.
  return core::RowCount{static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)), false};
}

core::Result<core::ObjectDependencies> MongoSession::object_dependencies(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(std::vector<CollectionInfo> infos,
                      list_collection_infos(lease.get(), object.database, *new_document()));
  core::ObjectDependencies out;
  const auto named = [&](std::string_view name) -> const CollectionInfo* {
    for (const CollectionInfo& i : infos) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  if (const CollectionInfo* self = named(object.name)) {
    if (std::optional<std::string> source = view_on(*self)) {
      // A view can outlive its source; a source missing from the listing adds no dependency.
      if (const CollectionInfo* s = named(*source)) {
        out.uses.push_back({ref_of(*s, object.database), "view source"});
      }
    }
  }
  for (const CollectionInfo& info : infos) {
    // An empty optional never equals a name, so ordinary collections drop out. Only direct views
    // count: if b reads a and c reads b, then a is used by b alone.
    if (view_on(info) == object.name)
      out.used_by.push_back({ref_of(info, object.database), "view"});
  }
  return out;
}

}  // namespace zv::engines::mongodb
