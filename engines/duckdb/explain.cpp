/*
 * Builds the EXPLAIN statement for a query and turns the JSON that DuckDB answers with into a
 * core::QueryPlan. The statement from explain_sql is run elsewhere, and its output goes to
 * read_duckdb_plan, which converts each root through the recursive profile_to_plan_node. The flag
 * given to both ends must agree, because a plain plan is an array and an analysed one an object.
 */
#include "engines/duckdb/explain.h"

#include <charconv>

#include <fmt/format.h>

#include "core/document.h"
#include "core/text.h"

namespace zv::engines::duckdb {
namespace {

// Accepts null so that the result of find can be passed straight in; an absent member and one of
// another type both give no number.
std::optional<double> number_of(const core::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_double();
}

// "~1,000"-free numbers as DuckDB writes its estimates: "~1000", "42".
std::optional<double> estimate_number(std::string text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == '~') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // from_chars does not accept a leading plus.
  if (t.front() == '+') t.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be a number: "12 rows" parses as 12 but stops early, so it gives nothing.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

}  // namespace

std::string explain_sql(std::string_view statement, bool analyze) {
  // Blanks go before the semicolons do, so a blank in front of the last semicolon stays: "SELECT 1
  // ;" becomes "SELECT 1 ".
  std::string_view text = core::trim_unicode_space(statement);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return fmt::format("{} {}", analyze ? "EXPLAIN (ANALYZE, FORMAT JSON)" : "EXPLAIN (FORMAT JSON)",
                     text);
}

core::PlanNode profile_to_plan_node(const core::json::Value& node) {
  core::PlanNode n;
  n.label = "operator";
  if (!node.is_object()) return n;
  // The first key that holds a string wins, even if only blanks are in it; a key of another type
  // is passed over.
  for (std::string_view key : {"name", "operator_name", "operator_type"}) {
    const core::json::Value* v = node.find(key);
    if (v != nullptr && v->is_string()) {
      n.label = std::string(core::trim_unicode_space(v->as_string()));
      break;
    }
  }
  n.actual_rows = number_of(node.find("operator_cardinality"));
  if (auto t = number_of(node.find("operator_timing"))) n.actual_ms = *t * 1000;
  if (const core::json::Value* extra = node.find("extra_info"); extra && extra->is_object()) {
    for (const core::json::Member& m : extra->members()) {
      if (m.key == "Table") {
        n.detail = core::json_value_text(m.value);
      } else if (m.key == "Estimated Cardinality") {
        // An estimate that cannot be read leaves rows empty and is not kept among the properties
        // either.
        n.rows = estimate_number(core::json_value_text(m.value));
      } else {
        n.props.emplace_back(m.key, core::json_value_text(m.value));
      }
    }
  }
  if (const core::json::Value* children = node.find("children"); children && children->is_array()) {
    for (const core::json::Value& child : children->items()) {
      n.children.push_back(profile_to_plan_node(child));
    }
  }
  return n;
}

core::Result<core::QueryPlan> read_duckdb_plan(std::string_view output, bool analyzed) {
  auto parsed = core::json::parse(output);
  if (!parsed) {
    return core::Error::internal(fmt::format("unreadable plan: {}", parsed.error().text(output)));
  }
  const core::json::Value& json = *parsed;
  core::QueryPlan plan;
  // Written anew from the parsed value, so its layout does not depend on DuckDB's own.
  plan.raw = core::json::to_string(json, /*pretty=*/true);
  plan.analyzed = analyzed;
  if (!analyzed) {
    if (!json.is_array() || json.items().empty()) return core::Error::internal("empty plan");
    plan.plan = profile_to_plan_node(json.items().front());
    return plan;
  }
  std::vector<core::PlanNode> roots;
  // An analysed plan that is not an object is no error; it ends as a "query" node without
  // children.
  if (json.is_object()) {
    if (const core::json::Value* children = json.find("children");
        children && children->is_array()) {
      for (const core::json::Value& child : children->items()) {
        roots.push_back(profile_to_plan_node(child));
      }
    }
    if (auto latency = number_of(json.find("latency"))) plan.execution_ms = *latency * 1000;
  }
  // A single child becomes the root itself. None or several are gathered under an added "query"
  // node, so the plan has one root in each case.
  if (roots.size() == 1) {
    plan.plan = std::move(roots.front());
  } else {
    core::PlanNode query;
    query.label = "query";
    query.children = std::move(roots);
    plan.plan = std::move(query);
  }
  return plan;
}

}  // namespace zv::engines::duckdb
