// The one file that may use DuckDB's deprecated calls: the only C call that
// streams a prepared statement's result is one of them (every other call
// computes the whole result before the first row can be read).
#undef DUCKDB_API_NO_DEPRECATED
#include <duckdb.h>

#include "engines/duckdb/statement_internal.h"

#include <string>

#include <fmt/format.h>

#include "engines/duckdb/errors.h"
#include "engines/duckdb/values.h"

namespace zv::engines::duckdb {
namespace {

// The message is read out of the result itself, so a failed result must still be alive here.
// `fallback` stands in when DuckDB left no message.
core::Error result_error(QueryResult& r, std::string_view fallback) {
  const char* e = duckdb_result_error(r.get());
  return map_duckdb_error(e != nullptr ? std::string_view(e) : fallback);
}

}  // namespace

core::Result<Prepared> prepare(duckdb_connection c, std::string_view sql) {
  duckdb_prepared_statement raw = nullptr;
  // The view need not end in a zero byte while DuckDB reads a C string, hence the copy, which
  // lives until the call returns.
  const duckdb_state state = duckdb_prepare(c, std::string(sql).c_str(), &raw);
  Prepared p(raw);  // destroyed even when the prepare failed
  if (state == DuckDBError) {
    // The message is read through `raw`, which `p` owns, so it has to be mapped before `p` leaves
    // scope. Without a statement there is nothing to ask.
    const char* e = raw != nullptr ? duckdb_prepare_error(raw) : nullptr;
    return map_duckdb_error(e != nullptr ? e : "Parser Error: DuckDB could not prepare the statement");
  }
  return p;
}

core::Status bind_params(duckdb_prepared_statement p, const core::Params& params) {
  const idx_t needed = duckdb_nparams(p);
  if (needed != params.size()) {
    // DuckDB's own refusal reads as bad input; the count is the statement's fault.
    return core::Error::server(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  }
  for (idx_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i];
    // DuckDB numbers placeholders from 1, so params[0] binds to 1. The length is passed along, so
    // an empty text binds as empty text and a missing value as NULL.
    const duckdb_state state = v ? duckdb_bind_varchar_length(p, i + 1, v->data(), v->size())
                                 : duckdb_bind_null(p, i + 1);
    if (state == DuckDBError) {
      const char* e = duckdb_prepare_error(p);
      return map_duckdb_error(e != nullptr ? e
                                           : fmt::format("Invalid Input Error: parameter {} could "
                                                         "not be bound",
                                                         i + 1));
    }
  }
  return core::ok();
}

core::Status run_streaming(duckdb_prepared_statement p, QueryResult& out) {
  // `out` is filled on failure too, which is where result_error finds the message. Success only
  // means the statement started: an error in a later row shows up in next_chunk.
  if (duckdb_execute_prepared_streaming(p, out.out()) == DuckDBError) {
    return result_error(out, "Invalid Input Error: DuckDB could not run the statement");
  }
  return core::ok();
}

core::Status run_whole(duckdb_prepared_statement p, QueryResult& out) {
  if (duckdb_execute_prepared(p, out.out()) == DuckDBError) {
    return result_error(out, "Invalid Input Error: DuckDB could not run the statement");
  }
  return core::ok();
}

core::Result<DataChunk> next_chunk(QueryResult& r) {
  // A null chunk means either the end or a failure, and the result's error message tells them
  // apart. The fallback can stay empty because the message was just seen to exist.
  DataChunk chunk(duckdb_fetch_chunk(*r.get()));
  if (!chunk && duckdb_result_error(r.get()) != nullptr) return result_error(r, "");
  return chunk;
}

bool is_change(QueryResult& r) {
  return duckdb_result_return_type(*r.get()) == DUCKDB_RESULT_TYPE_CHANGED_ROWS;
}

bool returns_nothing(QueryResult& r) {
  return duckdb_result_return_type(*r.get()) == DUCKDB_RESULT_TYPE_NOTHING;
}

// On a streamed result this takes the first chunk, whose row cannot be fetched again: call it
// once, and for a result is_change accepts.
core::Result<std::optional<std::uint64_t>> change_count(QueryResult& r) {
  if (!duckdb_result_is_streaming(*r.get())) return std::optional(duckdb_rows_changed(r.get()));
  // A streamed change answers one row whose one BIGINT column is the count.
  ZV_ASSIGN_OR_RETURN(DataChunk chunk, next_chunk(r));
  if (!chunk || duckdb_data_chunk_get_size(chunk.get()) == 0 ||
      duckdb_data_chunk_get_column_count(chunk.get()) == 0) {
    return std::optional<std::uint64_t>();
  }
  duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), 0);
  LogicalType type(duckdb_vector_get_column_type(vec));
  const std::uint64_t* validity = duckdb_vector_get_validity(vec);
  // Bit 0 of the first mask word stands for row 0; a null mask means that no value is NULL.
  if (validity != nullptr && (validity[0] & 1) == 0) return std::optional<std::uint64_t>();
  const void* data = duckdb_vector_get_data(vec);
  switch (duckdb_get_type_id(type.get())) {
    case DUCKDB_TYPE_BIGINT: {
      const auto n = *static_cast<const std::int64_t*>(data);
      // A negative count cast to unsigned would turn into a huge one, -1 into
      // 18446744073709551615.
      if (n < 0) return std::optional<std::uint64_t>();
      return std::optional(static_cast<std::uint64_t>(n));
    }
    case DUCKDB_TYPE_UBIGINT:
      return std::optional(*static_cast<const std::uint64_t*>(data));
    default:
      return std::optional<std::uint64_t>();
  }
}

}  // namespace zv::engines::duckdb
