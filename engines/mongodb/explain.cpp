/*
 * Explains a shell statement: it is parsed, translated to a command, wrapped in MongoDB's
 * `explain`, run on a pooled connection, and the reply is turned into a tree of plan nodes plus
 * formatted JSON. plan_summary first looks for a planner at the top of the reply and otherwise
 * reads the `stages` array of a pipeline, where a `$cursor` stage holds a planner reply of its
 * own. stage_node then follows the nested stages recursively. Missing or mistyped fields are
 * skipped rather than reported, so an unfamiliar reply gives a thinner tree or none.
 */
#include "engines/mongodb/explain.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/json/json.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/errors.h"
#include "engines/mongodb/session.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/values.h"

namespace zv::engines::mongodb {
namespace {

// Keys kept out of a node's props: some already appear as its label, detail, figures or children,
// others are simply not shown. A key that is not listed here turns up as a prop.
constexpr std::array<std::string_view, 11> kHiddenStageKeys = {"stage",
                                                               "slots",
                                                               "shards",
                                                               "queryPlan",
                                                               "nReturned",
                                                               "indexName",
                                                               "inputStage",
                                                               "planNodeId",
                                                               "inputStages",
                                                               "executionTimeMillis",
                                                               "executionTimeMillisEstimate"};

// nullopt keeps "not reported" apart from a real 0, which matters for row counts and times.
std::optional<double> number(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> text(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    return std::string(bson_iter_utf8(&it, nullptr));
  }
  return std::nullopt;
}

// Gives an empty Document, false in a condition, when the key is missing or has another type;
// callers use that as their test. Arrays must be asked for by type, or they count as missing.
Document sub(const bson_t& doc, const char* key, bson_type_t type = BSON_TYPE_DOCUMENT) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && bson_iter_type(&it) == type) {
    return value_as_document(*bson_iter_value(&it));
  }
  return Document();
}

// Strings are taken as they are, without the quotes of shell syntax; other values go through the
// shell printer.
std::string value_text(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_UTF8) return std::string(v.value.v_utf8.str, v.value.v_utf8.len);
  std::string out;
  write_shell_value(out, v, false, 0);
  return out;
}

// `ns` is handed down unchanged, because the stages do not name the collection themselves in what
// is read here.
core::PlanNode stage_node(const bson_t& given, const std::optional<std::string>& ns) {
  Document inner;
  const bson_t* doc = &given;
  // Steps through nested `queryPlan` wrappers to the real stage. `inner` owns the document that
  // `doc` points to, so `doc` must be set again after each move.
  while (Document deeper = sub(*doc, "queryPlan")) {
    inner = std::move(deeper);
    doc = inner.get();
  }
  core::PlanNode node;
  node.label = text(*doc, "stage").value_or("STAGE");
  if (std::optional<std::string> index = text(*doc, "indexName")) {
    // With namespace "shop.orders" and index "status_1" this reads "shop.orders using status_1",
    // and without a namespace "using status_1".
    node.detail = ns ? *ns + " using " + *index : "using " + *index;
  } else if (ns && (node.label == "COLLSCAN" || node.label == "collscan" || node.label == "scan")) {
    // Only collection scans show the bare namespace; the comparison is exact, hence both spellings
    // of the label.
    node.detail = *ns;
  }
  if (Document input = sub(*doc, "inputStage")) node.children.push_back(stage_node(*input, ns));
  bson_iter_t it;
  // The two lists differ in shape: `inputStages` holds stages directly, `shards` holds wrappers
  // with a plan inside.
  for (const char* list : {"inputStages", "shards"}) {
    Document array = sub(*doc, list, BSON_TYPE_ARRAY);
    if (!array || !bson_iter_init(&it, array.get())) continue;
    const bool shards = std::string_view(list) == "shards";
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
      Document element = value_as_document(*bson_iter_value(&it));
      if (!shards) {
        node.children.push_back(stage_node(*element, ns));
        continue;
      }
      // A shard entry with neither plan still becomes a node, so the shard stays visible by name.
      core::PlanNode child;
      if (Document plan = sub(*element, "winningPlan")) {
        child = stage_node(*plan, ns);
      } else if (Document stages = sub(*element, "executionStages")) {
        child = stage_node(*stages, ns);
      }
      // Replaces the detail that stage_node may have set on the shard's top stage.
      if (std::optional<std::string> name = text(*element, "shardName")) child.detail = *name;
      node.children.push_back(std::move(child));
    }
  }
  node.actual_ms = number(*doc, "executionTimeMillisEstimate");
  node.actual_rows = number(*doc, "nReturned");
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      bool hidden = false;
      for (std::string_view h : kHiddenStageKeys) hidden = hidden || h == key;
      if (!hidden) node.props.emplace_back(key, value_text(*bson_iter_value(&it)));
    }
  }
  return node;
}

// Without `queryPlanner` there is no plan, even if execution figures exist. An analyzed reply that
// lacks `executionStages` falls back to the winning plan.
std::optional<core::PlanNode> reply_plan(const bson_t& doc, bool analyze) {
  Document planner = sub(doc, "queryPlanner");
  if (!planner) return std::nullopt;
  const std::optional<std::string> ns = text(*planner, "namespace");
  if (analyze) {
    if (Document stats = sub(doc, "executionStats")) {
      if (Document stages = sub(*stats, "executionStages")) return stage_node(*stages, ns);
    }
  }
  if (Document winning = sub(*planner, "winningPlan")) return stage_node(*winning, ns);
  return std::nullopt;
}

// nullopt drops the element from the tree, while an empty stage or a `$cursor` without a plan
// gives a blank node that keeps its place.
std::optional<core::PlanNode> pipeline_stage_node(const bson_iter_t& element, bool analyze) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&element)) return std::nullopt;
  // bson_iter_value takes a non-const iterator because it stores the value inside it; the iterator
  // plan_summary passes is not const.
  Document stage = value_as_document(*bson_iter_value(const_cast<bson_iter_t*>(&element)));
  core::PlanNode node;
  bson_iter_t it;
  if (!bson_iter_init(&it, stage.get()) || !bson_iter_next(&it)) return node;
  // The first key is taken as the stage's operator. The figures sit beside it, as in { $group:
  // {…}, nReturned: 5 }, so they are read from `stage` and not from the operator's value.
  const std::string_view key = bson_iter_key(&it);
  if (key == "$cursor" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    Document cursor = value_as_document(*bson_iter_value(&it));
    return reply_plan(*cursor, analyze).value_or(core::PlanNode{});
  }
  node.label = std::string(key);
  node.actual_ms = number(*stage, "executionTimeMillisEstimate");
  node.actual_rows = number(*stage, "nReturned");
  node.props.emplace_back("spec", value_text(*bson_iter_value(&it)));
  return node;
}

// The reply as relaxed Extended JSON, two spaces per level.
std::string raw_text(const bson_t& reply) {
  std::size_t len = 0;
  char* compact = bson_as_relaxed_extended_json(&reply, &len);
  if (!compact) return "";
  const std::string text(compact, len);
  // libbson allocated the text, so bson_free must release it; the copy above is what gets parsed.
  bson_free(compact);
  auto parsed = core::json::parse(text);
  if (!parsed) return "";
  return core::json::to_string(*parsed, true);
}

// A command without a `pipeline` array, such as a find, has no output stage.
bool has_output_stage(const bson_t& command) {
  Document pipeline = sub(command, "pipeline", BSON_TYPE_ARRAY);
  bson_iter_t it, stage;
  if (!pipeline || !bson_iter_init(&it, pipeline.get())) return false;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &stage)) continue;
    while (bson_iter_next(&stage)) {
      const std::string_view key = bson_iter_key(&stage);
      if (key == "$out" || key == "$merge") return true;
    }
  }
  return false;
}

}  // namespace

std::optional<core::PlanNode> plan_summary(const bson_t& reply, bool analyze) {
  if (std::optional<core::PlanNode> plan = reply_plan(reply, analyze)) return plan;
  Document stages = sub(reply, "stages", BSON_TYPE_ARRAY);
  if (!stages) return std::nullopt;
  core::PlanNode root;
  // The reply has no single top stage here, so a root is made up and the pipeline stages become
  // its children side by side, in order.
  root.label = "aggregate";
  bson_iter_t it;
  if (bson_iter_init(&it, stages.get())) {
    while (bson_iter_next(&it)) {
      if (std::optional<core::PlanNode> n = pipeline_stage_node(it, analyze)) {
        root.children.push_back(std::move(*n));
      }
    }
  }
  return root;
}

core::Result<core::QueryPlan> MongoSession::explain(std::string_view sql,
                                                    const core::Params& params, bool analyze,
                                                    std::uint32_t timeout_secs) {
  if (!params.empty()) {
    core::Error e = core::Error::invalid_input("MongoDB statements take no parameters.");
    // Drops the attached action, leaving only the message.
    e.action.reset();
    return e;
  }
  ZV_ASSIGN_OR_RETURN(ShellStatement statement, parse_shell_statement(sql));
  DbCall* call = std::get_if<DbCall>(&statement);
  if (!call) {
    return core::Error::invalid_input(
        "Explain a db.… statement, e.g. db.orders.find({ status: 'paid' }).");
  }
  // A trailing .explain() is removed before translation, as the command is wrapped in `explain`
  // below anyway.
  std::erase_if(call->chain, [](const ShellCall& c) { return c.name == "explain"; });
  const std::string database = current_database();
  ZV_ASSIGN_OR_RETURN(ShellCommand command,
                      translate_shell_statement(*call, database, kExplainTag, false, 0));
  if (!is_explainable(*command.command)) {
    return core::Error::unsupported(fmt::format(
        "{}() has no query plan. Explain find, aggregate, count or distinct.", call->method.name));
  }
  // Before 4.2 an executed explain of $out or $merge stores its output: the
  // Explain button must never change data.
  if (analyze && has_output_stage(*command.command)) {
    return core::Error::invalid_input(
        "$out and $merge write data; run them from the query editor.");
  }
  Document explain = new_document();
  // Must be appended first: MongoDB takes the first key of a command document as the command's
  // name.
  BSON_APPEND_DOCUMENT(explain.get(), "explain", command.command.get());
  BSON_APPEND_UTF8(explain.get(), "verbosity", analyze ? "executionStats" : "queryPlanner");
  if (timeout_secs > 0) {
    // Widened before multiplying: 5,000,000 seconds give 5,000,000,000 ms, which does not fit in
    // 32 bits. A timeout of 0 sends no limit.
    BSON_APPEND_INT64(explain.get(), "maxTimeMS", std::int64_t{timeout_secs} * 1000);
  }
  // Taken only after every check has passed, so a refused statement never uses a connection.
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(Document reply,
                      run_command(lease.get(), command.database, *explain, nullptr, nullptr));
  core::QueryPlan out;
  out.analyzed = analyze;
  if (Document stats = sub(*reply, "executionStats")) {
    out.execution_ms = number(*stats, "executionTimeMillis");
  }
  // Filled apart from the plan, so the reply can still be read when no tree could be built from
  // it.
  out.raw = raw_text(*reply);
  out.plan = plan_summary(*reply, analyze);
  return out;
}

}  // namespace zv::engines::mongodb
