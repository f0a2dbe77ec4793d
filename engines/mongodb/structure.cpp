/*
 * Presents MongoDB collections and views as tables with columns, indexes, sizes and creation
 * scripts. Collections have no fixed column list, so columns are inferred from a small sample of
 * documents, while the listing decides whether an object is a view and supplies its options. The
 * session methods borrow a client from the pool, read the listing first and then query samples,
 * statistics or index specs. The schema model does the sampling for many collections through a
 * fan-out over the same pool.
 */
#include "engines/mongodb/structure.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/document.h"
#include "engines/mongodb/catalog.h"
#include "engines/mongodb/catalog_internal.h"
#include "engines/mongodb/session.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/values.h"

namespace zv::engines::mongodb {
namespace {

// Gives nothing when the key is missing or whole_of finds no whole number. Negative values become
// 0 before the cast, since -1 would otherwise turn into 18446744073709551615.
std::optional<std::uint64_t> size_of(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  std::optional<std::int64_t> n = whole_of(*bson_iter_value(&it));
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// Builds { name: { key: n } }, or { name: {} } when key is null. The inner document must be ended
// before d is used again, because libbson writes it inside the parent's buffer.
Document stage(const char* name, const char* key, std::int64_t n) {
  Document d = new_document();
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(d.get(), name, &inner);
  if (key) {
    BSON_APPEND_INT64(&inner, key, n);
    bson_append_document_end(d.get(), &inner);
  } else {
    bson_append_document_end(d.get(), &inner);
  }
  return d;
}

// $limit takes a bare number instead of a subdocument, so stage() cannot build it.
Document limit_stage(std::int64_t n) {
  Document d = new_document();
  BSON_APPEND_INT64(d.get(), "$limit", n);
  return d;
}

// Turns one listIndexes entry into an IndexInfo. `sizes` may be a null document, in which case
// size_bytes stays unset.
core::IndexInfo index_info(const bson_t& spec, const Document& sizes) {
  core::IndexInfo index;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
    index.name = bson_iter_utf8(&it, nullptr);
  }
  // Starting from an empty document lets a spec without a usable key still yield a definition and
  // an empty column list.
  Document key = new_document();
  if (bson_iter_init_find(&it, &spec, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    key = value_as_document(*bson_iter_value(&it));
  }
  write_shell_document(index.definition, *key, false, 0);
  bson_iter_t k;
  if (bson_iter_init(&k, key.get())) {
    while (bson_iter_next(&k)) index.columns.emplace_back(bson_iter_key(&k));
  }
  // The _id index is recognised by its name and counted as unique even when its spec has no
  // `unique` field. Other indexes need a boolean true.
  index.primary = index.name == "_id_";
  index.unique = index.primary || (bson_iter_init_find(&it, &spec, "unique") &&
                                   BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it));
  // The lookup matches the whole name, so an index name containing dots is not split into a path.
  if (sizes && !index.name.empty()) index.size_bytes = size_of(*sizes, index.name.c_str());
  return index;
}

}  // namespace

// Counts, per field name, how often each type occurs. The vector keeps the order of first
// appearance, which the maps would lose by sorting.
std::vector<core::ColumnInfo> infer_columns(std::span<const Document> documents) {
  std::vector<std::string> names;
  std::map<std::string, std::map<std::string, std::size_t>> counts;
  for (const Document& d : documents) {
    bson_iter_t it;
    if (!bson_iter_init(&it, d.get())) continue;
    while (bson_iter_next(&it)) {
      const std::string name = bson_iter_key(&it);
      auto [found, fresh] = counts.try_emplace(name);
      if (fresh) names.push_back(name);
      ++found->second[std::string(value_type_name(bson_iter_type(&it)))];
    }
  }
  // Moves _id to the front and keeps the rest in order: [a, b, _id] becomes [_id, a, b].
  if (auto id = std::find(names.begin(), names.end(), "_id"); id != names.end()) {
    std::rotate(names.begin(), id, id + 1);
  }
  std::vector<core::ColumnInfo> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string chosen = "Null";
    std::size_t best = 0;
    // The map walks type names in byte order, so the first of equal counts wins.
    for (const auto& [type, n] : counts[name]) {
      // With Null 5, Int32 2 and String 2 the result is Int32: Null is passed over and String does
      // not exceed 2.
      if (type != "Null" && n > best) {
        chosen = type;
        best = n;
      }
    }
    core::ColumnInfo c;
    c.name = name;
    // Must be worked out before `chosen` is moved into data_type below.
    c.numeric =
        chosen == "Int32" || chosen == "Int64" || chosen == "Double" || chosen == "Decimal128";
    c.data_type = std::move(chosen);
    // A sample cannot prove that a field is present in every document, so columns other than _id
    // are reported nullable.
    c.nullable = name != "_id";
    c.primary_key = name == "_id";
    out.push_back(std::move(c));
  }
  return out;
}

// The caller's kind is ignored; the listing decides between view and table. A failed listing,
// sample or index read fails the call, while a failed count or missing statistics only leaves
// details out.
core::Result<core::TableStructure> MongoSession::table_structure(const core::ObjectRef& asked) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  mongoc_client_t* client = lease.get();
  ZV_ASSIGN_OR_RETURN(CollectionInfo info, collection_info(client, asked.database, asked.name));
  core::TableStructure out;
  out.object.kind = info.is_view ? core::ObjectKind::view : core::ObjectKind::table;
  out.object.database = asked.database;
  out.object.name = info.name;
  const core::ObjectRef& object = out.object;

  core::Result<std::int64_t> estimate = estimated_count(client, object.database, object.name);
  std::vector<Document> stages;
  // An estimate of 1001 samples at random; 1000, or a failed estimate, reads from the start.
  if (estimate.has_value() && estimate.value() > kSampleAtRandomAbove) {
    stages.push_back(stage("$sample", "size", kMaxSampledDocuments));
  } else {
    stages.push_back(limit_stage(kMaxSampledDocuments));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Document> sample, sample_documents(client, object, stages));
  out.columns = infer_columns(sample);
  // An empty collection has no sample to infer from but will still have _id. A view gives no such
  // guarantee, so its list stays empty.
  if (out.columns.empty() && !info.is_view) {
    core::ColumnInfo id;
    id.name = "_id";
    id.data_type = "ObjectId";
    id.nullable = false;
    id.primary_key = true;
    out.columns.push_back(std::move(id));
  }

  Document stats = storage_stats(client, object);
  Document sizes;
  bson_iter_t it;
  if (stats && bson_iter_init_find(&it, stats.get(), "indexSizes") &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    sizes = value_as_document(*bson_iter_value(&it));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Document> specs, index_specs(client, object));
  for (const Document& spec : specs) out.indexes.push_back(index_info(*spec, sizes));
  if (stats) {
    const std::uint64_t storage = size_of(*stats, "storageSize").value_or(0);
    const std::uint64_t indexes = size_of(*stats, "totalIndexSize").value_or(0);
    // The total is the sum of both parts, for example 8192 + 4096 = 12288. A missing part counts
    // as 0.
    out.size = core::TableSize{storage + indexes, storage, indexes};
    if (bson_iter_init_find(&it, stats.get(), "count")) {
      out.row_estimate = whole_of(*bson_iter_value(&it));
    }
  }
  if (!info.is_view) out.row_identity = {"_id"};
  if (bson_iter_init_find(&it, info.options.get(), "viewOn") && BSON_ITER_HOLDS_UTF8(&it)) {
    out.comment = std::string("view on ") + bson_iter_utf8(&it, nullptr);
  }
  return out;
}

// Writes shell text that recreates the object: one createView for a view, or createCollection
// followed by a createIndex line for each index but _id_.
core::Result<std::string> MongoSession::table_ddl(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(CollectionInfo info,
                      collection_info(lease.get(), object.database, object.name));
  const std::string name = quote_shell_string(info.name);
  bson_iter_t it;
  if (info.is_view) {
    std::string source;
    if (bson_iter_init_find(&it, info.options.get(), "viewOn") && BSON_ITER_HOLDS_UTF8(&it)) {
      source = bson_iter_utf8(&it, nullptr);
    }
    std::string pipeline;
    if (bson_iter_init_find(&it, info.options.get(), "pipeline")) {
      write_shell_value(pipeline, *bson_iter_value(&it), true, 0);
    } else {
      pipeline = "[]";
    }
    return "db.createView(" + name + ", " + quote_shell_string(source) + ", " + pipeline + ")";
  }
  std::string out = "db.createCollection(" + name;
  // Empty options are left out, giving db.createCollection('orders') with no second argument.
  if (bson_count_keys(info.options.get()) > 0) {
    out += ", ";
    write_shell_document(out, *info.options, true, 0);
  }
  out += ")";
  core::ObjectRef ref = object;
  ref.kind = core::ObjectKind::table;
  ref.name = info.name;
  ZV_ASSIGN_OR_RETURN(std::vector<Document> specs, index_specs(lease.get(), ref));
  for (const Document& spec : specs) {
    // The server creates the _id_ index together with the collection, so the script does not
    // repeat it.
    if (bson_iter_init_find(&it, spec.get(), "name") && BSON_ITER_HOLDS_UTF8(&it) &&
        std::string_view(bson_iter_utf8(&it, nullptr)) == "_id_") {
      continue;
    }
    std::string key = "{}";
    if (bson_iter_init_find(&it, spec.get(), "key")) {
      key.clear();
      write_shell_value(key, *bson_iter_value(&it), false, 0);
    }
    Document options = new_document();
    // Key is already its own argument, and v and ns are left out. The target must be initialised
    // beforehand, and the null ends the argument list. A spec with name 'at_1' and
    // expireAfterSeconds 3600 keeps just those two.
    bson_copy_to_excluding_noinit(spec.get(), options.get(), "key", "v", "ns", nullptr);
    out += "\ndb.getCollection(" + name + ").createIndex(" + key + ", ";
    write_shell_document(out, *options, false, 0);
    out += ")";
  }
  return out;
}

// An empty database name means the connection's own database. The second argument is ignored.
core::Result<core::SchemaModel> MongoSession::schema_model(std::string_view database,
                                                           const std::optional<std::string>&) {
  const std::string db = database.empty() ? info_.database : std::string(database);
  std::vector<CollectionInfo> infos;
  {
    // The inner block ends this lease before fan_out draws clients from the same pool.
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
    ZV_ASSIGN_OR_RETURN(infos, list_collection_infos(lease.get(), db, *new_document()));
  }
  core::SchemaModel model;
  // Set before the resize, which would hide the excess: 2500 collections give truncated and 2000
  // tables, exactly 2000 do not.
  model.truncated = infos.size() > kMaxModelTables;
  if (model.truncated) infos.resize(kMaxModelTables);
  // Sized up front so that callbacks can fill tables[i] by index without the vector moving. Each
  // callback writes only its own entry.
  model.tables.resize(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    model.tables[i].object.kind =
        infos[i].is_view ? core::ObjectKind::view : core::ObjectKind::table;
    model.tables[i].object.database = db;
    model.tables[i].object.name = infos[i].name;
  }
  fan_out(*pool_, infos.size(), catalog_width(*pool_), [&](mongoc_client_t* client, std::size_t i) {
    std::vector<Document> stages;
    if (infos[i].is_view) {
      stages.push_back(limit_stage(kMaxSampledDocuments));
    } else {
      stages.push_back(stage("$sample", "size", kMaxSampledDocuments));
      // Sorting the random sample by _id keeps the column order, which follows first appearance,
      // from depending on the order $sample returns.
      Document sort = new_document();
      bson_t by;
      BSON_APPEND_DOCUMENT_BEGIN(sort.get(), "$sort", &by);
      BSON_APPEND_INT32(&by, "_id", 1);
      bson_append_document_end(sort.get(), &by);
      stages.push_back(std::move(sort));
    }
    core::Result<std::vector<Document>> sample =
        sample_documents(client, model.tables[i].object, stages);
    // A collection that cannot be sampled stays in the model without columns instead of failing
    // the whole model.
    if (!sample.has_value()) return;
    for (core::ColumnInfo& c : infer_columns(sample.value())) {
      model.tables[i].columns.push_back(
          {std::move(c.name), std::move(c.data_type), c.nullable, c.primary_key});
    }
  });
  return model;
}

}  // namespace zv::engines::mongodb
