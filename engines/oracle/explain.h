#pragma once

// Plans of the editor's statements on the query connection: EXPLAIN PLAN read
// back from the plan table as a tree with DBMS_XPLAN's text, or a measured
// run with the ALLSTATS report of its last execution.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/explain.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// The plan table's name for one explain: "ZV" and the time's nanoseconds
/// since 1970 modulo 10^12 ("ZV0" before 1970).
std::string explain_statement_id(std::chrono::system_clock::time_point now);

/// The tree of plan-table rows (id, parent_id, operation, options,
/// object_owner, object_name, cost, cardinality, bytes, access_predicates,
/// filter_predicates) in id order: children under the row whose id their
/// parent_id names; a row without a parent among the rows before it cuts the
/// tree there, and the row before it is then the root. Internal error "the
/// server returned no plan" for no rows.
core::Result<core::PlanNode> plan_tree(const std::vector<core::TextRow>& rows);

/// Blocking, on the query connection. `in_transaction`: the user's
/// transaction is open, so the work runs under SAVEPOINT zv_explain and is
/// rolled back to it, never committed or rolled back whole.
///
/// EXPLAIN PLAN of `prepared_sql` (its placeholders unbound), the plan rows
/// read back and removed. A refused statement or a missing plan table is
/// the server's mapped error and nothing is written.
core::Result<core::QueryPlan> explain_plan(Connection& conn, std::string_view prepared_sql,
                                           std::string_view password, bool in_transaction);
/// Runs the query with `params` under STATISTICS_LEVEL = ALL, every row read
/// and dropped, and answers DBMS_XPLAN's report of that execution with the
/// time it took. The level is TYPICAL again afterwards, whatever happened.
core::Result<core::QueryPlan> explain_analyze(Connection& conn, std::string_view prepared_sql,
                                              const core::Params& params, std::string_view password,
                                              bool in_transaction);

/// Whether analysis may run the text: a query, nothing that changes data.
bool analyzable(std::string_view prepared_sql);

}  // namespace zv::engines::oracle
