#include "testing/fake_elasticsearch/model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace zv::testing::fake_elasticsearch {
namespace {

ApiError parsing(std::string reason) { return {400, "parsing_exception", std::move(reason), {}}; }

bool glob(std::string_view pattern, std::string_view text) {
  // '*' only; linear enough for the short names it sees.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Every value at a dotted path; arrays are looked through.
void values_at(const json::Value& v, std::string_view path, std::vector<const json::Value*>& out) {
  if (v.is_array()) {
    for (const json::Value& e : v.items()) values_at(e, path, out);
    return;
  }
  if (path.empty()) {
    out.push_back(&v);
    return;
  }
  if (!v.is_object()) return;
  if (const json::Value* whole = v.find(path)) {
    values_at(*whole, {}, out);
    return;
  }
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return;
  if (const json::Value* head = v.find(path.substr(0, dot)))
    values_at(*head, path.substr(dot + 1), out);
}

std::vector<const json::Value*> field_values(const Doc& doc, std::string_view field) {
  std::vector<const json::Value*> out;
  if (field.ends_with(".keyword")) field.remove_suffix(8);
  values_at(doc.searched(), field, out);
  std::vector<const json::Value*> flat;
  for (const json::Value* v : out) {
    if (v->is_array()) {
      for (const json::Value& e : v->items()) flat.push_back(&e);
    } else {
      flat.push_back(v);
    }
  }
  return flat;
}

std::optional<double> as_number(const json::Value& v) {
  if (v.is_number()) return v.as_double();
  if (v.is_string()) {
    const std::string& s = v.as_string();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

bool scalar_equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() || b.is_number()) {
    const auto x = as_number(a), y = as_number(b);
    return x && y && *x == *y;
  }
  if (a.is_bool() || b.is_bool()) {
    const auto truth = [](const json::Value& v) -> std::optional<bool> {
      if (v.is_bool()) return v.as_bool();
      if (v.is_string() && v.as_string() == "true") return true;
      if (v.is_string() && v.as_string() == "false") return false;
      return std::nullopt;
    };
    const auto x = truth(a), y = truth(b);
    return x && y && *x == *y;
  }
  return a.is_string() && b.is_string() && a.as_string() == b.as_string();
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) {
      cur.push_back(static_cast<char>(std::tolower(u)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string scalar_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::to_string(v);
}

// `wanted` is tokens(scalar_text(query)), read once per query rather than per document.
bool match_text(const Doc& doc, std::string_view field, const json::Value& query,
                const std::vector<std::string>& wanted, bool all) {
  std::vector<const json::Value*> values;
  if (field == "*") {
    std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
      if (v.is_object()) {
        for (const json::Member& m : v.members()) walk(m.value);
      } else if (v.is_array()) {
        for (const json::Value& e : v.items()) walk(e);
      } else {
        values.push_back(&v);
      }
    };
    walk(doc.searched());
  } else {
    values = field_values(doc, field);
  }
  if (wanted.empty()) return false;
  std::vector<std::string> have;
  for (const json::Value* v : values) {
    if (v->is_string()) {
      for (std::string& t : tokens(v->as_string())) have.push_back(std::move(t));
    } else if (!v->is_null() && scalar_equal(*v, query)) {
      return true;
    } else if (!v->is_null()) {
      for (std::string& t : tokens(scalar_text(*v))) have.push_back(std::move(t));
    }
  }
  std::size_t found = 0;
  for (const std::string& w : wanted) {
    if (std::find(have.begin(), have.end(), w) != have.end()) ++found;
  }
  return all ? found == wanted.size() : found > 0;
}

// The one member of a leaf query's object: the field and its argument.
std::optional<ApiError> field_arg(const json::Value& body, std::string_view query,
                                  const json::Member*& out) {
  if (!body.is_object() || body.members().size() != 1)
    return parsing("[" + std::string(query) +
                   "] query malformed, no start_object after query name");
  out = &body.members().front();
  return std::nullopt;
}

// The indices a search reads: their mappings decide how a term is read.
struct Scope {
  const std::vector<Index*>& indices;
};

// The mapping of a dotted field in one index, multi-fields ("name.keyword"
// under "fields") included, or null.
const json::Value* field_mapping(const Index& index, std::string_view field) {
  const json::Value* props = index.mappings.find("properties");
  const json::Value* node = nullptr;
  for (const std::string_view part : split(field, '.')) {
    const json::Value* next = props && props->is_object() ? props->find(part) : nullptr;
    if (!next && node) {
      const json::Value* fields = node->find("fields");
      next = fields && fields->is_object() ? fields->find(part) : nullptr;
    }
    node = next;
    if (!node) return nullptr;
    props = node->find("properties");
  }
  return node;
}

// The mapped "type" of a dotted field in the first index that maps it, or empty.
std::string mapped_type(const Scope& scope, std::string_view field) {
  for (const Index* index : scope.indices) {
    const json::Value* node = field_mapping(*index, field);
    if (const json::Value* type = node ? node->find("type") : nullptr; type && type->is_string())
      return type->as_string();
  }
  return {};
}

// A sort the shards refuse: a text field without field data, or a field no
// index maps when the sort gives no `unmapped_type`.
std::optional<ApiError> check_sort_field(const Scope& scope, SortSpec& spec) {
  if (spec.field == "_score" || spec.field == "_doc" || spec.field == "_id") return std::nullopt;
  const std::string index = scope.indices.empty() ? std::string() : scope.indices.front()->name;
  const json::Value* node = nullptr;
  for (const Index* i : scope.indices) {
    if ((node = field_mapping(*i, spec.field))) {
      // A multi-field is not in the document: its parent's values are.
      const std::size_t dot = spec.field.rfind('.');
      const json::Value* parent =
          dot == std::string::npos ? nullptr : field_mapping(*i, spec.field.substr(0, dot));
      if (parent) {
        const json::Value* fields = parent->find("fields");
        if (fields && fields->is_object() && fields->find(spec.field.substr(dot + 1)))
          spec.source = spec.field.substr(0, dot);
      }
      break;
    }
  }
  if (!node) {
    if (spec.unmapped) return std::nullopt;
    return ApiError{400, "query_shard_exception",
                    "No mapping found for [" + spec.field + "] in order to sort on", index, true};
  }
  const json::Value* type = node->find("type");
  const json::Value* fielddata = node->find("fielddata");
  const bool text = type && type->is_string() && type->as_string() == "text";
  if (text && !(fielddata && fielddata->is_bool() && fielddata->as_bool()))
    return ApiError{400, "illegal_argument_exception",
                    "Text fields are not optimised for operations that require per-document field "
                    "data like aggregations and sorting, so these operations are disabled by "
                    "default. Please use a keyword field instead. Alternatively, set "
                    "fielddata=true on [" +
                        spec.field +
                        "] in order to load field data by uninverting the inverted index. Note "
                        "that this can use significant memory.",
                    index, true};
  return std::nullopt;
}

// A numeric field reads its term as a number before matching, failing the
// shard's query the way the server does for text that is none or too large.
std::optional<ApiError> check_number(const Scope& scope, std::string_view field,
                                     const std::string& value) {
  if (field == "*" || field == "_id") return std::nullopt;
  const std::string type = mapped_type(scope, field);
  struct Range {
    std::string_view type, article_name;
    double low, high;
  };
  static constexpr Range kIntegers[] = {
      {"long", "a long", -9223372036854775808.0, 9223372036854775807.0},
      {"integer", "an integer", -2147483648.0, 2147483647.0},
      {"short", "a short", -32768.0, 32767.0},
      {"byte", "a byte", -128.0, 127.0},
  };
  const bool floating = type == "double" || type == "float" || type == "half_float";
  const Range* range = nullptr;
  for (const Range& r : kIntegers)
    if (r.type == type) range = &r;
  if (!floating && !range) return std::nullopt;
  const auto fail = [&](std::string reason) {
    return ApiError{400, "query_shard_exception", "failed to create query: " + std::move(reason),
                    scope.indices.empty() ? std::string() : scope.indices.front()->name, true};
  };
  char* end = nullptr;
  const double d = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size())
    return fail("For input string: \"" + value + "\"");
  if (range && !(d >= range->low && d <= range->high))
    return fail("Value [" + value + "] is out of range for " + std::string(range->article_name));
  return std::nullopt;
}

using Pred = std::function<bool(const Doc&)>;

std::optional<ApiError> compile(const json::Value& q, const Scope& scope, Pred& out);

std::optional<ApiError> compile_list(const json::Value* v, const Scope& scope,
                                     std::vector<Pred>& out) {
  if (!v) return std::nullopt;
  if (v->is_object()) {
    Pred p;
    if (auto e = compile(*v, scope, p)) return e;
    out.push_back(std::move(p));
    return std::nullopt;
  }
  if (!v->is_array()) return parsing("[bool] query malformed");
  for (const json::Value& item : v->items()) {
    Pred p;
    if (auto e = compile(item, scope, p)) return e;
    out.push_back(std::move(p));
  }
  return std::nullopt;
}

// query_string: field:value terms, quoted phrases, AND, OR, NOT, parentheses,
// read into the same predicates as the JSON queries.
class QueryStringParser {
 public:
  QueryStringParser(std::string_view text, std::string default_field, const Scope& scope)
      : text_(text), default_field_(std::move(default_field)), scope_(scope) {}

  std::optional<ApiError> parse(Pred& out) {
    if (auto e = parse_or(out)) return e;
    skip();
    if (at_ < text_.size())
      return ApiError{
          400, "query_shard_exception", "Failed to parse query [" + std::string(text_) + "]", {}};
    return std::nullopt;
  }

 private:
  void skip() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool word(std::string_view w) {
    skip();
    if (text_.substr(at_, w.size()) != w) return false;
    const std::size_t after = at_ + w.size();
    if (after < text_.size() && !std::isspace(static_cast<unsigned char>(text_[after])) &&
        text_[after] != '(')
      return false;
    at_ = after;
    return true;
  }
  std::optional<ApiError> parse_or(Pred& out) {
    std::vector<Pred> parts;
    Pred first;
    if (auto e = parse_and(first)) return e;
    parts.push_back(std::move(first));
    while (true) {
      skip();
      if (at_ >= text_.size() || text_[at_] == ')') break;
      (void)word("OR");
      Pred next;
      if (auto e = parse_and(next)) return e;
      parts.push_back(std::move(next));
    }
    if (parts.size() == 1) {
      out = std::move(parts.front());
    } else {
      out = [parts](const Doc& d) {
        return std::any_of(parts.begin(), parts.end(), [&](const Pred& p) { return p(d); });
      };
    }
    return std::nullopt;
  }
  std::optional<ApiError> parse_and(Pred& out) {
    std::vector<Pred> parts;
    Pred first;
    if (auto e = parse_unary(first)) return e;
    parts.push_back(std::move(first));
    while (word("AND")) {
      Pred next;
      if (auto e = parse_unary(next)) return e;
      parts.push_back(std::move(next));
    }
    if (parts.size() == 1) {
      out = std::move(parts.front());
    } else {
      out = [parts](const Doc& d) {
        return std::all_of(parts.begin(), parts.end(), [&](const Pred& p) { return p(d); });
      };
    }
    return std::nullopt;
  }
  std::optional<ApiError> parse_unary(Pred& out) {
    skip();
    if (word("NOT") || (at_ < text_.size() && text_[at_] == '-' && ++at_)) {
      Pred inner;
      if (auto e = parse_unary(inner)) return e;
      out = [inner](const Doc& d) { return !inner(d); };
      return std::nullopt;
    }
    if (at_ < text_.size() && text_[at_] == '(') {
      ++at_;
      if (auto e = parse_or(out)) return e;
      skip();
      if (at_ >= text_.size() || text_[at_] != ')') return unexpected();
      ++at_;
      return std::nullopt;
    }
    return parse_term(out);
  }
  std::optional<ApiError> unexpected() {
    return ApiError{
        400, "query_shard_exception", "Failed to parse query [" + std::string(text_) + "]", {}};
  }
  std::optional<ApiError> read_value(std::string& value, bool& quoted) {
    skip();
    quoted = false;
    if (at_ < text_.size() && text_[at_] == '"') {
      const std::size_t end = text_.find('"', at_ + 1);
      if (end == std::string_view::npos) return unexpected();
      value = std::string(text_.substr(at_ + 1, end - at_ - 1));
      at_ = end + 1;
      quoted = true;
      return std::nullopt;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
           text_[at_] != '(' && text_[at_] != ')' && text_[at_] != ':')
      ++at_;
    if (at_ == start) return unexpected();
    value = std::string(text_.substr(start, at_ - start));
    return std::nullopt;
  }
  std::optional<ApiError> parse_term(Pred& out) {
    std::string first;
    bool quoted = false;
    if (auto e = read_value(first, quoted)) return e;
    std::string field = default_field_;
    std::string value = first;
    if (!quoted && at_ < text_.size() && text_[at_] == ':') {
      ++at_;
      field = first;
      if (auto e = read_value(value, quoted)) return e;
    }
    if (!quoted && value == "*") {
      out = [field](const Doc& d) {
        for (const json::Value* v : field_values(d, field))
          if (!v->is_null()) return true;
        return false;
      };
      return std::nullopt;
    }
    if (!quoted && value.size() > 1 && value.back() == '*') {
      const std::string prefix = value.substr(0, value.size() - 1);
      out = [field, prefix](const Doc& d) {
        for (const json::Value* v : field_values(d, field))
          if (v->is_string() && v->as_string().starts_with(prefix)) return true;
        return false;
      };
      return std::nullopt;
    }
    if (auto e = check_number(scope_, field, value)) return e;
    const json::Value q = json::Value::string(value);
    out = [field, q, wanted = tokens(value), quoted](const Doc& d) {
      return match_text(d, field, q, wanted, quoted);
    };
    return std::nullopt;
  }

  std::string_view text_;
  std::string default_field_;
  const Scope& scope_;
  std::size_t at_ = 0;
};

std::optional<ApiError> compile(const json::Value& q, const Scope& scope, Pred& out) {
  if (!q.is_object() || q.members().size() != 1)
    return parsing("query malformed, must start with start_object");
  const std::string& kind = q.members().front().key;
  const json::Value& body = q.members().front().value;
  if (kind == "match_all") {
    out = [](const Doc&) { return true; };
    return std::nullopt;
  }
  if (kind == "match_none") {
    out = [](const Doc&) { return false; };
    return std::nullopt;
  }
  if (kind == "bool") {
    if (!body.is_object()) return parsing("[bool] query malformed");
    std::vector<Pred> must, should, must_not;
    for (const json::Member& m : body.members()) {
      if (m.key == "must" || m.key == "filter") {
        if (auto e = compile_list(&m.value, scope, must)) return e;
      } else if (m.key == "should") {
        if (auto e = compile_list(&m.value, scope, should)) return e;
      } else if (m.key == "must_not") {
        if (auto e = compile_list(&m.value, scope, must_not)) return e;
      } else if (m.key != "minimum_should_match" && m.key != "boost") {
        return parsing("[bool] query does not support [" + m.key + "]");
      }
    }
    std::size_t min_should = must.empty() && !should.empty() ? 1 : 0;
    if (const json::Value* msm = body.find("minimum_should_match"); msm && msm->is_integer())
      min_should = static_cast<std::size_t>(msm->as_uint64());
    out = [must, should, must_not, min_should](const Doc& d) {
      for (const Pred& p : must)
        if (!p(d)) return false;
      for (const Pred& p : must_not)
        if (p(d)) return false;
      std::size_t n = 0;
      for (const Pred& p : should)
        if (p(d)) ++n;
      return n >= min_should;
    };
    return std::nullopt;
  }
  if (kind == "ids") {
    const json::Value* values = body.is_object() ? body.find("values") : nullptr;
    if (!values || !values->is_array()) return parsing("[ids] query malformed, no values");
    std::vector<std::string> ids;
    for (const json::Value& v : values->items()) ids.push_back(scalar_text(v));
    out = [ids](const Doc& d) { return std::find(ids.begin(), ids.end(), d.id) != ids.end(); };
    return std::nullopt;
  }
  if (kind == "query_string") {
    const json::Value* text = body.is_object() ? body.find("query") : nullptr;
    if (!text || !text->is_string()) return parsing("[query_string] requires 'query' field");
    const json::Value* df = body.find("default_field");
    QueryStringParser p(text->as_string(), df && df->is_string() ? df->as_string() : "*", scope);
    return p.parse(out);
  }
  const json::Member* arg = nullptr;
  if (kind == "exists") {
    const json::Value* field = body.is_object() ? body.find("field") : nullptr;
    if (!field || !field->is_string()) return parsing("[exists] must be provided with a [field]");
    const std::string f = field->as_string();
    out = [f](const Doc& d) {
      for (const json::Value* v : field_values(d, f))
        if (!v->is_null()) return true;
      return false;
    };
    return std::nullopt;
  }
  if (kind == "term" || kind == "terms" || kind == "match" || kind == "range" || kind == "prefix" ||
      kind == "match_phrase") {
    if (auto e = field_arg(body, kind, arg)) return e;
  } else {
    return parsing("unknown query [" + kind + "]");
  }
  const std::string field = arg->key;
  const json::Value& a = arg->value;
  if (kind == "term") {
    const json::Value* v = a.is_object() ? a.find("value") : &a;
    if (!v || v->is_object() || v->is_array()) return parsing("[term] query malformed");
    if (auto e = check_number(scope, field, scalar_text(*v))) return e;
    const json::Value want = *v;
    out = [field, want](const Doc& d) {
      if (field == "_id") return d.id == scalar_text(want);
      for (const json::Value* x : field_values(d, field))
        if (scalar_equal(*x, want)) return true;
      return false;
    };
    return std::nullopt;
  }
  if (kind == "terms") {
    if (!a.is_array()) return parsing("[terms] query does not support [" + field + "]");
    const std::vector<json::Value> wants = a.items();
    out = [field, wants](const Doc& d) {
      for (const json::Value& w : wants) {
        if (field == "_id" && d.id == scalar_text(w)) return true;
        for (const json::Value* x : field_values(d, field))
          if (scalar_equal(*x, w)) return true;
      }
      return false;
    };
    return std::nullopt;
  }
  if (kind == "match" || kind == "match_phrase") {
    const json::Value* v = a.is_object() ? a.find("query") : &a;
    if (!v || v->is_object() || v->is_array()) return parsing("[match] query malformed");
    const json::Value* op = a.is_object() ? a.find("operator") : nullptr;
    const bool all =
        kind == "match_phrase" ||
        (op && op->is_string() && (op->as_string() == "and" || op->as_string() == "AND"));
    if (auto e = check_number(scope, field, scalar_text(*v))) return e;
    const json::Value want = *v;
    out = [field, want, wanted = tokens(scalar_text(want)), all](const Doc& d) {
      return match_text(d, field, want, wanted, all);
    };
    return std::nullopt;
  }
  if (kind == "prefix") {
    const json::Value* v = a.is_object() ? a.find("value") : &a;
    if (!v || !v->is_string()) return parsing("[prefix] query malformed");
    const std::string p = v->as_string();
    out = [field, p](const Doc& d) {
      for (const json::Value* x : field_values(d, field))
        if (x->is_string() && x->as_string().starts_with(p)) return true;
      return false;
    };
    return std::nullopt;
  }
  // range
  if (!a.is_object()) return parsing("[range] query malformed");
  struct Bound {
    json::Value value;
    int op;  // 0 gt, 1 gte, 2 lt, 3 lte
  };
  std::vector<Bound> bounds;
  for (const json::Member& m : a.members()) {
    const int op = m.key == "gt"    ? 0
                   : m.key == "gte" ? 1
                   : m.key == "lt"  ? 2
                   : m.key == "lte" ? 3
                                    : -1;
    if (op < 0) {
      if (m.key == "format" || m.key == "boost" || m.key == "time_zone") continue;
      return parsing("[range] query does not support [" + m.key + "]");
    }
    bounds.push_back({m.value, op});
  }
  out = [field, bounds](const Doc& d) {
    for (const json::Value* x : field_values(d, field)) {
      if (x->is_null()) continue;
      bool ok = true;
      for (const Bound& b : bounds) {
        int c = 0;
        const auto xn = as_number(*x), bn = as_number(b.value);
        if (xn && bn) {
          c = *xn < *bn ? -1 : *xn > *bn ? 1 : 0;
        } else {
          c = scalar_text(*x).compare(scalar_text(b.value));
          c = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        ok = ok && (b.op == 0 ? c > 0 : b.op == 1 ? c >= 0 : b.op == 2 ? c < 0 : c <= 0);
      }
      if (ok) return true;
    }
    return false;
  };
  return std::nullopt;
}

json::Value dynamic_mapping(const json::Value& v) {
  if (v.is_object()) {
    Obj props;
    for (const json::Member& m : v.members()) {
      if (m.value.is_null()) continue;
      props.add(m.key, dynamic_mapping(m.value));
    }
    return Obj().add("properties", props.done()).done();
  }
  if (v.is_array()) {
    for (const json::Value& e : v.items())
      if (!e.is_null()) return dynamic_mapping(e);
    return json::Value();
  }
  if (v.is_bool()) return Obj().add("type", str("boolean")).done();
  if (v.is_integer()) return Obj().add("type", str("long")).done();
  if (v.is_number()) return Obj().add("type", str("float")).done();
  return Obj()
      .add("type", str("text"))
      .add("fields",
           Obj()
               .add("keyword",
                    Obj().add("type", str("keyword")).add("ignore_above", num(256)).done())
               .done())
      .done();
}

// A decimal number as JSON writes one, in text: the only text a numeric
// field reads (no hex, no "inf").
bool decimal_text(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// An integer field takes a number or its text within the type's range; a
// fraction is cut to its whole part (the default coercion).
bool fits_integer(std::string_view type, const json::Value& v) {
  struct Range {
    std::string_view type;
    long double low, high;
  };
  static constexpr Range kRanges[] = {
      {"long", -9223372036854775808.0L, 9223372036854775807.0L},
      {"integer", -2147483648.0L, 2147483647.0L},
      {"short", -32768.0L, 32767.0L},
      {"byte", -128.0L, 127.0L},
      {"unsigned_long", 0.0L, 18446744073709551615.0L},
  };
  const Range* range = nullptr;
  for (const Range& r : kRanges)
    if (r.type == type) range = &r;
  // long double holds every 64-bit integer exactly, so the bounds are exact.
  long double n = 0;
  if (v.type() == json::Type::int64) {
    n = static_cast<long double>(v.as_int64());
  } else if (v.type() == json::Type::uint64) {
    n = static_cast<long double>(v.as_uint64());
  } else if (v.type() == json::Type::float64) {
    n = static_cast<long double>(v.as_double());
  } else if (v.is_string() && decimal_text(v.as_string())) {
    n = std::strtold(v.as_string().c_str(), nullptr);
  } else {
    return false;
  }
  // The range is judged before the fraction is cut, as the cluster does.
  return !range || (n >= range->low && n <= range->high);
}

bool digits_at(std::string_view t, std::size_t at, std::size_t n, int& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The default date format, strict_date_optional_time||epoch_millis: a
// calendar date (yyyy, yyyy-MM or yyyy-MM-dd that exists), optionally with
// 'T', a time of day and a zone; or milliseconds since the epoch.
bool fits_date(const json::Value& v) {
  if (v.is_integer()) return true;
  if (!v.is_string()) return false;
  const std::string_view t = v.as_string();
  if (!t.empty() && t.find_first_not_of("0123456789", t[0] == '-' ? 1 : 0) == std::string::npos &&
      t != "-")
    return true;
  int year = 0, month = 1, day = 1;
  if (!digits_at(t, 0, 4, year)) return false;
  std::size_t i = 4;
  if (i < t.size() && t[i] == '-') {
    if (!digits_at(t, i + 1, 2, month) || month < 1 || month > 12) return false;
    i += 3;
    if (i < t.size() && t[i] == '-') {
      if (!digits_at(t, i + 1, 2, day)) return false;
      i += 3;
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      const int last = month == 2 && leap ? 29 : kDays[month - 1];
      if (day < 1 || day > last) return false;
    }
  }
  if (i == t.size()) return true;
  if (t[i] != 'T') return false;
  int hour = 0, minute = 0, second = 0;
  if (!digits_at(t, i + 1, 2, hour) || hour > 23) return false;
  i += 3;
  if (i < t.size() && t[i] == ':') {
    if (!digits_at(t, i + 1, 2, minute) || minute > 59) return false;
    i += 3;
    if (i < t.size() && t[i] == ':') {
      if (!digits_at(t, i + 1, 2, second) || second > 59) return false;
      i += 3;
      if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        std::size_t n = 0;
        for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) ++n;
        if (n == 0 || n > 9) return false;
      }
    }
  }
  if (i == t.size() || (t[i] == 'Z' && i + 1 == t.size())) return true;
  if (t[i] != '+' && t[i] != '-') return false;
  int zone_hour = 0, zone_minute = 0;
  if (!digits_at(t, i + 1, 2, zone_hour) || zone_hour > 18) return false;
  i += 3;
  if (i == t.size()) return true;
  if (t[i] == ':') ++i;
  return digits_at(t, i, 2, zone_minute) && zone_minute <= 59 && i + 2 == t.size();
}

// Whether a field mapped as `mapping` takes the value `v`.
bool fits(const json::Value& mapping, std::string_view type, const json::Value& v) {
  if (v.is_null()) return true;
  if (type == "long" || type == "integer" || type == "short" || type == "byte" ||
      type == "unsigned_long")
    return fits_integer(type, v);
  if (type == "float" || type == "double" || type == "half_float" || type == "scaled_float")
    return v.is_number() || (v.is_string() && decimal_text(v.as_string()));
  if (type == "boolean")
    return v.is_bool() || (v.is_string() && (v.as_string() == "true" || v.as_string() == "false"));
  if (type == "date") {
    // Only the default format is read; a field with its own format takes any text.
    const json::Value* format = mapping.find("format");
    if (format && format->is_string() &&
        format->as_string() != "strict_date_optional_time||epoch_millis")
      return v.is_string() || v.is_integer();
    return fits_date(v);
  }
  return !v.is_object();
}

// What an object's mapping does with a field it does not map yet: maps it
// (true, "runtime"), keeps it in _source only (false), or refuses the
// document ("strict"). An object without its own setting takes its parent's.
enum class Dynamic { on, off, strict };

Dynamic dynamic_of(const json::Value& mapping, Dynamic inherited) {
  const json::Value* d = mapping.is_object() ? mapping.find("dynamic") : nullptr;
  if (!d) return inherited;
  if (d->is_bool()) return d->as_bool() ? Dynamic::on : Dynamic::off;
  if (d->is_string()) {
    if (d->as_string() == "strict") return Dynamic::strict;
    if (d->as_string() == "false") return Dynamic::off;
    if (d->as_string() == "true" || d->as_string() == "runtime") return Dynamic::on;
  }
  return inherited;
}

struct Refused {
  /// A field a strict mapping does not know, not a value that does not fit.
  bool strict = false;
  std::string reason;
};

bool is_object_mapping(const json::Value& mapping) {
  const json::Value* type = mapping.find("type");
  return !type || !type->is_string() || type->as_string() == "object" ||
         type->as_string() == "nested";
}

// Maps the field `key` of the object at `parent` (empty: the document) into
// `props`, that object's properties, and checks its value. A dotted name
// ("o.a") is the field `a` of the object `o`, as the cluster expands it.
std::optional<Refused> map_value(json::Value& props, const std::string& key,
                                 const std::string& parent, const json::Value& v, Dynamic dynamic) {
  const std::string path = parent.empty() ? key : parent + "." + key;
  if (const std::size_t dot = key.find('.'); dot != std::string::npos) {
    if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
      return Refused{false,
                     "field name starting or ending with a [.] makes object resolution "
                     "ambiguous: [" +
                         key + "]"};
    const std::string head = key.substr(0, dot);
    for (json::Member& m : props.members())
      if (m.key == head && !is_object_mapping(m.value))
        return Refused{false, "Could not dynamically add mapping for field [" + path +
                                  "]. Existing mapping for [" +
                                  (parent.empty() ? head : parent + "." + head) +
                                  "] must be of type object but found [" +
                                  m.value.find("type")->as_string() + "]."};
    return map_value(props, head, parent, json::Value::object({{key.substr(dot + 1), v}}), dynamic);
  }
  if (v.is_null()) return std::nullopt;
  if (v.is_array()) {
    for (const json::Value& e : v.items())
      if (auto r = map_value(props, key, parent, e, dynamic)) return r;
    return std::nullopt;
  }
  json::Value* have = nullptr;
  for (json::Member& m : props.members())
    if (m.key == key) have = &m.value;
  if (!have) {
    if (dynamic == Dynamic::strict)
      return Refused{true, "mapping set to strict, dynamic introduction of [" + key + "] within [" +
                               (parent.empty() ? "_doc" : parent) + "] is not allowed"};
    if (dynamic == Dynamic::off) return std::nullopt;
    json::Member m;
    m.key = key;
    // A new object's fields are mapped one by one below, dotted names expanded.
    m.value =
        v.is_object() ? Obj().add("properties", json::Value::object()).done() : dynamic_mapping(v);
    props.members().push_back(std::move(m));
    have = &props.members().back().value;
    if (!v.is_object()) return std::nullopt;
  }
  const json::Value* type = have->find("type");
  if (!is_object_mapping(*have)) {
    if (!fits(*have, type->as_string(), v)) {
      const std::string preview = v.is_string() ? v.as_string() : json::to_string(v);
      return Refused{false, "failed to parse field [" + path + "] of type [" + type->as_string() +
                                "] in document. Preview of field's value: '" + preview + "'"};
    }
    return std::nullopt;
  }
  if (!v.is_object())
    return Refused{false, "object mapping for [" + path + "] tried to parse field [" + key +
                              "] as object, but found a concrete value"};
  const Dynamic inner = dynamic_of(*have, dynamic);
  json::Value* sub = nullptr;
  for (json::Member& m : have->members())
    if (m.key == "properties") sub = &m.value;
  if (!sub) {
    json::Member m;
    m.key = "properties";
    m.value = json::Value::object();
    have->members().push_back(std::move(m));
    sub = &have->members().back().value;
  }
  for (const json::Member& m : v.members())
    if (auto r = map_value(*sub, m.key, path, m.value, inner)) return r;
  return std::nullopt;
}

// The mapping of a member named `key` (dotted names walked) in `props`, or null.
const json::Value* mapping_at(const json::Value& props, std::string_view key) {
  const json::Value* at = &props;
  const json::Value* node = nullptr;
  for (const std::string_view part : split(key, '.')) {
    node = at && at->is_object() ? at->find(part) : nullptr;
    if (!node) return nullptr;
    at = node->find("properties");
  }
  return node;
}

// `v` without the fields `props` does not map (kept in _source under
// `dynamic: false`, but not indexed); sets `dropped` when any went.
json::Value indexed_part(const json::Value& v, const json::Value& props, bool& dropped) {
  if (v.is_array()) {
    std::vector<json::Value> items;
    for (const json::Value& e : v.items()) items.push_back(indexed_part(e, props, dropped));
    return json::Value::array(std::move(items));
  }
  if (!v.is_object()) return v;
  std::vector<json::Member> kept;
  for (const json::Member& m : v.members()) {
    if (m.value.is_null() || (m.value.is_array() && m.value.items().empty())) {
      kept.push_back(m);
      continue;
    }
    const json::Value* mapping = mapping_at(props, m.key);
    if (!mapping) {
      dropped = true;
      continue;
    }
    const json::Value* sub = mapping->find("properties");
    kept.push_back({m.key, is_object_mapping(*mapping) && sub ? indexed_part(m.value, *sub, dropped)
                                                              : m.value});
  }
  return json::Value::object(std::move(kept));
}

json::Value* properties_of(Index& index) {
  if (!index.mappings.is_object()) index.mappings = json::Value::object();
  for (json::Member& m : index.mappings.members())
    if (m.key == "properties") return &m.value;
  json::Member m;
  m.key = "properties";
  m.value = json::Value::object();
  index.mappings.members().push_back(std::move(m));
  return &index.mappings.members().back().value;
}

bool keep_path(const std::string& path, const std::vector<std::string>& includes,
               const std::vector<std::string>& excludes, bool leaf) {
  for (const std::string& e : excludes)
    if (glob(e, path)) return false;
  if (includes.empty()) return true;
  for (const std::string& i : includes) {
    if (glob(i, path) || path.starts_with(i + ".")) return true;
    if (!leaf && (i.starts_with(path + ".") || i.find('*') != std::string::npos)) return true;
  }
  return false;
}

json::Value filter_object(const json::Value& obj, const std::string& prefix,
                          const std::vector<std::string>& inc, const std::vector<std::string>& exc,
                          bool& any) {
  Obj out;
  any = false;
  for (const json::Member& m : obj.members()) {
    const std::string path = prefix.empty() ? m.key : prefix + "." + m.key;
    const bool leaf = !m.value.is_object();
    if (!keep_path(path, inc, exc, leaf)) continue;
    if (leaf) {
      out.add(m.key, m.value);
      any = true;
      continue;
    }
    bool whole = false;
    for (const std::string& i : inc)
      if (glob(i, path) || path.starts_with(i + ".")) whole = true;
    bool sub_any = false;
    json::Value sub =
        filter_object(m.value, path, whole ? std::vector<std::string>{} : inc, exc, sub_any);
    if (sub_any || whole) {
      out.add(m.key, std::move(sub));
      any = true;
    }
  }
  return out.done();
}

std::vector<std::string> patterns(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->as_string());
  for (const json::Value& e : v->items())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

json::Value sort_value(const SearchHit& h, const SortSpec& s) {
  if (s.field == "_score") return json::Value::float64(h.score);
  if (s.field == "_doc") return json::Value::uint64(h.doc->order);
  if (s.field == "_id") return json::Value::string(h.doc->id);
  const std::vector<const json::Value*> vs =
      field_values(*h.doc, s.source.empty() ? s.field : s.source);
  if (vs.empty()) return json::Value();
  const json::Value* best = vs.front();
  for (const json::Value* v : vs) {
    const int c = compare_values(*v, *best);
    if (s.desc ? c > 0 : c < 0) best = v;
  }
  return *best;
}

}  // namespace

Obj& Obj::add(std::string key, json::Value value) {
  json::Member m;
  m.key = std::move(key);
  m.value = std::move(value);
  members_.push_back(std::move(m));
  return *this;
}

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }
json::Value num(std::uint64_t n) { return json::Value::uint64(n); }

int compare_values(const json::Value& a, const json::Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? 1 : -1;
  const auto rank = [](const json::Value& v) { return v.is_number() ? 0 : v.is_bool() ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (a.is_number()) {
    const double x = a.as_double(), y = b.as_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_bool()) return a.as_bool() == b.as_bool() ? 0 : a.as_bool() ? 1 : -1;
  const std::string x = scalar_text(a), y = scalar_text(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

bool wildcard_match(std::string_view pattern, std::string_view text) { return glob(pattern, text); }

bool valid_index_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') return false;
  for (const char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
    if (std::string_view("\\/*?\"<>| ,#:").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<json::Value> filter_source(const json::Value& source, const json::Value* filter) {
  if (!filter || (filter->is_bool() && filter->as_bool())) return source;
  if (filter->is_bool()) return std::nullopt;
  std::vector<std::string> inc, exc;
  if (filter->is_object()) {
    inc = patterns(filter->find("includes"));
    exc = patterns(filter->find("excludes"));
  } else {
    inc = patterns(filter);
  }
  bool any = false;
  return filter_object(source, "", inc, exc, any);
}

Index* Model::find_index(std::string_view name) {
  auto it = indices_.find(std::string(name));
  return it == indices_.end() ? nullptr : &it->second;
}

std::optional<ApiError> Model::resolve(std::string_view expression, std::vector<Index*>& out,
                                       bool hidden_too) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (std::string_view part : split(expression, ',')) {
    if (part.empty()) continue;
    if (part == "_all" || part == "*") {
      for (auto& [n, idx] : indices_)
        if (hidden_too || !n.starts_with(".") || !idx.data_stream.empty()) add(n);
      continue;
    }
    const bool pattern = part.find('*') != std::string_view::npos;
    bool found = false;
    for (auto& [n, idx] : indices_) {
      const bool hidden = !hidden_too && n.starts_with(".") && !part.starts_with(".");
      if ((pattern && !hidden && glob(part, n)) || (!pattern && n == part)) {
        add(n);
        found = true;
      }
      for (const std::string& a : idx.aliases) {
        if ((pattern && glob(part, a)) || (!pattern && a == part)) {
          add(n);
          found = true;
        }
      }
    }
    for (auto& [ds, backing] : data_streams_) {
      if ((pattern && glob(part, ds)) || (!pattern && ds == part)) {
        for (const std::string& b : backing) add(b);
        found = true;
      }
    }
    if (!found && !pattern) {
      ApiError e{404, "index_not_found_exception", "no such index [" + std::string(part) + "]",
                 std::string(part)};
      return e;
    }
  }
  for (const std::string& n : names) out.push_back(&indices_.at(n));
  return std::nullopt;
}

std::optional<ApiError> Model::write_target(std::string_view name, Index*& out) {
  if (auto ds = data_streams_.find(std::string(name)); ds != data_streams_.end()) {
    out = &indices_.at(ds->second.back());
    return std::nullopt;
  }
  std::vector<Index*> via_alias;
  for (auto& [n, idx] : indices_)
    for (const std::string& a : idx.aliases)
      if (a == name) via_alias.push_back(&idx);
  if (via_alias.size() == 1) {
    out = via_alias.front();
    return std::nullopt;
  }
  if (via_alias.size() > 1)
    return ApiError{400,
                    "illegal_argument_exception",
                    "no write index is defined for alias [" + std::string(name) +
                        "]. The write index may be explicitly disabled using is_write_index=false "
                        "or the alias points to multiple indices without one being designated as "
                        "a write index",
                    {}};
  if (Index* idx = find_index(name)) {
    out = idx;
    return std::nullopt;
  }
  if (auto e = create_index(std::string(name), json::Value::object())) return e;
  out = find_index(name);
  return std::nullopt;
}

std::optional<ApiError> Model::create_index(const std::string& name, const json::Value& body) {
  if (!valid_index_name(name))
    return ApiError{400, "invalid_index_name_exception",
                    "Invalid index name [" + name +
                        "], must be lowercase and must not contain the "
                        "characters \\, /, *, ?, \", <, >, |, space, comma or #",
                    name};
  if (indices_.count(name) || data_streams_.count(name))
    return ApiError{400, "resource_already_exists_exception",
                    "index [" + name + "/" + "zvuuid" + std::to_string(indices_.count(name)) +
                        "] already exists",
                    name};
  if (!body.is_object() && !body.is_null()) return parsing("request body must be an object");
  Index idx;
  idx.name = name;
  idx.uuid = "zvuuid" + std::to_string(next_uuid_++);
  idx.mappings = Obj().add("properties", json::Value::object()).done();
  idx.settings = json::Value::object();
  if (body.is_object()) {
    for (const json::Member& m : body.members()) {
      if (m.key == "mappings") {
        if (!m.value.is_object())
          return parsing("Failed to parse mapping: mappings must be an object");
        idx.mappings = m.value;
        (void)properties_of(idx);
      } else if (m.key == "settings") {
        idx.settings = m.value;
      } else if (m.key == "aliases") {
        for (const json::Member& a : m.value.members()) idx.aliases.push_back(a.key);
      } else {
        return parsing("unknown key [" + m.key + "] for create index");
      }
    }
  }
  indices_.emplace(name, std::move(idx));
  return std::nullopt;
}

std::optional<ApiError> Model::delete_index(std::string_view expression) {
  std::vector<Index*> found;
  if (auto e = resolve(expression, found)) return e;
  for (Index* i : found) {
    if (!i->data_stream.empty())
      return ApiError{400, "illegal_argument_exception",
                      "index [" + i->name + "] is the write index for data stream [" +
                          i->data_stream + "] and cannot be deleted",
                      i->name};
  }
  for (Index* i : found) {
    const std::string n = i->name;
    indices_.erase(n);
  }
  return std::nullopt;
}

std::optional<ApiError> Model::create_data_stream(const std::string& name) {
  if (data_streams_.count(name) || indices_.count(name))
    return ApiError{400, "resource_already_exists_exception",
                    "data_stream [" + name + "] already exists", name};
  if (!valid_index_name(name))
    return ApiError{400, "invalid_index_name_exception", "Invalid index name [" + name + "]", name};
  const std::string backing = ".ds-" + name + "-000001";
  if (auto e = create_index(backing, json::Value::object())) return e;
  indices_.at(backing).data_stream = name;
  data_streams_[name] = {backing};
  return std::nullopt;
}

std::optional<ApiError> Model::delete_data_stream(const std::string& name) {
  auto it = data_streams_.find(name);
  if (it == data_streams_.end())
    return ApiError{404, "index_not_found_exception", "no such index [" + name + "]", name};
  for (const std::string& b : it->second) indices_.erase(b);
  data_streams_.erase(it);
  return std::nullopt;
}

namespace {

// A mapping's type as the cluster names it: "object" for a field that has
// only sub-fields.
std::string mapped_type(const json::Value& mapping) {
  const json::Value* type = mapping.is_object() ? mapping.find("type") : nullptr;
  return type && type->is_string() ? type->as_string() : "object";
}

json::Value* member_of(json::Value& object, std::string_view key) {
  for (json::Member& m : object.members())
    if (m.key == key) return &m.value;
  return nullptr;
}

// Merges `incoming` into `props` (both "properties" objects) under `prefix`;
// the reason of the first conflict, if any.
std::optional<std::string> merge_properties(json::Value& props, const json::Value& incoming,
                                            const std::string& prefix) {
  if (!incoming.is_object()) return "Expected map for property [properties] on field [" +
                                     (prefix.empty() ? std::string("_doc") : prefix) + "]";
  for (const json::Member& p : incoming.members()) {
    const std::string path = prefix.empty() ? p.key : prefix + "." + p.key;
    json::Value* have = member_of(props, p.key);
    if (!have) {
      props.members().push_back(p);
      continue;
    }
    if (!p.value.is_object()) return "Expected map for property [fields] on field [" + path + "]";
    const std::string old_type = mapped_type(*have), new_type = mapped_type(p.value);
    const bool old_object = old_type == "object" || old_type == "nested";
    const bool new_object = new_type == "object" || new_type == "nested";
    if (old_object != new_object)
      return "can't merge a non object mapping [" + path + "] with an object mapping";
    if (old_object && old_type != new_type)
      return "object mapping [" + path + "] can't be changed from " +
             (old_type == "nested" ? "nested to non-nested" : "non-nested to nested");
    if (!old_object && old_type != new_type)
      return "mapper [" + path + "] cannot be changed from type [" + old_type + "] to [" +
             new_type + "]";
    for (const json::Member& option : p.value.members()) {
      json::Value* mine = member_of(*have, option.key);
      if (option.key == "properties" || option.key == "fields") {
        if (!mine) {
          have->members().push_back(option);
        } else if (auto r = merge_properties(*mine, option.value, path)) {
          return r;
        }
      } else if (mine) {
        *mine = option.value;
      } else {
        have->members().push_back(option);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ApiError> Model::merge_mappings(const std::vector<Index*>& indices,
                                              const json::Value& properties) {
  // Every index is merged on a copy first, so that a conflict in one leaves all unchanged.
  std::vector<json::Value> merged;
  for (Index* i : indices) {
    json::Value props = *properties_of(*i);
    if (auto r = merge_properties(props, properties, ""))
      return ApiError{400, "illegal_argument_exception", *r, i->name};
    merged.push_back(std::move(props));
  }
  for (std::size_t k = 0; k < indices.size(); ++k) *properties_of(*indices[k]) = std::move(merged[k]);
  return std::nullopt;
}

std::optional<ApiError> Model::check_source(Index& index, const std::string& id,
                                            const json::Value& source) {
  if (!source.is_object())
    return ApiError{400, opensearch_ ? "mapper_parsing_exception" : "document_parsing_exception",
                    "failed to parse, document is empty", index.name};
  // Check on a copy, so that a refused document leaves no new field behind.
  json::Value props = *properties_of(index);
  const Dynamic dynamic = dynamic_of(index.mappings, Dynamic::on);
  for (const json::Member& m : source.members()) {
    if (auto r = map_value(props, m.key, "", m.value, dynamic)) {
      std::string reason = r->reason;
      const std::string marker = "in document.";
      if (auto at = reason.find(marker); at != std::string::npos)
        reason.replace(at, marker.size(), "in document with id '" + id + "'.");
      const char* type = r->strict     ? "strict_dynamic_mapping_exception"
                         : opensearch_ ? "mapper_parsing_exception"
                                       : "document_parsing_exception";
      return ApiError{400, type, reason, index.name};
    }
  }
  *properties_of(index) = std::move(props);
  return std::nullopt;
}

std::optional<ApiError> Model::write(Index& index, std::string id, json::Value source,
                                     bool create_only, std::optional<std::uint64_t> if_seq_no,
                                     json::Value& result, int& status) {
  if (!index.data_stream.empty() && !create_only)
    return ApiError{400, "illegal_argument_exception",
                    "only write ops with an op_type of create are allowed in data streams",
                    index.name};
  if (id.empty()) id = "zv" + std::to_string(next_auto_id_++);
  if (id.size() > kMaxIdBytes)
    return ApiError{400, "action_request_validation_exception",
                    "Validation Failed: 1: id [" + id + "] is too long, must be no longer than " +
                        std::to_string(kMaxIdBytes) + " bytes but was: " +
                        std::to_string(id.size()) + ";",
                    index.name};
  auto it = index.docs.find(id);
  if (it != index.docs.end() && create_only)
    return ApiError{409, "version_conflict_engine_exception",
                    "[" + id + "]: version conflict, document already exists (current version [" +
                        std::to_string(it->second.version) + "])",
                    index.name};
  if (if_seq_no && (it == index.docs.end() || it->second.seq_no != *if_seq_no))
    return ApiError{409, "version_conflict_engine_exception",
                    "[" + id + "]: version conflict, required seqNo [" +
                        std::to_string(*if_seq_no) + "], primary term [1]. " +
                        (it == index.docs.end()
                             ? std::string("but no document was found")
                             : "current document has seqNo [" + std::to_string(it->second.seq_no) +
                                   "] and primary term [1]"),
                    index.name};
  if (auto e = check_source(index, id, source)) return e;
  bool dropped = false;
  json::Value indexed = indexed_part(source, *properties_of(index), dropped);
  const bool created = it == index.docs.end();
  Doc& d = index.docs[id];
  d.id = id;
  d.source = std::move(source);
  d.indexed = dropped ? std::optional<json::Value>(std::move(indexed)) : std::nullopt;
  d.seq_no = index.next_seq_no++;
  d.version = created ? 1 : d.version + 1;
  d.order = next_order_++;
  status = created ? 201 : 200;
  result =
      Obj()
          .add("_index", str(index.name))
          .add("_id", str(id))
          .add("_version", num(d.version))
          .add("result", str(created ? "created" : "updated"))
          .add("_shards",
               Obj().add("total", num(2)).add("successful", num(1)).add("failed", num(0)).done())
          .add("_seq_no", num(d.seq_no))
          .add("_primary_term", num(d.primary_term))
          .done();
  return std::nullopt;
}

std::optional<ApiError> Model::remove(Index& index, const std::string& id, json::Value& result,
                                      int& status) {
  auto it = index.docs.find(id);
  const bool found = it != index.docs.end();
  std::uint64_t version = 1;
  if (found) {
    version = it->second.version + 1;
    index.docs.erase(it);
  }
  status = found ? 200 : 404;
  result =
      Obj()
          .add("_index", str(index.name))
          .add("_id", str(id))
          .add("_version", num(version))
          .add("result", str(found ? "deleted" : "not_found"))
          .add("_shards",
               Obj().add("total", num(2)).add("successful", num(1)).add("failed", num(0)).done())
          .add("_seq_no", num(index.next_seq_no++))
          .add("_primary_term", num(1))
          .done();
  return std::nullopt;
}

std::optional<ApiError> Model::search(const std::vector<Index*>& indices, const json::Value& query,
                                      const json::Value* sort, std::vector<SearchHit>& hits,
                                      std::vector<SortSpec>& sorts) {
  Pred pred = [](const Doc&) { return true; };
  const Scope scope{indices};
  if (!query.is_null())
    if (auto e = compile(query, scope, pred)) return e;
  if (sort) {
    std::vector<json::Value> list =
        sort->is_array() ? sort->items() : std::vector<json::Value>{*sort};
    for (const json::Value& s : list) {
      SortSpec spec;
      if (s.is_string()) {
        spec.field = s.as_string();
        spec.desc = spec.field == "_score";
      } else if (s.is_object() && s.members().size() == 1) {
        spec.field = s.members().front().key;
        const json::Value& o = s.members().front().value;
        const json::Value* order = o.is_object() ? o.find("order") : &o;
        spec.desc = spec.field == "_score";
        if (order) {
          if (!order->is_string() || (order->as_string() != "asc" && order->as_string() != "desc"))
            return parsing("[" + spec.field + "] sort order must be asc or desc");
          spec.desc = order->as_string() == "desc";
        }
        const json::Value* unmapped = o.is_object() ? o.find("unmapped_type") : nullptr;
        spec.unmapped = unmapped && unmapped->is_string();
      } else {
        return parsing("[sort] malformed");
      }
      if (auto e = check_sort_field(scope, spec)) return e;
      sorts.push_back(std::move(spec));
    }
  }
  for (Index* idx : indices) {
    for (const auto& [id, doc] : idx->docs) {
      if (pred(doc)) hits.push_back({idx, &doc, 1.0, {}});
    }
  }
  std::vector<SortSpec> effective = sorts;
  if (effective.empty()) effective.push_back({"_score", true, false, {}});
  for (SearchHit& h : hits)
    for (const SortSpec& s : effective) h.sort.push_back(sort_value(h, s));
  std::stable_sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
    for (std::size_t i = 0; i < effective.size(); ++i) {
      int c = compare_values(a.sort[i], b.sort[i]);
      if (effective[i].desc && !a.sort[i].is_null() && !b.sort[i].is_null()) c = -c;
      if (c != 0) return c < 0;
    }
    return a.doc->order < b.doc->order;
  });
  if (sorts.empty())
    for (SearchHit& h : hits) h.sort.clear();
  return std::nullopt;
}

}  // namespace zv::testing::fake_elasticsearch
