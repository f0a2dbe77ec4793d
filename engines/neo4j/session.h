#pragma once

// The Neo4j session: the HTTP client of one connection, the state behind its
// lock (current database, pending rows, the open explicit transaction) and
// the keep-alive that holds that transaction open while the user is idle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/packed_rows.h"
#include "core/session_overrides.h"
#include "engines/neo4j/client.h"
#include "engines/neo4j/statements.h"

namespace zv::engines::neo4j {

inline constexpr std::chrono::milliseconds kKeepAlivePeriod{30'000};
/// The program's own requests (keep-alive, rollback on close) give up after this.
inline constexpr std::chrono::milliseconds kInternalLimit{10'000};
inline constexpr std::size_t kMaxRows = 100'000;
inline constexpr std::size_t kStreamBatchRows = 1000;
inline constexpr std::string_view kProbe = "CALL dbms.components() YIELD versions, edition";

/// Clients for the reads beside the user's statement (catalog, monitor,
/// documents). Each carries one request at a time, so at most kReaders of
/// those are in flight, and none waits behind the editor's statement.
inline constexpr std::size_t kReaders = 8;

class ReaderPool {
 public:
  explicit ReaderPool(std::vector<std::shared_ptr<const QueryApiClient>> clients);

  /// A client lent for one request; given back when the lease ends.
  class Lease {
   public:
    Lease(ReaderPool& pool, std::shared_ptr<const QueryApiClient> client)
        : pool_(&pool), client_(std::move(client)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), client_(std::move(other.client_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    const QueryApiClient& operator*() const { return *client_; }

   private:
    ReaderPool* pool_;
    std::shared_ptr<const QueryApiClient> client_;
  };
  /// Waits until a client is free. A lease must not be held while waiting
  /// for another.
  Lease acquire();
  /// Ends every request of the readers, lent or free, and refuses later ones.
  void close_all();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<const QueryApiClient>> free_;  // guarded by mu_
  const std::vector<std::shared_ptr<const QueryApiClient>> all_;
};

/// Calls `work(i)` for every i below `n` on at most kReaders threads and
/// returns once all calls have returned.
template <class F>
void for_each_parallel(std::size_t n, F&& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(n, kReaders); ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

struct SessionTuning {
  std::chrono::milliseconds keep_alive_period = kKeepAlivePeriod;
  std::chrono::milliseconds internal_limit = kInternalLimit;
  /// Test code only: extra roots and address mappings.
  const common::HttpTestSeam* seam = nullptr;
};

/// One index or constraint, as SHOW INDEXES or SHOW CONSTRAINTS list it.
struct SchemaEntry {
  std::string name, entry_type, entity_type;
  std::vector<std::string> labels_or_types, properties;
  std::optional<std::string> state, owning_constraint;
  std::string create_statement;
  bool is_constraint = false;
};

struct SessionState {
  std::string database;
  /// Packed, so a large answer kept for later pages stays near its own size.
  core::PackedRows pending_rows;
  std::optional<TxHandle> transaction;
  /// A statement of the open transaction failed and the transaction is gone;
  /// Cypher is refused until ROLLBACK, so nothing auto-commits unnoticed.
  bool failed = false;
};

/// The state and its lock, shared strongly by the session and weakly by the
/// keep-alive.
struct StateBox {
  // Timed: a close waits for it no longer than its deadline.
  std::timed_mutex lock;
  SessionState state;  // guarded by lock
};

/// Drops the rows kept for later pages, giving a large result's memory back.
/// Called with the state's lock held.
void drop_pending_rows(SessionState& st);

/// The database a profile opens: its name trimmed, "neo4j" when empty.
std::string resolve_database(std::string_view configured);
/// "Neo4j {version} ({edition})" without an empty "()".
std::string display_version(const QueryReply& probe, const core::json::Value& discovery);

class Neo4jSession final : public core::Session, public core::Monitor, public core::DocumentStore {
 public:
  static core::Result<std::shared_ptr<Neo4jSession>> open(const core::ConnectionRequest& request,
                                                          SessionTuning tuning = {});
  ~Neo4jSession() override;

  const core::ServerInfo& info() const override { return info_; }
  ZV_SESSION_OVERRIDES;
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  // The graph document browser (store.cpp): reads in auto-commit mode
  // outside the user's transaction; single-document writes are refused.
  core::DocumentStore* documents() override { return this; }
  const core::DocumentProfile& profile() const override;
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<std::optional<core::RowCount>> count(const core::ObjectRef& object,
                                                    std::string_view filter) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Result<std::string> insert(const core::ObjectRef& object,
                                   std::string_view document) override;
  core::Status replace(const core::ObjectRef& object, std::string_view key,
                       std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  /// Converts every row first (a bad cell sends nothing), then sends batches
  /// of 500 rows, each committed on its own.
  core::Result<std::uint64_t> insert_many(
      const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
      std::span<const std::vector<std::optional<std::string>>> rows) override;

  /// The open explicit transaction, if any (for tests and the statement code).
  std::optional<TxHandle> transaction() const;
  /// Whether the server holds the explicit transaction (its id from the
  /// server's answer to BEGIN, kept until COMMIT, ROLLBACK or a failure), or
  /// the server failed a statement of it and ended it: then ROLLBACK alone
  /// is taken. A statement refused before it was sent leaves it as it was.
  std::optional<bool> transaction_open() const override;
  /// Where one is open: whether the server failed a statement of it.
  std::optional<bool> transaction_aborted() const override;
  const QueryApiClient& client() const { return *client_; }

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  bool in_open_transaction() const override;
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  core::Result<core::QueryResult> run_control(const ControlStatement& control, SessionState& st,
                                              std::chrono::steady_clock::time_point start);

  Neo4jSession(core::ServerInfo info, std::shared_ptr<const QueryApiClient> client,
               std::vector<std::shared_ptr<const QueryApiClient>> readers, std::string database,
               SessionTuning tuning);

  /// One request on a reader of the pool, in auto-commit mode.
  core::Result<QueryReply> pooled(const QueryRequest& request);
  /// A read (READ access, auto-commit, no row cap) on a reader of the pool.
  core::Result<QueryReply> read_query(std::string_view database, std::string_view statement,
                                      core::json::Value parameters);

  /// One read in auto-commit mode, outside the user's transaction.
  core::Result<QueryReply> whole_result(std::string_view database, std::string_view sql,
                                        const core::Params& params);
  using PositionMap = std::function<std::optional<std::uint32_t>(std::uint32_t)>;
  /// Sends the user's tagged statement as the one in flight: cancel and the
  /// time-out find it on the server by `tag` and terminate it. A failure
  /// inside the open transaction leaves the failed mark; `position` maps the
  /// server's positions back to the user's text.
  core::Result<QueryReply> run_cancellable(SessionState& st, const QueryRequest& request,
                                           const std::string& tag, std::size_t row_cap,
                                           std::uint32_t timeout_secs, const PositionMap& position,
                                           std::string_view user_text = {},
                                           std::size_t prefix_bytes = 0);
  /// One statement of a batch, its values as $p1, $p2 ...; `begin` opens
  /// the batch's transaction, `tx` runs inside it, neither auto-commits.
  core::Result<QueryReply> send_batch_statement(std::string_view database,
                                                const core::BatchStatement& statement,
                                                const TxHandle* tx, bool begin = false);
  /// Finds the tagged statement on the server and terminates it; true when
  /// the server confirmed. With `until` (a close's), through `via`, once,
  /// each request ending by then; `reached`, when given, is set false when
  /// the server could not be reached (refused, or silent past `until`).
  bool stop_on_server(const std::string& tag, const std::string& database,
                      const QueryApiClient* via = nullptr,
                      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
                      bool* reached = nullptr);

  core::ServerInfo info_;
  std::shared_ptr<const QueryApiClient> client_;
  /// "running lock": whether a user's statement is in flight, and whether
  /// cancel was asked for it. Never held across a request.
  std::mutex running_lock_;
  bool in_flight_ = false;     // guarded by running_lock_
  bool cancel_asked_ = false;  // guarded by running_lock_
  /// The tag and database of the user's statement in flight, for the close.
  std::optional<std::pair<std::string, std::string>> in_flight_tag_;  // guarded by running_lock_
  /// The close has begun: the close, not the statement, stops it on the server.
  bool closing_ = false;  // guarded by running_lock_
  /// Carries the close's own requests, on a connection of its own.
  std::shared_ptr<const QueryApiClient> closer_;
  std::shared_ptr<StateBox> state_;
  SessionTuning tuning_;
  std::unique_ptr<ReaderPool> readers_;
  /// One catalog read: auto-commit, read access, no parameters.
  core::Result<std::vector<std::vector<core::json::Value>>> catalog_rows(
      std::string_view database, std::string_view statement);
  /// The labels (or the relationship types) of a database, by name.
  core::Result<std::vector<std::string>> catalog_names(std::string_view database, bool labels);
  /// Each property seen in a sample of `sample` nodes (or relationships)
  /// with the type seen most often, by name.
  core::Result<std::vector<std::pair<std::string, std::string>>> sample_property_types(
      const core::ObjectRef& object, std::uint32_t sample);
  /// The indexes, then the constraints, of a database.
  core::Result<std::vector<SchemaEntry>> schema_entries(std::string_view database);
  /// The database the monitor addresses: the current one, or the one of the
  /// connect while a statement holds the state.
  std::string monitor_database() const;
  /// Process number -> transaction id, from the latest snapshot.
  std::mutex monitored_lock_;
  std::map<std::int64_t, std::string> monitored_;  // guarded by monitored_lock_
};

}  // namespace zv::engines::neo4j
