/*
 * Runs a plan request on the session's query connection, handing core::default_explain a runner
 * that sends each statement it needs, and restores the read-only guard afterwards.
 */
#include "core/explain.h"
#include "engines/mysql/conn.h"
#include "engines/mysql/session.h"

namespace zv::engines::mysql {

using core::Result;

Result<core::QueryPlan> MysqlSession::explain(std::string_view statement,
                                              const core::Params& params, bool analyze,
                                              std::uint32_t timeout_secs) {
  const std::unique_lock lock = lock_to_close();
  drop_open_result();
  Conn& m = query_connection();
  // Read before the runner sends anything, so it tells whether the user had a transaction open.
  const bool in_transaction = m.in_transaction();
  const core::ExplainRunner run = [&](std::string_view sql,
                                      const core::Params& values) -> Result<core::QueryResult> {
    // A failed read is carried in rows rather than returned early, so end_run follows begin_run in
    // that case too.
    begin_run();
    auto rows = read_whole_rows(m, sql, values, core::kExplainRowLimit);
    end_run();
    return rows;
  };
  Result<core::QueryPlan> plan = core::default_explain(
      *this, statement, params, analyze, core::clamp_timeout(timeout_secs), in_transaction, run);
  // Planning can already call a routine (a deterministic one is folded early).
  if (guards_read_only()) {
    // A guard that can't be restored outweighs the result: its error is returned even if the plan
    // succeeded.
    if (core::Status kept = restore_read_only(); !kept) return std::move(kept).error();
  }
  return plan;
}

}  // namespace zv::engines::mysql
