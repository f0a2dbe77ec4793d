// Plans of searches: a validate run (the rewritten query of each index, the
// search not run) or a profiled run turned into a tree of shards, queries,
// collectors and aggregations with their times.

#include <fmt/format.h>

#include "engines/elasticsearch/session.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Error;

// Turns a search request into a plan tree in one of two ways. With analyze set, explain runs the
// search with profiling on and folds the queries, collectors and aggregations of each shard into
// nodes through profile_node, which recurses and uses breakdown_props for the timings. Otherwise
// it sends just the query to the validate endpoint and lists one node per explanation. The small
// readers at the top accept null and values of the wrong type, so a chain of lookups through an
// answer of unexpected shape ends in null, no number or an empty list.
const json::Value* at(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

std::optional<double> number(const json::Value* v) {
  return v && v->is_number() ? std::optional<double>(v->as_double()) : std::nullopt;
}

std::vector<json::Value> items(const json::Value* v) {
  return v && v->is_array() ? v->items() : std::vector<json::Value>{};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> breakdown_props(const json::Value& breakdown) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!breakdown.is_object()) return out;
  for (const json::Member& m : breakdown.members()) {
    if (m.key.ends_with("_count")) continue;
    if (m.value.type() != json::Type::uint64 || m.value.as_uint64() == 0) continue;
    out.emplace_back(m.key,
                     fmt::format("{:.3f} ms", static_cast<double>(m.value.as_uint64()) / 1e6));
  }
  return out;
}

// Builds a node and, through the recursion, its whole subtree; label_key and prefix pass down
// unchanged. label_key is "type" for queries and aggregations and "name" for collectors. A node
// that is not an object, or has no text label, gets a question mark after the prefix.
core::PlanNode profile_node(const json::Value& node, std::string_view label_key,
                            std::string_view prefix) {
  core::PlanNode n;
  const json::Value* label = at(&node, label_key);
  n.label = std::string(prefix) + (label && label->is_string() ? label->as_string() : "?");
  if (!node.is_object()) return n;
  if (const json::Value* d = at(&node, "description"); d && d->is_string())
    n.detail = d->as_string();
  if (auto t = number(at(&node, "time_in_nanos"))) n.actual_ms = *t / 1e6;
  // This assignment replaces props, so it has to come before the reason is appended.
  if (const json::Value* b = at(&node, "breakdown")) n.props = breakdown_props(*b);
  if (const json::Value* r = at(&node, "reason"); r && r->is_string())
    n.props.emplace_back("reason", r->as_string());
  for (const json::Value& c : items(at(&node, "children")))
    n.children.push_back(profile_node(c, label_key, prefix));
  return n;
}

core::Result<core::QueryPlan> EsSession::explain(std::string_view statement,
                                                 const core::Params& params, bool analyze,
                                                 std::uint32_t timeout_secs) {
  if (!params.empty())
    return Error::invalid_input(
        "Elasticsearch requests take no parameters; write the values into the body.");
  ZV_ASSIGN_OR_RETURN(core::ConsoleRequest request, read_console_request(statement));
  if (!is_search_request(request))
    return Error::unsupported("Only searches (`_search`) have query plans.");
  ZV_ASSIGN_OR_RETURN(json::Value body, read_search_body(request.body));
  const std::string prefix = index_prefix(request);
  core::QueryPlan plan;

  if (analyze) {
    // The caller's own profile member goes first, or a profile of false would remain beside the
    // added true and the key would appear twice.
    std::erase_if(body.members(), [](const json::Member& m) { return m.key == "profile"; });
    json::Member flag;
    flag.key = "profile";
    flag.value = json::Value::boolean(true);
    body.members().push_back(std::move(flag));
    core::ConsoleRequest run;
    run.method = "POST";
    run.path = prefix + "/_search";
    run.body = json::to_string(body);
    ZV_ASSIGN_OR_RETURN(EsAnswer answer, run_cancellable(run, timeout_secs));
    // An answer that is not JSON becomes an empty value, which then fails the shards check below
    // as a missing profile.
    const json::Value root = answer.is_json() ? answer.json() : json::Value();
    const json::Value* profile = at(&root, "profile");
    const json::Value* shards = at(profile, "shards");
    if (!shards || !shards->is_array()) return Error::internal("the response has no profile");
    core::PlanNode search;
    search.label = "Search";
    search.detail = fmt::format("{} shard(s)", shards->items().size());
    search.actual_ms = number(at(&root, "took"));
    search.actual_rows = number(at(at(at(&root, "hits"), "total"), "value"));
    for (const json::Value& shard : shards->items()) {
      core::PlanNode s;
      s.label = "Shard";
      if (const json::Value* id = at(&shard, "id"); id && id->is_string())
        s.detail = id->as_string();
      for (const json::Value& one : items(at(&shard, "searches"))) {
        for (const json::Value& q : items(at(&one, "query")))
          s.children.push_back(profile_node(q, "type", ""));
        for (const json::Value& c : items(at(&one, "collector")))
          s.children.push_back(profile_node(c, "name", "Collector: "));
      }
      for (const json::Value& a : items(at(&shard, "aggregations")))
        s.children.push_back(profile_node(a, "type", "Aggregation: "));
      // Sums the direct children and leaves out deeper ones, as the profiler's time for a query
      // already includes its nested queries. Children of 2 ms and 0.5 ms give 2.5 ms; a child
      // without a time adds 0.
      double total = 0;
      for (const core::PlanNode& c : s.children) total += c.actual_ms.value_or(0);
      s.actual_ms = total;
      search.children.push_back(std::move(s));
    }
    plan.plan = std::move(search);
    plan.raw = json::to_string(*profile, true);
    plan.analyzed = true;
    plan.execution_ms = number(at(&root, "took"));
    return plan;
  }

  // Validation gets the query alone; size, sort and the rest of the body are left behind. A search
  // without a query matches everything, so match_all takes its place.
  json::Value query = json::Value::object();
  bool found = false;
  for (json::Member& m : body.members()) {
    if (m.key == "query") {
      query = std::move(m.value);
      found = true;
      break;
    }
  }
  if (!found) {
    json::Member all;
    all.key = "match_all";
    all.value = json::Value::object();
    query = json::Value::object({std::move(all)});
  }
  json::Member q;
  q.key = "query";
  q.value = std::move(query);
  ZV_ASSIGN_OR_RETURN(json::Value answer,
                      client_->post_json(prefix + "/_validate/query?explain=true",
                                         json::Value::object({std::move(q)})));
  const std::vector<json::Value> explanations = items(at(&answer, "explanations"));
  // An explicit valid of false is an error, not a plan. The first explanation with an error text
  // supplies the message; an answer without a valid member passes.
  if (const json::Value* valid = at(&answer, "valid");
      valid && valid->is_bool() && !valid->as_bool()) {
    for (const json::Value& e : explanations) {
      if (const json::Value* err = at(&e, "error"); err && err->is_string())
        return Error::invalid_input(err->as_string());
    }
    return Error::invalid_input("The query is not valid.");
  }
  core::PlanNode root;
  root.label = "Query";
  root.detail = "not run";
  for (const json::Value& e : explanations) {
    core::PlanNode n;
    n.label = "Index";
    if (const json::Value* i = at(&e, "index"); i && i->is_string()) n.detail = i->as_string();
    if (const json::Value* x = at(&e, "explanation"); x && x->is_string())
      n.props.emplace_back("Lucene query", x->as_string());
    root.children.push_back(std::move(n));
  }
  plan.plan = std::move(root);
  plan.raw = json::to_string(answer, true);
  return plan;
}

}  // namespace zv::engines::elasticsearch
