// The schema change statements run on real servers through their client
// libraries (PostgreSQL and MariaDB from the test peers, SQLite in process),
// each change as one batch the way apply runs it; the catalog is then read
// back to see that the change did what it meant.

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/sql/schema_change.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using SC = SchemaChange;
using Change = decltype(SchemaChange::v);
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// One connection, enough to run DDL and read the catalog as text.
class Peer : public BatchConnection {
 public:
  // Decides which engine's DDL `apply` builds, so it must match the server that `rows` talks to.
  virtual const SqlDialect& dialect() const = 0;
  // A reference to a table of that name in the place this connection works in. It does not check
  // that the table exists, so tests also use it for tables yet to be created or already gone.
  virtual ObjectRef table(const std::string& name) const = 0;
  /// The rows of a read, as text (NULL as nullopt).
  virtual Result<Rows> rows(const std::string& sql) = 0;

  // Constant because no test opens a transaction of its own, so each batch starts outside one.
  bool in_transaction() const override { return false; }
  // Goes through `rows`, so any result set is fetched and dropped. `affected` then reads what that
  // same call left behind, so nothing else may run on the connection between the two.
  Result<std::uint64_t> run(const BatchStatement& s) override {
    ZV_TRY(rows(s.text));
    return affected();
  }
  // The view is copied into a string because `PQexec` and the SQLite call take a terminated C
  // string, which a view does not promise.
  Status control(std::string_view sql) override {
    ZV_TRY(rows(std::string(sql)));
    return ok();
  }

  /// The first cell of the first row; "<none>" when there is no row.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    // The message after `<<` is evaluated only when the expectation fails, so `error()` is not
    // touched on a successful result.
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    if (!r || r->empty() || r->front().empty()) return "<none>";
    return r->front().front().value_or("<null>");
  }
  void exec(const std::string& sql) {
    auto r = rows(sql);
    // A fatal assertion returns from this helper alone; the calling test is marked failed but
    // carries on with its next line.
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  /// Builds the change for this engine and runs it as one batch.
  Status apply(Change change, const std::optional<TableStructure>& structure = std::nullopt,
               const std::optional<std::string>& definition = std::nullopt) {
    // Building comes first and returns on a refusal, so a change the builder turns down sends
    // nothing to the server.
    ZV_ASSIGN_OR_RETURN(
        std::vector<BatchStatement> batch,
        schema_change_batch(dialect(), SchemaChange{std::move(change)}, structure, definition));
    ZV_TRY(run_batch_in_transaction(*this, std::move(batch)));
    return ok();
  }

 protected:
  // The row count of the latest `rows` call, 0 where the engine reports none.
  virtual std::uint64_t affected() = 0;
};

// --- PostgreSQL ------------------------------------------------------------------------

struct PgConnDeleter {
  // libpq hands back a connection object even when connecting fails, and that one has to be
  // finished as well.
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Keeps the latest result in `last_` after `rows` returns, because libpq reports the affected row
// count from the result and not from the connection.
class PgServer final : public Peer {
 public:
  explicit PgServer(const testing::PgPeer& peer) : database_(peer.database) {
    // Named so that the text outlives the `values` array, which holds only a pointer to it.
    const std::string port = std::to_string(peer.port);
    // The two arrays run in parallel, entry by entry, and each ends with a null pointer; a key
    // added to one needs its value at the same position in the other.
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {peer.host.c_str(),     port.c_str(),          peer.user.c_str(),
                            peer.password.c_str(), peer.database.c_str(), nullptr};
    // The final 0 makes libpq take the database name literally instead of expanding it as a
    // connection string.
    conn_.reset(PQconnectdbParams(keys, values, 0));
    // Does not stop the constructor: after a failed connection the object still exists and its
    // later statements fail with their own errors.
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Silences notices, such as the one for each missing table in DROP TABLE IF EXISTS. The result
    // is cleared at once as nobody reads it.
    PQclear(PQexec(conn_.get(), "SET client_min_messages = warning"));
  }
  const SqlDialect& dialect() const override { return postgres_dialect(); }
  ObjectRef table(const std::string& name) const override {
    // The schema is fixed to "public". The tests' own SQL names tables without a schema and relies
    // on the search path to reach the same ones.
    return {ObjectKind::table, database_, "public", name, std::nullopt};
  }
  Result<Rows> rows(const std::string& sql) override {
    // Frees the previous result as it stores the new one. The rows below are copied into strings,
    // so they stay valid after the next call.
    last_.reset(PQexec(conn_.get(), sql.c_str()));
    const auto status = PQresultStatus(last_.get());
    // PostgreSQL answers DDL and plain DML with the first status and reads with the second, even a
    // read of no rows. A command without rows has zero tuples, so the loop below returns an empty
    // list.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // Carries the statement and the server's own message, so tests can match a fragment such as
      // "check constraint".
      return Error::server(sql + ": " + PQresultErrorMessage(last_.get()));
    }
    Rows out;
    for (int i = 0; i < PQntuples(last_.get()); ++i) {
      Row row;
      for (int j = 0; j < PQnfields(last_.get()); ++j) {
        // libpq returns an empty string for a NULL value, so NULL has to be asked for separately
        // or it would look like empty text.
        if (PQgetisnull(last_.get(), i, j)) {
          row.emplace_back();
        } else {
          // Values arrive in PostgreSQL's text form, which is why a true boolean reads as "t" in
          // the tests.
          row.emplace_back(PQgetvalue(last_.get(), i, j));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 protected:
  std::uint64_t affected() override {
    const char* n = PQcmdTuples(last_.get());
    // Commands without a count, such as CREATE TABLE, give an empty string, on which `std::stoull`
    // would throw.
    return n && *n ? std::stoull(n) : 0;
  }

 private:
  std::string database_;
  std::unique_ptr<PGconn, PgConnDeleter> conn_;
  std::unique_ptr<PGresult, PgResultDeleter> last_;
};

// --- MariaDB ---------------------------------------------------------------------------

struct MysqlDeleter {
  // Also releases a handle whose connection attempt failed, since `mysql_init` allocated it
  // beforehand.
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct MysqlResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Unlike the PostgreSQL peer, this one saves the affected row count as a number during `rows`,
// because the client library ties it to the connection's latest statement.
class MariaServer final : public Peer {
 public:
  explicit MariaServer(const testing::MariaDbPeer& peer) : database_(peer.database) {
    conn_.reset(mysql_init(nullptr));
    // Has to come before the connect call, which is when the character set is negotiated.
    mysql_options(conn_.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // On success the call returns the handle already owned by `conn_`, so the pointer is tested
    // for null and not stored a second time.
    const bool connected =
        mysql_real_connect(conn_.get(), peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                           peer.database.c_str(), peer.port, nullptr, 0) != nullptr;
    EXPECT_TRUE(connected) << mysql_error(conn_.get());
  }
  const SqlDialect& dialect() const override { return mysql_dialect(); }
  ObjectRef table(const std::string& name) const override {
    // The database stands in the catalog position and the schema stays empty, as MySQL and MariaDB
    // have no level between database and table.
    return {ObjectKind::table, database_, std::nullopt, name, std::nullopt};
  }
  Result<Rows> rows(const std::string& sql) override {
    // Takes the length explicitly. The connection was opened without the multi-statement flag, so
    // each call must hold a single statement.
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) {
      return Error::server(sql + ": " + mysql_error(conn_.get()));
    }
    // Read before the result is stored: for a SELECT the library has no count yet and gives the
    // all-ones value, which `affected` turns into 0. After storing, it would give the number of
    // rows read.
    affected_ = mysql_affected_rows(conn_.get());
    // Buffers the whole result on the client, which leaves the connection free for the next
    // statement.
    std::unique_ptr<MYSQL_RES, MysqlResultDeleter> res(mysql_store_result(conn_.get()));
    Rows out;
    // A statement that yields no result set, such as DDL or an INSERT, has a null result and
    // returns no rows.
    if (!res) return out;
    const unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
      // The lengths belong to the current row, so they are fetched again after each
      // `mysql_fetch_row`.
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      Row row;
      for (unsigned i = 0; i < n; ++i) {
        if (r[i]) {
          // Built from pointer and length, so a zero byte inside a value does not cut it short; a
          // null pointer is how the library marks NULL.
          row.emplace_back(std::string(r[i], lengths[i]));
        } else {
          row.emplace_back();
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 protected:
  // The all-ones value is the library's mark for "no count", as after a SELECT, and must not be
  // passed on as a huge number of rows.
  std::uint64_t affected() override { return affected_ == ~0ULL ? 0 : affected_; }

 private:
  std::string database_;
  std::unique_ptr<MYSQL, MysqlDeleter> conn_;
  std::uint64_t affected_ = 0;
};

// --- SQLite ----------------------------------------------------------------------------

struct SqliteDeleter {
  // SQLite refuses to close a connection that still has unfinalized statements; `rows` finalizes
  // its own before it returns, so none are left here.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteStmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class SqliteFile final : public Peer {
 public:
  explicit SqliteFile(const std::string& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // SQLite normally sets the handle even when opening fails, so it is taken over in either case
    // and closed with the object.
    db_.reset(raw);
  }
  const SqlDialect& dialect() const override { return sqlite_dialect(); }
  ObjectRef table(const std::string& name) const override {
    // "main" is SQLite's own name for the database file that was opened; it takes the place of the
    // database name.
    return {ObjectKind::table, "main", std::nullopt, name, std::nullopt};
  }
  Result<Rows> rows(const std::string& sql) override {
    sqlite3_stmt* raw = nullptr;
    // Compiles the first statement of the text and ignores anything after it, since the tail
    // pointer is null. Each call must therefore hold one statement.
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return Error::server(sql + ": " + sqlite3_errmsg(db_.get()));
    }
    // Takes ownership at once, so the statement is finalized on every return below, including the
    // error one, where the message is read before the statement goes.
    std::unique_ptr<sqlite3_stmt, SqliteStmtDeleter> stmt(raw);
    Rows out;
    int rc = 0;
    // DDL and plain DML go straight to SQLITE_DONE, so the loop body does not run for them.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      Row row;
      for (int j = 0; j < sqlite3_column_count(raw); ++j) {
        // The type has to be asked before the text is read, because reading it as text may convert
        // the value, after which the reported type is undefined.
        if (sqlite3_column_type(raw, j) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          // SQLite converts numbers to text here, so a count of two compares as "2". The cast only
          // bridges its unsigned character type.
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, j)));
        }
      }
      out.push_back(std::move(row));
    }
    // Failures while running, such as a broken constraint, appear from stepping and not from
    // compiling, so they need this second check.
    if (rc != SQLITE_DONE) return Error::server(sql + ": " + sqlite3_errmsg(db_.get()));
    return out;
  }

 protected:
  std::uint64_t affected() override {
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE. DDL leaves the number as it
    // was, so it has meaning only right after one of those three.
    return static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
  }

 private:
  std::unique_ptr<sqlite3, SqliteDeleter> db_;
};

// --- Helpers -----------------------------------------------------------------------------

ColumnDef col(std::string name, std::string type, bool nullable = true,
              std::optional<std::string> def = std::nullopt, bool identity = false) {
  // Fills the struct by position, so the order here must follow the field order of `ColumnDef`:
  // name, type, nullable, default, identity.
  return {std::move(name), std::move(type), nullable, std::move(def), identity};
}

// A column as a session would report it, for tests that write the current structure by hand. Tests
// set the identity, primary key, generated and comment fields themselves where a column needs
// them.
ColumnInfo info(std::string name, std::string type, bool nullable = true,
                std::optional<std::string> def = std::nullopt) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  c.default_value = std::move(def);
  return c;
}

// Keeps apart the tables of test processes that share a server: process 4321 gets "_4321". The
// value is the same throughout one process, so repeated calls name the same table.
std::string run_suffix() { return "_" + std::to_string(::getpid()); }

// A type or default that would end its clause and append actions of its own
// is refused before anything runs, and the column it aimed at stays.
void clause_enders_are_refused(Peer& db, const std::string& text_type) {
  const std::string name = "zv_sc_enders" + run_suffix();
  const ObjectRef t = db.table(name);
  // Clears what an interrupted run under the same process id may have left behind.
  db.exec("DROP TABLE IF EXISTS " + db.dialect().qualified_table(t));
  db.exec("CREATE TABLE " + db.dialect().qualified_table(t) + " (a " + text_type + ", b " +
          text_type + ")");
  // Supplied so that the text is what gets refused: MySQL reads the current column for a type
  // change and could otherwise fail on the missing structure.
  TableStructure structure;
  structure.columns = {info("a", text_type), info("b", text_type)};
  // A valid literal followed by a second ALTER TABLE action. Pasted unchecked after SET DEFAULT it
  // would read "SET DEFAULT 'z', DROP COLUMN b", which both engines would run as two changes.
  const std::string drop = "'z', DROP COLUMN b";
  // `field` is the fragment of the error message that tells which check refused the text, so a
  // type case cannot pass on a complaint about a default.
  const struct {
    const char* name;
    Change change;
    const char* field;
  } cases[] = {
      {"alter default",
       SC::AlterColumn{t, "a", std::nullopt, std::nullopt, DefaultChange{DefaultChange::Set{drop}}},
       "default"},
      {"alter type",
       SC::AlterColumn{t, "a", text_type + ", DROP COLUMN b", std::nullopt, std::nullopt},
       "column type"},
      {"added default", SC::AddColumn{t, col("c", text_type, true, drop)}, "default"},
      {"added type", SC::AddColumn{t, col("c", text_type + ", DROP COLUMN b")}, "column type"},
      {"comment",
       SC::AlterColumn{t, "a", std::nullopt, std::nullopt,
                       DefaultChange{DefaultChange::Set{"'z' /* x */"}}},
       "default"},
  };
  for (const auto& c : cases) {
    // The error kind matters as much as the refusal: a statement that had reached the engine and
    // failed there would come back as `ErrorKind::server`.
    EXPECT_THAT(db.apply(c.change, structure),
                ErrorIs(ErrorKind::invalid_input, HasSubstr(c.field)))
        << c.name;
  }
  // Counts both original columns, so the 2 shows that neither `a` nor `b` was dropped by any of
  // the cases.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = '" + name +
                   "' AND column_name IN ('a', 'b')"),
            "2");
  db.exec("DROP TABLE " + db.dialect().qualified_table(t));
}

TEST(SchemaChangePeer, ClauseEndersInTypesAndDefaultsAreRefused) {
  const auto pg_env = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg_env);
  PgServer pg(*pg_env);
  clause_enders_are_refused(pg, "text");
  const auto maria_env = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(maria_env);
  MariaServer maria(*maria_env);
  // The bad type becomes "varchar(5), DROP COLUMN b", with its comma outside the parentheses,
  // where a type such as decimal(10,2) has none.
  clause_enders_are_refused(maria, "varchar(5)");
}

// --- PostgreSQL ------------------------------------------------------------------------

TEST(SchemaChangePeer, PostgresChangesShowInTheCatalog) {
  const auto env = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(env);
  PgServer pg(*env);
  const std::string p = "zv_sc_parent" + run_suffix();
  const std::string c = "zv_sc_child" + run_suffix();
  // CASCADE also removes foreign keys between leftovers. The names are all lower case, so this
  // unquoted spelling folds to the same tables as the quoted names in the generated DDL.
  pg.exec("DROP TABLE IF EXISTS " + c + ", " + p + ", " + p + "_r, " + p + "_dup CASCADE");
  const ObjectRef parent = pg.table(p);
  const ObjectRef child = pg.table(c);
  const auto column_of = [&](const std::string& table, const std::string& column,
                             const std::string& what) {
    return pg.one("SELECT " + what + " FROM information_schema.columns WHERE table_name = '" +
                  table + "' AND column_name = '" + column + "'");
  };

  // Create with identity, default, NOT NULL and the primary key.
  ASSERT_THAT(pg.apply(SC::CreateTable{
                  parent,
                  {col("id", "bigint", false, std::nullopt, true),
                   col("name", "text", false, std::string("'x'")), col("Mixed Case", "int")},
                  {"id"}}),
              IsOk());
  EXPECT_EQ(column_of(p, "id", "is_identity"), "YES");
  // PostgreSQL stores the default as a typed expression and prints it back with the cast.
  EXPECT_EQ(column_of(p, "name", "column_default"), "'x'::text");
  EXPECT_EQ(column_of(p, "name", "is_nullable"), "NO");
  // Finding the name with its capitals and space intact shows that it was quoted in the CREATE
  // TABLE.
  EXPECT_EQ(column_of(p, "Mixed Case", "data_type"), "integer");
  // Matches the primary key index's column numbers against the table's attributes to get the key's
  // column name.
  EXPECT_EQ(pg.one("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                   "i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indisprimary AND i.indrelid = "
                   "'" +
                   p + "'::regclass"),
            "id");

  // Add, rename, alter and drop a column.
  ASSERT_THAT(pg.apply(SC::AddColumn{parent, col("note", "varchar(20)")}), IsOk());
  ASSERT_THAT(pg.apply(SC::RenameColumn{parent, "note", "memo"}), IsOk());
  // PostgreSQL has no automatic cast from varchar to integer, even for an empty table, so the
  // statement has to spell out the conversion. NOT NULL can be set here because the table has no
  // rows yet.
  ASSERT_THAT(pg.apply(SC::AlterColumn{parent, "memo", std::string("integer"), false,
                                       DefaultChange{DefaultChange::Set{"7"}}}),
              IsOk());
  EXPECT_EQ(column_of(p, "memo", "data_type"), "integer");
  EXPECT_EQ(column_of(p, "memo", "is_nullable"), "NO");
  EXPECT_EQ(column_of(p, "memo", "column_default"), "7");
  // An absent type leaves the type alone, while `true` lifts NOT NULL and `Drop` removes the
  // default, so this undoes two of the three changes above.
  ASSERT_THAT(pg.apply(SC::AlterColumn{parent, "memo", std::nullopt, true,
                                       DefaultChange{DefaultChange::Drop{}}}),
              IsOk());
  EXPECT_EQ(column_of(p, "memo", "is_nullable"), "YES");
  EXPECT_EQ(column_of(p, "memo", "column_default"), "<null>");
  ASSERT_THAT(pg.apply(SC::DropColumn{parent, "memo"}), IsOk());
  EXPECT_EQ(column_of(p, "memo", "data_type"), "<none>");

  // A unique index and a descending one, then a drop.
  ASSERT_THAT(pg.apply(SC::CreateIndex{parent, p + "_u", {{"name", false}}, true}), IsOk());
  ASSERT_THAT(pg.apply(SC::CreateIndex{parent, p + "_d", {{"id", true}}, false}), IsOk());
  EXPECT_THAT(pg.one("SELECT indexdef FROM pg_indexes WHERE indexname = '" + p + "_u'"),
              HasSubstr("CREATE UNIQUE INDEX"));
  // PostgreSQL prints the direction only when it differs from ascending, so the text shows that
  // the flag reached the index.
  EXPECT_THAT(pg.one("SELECT indexdef FROM pg_indexes WHERE indexname = '" + p + "_d'"),
              HasSubstr("(id DESC)"));
  ASSERT_THAT(pg.apply(SC::DropIndex{parent, p + "_d"}), IsOk());
  EXPECT_EQ(pg.one("SELECT count(*) FROM pg_indexes WHERE indexname = '" + p + "_d'"), "0");

  // Foreign key with ON DELETE SET NULL; unique and check constraints.
  ASSERT_THAT(pg.apply(SC::CreateTable{
                  child, {col("id", "int", false), col("parent_id", "bigint")}, {"id"}}),
              IsOk());
  // The action is given in lower case and still has to arrive as SET NULL; the absent update
  // action adds no clause. `parent_id` is nullable, which SET NULL needs once a parent row goes.
  ASSERT_THAT(
      pg.apply(SC::AddForeignKey{
          child, c + "_fk", {"parent_id"}, parent, {"id"}, std::string("set null"), std::nullopt}),
      IsOk());
  EXPECT_EQ(pg.one("SELECT delete_rule FROM information_schema.referential_constraints WHERE "
                   "constraint_name = '" +
                   c + "_fk'"),
            "SET NULL");
  ASSERT_THAT(pg.apply(SC::AddUnique{parent, p + "_uq", {"name", "Mixed Case"}}), IsOk());
  // The check is SQL text and so carries its own quotes, unlike the column names of the unique
  // constraint above, which are quoted by the builder.
  ASSERT_THAT(pg.apply(SC::AddCheck{parent, p + "_ck", "\"Mixed Case\" > 0"}), IsOk());
  const auto contype = [&](const std::string& name) {
    return pg.one("SELECT contype FROM pg_constraint WHERE conname = '" + name + "'");
  };
  // The catalog holds the constraint kind as one letter: "u" for unique, "c" for check.
  EXPECT_EQ(contype(p + "_uq"), "u");
  EXPECT_EQ(contype(p + "_ck"), "c");
  // -1 fails "Mixed Case" > 0, so the constraint is shown to work and not merely to be listed.
  EXPECT_THAT(pg.rows("INSERT INTO " + p + " (name, \"Mixed Case\") VALUES ('a', -1)"),
              ErrorIs(ErrorKind::server, HasSubstr("check constraint")));
  ASSERT_THAT(pg.apply(SC::DropConstraint{parent, p + "_ck", ConstraintKind::check}), IsOk());
  ASSERT_THAT(pg.apply(SC::DropConstraint{parent, p + "_uq", ConstraintKind::unique}), IsOk());
  EXPECT_EQ(contype(p + "_ck"), "<none>");
  EXPECT_EQ(contype(p + "_uq"), "<none>");

  // Truncate restarts the numbering and empties the referencing table too.
  pg.exec("INSERT INTO " + p + " (name) VALUES ('a'), ('b')");
  // Each child row points at a parent row, so a TRUNCATE of the parent alone would be refused.
  pg.exec("INSERT INTO " + c + " SELECT id, id FROM " + p);
  // The flags are, in order: restart the numbering, cascade to referencing tables, and switch off
  // MySQL's foreign key checks.
  ASSERT_THAT(pg.apply(SC::TruncateTable{parent, true, true, false}), IsOk());
  EXPECT_EQ(pg.one("SELECT count(*) FROM " + c), "0");
  // Ids were already handed out above, so getting 1 again shows that the sequence was restarted
  // along with the rows.
  EXPECT_EQ(pg.one("INSERT INTO " + p + " (name) VALUES ('c') RETURNING id"), "1");

  // Empty stays in DELETE.
  ASSERT_THAT(pg.apply(SC::EmptyTable{parent}), IsOk());
  EXPECT_EQ(pg.one("SELECT count(*) FROM " + p), "0");

  // Rename, then drop with CASCADE: the referencing key goes, the table stays.
  ASSERT_THAT(pg.apply(SC::RenameTable{parent, p + "_r"}), IsOk());
  // `parent` still holds the old name after the rename, so the table needs a new reference.
  const ObjectRef renamed = pg.table(p + "_r");
  // The child's foreign key still refers to this table, so a drop without CASCADE would be
  // refused.
  ASSERT_THAT(pg.apply(SC::DropTable{renamed, true}), IsOk());
  // `to_regclass` gives NULL for a table that does not exist, where a cast to regclass would raise
  // an error.
  EXPECT_EQ(pg.one("SELECT to_regclass('" + p + "_r') IS NULL"), "t");
  EXPECT_EQ(pg.one("SELECT count(*) FROM information_schema.referential_constraints WHERE "
                   "constraint_name = '" +
                   c + "_fk'"),
            "0");
  // Succeeds only if the child table outlived the cascade, which took just its foreign key.
  ASSERT_THAT(pg.apply(SC::DropTable{child, false}), IsOk());
}

TEST(SchemaChangePeer, PostgresDuplicateNumbersAfterTheCopiedRows) {
  const auto env = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(env);
  PgServer pg(*env);
  const std::string t = "zv_sc_ids" + run_suffix();
  pg.exec("DROP TABLE IF EXISTS " + t + ", " + t + "_rows, " + t + "_empty");
  pg.exec("CREATE TABLE " + t +
          " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n int GENERATED BY DEFAULT AS "
          "IDENTITY, label text, twice int GENERATED ALWAYS AS (n * 2) STORED)");
  // Both identity columns count on their own, so the rows hold 1, 2 and 3 in `id` and `n`, and 2,
  // 4 and 6 in `twice`.
  pg.exec("INSERT INTO " + t + " (label) VALUES ('a'), ('b'), ('c')");
  ColumnInfo id = info("id", "integer", false);
  // The flags tell the builder which columns are special: PostgreSQL refuses explicit values for a
  // GENERATED ALWAYS identity unless the INSERT overrides it.
  id.identity = id.primary_key = true;
  ColumnInfo n = info("n", "integer", false);
  n.identity = true;
  ColumnInfo twice = info("twice", "integer");
  // A generated column cannot be inserted into, so it has to be left out of the copy and computed
  // anew in the new table.
  twice.generated = true;
  TableStructure s;
  s.object = pg.table(t);
  s.columns = {id, n, info("label", "text"), twice};

  // The new name is plain text, unlike the source reference; the last flag asks for the rows as
  // well.
  ASSERT_THAT(pg.apply(SC::DuplicateTable{pg.table(t), t + "_rows", true}, s), IsOk());
  // Each group is id, n and twice: the second row, "2:2:4", has kept both its numbers and 4 is 2 *
  // 2.
  EXPECT_EQ(pg.one("SELECT string_agg(id || ':' || n || ':' || twice, ',' ORDER BY id) FROM " + t +
                   "_rows"),
            "1:1:2,2:2:4,3:3:6");
  // Both sequences of the copy must stand past the copied 3. Starting at 1 instead, the insert
  // would collide with the copied primary key.
  EXPECT_EQ(pg.one("INSERT INTO " + t + "_rows (label) VALUES ('d') RETURNING id || ':' || n"),
            "4:4");
  // The copy has its own numbering: the original's is untouched.
  EXPECT_EQ(pg.one("INSERT INTO " + t + " (label) VALUES ('e') RETURNING id"), "4");

  ASSERT_THAT(pg.apply(SC::DuplicateTable{pg.table(t), t + "_empty", false}, s), IsOk());
  EXPECT_EQ(pg.one("SELECT count(*) FROM " + t + "_empty"), "0");
  // The one index is that of the primary key, so the empty copy took over the key and not just the
  // columns.
  EXPECT_EQ(pg.one("SELECT count(*) FROM pg_indexes WHERE tablename = '" + t + "_empty'"), "1");
  pg.exec("DROP TABLE " + t + ", " + t + "_rows, " + t + "_empty");
}

// --- MariaDB ---------------------------------------------------------------------------

TEST(SchemaChangePeer, MariaDbChangesShowInTheCatalog) {
  const auto env = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(env);
  MariaServer my(*env);
  const std::string p = "zv_sc_parent" + run_suffix();
  const std::string c = "zv_sc_child" + run_suffix();
  const std::string k = "zv_sc_keyed" + run_suffix();
  // Foreign key names are unique across the database.
  const std::string fk = "fk_parent" + run_suffix();
  // The child comes first because a table that a foreign key still refers to cannot be dropped.
  my.exec("DROP TABLE IF EXISTS " + c + ", " + p + ", " + p + "_r, " + k);
  const ObjectRef parent = my.table(p);
  const ObjectRef child = my.table(c);
  // Limited to the current database, as information_schema covers every database the user can see
  // on the server.
  const auto column_of = [&](const std::string& table, const std::string& column,
                             const std::string& what) {
    return my.one("SELECT " + what +
                  " FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = '" +
                  table + "' AND column_name = '" + column + "'");
  };

  ASSERT_THAT(my.apply(SC::CreateTable{parent,
                                       {col("id", "bigint", false, std::nullopt, true),
                                        col("name", "varchar(20)", false, std::string("'x'"))},
                                       {"id"}}),
              IsOk());
  EXPECT_EQ(column_of(p, "id", "extra"), "auto_increment");
  EXPECT_EQ(column_of(p, "id", "column_key"), "PRI");
  // MariaDB reports a default as an expression, so a string literal comes back with its quotes.
  EXPECT_EQ(column_of(p, "name", "column_default"), "'x'");
  EXPECT_EQ(column_of(p, "name", "is_nullable"), "NO");

  // Column changes; MODIFY COLUMN keeps what the change leaves alone.
  ASSERT_THAT(my.apply(SC::AddColumn{parent, col("note", "varchar(10)")}), IsOk());
  ASSERT_THAT(my.apply(SC::RenameColumn{parent, "note", "memo"}), IsOk());
  TableStructure s;
  s.object = parent;
  ColumnInfo id = info("id", "bigint(20)", false);
  id.identity = id.primary_key = true;
  ColumnInfo name = info("name", "varchar(20)", false, "'x'");
  // Set in this structure and not on the real table, so finding it in the catalog below shows that
  // the statement was built from the structure. Its apostrophe also has to be escaped.
  name.comment = "the user's name";
  s.columns = {id, name, info("memo", "varchar(10)")};
  // Only the type is given. MODIFY COLUMN replaces the whole definition, so NOT NULL, the default
  // and the comment would be lost unless the builder repeats them from `s`.
  ASSERT_THAT(my.apply(SC::AlterColumn{parent, "name", std::string("varchar(50)"), std::nullopt,
                                       std::nullopt},
                       s),
              IsOk());
  EXPECT_EQ(column_of(p, "name", "column_type"), "varchar(50)");
  EXPECT_EQ(column_of(p, "name", "column_default"), "'x'");
  EXPECT_EQ(column_of(p, "name", "is_nullable"), "NO");
  EXPECT_EQ(column_of(p, "name", "column_comment"), "the user's name");
  // The column is NOT NULL already; what counts is that AUTO_INCREMENT is repeated, since a MODIFY
  // COLUMN without it would turn it off.
  ASSERT_THAT(my.apply(SC::AlterColumn{parent, "id", std::nullopt, false, std::nullopt}, s),
              IsOk());
  EXPECT_EQ(column_of(p, "id", "extra"), "auto_increment");
  // No structure is passed: a change of the default alone does not need the current column.
  ASSERT_THAT(my.apply(SC::AlterColumn{parent, "memo", std::nullopt, std::nullopt,
                                       DefaultChange{DefaultChange::Set{"'m'"}}}),
              IsOk());
  EXPECT_EQ(column_of(p, "memo", "column_default"), "'m'");
  ASSERT_THAT(my.apply(SC::DropColumn{parent, "memo"}), IsOk());
  EXPECT_EQ(column_of(p, "memo", "column_type"), "<none>");

  // Unique and descending indexes.
  ASSERT_THAT(my.apply(SC::CreateIndex{parent, "u_name", {{"name", false}}, true}), IsOk());
  ASSERT_THAT(my.apply(SC::CreateIndex{parent, "d_id", {{"id", true}}, false}), IsOk());
  const auto index_of = [&](const std::string& table, const std::string& index,
                            const std::string& what) {
    return my.one("SELECT " + what +
                  " FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                  "table_name = '" +
                  table + "' AND index_name = '" + index + "'");
  };
  EXPECT_EQ(index_of(p, "u_name", "non_unique"), "0");
  // "D" stands for descending, where an ascending index column shows "A".
  EXPECT_EQ(index_of(p, "d_id", "collation"), "D");
  ASSERT_THAT(my.apply(SC::DropIndex{parent, "d_id"}), IsOk());
  EXPECT_EQ(index_of(p, "d_id", "collation"), "<none>");

  // The index named PRIMARY is the primary key.
  const ObjectRef keyed = my.table(k);
  ASSERT_THAT(my.apply(SC::CreateTable{keyed, {col("a", "int", false)}, {"a"}}), IsOk());
  // Works because `a` has no AUTO_INCREMENT; MariaDB requires such a column to be part of a key
  // and would refuse to drop its only one.
  ASSERT_THAT(my.apply(SC::DropIndex{keyed, "PRIMARY"}), IsOk());
  EXPECT_EQ(index_of(k, "PRIMARY", "column_name"), "<none>");
  ASSERT_THAT(my.apply(SC::DropTable{keyed, true}), IsOk());

  // Foreign key, unique and check constraints, each dropped by its kind.
  ASSERT_THAT(my.apply(SC::CreateTable{
                  child, {col("id", "int", false), col("parent_id", "bigint")}, {"id"}}),
              IsOk());
  ASSERT_THAT(my.apply(SC::AddForeignKey{child,
                                         fk,
                                         {"parent_id"},
                                         parent,
                                         {"id"},
                                         std::string("SET NULL"),
                                         std::string("cascade")}),
              IsOk());
  EXPECT_EQ(my.one("SELECT delete_rule FROM information_schema.referential_constraints WHERE "
                   "constraint_schema = DATABASE() AND constraint_name = '" +
                   fk + "'"),
            "SET NULL");
  // `parent_id` comes second on purpose for the drop below: the foreign key needs an index that
  // starts with its column, and one that served it could not be dropped.
  ASSERT_THAT(my.apply(SC::AddUnique{child, "uq_parent", {"id", "parent_id"}}), IsOk());
  ASSERT_THAT(my.apply(SC::AddCheck{child, "ck_id", "id > 0"}), IsOk());
  const auto constraint = [&](const std::string& name) {
    return my.one(
        "SELECT constraint_type FROM information_schema.table_constraints WHERE "
        "table_schema = DATABASE() AND table_name = '" +
        c + "' AND constraint_name = '" + name + "'");
  };
  EXPECT_EQ(constraint("uq_parent"), "UNIQUE");
  EXPECT_EQ(constraint("ck_id"), "CHECK");
  ASSERT_THAT(my.apply(SC::DropConstraint{child, "ck_id", ConstraintKind::check}), IsOk());
  ASSERT_THAT(my.apply(SC::DropConstraint{child, "uq_parent", ConstraintKind::unique}), IsOk());
  EXPECT_EQ(constraint("ck_id"), "<none>");
  EXPECT_EQ(constraint("uq_parent"), "<none>");

  // TRUNCATE of a referenced table needs the switch, which is back on after it.
  my.exec("INSERT INTO " + p + " (name) VALUES ('a'), ('b')");
  // Refers to parent id 1, the first number the empty parent table handed out just above.
  my.exec("INSERT INTO " + c + " VALUES (1, 1)");
  // InnoDB refuses to truncate a table that a foreign key refers to, so without the switch the
  // server's error comes through.
  EXPECT_THAT(my.apply(SC::TruncateTable{parent, false, false, false}),
              ErrorIs(ErrorKind::server, HasSubstr("foreign key")));
  // The child row (1, 1) stays and now points at no parent, since nothing is checked or cascaded
  // while the switch is off.
  ASSERT_THAT(my.apply(SC::TruncateTable{parent, false, false, true}), IsOk());
  EXPECT_EQ(my.one("SELECT count(*) FROM " + p), "0");
  // The setting belongs to the session, so left off it would affect all later statements on this
  // connection.
  EXPECT_EQ(my.one("SELECT @@FOREIGN_KEY_CHECKS"), "1");

  ASSERT_THAT(my.apply(SC::EmptyTable{child}), IsOk());
  EXPECT_EQ(my.one("SELECT count(*) FROM " + c), "0");
  // Done before the parent is renamed and dropped, as the key would block that drop.
  ASSERT_THAT(my.apply(SC::DropConstraint{child, fk, ConstraintKind::foreign_key}), IsOk());
  EXPECT_EQ(constraint(fk), "<none>");

  ASSERT_THAT(my.apply(SC::RenameTable{parent, p + "_r"}), IsOk());
  EXPECT_EQ(my.one("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                   "DATABASE() AND table_name = '" +
                   p + "_r'"),
            "1");
  ASSERT_THAT(my.apply(SC::DropTable{my.table(p + "_r"), true}), IsOk());
  ASSERT_THAT(my.apply(SC::DropTable{child, false}), IsOk());
}

TEST(SchemaChangePeer, MariaDbFailedTruncateTurnsForeignKeyChecksBackOn) {
  const auto env = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(env);
  MariaServer my(*env);
  // Never created, so the TRUNCATE in the middle of the batch fails after the checks have been
  // turned off.
  const ObjectRef missing = my.table("zv_sc_missing" + run_suffix());
  // Builds without error because the builder does not ask the server whether the table exists.
  auto batch = schema_change_batch(my.dialect(),
                                   SchemaChange{SC::TruncateTable{missing, false, false, true}},
                                   std::nullopt, std::nullopt);
  ASSERT_THAT(batch, IsOk());

  // Without the cleanup step the failure would leave the checks off.
  std::vector<BatchStatement> unflagged = *batch;
  // The last statement is the one that turns the checks back on; without the flag it is skipped
  // like any other statement after a failure.
  unflagged.back().cleanup = false;
  EXPECT_THAT(run_batch_in_transaction(my, unflagged),
              ErrorIs(ErrorKind::server, HasSubstr("doesn't exist")));
  // Stays 0 after the failed batch because a session variable is not part of the transaction and
  // no rollback restores it.
  EXPECT_EQ(my.one("SELECT @@FOREIGN_KEY_CHECKS"), "0");
  // Puts the session back by hand, so the second run starts from the normal state.
  my.exec("SET FOREIGN_KEY_CHECKS = 1");

  // The cleanup statement runs this time, yet the error reported is still that of the TRUNCATE.
  EXPECT_THAT(run_batch_in_transaction(my, *batch),
              ErrorIs(ErrorKind::server, HasSubstr("doesn't exist")));
  EXPECT_EQ(my.one("SELECT @@FOREIGN_KEY_CHECKS"), "1");
}

TEST(SchemaChangePeer, MariaDbDuplicateWithAndWithoutRows) {
  const auto env = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(env);
  MariaServer my(*env);
  const std::string t = "zv_sc_dup" + run_suffix();
  my.exec("DROP TABLE IF EXISTS " + t + ", " + t + "_rows, " + t + "_empty");
  my.exec("CREATE TABLE " + t +
          " (id int AUTO_INCREMENT PRIMARY KEY, label varchar(10), twice int AS (id * 2))");
  my.exec("INSERT INTO " + t + " (label) VALUES ('a'), ('b')");
  ColumnInfo id = info("id", "int(11)", false);
  id.identity = id.primary_key = true;
  ColumnInfo twice = info("twice", "int(11)");
  twice.generated = true;
  TableStructure s;
  s.object = my.table(t);
  s.columns = {id, info("label", "varchar(10)"), twice};
  // Copying rows needs the structure, because the generated column has to be left out of the
  // INSERT.
  ASSERT_THAT(my.apply(SC::DuplicateTable{my.table(t), t + "_rows", true}, s), IsOk());
  EXPECT_EQ(
      my.one("SELECT group_concat(id, ':', label, ':', twice ORDER BY id) FROM " + t + "_rows"),
      "1:a:2,2:b:4");
  // A copy without rows needs no column list, so it works without the structure.
  ASSERT_THAT(my.apply(SC::DuplicateTable{my.table(t), t + "_empty", false}), IsOk());
  EXPECT_EQ(my.one("SELECT count(*) FROM " + t + "_empty"), "0");
  my.exec("DROP TABLE " + t + ", " + t + "_rows, " + t + "_empty");
}

// --- SQLite ----------------------------------------------------------------------------

class SqliteSchemaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory;
    // tests within one process run in turn and each removes it.
    dir_ = std::filesystem::temp_directory_path() / ("zv_schema_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<SqliteFile>((dir_ / "schema.db").string());
  }
  void TearDown() override {
    // The connection has to close before its file is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<SqliteFile> db_;
};

TEST_F(SqliteSchemaPeer, ChangesShowInThePragmas) {
  SqliteFile& db = *db_;
  const ObjectRef t = db.table("items");
  ASSERT_THAT(db.apply(SC::CreateTable{t,
                                       {col("id", "integer", false, std::nullopt, true),
                                        col("name", "text", false, std::string("'x'"))},
                                       {"id"}}),
              IsOk());
  // Joins two flags into one string: "11" means part of the primary key and NOT NULL. `notnull` is
  // quoted because it is an SQLite keyword.
  EXPECT_EQ(db.one("SELECT pk || \"notnull\" FROM pragma_table_info('items') WHERE name = 'id'"),
            "11");
  // Reads as the default 'x', quotes included, followed by 1 for NOT NULL.
  EXPECT_EQ(db.one("SELECT dflt_value || \"notnull\" FROM pragma_table_info('items') WHERE name = "
                   "'name'"),
            "'x'1");
  db.exec("INSERT INTO items (name) VALUES ('a')");
  EXPECT_EQ(db.one("SELECT id FROM items"), "1");

  ASSERT_THAT(db.apply(SC::AddColumn{t, col("note", "text")}), IsOk());
  ASSERT_THAT(db.apply(SC::RenameColumn{t, "note", "memo"}), IsOk());
  // Refused while building, so `memo` is unchanged and can be dropped next.
  EXPECT_THAT(db.apply(SC::AlterColumn{t, "memo", std::string("int"), std::nullopt, std::nullopt}),
              ErrorIs(ErrorKind::unsupported,
                      "SQLite cannot change a column's type, nullability or default. Create a new "
                      "table and copy the rows."));
  ASSERT_THAT(db.apply(SC::DropColumn{t, "memo"}), IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('items') WHERE name = 'memo'"), "0");

  ASSERT_THAT(db.apply(SC::CreateIndex{t, "items_d", {{"name", true}}, true}), IsOk());
  EXPECT_EQ(db.one("SELECT \"unique\" FROM pragma_index_list('items') WHERE name = 'items_d'"),
            "1");
  EXPECT_EQ(db.one("SELECT \"desc\" FROM pragma_index_xinfo('items_d') WHERE name = 'name'"), "1");
  // SQLite cannot add a constraint to an existing table, so uniqueness arrives as an index, listed
  // under the name given here.
  ASSERT_THAT(db.apply(SC::AddUnique{t, "items_u", {"id", "name"}}), IsOk());
  EXPECT_EQ(db.one("SELECT \"unique\" FROM pragma_index_list('items') WHERE name = 'items_u'"),
            "1");
  ASSERT_THAT(db.apply(SC::DropIndex{t, "items_d"}), IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM pragma_index_list('items') WHERE name = 'items_d'"), "0");
  // The refusal depends on the engine and not on the tables: "other" does not exist and is never
  // looked up.
  EXPECT_THAT(
      db.apply(SC::AddForeignKey{
          t, "fk", {"id"}, db.table("other"), {"id"}, std::string("set null"), std::nullopt}),
      ErrorIs(ErrorKind::unsupported, HasSubstr("when a table is created")));

  ASSERT_THAT(db.apply(SC::EmptyTable{t}), IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM items"), "0");
  ASSERT_THAT(db.apply(SC::RenameTable{t, "things"}), IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'things'"), "1");
  ASSERT_THAT(db.apply(SC::DropTable{db.table("things"), true}), IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'things'"), "0");
}

TEST_F(SqliteSchemaPeer, TruncateResetsTheCounterAndDuplicateCopiesTheDefinition) {
  SqliteFile& db = *db_;
  db.exec(
      "create table seq (id integer primary key autoincrement, label text default 'x', "
      "twice int generated always as (id * 2))");
  db.exec("INSERT INTO seq (label) VALUES ('a'), ('b')");
  // SQLite keeps the CREATE text of each table in its catalog; this is the `definition` that the
  // duplicates and the truncate below work from.
  const std::string definition = db.one("SELECT sql FROM sqlite_master WHERE name = 'seq'");
  const ObjectRef seq = db.table("seq");

  ColumnInfo id = info("id", "integer", false);
  id.identity = id.primary_key = true;
  ColumnInfo twice = info("twice", "int");
  twice.generated = true;
  TableStructure s;
  s.object = seq;
  s.columns = {id, info("label", "text", true, "'x'"), twice};
  // Uses both inputs: the definition, with the name replaced, creates the table, and the structure
  // tells which columns to copy, leaving out `twice`.
  ASSERT_THAT(db.apply(SC::DuplicateTable{seq, "seq_rows", true}, s, definition), IsOk());
  EXPECT_EQ(db.one("SELECT group_concat(id || ':' || label || ':' || twice) FROM seq_rows"),
            "1:a:2,2:b:4");
  // The definition alone is enough when no rows are copied.
  ASSERT_THAT(db.apply(SC::DuplicateTable{seq, "seq_empty", false}, std::nullopt, definition),
              IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM seq_empty"), "0");
  // The default survives because the table is made from the CREATE text; a CREATE TABLE AS SELECT
  // would have lost it.
  EXPECT_EQ(db.one("SELECT dflt_value FROM pragma_table_info('seq_empty') WHERE name = 'label'"),
            "'x'");

  // Restarting the ids needs the definition; the rows and the counter kept in `sqlite_sequence`
  // are both cleared.
  ASSERT_THAT(db.apply(SC::TruncateTable{seq, true, false, false}, std::nullopt, definition),
              IsOk());
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_sequence WHERE name = 'seq'"), "0");
  db.exec("INSERT INTO seq (label) VALUES ('c')");
  // With the old counter still in place this row would have got 3, after the earlier 1 and 2.
  EXPECT_EQ(db.one("SELECT id FROM seq"), "1");
  // The copy kept its own counter.
  db.exec("INSERT INTO seq_rows (label) VALUES ('c')");
  // The counter is kept per table name, so resetting that of `seq` leaves the copy to go on from
  // its copied 2 to 3.
  EXPECT_EQ(db.one("SELECT max(id) FROM seq_rows"), "3");
}

}  // namespace
}  // namespace zv::core
