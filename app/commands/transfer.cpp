#include "app/commands/transfer.h"

#include "app/commands/command_support.h"
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/cloud_auth.h"
#include "app/commands/connections.h"
#include "app/connector.h"
#include "app/commands/query.h"
#include "app/events.h"
#include "app/records/confirmation.h"
#include "app/records/transfer.h"
#include "app/risk.h"
#include "app/runtime.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "app/tool_runner.h"
#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/key_store.h"
#include "core/sql/analyze.h"
#include "core/sql/builder.h"
#include "core/text.h"
#include "core/transfer/export.h"
#include "core/transfer/import.h"

namespace zv::app {
namespace json = core::json;
namespace tr = core::transfer;

using Steady = std::chrono::steady_clock;

// --- Job bookkeeping ------------------------------------------------------------

std::string transfer_progress_payload(std::string_view job_id, const core::TransferProgress& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("job_id", job_id).member_u64("rows", p.rows).member_u64("bytes", p.bytes);
  w.key("total_bytes");
  if (p.total_bytes) {
    w.uint64(*p.total_bytes);
  } else {
    w.null();
  }
  w.key("detail");
  if (p.detail) {
    w.string(*p.detail);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

ProgressReporter::ProgressReporter(EventSink* events, std::string job_id, Now now,
                                   std::chrono::nanoseconds interval)
    : events_(events), job_id_(std::move(job_id)), now_(now ? std::move(now) : Now(&Steady::now)),
      interval_(interval) {
  // So that the first report of a job always goes out.
  last_ = now_() - std::chrono::seconds(1);
}

void ProgressReporter::report(const core::TransferProgress& progress) {
  std::lock_guard lock(mu_);
  const Steady::time_point now = now_();
  if (now - last_ < interval_) return;
  last_ = now;
  if (events_ != nullptr) events_->emit(kTransferProgressEvent, transfer_progress_payload(job_id_, progress));
}

TransferJob::TransferJob(AppState& state, EventSink* events, std::string job_id,
                         std::chrono::nanoseconds interval)
    : state_(state), job_id_(std::move(job_id)) {
  flag_ = state_.transfers().start(job_id_);
  reporter_ = std::make_shared<ProgressReporter>(events, job_id_, ProgressReporter::Now{}, interval);
  control_.cancel = flag_;
  control_.progress = [r = reporter_](const core::TransferProgress& p) { r->report(p); };
}

TransferJob::~TransferJob() {
  for (const std::string& f : held_files_) state_.transfers().release_file(f);
  state_.transfers().finish(job_id_, flag_);
}

void TransferJob::hold_file(std::string path) {
  state_.transfers().hold_file(path);
  held_files_.push_back(std::move(path));
}

void TransferJob::stop_with(std::function<void()> stop) {
  state_.transfers().stop_with(job_id_, flag_, std::move(stop));
}

core::Status TransferJob::check() const {
  if (cancelled()) return core::Error::cancelled(kTransferCancelled);
  return core::ok();
}

namespace {

core::Status run_blocking(TransferEnv& env, std::function<core::Status()> work) {
  return env.blocking ? env.blocking(std::move(work)) : work();
}

// --- Export -----------------------------------------------------------------------

tr::ExportFormat core_format(ExportFormat f) {
  switch (f) {
    case ExportFormat::csv: return tr::ExportFormat::csv;
    case ExportFormat::json: return tr::ExportFormat::json;
    case ExportFormat::xlsx: return tr::ExportFormat::xlsx;
    case ExportFormat::sql_insert: return tr::ExportFormat::sql_insert;
  }
  return tr::ExportFormat::csv;
}

tr::WriterOptions writer_options(const ExportOptions& o, const std::string& work_dir) {
  tr::WriterOptions w;
  w.delimiter = o.delimiter;
  w.quote = o.quote;
  w.quote_all = o.quote_all;
  w.header = o.header;
  w.null_text = o.null_text;
  w.crlf = o.crlf;
  w.sql_table = o.sql_table;
  w.sql_batch_rows = o.sql_batch_rows;
  w.encoding = o.encoding;
  w.work_dir = work_dir;
  return w;
}

core::ObjectRef exported_rows_target(std::string name = "exported_rows") {
  core::ObjectRef r;
  r.kind = core::ObjectKind::table;
  r.name = std::move(name);
  return r;
}

// Hands each streamed batch to the writer: the cancel flag before every
// batch, the header with the first, progress after each. Text batches are
// written on a thread of the sink's own, at most a few behind the stream, so
// that the driver's reading and the file's formatting take a core each; the
// writer's first error stops the stream at its next batch.
class ExportSink final : public core::RowSink, public core::TextRowSink {
 public:
  ExportSink(const TransferJob& job, tr::ExportWriter& writer) : job_(job), writer_(writer) {}
  ~ExportSink() override { (void)drain(); }
  ExportSink(const ExportSink&) = delete;
  ExportSink& operator=(const ExportSink&) = delete;

  core::Status push_batch(std::span<const core::ColumnMeta> columns, std::vector<core::Row> rows) override {
    ZV_TRY(job_.check());
    ZV_TRY(drain());
    if (!begun_) {
      ZV_TRY(writer_.begin(columns));
      begun_ = true;
    }
    rows_ += rows.size();
    ZV_TRY(writer_.write_rows(rows));
    job_.report(core::TransferProgress{rows_, writer_.bytes_written(), std::nullopt, std::nullopt});
    return core::ok();
  }
  bool takes_text() const override { return writer_.takes_text(); }
  core::Status push_text_batch(std::span<const core::ColumnMeta> columns,
                               core::TextRows& rows) override {
    ZV_TRY(job_.check());
    std::unique_lock lock(mu_);
    if (!failure_.has_value()) return failure_;
    if (!begun_) {
      // The header goes first, on this thread, before any batch can be behind it.
      ZV_TRY(writer_.begin(columns));
      begun_ = true;
    }
    if (!writer_thread_.joinable()) writer_thread_ = std::thread([this] { write_ahead(); });
    room_.wait(lock, [&] { return queued_.size() < kBatchesAhead || !failure_.has_value(); });
    if (!failure_.has_value()) return failure_;
    rows_ += rows.rows();
    core::TextRows next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    next.width = rows.width;
    queued_.push_back(std::move(rows));
    rows = std::move(next);
    rows.clear();
    work_.notify_one();
    return core::ok();
  }
  bool cancelled() const override { return job_.cancelled(); }
  void replaced_values(std::uint64_t count) override { replaced_ += count; }
  bool begun() const { return begun_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t replaced() const { return replaced_; }

  /// Waits for every batch handed over; the writer's first error, if any.
  core::Status drain() {
    {
      std::lock_guard lock(mu_);
      if (!writer_thread_.joinable()) return failure_;
      closed_ = true;
    }
    work_.notify_one();
    writer_thread_.join();
    std::lock_guard lock(mu_);
    closed_ = false;
    return failure_;
  }

 private:
  static constexpr std::size_t kBatchesAhead = 4;

  void write_ahead() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queued_.empty() || closed_; });
      if (queued_.empty()) return;
      core::TextRows batch = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      core::Status written = writer_.write_text_rows(batch);
      if (written) {
        job_.report(core::TransferProgress{written_ += batch.rows(), writer_.bytes_written(),
                                           std::nullopt, std::nullopt});
      }
      batch.clear();
      lock.lock();
      spare_.push_back(std::move(batch));
      if (!written) {
        failure_ = std::move(written);
        queued_.clear();
      }
      room_.notify_one();
      if (!failure_.has_value()) return;
    }
  }

  const TransferJob& job_;
  tr::ExportWriter& writer_;
  bool begun_ = false;
  std::uint64_t rows_ = 0;
  std::uint64_t replaced_ = 0;
  std::uint64_t written_ = 0;  // the writer thread's own count

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<core::TextRows> queued_;  // guarded by mu_
  std::vector<core::TextRows> spare_;  // guarded by mu_
  core::Status failure_ = core::ok();  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::thread writer_thread_;
};

// Where a streamed export reads: the database, the statement and the table
// SQL INSERT output names.
struct StreamRoad {
  std::string database;
  std::string text;
  core::Params params;
  core::ObjectRef target;
};

core::Result<StreamRoad> statement_road(core::Session& session, SessionEntry& entry, const ExportSource& source) {
  StreamRoad road;
  if (const auto* q = std::get_if<ExportSource::Query>(&source.v)) {
    const std::vector<core::Statement> statements = core::split_statements(q->sql, session.dialect().flavor());
    if (statements.size() != 1) return core::Error::invalid_input("Export a single statement at a time.");
    if (statements.front().writes) return core::Error::invalid_input("Only read-only statements can be exported.");
    road.text = std::string(core::statement_text(statements.front(), q->sql));
    road.database = session.info().database;
    road.target = exported_rows_target();
    return road;
  }
  if (const auto* t = std::get_if<ExportSource::Table>(&source.v)) {
    road.database = t->object.database;
    road.target = t->object;
    if (core::DocumentStore* docs = session.documents()) {
      core::FindRequest find;
      find.object = t->object;
      // No limit: the export takes the whole collection.
      find.limit = 0;
      ZV_ASSIGN_OR_RETURN(road.text, docs->statement(find));
      return road;
    }
    ZV_ASSIGN_OR_RETURN(SharedStructure structure, entry.structure_cache().table_structure(session, t->object));
    ZV_ASSIGN_OR_RETURN(core::SelectStatement select,
                        core::table_rows_sql(session.dialect(), *structure, t->filter, t->sort));
    road.text = std::move(select.text);
    road.params = std::move(select.values);
    return road;
  }
  const auto& d = std::get<ExportSource::Documents>(source.v);
  core::DocumentStore* docs = session.documents();
  if (docs == nullptr) return core::Error::unsupported("This engine has no documents.");
  ZV_ASSIGN_OR_RETURN(road.text, docs->statement(d.request));
  road.database = d.request.object.database;
  road.target = d.request.object;
  return road;
}

std::string export_answer(const tr::ExportWriter& writer, std::uint64_t rows, std::uint64_t bytes,
                          Steady::time_point started, std::uint64_t replaced_values = 0) {
  ExportReport r;
  r.rows = rows;
  r.bytes = bytes;
  r.duration_ms = elapsed_ms(started);
  r.replaced_values = replaced_values;
  r.notice = writer.notice();
  return to_json(r);
}

// Finishes a stream that ended well: begin with no columns when no batch came.
core::Result<std::uint64_t> finish_export(tr::ExportWriter& writer, ExportSink& sink) {
  ZV_TRY(sink.drain());
  if (!sink.begun()) ZV_TRY(writer.begin({}));
  return writer.finish();
}

// --- Import -------------------------------------------------------------------------

tr::ImportFile import_file(const ImportSource& source) {
  tr::ImportFile f;
  if (const auto* c = std::get_if<ImportSource::Csv>(&source.v)) {
    f.format = tr::ImportFile::Format::csv;
    f.path = c->path;
    f.options = c->options;
  } else {
    const auto& j = std::get<ImportSource::Json>(source.v);
    f.format = tr::ImportFile::Format::json;
    f.path = j.path;
  }
  return f;
}

std::string done_answer(const ImportReport& report) {
  return fmt::format(R"({{"status":"done","value":{}}})", to_json(report));
}

// The check pass's findings and the running figures of one import.
struct ImportRun {
  ImportReport report;
  std::vector<std::uint64_t> failed_rows;  // ascending row numbers
  Steady::time_point started;

  void fail(std::uint64_t row, std::optional<std::string> column, std::string message) {
    ++report.error_count;
    failed_rows.push_back(row);
    if (report.errors.size() < kMaxKeptRowErrors) {
      report.errors.push_back(ImportRowError{row, std::move(column), std::move(message)});
    }
  }
  std::string stopped(std::string message) {
    report.stopped = true;
    report.message = std::move(message);
    report.duration_ms = elapsed_ms(started);
    return done_answer(report);
  }
};

// The rows of the write pass: the check pass's failed rows are dropped.
class WriteRows {
 public:
  WriteRows(tr::RowStream& stream, const std::vector<std::uint64_t>& failed) : stream_(stream), failed_(failed) {}
  /// The next row to write; nullopt at the end.
  std::optional<tr::RowItem> next() {
    while (std::optional<tr::RowItem> item = stream_.next()) {
      const std::uint64_t number = item->index + 1;
      while (at_ < failed_.size() && failed_[at_] < number) ++at_;
      if (at_ < failed_.size() && failed_[at_] == number) continue;
      return item;
    }
    return std::nullopt;
  }

 private:
  tr::RowStream& stream_;
  const std::vector<std::uint64_t>& failed_;
  std::size_t at_ = 0;
};

// The check of an import that writes in one transaction and skips nothing,
// made on each row as the statements are built from it, so the file is read
// once: that transaction commits only once every row has passed, so a bad
// row still leaves the table as it was. After the first failure, or once the
// write has stopped, nothing more is written and the rest of the file is only
// checked, so that every failed row is still found.
class ImportCheck {
 public:
  /// `check` takes each row and answers when the import ends there (a
  /// cancel); `finish` runs once every row was read, with the same rule.
  ImportCheck(std::function<std::optional<Reply>(const tr::RowItem&, std::atomic<bool>& bad)> check,
              std::function<std::optional<Reply>()> finish)
      : check_(std::move(check)), finish_(std::move(finish)) {}
  ImportCheck(const ImportCheck&) = delete;
  ImportCheck& operator=(const ImportCheck&) = delete;

  /// True once a row failed or the check ended the import; the write stops.
  bool bad() const { return bad_; }
  /// True once nothing more is to be written: a row failed, or the write ended.
  bool writes_ended() const { return bad_ || writes_ended_; }
  /// Checks one row; false once the check has ended the import.
  bool row(const tr::RowItem& item) {
    if (answer_) return false;
    answer_ = check_(item, bad_);
    if (answer_) bad_ = true;
    return !answer_;
  }
  /// After the last row read.
  void finish() {
    if (!answer_) answer_ = finish_();
    if (answer_) bad_ = true;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_changed_.notify_all();
  }
  /// Called by the reader to be woken when the write ends.
  void on_writes_ended(std::function<void()> wake) { wake_ = std::move(wake); }
  /// Ends the writing and waits for the check to end; true when every row passed.
  bool wait() {
    writes_ended_ = true;
    if (wake_) wake_();
    std::unique_lock lock(mu_);
    done_changed_.wait(lock, [&] { return done_; });
    return !bad_;
  }
  /// The check's own answer (a cancel, a changed file) once it ended; call after `wait`.
  std::optional<Reply>& answer() { return answer_; }

 private:
  std::function<std::optional<Reply>(const tr::RowItem&, std::atomic<bool>& bad)> check_;
  std::function<std::optional<Reply>()> finish_;
  std::function<void()> wake_;
  std::atomic<bool> bad_{false};
  std::atomic<bool> writes_ended_{false};
  std::optional<Reply> answer_;
  std::mutex mu_;
  std::condition_variable done_changed_;
  bool done_ = false;
};

// The import's statements, each transaction's in turn. A thread of their own
// reads the file and builds them a few statements ahead of the engine, so the
// reading overlaps the server's work; nothing built ahead is sent unless the
// engine asks for it, and the engine stops asking after a failure. With a
// check, the same thread checks each row it reads.
class ImportStatements final : public core::BatchSource {
 public:
  ImportStatements(WriteRows& rows, const TransferJob& job, core::InsertRowStatements& inserts,
                   std::uint64_t per_statement, std::optional<std::uint64_t> per_transaction,
                   ImportCheck* check)
      : rows_(rows),
        job_(job),
        inserts_(inserts),
        per_statement_(per_statement),
        per_transaction_(per_transaction),
        check_(check),
        builder_([this] { build(); }) {
    if (check_) {
      check_->on_writes_ended([this] {
        { std::lock_guard lock(mu_); }
        changed_.notify_all();
      });
    }
  }
  ImportStatements(const ImportStatements&) = delete;
  ImportStatements& operator=(const ImportStatements&) = delete;
  ~ImportStatements() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    builder_.join();
  }

  /// Starts the next transaction's statements.
  void start(std::uint64_t committed) {
    committed_ = committed;
    taken_ = 0;
  }
  bool exhausted() { return front().end; }

  std::optional<core::Result<core::BatchStatement>> next() override {
    if (per_transaction_ && taken_ >= *per_transaction_) return std::nullopt;
    // Rows that failed their check roll back what was written of them.
    if (check_ && check_->bad())
      return core::Result<core::BatchStatement>(core::Error::invalid_input(kRowsFailed));
    if (front().end) {
      if (check_ && !check_->wait())
        return core::Result<core::BatchStatement>(core::Error::invalid_input(kRowsFailed));
      return std::nullopt;
    }
    if (job_.cancelled())
      return core::Result<core::BatchStatement>(core::Error::cancelled(kTransferCancelled));
    Piece piece = take();
    if (piece.statement) {
      taken_ += piece.rows;
      job_.report(core::TransferProgress{committed_ + taken_, 0, std::nullopt, std::nullopt});
    }
    return std::move(piece.statement);
  }

 private:
  // One statement with its row count, an error that ends the import, or the end.
  struct Piece {
    core::Result<core::BatchStatement> statement = core::BatchStatement{};
    std::uint64_t rows = 0;
    bool end = false;
  };
  static constexpr std::size_t kPiecesAhead = 4;
  static constexpr std::string_view kRowsFailed = "Some rows failed their check.";

  const Piece& front() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    return ready_.front();
  }
  Piece take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    Piece p = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return p;
  }
  // False once the reader is gone, or the write ended beside a check.
  bool put(Piece p) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_ || writes_ended() || ready_.size() < kPiecesAhead; });
    if (stop_ || writes_ended()) return false;
    ready_.push_back(std::move(p));
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  bool writes_ended() const { return check_ && check_->writes_ended(); }
  // The last piece, past the bound: the engine may be waiting for it.
  void put_end() {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(Piece{core::BatchStatement{}, 0, true});
    }
    changed_.notify_all();
  }
  // The next row, checked first when there is a check; nullopt at the end or
  // once the check has ended the import.
  std::optional<tr::RowItem> pull() {
    std::optional<tr::RowItem> item = rows_.next();
    if (item && check_ && !check_->row(*item)) return std::nullopt;
    return item;
  }

  void build() {
    write();
    if (!check_) return;
    // Whatever stopped the write, the rest of the file is checked.
    while (pull()) {
    }
    check_->finish();
    put_end();
  }

  // Cuts the rows as the engine would draw them: statements of per_statement
  // rows, none across a transaction's end.
  void write() {
    std::vector<core::Params> chunk;
    std::uint64_t in_transaction = 0;
    std::optional<tr::RowItem> ahead = pull();
    while (ahead && !writes_ended()) {
      std::uint64_t want = per_statement_;
      if (per_transaction_) want = std::min(want, *per_transaction_ - in_transaction);
      chunk.clear();
      std::uint64_t first_row = ahead->index + 1;
      std::optional<core::Error> failed;
      while (ahead && chunk.size() < want) {
        if (!ahead->row) {
          failed = std::move(ahead->row).error();
          break;
        }
        chunk.push_back(std::move(*ahead->row));
        ahead = pull();
      }
      // A failed row ends the write; the check has it.
      if (writes_ended()) return;
      if (failed) {
        if (!check_) put(Piece{core::Result<core::BatchStatement>(std::move(*failed))});
        return;
      }
      auto statement = inserts_.statement(chunk);
      if (!statement) {
        core::Error e = std::move(statement).error();
        e.message = fmt::format("Rows from {}: {}", first_row, e.message);
        put(Piece{core::Result<core::BatchStatement>(std::move(e))});
        return;
      }
      in_transaction += chunk.size();
      if (per_transaction_ && in_transaction >= *per_transaction_) in_transaction = 0;
      if (!put(Piece{std::move(statement), chunk.size()})) return;
    }
    if (!check_) put(Piece{core::BatchStatement{}, 0, true});
  }

  WriteRows& rows_;
  const TransferJob& job_;
  core::InsertRowStatements& inserts_;
  std::uint64_t per_statement_;
  std::optional<std::uint64_t> per_transaction_;
  ImportCheck* check_;
  std::uint64_t committed_ = 0;
  std::uint64_t taken_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;
  bool stop_ = false;
  // Last: it starts once everything it uses is in place.
  std::thread builder_;
};

std::uint64_t statement_rows(const ImportOptions& o, const core::SqlDialect& d, std::size_t columns) {
  const std::uint64_t wished = std::clamp<std::uint32_t>(o.batch_rows, 1, kMaxImportStatementRows);
  const std::uint64_t by_binds = d.max_bind_params() / std::max<std::size_t>(columns, 1);
  return std::max<std::uint64_t>(1, std::min({wished, static_cast<std::uint64_t>(d.max_insert_rows()), by_binds}));
}

}  // namespace

TransferEnv transfer_env(App& app) {
  QueryEnv q = query_env(app);
  TransferEnv env;
  env.state = app.state.get();
  env.events = app.events;
  env.saved_connection = std::move(q.saved_connection);
  env.settings = std::move(q.settings);
  App* a = &app;
  env.blocking = [a](std::function<core::Status()> work) -> core::Status {
    return blocking<void>(*a, std::move(work));
  };
  // The spreadsheet library's working files stay in the application's own folder.
  std::string work;
  if (auto dir = store::default_data_dir()) {
    work = *dir + "/tmp";
    if (::mkdir(work.c_str(), 0700) == 0 || errno == EEXIST) env.work_dir = work;
  }
  env.private_dir = tool_private_dir(std::getenv("XDG_RUNTIME_DIR"), work);
  env.tool_password = [a](const store::ConnectionSummary& saved) -> core::Result<std::optional<std::string>> {
    ZV_ASSIGN_OR_RETURN(ConnectionSecrets secrets, load_connection_secrets(*a, saved));
    return cloud_auth_token(std::move(secrets.password), saved.config, CloudToolSettings::from_environment());
  };
  return env;
}

// What the question before a replace names: the file, or for a link, where
// the rows would go through it (a link of the user's own is written through).
static std::string existing_target_text(const std::string& path, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) return fmt::format("{} already exists.", path);
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return fmt::format("{} already exists.", path);
  if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
  const std::string to = target.lexically_normal().string();
  struct stat there {};
  if (::stat(path.c_str(), &there) == 0) {
    return fmt::format("{} is a link to {}, which exists: exporting replaces what it holds.", path,
                       to);
  }
  return fmt::format("{} is a link to {}; exporting writes there.", path, to);
}

static std::string export_cancelled_text(const std::string& path) {
  return fmt::format(
      "The export was cancelled. The partial file was removed; nothing was written to {}.", path);
}

Reply export_data_in(TransferEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(ExportSource source, args.required<ExportSource>("source"));
  ZV_CMD_ARG(ExportFormat format, args.required<ExportFormat>("format"));
  ZV_CMD_ARG(std::optional<ExportOptions> options, args.optional<ExportOptions>("options"));
  ZV_CMD_ARG(std::string path, args.required<std::string>("path"));
  ZV_CMD_ARG(std::string job_id, args.required<std::string>("jobId"));
  ZV_CMD_ARG(std::optional<bool> replace, args.optional<bool>("replace"));
  if (auto s = core::check_dialog_path(path); !s) return Reply::error(s.error());
  // A screen that asks before replacing a file sends replace=false first.
  if (!replace.value_or(true)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      return Reply::error(
          core::Error::invalid_input(existing_target_text(path, st)).with_code("file_exists"));
    }
  }
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  core::Session& session = use.session();
  TransferJob job(*env.state, env.events, job_id, env.progress_interval);
  const tr::WriterOptions wopts = writer_options(options.value_or(ExportOptions{}), env.work_dir);
  const tr::ExportFormat fmt_ = core_format(format);

  if (auto* rows = std::get_if<ExportSource::Rows>(&source.v)) {
    if (auto s = tr::check_whole_rows(rows->rows); !s) return Reply::error(s.error());
    const Steady::time_point started = Steady::now();
    ZV_CMD_TRY(auto writer, tr::open_export_writer(path, fmt_, wopts,
                                                    tr::SqlTarget{&session.dialect(), exported_rows_target()}));
    if (auto s = writer->begin(rows->columns); !s) return Reply::error(s.error());
    const std::uint64_t count = rows->rows.size();
    if (auto s = writer->write_rows(rows->rows); !s) return Reply::error(s.error());
    ZV_CMD_TRY(std::uint64_t bytes, writer->finish());
    return Reply::answer(export_answer(*writer, count, bytes, started));
  }

  if (auto* keys = std::get_if<ExportSource::Keys>(&source.v)) {
    core::KeyStore* store = session.keys();
    if (store == nullptr) return Reply::error(core::Error::unsupported("This engine has no keys."));
    const Steady::time_point started = Steady::now();
    ZV_CMD_TRY(auto writer,
                tr::open_export_writer(path, fmt_, wopts,
                                       tr::SqlTarget{&core::dialect_for_engine(core::EngineKind::postgres),
                                                     exported_rows_target("redis_keys")}));
    ExportSink sink(job, *writer);
    if (auto s = store->export_keys(keys->request, sink); !s) {
      if (job.cancelled()) return Reply::error(core::Error::cancelled(export_cancelled_text(path)));
      return Reply::error(s.error());
    }
    ZV_CMD_TRY(std::uint64_t bytes, finish_export(*writer, sink));
    return Reply::answer(export_answer(*writer, sink.rows(), bytes, started));
  }

  ZV_CMD_TRY(StreamRoad road, statement_road(session, use.entry(), source));
  const Steady::time_point started = Steady::now();
  ZV_CMD_TRY(auto writer, tr::open_export_writer(path, fmt_, wopts, tr::SqlTarget{&session.dialect(), road.target}));
  ExportSink sink(job, *writer);
  // A statement that sends nothing for a while would see the flag only at its
  // end: a cancel stops it on the server.
  job.stop_with([&session] { (void)session.cancel_streams(); });
  // On failure the writer goes with its temporary; the chosen file stays as it was.
  if (auto s = session.stream(road.database, road.text, road.params, sink); !s) {
    if (job.cancelled()) return Reply::error(core::Error::cancelled(export_cancelled_text(path)));
    return Reply::error(s.error());
  }
  ZV_CMD_TRY(std::uint64_t bytes, finish_export(*writer, sink));
  job.report(core::TransferProgress{sink.rows(), bytes, std::nullopt, std::nullopt});
  return Reply::answer(export_answer(*writer, sink.rows(), bytes, started, sink.replaced()));
}

Reply import_preview_in(TransferEnv& env, const Args& args) {
  ZV_CMD_ARG(ImportSource source, args.required<ImportSource>("source"));
  const tr::ImportFile file = import_file(source);
  if (auto s = core::check_dialog_path(file.path); !s) return Reply::error(s.error());
  std::string answer;
  core::Status done = run_blocking(env, [&]() -> core::Status {
    ZV_ASSIGN_OR_RETURN(tr::ImportPreview preview, tr::preview_import(file, 20));
    answer = tr::to_json(preview);
    return core::ok();
  });
  if (!done) return Reply::error(done.error());
  return Reply::answer(std::move(answer));
}

Reply cancel_transfer_in(TransferEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string job_id, args.required<std::string>("jobId"));
  return Reply::answer(env.state->transfers().cancel(job_id) ? "true" : "false");
}

Reply import_data_in(TransferEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(ImportSource source, args.required<ImportSource>("source"));
  ZV_CMD_ARG(std::vector<ColumnMapping> mapping, args.required<std::vector<ColumnMapping>>("mapping"));
  ZV_CMD_ARG(std::optional<ImportOptions> given, args.optional<ImportOptions>("options"));
  ZV_CMD_ARG(std::string job_id, args.required<std::string>("jobId"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  const tr::ImportFile file = import_file(source);
  if (auto s = core::check_dialog_path(file.path); !s) return Reply::error(s.error());
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());
  RiskSummary risk;
  risk.writes = true;
  GateDecision gate = check_write_confirmation(gate_connection(saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request));
  }
  std::vector<tr::SourceSelector> selectors;
  for (const ColumnMapping& m : mapping) {
    tr::SourceSelector s;
    if (m.field) {
      s.position = m.field;
    } else if (m.key) {
      s.key = m.key;
    } else {
      return Reply::error(core::Error::invalid_input(fmt::format("Choose a source field for `{}`.", m.column)));
    }
    selectors.push_back(std::move(s));
  }

  TransferJob job(*env.state, env.events, job_id, env.progress_interval);
  const ImportOptions options = given.value_or(ImportOptions{});
  if (mapping.empty()) return Reply::error(core::Error::invalid_input("Map at least one column."));
  ImportRun run;
  run.started = Steady::now();
  core::Session& session = use.session();
  ZV_CMD_TRY(SharedStructure structure, use->structure_cache().table_structure(session, object));
  if (structure->object.kind != core::ObjectKind::table) {
    return Reply::error(core::Error::invalid_input("Rows can only be imported into tables."));
  }
  core::DocumentStore* documents = session.documents();
  std::vector<core::ColumnInfo> targets;
  std::vector<std::string> names;
  for (const ColumnMapping& m : mapping) {
    auto it = std::find_if(structure->columns.begin(), structure->columns.end(),
                           [&](const core::ColumnInfo& c) { return c.name == m.column; });
    if (it == structure->columns.end()) {
      if (documents == nullptr) {
        return Reply::error(core::Error::invalid_input(fmt::format("Unknown column `{}`.", m.column)));
      }
      targets.push_back(core::ColumnInfo::named(m.column));
    } else {
      if (!it->editable) {
        return Reply::error(core::Error::invalid_input(
            fmt::format("Column `{}` ({}) cannot be imported from text.", it->name, it->data_type)));
      }
      targets.push_back(*it);
    }
    names.push_back(m.column);
  }
  // A JSON column takes a JSON file's value as written: a string stays a
  // string and null stays the JSON null.
  for (std::size_t i = 0; i < selectors.size() && i < targets.size(); ++i) {
    const std::string type = tr::base_type_name(targets[i].data_type);
    selectors[i].json_value = type == "json" || type == "jsonb";
  }

  std::vector<tr::ImportCellCheck> cell_checks(targets.begin(), targets.end());
  // Each statement's text is written once per row count.
  std::optional<core::InsertRowStatements> inserts;
  if (documents == nullptr) {
    ZV_CMD_TRY(core::InsertRowStatements made, core::InsertRowStatements::make(session.dialect(), *structure, names));
    inserts.emplace(std::move(made));
  }
  ZV_CMD_TRY(std::unique_ptr<tr::RowStream> checked, tr::open_import_rows(file, selectors));
  const tr::FileStamp stamp = checked->stamp();
  constexpr std::string_view kFixRows =
      "Nothing was imported. Fix the rows below, or choose to skip invalid rows.";
  constexpr std::string_view kChanged = "The file changed after it was checked. Import it again.";
  // Written in one transaction with nothing skipped, the rows are checked as
  // they are written, in one reading of the file; the write waits for the
  // check before it commits.
  const bool alongside = documents == nullptr && !options.skip_invalid && options.commit_rows == 0;
  std::optional<ImportCheck> beside;
  // The check of one row into `into`; an answer when the import ends there.
  // `bad` is set at the first failed row.
  auto check_row = [&](ImportRun& into, std::atomic<bool>& bad,
                       const tr::RowItem& item) -> std::optional<Reply> {
    const std::uint64_t i = item.index;
    if (i % kCheckStride == 0) {
      if (auto s = job.check(); !s) return Reply::error(s.error());
      // Beside the write, the written rows are the progress, until it stops.
      if (!beside || i == 0 || beside->writes_ended())
        job.report(core::TransferProgress{0, i, std::nullopt, std::nullopt});
    }
    if (!item.row) {
      into.fail(i + 1, std::nullopt, item.row.error().message);
      bad = true;
      // Skipping cannot help when the rows after this one were never found.
      if (item.ends && options.skip_invalid) {
        return Reply::answer(
            into.stopped(fmt::format("Nothing was imported: the file cannot be read past row {}. "
                                     "Fix the file and import it again.",
                                     i + 1)));
      }
      return std::nullopt;
    }
    const core::Params& cells = *item.row;
    for (std::size_t c = 0; c < targets.size() && c < cells.size(); ++c) {
      if (auto problem = cell_checks[c](cells[c])) {
        into.fail(i + 1, targets[c].name, fmt::format("{} {}", targets[c].name, *problem));
        bad = true;
        break;
      }
    }
    return std::nullopt;
  };
  ImportRun found;
  found.started = run.started;
  std::unique_ptr<tr::RowStream> again;
  if (alongside) {
    beside.emplace(
        [&](const tr::RowItem& item, std::atomic<bool>& bad) { return check_row(found, bad, item); },
        // The file read must still be the one opened.
        [&]() -> std::optional<Reply> {
          auto now = tr::open_import_rows(file, selectors);
          if (!now) return Reply::error(now.error());
          if (!((*now)->stamp() == stamp))
            return Reply::error(core::Error::invalid_input(std::string(kChanged)));
          return std::nullopt;
        });
    again = std::move(checked);
  } else {
    // The check pass: every cell, nothing written.
    std::atomic<bool> bad{false};
    // Rows naming one document's key would be one document, the later
    // overwriting the earlier once that one's batch was written: refused
    // here, before any batch is.
    core::DocumentStore::RowKeyReader row_key;
    if (documents != nullptr) {
      ZV_CMD_TRY(row_key, documents->import_keys(object, targets));
    }
    std::unordered_map<std::string, std::uint64_t> first_row;
    while (std::optional<tr::RowItem> item = checked->next()) {
      const std::uint64_t errors_before = run.report.error_count;
      if (auto answer = check_row(run, bad, *item)) return std::move(*answer);
      if (!row_key || !item->row || run.report.error_count != errors_before) continue;
      std::optional<core::DocumentStore::RowKey> key = row_key(*item->row);
      if (!key) continue;
      auto [it, fresh] = first_row.emplace(std::move(key->identity), item->index);
      if (!fresh) {
        return Reply::error(core::Error::invalid_input(
            fmt::format("Rows {} and {} have the same key {}; nothing was imported.",
                        it->second + 1, item->index + 1, core::message_excerpt(key->label))));
      }
    }
    checked.reset();
    if (run.report.error_count > 0 && !options.skip_invalid)
      return Reply::answer(run.stopped(std::string(kFixRows)));
    run.report.skipped = run.failed_rows.size();
    // The write pass reads the file again: it must be the file that was checked.
    ZV_CMD_TRY(again, tr::open_import_rows(file, selectors));
    if (!(again->stamp() == stamp)) return Reply::error(core::Error::invalid_input(std::string(kChanged)));
  }
  // What the check found beside the write: its answer, or the failed rows.
  auto found_answer = [&]() -> std::optional<Reply> {
    if (!beside) return std::nullopt;
    beside->wait();
    if (beside->answer()) return std::move(*beside->answer());
    if (found.report.error_count == 0) return std::nullopt;
    run.report.error_count = found.report.error_count;
    run.report.errors = std::move(found.report.errors);
    return Reply::answer(run.stopped(std::string(kFixRows)));
  };

  // Beside the check nothing is skipped, and its list is still growing.
  static const std::vector<std::uint64_t> kNoneSkipped;
  WriteRows rows(*again, alongside ? kNoneSkipped : run.failed_rows);

  if (documents != nullptr) {
    std::vector<core::Params> batch;
    while (true) {
      if (job.cancelled()) {
        if (run.report.rows == 0) return Reply::error(core::Error::cancelled(kTransferCancelled));
        return Reply::answer(run.stopped(
            fmt::format("{} {} documents were written before this.", kTransferCancelled, run.report.rows)));
      }
      batch.clear();
      while (batch.size() < kDocumentBatchRows) {
        std::optional<tr::RowItem> item = rows.next();
        if (!item) break;
        if (!item->row) return Reply::error(item->row.error());
        batch.push_back(std::move(*item->row));
      }
      if (batch.empty()) break;
      auto inserted = documents->insert_many(object, targets, batch);
      if (!inserted) {
        const core::Error& e = inserted.error();
        if (run.report.rows == 0 && e.kind != core::ErrorKind::cancelled) return Reply::error(e);
        return Reply::answer(
            run.stopped(fmt::format("{} {} documents were written before this.", e.message, run.report.rows)));
      }
      run.report.rows += *inserted;
      job.report(core::TransferProgress{run.report.rows, 0, std::nullopt, std::nullopt});
    }
  } else {
    const core::SqlDialect& dialect = session.dialect();
    const std::optional<std::uint64_t> per_transaction =
        options.commit_rows == 0 ? std::nullopt : std::optional<std::uint64_t>(options.commit_rows);
    ImportStatements statements(rows, job, *inserts, statement_rows(options, dialect, mapping.size()),
                                per_transaction, beside ? &*beside : nullptr);
    while (!statements.exhausted()) {
      statements.start(run.report.rows);
      auto counts = session.execute_batch(object.database, statements);
      // Rows that failed their check are answered first: the write was rolled back.
      if (auto answer = found_answer()) return std::move(*answer);
      if (!counts) {
        const core::Error& e = counts.error();
        if (run.report.rows == 0 && e.kind != core::ErrorKind::cancelled) return Reply::error(e);
        return Reply::answer(
            run.stopped(fmt::format("{} {} rows were committed before this.", e.message, run.report.rows)));
      }
      for (std::uint64_t n : *counts) run.report.rows += n;
    }
    if (auto answer = found_answer()) return std::move(*answer);
  }
  run.report.duration_ms = elapsed_ms(run.started);
  return Reply::answer(done_answer(run.report));
}

namespace {

template <Reply (*Body)(TransferEnv&, const Args&)>
Reply with_env(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return Body(env, c.args);
}

}  // namespace

Reply export_data(CommandContext& c) { return with_env<&export_data_in>(c); }
Reply import_preview(CommandContext& c) { return with_env<&import_preview_in>(c); }
Reply import_data(CommandContext& c) { return with_env<&import_data_in>(c); }
Reply cancel_transfer(CommandContext& c) { return with_env<&cancel_transfer_in>(c); }

}  // namespace zv::app
