#pragma once

// Query plans of shell statements: the server's explain reply read into the
// shared plan tree. Pure; the session's explain is in explain.cpp.

#include <bson/bson.h>

#include <optional>

#include "core/explain.h"

namespace zv::engines::mongodb {

inline constexpr std::string_view kExplainTag = "zorvantis-explain";

/// The plan of an explain reply: the executed stages (with `analyze`) or the
/// winning plan, each stage a node (COLLSCAN and index scans naming their
/// namespace and index, shards as children), or for an aggregation with
/// `stages` an "aggregate" root over its stages. nullopt when the reply holds
/// no plan recognised here; that is not an error.
std::optional<core::PlanNode> plan_summary(const bson_t& reply, bool analyze);

}  // namespace zv::engines::mongodb
