#pragma once

// The engine interface: an Adapter per engine kind opens Sessions, and every
// command reaches an engine only through a Session's operations. The shared
// rules (row and time limits, the read-only guard, option checks) live in the
// non-virtual entry points of the base classes, so no engine can skip them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/endpoint.h"
#include "core/engine.h"
#include "core/explain.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"
#include "core/ssl_mode.h"

namespace zv::core {

class SqlDialect;    // the session's SQL rules (core/sql)
struct StatementFacts;  // what was read of a statement (core/sql/analyze.h)
struct ConnConfig;   // the saved connection profile (core/profile)
class DocumentStore; // core/document.h
class KeyStore;      // the key browser of the Redis family
class Monitor;
class UserAdmin;
class FileOps;
struct AccountModel;       // core/accounts.h
struct AccountList;        // core/accounts.h
struct AccountPrivileges;  // core/accounts.h

// ---------------------------------------------------------------------------
// Limits every engine applies.

inline constexpr std::uint32_t kMaxRowLimit = 100'000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86'400;

/// clamp(limit, 1, 100000): 0 asks for one row.
std::uint32_t clamp_row_limit(std::uint32_t limit);
/// min(seconds, 86400); 0 stays 0, which sets no limit.
std::uint32_t clamp_timeout(std::uint32_t seconds);

// ---------------------------------------------------------------------------
// The connection request (built by the connector before connect, test and
// list_databases).

struct ConnectionRequest {
  /// The saved profile; the adapters validate it first.
  std::shared_ptr<const ConnConfig> profile;
  /// The password that goes with the profile. Never logged or shown.
  std::string password;
  /// A sign-in token that the connector obtained from a cloud command-line tool.
  std::optional<std::string> token;
  /// The loopback listener of the open SSH tunnel, when the profile has hops.
  std::optional<SocketAddress> tunnel;
  /// A fresh sign-in token on each call, for engines that renew tokens during
  /// a session (BigQuery's Google Cloud CLI sign-in); empty otherwise.
  std::function<Result<std::string>()> token_source = {};
};

// ---------------------------------------------------------------------------
// Catalog references.

enum class ObjectKind : std::uint8_t {
  database, schema, table, view, materialized_view, index, sequence, trigger, function,
  procedure, key, type, group,
};
std::string_view object_kind_name(ObjectKind kind);
std::span<const std::string_view> object_kind_names();

struct ObjectRef {
  ObjectKind kind = ObjectKind::table;
  std::string database;
  std::optional<std::string> schema;
  std::string name;
  /// The table an index or trigger belongs to.
  std::optional<std::string> parent;

  bool operator==(const ObjectRef&) const = default;
};

/// `kind`, `database`, `schema` (null when absent), `name`, then `parent` only when present.
void write_object_ref(json::Writer& w, const ObjectRef& r);
/// An object only; `kind`, `database`, `name` required; unknown keys ignored.
json::Read<void> read_json(const json::Value& v, ObjectRef& out);
/// The table of an index or a trigger that names its parent; nullopt for
/// every other reference.
std::optional<ObjectRef> parent_table(const ObjectRef& ref);

struct TreeNode {
  ObjectRef object;
  bool expandable = false;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
  bool current = false;

  bool operator==(const TreeNode&) const = default;
};
void write_tree_node(json::Writer& w, const TreeNode& n);

// ---------------------------------------------------------------------------
// Table structure and catalog answers.

struct ColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;  // JSON key `default`
  bool primary_key = false;
  bool generated = false;
  bool identity = false;
  bool editable = true;
  bool numeric = false;
  std::optional<std::string> comment;
  /// The values an enumerated type allows, in their order (PostgreSQL's enums);
  /// empty for every other type. Written only when there are some.
  std::vector<std::string> labels;
  /// The grid reads this column through the dialect's display expression. Never written.
  bool display = false;

  /// The column an import adds for a source column the table lacks.
  static ColumnInfo named(std::string name);
  bool operator==(const ColumnInfo&) const = default;
};

enum class ConstraintKind : std::uint8_t { primary_key, foreign_key, unique, check, exclusion };
std::span<const std::string_view> constraint_kind_names();

struct ConstraintInfo {
  ConstraintKind kind = ConstraintKind::primary_key;
  std::string name;
  std::string definition;
  bool operator==(const ConstraintInfo&) const = default;
};

struct IndexInfo {
  std::string name;
  std::string definition;
  bool unique = false;
  bool primary = false;
  std::vector<std::string> columns;
  std::optional<std::uint64_t> size_bytes;
  /// Every key is a plain ascending column, with no predicate and the
  /// engine's default method, so `columns` alone rebuilds the index. Engines
  /// that cannot tell leave it set. Never written.
  bool plain = true;
  /// Unique over every row by `columns` alone: no predicate and no
  /// expression part (which `columns` leaves out). Never written.
  bool whole_key = true;
  bool operator==(const IndexInfo&) const = default;
};

struct ForeignKey {
  std::string name;
  ObjectRef source;
  std::vector<std::string> columns;
  ObjectRef target;
  std::vector<std::string> target_columns;
  std::optional<std::string> on_update;
  std::optional<std::string> on_delete;
  bool operator==(const ForeignKey&) const = default;
};

struct TableSize {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> table_bytes;
  std::optional<std::uint64_t> index_bytes;
  bool operator==(const TableSize&) const = default;
};

struct TableStructure {
  ObjectRef object;
  std::vector<ColumnInfo> columns;
  std::vector<ConstraintInfo> constraints;
  std::vector<IndexInfo> indexes;
  /// The primary key, else a unique key; empty when there is none.
  std::vector<std::string> row_identity;
  /// The columns that stand for a row when `row_identity` is empty.
  std::vector<std::string> full_row_key;
  std::optional<std::string> comment;
  std::optional<std::int64_t> row_estimate;
  std::vector<ForeignKey> foreign_keys;
  std::optional<TableSize> size;
  /// False where the table's storage keeps each statement's change at once
  /// (MyISAM): a failed batch then leaves the statements before it applied.
  /// Not written to JSON.
  bool transactional = true;
  /// CQL: how many leading `row_identity` columns form the partition key; the
  /// rest are clustering columns. Not written to JSON.
  std::size_t partition_key_columns = 0;
};

struct Dependency {
  ObjectRef object;
  std::string relation;
};

struct ObjectDependencies {
  std::vector<Dependency> uses;
  std::vector<Dependency> used_by;
};

struct SchemaColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary_key = false;
};

struct SchemaTable {
  ObjectRef object;
  std::vector<SchemaColumn> columns;
};

struct SchemaModel {
  std::vector<SchemaTable> tables;
  std::vector<ForeignKey> foreign_keys;
  /// The engine stopped before listing every table.
  bool truncated = false;
};

/// A row count: counted, estimated, or none, when the engine knows no count
/// for the object (a view, a table without statistics). None is a state of
/// its own, never a false 0: the caller counts, or shows that there is none.
struct RowCount {
  std::uint64_t count = 0;
  /// False when the count is the engine's estimate.
  bool exact = true;
  /// False for none; `count` and `exact` then say nothing.
  bool known = true;
  static constexpr RowCount none() { return RowCount{0, false, false}; }
  bool operator==(const RowCount&) const = default;
};

enum class KeyRoleKind : std::uint8_t { partition, clustering };

/// One key column of a table whose keys have roles (Cassandra, ScyllaDB).
struct KeyRole {
  std::string column;
  KeyRoleKind role = KeyRoleKind::partition;
  bool descending = false;
  bool operator==(const KeyRole&) const = default;
};
void write_key_role(json::Writer& w, const KeyRole& k);

/// One setting of the session that the user may change.
struct SessionOption {
  std::string name;
  std::string label;
  std::string value;
  std::vector<std::string> choices;
  bool operator==(const SessionOption&) const = default;
};
void write_session_option(json::Writer& w, const SessionOption& o);

struct TlsInfo {
  std::optional<std::string> version;
  bool verified = false;
  SslMode mode = SslMode::disable;
  bool operator==(const TlsInfo&) const = default;
};

struct ServerInfo {
  EngineKind engine = EngineKind::postgres;
  std::string version;
  std::uint64_t latency_ms = 0;
  std::optional<TlsInfo> tls;
  std::string user;
  std::string database;
  bool read_only = false;
  bool operator==(const ServerInfo&) const = default;
};
void write_server_info(json::Writer& w, const ServerInfo& s);

// ---------------------------------------------------------------------------
// Statements.

/// Bound values in placeholder order; nullopt binds NULL.
using Params = std::vector<std::optional<std::string>>;

/// How `query` builds cells; the commands pass the page limits.
struct CellLimits {
  std::optional<std::size_t> text = PAGE_TEXT_LIMIT;
  std::optional<std::size_t> binary_head = PAGE_BINARY_HEAD;
};

/// One statement of a batch.
struct BatchStatement {
  /// The number of rows the statement must affect, or none.
  std::optional<std::uint64_t> expected_rows;
  std::string text;
  Params values;
  /// Restores the connection's state after earlier statements of the batch
  /// (a setting they switched): it also runs after a failure, once the batch
  /// is rolled back, and its own outcome is then not reported.
  bool cleanup = false;
  /// A count of the rows the statement will change, for engines whose writes
  /// report none (ClickHouse's mutations): it runs first, and a count other
  /// than `expected_rows` refuses the statement before it is sent.
  struct RowCount {
    std::string text;
    Params values;
  };
  std::optional<RowCount> count_first = std::nullopt;
};

/// Whether `text` holds a statement that writes when split and classified in
/// `flavor`: the test behind every read-only guard. Unknown statements write.
bool text_writes(SqlFlavor flavor, std::string_view text);

/// The receiver of streamed rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// Forwards to `push_batch`.
  Status push_rows(std::span<const ColumnMeta> columns, std::vector<Row> rows) {
    return push_batch(columns, std::move(rows));
  }
  /// One batch; every batch of a stream carries the same columns. An error
  /// stops the stream and becomes its result.
  virtual Status push_batch(std::span<const ColumnMeta> columns, std::vector<Row> rows) = 0;
  /// True once the reader has given up. Engines that wait between polls ask
  /// it, so that a statement still running on the server is stopped there.
  virtual bool cancelled() const { return false; }
  /// The engine handed over `count` more values whose stored bytes were not
  /// UTF-8, with U+FFFD in their place. The default ignores it.
  virtual void replaced_values(std::uint64_t count) { (void)count; }
};

/// What `run_batch_in_transaction` needs of a connection.
class BatchConnection {
 public:
  virtual ~BatchConnection() = default;
  /// True while the user has a transaction open on this connection.
  virtual bool in_transaction() const = 0;
  /// Runs one statement with its values and returns the affected row count.
  virtual Result<std::uint64_t> run(const BatchStatement& statement) = 0;
  /// Runs a transaction-control statement (BEGIN, COMMIT, SAVEPOINT ...).
  virtual Status control(std::string_view sql) = 0;
};

/// The engine's words for the batch's transaction; standard SQL by default.
struct BatchWords {
  std::string_view begin = "BEGIN";
  std::string_view commit = "COMMIT";
  std::string_view rollback = "ROLLBACK";
  std::string_view savepoint = "SAVEPOINT zv_batch";
  std::string_view rollback_to = "ROLLBACK TO SAVEPOINT zv_batch";
  /// Empty for engines without a release statement.
  std::string_view release = "RELEASE SAVEPOINT zv_batch";
};

/// The statements of a batch drawn one at a time, so a long batch (an import)
/// is never held whole: nullopt ends the batch; an error item ends it and
/// rolls it back, and is what the batch answers.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::optional<Result<BatchStatement>> next() = 0;
  /// Told, by a runner that draws statements as it runs them, the 0-based
  /// index of the drawn statement whose run or row count failed the batch, so
  /// that the caller can name what it was; the default ignores it.
  virtual void failed_at(std::size_t index) { (void)index; }
  /// The statement time-out each statement of the batch runs under, in
  /// seconds; 0 leaves the engine's own bound. The default answers 0.
  virtual std::uint32_t timeout_secs() const { return 0; }
};

/// Runs the statements in order, all or nothing. Without an open transaction
/// they run in one of their own, committed at the end. Inside the user's open
/// transaction they run under a savepoint instead, so that a failure undoes
/// only the batch and neither path ends the user's transaction. Each expected
/// row count is checked with `check_expected_rows`. Returns the affected counts
/// in statement order, or the first failure after rolling back; the `cleanup`
/// statements that had not run yet then still run, outside the batch's
/// transaction, and the first failure is what is answered.
/// `report`, when given, is told the index of the statement that failed.
Result<std::vector<std::uint64_t>> run_batch_in_transaction(BatchConnection& conn,
                                                            std::vector<BatchStatement> batch,
                                                            const BatchWords& words = {},
                                                            BatchSource* report = nullptr);
/// The same over statements drawn from `source`. After a failure nothing more
/// is drawn (so no later `cleanup` statement runs).
Result<std::vector<std::uint64_t>> run_batch_in_transaction(BatchConnection& conn, BatchSource& source,
                                                            const BatchWords& words = {});

// ---------------------------------------------------------------------------
// Optional parts (their defaults are in adapter.cpp).

struct ServerSetting {
  std::string name;
  std::string value;
  std::optional<std::string> unit;
  std::optional<std::string> category;
  std::optional<std::string> description;
};

/// One of the largest tables of a database.
struct LargeTable {
  ObjectRef object;
  std::int64_t total_bytes = 0;
  std::int64_t table_bytes = 0;
  std::int64_t index_bytes = 0;
  /// The server's estimate; none for a table never analysed.
  std::optional<std::int64_t> rows;
};

/// One server session or process.
struct MonitorProcess {
  /// The id `Monitor::kill` takes, in decimal.
  std::int64_t pid = 0;
  std::optional<std::string> user;
  std::optional<std::string> database;
  /// Where the client connects from.
  std::optional<std::string> client;
  /// The name the client gave itself, where the engine reports one.
  std::optional<std::string> application;
  /// The program's own open session this process is a connection of; filled
  /// by the monitor command from the sessions' `own_processes`, never by an engine.
  std::optional<std::string> session_id;
  std::optional<std::string> state;
  /// How long the current statement or state has lasted.
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> query;
  /// What the process waits for.
  std::optional<std::string> wait;
  /// The processes blocking this one, one entry per blocking lock.
  std::vector<std::int64_t> blocked_by;
  /// A statement is running.
  bool active = false;
};

struct LockInfo {
  std::int64_t pid = 0;
  std::string lock_type;
  std::string mode;
  bool granted = false;
  std::optional<std::string> object;
};

struct ConnectionUsage {
  std::int64_t used = 0;
  std::int64_t max = 0;
};

struct Replication {
  std::string role;
  /// Written as null unless present and finite.
  std::optional<double> lag_secs;
  std::int64_t replicas = 0;
  std::optional<std::string> state;
};

struct MonitorSnapshot {
  std::string version;
  std::optional<ConnectionUsage> connections;
  std::optional<std::int64_t> active_queries;
  std::optional<std::int64_t> long_running;
  std::optional<std::int64_t> blocked;
  std::optional<Replication> replication;
  std::vector<MonitorProcess> processes;
  std::vector<LockInfo> locks;
  /// What the snapshot lacks: a part that failed, or a limit on what it saw.
  std::vector<std::string> unavailable;
};

/// One connection of the program's own session, as the server knows it.
struct OwnProcess {
  std::int64_t pid = 0;
  /// "Zorvantis", "Zorvantis (catalog)", ...: what the monitor shows as its application.
  std::string application;
};

/// Server activity.
class Monitor {
 public:
  virtual ~Monitor() = default;
  /// `long_running_secs` arrives bounded to 1..86400.
  virtual Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) = 0;
  /// `search` is trimmed and at most 100 characters; empty lists every setting.
  virtual Result<std::vector<ServerSetting>> server_settings(std::string_view search) = 0;
  virtual Result<std::vector<LargeTable>> largest_tables(std::string_view database,
                                                         std::uint32_t limit) = 0;
  /// Cancels the process's statement, or with `terminate` ends its session;
  /// true when the server carried it out. The id comes from the user: it is
  /// checked with `valid_process_id` before the engine sees it ("Enter the
  /// process id as a number." otherwise), and an engine binds it or uses it
  /// only in the form checked.
  Result<bool> kill(std::string_view process_id, bool terminate);

 protected:
  /// The default accepts 1 to 20 ASCII digits; engines whose ids look
  /// otherwise (Redis "ip:port", MongoDB op ids, signed ids) override it.
  virtual bool valid_process_id(std::string_view process_id) const;
  virtual Result<bool> kill_process(std::string_view process_id, bool terminate) = 0;
};

/// An account or role.
struct AccountRef {
  std::string name;
  std::optional<std::string> host;
  bool operator==(const AccountRef&) const = default;
};

/// Accounts and grants (core/accounts.h holds the records).
class UserAdmin {
 public:
  virtual ~UserAdmin() = default;
  /// What the server's account administration offers; never fails.
  virtual AccountModel profile() const = 0;
  /// The accounts and roles, in the engine's order. Parts the server would
  /// not give are notes in `unavailable`, not failures.
  virtual Result<AccountList> accounts() = 0;
  /// The grants, default privileges and owned objects of one account in
  /// `database` (the session's own when empty). An account that does not
  /// exist has none; that is not an error.
  virtual Result<AccountPrivileges> privileges(const AccountRef& account,
                                               std::string_view database) = 0;
  /// The text written into an account statement for `password` of the
  /// account `account_name`; a fresh encoding on every call where the form
  /// has a salt. Never logged by the caller or the engine.
  virtual Result<std::string> encode_password(std::string_view password,
                                              std::string_view account_name) = 0;
  /// Runs planned account statements in order, in one transaction, in
  /// `database` or the current one when it is empty.
  virtual Status apply(std::span<const std::string> statements, std::string_view database) = 0;
};

/// One progress report of a job's copy.
struct TransferProgress {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> detail;
};

/// What a job hands to a copy, built when the job is registered: a cancel
/// flag the copy reads before every step, and a progress callback that may be
/// called from any thread. Either may be empty.
struct TransferControl {
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::function<void(const TransferProgress&)> progress;
};

/// A file backup of the engine's own.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// Copies one database (blank: "main") into the file at `target_path`.
  /// Answers the bytes copied; stops with `cancelled` once the flag is set.
  virtual Result<std::uint64_t> backup(std::string_view database, std::string_view target_path,
                                       const TransferControl& control) = 0;
  /// Copies the file at `source_path` over one database (blank: "main").
  /// Refuses a read-only connection with "This connection is read-only.".
  virtual Result<std::uint64_t> restore(std::string_view database, std::string_view source_path,
                                        const TransferControl& control) = 0;
};

// ---------------------------------------------------------------------------
// The session.

/// One open connection, held by std::shared_ptr and shared by concurrent
/// callers: each engine serialises use of its connection, and `cancel` may be
/// called from any thread while another operation runs.
class Session {
 public:
  virtual ~Session() = default;

  /// 0. Filled while connecting; constant for the session.
  virtual const ServerInfo& info() const = 0;
  /// 1. The same dialect for the whole session.
  virtual const SqlDialect& dialect() const = 0;
  /// 2. The top level of the tree without a parent, else the node's children.
  virtual Result<std::vector<TreeNode>> list_children(const std::optional<ObjectRef>& parent) = 0;
  /// 3. Objects whose name contains `query`, at most `limit`.
  virtual Result<std::vector<TreeNode>> search_objects(std::string_view query,
                                                       std::uint32_t limit) = 0;
  /// 4. Runs one statement text and returns its first page. The row limit is
  /// clamped to 1..100000 and the time-out to 86400 s (0: none); a read-only
  /// session refuses a text holding any writing statement before running it.
  /// The result stays open when rows remain; a newer statement replaces it.
  Result<QueryResult> execute(std::string_view sql, const Params& params, std::uint32_t row_limit,
                              std::uint32_t timeout_secs);
  /// 4b. The same for one statement the caller has read already: `facts` are
  /// `statement_facts` of `sql`, and the read-only guard and the engine take
  /// them instead of reading the text again. Same answers and failures.
  Result<QueryResult> execute(std::string_view sql, const StatementFacts& facts,
                              const Params& params, std::uint32_t row_limit,
                              std::uint32_t timeout_secs);
  /// 5. A script of several statements, offered whole. A read-only session
  /// refuses it when any statement writes. The engine answers nothing when it
  /// does not take scripts whole: the caller then runs them through `execute`.
  Result<std::optional<std::vector<QueryResult>>> run_script(
      std::span<const std::string> statements, std::uint32_t row_limit, std::uint32_t timeout_secs);
  /// 6. The next page of the open result (row limit clamped to 1..100000).
  Result<RowPage> fetch_more(std::uint32_t row_limit);
  /// 6b. The same page as its JSON text: it reads back to what `fetch_more`
  /// would answer, and is `to_json` of it byte for byte unless the engine
  /// copies the server's own string escapes (ClickHouse does). The path of a
  /// front end that only forwards the text. Same failures as `fetch_more`.
  Result<PageText> fetch_more_json(std::uint32_t row_limit);
  /// 6c. Whether the engine itself holds a user transaction open on this
  /// session, read after a statement has run: true or false where the engine
  /// tracks it (a queued-write transaction, MULTI, a REST session's BEGIN),
  /// nullopt where it does not and the caller follows the statements it ran.
  /// The default answers nullopt.
  virtual std::optional<bool> transaction_open() const;
  /// 6c'. Where `transaction_open` answers true: whether the server aborted
  /// that transaction (it takes only ROLLBACK) or goes on with it, where the
  /// engine asked after a failed statement; nullopt where it did not and the
  /// caller follows the statements. The default answers nullopt.
  virtual std::optional<bool> transaction_aborted() const;
  /// 6d. Whether the server this session reached can hold a user transaction,
  /// where the kind's `transactions` flag allows one: a deployment may not (a
  /// MongoDB standalone server). Read once the session is open. The default
  /// answers true.
  virtual bool offers_transactions() const;
  /// 7. Asks the server to stop the running statement. Safe from any thread.
  virtual Status cancel() = 0;
  /// 7b. Asks the server to stop the statements of the streams (`stream`)
  /// under way, leaving the editor's statement where the engine runs streams
  /// on connections of their own. Safe from any thread. The default
  /// implementation calls `cancel`, which reaches a stream that runs where
  /// the editor's statements do.
  virtual Status cancel_streams();
  /// 8.
  virtual Result<TableStructure> table_structure(const ObjectRef& object) = 0;
  /// 9. Fails with "This object has no definition." where there is none.
  virtual Result<std::string> table_ddl(const ObjectRef& object) = 0;
  /// 10.
  virtual Result<ObjectDependencies> object_dependencies(const ObjectRef& object) = 0;
  /// 11.
  virtual Result<SchemaModel> schema_model(std::string_view database,
                                           const std::optional<std::string>& schema) = 0;
  /// 12. Every row of one statement in `database`, cells built with `limits`;
  /// keeps no open result. A read-only session refuses a text holding a
  /// writing statement before the engine sees it, as `execute` does.
  Result<QueryResult> query(std::string_view database, std::string_view sql, const Params& params,
                            const CellLimits& limits);
  /// 13. Rows handed to `sink` in batches, cells whole; read-only sessions
  /// refuse writes as `query` does, before the sink sees anything.
  Status stream(std::string_view database, std::string_view sql, const Params& params,
                RowSink& sink);
  /// 14. The engine's count or estimate of the object's rows, without
  /// counting them where that costs a scan; none when it has neither.
  virtual Result<RowCount> row_count(const ObjectRef& object) = 0;
  /// 15. All statements or none (see `run_batch_in_transaction`); a read-only
  /// session refuses every batch.
  Result<std::vector<std::uint64_t>> execute_batch(std::string_view database,
                                                   std::vector<BatchStatement> batch);
  /// 15b. The same with statements drawn one at a time from `source`.
  Result<std::vector<std::uint64_t>> execute_batch(std::string_view database, BatchSource& source);
  /// 16. The plan of one statement, measured by running it when `analyze`.
  /// The default reads the server's EXPLAIN output for the postgres and mysql
  /// flavours (see `default_explain`) and answers unsupported elsewhere.
  virtual Result<QueryPlan> explain(std::string_view statement, const Params& params, bool analyze,
                                    std::uint32_t timeout_secs);
  /// 17-19. Optional parts; the defaults have none.
  virtual Monitor* monitor();
  /// The server's process ids of the connections this session holds now, each
  /// with the name it gave the server, as the engine's monitor lists them;
  /// empty where the engine cannot tell (the default). Safe while a statement
  /// runs: takes no lock a running statement holds.
  virtual std::vector<OwnProcess> own_processes() { return {}; }
  virtual UserAdmin* users();
  virtual DocumentStore* documents();
  /// 20. Partition and clustering columns; the default is empty.
  virtual Result<std::vector<KeyRole>> key_roles(const ObjectRef& object);
  /// 20b. Gives the result columns of a read of `table`'s own columns (a grid
  /// page) the types the table declares, where the engine's result
  /// descriptions lose them; a column the table does not hold keeps the type
  /// its result gave. Never fails. The default implementation changes nothing.
  virtual void use_declared_types(const TableStructure& table,
                                  std::vector<ColumnMeta>& columns) const;
  /// 21. The settings the user may change; the default is empty.
  virtual std::vector<SessionOption> session_options() const;
  /// 22. Changes a setting. Only a name that `session_options` lists, with one
  /// of its choices, reaches the engine: any other name fails with
  /// `unsupported` "This connection has no setting `{}`.", any other value with
  /// `invalid_input`.
  Status set_session_option(std::string_view name, std::string_view value);
  /// 23-24.
  virtual KeyStore* keys();
  virtual FileOps* file_ops();
  /// 25. Ends the connection; the session is not used afterwards.
  virtual Status close() = 0;

 protected:
  /// `execute` after the shared checks, with the clamped limits.
  virtual Result<QueryResult> execute_statement(std::string_view sql, const Params& params,
                                                std::uint32_t row_limit,
                                                std::uint32_t timeout_secs) = 0;
  /// `execute` with the caller's facts of the statement, after the shared
  /// checks. The default implementation leaves them and runs
  /// `execute_statement`.
  virtual Result<QueryResult> execute_known_statement(std::string_view sql,
                                                      const StatementFacts& facts,
                                                      const Params& params,
                                                      std::uint32_t row_limit,
                                                      std::uint32_t timeout_secs);
  /// Whether the user has a transaction open on this session; an analysing
  /// explain then runs under a savepoint. The default says no.
  virtual bool in_open_transaction() const;
  /// `run_script` after the shared checks. The default answers nothing.
  virtual Result<std::optional<std::vector<QueryResult>>> run_whole_script(
      std::span<const std::string> statements, std::uint32_t row_limit, std::uint32_t timeout_secs);
  /// `query` and `stream` after the read-only check.
  virtual Result<QueryResult> run_query(std::string_view database, std::string_view sql,
                                        const Params& params, const CellLimits& limits) = 0;
  virtual Status run_stream(std::string_view database, std::string_view sql, const Params& params,
                            RowSink& sink) = 0;
  /// `fetch_more` with the clamped limit. Without an open result the engine
  /// fails with "No more rows: the result was closed by a newer query.".
  virtual Result<RowPage> fetch_page(std::uint32_t row_limit) = 0;
  /// `fetch_more_json` with the clamped limit, for engines that write a
  /// page's JSON straight from their driver's rows. The default writes the
  /// cells of `fetch_page`.
  virtual Result<PageText> fetch_page_json(std::uint32_t row_limit);
  /// `execute_batch` after the read-only check.
  virtual Result<std::vector<std::uint64_t>> run_batch(std::string_view database,
                                                       std::vector<BatchStatement> batch) = 0;
  /// The pull form after the read-only check. The default draws every
  /// statement first and hands them to `run_batch`; engines that run a batch
  /// on a `BatchConnection` draw them as they run.
  virtual Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                              BatchSource& source);
  /// Applies a checked setting. The default answers unsupported, as for an
  /// unknown name.
  virtual Status apply_session_option(std::string_view name, std::string_view value);
};

/// The read-only guard of `execute`, `query` and `stream`: refuses a text
/// holding a writing statement on a read-only session.
Status refuse_writes_when_read_only(const Session& session, std::string_view sql);

/// The failure of `fetch_more` without an open result.
Error no_more_rows(std::string_view what = "query");

// ---------------------------------------------------------------------------
// The adapter.

/// An engine's factory; lives for the whole run in the registry and is shared.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual EngineKind kind() const = 0;
  /// The constant features of the kind.
  virtual EngineFeatures features() const;
  /// Validates the profile, connects, takes the server info and disconnects.
  virtual Result<ServerInfo> test(const ConnectionRequest& request) = 0;
  /// Validates the profile and opens a session; retries are the caller's.
  virtual Result<std::shared_ptr<Session>> connect(const ConnectionRequest& request) = 0;
  /// The databases a draft may choose from. The default fails with
  /// `unsupported` "{} has no database list to choose from.".
  virtual Result<std::vector<std::string>> list_databases(const ConnectionRequest& request);
};

}  // namespace zv::core
