#pragma once

// A session over no server: it answers `execute` and `fetch_more` from rows
// given by the test and leaves every other operation to the base class's
// default, or to a plain refusal where the interface has no default.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter.h"

namespace zv::testing {

class FakeSession : public core::Session {
 public:
  explicit FakeSession(core::ServerInfo info) : info_(std::move(info)) {}

  /// The rows every `execute` returns, paged by the row limit.
  void set_rows(std::vector<core::ColumnMeta> columns, std::vector<core::Row> rows);

  /// What the last `execute` received after the shared checks.
  struct Call {
    std::string sql;
    std::uint32_t row_limit = 0;
    std::uint32_t timeout_secs = 0;
  };
  std::vector<Call> calls() const;
  int cancels() const { return cancels_.load(); }

  const core::ServerInfo& info() const override { return info_; }
  const core::SqlDialect& dialect() const override;
  core::Result<std::vector<core::TreeNode>> list_children(
      const std::optional<core::ObjectRef>& parent) override;
  core::Result<std::vector<core::TreeNode>> search_objects(std::string_view query,
                                                           std::uint32_t limit) override;
  core::Status cancel() override;
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override;
  core::Result<std::string> table_ddl(const core::ObjectRef& object) override;
  core::Result<core::ObjectDependencies> object_dependencies(const core::ObjectRef& object) override;
  core::Result<core::SchemaModel> schema_model(std::string_view database,
                                               const std::optional<std::string>& schema) override;
  core::Result<core::QueryResult> query(std::string_view database, std::string_view sql,
                                        const core::Params& params,
                                        const core::CellLimits& limits) override;
  core::Status stream(std::string_view database, std::string_view sql, const core::Params& params,
                      core::RowSink& sink) override;
  core::Result<core::RowCount> row_count(const core::ObjectRef& object) override;
  core::Status close() override;

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view sql, const core::Params& params,
                                                    std::uint32_t row_limit,
                                                    std::uint32_t timeout_secs) override;
  core::Result<core::RowPage> fetch_page(std::uint32_t row_limit) override;
  core::Result<std::vector<std::uint64_t>> run_batch(std::string_view database,
                                                     std::vector<core::BatchStatement> batch) override;

 private:
  core::ServerInfo info_;
  std::atomic<int> cancels_{0};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<core::ColumnMeta> columns_;
  std::vector<core::Row> rows_;
  std::size_t next_ = 0;
  bool open_ = false;
  std::vector<Call> calls_;
};

}  // namespace zv::testing
