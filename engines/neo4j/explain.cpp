/*
 * Turns a Cypher statement into a query plan. `Neo4jSession::explain` strips a keyword the user
 * already typed, sends the text behind a tag comment with EXPLAIN or PROFILE in front, and
 * converts the returned plan tree recursively into generic nodes. The session lock is held from
 * the check for a failed transaction until the end, because the request points into the shared
 * state. The bytes removed and added around the text are counted so that an error position can be
 * mapped back to what the user wrote.
 */
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/text.h"
#include "engines/neo4j/explain.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/statements.h"

namespace zv::engines::neo4j {
namespace json = core::json;

// Missing, null and non-object input all give nullopt. A string comes back bare, without JSON
// quotes; other values come back as JSON text.
std::optional<std::string> plan_argument_text(const json::Value& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const json::Value* member = arguments.find(name);
  if (!member) return std::nullopt;
  // Typed values are wrapped, as in {"$type":"Float","_value":"12.5"}, which yields 12.5. An
  // object with no `_value` stays whole.
  if (member->is_object())
    if (const json::Value* inner = member->find("_value")) member = inner;
  if (member->is_null()) return std::nullopt;
  if (member->is_string()) return member->as_string();
  return json::to_string(*member);
}

namespace {

// 42.0 prints as "42" and 0.5 as "0.500000". The bound of 1e18 keeps the cast within `long long`;
// NaN and infinity fail the condition and are never cast.
std::string plain_number(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e18)
    return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{:f}", d);
}

}  // namespace

// Input that is not an object still gives a usable leaf labelled "Operator". Estimates come from
// the arguments, measured figures from the operator itself and only when profiled.
core::PlanNode plan_node(const json::Value& plan, bool profiled) {
  core::PlanNode node;
  node.label = "Operator";
  if (!plan.is_object()) return node;
  if (const json::Value* op = plan.find("operatorType"); op && op->is_string()) {
    const std::string& text = op->as_string();
    // "ProduceResults@neo4j" becomes "ProduceResults"; with no "@" the whole text is kept.
    node.label = text.substr(0, text.find('@'));
  }
  // Lets a plan without arguments take the same path, as each lookup in it finds nothing.
  static const json::Value kNone;
  const json::Value* args = plan.find("arguments");
  const json::Value& arguments = args ? *args : kNone;
  node.detail = plan_argument_text(arguments, "Details");
  if (auto rows = plan_argument_text(arguments, "EstimatedRows")) {
    char* end = nullptr;
    const double d = std::strtod(rows->c_str(), &end);
    // Accepts the text only if it is a number to its last character: "12.5" passes, "12.5x" and an
    // empty text leave `rows` unset.
    if (end != rows->c_str() && *end == '\0') node.rows = d;
  }
  auto number = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = plan.find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->as_double();
  };
  if (profiled) {
    node.cost = number("dbHits");
    // Dividing by a million turns nanoseconds into milliseconds, so 2,500,000 gives 2.5. A time of
    // 0 leaves the field unset.
    if (auto t = number("time"); t && *t > 0) node.actual_ms = *t / 1'000'000.0;
    node.actual_rows = number("records");
    for (const auto& [key, label] :
         {std::pair{"dbHits", "DB hits"}, std::pair{"pageCacheHits", "Page cache hits"},
          std::pair{"pageCacheMisses", "Page cache misses"}})
      if (auto v = number(key)) node.props.emplace_back(label, plain_number(*v));
  }
  for (std::string_view name : {"Memory", "GlobalMemory", "Order", "PipelineInfo", "batch-size"})
    if (auto v = plan_argument_text(arguments, name))
      node.props.emplace_back(std::string(name), *v);
  if (const json::Value* ids = plan.find("identifiers");
      ids && ids->is_array() && !ids->items().empty()) {
    std::string joined;
    for (const json::Value& id : ids->items()) {
      if (!id.is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += id.as_string();
    }
    node.props.emplace_back("Identifiers", joined);
  }
  if (const json::Value* children = plan.find("children"); children && children->is_array())
    for (const json::Value& child : children->items())
      node.children.push_back(plan_node(child, profiled));
  return node;
}

// Removes one leading EXPLAIN or PROFILE, in any letter case, so that the keyword is not sent
// twice. `leading` receives the bytes dropped in front: if `statement_to_send` drops none,
// "explain   MATCH" gives 10, the keyword with its space plus two more spaces.
std::string explain_text(std::string_view statement, std::size_t* leading) {
  std::size_t front = 0;
  std::string text = statement_to_send(statement, &front);
  if (text.size() >= 8) {
    std::string head = text.substr(0, 8);
    for (char& c : head)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (head == "EXPLAIN " || head == "PROFILE ") {
      const std::string_view rest = std::string_view(text).substr(8);
      const std::string_view kept = core::trim_unicode_space(rest);
      // Must come before `text` is assigned, since both views point into its buffer.
      front += 8 + static_cast<std::size_t>(kept.data() - rest.data());
      text = std::string(kept);
    }
  }
  if (leading) *leading = front;
  return text;
}

core::Result<core::QueryPlan> Neo4jSession::explain(std::string_view statement,
                                                    const core::Params& params, bool analyze,
                                                    std::uint32_t timeout_secs) {
  std::size_t leading = 0;
  const std::string text = explain_text(statement, &leading);
  // PROFILE really runs the statement, so a write is refused on a read-only connection; EXPLAIN
  // only plans it and passes.
  if (analyze && info_.read_only && core::text_writes(core::SqlFlavor::cypher, text))
    return core::Error::read_only();
  ZV_ASSIGN_OR_RETURN(json::Value parameters, bind_parameters(text, params));
  // Taken before the lock, so the reported time includes waiting for another statement of the
  // session as well as the round trip.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->lock);
  SessionState& st = state_->state;
  if (st.failed)
    return core::Error::invalid_input(
        "The transaction failed and was rolled back. Run ROLLBACK to continue.");
  QueryRequest request;
  request.parameters = std::move(parameters);
  // An open transaction stays in the database it began in, even if the session's current one
  // differs.
  request.database = st.transaction ? st.transaction->database : st.database;
  const std::string tag = statement_tag();
  // Both keywords have the same length with their space, so one constant serves either when
  // positions are mapped back.
  constexpr std::size_t kKeywordBytes = 8;  // "EXPLAIN " or "PROFILE "
  request.statement =
      "/* zv:" + tag + " */ " + std::string(analyze ? "PROFILE " : "EXPLAIN ") + text;
  request.transaction = st.transaction ? &*st.transaction : nullptr;
  request.write = !analyze && !info_.read_only;
  ZV_ASSIGN_OR_RETURN(QueryReply reply, run_cancellable(
                                            st, request, tag, 0, timeout_secs,
                                            [&](std::uint32_t at) {
                                              return user_position(at,
                                                                   kTagPrefixBytes + kKeywordBytes,
                                                                   leading, statement, text.size());
                                            },
                                            statement, kTagPrefixBytes + kKeywordBytes));
  if (!reply.plan) return core::Error::server("Neo4j returned no plan.");
  core::QueryPlan out;
  out.plan = plan_node(*reply.plan, reply.profiled);
  const json::Value* args = reply.plan->is_object() ? reply.plan->find("arguments") : nullptr;
  auto raw = args ? plan_argument_text(*args, "string-representation") : std::nullopt;
  // The server's own drawing of the plan is preferred; without it the raw text is the plan as
  // JSON.
  out.raw = raw ? *raw : json::to_string(*reply.plan, true);
  // Follows what the server returned, not what was asked for.
  out.analyzed = reply.profiled;
  if (analyze)
    out.execution_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace zv::engines::neo4j
