/*
 * Gives tests an in-memory database and runs statements on it through DuckDB's plain query call,
 * reading rows back with the same value conversion the engine uses. Errors become test failures,
 * except in error_text, which hands the message back and which exec builds on.
 */
#include "engines/duckdb/test_support.h"

#include <gtest/gtest.h>

#include <string>

#include "engines/duckdb/values.h"

namespace zv::engines::duckdb::testing {

MemoryDb::MemoryDb() {
  duckdb_database db = nullptr;
  EXPECT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  database.reset(db);
  // The connection is opened from the raw handle that `database` already owns.
  duckdb_connection c = nullptr;
  EXPECT_EQ(duckdb_connect(db, &c), DuckDBSuccess);
  connection.reset(c);
}

Page run(duckdb_connection c, std::string_view sql, const core::CellLimits& limits) {
  QueryResult result;
  Page page;
  if (duckdb_query(c, std::string(sql).c_str(), result.out()) == DuckDBError) {
    ADD_FAILURE() << sql << ": " << duckdb_result_error(result.get());
    return page;
  }
  // Types are described once, before the first fetch, and reused for the columns and for each
  // chunk, whose rows are appended to the page.
  const std::vector<ValueType> types = result_types(result.get());
  page.columns = result_columns(result.get(), types);
  while (true) {
    DataChunk chunk(duckdb_fetch_chunk(*result.get()));
    if (!chunk) break;
    chunk_to_cells(chunk.get(), types, limits, page.rows);
  }
  return page;
}

std::string error_text(duckdb_connection c, std::string_view sql) {
  QueryResult result;
  if (duckdb_query(c, std::string(sql).c_str(), result.out()) == DuckDBSuccess) return "";
  const char* e = duckdb_result_error(result.get());
  return e != nullptr ? e : "";
}

void exec(duckdb_connection c, std::string_view sql) {
  const std::string e = error_text(c, sql);
  EXPECT_EQ(e, "") << sql;
}

}  // namespace zv::engines::duckdb::testing
