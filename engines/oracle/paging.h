#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/oracle/client.h"
#include "engines/oracle/values.h"

namespace zv::engines::oracle {

/// An executed query kept open for the next page, with the one row read ahead.
struct OpenResult {
  std::unique_ptr<Statement> statement;
  std::vector<OracleColumnType> types;
  std::optional<core::Row> ahead;
};

/// Wraps an executed query; fails for a column of a type outside the table.
core::Result<OpenResult> open_result_of(std::unique_ptr<Statement> statement);

struct RowPage {
  std::vector<core::Row> rows;
  /// At least one more row exists; it is then the result's read-ahead row.
  bool has_more = false;
};

/// The largest page `fetch_more` reads.
inline constexpr std::uint32_t kMaxPageRows = 100'000;
/// Rows per batch of `query` and `stream`.
inline constexpr std::size_t kStreamBatchRows = 1000;

/// Reads up to `rows` rows (cells cut to the page limits) and one more to
/// tell whether more exist. A fetch failure is mapped with `password` masked
/// and the rows read so far are dropped. Blocking.
core::Result<RowPage> read_page(OpenResult& result, std::uint32_t rows, std::string_view password);
/// `read_page` for `fetch_more`: an exception from the client becomes an
/// internal "fetch task failed: ..." error instead of leaving the session.
core::Result<RowPage> read_next_page(OpenResult& result, std::uint32_t rows,
                                     std::string_view password);

/// Runs a query on `conn` to its end and hands its rows to `sink` in batches
/// of 1000, the last one (possibly empty) always sent, each with the columns.
/// A statement that is not a query is refused with invalid_input before it
/// runs, so nothing is changed from a page or export path. A sink error stops
/// the reading and is the answer. Answers the rows handed over. Blocking.
core::Result<std::uint64_t> stream_rows(Connection& conn, std::string_view sql,
                                        const core::Params& params,
                                        std::optional<std::uint64_t> text_limit,
                                        std::optional<std::uint64_t> head_limit,
                                        std::string_view password, core::RowSink& sink);

}  // namespace zv::engines::oracle
