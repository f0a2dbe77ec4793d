/*
 * Runs a query with bound parameters and turns its result into rows of optional text. A call
 * prepares, binds, runs the statement whole and then fetches chunk by chunk until an empty one; an
 * error at any of these steps is returned in place of rows. Values are read straight from DuckDB's
 * vectors without conversion, so what is neither text nor an enum label comes out as missing.
 */
#include "engines/duckdb/text_rows.h"

#include <fmt/format.h>

#include "engines/duckdb/errors.h"
#include "engines/duckdb/handles.h"
#include "engines/duckdb/statement_internal.h"
#include "engines/duckdb/values.h"

namespace zv::engines::duckdb {
namespace {

// The count is compared first, so a mismatch binds nothing. The variant decides the bind call:
// text goes with its length, a number as a 64-bit integer.
core::Status bind_text_params(duckdb_prepared_statement p, std::span<const TextParam> params) {
  const idx_t needed = duckdb_nparams(p);
  if (needed != params.size()) {
    return core::Error::server(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  }
  for (idx_t i = 0; i < params.size(); ++i) {
    const duckdb_state state =
        std::holds_alternative<std::string>(params[i])
            ? duckdb_bind_varchar_length(p, i + 1, std::get<std::string>(params[i]).data(),
                                         std::get<std::string>(params[i]).size())
            : duckdb_bind_int64(p, i + 1, std::get<std::int64_t>(params[i]));
    if (state == DuckDBError) {
      // Clears the values bound so far, so that the statement does not keep half of its
      // parameters.
      duckdb_clear_bindings(p);
      const char* e = duckdb_prepare_error(p);
      return map_duckdb_error(e != nullptr ? e : "Invalid Input Error: a value could not be bound");
    }
  }
  return core::ok();
}

std::optional<std::string> text_at(const ValueType& t, duckdb_vector vec, idx_t row) {
  const std::uint64_t* validity = duckdb_vector_get_validity(vec);
  // One mask bit per row, 64 to a word: row 70 is bit 6 of word 1, and a zero bit means NULL.
  if (validity != nullptr && ((validity[row / 64] >> (row % 64)) & 1) == 0) return std::nullopt;
  const void* data = duckdb_vector_get_data(vec);
  if (t.id == DUCKDB_TYPE_VARCHAR) {
    // DuckDB's accessor wants a pointer that is not const, though the string is just read. The
    // text is copied, so it outlives the chunk.
    auto* s = static_cast<duckdb_string_t*>(const_cast<void*>(data)) + row;
    return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
  }
  if (t.id == DUCKDB_TYPE_ENUM) {
    // The vector holds an index into the labels, as wide as the enum's storage type. An index past
    // the labels falls through to a missing value.
    std::uint64_t i = 0;
    switch (t.storage) {
      case DUCKDB_TYPE_UTINYINT: i = static_cast<const std::uint8_t*>(data)[row]; break;
      case DUCKDB_TYPE_USMALLINT: i = static_cast<const std::uint16_t*>(data)[row]; break;
      default: i = static_cast<const std::uint32_t*>(data)[row]; break;
    }
    if (i < t.labels.size()) return t.labels[i];
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<core::TextRow>> query_text_rows(duckdb_connection c, std::string_view sql,
                                                        std::span<const TextParam> params) {
  ZV_ASSIGN_OR_RETURN(Prepared p, prepare(c, sql));
  ZV_TRY(bind_text_params(p.get(), params));
  QueryResult result;
  ZV_TRY(run_whole(p.get(), result));
  const std::vector<ValueType> types = result_types(result.get());
  std::vector<core::TextRow> rows;
  for (;;) {
    // The chunk is destroyed at the end of each round, which the rows survive because text_at
    // copies.
    ZV_ASSIGN_OR_RETURN(DataChunk chunk, next_chunk(result));
    if (!chunk) break;
    const idx_t n = duckdb_data_chunk_get_size(chunk.get());
    for (idx_t r = 0; r < n; ++r) {
      core::TextRow row;
      row.reserve(types.size());
      for (idx_t col = 0; col < types.size(); ++col) {
        row.push_back(text_at(types[col], duckdb_data_chunk_get_vector(chunk.get(), col), r));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

core::Result<std::optional<core::TextRow>> query_first_text_row(duckdb_connection c,
                                                                std::string_view sql,
                                                                std::span<const TextParam> params) {
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
  if (rows.empty()) return std::optional<core::TextRow>();
  // The first row is moved out of `rows`, which is discarded anyway.
  return std::optional<core::TextRow>(std::move(rows.front()));
}

}  // namespace zv::engines::duckdb
