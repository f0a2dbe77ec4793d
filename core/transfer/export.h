#pragma once

// The export writers: CSV, JSON, XLSX and SQL INSERT files written batch by
// batch in constant memory. Every writer writes into a temporary beside the
// target that replaces the target only when `finish` succeeds, so a failed or
// cancelled export leaves an existing file byte for byte as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/query_result.h"
#include "core/requests.h"
#include "core/result.h"
#include "core/text_rows.h"

namespace zv::core {
class SqlDialect;
}

namespace zv::core::transfer {

enum class ExportFormat : std::uint8_t { csv, json, xlsx, sql_insert };

inline constexpr std::size_t kFileBufferBytes = 262'144;
inline constexpr std::size_t kCsvRecordBufferBytes = 8'192;
inline constexpr std::uint64_t kMaxSheetRows = 1'048'576;
inline constexpr std::size_t kMaxSheetColumns = 16'384;
inline constexpr std::uint64_t kMaxSqlBatchRows = 10'000;

struct WriterOptions {
  std::string delimiter = ",";
  std::string quote = "\"";
  bool quote_all = false;
  bool header = true;
  std::string null_text;
  bool crlf = false;
  std::optional<std::string> sql_table;
  std::uint32_t sql_batch_rows = 100;
  TextEncoding encoding = TextEncoding::utf8;
  /// Where the spreadsheet library keeps its working files (a private folder);
  /// empty uses the target's folder.
  std::string work_dir;
};

/// The dialect and the table that SQL INSERT statements name.
struct SqlTarget {
  const SqlDialect* dialect = nullptr;
  ObjectRef object;
};

/// One export's writer; used from one thread at a time. Dropping a writer
/// that did not finish removes its temporary and leaves the target alone.
class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  /// Once, before any rows; with no columns when the source gave no batch.
  virtual Status begin(std::span<const ColumnMeta> columns) = 0;
  /// One batch; the rows may be consumed.
  virtual Status write_rows(std::vector<Row>& rows) = 0;
  /// True when the writer takes rows as text (`write_text_rows`) as well.
  virtual bool takes_text() const { return false; }
  /// One batch as text; the same bytes as `write_rows` with the same values.
  virtual Status write_text_rows(const TextRows& rows);
  /// Bytes handed to the file so far (the spreadsheet writer's estimate).
  virtual std::uint64_t bytes_written() const = 0;
  /// Writes what is buffered and puts the file in place; the file's size.
  virtual Result<std::uint64_t> finish() = 0;
  /// After `finish`: what the answer should tell of the name written (another
  /// user's file replaced, `AtomicFileWriter::notice`). The default
  /// implementation answers nullopt.
  virtual std::optional<std::string> notice() const;
};

/// Opens the writer for `path` (already checked to be a dialog path).
/// sql_insert without a target: invalid_input "SQL export needs a target
/// table."; a bad CSV delimiter or quote: "The {} must be a single ASCII
/// character."; both before any file is created. A file that cannot be
/// created: storage "File error: {}".
Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::string& path,
                                                         ExportFormat format,
                                                         const WriterOptions& options,
                                                         const std::optional<SqlTarget>& target);

/// The number of a spreadsheet number cell: a finite decimal of at most 15
/// digits; nullopt keeps the text as a string cell.
std::optional<double> spreadsheet_number(std::string_view text);

/// A decimal number as an import check reads it: optional sign, digits with at
/// most one point (one digit at least), optional exponent with digits.
bool is_decimal_number(std::string_view text);

/// Rows from the grid: refused with invalid_input when any value is shortened
/// ("Some selected values were shortened for display. Export the table or
/// query instead to get full values."), before any file is made.
Status check_whole_rows(std::span<const Row> rows);

inline constexpr std::string_view kShortenedRowsMessage =
    "Some selected values were shortened for display. Export the table or query instead to get "
    "full values.";

}  // namespace zv::core::transfer
