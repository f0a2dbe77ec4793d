#pragma once

// Import sources: CSV and JSON files read as a stream of numbered rows of
// optional texts (one per mapped column), the preview of a file's first
// records, and the checks of each cell against its target column. Files are
// streamed, never loaded whole; a single record is bounded too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core::transfer {

/// A CSV record or JSON object larger than this is a row error. Each field of
/// a CSV record after its first counts kImportFieldCost bytes on top of its
/// text, so a line of delimiters alone is bounded too.
inline constexpr std::size_t kMaxImportRecordBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kImportFieldCost = sizeof(std::string);
/// The most fields a CSV record may hold.
inline constexpr std::size_t kMaxImportRecordFields = 100'000;
inline constexpr std::size_t kDecodeBufferBytes = 8'192;
inline constexpr std::size_t kJsonReadBufferBytes = 262'144;

inline constexpr std::string_view kJsonShapeMessage =
    "The JSON file must hold an array of objects or one object per line.";

struct ImportFile {
  enum class Format : std::uint8_t { csv, json };
  Format format = Format::csv;
  std::string path;
  CsvOptions options;  // CSV only
};

/// Where one mapped column takes its value: a CSV field position or a JSON key.
struct SourceSelector {
  std::optional<std::uint32_t> position;
  std::optional<std::string> key;
  /// JSON files: the column takes JSON, so the value is kept as written (a
  /// string keeps its quotes, null is the JSON null) and only an absent key
  /// gives no value.
  bool json_value = false;
};

/// One cell per selector; nullopt is no value (SQL NULL).
using ImportRow = Params;

/// One record of the stream: its 0-based index and its row or its error.
struct RowItem {
  std::uint64_t index = 0;
  Result<ImportRow> row;
  /// The error left the reader lost in the file: no item follows, and the
  /// records after it were never read.
  bool ends = false;
};

/// What identifies the file a pass read: a later pass refuses a file that changed.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

/// A single-pass stream of row items; dropping it closes the file.
class RowStream {
 public:
  virtual ~RowStream() = default;
  /// The next item; nullopt at the end of the input.
  virtual std::optional<RowItem> next() = 0;
  /// The file as it was when it was opened.
  virtual const FileStamp& stamp() const = 0;
};

/// Opens the rows of a file. Selectors of the wrong kind are refused before
/// the file is opened ("CSV columns are mapped by position.", "JSON fields
/// are mapped by key."); then the delimiter and quote are checked; only a
/// regular file is opened (a FIFO or a device is refused at once, storage
/// "File error: {}"); a JSON file that holds neither an array nor objects
/// fails with kJsonShapeMessage.
Result<std::unique_ptr<RowStream>> open_import_rows(const ImportFile& source,
                                                    std::vector<SourceSelector> selectors);

struct ImportPreview {
  std::vector<std::string> headers;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

/// The first `limit` records with their headers (JSON headers in file order).
/// The first read failure fails the preview.
Result<ImportPreview> preview_import(const ImportFile& source, std::size_t limit);
std::string to_json(const ImportPreview& p);

/// The cell of a CSV field: no value for an unquoted empty field with
/// `empty_as_null` or a field equal to a non-empty `null_text`; else the
/// field unchanged. A quoted empty field ("") is always the empty text, which
/// is how an export tells an empty text from a NULL.
std::optional<std::string> csv_cell(std::string_view field, const CsvOptions& options,
                                    bool quoted = false);
/// The cell of a raw JSON value: trimmed; null gives no value; a complete
/// string literal its text; anything else starting with a quote no value;
/// any other value its JSON text as written.
std::optional<std::string> raw_json_cell(std::string_view raw);
/// The cell of a raw JSON value for a JSON column: the trimmed text as
/// written, null and strings included.
std::string raw_json_document(std::string_view raw);

/// The check of one cell against its column's declared type and nullability;
/// nullopt when the cell is acceptable, else the problem ("cannot be NULL",
/// "`abc` is not a whole number", ...).
std::optional<std::string> check_import_cell(const ColumnInfo& column,
                                             const std::optional<std::string>& cell);

/// `check_import_cell` for every cell of one column, its type read once.
class ImportCellCheck {
 public:
  explicit ImportCellCheck(const ColumnInfo& column);
  std::optional<std::string> operator()(const std::optional<std::string>& cell) const;

 private:
  enum class Kind : std::uint8_t { whole, number, boolean, json, uuid, other };
  Kind kind_ = Kind::other;
  bool nullable_ = true;
  std::optional<std::uint64_t> limit_;
};

/// The part of a type name before the first ( or [, trimmed, lower-cased.
std::string base_type_name(std::string_view type_name);

}  // namespace zv::core::transfer
