#include "core/explain.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/dialect/text_util.h"
#include "core/document.h"
#include "core/json/members.h"

namespace zv::core {

// --- JSON form ------------------------------------------------------------------

using json::write_optional_number;
using json::write_optional_string;

void write_plan_node(json::Writer& w, const PlanNode& node) {
  w.begin_object();
  w.member("label", node.label);
  write_optional_string(w, "detail", node.detail);
  write_optional_number(w, "cost", node.cost);
  write_optional_number(w, "rows", node.rows);
  write_optional_number(w, "actual_ms", node.actual_ms);
  write_optional_number(w, "actual_rows", node.actual_rows);
  write_optional_number(w, "loops", node.loops);
  w.key("props").begin_array();
  for (const auto& [name, value] : node.props) {
    w.begin_array().string(name).string(value).end_array();
  }
  w.end_array();
  w.key("children").begin_array();
  for (const PlanNode& child : node.children) write_plan_node(w, child);
  w.end_array();
  w.end_object();
}

void write_query_plan(json::Writer& w, const QueryPlan& plan) {
  w.begin_object();
  w.key("plan");
  if (plan.plan) {
    write_plan_node(w, *plan.plan);
  } else {
    w.null();
  }
  w.member("raw", plan.raw);
  w.member("analyzed", plan.analyzed);
  write_optional_number(w, "planning_ms", plan.planning_ms);
  write_optional_number(w, "execution_ms", plan.execution_ms);
  w.end_object();
}

std::string to_json(const QueryPlan& plan) {
  std::string out;
  json::Writer w(out);
  write_query_plan(w, plan);
  return out;
}

// --- EXPLAIN texts --------------------------------------------------------------

std::string explain_statement(ExplainFlavor flavor, std::string_view statement, bool analyze) {
  std::string_view s = trim_ascii(statement);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  std::string_view prefix;
  switch (flavor) {
    case ExplainFlavor::postgres:
      prefix = analyze ? "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) "
                       : "EXPLAIN (FORMAT JSON, VERBOSE) ";
      break;
    case ExplainFlavor::cockroachdb:
      prefix = analyze ? "EXPLAIN ANALYZE (VERBOSE) " : "EXPLAIN (VERBOSE) ";
      break;
    case ExplainFlavor::redshift:
      prefix = "EXPLAIN ";
      break;
    case ExplainFlavor::mysql:
      prefix = analyze ? "EXPLAIN ANALYZE " : "EXPLAIN FORMAT=JSON ";
      break;
    case ExplainFlavor::mariadb:
      prefix = analyze ? "ANALYZE FORMAT=JSON " : "EXPLAIN FORMAT=JSON ";
      break;
    case ExplainFlavor::singlestore:
      prefix = analyze ? "PROFILE " : "EXPLAIN JSON ";
      break;
  }
  return std::string(prefix) + std::string(s);
}

std::optional<ExplainFlavor> explain_flavor_for(SqlFlavor flavor, std::string_view version) {
  if (flavor == SqlFlavor::postgres) {
    if (version.starts_with("CockroachDB")) return ExplainFlavor::cockroachdb;
    if (version.starts_with("Amazon Redshift")) return ExplainFlavor::redshift;
    return ExplainFlavor::postgres;
  }
  if (flavor == SqlFlavor::mysql) {
    // MariaDB servers report "10.11.6-MariaDB-..." (or "5.5.5-10.11.6-MariaDB").
    if (version.starts_with("MariaDB") || version.find("-MariaDB") != std::string_view::npos) {
      return ExplainFlavor::mariadb;
    }
    if (version.starts_with("SingleStore")) return ExplainFlavor::singlestore;
    return ExplainFlavor::mysql;
  }
  return std::nullopt;
}

// --- Numbers in text ------------------------------------------------------------

namespace {

// The standard reading of a floating-point number; the whole text must be used.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> json_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_double();
}

// A JSON number, or a string that reads as a decimal number.
std::optional<double> json_number_or_text(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->as_double();
  if (v->is_string()) return parse_decimal(v->as_string());
  return std::nullopt;
}

const json::Value* find_key(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

const json::Value* find_string(const json::Value& v, std::string_view key) {
  const json::Value* found = find_key(v, key);
  return found != nullptr && found->is_string() ? found : nullptr;
}

}  // namespace

std::optional<double> parse_duration_ms(std::string_view text) {
  text = trim_ascii(text);
  std::size_t n = 0;
  while (n < text.size() &&
         (is_ascii_digit(static_cast<unsigned char>(text[n])) || text[n] == '.')) {
    ++n;
  }
  const std::optional<double> number = parse_decimal(text.substr(0, n));
  if (!number) return std::nullopt;
  const std::string_view unit = trim_ascii(text.substr(n));
  if (unit == "ms") return *number;
  if (unit == "s") return *number * 1000;
  if (unit == "m") return *number * 60000;
  if (unit == "us" || unit == "\xC2\xB5s") return *number / 1000;
  if (unit == "ns") return *number / 1000000;
  return std::nullopt;
}

std::optional<double> parse_plan_number(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ',') continue;
    if (!is_ascii_digit(static_cast<unsigned char>(c)) && c != '.') break;
    digits += c;
  }
  return parse_decimal(digits);
}

// --- PostgreSQL-style JSON --------------------------------------------------------

std::optional<std::pair<std::string, std::string>> next_extra_plan_key(
    const std::vector<json::Member>& members, std::size_t& pos) {
  static constexpr std::array<std::string_view, 17> kStructural = {"Plans",
                                                                   "Alias",
                                                                   "Schema",
                                                                   "Node Type",
                                                                   "Plan Rows",
                                                                   "Total Cost",
                                                                   "Plan Width",
                                                                   "Index Name",
                                                                   "Actual Rows",
                                                                   "Startup Cost",
                                                                   "Actual Loops",
                                                                   "Relation Name",
                                                                   "Async Capable",
                                                                   "Parallel Aware",
                                                                   "Actual Total Time",
                                                                   "Actual Startup Time",
                                                                   "Parent Relationship"};
  while (pos < members.size()) {
    const json::Member& m = members[pos++];
    bool structural = false;
    for (std::string_view k : kStructural) structural = structural || k == m.key;
    if (!structural) return std::pair{m.key, json_value_text(m.value)};
  }
  return std::nullopt;
}

PlanNode convert_json_plan_node(const json::Value& value) {
  PlanNode node;
  node.label = "Node";
  if (!value.is_object()) return node;
  if (const json::Value* t = find_string(value, "Node Type")) node.label = t->as_string();

  if (const json::Value* rel = find_string(value, "Relation Name")) {
    std::string detail = rel->as_string();
    if (const json::Value* schema = find_string(value, "Schema")) {
      detail = schema->as_string() + "." + detail;
    }
    if (const json::Value* index = find_string(value, "Index Name")) {
      detail += " using " + index->as_string();
    }
    node.detail = std::move(detail);
  } else if (const json::Value* index = find_string(value, "Index Name")) {
    node.detail = "using " + index->as_string();
  } else {
    for (std::string_view key : {"CTE Name", "Subplan Name", "Function Name"}) {
      if (const json::Value* v = find_string(value, key)) {
        node.detail = v->as_string();
        break;
      }
    }
  }

  node.cost = json_number(value.find("Total Cost"));
  node.rows = json_number(value.find("Plan Rows"));
  node.actual_ms = json_number(value.find("Actual Total Time"));
  node.actual_rows = json_number(value.find("Actual Rows"));
  node.loops = json_number(value.find("Actual Loops"));

  std::size_t pos = 0;
  while (auto prop = next_extra_plan_key(value.members(), pos)) {
    node.props.push_back(std::move(*prop));
  }
  if (const json::Value* plans = value.find("Plans"); plans != nullptr && plans->is_array()) {
    for (const json::Value& child : plans->items()) {
      node.children.push_back(convert_json_plan_node(child));
    }
  }
  return node;
}

// --- MySQL-style JSON -------------------------------------------------------------

PlanNode normalise_mysql_plan(std::string label, const json::Value& value) {
  PlanNode node;
  node.label = std::move(label);
  if (!value.is_object()) {
    node.props.emplace_back("value", json_value_text(value));
    return node;
  }
  if (const json::Value* t = find_string(value, "table_name")) node.detail = t->as_string();

  if (const json::Value* info = value.find("cost_info"); info != nullptr && info->is_object()) {
    const json::Value* c = info->find("query_cost");
    if (c == nullptr) c = info->find("prefix_cost");
    node.cost = json_number_or_text(c);
  }
  if (!node.cost) node.cost = json_number_or_text(value.find("cost"));
  if (const json::Value* r = value.find("rows_produced_per_join")) {
    node.rows = json_number_or_text(r);
  } else {
    node.rows = json_number_or_text(value.find("rows"));
  }
  node.actual_ms = json_number_or_text(value.find("r_total_time_ms"));
  node.actual_rows = json_number_or_text(value.find("r_rows"));
  node.loops = json_number_or_text(value.find("r_loops"));

  for (const json::Member& m : value.members()) {
    const json::Value& v = m.value;
    if (v.is_array() && !v.items().empty()) {
      bool all_objects = true;
      for (const json::Value& e : v.items()) all_objects = all_objects && e.is_object();
      if (all_objects) {
        for (std::size_t i = 0; i < v.items().size(); ++i) {
          const json::Value& e = v.items()[i];
          if (e.members().size() == 1) {
            node.children.push_back(normalise_mysql_plan(e.members()[0].key, e.members()[0].value));
          } else {
            node.children.push_back(normalise_mysql_plan(fmt::format("{}[{}]", m.key, i), e));
          }
        }
        continue;
      }
    }
    if (v.is_object() && m.key == "cost_info") {
      for (const json::Member& c : v.members()) {
        node.props.emplace_back("cost." + c.key, json_value_text(c.value));
      }
    } else if (v.is_object()) {
      node.children.push_back(normalise_mysql_plan(m.key, v));
    } else if (m.key != "table_name") {
      node.props.emplace_back(m.key, json_value_text(v));
    }
  }
  return node;
}

// --- Text plans -------------------------------------------------------------------

namespace {

struct Frame {
  std::size_t depth;
  PlanNode node;
};

// Pops every frame at least as deep as `depth`, each into its parent below it
// or, with nothing below, into the roots.
void pop_to(std::vector<Frame>& stack, std::vector<PlanNode>& roots, std::size_t depth) {
  while (!stack.empty() && stack.back().depth >= depth) {
    PlanNode node = std::move(stack.back().node);
    stack.pop_back();
    if (stack.empty()) {
      roots.push_back(std::move(node));
    } else {
      stack.back().node.children.push_back(std::move(node));
    }
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

bool is_tree_lead(char32_t c) {
  return c == ' ' || c == 0x2500 || c == 0x2502 || c == 0x250C || c == 0x2510 || c == 0x2514 ||
         c == 0x251C;
}

QueryPlan parse_tree_text(std::string text, bool analyzed) {
  QueryPlan plan;
  plan.analyzed = analyzed;
  std::vector<Frame> stack;
  std::vector<PlanNode> roots;
  std::vector<std::pair<std::string, std::string>> plan_props;

  for (std::string_view line : split_lines(text)) {
    std::size_t pos = 0, depth = 0;
    while (pos < line.size()) {
      std::size_t next = pos;
      if (!is_tree_lead(next_char(line, next))) break;
      pos = next;
      ++depth;
    }
    std::string_view rest = line.substr(pos);
    if (rest.empty()) continue;
    static constexpr std::string_view kBullet = "\xE2\x80\xA2";
    if (rest.starts_with(kBullet)) {
      pop_to(stack, roots, depth);
      PlanNode node;
      node.label = std::string(trim_ascii(rest.substr(kBullet.size())));
      stack.push_back({depth, std::move(node)});
      continue;
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(trim_ascii(rest.substr(0, colon)));
    const std::string value(trim_ascii(rest.substr(colon + 1)));
    if (stack.empty()) {
      if (name == "planning time") {
        plan.planning_ms = parse_duration_ms(value);
      } else if (name == "execution time") {
        plan.execution_ms = parse_duration_ms(value);
      } else {
        plan_props.emplace_back(name, value);
      }
      continue;
    }
    PlanNode& top = stack.back().node;
    if ((name == "table" || name == "index") && !top.detail) {
      top.detail = value;
    } else if (name == "execution time") {
      top.actual_ms = parse_duration_ms(value);
    } else if (name == "actual row count") {
      top.actual_rows = parse_plan_number(value);
    } else if (name == "estimated row count") {
      top.rows = parse_plan_number(value);
    } else {
      top.props.emplace_back(name, value);
    }
  }
  pop_to(stack, roots, 0);
  if (roots.size() == 1 && plan_props.empty()) {
    plan.plan = std::move(roots.front());
  } else if (!roots.empty()) {
    PlanNode top;
    top.label = "plan";
    top.props = std::move(plan_props);
    top.children = std::move(roots);
    plan.plan = std::move(top);
  }
  plan.raw = std::move(text);
  return plan;
}

QueryPlan parse_indented_text(std::string text, bool analyzed) {
  QueryPlan plan;
  plan.analyzed = analyzed;
  std::vector<Frame> stack;
  std::vector<PlanNode> roots;
  std::vector<std::string> notes;

  for (std::string_view line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    const std::string_view trimmed = line.substr(indent);
    if (trim_ascii(trimmed).empty()) continue;

    if (trimmed.starts_with("-----")) {
      std::string_view note = trimmed;
      while (!note.empty() &&
             (note.front() == '-' || note.front() == ' ' || note.front() == '\t')) {
        note.remove_prefix(1);
      }
      while (!note.empty() && (note.back() == '-' || note.back() == ' ' || note.back() == '\t')) {
        note.remove_suffix(1);
      }
      notes.emplace_back(note);
      continue;
    }
    if (trimmed.starts_with("->")) {
      pop_to(stack, roots, indent);
      stack.push_back({indent, parse_text_plan_node(trimmed.substr(2))});
      continue;
    }
    if (const std::size_t sep = trimmed.find(": "); sep != std::string_view::npos) {
      const std::string_view name = trim_ascii(trimmed.substr(0, sep));
      const std::string_view value = trim_ascii(trimmed.substr(sep + 2));
      if (name == "Planning Time" || name == "Planning time") {
        plan.planning_ms = parse_plan_number(value);
        continue;
      }
      if (name == "Execution Time" || name == "Execution time") {
        plan.execution_ms = parse_plan_number(value);
        continue;
      }
      if (!stack.empty()) {
        stack.back().node.props.emplace_back(name, value);
        continue;
      }
    } else if (!stack.empty() && trimmed.find("(cost=") == std::string_view::npos) {
      stack.back().node.props.emplace_back("note", trim_ascii(trimmed));
      continue;
    }
    // A node line without an arrow starts a tree of its own (a second
    // top-level node becomes a second root, not a note of the first).
    if (trimmed.find("(cost=") != std::string_view::npos) {
      pop_to(stack, roots, indent);
      stack.push_back({indent, parse_text_plan_node(trim_ascii(trimmed))});
    } else {
      notes.emplace_back(trim_ascii(trimmed));
    }
  }
  pop_to(stack, roots, 0);
  if (roots.size() == 1) {
    plan.plan = std::move(roots.front());
  } else if (!roots.empty()) {
    PlanNode top;
    top.label = "plan";
    top.children = std::move(roots);
    plan.plan = std::move(top);
  }
  if (plan.plan) {
    for (std::string& note : notes) {
      if (!note.empty()) plan.plan->props.emplace_back("note", std::move(note));
    }
  }
  plan.raw = std::move(text);
  return plan;
}

std::string_view after_last_dots(std::string_view v) {
  const std::size_t dots = v.rfind("..");
  return dots == std::string_view::npos ? v : v.substr(dots + 2);
}

}  // namespace

PlanNode parse_text_plan_node(std::string_view line) {
  PlanNode node;
  std::string_view head = line;
  std::string_view figures;
  if (const std::size_t cut = line.find("  ("); cut != std::string_view::npos) {
    head = line.substr(0, cut);
    figures = line.substr(cut + 2);
  }
  head = trim_ascii(head);
  std::size_t split = head.find(" on ");
  std::size_t split_len = 4;
  if (split == std::string_view::npos) {
    split = head.find(" using ");
    split_len = 7;
  }
  if (split != std::string_view::npos) {
    node.label = std::string(trim_ascii(head.substr(0, split)));
    node.detail = std::string(trim_ascii(head.substr(split + split_len)));
  } else {
    node.label = std::string(head);
  }

  std::size_t pos = 0;
  while (pos <= figures.size()) {
    std::size_t open = figures.find('(', pos);
    if (open == std::string_view::npos) open = figures.size();
    std::string_view group = trim_ascii(figures.substr(pos, open - pos));
    pos = open + 1;
    while (!group.empty() && group.back() == ')') group.remove_suffix(1);
    const bool measured = group.starts_with("actual");
    std::size_t w = 0;
    while (w < group.size()) {
      while (w < group.size() && (group[w] == ' ' || group[w] == '\t')) ++w;
      std::size_t end = w;
      while (end < group.size() && group[end] != ' ' && group[end] != '\t') ++end;
      const std::string_view word = group.substr(w, end - w);
      w = end;
      const std::size_t eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = word.substr(0, eq);
      const std::string_view value = word.substr(eq + 1);
      if (name == "cost") {
        node.cost = parse_decimal(after_last_dots(value));
      } else if (name == "rows") {
        (measured ? node.actual_rows : node.rows) = parse_decimal(value);
      } else if (name == "time" && measured) {
        node.actual_ms = parse_decimal(after_last_dots(value));
      } else if (name == "loops") {
        node.loops = parse_decimal(value);
      }
    }
  }
  return node;
}

// --- parse_plan ---------------------------------------------------------------------

Result<QueryPlan> parse_plan(ExplainFlavor flavor, std::string output, bool analyzed) {
  if (flavor == ExplainFlavor::mysql && analyzed) {
    QueryPlan plan;
    plan.raw = std::move(output);
    plan.analyzed = true;
    return plan;
  }
  if (flavor == ExplainFlavor::cockroachdb) return parse_tree_text(std::move(output), analyzed);
  if (flavor == ExplainFlavor::redshift) return parse_indented_text(std::move(output), analyzed);

  auto doc = json::parse(output);
  if (!doc) return Error::internal(fmt::format("unreadable plan: {}", doc.error().text(output)));
  QueryPlan plan;
  plan.analyzed = analyzed;
  if (flavor == ExplainFlavor::postgres) {
    if (!doc->is_array() || doc->items().empty()) return Error::internal("empty plan");
    const json::Value& first = doc->items().front();
    const json::Value* root = find_key(first, "Plan");
    if (root == nullptr) return Error::internal("plan without a root node");
    plan.plan = convert_json_plan_node(*root);
    plan.planning_ms = json_number(find_key(first, "Planning Time"));
    plan.execution_ms = json_number(find_key(first, "Execution Time"));
  } else {
    plan.plan = normalise_mysql_plan("query", *doc);
  }
  plan.raw = json::to_string(*doc, true);
  return plan;
}

// --- The default explain operation ------------------------------------------------

namespace {

// One text of the output: each row's cell texts joined by a tab, rows by a
// line feed; nulls are left out.
std::string output_text(const QueryResult& result) {
  std::string out;
  const std::size_t rows = std::min<std::size_t>(result.rows.size(), kExplainRowLimit);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    bool first = true;
    for (const Cell& cell : result.rows[r]) {
      std::optional<std::string> text = cell.to_text();
      if (!text) continue;
      if (!first) out += '\t';
      out += *text;
      first = false;
    }
  }
  return out;
}

// The words that keep an analysing explain from leaving anything behind.
struct Guard {
  std::vector<std::string> open;
  std::vector<std::string> close;
};

Guard analyse_guard(ExplainFlavor flavor, bool analyze, std::uint32_t timeout_secs,
                    bool in_transaction) {
  const bool pg = flavor == ExplainFlavor::postgres || flavor == ExplainFlavor::cockroachdb;
  Guard g;
  if (!analyze) {
    // Planning alone changes nothing; inside the user's transaction a failing
    // EXPLAIN would still abort it on servers that abort on any error.
    if (in_transaction && pg) {
      g.open.emplace_back("SAVEPOINT zv_explain");
      g.close = {"ROLLBACK TO SAVEPOINT zv_explain", "RELEASE SAVEPOINT zv_explain"};
    }
    return g;
  }
  if (in_transaction) {
    g.open.emplace_back("SAVEPOINT zv_explain");
    // Rolling back to the savepoint restores the transaction's own mode.
    if (pg) g.open.emplace_back("SET TRANSACTION READ ONLY");
    g.close = {"ROLLBACK TO SAVEPOINT zv_explain", "RELEASE SAVEPOINT zv_explain"};
  } else {
    if (pg) {
      g.open.emplace_back("BEGIN READ ONLY");
    } else if (flavor == ExplainFlavor::singlestore) {
      g.open.emplace_back("BEGIN");
    } else {
      g.open.emplace_back("START TRANSACTION READ ONLY");
    }
    g.close = {"ROLLBACK"};
  }
  // The runner may take no time-out: the server applies it, and the rollback
  // undoes the setting.
  if (flavor == ExplainFlavor::postgres && timeout_secs > 0) {
    g.open.push_back(fmt::format("SET LOCAL statement_timeout = {}",
                                 static_cast<std::uint64_t>(clamp_timeout(timeout_secs)) * 1000));
  }
  return g;
}

// Characters (UTF-8 lead bytes) of `text`.
std::uint32_t char_count(std::string_view text) {
  std::uint32_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The server counts positions in the text it was sent; the user counts them in
// the statement they wrote. `sent` ends with the trimmed statement.
void move_position_to_statement(Error& e, std::string_view sent, std::string_view statement) {
  if (!e.position) return;
  std::string_view s = trim_ascii(statement);
  const std::string_view lead =
      statement.substr(0, static_cast<std::size_t>(s.data() - statement.data()));
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  const std::uint32_t prefix_chars =
      sent.size() >= s.size() ? char_count(sent.substr(0, sent.size() - s.size())) : 0;
  if (sent.size() < s.size() || *e.position <= prefix_chars) {
    e.position.reset();
    return;
  }
  e.position = *e.position - prefix_chars + char_count(lead);
}

std::string with_server_timeout(ExplainFlavor flavor, std::string sql, std::uint32_t timeout_secs) {
  if (flavor == ExplainFlavor::mariadb && timeout_secs > 0) {
    return fmt::format("SET STATEMENT max_statement_time={} FOR {}", clamp_timeout(timeout_secs),
                       sql);
  }
  return sql;
}

}  // namespace

Result<QueryPlan> default_explain(Session& session, std::string_view statement,
                                  const std::vector<std::optional<std::string>>& params,
                                  bool analyze, std::uint32_t timeout_secs, bool in_transaction) {
  // Whole cells: a JSON plan cut at the page limit could not be read.
  const CellLimits whole{std::nullopt, std::nullopt};
  const std::string database = session.info().database;
  return default_explain(session, statement, params, analyze, timeout_secs, in_transaction,
                         [&](std::string_view sql, const Params& values) {
                           return session.query(database, sql, values, whole);
                         });
}

Result<QueryPlan> default_explain(Session& session, std::string_view statement,
                                  const std::vector<std::optional<std::string>>& params,
                                  bool analyze, std::uint32_t timeout_secs, bool in_transaction,
                                  const ExplainRunner& run) {
  const ServerInfo& info = session.info();
  const std::optional<ExplainFlavor> flavor =
      explain_flavor_for(session.dialect().flavor(), info.version);
  if (!flavor) return Error::unsupported("Query plans are not available for this engine.");
  if (analyze && *flavor == ExplainFlavor::redshift) {
    return Error::unsupported(fmt::format(
        "{} cannot run a statement to measure its plan (no EXPLAIN ANALYZE); Explain shows the "
        "estimated plan.",
        display_name(info.engine)));
  }
  // An analysing explain runs the statement: a read-only connection refuses it
  // for a writing statement as `execute` would.
  if (analyze && info.read_only && text_writes(session.dialect().flavor(), statement)) {
    return Error::read_only();
  }

  auto explain = [&]() -> Result<QueryResult> {
    const std::string sql =
        with_server_timeout(*flavor, explain_statement(*flavor, statement, analyze), timeout_secs);
    auto first = run(sql, params);
    if (!first) {
      Error e = std::move(first).error();
      move_position_to_statement(e, sql, statement);
      return e;
    }
    if (*flavor == ExplainFlavor::singlestore && analyze) return run("SHOW PROFILE JSON", {});
    return first;
  };

  const Guard guard = analyse_guard(*flavor, analyze, timeout_secs, in_transaction);
  Result<QueryResult> result = Error::internal("no plan");
  Status opened = ok();
  std::size_t opened_count = 0;
  for (const std::string& sql : guard.open) {
    auto r = run(sql, {});
    if (!r) {
      opened = Error(std::move(r).error());
      break;
    }
    ++opened_count;
  }
  if (opened) {
    result = explain();
  } else {
    result = Error(std::move(opened).error());
  }
  // Always undo, even after a failure: the statement may have written before
  // it failed, and a failed statement leaves the transaction aborted.
  if (opened_count > 0) {
    for (const std::string& sql : guard.close) {
      auto r = run(sql, {});
      if (!r && result) result = Error(std::move(r).error());
    }
  }
  if (!result) return Error(std::move(result).error());
  return parse_plan(*flavor, output_text(*result), analyze);
}

}  // namespace zv::core
