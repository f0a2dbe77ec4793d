#pragma once

// Query plans of BigQuery jobs: a dry run's statement and the tables it
// reads, or a finished job's stage tree.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/explain.h"
#include "core/json/json.h"

namespace zv::engines::bigquery {

/// The most nodes one stage tree holds; the last child then says it was cut.
inline constexpr std::size_t kPlanNodeCap = 10'000;
inline constexpr int kPlanDepthCap = 100;

/// The root of a dry-run job's plan: the statement and one child per table read.
core::PlanNode dry_run_plan(const core::json::Value& job);
/// The stage tree of a finished job's statistics, or the "Query" node saying
/// there is none.
core::PlanNode stage_plan(const core::json::Value& statistics);
/// The whole plan answer of a job's statistics.
core::QueryPlan plan_of(const core::json::Value& job, bool analyzed);

}  // namespace zv::engines::bigquery
