#include "engines/mongodb/session.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/uuid.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/errors.h"
#include "engines/mongodb/monitor.h"
#include "engines/mongodb/run_internal.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/store.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/values.h"

namespace zv::engines::mongodb {

using Clock = std::chrono::steady_clock;
using core::ErrorKind;

/// The user's explicit transaction: a client session bound to the client it
/// was started on. The client session ends before the client goes back.
struct Transaction {
  ClientPool::Lease lease;
  ClientSessionPtr session;
};

/// The result kept for fetch_more. A transaction-bound cursor has no lease of
/// its own (it lives on the transaction's client); the cursor is dropped
/// before the lease goes back.
struct OpenResult {
  ClientPool::Lease lease;
  OpenCursor cursor;
  std::vector<std::string> columns;
  std::optional<Document> look_ahead;
};

/// One statement body, shared by execute and the thread that runs it.
/// Guarded by the session's run_mu_.
struct StatementRun {
  bool done = false;
  bool abandoned = false;
  std::optional<core::Result<core::QueryResult>> result;
  std::unique_ptr<OpenResult> open;
  std::unique_ptr<Transaction> begun;
  /// The body sent its command to the server, which aborts the transaction
  /// the command fails in.
  bool sent = false;
};

namespace {

constexpr std::string_view kNoParams = "MongoDB statements take no parameters.";
// How often a close looks again whether the session lock came free, and
// what it keeps of its deadline for the commands to unwind once it has cut
// the sockets.
constexpr auto kCloseLooksEvery = std::chrono::milliseconds(5);
constexpr auto kCloseUnwinds = std::chrono::milliseconds(250);

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

core::QueryResult with_command(std::string command) {
  core::QueryResult r;
  r.command = std::move(command);
  return r;
}

/// The outcome of a run and, for a cursor with more rows, the result to keep.
struct Outcome {
  core::QueryResult result;
  std::unique_ptr<OpenResult> open;
};

core::Result<Outcome> to_outcome(RunOutput output, std::uint32_t page_size, ClientPool::Lease lease,
                                 mongoc_client_session_t* session, std::string command) {
  Outcome out;
  out.result.command = std::move(command);
  if (auto* w = std::get_if<WriteSummary>(&output)) {
    out.result.affected = w->affected;
    out.result.notices = std::move(w->notices);
    return out;
  }
  if (auto* docs = std::get_if<std::vector<Document>>(&output)) {
    if (docs->size() > page_size) {
      out.result.notices.push_back(
          fmt::format("Showing the first {} of {} documents.", page_size, docs->size()));
      docs->resize(page_size);
    }
    core::DocumentTable t = tabulate_page(*docs);
    out.result.columns = std::move(t.columns);
    out.result.rows = std::move(t.rows);
    return out;
  }
  if (auto* cursor = std::get_if<OpenCursor>(&output)) {
    auto open = std::make_unique<OpenResult>();
    open->lease = std::move(lease);
    open->cursor = std::move(*cursor);
    ZV_ASSIGN_OR_RETURN(Page page, read_page(open->cursor, open->look_ahead, page_size, session));
    if (page.has_more) {
      core::ColumnAccumulator acc;
      for (const Document& d : page.documents) {
        core::merge_document_columns(
            acc, document_fields(*d, core::kPageTextLimit, core::kPageBinaryHead));
      }
      open->columns = std::move(acc.names);
      out.result.notices.push_back(
          fmt::format("Columns come from the first {} documents; fields that only later documents "
                      "have are left out. Open the "
                      "collection in the Documents view to see every field.",
                      page.documents.size()));
      out.open = std::move(open);
    }
    core::DocumentTable t = tabulate_page(page.documents);
    out.result.columns = std::move(t.columns);
    out.result.rows = std::move(t.rows);
    out.result.has_more = page.has_more;
    return out;
  }
  return out;
}

Document command_of(const char* name, std::int32_t value) {
  Document d = new_document();
  BSON_APPEND_INT32(d.get(), name, value);
  return d;
}

}  // namespace

std::string operation_tag() { return "zorvantis-" + core::random_uuid(); }

MongoSession::MongoSession(core::ServerInfo info, std::shared_ptr<ClientPool> pool)
    : info_(std::move(info)),
      pool_(std::move(pool)),
      browser_writes_(std::make_shared<BrowserWrites>()),
      store_(std::make_unique<DocumentBrowser>(pool_, info_.read_only, browser_writes_)),
      monitor_(std::make_unique<ServerMonitor>(pool_, info_.version, info_.database)),
      current_database_(info_.database) {}

MongoSession::~MongoSession() { (void)close(); }

std::string MongoSession::current_database() const {
  std::lock_guard lock(session_mu_);
  return current_database_;
}

core::DocumentStore* MongoSession::documents() { return store_.get(); }

core::Monitor* MongoSession::monitor() { return monitor_.get(); }

bool MongoSession::in_open_transaction() const { return in_transaction_.load(); }

const core::SqlDialect& MongoSession::dialect() const {
  return core::dialect_for_engine(core::EngineKind::mongodb);
}

// ---------------------------------------------------------------------------
// Cancelling.

namespace {

core::Result<bool> kill_tagged(ClientPool& pool, std::string_view tag) {
  Document cmd = new_document();
  BSON_APPEND_INT32(cmd.get(), "aggregate", 1);
  bson_t pipeline, stage, inner, match, any, one;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$currentOp", &inner);
  BSON_APPEND_BOOL(&inner, "allUsers", false);
  BSON_APPEND_BOOL(&inner, "idleConnections", false);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
  BSON_APPEND_ARRAY_BEGIN(&match, "$or", &any);
  const char* paths[] = {"command.comment", "cursor.originatingCommand.comment",
                         "originatingCommand.comment"};
  for (int i = 0; i < 3; ++i) {
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &one);
    bson_append_utf8(&one, paths[i], -1, tag.data(), static_cast<int>(tag.size()));
    bson_append_document_end(&any, &one);
  }
  bson_append_array_end(&match, &any);
  bson_append_document_end(&stage, &match);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "2", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$project", &inner);
  BSON_APPEND_INT32(&inner, "opid", 1);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(cmd.get(), &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &inner);
  bson_append_document_end(cmd.get(), &inner);

  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool.acquire());
  ZV_ASSIGN_OR_RETURN(std::vector<Document> ops,
                      collect_documents(lease.get(), "admin", *cmd, kMaxKilledOperations));
  bool killed = false;
  for (const Document& op : ops) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, op.get(), "opid")) continue;
    Document kill = command_of("killOp", 1);
    // The opid goes back exactly as listed: an integer, or the text a sharded cluster uses.
    bson_append_value(kill.get(), "op", -1, bson_iter_value(&it));
    if (run_command(lease.get(), "admin", *kill, nullptr, nullptr).has_value()) killed = true;
  }
  return killed;
}

}  // namespace

core::Result<bool> MongoSession::kill_tagged_operations(std::string_view tag) {
  return kill_tagged(*pool_, tag);
}

core::Status MongoSession::cancel() {
  if (browser_writes_->under_way.load() > 0) (void)kill_tagged_operations(browser_writes_->tag);
  std::optional<std::string> tag;
  {
    std::lock_guard lock(run_mu_);
    tag = running_tag_;
  }
  if (!tag) return {};
  if (hooks_.after_tag_read) hooks_.after_tag_read();
  {
    // Latched with the tag, so that a wait that starts later still sees it
    // and a later statement (another tag) does not. Raised before the kill,
    // so that the statement ends as cancelled rather than with the server's
    // own words for the interruption.
    std::lock_guard lock(run_mu_);
    cancelled_tag_ = *tag;
    run_changed_.notify_all();
  }
  (void)kill_tagged_operations(*tag);
  return {};
}

namespace {

// Waits for a body the server has not stopped on a thread of its own, then
// ends the transaction it ran in, so that no caller ever waits for it.
void reap(std::thread body, std::unique_ptr<Transaction> transaction,
          std::shared_ptr<ClientPool> pool) {
  std::thread([body = std::move(body), transaction = std::move(transaction),
               pool = std::move(pool)]() mutable {
    body.join();
    if (transaction) {
      bson_error_t error{};
      (void)mongoc_client_session_abort_transaction(transaction->session.get(), &error);
      // Its client goes back to the pool, which this thread keeps alive.
      transaction.reset();
    }
  }).detach();
}

}  // namespace

core::Status MongoSession::settle_body() {
  if (!body_.joinable()) return {};
  bool done = false;
  {
    std::unique_lock lock(run_mu_);
    done = run_changed_.wait_for(lock, kStoppingWait, [&] { return body_run_->done; });
  }
  if (done) {
    body_.join();
  } else if (body_in_transaction_) {
    core::Error e = core::Error::timeout(kStillStopping);
    e.action = "Run it again in a moment, or disconnect to leave it behind.";
    return e;
  } else {
    // Its client is its own: the next statement takes another.
    reap(std::move(body_), nullptr, pool_);
  }
  body_run_.reset();
  return {};
}

// ---------------------------------------------------------------------------
// Statements.

core::Result<core::QueryResult> MongoSession::execute_statement(std::string_view sql,
                                                                const core::Params& params,
                                                                std::uint32_t page_size,
                                                                std::uint32_t timeout_secs) {
  if (!params.empty()) {
    return core::Error::invalid_input(
        "MongoDB statements take no parameters; write the values into the statement.");
  }
  ZV_ASSIGN_OR_RETURN(ShellStatement statement, parse_shell_statement(sql));

  std::lock_guard session_lock(session_mu_);
  ZV_TRY(settle_body());
  open_result_.reset();

  if (auto* use = std::get_if<UseStatement>(&statement)) {
    current_database_ = use->database;
    core::QueryResult r = with_command("USE");
    r.notices.push_back(fmt::format("Switched to database {}.", use->database));
    return r;
  }
  std::unique_ptr<Transaction> ending;
  if (std::holds_alternative<BeginStatement>(statement) && transaction_) {
    return core::Error::invalid_input("A transaction is already open.");
  }
  if (std::holds_alternative<CommitStatement>(statement) ||
      std::holds_alternative<RollbackStatement>(statement)) {
    ending = std::move(transaction_);
    in_transaction_ = false;
    if (!ending) return core::Error::invalid_input("No transaction is open.");
  }

  const std::string tag = operation_tag();
  auto run = std::make_shared<StatementRun>();
  {
    std::lock_guard lock(run_mu_);
    running_tag_ = tag;
    run_ = run;
  }
  const Clock::time_point start = Clock::now();
  const bool writes = core::text_writes(core::SqlFlavor::mongodb, sql);
  Transaction* txn = transaction_.get();
  std::shared_ptr<ClientPool> pool = pool_;
  const std::string database = current_database_;

  body_run_ = run;
  body_in_transaction_ = txn != nullptr;
  body_ = std::thread([sync = sync_, run, statement = std::move(statement),
                       ending = std::move(ending), txn, pool, database, tag, page_size,
                       timeout_secs, writes, start]() mutable {
    std::unique_ptr<Transaction> begun;
    std::unique_ptr<OpenResult> open;
    bool sent = false;
    auto body = [&]() -> core::Result<core::QueryResult> {
      bson_error_t error{};
      if (std::holds_alternative<BeginStatement>(statement)) {
        auto t = std::make_unique<Transaction>();
        ZV_ASSIGN_OR_RETURN(t->lease, pool->acquire());
        t->session.reset(mongoc_client_start_session(t->lease.get(), nullptr, &error));
        if (!t->session) return map_client_error(error);
        if (!mongoc_client_session_start_transaction(t->session.get(), nullptr, &error)) {
          return map_client_error(error);
        }
        begun = std::move(t);
        return with_command("BEGIN");
      }
      if (ending) {
        const bool commit = std::holds_alternative<CommitStatement>(statement);
        std::unique_ptr<Transaction> t = std::move(ending);
        bson_t reply;
        const bool ok =
            commit ? mongoc_client_session_commit_transaction(t->session.get(), &reply, &error)
                   : mongoc_client_session_abort_transaction(t->session.get(), &error);
        core::Result<core::QueryResult> out = with_command(commit ? "COMMIT" : "ROLLBACK");
        if (!ok) out = map_client_error(error, commit ? &reply : nullptr);
        if (commit) bson_destroy(&reply);
        return out;
      }
      ShellCommand command;
      std::string name;
      if (auto* show = std::get_if<ShowStatement>(&statement)) {
        command = build_show_command(show->target, database);
        name = "SHOW";
      } else {
        const DbCall& call = std::get<DbCall>(statement);
        ZV_ASSIGN_OR_RETURN(command, translate_shell_statement(call, database, tag, true,
                                                               std::uint64_t{timeout_secs} * 1000));
        name = call.method.name;
      }
      ClientPool::Lease lease;
      mongoc_client_t* client = nullptr;
      mongoc_client_session_t* session = nullptr;
      if (txn) {
        client = txn->lease.get();
        session = txn->session.get();
      } else {
        ZV_ASSIGN_OR_RETURN(lease, pool->acquire());
        client = lease.get();
      }
      const mongoc_read_prefs_t* prefs = txn || writes ? nullptr : pool->read_prefs();
      sent = true;
      ZV_ASSIGN_OR_RETURN(RunOutput output, run_shell_command(command, client, session, prefs));
      ZV_ASSIGN_OR_RETURN(Outcome outcome, to_outcome(std::move(output), page_size,
                                                      std::move(lease), session, name));
      open = std::move(outcome.open);
      return std::move(outcome.result);
    };
    core::Result<core::QueryResult> result = body();
    if (result.has_value()) result.value().duration_ms = elapsed_ms(start);
    std::lock_guard lock(sync->mu);
    run->done = true;
    run->sent = sent;
    if (!run->abandoned) {
      run->result = std::move(result);
      run->open = std::move(open);
      run->begun = std::move(begun);
    }
    sync->changed.notify_all();
    // An abandoned body drops what it made here, on its own thread: the
    // cursor before its client, the client session before its client.
  });

  if (hooks_.after_tag_set) hooks_.after_tag_set();
  std::unique_lock lock(run_mu_);
  const bool limited = timeout_secs > 0;
  const Clock::time_point deadline = start + std::chrono::seconds(timeout_secs + kClientGraceSecs);
  core::Result<core::QueryResult> result = with_command("");
  for (;;) {
    if (cancelled_tag_ == tag) {
      run->abandoned = true;
      result = core::Error::cancelled("The statement was cancelled.");
      break;
    }
    if (run->done) {
      result = std::move(*run->result);
      break;
    }
    if (limited && Clock::now() >= deadline) {
      run->abandoned = true;
      result = core::Error::timeout(
          fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs));
      break;
    }
    if (limited) {
      run_changed_.wait_until(lock, deadline);
    } else {
      run_changed_.wait(lock);
    }
  }
  std::unique_ptr<OpenResult> open = std::move(run->open);
  std::unique_ptr<Transaction> begun = std::move(run->begun);
  // A statement stopped in the transaction was killed on the server, which
  // aborts the transaction as a failed command does.
  const bool reached_server = run->sent || run->abandoned;
  running_tag_.reset();
  if (cancelled_tag_ == tag) cancelled_tag_.reset();
  run_.reset();
  lock.unlock();

  if (run->abandoned) {
    // A body that finished just as the statement was cancelled: what it made
    // is dropped, so that the cancelled statement leaves nothing behind.
    open.reset();
    begun.reset();
  }
  if (begun) {
    transaction_ = std::move(begun);
    tx_aborted_ = false;
  } else if (txn && !result.has_value() && reached_server) {
    // The driver still holds the transaction, which only an abort ends, but
    // the server has given it up: every later command in it, a commit
    // included, fails with NoSuchTransaction.
    tx_aborted_ = true;
  }
  // The driver's word, unless a body still uses the client session.
  if (transaction_ && !(run->abandoned && body_in_transaction_) &&
      !mongoc_client_session_in_transaction(transaction_->session.get())) {
    transaction_.reset();
  }
  in_transaction_ = transaction_ != nullptr;
  open_result_ = std::move(open);
  // A close has sent its own kill, once.
  if (!result.has_value() && !closing_.load() &&
      (result.error().kind == ErrorKind::timeout || result.error().kind == ErrorKind::cancelled)) {
    (void)kill_tagged_operations(tag);
  }
  return result;
}

core::Result<core::RowPage> MongoSession::fetch_page(std::uint32_t page_size) {
  const Clock::time_point start = Clock::now();
  std::lock_guard session_lock(session_mu_);
  ZV_TRY(settle_body());
  std::unique_ptr<OpenResult> open = std::move(open_result_);
  if (!open) return core::no_more_rows();
  mongoc_client_session_t* session =
      open->cursor.transaction_bound && transaction_ ? transaction_->session.get() : nullptr;
  ZV_ASSIGN_OR_RETURN(Page page, read_page(open->cursor, open->look_ahead, page_size, session));
  core::RowPage out;
  out.rows.reserve(page.documents.size());
  for (const Document& d : page.documents) {
    out.rows.push_back(core::document_row(
        open->columns, document_fields(*d, core::kPageTextLimit, core::kPageBinaryHead)));
  }
  out.has_more = page.has_more;
  if (page.has_more) open_result_ = std::move(open);
  out.duration_ms = elapsed_ms(start);
  return out;
}

// ---------------------------------------------------------------------------
// Whole results.

core::Result<core::QueryResult> MongoSession::read_whole(std::string_view database,
                                                         std::string_view sql,
                                                         const core::Params& params,
                                                         const core::CellLimits* limits,
                                                         core::RowSink* sink) {
  if (!params.empty()) return core::Error::invalid_input(kNoParams);
  if (core::text_writes(core::SqlFlavor::mongodb, sql)) {
    return core::Error::invalid_input("Only read-only statements can run here.");
  }
  ZV_ASSIGN_OR_RETURN(ShellStatement statement, parse_shell_statement(sql));
  // The connection's database: `use` in the editor does not steer these reads.
  const std::string db = database.empty() ? info_.database : std::string(database);
  ShellCommand command;
  if (auto* call = std::get_if<DbCall>(&statement)) {
    ZV_ASSIGN_OR_RETURN(command, translate_shell_statement(*call, db, kReadTag, false, 0));
  } else if (auto* show = std::get_if<ShowStatement>(&statement)) {
    command = build_show_command(show->target, db);
  } else {
    return core::Error::invalid_input("Use a db.… statement here.");
  }
  // Batches of kReadBatch on the wire too, so that no more than one batch of
  // raw documents is held at a time.
  if (command.shape.kind == ShapeKind::Cursor) {
    command.command = with_batch_size(*command.command, static_cast<std::int32_t>(kReadBatch));
  }
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(RunOutput output,
                      run_shell_command(command, lease.get(), nullptr, pool_->read_prefs()));
  if (auto* cursor = std::get_if<OpenCursor>(&output)) {
    mongoc_cursor_set_batch_size(cursor->cursor.get(), static_cast<std::uint32_t>(kReadBatch));
  }

  std::vector<core::Document> all;
  core::DocumentExportState state;
  const auto take = [&](std::vector<Document>& batch) -> core::Status {
    std::vector<core::Document> fields;
    fields.reserve(batch.size());
    for (const Document& d : batch) {
      fields.push_back(sink ? document_fields(*d, std::nullopt, std::nullopt)
                            : document_fields(*d, limits->text, limits->binary_head));
    }
    batch.clear();
    if (sink) return core::export_document_batch(state, std::move(fields), *sink);
    for (core::Document& f : fields) all.push_back(std::move(f));
    return {};
  };
  if (auto* docs = std::get_if<std::vector<Document>>(&output)) {
    if (!docs->empty()) ZV_TRY(take(*docs));
  } else if (auto* cursor = std::get_if<OpenCursor>(&output)) {
    std::vector<Document> batch;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(std::optional<Document> next, next_document(*cursor, nullptr));
      if (!next) break;
      batch.push_back(std::move(*next));
      if (batch.size() == kReadBatch) ZV_TRY(take(batch));
    }
    if (!batch.empty()) ZV_TRY(take(batch));
  }
  core::QueryResult out;
  if (!sink) {
    core::DocumentTable t = core::tabulate_documents(std::move(all));
    out.columns = std::move(t.columns);
    out.rows = std::move(t.rows);
  }
  return out;
}

core::Result<core::QueryResult> MongoSession::run_query(std::string_view database,
                                                        std::string_view sql,
                                                        const core::Params& params,
                                                        const core::CellLimits& limits) {
  return read_whole(database, sql, params, &limits, nullptr);
}

core::Status MongoSession::run_stream(std::string_view database, std::string_view sql,
                                      const core::Params& params, core::RowSink& sink) {
  ZV_TRY(read_whole(database, sql, params, nullptr, &sink));
  return {};
}

// ---------------------------------------------------------------------------
// Batches.

core::Result<std::vector<std::uint64_t>> MongoSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  const std::string db = database.empty() ? info_.database : std::string(database);
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  bson_error_t error{};
  ClientSessionPtr session(mongoc_client_start_session(lease.get(), nullptr, &error));
  if (!session) return map_client_error(error);
  if (!mongoc_client_session_start_transaction(session.get(), nullptr, &error))
    return map_client_error(error);

  auto statements = [&]() -> core::Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts;
    for (const core::BatchStatement& s : batch) {
      if (!s.values.empty()) return core::Error::invalid_input(kNoParams);
      ZV_ASSIGN_OR_RETURN(ShellStatement statement, parse_shell_statement(s.text));
      const DbCall* call = std::get_if<DbCall>(&statement);
      if (!call)
        return core::Error::invalid_input("Only db.… statements can run in a transaction.");
      ZV_ASSIGN_OR_RETURN(ShellCommand command,
                          translate_shell_statement(*call, db, kBatchTag, false, 0));
      std::uint64_t count = 0;
      {
        // A cursor closes at the end of this block, inside the transaction.
        ZV_ASSIGN_OR_RETURN(RunOutput output,
                            run_shell_command(command, lease.get(), session.get(), nullptr));
        if (auto* w = std::get_if<WriteSummary>(&output)) count = w->affected;
        if (auto* docs = std::get_if<std::vector<Document>>(&output)) count = docs->size();
      }
      ZV_TRY(core::check_expected_rows(s.expected_rows, count));
      counts.push_back(count);
    }
    return counts;
  };
  auto counts = statements();
  if (!counts.has_value()) {
    (void)mongoc_client_session_abort_transaction(session.get(), &error);
    return counts.error();
  }
  bson_t reply;
  const bool ok = mongoc_client_session_commit_transaction(session.get(), &reply, &error);
  core::Result<std::vector<std::uint64_t>> out = std::move(counts);
  if (!ok) out = map_client_error(error, &reply);
  bson_destroy(&reply);
  return out;
}

// ---------------------------------------------------------------------------
// Close.

// The running statement is answered at once (its tag marked cancelled) and
// its server operations, and the document browser's writes under way, are
// killed once, on a thread of their own. When the kill or the session lock
// (a page read in flight) is not had a little before the deadline, every
// socket of the session's clients is shut down, so that what waits on the
// peer returns; the kill's thread ends with it. A command still holding the
// lock past the deadline leaves the rest to the last close, the destructor's.
core::Status MongoSession::close() {
  const Clock::time_point until = Clock::now() + core::kCloseDeadline;
  const Clock::time_point cut_at = until - kCloseUnwinds;
  // A command in flight on a peer that answers has long let go by then; one
  // on a peer that does not is left time to unwind after the cut, which
  // takes several steps for the monitor's poll (each later command of it
  // fails only after the driver has looked for the server again).
  const Clock::time_point leases_back_by = until - core::kCloseDeadline / 2;
  bool cut = false;
  const bool first = !closing_.exchange(true);
  if (first) {
    std::vector<std::string> tags;
    {
      std::lock_guard lock(run_mu_);
      if (running_tag_) {
        cancelled_tag_ = *running_tag_;
        tags.push_back(*running_tag_);
        run_changed_.notify_all();
      }
    }
    if (browser_writes_->under_way.load() > 0) tags.push_back(browser_writes_->tag);
    if (!tags.empty()) {
      auto killed = std::make_shared<std::promise<void>>();
      std::future<void> done = killed->get_future();
      std::thread([pool = pool_, tags = std::move(tags), killed] {
        for (const std::string& tag : tags) (void)kill_tagged(*pool, tag);
        killed->set_value();
      }).detach();
      if (done.wait_until(cut_at) != std::future_status::ready) {
        pool_->cut_all();
        cut = true;
      }
    }
  }
  std::unique_lock session_lock(session_mu_, std::defer_lock);
  while (!session_lock.try_lock()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return {};
    if (!cut && now >= cut_at) {
      pool_->cut_all();
      cut = true;
    }
    std::this_thread::sleep_for(kCloseLooksEvery);
  }
  if (body_.joinable()) {
    bool done = false;
    {
      std::lock_guard lock(run_mu_);
      done = body_run_->done;
    }
    if (done) {
      body_.join();
    } else {
      // Never waited for here: the server may hold it for as long as the
      // socket lasts. The transaction it runs in goes with it.
      std::unique_ptr<Transaction> shared;
      if (body_in_transaction_) {
        shared = std::move(transaction_);
        in_transaction_ = false;
      }
      reap(std::move(body_), std::move(shared), pool_);
    }
    body_run_.reset();
  }
  // The open result's cursor (killCursors) and the transaction's abort talk
  // to the peer: they end on a thread of their own, which the close waits
  // for with every other client in use (an export, the monitor's poll), for
  // half its deadline; past that the sockets are cut and they all return.
  if (open_result_ || transaction_) {
    // Their leases go back to the pool, which this thread keeps alive.
    std::thread([pool = pool_, open = std::move(open_result_),
                 transaction = std::move(transaction_)]() mutable {
      if (transaction) {
        bson_error_t error{};
        (void)mongoc_client_session_abort_transaction(transaction->session.get(), &error);
      }
      transaction.reset();
      open.reset();
    }).detach();
    in_transaction_ = false;
  }
  if (first && !cut && !pool_->all_back_by(leases_back_by)) pool_->cut_all();
  return {};
}

}  // namespace zv::engines::mongodb
