#include "testing/fake_session.h"

#include "core/dialect/dialect.h"

#include <algorithm>
#include <cstdlib>

namespace zv::testing {
namespace {

core::Error not_in_fake() { return core::Error::unsupported("The fake session does not do this."); }

}  // namespace

void FakeSession::set_rows(std::vector<core::ColumnMeta> columns, std::vector<core::Row> rows) {
  std::lock_guard lock(mu_);
  columns_ = std::move(columns);
  rows_ = std::move(rows);
  open_ = false;
}

std::vector<FakeSession::Call> FakeSession::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

const core::SqlDialect& FakeSession::dialect() const {
  return core::dialect_for_engine(info().engine);
}

core::Result<core::QueryResult> FakeSession::execute_statement(std::string_view sql,
                                                               const core::Params&,
                                                               std::uint32_t row_limit,
                                                               std::uint32_t timeout_secs) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::string(sql), row_limit, timeout_secs});
  core::QueryResult r;
  r.columns = columns_;
  std::size_t n = std::min<std::size_t>(row_limit, rows_.size());
  r.rows.assign(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
  next_ = n;
  open_ = n < rows_.size();
  r.has_more = open_;
  r.command = "SELECT";
  return r;
}

core::Result<core::RowPage> FakeSession::fetch_page(std::uint32_t row_limit) {
  std::lock_guard lock(mu_);
  if (!open_) return core::no_more_rows();
  core::RowPage p;
  std::size_t end = std::min(rows_.size(), next_ + row_limit);
  p.rows.assign(rows_.begin() + static_cast<std::ptrdiff_t>(next_),
                rows_.begin() + static_cast<std::ptrdiff_t>(end));
  next_ = end;
  open_ = end < rows_.size();
  p.has_more = open_;
  return p;
}

core::Status FakeSession::cancel() {
  ++cancels_;
  return core::ok();
}

core::Result<std::vector<core::TreeNode>> FakeSession::list_children(
    const std::optional<core::ObjectRef>&) {
  return not_in_fake();
}
core::Result<std::vector<core::TreeNode>> FakeSession::search_objects(std::string_view,
                                                                      std::uint32_t) {
  return not_in_fake();
}
core::Result<core::TableStructure> FakeSession::table_structure(const core::ObjectRef&) {
  return not_in_fake();
}
core::Result<std::string> FakeSession::table_ddl(const core::ObjectRef&) { return not_in_fake(); }
core::Result<core::ObjectDependencies> FakeSession::object_dependencies(const core::ObjectRef&) {
  return not_in_fake();
}
core::Result<core::SchemaModel> FakeSession::schema_model(std::string_view,
                                                          const std::optional<std::string>&) {
  return not_in_fake();
}
core::Result<core::QueryResult> FakeSession::run_query(std::string_view, std::string_view,
                                                       const core::Params&,
                                                       const core::CellLimits&) {
  return not_in_fake();
}
core::Status FakeSession::run_stream(std::string_view, std::string_view, const core::Params&,
                                     core::RowSink&) {
  return not_in_fake();
}
core::Result<core::RowCount> FakeSession::row_count(const core::ObjectRef&) { return not_in_fake(); }
core::Result<std::vector<std::uint64_t>> FakeSession::run_batch(std::string_view,
                                                                std::vector<core::BatchStatement>) {
  return not_in_fake();
}
core::Status FakeSession::close() { return core::ok(); }

}  // namespace zv::testing
