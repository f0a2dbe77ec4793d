/*
 * Runs one SQL Server session over three routes. Editor statements, their further pages and plans
 * go to a worker that owns the first connection, so a transaction stays on it; catalog reads,
 * monitoring and streamed queries borrow a pooled connection; batches go through a slot of their
 * own. The open step builds pool and worker from one facts query. Worker and session share a
 * cancel state, through which a statement is asked to stop and the transaction count is read.
 * Catalog reads share one helper that drops connections after stream failures.
 */
#include "engines/sqlserver/session.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "core/profile/validate.h"
#include "core/sql/analyze.h"
#include "engines/sqlserver/catalog.h"
#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/explain.h"
#include "engines/sqlserver/monitor.h"

namespace zv::engines::sqlserver {
namespace {

// Collects every batch into one result.
class CollectSink final : public core::RowSink {
 public:
  // Returns success each time, so the sink itself never stops the query that feeds it.
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // The first batch with columns fixes the header; descriptions sent with later batches are
    // ignored.
    if (result.columns.empty()) result.columns.assign(columns.begin(), columns.end());
    for (core::Row& r : rows) result.rows.push_back(std::move(r));
    return core::Status{};
  }
  core::QueryResult result;
};

// These failures can leave half a reply unread on the socket. Other kinds, such as a permission
// error, let the connection go back to the pool.
bool discards(core::ErrorKind kind) {
  return kind == core::ErrorKind::network || kind == core::ErrorKind::tls ||
         kind == core::ErrorKind::timeout;
}

// Runs `read` on one pooled connection in `database` (empty: the session's);
// a connection whose stream may be out of step is closed, not given back.
template <class F>
auto with_catalog(ConnectionPool& pool, std::string_view database, F&& read)
    -> decltype(read(std::declval<TdsConnection&>())) {
  // A failed checkout returns here with its own error, before the read has run.
  ZV_ASSIGN_OR_RETURN(ConnectionPool::Handle handle, pool.checkout(database));
  auto r = read(handle.connection());
  // Must come before the handle leaves scope, because that is when the connection would return to
  // the pool.
  if (!r && discards(r.error().kind)) handle.discard();
  // The session's close cut the read.
  if (!r && pool.closed()) return core::Error::invalid_input("The session is closed.");
  return r;
}

}  // namespace

// Connects, reads the facts row and builds the session from it. A failure at any step returns
// early, and the unique_ptr then frees the connection.
core::Result<std::shared_ptr<SqlServerSession>> SqlServerSession::open(
    const core::ConnectionRequest& request) {
  // A bad profile is refused before any network traffic.
  ZV_TRY(core::validate_conn_config(*request.profile));
  // The clock covers both the connect and the facts query, and the sum is reported in the server
  // info.
  const auto t0 = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<TdsConnection> conn, open_connection(request, std::nullopt));
  ZV_ASSIGN_OR_RETURN(std::optional<core::TextRow> facts,
                      read_first_text_row(*conn, kFactsQuery, {}));
  if (!facts) return core::Error::internal("the server returned no version");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<SqlServerSession> s(new SqlServerSession());
  s->info_ =
      server_info_from_facts(*request.profile, *facts, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  s->request_ = request;
  // Column 4 of the facts row is the process id of this very connection, which the worker takes
  // over below. A null reads as 0, the value for unknown.
  s->spid_ = core::row_i64(*facts, 4).value_or(0);
  // Column 3 names the database the server actually put the login in, and the pool takes it as its
  // default.
  s->pool_ = std::make_unique<ConnectionPool>(request, core::row_text(*facts, 3),
                                              request.profile->options.pool_size);
  // The connection moves to the worker for good. Worker and session hold the same cancel state, so
  // a flag set here is seen there.
  s->worker_ = std::make_unique<QueryWorker>(std::move(conn), request, s->cancel_);
  return s;
}

SqlServerSession::~SqlServerSession() = default;

const core::SqlDialect& SqlServerSession::dialect() const { return core::sqlserver_dialect(); }

// Without a parent the top level is listed, on a connection to the session's own database.
core::Result<std::vector<core::TreeNode>> SqlServerSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  // Kinds without children answer before any connection is taken.
  if (parent && parent->kind != core::ObjectKind::database &&
      parent->kind != core::ObjectKind::schema && parent->kind != core::ObjectKind::table &&
      parent->kind != core::ObjectKind::group)
    return std::vector<core::TreeNode>();
  return with_catalog(
      *pool_, parent ? std::string_view(parent->database) : std::string_view(),
      [&](TdsConnection& c) { return catalog_children(c, pool_->database(), parent); });
}
core::Result<std::vector<core::TreeNode>> SqlServerSession::search_objects(std::string_view text,
                                                                           std::uint32_t limit) {
  return with_catalog(*pool_, {}, [&](TdsConnection& c) {
    return catalog_search(c, pool_->database(), text, limit);
  });
}
bool SqlServerSession::cancel_running() {
  // A call that finds nothing running leaves the request flag untouched and returns false.
  const bool running = cancel_->running.load();
  if (running) cancel_->cancel_requested.store(true);
  return running;
}

std::optional<bool> SqlServerSession::transaction_open() const {
  // A negative count means unknown, zero means no transaction, and a positive one gives the
  // nesting depth: -1 gives nothing, 0 gives false, 2 gives true.
  const int known = cancel_->transaction.load();
  if (known < 0) return std::nullopt;
  return known > 0;
}

// Both results are dropped, so a cancel with nothing to stop still succeeds. Reads on pooled
// connections are not touched here; close ends those.
core::Status SqlServerSession::cancel() {
  (void)cancel_running();
  // A grid save, schema change or import stops too.
  (void)batch_slot_.stop_running();
  return core::ok();
}
core::Result<core::TableStructure> SqlServerSession::table_structure(
    const core::ObjectRef& object) {
  return with_catalog(*pool_, object.database,
                      [&](TdsConnection& c) -> core::Result<core::TableStructure> {
                        ZV_ASSIGN_OR_RETURN(StructureDetail d, read_table_structure(c, object));
                        // Callers get the plain structure; the column clauses and index facts
                        // gathered beside it are dropped.
                        return std::move(d.structure);
                      });
}
void SqlServerSession::use_declared_types(const core::TableStructure& table,
                                          std::vector<core::ColumnMeta>& columns) const {
  declared_column_types(table, columns);
}
core::Result<std::string> SqlServerSession::table_ddl(const core::ObjectRef& object) {
  using K = core::ObjectKind;
  // Kinds without a definition, and an index without its table, need no connection.
  switch (object.kind) {
    case K::table:
    case K::view:
    case K::trigger:
    case K::function:
    case K::procedure:
    case K::sequence:
      break;
    case K::index:
      // An index is found through its table, so the reference must carry one.
      if (!core::parent_table(object))
        return core::Error::invalid_input("An index needs its table.");
      break;
    default:
      return core::Error::invalid_input("This object has no definition.");
  }
  return with_catalog(*pool_, object.database,
                      [&](TdsConnection& c) { return object_definition(c, object); });
}
core::Result<core::ObjectDependencies> SqlServerSession::object_dependencies(
    const core::ObjectRef& object) {
  using K = core::ObjectKind;
  // Other kinds get an empty answer rather than an error, and no connection is taken.
  if (object.kind != K::table && object.kind != K::view && object.kind != K::materialized_view)
    return core::ObjectDependencies{};
  return with_catalog(*pool_, object.database,
                      [&](TdsConnection& c) { return read_dependencies(c, object); });
}
core::Result<core::SchemaModel> SqlServerSession::schema_model(
    std::string_view database, const std::optional<std::string>& schema) {
  // An empty argument becomes the pool's database name here, so the checkout and the reader work
  // with the same explicit name.
  const std::string name(database.empty() ? std::string_view(pool_->database()) : database);
  return with_catalog(*pool_, name,
                      [&](TdsConnection& c) { return read_schema_model(c, name, schema); });
}

// Gathers the whole result in memory. The duration also includes the wait for a pooled connection.
core::Result<core::QueryResult> SqlServerSession::run_query(std::string_view database,
                                                            std::string_view sql,
                                                            const core::Params& params,
                                                            const core::CellLimits& limits) {
  const auto t0 = std::chrono::steady_clock::now();
  CollectSink sink;
  // If the run fails midway, the rows collected so far are lost with the sink and just the error
  // is returned.
  ZV_TRY(run_pooled(*pool_, database, sql, params, sink, limits));
  sink.result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  // A member of a local is not moved implicitly; without std::move all rows would be copied.
  return std::move(sink.result);
}

core::Status SqlServerSession::run_stream(std::string_view database, std::string_view sql,
                                          const core::Params& params, core::RowSink& sink) {
  // Both limits are empty, so cells are not cut as they are for a page; rows go straight to the
  // caller's sink.
  ZV_TRY(run_pooled(*pool_, database, sql, params, sink,
                    core::CellLimits{std::nullopt, std::nullopt}));
  return core::Status{};
}

core::Result<core::RowCount> SqlServerSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ObjectFacts facts,
                      with_catalog(*pool_, object.database,
                                   [&](TdsConnection& c) { return lookup_object(c, object); }));
  // A view has no estimate: the caller counts.
  const std::optional<std::int64_t> n = facts.row_estimate;
  if (!n) return core::RowCount::none();
  // A negative estimate becomes 0 before the cast, which would otherwise wrap it to a huge number.
  return core::RowCount{*n > 0 ? static_cast<std::uint64_t>(*n) : 0, false};
}

core::Result<core::QueryPlan> SqlServerSession::explain(std::string_view statement,
                                                        const core::Params& params, bool analyze,
                                                        std::uint32_t timeout_secs) {
  // An actual plan runs the statement, and the server checks nothing here.
  if (analyze && info_.read_only && core::text_writes(core::SqlFlavor::sqlserver, statement))
    return core::Error::read_only();
  // These SET options stay on for the connection until turned off. The worker therefore gets both
  // texts and runs them around the statement on the same connection; a leftover SHOWPLAN_XML would
  // keep later statements from executing.
  const std::string_view on = analyze ? "SET STATISTICS XML ON" : "SET SHOWPLAN_XML ON";
  const std::string_view off = analyze ? "SET STATISTICS XML OFF" : "SET SHOWPLAN_XML OFF";
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> texts,
                      worker_->explain_texts(on, statement, params, off, timeout_secs));
  return plan_from_texts(texts, analyze);
}

core::Result<core::MonitorSnapshot> SqlServerSession::snapshot(std::uint32_t long_running_secs) {
  return with_catalog(*pool_, {}, [&](TdsConnection& c) {
    // The id passed on is the editor connection's, not that of the pooled connection doing the
    // reading.
    return read_snapshot(c, info_.version, spid_, long_running_secs);
  });
}
core::Result<std::vector<core::ServerSetting>> SqlServerSession::server_settings(
    std::string_view search) {
  return with_catalog(*pool_, {}, [&](TdsConnection& c) { return read_settings(c, search); });
}
core::Result<std::vector<core::LargeTable>> SqlServerSession::largest_tables(
    std::string_view database, std::uint32_t limit) {
  const std::string name(database.empty() ? std::string_view(pool_->database()) : database);
  return with_catalog(*pool_, name,
                      [&](TdsConnection& c) { return read_largest_tables(c, name, limit); });
}
core::Result<bool> SqlServerSession::kill_process(std::string_view process_id, bool terminate) {
  // Checked before a connection is taken. The terminate flag counts just in this check; the
  // statement sent below is the same either way.
  ZV_TRY(check_kill(process_id, terminate, spid_));
  // The id is digits only (checked by Monitor::kill), so it can stand in the text.
  return with_catalog(*pool_, {}, [&](TdsConnection& c) -> core::Result<bool> {
    // KILL accepts no variable for the id, so it cannot be sent as a parameter.
    ZV_TRY(read_text_rows(c, fmt::format("KILL {}", normalized_process_id(process_id)), {}));
    return true;
  });
}

core::Status SqlServerSession::close() {
  // Everything fits in one deadline, whatever the peer does: the Attention
  // goes out on the statement's own connection, and past the deadline its
  // socket is cut.
  const auto deadline = std::chrono::steady_clock::now() + core::kCloseDeadline;
  // Both states are read before anything is closed. A result waiting for its next page does not
  // count as running, yet it still occupies the connection, so the worker is told about either
  // case.
  const bool running = cancel_running();
  const bool open_result = cancel_->result_open.load();
  (void)batch_slot_.stop_running();
  // A monitor poll, a catalog read or an export under way ends at once.
  pool_->close();
  // The editor's connection holds the user's transaction: it ends here, not
  // when the last command holding the session lets go.
  worker_->close(deadline, running || open_result);
  batch_slot_.close();
  return core::Status{};
}

// Runs on the editor's connection. A second round trip on a pooled connection follows when the
// column types came back collapsed.
core::Result<core::QueryResult> SqlServerSession::execute_statement(std::string_view sql,
                                                                    const core::Params& params,
                                                                    std::uint32_t row_limit,
                                                                    std::uint32_t timeout_secs) {
  ZV_ASSIGN_OR_RETURN(core::QueryResult result,
                      worker_->execute(sql, params, row_limit, timeout_secs));
  if (describes_collapsed_types(sql, result.columns)) use_described_types(sql, params, result);
  return result;
}

bool SqlServerSession::describes_collapsed_types(std::string_view sql,
                                                 const std::vector<core::ColumnMeta>& columns) {
  // Only these arrive as some other type of their kind.
  static constexpr std::string_view kCollapsed[] = {"char",  "varchar", "nchar",  "nvarchar",
                                                    "text",  "ntext",   "binary", "varbinary",
                                                    "image", "xml"};
  // One such column is enough; a result of, say, int and date columns skips the parsing below.
  const bool collapsed = std::any_of(columns.begin(), columns.end(), [](const auto& c) {
    return std::find(std::begin(kCollapsed), std::end(kCollapsed), c.type_name) !=
           std::end(kCollapsed);
  });
  if (!collapsed) return false;
  const auto statements = core::split_statements(sql, core::SqlFlavor::sqlserver);
  // A script such as "SELECT 1; SELECT 2" has two statements and no single description, so it
  // keeps the result's own types.
  if (statements.size() != 1 || statements[0].writes) return false;
  const std::string word = core::leading_keyword(sql, core::SqlFlavor::sqlserver);
  // A statement that starts with another word, such as EXEC, is not described.
  return word == "SELECT" || word == "WITH";
}

// Asks the server to derive the result's types without running the statement again.
void SqlServerSession::use_described_types(std::string_view sql, const core::Params& params,
                                           core::QueryResult& result) {
  // The statement's own parameters are declared as the editor binds them.
  std::string declarations;
  // Two parameters give "@P1 nvarchar(max), @P2 nvarchar(max)".
  for (std::size_t i = 0; i < params.size(); ++i)
    declarations += fmt::format("{}@P{} nvarchar(max)", i ? ", " : "", i + 1);
  // The statement travels as the first argument of the call. The @P1 in the call is this argument,
  // separate from a @P1 inside the statement's own text.
  std::vector<std::string> args{std::string(sql)};
  std::string call = "EXEC sp_describe_first_result_set @tsql = @P1";
  if (!params.empty()) {
    call += ", @params = @P2";
    args.push_back(declarations);
  }
  auto described =
      with_catalog(*pool_, {}, [&](TdsConnection& c) { return read_text_rows(c, call, args); });
  // Without a description the result's own types stay.
  if (described) described_column_types(*described, result.columns);
}
core::Result<core::RowPage> SqlServerSession::fetch_page(std::uint32_t row_limit) {
  return worker_->fetch_more(row_limit);
}
core::Result<std::vector<std::uint64_t>> SqlServerSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  // Lives outside the callback, which advances it by reference on each pull.
  std::size_t next = 0;
  return run_batch_on(batch_slot_, request_, database,
                      [&]() -> std::optional<core::Result<core::BatchStatement>> {
                        // An empty optional ends the batch; an empty vector ends it on the first
                        // pull.
                        if (next == batch.size()) return std::nullopt;
                        return std::move(batch[next++]);
                      });
}

core::Result<std::vector<std::uint64_t>> SqlServerSession::run_batch_source(
    std::string_view database, core::BatchSource& source) {
  // Filled with the position of the statement that failed, when there is one.
  std::optional<std::size_t> failed;
  auto counts = run_batch_on(
      batch_slot_, request_, database, [&] { return source.next(); }, core::kEditLockTimeout,
      &failed);
  // A failure without a position is returned but not pinned on a statement of the source.
  if (!counts && failed) source.failed_at(*failed);
  return counts;
}

}  // namespace zv::engines::sqlserver
