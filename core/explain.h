#pragma once

// Query plans: the tree the front end draws for an explained statement, the
// EXPLAIN texts of the SQL servers, the readers of their output (PostgreSQL-
// style JSON, MySQL-style JSON, box-drawn tree text, indented "(cost=" text)
// and the default explain operation of a session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"

namespace zv::core {

class Session;  // core/adapter.h

/// One operator of a plan. Owns its props and children.
struct PlanNode {
  std::optional<double> cost;
  std::optional<double> rows;
  std::optional<double> actual_ms;
  std::optional<double> actual_rows;
  std::optional<double> loops;
  std::string label;
  /// Every further property in the order met; names may repeat.
  std::vector<std::pair<std::string, std::string>> props;
  std::vector<PlanNode> children;
  /// The table, index or other object the node works on.
  std::optional<std::string> detail;

  bool operator==(const PlanNode&) const = default;
};

/// The answer of one explain.
struct QueryPlan {
  /// Absent when the output holds no tree (MySQL's measured plans, a text plan
  /// without node lines).
  std::optional<PlanNode> plan;
  /// Pretty-printed JSON for JSON plans, the received text for text plans.
  std::string raw;
  bool analyzed = false;
  std::optional<double> planning_ms;
  std::optional<double> execution_ms;

  bool operator==(const QueryPlan&) const = default;
};

/// Which server dialect of EXPLAIN a statement is explained in.
enum class ExplainFlavor : std::uint8_t {
  postgres,
  cockroachdb,
  redshift,
  mysql,
  mariadb,
  singlestore
};

/// `label`, `detail`, `cost`, `rows`, `actual_ms`, `actual_rows`, `loops`
/// (null when absent or not finite), `props` as [name, value] pairs, `children`.
void write_plan_node(json::Writer& w, const PlanNode& node);
/// `plan`, `raw`, `analyzed`, `planning_ms`, `execution_ms`.
void write_query_plan(json::Writer& w, const QueryPlan& plan);
std::string to_json(const QueryPlan& plan);

/// The flavour's EXPLAIN prefix and the statement, trimmed and without the
/// semicolons at its end. Pure; never fails.
std::string explain_statement(ExplainFlavor flavor, std::string_view statement, bool analyze);

/// The EXPLAIN flavour of a server of the postgres or mysql SQL flavour, chosen
/// by the start of its version text; nullopt for every other flavour.
std::optional<ExplainFlavor> explain_flavor_for(SqlFlavor flavor, std::string_view version);

/// Reads a server's EXPLAIN output. Fails with `internal` "unreadable plan: ..."
/// when JSON is expected and the text is not JSON, "empty plan" or "plan
/// without a root node" for PostgreSQL JSON without a root. Text plans never
/// fail. Pure.
Result<QueryPlan> parse_plan(ExplainFlavor flavor, std::string output, bool analyzed);

/// One node of PostgreSQL-style JSON (also ClickHouse's), recursive over "Plans".
PlanNode convert_json_plan_node(const json::Value& value);
/// One node of MySQL-style JSON under `label`, recursive over nested objects
/// and arrays of objects.
PlanNode normalise_mysql_plan(std::string label, const json::Value& value);
/// One node line of indented text: label, detail and figures; no props or children.
PlanNode parse_text_plan_node(std::string_view line);
/// The next entry at or after `pos` whose key is not one of the structural keys
/// of JSON plans, as (key, text of the value); advances `pos` past it. Nullopt
/// at the end.
std::optional<std::pair<std::string, std::string>> next_extra_plan_key(
    const std::vector<json::Member>& members, std::size_t& pos);
/// A duration with a unit (ms, s, m, us, µs, ns) in milliseconds; nullopt
/// without a number or with any other unit.
std::optional<double> parse_duration_ms(std::string_view text);
/// The number at the start of the text, thousands commas dropped.
std::optional<double> parse_plan_number(std::string_view text);

/// The most rows of EXPLAIN output the default explain reads.
inline constexpr std::uint32_t kExplainRowLimit = 10'000;

/// The default `explain` of a session, for engines of the postgres and mysql
/// SQL flavours (others fail with `unsupported` "Query plans are not available
/// for this engine."). The output is read whole, not cut as result pages are,
/// so large JSON plans stay readable. An analysing explain runs the statement,
/// so it runs inside a read-only transaction that is always rolled back, or,
/// when `in_transaction` says the user has one open, under a savepoint that is
/// rolled back; a read-only session refuses to analyse a writing statement.
/// Failures of the session's statements are returned unchanged.
Result<QueryPlan> default_explain(Session& session, std::string_view statement,
                                  const std::vector<std::optional<std::string>>& params,
                                  bool analyze, std::uint32_t timeout_secs, bool in_transaction);

/// Runs one statement of an explain and answers its rows with every cell
/// whole (at most `kExplainRowLimit` of them are read).
using ExplainRunner = std::function<Result<QueryResult>(
    std::string_view sql, const std::vector<std::optional<std::string>>& params)>;

/// `default_explain` with the statements run by `run`: an engine whose
/// statements depend on the connection they run on (temporary tables, the
/// search path, an open transaction) runs them on the user's own connection.
/// The overload above runs them through `Session::query` on the session's
/// database. Inside the user's transaction every explain runs under a
/// savepoint that is rolled back, so a failing one does not abort that
/// transaction. A server's error position is given in `statement` (1-based
/// characters), or left out when it points into the EXPLAIN words.
Result<QueryPlan> default_explain(Session& session, std::string_view statement,
                                  const std::vector<std::optional<std::string>>& params,
                                  bool analyze, std::uint32_t timeout_secs, bool in_transaction,
                                  const ExplainRunner& run);

}  // namespace zv::core
