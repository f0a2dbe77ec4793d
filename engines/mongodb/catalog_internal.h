#pragma once

// The catalog reads the document store and the catalog share: one collection's
// listing entry, the server's estimated count, the index documents and the
// storage statistics of a collection. Includes the driver.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/mongodb/catalog.h"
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

/// At most 100 documents of an aggregate over `stages`, with a 30 s server limit.
inline constexpr std::size_t kMaxSampledDocuments = 100;
core::Result<std::vector<Document>> sample_documents(mongoc_client_t* client,
                                                     const core::ObjectRef& object,
                                                     const std::vector<Document>& stages);

/// The index documents in the server's order; none (and no command) for a view.
core::Result<std::vector<Document>> index_specs(mongoc_client_t* client,
                                                const core::ObjectRef& object);

/// The `storageStats` document of $collStats, or nullptr on any failure (not
/// an error: statistics are optional).
Document storage_stats(mongoc_client_t* client, const core::ObjectRef& object);

/// A number as a signed 64-bit whole number: integers unchanged, a double cut
/// toward zero with saturation (NaN 0); nullopt for other types.
std::optional<std::int64_t> whole_of(const bson_value_t& v);

/// How many catalog reads run at once: 16, and never more than the clients.
inline std::size_t catalog_width(const ClientPool& pool) {
  return std::min<std::size_t>(kCatalogFanOut, pool.settings().max_clients);
}

// Runs `work(lease, i)` for i in [0, n) on at most `width` threads, each with a
// client of its own for its whole run, so that no worker waits for a client
// another worker holds.
template <typename Work>
void fan_out(ClientPool& pool, std::size_t n, std::size_t width, Work work) {
  const std::size_t threads = std::min(n, width);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      core::Result<ClientPool::Lease> lease = pool.acquire();
      if (!lease.has_value()) return;  // its items stay unanswered, as failures
      for (std::size_t i = next++; i < n; i = next++) work(lease.value().get(), i);
    });
  }
  for (std::thread& w : workers) w.join();
}

}  // namespace zv::engines::mongodb
