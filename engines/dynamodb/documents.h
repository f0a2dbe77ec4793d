#pragma once

// The document browser's view of a table: pages of items under a PartiQL
// filter and projection, the ItemCount estimate, the keys and indexes, and
// guarded single-item writes and batched imports. The key attributes are read
// from the table's description once per operation, never kept: a table
// re-created with other keys must not be written with the old ones.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/dynamodb/client.h"

namespace zv::engines::dynamodb {

/// Requests one page of `find` makes at most.
inline constexpr std::uint32_t kFindPageRequests = 20;
/// Write requests of one BatchWriteItem.
inline constexpr std::size_t kBatchWriteItems = 25;
/// BatchWriteItem attempts for one batch whose items stay unprocessed.
inline constexpr int kBatchWriteAttempts = 8;
/// A document text longer than this is sent empty and marked truncated.
inline constexpr std::size_t kMaxDocumentTextBytes = 4'194'304;

/// The browse statement: SELECT {projection} FROM "table" [WHERE filter].
core::Result<std::string> find_statement(const core::FindRequest& request);
/// The pause after unprocessed attempt n (1..7): half of 50·2^min(n,6) capped
/// at 2000, plus a jitter up to as much again from the clock's nanoseconds.
std::chrono::milliseconds unprocessed_delay(int attempt, std::chrono::system_clock::time_point now);

class DynamoDocuments final : public core::DocumentStore {
 public:
  DynamoDocuments(const DynamoClient& client, const core::ServerInfo& info)
      : client_(client), info_(info) {}

  const core::DocumentProfile& profile() const override;
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<std::optional<core::RowCount>> count(const core::ObjectRef& object,
                                                    std::string_view filter) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Result<std::string> insert(const core::ObjectRef& object,
                                   std::string_view document) override;
  core::Status replace(const core::ObjectRef& object, std::string_view key,
                       std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  core::Result<std::uint64_t> insert_many(
      const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
      std::span<const std::vector<std::optional<std::string>>> rows) override;
  core::Result<RowKeyReader> import_keys(const core::ObjectRef& object,
                                         std::span<const core::ColumnInfo> columns) override;

 private:
  core::Result<std::vector<std::string>> key_names(std::string_view table) const;
  core::Status put_item(std::string_view table, core::json::Value item,
                        const std::string& partition_key, bool must_exist) const;
  core::Result<std::pair<core::json::Value, std::vector<std::string>>> parse_key(
      std::string_view table, std::string_view key) const;
  core::Status write_batch(std::string_view table, std::vector<core::json::Value> pending) const;

  const DynamoClient& client_;
  const core::ServerInfo& info_;
};

}  // namespace zv::engines::dynamodb
