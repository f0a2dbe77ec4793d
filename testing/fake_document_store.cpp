#include "testing/fake_document_store.h"

#include <fmt/format.h>

namespace zv::testing {

namespace {
core::Error not_in_fake() { return core::Error::unsupported("The fake document store does not do this."); }
}  // namespace

void FakeDocumentStore::fail_insert(std::size_t after, core::Error error) {
  std::lock_guard lock(mu_);
  failure_.emplace(after, std::move(error));
}

std::vector<FakeDocumentStore::Document> FakeDocumentStore::documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

std::vector<core::FindRequest> FakeDocumentStore::statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

std::size_t FakeDocumentStore::insert_calls() const {
  std::lock_guard lock(mu_);
  return inserts_;
}

core::Result<core::DocumentPage> FakeDocumentStore::find(const core::FindRequest&) { return not_in_fake(); }
core::Result<core::RowCount> FakeDocumentStore::count(const core::ObjectRef&, std::string_view) {
  return not_in_fake();
}
core::Result<std::vector<core::DocumentIndex>> FakeDocumentStore::indexes(const core::ObjectRef&) {
  return not_in_fake();
}
core::Status FakeDocumentStore::insert(const core::ObjectRef&, std::string_view) { return not_in_fake(); }
core::Status FakeDocumentStore::replace(const core::ObjectRef&, std::string_view, std::string_view) {
  return not_in_fake();
}
core::Status FakeDocumentStore::remove(const core::ObjectRef&, std::string_view) { return not_in_fake(); }

core::Result<std::string> FakeDocumentStore::statement(const core::FindRequest& request) const {
  std::lock_guard lock(mu_);
  statements_.push_back(request);
  return fmt::format("find {}.{} filter={} limit={}", request.object.database, request.object.name, request.filter,
                     request.limit);
}

core::Result<std::uint64_t> FakeDocumentStore::insert_many(const core::ObjectRef&,
                                                           std::span<const core::ColumnInfo> columns,
                                                           std::span<const std::vector<std::optional<std::string>>> rows) {
  std::lock_guard lock(mu_);
  if (failure_ && inserts_ == failure_->first) {
    core::Error e = std::move(failure_->second);
    failure_.reset();
    return e;
  }
  ++inserts_;
  for (const auto& row : rows) {
    Document d;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      if (row[i]) d.emplace_back(columns[i].name, *row[i]);
    }
    documents_.push_back(std::move(d));
  }
  return rows.size();
}

}  // namespace zv::testing
