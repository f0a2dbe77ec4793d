/*
 * Runs Cypher for one Neo4j session over HTTP query clients: statements, paging, transaction
 * words, batches, exports, cancel and close. Session state (current database, open transaction,
 * failed flag, rows not yet fetched) sits behind `state_->lock`, which a statement holds from
 * start to end. What is in flight sits behind `running_lock_`, held only briefly, so that cancel
 * and close can reach a statement while its thread still holds the state lock. A thread may take
 * `running_lock_` while holding the state lock, but not the other way round. Pooled reads, whole
 * results and batches take neither lock and run outside the session's transaction.
 */
#include "engines/neo4j/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/sql/analyze.h"
#include "core/text.h"
#include "engines/common/heap.h"
#include "engines/neo4j/keep_alive.h"
#include "engines/neo4j/statements.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {
namespace json = core::json;
using core::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Takes `lock` by `until`, trying in short steps: ThreadSanitizer does not
// see glibc's clock-based timed lock taken, and would report its unlock.
bool lock_by(std::unique_lock<std::timed_mutex>& lock, Clock::time_point until) {
  // The first try comes before the clock is read, so a free mutex is taken even when `until` has
  // already passed. On false the lock is not owned, and the caller has to check that before
  // touching what it guards.
  while (!lock.try_lock()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. The steady clock keeps a change of the system
// time from distorting the figure.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

// The size is read before the clear, because afterwards there would be nothing left to measure.
// Memory is handed back only after a drop of at least kTrimAfterBytes. The caller holds the state
// lock.
void drop_pending_rows(SessionState& st) {
  const bool large = st.pending_rows.bytes() >= common::kTrimAfterBytes;
  st.pending_rows.clear();
  if (large) common::return_freed_memory();
}

// A name that is empty or only white space becomes "neo4j"; otherwise the trimmed name is used, so
// "  sales " gives "sales".
std::string resolve_database(std::string_view configured) {
  std::string trimmed(core::trim_unicode_space(configured));
  return trimmed.empty() ? std::string("neo4j") : trimmed;
}

// Takes version and edition from the first two cells of the probe's first row; a missing or null
// cell counts as empty text.
std::string display_version(const QueryReply& probe, const json::Value& discovery) {
  std::string version;
  std::string edition;
  if (!probe.rows.empty() && !probe.rows.front().empty()) {
    version = typed_to_text(probe.rows.front()[0]).value_or("");
    if (probe.rows.front().size() > 1) edition = typed_to_text(probe.rows.front()[1]).value_or("");
  }
  // The discovery document is only a fallback, used when the probe gave no version text. It
  // supplies no edition.
  if (version.empty() && discovery.is_object())
    if (const json::Value* v = discovery.find("neo4j_version"); v && v->is_string())
      version = v->as_string();
  std::string out = fmt::format("Neo4j {} ({})", version, edition);
  // An empty edition leaves an empty pair of brackets behind: version V without an edition gives
  // "Neo4j V ()", which is cut to "Neo4j V".
  for (auto at = out.find(" ()"); at != std::string::npos; at = out.find(" ()")) out.erase(at, 3);
  return out;
}

// Connects in order: main client, anonymous discovery, probe, readers, closer, and the keep-alive
// last. Each step that fails returns its error at once, before any session exists.
// `request.profile` must not be null. Discovery and probe each get the full connect limit rather
// than a share of it, and a configured time-out of 0 counts as 1 second.
core::Result<std::shared_ptr<Neo4jSession>> Neo4jSession::open(
    const core::ConnectionRequest& request, SessionTuning tuning) {
  const core::ConnConfig& config = *request.profile;
  ZV_ASSIGN_OR_RETURN(QueryApiClient built, QueryApiClient::create(request, tuning.seam));
  auto client = std::make_shared<const QueryApiClient>(std::move(built));
  const auto start = std::chrono::steady_clock::now();

  // Discovery and the probe are part of connecting: a server that accepts and
  // stays silent fails them within the connect time-out.
  const std::chrono::milliseconds connect_limit =
      std::chrono::seconds(std::max<std::uint32_t>(1, config.connect_timeout_secs));
  // Discovery is anonymous: no credentials and no Query API media type.
  common::HttpRequest discover;
  discover.url = client->base_url + "/";
  discover.headers.push_back({"Accept", "application/json"});
  discover.headers.push_back({"User-Agent", "Zorvantis"});
  discover.timeout = connect_limit;
  discover.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  ZV_ASSIGN_OR_RETURN(json::Value discovery, fetch_json(*client, discover));

  const std::string database = resolve_database(config.database);
  // The probe runs in the configured database, so an error there fails the open instead of the
  // user's first statement. It opens no transaction.
  QueryRequest probe;
  probe.database = database;
  probe.statement = std::string(kProbe);
  probe.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  ZV_ASSIGN_OR_RETURN(QueryReply reply,
                      send_query(*client, probe, kNoRowCap, false, connect_limit));

  core::ServerInfo info;
  info.engine = core::EngineKind::neo4j;
  info.version = display_version(reply, discovery);
  // Measured before the extra clients are built, so it covers discovery and the probe but not the
  // set-up of the pool.
  info.latency_ms = elapsed_ms(start);
  if (config.ssl_mode != core::SslMode::disable)
    info.tls = core::TlsInfo{std::nullopt, common::tls_check_verifies(client->http->tls_check()),
                             config.ssl_mode};
  info.user = config.username;
  info.database = database;
  info.read_only = config.read_only;

  std::vector<std::shared_ptr<const QueryApiClient>> readers;
  // Each reader is a client of its own, so cancelling the main client's request leaves reads on
  // the readers alone.
  for (std::size_t i = 0; i < kReaders; ++i) {
    ZV_ASSIGN_OR_RETURN(QueryApiClient reader, QueryApiClient::create(request, tuning.seam));
    readers.push_back(std::make_shared<const QueryApiClient>(std::move(reader)));
  }
  // The closer is kept apart because close() cancels or closes the main client and must still be
  // able to send the request that stops a statement on the server.
  ZV_ASSIGN_OR_RETURN(QueryApiClient closer, QueryApiClient::create(request, tuning.seam));
  std::shared_ptr<Neo4jSession> session(
      new Neo4jSession(std::move(info), client, std::move(readers), database, tuning));
  session->closer_ = std::make_shared<const QueryApiClient>(std::move(closer));
  // Started after every step that can fail, so a failed open leaves no keep-alive behind. It is
  // given the state box and the main client, not the session itself.
  start_keep_alive(session->state_, client, tuning.keep_alive_period, tuning.internal_limit);
  return session;
}

// `free_` takes a copy of the pointers before `all_` takes the vector itself, which relies on
// `free_` being declared first. In the other order `free_` would copy a vector already moved from,
// and acquire() would wait for ever.
ReaderPool::ReaderPool(std::vector<std::shared_ptr<const QueryApiClient>> clients)
    : free_(clients), all_(std::move(clients)) {}

// Goes through `all_`, not `free_`, so that clients out on lease are closed too and their waiting
// requests end. `all_` does not change after construction, so the mutex is not needed.
void ReaderPool::close_all() {
  for (const auto& c : all_) c->http->close();
}

// A lease without a pool has nothing to give back. One client serves one waiter, so waking one is
// enough, and it is woken after the unlock so that it does not run straight into a held mutex.
ReaderPool::Lease::~Lease() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu_);
    pool_->free_.push_back(std::move(client_));
  }
  pool_->freed_.notify_one();
}

// Waits without a time limit until a client is free, then takes the one returned last. The lease
// points back at this pool, so the pool must outlive it.
ReaderPool::Lease ReaderPool::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !free_.empty(); });
  auto client = std::move(free_.back());
  free_.pop_back();
  return Lease(*this, std::move(client));
}

Neo4jSession::Neo4jSession(core::ServerInfo info, std::shared_ptr<const QueryApiClient> client,
                           std::vector<std::shared_ptr<const QueryApiClient>> readers,
                           std::string database, SessionTuning tuning)
    : info_(std::move(info)),
      client_(std::move(client)),
      state_(std::make_shared<StateBox>()),
      tuning_(tuning),
      readers_(std::make_unique<ReaderPool>(std::move(readers))) {
  // Set without the lock because nothing else has the state box yet; open() starts the keep-alive
  // only after construction.
  state_->state.database = std::move(database);
}

// The lease lasts until the reply is complete, so a reader carries one request at a time. At most
// kReaders reads run together, and further callers wait in acquire(). The state lock is not taken,
// so a long statement does not hold these reads up.
core::Result<QueryReply> Neo4jSession::pooled(const QueryRequest& request) {
  auto reader = readers_->acquire();
  return send_query(*reader, request, kNoRowCap, false);
}

// The database comes from the caller, not from the session state, so a USE in the session does not
// redirect these reads. No transaction is attached.
core::Result<QueryReply> Neo4jSession::read_query(std::string_view database,
                                                  std::string_view statement,
                                                  json::Value parameters) {
  QueryRequest request;
  request.parameters = std::move(parameters);
  request.database = std::string(database);
  request.statement = std::string(statement);
  return pooled(request);
}

Neo4jSession::~Neo4jSession() = default;

// Returns a copy, which may be out of date once the lock is released. A running statement holds
// this lock to its end, so the call can wait that long.
std::optional<TxHandle> Neo4jSession::transaction() const {
  std::lock_guard lock(state_->lock);
  return state_->state.transaction;
}

bool Neo4jSession::in_open_transaction() const { return transaction().has_value(); }

// A failed transaction still counts as open here, unlike in in_open_transaction(), because the
// user has to run ROLLBACK before anything else is accepted.
std::optional<bool> Neo4jSession::transaction_open() const {
  std::lock_guard lock(state_->lock);
  return state_->state.transaction.has_value() || state_->state.failed;
}

// Three answers: nothing when there is no transaction, false when one is open and healthy, true
// when it failed and awaits ROLLBACK.
std::optional<bool> Neo4jSession::transaction_aborted() const {
  std::lock_guard lock(state_->lock);
  if (!state_->state.transaction && !state_->state.failed) return std::nullopt;
  return state_->state.failed;
}

const core::SqlDialect& Neo4jSession::dialect() const {
  return core::dialect_for_engine(core::EngineKind::neo4j);
}

// Must not take the state lock, which the running statement's thread holds until it ends. Flag and
// HTTP cancel happen under one lock, so the cancel cannot land on a later request after this one
// is marked finished. With nothing in flight it does nothing and still succeeds.
core::Status Neo4jSession::cancel() {
  std::lock_guard lock(running_lock_);
  if (in_flight_) {
    cancel_asked_ = true;
    client_->http->cancel();
  }
  return {};
}

// Finds the statement by the `zv:` comment that execute_statement puts in front of it, then
// terminates the transactions that carry it. Returns true only if the terminate request succeeded.
// `reached` is only ever set to false, so the caller must start it at true. Without `via` the main
// client is used.
bool Neo4jSession::stop_on_server(const std::string& tag, const std::string& database,
                                  const QueryApiClient* via,
                                  std::optional<std::chrono::steady_clock::time_point> until,
                                  bool* reached) {
  const QueryApiClient& on = via ? *via : *client_;
  const auto limit = [&]() -> RequestLimit {
    if (!until) return tuning_.internal_limit;
    // Worked out anew for each request, since the lookup uses up part of the time left for the
    // terminate. The floor of 1 ms keeps a deadline already passed from giving a zero or negative
    // limit.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  const auto unreachable = [&](const Error& e) {
    const bool gone = e.kind == core::ErrorKind::network || e.kind == core::ErrorKind::timeout ||
                      e.kind == core::ErrorKind::tls;
    if (gone && reached) *reached = false;
    return gone;
  };
  // A close asks once; a cancel again for a while, until the server lists it.
  const int attempts = until ? 1 : 10;
  // Ten attempts with nine pauses of 100 ms give the statement about 0.9 seconds, plus the
  // requests' own time, to appear in the list. An error answer or an empty list leads to another
  // attempt; an unreachable server ends the search.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QueryRequest lookup;
    lookup.database = database;
    lookup.statement =
        "SHOW TRANSACTIONS YIELD transactionId, currentQuery WHERE currentQuery CONTAINS $tag "
        "RETURN transactionId";
    // The tag goes in as a parameter, so the lookup's own text holds only `$tag` and does not
    // match itself. It is quoted to form a JSON string: tag abc becomes "zv:abc" with its quotes.
    lookup.parameters = json::Value::object({{"tag", param_from_text("\"zv:" + tag + "\"")}});
    auto found = send_query(on, lookup, kNoRowCap, false, limit());
    if (!found) {
      if (unreachable(found.error())) return false;
      continue;
    }
    std::vector<json::Value> ids;
    // The ids stay in the typed form the server sent and go back unchanged inside the list
    // parameter.
    for (auto& row : found->rows)
      if (!row.empty()) ids.push_back(std::move(row.front()));
    if (ids.empty()) continue;
    QueryRequest terminate;
    terminate.database = database;
    terminate.statement = "TERMINATE TRANSACTIONS $ids";
    terminate.parameters =
        json::Value::object({{"ids", typed_param("List", json::Value::array(std::move(ids)))}});
    terminate.write = true;
    auto ended = send_query(on, terminate, kNoRowCap, false, limit());
    if (!ended) (void)unreachable(ended.error());
    return ended.has_value();
  }
  return false;
}

// Works in order: refuse new statements, cancel the running one and stop it on the server, take
// the open transaction out of the state, roll it back, then close all connections. Every wait is
// bounded by `until` or `deadline`, and the result is ok even when the server could not be
// reached.
core::Status Neo4jSession::close() {
  // The requests end this long before the deadline, so that the threads
  // they held unwind within it.
  constexpr std::chrono::milliseconds kUnwind{500};
  const auto deadline = Clock::now() + core::kCloseDeadline;
  const auto until = deadline - kUnwind;
  // The statement in flight stops waiting first, so that the lock below is
  // free soon; the close, not its thread, stops it on the server.
  std::optional<std::pair<std::string, std::string>> tag;
  {
    std::lock_guard lock(running_lock_);
    // Set under the lock that run_cancellable and run_control check before sending, so a statement
    // is either seen in flight here or refuses to start. It stays set.
    closing_ = true;
    tag = in_flight_tag_;
    if (in_flight_) {
      cancel_asked_ = true;
      client_->http->cancel();
    }
  }
  bool reached = true;
  // A transaction word in flight has no tag, so cancelling its request is all that is done for it.
  // Where the server proves unreachable, `reached` turns false and the rollback below is skipped
  // rather than waited for.
  if (tag) (void)stop_on_server(tag->first, tag->second, closer_.get(), until, &reached);
  std::optional<TxHandle> open;
  {
    std::unique_lock lock(state_->lock, std::defer_lock);
    if (!lock_by(lock, until)) {
      // What holds it waits on the peer (a keep-alive, a transaction word):
      // its request ends now.
      client_->http->close();
      reached = false;
      (void)lock_by(lock, deadline);
    }
    if (lock.owns_lock()) {
      // Taken out of the state under the lock, so the transaction is rolled back once and a second
      // close finds none.
      open = std::exchange(state_->state.transaction, std::nullopt);
      drop_pending_rows(state_->state);
    }
  }
  // The server rolls back a transaction left to its time-out too; it is
  // ended here so that its locks go now, where the server still answers.
  if (open && reached) {
    // With no time left the rollback is not sent. After a tagged statement was cancelled on the
    // main client, the closer carries the rollback instead.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() > 0) (void)rollback_transaction(tag ? *closer_ : *client_, *open, left);
  }
  // Whatever still waits on the peer ends now: an export, the explorer's
  // and the monitor's reads.
  client_->http->close();
  // Reaches readers that are still on lease; their requests end and the threads waiting on them
  // can unwind.
  readers_->close_all();
  closer_->http->close();
  return {};
}

namespace {

constexpr std::string_view kFailedTransaction =
    "The transaction failed and was rolled back. Run ROLLBACK to continue.";

core::QueryResult message_result(std::string command, std::string notice,
                                 std::chrono::steady_clock::time_point start) {
  core::QueryResult r;
  r.command = std::move(command);
  r.notices.push_back(std::move(notice));
  r.duration_ms = elapsed_ms(start);
  return r;
}

// Only a not-found answer is reworded, since for a commit or rollback it means that the server no
// longer knows the transaction. Other errors pass through unchanged.
Error transaction_gone_error(Error e) {
  if (e.kind != core::ErrorKind::not_found) return e;
  return Error::not_found(
      "The transaction is no longer open: it timed out on the server or failed, and was rolled "
      "back.");
}

}  // namespace

// The caller holds the state lock, so `st` can be read and changed freely here. Each case returns
// by itself.
core::Result<core::QueryResult> Neo4jSession::run_control(
    const ControlStatement& control, SessionState& st,
    std::chrono::steady_clock::time_point start) {
  using Kind = ControlStatement::Kind;
  // The transaction words wait on the server as statements do, so Cancel and
  // close end them the same way.
  const auto cancellable = [this](auto&& send) {
    {
      // No tag is recorded, unlike in run_cancellable, so a close cancels the request but does not
      // search the server for it. The flag is reset here so that an earlier cancel does not count
      // against this request.
      std::lock_guard running(running_lock_);
      if (closing_) return decltype(send())(Error::cancelled("The statement was cancelled."));
      in_flight_ = true;
      cancel_asked_ = false;
    }
    auto out = send();
    bool asked = false;
    {
      std::lock_guard running(running_lock_);
      in_flight_ = false;
      asked = std::exchange(cancel_asked_, false);
    }
    // Reworded only when a cancel was asked for; an answer that arrived in spite of the cancel is
    // still returned as a success.
    if (!out && out.error().kind == core::ErrorKind::cancelled && asked)
      return decltype(out)(Error::cancelled("The statement was cancelled."));
    return out;
  };
  switch (control.kind) {
    // The transaction is opened by sending `RETURN 1` with the begin flag set, and the handle
    // comes from the reply. The state changes only once a handle is there, so a failed BEGIN
    // leaves the session as it was.
    case Kind::begin: {
      if (st.failed) return Error::invalid_input(kFailedTransaction);
      if (st.transaction) return Error::invalid_input("A transaction is already open.");
      QueryRequest open;
      open.database = st.database;
      open.statement = "RETURN 1";
      open.write = !info_.read_only;
      ZV_ASSIGN_OR_RETURN(QueryReply reply,
                          cancellable([&] { return send_query(*client_, open, kNoRowCap, true); }));
      if (!reply.transaction) return Error::internal("Neo4j opened no transaction.");
      st.transaction = std::move(reply.transaction);
      return message_result("BEGIN", "Transaction started.", start);
    }
    case Kind::commit: {
      if (st.failed) return Error::invalid_input(kFailedTransaction);
      if (!st.transaction) return Error::invalid_input("No transaction is open.");
      // The handle leaves the state before the request goes out, so whatever the answer the
      // session has no transaction afterwards and a new BEGIN is accepted.
      const TxHandle tx = *std::exchange(st.transaction, std::nullopt);
      auto reply = cancellable([&] { return commit_transaction(*client_, tx); });
      if (!reply) return transaction_gone_error(std::move(reply).error());
      return message_result("COMMIT", "Transaction committed.", start);
    }
    case Kind::rollback: {
      // Nothing is sent: the failed transaction's handle was already dropped, so only the flag is
      // left to clear.
      if (st.failed) {
        st.failed = false;
        return message_result("ROLLBACK", "Transaction rolled back.", start);
      }
      if (!st.transaction) return Error::invalid_input("No transaction is open.");
      const TxHandle tx = *std::exchange(st.transaction, std::nullopt);
      auto done = cancellable([&] { return rollback_transaction(*client_, tx); });
      if (!done) return transaction_gone_error(std::move(done).error());
      return message_result("ROLLBACK", "Transaction rolled back.", start);
    }
    // The database is tried with `RETURN 1` first, and the session switches only if that succeeds.
    // An open transaction is bound to its own database, hence the refusal above the check.
    case Kind::use: {
      if (st.transaction || st.failed)
        return Error::invalid_input(
            "Commit or roll back the transaction before switching databases.");
      QueryRequest check;
      check.database = control.database;
      check.statement = "RETURN 1";
      ZV_ASSIGN_OR_RETURN(QueryReply reply, cancellable([&] {
                            return send_query(*client_, check, kNoRowCap, false);
                          }));
      (void)reply;
      st.database = control.database;
      return message_result("USE", fmt::format("Using database {}.", control.database), start);
    }
  }
  return Error::internal("Unknown control statement.");
}

// Sends one statement so that cancel() and close() can reach it, then sorts out any failure:
// closed, cancelled or timed out, or an ordinary error. The caller holds the state lock, since a
// failure may drop the transaction and set the failed flag. `position` maps an offset in the sent
// text to one in `user_text`.
core::Result<QueryReply> Neo4jSession::run_cancellable(
    SessionState& st, const QueryRequest& request, const std::string& tag, std::size_t row_cap,
    std::uint32_t timeout_secs, const PositionMap& position, std::string_view user_text,
    std::size_t prefix_bytes) {
  const RequestLimit limit =
      timeout_secs > 0 ? RequestLimit(std::chrono::seconds(timeout_secs)) : RequestLimit();
  {
    std::lock_guard running(running_lock_);
    if (closing_) return Error::cancelled("The statement was cancelled.");
    in_flight_ = true;
    cancel_asked_ = false;
    // Tag and database are what close() needs to find this statement on the server from another
    // thread.
    in_flight_tag_.emplace(tag, request.database);
  }
  // Without a time-out the server may work silently as long as it likes.
  QueryRequest statement = request;
  statement.wait_while_alive = timeout_secs == 0;
  auto sent = send_query(*client_, statement, row_cap, false, limit);
  bool cancel_asked = false;
  bool closing = false;
  {
    std::lock_guard running(running_lock_);
    in_flight_ = false;
    in_flight_tag_.reset();
    // Read and cleared in one step under the lock, so that a cancel meant for this statement is
    // not carried over to the next.
    cancel_asked = std::exchange(cancel_asked_, false);
    closing = closing_;
  }
  // The close stops it on the server and rolls the transaction back.
  if (!sent && closing) return Error::cancelled("The statement was cancelled.");
  // A complete answer wins over a cancel that came too late: the work is done, so the result is
  // shown.
  if (sent) return sent;
  Error e = std::move(sent).error();
  const bool cancelled = e.kind == core::ErrorKind::cancelled && cancel_asked;
  // A time-out counts as the user's own only if one was set. Otherwise it goes on to the general
  // error path below.
  const bool timed_out = e.kind == core::ErrorKind::timeout && timeout_secs > 0;
  if (cancelled || timed_out) {
    const bool stopped = stop_on_server(tag, request.database);
    // Terminating the statement ends its transaction as well, so the handle goes and the session
    // waits for ROLLBACK. If the stop could not be confirmed the handle is kept, as the
    // transaction may still be open.
    if (stopped && st.transaction) {
      st.transaction.reset();
      st.failed = true;
    }
    if (timed_out)
      return Error::timeout(
          fmt::format("The statement ran longer than {} seconds and was stopped.", timeout_secs));
    Error out = Error::cancelled("The statement was cancelled.");
    if (!stopped) out.hint = "The server may still finish the statement.";
    return out;
  }
  // The server counts positions in the text it was sent, including the tag comment, so the
  // position is mapped to the user's text first and the message is then adjusted to match.
  if (e.position) {
    e.position = position(*e.position);
    relocate_error_text(e, e.position, user_text,
                        std::string_view(request.statement).substr(0, prefix_bytes));
  }
  // After a network error the handle is kept, because nothing shows that the server ended the
  // transaction. After any other error the session turns to failed and accepts only ROLLBACK.
  if (st.transaction && e.kind != core::ErrorKind::network) {
    const TxHandle lost = *std::exchange(st.transaction, std::nullopt);
    st.failed = true;
    // The server reported nothing (a cap, a sign-in refusal, a time-out, a
    // proxy's answer): its transaction may still be open, so end it.
    if (!e.code) (void)rollback_transaction(*client_, lost, tuning_.internal_limit);
  }
  return e;
}

// Runs one user statement and returns the first page; the remaining rows wait in `pending_rows`
// for fetch_page. The state lock is held throughout, so statements on a session run one after
// another. Rows left from the previous statement are dropped first, even if this one then fails.
core::Result<core::QueryResult> Neo4jSession::execute_statement(std::string_view sql,
                                                                const core::Params& params,
                                                                std::uint32_t row_limit,
                                                                std::uint32_t timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->lock);
  SessionState& st = state_->state;
  drop_pending_rows(st);
  // Transaction words are recognised before the failed flag is checked; the other way round, the
  // ROLLBACK that clears the flag would be refused.
  if (auto control = control_statement(sql)) return run_control(*control, st, start);
  if (st.failed) return Error::invalid_input(kFailedTransaction);

  ZV_ASSIGN_OR_RETURN(json::Value parameters, bind_parameters(sql, params));
  std::size_t leading = 0;
  std::string text = statement_to_send(sql, &leading);
  // Taken before the automatic limit can change the text, so user_position is given the length of
  // the user's own part.
  const std::size_t sent_bytes = text.size();
  text = with_automatic_limit(std::move(text));

  QueryRequest request;
  request.parameters = std::move(parameters);
  // Inside a transaction its own database is used, since the request has to go where the
  // transaction was opened.
  request.database = st.transaction ? st.transaction->database : st.database;
  const std::string tag = statement_tag();
  // The comment must stay exactly kTagPrefixBytes long, because error positions are shifted by
  // that constant. stop_on_server looks for the same `zv:` text.
  request.statement = "/* zv:" + tag + " */ " + text;
  // Points into the session state; this holds while the request is sent because the state lock is
  // kept and the handle is dropped only afterwards.
  request.transaction = st.transaction ? &*st.transaction : nullptr;
  request.write = !info_.read_only;
  // Each row becomes cells as it is read: the first page kept as it is, the
  // rest packed, so that the answer is never held as a tree. The first
  // non-null value of each column is kept to type the column.
  core::QueryResult result;
  core::PackedRows rest;
  // Shaped like a reply's rows but with a single composed row, so that column_meta can read it.
  // Rows (null, 1) and ("a", null) give the sample ("a", 1).
  std::vector<std::vector<json::Value>> samples(1);
  std::vector<bool> typed;
  request.on_row = [&](std::vector<json::Value> values) {
    std::vector<json::Value>& sample = samples.front();
    if (sample.size() < values.size()) {
      sample.resize(values.size());
      typed.resize(values.size(), false);
    }
    core::Row row;
    row.reserve(values.size());
    for (std::size_t c = 0; c < values.size(); ++c) {
      // The value is typed as a one-cell table. A column is examined only until its first non-null
      // value, and one that stays null keeps a null sample.
      if (!typed[c] && column_meta({}, {{values[c]}}, 0).type_name != "Null") {
        sample[c] = values[c];
        typed[c] = true;
      }
      row.push_back(typed_to_cell(values[c], kTextLimit, kHeadLimit));
    }
    // With a limit of 100 and 250 rows, 100 go into the result and 150 into `rest`. Each row is
    // turned into cells before this split, so both parts have the same text and head limits.
    if (result.rows.size() < row_limit)
      result.rows.push_back(std::move(row));
    else
      rest.push(row);
  };
  ZV_ASSIGN_OR_RETURN(QueryReply reply, run_cancellable(
                                            st, request, tag, kMaxRows, timeout_secs,
                                            [&](std::uint32_t at) {
                                              return user_position(at, kTagPrefixBytes, leading,
                                                                   sql, sent_bytes);
                                            },
                                            sql, kTagPrefixBytes));
  // Only the affinity is taken over from the reply; the rest of the stored handle is left as it
  // is.
  if (st.transaction && reply.transaction) st.transaction->affinity = reply.transaction->affinity;

  for (std::size_t c = 0; c < reply.columns.size(); ++c)
    result.columns.push_back(column_meta(reply.columns[c], samples, c));
  // Reached only on success. After an error `rest` is discarded, and no rows of a broken answer
  // can be paged through.
  st.pending_rows = std::move(rest);
  if (auto summary = counters_summary(reply)) result.notices.push_back(*summary);
  for (std::string& n : reply.notices) result.notices.push_back(std::move(n));
  if (reply.capped)
    result.notices.push_back(fmt::format(
        "Only the first {} rows are kept. Add LIMIT or a more selective MATCH to see the rest.",
        kMaxRows));
  result.has_more = !st.pending_rows.empty();
  result.command = core::leading_keyword(sql, core::SqlFlavor::cypher);
  result.affected = counters_affected(reply);
  result.duration_ms = elapsed_ms(start);
  return result;
}

// Serves rows already held in memory and sends nothing to the server. With 150 rows pending and a
// limit of 100, the first call gives 100 rows and has_more, the second 50 without it, and a third
// gets the no-more-rows answer.
core::Result<core::RowPage> Neo4jSession::fetch_page(std::uint32_t row_limit) {
  std::lock_guard lock(state_->lock);
  auto& pending = state_->state.pending_rows;
  if (pending.empty()) return core::no_more_rows();
  core::RowPage page;
  while (!pending.empty() && page.rows.size() < row_limit) page.rows.push_back(*pending.pop());
  page.has_more = !pending.empty();
  return page;
}

namespace {

// No limit set becomes the largest 64-bit value, which in practice means the whole value is kept.
std::uint64_t limit_of(const std::optional<std::size_t>& limit) {
  return limit ? static_cast<std::uint64_t>(*limit) : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

// Reads the complete answer into memory, with no row cap and no automatic limit. It is not marked
// as in flight, so cancel() does not end it, but close() does by closing the client. It does not
// join the session's open transaction.
core::Result<QueryReply> Neo4jSession::whole_result(std::string_view database, std::string_view sql,
                                                    const core::Params& params) {
  ZV_ASSIGN_OR_RETURN(json::Value parameters, bind_parameters(sql, params));
  QueryRequest request;
  request.parameters = std::move(parameters);
  request.database = std::string(database);
  request.statement = statement_to_send(sql, nullptr);
  return send_query(*client_, request, kNoRowCap, false);
}

// Here a table stands for a node label and a view for a relationship type; other kinds have no
// count. The names go into the text, quoted where needed, because a label cannot be a plain query
// parameter. The arrow makes each relationship match once, where an undirected pattern would match
// it from both ends.
core::Result<core::RowCount> Neo4jSession::row_count(const core::ObjectRef& object) {
  std::string statement;
  if (object.kind == core::ObjectKind::table)
    statement = "MATCH (n:" + cypher_quote_if_needed(object.name) + ") RETURN count(n)";
  else if (object.kind == core::ObjectKind::view)
    statement = "MATCH ()-[r:" + cypher_quote_if_needed(object.name) + "]->() RETURN count(r)";
  else
    return core::RowCount::none();
  ZV_ASSIGN_OR_RETURN(QueryReply reply,
                      read_query(object.database, statement, json::Value::object()));
  if (reply.rows.empty() || reply.rows.front().empty()) return core::RowCount::none();
  const auto n = typed_integer(reply.rows.front().front());
  // An answer that is not an integer, or is negative, is reported as no count rather than as an
  // error.
  if (!n || *n < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*n), true, true};
}

// Unlike execute_statement, it keeps every row in the result, leaves nothing for fetch_page and
// types the columns from the full set of rows.
core::Result<core::QueryResult> Neo4jSession::run_query(std::string_view database,
                                                        std::string_view sql,
                                                        const core::Params& params,
                                                        const core::CellLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(QueryReply reply, whole_result(database, sql, params));
  core::QueryResult result;
  for (std::size_t c = 0; c < reply.columns.size(); ++c)
    result.columns.push_back(column_meta(reply.columns[c], reply.rows, c));
  for (const auto& values : reply.rows) {
    core::Row row;
    for (const json::Value& v : values)
      row.push_back(typed_to_cell(v, limit_of(limits.text), limit_of(limits.binary_head)));
    result.rows.push_back(std::move(row));
  }
  result.command = core::leading_keyword(sql, core::SqlFlavor::cypher);
  result.duration_ms = elapsed_ms(start);
  return result;
}

// The reply is complete before the first row reaches the sink, so columns can be typed from all
// rows. Values are passed on without length limits. An error from the sink ends the stream and is
// returned.
core::Status Neo4jSession::run_stream(std::string_view database, std::string_view sql,
                                      const core::Params& params, core::RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(QueryReply reply, whole_result(database, sql, params));
  std::vector<core::ColumnMeta> columns;
  for (std::size_t c = 0; c < reply.columns.size(); ++c)
    columns.push_back(column_meta(reply.columns[c], reply.rows, c));
  constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  // An empty result is still pushed once, so that the sink learns the columns.
  if (reply.rows.empty()) return sink.push_rows(columns, {});
  std::vector<core::Row> batch;
  for (auto& values : reply.rows) {
    core::Row row;
    for (const json::Value& v : values) row.push_back(typed_to_cell(v, kWhole, kWhole));
    batch.push_back(std::move(row));
    // The exchange leaves a fresh, empty batch to fill. With batches of B rows, 2B + 1 rows arrive
    // as B, B and 1; an exact multiple ends without an empty push.
    if (batch.size() == kStreamBatchRows) ZV_TRY(sink.push_rows(columns, std::exchange(batch, {})));
  }
  if (!batch.empty()) ZV_TRY(sink.push_rows(columns, std::move(batch)));
  return {};
}

// The batch's first statement opens its transaction (no separate BEGIN
// request), so the shared BEGIN/COMMIT loop does not fit here.
core::Result<std::vector<std::uint64_t>> Neo4jSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  // Hands the statements out in order, moving each one out of the vector. `at` is therefore the
  // index of the first statement not yet handed out.
  struct Listed : core::BatchSource {
    std::vector<core::BatchStatement>& all;
    std::size_t at = 0;
    explicit Listed(std::vector<core::BatchStatement>& a) : all(a) {}
    std::optional<core::Result<core::BatchStatement>> next() override {
      if (at == all.size()) return std::nullopt;
      return core::Result<core::BatchStatement>(std::move(all[at++]));
    }
  } listed(batch);
  auto counts = run_batch_source(database, listed);
  // If the statement at index 2 of 5 fails, `at` is already 3, so only entries 3 and 4 are looked
  // at for clean-up. Their own failures are ignored.
  if (!counts) {
    // What restores the connection still runs, each on its own, once the
    // batch is rolled back; the batch's failure is what is answered.
    for (std::size_t i = listed.at; i < batch.size(); ++i)
      if (batch[i].cleanup) (void)send_batch_statement(database, batch[i], nullptr);
  }
  return counts;
}

// Binds values by position, the first as `$p1`, the second as `$p2`. With `begin` set the
// statement opens a transaction; with neither `tx` nor `begin` it runs on its own.
core::Result<QueryReply> Neo4jSession::send_batch_statement(std::string_view database,
                                                            const core::BatchStatement& statement,
                                                            const TxHandle* tx, bool begin) {
  std::vector<json::Member> members;
  for (std::size_t i = 0; i < statement.values.size(); ++i)
    members.push_back({fmt::format("p{}", i + 1), param_from_text(statement.values[i])});
  QueryRequest request;
  request.parameters = json::Value::object(std::move(members));
  request.database = std::string(database);
  request.statement = statement.text;
  request.transaction = tx;
  request.write = true;
  return send_query(*client_, request, kNoRowCap, begin);
}

// Runs all statements in one transaction of its own, separate from the session's, and returns one
// count per statement. Any failure rolls back what ran before. The rollback's own outcome is
// ignored so that the first error is the one returned. An empty source sends nothing and gives no
// counts.
core::Result<std::vector<std::uint64_t>> Neo4jSession::run_batch_source(std::string_view database,
                                                                        core::BatchSource& source) {
  std::optional<TxHandle> tx;
  std::vector<std::uint64_t> counts;
  while (auto item = source.next()) {
    if (!*item) {
      if (tx) (void)rollback_transaction(*client_, *tx, tuning_.internal_limit);
      return std::move(*item).error();
    }
    const core::BatchStatement& statement = **item;
    // Without a handle yet, this statement is the first and opens the transaction; later ones are
    // sent with the handle it returned.
    auto reply = send_batch_statement(database, statement, tx ? &*tx : nullptr, !tx);
    core::Status ran;  // ok until something fails
    if (!reply) {
      ran = std::move(reply).error();
    } else {
      if (!tx) {
        if (!reply->transaction)
          ran = Error::internal("Neo4j opened no transaction.");
        else
          tx = reply->transaction;
      }
      if (ran) {
        const auto affected = counters_affected(*reply);
        // Counters add several kinds up, so an expected count is only held
        // to "something changed".
        if (statement.expected_rows && affected.value_or(0) == 0)
          ran = core::check_expected_rows(statement.expected_rows, 0);
        // A reply without an affected count is entered as 1, so that `counts` keeps one entry per
        // statement that succeeded.
        if (ran) counts.push_back(affected.value_or(1));
      }
    }
    if (!ran) {
      // Since each success added one count, the size is the index of the failing statement: if the
      // third fails, this reports 2.
      source.failed_at(counts.size());
      if (tx) (void)rollback_transaction(*client_, *tx, tuning_.internal_limit);
      return std::move(ran).error();
    }
  }
  // There is no handle only if the source gave no statement at all, and then there is nothing to
  // commit.
  if (tx) {
    auto committed = commit_transaction(*client_, *tx);
    if (!committed) return transaction_gone_error(std::move(committed).error());
  }
  return counts;
}

}  // namespace zv::engines::neo4j
