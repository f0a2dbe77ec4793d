#pragma once

// The Query API's plan objects as the program's plan tree.

#include <optional>
#include <string>
#include <string_view>

#include "core/explain.h"
#include "core/json/json.h"

namespace zv::engines::neo4j {

/// One operator and its children; `profiled` adds the measured figures.
core::PlanNode plan_node(const core::json::Value& plan, bool profiled);
/// An operator argument as text: a typed value's payload, a string's text,
/// anything else compact JSON; nullopt for a missing or null argument.
std::optional<std::string> plan_argument_text(const core::json::Value& arguments,
                                              std::string_view name);
/// The statement without its ";"s and without a leading EXPLAIN or PROFILE;
/// `leading` receives the bytes dropped from the front.
std::string explain_text(std::string_view statement, std::size_t* leading = nullptr);

}  // namespace zv::engines::neo4j
