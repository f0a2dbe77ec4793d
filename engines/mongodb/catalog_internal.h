#pragma once

// The catalog reads the document store and the catalog share: one collection's
// listing entry, the server's estimated count, the index documents and the
// storage statistics of a collection. Includes the driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// The most index documents read for one collection.
inline constexpr std::size_t kMaxIndexSpecs = 10'000;

/// One listed collection or view (system collections and time-series buckets
/// are never listed).
struct CollectionInfo {
  std::string name;
  std::string type;  // "collection" when the server gives none
  bool is_view = false;
  /// The entry's `options`, or an empty document.
  Document options;
};

/// Every entry of listCollections with `filter` that passes the entry filter,
/// in the server's order.
core::Result<std::vector<CollectionInfo>> list_collection_infos(mongoc_client_t* client,
                                                                std::string_view database,
                                                                const bson_t& filter);

/// The entry named `collection`; not_found "{db}.{name} no longer exists."
/// when none is listed.
core::Result<CollectionInfo> collection_info(mongoc_client_t* client, std::string_view database,
                                             std::string_view collection);

/// The count command's `n` (from the collection's metadata: an estimate).
core::Result<std::int64_t> estimated_count(mongoc_client_t* client, std::string_view database,
                                           std::string_view collection);

/// The index documents in the server's order; none (and no command) for a view.
core::Result<std::vector<Document>> index_specs(mongoc_client_t* client,
                                                const core::ObjectRef& object);

/// The `storageStats` document of $collStats, or nullptr on any failure (not
/// an error: statistics are optional).
Document storage_stats(mongoc_client_t* client, const core::ObjectRef& object);

/// A number as a signed 64-bit whole number: integers unchanged, a double cut
/// toward zero with saturation (NaN 0); nullopt for other types.
std::optional<std::int64_t> whole_of(const bson_value_t& v);

}  // namespace zv::engines::mongodb
