#include "engines/snowflake/session.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/lost_transaction.h"
#include "core/redact.h"
#include "core/sql/analyze.h"
#include "core/sql/lexer.h"
#include "core/sql/tx_effect.h"
#include "core/uuid.h"
#include "engines/snowflake/catalog.h"
#include "engines/snowflake/explain.h"
#include "engines/snowflake/values.h"

namespace zv::engines::snowflake {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = core::json;

constexpr std::string_view kProbe = "SELECT CURRENT_VERSION(), CURRENT_USER(), CURRENT_DATABASE()";

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint32_t clamp_rows(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, kMaxPageRows); }

std::optional<std::string> cell_text(const std::vector<core::Row>& rows, std::size_t i) {
  if (rows.empty() || i >= rows.front().size()) return std::nullopt;
  return rows.front()[i].to_text();
}

// The server's word on the session's transaction: its id, or NULL.
constexpr std::string_view kCurrentTransaction = "SELECT CURRENT_TRANSACTION()";

bool is_dml(std::string_view word) {
  for (std::string_view dml : {"INSERT", "UPDATE", "DELETE", "MERGE"})
    if (word == dml) return true;
  return false;
}

// Whether a statement may have begun or ended the transaction: all but a read
// that went through, a DML that went through inside the transaction (which
// goes on), and one with no transaction open once the server has shown that
// such a DML commits itself (autocommit on). A failed statement is asked about
// as well, since a session set to TRANSACTION_ABORT_ON_ERROR ends its
// transaction on any error.
bool may_touch_transaction(std::string_view word, bool succeeded, bool in_transaction,
                           bool autocommit_known_on) {
  if (!succeeded) return true;
  for (std::string_view read :
       {"SELECT", "WITH", "SHOW", "DESC", "DESCRIBE", "EXPLAIN", "LIST", "LS"})
    if (word == read) return false;
  return !(is_dml(word) && (in_transaction || autocommit_known_on));
}

// Whether the statement names the session's AUTOCOMMIT (an ALTER SESSION
// SET or UNSET of it): after one, a DML may open a transaction.
bool names_autocommit(std::string_view sql) {
  for (const core::Token& t : core::tokenize_sql(sql, core::SqlFlavor::snowflake)) {
    if (t.kind != core::TokenKind::Word || t.end - t.start != 10) continue;
    std::string w(sql.substr(t.start, t.end - t.start));
    for (char& c : w) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (w == "AUTOCOMMIT") return true;
  }
  return false;
}

core::Error timed_out(std::uint32_t secs) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement ran longer than {} s and was stopped.", secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

// The open transaction was rolled back with the Snowflake session that
// expired under it; the app shows it gone.
core::Error lost_transaction() {
  core::Error e;
  e.kind = core::ErrorKind::server;
  e.message = std::string(kSessionExpiredRolledBack);
  e.action = std::string(core::kLostTransactionAction);
  return e;
}

// No chunk is downloaded with the session's token, so any client of the
// account serves. Downloads may run ahead on threads of their own and outlive
// a move of the cursor: they hold copies of what they send, and the cursor's
// `ahead` ends them before the client goes.
ChunkDownload downloader(SnowflakeClient& client, ResultCursor& cursor) {
  cursor.ahead.client = &client;
  return [&client, headers = cursor.chunk_headers, qrmk = cursor.qrmk, token = cursor.ahead.token](
             const Chunk& chunk) { return download_chunk(client, chunk, headers, qrmk, token); };
}

ChunkParse parser(const ResultCursor& cursor) {
  return [&cursor](std::string_view body) { return parse_chunk(cursor, body); };
}

// Every row of a statement the engine runs for itself, uncut.
core::Result<std::vector<core::Row>> all_rows(SnowflakeClient& client, std::string_view sql,
                                              const core::Params& params,
                                              const QueryControl& control) {
  ZV_ASSIGN_OR_RETURN(QueryData data,
                      snowflake_query(client, sql, params, core::random_uuid(), control));
  ZV_ASSIGN_OR_RETURN(ResultCursor cursor,
                      build_result_cursor(std::move(data), std::nullopt, std::nullopt));
  cursor.whole_result = true;
  std::vector<core::Row> rows;
  while (true) {
    ZV_ASSIGN_OR_RETURN(ResultPage page,
                        next_page(cursor, downloader(client, cursor), parser(cursor), 10'000));
    for (auto& r : page.rows) rows.push_back(std::move(r));
    if (!page.has_more) return rows;
  }
}

// The batch client's statements: each one's change count, and the words
// of the transaction around them.
template <class Running>
class BatchOnClient final : public core::BatchConnection {
 public:
  // Each statement gets the time limit anew: `timeout_secs` (0: the work
  // limit), a wait for a table another transaction locked included, since
  // the server's LOCK_TIMEOUT alone would hold a save for 12 hours. A
  // cancel of `running` or `closing` stops any of them.
  BatchOnClient(SnowflakeClient& client, core::RunningStatement<Running>& running,
                std::shared_ptr<const std::atomic<bool>> closing, std::uint32_t timeout_secs)
      : client_(client),
        running_(running),
        closing_(std::move(closing)),
        timeout_secs_(timeout_secs) {}
  bool in_transaction() const override { return false; }
  core::Result<std::uint64_t> run(const core::BatchStatement& statement) override {
    ZV_ASSIGN_OR_RETURN(QueryData data, query(statement.text, statement.values, true));
    return snowflake_affected_rows(data).value_or(0);
  }
  core::Status control(std::string_view sql) override {
    // A cancel repeated while the batch ends never stops its ROLLBACK.
    ZV_TRY(query(sql, {}, sql != "BEGIN TRANSACTION", sql != "ROLLBACK"));
    return {};
  }

 private:
  core::Result<QueryData> query(std::string_view sql, const core::Params& values,
                                bool transaction_open, bool cancellable = true) {
    const std::string request_id = core::random_uuid();
    std::optional<typename core::RunningStatement<Running>::Scope> scope;
    if (cancellable) scope.emplace(running_, Running{request_id, std::string(sql), &client_});
    QueryControl control = QueryControl::within(
        timeout_secs_ > 0 ? std::chrono::milliseconds(std::chrono::seconds(timeout_secs_))
                          : std::chrono::milliseconds(kWorkTimeLimit));
    if (scope) control.cancel = scope->token();
    control.stop = [closing = closing_] { return closing->load(); };
    control.transaction_open = transaction_open;
    auto answer = snowflake_query(client_, sql, values, request_id, control);
    if (answer) return answer;
    if (scope && scope->cancelled()) return core::Error::cancelled("The statement was cancelled.");
    // The client has sent the abort already when it gave up at the deadline.
    if (timeout_secs_ > 0 && answer.error().kind == core::ErrorKind::timeout &&
        Clock::now() >= *control.deadline) {
      core::Error e = core::Error::timeout(fmt::format(
          "The save waited longer than {} s and was stopped; nothing was saved.", timeout_secs_));
      e.action =
          "Try again once the other session's transaction is done, or raise the statement "
          "timeout in Settings.";
      return e;
    }
    return answer;
  }
  SnowflakeClient& client_;
  core::RunningStatement<Running>& running_;
  std::shared_ptr<const std::atomic<bool>> closing_;
  std::uint32_t timeout_secs_ = 0;
};

constexpr core::BatchWords kBatchWords{.begin = "BEGIN TRANSACTION",
                                       .commit = "COMMIT",
                                       .rollback = "ROLLBACK",
                                       .savepoint = {},
                                       .rollback_to = {},
                                       .release = {}};

}  // namespace

std::string snowflake_version_text(const std::optional<std::string>& value) {
  std::string_view v = value ? std::string_view(*value) : std::string_view();
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return "Snowflake " + std::string(v);
}

std::optional<std::uint64_t> snowflake_affected_rows(const QueryData& data) {
  if (!data.statement_type_id || *data.statement_type_id < 0x3000 ||
      *data.statement_type_id > 0x3FFF)
    return std::nullopt;
  if (!data.rowset && data.rowset_base64) {
    // The counts of an Arrow answer: its first row's cells, read the same way.
    auto bytes = arrow::decode_base64(*data.rowset_base64);
    auto rows = bytes ? arrow_rows(*bytes, data.rowtype, std::nullopt, std::nullopt)
                      : core::Result<std::vector<core::Row>>(std::vector<core::Row>{});
    if (!rows || rows->empty()) return std::nullopt;
    std::vector<json::Value> first;
    for (const core::Cell& cell : rows->front())
      first.push_back(cell.to_text() ? json::Value::string(*cell.to_text()) : json::Value());
    QueryData counts;
    counts.statement_type_id = data.statement_type_id;
    counts.rowset = std::vector<std::vector<json::Value>>{std::move(first)};
    return snowflake_affected_rows(counts);
  }
  if (!data.rowset || data.rowset->empty()) return std::nullopt;
  // A MERGE row holds three counts; their sum stops at the largest count.
  std::uint64_t total = 0;
  const auto add = [&total](std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + n;
  };
  for (const json::Value& cell : data.rowset->front()) {
    if (cell.is_string()) {
      std::string_view s = cell.as_string();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) add(n);
    } else if (cell.type() == json::Type::uint64) {
      add(cell.as_uint64());
    } else if (cell.type() == json::Type::int64 && cell.as_int64() >= 0) {
      add(static_cast<std::uint64_t>(cell.as_int64()));
    }
  }
  return total;
}

core::Result<std::shared_ptr<SnowflakeSession>> SnowflakeSession::open(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam) {
  const auto start = Clock::now();
  auto s = std::shared_ptr<SnowflakeSession>(new SnowflakeSession());
  s->request_ = request;
  s->seam_ = seam;
  ZV_ASSIGN_OR_RETURN(s->client_, SnowflakeClient::create(request, seam));
  ZV_ASSIGN_OR_RETURN(json::Value login, snowflake_login(*s->client_));
  ZV_ASSIGN_OR_RETURN(std::vector<core::Row> rows,
                      all_rows(*s->client_, kProbe, {}, QueryControl::within(kCatalogTimeLimit)));

  const core::ConnConfig& profile = *request.profile;
  core::ServerInfo& info = s->info_;
  info.engine = profile.engine;
  info.version = snowflake_version_text(cell_text(rows, 0));
  info.user = cell_text(rows, 1).value_or("");
  if (auto db = cell_text(rows, 2)) {
    info.database = *db;
  } else if (const json::Value* si = login.is_object() ? login.find("sessionInfo") : nullptr;
             si && si->is_object()) {
    const json::Value* name = si->find("databaseName");
    if (name && name->is_string()) info.database = std::string(name->as_string());
  }
  if (profile.ssl_mode != core::SslMode::disable)
    info.tls = core::TlsInfo{std::nullopt,
                             profile.ssl_mode == core::SslMode::verify_ca ||
                                 profile.ssl_mode == core::SslMode::verify_full,
                             profile.ssl_mode};
  info.read_only = profile.read_only;
  info.latency_ms = ms_since(start);
  return s;
}

const core::SqlDialect& SnowflakeSession::dialect() const { return core::snowflake_dialect(); }

core::Result<core::QueryResult> SnowflakeSession::execute_statement(std::string_view sql,
                                                                    const core::Params& params,
                                                                    std::uint32_t row_limit,
                                                                    std::uint32_t timeout_secs) {
  return run_editor(sql, params, row_limit, timeout_secs, kEditorTextLimit);
}

core::Result<core::QueryResult> SnowflakeSession::run_editor(
    std::string_view sql, const core::Params& params, std::uint32_t row_limit,
    std::uint32_t timeout_secs, std::optional<std::size_t> text_limit) {
  const std::uint32_t limit = clamp_rows(row_limit);
  const std::uint32_t secs = std::min(timeout_secs, kMaxTimeoutSecs);
  const auto start = Clock::now();
  std::lock_guard slot(slot_mu_);
  result_slot_.reset();

  const bool in_transaction = tx_open_.load();
  if (in_transaction && client_->sign_ins() != tx_sign_in_.load()) {
    // Another request signed in again after the session expired: the
    // transaction went with the old session, and this statement would run
    // outside it.
    tx_open_ = false;
    return lost_transaction();
  }
  const std::string request_id = core::random_uuid();
  std::optional<core::RunningStatement<Running>::Scope> running(
      std::in_place, running_, Running{request_id, std::string(sql)});
  QueryControl control;
  control.transaction_open = in_transaction;
  control.cancel = running->token();
  if (secs > 0) control.deadline = start + std::chrono::seconds(secs);
  auto answer = snowflake_query(*client_, sql, params, request_id, control);
  const bool cancelled = running->cancelled();
  running.reset();
  const core::TxEffect effect = core::transaction_effect(sql, core::SqlFlavor::snowflake);
  // A COMMIT or ROLLBACK ends the transaction as far as the editor can use
  // it, whether or not its answer came back.
  if (effect == core::TxEffect::End) tx_open_ = false;
  if (answer && effect == core::TxEffect::Begin && !in_transaction) {
    tx_sign_in_ = client_->sign_ins();
    tx_open_ = true;
  }
  // The statements' words are only the first guess: a block's COMMIT, a
  // BEGIN inside the transaction or a DDL's commit is the server's to say.
  // The session's AUTOCOMMIT comes from the account, the user or an ALTER
  // SESSION: it is learnt from the server at the first DML outside a
  // transaction, and again after a statement that names it.
  const std::string word = core::command_word(sql, core::SqlFlavor::snowflake);
  // A procedure or a block may set it too (ALTER SESSION inside it).
  if (names_autocommit(sql) || word == "CALL" || word == "EXECUTE" || word == "DECLARE" ||
      word == "BEGIN")
    autocommit_known_on_ = false;
  if (may_touch_transaction(word, answer.has_value(), in_transaction,
                            autocommit_known_on_.load())) {
    if (follow_server_transaction() && answer && !in_transaction && is_dml(word))
      autocommit_known_on_ = !tx_open_.load();
  }
  if (cancelled) {
    core::Error e;
    e.kind = core::ErrorKind::cancelled;
    e.message = "The statement was cancelled.";
    return e;
  }
  if (!answer) {
    // The client has sent the abort already when it gave up at the deadline.
    if (answer.error().kind == core::ErrorKind::timeout && control.deadline &&
        Clock::now() >= *control.deadline)
      return timed_out(secs);
    if (in_transaction && client_->sign_ins() != tx_sign_in_.load()) {
      tx_open_ = false;
      core::Error e = std::move(answer).error();
      e.message = std::string(kSessionExpiredRolledBack);
      e.action = std::string(core::kLostTransactionAction);
      return e;
    }
    return std::move(answer).error();
  }

  core::QueryResult result;
  result.command = core::command_word(sql, core::SqlFlavor::snowflake);
  if (auto affected = snowflake_affected_rows(*answer)) {
    result.affected = affected;
    result.duration_ms = ms_since(start);
    return result;
  }
  ZV_ASSIGN_OR_RETURN(ResultCursor cursor,
                      build_result_cursor(std::move(*answer), text_limit, kEditorBinaryHead));
  result.columns = row_type_columns(cursor.columns);
  ZV_ASSIGN_OR_RETURN(ResultPage page,
                      next_page(cursor, downloader(*client_, cursor), parser(cursor), limit));
  result.rows = std::move(page.rows);
  result.has_more = page.has_more;
  if (page.has_more) result_slot_ = std::move(cursor);
  result.duration_ms = ms_since(start);
  return result;
}

bool SnowflakeSession::follow_server_transaction() {
  QueryControl control = side_control();
  // An expired session is not signed in again for the question: the answer
  // would be the new session's, which holds nothing.
  control.transaction_open = true;
  auto rows = all_rows(*client_, kCurrentTransaction, {}, control);
  if (!rows) return false;
  const bool open = cell_text(*rows, 0).has_value();
  if (open && !tx_open_.load()) tx_sign_in_ = client_->sign_ins();
  tx_open_ = open;
  return true;
}

core::Result<core::RowPage> SnowflakeSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard slot(slot_mu_);
  if (!result_slot_) return core::no_more_rows();
  ResultCursor cursor = std::move(*result_slot_);
  result_slot_.reset();
  ZV_ASSIGN_OR_RETURN(ResultPage page, next_page(cursor, downloader(*client_, cursor),
                                                 parser(cursor), clamp_rows(row_limit)));
  if (page.has_more) result_slot_ = std::move(cursor);
  return core::RowPage{std::move(page.rows), page.has_more, ms_since(start)};
}

bool SnowflakeSession::cancel_running() {
  // Raised and woken while that statement cannot end; a newer statement
  // carries a token of its own.
  const std::optional<Running> found =
      running_.cancel([this](const Running&, const auto& token) { client_->interrupt(token); });
  if (!found) return false;
  if (on_cancel_found) on_cancel_found();
  // Also when the statement had not been sent yet; its failure changes nothing.
  (void)snowflake_abort_request(*client_, found->sql, found->request_id);
  return true;
}

core::Status SnowflakeSession::cancel() {
  (void)cancel_running();
  // A grid save's statement runs on the batch client.
  const std::optional<Running> saving = batch_running_.cancel(
      [](const Running& r, const auto& token) { r.client->interrupt(token); });
  if (saving) (void)snowflake_abort_request(*saving->client, saving->sql, saving->request_id);
  return {};
}

QueryControl SnowflakeSession::side_control() const {
  QueryControl control = QueryControl::within(kWorkTimeLimit);
  control.cancel = closing_;
  return control;
}

core::Result<core::QueryResult> SnowflakeSession::run_query(std::string_view, std::string_view sql,
                                                            const core::Params& params,
                                                            const core::CellLimits& limits) {
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(QueryData data,
                      snowflake_query(*client_, sql, params, core::random_uuid(), side_control()));
  core::QueryResult result;
  result.command = core::command_word(sql, core::SqlFlavor::snowflake);
  if (auto affected = snowflake_affected_rows(data)) {
    result.affected = affected;
    result.duration_ms = ms_since(start);
    return result;
  }
  ZV_ASSIGN_OR_RETURN(ResultCursor cursor,
                      build_result_cursor(std::move(data), limits.text, limits.binary_head));
  cursor.whole_result = true;
  result.columns = row_type_columns(cursor.columns);
  while (true) {
    ZV_ASSIGN_OR_RETURN(ResultPage page, next_page(cursor, downloader(*client_, cursor),
                                                   parser(cursor), kMaxPageRows));
    for (auto& r : page.rows) result.rows.push_back(std::move(r));
    if (!page.has_more) break;
  }
  result.duration_ms = ms_since(start);
  return result;
}

core::Status SnowflakeSession::run_stream(std::string_view, std::string_view sql,
                                          const core::Params& params, core::RowSink& sink) {
  // A reader that gives up while the statement still runs stops it there.
  QueryControl control = side_control();
  control.stop = [&sink] { return sink.cancelled(); };
  ZV_ASSIGN_OR_RETURN(QueryData data,
                      snowflake_query(*client_, sql, params, core::random_uuid(), control));
  ZV_ASSIGN_OR_RETURN(ResultCursor cursor,
                      build_result_cursor(std::move(data), std::nullopt, std::nullopt));
  cursor.whole_result = true;
  const std::vector<core::ColumnMeta> columns = row_type_columns(cursor.columns);
  while (true) {
    if (sink.cancelled() || closing_->load())
      return core::Error::cancelled("The statement was cancelled.");
    ZV_ASSIGN_OR_RETURN(ResultPage page, next_page(cursor, downloader(*client_, cursor),
                                                   parser(cursor), kStreamPageRows));
    ZV_TRY(sink.push_batch(columns, std::move(page.rows)));
    if (!page.has_more) return {};
  }
}

core::Result<std::shared_ptr<SnowflakeClient>> SnowflakeSession::batch_client() {
  {
    std::lock_guard lock(batch_ptr_mu_);
    if (batch_client_) return batch_client_;
  }
  // A closing session signs in no more.
  if (closing_->load()) return core::Error::cancelled("The statement was cancelled.");
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<SnowflakeClient> c, SnowflakeClient::create(request_, seam_));
  ZV_TRY(snowflake_login(*c));
  {
    std::lock_guard lock(batch_ptr_mu_);
    if (!closing_->load()) {
      batch_client_ = c;
      return c;
    }
  }
  // The close began during the sign-in and did not see this session.
  (void)snowflake_logout(*c, Clock::now() + core::kCloseDeadline);
  return core::Error::cancelled("The statement was cancelled.");
}

core::Result<std::vector<std::uint64_t>> SnowflakeSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  std::lock_guard lock(batch_mu_);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<SnowflakeClient> c, batch_client());
  BatchOnClient<Running> conn(*c, batch_running_, closing_, 0);
  return core::run_batch_in_transaction(conn, std::move(batch), kBatchWords);
}

core::Result<std::vector<std::uint64_t>> SnowflakeSession::run_batch_source(
    std::string_view, core::BatchSource& source) {
  std::lock_guard lock(batch_mu_);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<SnowflakeClient> c, batch_client());
  BatchOnClient<Running> conn(*c, batch_running_, closing_, source.timeout_secs());
  return core::run_batch_in_transaction(conn, source, kBatchWords);
}

core::Result<core::QueryPlan> SnowflakeSession::explain(std::string_view statement,
                                                        const core::Params& params, bool analyze,
                                                        std::uint32_t timeout_secs) {
  if (analyze) {
    core::Error e;
    e.kind = core::ErrorKind::unsupported;
    e.message =
        "Snowflake shows measured plans in the Query Profile of Snowsight, not through EXPLAIN.";
    return e;
  }
  // The plan cell is read whole: a plan cut at the editor's text limit is no JSON.
  ZV_ASSIGN_OR_RETURN(core::QueryResult answer,
                      run_editor(explain_statement(statement), params, kExplainRows,
                                 std::min(timeout_secs, kMaxTimeoutSecs), std::nullopt));
  std::string text;
  bool first = true;
  for (const core::Row& row : answer.rows) {
    if (row.empty()) continue;
    auto cell = row.front().to_text();
    if (!cell) continue;
    if (!first) text += '\n';
    text += *cell;
    first = false;
  }
  return plan_from_text(text);
}

Catalog SnowflakeSession::catalog() const {
  return Catalog(
      [client = client_, closing = std::shared_ptr<const std::atomic<bool>>(closing_)](
          std::string_view sql, const std::vector<std::string>& binds) {
        return catalog_query(*client, sql, binds, closing);
      },
      info_.database);
}

core::Result<std::vector<core::TreeNode>> SnowflakeSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  return catalog().list_children(parent);
}

core::Result<std::vector<core::TreeNode>> SnowflakeSession::search_objects(std::string_view query,
                                                                           std::uint32_t limit) {
  return catalog().search(query, limit);
}

core::Result<core::TableStructure> SnowflakeSession::table_structure(
    const core::ObjectRef& object) {
  return catalog().table_structure(object);
}

core::Result<std::string> SnowflakeSession::table_ddl(const core::ObjectRef& object) {
  return catalog().table_ddl(object);
}

core::Result<core::ObjectDependencies> SnowflakeSession::object_dependencies(
    const core::ObjectRef& object) {
  return catalog().dependencies(object);
}

core::Result<core::SchemaModel> SnowflakeSession::schema_model(
    std::string_view database, const std::optional<std::string>& schema) {
  return catalog().schema_model(database, schema);
}

core::Result<core::RowCount> SnowflakeSession::row_count(const core::ObjectRef& object) {
  return catalog().row_count(object);
}

core::Status SnowflakeSession::close() {
  // The requests end this long before the deadline, so that the threads
  // they held unwind within it.
  constexpr std::chrono::milliseconds kUnwind{500};
  const auto until = Clock::now() + core::kCloseDeadline - kUnwind;
  // Stops the catalog reads, queries, streams and batches still running.
  std::shared_ptr<SnowflakeClient> batch;
  {
    std::lock_guard lock(batch_ptr_mu_);
    closing_->store(true);
    batch = std::move(batch_client_);
    batch_client_.reset();
  }
  client_->begin_close();
  if (batch) batch->begin_close();
  // The running statements' waits end now; each is stopped at Snowflake by
  // one abort, on a connection of its own. A peer that does not take it (a
  // refusal, a silence) is spoken to no more.
  std::vector<Running> stopping;
  const bool editor_stopped = [&] {
    auto r = running_.cancel([this](const Running&, const auto& t) { client_->interrupt(t); });
    if (r) stopping.push_back(std::move(*r));
    return r.has_value();
  }();
  const bool batch_stopped = [&] {
    auto r = batch_running_.cancel([](const Running& r, const auto& t) { r.client->interrupt(t); });
    if (r) stopping.push_back(std::move(*r));
    return r.has_value();
  }();
  const auto unreachable = [](const core::Status& s) {
    return !s &&
           (s.error().kind == core::ErrorKind::network ||
            s.error().kind == core::ErrorKind::timeout || s.error().kind == core::ErrorKind::tls);
  };
  bool reachable = true;
  for (const Running& r : stopping) {
    SnowflakeClient& on = r.client ? *r.client : *client_;
    if (unreachable(snowflake_close_abort(on, r.sql, r.request_id, until))) {
      reachable = false;
      break;
    }
  }
  // The sign-out follows on the abort's connection where one was sent, else
  // on the session's own.
  if (reachable) reachable = !unreachable(snowflake_logout(*client_, until, editor_stopped));
  if (batch && reachable) (void)snowflake_logout(*batch, until, batch_stopped);
  if (!reachable) {
    client_->set_token(std::nullopt);
    if (batch) batch->set_token(std::nullopt);
  }
  // Whatever still waits on the peer ends now: a page's chunk, a poll, an
  // export's read, a catalog read.
  client_->end_transfers();
  if (batch) batch->end_transfers();
  return {};
}

}  // namespace zv::engines::snowflake
