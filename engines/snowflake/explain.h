#pragma once

// Snowflake's EXPLAIN USING JSON document as a plan tree: operations linked
// to the operations that name them as parents, the global statistics on the
// root.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/explain.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::engines::snowflake {

inline constexpr std::string_view kExplainPrefix = "EXPLAIN USING JSON ";
inline constexpr std::uint32_t kExplainRows = 100;
/// Children are linked only above this depth.
inline constexpr int kPlanDepth = 200;
/// A tree stops growing at this many nodes and ends with a "… (plan cut)" node.
inline constexpr std::size_t kPlanNodes = 10'000;

/// A string as it is, an array as its elements' texts joined with ", ",
/// anything else as compact JSON.
std::string plan_value_text(const core::json::Value& v);

/// The statement that explains `sql`: white space and final semicolons removed.
std::string explain_statement(std::string_view sql);

/// The plan of a parsed document. An operation already on the path from the
/// root is not repeated below itself, so parent links that form a cycle or a
/// lattice cannot grow the tree past its node cap.
core::QueryPlan plan_from_document(const core::json::Value& document);

/// The plan of the explain statement's text; "unreadable plan: …" when it is
/// not JSON.
core::Result<core::QueryPlan> plan_from_text(std::string_view text);

}  // namespace zv::engines::snowflake
