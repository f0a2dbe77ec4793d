#include "testing/fake_dynamodb/partiql.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace zv::testing::fake_dynamodb {
namespace {

namespace json = core::json;
using json::Value;

enum class Tok { word, quoted, string, number, param, symbol, end };

struct Token {
  Tok kind = Tok::end;
  std::string text;
};

ServiceError validation(std::string message) { return {"ValidationException", std::move(message)}; }

std::expected<std::vector<Token>, ServiceError> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '\'' || c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size())
          return std::unexpected(
              validation("Statement wasn't well formed, can't be processed: unterminated quote"));
        if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            text.push_back(c);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text.push_back(s[i++]);
      }
      out.push_back({c == '\'' ? Tok::string : Tok::quoted, std::move(text)});
    } else if ((c >= '0' && c <= '9') ||
               (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ||
               (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      std::size_t j = i + 1;
      while (j < s.size() &&
             ((s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        ++j;
      out.push_back({Tok::number, std::string(s.substr(i, j - i))});
      i = j;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      std::size_t j = i;
      while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
                              (s[j] >= '0' && s[j] <= '9') || s[j] == '_'))
        ++j;
      out.push_back({Tok::word, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '?') {
      out.push_back({Tok::param, "?"});
      ++i;
    } else if (c == '<' || c == '>' || c == '!') {
      if (i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) {
        out.push_back({Tok::symbol, std::string(s.substr(i, 2))});
        i += 2;
      } else {
        out.push_back({Tok::symbol, std::string(1, c)});
        ++i;
      }
    } else if (std::string_view("=,(){}[]:*.;").find(c) != std::string_view::npos) {
      out.push_back({Tok::symbol, std::string(1, c)});
      ++i;
    } else {
      return std::unexpected(validation(
          std::string("Statement wasn't well formed, can't be processed: unexpected character ") +
          c));
    }
  }
  while (!out.empty() && out.back().kind == Tok::symbol && out.back().text == ";") out.pop_back();
  out.push_back({Tok::end, ""});
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Value typed(std::string tag, Value payload) {
  std::vector<json::Member> m;
  m.push_back({std::move(tag), std::move(payload)});
  return Value::object(std::move(m));
}

std::optional<std::pair<std::string, const Value*>> entry(const Value& v) {
  if (!v.is_object() || v.members().size() != 1) return std::nullopt;
  return std::pair{v.members()[0].key, &v.members()[0].value};
}

// -1, 0, 1, or nullopt when the two cannot be ordered.
std::optional<int> compare(const Value& a, const Value& b) {
  auto ea = entry(a), eb = entry(b);
  if (!ea || !eb || ea->first != eb->first) return std::nullopt;
  if (ea->first == "N" && ea->second->is_string() && eb->second->is_string()) {
    const double x = std::strtod(ea->second->as_string().c_str(), nullptr);
    const double y = std::strtod(eb->second->as_string().c_str(), nullptr);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if ((ea->first == "S" || ea->first == "B") && ea->second->is_string() &&
      eb->second->is_string()) {
    const int c = ea->second->as_string().compare(eb->second->as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a == b) return 0;
  return std::nullopt;
}

using Condition = std::function<bool(const Value& item)>;

// A parsed WHERE clause: its test, and the `attribute = value` terms that
// every match must meet (those ANDed at its top), which can fix one key.
struct Where {
  Condition test;
  std::vector<std::pair<std::string, Value>> equal;
};

class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::vector<Value>& params)
      : t_(std::move(tokens)), params_(params) {}

  const Token& peek(std::size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool word(std::string_view w) const {
    return peek().kind == Tok::word && iequals(peek().text, w);
  }
  bool symbol(std::string_view s) const { return peek().kind == Tok::symbol && peek().text == s; }
  bool at_end() const { return peek().kind == Tok::end; }
  Token take() { return t_[std::min(p_++, t_.size() - 1)]; }

  std::expected<void, ServiceError> expect_word(std::string_view w) {
    if (!word(w)) return std::unexpected(bad(w));
    ++p_;
    return {};
  }
  std::expected<void, ServiceError> expect_symbol(std::string_view s) {
    if (!symbol(s)) return std::unexpected(bad(s));
    ++p_;
    return {};
  }
  ServiceError bad(std::string_view wanted) const {
    return validation("Statement wasn't well formed, can't be processed: Expected " +
                      std::string(wanted) + (at_end() ? " at the end" : " near " + peek().text));
  }

  std::expected<std::string, ServiceError> name() {
    if (peek().kind == Tok::word || peek().kind == Tok::quoted) return take().text;
    return std::unexpected(bad("a name"));
  }

  std::size_t params_used() const { return next_param_; }

  std::expected<Value, ServiceError> value() {
    const Token t = take();
    switch (t.kind) {
      case Tok::string:
        return typed("S", Value::string(t.text));
      case Tok::number:
        return typed("N", Value::string(t.text));
      case Tok::param:
        if (next_param_ >= params_.size())
          return std::unexpected(
              validation("Number of parameters in request and statement don't match."));
        return params_[next_param_++];
      case Tok::word:
        if (iequals(t.text, "true") || iequals(t.text, "false"))
          return typed("BOOL", Value::boolean(iequals(t.text, "true")));
        if (iequals(t.text, "null")) return typed("NULL", Value::boolean(true));
        break;
      case Tok::symbol:
        if (t.text == "{") return tuple();
        if (t.text == "[") return list();
        if (t.text == "<") return set();
        break;
      default:
        break;
    }
    --p_;
    return std::unexpected(bad("a value"));
  }

  std::expected<Value, ServiceError> tuple() {
    std::vector<json::Member> members;
    while (!symbol("}")) {
      if (peek().kind != Tok::string && peek().kind != Tok::quoted)
        return std::unexpected(bad("an attribute name"));
      std::string key = take().text;
      if (auto r = expect_symbol(":"); !r) return std::unexpected(r.error());
      auto v = value();
      if (!v) return std::unexpected(v.error());
      members.push_back({std::move(key), std::move(*v)});
      if (!symbol(",")) break;
      ++p_;
    }
    if (auto r = expect_symbol("}"); !r) return std::unexpected(r.error());
    return typed("M", Value::object(std::move(members)));
  }

  std::expected<Value, ServiceError> list() {
    std::vector<Value> items;
    while (!symbol("]")) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
      if (!symbol(",")) break;
      ++p_;
    }
    if (auto r = expect_symbol("]"); !r) return std::unexpected(r.error());
    return typed("L", Value::array(std::move(items)));
  }

  // << 'a', 'b' >> or << 1, 2 >>: a string or number set.
  std::expected<Value, ServiceError> set() {
    if (auto r = expect_symbol("<"); !r) return std::unexpected(r.error());
    std::vector<Value> items;
    std::string tag;
    while (!symbol(">")) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto e = entry(*v);
      if (!e || (e->first != "S" && e->first != "N"))
        return std::unexpected(validation("Sets hold strings or numbers"));
      tag = e->first == "S" ? "SS" : "NS";
      items.push_back(*e->second);
      if (!symbol(",")) break;
      ++p_;
    }
    if (auto r = expect_symbol(">"); !r) return std::unexpected(r.error());
    if (auto r = expect_symbol(">"); !r) return std::unexpected(r.error());
    if (items.empty()) return std::unexpected(validation("A set cannot be empty"));
    return typed(tag, Value::array(std::move(items)));
  }

  std::expected<Where, ServiceError> condition() {
    auto left = conjunction();
    if (!left) return left;
    Where w = std::move(*left);
    while (word("OR")) {
      ++p_;
      auto right = conjunction();
      if (!right) return right;
      // Either side may hold: neither side's equalities fix the item.
      w.equal.clear();
      w.test = [a = std::move(w.test), b = std::move(right->test)](const Value& item) {
        return a(item) || b(item);
      };
    }
    return w;
  }

  std::expected<Where, ServiceError> conjunction() {
    auto left = factor();
    if (!left) return left;
    Where w = std::move(*left);
    while (word("AND")) {
      ++p_;
      auto right = factor();
      if (!right) return right;
      for (auto& e : right->equal) w.equal.push_back(std::move(e));
      w.test = [a = std::move(w.test), b = std::move(right->test)](const Value& item) {
        return a(item) && b(item);
      };
    }
    return w;
  }

  std::expected<Where, ServiceError> factor() {
    if (word("NOT")) {
      ++p_;
      auto inner = factor();
      if (!inner) return inner;
      return Where{[f = std::move(inner->test)](const Value& item) { return !f(item); }, {}};
    }
    if (symbol("(")) {
      ++p_;
      auto inner = condition();
      if (!inner) return inner;
      if (auto r = expect_symbol(")"); !r) return std::unexpected(r.error());
      return inner;
    }
    auto attr = name();
    if (!attr) return std::unexpected(attr.error());
    if (word("IS")) {
      ++p_;
      bool negate = false;
      if (word("NOT")) {
        ++p_;
        negate = true;
      }
      if (!word("MISSING")) return std::unexpected(bad("MISSING"));
      ++p_;
      return Where{
          [a = *attr, negate](const Value& item) { return (item.find(a) == nullptr) != negate; },
          {}};
    }
    if (peek().kind != Tok::symbol) return std::unexpected(bad("a comparison"));
    const std::string op = take().text;
    if (op != "=" && op != "<>" && op != "!=" && op != "<" && op != ">" && op != "<=" && op != ">=")
      return std::unexpected(bad("a comparison"));
    auto v = value();
    if (!v) return std::unexpected(v.error());
    std::vector<std::pair<std::string, Value>> equal;
    if (op == "=") equal.emplace_back(*attr, *v);
    return Where{[a = *attr, op, rhs = std::move(*v)](const Value& item) {
                   const Value* lhs = item.find(a);
                   if (!lhs) return false;
                   const auto c = compare(*lhs, rhs);
                   if (op == "=") return c && *c == 0;
                   if (op == "<>" || op == "!=") return !c || *c != 0;
                   if (!c) return false;
                   if (op == "<") return *c < 0;
                   if (op == ">") return *c > 0;
                   if (op == "<=") return *c <= 0;
                   return *c >= 0;
                 },
                 std::move(equal)};
  }

 private:
  std::vector<Token> t_;
  std::size_t p_ = 0;
  const std::vector<Value>& params_;
  std::size_t next_param_ = 0;
};

std::expected<Table*, ServiceError> find_table(Tables& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end())
    return std::unexpected(
        ServiceError{"ResourceNotFoundException", "Requested resource not found"});
  return &it->second;
}

std::expected<void, ServiceError> finish(Parser& p, std::size_t param_count) {
  if (!p.at_end()) return std::unexpected(p.bad("the end of the statement"));
  if (p.params_used() != param_count)
    return std::unexpected(
        validation("Number of parameters in request and statement don't match."));
  return {};
}

// DynamoDB's refusal of a number's text, as the service words it; nullopt
// when it stores: at most 38 significant digits, magnitude from 1e-130 to
// below 1e126.
std::optional<std::string> number_refusal(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::string digits;
  long point = -1;  // digits before the decimal point
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any = true;
    } else if (c == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      break;
    }
  }
  if (point < 0) point = static_cast<long>(digits.size());
  long exponent = 0;
  if (any && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    bool exp_digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exp_digits = true;
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (!exp_digits) any = false;
    if (negative) exponent = -exponent;
  }
  if (text.empty()) return "The parameter cannot be converted to a numeric value";
  if (!any || i != text.size())
    return "The parameter cannot be converted to a numeric value: " + text;
  // The place of the leading digit: 0 for 1.5, -1 for 0.15, 2 for 150.
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::nullopt;
  const std::size_t tail = digits.find_last_not_of('0');
  const long magnitude = point - static_cast<long>(lead) - 1 + exponent;
  if (magnitude > 125)
    return "Number overflow. Attempting to store a number with magnitude larger than supported "
           "range";
  if (magnitude < -130)
    return "Number underflow. Attempting to store a number with magnitude smaller than supported "
           "range";
  if (tail - lead + 1 > 38) return "Attempting to store more than 38 significant digits in a Number";
  return std::nullopt;
}

// The first number anywhere in `v` (a typed value) that DynamoDB refuses.
std::optional<std::string> numbers_refusal(const Value& v) {
  auto e = entry(v);
  if (!e) return std::nullopt;
  const auto& [tag, payload] = *e;
  if (tag == "N" && payload->is_string()) return number_refusal(payload->as_string());
  if (tag == "NS" && payload->is_array()) {
    for (const Value& n : payload->items())
      if (n.is_string())
        if (auto why = number_refusal(n.as_string())) return why;
  }
  if (tag == "M" && payload->is_object()) {
    for (const json::Member& m : payload->members())
      if (auto why = numbers_refusal(m.value)) return why;
  }
  if (tag == "L" && payload->is_array()) {
    for (const Value& x : payload->items())
      if (auto why = numbers_refusal(x)) return why;
  }
  return std::nullopt;
}

// DynamoDB's refusal of an item about to be written to `table`: a missing or
// mistyped key, an empty key text, a number it cannot store.
std::optional<ServiceError> item_refusal(const Table& table, const Value& item) {
  const auto key_part = [&](const std::string& attr,
                            const std::string& type) -> std::optional<ServiceError> {
    const Value* v = item.is_object() ? item.find(attr) : nullptr;
    if (!v)
      return validation("One or more parameter values were invalid: Missing the key " + attr +
                        " in the item");
    auto e = entry(*v);
    if (!e || e->first != type)
      return validation("One or more parameter values were invalid: Type mismatch for key " +
                        attr + " expected: " + type + " actual: " + (e ? e->first : "NULL"));
    if ((type == "S" || type == "B") && e->second->is_string() && e->second->as_string().empty())
      return validation(
          "One or more parameter values are not valid. The AttributeValue for a key attribute "
          "cannot contain an empty " +
          std::string(type == "S" ? "string" : "binary") + " value. Key: " + attr);
    return std::nullopt;
  };
  if (auto why = key_part(table.partition_key, table.partition_type)) return why;
  if (table.sort_key)
    if (auto why = key_part(*table.sort_key, table.sort_type)) return why;
  if (item.is_object())
    for (const json::Member& m : item.members())
      if (auto why = numbers_refusal(m.value)) return validation(*why);
  return std::nullopt;
}

// The key of the one item a write's WHERE clause names: DynamoDB takes an
// UPDATE or DELETE only when the clause fixes every key attribute with an
// equality, whatever the table holds.
std::expected<std::string, ServiceError> where_key(const Table& table, const Where& where) {
  std::vector<json::Member> key;
  for (const std::string* attr :
       {&table.partition_key, table.sort_key ? &*table.sort_key : nullptr}) {
    if (!attr) continue;
    auto it = std::find_if(where.equal.begin(), where.equal.end(),
                           [&](const auto& e) { return e.first == *attr; });
    if (it == where.equal.end())
      return std::unexpected(
          validation("Where clause does not contain a mandatory equality on all key attributes"));
    key.push_back({*attr, it->second});
  }
  const Value item = Value::object(std::move(key));
  if (auto why = item_refusal(table, item)) return std::unexpected(*why);
  auto text = table.key_of(item);
  // A key value whose payload is not text ({"N": 5}) is no key.
  if (!text)
    return std::unexpected(
        validation("One or more parameter values were invalid: Missing the key in the item"));
  return *text;
}

}  // namespace

namespace {

// A number key as the service compares it: its significant digits and the
// place of the leading one, so "1", "1.0", "1e0" and "10e-1" are one key and
// "0" and "-0" another. A text that is no number is kept as it is.
std::string number_key(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  long point = -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      break;
    }
  }
  if (point < 0) point = static_cast<long>(digits.size());
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool below = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) below = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    if (below) exponent = -exponent;
  }
  if (i != text.size() || digits.empty()) return text;
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return "0";
  const std::size_t tail = digits.find_last_not_of('0');
  const long magnitude = point - static_cast<long>(lead) - 1 + exponent;
  return (negative ? "-" : "") + digits.substr(lead, tail - lead + 1) + "@" +
         std::to_string(magnitude);
}

}  // namespace

std::optional<std::string> Table::key_of(const Value& item) const {
  auto part = [&](const std::string& attr, const std::string& type) -> std::optional<std::string> {
    const Value* v = item.is_object() ? item.find(attr) : nullptr;
    if (!v) return std::nullopt;
    auto e = entry(*v);
    if (!e || e->first != type || !e->second->is_string()) return std::nullopt;
    return type == "N" ? number_key(e->second->as_string()) : e->second->as_string();
  };
  auto pk = part(partition_key, partition_type);
  if (!pk) return std::nullopt;
  std::string key = *pk;
  if (sort_key) {
    auto sk = part(*sort_key, sort_type);
    if (!sk) return std::nullopt;
    key += '\x1f';
    key += *sk;
  }
  return key;
}

bool is_select(std::string_view statement) {
  std::size_t i = 0;
  while (i < statement.size() && (statement[i] == ' ' || statement[i] == '\n' ||
                                  statement[i] == '\t' || statement[i] == '('))
    ++i;
  return iequals(statement.substr(i, 6), "select");
}

std::expected<std::vector<Value>, ServiceError> run_statement(Tables& tables,
                                                              std::string_view statement,
                                                              const std::vector<Value>& parameters,
                                                              Window* window,
                                                              std::string* item_id) {
  auto tokens = tokenize(statement);
  if (!tokens) return std::unexpected(tokens.error());
  Parser p(std::move(*tokens), parameters);
  std::vector<Value> out;

  if (p.word("SELECT")) {
    p.take();
    std::vector<std::string> projection;
    if (p.symbol("*")) {
      p.take();
    } else {
      for (;;) {
        auto n = p.name();
        if (!n) return std::unexpected(n.error());
        projection.push_back(*n);
        if (!p.symbol(",")) break;
        p.take();
      }
    }
    if (auto r = p.expect_word("FROM"); !r) return std::unexpected(r.error());
    auto tname = p.name();
    if (!tname) return std::unexpected(tname.error());
    if (p.symbol(".")) {  // "table"."index": the index's items are the table's here
      p.take();
      if (auto idx = p.name(); !idx) return std::unexpected(idx.error());
    }
    Condition where;
    if (p.word("WHERE")) {
      p.take();
      auto c = p.condition();
      if (!c) return std::unexpected(c.error());
      where = std::move(c->test);
    }
    if (auto r = finish(p, parameters.size()); !r) return std::unexpected(r.error());
    auto table = find_table(tables, *tname);
    if (!table) return std::unexpected(table.error());
    const auto& items = (*table)->items;
    auto from = window && window->after ? items.upper_bound(*window->after) : items.begin();
    for (auto at = from; at != items.end(); ++at) {
      const auto& [key, item] = *at;
      if (where && !where(item)) continue;
      if (window && out.size() >= window->take) {
        window->more = true;
        break;
      }
      if (window) window->last = key;
      if (projection.empty()) {
        out.push_back(item);
      } else {
        std::vector<json::Member> m;
        for (const std::string& a : projection)
          if (const Value* v = item.find(a)) m.push_back({a, *v});
        out.push_back(Value::object(std::move(m)));
      }
    }
    return out;
  }

  if (p.word("INSERT")) {
    p.take();
    if (auto r = p.expect_word("INTO"); !r) return std::unexpected(r.error());
    auto tname = p.name();
    if (!tname) return std::unexpected(tname.error());
    if (auto r = p.expect_word("VALUE"); !r) return std::unexpected(r.error());
    auto v = p.value();
    if (!v) return std::unexpected(v.error());
    if (auto r = finish(p, parameters.size()); !r) return std::unexpected(r.error());
    auto e = entry(*v);
    if (!e || e->first != "M") return std::unexpected(validation("INSERT takes one tuple value"));
    auto table = find_table(tables, *tname);
    if (!table) return std::unexpected(table.error());
    const Value row = *e->second;
    if (auto why = item_refusal(**table, row)) return std::unexpected(*why);
    auto key = (*table)->key_of(row);
    if (!key)
      return std::unexpected(
          validation("One or more parameter values were invalid: Missing the key in the item"));
    if (item_id) *item_id = *tname + '\x1e' + *key;
    if ((*table)->items.contains(*key))
      return std::unexpected(
          ServiceError{"DuplicateItemException", "Duplicate primary key exists in table"});
    (*table)->items.emplace(*key, row);
    return out;
  }

  if (p.word("UPDATE")) {
    p.take();
    auto tname = p.name();
    if (!tname) return std::unexpected(tname.error());
    std::vector<std::pair<std::string, Value>> sets;
    std::vector<std::string> removes;
    for (;;) {
      if (p.word("SET")) {
        p.take();
        auto a = p.name();
        if (!a) return std::unexpected(a.error());
        if (auto r = p.expect_symbol("="); !r) return std::unexpected(r.error());
        auto v = p.value();
        if (!v) return std::unexpected(v.error());
        sets.emplace_back(*a, std::move(*v));
      } else if (p.word("REMOVE")) {
        p.take();
        auto a = p.name();
        if (!a) return std::unexpected(a.error());
        removes.push_back(*a);
      } else {
        break;
      }
      while (p.symbol(",")) {
        p.take();
        if (p.word("SET") || p.word("REMOVE")) break;
        auto a = p.name();
        if (!a) return std::unexpected(a.error());
        if (p.symbol("=")) {
          p.take();
          auto v = p.value();
          if (!v) return std::unexpected(v.error());
          sets.emplace_back(*a, std::move(*v));
        } else {
          removes.push_back(*a);
        }
      }
    }
    if (sets.empty() && removes.empty()) return std::unexpected(p.bad("SET or REMOVE"));
    if (auto r = p.expect_word("WHERE"); !r) return std::unexpected(r.error());
    auto where = p.condition();
    if (!where) return std::unexpected(where.error());
    if (auto r = finish(p, parameters.size()); !r) return std::unexpected(r.error());
    auto table = find_table(tables, *tname);
    if (!table) return std::unexpected(table.error());
    auto key = where_key(**table, *where);
    if (!key) return std::unexpected(key.error());
    if (item_id) *item_id = *tname + '\x1e' + *key;
    auto found = (*table)->items.find(*key);
    // An UPDATE changes only an item that is there and meets the rest of the clause.
    if (found == (*table)->items.end() || !where->test(found->second))
      return std::unexpected(
          ServiceError{"ConditionalCheckFailedException", "The conditional request failed"});
    for (const auto& [a, v] : sets) {
      if (a == (*table)->partition_key || ((*table)->sort_key && a == *(*table)->sort_key))
        return std::unexpected(
            validation("Cannot update attribute " + a + ". This attribute is part of the key"));
    }
    // The item changes only once the whole change is known to store.
    Value item = found->second;
    for (const auto& [a, v] : sets) {
      if (Value* old = const_cast<Value*>(item.find(a)))
        *old = v;
      else
        item.members().push_back({a, v});
    }
    for (const std::string& a : removes) {
      auto& m = item.members();
      m.erase(std::remove_if(m.begin(), m.end(), [&](const json::Member& x) { return x.key == a; }),
              m.end());
    }
    if (auto why = item_refusal(**table, item)) return std::unexpected(*why);
    found->second = std::move(item);
    return out;
  }

  if (p.word("DELETE")) {
    p.take();
    if (auto r = p.expect_word("FROM"); !r) return std::unexpected(r.error());
    auto tname = p.name();
    if (!tname) return std::unexpected(tname.error());
    if (auto r = p.expect_word("WHERE"); !r) return std::unexpected(r.error());
    auto where = p.condition();
    if (!where) return std::unexpected(where.error());
    if (auto r = finish(p, parameters.size()); !r) return std::unexpected(r.error());
    auto table = find_table(tables, *tname);
    if (!table) return std::unexpected(table.error());
    auto key = where_key(**table, *where);
    if (!key) return std::unexpected(key.error());
    if (item_id) *item_id = *tname + '\x1e' + *key;
    // No item with the key deletes nothing and succeeds; one that fails the
    // rest of the clause is a failed condition.
    auto found = (*table)->items.find(*key);
    if (found == (*table)->items.end()) return out;
    if (!where->test(found->second))
      return std::unexpected(
          ServiceError{"ConditionalCheckFailedException", "The conditional request failed"});
    (*table)->items.erase(found);
    return out;
  }

  return std::unexpected(
      validation("Statement wasn't well formed, can't be processed: unsupported statement"));
}

std::optional<std::string> statement_table(std::string_view statement) {
  auto tokens = tokenize(statement);
  if (!tokens) return std::nullopt;
  Parser p(std::move(*tokens), {});
  if (p.word("INSERT")) {
    p.take();
    if (!p.word("INTO")) return std::nullopt;
  } else if (p.word("UPDATE")) {
    // the name follows
  } else if (p.word("DELETE")) {
    p.take();
    if (!p.word("FROM")) return std::nullopt;
  } else if (p.word("SELECT")) {
    while (!p.at_end() && !p.word("FROM")) p.take();
    if (p.at_end()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.take();
  auto name = p.name();
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace zv::testing::fake_dynamodb
