#pragma once

// DuckDB's JSON query plans as plan trees.

#include <string>
#include <string_view>

#include "core/explain.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::engines::duckdb {

/// Rows of EXPLAIN output read for a plan.
inline constexpr std::uint32_t kExplainRows = 100;

/// The EXPLAIN statement of `statement`, trimmed and without the semicolons
/// at its end.
std::string explain_sql(std::string_view statement, bool analyze);

/// One node of DuckDB's JSON plan with its children. Never fails: members that
/// are missing or of another type are left out; a value that is no object is
/// a bare "operator".
core::PlanNode profile_to_plan_node(const core::json::Value& node);

/// The plan of DuckDB's EXPLAIN (FORMAT JSON) output (the texts of its rows
/// joined by line feeds): an array of nodes for a plain plan, an object with
/// "children" (and "latency" in seconds) for an analysed one. `internal`
/// "unreadable plan: ..." for text that is not JSON, "empty plan" for a plain
/// plan without a node.
core::Result<core::QueryPlan> read_duckdb_plan(std::string_view output, bool analyzed);

}  // namespace zv::engines::duckdb
