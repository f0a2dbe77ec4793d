#pragma once

// Text rows of catalog queries, grids built from documents, the document part
// of a session, and the reversible text form of arbitrary bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/cell.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"

namespace zv::core {

// --- Text rows -------------------------------------------------------------

/// One row of a catalog query; nullopt is NULL.
using TextRow = std::vector<std::optional<std::string>>;

/// The column's text; empty past the end or for NULL.
std::string row_text(const TextRow& row, std::size_t i);
/// nullopt past the end or for NULL.
std::optional<std::string> row_opt_text(const TextRow& row, std::size_t i);
/// The integer before the first ".", trimmed: "12.75" gives 12; nullopt for
/// anything else or an overflow.
std::optional<std::int64_t> row_i64(const TextRow& row, std::size_t i);
/// True exactly for TRUE, YES, 1, T, Y in any ASCII case (nothing trimmed).
bool row_bool(const TextRow& row, std::size_t i);

// --- Document results ------------------------------------------------------

struct DocumentField {
  std::string name;
  std::string type_name;
  std::string detail;
  Cell value;
};
using Document = std::vector<DocumentField>;

/// Column names and their type names in order of first appearance.
struct ColumnAccumulator {
  std::vector<std::string> names;
  std::vector<std::string> type_names;
};

/// One cell per name: the first field of that name, else null.
Row document_row(std::span<const std::string> names, std::span<const DocumentField> fields);
/// The same, moving each cell out of `fields` rather than copying it: a page
/// of large documents is not held twice.
Row document_row(std::span<const std::string> names, Document&& fields);
/// Adds the names not seen yet; true when nothing was new.
bool merge_document_columns(ColumnAccumulator& acc, std::span<const DocumentField> fields);
/// Pairs names and type names (as many as the shorter holds); numeric for
/// N, Int32, Int64, Double and Decimal128.
std::vector<ColumnMeta> document_column_metas(std::span<const std::string> names,
                                              std::span<const std::string> type_names);
std::vector<ColumnMeta> into_column_metas(ColumnAccumulator&& acc);

struct DocumentTable {
  std::vector<ColumnMeta> columns;
  std::vector<Row> rows;
};
/// Columns are every field name in order of first appearance. The cells are
/// moved out of `documents` (pass it with std::move where it is done with).
DocumentTable tabulate_documents(std::vector<Document> documents);

/// An export of documents: the first batch fixes the columns.
struct DocumentExportState {
  ColumnAccumulator columns;
  std::uint64_t count = 0;
};
/// Checks a batch against the export's columns and hands its rows to `sink`,
/// the cells moved out of `batch` (pass it with std::move where it is done
/// with). A document with a field the first batch lacked fails with
/// `invalid_input`.
Status export_document_batch(DocumentExportState& state, std::vector<Document> batch,
                             RowSink& sink);

// --- Text helpers ----------------------------------------------------------

/// A string's text; an array's elements joined by ", "; else compact JSON.
std::string json_value_text(const json::Value& v);

inline constexpr std::size_t kDisplayTextLimit = 4000;
/// Longer texts are cut on a character boundary to 4000 bytes and get "…".
std::optional<std::string> truncate_display_text(std::optional<std::string> text);

/// Printable ASCII as itself, "\" as "\\", every other byte as "\xNN".
std::string escape_binary_text(std::string_view bytes);
/// The inverse; "\xNN" takes either case. Fails with `invalid_input`.
Result<std::string> unescape_binary_text(std::string_view text);

/// A key or value of the key browser: text, or binary text for bytes that are
/// not UTF-8.
struct RString {
  std::string text;
  bool binary = false;

  static RString from_bytes(std::string_view bytes);
  Result<std::string> to_bytes() const;
  bool operator==(const RString&) const = default;
};
void write_rstring(json::Writer& w, const RString& s);
json::Read<void> read_json(const json::Value& v, RString& out);

// --- The document part of a session ----------------------------------------

struct DocumentProfile {
  std::string language;
  std::string filter_example;
  std::string projection_example;
  bool sort = false;
  bool aggregation = false;
  bool validation = false;
  std::string text_format;
  std::string new_document;
  bool filtered_count = false;
};

struct FindRequest {
  ObjectRef object;
  std::string filter;
  std::string projection;
  std::string sort;
  std::uint32_t limit = 0;
  std::optional<std::string> cursor;
};
json::Read<void> read_json(const json::Value& v, FindRequest& out);

struct ValueNode {
  std::string key;
  std::string type_label;
  Cell value;
  std::vector<ValueNode> children;
  std::uint64_t more = 0;
};

struct DocumentEntry {
  std::string key;
  std::string label;
  /// The stored size, when the engine reports one.
  std::optional<std::uint64_t> size_bytes;
  std::string text;
  bool truncated = false;
  std::vector<ValueNode> fields;
};

struct DocumentPage {
  std::vector<DocumentEntry> documents;
  std::optional<std::string> next;
  std::uint64_t duration_ms = 0;
};

struct DocumentIndex {
  std::string name;
  /// The indexed keys as the engine writes them.
  std::string keys;
  bool unique = false;
  /// Further options, name and value, in the engine's order.
  std::vector<std::pair<std::string, std::string>> props;
  /// Unknown when the engine does not report it.
  std::optional<std::int64_t> size_bytes;
  bool operator==(const DocumentIndex&) const = default;
};

/// Document collections (MongoDB, DynamoDB, Elasticsearch, Neo4j).
class DocumentStore {
 public:
  virtual ~DocumentStore() = default;
  virtual const DocumentProfile& profile() const = 0;
  virtual Result<DocumentPage> find(const FindRequest& request) = 0;
  /// nullopt when the engine cannot count for this filter.
  virtual Result<std::optional<RowCount>> count(const ObjectRef& object, std::string_view filter) = 0;
  /// The default fails with `unsupported`.
  virtual Result<DocumentPage> aggregate(const ObjectRef& object, std::string_view pipeline,
                                         std::uint32_t limit);
  virtual Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) = 0;
  /// The default has no validator.
  virtual Result<std::optional<std::string>> validation(const ObjectRef& object);
  /// The key under which the engine stored the new document.
  virtual Result<std::string> insert(const ObjectRef& object, std::string_view document) = 0;
  virtual Status replace(const ObjectRef& object, std::string_view key, std::string_view document) = 0;
  virtual Status remove(const ObjectRef& object, std::string_view key) = 0;  // `delete`
  virtual Result<std::string> statement(const FindRequest& request) const = 0;
  /// Inserts one document per row: each column names a field, each text is
  /// the field's value as the user wrote it (the engine reads numbers, JSON
  /// and the like from it), nullopt leaves the field out. Answers the number
  /// of documents inserted.
  virtual Result<std::uint64_t> insert_many(const ObjectRef& object, std::span<const ColumnInfo> columns,
                                            std::span<const std::vector<std::optional<std::string>>> rows) = 0;

  /// One row's key as the engine compares keys, and as it is shown.
  struct RowKey {
    std::string identity;  // equal exactly when two rows name one document
    std::string label;
  };
  /// Reads an import row's key, as `insert_many` takes the row; nullopt for
  /// a row it cannot read (its write will say why).
  using RowKeyReader =
      std::function<std::optional<RowKey>(std::span<const std::optional<std::string>> row)>;
  /// For an engine that keeps each document under a key the rows themselves
  /// give, where a second row naming a key overwrites the first: the reader of
  /// `object`'s keys, so that an import can refuse such rows before it writes
  /// any. The default answers an empty reader: the engine makes its own keys.
  virtual Result<RowKeyReader> import_keys(const ObjectRef& object,
                                           std::span<const ColumnInfo> columns);
};

}  // namespace zv::core
