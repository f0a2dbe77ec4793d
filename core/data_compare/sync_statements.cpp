/*
 * Turns the journal of a compare into SQL statements, one kind of change at a time.
 * SyncStatementStream opens the journal afresh for each chosen kind and skips the records of other
 * kinds, so the journal need not be sorted and the changes are not gathered in memory first. A
 * reader splits its input into lines and parses one change per line; read_record then checks it
 * against the table before a next_ method uses it. Inserts are grouped into batches, while an
 * update or a delete gets a statement of its own. Errors travel inside the optional, whose empty
 * state means the end.
 */
#include "core/data_compare/sync_statements.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/file_io.h"
#include "core/sql/builder.h"
#include "core/sql/filter.h"

namespace zv::core::data_compare {
namespace {

// Splits journal text into lines: each without its line feed; a last line
// without one still counts, an empty text has none.
class LineSplitter {
 public:
  // Appends `bytes` and returns the complete lines found so far, one at a time.
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // `start_` marks what is already taken, and the text is cut just when no complete line is left,
  // so a buffer of many lines is not shifted once per line. From "ab\ncd" this gives "ab", then
  // nullopt, with "cd" kept for the next feed.
  std::optional<std::string> take_line() {
    std::size_t nl = pending_.find('\n', start_);
    if (nl == std::string::npos) {
      pending_.erase(0, start_);
      start_ = 0;
      return std::nullopt;
    }
    std::string line = pending_.substr(start_, nl - start_);
    start_ = nl + 1;
    return line;
  }
  // The last line when the text does not end with a line feed.
  std::optional<std::string> take_rest() {
    // Meant for after take_line has returned nullopt; before that the rest could still contain
    // several lines.
    if (start_ >= pending_.size()) return std::nullopt;
    std::string rest = pending_.substr(start_);
    pending_.clear();
    start_ = 0;
    return rest;
  }

 private:
  std::string pending_;
  std::size_t start_ = 0;
};

Result<SyncChange> read_line(std::string line) {
  // Checked per line and not per block read, because a character can be split between two blocks.
  if (!is_valid_utf8(line)) return file_error("stream did not contain valid UTF-8");
  return read_compare_journal(line);
}

class FileJournalReader final : public JournalReader {
 public:
  static Result<std::unique_ptr<JournalReader>> open(const std::string& path) {
    // The "e" asks for close-on-exec, so a child process does not inherit the open journal.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return file_error(std::error_code(errno, std::generic_category()));
    // The constructor is private, which rules out make_unique. From here the reader owns the file
    // and closes it.
    auto r = std::unique_ptr<FileJournalReader>(new FileJournalReader(f));
    return std::unique_ptr<JournalReader>(std::move(r));
  }

  std::optional<Result<SyncChange>> next() override {
    while (true) {
      if (auto line = lines_.take_line()) return read_line(std::move(*line));
      // take_rest empties the splitter, so the call after the last line falls through to nullopt.
      if (at_end_) {
        if (auto rest = lines_.take_rest()) return read_line(std::move(*rest));
        return std::nullopt;
      }
      std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
      // A short read means either the end of the file or a failure, and ferror tells them apart.
      if (n < buffer_.size()) {
        if (std::ferror(file_.get())) {
          // Set before returning the error so that a later call does not read the file again.
          at_end_ = true;
          return Result<SyncChange>(file_error(std::error_code(EIO, std::generic_category())));
        }
        at_end_ = true;
      }
      // The last block may be short but still holds data, so it is fed before the loop looks at
      // `at_end_`.
      lines_.feed(std::string_view(buffer_.data(), n));
    }
  }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit FileJournalReader(std::FILE* f) : file_(f), buffer_(kJournalReadBuffer) {}

  std::unique_ptr<std::FILE, Close> file_;
  std::vector<char> buffer_;
  LineSplitter lines_;
  bool at_end_ = false;
};

class TextJournalReader final : public JournalReader {
 public:
  explicit TextJournalReader(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
    // The whole text is fed at once, so when take_line runs dry just an unterminated last line can
    // remain, and next() needs no reading loop.
    lines_.feed(*text_);
  }
  std::optional<Result<SyncChange>> next() override {
    if (auto line = lines_.take_line()) return read_line(std::move(*line));
    if (auto rest = lines_.take_rest()) return read_line(std::move(*rest));
    return std::nullopt;
  }

 private:
  std::shared_ptr<const std::string> text_;
  LineSplitter lines_;
};

// Types whose text form does not compare equal with the stored value.
bool inexact_number_type(std::string_view type) {
  std::string t;
  // Cuts the length or precision off and ignores case: "FLOAT(24)" is looked up as "float". A name
  // outside the list counts as exact.
  for (char c : type.substr(0, type.find('('))) {
    t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  static constexpr std::string_view kInexact[] = {
      "float",        "float4",        "float8",    "real", "double", "double precision",
      "binary_float", "binary_double", "smallfloat"};
  return std::find(std::begin(kInexact), std::end(kInexact), t) != std::end(kInexact);
}

// Whether the value read from a column can stand in the WHERE as it was read.
bool can_expect(const SqlDialect& dialect, const ColumnInfo& column, const Cell& read) {
  switch (read.kind()) {
    case CellKind::null:
    case CellKind::text:
    case CellKind::number:
    case CellKind::temporal:
    case CellKind::boolean:
      break;
    default:
      return false;
  }
  return dialect.is_comparable_type(column.data_type) && !inexact_number_type(column.data_type);
}

}  // namespace

// Deletes come first so that a unique value held by a row that goes is free again when an update
// or insert needs it.
std::deque<SyncKind> sync_kind_order(const SyncKinds& kinds) {
  std::deque<SyncKind> out;
  if (kinds.del) out.push_back(SyncKind::del);
  if (kinds.update) out.push_back(SyncKind::update);
  if (kinds.insert) out.push_back(SyncKind::insert);
  return out;
}

std::vector<std::string> selected_compare_columns(const CompareSyncTarget& target) {
  std::vector<std::string> out;
  // Stops at the shorter list, so a column without a flag counts as not selected.
  std::size_t n = std::min(target.columns.size(), target.synced.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (target.synced[i]) out.push_back(target.columns[i]);
  }
  return out;
}

std::size_t sync_batch_rows(const CompareSyncTarget& target) {
  // At least 1, as the next line divides by it. With 3 columns and room for 1000 parameters a
  // batch could hold 333 rows, before the other limits apply.
  std::size_t n = std::max<std::size_t>(selected_compare_columns(target).size(), 1);
  std::size_t by_binds = target.dialect->max_bind_params() / n;
  std::size_t rows = std::min(target.dialect->max_insert_rows(), by_binds);
  // A row with more columns than the parameter limit makes the quotient 0; the lower bound keeps
  // next_insert from asking for batches of no rows.
  return std::clamp<std::size_t>(rows, 1, kMaxSyncBatchRows);
}

// nullopt stands for SQL NULL, which keeps it apart from an empty text.
std::optional<std::string> sync_value_text(const SqlDialect& dialect, const Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  if (const auto* b = std::get_if<Cell::Bool>(&cell.v)) return std::string(b->value ? "1" : "0");
  if (const auto* t = std::get_if<Cell::Temporal>(&cell.v);
      t != nullptr && t->zoned && dialect.rewrites_zoned_timestamps()) {
    // A timestamp that cannot be converted is passed on as it was read.
    if (auto utc = zoned_timestamp_utc(t->value)) return utc;
    return t->value;
  }
  return cell.to_text();
}

std::vector<ColumnValue> sync_key_pairs(const CompareSyncTarget& target,
                                        std::span<const Cell> key) {
  std::vector<ColumnValue> out;
  out.reserve(key.size());
  // Key cells are paired with the leading columns, so this relies on `target.columns` starting
  // with the key columns in key order.
  for (std::size_t i = 0; i < key.size() && i < target.columns.size(); ++i) {
    out.push_back(ColumnValue{target.columns[i], sync_value_text(*target.dialect, key[i])});
  }
  return out;
}

Result<std::unique_ptr<JournalReader>> open_compare_journal(const std::string& path) {
  return FileJournalReader::open(path);
}

JournalOpener journal_file_opener(std::string path) {
  // The opener keeps the path and not a file, so each call starts again at the first line, as the
  // passes of the stream require.
  return [path = std::move(path)] { return open_compare_journal(path); };
}

JournalOpener journal_text_opener(std::string text) {
  // Shared so that copying the opener, or calling it once per pass, does not copy this string.
  auto shared = std::make_shared<const std::string>(std::move(text));
  return [shared]() -> Result<std::unique_ptr<JournalReader>> {
    return std::unique_ptr<JournalReader>(std::make_unique<TextJournalReader>(shared));
  };
}

// columns_ and batch_rows_ are computed from target_, since the parameter has been moved from.
// Members are initialised in the order they are declared, so target_ has to be declared ahead of
// them. The target must not be null.
SyncStatementStream::SyncStatementStream(SyncKinds kinds,
                                         std::shared_ptr<const CompareSyncTarget> target,
                                         JournalOpener opener, bool literal)
    : kinds_(sync_kind_order(kinds)),
      target_(std::move(target)),
      opener_(std::move(opener)),
      columns_(selected_compare_columns(*target_)),
      batch_rows_(sync_batch_rows(*target_)),
      literal_(literal) {
  // The same bound and test as in selected_compare_columns, so entry i here is the position of
  // columns_[i]. next_insert depends on that match to put values under the right names.
  std::size_t n = std::min(target_->columns.size(), target_->synced.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (target_->synced[i]) synced_positions_.push_back(i);
  }
}

std::optional<Result<SyncStatement>> SyncStatementStream::next() {
  while (true) {
    // No current kind means a pass is due: the next kind is taken and the journal is opened from
    // its start.
    if (!current_) {
      if (kinds_.empty()) return std::nullopt;
      current_ = kinds_.front();
      kinds_.pop_front();
      auto reader = opener_();
      if (!reader) return Result<SyncStatement>(std::move(reader).error());
      reader_ = std::move(*reader);
      // Left true from the pass before, this would end the new pass at its first record.
      reader_done_ = false;
    }
    std::optional<Result<SyncStatement>> out;
    switch (*current_) {
      case SyncKind::insert:
        out = next_insert();
        break;
      case SyncKind::update:
        out = next_update();
        break;
      case SyncKind::del:
        out = next_delete();
        break;
    }
    // An empty result means the pass is over, not the stream. The reader is released and the loop
    // moves to the next kind.
    if (out) return out;
    reader_.reset();
    current_.reset();
  }
}

std::optional<Result<SyncChange>> SyncStatementStream::read_record() {
  // next_insert can meet the end while it still has rows to send, and is then called once more.
  // The flag answers that call without going back to the reader.
  if (reader_done_) return std::nullopt;
  auto r = reader_->next();
  if (!r) {
    reader_done_ = true;
    return std::nullopt;
  }
  if (!*r) return r;
  // A damaged or foreign journal must not reach a position past the columns.
  Status fits =
      check_sync_change(**r, target_->columns.size(), target_->structure.row_identity.size());
  if (!fits) return Result<SyncChange>(std::move(fits).error());
  return r;
}

// Fills one batch per call and sends what it has when the journal ends: 250 inserts with a batch
// of 100 give statements of 100, 100 and 50 rows, and the fourth call returns nullopt. An error on
// the way drops the rows gathered for that batch.
std::optional<Result<SyncStatement>> SyncStatementStream::next_insert() {
  const SqlDialect& dialect = *target_->dialect;
  std::vector<Params> rows;
  while (rows.size() < batch_rows_) {
    auto rec = read_record();
    if (!rec) break;
    if (!*rec) return Result<SyncStatement>(std::move(*rec).error());
    const auto* ins = std::get_if<SyncChange::Insert>(&(*rec)->v);
    if (ins == nullptr) continue;
    Params row;
    row.reserve(synced_positions_.size());
    // Indexed without a test of its own, relying on check_sync_change in read_record.
    for (std::size_t p : synced_positions_) row.push_back(sync_value_text(dialect, ins->row[p]));
    rows.push_back(std::move(row));
  }
  // Also ends the pass when no column is selected, as an INSERT would have nothing to list.
  if (rows.empty() || columns_.empty()) return std::nullopt;
  auto built = insert_rows_statements(dialect, target_->structure, columns_, rows, literal_);
  if (!built) return Result<SyncStatement>(std::move(built).error());
  std::uint64_t n = rows.size();
  return Result<SyncStatement>(SyncStatement{std::move(*built), SyncKind::insert, n});
}

std::optional<Result<SyncStatement>> SyncStatementStream::next_update() {
  const SqlDialect& dialect = *target_->dialect;
  while (true) {
    auto rec = read_record();
    if (!rec) return std::nullopt;
    if (!*rec) return Result<SyncStatement>(std::move(*rec).error());
    const auto* up = std::get_if<SyncChange::Update>(&(*rec)->v);
    if (up == nullptr) continue;
    RowChange::Update change;
    // The changed columns must still hold what the compare read, so that a
    // row changed since matches nothing and fails the apply's row count.
    std::vector<ColumnValue> expected;
    std::size_t n = std::min(up->columns.size(), up->values.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t pos = up->columns[i];
      // The journal may hold changes to columns that are not selected; they are left out of both
      // SET and the check on old values.
      if (pos >= target_->synced.size() || !target_->synced[pos]) continue;
      change.values.push_back(
          ColumnValue{target_->columns[pos], sync_value_text(dialect, up->values[i])});
      // A record may carry fewer read values than changes. Such a column is still set, but its old
      // value is not checked.
      if (i >= up->read.size()) continue;
      auto column = lookup_column(target_->structure, target_->columns[pos]);
      if (column && can_expect(dialect, **column, up->read[i])) {
        expected.push_back(
            ColumnValue{target_->columns[pos], sync_value_text(dialect, up->read[i])});
      }
    }
    // None of the changed columns is selected, so the record gives no statement and the search
    // goes on.
    if (change.values.empty()) continue;
    change.key = sync_key_pairs(*target_, up->key);
    auto built = update_sql(change, expected);
    if (!built) return Result<SyncStatement>(std::move(built).error());
    return Result<SyncStatement>(SyncStatement{std::move(*built), SyncKind::update, 1});
  }
}

// Builds the UPDATE and settles how its effect is verified. For key 'b' and a change from 'x' to
// 'y' the literal text is UPDATE "t" SET "v" = 'y' WHERE "k" = 'b' AND "v" = 'x' in Postgres
// quoting. The statement expects one row, unless it is literal text for an engine that does not
// count changed rows.
Result<BatchStatement> SyncStatementStream::update_sql(
    const RowChange::Update& change, std::span<const ColumnValue> expected) const {
  const TableStructure& table = target_->structure;
  ZV_TRY(check_row_key(table, change.key));
  ZV_TRY(check_row_values(table, change.values));
  ValueBinder binder(*target_->dialect, literal_);
  // The new values are bound first, then the key, then the expected values.
  std::vector<std::string> sets;
  for (const ColumnValue& v : change.values) {
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, v.column));
    sets.push_back(fmt::format("{} = {}", binder.dialect().quote_identifier(c->name),
                               binder.bind_value(v.value, c->data_type)));
  }
  ZV_ASSIGN_OR_RETURN(std::string where, key_where_clause(binder, table, change.key));
  if (!expected.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string same, key_where_clause(binder, table, expected));
    where += " AND " + same;
  }
  std::string text =
      fmt::format("UPDATE {} SET {} WHERE {}", binder.dialect().qualified_table(table.object),
                  fmt::join(sets, ", "), where);
  if (counts_changed_rows(*target_->dialect))
    return BatchStatement{1, std::move(text), binder.take_values()};
  // Literal text for such an engine carries neither an expected count nor a counting query.
  if (literal_) return BatchStatement{std::nullopt, std::move(text), binder.take_values()};
  // The engine's update reports no changed rows: the row is counted first.
  ValueBinder counting(*target_->dialect, false);
  // Built anew with its own binder, because `where` was bound after the SET values and its
  // parameters belong to the UPDATE. Both conditions must stay the same, or the count would speak
  // of other rows.
  ZV_ASSIGN_OR_RETURN(std::string counted, key_where_clause(counting, table, change.key));
  if (!expected.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string same, key_where_clause(counting, table, expected));
    counted += " AND " + same;
  }
  return BatchStatement{
      1, std::move(text), binder.take_values(), false,
      BatchStatement::RowCount{fmt::format("SELECT count() FROM {} WHERE {}",
                                           counting.dialect().qualified_table(table.object), counted),
                               counting.take_values()}};
}

// One statement per deleted row, matched by the values of its key. Unlike next_update it passes on
// no other values the compare read.
std::optional<Result<SyncStatement>> SyncStatementStream::next_delete() {
  while (true) {
    auto rec = read_record();
    if (!rec) return std::nullopt;
    if (!*rec) return Result<SyncStatement>(std::move(*rec).error());
    const auto* del = std::get_if<SyncChange::Delete>(&(*rec)->v);
    if (del == nullptr) continue;
    RowChange::Delete change{sync_key_pairs(*target_, del->key)};
    auto built = row_change_sql(*target_->dialect, target_->structure, RowChange{std::move(change)},
                                literal_);
    if (!built) return Result<SyncStatement>(std::move(built).error());
    return Result<SyncStatement>(SyncStatement{std::move(*built), SyncKind::del, 1});
  }
}

}  // namespace zv::core::data_compare
