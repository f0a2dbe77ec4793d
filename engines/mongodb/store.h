#pragma once

// The document browser of a MongoDB session: pages of documents found with a
// filter, projection and sort in shell syntax (continued by exact page
// cursors), counts, aggregation pages, single-document writes matched by
// `_id`, imports, indexes and the validator. Every operation leases a client
// of the session's pool of its own, takes no session lock and never joins the
// editor's transaction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "engines/mongodb/typed.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

class ClientPool;

/// The largest page, the server time limit of each read and write (a write
/// to a document another session's transaction holds waits for it that
/// long), the longest document text sent, and the document text one page
/// holds at most (the page then ends early and its cursor continues at the
/// next document).
inline constexpr std::uint32_t kMaxDocumentPage = 1000;
inline constexpr std::int64_t kDocumentTimeLimitMs = 60'000;
inline constexpr std::size_t kMaxDocumentText = 4 * 1024 * 1024;
inline constexpr std::size_t kPageTextBudget = 32 * 1024 * 1024;
/// An empty-filter count above this estimate answers the estimate.
inline constexpr std::int64_t kExactCountLimit = 500'000;

/// Where a page starts: an offset, and for key cursors the `_id` of the last
/// document of the previous page when it had one.
struct PageCursor {
  std::uint64_t offset = 0;
  bool key = false;
  std::optional<Value> last_id;
};

/// nullopt reads the first page; "k" + base64url (no padding) of a BSON
/// {o: int64, id?} is a key cursor; else an unsigned decimal offset with an
/// optional "+". Anything else fails with invalid_input "Invalid page cursor.".
core::Result<PageCursor> parse_page_cursor(const std::optional<std::string>& cursor);

/// The key cursor text for `offset` and the last `_id` (when given).
std::string key_cursor(std::int64_t offset, const bson_value_t* last_id);

enum class IdSort : std::uint8_t { ascending, descending, none };
/// Ascending for an empty sort; for a sort of `_id` alone by 1 or -1 its
/// direction; none for every other sort.
IdSort id_sort_direction(const bson_t& sort);

/// True when the index (neither sparse nor partial) gives the sort's order,
/// forwards or backwards, on its leading keys.
bool index_supports_sort(const bson_t& index, const bson_t& sort);

/// The browser's view of one document: key and label from `_id`, the pretty
/// shell text (emptied past 4 MiB), the BSON size and the expanded fields.
core::DocumentEntry document_item(const bson_t& document);

/// Same type and value; doubles numerically, arrays in order, documents with
/// the same fields in any order.
bool bson_values_equal(const bson_value_t& a, const bson_value_t& b);

/// The browser's writes as the session's cancel reaches them: each carries
/// `tag` ("zorvantis-write-" and a random UUID) as its comment, and
/// `under_way` counts those sent and not yet answered.
struct BrowserWrites {
  BrowserWrites();
  const std::string tag;
  std::atomic<int> under_way{0};
};

class DocumentBrowser final : public core::DocumentStore {
 public:
  /// `writes` is shared with the session, whose cancel kills the writes under way.
  DocumentBrowser(std::shared_ptr<ClientPool> pool, bool read_only,
                  std::shared_ptr<BrowserWrites> writes = std::make_shared<BrowserWrites>())
      : pool_(std::move(pool)), read_only_(read_only), writes_(std::move(writes)) {}

  const core::DocumentProfile& profile() const override;
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<std::optional<core::RowCount>> count(const core::ObjectRef& object,
                                                    std::string_view filter) override;
  /// $out and $merge are refused before anything is sent; `next` is always null.
  core::Result<core::DocumentPage> aggregate(const core::ObjectRef& object,
                                             std::string_view pipeline,
                                             std::uint32_t limit) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Result<std::optional<std::string>> validation(const core::ObjectRef& object) override;
  /// Stores `_id` first (a new ObjectId when the text has none) and answers it
  /// in shell syntax.
  core::Result<std::string> insert(const core::ObjectRef& object,
                                   std::string_view document) override;
  /// Replace and remove match `{ _id: { $eq: key } }`; no match is not_found
  /// "The document changed or was deleted. Reload.". Each write of the editor
  /// (insert, replace, remove) runs with the server time limit
  /// kDocumentTimeLimitMs and the write tag: one killed by the session's
  /// cancel is cancelled, one past the limit a timeout, and neither saved
  /// anything.
  core::Status replace(const core::ObjectRef& object, std::string_view key,
                       std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  /// Import rows typed by their columns (insert_rows), as the import job sends them.
  core::Result<std::uint64_t> insert_many(const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
                                          std::span<const std::vector<std::optional<std::string>>> rows) override;
  /// Document texts in shell syntax, sent as one ordered insert.
  core::Status insert_texts(const core::ObjectRef& object, std::span<const std::string> documents);
  /// Rows of text cells typed by their columns, sent as one ordered insert;
  /// answers the count stored. The first row that does not convert fails and
  /// nothing is sent. A failure part-way says in `detail` how many documents
  /// of the batch were stored before it.
  core::Result<std::uint64_t> insert_rows(const core::ObjectRef& object,
                                          std::span<const TypedColumn> columns,
                                          std::span<const TextCells> rows);

 private:
  core::Status check_writable(const core::ObjectRef& object) const;
  /// Runs one single-document write with the time limit and the write tag.
  core::Result<Document> run_write(const core::ObjectRef& object, Document command);
  core::Result<std::uint64_t> insert_ordered(const core::ObjectRef& object,
                                             std::vector<Document> documents);

  std::shared_ptr<ClientPool> pool_;
  bool read_only_ = false;
  std::shared_ptr<BrowserWrites> writes_;
};

}  // namespace zv::engines::mongodb
