/*
 * Builds the catalog's read commands as BSON, runs them on a client the caller holds and turns the
 * replies into plain values. Single replies go through run_command, and listings and aggregates
 * through collect_documents with a limit on the documents taken. collection_info is
 * list_collection_infos with a name filter, so both hide the same entries. Nothing is kept between
 * calls. Errors go back to the caller, except in storage_stats, where a failure becomes a null
 * document.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/mongodb/catalog_internal.h"
#include "engines/mongodb/run_internal.h"

namespace zv::engines::mongodb {
namespace {

// Passes the length along because a string_view need not end in a zero byte; the -1 lets the
// driver measure the key, which does.
void append_name(bson_t* doc, const char* key, std::string_view name) {
  bson_append_utf8(doc, key, -1, name.data(), static_cast<int>(name.size()));
}

// The view points into the iterated document and lasts only as long as it does. Callers check
// first that the iterator holds a UTF-8 string.
std::string_view utf8_of(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

}  // namespace

std::optional<std::int64_t> whole_of(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return v.value.v_int64;
    case BSON_TYPE_DOUBLE: {
      const double d = v.value.v_double;
      if (std::isnan(d)) return 0;
      // The bound is 2^63, which a double holds exactly, while the largest int64 would be rounded.
      // Converting a double outside the range is undefined, hence the checks before the cast.
      // -2^63 itself still fits, so the lower test is strict.
      if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

core::Result<std::vector<CollectionInfo>> list_collection_infos(mongoc_client_t* client,
                                                                std::string_view database,
                                                                const bson_t& filter) {
  Document cmd = new_document();
  BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
  BSON_APPEND_DOCUMENT(cmd.get(), "filter", &filter);
  BSON_APPEND_BOOL(cmd.get(), "authorizedCollections", true);
  // SIZE_MAX means that no limit is set on the entries here.
  ZV_ASSIGN_OR_RETURN(std::vector<Document> entries,
                      collect_documents(client, database, *cmd, SIZE_MAX));
  std::vector<CollectionInfo> out;
  for (const Document& e : entries) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, e.get(), "name") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
    CollectionInfo info;
    info.name = std::string(utf8_of(it));
    // Dropped by prefix whatever the type says, so system.views and system.buckets.metrics both
    // end here.
    if (info.name.starts_with("system.")) continue;
    info.type = "collection";
    if (bson_iter_init_find(&it, e.get(), "type") && BSON_ITER_HOLDS_UTF8(&it)) {
      info.type = std::string(utf8_of(it));
    }
    if (info.type == "timeseries-buckets") continue;
    info.is_view = info.type == "view";
    // Set before the lookup so that `options` is never null, even for an entry that has none.
    info.options = new_document();
    if (bson_iter_init_find(&it, e.get(), "options") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      info.options = value_as_document(*bson_iter_value(&it));
    }
    out.push_back(std::move(info));
  }
  return out;
}

core::Result<CollectionInfo> collection_info(mongoc_client_t* client, std::string_view database,
                                             std::string_view collection) {
  Document filter = new_document();
  append_name(filter.get(), "name", collection);
  ZV_ASSIGN_OR_RETURN(std::vector<CollectionInfo> infos,
                      list_collection_infos(client, database, *filter));
  // Also reached for a system collection: the server may list it, but the entry filter above drops
  // it.
  if (infos.empty()) {
    return core::Error::not_found(fmt::format(
        "{} no longer exists.", core::message_excerpt(fmt::format("{}.{}", database, collection))));
  }
  return std::move(infos.front());
}

core::Result<std::int64_t> estimated_count(mongoc_client_t* client, std::string_view database,
                                           std::string_view collection) {
  Document cmd = new_document();
  append_name(cmd.get(), "count", collection);
  ZV_ASSIGN_OR_RETURN(Document reply, run_command(client, database, *cmd, nullptr, nullptr));
  bson_iter_t it;
  // A reply without `n`, or with one that is no number, counts as 0 and not as an error. A double
  // such as 12.9 gives 12.
  if (!bson_iter_init_find(&it, reply.get(), "n")) return 0;
  return whole_of(*bson_iter_value(&it)).value_or(0);
}

core::Result<std::vector<Document>> sample_documents(mongoc_client_t* client,
                                                     const core::ObjectRef& object,
                                                     const std::vector<Document>& stages) {
  Document cmd = new_document();
  append_name(cmd.get(), "aggregate", object.name);
  bson_t pipeline, cursor;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  // A BSON array is a document whose keys are the positions, "0", "1" and so on, in the order of
  // the stages.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT(&pipeline, key.c_str(), stages[i].get());
  }
  bson_append_array_end(cmd.get(), &pipeline);
  // The aggregate command needs a `cursor` field; an empty one leaves the batch size to the
  // server.
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &cursor);
  bson_append_document_end(cmd.get(), &cursor);
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", 30'000);
  return collect_documents(client, object.database, *cmd, kMaxSampledDocuments);
}

core::Result<std::vector<Document>> index_specs(mongoc_client_t* client,
                                                const core::ObjectRef& object) {
  if (object.kind == core::ObjectKind::view) return std::vector<Document>{};
  Document cmd = new_document();
  append_name(cmd.get(), "listIndexes", object.name);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &cursor);
  bson_append_document_end(cmd.get(), &cursor);
  return collect_documents(client, object.database, *cmd, kMaxIndexSpecs);
}

Document storage_stats(mongoc_client_t* client, const core::ObjectRef& object) {
  Document cmd = new_document();
  append_name(cmd.get(), "aggregate", object.name);
  bson_t pipeline, stage, inner, stats, cursor;
  // Builds pipeline: [{$collStats: {storageStats: {}}}]. While a child is open its parent must not
  // be appended to, so the ends below run from the innermost outwards.
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$collStats", &inner);
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "storageStats", &stats);
  bson_append_document_end(&inner, &stats);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(cmd.get(), &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &cursor);
  bson_append_document_end(cmd.get(), &cursor);
  core::Result<std::vector<Document>> docs = collect_documents(client, object.database, *cmd, 1);
  if (!docs.has_value() || docs.value().empty()) return Document();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, docs.value().front().get(), "storageStats") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return Document();
  }
  return value_as_document(*bson_iter_value(&it));
}

}  // namespace zv::engines::mongodb
