#pragma once

// A document store over no server: collections held in memory as ordered
// (key, text) documents, paged by opaque cursors, counted and filtered by a
// substring of the text. Switches make it an engine without pipelines or one
// that cannot count a filtered collection; a failure can be set for the next
// call of any operation. Every call is recorded.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"

namespace zv::testing {

class FakeDocumentStore : public core::DocumentStore {
 public:
  struct Options {
    bool pipelines = true;
    bool filtered_count = true;
  };

  FakeDocumentStore() : FakeDocumentStore(Options{}) {}
  explicit FakeDocumentStore(Options options);

  /// One bulk-inserted document: field name and text, absent fields left out.
  using Document = std::vector<std::pair<std::string, std::string>>;

  /// Adds a document at the end of the collection (made on first use).
  void put(const std::string& collection, std::string key, std::string text);
  void set_indexes(const std::string& collection, std::vector<core::DocumentIndex> indexes);
  void set_validation(const std::string& collection, std::string rules);
  /// The next call of any operation fails with this error.
  void fail_next(core::Error error);
  /// The bulk insert after `after` successful ones fails with `error`.
  void fail_insert(std::size_t after, core::Error error);

  /// One line per call: the operation's name and its arguments, "|"-joined.
  std::vector<std::string> calls() const;
  /// The collection's documents as (key, text), in order.
  std::vector<std::pair<std::string, std::string>> documents(const std::string& collection) const;
  /// Every bulk-inserted document, in order.
  std::vector<Document> documents() const;
  /// The requests `statement` was asked for.
  std::vector<core::FindRequest> statements() const;
  /// Successful bulk inserts.
  std::size_t insert_calls() const;

  const core::DocumentProfile& profile() const override { return profile_; }
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<std::optional<core::RowCount>> count(const core::ObjectRef& object,
                                                    std::string_view filter) override;
  core::Result<core::DocumentPage> aggregate(const core::ObjectRef& object, std::string_view pipeline,
                                             std::uint32_t limit) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Result<std::optional<std::string>> validation(const core::ObjectRef& object) override;
  core::Result<std::string> insert(const core::ObjectRef& object, std::string_view document) override;
  core::Status replace(const core::ObjectRef& object, std::string_view key,
                       std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  core::Result<std::uint64_t> insert_many(const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
                                          std::span<const std::vector<std::optional<std::string>>> rows) override;

  /// What every operation reports as its running time.
  static constexpr std::uint64_t kDurationMs = 5;

 private:
  struct Collection {
    std::vector<std::pair<std::string, std::string>> documents;
    std::vector<core::DocumentIndex> indexes;
    std::optional<std::string> validation;
  };

  // All with mu_ held.
  std::optional<core::Error> take_failure() const;
  void record(std::string line) const;
  std::string new_key();

  const Options options_;
  core::DocumentProfile profile_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, Collection> collections_;
  // `statement` is const yet recorded and may fail like the others.
  mutable std::optional<core::Error> failure_;
  mutable std::vector<std::string> calls_;
  std::uint64_t next_key_ = 1;
  std::vector<Document> bulk_;
  mutable std::vector<core::FindRequest> statements_;
  std::size_t inserts_ = 0;
  std::optional<std::pair<std::size_t, core::Error>> insert_failure_;
};

}  // namespace zv::testing
