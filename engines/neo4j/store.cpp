// The graph document browser: pages of a label's nodes or a type's
// relationships (by offset, or sorted pages by the last document's keys),
// counts, the indexes that cover them, and rows imported as nodes. The graph
// is not edited one document at a time.

#include "engines/neo4j/store.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/profile/base64.h"
#include "core/text.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/statements.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {
namespace json = core::json;
using core::Error;

namespace {

// The one error for a cursor that cannot be read, whatever part of it is wrong.
Error invalid_cursor() { return Error::invalid_input(std::string(kInvalidCursor)); }

// A cursor's key, strictly URL-safe base64 without padding; empty is no key.
std::optional<std::string> cursor_key_bytes(std::string_view text) {
  // `parse_page_cursor` refuses a missing key like an undecodable one, so a bare "k" is an invalid
  // cursor.
  if (text.empty()) return std::nullopt;
  return core::base64url_decode_nopad(text);
}

// The "$type" of a typed value, or an empty view for anything else, so callers can compare without
// checking first. The view points into `v` and must not outlive it.
std::string_view value_type(const json::Value& v) {
  if (!v.is_object()) return {};
  const json::Value* t = v.find("$type");
  return t && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

// Cypher's ascending order across the types a seek can compare: the groups
// after the other types, numbers last (nulls after everything).
constexpr std::string_view kTypeGroups[][2] = {
    {"ZONED DATETIME", {}}, {"LOCAL DATETIME", {}}, {"DATE", {}},
    {"ZONED TIME", {}},     {"LOCAL TIME", {}},     {"DURATION", {}},
    {"STRING", {}},         {"BOOLEAN", {}},        {"INTEGER", "FLOAT"}};
// `seek_condition` uses positions in this table as plain numbers (6 strings, 7 booleans, 8
// numbers), so a changed order has to be carried over there.
constexpr std::size_t kGroups = std::size(kTypeGroups);

// The types of group `from` and of those after it. Most groups have one type, hence the skipped
// empty slots; `from` equal to `kGroups` gives an empty list.
std::vector<std::string> group_types(std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t g = from; g < kGroups; ++g)
    for (std::string_view t : kTypeGroups[g])
      if (!t.empty()) out.emplace_back(t);
  return out;
}

bool finite_float_text(const json::Value& v) {
  const json::Value* p = v.find("_value");
  if (!p || !p->is_string()) return false;
  const std::string& s = p->as_string();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // `from_chars` also reads "nan" and "inf", so the value itself is tested; the pointer test
  // refuses trailing text such as "1.5x".
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(d);
}

std::string_view trim_blank(std::string_view t) { return core::trim_unicode_space(t); }

// The whole text must be a number that fits 64 signed bits; an overflow gives nullopt as a stray
// letter does.
std::optional<std::int64_t> whole_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // `from_chars` takes a minus but no plus, so one plus is removed by hand.
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::string ascii_lower(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A negative span would turn into a huge number in the unsigned cast.
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Reads both forms that `find` hands out: plain digits are an offset, and "k" starts an encoded
// JSON object with the offset "o", the last document's "id" and its sort keys "k". No cursor means
// the first page.
core::Result<PageCursor> parse_page_cursor(const std::optional<std::string>& cursor) {
  PageCursor out;
  if (!cursor) return out;
  std::string_view text = *cursor;
  if (text.starts_with("k")) {
    const auto bytes = cursor_key_bytes(text.substr(1));
    if (!bytes) return invalid_cursor();
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return invalid_cursor();
    const json::Value* o = parsed->find("o");
    if (!o || !o->is_integer()) return invalid_cursor();
    // A negative offset would become a huge one in the cast below; integers that are not int64 are
    // read as unsigned.
    if (o->type() == json::Type::int64 && o->as_int64() < 0) return invalid_cursor();
    out.offset =
        o->type() == json::Type::int64 ? static_cast<std::uint64_t>(o->as_int64()) : o->as_uint64();
    const json::Value* id = parsed->find("id");
    const json::Value* keys = parsed->find("k");
    // The seek is optional: without a usable id and key list the cursor still works by its offset.
    if (id && id->is_string() && keys && keys->is_array())
      out.seek = SeekPosition{id->as_string(), keys->items()};
    return out;
  }
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return invalid_cursor();
  for (char c : text)
    if (c < '0' || c > '9') return invalid_cursor();
  // The characters are known to be digits by now, so what can still fail is a number too large for
  // 64 bits.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.offset);
  if (ec != std::errc() || ptr != text.data() + text.size()) return invalid_cursor();
  return out;
}

// The counterpart of `parse_page_cursor`; the member names must agree. The offset goes along so
// that a page can still be found by skipping when the keys cannot be compared.
std::string keyset_cursor(std::uint64_t offset, std::string_view id,
                          const std::vector<json::Value>& keys) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.member_u64("o", offset);
  w.member("id", id);
  w.key("k").begin_array();
  for (const json::Value& k : keys) w.value(k);
  w.end_array();
  w.end_object();
  return "k" + core::base64url_encode_nopad(body);
}

// Builds the WHERE condition for the rows that come after the last one shown, or nullopt when a
// value cannot be compared, whereupon `find` skips by offset. For one ascending integer key it
// reads: key after `$seek_0`, or key equal to it and `elementId(n) > $seek_id`.
std::optional<std::string> seek_condition(const std::vector<SortItem>& keys,
                                          const std::vector<json::Value>& values) {
  if (keys.size() != values.size()) return std::nullopt;
  // The element id breaks ties between equal keys. This holds only while the rows are ordered by
  // ascending element id after the sort keys.
  std::string condition = "elementId(n) > $seek_id";
  // Goes from the last key to the first, wrapping the condition so far as the case where this key
  // is equal. The test comes before the decrement, so the unsigned index ends cleanly at 0.
  for (std::size_t i = keys.size(); i-- > 0;) {
    const std::string k = "(" + keys[i].expression + ")";
    const std::string p = fmt::format("$seek_{}", i);
    const bool desc = keys[i].descending;
    const json::Value& v = values[i];
    const std::string_view type = value_type(v);
    // Nulls sort last ascending and first descending. After a null there are thus only its ties in
    // ascending order, but also all non-null values in descending order. `= null` would never be
    // true, hence IS NULL.
    if (type.empty() || type == "Null") {
      condition = desc ? fmt::format("({} IS NOT NULL) OR ({} IS NULL AND ({}))", k, k, condition)
                       : fmt::format("{} IS NULL AND ({})", k, condition);
      continue;
    }
    std::size_t group = 0;
    bool numeric = false;
    if (type == "String") {
      group = 6;
    } else if (type == "Boolean") {
      group = 7;
    } else if (type == "Integer" || (type == "Float" && finite_float_text(v))) {
      group = 8;
      // NaN sorts above the other numbers but compares false with `>`. `k <> k` is true for NaN
      // alone and brings it in for ascending order.
      numeric = true;
    } else {
      // Dates, lists, NaN and infinities end here, and with them the seek for the whole page.
      return std::nullopt;
    }
    // Cypher's `<` and `>` give null between different types, so values of other types need a type
    // test. Ascending adds the groups after this one; descending takes the non-null values whose
    // type is neither in this group nor in a later one.
    const std::string after =
        desc ? fmt::format("{} < {} OR ({} IS NOT NULL AND NOT ({}))", k, p, k,
                           cypher_type_test(k, group_types(group)))
             : fmt::format("{} > {}{} OR {} OR {} IS NULL", k, p,
                           numeric ? fmt::format(" OR {} <> {}", k, k) : std::string(),
                           cypher_type_test(k, group_types(group + 1)), k);
    // The brackets matter, as AND binds tighter than OR and `condition` has ORs of its own.
    condition = fmt::format("({}) OR ({} = {} AND ({}))", after, k, p, condition);
  }
  return condition;
}

// A limit of 0 becomes a page of one, so `find` can rely on at least one row per page.
std::uint32_t page_size(std::uint32_t limit) {
  return std::clamp<std::uint32_t>(limit, 1, kMaxPageDocuments);
}

// Shows the part of the key after its last colon, or the whole key if it has none: "4:abc:12" of
// label Person becomes "(:Person) 12". A view stands for a relationship type and gets square
// brackets.
std::string document_label(const core::ObjectRef& object, std::string_view key) {
  const auto colon = key.rfind(':');
  const std::string_view tail = colon == std::string_view::npos ? key : key.substr(colon + 1);
  return object.kind == core::ObjectKind::view ? fmt::format("[:{}] {}", object.name, tail)
                                               : fmt::format("(:{}) {}", object.name, tail);
}

// Takes the key from the first column and the document from the second; a row without a second one
// shows as null. A third column, the sort keys, is left to `find`.
core::DocumentEntry document_from_row(const core::ObjectRef& object,
                                      const std::vector<json::Value>& row) {
  core::DocumentEntry out;
  if (!row.empty()) out.key = typed_to_text(row[0]).value_or("");
  const json::Value doc = row.size() >= 2 ? row[1] : typed_param("Null", json::Value::null());
  out.label = document_label(object, out.key);
  out.text = json::to_string(typed_to_plain(doc), true);
  // Text over the limit is dropped whole, because JSON cut in the middle would be unreadable. The
  // fields below are still built.
  if (out.text.size() > kMaxDocumentText) {
    out.text.clear();
    out.truncated = true;
  }
  const std::string_view type = value_type(doc);
  const json::Value* payload = doc.is_object() ? doc.find("_value") : nullptr;
  if ((type == "Node" || type == "Relationship") && payload && payload->is_object()) {
    // The ends of a relationship come before its properties. A payload without these members adds
    // nothing here.
    for (const auto& [name, member] :
         {std::pair{"start", "_start_node_element_id"}, std::pair{"end", "_end_node_element_id"}}) {
      const json::Value* id = payload->find(member);
      if (!id || !id->is_string()) continue;
      core::ValueNode end;
      end.key = name;
      end.type_label = "String";
      end.value = core::Cell::text_limited(id->as_string(), static_cast<std::size_t>(kTextLimit));
      out.fields.push_back(std::move(end));
    }
    // Graph entities show their properties rather than the raw payload; other object values,
    // handled below, show their own members. A scalar gets no fields.
    for (core::ValueNode& node : sorted_property_nodes(*payload, kTextLimit, kHeadLimit))
      out.fields.push_back(std::move(node));
  } else if (payload && payload->is_object()) {
    for (const json::Member& m : payload->members())
      out.fields.push_back(typed_value_tree(m.key, m.value, kTextLimit, kHeadLimit));
  }
  return out;
}

// Gives either the typed value or a message about the cell. The message does not name the column;
// `insert_many` puts that in front.
std::variant<json::Value, std::string> import_cell_to_typed(
    std::string_view data_type, const std::optional<std::string>& cell) {
  if (!cell) return typed_param("Null", json::Value::null());
  const std::string_view trimmed = trim_blank(*cell);
  // A string keeps its outer blanks; the other types are read from the trimmed text.
  if (data_type == "String") return typed_param("String", json::Value::string(*cell));
  if (data_type == "Integer") {
    if (!whole_number(trimmed)) return fmt::format("`{}` is not a whole number", *cell);
    return typed_param("Integer", json::Value::string(std::string(trimmed)));
  }
  if (data_type == "Float") {
    std::string_view t = trimmed;
    if (t.starts_with("+")) t.remove_prefix(1);
    double d = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Beyond bad characters this also refuses numbers outside the range of a double. The plus is
    // removed for the check because `from_chars` does not take one.
    if (t.empty() || t.starts_with("+") || ec != std::errc() || ptr != t.data() + t.size())
      return fmt::format("`{}` is not a number", *cell);
    return typed_param("Float", json::Value::string(std::string(trimmed)));
  }
  if (data_type == "Boolean") {
    // Spellings match in any ASCII case, so " Yes " is true; a word in neither list is an error,
    // not false.
    const std::string lower = ascii_lower(trimmed);
    for (std::string_view yes : {"1", "t", "y", "yes", "true"})
      if (lower == yes) return typed_param("Boolean", json::Value::boolean(true));
    for (std::string_view no : {"0", "f", "n", "no", "false"})
      if (lower == no) return typed_param("Boolean", json::Value::boolean(false));
    return fmt::format("`{}` is not a boolean", *cell);
  }
  // Any other column type leaves the choice of type to the text itself, as with statement
  // parameters.
  return param_from_text(cell);
}

// ---------------------------------------------------------------------------
// The session's store.

const core::DocumentProfile& Neo4jSession::profile() const {
  // The values are matched to the members by position, so their order must follow the struct.
  // Being static, the object can be returned by reference.
  static const core::DocumentProfile kProfile{"Cypher",
                                              "n.age > 30 AND n.name STARTS WITH 'A'",
                                              "n.name, n.age",
                                              true,
                                              false,
                                              false,
                                              "json",
                                              "{\n}",
                                              true};
  return kProfile;
}

// Reads one page, with one row more than it shows, to learn whether another follows without a
// count. Sorted pages continue by the last row's keys where possible, which spares the server from
// walking over all earlier rows; otherwise the offset is skipped.
core::Result<core::DocumentPage> Neo4jSession::find(const core::FindRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(PageCursor cursor, parse_page_cursor(request.cursor));
  const std::uint32_t size = page_size(request.limit);
  const std::string_view sort = core::trim_unicode_space(request.sort);
  const bool sorted = !sort.empty();
  const std::vector<SortItem> keys = sorted ? cypher_sort_items(sort) : std::vector<SortItem>{};

  std::optional<std::string> condition;
  // The cursor may come from another sort. A different number of keys makes it fall back to the
  // offset, and the equal sizes keep the indexing below in range.
  if (sorted && cursor.seek && cursor.seek->keys.size() == keys.size())
    condition = seek_condition(keys, cursor.seek->keys);
  std::vector<json::Member> params;
  // With a seek condition the earlier rows are already filtered out, so skipping as well would
  // lose documents.
  params.push_back(
      {"skip", typed_param("Integer", json::Value::string(std::to_string(
                                          condition ? std::uint64_t{0} : cursor.offset)))});
  params.push_back(
      {"limit", typed_param("Integer", json::Value::string(std::to_string(size + 1)))});
  if (condition) {
    params.push_back({"seek_id", typed_param("String", json::Value::string(cursor.seek->id))});
    // The names must match those `seek_condition` writes. Null keys are bound too, though the
    // condition does not mention them.
    for (std::size_t i = 0; i < keys.size(); ++i)
      params.push_back({fmt::format("seek_{}", i), cursor.seek->keys[i]});
  }
  ZV_ASSIGN_OR_RETURN(
      std::string statement,
      cypher_find_statement(request, "$skip", "$limit", condition.value_or(std::string()), sorted));
  ZV_ASSIGN_OR_RETURN(QueryReply reply, read_query(request.object.database, statement,
                                                   json::Value::object(std::move(params))));
  core::DocumentPage page;
  // Stops at `size`, so the extra row is not shown. At offset 100 with a limit of 50, 51 rows are
  // asked for; if 51 come, 50 are shown and the next offset is 150.
  for (std::size_t i = 0; i < reply.rows.size() && i < size; ++i)
    page.documents.push_back(document_from_row(request.object, reply.rows[i]));
  if (reply.rows.size() > size && !page.documents.empty()) {
    const std::uint64_t next = cursor.offset + size;
    if (sorted) {
      std::vector<json::Value> last_keys;
      // The last row shown, not the extra one: seeking from the extra row would leave it out of
      // both pages.
      const auto& last = reply.rows[size - 1];
      if (last.size() >= 3 && value_type(last[2]) == "List")
        if (const json::Value* items = last[2].find("_value"); items && items->is_array())
          last_keys = items->items();
      // If the third column was no list the keys are empty; the next call then sees a count that
      // does not match and goes by offset.
      page.next = keyset_cursor(next, page.documents.back().key, last_keys);
    } else {
      page.next = std::to_string(next);
    }
  }
  page.duration_ms = elapsed_ms(start);
  return page;
}

// An empty optional means that the count is not known, which is not an error. Without a filter the
// count comes from `row_count`; with one, a query counts the matches.
core::Result<std::optional<core::RowCount>> Neo4jSession::count(const core::ObjectRef& object,
                                                                std::string_view filter) {
  const std::string_view trimmed = core::trim_unicode_space(filter);
  if (trimmed.empty()) {
    ZV_ASSIGN_OR_RETURN(core::RowCount counted, row_count(object));
    if (!counted.known) return std::optional<core::RowCount>();
    return std::optional<core::RowCount>(core::RowCount{counted.count, true, true});
  }
  ZV_ASSIGN_OR_RETURN(std::string match, cypher_match_clause(object));
  // The filter becomes part of the statement's text and cannot be a parameter, so it has to pass
  // this check before it is put in.
  ZV_TRY(check_cypher_fragment(trimmed, "filter"));
  ZV_ASSIGN_OR_RETURN(
      QueryReply reply,
      read_query(object.database, fmt::format("{} WHERE {} RETURN count(n)", match, trimmed),
                 json::Value::object()));
  if (reply.rows.empty() || reply.rows.front().empty()) return std::optional<core::RowCount>();
  const auto n = typed_integer(reply.rows.front().front());
  // An answer that is no integer, or a negative one, counts as unknown, which also protects the
  // unsigned cast.
  if (!n || *n < 0) return std::optional<core::RowCount>();
  return std::optional<core::RowCount>(core::RowCount{static_cast<std::uint64_t>(*n), true, true});
}

// Picks from the database's schema entries those that cover this label or relationship type. An
// entry for several labels is listed under each of them.
core::Result<std::vector<core::DocumentIndex>> Neo4jSession::indexes(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(auto entries, schema_entries(object.database));
  const std::string_view entity = object.kind == core::ObjectKind::view ? "RELATIONSHIP" : "NODE";
  std::vector<core::DocumentIndex> out;
  for (const SchemaEntry& e : entries) {
    // The kind of entity is compared as well because a label and a relationship type can share a
    // name.
    if (e.entity_type != entity || std::find(e.labels_or_types.begin(), e.labels_or_types.end(),
                                             object.name) == e.labels_or_types.end())
      continue;
    core::DocumentIndex index;
    index.name = e.name;
    std::string keys;
    // Properties keep their order, as in "(name, age)"; an entry without properties gives "()".
    for (const std::string& p : e.properties) keys += (keys.empty() ? "" : ", ") + p;
    index.keys = "(" + keys + ")";
    index.props.emplace_back("type", e.entry_type);
    if (e.state) index.props.emplace_back("state", *e.state);
    if (e.is_constraint) index.props.emplace_back("constraint", "yes");
    // Looks for the word within the type, so longer type names that contain it count too. An index
    // owned by a constraint counts as unique as well.
    index.unique =
        e.entry_type.find("UNIQUENESS") != std::string::npos || e.owning_constraint.has_value();
    out.push_back(std::move(index));
  }
  return out;
}

// Refused with an error, like `replace` and `remove` below, before anything reaches the server.
core::Result<std::string> Neo4jSession::insert(const core::ObjectRef&, std::string_view) {
  return Error::unsupported(std::string(kGraphWritesRefused));
}

core::Status Neo4jSession::replace(const core::ObjectRef&, std::string_view, std::string_view) {
  return Error::unsupported(std::string(kGraphWritesRefused));
}

core::Status Neo4jSession::remove(const core::ObjectRef&, std::string_view) {
  return Error::unsupported(std::string(kGraphWritesRefused));
}

// The statement behind a page, with its numbers written in where `find` uses parameters, so that
// the text can be run by itself. No seek condition is passed, so a keyset cursor acts through its
// offset.
core::Result<std::string> Neo4jSession::statement(const core::FindRequest& request) const {
  ZV_ASSIGN_OR_RETURN(PageCursor cursor, parse_page_cursor(request.cursor));
  // A limit of 0 is the whole label (an export), not a page of one.
  const std::string limit =
      request.limit == 0 ? std::string() : std::to_string(page_size(request.limit));
  ZV_ASSIGN_OR_RETURN(std::string text, cypher_find_statement(request, std::to_string(cursor.offset),
                                                              limit, {}, false));
  return text + ";";
}

// Creates a node for each row, in batches, and returns how many were made. The refusals come
// first, so an empty import on a read-only connection still reports the permission error.
core::Result<std::uint64_t> Neo4jSession::insert_many(
    const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
    std::span<const std::vector<std::optional<std::string>>> rows) {
  if (object.kind != core::ObjectKind::table)
    return Error::unsupported("Rows can be imported as nodes of a label only.");
  if (info_.read_only) return Error::permission("This connection is read-only.");
  if (rows.empty()) return std::uint64_t{0};
  // Every row is converted before the first batch is sent, so that a bad
  // cell late in the file leaves nothing half-imported.
  std::vector<json::Value> maps;
  maps.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<json::Member> props;
    // Stops at the shorter of the two: cells beyond the columns are ignored, and a short row just
    // lacks the remaining properties.
    for (std::size_t c = 0; c < row.size() && c < columns.size(); ++c) {
      auto typed = import_cell_to_typed(columns[c].data_type, row[c]);
      // `message` points into `typed`, which is still intact here; the move below is reached only
      // for a value.
      if (auto* message = std::get_if<std::string>(&typed))
        return Error::invalid_input(fmt::format("{} {}", columns[c].name, *message));
      props.push_back({columns[c].name, std::move(std::get<json::Value>(typed))});
    }
    maps.push_back(typed_param("Map", json::Value::object(std::move(props))));
  }
  QueryRequest request;
  request.database = object.database;
  // A label cannot be a parameter in Cypher, so it is quoted into the text; the cell values travel
  // in $rows.
  request.statement = fmt::format("UNWIND $rows AS row CREATE (n:{}) SET n = row",
                                  cypher_quote_if_needed(object.name));
  request.write = true;
  std::uint64_t created = 0;
  // If a batch fails, its error is returned instead of the count so far. With batches of 1000,
  // 2500 rows would go as 1000, 1000 and 500.
  for (std::size_t from = 0; from < maps.size(); from += kImportBatchRows) {
    const std::size_t to = std::min(maps.size(), from + kImportBatchRows);
    // Moves the rows out of `maps`, leaving empty shells behind. The ranges do not overlap, so no
    // row is used twice.
    std::vector<json::Value> batch(std::make_move_iterator(maps.begin() + from),
                                   std::make_move_iterator(maps.begin() + to));
    request.parameters =
        json::Value::object({{"rows", typed_param("List", json::Value::array(std::move(batch)))}});
    ZV_ASSIGN_OR_RETURN(QueryReply reply, pooled(request));
    // The server's own count is preferred. Without a usable one the batch size stands in, since
    // the statement creates one node per row.
    const json::Value* made = reply.counters && reply.counters->is_object()
                                  ? reply.counters->find("nodesCreated")
                                  : nullptr;
    if (made && made->is_integer() && (made->type() != json::Type::int64 || made->as_int64() >= 0))
      created += made->type() == json::Type::int64 ? static_cast<std::uint64_t>(made->as_int64())
                                                   : made->as_uint64();
    else
      created += to - from;
  }
  return created;
}

}  // namespace zv::engines::neo4j
