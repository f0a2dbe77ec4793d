/*
 * Compares two streams of rows by always looking at the front row of each side's queue: the lower
 * key exists on one side only, and equal keys lead to a comparison of the other columns. Batches
 * enter through to_compare_row or to_compare_text, and next_row_difference consumes them until a
 * side that has not finished runs dry. Every consumed row passes check_front_row, because the walk
 * gives right answers only if keys rise strictly on both sides. Differences are counted, kept as
 * examples within limits, and pushed to the sink, while used-up batches go to the spent handlers.
 * merge_batches drives this for pull sources.
 */
#include "core/data_compare/merge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace zv::core::data_compare {
namespace {

// The bytes a kept example cell holds, for the example budget.
std::size_t cell_bytes(const Cell& c) {
  switch (c.kind()) {
    case CellKind::text:
      return std::get<Cell::Text>(c.v).value.size();
    case CellKind::number:
      return std::get<Cell::Number>(c.v).value.size();
    case CellKind::temporal:
      return std::get<Cell::Temporal>(c.v).value.size();
    case CellKind::json:
      return std::get<Cell::Json>(c.v).value.size();
    case CellKind::binary:
      // A binary cell counts the hex characters it holds, two for each byte.
      return std::get<Cell::Binary>(c.v).head_hex.size();
    case CellKind::unsupported: {
      const auto& u = std::get<Cell::Unsupported>(c.v);
      return u.type_name.size() + (u.value ? u.value->size() : 0);
    }
    default:
      return 0;
  }
}

std::size_t example_bytes(const CompareExample& e) {
  std::size_t n = 0;
  for (const auto& c : e.source) n += cell_bytes(c);
  for (const auto& c : e.target) n += cell_bytes(c);
  return n;
}

// The key text of a row for a message; a long key is cut so that no value is
// echoed whole.
std::string key_for_message(std::span<const Cell> cells, std::size_t key_count) {
  return message_excerpt(compare_key_text(cells, key_count));
}

// The cells of `count` fields from `first`.
Row text_cells(const TextRows& rows, std::size_t first, std::size_t count) {
  // Fields are numbered through the whole batch, not per row: with 4 columns, row 2 starts at
  // field 8.
  Row out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) out.push_back(rows.cell(i));
  return out;
}

// The order is that of the previous key against the current one. After key 7, another 7 gives
// equal and is a duplicate, while a 5 gives greater and is out of order.
Status key_order_error(CompareSide s, std::strong_ordering order, std::span<const Cell> key,
                       std::size_t key_count) {
  if (order == 0) {
    return Error::invalid_input(fmt::format(
        "The {} has more than one row with key {}. Choose key columns that identify a row.",
        compare_side_name(s), key_for_message(key, key_count)));
  }
  if (order > 0) {
    return Error::invalid_input(fmt::format(
        "The {} returned key {} out of order, so its sort order differs from the other side's. "
        "Choose key columns of matching types.",
        compare_side_name(s), key_for_message(key, key_count)));
  }
  return ok();
}

// The key cells are moved out, so display copies of the row have to be made before this call.
std::vector<Cell> key_cells(std::vector<Cell>& cells, std::size_t key_count) {
  std::size_t n = std::min(key_count, cells.size());
  return std::vector<Cell>(std::make_move_iterator(cells.begin()),
                           std::make_move_iterator(cells.begin() + static_cast<std::ptrdiff_t>(n)));
}

}  // namespace

std::string_view compare_side_name(CompareSide side) {
  return side == CompareSide::source ? "source" : "target";
}

Status StringChangeSink::push(const SyncChange& change) {
  write_journal_line(lines_, change);
  return ok();
}

std::string_view example_kind_name(ExampleKind kind) {
  switch (kind) {
    case ExampleKind::only_in_source:
      return "only_in_source";
    case ExampleKind::only_in_target:
      return "only_in_target";
    case ExampleKind::different:
      return "different";
  }
  return "different";
}

void write_json(json::Writer& w, const CompareExample& example) {
  w.begin_object();
  w.member("kind", example_kind_name(example.kind));
  w.key("source");
  write_row(w, example.source);
  w.key("target");
  write_row(w, example.target);
  w.key("changed").begin_array();
  for (auto p : example.changed) w.uint64(p);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const CompareCounts& counts) {
  w.begin_object();
  w.member_u64("identical", counts.identical)
      .member_u64("only_in_source", counts.only_in_source)
      .member_u64("only_in_target", counts.only_in_target)
      .member_u64("different", counts.different);
  w.end_object();
}

std::vector<Cell> cells_for_display(std::span<const Cell> cells) {
  std::vector<Cell> out;
  out.reserve(cells.size());
  for (const Cell& c : cells) {
    if (const auto* t = std::get_if<Cell::Text>(&c.v); t != nullptr && !t->truncated) {
      out.push_back(Cell::text_limited(t->value, kExampleTextBytes));
    } else if (const auto* j = std::get_if<Cell::Json>(&c.v); j != nullptr && !j->truncated) {
      out.push_back(Cell::json_limited(j->value, kExampleTextBytes));
    } else if (const auto* b = std::get_if<Cell::Binary>(&c.v)) {
      // The length stays that of the full value even though the head is cut, so 64 hex characters
      // show the first 32 bytes of a longer one.
      out.push_back(Cell(Cell::Binary{b->length, b->head_hex.substr(0, kExampleHexChars)}));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The key columns are the first key_count fields of every row, so key_count must not exceed
// column_count.
CompareTally::CompareTally(std::size_t key_count, std::size_t column_count,
                           const CompareOptions& options, ChangeSink& sink)
    : sink_(&sink),
      key_count_(key_count),
      column_count_(column_count),
      max_examples_(std::min(options.max_examples, kMaxExamplesLimit)) {
  value_options_.float_tolerance =
      std::isfinite(options.float_tolerance) && options.float_tolerance > 0
          ? options.float_tolerance
          : 0;
  value_options_.ignore_whitespace = options.ignore_whitespace;
  value_options_.ignore_case = options.ignore_case;
}

Status CompareTally::to_compare_row(CompareSide s, std::vector<Row> batch) {
  Status outcome = ok();
  for (std::size_t i = 0; i < batch.size() && outcome; ++i) {
    const Row& row = batch[i];
    if (row.size() != column_count_) {
      outcome = Error::internal("compare row width does not match the column list");
    } else if (std::any_of(row.begin(), row.end(),
                           [](const Cell& c) { return c.is_shortened(); })) {
      // A value the read cut short could compare equal to a different one and
      // would travel into the target as its shortened form.
      outcome = Error::internal("compare read a shortened value");
    }
    // Rows ahead of the bad one are still queued: if the third of five rows fails, the first two
    // stay and the error is returned with them in place.
    if (!outcome) batch.resize(i);
  }
  // An empty batch is never queued. Code that reads a front row relies on this, as it tests only
  // whether the queue is empty.
  if (!batch.empty()) {
    Batch b;
    b.rows = std::move(batch);
    side(s).queue.push_back(std::move(b));
  }
  return outcome;
}

Status CompareTally::to_compare_text(CompareSide s, TextRows batch) {
  // There is one end per field, so 10 ends with 4 columns leave a remainder and the whole batch is
  // refused. The test for 0 columns keeps the remainder from dividing by zero.
  if (batch.width != column_count_ ||
      (column_count_ != 0 && batch.ends.size() % column_count_ != 0))
    return Error::internal("compare row width does not match the column list");
  if (!batch.has_kinds()) return Error::internal("compare text rows carry no kinds");
  if (batch.rows() == 0) return ok();
  Batch b;
  b.text = std::move(batch);
  b.is_text = true;
  side(s).queue.push_back(std::move(b));
  return ok();
}

// A row that came as cells is moved from, so check_front_row must have read its key before, and
// the row has to be popped afterwards.
Row CompareTally::take_front_cells(SideState& st) {
  Batch& b = st.queue.front();
  if (b.is_text) return text_cells(b.text, front_first(st), column_count_);
  return std::move(b.rows[st.next]);
}

void CompareTally::front_to_cells(CompareSide s) {
  SideState& st = side(s);
  Batch& b = st.queue.front();
  std::vector<Row> rows;
  rows.reserve(b.text.rows() - st.next);
  // Only unread rows are converted. With 100 rows and next at 40, the batch shrinks to 60 rows and
  // next returns to 0.
  for (std::size_t r = st.next; r < b.text.rows(); ++r)
    rows.push_back(text_cells(b.text, r * column_count_, column_count_));
  TextRows spent = std::move(b.text);
  b.text = TextRows{};
  b.rows = std::move(rows);
  b.is_text = false;
  st.next = 0;
  // The text can be handed back before its rows are merged, since the cells now stand for them.
  // The call comes last, when the queue is consistent again.
  if (spent_text_) spent_text_(s, std::move(spent));
}

// Needs a row in both queues. It may replace a front batch of text, so references into the fronts
// have to be taken after it.
std::strong_ordering CompareTally::front_key_order() {
  SideState& src = side(CompareSide::source);
  SideState& tgt = side(CompareSide::target);
  const bool src_text = src.queue.front().is_text;
  const bool tgt_text = tgt.queue.front().is_text;
  if (src_text && tgt_text) {
    return compare_key_texts(src.queue.front().text, front_first(src), tgt.queue.front().text,
                             front_first(tgt), key_count_);
  }
  if (src_text) front_to_cells(CompareSide::source);
  if (tgt_text) front_to_cells(CompareSide::target);
  return compare_key_cells(front_row(src), front_row(tgt), key_count_);
}

// Leaves the row in the queue but remembers its key, so it must run exactly once per row: a second
// call would compare the key with itself and report a duplicate.
Status CompareTally::check_front_row(CompareSide s) {
  SideState& st = side(s);
  if (st.queue.empty()) return Error::internal("merge read past the end");
  // Counted before the order check, so a row refused for its key is included.
  ++st.rows_read;
  Batch& b = st.queue.front();
  if (b.is_text) {
    const std::size_t first = front_first(st);
    if (st.has_last) {
      const std::strong_ordering order =
          st.last_is_text
              ? compare_key_texts(st.last_text, 0, b.text, first, key_count_)
              : compare_key_cells(st.last_key, text_cells(b.text, first, key_count_), key_count_);
      if (order >= 0)
        return key_order_error(s, order, text_cells(b.text, first, key_count_), key_count_);
    }
    // The texts go into buffers kept from row to row.
    st.last_text.width = key_count_;
    st.last_text.clear();
    for (std::size_t i = first; i < first + key_count_; ++i) {
      st.last_text.text.append(b.text.field(i));
      st.last_text.end_field(b.text.null(i), b.text.kinds[i]);
    }
    st.has_last = true;
    st.last_is_text = true;
    return ok();
  }
  const Row& row = front_row(st);
  const std::span<const Cell> key(row.data(), key_count_);
  // A side can change from text to cells between rows, for instance through front_to_cells.
  // Converting the remembered key leaves one form to compare and gives last_key the key_count_
  // cells that the copy below overwrites.
  if (st.has_last && st.last_is_text) {
    st.last_key = text_cells(st.last_text, 0, key_count_);
    st.last_is_text = false;
  }
  if (st.has_last) {
    auto order = compare_key_cells(st.last_key, key, key_count_);
    if (order >= 0) return key_order_error(s, order, row, key_count_);
    // Assigning cell by cell keeps the strings' buffers.
    std::copy(key.begin(), key.end(), st.last_key.begin());
  } else {
    st.last_key.assign(key.begin(), key.end());
    st.has_last = true;
  }
  return ok();
}

void CompareTally::pop_front_row(CompareSide s) {
  SideState& st = side(s);
  if (++st.next < st.queue.front().size()) return;
  // The batch is moved out and the position reset before a handler runs, so the handler meets a
  // tally that already stands at the next batch. References into the old batch end here.
  Batch spent = std::move(st.queue.front());
  st.queue.pop_front();
  st.next = 0;
  if (spent.is_text) {
    if (spent_text_) spent_text_(s, std::move(spent.text));
  } else if (spent_) {
    spent_(s, std::move(spent.rows));
  }
}

Result<CompareRow> CompareTally::take_compare_row(CompareSide s) {
  // A failed check returns with the row still at the front of its queue.
  ZV_TRY(check_front_row(s));
  SideState& st = side(s);
  CompareRow row;
  row.cells = take_front_cells(st);
  pop_front_row(s);
  row.keys.reserve(key_count_);
  for (std::size_t k = 0; k < key_count_; ++k) row.keys.push_back(key_value_of(row.cells[k]));
  return row;
}

// With source keys 1, 2, 4 and target keys 2, 3, key 1 becomes an insert, the 2s are compared, and
// 3 becomes a delete. Key 4 is then an insert if the target has finished; otherwise it waits.
Status CompareTally::next_row_difference() {
  SideState& src = side(CompareSide::source);
  SideState& tgt = side(CompareSide::target);
  std::vector<std::uint32_t> changed;
  while (true) {
    if (src.queue.empty()) {
      // The target's rows count as one-sided only once the source has finished, because until then
      // the next source batch may still bring the matching key.
      if (!tgt.queue.empty() && src.finished) {
        ZV_TRY(take_one_sided_row(CompareSide::target));
        continue;
      }
      return ok();
    }
    if (tgt.queue.empty()) {
      if (tgt.finished) {
        ZV_TRY(take_one_sided_row(CompareSide::source));
        continue;
      }
      return ok();
    }
    // Both fronts are of one form from here on.
    auto order = front_key_order();
    if (order < 0) {
      ZV_TRY(take_one_sided_row(CompareSide::source));
      continue;
    }
    if (order > 0) {
      ZV_TRY(take_one_sided_row(CompareSide::target));
      continue;
    }
    ZV_TRY(check_front_row(CompareSide::source));
    ZV_TRY(check_front_row(CompareSide::target));
    changed.clear();
    if (src.queue.front().is_text) {
      // A field of the same kind and text stands for the same cell, which
      // every value rule finds equal; only the others need their cells.
      const TextRows& a = src.queue.front().text;
      const TextRows& b = tgt.queue.front().text;
      const std::size_t af = front_first(src);
      const std::size_t bf = front_first(tgt);
      // Key columns are skipped because the key order already found them equal. The index still
      // counts from the first column, so with one key the first position that can be reported is
      // 1.
      for (std::size_t i = key_count_; i < column_count_; ++i) {
        if (a.kinds[af + i] == b.kinds[bf + i] && a.field(af + i) == b.field(bf + i)) continue;
        if (!cells_equal(value_options_, a.cell(af + i), b.cell(bf + i)))
          changed.push_back(static_cast<std::uint32_t>(i));
      }
      if (changed.empty()) {
        ++counts_.identical;
        pop_front_row(CompareSide::source);
        pop_front_row(CompareSide::target);
        continue;
      }
      // The cells are built while a and b still refer to queued batches; push_difference pops both
      // rows.
      Row s = text_cells(a, af, column_count_);
      Row t = text_cells(b, bf, column_count_);
      ZV_TRY(push_difference(s, t, changed));
      continue;
    }
    // Identical rows, most of them, are neither copied nor moved: they leave
    // with their batch.
    Row& s = front_row(src);
    Row& t = front_row(tgt);
    for (std::size_t i = key_count_; i < column_count_; ++i) {
      if (!cells_equal(value_options_, s[i], t[i]))
        changed.push_back(static_cast<std::uint32_t>(i));
    }
    if (changed.empty()) {
      ++counts_.identical;
      pop_front_row(CompareSide::source);
      pop_front_row(CompareSide::target);
      continue;
    }
    ZV_TRY(push_difference(s, t, changed));
  }
}

// The rows may be references into the front batches, so all that is needed is copied or moved out
// before the pops, and neither is touched after them.
Status CompareTally::push_difference(Row& s, Row& t, const std::vector<std::uint32_t>& changed) {
  ++counts_.different;
  // The limit is tested before the display copies are made, which spares copying both rows once no
  // more examples fit by number.
  if (examples_.size() < max_examples_) {
    push_compare_example(CompareExample{ExampleKind::different, cells_for_display(s),
                                        cells_for_display(t), changed});
  } else {
    examples_truncated_ = true;
  }
  SyncChange::Update up;
  // The key is taken from the target's row, since that is the row the update has to find. Key
  // positions never appear in changed, so the loop below does not touch a cell moved here.
  up.key = key_cells(t, key_count_);
  up.values.reserve(changed.size());
  up.read.reserve(changed.size());
  for (auto p : changed) {
    // The new value comes from the source, and the value read from the target goes beside it. If
    // only column 1 differs, "name 5" against "changed", then columns is {1}, values holds "name
    // 5" and read holds "changed".
    up.values.push_back(std::move(s[p]));
    up.read.push_back(std::move(t[p]));
  }
  up.columns = changed;
  pop_front_row(CompareSide::source);
  pop_front_row(CompareSide::target);
  return sink_->push(SyncChange{std::move(up)});
}

Status CompareTally::take_one_sided_row(CompareSide s) {
  ZV_TRY(check_front_row(s));
  Row cells = take_front_cells(side(s));
  pop_front_row(s);
  bool keep = examples_.size() < max_examples_;
  if (!keep) examples_truncated_ = true;
  if (s == CompareSide::source) {
    ++counts_.only_in_source;
    if (keep)
      push_compare_example(
          CompareExample{ExampleKind::only_in_source, cells_for_display(cells), {}, {}});
    // An insert carries the whole row and takes its cells, which is why the example was copied
    // first; a delete needs only the key.
    return sink_->push(SyncChange{SyncChange::Insert{std::move(cells)}});
  }
  ++counts_.only_in_target;
  if (keep)
    push_compare_example(
        CompareExample{ExampleKind::only_in_target, {}, cells_for_display(cells), {}});
  return sink_->push(SyncChange{SyncChange::Delete{key_cells(cells, key_count_)}});
}

void CompareTally::push_compare_example(CompareExample example) {
  if (examples_.size() >= max_examples_) {
    examples_truncated_ = true;
    return;
  }
  std::size_t bytes = example_bytes(example);
  // The kept total never exceeds the budget, so the subtraction cannot wrap. With 216 bytes left,
  // an example of 300 is dropped, yet a later one of 200 is still kept.
  if (bytes > kExampleCellBudget - example_bytes_) {
    examples_truncated_ = true;
    return;
  }
  example_bytes_ += bytes;
  examples_.push_back(std::move(example));
}

// May be called while rows are still queued; done stays false until they are merged.
void CompareTally::set_finished(CompareSide s) { side(s).finished = true; }
bool CompareTally::finished(CompareSide s) const { return side(s).finished; }
bool CompareTally::queue_empty(CompareSide s) const { return side(s).queue.empty(); }
bool CompareTally::needs_rows(CompareSide s) const { return queue_empty(s) && !finished(s); }

bool CompareTally::done() const {
  for (const auto& st : sides_) {
    if (!st.queue.empty() || !st.finished) return false;
  }
  return true;
}

std::uint64_t CompareTally::rows_read(CompareSide s) const { return side(s).rows_read; }
std::uint64_t CompareTally::rows_read() const { return sides_[0].rows_read + sides_[1].rows_read; }

Status merge_batches(CompareTally& tally, BatchSource& source, BatchSource& target) {
  while (!tally.done()) {
    bool fed = false;
    // Each round feeds or finishes at most one side, then looks again. A merge step runs only when
    // neither side needs rows, so it consumes at least one row or fails, and the loop cannot
    // stall.
    for (CompareSide s : {CompareSide::source, CompareSide::target}) {
      if (!tally.needs_rows(s)) continue;
      BatchSource& from = s == CompareSide::source ? source : target;
      auto batch = from.next();
      if (!batch) {
        tally.set_finished(s);
      } else if (!*batch) {
        // A failed read must not mark its side finished, or the other side's remaining rows would
        // be taken as missing here and turned into inserts or deletes.
        return std::move(*batch).error();
      } else {
        ZV_TRY(tally.to_compare_row(s, std::move(**batch)));
      }
      fed = true;
      break;
    }
    if (!fed) ZV_TRY(tally.next_row_difference());
  }
  return ok();
}

CompareSyncTarget build_sync_target(const SqlDialect& dialect, TableStructure target,
                                    std::span<const ComparePlanColumn> plan_columns) {
  CompareSyncTarget out;
  std::vector<std::string> keys;
  for (const auto& c : plan_columns) {
    // Columns left out of the compare are skipped in both lists, so a position in a change names
    // the same column in columns and synced.
    if (!c.compared) continue;
    if (c.key) keys.push_back(c.target_name);
    out.columns.push_back(c.target_name);
    out.synced.push_back(c.synced);
  }
  // The identity the structure arrived with is replaced by the key columns of this compare, under
  // their target names.
  target.row_identity = std::move(keys);
  out.structure = std::move(target);
  out.dialect = &dialect;
  return out;
}

}  // namespace zv::core::data_compare
