// The document browser of an Elasticsearch session: an index, alias, data
// stream or pattern as pages of JSON documents (offsets to 10,000, then
// search_after), counts, index facts, the console text of a browse, and
// single and bulk writes that wait until searches see them.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/cell.h"
#include "core/document.h"
#include "core/page_tokens.h"
#include "core/text.h"
#include "engines/elasticsearch/catalog.h"
#include "engines/elasticsearch/rows.h"
#include "engines/elasticsearch/session.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Error;

// Elasticsearch by default refuses a search whose from plus size exceeds this number. The body
// builder and the next-page logic in find both test against it, so they have to agree on the same
// value.
constexpr std::uint64_t kResultWindow = 10'000;
// Upper bound for the page of a real search; the console text of a browse has the smaller bound
// below.
constexpr std::uint32_t kMaxPage = 1000;
constexpr std::uint32_t kMaxStatementPage = 100;
// 4 × 1024 × 1024. A longer document is listed without its text and marked truncated, but its
// fields are still filled in.
constexpr std::size_t kMaxDocumentText = 4'194'304;
// Counts the direct children of one node, not the whole tree, since value_node starts a new count
// at each level.
constexpr std::size_t kMaxChildren = 500;
constexpr std::uint32_t kBulkTimeoutSecs = 300;

json::Member member(std::string key, json::Value value) {
  json::Member m;
  m.key = std::move(key);
  m.value = std::move(value);
  return m;
}

// Builds a single-member object, the shape nearly every query clause has: one("a", x) gives {"a":
// x}.
json::Value one(std::string key, json::Value value) {
  std::vector<json::Member> m;
  m.push_back(member(std::move(key), std::move(value)));
  return json::Value::object(std::move(m));
}

std::string_view trim(std::string_view s) { return core::trim_unicode_space(s); }

// Changes only A to Z, so the bytes of non-ASCII characters pass through untouched and the result
// does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The label goes into the error message, so the user can tell a broken filter from a broken sort.
core::Result<json::Value> parse_labelled(std::string_view text, std::string_view label) {
  auto parsed = json::parse(text);
  if (!parsed)
    return Error::syntax(
        fmt::format("The {} is not valid JSON: {}", label, parsed.error().text(text)));
  return std::move(*parsed);
}

// Chooses the query from the first character after trimming. Empty text matches everything, text
// starting with a brace has to be a complete JSON query, and anything else is passed on as query
// string syntax: status:paid becomes {"query_string": {"query": "status:paid"}}.
core::Result<json::Value> filter_to_query(std::string_view filter) {
  const std::string_view f = trim(filter);
  if (f.empty()) return one("match_all", json::Value::object());
  if (f.front() == '{') return parse_labelled(f, "filter");
  return one("query_string", one("query", json::Value::string(std::string(f))));
}

// Splits at commas and strips spaces and surrounding quotes, so both "email", "total" and email,
// total give the same two names. Empty pieces are skipped, which makes a trailing comma harmless.
// An empty result makes the search body leave out _source, and whole documents come back.
std::vector<std::string> projection_fields(std::string_view projection) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The test is <= so that text ending in a comma still gets its last, empty piece; at then moves
  // to size + 1, which ends the loop.
  while (at <= projection.size()) {
    std::size_t end = projection.find(',', at);
    if (end == std::string_view::npos) end = projection.size();
    std::string_view piece = trim(projection.substr(at, end - at));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    piece = trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    at = end + 1;
  }
  return out;
}

// A field's mapping among the merged top-level fields of the searched
// indices, through "properties" and, for the last part, multi-fields.
const json::Value* mapped_field(const std::vector<json::Member>& mapping, std::string_view field) {
  // node is the mapping reached so far and level the members the next part is looked up in. level
  // becomes null when a node has no properties, which leaves multi-fields as the only way further
  // down.
  const json::Value* node = nullptr;
  const std::vector<json::Member>* level = &mapping;
  std::size_t at = 0;
  while (at <= field.size()) {
    std::size_t dot = field.find('.', at);
    if (dot == std::string_view::npos) dot = field.size();
    const std::string_view part = field.substr(at, dot - at);
    at = dot + 1;
    const json::Value* next = nullptr;
    if (level)
      for (const json::Member& m : *level)
        if (m.key == part) next = &m.value;
    // Tried only when properties did not have the part. For title.raw, title is found at the top
    // level, has no properties, and raw is then taken from its "fields". The first part of a name
    // never gets here, because node is still null.
    if (!next && node) {
      const json::Value* fields = node->is_object() ? node->find("fields") : nullptr;
      next = fields && fields->is_object() ? fields->find(part) : nullptr;
    }
    if (!next || !next->is_object()) return nullptr;
    node = next;
    const json::Value* props = node->find("properties");
    level = props && props->is_object() ? &props->members() : nullptr;
  }
  return node;
}

// The name a grid sort on `field` uses: a full-text field sorts by its
// keyword multi-field, as the cluster cannot sort full text; a field no
// index maps, or full text without a keyword form, is refused before the
// search with a sentence of ours.
core::Result<std::string> sort_field(std::string_view field,
                                     const std::vector<json::Member>* mapping) {
  // Without a mapping there is nothing to check against, so the name goes to the cluster as typed.
  // Names starting with an underscore, such as _id or _score, are not in the mapping and would
  // otherwise be refused as unmapped.
  if (!mapping || field.empty() || field.front() == '_') return std::string(field);
  const json::Value* node = mapped_field(*mapping, field);
  if (!node)
    return Error::invalid_input(
        fmt::format("The documents cannot be sorted by `{}`: no index searched maps that field.",
                    core::message_excerpt(field)));
  const json::Value* type = node->find("type");
  const json::Value* fielddata = node->find("fielddata");
  const bool text = type && type->is_string() && type->as_string() == "text";
  // Full text with fielddata switched on can be sorted directly, so it keeps its own name like the
  // non-text types.
  if (!text || (fielddata && fielddata->is_bool() && fielddata->as_bool()))
    return std::string(field);
  // The first keyword multi-field in mapping order wins. A text field title with a keyword form
  // named raw is sorted as title.raw.
  if (const json::Value* fields = node->find("fields"); fields && fields->is_object()) {
    for (const json::Member& m : fields->members()) {
      const json::Value* t = m.value.is_object() ? m.value.find("type") : nullptr;
      if (t && t->is_string() && t->as_string() == "keyword")
        return fmt::format("{}.{}", field, m.key);
    }
  }
  return Error::invalid_input(fmt::format(
      "The documents cannot be sorted by `{}`: it is a full-text field with no keyword form. "
      "Sort by a keyword field instead.",
      core::message_excerpt(field)));
}

// The fields a sort text names, in order.
std::vector<std::pair<std::string, bool>> sort_pieces(std::string_view sort) {
  // Each pair holds the field name and whether the order is descending. "total DESC, name" gives
  // total with true and name with false.
  std::vector<std::pair<std::string, bool>> out;
  std::size_t at = 0;
  while (at <= sort.size()) {
    std::size_t end = sort.find(',', at);
    if (end == std::string_view::npos) end = sort.size();
    const std::string_view piece = trim(sort.substr(at, end - at));
    at = end + 1;
    if (piece.empty()) continue;
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < piece.size()) {
      while (w < piece.size() && std::isspace(static_cast<unsigned char>(piece[w]))) ++w;
      std::size_t e = w;
      while (e < piece.size() && !std::isspace(static_cast<unsigned char>(piece[e]))) ++e;
      if (e > w) words.emplace_back(piece.substr(w, e - w));
      w = e;
    }
    // Only the second word is looked at, in any letter case. Every other word there, or none,
    // means ascending, and further words are ignored.
    const bool desc = words.size() > 1 && lower_ascii(words[1]) == "desc";
    out.emplace_back(std::move(words[0]), desc);
  }
  return out;
}

// Turns the pieces into an array in the order typed, as the first clause is the primary sort:
// "total desc, name" becomes [{"total": "desc"}, {"name": "asc"}]. The first field that sort_field
// refuses ends the whole request.
core::Result<json::Value> sort_clauses(std::string_view sort,
                                       const std::vector<json::Member>* mapping) {
  std::vector<json::Value> out;
  for (auto& [field, desc] : sort_pieces(sort)) {
    ZV_ASSIGN_OR_RETURN(std::string name, sort_field(field, mapping));
    out.push_back(one(std::move(name), json::Value::string(desc ? "desc" : "asc")));
  }
  return json::Value::array(std::move(out));
}

// True for a sort text whose clauses name a mapped field (not `_id`,
// `_score`, ...): its fields are checked against the mapping first.
bool sort_names_fields(std::string_view sort) {
  sort = trim(sort);
  // A sort given as JSON is sent as written and its fields are not checked, so it needs no mapping
  // request.
  if (sort.empty() || sort.front() == '{' || sort.front() == '[') return false;
  for (const auto& piece : sort_pieces(sort))
    if (!piece.first.starts_with("_")) return true;
  return false;
}

// Where a page starts. read_cursor sets exactly one of the two: from is a plain offset inside the
// result window, after holds the sort values of the last document already shown.
struct Cursor {
  std::optional<std::uint64_t> from;
  std::optional<json::Value> after;
};

core::Result<Cursor> read_cursor(const std::optional<std::string>& text) {
  // No cursor means the first page, which is offset 0 and not an empty cursor; find relies on from
  // being set to hand out the next offset.
  if (!text || text->empty()) return Cursor{0, std::nullopt};
  const Error bad = Error::invalid_input("The page cursor is not valid.");
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return bad;
  // Accepts the two shapes find writes into its next token, {"from": 100} and {"after": [...]}.
  // The type test refuses an offset that was not parsed as an unsigned integer, such as a negative
  // or fractional one.
  if (const json::Value* f = parsed->find("from"); f && f->type() == json::Type::uint64)
    return Cursor{f->as_uint64(), std::nullopt};
  if (const json::Value* a = parsed->find("after"); a && a->is_array())
    return Cursor{std::nullopt, *a};
  return bad;
}

// A limit of 0 becomes 1 and 5000 becomes 1000, so a page has at least one document and the body
// builder never sees a size of zero.
std::uint32_t page_of(std::uint32_t limit) { return limit == 0 ? 1 : std::min(limit, kMaxPage); }

// Shared by find, which sends the body, and statement, which only prints it. Without a mapping the
// sort names are used as typed, so the printed text can name title where the search would use
// title.raw.
core::Result<json::Value> build_search_body(const core::FindRequest& r, const Cursor& cursor,
                                            std::uint32_t page,
                                            const std::vector<json::Member>* mapping = nullptr) {
  std::vector<json::Member> body;
  ZV_ASSIGN_OR_RETURN(json::Value query, filter_to_query(r.filter));
  body.push_back(member("query", std::move(query)));
  const std::vector<std::string> fields = projection_fields(r.projection);
  if (!fields.empty()) {
    std::vector<json::Value> list;
    for (const std::string& f : fields) list.push_back(json::Value::string(f));
    body.push_back(member("_source", json::Value::array(std::move(list))));
  }
  const std::string_view sort = trim(r.sort);
  const bool sorted = !sort.empty();
  if (sorted) {
    if (sort.front() == '{' || sort.front() == '[') {
      // JSON is passed through after parsing, so its clauses can use options the short form has no
      // words for.
      ZV_ASSIGN_OR_RETURN(json::Value s, parse_labelled(sort, "sort"));
      body.push_back(member("sort", std::move(s)));
    } else {
      ZV_ASSIGN_OR_RETURN(json::Value clauses, sort_clauses(sort, mapping));
      body.push_back(member("sort", std::move(clauses)));
    }
  }
  if (cursor.after) {
    // search_after compares sort values, so it means nothing without a sort. This case arises when
    // the sort is cleared while a cursor from the sorted browse is still in use.
    if (!sorted) return Error::invalid_input("Paging past 10,000 documents needs a sort.");
    body.push_back(member("search_after", *cursor.after));
  } else {
    const std::uint64_t offset = cursor.from.value_or(0);
    // Tests the page itself, without the extra hit. Offset 9,900 with a page of 100 ends exactly
    // at 10,000 and passes; offset 9,950 with the same page is refused.
    if (offset + page > kResultWindow)
      return Error::invalid_input(
          "Pages past 10,000 documents need a sort: add one (e.g. { \"timestamp\": \"desc\" }) to "
          "page "
          "further.");
    if (offset != 0) body.push_back(member("from", json::Value::uint64(offset)));
  }
  // One hit more than the page tells whether another page follows; the page
  // that ends exactly at the window's end cannot ask for it (the server
  // refuses a window past 10,000), so it asks for the page alone.
  const bool at_window_end = !cursor.after && cursor.from.value_or(0) + page + 1 > kResultWindow;
  // With a page of 100, offset 9,800 asks for 101 hits, while offset 9,900 asks for 100 because
  // the extra one would be hit 10,001. Paging by sort values has no offset and can ask for the
  // extra hit each time.
  body.push_back(member("size", json::Value::uint64(at_window_end ? page : page + 1)));
  // The total is not read from the search answer, so the cluster is told not to work it out; count
  // asks for it separately.
  body.push_back(member("track_total_hits", json::Value::boolean(false)));
  return json::Value::object(std::move(body));
}

// Turns one JSON value into a tree node, calling itself for members and elements. path is the
// dotted mapping path used to look up types, while name is only the label shown for this node.
core::ValueNode value_node(std::string name, const std::string& path, const json::Value& v,
                           const FieldTypes& types) {
  core::ValueNode n;
  // The value is wrapped in a one-member object so that object_fields produces its label and shown
  // value the same way as for a whole document. name is copied here because it is moved into the
  // key on the next line.
  core::Document one_field = object_fields(one(name, v), types, kConsoleTextLimit);
  n.key = std::move(name);
  n.type_label = one_field.front().type_name;
  n.value = std::move(one_field.front().value);
  std::size_t i = 0;
  const auto add = [&](std::string key, const std::string& child_path, const json::Value& c) {
    // The counter also advances past the cap, so 700 elements give 500 children and a remainder of
    // 700 - 500 = 200 in more.
    if (i++ < kMaxChildren) {
      core::ValueNode child = value_node(std::move(key), child_path, c, types);
      n.children.push_back(std::move(child));
    } else {
      ++n.more;
    }
  };
  if (v.is_object()) {
    for (const json::Member& m : v.members())
      add(m.key, fmt::format("{}.{}", path, m.key), m.value);
  } else if (v.is_array()) {
    // Elements are labelled 0, 1, 2 but keep the path of the array, because an Elasticsearch
    // mapping has no level for arrays: sku inside the second element of items is still items.sku.
    // The label is made before add advances the counter.
    for (const json::Value& e : v.items()) add(std::to_string(i), path, e);
  }
  // A nested type name comes from its own path, not the one-member wrapper.
  if (!v.is_array() && !types.empty()) {
    if (auto it = types.find(path); it != types.end()) n.type_label = it->second;
  }
  return n;
}

// Keeps whole numbers exact where they fit and falls back to a double otherwise. "-5" becomes a
// signed integer, "+5" an unsigned 5, and "1.5" a double; text that is not entirely a number gives
// nothing.
std::optional<json::Value> parse_number(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (negative) {
      std::int64_t n = 0;
      // Reads from t, not digits, so the minus sign is part of the number and the lowest 64-bit
      // value still fits. The unsigned branch reads digits instead, because from_chars does not
      // accept a leading plus.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && p == t.data() + t.size()) return json::Value::int64(n);
    } else {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size()) return json::Value::uint64(n);
    }
  }
  const std::string s(t);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // Whole numbers too large for 64 bits also end up here and lose precision. Trailing characters
  // are refused, as are infinity and NaN, which JSON cannot express.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return json::Value::float64(d);
}

// Converts an imported cell by the mapped type of its column. Text that does not fit the type is
// kept as a string instead of failing, which leaves the decision about that row to the cluster.
json::Value import_value(const std::string& text, std::string_view type) {
  if (is_es_numeric_type(type)) {
    if (auto n = parse_number(text)) return *n;
    return json::Value::string(text);
  }
  // With no type known, the text itself decides: true or false, then a JSON object or array, then
  // a number, and otherwise a string. Broken JSON such as "{a" falls through to a string.
  if (type.empty()) {
    const std::string_view t = trim(text);
    if (t == "true" || t == "false") return json::Value::boolean(t == "true");
    if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
      if (auto v = json::parse(t)) return std::move(*v);
    }
    if (!t.empty())
      if (auto n = parse_number(t)) return *n;
    return json::Value::string(text);
  }
  if (type == "object" || type == "nested" || type == "flattened") {
    if (auto v = json::parse(text)) return std::move(*v);
    return json::Value::string(text);
  }
  // Accepts yes, no, 1 and 0 in any letter case besides true and false. Other words drop out of
  // the branch and are sent as strings.
  if (type == "boolean") {
    const std::string t = lower_ascii(trim(text));
    if (t == "true" || t == "yes" || t == "1") return json::Value::boolean(true);
    if (t == "false" || t == "no" || t == "0") return json::Value::boolean(false);
  }
  return json::Value::string(text);
}

// Checks the text before a write and returns it serialized again from the parsed value, so the
// spacing the user typed is not what gets sent. Arrays and single values are valid JSON but are
// refused, because a document has to be an object.
core::Result<std::string> parse_document(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return Error::syntax(
        fmt::format("The document is not valid JSON: {}", parsed.error().text(text)));
  if (!parsed->is_object())
    return Error::invalid_input("A document is a JSON object: { \"field\": value }.");
  return json::to_string(*parsed);
}

core::Result<std::pair<std::string, std::string>> split_document_key(std::string_view key) {
  // Splits at the first slash, because an index name cannot contain one but an id can: logs/a/b is
  // index logs and id a/b. An empty half is refused, so a hit listed without an id, with the key
  // logs/, cannot be replaced or removed.
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size())
    return Error::invalid_input("Unknown document.");
  return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

const core::DocumentProfile& es_profile() {
  // A function-local static is built once, on first use, and lives until the program ends, so the
  // reference profile returns stays valid.
  static const core::DocumentProfile p{
      .language = "Query DSL",
      .filter_example = "{ \"match\": { \"status\": \"paid\" } }  or  status:paid AND total:>100",
      .projection_example = "\"email\", \"total\"",
      .sort = true,
      .aggregation = false,
      .validation = false,
      .text_format = "json",
      .new_document = "{\n}",
      .filtered_count = true};
  return p;
}

}  // namespace

const core::DocumentProfile& EsSession::profile() const { return es_profile(); }

// Reads the cursor, builds the body, searches, and then turns hits into entries using the field
// types. A bad cursor, filter or sort is refused before the search is sent.
core::Result<core::DocumentPage> EsSession::find(const core::FindRequest& r) {
  const auto started = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(Cursor cursor, read_cursor(r.cursor));
  const std::uint32_t page = page_of(r.limit);
  // A sort by fields needs their mapping before the search: full text sorts
  // by its keyword form, and the cluster refuses a field no index maps.
  std::optional<std::vector<json::Member>> mapping;
  if (sort_names_fields(r.sort)) {
    // A failed mapping request does not fail the browse: mapping stays empty and the sort goes out
    // as typed for the cluster to judge.
    if (auto got = index_mapping(*client_, r.object.name)) mapping = std::move(*got);
  }
  ZV_ASSIGN_OR_RETURN(json::Value body,
                      build_search_body(r, cursor, page, mapping ? &*mapping : nullptr));
  auto answer =
      client_->post_json(fmt::format("/{}/_search", encode_path_segment(r.object.name)), body);

  FieldTypes types;
  bool cached = false;
  {
    // The lock covers only the lookup and, further down, the store, never the mapping request
    // between them. Two browses of the same object may therefore both fetch the mapping, and the
    // later store replaces the earlier.
    std::lock_guard lock(types_mu_);
    if (auto it = field_types_cache_.find(r.object.name); it != field_types_cache_.end()) {
      types = it->second;
      cached = true;
    }
  }
  if (!cached) {
    if (!mapping) {
      if (auto got = index_mapping(*client_, r.object.name)) mapping = std::move(*got);
    }
    if (mapping) {
      std::vector<std::pair<std::string, std::string>> flat;
      // The mapping can be moved from here because the search body, its only other reader, is
      // already built. Flattening gives dotted names such as address.city, the same form
      // value_node uses for its paths.
      flatten_mapping_fields(json::Value::object(std::move(*mapping)), "", flat);
      for (auto& [name, type] : flat) types[name] = type;
    }
    std::lock_guard lock(types_mu_);
    field_types_cache_[r.object.name] = types;
  }
  if (!answer) return std::move(answer).error();

  const json::Value* outer = answer->is_object() ? answer->find("hits") : nullptr;
  // The hits sit in an array named hits inside an object of the same name. An answer without them
  // is shown as an empty page, not as an error.
  const json::Value* hits = outer && outer->is_object() ? outer->find("hits") : nullptr;
  const std::vector<json::Value> all =
      hits && hits->is_array() ? hits->items() : std::vector<json::Value>{};
  core::DocumentPage out;
  // Leaves out the extra hit, which was requested only to learn whether another page follows.
  const std::size_t count = std::min<std::size_t>(all.size(), page);
  for (std::size_t i = 0; i < count; ++i) {
    const json::Value& hit = all[i];
    const json::Value* id_v = hit.is_object() ? hit.find("_id") : nullptr;
    const json::Value* index_v = hit.is_object() ? hit.find("_index") : nullptr;
    const std::string id = id_v && id_v->is_string() ? id_v->as_string() : "";
    const std::string index = index_v && index_v->is_string() ? index_v->as_string() : "";
    core::DocumentEntry e;
    // Uses the index the hit came from, not the name browsed, since an alias or a pattern can
    // cover several indices. replace and remove later split this key to address the document.
    e.key = fmt::format("{}/{}", index, id);
    const std::string quoted = json::to_string(json::Value::string(id));
    // The index is shown only when it differs from the name browsed. The id is written as a JSON
    // string, so quotes and control characters in it are escaped.
    e.label = index == r.object.name ? fmt::format("_id: {}", quoted)
                                     : fmt::format("_id: {} \u00b7 {}", quoted, index);
    const json::Value* src = hit.is_object() ? hit.find("_source") : nullptr;
    const json::Value source = src && src->is_object() ? *src : json::Value::object();
    e.text = json::to_string(source, true);
    if (e.text.size() > kMaxDocumentText) {
      e.text.clear();
      e.truncated = true;
    }
    for (const json::Member& m : source.members())
      e.fields.push_back(value_node(m.key, m.key, m.value, types));
    out.documents.push_back(std::move(e));
  }
  // The sort values come from the last hit shown, not from the extra one. Starting after the extra
  // hit would skip it, as neither page would contain it.
  const json::Value* last_sort =
      count > 0 && all[count - 1].is_object() ? all[count - 1].find("sort") : nullptr;
  const bool has_sort = last_sort && last_sort->is_array();
  // A page ending on the sort values it was asked to start after would be
  // asked for again and again.
  if (cursor.after && has_sort && json::to_string(*last_sort) == json::to_string(*cursor.after))
    return core::page_token_repeated("Elasticsearch");
  // At the window's end a full sorted page may have more after it.
  const bool window_end = !cursor.after && cursor.from.value_or(0) + page + 1 > kResultWindow;
  // Either the extra hit arrived or the page filled the window to its end, where no extra hit
  // could be requested. The second case needs sort values, because only they can lead further.
  if ((all.size() > page || (window_end && has_sort && all.size() == page)) && count > 0) {
    // Dereferences last_sort, so it may be called only where has_sort is true.
    const auto after = [&] { return json::to_string(one("after", *last_sort)); };
    if (cursor.from) {
      // With 100 per page, offset 9,800 leads to 9,900, since 9,900 + 100 still fits the window.
      // From 9,900 the next offset would be 10,000, so a sorted browse switches to its sort
      // values. An unsorted one gets the offset anyway, and the next request then answers with the
      // message asking for a sort.
      const std::uint64_t next = *cursor.from + count;
      if (next + count <= kResultWindow)
        out.next = json::to_string(one("from", json::Value::uint64(next)));
      else if (has_sort)
        out.next = after();
      else
        out.next = json::to_string(one("from", json::Value::uint64(next)));
    } else if (has_sort) {
      out.next = after();
    }
  }
  out.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  return out;
}

core::Result<std::optional<core::RowCount>> EsSession::count(const core::ObjectRef& object,
                                                             std::string_view filter) {
  ZV_ASSIGN_OR_RETURN(json::Value query, filter_to_query(filter));
  ZV_ASSIGN_OR_RETURN(
      json::Value answer,
      client_->post_json(fmt::format("/{}/_count", encode_path_segment(object.name)),
                         one("query", std::move(query))));
  // A count that is missing, textual or negative gives an empty result, meaning the number is
  // unknown. A failed request is still returned as an error.
  const json::Value* c = answer.is_object() ? answer.find("count") : nullptr;
  const std::optional<std::int64_t> n = c && !c->is_string() ? json_integer(*c) : std::nullopt;
  if (!n || *n < 0) return std::optional<core::RowCount>{};
  return std::optional<core::RowCount>{core::RowCount{static_cast<std::uint64_t>(*n), true, true}};
}

core::Result<std::vector<core::DocumentIndex>> EsSession::indexes(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(std::vector<IndexRow> rows, cat_indices(*client_, object.name));
  // The aliases are extra information: if this request fails, the indices are still listed, just
  // without an aliases entry.
  auto aliases = cat_aliases(*client_);
  std::vector<core::DocumentIndex> out;
  const auto num = [](const std::optional<std::int64_t>& v, std::string_view none) {
    return v ? std::to_string(*v) : std::string(none);
  };
  for (const IndexRow& r : rows) {
    core::DocumentIndex d;
    d.name = r.index;
    d.keys =
        fmt::format("{} shards \u00b7 {} replicas", num(r.primaries, "?"), num(r.replicas, "?"));
    d.props = {{"health", r.health}, {"status", r.status}, {"docs", num(r.docs_count, "\u2014")}};
    std::string names;
    if (aliases) {
      // There is one row for each pair of alias and index, so an index with two aliases matches
      // twice and the names are joined with a comma.
      for (const AliasRow& a : *aliases)
        if (a.index == r.index) names += (names.empty() ? "" : ", ") + a.alias;
    }
    if (!names.empty()) d.props.emplace_back("aliases", names);
    d.size_bytes = r.store_size;
    out.push_back(std::move(d));
  }
  return out;
}

core::Result<std::string> EsSession::statement(const core::FindRequest& r) const {
  // A limit of 0 still needs a valid page to build the body, so 1 stands in and the size is
  // removed again below.
  const std::uint32_t page = r.limit == 0 ? 1 : std::min(r.limit, kMaxStatementPage);
  ZV_ASSIGN_OR_RETURN(json::Value body, build_search_body(r, Cursor{0, std::nullopt}, page));
  // A limit of 0 is every hit: the size is left to the reader (an export
  // scrolls through them all).
  std::erase_if(body.members(), [&](const json::Member& m) {
    return m.key == "track_total_hits" || (r.limit == 0 && m.key == "size");
  });
  // The builder asked for one hit more than the page. For a limit of 50 the body says 51 at this
  // point and is set back to 50, which is what the user asked to see.
  for (json::Member& m : body.members())
    if (m.key == "size") m.value = json::Value::uint64(page);
  return fmt::format("POST /{}/_search\n{}", r.object.name, json::to_string(body, true));
}

// The one route for single-document writes, so the read-only check here covers insert, replace and
// remove. Callers encode the path themselves and must not add a query, because the refresh option
// is appended with a question mark.
core::Result<json::Value> EsSession::write_document(std::string method, std::string path,
                                                    std::string body) {
  if (info_.read_only) return Error::read_only();
  EsRequest r;
  r.method = std::move(method);
  r.path = std::move(path) + "?refresh=wait_for";
  r.body = std::move(body);
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, client_->request(r));
  // A successful answer that is not JSON becomes a default value; insert then falls back to the
  // name it was given.
  return answer.is_json() ? answer.json() : json::Value();
}

core::Result<std::string> EsSession::insert(const core::ObjectRef& object,
                                            std::string_view document) {
  ZV_ASSIGN_OR_RETURN(std::string doc, parse_document(document));
  ZV_ASSIGN_OR_RETURN(
      json::Value answer,
      write_document("POST", fmt::format("/{}/_doc", encode_path_segment(object.name)), doc));
  // The cluster chooses the id, and the index can differ from the name written to when that is an
  // alias or a data stream. Both are read from the answer, so the returned key addresses the new
  // document in replace and remove.
  const json::Value* index = answer.is_object() ? answer.find("_index") : nullptr;
  const json::Value* id = answer.is_object() ? answer.find("_id") : nullptr;
  return fmt::format("{}/{}", index && index->is_string() ? index->as_string() : object.name,
                     id && id->is_string() ? id->as_string() : "");
}

// The object is ignored, because the key already names the index that holds the document. PUT
// stores the new text as the whole document, so fields left out of it are gone afterwards.
core::Status EsSession::replace(const core::ObjectRef&, std::string_view key,
                                std::string_view document) {
  ZV_ASSIGN_OR_RETURN(auto parts, split_document_key(key));
  ZV_ASSIGN_OR_RETURN(std::string doc, parse_document(document));
  ZV_TRY(write_document("PUT",
                        fmt::format("/{}/_doc/{}", encode_path_segment(parts.first),
                                    encode_path_segment(parts.second)),
                        doc));
  return core::ok();
}

core::Status EsSession::remove(const core::ObjectRef&, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(auto parts, split_document_key(key));
  ZV_TRY(write_document("DELETE",
                        fmt::format("/{}/_doc/{}", encode_path_segment(parts.first),
                                    encode_path_segment(parts.second)),
                        ""));
  return core::ok();
}

core::Result<std::uint64_t> EsSession::insert_many(
    const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
    std::span<const std::vector<std::optional<std::string>>> rows) {
  // Needs its own check, since the bulk request goes straight to the client and not through
  // write_document.
  if (info_.read_only) return Error::read_only();
  std::string body;
  // Each row becomes two lines, an action and the document. A row with _id 7 and total 5 gives
  // {"index": {"_index": ..., "_id": "7"}} followed by {"total": 5}, if total has a numeric type.
  for (const auto& row : rows) {
    std::vector<json::Member> meta;
    meta.push_back(member("_index", json::Value::string(object.name)));
    std::vector<json::Member> doc;
    const std::size_t n = std::min(row.size(), columns.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A cell without a value leaves the field out of the document instead of writing null.
      if (!row[i]) continue;
      // _id is metadata and belongs on the action line, not among the fields. Without it the
      // cluster generates an id; with an id that already exists, the index action overwrites that
      // document.
      if (columns[i].name == "_id")
        meta.push_back(member("_id", json::Value::string(*row[i])));
      else
        doc.push_back(member(columns[i].name, import_value(*row[i], columns[i].data_type)));
    }
    body += json::to_string(one("index", json::Value::object(std::move(meta)))) + "\n";
    // The bulk format requires a line feed after every line, including the last one.
    body += json::to_string(json::Value::object(std::move(doc))) + "\n";
  }
  EsRequest r;
  r.method = "POST";
  r.path = "/_bulk?refresh=wait_for";
  r.body = std::move(body);
  r.ndjson = true;
  r.timeout_secs = kBulkTimeoutSecs;
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, client_->request(r));
  const json::Value v = answer.is_json() ? answer.json() : json::Value();
  const std::uint64_t accepted = bulk_affected(v).value_or(0);
  const json::Value* errors = v.is_object() ? v.find("errors") : nullptr;
  // A bulk request can succeed as a whole while single items fail, so the errors flag decides, not
  // the status of the request.
  if (!errors || !errors->is_bool() || !errors->as_bool()) return accepted;
  std::string reason = "unknown error";
  if (const json::Value* items = v.find("items"); items && items->is_array()) {
    for (const json::Value& item : items->items()) {
      if (!item.is_object() || item.members().empty()) continue;
      // An item wraps its result in one member named after the action, as in {"index": {"error":
      // {"reason": ...}}}, so the first member is the result. The first reason found is reported
      // for the whole batch.
      const json::Value* error = item.members().front().value.is_object()
                                     ? item.members().front().value.find("error")
                                     : nullptr;
      const json::Value* why = error && error->is_object() ? error->find("reason") : nullptr;
      if (why && why->is_string()) {
        reason = why->as_string();
        break;
      }
    }
  }
  // With 100 rows and 97 accepted this says 3 of 100. A bulk request is not a transaction, so the
  // 97 stay written even though the call returns an error.
  return Error::constraint(fmt::format("{} of {} documents were rejected: {}",
                                       rows.size() - accepted, rows.size(), reason));
}

}  // namespace zv::engines::elasticsearch
