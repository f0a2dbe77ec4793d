#include "engines/duckdb/session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/text_util.h"
#include "core/document.h"
#include "core/profile/conn_config.h"
#include "core/sql/analyze.h"
#include "core/sql/lexer.h"
#include "engines/duckdb/catalog.h"
#include "engines/duckdb/errors.h"
#include "engines/duckdb/explain.h"
#include "engines/duckdb/open.h"
#include "engines/duckdb/query_thread_internal.h"
#include "engines/duckdb/session_internal.h"
#include "engines/duckdb/statement_internal.h"
#include "engines/duckdb/text_rows.h"
#include "engines/duckdb/values.h"

namespace zv::engines::duckdb {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Result<Connection> connect_to(duckdb_database db) {
  duckdb_connection c = nullptr;
  if (duckdb_connect(db, &c) == DuckDBError) {
    return map_duckdb_error("IO Error: DuckDB could not open a further connection");
  }
  return Connection(c);
}

core::Result<std::string> first_text(duckdb_connection c, std::string_view sql) {
  ZV_ASSIGN_OR_RETURN(auto row, query_first_text_row(c, sql));
  if (!row || row->empty() || !(*row)[0]) return std::string();
  return *(*row)[0];
}

// A read-only profile may still SET options that write files (query logs,
// profiling output), even over its own database file. Once the program's own
// settings are made the instance's configuration is locked, so the engine
// refuses every later SET of an option; variables and the search path stay
// free. The instance may be shared with another read-only session that
// locked it already.
core::Status lock_configuration(duckdb_connection c) {
  const auto locked = [&] {
    return first_text(c, "SELECT current_setting('lock_configuration')::VARCHAR");
  };
  if (auto now = locked(); now && *now == "true") return core::ok();
  (void)query_first_text_row(c, "SET lock_configuration = true");
  ZV_ASSIGN_OR_RETURN(std::string now, locked());
  if (now == "true") return core::ok();
  return core::Error::make(core::ErrorKind::server,
                           "DuckDB could not lock its configuration for a read-only profile.");
}

// Chunks from the reader of a result to its receiver: at most kChunkSlots
// wait; the reader waits for room, and stops once the receiver is gone.
struct ChunkChannel {
  struct Chunk {
    std::vector<core::Row> rows;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Chunk> waiting;
  bool producer_done = false;
  bool consumer_gone = false;

  /// False when the receiver is gone. `last` is queued even then.
  bool send(std::vector<core::Row> rows, bool last) {
    std::unique_lock lk(mu);
    if (!last) changed.wait(lk, [&] { return consumer_gone || waiting.size() < kChunkSlots; });
    if (consumer_gone) return false;
    waiting.push_back({std::move(rows)});
    changed.notify_all();
    return true;
  }
  void close_producer() {
    std::lock_guard lk(mu);
    producer_done = true;
    changed.notify_all();
  }
  void close_consumer() {
    std::lock_guard lk(mu);
    consumer_gone = true;
    waiting.clear();
    changed.notify_all();
  }
  /// The next chunk; none once the reader is done and nothing waits.
  std::optional<Chunk> receive() {
    std::unique_lock lk(mu);
    changed.wait(lk, [&] { return producer_done || !waiting.empty(); });
    if (waiting.empty()) return std::nullopt;
    Chunk c = std::move(waiting.front());
    waiting.pop_front();
    changed.notify_all();
    return c;
  }
};

class CollectingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    if (result.columns.empty()) result.columns.assign(columns.begin(), columns.end());
    if (result.rows.empty()) {
      result.rows = std::move(rows);
    } else {
      result.rows.insert(result.rows.end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
    }
    return core::ok();
  }
  core::QueryResult result;
};

class BatchOnConnection final : public core::BatchConnection {
 public:
  explicit BatchOnConnection(duckdb_connection c) : c_(c) {}
  bool in_transaction() const override { return false; }  // only batches use it
  core::Result<std::uint64_t> run(const core::BatchStatement& s) override {
    ZV_ASSIGN_OR_RETURN(Prepared p, prepare(c_, s.text));
    ZV_TRY(bind_params(p.get(), s.values));
    QueryResult result;
    ZV_TRY(run_whole(p.get(), result));
    if (!is_change(result)) return 0;
    ZV_ASSIGN_OR_RETURN(auto n, change_count(result));
    return n.value_or(0);
  }
  core::Status control(std::string_view sql) override {
    QueryResult result;
    if (duckdb_query(c_, std::string(sql).c_str(), result.out()) == DuckDBError) {
      const char* e = duckdb_result_error(result.get());
      return map_duckdb_error(e != nullptr ? e : "TransactionContext Error: the batch failed");
    }
    return core::ok();
  }

 private:
  duckdb_connection c_;
};

// What the text's ATTACH and DETACH statements mean for the record of open
// files: whether there are any, and the files the ATTACHes name (a quoted
// path; other forms are left to the check after the statement).
struct AttachPlan {
  bool any = false;
  std::vector<std::string> files;
};

AttachPlan attach_plan(std::string_view sql) {
  AttachPlan plan;
  const std::vector<core::Token> tokens = core::tokenize_sql(sql, core::SqlFlavor::duckdb);
  bool at_start = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const core::Token& t = tokens[i];
    if (!core::is_significant(t)) continue;
    if (t.kind == core::TokenKind::Semicolon) {
      at_start = true;
      continue;
    }
    if (!at_start) continue;
    at_start = false;
    const std::string word = core::ascii_lower(core::token_text(sql, t));
    if (t.kind != core::TokenKind::Word || (word != "attach" && word != "detach")) continue;
    plan.any = true;
    if (word != "attach") continue;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      if (!core::is_significant(tokens[j])) continue;
      const std::string next = core::ascii_lower(core::token_text(sql, tokens[j]));
      if (tokens[j].kind == core::TokenKind::Word &&
          (next == "database" || next == "if" || next == "not" || next == "exists" ||
           next == "or" || next == "replace")) {
        continue;
      }
      if (tokens[j].kind == core::TokenKind::StringLiteral) {
        const std::string_view quoted = core::token_text(sql, tokens[j]);
        if (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'') {
          plan.files.push_back(core::replace_all(quoted.substr(1, quoted.size() - 2), "''", "'"));
        }
      }
      break;
    }
  }
  return plan;
}

}  // namespace

// --- Opening ----------------------------------------------------------------

core::Result<std::shared_ptr<DuckDbSession>> DuckDbSession::open(const core::ConnConfig& profile,
                                                                 const std::string& private_dir) {
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(OpenDatabase db, open_duckdb(profile, private_dir));
  ZV_ASSIGN_OR_RETURN(std::string version, first_text(db.connection.get(), "SELECT version()"));
  ZV_ASSIGN_OR_RETURN(std::string name,
                      first_text(db.connection.get(), "SELECT current_database()"));
  if (profile.read_only) ZV_TRY(lock_configuration(db.connection.get()));
  ZV_ASSIGN_OR_RETURN(Connection shared, connect_to(db.database.get()));
  ZV_ASSIGN_OR_RETURN(Connection batch, connect_to(db.database.get()));

  std::shared_ptr<DuckDbSession> s(new DuckDbSession());
  s->info_.engine = profile.engine;
  s->info_.version = fmt::format("DuckDB {}", version);
  s->info_.tls = std::nullopt;
  s->info_.user = "";
  s->info_.database = std::move(name);
  s->info_.read_only = profile.read_only;
  s->info_.latency_ms = elapsed_ms(start);
  s->read_only_ = profile.read_only;
  s->shared_ = std::make_shared<LockedConnection>(std::move(shared));
  s->batch_ = std::make_shared<LockedConnection>(std::move(batch));
  ZV_ASSIGN_OR_RETURN(s->worker_, QueryThread::start(std::move(db.connection)));
  s->database_ = std::move(db.database);
  s->claim_ = std::move(db.claim);
  return s;
}

DuckDbSession::~DuckDbSession() {
  if (worker_) worker_->shutdown();
}

const core::SqlDialect& DuckDbSession::dialect() const { return core::duckdb_dialect(); }

std::shared_ptr<RunningStatement> DuckDbSession::running() const { return worker_->running(); }

// --- The editor's statements ------------------------------------------------

core::Result<core::QueryResult> DuckDbSession::execute_statement(std::string_view sql,
                                                                 const core::Params& params,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs) {
  const AttachPlan plan = attach_plan(sql);
  for (const std::string& file : plan.files) ZV_TRY(check_attach(claim_.key(), file));
  auto result = worker_->execute(std::string(sql), params, row_limit, timeout_secs);
  if (plan.any) ZV_TRY(settle_attached());
  return result;
}

core::Status DuckDbSession::settle_attached() {
  return with_connection(*shared_, [&](duckdb_connection c) -> core::Status {
    ZV_ASSIGN_OR_RETURN(
        const std::vector<core::TextRow> rows,
        query_text_rows(c,
                        "SELECT database_name, path FROM duckdb_databases() WHERE NOT internal "
                        "AND type = 'duckdb' AND path IS NOT NULL"));
    std::vector<std::string> files;
    for (const core::TextRow& r : rows) files.push_back(core::row_text(r, 1));
    const std::vector<std::string> conflicts = record_attached(claim_.key(), files);
    if (conflicts.empty()) return core::ok();
    // An ATTACH whose file the check before could not read: undone before
    // anything is written through it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (std::find(conflicts.begin(), conflicts.end(), files[i]) == conflicts.end()) continue;
      const std::string detach =
          "DETACH " + core::duckdb_dialect().quote_identifier(core::row_text(rows[i], 0));
      ZV_TRY(query_text_rows(c, detach));
    }
    return core::Error::invalid_input(fmt::format(
        "{} is open in another connection. Close it there to attach it here.", conflicts.front()));
  });
}

core::Result<core::RowPage> DuckDbSession::fetch_page(std::uint32_t row_limit) {
  return worker_->fetch_more(row_limit);
}

core::Result<core::PageText> DuckDbSession::fetch_page_json(std::uint32_t row_limit) {
  return worker_->fetch_more_json(row_limit);
}

std::optional<bool> DuckDbSession::transaction_open() const {
  switch (worker_->tx_after_failure()) {
    case QueryThread::TxAfterFailure::unknown: return std::nullopt;
    case QueryThread::TxAfterFailure::none: return false;
    case QueryThread::TxAfterFailure::open:
    case QueryThread::TxAfterFailure::aborted: return true;
  }
  return std::nullopt;
}

std::optional<bool> DuckDbSession::transaction_aborted() const {
  switch (worker_->tx_after_failure()) {
    case QueryThread::TxAfterFailure::open: return false;
    case QueryThread::TxAfterFailure::aborted: return true;
    default: return std::nullopt;
  }
}

bool DuckDbSession::cancel_running() { return worker_->cancel(); }

core::Status DuckDbSession::cancel() {
  (void)cancel_running();
  return core::ok();
}

core::Status DuckDbSession::close() {
  (void)cancel_running();
  return core::ok();
}

// --- Whole and streamed results ----------------------------------------------

// The reader runs on a thread of its own under the connection's lock and
// hands chunks of at least kChunkRows rows to the receiver on the calling
// thread. Its error comes first, then the receiver's.
core::Status DuckDbSession::run_rows(LockedConnection& conn, std::string_view sql,
                                     const core::Params& params, const core::CellLimits& limits,
                                     core::RowSink& sink, std::uint64_t* delivered) {
  if (read_only_ && core::text_writes(core::SqlFlavor::duckdb, sql))
    return core::Error::read_only();
  ChunkChannel channel;
  std::vector<core::ColumnMeta> columns;  // written before the first send
  core::Status produced = core::ok();
  const std::string text(sql);
  auto produce = [&] {
    produced = with_connection(conn, [&](duckdb_connection c) -> core::Status {
      ZV_ASSIGN_OR_RETURN(Prepared p, prepare(c, text));
      ZV_TRY(bind_params(p.get(), params));
      QueryResult result;
      ZV_TRY(run_streaming(p.get(), result));
      const std::vector<ValueType> types = result_types(result.get());
      {
        std::lock_guard lk(channel.mu);
        columns = result_columns(result.get(), types);
      }
      std::vector<core::Row> buffer;
      buffer.reserve(kChunkRows);
      for (;;) {
        ZV_ASSIGN_OR_RETURN(DataChunk chunk, next_chunk(result));
        if (!chunk) break;
        chunk_to_cells(chunk.get(), types, limits, buffer);
        if (buffer.size() < kChunkRows) continue;
        if (!channel.send(std::move(buffer), false)) return core::ok();
        buffer = {};
        buffer.reserve(kChunkRows);
      }
      (void)channel.send(std::move(buffer), true);
      return core::ok();
    });
    channel.close_producer();
  };
  std::thread producer;
  try {
    producer = std::thread(produce);
  } catch (const std::exception& e) {
    return core::Error::internal(fmt::format("database task failed: {}", e.what()));
  }

  // Whatever ends the receiving, the reader is stopped and joined first.
  struct Joiner {
    ChunkChannel& channel;
    std::thread& producer;
    ~Joiner() {
      channel.close_consumer();
      producer.join();
    }
  };
  core::Status received = core::ok();
  std::uint64_t total = 0;
  {
    Joiner joiner{channel, producer};
    while (auto chunk = channel.receive()) {
      total += chunk->rows.size();
      std::vector<core::ColumnMeta> cols;
      {
        std::lock_guard lk(channel.mu);
        cols = columns;
      }
      received = sink.push_rows(cols, std::move(chunk->rows));
      if (!received) break;
    }
  }
  ZV_TRY(produced);
  ZV_TRY(received);
  if (delivered != nullptr) *delivered = total;
  return core::ok();
}

core::Result<core::QueryResult> DuckDbSession::run_query(std::string_view, std::string_view sql,
                                                         const core::Params& params,
                                                         const core::CellLimits& limits) {
  const auto start = Clock::now();
  CollectingSink sink;
  ZV_TRY(run_rows(*shared_, sql, params, limits, sink, nullptr));
  sink.result.command = core::command_word(sql, core::SqlFlavor::duckdb);
  sink.result.duration_ms = elapsed_ms(start);
  return std::move(sink.result);
}

core::Status DuckDbSession::run_stream(std::string_view, std::string_view sql,
                                       const core::Params& params, core::RowSink& sink) {
  if (read_only_ && core::text_writes(core::SqlFlavor::duckdb, sql))
    return core::Error::read_only();
  // A connection of its own, so that a long export never holds the one the
  // catalog waits for.
  ZV_ASSIGN_OR_RETURN(Connection own, with_connection(*shared_, [&](duckdb_connection) {
                        return connect_to(database_.get());
                      }));
  LockedConnection conn(std::move(own));
  const core::CellLimits whole{std::nullopt, std::nullopt};
  return run_rows(conn, sql, params, whole, sink, nullptr);
}

// --- Batches ------------------------------------------------------------------

core::Result<std::vector<std::uint64_t>> DuckDbSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  return with_connection(*batch_, [&](duckdb_connection c) {
    BatchOnConnection conn(c);
    core::BatchWords words;
    words.begin = "BEGIN TRANSACTION";
    return core::run_batch_in_transaction(conn, std::move(batch), words);
  });
}

core::Result<std::vector<std::uint64_t>> DuckDbSession::run_batch_source(std::string_view,
                                                                         core::BatchSource& source) {
  return with_connection(*batch_, [&](duckdb_connection c) {
    BatchOnConnection conn(c);
    core::BatchWords words;
    words.begin = "BEGIN TRANSACTION";
    return core::run_batch_in_transaction(conn, source, words);
  });
}

// --- Catalog ------------------------------------------------------------------

core::Result<std::vector<core::TreeNode>> DuckDbSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  return with_connection(
      *shared_, [&](duckdb_connection c) { return catalog_children(c, parent, info_.database); });
}

core::Result<std::vector<core::TreeNode>> DuckDbSession::search_objects(std::string_view query,
                                                                        std::uint32_t limit) {
  return with_connection(*shared_,
                         [&](duckdb_connection c) { return catalog_search(c, query, limit); });
}

core::Result<core::TableStructure> DuckDbSession::table_structure(const core::ObjectRef& object) {
  return with_connection(*shared_,
                         [&](duckdb_connection c) { return catalog_structure(c, object); });
}

core::Result<std::string> DuckDbSession::table_ddl(const core::ObjectRef& object) {
  return with_connection(*shared_,
                         [&](duckdb_connection c) { return catalog_definition(c, object); });
}

core::Result<core::ObjectDependencies> DuckDbSession::object_dependencies(
    const core::ObjectRef& object) {
  return with_connection(*shared_,
                         [&](duckdb_connection c) { return catalog_dependencies(c, object); });
}

core::Result<core::SchemaModel> DuckDbSession::schema_model(
    std::string_view database, const std::optional<std::string>& schema) {
  const std::string name = database.empty() ? info_.database : std::string(database);
  return with_connection(
      *shared_, [&](duckdb_connection c) { return catalog_schema_model(c, name, schema); });
}

// DuckDB keeps a row count per table; it is answered as an estimate, as the
// catalog calls it. A view has none, and the caller counts.
core::Result<core::RowCount> DuckDbSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(auto estimate, with_connection(*shared_, [&](duckdb_connection c) {
                        return catalog_row_estimate(c, object);
                      }));
  if (!estimate) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(std::max<std::int64_t>(0, *estimate)), false};
}

// --- Explain ------------------------------------------------------------------

core::Result<core::QueryPlan> DuckDbSession::explain(std::string_view statement,
                                                     const core::Params& params, bool analyze,
                                                     std::uint32_t timeout_secs) {
  if (analyze && read_only_ && core::text_writes(core::SqlFlavor::duckdb, statement)) {
    return core::Error::read_only();
  }
  // Whole cells: a plan cut at the page limit could not be read.
  const core::CellLimits whole{std::nullopt, std::nullopt};
  ZV_ASSIGN_OR_RETURN(core::QueryResult result,
                      worker_->execute(explain_sql(statement, analyze), params, kExplainRows,
                                       core::clamp_timeout(timeout_secs), whole));
  std::string output;
  bool first = true;
  for (const core::Row& row : result.rows) {
    if (row.empty()) continue;
    std::optional<std::string> text = row.back().to_text();
    if (!text) continue;
    if (!first) output.push_back('\n');
    output += *text;
    first = false;
  }
  return read_duckdb_plan(output, analyze);
}

}  // namespace zv::engines::duckdb
