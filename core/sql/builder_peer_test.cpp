// The grid's statements run on real servers through their client libraries:
// PostgreSQL and MariaDB from the test peers, SQLite in process. What the
// builders bind or write inline must select, count, change and order exactly
// the rows it means on each.

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/sql/builder.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// The values of the dialect round-trip test: quotes, backslashes, comment and
// dollar-quote openers, LIKE characters and text outside ASCII.
const std::vector<std::string>& hostile_values() {
  // Built once, on the first call, and shared by later calls. The entry spelt "\\x41\\0" holds a
  // backslash before the x and before the 0, not a NUL byte, so the whole list also survives
  // PgEngine, which hands values over as NUL-terminated strings. The empty string is an ordinary
  // value here; NULL is tested by a row of its own.
  static const std::vector<std::string> values = {
      "",
      "plain",
      "It's",
      "''",
      "\\",
      "\\'",
      "\\\\'",
      "a\\nb",
      "\\x41\\0",
      "line\nfeed\r\nand\ttab",
      "$$ dollar $$",
      "$tag$ x $tag$",
      "*/ close comment",
      "/* open comment",
      "-- dash comment",
      "E'x'",
      "%_[]",
      "\"double\" `back`",
      "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80",
      "'; DROP TABLE t; --",
  };
  return values;
}

// One connection to one engine, enough to run the built statements.
class Engine {
 public:
  // Tests own engines as unique_ptr<Engine>, so deleting through the base has to reach the derived
  // class and close its connection.
  virtual ~Engine() = default;
  virtual const SqlDialect& dialect() const = 0;
  /// A second connection to the same database.
  virtual std::unique_ptr<Engine> reconnect() const = 0;
  /// Runs one statement with its values; rows for a read, else none.
  virtual Result<Rows> query(const std::string& sql, const Params& values) = 0;
  /// Runs one statement with its values and answers the affected rows.
  virtual Result<std::uint64_t> change(const std::string& sql, const Params& values) = 0;
  /// Runs a transaction-control statement.
  virtual Status control(std::string_view sql) {
    // By default a control statement is a plain query without values whose rows are dropped.
    // MariaEngine overrides this.
    ZV_TRY(query(std::string(sql), {}));
    return ok();
  }
  // Builds the reference in the engine's own shape: PostgreSQL sets a database and a schema,
  // MariaDB a database alone, and SQLite names its opened file "main".
  virtual ObjectRef table(const std::string& name) const = 0;
  /// Column types: key int, key text, nullable text, json, binary, timestamp.
  virtual std::vector<std::string> fixture_types() const = 0;
  // The fixture stores this text and the filter test compares the column with the same text, so
  // both must denote one value in the engine's timestamp type.
  virtual std::string timestamp_value() const = 0;
  /// The fixture's binary value 00ff as the engine takes it in a literal.
  virtual std::string binary_sql() const = 0;

  // A fatal gtest failure returns from this helper only; the calling test goes on after a failed
  // statement, with the failure recorded.
  void exec(const std::string& sql) {
    auto r = query(sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
};

// Lets run_batch_in_transaction drive an Engine: row changes go to change() for their counts,
// BEGIN and its like to control(). It borrows the engine, which must outlive it.
class EngineBatch : public BatchConnection {
 public:
  explicit EngineBatch(Engine& e) : e_(e) {}
  // The tests start their batches with no transaction open on the connection, so a constant is
  // enough. A test that began one itself would have to report it here.
  bool in_transaction() const override { return false; }
  Result<std::uint64_t> run(const BatchStatement& s) override {
    return e_.change(s.text, s.values);
  }
  Status control(std::string_view sql) override { return e_.control(sql); }

 private:
  Engine& e_;
};

// The pointers lead into `values`, which must stay alive and unchanged while they are used. A null
// pointer is SQL NULL to libpq, while an empty string yields a pointer to "", so the two stay
// apart.
std::vector<const char*> c_params(const Params& values) {
  std::vector<const char*> out;
  for (const auto& v : values) out.push_back(v ? v->c_str() : nullptr);
  return out;
}

// --- PostgreSQL ------------------------------------------------------------------------

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

class PgEngine : public Engine {
 public:
  // `port` is a named local because the array below keeps its c_str() until the connect call. The
  // two arrays run in parallel, and the null in `keys` ends the list.
  explicit PgEngine(testing::PgPeer peer) : peer_(std::move(peer)) {
    const std::string port = std::to_string(peer_.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {peer_.host.c_str(),     port.c_str(),           peer_.user.c_str(),
                            peer_.password.c_str(), peer_.database.c_str(), nullptr};
    // The last argument turns off dbname expansion, so a database name is taken as it stands and
    // not parsed as a connection string.
    conn_.reset(PQconnectdbParams(keys, values, 0));
    // A constructor returns nothing, which rules out ASSERT here. A failed connection is recorded
    // and the object still exists, its later queries failing with libpq's message.
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    PQclear(PQexec(conn_.get(), "SET client_min_messages = warning"));
  }
  const SqlDialect& dialect() const override { return postgres_dialect(); }
  // A separate session on the same peer. What a transaction on the first connection has not
  // committed is invisible to it, which the tests use to see what was really saved.
  std::unique_ptr<Engine> reconnect() const override { return std::make_unique<PgEngine>(peer_); }

  Result<Rows> query(const std::string& sql, const Params& values) override {
    ZV_ASSIGN_OR_RETURN(auto r, run(sql, values));
    Rows rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Row row;
      for (int j = 0; j < PQnfields(r.get()); ++j) {
        // PQgetvalue gives an empty string for NULL as well, so NULL has to be asked for first.
        // The explicit length then keeps the cell's exact size.
        if (PQgetisnull(r.get(), i, j)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(r.get(), i, j),
                                       static_cast<std::size_t>(PQgetlength(r.get(), i, j))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  Result<std::uint64_t> change(const std::string& sql, const Params& values) override {
    ZV_ASSIGN_OR_RETURN(auto r, run(sql, values));
    // PQcmdTuples answers the count as text, such as "1". For commands that have no count, such as
    // CREATE TABLE, the text is empty and stoull throws, so this method takes row-changing
    // statements and DDL goes through query().
    return std::stoull(PQcmdTuples(r.get()));
  }
  ObjectRef table(const std::string& name) const override {
    return {ObjectKind::table, peer_.database, "public", name, std::nullopt};
  }
  // The order is that of the fixture's columns. Other tests pick types by position too: 0 for a
  // number, 1 for key text, 2 for nullable text.
  std::vector<std::string> fixture_types() const override {
    return {"integer", "text", "text", "json", "bytea", "timestamp with time zone"};
  }
  // The same instant in another zone.
  std::string timestamp_value() const override { return "2024-01-02 05:04:05+02"; }
  std::string binary_sql() const override { return "'\\x00ff'::bytea"; }

 private:
  Result<std::unique_ptr<PGresult, PgResultDeleter>> run(const std::string& sql,
                                                         const Params& values) {
    const std::vector<const char*> params = c_params(values);
    // Without parameter types the server infers them from the statement, so "1" can be compared
    // with an integer column. Without lengths and formats the values are NUL-terminated text, and
    // the final 0 asks for text results. This protocol accepts one statement per call.
    std::unique_ptr<PGresult, PgResultDeleter> r(
        PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                     params.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(r.get());
    // Two statuses mean success: one for commands without rows, one for statements that return
    // rows, even if the set is empty.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return Error::server(sql + ": " + PQresultErrorMessage(r.get()));
    }
    return r;
  }

  // Kept after connecting because reconnect() and table() read it.
  testing::PgPeer peer_;
  std::unique_ptr<PGconn, PgConnDeleter> conn_;
};

// --- MariaDB -----------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct MetaDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

class MariaEngine : public Engine {
 public:
  explicit MariaEngine(testing::MariaDbPeer peer) : peer_(std::move(peer)) {
    conn_.reset(mysql_init(nullptr));
    // The character set must be chosen before connecting to take effect. utf8mb4 is needed for the
    // four-byte emoji among the test values; MySQL's older utf8 stops at three bytes.
    mysql_options(conn_.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Row edits check exact counts: without CLIENT_FOUND_ROWS the server
    // reports changed rows, so saving an unchanged value would count 0.
    const bool ok = mysql_real_connect(conn_.get(), peer_.host.c_str(), peer_.user.c_str(),
                                       peer_.password.c_str(), peer_.database.c_str(), peer_.port,
                                       nullptr, CLIENT_FOUND_ROWS) != nullptr;
    EXPECT_TRUE(ok) << mysql_error(conn_.get());
  }
  const SqlDialect& dialect() const override { return mysql_dialect(); }
  std::unique_ptr<Engine> reconnect() const override {
    return std::make_unique<MariaEngine>(peer_);
  }

  Result<Rows> query(const std::string& sql, const Params& values) override {
    Rows rows;
    ZV_TRY(run(sql, values, &rows));
    return rows;
  }
  // The null pointer tells run() to collect no rows; its return value is then the affected count.
  Result<std::uint64_t> change(const std::string& sql, const Params& values) override {
    return run(sql, values, nullptr);
  }
  // Transaction control goes through the text protocol.
  Status control(std::string_view sql) override {
    // The length is passed along, so the view does not need a terminating NUL.
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) {
      return Error::server(std::string(sql) + ": " + mysql_error(conn_.get()));
    }
    return ok();
  }
  ObjectRef table(const std::string& name) const override {
    return {ObjectKind::table, peer_.database, std::nullopt, name, std::nullopt};
  }
  std::vector<std::string> fixture_types() const override {
    return {"int", "varchar(20)", "text", "longtext", "blob", "datetime"};
  }
  // A datetime column stores no zone, so the text carries no offset, unlike the PostgreSQL value.
  std::string timestamp_value() const override { return "2024-01-02 03:04:05"; }
  std::string binary_sql() const override { return "x'00ff'"; }

 private:
  // Runs one prepared statement. Without a result set it returns the affected rows; with one it
  // returns 0 and appends the rows to `rows`, which may be null to drop them.
  Result<std::uint64_t> run(const std::string& sql, const Params& values, Rows* rows) {
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(conn_.get()));
    // The message belongs to the statement handle. `return fail()` copies it into the error before
    // the handle is closed on the way out.
    auto fail = [&] { return Error::server(sql + ": " + mysql_stmt_error(stmt.get())); };
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return fail();
    // The binds point into `lengths` and `nulls`, so these vectors get their full size here and
    // must not grow before the statement has run.
    std::vector<MYSQL_BIND> binds(values.size());
    std::vector<unsigned long> lengths(values.size());
    std::vector<my_bool> nulls(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The client library reads fields that are not set below, so they have to be zero.
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      nulls[i] = !values[i].has_value();
      if (values[i]) {
        // MYSQL_BIND serves input and output and therefore wants a non-const pointer. For a
        // parameter the library just reads from it.
        binds[i].buffer = const_cast<char*>(values[i]->data());
        lengths[i] = values[i]->size();
        binds[i].buffer_length = lengths[i];
      }
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) return fail();
    if (mysql_stmt_execute(stmt.get()) != 0) return fail();
    std::unique_ptr<MYSQL_RES, MetaDeleter> meta(mysql_stmt_result_metadata(stmt.get()));
    // No metadata means the statement yields no result set, as with INSERT, UPDATE or DELETE, and
    // the affected count is the answer.
    if (!meta) return static_cast<std::uint64_t>(mysql_stmt_affected_rows(stmt.get()));
    const unsigned n = mysql_num_fields(meta.get());
    std::vector<MYSQL_BIND> out(n);
    std::vector<unsigned long> out_len(n);
    std::vector<my_bool> out_null(n);
    // The output binds get no buffer: cell sizes are unknown before the fetch. Fetching a row then
    // fills in just the length and the NULL flag of its cells, and the data is read afterwards.
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&out[i], 0, sizeof(MYSQL_BIND));
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].length = &out_len[i];
      out[i].is_null = &out_null[i];
    }
    if (mysql_stmt_bind_result(stmt.get(), out.data()) != 0) return fail();
    while (true) {
      const int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      // Truncation is expected, since a non-empty cell cannot fit a buffer of size zero. Treating
      // it as an error would fail nearly every read.
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return fail();
      Row row;
      for (unsigned i = 0; i < n; ++i) {
        if (out_null[i]) {
          row.emplace_back();
          continue;
        }
        // Second step of the read: the string takes the length just reported, and
        // mysql_stmt_fetch_column copies the cell into it from offset 0. A cell of 5 bytes is
        // first reported as length 5, then copied whole.
        std::string cell(out_len[i], '\0');
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = cell.data();
        one.buffer_length = cell.size();
        // An empty cell has nothing to copy and skips the call, ending as an empty string and not
        // as NULL.
        if (!cell.empty() && mysql_stmt_fetch_column(stmt.get(), &one, i, 0) != 0) return fail();
        row.emplace_back(std::move(cell));
      }
      if (rows) rows->push_back(std::move(row));
    }
    return 0;
  }

  testing::MariaDbPeer peer_;
  std::unique_ptr<MYSQL, MysqlDeleter> conn_;
};

// --- SQLite ------------------------------------------------------------------------------

struct SqliteDeleter {
  // sqlite3_close refuses while statements are still open. run() finalizes its statement before it
  // returns, so none is left by the time this runs.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteStmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {
    sqlite3* raw = nullptr;
    // sqlite3_open usually gives out a handle even when it fails, and that handle must be closed
    // too, so ownership passes to db_ whatever the result.
    EXPECT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    db_.reset(raw);
    // Two connections share the database file in some tests. A locked file is waited for up to
    // 5000 ms instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
  }
  const SqlDialect& dialect() const override { return sqlite_dialect(); }
  std::unique_ptr<Engine> reconnect() const override {
    return std::make_unique<SqliteEngine>(path_);
  }

  Result<Rows> query(const std::string& sql, const Params& values) override {
    Rows rows;
    ZV_TRY(run(sql, values, &rows));
    return rows;
  }
  Result<std::uint64_t> change(const std::string& sql, const Params& values) override {
    ZV_TRY(run(sql, values, nullptr));
    // sqlite3_changes tells the count of the latest INSERT, UPDATE or DELETE and is not reset by
    // other statements. After DDL it would repeat an old number, so change() is meant for row
    // changes.
    return static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
  }
  ObjectRef table(const std::string& name) const override {
    return {ObjectKind::table, "main", std::nullopt, name, std::nullopt};
  }
  std::vector<std::string> fixture_types() const override {
    return {"INTEGER", "TEXT", "TEXT", "JSON", "BLOB", "TEXT"};
  }
  std::string timestamp_value() const override { return "2024-01-02 03:04:05+00"; }
  std::string binary_sql() const override { return "x'00ff'"; }

 private:
  Status run(const std::string& sql, const Params& values, Rows* rows) {
    sqlite3_stmt* raw = nullptr;
    // One call compiles one statement, the first in the text, so callers pass statements one at a
    // time.
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return Error::server(sql + ": " + sqlite3_errmsg(db_.get()));
    }
    std::unique_ptr<sqlite3_stmt, SqliteStmtDeleter> stmt(raw);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers its parameters from 1, so values[0] is bound at 1.
      const int at = static_cast<int>(i + 1);
      if (values[i]) {
        // Values are bound as text, and the column's affinity converts them: "1" compared with an
        // INTEGER column matches the number 1. SQLITE_TRANSIENT makes SQLite take its own copy. An
        // empty string still has a non-null data pointer and so does not turn into NULL.
        sqlite3_bind_text(raw, at, values[i]->data(), static_cast<int>(values[i]->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(raw, at);
      }
    }
    int rc = 0;
    // A read steps through its rows to SQLITE_DONE; a plain change gets there on the first step.
    // Other codes end the loop too and are told apart below it.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      Row row;
      for (int j = 0; j < sqlite3_column_count(raw); ++j) {
        // The type is asked before the cell is read, since reading may convert the value and leave
        // the type undefined.
        if (sqlite3_column_type(raw, j) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Reading as a blob gives text and binary bytes unchanged and numbers as their text, so an
        // integer 1 arrives as "1". The size must be asked after this call, as it describes the
        // converted value. A zero-length blob comes back as a null pointer, hence the "" below.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(raw, j));
        row.emplace_back(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, j))));
      }
      if (rows) rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Error::server(sql + ": " + sqlite3_errmsg(db_.get()));
    return ok();
  }

  std::string path_;
  std::unique_ptr<sqlite3, SqliteDeleter> db_;
};

// --- The fixture ---------------------------------------------------------------------------

class GridBuilderPeer : public ::testing::TestWithParam<std::string> {
 protected:
  // Picks the engine from the test parameter. The servers come from the environment, while SQLite
  // needs none and is the branch for any other name.
  void SetUp() override {
    const std::string& which = GetParam();
    if (which == "postgres") {
      const auto peer = testing::PgPeer::from_env();
      ZV_REQUIRE_PEER(peer);
      engine_ = std::make_unique<PgEngine>(*peer);
    } else if (which == "mariadb") {
      const auto peer = testing::MariaDbPeer::from_env();
      ZV_REQUIRE_PEER(peer);
      engine_ = std::make_unique<MariaEngine>(*peer);
    } else {
      // The process id separates parallel test processes and the counter separates the tests
      // within one, so no SQLite test finds another's file.
      static int run = 0;
      dir_ = std::filesystem::temp_directory_path() /
             ("zv_grid_" + std::to_string(::getpid()) + "_" + std::to_string(++run));
      std::filesystem::create_directories(dir_);
      engine_ = std::make_unique<SqliteEngine>((dir_ / "grid.db").string());
    }
  }
  void TearDown() override {
    for (const std::string& t : created_) {
      // gtest calls TearDown even when SetUp stopped early, so engine_ may be null. The result is
      // ignored because a table whose CREATE failed is listed here as well.
      if (engine_) (void)engine_->query("DROP TABLE " + d().qualified_table(engine_->table(t)), {});
    }
    // The tables are dropped while the connection is open; then it is closed, and the SQLite file
    // is deleted last, when nothing holds it.
    engine_.reset();
    // dir_ is empty for the servers, which leaves no directory to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const SqlDialect& d() const { return engine_->dialect(); }

  // A table name of this run, dropped after the test.
  std::string table_name(std::string_view base) {
    // The process id keeps concurrent runs on one server apart. The name is recorded before the
    // table exists, so it is cleaned up wherever the test stops. Two calls with one base in a test
    // give the same name, so each table there needs its own base.
    std::string name = "zv_grid_" + std::string(base) + "_" + std::to_string(::getpid());
    created_.push_back(name);
    return name;
  }

  // (k1, k2) key, a nullable text, json, binary and a timestamp; five rows.
  TableStructure fixture() {
    // The description and the DDL are built from the same columns, so what the builders are told
    // matches the real table. The tests name the rows by key: 1a, 1b, 2a, 2b, 3c.
    const std::vector<std::string> types = engine_->fixture_types();
    TableStructure s;
    s.object = engine_->table(table_name("rows"));
    const char* names[] = {"k1", "k2", "note", "doc", "data", "at"};
    for (std::size_t i = 0; i < 6; ++i) {
      ColumnInfo c;
      c.name = names[i];
      c.data_type = types[i];
      // The first two columns form the key and are NOT NULL; the other four accept NULL.
      c.nullable = i >= 2;
      s.columns.push_back(c);
    }
    // Must name the same columns as the PRIMARY KEY written into the DDL below, since pages are
    // ordered and edits are matched by it.
    s.row_identity = {"k1", "k2"};
    std::string ddl = "CREATE TABLE " + d().qualified_table(s.object) + " (";
    for (const ColumnInfo& c : s.columns) {
      ddl +=
          d().quote_identifier(c.name) + " " + c.data_type + (c.nullable ? "" : " NOT NULL") + ", ";
    }
    ddl += "PRIMARY KEY (k1, k2))";
    engine_->exec(ddl);
    const std::string t = d().qualified_table(s.object);
    const std::string ts = d().string_literal(engine_->timestamp_value());
    const std::string bin = engine_->binary_sql();
    // The elements must share one type for the loop to deduce the list, so the plain literals are
    // wrapped in std::string. The note of 2a passes through string_literal because MariaDB reads a
    // backslash in a literal as an escape by default. Only 1b has a NULL note, and only 1a has an
    // x in its doc.
    for (const std::string& values :
         {"1, 'a', 'alpha', '{\"x\": 1}', " + bin + ", " + ts,
          std::string("1, 'b', NULL, '[1, 2]', NULL, NULL"),
          "2, 'a', " + d().string_literal("has %_\\ here") + ", '{}', NULL, NULL",
          std::string("2, 'b', 'x%y_z', '{}', NULL, NULL"),
          std::string("3, 'c', 'under_score', '{}', NULL, NULL")}) {
      // No column list is given, so the values must follow the order of the columns in the DDL.
      engine_->exec("INSERT INTO " + t + " VALUES (" + values + ")");
    }
    return s;
  }

  // The keys of the rows a statement returns, as "1a", "2b", ...
  std::vector<std::string> keys(const BuiltStatement& s) {
    // Takes the first two cells of each row as k1 and k2, so it suits statements that select the
    // fixture's columns in order. The result keeps the row order, which lets tests check sorting.
    // A failed query is recorded and gives an empty list.
    auto rows = engine_->query(s.text, s.values);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const Row& r : *rows) out.push_back(r[0].value_or("") + r[1].value_or(""));
    return out;
  }

  std::unique_ptr<Engine> engine_;
  std::filesystem::path dir_;
  std::vector<std::string> created_;
};

TEST_P(GridBuilderPeer, EveryFilterOpSelectsCountsAndReadsTheSameRows) {
  const TableStructure t = fixture();
  // The expected keys also fix the edge cases. "LPH" finds "alpha", so letter case is ignored.
  // not_contains "a" leaves out 1b as well, because a NULL note satisfies neither side. The list "
  // a, c,, " works as a and c despite its spaces and empty items.
  const struct {
    std::string column;
    FilterOp op;
    std::string value;
    std::vector<std::string> rows;
  } cases[] = {
      {"k1", FilterOp::eq, "1", {"1a", "1b"}},
      {"k1", FilterOp::ne, "1", {"2a", "2b", "3c"}},
      {"k1", FilterOp::gt, "2", {"3c"}},
      {"k1", FilterOp::gte, "2", {"2a", "2b", "3c"}},
      {"k1", FilterOp::lt, "2", {"1a", "1b"}},
      {"k1", FilterOp::lte, "1", {"1a", "1b"}},
      {"note", FilterOp::contains, "LPH", {"1a"}},
      {"note", FilterOp::not_contains, "a", {"2b", "3c"}},
      {"note", FilterOp::starts_with, "UNDER_", {"3c"}},
      {"note", FilterOp::ends_with, "_z", {"2b"}},
      {"note", FilterOp::contains, "%_\\", {"2a"}},
      {"doc", FilterOp::contains, "x", {"1a"}},
      {"k2", FilterOp::in, " a, c,, ", {"1a", "2a", "3c"}},
      {"note", FilterOp::is_null, "", {"1b"}},
      {"note", FilterOp::is_not_null, "", {"1a", "2a", "2b", "3c"}},
      {"at", FilterOp::eq, engine_->timestamp_value(), {"1a"}},
  };
  for (const auto& c : cases) {
    // The operator's numeric value is the index into filter_op_names, so failures show its name.
    SCOPED_TRACE(c.column + " " + std::string(filter_op_names()[static_cast<int>(c.op)]) + " " +
                 c.value);
    RowFilter f;
    f.conditions = {{c.column, c.op, c.value}};
    // A limit of 100 is far above the five rows, so the page holds all matches and can be compared
    // with the count below.
    auto page = table_page_sql(d(), t, f, std::nullopt, 0, 100);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(keys(*page), c.rows) << page->text;
    // Each row's own cell reads back the value the page showed.
    auto shown = engine_->query(page->text, page->values);
    ASSERT_TRUE(shown);
    for (const Row& r : *shown) {
      // The key is taken from the page's own cells, and r[2] is the note of that row. For 1b both
      // sides must be NULL, which the optional comparison tells from an empty string.
      const std::vector<ColumnValue> key = {{"k1", r[0]}, {"k2", r[1]}};
      auto cell = cell_value_sql(d(), t, key, "note");
      ASSERT_TRUE(cell);
      auto read = engine_->query(cell->text, cell->values);
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ((*read)[0][0], r[2]);
    }
    auto count = table_count_sql(d(), t, f);
    ASSERT_TRUE(count);
    auto counted = engine_->query(count->text, count->values);
    ASSERT_TRUE(counted) << counted.error().message;
    EXPECT_EQ((*counted)[0][0], std::to_string(c.rows.size()));
  }

  // A search for LIKE's own characters matches them literally.
  RowFilter search;
  search.searches = {{"note", "%_\\"}};
  EXPECT_EQ(keys(*table_page_sql(d(), t, search, std::nullopt, 0, 100)),
            std::vector<std::string>{"2a"});
  // Several conditions, OR-ed, with a match beside them.
  RowFilter any;
  // The match is required beside the OR-ed conditions: k2 = a and (k1 = 2 or note starts with
  // "al"). 1a passes by its note and 2a by its k1. 2b has k1 = 2 but the wrong k2, so it would
  // appear if the match were OR-ed too.
  any.matches = {{"k2", "a"}};
  any.conditions = {{"k1", FilterOp::eq, "2"}, {"note", FilterOp::starts_with, "al"}};
  any.match_any = true;
  EXPECT_EQ(keys(*table_page_sql(d(), t, any, std::nullopt, 0, 100)),
            (std::vector<std::string>{"1a", "2a"}));

  // The cell of a key with a null part: IS NULL, one row.
  const std::vector<ColumnValue> key = {{"k1", "1"}, {"note", std::nullopt}};
  auto cell = cell_value_sql(d(), t, key, "k2");
  ASSERT_TRUE(cell);
  auto cell_rows = engine_->query(cell->text, cell->values);
  ASSERT_TRUE(cell_rows) << cell_rows.error().message;
  ASSERT_EQ(cell_rows->size(), 1u);
  EXPECT_EQ((*cell_rows)[0][0], "b");
  // A key that matches several rows comes back with two.
  auto wide = cell_value_sql(d(), t, std::vector<ColumnValue>{{"k2", "a"}}, "note");
  ASSERT_TRUE(wide);
  EXPECT_EQ(engine_->query(wide->text, wide->values)->size(), 2u);
}

TEST_P(GridBuilderPeer, PagesComeInRowIdentityOrderWithOneExtraRow) {
  const TableStructure t = fixture();
  // Offset 1 skips 1a, and limit 2 reads three rows, 1b, 2a and 2b.
  auto page = table_page_sql(d(), t, {}, std::nullopt, 1, 2);
  ASSERT_TRUE(page);
  // Two rows shown; the third tells that more exist.
  EXPECT_EQ(keys(*page), (std::vector<std::string>{"1b", "2a", "2b"}));
  // Three rows are asked for after the first three, but two remain. No more than the limit came
  // back, so this is the last page.
  auto last = table_page_sql(d(), t, {}, std::nullopt, 3, 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(keys(*last), (std::vector<std::string>{"2b", "3c"}));
  auto sorted = table_page_sql(d(), t, {}, SortSpec{"k2", true}, 0, 1);
  ASSERT_TRUE(sorted);
  // The second row read here is not checked: 1b and 2b tie on k2 and either could follow.
  EXPECT_EQ(keys(*sorted).front(), "3c");
}

TEST_P(GridBuilderPeer, HostileValuesInsertBoundAndInlineAndReadBackByteForByte) {
  TableStructure s;
  s.object = engine_->table(table_name("hostile"));
  // Inserts need no row identity, so none is set.
  s.columns = {ColumnInfo::named("id"), ColumnInfo::named("v")};
  s.columns[0].data_type = engine_->fixture_types()[0];
  s.columns[1].data_type = engine_->fixture_types()[2];
  // MariaDB's default character set depends on the server, so the table asks for utf8mb4 to hold
  // the four-byte test value.
  engine_->exec("CREATE TABLE " + d().qualified_table(s.object) + " (id " + s.columns[0].data_type +
                ", v " + s.columns[1].data_type + ")" +
                (GetParam() == "mariadb" ? " DEFAULT CHARSET utf8mb4" : ""));
  const std::vector<std::string> names = {"id", "v"};
  std::vector<Params> bound_rows;
  std::vector<Params> inline_rows;
  const auto& values = hostile_values();
  // The ids fix where each row lands when sorted: the 20 bound values take 0 to 19, the NULL row
  // 999, and the inline ones 1000 to 1019.
  for (std::size_t i = 0; i < values.size(); ++i) {
    bound_rows.push_back({std::to_string(i), values[i]});
    inline_rows.push_back({std::to_string(1000 + i), values[i]});
  }
  bound_rows.push_back({"999", std::nullopt});
  auto bound = insert_rows_statements(d(), s, names, bound_rows, false);
  ASSERT_TRUE(bound);
  // value_or(0) turns a failed statement into a wrong count, so the same check catches errors and
  // missing rows.
  EXPECT_EQ(engine_->change(bound->text, bound->values).value_or(0), bound_rows.size());
  auto script = insert_rows_script(d(), s, names, inline_rows);
  ASSERT_TRUE(script);
  EXPECT_EQ(engine_->change(*script, {}).value_or(0), inline_rows.size()) << *script;

  auto rows =
      engine_->query("SELECT id, v FROM " + d().qualified_table(s.object) + " ORDER BY id", {});
  ASSERT_TRUE(rows) << rows.error().message;
  // With 20 values this is 20 bound rows, one NULL row and 20 inline rows, 41 together. Inline
  // value i therefore sits at index 21 + i, and the NULL row at index 20.
  ASSERT_EQ(rows->size(), 2 * values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*rows)[i][1], values[i]) << "bound " << i;
    EXPECT_EQ((*rows)[values.size() + 1 + i][1], values[i]) << "inline " << i;
  }
  EXPECT_EQ((*rows)[values.size()][1], std::nullopt);
}

TEST_P(GridBuilderPeer, CompareReadsOrderKeysNullFirstThenByBytes) {
  TableStructure s;
  s.object = engine_->table(table_name("compare"));
  s.columns = {ColumnInfo::named("k"), ColumnInfo::named("n")};
  // The key column gets the key text type but no NOT NULL, since the order of a NULL key is part
  // of the test.
  s.columns[0].data_type = engine_->fixture_types()[1];
  s.columns[1].data_type = engine_->fixture_types()[0];
  const std::string t = d().qualified_table(s.object);
  engine_->exec("CREATE TABLE " + t + " (k " + s.columns[0].data_type + ", n " +
                s.columns[1].data_type + ")" +
                (GetParam() == "mariadb" ? " DEFAULT CHARSET utf8mb4" : ""));
  int n = 0;
  // Inserted out of the expected order, so a read without sorting cannot pass by luck.
  for (const char* k : {"ab", "\xC3\xA9", "a", "B"}) {
    engine_->exec("INSERT INTO " + t + " VALUES (" + d().string_literal(k) + ", " +
                  std::to_string(n++) + ")");
  }
  engine_->exec("INSERT INTO " + t + " VALUES (NULL, 9)");
  const std::vector<std::string> names = {"k", "n"};
  // Only k, the first name, is the key; n is read along with it. The empty filter keeps all five
  // rows.
  auto read = compare_rows_sql(d(), s, names, 1, {});
  ASSERT_TRUE(read);
  auto rows = engine_->query(read->text, read->values);
  ASSERT_TRUE(rows) << rows.error().message << "\n" << read->text;
  std::vector<std::optional<std::string>> order;
  for (const Row& r : *rows) order.push_back(r[0]);
  // By bytes B is 42, a is 61 and the accented letter starts with C3, so B precedes a, and "a"
  // precedes the longer "ab". A linguistic collation would put a before B, and PostgreSQL by
  // default sorts NULL last in ascending order.
  const std::vector<std::optional<std::string>> expected = {std::nullopt, "B", "a", "ab",
                                                            "\xC3\xA9"};
  EXPECT_EQ(order, expected) << read->text;
}

// Reads one note so that three outcomes stay distinct: a text, NULL as nullopt, and a marker such
// as "<0 rows>" when the key does not match exactly one row. EXPECT is used because ASSERT cannot
// return from a function with a result.
std::optional<std::string> note_of(Engine& e, const TableStructure& t, const std::string& k1,
                                   const std::string& k2) {
  auto cell =
      cell_value_sql(e.dialect(), t, std::vector<ColumnValue>{{"k1", k1}, {"k2", k2}}, "note");
  EXPECT_TRUE(cell);
  auto rows = e.query(cell->text, cell->values);
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows || rows->size() != 1) return "<" + std::to_string(rows ? rows->size() : 0) + " rows>";
  return (*rows)[0][0];
}

TEST_P(GridBuilderPeer, RowChangesSaveExactlyTheirRowsOrNothing) {
  const TableStructure t = fixture();
  // Checks go through this second connection, so they see committed data and not the batch's own
  // view.
  std::unique_ptr<Engine> other = engine_->reconnect();
  EngineBatch batch(*engine_);
  const BatchWords words{d().begin_sql(), d().commit_sql(), d().rollback_sql()};

  // The update gives its key as k2, k1, the reverse of the row identity, so key columns have to be
  // found by name. The insert leaves out three nullable columns, which then default to NULL.
  const std::vector<RowChange> changes = {
      {RowChange::Update{{{"k2", "a"}, {"k1", "1"}}, {{"note", "changed"}, {"doc", "[]"}}}},
      {RowChange::Delete{{{"k1", "2"}, {"k2", "b"}}}},
      {RowChange::Insert{{{"k1", "4"}, {"k2", "d"}, {"note", std::nullopt}}}},
  };
  auto statements = row_change_statements(d(), t, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  auto done = run_batch_in_transaction(batch, *statements, words);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(note_of(*other, t, "1", "a"), "changed");
  // 1b shares k1 with the updated row and must stay untouched, which shows that the whole key was
  // matched.
  EXPECT_EQ(note_of(*other, t, "1", "b"), std::nullopt);
  EXPECT_EQ(note_of(*other, t, "2", "b"), "<0 rows>");
  // nullopt means that the row exists with a NULL note; a missing row would give "<0 rows>".
  EXPECT_EQ(note_of(*other, t, "4", "d"), std::nullopt);
  RowFilter everything;
  EXPECT_EQ(keys(*table_page_sql(d(), t, everything, std::nullopt, 0, 100)),
            (std::vector<std::string>{"1a", "1b", "2a", "3c", "4d"}));

  // Saving a value the row already holds still counts the row.
  const std::vector<RowChange> same = {
      {RowChange::Update{{{"k1", "1"}, {"k2", "a"}}, {{"note", "changed"}}}}};
  // On MariaDB this rests on CLIENT_FOUND_ROWS, set when connecting; without it the count would be
  // 0 and the batch would fail.
  auto unchanged = run_batch_in_transaction(batch, *row_change_statements(d(), t, same), words);
  EXPECT_TRUE(unchanged) << unchanged.error().message;

  // Another connection deletes a row between building and running: the batch
  // fails and nothing of it stays.
  const std::vector<RowChange> racing = {
      {RowChange::Update{{{"k1", "1"}, {"k2", "a"}}, {{"note", "lost"}}}},
      {RowChange::Update{{{"k1", "3"}, {"k2", "c"}}, {{"note", "gone"}}}},
  };
  auto stale = row_change_statements(d(), t, racing);
  ASSERT_TRUE(stale);
  // Runs outside a transaction and so is committed at once, removing 3c before the batch starts.
  ASSERT_TRUE(other->change("DELETE FROM " + d().qualified_table(t.object) + " WHERE k1 = 3", {}));
  auto failed = run_batch_in_transaction(batch, *stale, words);
  // The first update matches its row, the second finds none and counts 0 where 1 is expected.
  // Rolling back undoes the first as well, so 1a still reads "changed" and not "lost".
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::constraint);
  EXPECT_EQ(failed.error().message, check_expected_rows(1, 0).error().message);
  EXPECT_EQ(note_of(*other, t, "1", "a"), "changed");
}

TEST_P(GridBuilderPeer, AnEditOfARowChangedSinceItsReadChangesNothing) {
  const TableStructure t = fixture();
  std::unique_ptr<Engine> other = engine_->reconnect();
  EngineBatch batch(*engine_);
  const BatchWords words{d().begin_sql(), d().commit_sql(), d().rollback_sql()};
  const std::string table = d().qualified_table(t.object);

  // Unchanged since the read (a NULL read included): both apply.
  const std::vector<RowChange> fresh = {
      {RowChange::Update{{{"k1", "1"}, {"k2", "a"}}, {{"note", "mine"}}, {{"note", "alpha"}}}},
      {RowChange::Update{{{"k1", "1"}, {"k2", "b"}}, {{"note", "set"}}, {{"note", std::nullopt}}}},
  };
  auto applied = run_batch_in_transaction(batch, *row_change_statements(d(), t, fresh), words);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(note_of(*other, t, "1", "a"), "mine");
  EXPECT_EQ(note_of(*other, t, "1", "b"), "set");

  // The cases run in order on one table and build on each other: 2b goes from "x%y_z" to "theirs",
  // "THEIRS" and "THEIRS ". The second and third cases give the note left by the case before as
  // the original, so reordering them would change what they test.
  const struct {
    std::string_view name;
    std::vector<std::string> outside;  // what another connection does after the read
    RowChange change;
  } cases[] = {
      {"a concurrent update is not overwritten",
       {"UPDATE " + table + " SET note = 'theirs' WHERE k1 = 2 AND k2 = 'b'"},
       {RowChange::Update{{{"k1", "2"}, {"k2", "b"}}, {{"note", "lost"}}, {{"note", "x%y_z"}}}}},
      {"a change of letter case only is not overwritten",
       {"UPDATE " + table + " SET note = 'THEIRS' WHERE k1 = 2 AND k2 = 'b'"},
       {RowChange::Update{{{"k1", "2"}, {"k2", "b"}}, {{"note", "lost"}}, {{"note", "theirs"}}}}},
      {"a change of trailing spaces only is not deleted",
       {"UPDATE " + table + " SET note = 'THEIRS ' WHERE k1 = 2 AND k2 = 'b'"},
       {RowChange::Delete{{{"k1", "2"}, {"k2", "b"}}, {{"note", "THEIRS"}}}}},
      {"a row deleted and inserted again under its key is not deleted",
       {"DELETE FROM " + table + " WHERE k1 = 3",
        "INSERT INTO " + table + " (k1, k2, note) VALUES (3, 'c', 'new row')"},
       {RowChange::Delete{{{"k1", "3"}, {"k2", "c"}}, {{"note", "under_score"}}}}},
  };
  // A case-insensitive collation would take "theirs" for "THEIRS", and one that pads with spaces
  // would take "THEIRS" for "THEIRS ". Both are common in MariaDB, so the original must be
  // compared exactly for these batches to fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.outside) ASSERT_TRUE(other->change(sql, {}));
    // A good change first: nothing of the batch stays.
    const std::vector<RowChange> changes = {
        {RowChange::Update{{{"k1", "1"}, {"k2", "a"}}, {{"note", "again"}}, {{"note", "mine"}}}},
        c.change,
    };
    // The first change fits, as 1a still holds "mine" from the batch before the cases, and the
    // stale second one counts 0. The rollback restores "mine", which the next case needs as its
    // original again.
    auto failed = run_batch_in_transaction(batch, *row_change_statements(d(), t, changes), words);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, check_expected_rows(1, 0).error().message);
    EXPECT_EQ(note_of(*other, t, "1", "a"), "mine");
  }
  // What the other connection wrote last is still there: neither the updates nor the deletes of
  // the failed batches got through.
  EXPECT_EQ(note_of(*other, t, "2", "b"), "THEIRS ");
  EXPECT_EQ(note_of(*other, t, "3", "c"), "new row");
}

// The parameter doubles as the test name's suffix, so it must consist of letters, digits and
// underscores. SetUp compares the same strings; a new name without a branch there would run on
// SQLite.
INSTANTIATE_TEST_SUITE_P(Engines, GridBuilderPeer,
                         ::testing::Values("postgres", "mariadb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zv::core
