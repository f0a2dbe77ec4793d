/*
 * Builds the explain statement and turns its JSON answer into a plan tree. The operations are
 * first gathered into one flat list of pointers; each one without parents then starts a tree, and
 * a recursive builder finds children by searching the list for operations that name the current id
 * as a parent. One builder serves all roots, so its node count and cut flag hold for the whole
 * plan. The pointers refer into the parsed document, which must outlive the build.
 */
#include "engines/snowflake/explain.h"

#include <optional>
#include <vector>

#include "core/redact.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;

// Accepts whole numbers that fit int64. Strings, fractions and larger unsigned values give
// nullopt, and such an operation is never linked.
std::optional<std::int64_t> integer_id(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::int64) return v->as_int64();
  if (v->type() == json::Type::uint64 && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// An entry that is not an integer yields nullopt, which never equals `id`, so it is passed over.
bool names_parent(const json::Value& op, std::int64_t id) {
  const json::Value* parents = op.find("parentOperators");
  if (!parents || !parents->is_array()) return false;
  for (const json::Value& p : parents->items())
    if (integer_id(&p) == id) return true;
  return false;
}

struct Builder {
  const std::vector<const json::Value*>& ops;
  std::size_t nodes = 0;
  bool cut = false;
  std::vector<std::int64_t> path;

  std::optional<core::PlanNode> node(std::int64_t id, int depth) {
    const json::Value* op = nullptr;
    // The first operation with this id wins if the id is repeated.
    for (const json::Value* o : ops)
      if (integer_id(o->find("id")) == id) {
        op = o;
        break;
      }
    if (!op) return std::nullopt;
    ++nodes;
    core::PlanNode n;
    const json::Value* name = op->find("operation");
    n.label = name ? plan_value_text(*name) : "operation";
    if (const json::Value* objects = op->find("objects")) n.detail = plan_value_text(*objects);
    if (const json::Value* parts = op->find("partitionsAssigned"); parts && parts->is_number())
      n.rows = parts->as_double();
    // `partitionsAssigned` is not skipped, so it shows up both as `rows` and as a property.
    for (const json::Member& m : op->members()) {
      if (m.key == "id" || m.key == "operation" || m.key == "objects" || m.key == "parentOperators")
        continue;
      n.props.emplace_back(m.key, plan_value_text(m.value));
    }
    // Returns before the push, so `path` stays balanced; a node at this depth is kept without
    // children.
    if (depth >= kPlanDepth) return n;
    path.push_back(id);
    for (const json::Value* child : ops) {
      // Once the cut is made, every enclosing loop stops here as the recursion unwinds, so only
      // one cut marker is added.
      if (cut) break;
      const auto child_id = integer_id(child->find("id"));
      if (!child_id || !names_parent(*child, id)) continue;
      // Only ancestors are excluded. An operation with two parents still appears under both, which
      // is why the node cap is needed as well.
      if (std::find(path.begin(), path.end(), *child_id) != path.end()) continue;
      // The marker itself is not counted in `nodes`, so a full tree holds the cap plus one.
      if (nodes >= kPlanNodes) {
        cut = true;
        core::PlanNode last;
        last.label = "… (plan cut)";
        n.children.push_back(std::move(last));
        break;
      }
      if (auto c = node(*child_id, depth + 1)) n.children.push_back(std::move(*c));
    }
    path.pop_back();
    return n;
  }
};

}  // namespace

std::string plan_value_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_array()) {
    std::string out;
    // Nested arrays come out flat: [["a","b"],"c"] gives "a, b, c". No separator is written while
    // `out` is empty, so a leading empty string leaves no trace.
    for (const json::Value& item : v.items()) {
      if (!out.empty()) out += ", ";
      out += plan_value_text(item);
    }
    return out;
  }
  return json::to_string(v);
}

std::string explain_statement(std::string_view sql) {
  // The cast is needed because `isspace` is undefined for negative values other than EOF, which a
  // plain char can hold for non-ASCII bytes.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!sql.empty() && space(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && space(sql.back())) sql.remove_suffix(1);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  return std::string(kExplainPrefix) + std::string(sql);
}

core::QueryPlan plan_from_document(const json::Value& document) {
  std::vector<const json::Value*> ops;
  const json::Value* groups = document.is_object() ? document.find("Operations") : nullptr;
  if (groups && groups->is_array())
    for (const json::Value& group : groups->items())
      if (group.is_array())
        for (const json::Value& op : group.items())
          if (op.is_object()) ops.push_back(&op);

  Builder b{ops, 0, false, {}};
  std::vector<core::PlanNode> roots;
  for (const json::Value* op : ops) {
    if (b.cut) break;
    const json::Value* parents = op->find("parentOperators");
    // An operation whose listed parents do not exist is no root either, so it is left out of the
    // tree.
    if (parents && parents->is_array() && !parents->items().empty()) continue;
    const auto id = integer_id(op->find("id"));
    if (!id) continue;
    if (b.nodes >= kPlanNodes) {
      b.cut = true;
      core::PlanNode last;
      last.label = "… (plan cut)";
      roots.push_back(std::move(last));
      break;
    }
    if (auto n = b.node(*id, 0)) roots.push_back(std::move(*n));
  }

  std::vector<std::pair<std::string, std::string>> stats;
  const json::Value* global = document.is_object() ? document.find("GlobalStats") : nullptr;
  if (global && global->is_object())
    for (const json::Member& m : global->members())
      stats.emplace_back(m.key, plan_value_text(m.value));

  core::QueryPlan plan;
  // A lone root without statistics is the plan itself. Otherwise a "query" node wraps the roots,
  // even when there are none.
  if (roots.size() == 1 && stats.empty()) {
    plan.plan = std::move(roots.front());
  } else {
    core::PlanNode query;
    query.label = "query";
    query.props = std::move(stats);
    query.children = std::move(roots);
    plan.plan = std::move(query);
  }
  plan.raw = json::to_string(document, true);
  return plan;
}

core::Result<core::QueryPlan> plan_from_text(std::string_view text) {
  auto document = json::parse(text);
  if (!document) {
    core::Error e;
    e.kind = core::ErrorKind::internal;
    e.message = core::redact_secrets("unreadable plan: " + document.error().message);
    return e;
  }
  return plan_from_document(*document);
}

}  // namespace zv::engines::snowflake
