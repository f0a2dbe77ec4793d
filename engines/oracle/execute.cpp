/*
 * Runs one editor statement and tracks whether the user's transaction is open. run_statement wraps
 * run_steps, which either executes, counts and perhaps commits, or reads the first page of a query
 * and hands back the open result if rows remain. TransactionState links one statement to the next:
 * its keeps_open is asked before a run, to decide on the commit, and after_success is told once
 * the run went well.
 */
#include "engines/oracle/execute.h"

#include <exception>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/sql/tx_effect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/statements.h"

namespace zv::engines::oracle {

namespace {

core::Result<StatementResult> run_steps(Connection& conn, std::string_view prepared_sql,
                                        const core::Params& params, std::string_view password,
                                        std::uint32_t page_rows, bool keep_open) {
  // The extra row tells whether another page exists: 100 asks for 101. UINT32_MAX is kept as it
  // is, since adding 1 would wrap to 0.
  const std::uint32_t requested = page_rows == UINT32_MAX ? page_rows : page_rows + 1;
  auto stmt = prepare_and_bind(conn, prepared_sql, params, true, requested);
  if (!stmt) return std::unexpected(map_oracle_error(stmt.error(), password));
  StatementResult out;
  if ((*stmt)->type() != StatementType::select) {
    if (auto ran = (*stmt)->execute(); !ran)
      return std::unexpected(map_oracle_error(ran.error(), password));
    auto count = (*stmt)->row_count();
    if (!count) return std::unexpected(map_oracle_error(count.error(), password));
    out.affected = *count;
    // A failed commit is returned as the statement's own error, so a change is not reported as
    // done before it is committed.
    if (!keep_open && (*stmt)->type() != StatementType::ddl) {
      if (auto committed = conn.commit(); !committed)
        return std::unexpected(map_oracle_error(committed.error(), password));
    }
    return out;
  }
  if (auto ran = (*stmt)->execute(); !ran)
    return std::unexpected(map_oracle_error(ran.error(), password));
  // Must come before the next line, which moves the statement away.
  out.columns = describe_columns((*stmt)->columns());
  auto open = open_result_of(std::move(*stmt));
  if (!open) return std::unexpected(open.error());
  auto page = read_page(*open, page_rows, password);
  if (!page) return std::unexpected(page.error());
  out.rows = std::move(page->rows);
  out.has_more = page->has_more;
  // Without further rows the result stays local and is released on return, so the caller gets no
  // cursor to look after.
  if (out.has_more) out.open = std::move(*open);
  return out;
}

}  // namespace

core::Result<StatementResult> run_statement(Connection& conn, std::string_view prepared_sql,
                                            const core::Params& params, std::string_view password,
                                            std::uint32_t page_rows, bool keep_open) {
  try {
    return run_steps(conn, prepared_sql, params, password, page_rows, keep_open);
  } catch (const std::exception& e) {
    // The exception's text may quote the password, so it is masked like a server message.
    return std::unexpected(core::Error::internal(
        core::redact_with_secret(fmt::format("query task failed: {}", e.what()), password)));
  }
}

bool TransactionState::keeps_open(std::string_view sql) const {
  // SET TRANSACTION opens nothing until it has succeeded, so open_ is still false when it is about
  // to run. The second test keeps a commit from ending the transaction it has just begun.
  return open_ || core::transaction_effect(sql, core::SqlFlavor::oracle) == core::TxEffect::Begin;
}

void TransactionState::after_success(std::string_view sql) {
  switch (core::transaction_effect(sql, core::SqlFlavor::oracle)) {
    case core::TxEffect::Begin:
      open_ = true;
      break;
    case core::TxEffect::End:
      open_ = false;
      break;
    // Going back to a savepoint undoes work but does not end the transaction.
    case core::TxEffect::RollbackToSavepoint:
    case core::TxEffect::Unchanged:
      break;
  }
}

}  // namespace zv::engines::oracle
