#pragma once

// SQL Server plans: the showplan XML the server returns under SET
// SHOWPLAN_XML (estimated) or SET STATISTICS XML (actual), read into a tree of
// operators.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/explain.h"
#include "core/result.h"

namespace zv::engines::sqlserver {

/// The text whose presence marks the showplan document among returned texts.
inline constexpr std::string_view kPlanMarker = "<ShowPlanXML";

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

/// The first attribute called `name`, without the brackets at its ends.
std::optional<std::string> trimmed_attribute(const XmlAttributes& attributes,
                                             std::string_view name);

/// The plan of a showplan document; null when it holds neither a statement
/// nor a finished operator. Malformed XML: internal "unreadable plan: ...".
/// No DTD is loaded, no entity beyond the predefined ones is expanded and
/// nothing is fetched from the network.
core::Result<core::QueryPlan> parse_showplan(std::string_view xml, bool analyze);

/// The text holding the plan marker, parsed: the first for an estimate, the
/// last (after the statement's own rows) for an actual plan; "the server
/// returned no plan" without one.
core::Result<core::QueryPlan> plan_from_texts(const std::vector<std::string>& texts, bool analyze);

}  // namespace zv::engines::sqlserver
