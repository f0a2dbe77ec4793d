#pragma once

// The override declarations every session class repeats: each operation that
// core::Session leaves to the engine, as two lists to expand inside a class
// that derives from core::Session. A macro, because C++ has no other way to
// share member declarations; the definitions stay each session's own, and a
// session states its own contracts in a comment above the list.

#include "core/adapter.h"  // IWYU pragma: export

/// For the public part: the dialect, the catalog reads, cancel, row count and
/// close.
#define ZV_SESSION_OVERRIDES                                                               \
  const ::zv::core::SqlDialect& dialect() const override;                                  \
  ::zv::core::Result<std::vector<::zv::core::TreeNode>> list_children(                     \
      const std::optional<::zv::core::ObjectRef>& parent) override;                        \
  ::zv::core::Result<std::vector<::zv::core::TreeNode>> search_objects(                    \
      std::string_view query, std::uint32_t limit) override;                               \
  ::zv::core::Status cancel() override;                                                    \
  ::zv::core::Result<::zv::core::TableStructure> table_structure(                          \
      const ::zv::core::ObjectRef& object) override;                                       \
  ::zv::core::Result<std::string> table_ddl(const ::zv::core::ObjectRef& object) override; \
  ::zv::core::Result<::zv::core::ObjectDependencies> object_dependencies(                  \
      const ::zv::core::ObjectRef& object) override;                                       \
  ::zv::core::Result<::zv::core::SchemaModel> schema_model(                                \
      std::string_view database, const std::optional<std::string>& schema) override;       \
  ::zv::core::Result<::zv::core::RowCount> row_count(const ::zv::core::ObjectRef& object)  \
      override;                                                                            \
  ::zv::core::Status close() override

/// For the protected part: the engine's halves of execute, fetch_more, query,
/// stream and execute_batch, after the shared checks.
#define ZV_SESSION_PROTECTED_OVERRIDES                                                       \
  ::zv::core::Result<::zv::core::QueryResult> run_query(                                     \
      std::string_view database, std::string_view sql, const ::zv::core::Params& params,     \
      const ::zv::core::CellLimits& limits) override;                                        \
  ::zv::core::Status run_stream(std::string_view database, std::string_view sql,             \
                                const ::zv::core::Params& params, ::zv::core::RowSink& sink) \
      override;                                                                              \
  ::zv::core::Result<::zv::core::QueryResult> execute_statement(                             \
      std::string_view sql, const ::zv::core::Params& params, std::uint32_t row_limit,       \
      std::uint32_t timeout_secs) override;                                                  \
  ::zv::core::Result<::zv::core::RowPage> fetch_page(std::uint32_t row_limit) override;      \
  ::zv::core::Result<std::vector<std::uint64_t>> run_batch(                                  \
      std::string_view database, std::vector<::zv::core::BatchStatement> batch) override
