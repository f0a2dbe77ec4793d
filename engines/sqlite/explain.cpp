/*
 * Turns flat rows of id, parent id and text into an indented text and a tree. The text comes
 * first: each row's parent links are followed upwards to count its depth. The rows then become
 * nodes in a pending list, from which the children of parent 0, and theirs in turn, are pulled out
 * recursively.
 */
#include "engines/sqlite/explain.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"

namespace zv::engines::sqlite {
namespace {

struct Pending {
  std::int64_t id;
  std::int64_t parent;
  core::PlanNode node;
};

bool is_label_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// "SCAN t" gives label "SCAN" and detail "t"; "scan lower" does not start with a
// capitals-and-hyphens word, so it stays whole as the label and has no detail.
core::PlanNode make_node(const std::string& text) {
  core::PlanNode n;
  const auto blank = text.find(' ');
  const std::string_view first =
      blank == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, blank);
  if (is_label_word(first)) {
    n.label = std::string(first);
    if (blank != std::string::npos) {
      const std::string_view rest = core::trim_unicode_space(std::string_view(text).substr(blank + 1));
      if (!rest.empty()) n.detail = std::string(rest);
    }
  } else {
    n.label = text;
  }
  return n;
}

std::vector<core::PlanNode> build_plan_children(std::vector<Pending>& remaining, std::int64_t parent,
                                                std::unordered_set<std::int64_t>& placed) {
  // All direct children leave `remaining` before any of them is expanded: the recursion erases
  // from the same vector, which would invalidate an iterator still in use here.
  std::vector<Pending> taken;
  for (auto it = remaining.begin(); it != remaining.end();) {
    if (it->parent == parent) {
      taken.push_back(std::move(*it));
      it = remaining.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<core::PlanNode> out;
  for (Pending& p : taken) {
    // A node is expanded once, so a cycle of ids cannot recurse forever.
    if (placed.insert(p.id).second) {
      p.node.children = build_plan_children(remaining, p.id, placed);
    }
    out.push_back(std::move(p.node));
  }
  return out;
}

}  // namespace

core::QueryPlan format_query_plan(std::vector<PlanRow> rows) {
  core::QueryPlan plan;
  std::string raw;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::size_t depth = 0;
    std::int64_t current = rows[i].parent;
    std::unordered_set<std::int64_t> seen;
    while (current != 0) {
      // Counted before the lookup, so a row whose parent does not exist is still indented by one
      // level.
      ++depth;
      if (!seen.insert(current).second) break;  // a cycle: stop at the first repeat
      auto it = std::find_if(rows.begin(), rows.end(),
                             [&](const PlanRow& r) { return r.id == current; });
      if (it == rows.end()) break;
      current = it->parent;
    }
    if (i > 0) raw += '\n';
    raw.append(depth * 2, ' ');
    raw += rows[i].detail;
  }
  std::vector<Pending> pending;
  pending.reserve(rows.size());
  for (PlanRow& r : rows) pending.push_back({r.id, r.parent, make_node(r.detail)});
  // 0 is the parent of the top level, so a row whose own id is 0 is not expanded.
  std::unordered_set<std::int64_t> placed{0};
  std::vector<core::PlanNode> top = build_plan_children(pending, 0, placed);
  // A single top row is the root itself; none or several go under a made-up root.
  if (top.size() == 1) {
    plan.plan = std::move(top.front());
  } else {
    core::PlanNode root;
    root.label = "QUERY PLAN";
    root.children = std::move(top);
    plan.plan = std::move(root);
  }
  plan.raw = std::move(raw);
  plan.analyzed = false;
  return plan;
}

}  // namespace zv::engines::sqlite
