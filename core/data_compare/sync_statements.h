#pragma once

// The statements that make a compare's target match its source, pulled one at
// a time from the compare journal: every DELETE, then every UPDATE, then the
// INSERTs in multi-row batches, for the kinds of change chosen. Values are
// bound for the apply or written as literals for the script.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/cell.h"
#include "core/data_compare/merge.h"
#include "core/data_compare/records.h"
#include "core/requests.h"
#include "core/result.h"
#include "core/sync_change.h"

namespace zv::core::data_compare {

/// The most rows one INSERT of a compare carries.
inline constexpr std::size_t kMaxSyncBatchRows = 500;
/// The read buffer of the compare journal.
inline constexpr std::size_t kJournalReadBuffer = 256 * 1024;


/// The numbering of the journal's change variants.
enum class SyncKind : std::uint8_t { insert = 0, update = 1, del = 2 };

/// The chosen kinds in the order they run: delete, update, insert.
std::deque<SyncKind> sync_kind_order(const SyncKinds& kinds);
/// The names of the synced columns, in column order.
std::vector<std::string> selected_compare_columns(const CompareSyncTarget& target);
/// Rows per INSERT: within the dialect's row and bind limits, 1 to 500.
std::size_t sync_batch_rows(const CompareSyncTarget& target);
/// A cell as it enters a statement; nullopt is NULL. Bools are "1"/"0"; on a
/// dialect that rewrites zoned timestamps (MySQL) a readable zoned value
/// becomes its UTC "YYYY-MM-DD HH:MM:SS[.f]" text.
std::optional<std::string> sync_value_text(const SqlDialect& dialect, const Cell& cell);
/// (column i, value of key cell i) for each key cell.
std::vector<ColumnValue> sync_key_pairs(const CompareSyncTarget& target, std::span<const Cell> key);

/// A reader of recorded changes, one per journal line, in order.
class JournalReader {
 public:
  virtual ~JournalReader() = default;
  /// The next change, an error, or nullopt at the end.
  virtual std::optional<Result<SyncChange>> next() = 0;
};

/// Opens the journal afresh, from its first line.
using JournalOpener = std::function<Result<std::unique_ptr<JournalReader>>()>;

/// Reads the journal file through a 256 KiB buffer. storage "File error: {}"
/// when it cannot be opened.
Result<std::unique_ptr<JournalReader>> open_compare_journal(const std::string& path);
/// An opener of `open_compare_journal(path)`.
JournalOpener journal_file_opener(std::string path);
/// An opener over journal text held in memory (tests, small compares).
JournalOpener journal_text_opener(std::string text);

/// One statement of the stream.
struct SyncStatement {
  /// Text, bound values (none in literal mode) and the rows it must affect
  /// (1 per UPDATE and DELETE, the row count per INSERT).
  BatchStatement statement;
  SyncKind kind = SyncKind::insert;
  std::uint64_t rows = 0;
};

/// A pull stream of statements; it never holds more than one INSERT batch
/// and one journal line. Used by one caller at a time; several streams over
/// one compare may run at once. After an error, do not call `next` again.
class SyncStatementStream {
 public:
  /// `target` is shared so that whatever owns it (the stored compare, and
  /// with it the journal file) lives as long as the stream.
  SyncStatementStream(SyncKinds kinds, std::shared_ptr<const CompareSyncTarget> target,
                      JournalOpener opener, bool literal);

  /// The next statement, an error, or nullopt at the end. Each chosen kind
  /// reads the journal once from its start; each record is checked against
  /// the compare's columns first (`internal` for a damaged journal).
  std::optional<Result<SyncStatement>> next();

 private:
  std::optional<Result<SyncStatement>> next_insert();
  std::optional<Result<SyncStatement>> next_update();
  std::optional<Result<SyncStatement>> next_delete();
  /// The UPDATE of `change` whose WHERE also holds each expected value.
  Result<BatchStatement> update_sql(const RowChange::Update& change,
                                    std::span<const ColumnValue> expected) const;
  /// The next record of the current kind's reader, checked; nullopt at its end.
  std::optional<Result<SyncChange>> read_record();

  std::deque<SyncKind> kinds_;
  std::shared_ptr<const CompareSyncTarget> target_;
  JournalOpener opener_;
  std::vector<std::string> columns_;
  std::vector<std::size_t> synced_positions_;
  std::optional<SyncKind> current_;
  std::unique_ptr<JournalReader> reader_;
  std::size_t batch_rows_;
  bool literal_;
  bool reader_done_ = false;
};

}  // namespace zv::core::data_compare
