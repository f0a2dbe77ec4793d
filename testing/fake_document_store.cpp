/*
 * Keeps collections of key and text pairs in memory, in insertion order, and answers document
 * store calls from them. A store call takes the mutex, logs a line, then returns a queued failure
 * if there is one, before it reads or changes any data; so failed calls appear in the log too.
 * Tests fill the collections and queue failures first, and read back the log, the documents and
 * the saved requests afterwards. Rows from insert_many go to a list of their own, apart from the
 * collections.
 */
#include "testing/fake_document_store.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace zv::testing {
namespace {

// A cursor is this prefix and the number of matching documents to skip: "page:20" starts at the
// 21st match.
constexpr std::string_view kCursorPrefix = "page:";

// The cursor's position, or nullopt for a text this store never gave out.
std::optional<std::size_t> cursor_position(const std::optional<std::string>& cursor) {
  // No cursor means the first page.
  if (!cursor) return 0;
  std::string_view c = *cursor;
  if (!c.starts_with(kCursorPrefix)) return std::nullopt;
  c.remove_prefix(kCursorPrefix.size());
  std::size_t at = 0;
  auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), at);
  // The digits must fill the rest of the text: "page:", "page:2x" and a number too large for
  // size_t are all refused.
  if (c.empty() || ec != std::errc() || p != c.data() + c.size()) return std::nullopt;
  return at;
}

// The key serves as label and as the single field "_id"; the text itself is not parsed into
// fields.
core::DocumentEntry entry(const std::pair<std::string, std::string>& doc) {
  core::DocumentEntry e;
  e.key = doc.first;
  e.label = doc.first;
  e.size_bytes = doc.second.size();
  e.text = doc.second;
  core::ValueNode node;
  node.key = "_id";
  node.type_label = "String";
  node.value = core::Cell::text(doc.first);
  e.fields.push_back(std::move(node));
  return e;
}

// A plain, case-sensitive search for part of the text; an empty filter matches every document.
bool matches(std::string_view filter, std::string_view text) {
  return filter.empty() || text.find(filter) != std::string_view::npos;
}

core::Error gone() { return core::Error::not_found("The document changed or was deleted. Reload."); }

}  // namespace

// The same options feed the profile and options_, so what the profile announces agrees with how
// count and aggregate behave.
FakeDocumentStore::FakeDocumentStore(Options options) : options_(options) {
  profile_.language = "text";
  profile_.filter_example = "part of the text";
  profile_.sort = true;
  profile_.aggregation = options.pipelines;
  profile_.validation = true;
  profile_.text_format = "json";
  profile_.new_document = "{}";
  profile_.filtered_count = options.filtered_count;
}

// Appends without looking for an equal key. With duplicates, replace and remove act on the first
// one.
void FakeDocumentStore::put(const std::string& collection, std::string key, std::string text) {
  std::lock_guard lock(mu_);
  collections_[collection].documents.emplace_back(std::move(key), std::move(text));
}

void FakeDocumentStore::set_indexes(const std::string& collection, std::vector<core::DocumentIndex> indexes) {
  std::lock_guard lock(mu_);
  collections_[collection].indexes = std::move(indexes);
}

void FakeDocumentStore::set_validation(const std::string& collection, std::string rules) {
  std::lock_guard lock(mu_);
  collections_[collection].validation = std::move(rules);
}

// Holds one failure at a time: a second call before the first is used replaces it.
void FakeDocumentStore::fail_next(core::Error error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

std::vector<std::string> FakeDocumentStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Returns a copy. It looks the name up with find, so asking for an unknown collection does not
// create it.
std::vector<std::pair<std::string, std::string>> FakeDocumentStore::documents(
    const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? std::vector<std::pair<std::string, std::string>>{}
                                  : it->second.documents;
}

// Hands out the failure and clears it in one step, so it hits exactly one call. The caller must
// hold mu_.
std::optional<core::Error> FakeDocumentStore::take_failure() const { return std::exchange(failure_, std::nullopt); }

// The caller must hold mu_. It is const so that statement, a const method, can log as well.
void FakeDocumentStore::record(std::string line) const { calls_.push_back(std::move(line)); }

// The caller must hold mu_. The counter is shared by all collections and never goes back, so a
// removed document's key is not given out again.
std::string FakeDocumentStore::new_key() { return "new-" + std::to_string(next_key_++); }

core::Result<core::DocumentPage> FakeDocumentStore::find(const core::FindRequest& request) {
  std::lock_guard lock(mu_);
  record("find|" + request.object.name + "|" + request.filter + "|" + request.projection + "|" +
         request.sort + "|" + request.cursor.value_or("null") + "|" + std::to_string(request.limit));
  if (auto e = take_failure()) return *e;
  // The position counts matches, not stored documents, so a cursor makes sense only with the
  // filter that produced it.
  const std::optional<std::size_t> from = cursor_position(request.cursor);
  if (!from) return core::Error::invalid_input("Invalid page cursor.");
  core::DocumentPage page;
  page.duration_ms = kDurationMs;
  // An unknown name creates an empty collection here, so the result is an empty page and not an
  // error.
  const Collection& c = collections_[request.object.name];
  std::size_t seen = 0;
  for (const auto& doc : c.documents) {
    if (!matches(request.filter, doc.second)) continue;
    if (seen++ < *from) continue;
    // Tested before adding, so `next` is set only if another match exists. With 5 matches and
    // limit 2, the pages hold 2, 2 and 1 documents with cursors "page:2", "page:4" and none.
    if (page.documents.size() == request.limit) {
      page.next = std::string(kCursorPrefix) + std::to_string(*from + request.limit);
      break;
    }
    page.documents.push_back(entry(doc));
  }
  return page;
}

core::Result<std::optional<core::RowCount>> FakeDocumentStore::count(const core::ObjectRef& object,
                                                                     std::string_view filter) {
  std::lock_guard lock(mu_);
  record("count|" + object.name + "|" + std::string(filter));
  if (auto e = take_failure()) return *e;
  // Without support for filtered counts the answer is an empty optional, which is a success and
  // not an error.
  if (!filter.empty() && !options_.filtered_count) return std::optional<core::RowCount>();
  const Collection& c = collections_[object.name];
  const auto n = std::count_if(c.documents.begin(), c.documents.end(),
                               [&](const auto& d) { return matches(filter, d.second); });
  return std::optional<core::RowCount>(core::RowCount{static_cast<std::uint64_t>(n), true});
}

core::Result<core::DocumentPage> FakeDocumentStore::aggregate(const core::ObjectRef& object,
                                                              std::string_view pipeline,
                                                              std::uint32_t limit) {
  {
    // This lock ends with the block, so the base class is not called with mu_ held.
    std::lock_guard lock(mu_);
    record("aggregate|" + object.name + "|" + std::string(pipeline) + "|" + std::to_string(limit));
    if (auto e = take_failure()) return *e;
  }
  if (!options_.pipelines) return DocumentStore::aggregate(object, pipeline, limit);
  // The pipeline stands for a filter here: the documents that contain it.
  std::lock_guard lock(mu_);
  core::DocumentPage page;
  page.duration_ms = kDurationMs;
  for (const auto& doc : collections_[object.name].documents) {
    // Stops at the limit without setting `next`, so the caller is not told that more documents
    // match.
    if (page.documents.size() == limit) break;
    if (matches(pipeline, doc.second)) page.documents.push_back(entry(doc));
  }
  return page;
}

core::Result<std::vector<core::DocumentIndex>> FakeDocumentStore::indexes(const core::ObjectRef& object) {
  std::lock_guard lock(mu_);
  record("indexes|" + object.name);
  if (auto e = take_failure()) return *e;
  return collections_[object.name].indexes;
}

core::Result<std::optional<std::string>> FakeDocumentStore::validation(const core::ObjectRef& object) {
  std::lock_guard lock(mu_);
  record("validation|" + object.name);
  if (auto e = take_failure()) return *e;
  return collections_[object.name].validation;
}

core::Result<std::string> FakeDocumentStore::insert(const core::ObjectRef& object, std::string_view document) {
  std::lock_guard lock(mu_);
  // Only the size of the text goes into the log, so a test compares lengths there and reads the
  // content through documents.
  record("insert|" + object.name + "|" + std::to_string(document.size()));
  if (auto e = take_failure()) return *e;
  std::string key = new_key();
  collections_[object.name].documents.emplace_back(key, std::string(document));
  return key;
}

core::Status FakeDocumentStore::replace(const core::ObjectRef& object, std::string_view key,
                                        std::string_view document) {
  std::lock_guard lock(mu_);
  record("replace|" + object.name + "|" + std::string(key) + "|" + std::to_string(document.size()));
  if (auto e = take_failure()) return *e;
  for (auto& doc : collections_[object.name].documents) {
    if (doc.first == key) {
      // Changed in place, so the document keeps its position in the order and in the pages.
      doc.second = std::string(document);
      return core::ok();
    }
  }
  return gone();
}

core::Status FakeDocumentStore::remove(const core::ObjectRef& object, std::string_view key) {
  std::lock_guard lock(mu_);
  record("delete|" + object.name + "|" + std::string(key));
  if (auto e = take_failure()) return *e;
  auto& docs = collections_[object.name].documents;
  auto it = std::find_if(docs.begin(), docs.end(), [&](const auto& d) { return d.first == key; });
  if (it == docs.end()) return gone();
  // Later documents move up by one, so a cursor given out earlier then skips one of them if the
  // removed document was a match before it.
  docs.erase(it);
  return core::ok();
}

core::Result<std::string> FakeDocumentStore::statement(const core::FindRequest& request) const {
  std::lock_guard lock(mu_);
  record("statement|" + request.object.name);
  if (auto e = take_failure()) return *e;
  // Saved only when no failure was returned, so statements can hold fewer requests than the log
  // has lines.
  statements_.push_back(request);
  return fmt::format("find {}.{} filter={} limit={}", request.object.database, request.object.name, request.filter,
                     request.limit);
}

core::Result<std::uint64_t> FakeDocumentStore::insert_many(const core::ObjectRef& object,
                                                           std::span<const core::ColumnInfo> columns,
                                                           std::span<const std::vector<std::optional<std::string>>> rows) {
  std::lock_guard lock(mu_);
  record("insert_many|" + object.name + "|" + std::to_string(rows.size()));
  if (auto e = take_failure()) return *e;
  // inserts_ counts the calls that succeeded. After fail_insert(2, e) on a new store, two calls
  // pass and the third returns e; that call stores nothing and is not counted, and a retry
  // succeeds.
  if (insert_failure_ && inserts_ == insert_failure_->first) {
    core::Error e = std::move(insert_failure_->second);
    insert_failure_.reset();
    return e;
  }
  ++inserts_;
  for (const auto& row : rows) {
    Document d;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      // A null cell is left out of the document, which keeps it distinct from an empty string.
      // Cells beyond the shorter of row and columns are dropped.
      if (row[i]) d.emplace_back(columns[i].name, *row[i]);
    }
    bulk_.push_back(std::move(d));
  }
  return static_cast<std::uint64_t>(rows.size());
}

// `after` counts from the store's creation, not from this call, and replaces an earlier plan. The
// test is for equality, so a number already passed never triggers.
void FakeDocumentStore::fail_insert(std::size_t after, core::Error error) {
  std::lock_guard lock(mu_);
  insert_failure_.emplace(after, std::move(error));
}

// Returns only what insert_many stored, across all collections and without their names.
std::vector<FakeDocumentStore::Document> FakeDocumentStore::documents() const {
  std::lock_guard lock(mu_);
  return bulk_;
}

std::vector<core::FindRequest> FakeDocumentStore::statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

std::size_t FakeDocumentStore::insert_calls() const {
  std::lock_guard lock(mu_);
  return inserts_;
}

}  // namespace zv::testing
