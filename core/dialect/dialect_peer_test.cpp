// Literals and names written by the dialects, read back by real servers: a
// hostile value or name must come back byte for byte under each setting that
// changes how the server reads text.

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/sql/filter.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

// Built once on first use, so the reference stays valid for the whole run. The values hold what
// could end or alter a literal: quotes, backslashes before quotes, comment marks, dollar tags and
// multi-byte characters. None holds a NUL byte (`\x41\0` here is plain backslash text), because
// the statements are passed on as C strings and would be cut there.
const std::vector<std::string>& hostile_values() {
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

// Free filters of the grid. An accepted one must stay one expression on the
// server whichever way the server reads a backslash in a plain string; one
// whose strings would end elsewhere under the other reading is refused.
struct FilterCase {
  std::string_view filter;
  // False also means that the refusal has to name the backslash as its reason.
  bool accepted;
};

// Each accepted filter of `cases` counts the rows of `from` once per setting:
// one row back, or the filter left its parentheses.
template <class Count>
void check_filters(const SqlDialect& d, std::initializer_list<FilterCase> cases, Count count) {
  for (const FilterCase& c : cases) {
    auto checked = validate_filter(d, std::string(c.filter));
    // Not fatal, so one wrong verdict does not hide the cases after it.
    EXPECT_EQ(checked.has_value(), c.accepted) << c.filter;
    if (!checked) {
      EXPECT_NE(checked.error().message.find("backslash"), std::string::npos) << c.filter;
      // A refused filter is never sent to the server; there is no filter text to send.
      continue;
    }
    for (bool other_setting : {false, true}) {
      // `count` must return the number of result rows, not the counted value. An aggregate without
      // GROUP BY gives exactly one row however many rows the filter matches, so a second row can
      // only come from text that escaped the parentheses.
      EXPECT_EQ(count(**checked, other_setting), 1u)
          << c.filter << (other_setting ? " (other)" : "");
    }
  }
}

// The process id keeps two runs against the same server from colliding. With tag `t` and process
// 123 the first name is `t123we"ird`.
std::vector<std::string> hostile_names(std::string_view tag) {
  const std::string run = std::to_string(::getpid());
  std::vector<std::string> names;
  for (std::string_view shape : {"we\"ird", "a b", "Mixed", "select", "x]y", "a`b", "caf\xC3\xA9",
                                 "a\\b", "$$d", "--c", "*/e", "q'u"}) {
    names.push_back(std::string(tag) + run + std::string(shape));
  }
  return names;
}

// The MariaDB and SQLite tests pass no schema and name the container through `database` alone.
ObjectRef table_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef r;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

// --- PostgreSQL -----------------------------------------------------------------------

struct PgConnDeleter {
  // Also needed after a failed connection: libpq hands back an object that carries the error and
  // still has to be finished.
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Keys and values are parallel arrays, each ended by a null pointer. They hold bare pointers, so
// `port` must stay alive until the connect call returns. A failed connection is only recorded
// here; the tests repeat the check with ASSERT because a helper cannot stop its caller.
PgConn pg_connect(const testing::PgPeer& peer) {
  const std::string port = std::to_string(peer.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {peer.host.c_str(),     port.c_str(),          peer.user.c_str(),
                          peer.password.c_str(), peer.database.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

// Commands such as SET or CREATE report COMMAND_OK and queries report TUPLES_OK, so both count as
// success. After a failure the result is still returned, with no rows in it.
PgResult pg_exec(PGconn* conn, const std::string& sql) {
  PgResult r(PQexec(conn, sql.c_str()));
  const auto status = PQresultStatus(r.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << PQresultErrorMessage(r.get());
  return r;
}

// Reads the first column only. An SQL NULL comes back as an empty string and cannot be told from
// one here.
std::string pg_cell(PGresult* r, int row) {
  return std::string(PQgetvalue(r, row, 0), static_cast<std::size_t>(PQgetlength(r, row, 0)));
}

TEST(DialectPeer, PostgresStringLiteralsRoundTrip) {
  const auto peer = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
  const SqlDialect& d = postgres_dialect();
  // With the setting off, the server reads a backslash in a plain `'...'` string as an escape;
  // with it on, as an ordinary character. The same dialect object must serve both.
  for (std::string_view setting : {"on", "off"}) {
    pg_exec(conn.get(), "SET standard_conforming_strings = " + std::string(setting));
    // With conforming strings off, a backslash in a plain string raises a warning. Silencing it
    // does not change how the value is read.
    pg_exec(conn.get(), "SET escape_string_warning = off");
    for (const std::string& v : hostile_values()) {
      PgResult r = pg_exec(conn.get(), "SELECT " + d.string_literal(v));
      // Fatal, because the next line reads row 0.
      ASSERT_EQ(PQntuples(r.get()), 1) << v;
      EXPECT_EQ(pg_cell(r.get(), 0), v) << "standard_conforming_strings=" << setting;
    }
    PgResult bin =
        pg_exec(conn.get(), "SELECT encode(" + *d.binary_literal("00ff5c27") + ", 'hex')");
    // The four bytes include a zero byte, a backslash (5c) and a quote (27). Comparing them as hex
    // avoids reading raw binary out of a text result.
    EXPECT_EQ(pg_cell(bin.get(), 0), "00ff5c27") << setting;
  }
}

TEST(DialectPeer, PostgresFiltersStayOneExpressionUnderBothStringSettings) {
  const auto peer = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
  pg_exec(conn.get(), "SET escape_string_warning = off");
  // In the refused filter, conforming strings see two literals, `'\'` and `') UNION SELECT 42 --
  // '`. With backslash escapes the first literal runs on to the quote after `||`, the parenthesis
  // then closes the WHERE, and UNION adds a second row. `'a\_%'` is accepted because its backslash
  // does not precede a quote, and the E'' string reads the same under both settings.
  check_filters(postgres_dialect(),
                {
                    {"c = 'it''s'", true},
                    {"c = E'it\\'s'", true},
                    {"c LIKE 'a\\_%'", true},
                    {"c = '\\' || ') UNION SELECT 42 -- '", false},
                },
                [&](const std::string& filter, bool off) {
                  // Set before every count, since the setting lasts for the session and the
                  // previous count may have left the other one.
                  pg_exec(conn.get(),
                          std::string("SET standard_conforming_strings = ") + (off ? "off" : "on"));
                  PgResult r(PQexec(
                      conn.get(),
                      ("SELECT count(*) FROM (VALUES ('a'), ('it''s')) t(c) WHERE (" + filter + ")")
                          .c_str()));
                  EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK)
                      << PQresultErrorMessage(r.get());
                  return static_cast<std::size_t>(PQntuples(r.get()));
                });
}

TEST(DialectPeer, PostgresQualifiedNamesRoundTrip) {
  const auto peer = testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
  const SqlDialect& d = postgres_dialect();
  // The schema name carries a space and a double quote, so both parts of the qualified name depend
  // on quoting.
  const std::string schema = "zv s\"" + std::to_string(::getpid());
  // Keeps notices quiet, such as the list of tables that the final cascade drops.
  pg_exec(conn.get(), "SET client_min_messages = warning");
  pg_exec(conn.get(), "CREATE SCHEMA " + d.quote_identifier(schema));
  for (const std::string& name : hostile_names("t")) {
    const ObjectRef ref = table_ref(peer->database, schema, name);
    pg_exec(conn.get(), "CREATE TABLE " + d.qualified_table(ref) + " (id int)");
    const char* params[] = {schema.c_str(), name.c_str()};
    // The names go in as parameters and not through the dialect's own literals, so an error in
    // `string_literal` cannot mask one in identifier quoting. The catalog holds the name without
    // quotes, which makes it directly comparable.
    PgResult r(PQexecParams(conn.get(),
                            "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON "
                            "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
                            2, nullptr, params, nullptr, nullptr, 0));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    ASSERT_EQ(PQntuples(r.get()), 1) << name;
    EXPECT_EQ(pg_cell(r.get(), 0), name);
  }
  // CASCADE takes the tables along, so the loop has no drop of its own.
  pg_exec(conn.get(), "DROP SCHEMA " + d.quote_identifier(schema) + " CASCADE");
}

// --- MariaDB ----------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct MysqlResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlConn = std::unique_ptr<MYSQL, MysqlDeleter>;
using MysqlResult = std::unique_ptr<MYSQL_RES, MysqlResultDeleter>;

MysqlConn maria_connect(const testing::MariaDbPeer& peer) {
  MysqlConn conn(mysql_init(nullptr));
  // Must come before the connect call to take effect. The test values include a four-byte
  // character, which needs utf8mb4.
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const bool ok =
      mysql_real_connect(conn.get(), peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                         peer.database.c_str(), peer.port, nullptr, 0) != nullptr;
  EXPECT_TRUE(ok) << mysql_error(conn.get());
  // On failure the handle is closed as it leaves scope and the caller gets null, which the tests
  // catch with ASSERT_TRUE. The error text is read before that, while the handle is still open.
  return ok ? std::move(conn) : nullptr;
}

// Runs a statement and returns the first column of each row.
std::vector<std::string> maria_rows(MYSQL* conn, const std::string& sql) {
  std::vector<std::string> out;
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << mysql_error(conn);
    return out;
  }
  // Fetches the complete result at once, leaving the connection free for the next statement. It is
  // null for statements without a result set, such as SET or CREATE, and those return an empty
  // list.
  MysqlResult res(mysql_store_result(conn));
  if (!res) return out;
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    // The length comes from the server's answer, so the comparison covers the exact bytes and does
    // not stop at a terminator.
    out.emplace_back(row[0], lengths[0]);
  }
  return out;
}

TEST(DialectPeer, MariaDbStringLiteralsRoundTripUnderBothSqlModes) {
  const auto peer = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  MysqlConn conn = maria_connect(*peer);
  ASSERT_TRUE(conn);
  for (bool no_backslash : {false, true}) {
    maria_rows(conn.get(), no_backslash ? "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"
                                        : "SET SESSION sql_mode = DEFAULT");
    const std::vector<std::string> mode = maria_rows(conn.get(), "SELECT @@SESSION.sql_mode");
    ASSERT_EQ(mode.size(), 1u);
    // The mode is read back from the server instead of assumed from the loop flag, so the parsing
    // of a real mode list is tested too. If it picked the wrong reading, values with a backslash
    // would come back changed.
    const SqlDialect& d = mysql_dialect(mysql_backslashes_for_sql_mode(mode[0]));
    for (const std::string& v : hostile_values()) {
      const std::vector<std::string> rows = maria_rows(conn.get(), "SELECT " + d.string_literal(v));
      ASSERT_EQ(rows.size(), 1u) << v;
      EXPECT_EQ(rows[0], v) << "sql_mode=" << mode[0];
    }
    // A contains filter on a value holding LIKE's own characters matches it
    // literally under either mode.
    const std::string pattern = d.text_match_pattern(TextMatch::contains, "a%_\\b");
    const std::vector<std::string> hit =
        maria_rows(conn.get(), "SELECT 1 FROM (SELECT " + d.string_literal("xa%_\\by") +
                                   " AS c UNION ALL SELECT 'xazzby') t WHERE " +
                                   d.contains_filter("c", d.string_literal(pattern)));
    // The pattern is `%a\%\_\\b%`, and `string_literal` then writes it for the current mode. Were
    // `%` and `_` wildcards, they could stand for the two z's in `xazzby` and two rows would come
    // back.
    EXPECT_EQ(hit.size(), 1u) << "sql_mode=" << mode[0];
  }
}

TEST(DialectPeer, MariaDbFiltersStayOneExpressionUnderBothSqlModes) {
  const auto peer = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  MysqlConn conn = maria_connect(*peer);
  ASSERT_TRUE(conn);
  // `'it''s'` ends at the same quote in both modes. `'it\'s'` is whole only while a backslash
  // escapes; in the other mode it ends after the backslash and the last quote opens a new string.
  // In the UNION filter that early end lets `)` close the WHERE.
  check_filters(mysql_dialect(),
                {
                    {"c = 'it''s'", true},
                    {"c LIKE 'a\\_%'", true},
                    {"'\\' ) UNION SELECT 42 -- '", false},
                    {"c = 'it\\'s'", false},
                    {"c = \"say \\\"hi\\\"\"", false},
                },
                [&](const std::string& filter, bool no_backslash) {
                  maria_rows(conn.get(), no_backslash
                                             ? "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"
                                             : "SET SESSION sql_mode = DEFAULT");
                  // A statement the server rejects yields an empty list, so it counts 0 and fails
                  // the comparison with 1.
                  return maria_rows(conn.get(),
                                    "SELECT COUNT(*) FROM (SELECT 'a' AS c UNION ALL SELECT "
                                    "'it''s') t WHERE (" +
                                        filter + ")")
                      .size();
                });
}

TEST(DialectPeer, MariaDbQualifiedNamesRoundTrip) {
  const auto peer = testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  MysqlConn conn = maria_connect(*peer);
  ASSERT_TRUE(conn);
  // This is the reading where a backslash escapes. The lookup of the name with a backslash goes
  // through `string_literal`, so the session must not run with NO_BACKSLASH_ESCAPES.
  const SqlDialect& d = mysql_dialect();
  for (const std::string& name : hostile_names("t")) {
    const ObjectRef ref = table_ref(peer->database, std::nullopt, name);
    maria_rows(conn.get(), "CREATE TABLE " + d.qualified_table(ref) + " (id int)");
    const std::vector<std::string> found = maria_rows(
        conn.get(), "SELECT table_name FROM information_schema.tables WHERE table_schema = " +
                        d.string_literal(peer->database) +
                        " AND table_name = " + d.string_literal(name));
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0], name);
    // The tables are created in the peer's own database, with no schema to drop as a whole, so
    // each one is removed by itself.
    maria_rows(conn.get(), "DROP TABLE " + d.qualified_table(ref));
  }
}

// --- SQLite -----------------------------------------------------------------------------

struct SqliteDeleter {
  // SQLite refuses to close a connection that still has unfinalized statements. `sqlite_rows`
  // finalizes its statement before returning, so none is left by then.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDeleter>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    return out;
  }
  // Ownership starts only after a successful prepare; on an error SQLite sets the pointer to null
  // and there is nothing to finalize.
  SqliteStmt stmt(raw);
  int rc = 0;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // The text is fetched before the byte count, because the count then refers to the converted
    // text. A NULL column gives a null pointer and a count of 0, which becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    out.emplace_back(text ? text : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
  }
  // The loop ends on any code but ROW; this tells a finished statement from one that failed
  // midway.
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  return out;
}

// Runs in memory inside the process, so it needs no peer and leaves nothing to drop.
TEST(DialectPeer, SqliteLiteralsAndNamesRoundTrip) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  SqliteDb db(raw);
  const SqlDialect& d = sqlite_dialect();
  for (const std::string& v : hostile_values()) {
    const std::vector<std::string> rows = sqlite_rows(db.get(), "SELECT " + d.string_literal(v));
    ASSERT_EQ(rows.size(), 1u) << v;
    EXPECT_EQ(rows[0], v);
  }
  for (const std::string& name : hostile_names("t")) {
    // `main` is SQLite's own name for the primary database of a connection.
    const ObjectRef ref = table_ref("main", std::nullopt, name);
    sqlite_rows(db.get(), "CREATE TABLE " + d.qualified_table(ref) + " (id int)");
    const std::vector<std::string> found =
        sqlite_rows(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name = " +
                                  d.string_literal(name));
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0], name);
  }
}

}  // namespace
}  // namespace zv::core
