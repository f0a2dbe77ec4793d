// The in-process merge of a data compare against its anchor, in one run:
//   generate   building the two cell streams alone (what the merge is fed);
//   merge      the same streams merged by key, every difference written to a
//              journal file, examples kept;
//   sqlite     stepping one SQLite table of the same size through the C API,
//              reading every column as text.
//   text       the same as text batches with each field's kind, as an engine
//              that writes text hands them over: generated, then merged.
// Each phase runs in a child process of its own, so its peak resident memory
// is its own. Rows per side and the difference rate are fixed so that runs
// compare; pass a row count as the first argument to try another size.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/data_compare/merge.h"
#include "core/sync_change.h"
#include "core/text_rows.h"

namespace dc = zv::core::data_compare;
using zv::core::Cell;
using zv::core::Row;

namespace {

// Generated fills a batch up to this many kept rows, so the last batch can be shorter.
constexpr std::size_t kBatchRows = 2048;
constexpr std::size_t kJournalBuffer = 256 * 1024;

// Row i exists on a side unless it is one of the 1% of rows planted as
// one-sided; a third of those differ in value instead.
bool in_source(std::uint64_t i) { return i % 300 != 100; }
// In each 300 rows, row 0 is only in the source, row 100 only in the target, and row 200 is on
// both sides with a different amount: 3 in 300 is the 1%.
bool in_target(std::uint64_t i) { return i % 300 != 0; }
// Such rows have i % 100 == 0, so the source amount ends in .00 and the target's in .99. Row 200
// is 200.00 against 200.99, so a planted change can never come out equal by chance.
bool changed(std::uint64_t i) { return i % 300 == 200; }

Row make_row(std::uint64_t i, bool target) {
  Row r;
  r.reserve(4);
  r.push_back(Cell::number(std::to_string(i)));
  r.push_back(Cell::text(fmt::format("customer-{:08}", i)));
  r.push_back(
      Cell::number(fmt::format("{}.{:02}", i % 10007, (target && changed(i)) ? 99 : i % 100)));
  // The day stays within 1 to 28, so the date is valid in every month. Row 61 gives 2024-02-06
  // 10:01:01.
  r.push_back(Cell::temporal(
      fmt::format("2024-{:02}-{:02} 10:{:02}:{:02}", i % 12 + 1, i % 28 + 1, i % 60, i % 60),
      false));
  return r;
}

// Makes one side's rows on demand in ascending id order, holding only the batch being built. Both
// sides walk the same index range and differ only in which rows they skip and in the changed
// amounts.
class Generated final : public dc::BatchSource {
 public:
  Generated(std::uint64_t rows, bool target) : rows_(rows), target_(target) {}
  // Returns nullopt once the range is used up, and never an error. A batch can be empty: with one
  // row in total, the target side skips row 0 and hands over no rows before the nullopt.
  std::optional<zv::core::Result<std::vector<Row>>> next() override {
    if (i_ >= rows_) return std::nullopt;
    std::vector<Row> batch;
    batch.reserve(kBatchRows);
    while (i_ < rows_ && batch.size() < kBatchRows) {
      // The index moves on for skipped rows too, while the batch counts only kept ones, so gaps
      // don't shorten a batch.
      if (target_ ? in_target(i_) : in_source(i_)) batch.push_back(make_row(i_, target_));
      ++i_;
    }
    return zv::core::Result<std::vector<Row>>(std::move(batch));
  }

 private:
  std::uint64_t rows_;
  std::uint64_t i_ = 0;
  bool target_;
};

// A generated batch as text with kinds.
zv::core::TextRows as_text(const std::vector<Row>& batch) {
  zv::core::TextRows t;
  t.width = 4;
  for (const Row& r : batch) {
    for (const Cell& c : r) {
      auto text = c.to_text();
      if (text) t.text += *text;
      // The field's bytes go into the shared text first, then this call closes the field. A null
      // adds no bytes, so the flag is what tells it from an empty string.
      t.end_field(!text, zv::core::field_kind(c));
    }
  }
  return t;
}

// The journal as the app writes it: one line per change through a buffer.
class FileSink final : public dc::ChangeSink {
 public:
  // Mode "wb" truncates, so a later merge writing to the same path replaces the earlier journal.
  explicit FileSink(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  // Writes the tail that never reached kJournalBuffer, then closes. The merge phases end the
  // sink's scope before they take their time, so this last write is measured too.
  ~FileSink() {
    flush();
    if (f_ != nullptr) std::fclose(f_);
  }
  zv::core::Status push(const zv::core::SyncChange& change) override {
    zv::core::write_journal_line(buffer_, change);
    // The check comes after the append, so the buffer can pass the limit by part of one line, and
    // a line is never split between two flushes.
    if (buffer_.size() >= kJournalBuffer) flush();
    ++lines_;
    return zv::core::ok();
  }
  void flush() {
    if (f_ != nullptr && !buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), f_);
    buffer_.clear();
  }
  std::uint64_t lines() const { return lines_; }

 private:
  std::FILE* f_;
  std::string buffer_;
  std::uint64_t lines_ = 0;
};

// What a phase reports. It crosses a pipe as raw bytes, so it must stay trivially copyable, with
// no strings or pointers. The merges use extra for journal lines, sqlite_step for bytes of text,
// and the generate phases leave it at 0.
struct Figure {
  double ms = 0;
  std::uint64_t rows = 0;
  std::uint64_t extra = 0;
};

// A steady clock doesn't jump when the system time is set; only the difference of two readings
// means anything.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drains the source, then the target, and drops each batch. For 1,000,000 rows that is 996,667
// plus 996,666 rows, as the first side skips 3,333 and the second 3,334.
Figure generate_only(std::uint64_t rows) {
  double start = now_ms();
  Generated s(rows, false);
  Generated t(rows, true);
  Figure f;
  for (dc::BatchSource* src :
       {static_cast<dc::BatchSource*>(&s), static_cast<dc::BatchSource*>(&t)}) {
    while (auto b = src->next()) f.rows += (*b)->size();
  }
  f.ms = now_ms() - start;
  return f;
}

// Includes the conversion by as_text, so that subtracting this from merge_text leaves the merge of
// text itself.
Figure generate_text_only(std::uint64_t rows) {
  double start = now_ms();
  Generated s(rows, false);
  Generated t(rows, true);
  Figure f;
  for (dc::BatchSource* src :
       {static_cast<dc::BatchSource*>(&s), static_cast<dc::BatchSource*>(&t)}) {
    while (auto b = src->next()) f.rows += as_text(**b).rows();
  }
  f.ms = now_ms() - start;
  return f;
}

// The merge fed text batches, in merge_batches' calling order.
Figure merge_text(std::uint64_t rows, const std::string& journal) {
  double start = now_ms();
  Figure f;
  {
    FileSink sink(journal);
    dc::CompareTally tally(1, 4, dc::CompareOptions{}, sink);
    Generated s(rows, false);
    Generated t(rows, true);
    dc::BatchSource* sides[2] = {&s, &t};
    while (!tally.done()) {
      bool fed = false;
      // At most one side is fed per pass, the source being asked first; the tally is then asked
      // again. Only when neither side needs rows does it step to the next difference.
      for (std::size_t i = 0; i < 2 && !fed; ++i) {
        const auto side = static_cast<dc::CompareSide>(i);
        if (!tally.needs_rows(side)) continue;
        fed = true;
        auto b = sides[i]->next();
        if (!b) {
          // The end of a stream is told to the tally explicitly. An empty batch isn't the end and
          // goes through as ordinary input.
          tally.set_finished(side);
        } else if (auto st = tally.to_compare_text(side, as_text(**b)); !st) {
          std::fprintf(stderr, "merge failed: %s\n", st.error().message.c_str());
          // Leaving here means no Figure is written to the pipe, so the parent's read comes up
          // short and the whole run exits with 1.
          std::exit(1);
        }
      }
      if (!fed) {
        if (auto st = tally.next_row_difference(); !st) {
          std::fprintf(stderr, "merge failed: %s\n", st.error().message.c_str());
          std::exit(1);
        }
      }
    }
    f.rows = tally.rows_read();
    f.extra = sink.lines();
  }
  f.ms = now_ms() - start;
  return f;
}

Figure merge(std::uint64_t rows, const std::string& journal) {
  double start = now_ms();
  Figure f;
  {
    FileSink sink(journal);
    dc::CompareTally tally(1, 4, dc::CompareOptions{}, sink);
    Generated s(rows, false);
    Generated t(rows, true);
    // Pulls both sources through the tally until done. The generators run inside this call, which
    // is why main subtracts the generate phase to get the merge alone.
    auto st = dc::merge_batches(tally, s, t);
    if (!st) {
      std::fprintf(stderr, "merge failed: %s\n", st.error().message.c_str());
      std::exit(1);
    }
    f.rows = tally.rows_read();
    f.extra = sink.lines();
    const auto& c = tally.counts();
    // Goes to stderr to keep the results on stdout apart. With 1,000,000 rows the generator plants
    // 3,334 rows only in the source, 3,333 only in the target and 3,333 changed, leaving 990,000
    // identical.
    std::fprintf(
        stderr,
        "  counts: identical %llu, only_in_source %llu, only_in_target %llu, different %llu\n",
        static_cast<unsigned long long>(c.identical),
        static_cast<unsigned long long>(c.only_in_source),
        static_cast<unsigned long long>(c.only_in_target),
        static_cast<unsigned long long>(c.different));
  }
  f.ms = now_ms() - start;
  return f;
}

// Fills the anchor table with every index from 0 to rows - 1, without the gaps of a compare side.
// The connection is closed before main forks, as SQLite connections must not be carried into a
// child process.
void build_sqlite(const std::string& path, std::uint64_t rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The file is thrown away after the run, so journaling and syncing are off. One transaction
  // around all inserts avoids a commit per row.
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t (id INTEGER PRIMARY KEY, "
      "name TEXT, amount NUMERIC, updated TEXT); BEGIN",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr);
  for (std::uint64_t i = 0; i < rows; ++i) {
    Row r = make_row(i, false);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    // Starts at 1 because the id is bound above as an integer. Parameters count from 1, so cell c
    // goes to c + 1.
    for (int c = 1; c < 4; ++c) {
      auto text = r[static_cast<std::size_t>(c)].to_text();
      // SQLITE_TRANSIENT makes SQLite copy the bytes; text is gone by the time the statement is
      // stepped.
      sqlite3_bind_text(ins, c + 1, text->c_str(), static_cast<int>(text->size()),
                        SQLITE_TRANSIENT);
    }
    sqlite3_step(ins);
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Opening and preparing are part of the time. The order by id follows the table's own integer key,
// so no sort is needed.
Figure sqlite_step(const std::string& path) {
  double start = now_ms();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, amount, updated FROM t ORDER BY id", -1, &sel, nullptr);
  Figure f;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    for (int c = 0; c < 4; ++c) {
      // Asking for the text first converts numeric values, so the byte count below is the length
      // of that text.
      sqlite3_column_text(sel, c);
      f.extra += static_cast<std::uint64_t>(sqlite3_column_bytes(sel, c));
    }
    ++f.rows;
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  f.ms = now_ms() - start;
  return f;
}

struct Measured {
  Figure figure;
  long peak_kib = 0;
};

// Runs `phase` in a child and returns its figure and peak resident size.
template <class F>
Measured in_child(F phase) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figure f = phase();
    if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
    // _exit skips the exit handlers and stdio flushing, so output buffered by the parent before
    // the fork isn't printed twice.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early gives end of file here
  // instead of a read that waits forever.
  close(fds[1]);
  Measured m;
  if (read(fds[0], &m.figure, sizeof m.figure) != static_cast<ssize_t>(sizeof m.figure))
    std::exit(1);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
  // children so far. On Linux ru_maxrss is in KiB.
  wait4(pid, &status, 0, &usage);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// The rate covers the rows the phase counted: both sides for generate and merge, one table for
// sqlite. 2,000,000 rows in 500 ms print as 4,000,000 rows/s.
void print(const char* name, const Measured& m, double anchor_ms) {
  std::printf("%-10s %10.1f ms %12.0f rows/s %9.1f MiB peak %8.2fx sqlite\n", name, m.figure.ms,
              m.figure.rows / (m.figure.ms / 1000.0), m.peak_kib / 1024.0, m.figure.ms / anchor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // The process id keeps runs started side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("zv-compare-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "t.db").string();
  const std::string journal = (dir / "journal.jsonl").string();
  std::fprintf(stderr, "building a %llu-row SQLite table...\n",
               static_cast<unsigned long long>(rows));
  build_sqlite(db, rows);

  Measured gen = in_child([&] { return generate_only(rows); });
  Measured mer = in_child([&] { return merge(rows, journal); });
  Measured gen_text = in_child([&] { return generate_text_only(rows); });
  Measured mer_text = in_child([&] { return merge_text(rows, journal); });
  Measured sql = in_child([&] { return sqlite_step(db); });
  // Read once both merges have ended and closed their sinks. They share the path, so this is the
  // size of the file the text merge wrote.
  auto journal_bytes = std::filesystem::file_size(journal);

  std::printf("%llu rows per side, 1%% differences; merge journal %llu lines, %.1f MiB\n",
              static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(mer.figure.extra), journal_bytes / 1048576.0);
  print("sqlite", sql, sql.figure.ms);
  print("generate", gen, sql.figure.ms);
  print("merge", mer, sql.figure.ms);
  // The generate phase builds the same two streams, so the difference estimates the merge and its
  // journal writing.
  std::printf("merge alone (merge - generate): %.1f ms, %.2fx sqlite\n",
              mer.figure.ms - gen.figure.ms, (mer.figure.ms - gen.figure.ms) / sql.figure.ms);
  print("gen text", gen_text, sql.figure.ms);
  print("merge text", mer_text, sql.figure.ms);
  std::printf("merge of text alone (merge text - gen text): %.1f ms, %.2fx sqlite\n",
              mer_text.figure.ms - gen_text.figure.ms,
              (mer_text.figure.ms - gen_text.figure.ms) / sql.figure.ms);
  std::filesystem::remove_all(dir);
  return 0;
}
