/*
 * Finds the showplan document among texts the server returned and turns its XML into a tree of
 * PlanNode values. plan_from_texts picks the text, and parse_showplan drives a forward-reading
 * libxml2 reader over it, handing start and end tags to ShowplanReader. That class keeps stacks of
 * open elements and operators, so an attribute or child lands on the innermost open operator.
 * Closed operators move to their parent or to the current statement, and finish, called once after
 * the last tag, chooses the root of the plan.
 */
#include "engines/sqlserver/explain.h"

#include <libxml/xmlreader.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace zv::engines::sqlserver {
namespace {

using core::PlanNode;

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// A decimal floating-point text: sign, digits, point, fraction, exponent.
std::optional<double> number(const std::optional<std::string>& text) {
  // std::from_chars rejects a leading plus, so it is skipped first. The whole text must be
  // consumed: "1.5E+07" gives 15000000, while "abc" or a number with trailing characters gives
  // null rather than a partial value.
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v, std::chars_format::general);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

// Takes the first match when a name occurs twice. Null means the attribute is absent.
std::optional<std::string> attribute(const XmlAttributes& a, std::string_view name) {
  for (const auto& [k, v] : a)
    if (k == name) return v;
  return std::nullopt;
}

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Drops a namespace prefix, so a prefixed "p:RelOp" is handled like "RelOp".
std::string local_name(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

class ShowplanReader {
 public:
  explicit ShowplanReader(bool analyze) { plan_.analyzed = analyze; }

  // Handles an element's attributes before the element itself is on elements_, so elements_.back()
  // is still its parent here. The ScalarOperator branch depends on that.
  void element(const std::string& name, const XmlAttributes& a) {
    if (name == "RelOp") {
      PlanNode n;
      const std::optional<std::string> physical = attribute(a, "PhysicalOp");
      n.label = physical.value_or("Operator");
      n.cost = number(attribute(a, "EstimatedTotalSubtreeCost"));
      n.rows = number(attribute(a, "EstimateRows"));
      // The logical operator is recorded when it adds something: "Hash Match" with "Inner Join"
      // keeps both, while two equal names store none. A missing PhysicalOp also counts as
      // different.
      if (auto logical = attribute(a, "LogicalOp"); logical && logical != physical)
        n.props.emplace_back("Logical Op", *logical);
      for (std::string_view p :
           {"EstimateIO", "EstimateCPU", "Parallel", "EstimatedExecutionMode", "AvgRowSize"})
        if (auto v = attribute(a, p)) n.props.emplace_back(std::string(p), *v);
      nodes_.push_back(std::move(n));
    } else if (name == "Object") {
      // The first Object that yields a detail names the operator; later ones under the same
      // operator are ignored. Schema "[dbo]", table "[Orders]" and index "[PK_Orders]" become
      // "dbo.Orders using PK_Orders".
      if (nodes_.empty() || nodes_.back().detail) return;
      const auto schema = trimmed_attribute(a, "Schema");
      const auto table = trimmed_attribute(a, "Table");
      const auto index = trimmed_attribute(a, "Index");
      std::string object = schema.value_or("");
      if (table) object += (object.empty() ? "" : ".") + *table;
      std::string detail;
      if (!object.empty() && index)
        detail = fmt::format("{} using {}", object, *index);
      else if (index)
        detail = *index;
      else
        detail = object;
      if (!detail.empty()) nodes_.back().detail = std::move(detail);
    } else if (name == "StmtSimple") {
      PlanNode s;
      s.label = attribute(a, "StatementType").value_or("statement");
      if (auto text = attribute(a, "StatementText")) s.detail = trim(*text);
      s.cost = number(attribute(a, "StatementSubTreeCost"));
      s.rows = number(attribute(a, "StatementEstRows"));
      statements_.push_back(std::move(s));
    } else if (name == "ScalarOperator") {
      // A predicate's text sits on the ScalarOperator directly beneath it. Requiring a parent
      // whose name ends in "Predicate" keeps that outermost expression and skips the nested ones,
      // whose parent is something like Compare.
      if (elements_.empty() || nodes_.empty()) return;
      const std::string& parent = elements_.back();
      constexpr std::string_view kPredicate = "Predicate";
      if (parent.size() < kPredicate.size() || !parent.ends_with(kPredicate)) return;
      if (auto text = attribute(a, "ScalarString")) nodes_.back().props.emplace_back(parent, *text);
    } else if (name == "QueryTimeStats") {
      plan_.execution_ms = number(attribute(a, "ElapsedTime"));
    } else if (name == "RunTimeCountersPerThread") {
      // One such element arrives per thread. Rows and executions add up, but threads overlap in
      // time, so elapsed time takes the largest value: 4 and 6 rows in 7 and 9 ms give 10 rows and
      // 9 ms. Counters absent from the XML stay null instead of turning into 0.
      if (nodes_.empty()) return;
      PlanNode& n = nodes_.back();
      if (auto rows = number(attribute(a, "ActualRows")))
        n.actual_rows = n.actual_rows.value_or(0) + *rows;
      if (auto runs = number(attribute(a, "ActualExecutions")))
        n.loops = n.loops.value_or(0) + *runs;
      if (auto ms = number(attribute(a, "ActualElapsedms"));
          ms && (!n.actual_ms || *n.actual_ms < *ms))
        n.actual_ms = ms;
    }
  }

  // element must run before the push, or each element would see itself as its own parent.
  void start(std::string name, const XmlAttributes& a) {
    element(name, a);
    elements_.push_back(std::move(name));
  }

  void end() {
    if (elements_.empty()) return;
    const std::string name = std::move(elements_.back());
    elements_.pop_back();
    if (name == "RelOp" && !nodes_.empty()) {
      // The node is moved out before pop_back destroys its slot. Children are thus attached in the
      // order they close, after their own subtrees are complete.
      PlanNode done = std::move(nodes_.back());
      nodes_.pop_back();
      if (nodes_.empty())
        roots_.push_back(std::move(done));
      else
        nodes_.back().children.push_back(std::move(done));
    } else if (name == "StmtSimple" && !statements_.empty()) {
      // Taking roots_ also empties it, so the next statement starts without this one's operators.
      statements_.back().children = std::exchange(roots_, {});
    }
  }

  // Consumes the reader: the members are moved into the result. Two or more statements go under a
  // "batch" node. One statement with a single operator gives way to that operator, which carries
  // the statement text as its first property. Any other lone statement is itself the root.
  core::QueryPlan finish(std::string raw) && {
    plan_.raw = std::move(raw);
    if (statements_.size() >= 2) {
      PlanNode batch;
      batch.label = "batch";
      batch.children = std::move(statements_);
      plan_.plan = std::move(batch);
    } else if (statements_.empty()) {
      if (!roots_.empty()) plan_.plan = std::move(roots_.back());
    } else if (statements_[0].children.size() == 1) {
      PlanNode root = std::move(statements_[0].children[0]);
      root.props.insert(root.props.begin(), {"Statement", statements_[0].detail.value_or("")});
      plan_.plan = std::move(root);
    } else {
      plan_.plan = std::move(statements_[0]);
    }
    return std::move(plan_);
  }

 private:
  core::QueryPlan plan_;
  std::vector<std::string> elements_;
  // Open operators, outermost first; the last one receives objects, predicates and counters.
  std::vector<PlanNode> nodes_;
  // Finished top-level operators waiting for their statement to close.
  std::vector<PlanNode> roots_;
  std::vector<PlanNode> statements_;
};

// Later errors are often consequences of the first, so the first message is kept. trim removes the
// line break that libxml2 puts at the end of its messages.
void keep_first_error(void* arg, const xmlError* error) {
  auto* out = static_cast<std::string*>(arg);
  // Warnings (a relative namespace name, say) do not make the plan unreadable.
  if (!out->empty() || !error || !error->message || error->level < XML_ERR_ERROR) return;
  *out = trim(error->message);
}

}  // namespace

std::optional<std::string> trimmed_attribute(const XmlAttributes& attributes,
                                             std::string_view name) {
  std::optional<std::string> v = attribute(attributes, name);
  // Null is returned only for an absent attribute; one that is present gives a string even if
  // trimming leaves nothing.
  if (!v) return v;
  std::string_view s = *v;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

core::Result<core::QueryPlan> parse_showplan(std::string_view xml, bool analyze) {
  // No DTD, no external entities, no network: only the predefined entities
  // and character references are decoded.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The text arrives as UTF-8 whatever its declaration says (a saved plan
  // declares utf-16): the declared encoding is overridden.
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", kOptions));
  if (!reader) return core::Error::internal("unreadable plan: the XML reader could not start");
  std::string error;
  xmlTextReaderSetStructuredErrorHandler(
      reader.get(), [](void* arg, xmlErrorPtr e) { keep_first_error(arg, e); }, &error);
  ShowplanReader plan(analyze);
  for (;;) {
    // Returns 1 for a node, 0 at the end of the document and a negative value on failure.
    const int r = xmlTextReaderRead(reader.get());
    if (r == 0) break;
    if (r < 0) {
      if (error.empty()) error = "malformed XML";
      return core::Error::internal(fmt::format("unreadable plan: {}", error));
    }
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      // Name and emptiness are read while the reader stands on the element. Moving to an attribute
      // changes the current node, and both calls would then answer for the attribute.
      const std::string name = local_name(chars(xmlTextReaderConstName(reader.get())));
      const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
      XmlAttributes attributes;
      while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
        const xmlChar* k = xmlTextReaderConstName(reader.get());
        const xmlChar* v = xmlTextReaderConstValue(reader.get());
        if (!k) continue;
        attributes.emplace_back(chars(k), v ? chars(v) : "");
      }
      (void)xmlTextReaderMoveToElement(reader.get());
      // libxml2 reports no end tag for a self-closing element, so start would leave it on the
      // stack and shift every later parent.
      if (empty)
        plan.element(name, attributes);
      else
        plan.start(name, attributes);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      plan.end();
    }
  }
  // An error may have been reported even though reading got to the end; the plan is refused then
  // too.
  if (!error.empty()) return core::Error::internal(fmt::format("unreadable plan: {}", error));
  return std::move(plan).finish(std::string(xml));
}

core::Result<core::QueryPlan> plan_from_texts(const std::vector<std::string>& texts, bool analyze) {
  // Searches the whole text, since an XML declaration may come before the marker.
  auto holds = [](const std::string& t) { return t.find(kPlanMarker) != std::string::npos; };
  // An actual plan follows the statement's own rows, which may hold showplan
  // documents themselves (a read of sys.dm_exec_query_plan): the last one is
  // the statement's. An estimate runs nothing, so only plans come back.
  if (analyze) {
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
      if (holds(*it)) return parse_showplan(*it, analyze);
  } else {
    for (const std::string& t : texts)
      if (holds(t)) return parse_showplan(t, analyze);
  }
  return core::Error::internal("the server returned no plan");
}

}  // namespace zv::engines::sqlserver
