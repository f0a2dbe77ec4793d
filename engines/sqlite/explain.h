#pragma once

// SQLite's EXPLAIN QUERY PLAN rows as a plan tree and an indented text. Shared
// with the engines that receive those rows over HTTP.

#include <cstdint>
#include <string>
#include <vector>

#include "core/explain.h"

namespace zv::engines::sqlite {

/// One EXPLAIN QUERY PLAN row: id, parent id (0 at the top) and the text.
struct PlanRow {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::string detail;
};

/// The plan of the rows. Never fails; parent links that form a cycle or point
/// nowhere still end (such rows stay in `raw` and out of the tree).
core::QueryPlan format_query_plan(std::vector<PlanRow> rows);

}  // namespace zv::engines::sqlite
