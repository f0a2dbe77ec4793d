/*
 * Reads and writes DynamoDB items for a document browser. A read turns the request into a PartiQL
 * SELECT, fetches one page and shapes each item into key, label, size, text and fields. The
 * single-item writes refuse a read-only server first, then look up the table's key attributes and
 * send a conditional call; replace and remove take the key as text and parse it as an item. An
 * import converts and checks its rows before sending the first batch, then resends what the server
 * leaves unprocessed after growing pauses.
 */
#include "engines/dynamodb/documents.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/sql/filter.h"
#include "core/sql/lexer.h"
#include "core/text.h"
#include "engines/dynamodb/catalog.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/values.h"

namespace zv::engines::dynamodb {
namespace {

using core::Error;
namespace json = core::json;
using json::Value;

constexpr std::string_view kNewDocument = "{\n  \"pk\": { \"S\": \"\" }\n}";

// Space and the control characters from tab to carriage return, independent of the locale.
bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters, digits, hyphen and underscore only. A dot, bracket, quote or inner space makes
// the name not plain, which is how projection_name tells a bare name from a path or an already
// quoted one.
bool is_plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Quotes a bare name, so that a reserved word or a hyphenated name such as order-id is read as one
// attribute. Paths and quoted names pass through unchanged, because quoting info.city as a whole
// would name a single attribute with a dot in it.
core::Result<std::string> projection_name(std::string_view item) {
  item = trim(item);
  if (item.empty())
    return Error::invalid_input("The projection has an empty name. Separate names with commas.");
  if (is_plain_name(item)) return core::dynamodb_dialect().quote_identifier(item);
  return std::string(item);
}

// Splits at top-level commas and rebuilds the list from the pieces. For `pk, tags[0]` the comma
// yields the piece `pk`, which gets quoted, and the rest yields `tags[0]`, which is kept as
// written. An empty piece, as in `a,,b` or after a trailing comma, is an error.
core::Result<std::string> projection_list(std::string_view projection) {
  const auto tokens = core::tokenize_sql(projection, core::SqlFlavor::partiql);
  std::vector<std::string> items;
  std::size_t depth = 0, begin = 0;
  // Working on tokens means that a comma splits only when it is a token of its own, and depth
  // keeps those inside parentheses or brackets with their piece.
  for (const core::Token& t : tokens) {
    const std::string_view text = core::token_text(projection, t);
    if (t.kind == core::TokenKind::OpenParen || text == "[") {
      ++depth;
    } else if (t.kind == core::TokenKind::CloseParen || text == "]") {
      // An unmatched closing bracket must not take the unsigned depth below zero: it would wrap to
      // a huge value and no later comma would split.
      if (depth > 0) --depth;
    } else if (text == "," && depth == 0) {
      ZV_ASSIGN_OR_RETURN(std::string name,
                          projection_name(projection.substr(begin, t.start - begin)));
      items.push_back(std::move(name));
      begin = t.end;
    }
  }
  // The text after the last comma has no comma to end it, so it is added here. With no comma at
  // all this is the whole projection.
  ZV_ASSIGN_OR_RETURN(std::string last, projection_name(projection.substr(begin)));
  items.push_back(std::move(last));
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Attribute names count towards an item's size in DynamoDB, so the name's bytes are added to the
// value's: the name "pk" adds 2.
std::uint64_t item_size(const Value& item) {
  std::uint64_t n = 0;
  for (const json::Member& m : item.members()) n += m.key.size() + attribute_size(m.value);
  return n;
}

core::Result<Value> parse_document(std::string_view text) { return parse_item(text); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Binds the placeholder #k used in the conditions. A name written directly into a condition
// expression would fail if it were a reserved word or held special characters.
Value key_condition_names(const std::string& partition_key) {
  return Value::object({{"#k", Value::string(partition_key)}});
}

core::Status refuse_read_only(const core::ServerInfo& info) {
  if (info.read_only) return Error::read_only();
  return core::ok();
}

}  // namespace

// Makes no request, so a malformed filter or projection is reported before the server is
// contacted. Both texts go through validate_filter; when it yields no value, the statement falls
// back to * or leaves out the WHERE clause.
core::Result<std::string> find_statement(const core::FindRequest& request) {
  const core::SqlDialect& dialect = core::dynamodb_dialect();
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> projection,
                      core::validate_filter(dialect, request.projection));
  std::string select = "*";
  if (projection) {
    ZV_ASSIGN_OR_RETURN(select, projection_list(*projection));
  }
  std::string statement =
      fmt::format("SELECT {} FROM {}", select, dialect.quote_identifier(request.object.name));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> filter,
                      core::validate_filter(dialect, request.filter));
  if (filter) statement += " WHERE " + *filter;
  return statement;
}

// Attempt 1 has a base of 100 ms and waits 50 to 100 ms; from attempt 6 on, the base of 3200 is
// capped and the wait is 1000 to 2000 ms. Limiting the shift to 6 also keeps large attempt numbers
// from overflowing.
std::chrono::milliseconds unprocessed_delay(int attempt,
                                            std::chrono::system_clock::time_point now) {
  const std::int64_t base = std::min<std::int64_t>(50LL << std::min(attempt, 6), 2000);
  const std::int64_t half = base / 2;
  std::int64_t nanos = 0;
  // A clock before the epoch would give a negative remainder and shorten the pause below half, so
  // it gets no jitter.
  if (const auto since = now.time_since_epoch(); since.count() >= 0)
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  // The remainder runs from 0 to half inclusive. With half = 50 and 123,456,789 ns, 123,456,789 %
  // 51 is 18 and the pause is 68 ms.
  return std::chrono::milliseconds(half + nanos % (half + 1));
}

// Built once on the first call and shared by all stores; the returned reference stays valid after
// the store is gone. The filtered_count flag must agree with count(), which gives no number for a
// filtered request.
const core::DocumentProfile& DynamoDocuments::profile() const {
  static const core::DocumentProfile kProfile{
      .language = "PartiQL",
      .filter_example = "\"status\" = 'paid' AND \"total\" >= 100",
      .projection_example = "\"pk\", \"email\", \"total\"",
      .sort = false,
      .aggregation = false,
      .validation = false,
      .text_format = "dynamodb_json",
      .new_document = std::string(kNewDocument),
      .filtered_count = false,
  };
  return kProfile;
}

core::Result<std::string> DynamoDocuments::statement(const core::FindRequest& request) const {
  return find_statement(request);
}

// Asks the server on each call. A description without a KeySchema is passed on as null, and the
// writing callers test for an empty list before they take the first name as the partition key.
core::Result<std::vector<std::string>> DynamoDocuments::key_names(std::string_view table) const {
  ZV_ASSIGN_OR_RETURN(Value description, describe_table(client_, table));
  const Value* keys = member(description, "KeySchema");
  return key_schema_names(keys ? *keys : Value::null());
}

core::Result<core::DocumentPage> DynamoDocuments::find(const core::FindRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(std::string statement, find_statement(request));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys, key_names(request.object.name));
  // A limit of 0 becomes 1, and one above kMaxRequestLimit is cut to it, so a page can hold fewer
  // items than were asked for.
  const std::uint32_t page_size = std::clamp<std::uint32_t>(request.limit, 1, kMaxRequestLimit);
  ZV_ASSIGN_OR_RETURN(ItemPage page, fetch_page(client_, statement, {}, page_size, request.cursor,
                                                kFindPageRequests));
  core::DocumentPage out;
  out.documents.reserve(page.items.size());
  for (const Value& item : page.items) {
    core::DocumentEntry e;
    // A projection may leave out key attributes; such an entry is still shown, with an empty key.
    e.key = item_key_text(item, keys).value_or("");
    e.label = item_label(item, keys);
    e.size_bytes = item_size(item);
    e.text = item_text(item, keys);
    // Only the text is dropped. The size, taken from the item itself, and the fields are still
    // filled in.
    if (e.text.size() > kMaxDocumentTextBytes) {
      e.text.clear();
      e.truncated = true;
    }
    // The key attributes lead, then the others in the item's order.
    for (const std::string& k : keys)
      if (const Value* v = item.find(k))
        e.fields.push_back(value_node(k, *v, kPageTextLimit, kPageBinaryHead));
    for (const json::Member& m : item.members())
      if (std::find(keys.begin(), keys.end(), m.key) == keys.end())
        e.fields.push_back(value_node(m.key, m.value, kPageTextLimit, kPageBinaryHead));
    out.documents.push_back(std::move(e));
  }
  out.next = std::move(page.next_token);
  out.duration_ms = elapsed_ms(start);
  return out;
}

core::Result<std::optional<core::RowCount>> DynamoDocuments::count(const core::ObjectRef& object,
                                                                   std::string_view filter) {
  // A filtered count would read every item; the profile says there is none.
  if (!trim(filter).empty()) return std::optional<core::RowCount>();
  // Three outcomes are kept apart: no value for a filtered request, RowCount::none() when the
  // description has no count, and otherwise the count the description reports, without reading any
  // items.
  ZV_ASSIGN_OR_RETURN(Value table, describe_table(client_, object.name));
  const auto n = reported_item_count(table);
  if (!n) return std::optional<core::RowCount>(core::RowCount::none());
  return std::optional<core::RowCount>(core::RowCount{*n, false, true});
}

core::Result<std::vector<core::DocumentIndex>> DynamoDocuments::indexes(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(Value table, describe_table(client_, object.name));
  std::vector<core::DocumentIndex> out;
  const Value* keys = member(table, "KeySchema");
  core::DocumentIndex primary;
  primary.name = "Primary key";
  primary.keys = key_schema_text(keys ? *keys : Value::null());
  primary.unique = true;
  primary.props = {{"type", "table"}};
  primary.size_bytes = int64_member(table, "TableSizeBytes");
  out.push_back(std::move(primary));
  // Adds one secondary index. Only the members present in the description become properties, so an
  // index without a status simply shows none. Uniqueness is not claimed here, because several
  // items may share a secondary index key.
  auto add = [&](const std::string& label, const Value& index) {
    core::DocumentIndex d;
    if (const Value* name = member(index, "IndexName"); name && name->is_string())
      d.name = name->as_string();
    const Value* k = member(index, "KeySchema");
    d.keys = key_schema_text(k ? *k : Value::null());
    d.props.emplace_back("type", label);
    d.props.emplace_back("projection", projection_text(index));
    if (const Value* s = member(index, "IndexStatus"); s && s->is_string())
      d.props.emplace_back("status", s->as_string());
    if (auto items = int64_member(index, "ItemCount"))
      d.props.emplace_back("items", std::to_string(*items));
    d.size_bytes = int64_member(index, "IndexSizeBytes");
    out.push_back(std::move(d));
  };
  // The order of the result is fixed: the primary key, then global indexes, then local ones.
  for (const auto& [label, index] : secondary_index_entries(table, "GlobalSecondaryIndexes", "GSI"))
    add(label, index);
  for (const auto& [label, index] : secondary_index_entries(table, "LocalSecondaryIndexes", "LSI"))
    add(label, index);
  return out;
}

// --- Writes ------------------------------------------------------------------------

core::Status DynamoDocuments::put_item(std::string_view table, Value item,
                                       const std::string& partition_key, bool must_exist) const {
  std::vector<json::Member> m;
  m.push_back({"TableName", Value::string(std::string(table))});
  m.push_back({"Item", std::move(item)});
  // attribute_exists tells a deleted item from a present one, not a changed
  // one from the item the editor opened.
  m.push_back({"ConditionExpression",
               Value::string(must_exist ? "attribute_exists(#k)" : "attribute_not_exists(#k)")});
  m.push_back({"ExpressionAttributeNames", key_condition_names(partition_key)});
  auto r = call_api(client_, "PutItem", Value::object(std::move(m)));
  if (!r) {
    // On an insert the failed condition can only mean that the key is taken, so it becomes a
    // constraint error with a readable message. On a replace the server's error is passed on.
    if (!must_exist && r.error().code == "ConditionalCheckFailedException") {
      Error e;
      e.kind = core::ErrorKind::constraint;
      e.message = "An item with this key already exists.";
      return e;
    }
    return r.error();
  }
  return core::ok();
}

core::Result<std::pair<Value, std::vector<std::string>>> DynamoDocuments::parse_key(
    std::string_view table, std::string_view key) const {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys, key_names(table));
  ZV_ASSIGN_OR_RETURN(Value item, parse_item(key));
  // Equal counts plus every name found means exactly the key attributes. With keys pk and sk, an
  // item holding only pk fails on the count, and one holding pk and note fails on the name. An
  // empty key list matches an empty item, so callers check for that before using front().
  bool matches = item.members().size() == keys.size();
  for (const std::string& k : keys) matches = matches && item.find(k);
  if (!matches) return Error::invalid_input("The key does not match the table's key attributes.");
  return std::pair{std::move(item), std::move(keys)};
}

core::Result<std::string> DynamoDocuments::insert(const core::ObjectRef& object,
                                                  std::string_view document) {
  ZV_TRY(refuse_read_only(info_));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys, key_names(object.name));
  if (keys.empty()) return Error::unsupported("The table's description lists no key attributes.");
  ZV_ASSIGN_OR_RETURN(Value item, parse_document(document));
  // Taken before the item is moved into the request, since the key text is also the return value.
  std::optional<std::string> key = item_key_text(item, keys);
  if (!key) {
    std::string names;
    for (const std::string& k : keys) names += (names.empty() ? "" : ", ") + k;
    return Error::invalid_input(fmt::format("The item needs its key attributes: {}.", names));
  }
  ZV_TRY(put_item(object.name, std::move(item), keys.front(), false));
  return *key;
}

core::Status DynamoDocuments::replace(const core::ObjectRef& object, std::string_view key,
                                      std::string_view document) {
  ZV_TRY(refuse_read_only(info_));
  ZV_ASSIGN_OR_RETURN(auto parsed, parse_key(object.name, key));
  auto& [key_item, keys] = parsed;
  if (keys.empty()) return Error::unsupported("The table's description lists no key attributes.");
  ZV_ASSIGN_OR_RETURN(Value item, parse_document(document));
  // The key as DynamoDB compares it: "5" rewritten as "5.0" is the same item.
  if (item_key_identity(item, keys) != item_key_identity(key_item, keys))
    return Error::invalid_input("To change the key, insert a new item and delete this one.");
  return put_item(object.name, std::move(item), keys.front(), true);
}

core::Status DynamoDocuments::remove(const core::ObjectRef& object, std::string_view key) {
  ZV_TRY(refuse_read_only(info_));
  ZV_ASSIGN_OR_RETURN(auto parsed, parse_key(object.name, key));
  auto& [key_item, keys] = parsed;
  if (keys.empty()) return Error::unsupported("The table's description lists no key attributes.");
  std::vector<json::Member> m;
  m.push_back({"TableName", Value::string(object.name)});
  m.push_back({"Key", std::move(key_item)});
  // DeleteItem succeeds on a missing key by default; the condition turns that into an error, so
  // the caller learns that the item was already gone.
  m.push_back({"ConditionExpression", Value::string("attribute_exists(#k)")});
  m.push_back({"ExpressionAttributeNames", key_condition_names(keys.front())});
  m.push_back({"ReturnValues", Value::string("NONE")});
  ZV_TRY(call_api(client_, "DeleteItem", Value::object(std::move(m))));
  return core::ok();
}

// Sends one batch until nothing is left over. The server can accept part of a batch and return the
// rest under UnprocessedItems, in the shape of the request, so the rest can be sent again as it
// is. An error from the call itself ends the loop at once.
core::Status DynamoDocuments::write_batch(std::string_view table,
                                          std::vector<Value> pending) const {
  for (int attempt = 1;; ++attempt) {
    std::vector<json::Member> items;
    items.push_back({std::string(table), Value::array(std::move(pending))});
    ZV_ASSIGN_OR_RETURN(
        Value answer, call_api(client_, "BatchWriteItem",
                               Value::object({{"RequestItems", Value::object(std::move(items))}})));
    // The vector was moved from and its state is unspecified; clearing it makes the empty test
    // below mean that nothing was returned.
    pending.clear();
    const Value* unprocessed = member(answer, "UnprocessedItems");
    const Value* left = unprocessed ? member(*unprocessed, table) : nullptr;
    if (left && left->is_array()) pending = left->items();
    if (pending.empty()) return core::ok();
    // Tested before the pause, so the last attempt does not wait for nothing. With 8 attempts
    // there are at most 7 pauses, 3.55 to 7.1 seconds in total.
    if (attempt >= kBatchWriteAttempts)
      return Error::server(
          fmt::format("DynamoDB kept {} items unprocessed (throughput exceeded).", pending.size()));
    const auto now = client_.seam.now ? client_.seam.now() : std::chrono::system_clock::now();
    const auto delay = unprocessed_delay(attempt, now);
    // Tests can supply both clock and sleep through the seam. A false result means the wait was
    // interrupted, and the remaining items are not sent; those already accepted stay written.
    const bool slept =
        client_.seam.sleep ? client_.seam.sleep(delay) : client_.http->back_off(delay);
    if (!slept) return Error::cancelled("The import was cancelled.");
  }
}

namespace {

// An import row as the item it is written as: each column one attribute,
// typed from its text.
core::Result<Value> item_of_row(std::span<const core::ColumnInfo> columns,
                                std::span<const std::optional<std::string>> row) {
  std::vector<json::Member> attributes;
  // Stops at the shorter of the two, so a short row just lacks its last attributes.
  for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
    // A null cell leaves the attribute out instead of storing a NULL value.
    if (!row[c]) continue;
    auto typed = typed_from_text(columns[c].data_type, *row[c]);
    if (!typed) return Error::invalid_input(fmt::format("{}: {}", columns[c].name, typed.error()));
    attributes.push_back({columns[c].name, std::move(*typed)});
  }
  return Value::object(std::move(attributes));
}

}  // namespace

// Returns a function that computes a row's key without further requests. It goes through
// item_of_row and item_key_identity just as insert_many does, so both agree on which rows share a
// key.
core::Result<core::DocumentStore::RowKeyReader> DynamoDocuments::import_keys(
    const core::ObjectRef& object, std::span<const core::ColumnInfo> columns) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys, key_names(object.name));
  if (keys.empty()) return RowKeyReader();
  return RowKeyReader(
      [keys = std::move(keys),
       columns = std::vector<core::ColumnInfo>(columns.begin(), columns.end())](
          std::span<const std::optional<std::string>> row) -> std::optional<RowKey> {
        core::Result<Value> item = item_of_row(columns, row);
        // A row that cannot be converted has no key here; insert_many is where its error gets
        // reported.
        if (!item) return std::nullopt;
        std::optional<std::string> identity = item_key_identity(*item, keys);
        if (!identity) return std::nullopt;
        return RowKey{std::move(*identity), item_key_text(*item, keys).value_or("")};
      });
}

// Runs in two phases. The first converts and checks every row, so a bad value, a missing key or a
// duplicate stops the import before any write. The second sends the batches in order; if one
// fails, earlier batches stay written. Batch puts carry no condition, so an existing item with the
// same key is replaced.
core::Result<std::uint64_t> DynamoDocuments::insert_many(
    const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
    std::span<const std::vector<std::optional<std::string>>> rows) {
  ZV_TRY(refuse_read_only(info_));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> keys, key_names(object.name));
  std::vector<Value> requests;
  requests.reserve(rows.size());
  // A batch that names one key twice is refused whole by DynamoDB, after
  // the batches before it were written: such rows are refused up front.
  std::unordered_map<std::string, std::size_t> first_row;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ZV_ASSIGN_OR_RETURN(Value item, item_of_row(columns, rows[r]));
    for (const std::string& k : keys)
      if (!item.find(k))
        return Error::invalid_input(fmt::format("Every item needs its key attribute `{}`.", k));
    if (!keys.empty()) {
      // By value, as DynamoDB compares keys: "1" and "1.0" are one Number.
      auto [it, fresh] = first_row.emplace(*item_key_identity(item, keys), r);
      if (!fresh)
        return Error::invalid_input(
            fmt::format("Rows {} and {} have the same key {}; nothing was imported.",
                        it->second + 1, r + 1, core::message_excerpt(*item_key_text(item, keys))));
    }
    requests.push_back(Value::object({{"PutRequest", Value::object({{"Item", std::move(item)}})}}));
  }
  const std::uint64_t written = requests.size();
  // 60 rows go out as batches of 25, 25 and 10. Moving elements out does not change
  // requests.size(), so the loop bounds hold.
  for (std::size_t i = 0; i < requests.size(); i += kBatchWriteItems) {
    const std::size_t end = std::min(requests.size(), i + kBatchWriteItems);
    std::vector<Value> batch(std::make_move_iterator(requests.begin() + i),
                             std::make_move_iterator(requests.begin() + end));
    ZV_TRY(write_batch(object.name, std::move(batch)));
  }
  return written;
}

}  // namespace zv::engines::dynamodb
