#pragma once

// Owning wrappers of the DuckDB C handles: each frees its handle exactly once.

#include <duckdb.h>

#include <memory>
#include <utility>

namespace zv::engines::duckdb {

namespace detail {
struct DatabaseCloser {
  void operator()(duckdb_database db) const { duckdb_close(&db); }
};
struct ConnectionCloser {
  void operator()(duckdb_connection c) const { duckdb_disconnect(&c); }
};
struct ConfigDestroyer {
  void operator()(duckdb_config c) const { duckdb_destroy_config(&c); }
};
struct ChunkDestroyer {
  void operator()(duckdb_data_chunk c) const { duckdb_destroy_data_chunk(&c); }
};
struct LogicalTypeDestroyer {
  void operator()(duckdb_logical_type t) const { duckdb_destroy_logical_type(&t); }
};
struct PreparedDestroyer {
  void operator()(duckdb_prepared_statement p) const { duckdb_destroy_prepare(&p); }
};
}  // namespace detail

using Database = std::unique_ptr<std::remove_pointer_t<duckdb_database>, detail::DatabaseCloser>;
using Connection =
    std::unique_ptr<std::remove_pointer_t<duckdb_connection>, detail::ConnectionCloser>;
using Config = std::unique_ptr<std::remove_pointer_t<duckdb_config>, detail::ConfigDestroyer>;
using DataChunk = std::unique_ptr<std::remove_pointer_t<duckdb_data_chunk>, detail::ChunkDestroyer>;
using LogicalType =
    std::unique_ptr<std::remove_pointer_t<duckdb_logical_type>, detail::LogicalTypeDestroyer>;
using Prepared =
    std::unique_ptr<std::remove_pointer_t<duckdb_prepared_statement>, detail::PreparedDestroyer>;

/// A query result (a struct, not a pointer, in the C API); destroyed once.
class QueryResult {
 public:
  QueryResult() = default;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult() {
    if (live_) duckdb_destroy_result(&result_);
  }
  /// For the C call that fills it; the result is destroyed even when that call fails.
  duckdb_result* out() {
    live_ = true;
    return &result_;
  }
  duckdb_result* get() { return &result_; }

 private:
  duckdb_result result_{};
  bool live_ = false;
};

}  // namespace zv::engines::duckdb
