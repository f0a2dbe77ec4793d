/*
 * Implements a SQLite session over three long-lived connections to one database. The first belongs
 * to the query thread, which runs the editor's statements and pages their results; the second
 * serves catalog reads, plans and whole results; the third serves write batches. Exact counts and
 * streamed results open a connection of their own, so that they do not hold up the shared ones.
 * Attachments belong to a single connection in SQLite, so an ATTACH or DETACH that succeeded in
 * the editor is run again on the other two and recorded for connections opened later. Closing the
 * session stops the query thread, while the other two connections live as long as the session
 * object.
 */
#include "engines/sqlite/session.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "core/sql/analyze.h"
#include "core/text.h"
#include "engines/sqlite/catalog.h"
#include "engines/sqlite/explain.h"
#include "engines/sqlite/query_thread_internal.h"
#include "engines/sqlite/session_internal.h"

namespace zv::engines::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

// Rows gathered before run_stream hands them to the sink, which bounds what it holds in memory by
// rows, not by bytes.
constexpr std::size_t kStreamBatchRows = 2048;
// VM steps between two looks at a count's deadline.
constexpr int kCountProgressSteps = 10000;
// Whole milliseconds, rounded down: 1.9 ms gives 1. The check for a negative span keeps the cast
// to unsigned from turning it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Tells whether sqlite3_changes64 says something about this statement. SQLite keeps that count
// from the last INSERT, UPDATE or DELETE, so after a SELECT it would still be an earlier
// statement's number. Text without a statement gives false.
bool changes_rows(std::string_view sql) {
  const auto first = core::first_statement(sql, core::SqlFlavor::sqlite);
  if (!first) return false;
  using K = core::StatementKind;
  return first->kind == K::insert || first->kind == K::update || first->kind == K::delete_ ||
         first->kind == K::merge;
}

// The command word without what may follow it directly ("ATTACH'x'").
std::string command_word(std::string_view sql) {
  // The loop below accepts A to Z only, so it relies on the keyword coming in upper case. For
  // "ATTACH'x'" it stops at the quote with n = 6 and leaves "ATTACH".
  std::string word = core::leading_keyword(sql, core::SqlFlavor::sqlite);
  std::size_t n = 0;
  while (n < word.size() && word[n] >= 'A' && word[n] <= 'Z') ++n;
  word.resize(n);
  return word;
}

// Lets the engine-neutral batch runner work on a SQLite handle. It borrows the handle, so it must
// not outlive the with_connection call that lent it.
class BatchOnConnection final : public core::BatchConnection {
 public:
  explicit BatchOnConnection(sqlite3* db) : db_(db) {}
  // Asks SQLite instead of tracking BEGIN and COMMIT, because SQLite can roll a transaction back
  // by itself after some errors.
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  core::Result<std::uint64_t> run(const core::BatchStatement& s) override {
    return run_statement(db_, s.text, s.values);
  }
  core::Status control(std::string_view sql) override {
    // The copy supplies the terminating zero that a C string needs and a string_view does not
    // promise.
    return exec_sql(db_, std::string(sql).c_str());
  }

 private:
  sqlite3* db_;
};

}  // namespace

// --- Opening ----------------------------------------------------------------

core::Result<std::shared_ptr<SqliteSession>> SqliteSession::open(const core::ConnConfig& profile,
                                                                 bool create) {
  ZV_ASSIGN_OR_RETURN(auto resolved, resolve_database_location(profile));
  auto [location, flags] = std::move(resolved);
  // Without leave to create, a missing file is reported before SQLite is asked to open it. A
  // "file:" location is left out, since the file system would take the whole URI for a file name.
  if (!create && (flags & SQLITE_OPEN_CREATE) != 0 && !location.starts_with("file:")) {
    std::error_code ec;
    // The overload with an error code does not throw when the path cannot be examined.
    if (!std::filesystem::exists(std::filesystem::status(location, ec))) {
      core::Error e =
          core::Error::storage(fmt::format("{} does not exist.", core::message_excerpt(location)));
      e.action = "Connecting creates it as a new, empty database.";
      // Not a fault of the profile: the page says this apart from failures.
      e.code = "NEW_FILE";
      return e;
    }
  }
  // Dropping the flag also covers a file that disappears after the check above: the open then
  // fails instead of leaving a new, empty database.
  const int open_flags = create ? flags : (flags & ~SQLITE_OPEN_CREATE);

  // The latency reported below covers the three opens and the probe, but not the start of the
  // query thread.
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(Db first, open_connection(location, open_flags, profile.read_only));
  // Probing the first connection before the others are opened lets an unusable file fail early.
  ZV_ASSIGN_OR_RETURN(std::string version, probe(first.get()));
  ZV_ASSIGN_OR_RETURN(Db second, open_connection(location, open_flags, profile.read_only));
  ZV_ASSIGN_OR_RETURN(Db third, open_connection(location, open_flags, profile.read_only));

  std::shared_ptr<SqliteSession> s(new SqliteSession());
  s->info_.engine = profile.engine;
  s->info_.version = fmt::format("SQLite {}", version);
  s->info_.latency_ms = elapsed_ms(start);
  s->info_.user = "";
  s->info_.database = "main";
  s->info_.read_only = profile.read_only;
  s->location_ = std::move(location);
  s->open_flags_ = flags;
  s->read_only_ = profile.read_only;
  // The query thread owns this connection from here on, and nothing else in the session may use
  // its handle. If the start fails, the half-built session is destroyed with no worker.
  ZV_ASSIGN_OR_RETURN(s->worker_, QueryThread::start(std::move(first)));
  s->read_conn_ = std::make_shared<SharedConnection>(std::move(second));
  s->write_conn_ = std::make_shared<SharedConnection>(std::move(third));
  return s;
}

SqliteSession::~SqliteSession() {
  // The worker is null when open failed before it was set. After an earlier close() the second
  // shutdown does nothing.
  if (worker_) worker_->shutdown();
}

const core::SqlDialect& SqliteSession::dialect() const { return core::sqlite_dialect(); }

// Gives a caller a connection of its own that sees the same attached databases as the shared ones.
// It goes away with the last pointer to it.
core::Result<std::shared_ptr<SharedConnection>> SqliteSession::open_fresh_connection() {
  std::vector<AttachStatement> attachments;
  {
    // Copies the list under the lock and releases it, so that opening the file and running the
    // statements never keeps the mutex.
    std::lock_guard lk(attachments_mu_);
    attachments = attachments_;
  }
  ZV_ASSIGN_OR_RETURN(Db db, open_connection(location_, open_flags_, read_only_));
  // The recorded order has to be kept: ATTACH a, ATTACH b, DETACH a ends with b alone, and a
  // DETACH run before its ATTACH would fail.
  for (const AttachStatement& a : attachments) {
    ZV_TRY(run_statement(db.get(), a.sql, a.params));
  }
  return std::make_shared<SharedConnection>(std::move(db));
}

// --- The editor's statements ------------------------------------------------

core::Result<core::QueryResult> SqliteSession::execute_statement(std::string_view sql,
                                                                 const core::Params& params,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs) {
  ZV_ASSIGN_OR_RETURN(core::QueryResult result,
                      worker_->execute(std::string(sql), params, row_limit, timeout_secs));
  // Reached after the statement succeeded on the query thread, so a refused ATTACH is neither
  // repeated nor recorded.
  const std::string word = command_word(sql);
  if (word == "ATTACH" || word == "DETACH") ZV_TRY(replay_attach(sql, params));
  return result;
}

// Repeats the statement on the catalog and write connections, so that the explorer and saved edits
// see the same schemas as the editor. The parameters go along because the file name or the alias
// may be bound.
core::Status SqliteSession::replay_attach(std::string_view sql, const core::Params& params) {
  for (const auto& conn : {read_conn_, write_conn_}) {
    ZV_TRY(with_connection(*conn, [&](sqlite3* db) -> core::Status {
      ZV_TRY(run_statement(db, sql, params));
      return core::ok();
    }));
  }
  // Recorded last, once both connections have accepted the statement, so that a fresh connection
  // does not replay one that failed here.
  std::lock_guard lk(attachments_mu_);
  attachments_.push_back({std::string(sql), params});
  return core::ok();
}

core::Result<core::RowPage> SqliteSession::fetch_page(std::uint32_t row_limit) {
  return worker_->fetch_more(row_limit);
}

core::Result<core::PageText> SqliteSession::fetch_page_json(std::uint32_t row_limit) {
  return worker_->fetch_more_json(row_limit);
}

// Reaches the query thread's statement and nothing else: catalog reads, counts, streams and
// batches run on other connections and go on.
bool SqliteSession::cancel_running() { return worker_->cancel(); }

std::optional<bool> SqliteSession::transaction_open() const { return worker_->in_transaction(); }

// SQLite has no state in which a failed transaction stays open and refuses everything until
// ROLLBACK: after an error it is either still usable or already rolled back.
std::optional<bool> SqliteSession::transaction_aborted() const { return false; }

// Succeeds even when nothing was running, as there is then nothing left to stop.
core::Status SqliteSession::cancel() {
  (void)cancel_running();
  return core::ok();
}

core::Status SqliteSession::close() {
  // The worker object stays in place after its threads end, so a later call still has one to ask
  // and gets its refusal.
  worker_->shutdown();
  return core::ok();
}

// --- Catalog ----------------------------------------------------------------

core::Result<std::vector<core::TreeNode>> SqliteSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  // The explorer's reads share this connection and wait for each other, not for the editor's
  // statement. The answer is built completely inside the lambda, while the handle is still lent
  // out.
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return read_children(source, parent);
  });
}

core::Result<std::vector<core::TreeNode>> SqliteSession::search_objects(std::string_view text,
                                                                        std::uint32_t limit) {
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return search_catalog(source, text, limit);
  });
}

core::Result<core::TableStructure> SqliteSession::table_structure(const core::ObjectRef& object) {
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return read_table_structure(source, object);
  });
}

core::Result<std::string> SqliteSession::table_ddl(const core::ObjectRef& object) {
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return read_definition(source, object);
  });
}

core::Result<core::ObjectDependencies> SqliteSession::object_dependencies(
    const core::ObjectRef& object) {
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return read_dependencies(source, object);
  });
}

core::Result<core::SchemaModel> SqliteSession::schema_model(std::string_view database,
                                                            const std::optional<std::string>&) {
  // With no database named, the session's own schema "main" is read; an attached database is read
  // by its alias.
  const std::string schema = database.empty() ? info_.database : std::string(database);
  return with_connection(*read_conn_, [&](sqlite3* db) {
    LocalSource source(db);
    return read_schema_model(source, schema);
  });
}

// Reads the figure that ANALYZE stored, without touching the table's rows. It is empty when there
// is none, and it can be out of date.
core::Result<std::optional<std::int64_t>> SqliteSession::row_estimate(const core::ObjectRef& object) {
  return with_connection(*read_conn_, [&](sqlite3* db) -> core::Result<std::optional<std::int64_t>> {
    LocalSource source(db);
    return stat1_row_estimate(source, object);
  });
}

// Prefers the stored estimate for large tables and counts the others within a time limit. The flag
// in the answer is true for a real count and false for an estimate.
core::Result<core::RowCount> SqliteSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(auto estimate, row_estimate(object));
  if (estimate && *estimate > kEstimateAbove) {
    return core::RowCount{static_cast<std::uint64_t>(*estimate), false};
  }
  auto counted = exact_row_count(object, kCountTimeLimit);
  // Only a timeout falls back to the estimate; other errors are returned as they are. The test for
  // zero or more keeps a negative figure from becoming a huge unsigned number.
  if (!counted && counted.error().kind == core::ErrorKind::timeout && estimate && *estimate >= 0) {
    return core::RowCount{static_cast<std::uint64_t>(*estimate), false};
  }
  if (!counted) return counted.error();
  return core::RowCount{*counted, true};
}

core::Result<std::uint64_t> SqliteSession::exact_row_count(const core::ObjectRef& object,
                                                           std::chrono::milliseconds limit) {
  const std::string sql =
      fmt::format("SELECT count(*) FROM {}", core::sqlite_dialect().qualified_table(object));
  // A connection of its own, closed when the count ends: a long count never
  // holds the catalog connection that the explorer's other reads wait for.
  ZV_ASSIGN_OR_RETURN(auto conn, open_fresh_connection());
  return with_connection(*conn, [&](sqlite3* db) -> core::Result<std::uint64_t> {
    // The clock starts once the connection is ready, so opening it and replaying attachments do
    // not use up the count's time.
    const auto deadline = Clock::now() + limit;
    // SQLite takes a plain function pointer, so the lambda captures nothing and receives the
    // deadline through the void pointer. A result other than zero interrupts the statement.
    const auto past_deadline = [](void* at) -> int {
      return Clock::now() >= *static_cast<const Clock::time_point*>(at) ? 1 : 0;
    };
    sqlite3_progress_handler(db, kCountProgressSteps, past_deadline,
                             const_cast<Clock::time_point*>(&deadline));
    auto rows = query_rows_text(db, sql, {});
    // The handler points at a local variable, so it must be gone before this lambda returns,
    // whether the count succeeded or not.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    // An interruption past the deadline is the handler's doing and becomes a timeout, the kind
    // that row_count looks for before it falls back to the estimate.
    if (!rows && rows.error().kind == core::ErrorKind::cancelled && Clock::now() >= deadline) {
      core::Error e = core::Error::timeout(fmt::format(
          "Counting the rows took longer than {} s and was stopped.",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      e.action = "Filter the rows, or run ANALYZE so that the database keeps an estimate.";
      return e;
    }
    ZV_TRY(rows);
    // A missing row, a value that is not an integer or a negative one is reported as a type
    // mismatch rather than cast to an unsigned count.
    const auto n = rows->empty() ? std::nullopt : core::row_i64((*rows)[0], 0);
    if (!n || *n < 0) return code_error(SQLITE_MISMATCH);
    return static_cast<std::uint64_t>(*n);
  });
}

core::Result<core::QueryPlan> SqliteSession::explain(std::string_view sql,
                                                     const core::Params& params, bool analyze,
                                                     std::uint32_t) {
  if (analyze) {
    return core::Error::unsupported(
        "SQLite has no EXPLAIN ANALYZE. Run the query to see its time, or use Explain for the plan.");
  }
  // With this prefix SQLite compiles the statement and returns its plan without running it, so
  // explaining a DELETE removes nothing.
  const std::string text = "EXPLAIN QUERY PLAN " + tidy_statement(sql);
  return with_connection(*read_conn_, [&](sqlite3* db) -> core::Result<core::QueryPlan> {
    ZV_ASSIGN_OR_RETURN(Stmt stmt, prepare_one(db, text));
    ZV_TRY(bind_params(stmt.get(), params));
    std::vector<PlanRow> rows;
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure_error(db, rc);
      // The plan's columns are id, parent, an unused one and the detail text, which is why index 2
      // is skipped. A null text becomes an empty one.
      const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3));
      rows.push_back({sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1),
                      detail != nullptr ? detail : ""});
    }
    return format_query_plan(std::move(rows));
  });
}

// --- Whole results ----------------------------------------------------------

core::Result<core::QueryResult> SqliteSession::run_query(std::string_view, std::string_view sql,
                                                         const core::Params& params,
                                                         const core::CellLimits& limits) {
  // Started before the connection is lent, so the duration includes any wait for a catalog read to
  // finish.
  const auto start = Clock::now();
  return with_connection(*read_conn_, [&](sqlite3* db) -> core::Result<core::QueryResult> {
    core::QueryResult result;
    result.command = core::command_word(sql, core::SqlFlavor::sqlite);
    ZV_ASSIGN_OR_RETURN(Stmt stmt, prepare_one(db, sql));
    // Blank text or a lone comment compiles to no statement. The parameters are still handed to
    // bind_params, and the result carries just the command word.
    if (!stmt) {
      ZV_TRY(bind_params(nullptr, params));
      return result;
    }
    std::vector<std::string> decltypes;
    // Taken before the first step, so a query that finds no rows still reports its columns.
    result.columns = read_column_metas(stmt.get(), &decltypes);
    ZV_TRY(bind_params(stmt.get(), params));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure_error(db, rc);
      result.rows.push_back(read_row_cells(stmt.get(), decltypes, limits.text, limits.binary_head));
    }
    // Read after the last step and before the connection is given back, since the next user's
    // write would replace the count.
    if (changes_rows(sql)) result.affected = static_cast<std::uint64_t>(sqlite3_changes64(db));
    result.duration_ms = elapsed_ms(start);
    return result;
  });
}

core::Status SqliteSession::run_stream(std::string_view, std::string_view sql,
                                       const core::Params& params, core::RowSink& sink) {
  // The sink may take rows slowly, and a connection of its own keeps that from blocking the
  // explorer.
  ZV_ASSIGN_OR_RETURN(auto conn, open_fresh_connection());
  return with_connection(*conn, [&](sqlite3* db) -> core::Status {
    ZV_ASSIGN_OR_RETURN(Stmt stmt, prepare_one(db, sql));
    if (!stmt) {
      ZV_TRY(bind_params(nullptr, params));
      return sink.push_rows({}, {});
    }
    std::vector<std::string> decltypes;
    const std::vector<core::ColumnMeta> columns = read_column_metas(stmt.get(), &decltypes);
    ZV_TRY(bind_params(stmt.get(), params));
    std::vector<core::Row> batch;
    batch.reserve(kStreamBatchRows);
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure_error(db, rc);
      // No limits here, unlike run_query: cells arrive whole, however long.
      batch.push_back(read_row_cells(stmt.get(), decltypes, std::nullopt, std::nullopt));
      if (batch.size() == kStreamBatchRows) {
        ZV_TRY(sink.push_rows(columns, std::move(batch)));
        // A moved-from vector has no promised content, so a new, empty one takes its place before
        // the next row.
        batch = {};
      }
    }
    // Sends what is left, even if that is nothing: 5000 rows go out as 2048, 2048 and 904. An
    // empty result still makes one call, which brings the sink the columns.
    return sink.push_rows(columns, std::move(batch));
  });
}

// --- Batches ------------------------------------------------------------------

namespace {

/// The action of a write that waited in vain for the file while this
/// session's own open result (one too large to be kept in memory) held it.
constexpr std::string_view kOwnResultAction =
    "A result of this connection's Query tab is still open, with more rows than are kept in "
    "memory, and holds the file. Close it (Close result, or run any other statement there), "
    "then save again.";

}  // namespace

// Replaces the advice on a lock error when this session's own open result is what holds the file.
// The kind and message stay as they were.
template <class T>
core::Result<T> SqliteSession::name_own_reader(core::Result<T> outcome) {
  // A success returns before the worker is asked. The batch has already ended by now, so the
  // answer tells who holds the file at this moment.
  if (outcome || !worker_ || !worker_->holds_file()) return outcome;
  core::Error e = std::move(outcome).error();
  // Recognised by the message text. SQLite's "database table is locked" does not match; it speaks
  // of a conflict over a table, not of the file.
  if (e.message.find("database is locked") == std::string::npos &&
      e.message.find("database is busy") == std::string::npos) {
    return e;
  }
  e.action = std::string(kOwnResultAction);
  return e;
}

core::Result<std::vector<std::uint64_t>> SqliteSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  return name_own_reader(with_connection(*write_conn_, [&](sqlite3* db) {
    BatchOnConnection conn(db);
    core::BatchWords words;
    // Take the write lock at BEGIN, so that a batch that cannot have it fails
    // before any of its statements runs.
    words.begin = "BEGIN IMMEDIATE";
    return core::run_batch_in_transaction(conn, std::move(batch), words);
  }));
}

// The same transaction as run_batch, with the statements drawn from a source that the caller keeps
// alive during the call.
core::Result<std::vector<std::uint64_t>> SqliteSession::run_batch_source(std::string_view,
                                                                         core::BatchSource& source) {
  return name_own_reader(with_connection(*write_conn_, [&](sqlite3* db) {
    BatchOnConnection conn(db);
    core::BatchWords words;
    // A plain BEGIN would take the write lock at the first write, where SQLite may refuse it with
    // the batch already under way.
    words.begin = "BEGIN IMMEDIATE";
    return core::run_batch_in_transaction(conn, source, words);
  }));
}

}  // namespace zv::engines::sqlite
