/*
 * Turns executed Oracle statements into rows, either one page at a time or as a stream of batches
 * into a sink. Both ways work out the column types once, then fetch and convert row by row through
 * the same helper. Paging keeps its state between calls in the OpenResult, which holds the live
 * statement and the one row fetched beyond the last page. Streaming owns its statement from
 * preparation to the last fetch and leaves nothing behind for a later call.
 */
#include "engines/oracle/paging.h"

#include <exception>

#include <fmt/format.h>

#include "core/redact.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/statements.h"

namespace zv::engines::oracle {

namespace {

// The limits act at two points: read_limit_for derives from the column type how much to ask the
// statement for, and read_cell gets the same limits when it builds the cell.
core::Row read_row(Statement& s, const std::vector<OracleColumnType>& types,
                   std::optional<std::uint64_t> text_limit,
                   std::optional<std::uint64_t> head_limit) {
  core::Row row;
  row.reserve(types.size());
  for (std::size_t c = 0; c < types.size(); ++c)
    row.push_back(read_cell(s.value(c, read_limit_for(types[c], text_limit, head_limit)), types[c],
                            text_limit, head_limit));
  return row;
}

// One unknown column type fails the whole result, so no row is ever read with a type missing from
// the list.
core::Result<std::vector<OracleColumnType>> types_of(const Statement& s) {
  std::vector<OracleColumnType> types;
  for (const auto& c : s.columns()) {
    auto t = column_type_of(c);
    if (!t)
      return std::unexpected(map_oracle_error(
          DbError::other(fmt::format("unknown Oracle type number {}", c.oracle_type))));
    types.push_back(std::move(*t));
  }
  return types;
}

}  // namespace

core::Result<OpenResult> open_result_of(std::unique_ptr<Statement> statement) {
  auto types = types_of(*statement);
  if (!types) return std::unexpected(types.error());
  return OpenResult{std::move(statement), std::move(*types), std::nullopt};
}

core::Result<RowPage> read_page(OpenResult& r, std::uint32_t rows, std::string_view password) {
  RowPage page;
  // The cap keeps a large page, such as 100,000 rows, from reserving all its memory before a row
  // has arrived.
  page.rows.reserve(std::min<std::uint32_t>(rows, 1024));
  // The row read ahead by the previous call was already taken from the statement, so it must come
  // first or it would be lost.
  if (r.ahead) {
    page.rows.push_back(std::move(*r.ahead));
    r.ahead.reset();
  }
  // Three outcomes: an error, an empty optional at the end of the data, or a converted row.
  auto next = [&]() -> core::Result<std::optional<core::Row>> {
    auto more = r.statement->fetch();
    if (!more) return std::unexpected(map_oracle_error(more.error(), password));
    if (!*more) return std::optional<core::Row>{};
    return std::optional<core::Row>{
        read_row(*r.statement, r.types, core::kPageTextLimit, core::kPageBinaryHead)};
  };
  while (page.rows.size() < rows) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return page;
    page.rows.push_back(std::move(**row));
  }
  auto ahead = next();
  if (!ahead) return std::unexpected(ahead.error());
  if (*ahead) {
    r.ahead = std::move(**ahead);
    page.has_more = true;
  }
  return page;
}

core::Result<RowPage> read_next_page(OpenResult& result, std::uint32_t rows,
                                     std::string_view password) {
  try {
    return read_page(result, rows, password);
  } catch (const std::exception& e) {
    return std::unexpected(core::Error::internal(
        core::redact_with_secret(fmt::format("fetch task failed: {}", e.what()), password)));
  }
}

core::Result<std::uint64_t> stream_rows(Connection& conn, std::string_view sql,
                                        const core::Params& params,
                                        std::optional<std::uint64_t> text_limit,
                                        std::optional<std::uint64_t> head_limit,
                                        std::string_view password, core::RowSink& sink) {
  auto stmt = prepare_and_bind(conn, prepare_statement_text(sql), params, true, 4294967295u);
  if (!stmt) return std::unexpected(map_oracle_error(stmt.error(), password));
  // The type is known after preparing, so the check sits before execute() and a refused statement
  // has no effect.
  if ((*stmt)->type() != StatementType::select)
    return std::unexpected(
        core::Error::invalid_input("Only a query can be read here; the statement was not run."));
  if (auto ran = (*stmt)->execute(); !ran)
    return std::unexpected(map_oracle_error(ran.error(), password));
  auto types = types_of(**stmt);
  if (!types) return std::unexpected(types.error());
  const std::vector<core::ColumnMeta> columns = describe_columns((*stmt)->columns());
  std::vector<core::Row> batch;
  batch.reserve(kStreamBatchRows);
  std::uint64_t total = 0;
  for (;;) {
    auto more = (*stmt)->fetch();
    if (!more) return std::unexpected(map_oracle_error(more.error(), password));
    if (!*more) break;
    batch.push_back(read_row(**stmt, *types, text_limit, head_limit));
    if (batch.size() == kStreamBatchRows) {
      total += batch.size();
      if (auto sent = sink.push_batch(columns, std::move(batch)); !sent)
        return std::unexpected(sent.error());
      // A moved-from vector has no guaranteed content, so a fresh one is started.
      batch = {};
      batch.reserve(kStreamBatchRows);
    }
  }
  // The statement is released before the last push; `columns` is a separate vector and stays
  // valid.
  stmt->reset();
  total += batch.size();
  if (auto sent = sink.push_batch(columns, std::move(batch)); !sent)
    return std::unexpected(sent.error());
  return total;
}

}  // namespace zv::engines::oracle
