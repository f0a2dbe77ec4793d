/*
 * Gets a query plan over the caller's connection in one of two ways. The estimate writes rows
 * under a fresh id into plan_table, reads them back as columns and as text, and links the columns
 * into a tree. The analysis runs the query to its last row and keeps the server's report. When the
 * user's transaction is open, both first set a savepoint, and both clean up before they look at
 * what was read.
 */
#include "engines/oracle/explain.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/sql/analyze.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {

namespace {

constexpr std::string_view kSavepoint = "SAVEPOINT zv_explain";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT zv_explain";

// Empty text needs its own test: strtod would stop at its terminator and let it pass as 0. Text
// read only in part is no number either, so "3" gives 3.0 and "n/a" gives nothing.
std::optional<double> number_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

core::PlanNode node_of(const core::TextRow& row) {
  core::PlanNode n;
  n.label = core::row_text(row, 2);
  if (auto options = core::row_opt_text(row, 3)) n.label += " " + *options;
  auto owner = core::row_opt_text(row, 4);
  auto name = core::row_opt_text(row, 5);
  if (name) n.detail = owner ? *owner + "." + *name : *name;
  n.cost = number_of(core::row_opt_text(row, 6));
  n.rows = number_of(core::row_opt_text(row, 7));
  // The array's order is the order of the props, so column 8 stands last. A null column adds no
  // entry.
  const std::pair<const char*, std::size_t> props[] = {{"Access", 9}, {"Filter", 10}, {"Bytes", 8}};
  for (const auto& [label, column] : props)
    if (auto v = core::row_opt_text(row, column)) n.props.emplace_back(label, *v);
  return n;
}

DbStatus run_plain(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql, PrepareOptions{});
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->execute();
}

std::string joined_lines(const std::vector<core::TextRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += core::row_text(rows[i], 0);
  }
  return out;
}

// Ends the explain's own changes: back to the savepoint inside the user's
// transaction, else the caller's way out of a transaction of its own.
void undo_to_savepoint(Connection& conn) { (void)run_plain(conn, kRollbackToSavepoint); }

}  // namespace

// The remainder is below 10^12, so a name has at most 14 characters and the numbers start over
// every 1000 seconds. A time before 1970 is caught first, because % would keep its minus sign.
std::string explain_statement_id(std::chrono::system_clock::time_point now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) return "ZV0";
  // The clock's resolution is 100 ns: the last two digits are always 00.
  const long long rounded = ns / 100 * 100;
  return fmt::format("ZV{}", rounded % 1'000'000'000'000LL);
}

core::Result<core::PlanNode> plan_tree(const std::vector<core::TextRow>& rows) {
  if (rows.empty()) return std::unexpected(core::Error::internal("the server returned no plan"));
  struct Entry {
    std::int64_t id;
    std::optional<std::int64_t> parent;
    core::PlanNode node;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (const auto& r : rows)
    entries.push_back({core::row_i64(r, 0).value_or(0), core::row_i64(r, 1), node_of(r)});
  // Runs from the last row to the second. A parent is sought only among earlier rows, so a node
  // already has its children when it is moved into its parent. If row 1 names 0 and rows 2 and 3
  // name 1, row 3 joins row 1, row 2 goes in front of it, and row 1 then joins row 0 with children
  // 2, 3. The empty check above keeps size() - 1 from wrapping.
  for (std::size_t i = entries.size() - 1; i >= 1; --i) {
    std::optional<std::size_t> parent;
    if (entries[i].parent) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[j].id == *entries[i].parent) {
          parent = j;
          break;
        }
      }
    }
    // An orphan ends the tree: what came before the row above it is dropped.
    if (!parent) return std::move(entries[i - 1].node);
    auto& children = entries[*parent].node.children;
    children.insert(children.begin(), std::move(entries[i].node));
  }
  return std::move(entries.front().node);
}

bool analyzable(std::string_view prepared_sql) {
  const std::string kw = core::leading_keyword(prepared_sql, core::SqlFlavor::oracle);
  return (kw == "SELECT" || kw == "WITH") &&
         !core::text_writes(core::SqlFlavor::oracle, prepared_sql);
}

core::Result<core::QueryPlan> explain_plan(Connection& conn, std::string_view prepared_sql,
                                           std::string_view password, bool in_transaction) {
  const std::string id = explain_statement_id(std::chrono::system_clock::now());
  if (in_transaction) {
    if (auto s = run_plain(conn, kSavepoint); !s)
      return std::unexpected(map_oracle_error(s.error(), password));
  }
  const std::string explain =
      fmt::format("EXPLAIN PLAN SET STATEMENT_ID = '{}' FOR {}", id, prepared_sql);
  if (auto s = run_plain(conn, explain); !s) {
    if (in_transaction) undo_to_savepoint(conn);
    return std::unexpected(map_oracle_error(s.error(), password));
  }
  // plan_tree relies on ORDER BY id, since it looks for parents only in earlier rows, and node_of
  // on the column order, since it reads by position: operation is 2, filter_predicates 10.
  auto rows = query_text_rows(
      conn,
      "SELECT id, parent_id, operation, options, object_owner, object_name, cost, cardinality, "
      "bytes, access_predicates, filter_predicates FROM plan_table WHERE statement_id = :1 ORDER "
      "BY id",
      {id});
  auto text = query_text_rows(
      conn, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE', :1, 'TYPICAL'))",
      {id});
  if (in_transaction) {
    // The plan rows go with the savepoint; the user's own changes stay pending.
    undo_to_savepoint(conn);
  } else {
    // Here the plan rows and their removal belong to a transaction of the explain's own, which the
    // commit ends.
    if (auto del = conn.prepare("DELETE FROM plan_table WHERE statement_id = :1", PrepareOptions{}))
      if ((*del)->bind_text(1, id)) (void)(*del)->execute();
    (void)conn.commit();
  }
  // Checked only now, so that a failed read still gets its cleanup. query_text_rows already
  // answers with a core error, which needs no mapping.
  if (!rows) return std::unexpected(rows.error());
  core::QueryPlan out;
  if (text) out.raw = joined_lines(*text);
  auto tree = plan_tree(*rows);
  if (!tree) return std::unexpected(tree.error());
  out.plan = std::move(*tree);
  return out;
}

core::Result<core::QueryPlan> explain_analyze(Connection& conn, std::string_view prepared_sql,
                                              const core::Params& params, std::string_view password,
                                              bool in_transaction) {
  if (!analyzable(prepared_sql))
    return std::unexpected(core::Error::invalid_input(
        "Only a query can be explained with analysis: analysis runs the statement."));
  if (in_transaction) {
    if (auto s = run_plain(conn, kSavepoint); !s)
      return std::unexpected(map_oracle_error(s.error(), password));
  }
  if (auto s = run_plain(conn, "ALTER SESSION SET STATISTICS_LEVEL = ALL"); !s) {
    if (in_transaction) undo_to_savepoint(conn);
    return std::unexpected(map_oracle_error(s.error(), password));
  }
  const auto started = std::chrono::steady_clock::now();
  // Collects a failure of bind, execute or fetch in one value, so that the code below can reset
  // the level and the transaction before returning it. A rollback would not reset the level: ALTER
  // SESSION is not part of the transaction.
  auto measured = [&]() -> DbStatus {
    auto stmt = prepare_and_bind(conn, prepared_sql, params, false, 0);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ran = (*stmt)->execute(); !ran) return ran;
    // The report counts the rows each step really produced, so stopping early would leave its
    // counts short.
    for (;;) {
      auto more = (*stmt)->fetch();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    return {};
  }();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  core::Result<std::vector<core::TextRow>> report = std::unexpected(core::Error::internal(""));
  if (measured) {
    // With two NULLs DISPLAY_CURSOR reports the session's last executed cursor, so no other
    // statement may run between the query and this one. The level reset and the rollback therefore
    // come after it.
    report = query_text_rows(
        conn,
        "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY_CURSOR(NULL, NULL, 'ALLSTATS "
        "LAST'))",
        {});
  }
  (void)run_plain(conn, "ALTER SESSION SET STATISTICS_LEVEL = TYPICAL");
  if (in_transaction)
    undo_to_savepoint(conn);
  else
    (void)conn.rollback();
  if (!measured) return std::unexpected(map_oracle_error(measured.error(), password));
  if (!report) return std::unexpected(report.error());
  core::QueryPlan out;
  out.raw = joined_lines(*report);
  out.analyzed = true;
  out.execution_ms = took.count();
  return out;
}

}  // namespace zv::engines::oracle
