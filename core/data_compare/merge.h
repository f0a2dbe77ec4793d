#pragma once

// The key-ordered merge of a data compare: two streams of rows, each sorted by
// the key, walked in one pass. Every row is identical on both sides, in the
// source only, in the target only, or different; each difference goes to the
// change sink (the compare journal) and the first few are kept as examples.
// The merge never waits: the caller feeds it batches as they arrive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/cell.h"
#include "core/data_compare/plan.h"
#include "core/data_compare/values.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/sync_change.h"
#include "core/text_rows.h"

namespace zv::core::data_compare {

/// The bytes of text kept per text or JSON cell of an example.
inline constexpr std::size_t kExampleTextBytes = 1024;
/// The hex characters kept of a binary cell of an example.
inline constexpr std::size_t kExampleHexChars = 64;
/// The bytes of cell values all kept examples of one compare may hold
/// together; past it further examples are dropped as past `max_examples`.
inline constexpr std::size_t kExampleCellBudget = 16 * 1024 * 1024;

enum class CompareSide : std::uint8_t { source, target };
/// "source" or "target".
std::string_view compare_side_name(CompareSide side);

/// Receives every difference, in merge order. The app's sink writes each as
/// one journal line. An error ends the compare with that error.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual Status push(const SyncChange& change) = 0;
};

/// A sink that appends `write_journal_line` lines to a string; for tests and
/// benchmarks.
class StringChangeSink final : public ChangeSink {
 public:
  Status push(const SyncChange& change) override;
  const std::string& lines() const { return lines_; }
  std::string take() { return std::move(lines_); }

 private:
  std::string lines_;
};

/// One fetched row in compare form.
struct CompareRow {
  RowKey keys;
  std::vector<Cell> cells;
};

enum class ExampleKind : std::uint8_t { only_in_source, only_in_target, different };
/// "only_in_source", "only_in_target", "different".
std::string_view example_kind_name(ExampleKind kind);

/// One kept differing row, its cells cut for display.
struct CompareExample {
  ExampleKind kind = ExampleKind::different;
  /// Empty for a row only in the target.
  std::vector<Cell> source;
  /// Empty for a row only in the source.
  std::vector<Cell> target;
  /// Positions (in the compared column list) whose values differ; empty for
  /// one-sided rows.
  std::vector<std::uint32_t> changed;
  bool operator==(const CompareExample&) const = default;
};
/// {kind, source, target, changed}.
void write_json(json::Writer& w, const CompareExample& example);

struct CompareCounts {
  std::uint64_t identical = 0;
  std::uint64_t only_in_source = 0;
  std::uint64_t only_in_target = 0;
  std::uint64_t different = 0;
  bool operator==(const CompareCounts&) const = default;
};
/// {identical, only_in_source, only_in_target, different}.
void write_json(json::Writer& w, const CompareCounts& counts);

/// Copies for display: text and JSON cut to 1024 bytes on a character
/// boundary (marked truncated when cut; an already marked cell is copied
/// as it is), binary heads to 64 hex characters.
std::vector<Cell> cells_for_display(std::span<const Cell> cells);

/// The running state of one compare. Used by one thread (the compare's
/// driver); the sink is called synchronously from the merge steps.
///
/// Calling order: while a side's queue is empty and that side is not
/// finished, feed it its next batch with `to_compare_row` or
/// `to_compare_text`; when its stream has ended without error,
/// `set_finished`; otherwise `next_row_difference`.
/// The merge is complete when `done()`.
class CompareTally {
 public:
  /// `max_examples` is capped at 10000; a tolerance that is not finite and
  /// above 0 counts as 0. The sink must outlive the tally.
  CompareTally(std::size_t key_count, std::size_t column_count, const CompareOptions& options,
               ChangeSink& sink);

  /// Appends a batch to a side's queue. `internal` "compare row width does
  /// not match the column list" for a row of another width, and "compare read
  /// a shortened value" for a cell the read cut (a marked text or JSON value,
  /// a binary head that does not cover its bytes): a cut value could compare
  /// equal and travel into the target. The rest of the batch is dropped.
  Status to_compare_row(CompareSide side, std::vector<Row> batch);

  /// Appends a batch read as text, with each field's kind, to a side's queue.
  /// Rows whose fields all agree with the other side's in kind and text are
  /// identical without making a cell; the others get the cells the kinds and
  /// texts stand for, so every answer is the one their cells would give.
  /// `internal` "compare row width does not match the column list" for a batch
  /// of another width, "compare text rows carry no kinds" without kinds.
  Status to_compare_text(CompareSide side, TextRows batch);

  /// Takes the front row of a side, checking that the side's keys rise:
  /// `invalid_input` "The {side} has more than one row with key {key}. ..." or
  /// "The {side} returned key {key} out of order, ...". `internal` "merge read
  /// past the end" on an empty queue.
  Result<CompareRow> take_compare_row(CompareSide side);

  /// Merges as far as the queued rows allow, then returns success.
  Status next_row_difference();

  /// Takes one row of a side as found only there: counted, kept as an
  /// example and handed to the sink (insert for the source, delete for the
  /// target).
  Status take_one_sided_row(CompareSide side);

  /// Keeps the example while fewer than `max_examples` are kept and the
  /// example cell budget holds; else drops it and sets `examples_truncated`.
  void push_compare_example(CompareExample example);

  /// Where a batch goes once every row of it has been merged; without a
  /// handler it is freed at once. A reader on another thread takes its spent
  /// batches back so that their memory is freed where it was taken.
  using SpentBatchHandler = std::function<void(CompareSide, std::vector<Row>)>;
  void on_spent_batch(SpentBatchHandler handler) { spent_ = std::move(handler); }
  /// The same for batches that came as text; their buffers may be filled again.
  using SpentTextHandler = std::function<void(CompareSide, TextRows)>;
  void on_spent_text(SpentTextHandler handler) { spent_text_ = std::move(handler); }

  void set_finished(CompareSide side);
  bool finished(CompareSide side) const;
  bool queue_empty(CompareSide side) const;
  /// True when that side needs its next batch before the merge can go on.
  bool needs_rows(CompareSide side) const;
  /// Both queues empty and both sides finished.
  bool done() const;
  std::uint64_t rows_read(CompareSide side) const;
  /// Rows taken from both sides together (the progress count).
  std::uint64_t rows_read() const;

  const CompareCounts& counts() const { return counts_; }
  const std::vector<CompareExample>& examples() const { return examples_; }
  std::vector<CompareExample> take_examples() { return std::move(examples_); }
  bool examples_truncated() const { return examples_truncated_; }
  std::size_t key_count() const { return key_count_; }
  std::size_t column_count() const { return column_count_; }
  std::uint32_t max_examples() const { return max_examples_; }
  const ValueOptions& value_options() const { return value_options_; }

 private:
  // Rows stay in the batches they came in until the whole batch is merged;
  // the merge reads them in place.
  struct Batch {
    std::vector<Row> rows;
    TextRows text;
    bool is_text = false;
    std::size_t size() const { return is_text ? text.rows() : rows.size(); }
  };
  struct SideState {
    std::deque<Batch> queue;
    /// The front row's position in the front batch.
    std::size_t next = 0;
    /// The key of the row taken last, once `has_last`: its cells, or its
    /// fields when it came as text.
    std::vector<Cell> last_key;
    TextRows last_text;
    bool has_last = false;
    bool last_is_text = false;
    std::uint64_t rows_read = 0;
    bool finished = false;
  };
  SideState& side(CompareSide s) { return sides_[static_cast<std::size_t>(s)]; }
  const SideState& side(CompareSide s) const { return sides_[static_cast<std::size_t>(s)]; }
  static Row& front_row(SideState& st) { return st.queue.front().rows[st.next]; }
  // Where the front row's fields start in a front batch of text.
  std::size_t front_first(const SideState& st) const { return st.next * column_count_; }
  // The cells of the front row, built when it came as text, else moved out.
  Row take_front_cells(SideState& st);
  // Turns the rest of a side's front batch of text into cells.
  void front_to_cells(CompareSide s);
  // The key order of the two sides' front rows; a front of text meeting one
  // of cells is turned into cells first.
  std::strong_ordering front_key_order();
  // Checks that the front row's key rises over the last one and counts it read.
  Status check_front_row(CompareSide s);
  // Counts, keeps and hands on a row that differs in the `changed` columns;
  // the cells are moved from, and both front rows are popped.
  Status push_difference(Row& s, Row& t, const std::vector<std::uint32_t>& changed);
  // Moves past the front row, handing on its batch when that was its last row.
  void pop_front_row(CompareSide s);

  std::array<SideState, 2> sides_;
  SpentBatchHandler spent_;
  SpentTextHandler spent_text_;
  std::vector<CompareExample> examples_;
  std::size_t example_bytes_ = 0;
  ValueOptions value_options_;
  ChangeSink* sink_;
  std::size_t key_count_;
  std::size_t column_count_;
  std::uint32_t max_examples_;
  CompareCounts counts_;
  bool examples_truncated_ = false;
};

/// A pull source of one side's batches, for callers that read both sides
/// without waiting (tests, benchmarks, rows already in memory).
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  /// The next batch, the stream's error, or nullopt at its end.
  virtual std::optional<Result<std::vector<Row>>> next() = 0;
};

/// Runs the merge to its end in the calling order above, pulling a side's
/// next batch only when its queue is empty. The first error ends it.
Status merge_batches(CompareTally& tally, BatchSource& source, BatchSource& target);

/// What the synchronising statements are built from.
struct CompareSyncTarget {
  /// The target's structure, its `row_identity` the target names of the key
  /// columns in key order.
  TableStructure structure;
  /// Target names of the compared columns, key first, in plan order.
  std::vector<std::string> columns;
  /// One flag per column: the target column takes written values.
  std::vector<bool> synced;
  /// The target session's dialect; dialects live as long as the program.
  const SqlDialect* dialect = nullptr;
};

CompareSyncTarget build_sync_target(const SqlDialect& dialect, TableStructure target,
                                    std::span<const ComparePlanColumn> plan_columns);

}  // namespace zv::core::data_compare
