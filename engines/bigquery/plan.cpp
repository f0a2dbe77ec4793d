/*
 * Turns a BigQuery job resource into a plan tree with the raw JSON beside it. plan_of picks the
 * path: a dry run becomes one root with a child per referenced table, and a job that ran becomes
 * its stages, with the last one as root and its inputs below. The stage walk looks inputs up by id
 * and is bounded by depth, by node count and by a check for stages already on the current path.
 * Absent or oddly typed members are left out or replaced by a fixed label, so none of these
 * functions reports an error.
 */
#include "engines/bigquery/plan.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/bigquery/cost.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// Null in gives null out, so lookups can be nested without a check at each step.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// A member's text when it is a string, else its JSON text.
std::string value_text(const json::Value& v) {
  return v.is_string() ? v.as_string() : json::to_string(v);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<double> span_ms(const json::Value& object, std::string_view from,
                              std::string_view to) {
  const auto a = json_u64(object, from);
  const auto b = json_u64(object, to);
  if (!a || !b) return std::nullopt;
  // An end before the start gives 0; the unsigned difference would wrap to a huge number.
  return *b > *a ? static_cast<double>(*b - *a) : 0.0;
}

// Compared as text, the id 3 and the id "3" are the same stage.
std::string stage_id(const json::Value* id) { return id ? value_text(*id) : std::string("null"); }

// Holds a reference to the stage list and pointers into it, so the job's JSON must outlive the
// walk.
struct StageWalk {
  const std::vector<json::Value>& stages;
  // Shared by the whole walk: a stage read by two others is rendered under both and counted twice.
  std::size_t nodes = 0;
  std::vector<const json::Value*> path;

  const json::Value* find(const std::string& id) const {
    for (const json::Value& s : stages)
      if (stage_id(member(&s, "id")) == id) return &s;
    return nullptr;
  }

  core::PlanNode render(const json::Value& stage, int depth) {
    ++nodes;
    core::PlanNode n;
    const json::Value* name = member(&stage, "name");
    n.label = name && name->is_string() ? name->as_string() : "stage";
    std::vector<std::string> steps;
    if (const json::Value* s = member(&stage, "steps"); s && s->is_array())
      for (const json::Value& step : s->items()) {
        const json::Value* kind = member(&step, "kind");
        std::string sub;
        // The first substep alone is shown; with none, trim removes the space left after the kind.
        if (const json::Value* subs = member(&step, "substeps");
            subs && subs->is_array() && !subs->items().empty())
          sub = value_text(subs->items().front());
        steps.emplace_back(trim(fmt::format(
            "{} {}", kind && kind->is_string() ? kind->as_string() : std::string(), sub)));
      }
    if (std::string joined = fmt::format("{}", fmt::join(steps, " → ")); !joined.empty())
      n.detail = std::move(joined);
    n.actual_ms = span_ms(stage, "startMs", "endMs");
    if (auto w = json_u64(stage, "recordsWritten")) n.actual_rows = static_cast<double>(*w);
    for (std::string_view key : {"status", "recordsRead", "recordsWritten", "shuffleOutputBytes",
                                 "completedParallelInputs", "slotMs", "waitMsAvg", "readMsAvg",
                                 "computeMsAvg", "writeMsAvg"})
      if (const json::Value* v = member(&stage, key)) n.props.emplace_back(key, value_text(*v));

    const json::Value* inputs = member(&stage, "inputStages");
    // At the depth cap the inputs are dropped without a mark, unlike at the node cap below.
    if (depth >= kPlanDepthCap || !inputs || !inputs->is_array()) return n;
    path.push_back(&stage);
    for (const json::Value& input : inputs->items()) {
      const json::Value* next = find(value_text(input));
      // A stage already on this path would only repeat itself.
      if (!next || std::find(path.begin(), path.end(), next) != path.end()) continue;
      // The cut mark ends this stage's inputs alone; a parent still in its own loop can add
      // another.
      if (nodes >= kPlanNodeCap) {
        core::PlanNode cut;
        cut.label = "… (plan cut)";
        n.children.push_back(std::move(cut));
        break;
      }
      n.children.push_back(render(*next, depth + 1));
    }
    // Popped so that a sibling branch can show this stage again; the path holds just the stages
    // above the one being rendered.
    path.pop_back();
    return n;
  }
};

}  // namespace

core::PlanNode dry_run_plan(const json::Value& job) {
  const json::Value* stats = member(&job, "statistics");
  const json::Value* q = member(stats, "query");
  core::PlanNode root;
  const json::Value* type = member(q, "statementType");
  root.label = fmt::format("{} (dry run)", type && type->is_string() ? type->as_string() : "QUERY");
  root.detail = stats ? job_summary(*stats) : std::nullopt;
  if (q) {
    if (auto bytes = json_u64(*q, "totalBytesProcessed"))
      root.props.emplace_back("Bytes processed (estimate)",
                              fmt::format("{} ({})", *bytes, human_bytes(*bytes)));
    for (std::string_view key : {"totalBytesProcessedAccuracy", "statementType"})
      if (const json::Value* v = member(q, key)) root.props.emplace_back(key, value_text(*v));
  }
  if (const json::Value* tables = member(q, "referencedTables"); tables && tables->is_array())
    for (const json::Value& t : tables->items()) {
      // A missing part is skipped, so a table without a projectId reads as dataset.table.
      std::vector<std::string> parts;
      for (std::string_view key : {"projectId", "datasetId", "tableId"})
        if (const json::Value* v = member(&t, key); v && v->is_string())
          parts.push_back(v->as_string());
      core::PlanNode read;
      read.label = "Read table";
      read.detail = fmt::format("{}", fmt::join(parts, "."));
      root.children.push_back(std::move(read));
    }
  return root;
}

core::PlanNode stage_plan(const json::Value& statistics) {
  const json::Value* plan = member(member(&statistics, "query"), "queryPlan");
  std::optional<core::PlanNode> root;
  if (plan && plan->is_array() && !plan->items().empty()) {
    StageWalk walk{plan->items(), 0, {}};
    if (const json::Value* last = walk.find(stage_id(member(&plan->items().back(), "id"))))
      root = walk.render(*last, 0);
  }
  // No plan, or an empty one, still gives a node to show, and the summary can be attached to it.
  if (!root) {
    root.emplace();
    root->label = "Query";
    root->detail = "BigQuery returned no stages for this job.";
  }
  if (auto summary = job_summary(statistics))
    root->props.insert(root->props.begin(), {"job", std::move(*summary)});
  return std::move(*root);
}

core::QueryPlan plan_of(const json::Value& job, bool analyzed) {
  const json::Value* stats = member(&job, "statistics");
  const json::Value none = json::Value::null();
  core::QueryPlan out;
  out.analyzed = analyzed;
  out.raw = json::to_string(stats ? *stats : none, true);
  if (!analyzed) {
    out.plan = dry_run_plan(job);
    return out;
  }
  out.plan = stage_plan(stats ? *stats : none);
  // Without statistics the time stays unset, while the plan is the placeholder node.
  if (stats) out.execution_ms = span_ms(*stats, "startTime", "endTime");
  return out;
}

}  // namespace zv::engines::bigquery
