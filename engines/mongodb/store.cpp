/*
 * Builds BSON commands from the user's text, runs them on a client leased from the pool and turns
 * the replies into pages, counts, index lists and write results. Text is parsed before a client is
 * leased, so malformed input costs no connection. find and aggregate share read_items, which reads
 * one document beyond the page to learn whether more follow; find then packs its position into a
 * cursor that parse_page_cursor reads back. Single-document writes pass check_writable and then
 * run_write, which tags and counts them in the shared writes_ state. Batch inserts meet in
 * insert_ordered, which sends its command without that tag or count.
 */
#include "engines/mongodb/store.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/profile/base64.h"
#include "core/uuid.h"
#include "engines/mongodb/catalog_internal.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/errors.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/run_internal.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/values.h"

namespace zv::engines::mongodb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidCursor = "Invalid page cursor.";
constexpr std::string_view kChanged = "The document changed or was deleted. Reload.";
// These two limits go to value_to_node for the fields of a listed document. They are separate from
// kMaxDocumentText, which applies to the document's whole text.
constexpr std::size_t kFieldTextLimit = 262'144;
constexpr std::size_t kFieldBinaryLimit = 32;
// Offsets stay well inside the int64 `skip` even after a page is added.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max() / 2;

// MongoDB's comparison order of BSON types as $type alias groups.
constexpr std::array<std::array<std::string_view, 4>, 17> kTypeBrackets = {{
    {"minKey"},
    {"undefined"},
    {"null"},
    {"double", "int", "long", "decimal"},
    {"symbol", "string"},
    {"object"},
    {"array"},
    {"binData"},
    {"objectId"},
    {"bool"},
    {"date"},
    {"timestamp"},
    {"regex"},
    {"dbPointer"},
    {"javascript"},
    {"javascriptWithScope"},
    {"maxKey"},
}};

// Gives the row of kTypeBrackets that holds the value's type, so find can name the types sorted
// before or after it. The numbers are positions in that table: moving a row there means changing
// them here. Types without a case give nullopt, and find then pages by skip.
std::optional<std::size_t> type_group(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_NULL:
      return 2;
    case BSON_TYPE_DOUBLE:
      // A range condition against NaN does not select the numbers sorted after it, so NaN cannot
      // serve as the point where the next page starts.
      if (std::isnan(v.value.v_double)) return std::nullopt;
      return 3;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return 3;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 4;
    case BSON_TYPE_DOCUMENT:
      return 5;
    case BSON_TYPE_ARRAY:
      return 6;
    case BSON_TYPE_BINARY:
      return 7;
    case BSON_TYPE_OID:
      return 8;
    case BSON_TYPE_BOOL:
      return 9;
    case BSON_TYPE_DATE_TIME:
      return 10;
    case BSON_TYPE_TIMESTAMP:
      return 11;
    case BSON_TYPE_REGEX:
      return 12;
    case BSON_TYPE_DBPOINTER:
      return 13;
    case BSON_TYPE_CODE:
      return 14;
    case BSON_TYPE_CODEWSCOPE:
      return 15;
    default:
      return std::nullopt;
  }
}

// The steady clock is not moved by changes to the system time, so the difference cannot turn
// negative.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A limit of 0 becomes 1: with an empty page read_items would report more documents while the
// offset stayed where it was, and paging would never advance.
std::uint32_t page_size(std::uint32_t limit) {
  return limit == 0 ? 1 : std::min(limit, kMaxDocumentPage);
}

bool is_empty(const bson_t& doc) { return bson_count_keys(&doc) == 0; }

void append_str(bson_t* doc, const char* key, std::string_view s) {
  // The key ends at its null terminator (-1), but the text is passed with its length, so a view
  // into a longer string works.
  bson_append_utf8(doc, key, -1, s.data(), static_cast<int>(s.size()));
}

// Used for the `cursor: {}` field, which the aggregate command requires even when it sets no batch
// size.
void append_empty_doc(bson_t* doc, const char* key) {
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(doc, key, &child);
  bson_append_document_end(doc, &child);
}

// Reads a sort or index direction as a whole number. Fractions and NaN are refused before whole_of
// sees them: 1.0 gives 1, while 1.5 gives nullopt.
std::optional<std::int64_t> unit_value(const bson_iter_t& it) {
  // libbson stores the returned value inside the iterator, hence its non-const parameter. The
  // iterator's position does not change.
  const bson_value_t* v = bson_iter_value(const_cast<bson_iter_t*>(&it));
  if (v->value_type == BSON_TYPE_DOUBLE &&
      (std::isnan(v->value.v_double) || std::trunc(v->value.v_double) != v->value.v_double)) {
    return std::nullopt;
  }
  return whole_of(*v);
}

bool is_unit(const bson_iter_t& it) {
  std::optional<std::int64_t> n = unit_value(it);
  return n && (*n == 1 || *n == -1);
}

// A number field of a reply as a whole number; anything else is 0.
std::int64_t reply_n(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "n")) return 0;
  return whole_of(*bson_iter_value(&it)).value_or(0);
}

std::string shell_value(const bson_value_t& v) {
  std::string out;
  write_shell_value(out, v, false, 0);
  return out;
}

// The returned pointer refers to storage inside `it`, so the caller supplies the iterator and must
// neither advance nor drop it while using the value. A missing field gives nullptr.
const bson_value_t* find_field(const bson_t& doc, const char* key, bson_iter_t& it) {
  if (!bson_iter_init_find(&it, &doc, key)) return nullptr;
  return bson_iter_value(&it);
}

// The find command: the shape every page reads with.
Document find_command(std::string_view collection, const bson_t& filter, const bson_t& projection,
                      const bson_t& sort, std::int64_t skip, std::uint32_t page) {
  Document cmd = new_document();
  append_str(cmd.get(), "find", collection);
  BSON_APPEND_INT64(cmd.get(), "skip", skip);
  // One more than the page: a page of 50 asks for 51, and a 51st document only proves that another
  // page exists.
  BSON_APPEND_INT64(cmd.get(), "limit", std::int64_t{page} + 1);
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", kDocumentTimeLimitMs);
  // Empty parts are left out of the command, which the server treats as no filter, no projection
  // and natural order.
  if (!is_empty(filter)) BSON_APPEND_DOCUMENT(cmd.get(), "filter", &filter);
  if (!is_empty(projection)) BSON_APPEND_DOCUMENT(cmd.get(), "projection", &projection);
  if (!is_empty(sort)) BSON_APPEND_DOCUMENT(cmd.get(), "sort", &sort);
  return cmd;
}

// What a document costs a page's budget: its text, or its encoding when the
// text was dropped (its fields are still sent).
std::size_t page_cost(const core::DocumentEntry& item) {
  return std::max<std::size_t>(item.text.size(), item.size_bytes.value_or(0));
}

// What read_items hands to its callers. last_id and last_had_id describe the last document kept in
// items, not the marker read after it.
struct ReadPage {
  std::vector<core::DocumentEntry> items;
  std::optional<Value> last_id;
  // False when the last document came without an _id, for example under a projection of { _id: 0
  // }. The cursor must then do without a key.
  bool last_had_id = false;
  bool more = false;
};

// Reads at most `page` documents and one marker, holding one BSON document at
// a time; stops early once the page's text reaches the budget.
core::Result<ReadPage> read_items(mongoc_client_t* client, std::string_view database,
                                  const bson_t& command, std::uint32_t page) {
  ZV_ASSIGN_OR_RETURN(OpenCursor cursor,
                      run_cursor_command(client, database, command, nullptr, nullptr));
  ReadPage out;
  std::size_t used = 0;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<Document> next, next_document(cursor, nullptr));
    if (!next) break;
    // Checked when a further document has already arrived, so `more` is set only if one really
    // exists. The budget is compared before that document is added: the one that crosses it stays
    // on the page, and a single huge document still makes a page of its own.
    if (out.items.size() == page || used >= kPageTextBudget) {
      out.more = true;
      break;
    }
    out.items.push_back(document_item(**next));
    used += page_cost(out.items.back());
    bson_iter_t it;
    out.last_had_id = find_field(**next, "_id", it) != nullptr;
    if (out.last_had_id) {
      // The iterator reads from `next`, which ends with this pass, while find needs the id after
      // the loop; it is therefore kept as a Value.
      out.last_id = Value(*bson_iter_value(&it));
    } else {
      out.last_id.reset();
    }
  }
  return out;
}

core::Error pipeline_error() {
  core::Error e = core::Error::syntax("A pipeline is an array of stages: [{ $match: { … } }, …].");
  e.action.reset();
  return e;
}

// Drops the action from an error whose message already tells the user what to do.
core::Error plain(core::Error e) {
  e.action.reset();
  return e;
}

core::Result<Document> parse_document_text(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(Value value, parse_literal(text));
  // The literal parser also accepts other values, so `[{ a: 1 }]` or `5` parses and is turned away
  // here.
  if (value.type() != BSON_TYPE_DOCUMENT) {
    return plain(core::Error::syntax("A document must be an object: { … }."));
  }
  return value_as_document(value.get());
}

// The document without its top-level `_id`.
Document without_id(const bson_t& doc) {
  Document out = new_document();
  // The noinit variant appends to a document that is already initialised, as new_document returns
  // it. The closing nullptr ends the variable list of excluded names.
  bson_copy_to_excluding_noinit(&doc, out.get(), "_id", nullptr);
  return out;
}

// Builds { _id: { $eq: key } }, the selector that replace and remove share.
Document id_match(const Value& key) {
  Document q = new_document();
  bson_t id;
  BSON_APPEND_DOCUMENT_BEGIN(q.get(), "_id", &id);
  // $eq: a key such as { $ne: null } stays a value and never becomes an operator.
  bson_append_value(&id, "$eq", -1, &key.get());
  bson_append_document_end(q.get(), &id);
  return q;
}

core::Status expect_one(const bson_t& reply) {
  // For an update, `n` counts matched documents, not modified ones, so saving unchanged content
  // still passes. A count of 0 means that no document has this _id any more.
  if (reply_n(reply) != 1) return plain(core::Error::not_found(kChanged));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure pieces.

core::Result<PageCursor> parse_page_cursor(const std::optional<std::string>& cursor) {
  // Two cursor forms exist. Plain digits such as "100" are an offset to skip. A leading 'k' is
  // followed by base64url of a BSON document with `o`, the offset, and optionally `id`, the last
  // _id shown. Without a cursor the defaults stand and the first page is read.
  PageCursor out;
  if (!cursor) return out;
  const std::string& text = *cursor;
  const core::Error invalid = plain(core::Error::invalid_input(kInvalidCursor));
  if (!text.empty() && text[0] == 'k') {
    std::optional<std::string> bytes;
    if (text.size() > 1) bytes = core::base64url_decode_nopad(std::string_view(text).substr(1));
    // The smallest BSON document has 5 bytes: a 4-byte length and the closing zero byte.
    if (!bytes || bytes->size() < 5) return invalid;
    bson_t doc;
    // Reads in place without copying, so `bytes` must stay alive as long as `doc` and its
    // iterators are used.
    if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                          bytes->size())) {
      return invalid;
    }
    // The bytes come from the caller: well-formed before any field is read.
    bson_error_t error{};
    if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &error)) return invalid;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, "o") || !BSON_ITER_HOLDS_INT64(&it)) return invalid;
    const std::int64_t o = bson_iter_int64(&it);
    // A negative offset counts as the start; without the clamp the cast would turn -1 into a huge
    // number.
    out.offset = o < 0 ? 0 : static_cast<std::uint64_t>(o);
    if (out.offset > kMaxOffset) return invalid;
    out.key = true;
    // The id may be absent, as key_cursor omits it when the last document had none. find then
    // keeps the _id order but uses the offset as its skip.
    if (bson_iter_init_find(&it, &doc, "id")) out.last_id = Value(*bson_iter_value(&it));
    return out;
  }
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is removed first. A lone "+" leaves
  // nothing and is invalid.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid;
  }
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.offset);
  // from_chars reports numbers too large for 64 bits. The limit then catches those that fit there
  // but not in the signed skip of the command.
  if (ec != std::errc{} || ptr != digits.data() + digits.size() || out.offset > kMaxOffset) {
    return invalid;
  }
  return out;
}

// Writes the form that parse_page_cursor reads, so the names "o" and "id" and the int64 type must
// match there. The offset is stored beside the id, because the next page needs it if the id cannot
// be used as a range bound.
std::string key_cursor(std::int64_t offset, const bson_value_t* last_id) {
  Document doc = new_document();
  BSON_APPEND_INT64(doc.get(), "o", offset);
  if (last_id) bson_append_value(doc.get(), "id", -1, last_id);
  const std::string_view bytes(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len);
  return "k" + core::base64url_encode_nopad(bytes);
}

// Tells find whether the order is by _id alone. An empty sort counts as ascending, since find then
// supplies the _id order itself; { _id: 1, a: 1 } and { a: 1 } both give none.
IdSort id_sort_direction(const bson_t& sort) {
  const std::uint32_t keys = bson_count_keys(&sort);
  if (keys == 0) return IdSort::ascending;
  bson_iter_t it;
  if (keys != 1 || !bson_iter_init(&it, &sort) || !bson_iter_next(&it) ||
      std::string_view(bson_iter_key(&it)) != "_id") {
    return IdSort::none;
  }
  std::optional<std::int64_t> n = unit_value(it);
  // An empty optional equals neither number, so an unreadable direction falls through to none.
  if (n == 1) return IdSort::ascending;
  if (n == -1) return IdSort::descending;
  return IdSort::none;
}

// True when the sort's fields are the leading fields of the index in the same order, with
// directions that all agree or are all opposite, because an index can be walked both ways. The
// index { a: 1, b: -1 } supports { a: -1, b: 1 } but not { a: 1, b: 1 }.
bool index_supports_sort(const bson_t& index, const bson_t& sort) {
  bson_iter_t it;
  // A sparse index leaves out documents without the field, so it cannot give the order of a whole
  // collection.
  if (bson_iter_init_find(&it, &index, "sparse") && BSON_ITER_HOLDS_BOOL(&it) &&
      bson_iter_bool(&it)) {
    return false;
  }
  // The same holds for a partial index, which contains only documents that match its expression.
  if (bson_iter_init_find(&it, &index, "partialFilterExpression")) return false;
  if (!bson_iter_init_find(&it, &index, "key") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  Document key = value_as_document(*bson_iter_value(&it));
  if (bson_count_keys(key.get()) < bson_count_keys(&sort)) return false;
  bson_iter_t s, k;
  if (!bson_iter_init(&s, &sort) || !bson_iter_init(&k, key.get())) return false;
  std::optional<bool> reversed;
  while (bson_iter_next(&s)) {
    if (!bson_iter_next(&k)) return false;
    if (std::string_view(bson_iter_key(&s)) != bson_iter_key(&k)) return false;
    if (!is_unit(s)) return false;
    const bson_type_t kt = bson_iter_type(&k);
    // Text, hashed and geospatial indexes carry a string instead of a direction and give no usable
    // sort order.
    if (kt != BSON_TYPE_INT32 && kt != BSON_TYPE_INT64 && kt != BSON_TYPE_DOUBLE) return false;
    if (!is_unit(k)) return false;
    // The first field decides between forward and backward. For { a: 1, b: 1 } on { a: 1, b: -1 },
    // `a` gives false and `b` gives true, so the index is rejected.
    const bool differs = *unit_value(s) != *unit_value(k);
    if (reversed && *reversed != differs) return false;
    reversed = differs;
  }
  return true;
}

// Makes one list entry from a document: its _id as text, the full shell text and a tree of its
// top-level fields. The entry's size is that of the BSON encoding, not of the text.
core::DocumentEntry document_item(const bson_t& document) {
  core::DocumentEntry item;
  bson_iter_t it;
  if (const bson_value_t* id = find_field(document, "_id", it)) {
    // Written as a shell literal because replace and remove parse this key back with parse_literal
    // to find the document.
    item.key = shell_value(*id);
  } else {
    item.key = "null";
  }
  item.label = "_id: " + item.key;
  item.size_bytes = document.len;
  write_shell_document(item.text, document, true, 0);
  // Text that is too long is dropped whole, not cut, since part of a document would not parse
  // again. The flag reports this, and the fields below are still filled in.
  if (item.text.size() > kMaxDocumentText) {
    item.text.clear();
    // clear alone keeps the capacity, and a page may hold many such entries.
    item.text.shrink_to_fit();
    item.truncated = true;
  }
  if (bson_iter_init(&it, &document)) {
    while (bson_iter_next(&it)) {
      item.fields.push_back(value_to_node(bson_iter_key(&it), *bson_iter_value(&it), true,
                                          kFieldTextLimit, kFieldBinaryLimit));
    }
  }
  return item;
}

// Compares by type first, so an int32 1 and a double 1.0 differ. Fields of a document may come in
// another order: { a: 1, b: 2 } equals { b: 2, a: 1 }. Array elements must match position by
// position, and nested values follow the same rules.
bool bson_values_equal(const bson_value_t& a, const bson_value_t& b) {
  if (a.value_type != b.value_type) return false;
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
      // A numeric comparison: 0.0 equals -0.0, and NaN equals nothing.
      return a.value.v_double == b.value.v_double;
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_DOCUMENT: {
      Document da = value_as_document(a);
      Document db = value_as_document(b);
      // With equal counts, looking up the fields of one side in the other is enough. Without this
      // check { a: 1 } would pass as equal to { a: 1, b: 2 }.
      if (bson_count_keys(da.get()) != bson_count_keys(db.get())) return false;
      bson_iter_t ia, ib;
      if (!bson_iter_init(&ia, da.get()) || !bson_iter_init(&ib, db.get())) return false;
      if (a.value_type == BSON_TYPE_ARRAY) {
        while (bson_iter_next(&ia)) {
          if (!bson_iter_next(&ib) ||
              !bson_values_equal(*bson_iter_value(&ia), *bson_iter_value(&ib))) {
            return false;
          }
        }
        return true;
      }
      while (bson_iter_next(&ia)) {
        bson_iter_t found;
        if (!bson_iter_init_find(&found, db.get(), bson_iter_key(&ia)) ||
            !bson_values_equal(*bson_iter_value(&ia), *bson_iter_value(&found))) {
          return false;
        }
      }
      return true;
    }
    default:
      return Value(a) == Value(b);
  }
}

// ---------------------------------------------------------------------------
// Reads.

const core::DocumentProfile& DocumentBrowser::profile() const {
  // Built once on the first call; the reference returned stays valid because the object is static.
  static const core::DocumentProfile kProfile = [] {
    core::DocumentProfile p;
    p.language = "MQL";
    p.filter_example = R"({ status: "paid", total: { $gte: 100 } })";
    p.projection_example = "{ email: 1, total: 1 }";
    p.sort = true;
    p.aggregation = true;
    p.validation = true;
    p.text_format = "shell";
    p.new_document = "{\n  \n}";
    p.filtered_count = true;
    return p;
  }();
  return kProfile;
}

// Reads one page in one of two ways. In _id order it continues after the last _id seen, which
// stays fast and steady deep into a collection; if that id is missing or unusable, it keeps the
// order and skips. Under another order it skips by offset and, where needed, adds _id to the sort.
// The paging way also decides the form of the next cursor.
core::Result<core::DocumentPage> DocumentBrowser::find(const core::FindRequest& request) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t page = page_size(request.limit);
  ZV_ASSIGN_OR_RETURN(PageCursor cursor, parse_page_cursor(request.cursor));
  ZV_ASSIGN_OR_RETURN(Document filter, parse_document_argument(request.filter, "filter"));
  ZV_ASSIGN_OR_RETURN(Document projection,
                      parse_document_argument(request.projection, "projection"));
  ZV_ASSIGN_OR_RETURN(Document sort, parse_document_argument(request.sort, "sort"));
  const core::ObjectRef& object = request.object;

  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  mongoc_client_t* client = lease.get();

  const IdSort direction = id_sort_direction(*sort);
  bool key_paging = false;
  if (direction != IdSort::none && object.kind == core::ObjectKind::table) {
    // A key cursor or an explicit _id sort settles the choice. Without a sort, only the first page
    // looks at the collection's options. A later page with a plain number as its cursor stays with
    // skip, because the first page already chose that order.
    if (cursor.key || !is_empty(*sort)) {
      key_paging = true;
    } else if (cursor.offset == 0) {
      // Time-series collections have no usable _id order; a failed lookup
      // counts as an ordinary collection.
      core::Result<CollectionInfo> info = collection_info(client, object.database, object.name);
      bson_iter_t it;
      key_paging =
          !info.has_value() || !bson_iter_init_find(&it, info.value().options.get(), "timeseries");
    }
  }

  // The cast cannot overflow, as parse_page_cursor refuses offsets above kMaxOffset.
  const auto skip = static_cast<std::int64_t>(cursor.offset);
  Document command;
  if (key_paging) {
    const bool ascending = direction == IdSort::ascending;
    Document id_sort = new_document();
    BSON_APPEND_INT32(id_sort.get(), "_id", ascending ? 1 : -1);
    std::optional<std::size_t> group =
        cursor.last_id ? type_group(cursor.last_id->get()) : std::nullopt;
    if (group) {
      // $gt and $lt match only values of the bound's own type group, while the _id sort runs
      // across all types. After _id 7 in ascending order the condition becomes { $or: [{ _id: {
      // $gt: 7 } }, { _id: { $type: ["symbol", "string", …, "maxKey"] } }] }. Without the second
      // branch, documents with string or ObjectId keys would vanish from the later pages.
      Document condition = new_document();
      bson_t any, one, op, types, t;
      BSON_APPEND_ARRAY_BEGIN(condition.get(), "$or", &any);
      BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &one);
      BSON_APPEND_DOCUMENT_BEGIN(&one, "_id", &op);
      bson_append_value(&op, ascending ? "$gt" : "$lt", -1, &cursor.last_id->get());
      bson_append_document_end(&one, &op);
      bson_append_document_end(&any, &one);
      std::vector<std::string_view> names;
      for (std::size_t g = 0; g < kTypeBrackets.size(); ++g) {
        // Skips the bound's own group and those already passed. For a number, group 3, ascending
        // keeps groups 4 to 16 and descending keeps 0 to 2.
        if (ascending ? g <= *group : g >= *group) continue;
        for (std::string_view n : kTypeBrackets[g]) {
          // Rows with fewer than four names are padded with empty views.
          if (!n.empty()) names.push_back(n);
        }
      }
      if (!names.empty()) {
        BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &one);
        BSON_APPEND_DOCUMENT_BEGIN(&one, "_id", &op);
        BSON_APPEND_ARRAY_BEGIN(&op, "$type", &types);
        for (std::size_t i = 0; i < names.size(); ++i) {
          // BSON arrays are documents whose keys are the decimal positions "0", "1" and so on.
          const std::string key = std::to_string(i);
          append_str(&types, key.c_str(), names[i]);
        }
        bson_append_array_end(&op, &types);
        bson_append_document_end(&one, &op);
        bson_append_document_end(&any, &one);
      }
      bson_append_array_end(condition.get(), &any);
      Document combined;
      if (is_empty(*filter)) {
        combined = std::move(condition);
      } else {
        combined = new_document();
        // Joined with $and, not merged field by field: the user's filter may have its own _id or
        // $or, which would clash with the condition.
        BSON_APPEND_ARRAY_BEGIN(combined.get(), "$and", &t);
        BSON_APPEND_DOCUMENT(&t, "0", filter.get());
        BSON_APPEND_DOCUMENT(&t, "1", condition.get());
        bson_append_array_end(combined.get(), &t);
      }
      // Skip is 0 because the condition already leaves out the earlier documents; skipping the
      // offset as well would lose a page.
      command = find_command(object.name, *combined, *projection, *id_sort, 0, page);
    } else {
      command = find_command(object.name, *filter, *projection, *id_sort, skip, page);
    }
  } else {
    // A copy of its own: bson_copy_to would take the new document for a
    // stack one, and its destroy would never free it.
    Document order(bson_copy(sort.get()));
    bson_iter_t it;
    // A sort that names _id is already total, so only one without it can need a tie-break.
    bool tie_break = !is_empty(*sort) && !bson_iter_init_find(&it, sort.get(), "_id");
    if (tie_break && bson_iter_init(&it, sort.get())) {
      while (bson_iter_next(&it)) tie_break = tie_break && is_unit(it);
    }
    if (tie_break) {
      // Without an index giving this order, equal keys come back in any
      // order from one page to the next; _id makes the order total.
      core::Result<std::vector<Document>> specs = index_specs(client, object);
      // A failed index lookup counts as no support, so the order is still made total.
      bool supported = false;
      if (specs.has_value()) {
        for (const Document& spec : specs.value()) {
          supported = supported || index_supports_sort(*spec, *sort);
        }
      }
      // { status: 1 } becomes { status: 1, _id: 1 }. It is left out when an index fits, since the
      // longer sort would no longer match that index and the server would have to sort the
      // documents itself.
      if (!supported) BSON_APPEND_INT32(order.get(), "_id", 1);
    }
    command = find_command(object.name, *filter, *projection, *order, skip, page);
  }

  ZV_ASSIGN_OR_RETURN(ReadPage read, read_items(client, object.database, *command, page));
  core::DocumentPage out;
  if (read.more) {
    // Advances by the documents returned, not by the page size, because the text budget may end a
    // page early: offset 100 with 20 documents of a page of 50 gives 120. The size must be read
    // before items are moved out below.
    const auto next = static_cast<std::int64_t>(cursor.offset + read.items.size());
    if (key_paging) {
      // Without an _id on the last document the cursor carries only the offset, and the next page
      // skips in the same _id order.
      out.next = key_cursor(next, read.last_had_id ? &read.last_id->get() : nullptr);
    } else {
      out.next = std::to_string(next);
    }
  }
  out.documents = std::move(read.items);
  out.duration_ms = elapsed_ms(start);
  return out;
}

// An unfiltered table is first estimated from metadata. An estimate above kExactCountLimit is
// returned at once with `false`, marking it as not exact, as counting every document would be
// slow. Smaller tables, views and filtered requests are counted exactly.
core::Result<std::optional<core::RowCount>> DocumentBrowser::count(const core::ObjectRef& object,
                                                                   std::string_view filter_text) {
  ZV_ASSIGN_OR_RETURN(Document filter, parse_document_argument(filter_text, "filter"));
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  if (is_empty(*filter) && object.kind == core::ObjectKind::table) {
    ZV_ASSIGN_OR_RETURN(std::int64_t n, estimated_count(lease.get(), object.database, object.name));
    if (n > kExactCountLimit) {
      return std::optional<core::RowCount>(core::RowCount{static_cast<std::uint64_t>(n), false});
    }
  }
  Document cmd = new_document();
  append_str(cmd.get(), "aggregate", object.name);
  bson_t pipeline, stage;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT(&stage, "$match", filter.get());
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  // The result field is named "n" so that reply_n can read it like the count of a write reply.
  BSON_APPEND_UTF8(&stage, "$count", "n");
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(cmd.get(), &pipeline);
  append_empty_doc(cmd.get(), "cursor");
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", kDocumentTimeLimitMs);
  ZV_ASSIGN_OR_RETURN(std::vector<Document> docs,
                      collect_documents(lease.get(), object.database, *cmd, 1));
  // $count emits no document when nothing matches, so an empty result means 0.
  const std::int64_t n = docs.empty() ? 0 : std::max<std::int64_t>(reply_n(*docs.front()), 0);
  return std::optional<core::RowCount>(core::RowCount{static_cast<std::uint64_t>(n), true});
}

// Accepts blank text as an empty pipeline, one object as a single stage, or an array of stages. A
// $limit is added at the end to bound the result. The page returned has no next cursor.
core::Result<core::DocumentPage> DocumentBrowser::aggregate(const core::ObjectRef& object,
                                                            std::string_view pipeline_text,
                                                            std::uint32_t limit) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t page = page_size(limit);
  std::vector<Document> stages;
  const bool blank = pipeline_text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  if (!blank) {
    ZV_ASSIGN_OR_RETURN(Value value, parse_literal(pipeline_text));
    if (value.type() == BSON_TYPE_DOCUMENT) {
      stages.push_back(value_as_document(value.get()));
    } else if (value.type() == BSON_TYPE_ARRAY) {
      Document array = value_as_document(value.get());
      bson_iter_t it;
      if (bson_iter_init(&it, array.get())) {
        while (bson_iter_next(&it)) {
          // One element that is not an object rejects the whole pipeline, so nothing runs with a
          // stage left out.
          if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return pipeline_error();
          stages.push_back(value_as_document(*bson_iter_value(&it)));
        }
      }
    } else {
      return pipeline_error();
    }
  }
  for (const Document& stage : stages) {
    bson_iter_t it;
    // Writing stages must come last in a pipeline, which the $limit added below would prevent. On
    // a read-only connection the read-only error takes precedence over the hint to use the editor.
    if (bson_iter_init_find(&it, stage.get(), "$out") ||
        bson_iter_init_find(&it, stage.get(), "$merge")) {
      if (read_only_) return core::Error::read_only();
      return plain(core::Error::invalid_input(
          "$out and $merge write data; run them from the query editor."));
    }
  }
  Document cmd = new_document();
  append_str(cmd.get(), "aggregate", object.name);
  bson_t pipeline, stage;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT(&pipeline, key.c_str(), stages[i].get());
  }
  // The next free array position: two user stages take "0" and "1", and the limit gets "2".
  const std::string last = std::to_string(stages.size());
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, last.c_str(), &stage);
  BSON_APPEND_INT64(&stage, "$limit", std::int64_t{page} + 1);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(cmd.get(), &pipeline);
  append_empty_doc(cmd.get(), "cursor");
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", kDocumentTimeLimitMs);

  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(ReadPage read, read_items(lease.get(), object.database, *cmd, page));
  core::DocumentPage out;
  out.documents = std::move(read.items);
  out.duration_ms = elapsed_ms(start);
  return out;
}

// Writes the request as a shell command, built from the parsed documents and not from the raw
// text, so spacing and quoting come out uniform. The cursor, the page limit and an _id order added
// by find do not appear in it.
core::Result<std::string> DocumentBrowser::statement(const core::FindRequest& request) const {
  ZV_ASSIGN_OR_RETURN(Document filter, parse_document_argument(request.filter, "filter"));
  ZV_ASSIGN_OR_RETURN(Document projection,
                      parse_document_argument(request.projection, "projection"));
  ZV_ASSIGN_OR_RETURN(Document sort, parse_document_argument(request.sort, "sort"));
  const auto text = [](const Document& d) {
    std::string out;
    // An empty document gives empty text, which the code below uses to leave that part out.
    if (!is_empty(*d)) write_shell_document(out, *d, false, 0);
    return out;
  };
  const std::string f = text(filter);
  const std::string p = text(projection);
  const std::string s = text(sort);
  std::string out = "db.getCollection(" + quote_shell_string(request.object.name) + ").find(";
  if (!p.empty()) {
    // The projection is the second argument, so a missing filter needs {} in its place: find({}, {
    // email: 1 }).
    out += (f.empty() ? "{}" : f) + ", " + p;
  } else {
    out += f;
  }
  out += ")";
  if (!s.empty()) out += ".sort(" + s + ")";
  return out;
}

// Joins two sources: index_specs gives the definitions and storage_stats the sizes. Only the
// definitions are essential. Without statistics `sizes` stays null and the indexes are listed
// without a size.
core::Result<std::vector<core::DocumentIndex>> DocumentBrowser::indexes(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  Document sizes;
  // A view stores no data of its own, so its statistics are not requested.
  if (object.kind != core::ObjectKind::view) {
    Document stats = storage_stats(lease.get(), object);
    bson_iter_t it;
    if (stats && bson_iter_init_find(&it, stats.get(), "indexSizes") &&
        BSON_ITER_HOLDS_DOCUMENT(&it)) {
      sizes = value_as_document(*bson_iter_value(&it));
    }
  }
  ZV_ASSIGN_OR_RETURN(std::vector<Document> specs, index_specs(lease.get(), object));
  std::vector<core::DocumentIndex> out;
  out.reserve(specs.size());
  for (const Document& spec : specs) {
    core::DocumentIndex index;
    bson_iter_t it;
    if (bson_iter_init_find(&it, spec.get(), "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      index.name = bson_iter_utf8(&it, nullptr);
    }
    if (bson_iter_init_find(&it, spec.get(), "key"))
      index.keys = shell_value(*bson_iter_value(&it));
    // The server does not report `unique` for the built-in _id index although it enforces it, so
    // that index is recognised by name.
    index.unique = index.name == "_id_" || (bson_iter_init_find(&it, spec.get(), "unique") &&
                                            BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it));
    if (bson_iter_init(&it, spec.get())) {
      while (bson_iter_next(&it)) {
        const std::string_view name = bson_iter_key(&it);
        // The key, name and unique fields already have their own members, and `v` and `ns` are
        // left out. Whatever else the server reports becomes a property, so new index options
        // appear without a change here.
        if (name == "v" || name == "ns" || name == "key" || name == "name" || name == "unique") {
          continue;
        }
        const bson_value_t* v = bson_iter_value(&it);
        // Strings are taken as they are, since shell_value would write them as quoted literals.
        // The stored length is used so that an embedded zero byte does not cut the text.
        std::string value = v->value_type == BSON_TYPE_UTF8
                                ? std::string(v->value.v_utf8.str, v->value.v_utf8.len)
                                : shell_value(*v);
        index.props.emplace_back(name == "expireAfterSeconds" ? "ttl" : std::string(name),
                                 std::move(value));
      }
    }
    // indexSizes is keyed by index name, so an index without a name gets no size.
    if (sizes && !index.name.empty() && bson_iter_init_find(&it, sizes.get(), index.name.c_str())) {
      index.size_bytes = whole_of(*bson_iter_value(&it));
    }
    out.push_back(std::move(index));
  }
  return out;
}

core::Result<std::optional<std::string>> DocumentBrowser::validation(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(CollectionInfo info,
                      collection_info(lease.get(), object.database, object.name));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, info.options.get(), "validator")) {
    // Success with an empty optional means that the collection has no validator, which callers can
    // tell apart from a failed lookup.
    return std::optional<std::string>();
  }
  Document rules = new_document();
  // Level and action are copied only if the collection's options contain them; no server defaults
  // are filled in.
  for (const char* key : {"validator", "validationLevel", "validationAction"}) {
    if (bson_iter_init_find(&it, info.options.get(), key)) {
      bson_append_value(rules.get(), key, -1, bson_iter_value(&it));
    }
  }
  std::string out;
  write_shell_document(out, *rules, true, 0);
  return std::optional<std::string>(std::move(out));
}

// ---------------------------------------------------------------------------
// Writes: one command each after the checks, never inside the editor's
// transaction, so a write to a document another transaction holds (the
// tab's own included) waits on the server until that one ends.

BrowserWrites::BrowserWrites() : tag("zorvantis-write-" + core::random_uuid()) {}

// Completes and sends the command of one single-document write. The caller must already have put
// the command name first, because the server takes the first key as the command and the fields
// here are appended after it.
core::Result<Document> DocumentBrowser::run_write(const core::ObjectRef& object, Document command) {
  BSON_APPEND_INT64(command.get(), "maxTimeMS", kDocumentTimeLimitMs);
  // The server shows the comment with a running operation, so writes of this browser can be found
  // there by their tag.
  append_str(command.get(), "comment", writes_->tag);
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  // Raised only after the lease is held: the macro above may return early, and the counter would
  // then never come back down. It therefore covers running commands, not the wait for a client.
  writes_->under_way.fetch_add(1);
  core::Result<Document> reply =
      run_command(lease.get(), object.database, *command, nullptr, nullptr);
  writes_->under_way.fetch_sub(1);
  if (reply.has_value()) return reply;
  // A single-document write that ends so has changed nothing; the server's
  // words go to the detail.
  core::Error e = std::move(reply).error();
  // Only a cancelled or timed-out write gets a new message; other errors go back as they came.
  if (e.kind == core::ErrorKind::cancelled || e.kind == core::ErrorKind::timeout) {
    const std::string server = e.message;
    e.message = e.kind == core::ErrorKind::cancelled
                    ? "The save was cancelled; nothing was saved."
                    : fmt::format(
                          "The save ran longer than {} s and was stopped; nothing was "
                          "saved. Another session's transaction may hold the document.",
                          kDocumentTimeLimitMs / 1000);
    // The server's message comes first and an existing detail follows after a blank line, so
    // neither is lost.
    e.detail = e.detail ? server + "\n\n" + *e.detail : server;
  }
  return e;
}

// Called at the start of each public write, before its text is parsed. The read-only state is
// tested before the kind of object, so a view on a read-only connection reports the connection.
core::Status DocumentBrowser::check_writable(const core::ObjectRef& object) const {
  if (read_only_) return core::Error::read_only();
  if (object.kind == core::ObjectKind::view) {
    return plain(core::Error::invalid_input(
        "Views are read-only; change the documents in the source collection."));
  }
  return {};
}

// Returns the new document's _id as shell text, the same form as the key of a listed document, so
// replace and remove accept it.
core::Result<std::string> DocumentBrowser::insert(const core::ObjectRef& object,
                                                  std::string_view text) {
  ZV_TRY(check_writable(object));
  ZV_ASSIGN_OR_RETURN(Document doc, parse_document_text(text));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), "_id")) {
    // The id is created here and not by the server, so the key is known without reading it back.
    // Starting from a new document and appending the user's fields puts _id first.
    Document with_id = new_document();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), doc.get());
    doc = std::move(with_id);
  }
  // Searched again because `doc` may have been exchanged above, and the iterator would then not
  // point into it.
  bson_iter_init_find(&it, doc.get(), "_id");
  const std::string key = shell_value(*bson_iter_value(&it));
  Document cmd = new_document();
  append_str(cmd.get(), "insert", object.name);
  bson_t documents;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &documents);
  BSON_APPEND_DOCUMENT(&documents, "0", doc.get());
  bson_append_array_end(cmd.get(), &documents);
  ZV_TRY(run_write(object, std::move(cmd)));
  return key;
}

// Replaces the document stored under the key with the given text. The text may omit _id or repeat
// it unchanged; another value is refused, since the server does not allow an _id to change.
core::Status DocumentBrowser::replace(const core::ObjectRef& object, std::string_view key_text,
                                      std::string_view text) {
  ZV_TRY(check_writable(object));
  ZV_ASSIGN_OR_RETURN(Value key, parse_literal(key_text));
  ZV_ASSIGN_OR_RETURN(Document doc, parse_document_text(text));
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc.get(), "_id") &&
      !bson_values_equal(*bson_iter_value(&it), key.get())) {
    return plain(
        core::Error::invalid_input("The _id cannot be changed. Insert a new document instead."));
  }
  // The _id is taken out of the body because the selector already fixes it, and the server keeps
  // the stored one.
  Document body = without_id(*doc);
  Document q = id_match(key);
  Document cmd = new_document();
  append_str(cmd.get(), "update", object.name);
  bson_t updates, one;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "updates", &updates);
  BSON_APPEND_DOCUMENT_BEGIN(&updates, "0", &one);
  BSON_APPEND_DOCUMENT(&one, "q", q.get());
  // A plain document without update operators replaces the stored one entirely, so fields missing
  // from the text are removed. Such a replacement is allowed only with multi set to false.
  BSON_APPEND_DOCUMENT(&one, "u", body.get());
  BSON_APPEND_BOOL(&one, "multi", false);
  bson_append_document_end(&updates, &one);
  bson_append_array_end(cmd.get(), &updates);
  ZV_ASSIGN_OR_RETURN(Document reply, run_write(object, std::move(cmd)));
  return expect_one(*reply);
}

core::Status DocumentBrowser::remove(const core::ObjectRef& object, std::string_view key_text) {
  ZV_TRY(check_writable(object));
  ZV_ASSIGN_OR_RETURN(Value key, parse_literal(key_text));
  Document q = id_match(key);
  Document cmd = new_document();
  append_str(cmd.get(), "delete", object.name);
  bson_t deletes, one;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "deletes", &deletes);
  BSON_APPEND_DOCUMENT_BEGIN(&deletes, "0", &one);
  BSON_APPEND_DOCUMENT(&one, "q", q.get());
  // The delete command needs a limit for each entry: 1 removes at most one match, while 0 would
  // remove every match.
  BSON_APPEND_INT32(&one, "limit", 1);
  bson_append_document_end(&deletes, &one);
  bson_append_array_end(cmd.get(), &deletes);
  ZV_ASSIGN_OR_RETURN(Document reply, run_write(object, std::move(cmd)));
  return expect_one(*reply);
}

// Sends a batch as one insert command and returns how many documents were stored. It checks
// neither write access nor emptiness: its callers do both first, and the server refuses an insert
// without documents.
core::Result<std::uint64_t> DocumentBrowser::insert_ordered(const core::ObjectRef& object,
                                                            std::vector<Document> documents) {
  Document cmd = new_document();
  append_str(cmd.get(), "insert", object.name);
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &array);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT(&array, key.c_str(), documents[i].get());
  }
  bson_append_array_end(cmd.get(), &array);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);
  // The command holds its own copy by now, so the parsed documents are released before the wait
  // for a client and the network.
  documents.clear();

  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  bson_error_t error{};
  bson_t raw;
  const std::string db = object.database;
  const bool ok = mongoc_client_command_with_opts(lease.get(), db.c_str(), cmd.get(), nullptr,
                                                  nullptr, &raw, &error);
  // The driver initialises the reply even on failure, so it is copied and destroyed before `ok` is
  // examined; returning earlier would leak it.
  Document reply(bson_copy(&raw));
  bson_destroy(&raw);
  if (!ok) return map_client_error(error, reply.get());
  // The call can succeed while single documents fail: such failures arrive as write errors inside
  // an otherwise good reply.
  if (std::optional<core::Error> e = check_reply(*reply)) {
    // An ordered insert stops at its first failure; the documents before it
    // are stored, and the import must say so.
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply.get(), "writeErrors")) {
      // If the 41st of 100 documents fails, `n` is 40 and those 40 remain in the collection.
      const std::int64_t stored = std::max<std::int64_t>(reply_n(*reply), 0);
      const std::string note =
          fmt::format("{} documents of this batch were stored before the failure.", stored);
      e->detail = e->detail ? *e->detail + " " + note : note;
    }
    return std::move(*e);
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(reply_n(*reply), 0));
}

// Adapts the general column description to the name and type pairs that insert_rows takes; the
// checks and the conversion happen there.
core::Result<std::uint64_t> DocumentBrowser::insert_many(
    const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
    std::span<const std::vector<std::optional<std::string>>> rows) {
  std::vector<TypedColumn> typed;
  typed.reserve(columns.size());
  for (const core::ColumnInfo& c : columns) typed.push_back({c.name, c.data_type});
  return insert_rows(object, typed, rows);
}

// Parses every text before anything is sent, so a syntax error in the third text stores none of
// them. The stored count is dropped, since the caller only learns success or failure.
core::Status DocumentBrowser::insert_texts(const core::ObjectRef& object,
                                           std::span<const std::string> texts) {
  ZV_TRY(check_writable(object));
  if (texts.empty()) return {};
  std::vector<Document> documents;
  documents.reserve(texts.size());
  for (const std::string& text : texts) {
    ZV_ASSIGN_OR_RETURN(Document doc, parse_document_text(text));
    documents.push_back(std::move(doc));
  }
  ZV_TRY(insert_ordered(object, std::move(documents)));
  return {};
}

// Turns each row into a document by the columns' types and sends them as one batch. A row that
// cannot be converted ends the call before anything is stored. Write access is tested before
// emptiness, so an empty batch on a read-only connection is still an error, and on a writable one
// it returns 0.
core::Result<std::uint64_t> DocumentBrowser::insert_rows(const core::ObjectRef& object,
                                                         std::span<const TypedColumn> columns,
                                                         std::span<const TextCells> rows) {
  ZV_TRY(check_writable(object));
  if (rows.empty()) return std::uint64_t{0};
  std::vector<Document> documents;
  documents.reserve(rows.size());
  for (const TextCells& row : rows) {
    ZV_ASSIGN_OR_RETURN(Document doc, typed_document(columns, row));
    documents.push_back(std::move(doc));
  }
  return insert_ordered(object, std::move(documents));
}

}  // namespace zv::engines::mongodb
