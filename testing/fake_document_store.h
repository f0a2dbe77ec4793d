#pragma once

// A document store over no server: bulk inserts are kept in memory as the
// rows and fields they were given, `statement` writes a find request as a
// plain console text, and a failure can be set for the next insert. Every
// other operation answers unsupported.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"

namespace zv::testing {

class FakeDocumentStore : public core::DocumentStore {
 public:
  /// One inserted document: field name and text, absent fields left out.
  using Document = std::vector<std::pair<std::string, std::string>>;

  /// The insert after `after` successful ones fails with `error`.
  void fail_insert(std::size_t after, core::Error error);
  std::vector<Document> documents() const;
  std::vector<core::FindRequest> statements() const;
  std::size_t insert_calls() const;

  const core::DocumentProfile& profile() const override { return profile_; }
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<core::RowCount> count(const core::ObjectRef& object, std::string_view filter) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Status insert(const core::ObjectRef& object, std::string_view document) override;
  core::Status replace(const core::ObjectRef& object, std::string_view key, std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  /// "find {database}.{name} filter={filter} limit={limit}".
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  core::Result<std::uint64_t> insert_many(const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
                                          std::span<const std::vector<std::optional<std::string>>> rows) override;

 private:
  core::DocumentProfile profile_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<Document> documents_;
  mutable std::vector<core::FindRequest> statements_;
  std::size_t inserts_ = 0;
  std::optional<std::pair<std::size_t, core::Error>> failure_;
};

}  // namespace zv::testing
