#pragma once

// Running statements on a test database and reading them back as cells.

#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/query_result.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb::testing {

struct Page {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
};

/// A private in-memory database with a connection.
struct MemoryDb {
  Database database;
  Connection connection;
  MemoryDb();
};

/// Runs `sql` and converts every chunk; fails the test on a DuckDB error.
Page run(duckdb_connection c, std::string_view sql, const core::CellLimits& limits = {});
/// The message of the DuckDB error that `sql` raises; empty when it succeeds.
std::string error_text(duckdb_connection c, std::string_view sql);
/// Runs `sql` and ignores its result; fails the test on an error.
void exec(duckdb_connection c, std::string_view sql);

}  // namespace zv::engines::duckdb::testing
