#pragma once

// Preparing, binding and starting statements on one connection. Every result
// the engine reads starts here.

#include <duckdb.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {

/// One statement prepared on `c`; DuckDB's refusal mapped.
core::Result<Prepared> prepare(duckdb_connection c, std::string_view sql);

/// Binds `params` in order, each as text or NULL. A count other than the
/// statement's placeholders is refused before anything is bound.
core::Status bind_params(duckdb_prepared_statement p, const core::Params& params);

/// Runs the bound statement with a result that is computed while it is read,
/// chunk by chunk, so that a large result never sits whole in memory.
core::Status run_streaming(duckdb_prepared_statement p, QueryResult& out);

/// Runs the bound statement and keeps its whole result.
core::Status run_whole(duckdb_prepared_statement p, QueryResult& out);

/// The next chunk of `r`; empty at the end of the result; DuckDB's error
/// mapped when computing it fails (an interrupt included).
core::Result<DataChunk> next_chunk(QueryResult& r);

/// True for the result of an INSERT, UPDATE, DELETE, MERGE or COPY, which
/// answers how many rows it changed instead of rows (a query whose one column
/// is named Count answers rows).
bool is_change(QueryResult& r);
/// A statement that answers neither rows nor a change count (CREATE, SET, BEGIN), whose result
/// still carries an empty "Count" column.
bool returns_nothing(QueryResult& r);

/// The count a change answered; none when it gave no readable count. Reading
/// it may still fail, as any chunk may.
core::Result<std::optional<std::uint64_t>> change_count(QueryResult& r);

}  // namespace zv::engines::duckdb
