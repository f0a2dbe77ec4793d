// The classification checked against the servers themselves: a statement that
// a read-only transaction lets through must be a read, one it refuses must be
// a write; Redis's own command flags must agree with our read and write lists;
// and a formatted script must give the results its original gives.

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/analyze.h"
#include "core/sql/format.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using testing::MariaDbPeer;
using testing::PgPeer;
using testing::RedisPeer;

// Each test connects to a live server, walks a fixed table of statements or command names, and
// compares what the server does with what the program says of the same text. The PostgreSQL
// classification tests wrap every server-run table entry in its own read-only transaction and roll
// it back, so one entry cannot disturb the next. The Redis test sends no listed command; it looks
// up flags with COMMAND INFO. The formatter tests run each script twice, as written and as
// formatted, and compare the rows flattened to one string. Connections and replies are held by
// unique_ptr with the deleters defined here, so an early return from a failed ASSERT still frees
// them.
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

PgConn pg_connect(const PgPeer& p) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  // Named so that it outlives the `c_str()` pointer stored in `values`; a temporary would be gone
  // before the connect call reads it.
  const std::string port = std::to_string(p.port);
  // Matched to `keys` by index and ended by the same nullptr, so an option has to be added at the
  // same place in both arrays.
  const char* values[] = {p.host.c_str(), port.c_str(), p.user.c_str(), p.password.c_str(),
                          p.database.c_str(), "verify-full", p.ca.c_str(), nullptr};
  // A failed attempt still yields a connection object that holds the error text, so callers must
  // check PQstatus before they use it.
  return PgConn(PQconnectdbParams(keys, values, 0));
}

// True only for a finished command or a row set; any other status, such as an error or a COPY
// waiting for data, counts as failure. With several statements in `sql`, PQexec stops at the first
// error and returns the last result, so one call can judge a whole setup script.
bool pg_ok(PGconn* c, const std::string& sql) {
  PgResult r(PQexec(c, sql.c_str()));
  const auto st = PQresultStatus(r.get());
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Copies the message out of the connection, because libpq replaces it when the next command runs.
// Call this before sending anything else.
std::string pg_error(PGconn* c) { return PQerrorMessage(c); }

// Requires `sql` to hold exactly one statement. Another count is recorded as a test failure
// without stopping the caller; with no statement at all the answer is true, and the empty check
// also keeps `statements[0]` from being read.
bool classified_writes(std::string_view sql, SqlFlavor flavor) {
  auto statements = split_statements(sql, flavor);
  EXPECT_EQ(statements.size(), 1u) << sql;
  return statements.empty() || statements[0].writes;
}

// The server's verdict is the expected value, so the table carries no read or write marks of its
// own. For example, EXPLAIN DELETE only plans and is accepted, so it must classify as a read,
// while EXPLAIN ANALYZE DELETE executes, is refused, and must classify as a write.
TEST(ClassificationPeerTest, PostgresReadOnlyTransactionAgrees) {
  auto peer = PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << pg_error(conn.get());
  // Runs outside any read-only transaction so that the objects really exist. The leading drops
  // clear what an earlier run left behind, which lets the test be repeated on the same database.
  ASSERT_TRUE(pg_ok(conn.get(),
                    "DROP TABLE IF EXISTS zv_cls; DROP SEQUENCE IF EXISTS zv_cls_seq;"
                    "CREATE TABLE zv_cls(a int); INSERT INTO zv_cls VALUES (1), (2);"
                    "CREATE SEQUENCE zv_cls_seq;"))
      << pg_error(conn.get());

  // An entry must either run cleanly against the objects created above or be one that should count
  // as writing. Any server error is taken as a refusal, so a misspelt read would be reported as a
  // wrong classification.
  const std::string_view statements[] = {
      "SELECT 1",
      "SELECT * FROM zv_cls WHERE a > 1",
      "WITH x AS (SELECT a FROM zv_cls) SELECT count(*) FROM x",
      "TABLE zv_cls",
      "VALUES (1), (2)",
      "SHOW search_path",
      "EXPLAIN SELECT * FROM zv_cls",
      "EXPLAIN DELETE FROM zv_cls",
      "EXPLAIN ANALYZE SELECT * FROM zv_cls",
      "EXPLAIN (ANALYZE, BUFFERS) SELECT 1",
      "EXPLAIN ANALYZE DELETE FROM zv_cls",
      "EXPLAIN ANALYSE DELETE FROM zv_cls",
      "EXPLAIN (ANALYZE) DELETE FROM zv_cls",
      "EXPLAIN (ANALYZE true, VERBOSE) UPDATE zv_cls SET a = 3",
      "EXPLAIN ANALYZE VERBOSE DELETE FROM zv_cls",
      "EXPLAIN ANALYZE INSERT INTO zv_cls VALUES (9)",
      "INSERT INTO zv_cls VALUES (3)",
      "UPDATE zv_cls SET a = a + 1",
      "DELETE FROM zv_cls",
      "WITH d AS (DELETE FROM zv_cls RETURNING a) SELECT * FROM d",
      "MERGE INTO zv_cls USING (SELECT 1 AS a) s ON zv_cls.a = s.a WHEN MATCHED THEN DELETE",
      "TRUNCATE zv_cls",
      "CREATE TABLE zv_cls2(a int)",
      "ALTER TABLE zv_cls ADD COLUMN b int",
      "DROP TABLE zv_cls",
      "CREATE INDEX ON zv_cls(a)",
      "SELECT nextval('zv_cls_seq')",
      "SELECT setval('zv_cls_seq', 5)",
      "SELECT * INTO zv_cls3 FROM zv_cls",
      "COPY zv_cls FROM STDIN",
      "COMMENT ON TABLE zv_cls IS 'x'",
      "GRANT SELECT ON zv_cls TO PUBLIC",
      "SELECT set_config('transaction_read_only', 'off', true)",
      "SELECT * FROM zv_cls FOR UPDATE",
      "SELECT * FROM (SELECT a FROM zv_cls FOR SHARE) s",
      "SELECT * FROM zv_cls FOR NO KEY UPDATE",
      "CALL no_such_procedure()",
      "EXPLAIN (\"analyze\") DELETE FROM zv_cls",
      "EXPLAIN (\"costs\" off) SELECT * FROM zv_cls",
      "SELECT pg_catalog.\"nextval\"('zv_cls_seq')",
      "SELECT U&\"\\0073etval\"('zv_cls_seq', 5)",
      "SELECT \"set_config\"('transaction_read_only', 'off', true)",
      "SELECT \"lower\"('A')",
  };
  // The server lets these through a read-only transaction, yet they lift its
  // protection or block other users, so the guard counts them as writes.
  const std::string_view deliberately_writing[] = {
      "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
      "SET transaction_read_only = off",
      "SET default_transaction_read_only = off",
      "SELECT \"set_config\"('default_transaction_read_only', 'off', false)",
      "LOCK TABLE zv_cls IN ACCESS EXCLUSIVE MODE",
  };
  // Only classified, never sent: the server would accept them, so the comparison in the next loop
  // would demand the opposite answer.
  for (std::string_view sql : deliberately_writing) {
    EXPECT_TRUE(classified_writes(sql, SqlFlavor::postgres)) << sql;
  }
  for (std::string_view sql : statements) {
    // An ASSERT, because without a fresh read-only transaction the statement would run for real
    // and change the table that later entries depend on.
    ASSERT_TRUE(pg_ok(conn.get(), "BEGIN READ ONLY")) << pg_error(conn.get());
    const bool accepted = pg_ok(conn.get(), std::string(sql));
    // Fetched before the ROLLBACK below, which would overwrite the message on the connection.
    const std::string why = accepted ? "" : pg_error(conn.get());
    // Needed after a refusal too: the failed transaction rejects every further command until it is
    // rolled back.
    ASSERT_TRUE(pg_ok(conn.get(), "ROLLBACK"));
    const bool writes = classified_writes(sql, SqlFlavor::postgres);
    // A refused statement that we call a read would pass a read-only guard.
    if (!accepted) {
      EXPECT_TRUE(writes) << sql << " is refused by a read-only transaction (" << why
                          << ") but classified as a read";
    } else {
      EXPECT_FALSE(writes) << sql << " runs in a read-only transaction but is classified as a write";
    }
  }
}

// The SQLSTATE of `sql` on `c`, "" when it succeeds.
std::string pg_state(PGconn* c, const std::string& sql) {
  PgResult r(PQexec(c, sql.c_str()));
  const auto st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return "";
  const char* code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  // Errors raised inside libpq carry no SQLSTATE; "?" keeps them distinct from the empty string
  // that means success.
  return code ? code : "?";
}

// The server decides what is a call: a name defined with its column list
// (a WITH list's, an alias after AS) runs in a read-only transaction and is a
// read, whatever its letters; a real call of a listed function is one the
// server reads as a call (it runs it, refuses it as read-only, or finds no
// such function; never a syntax error) and is a write.
TEST(ClassificationPeerTest, PostgresDecidesWhatIsACall) {
  auto peer = PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << pg_error(conn.get());
  ASSERT_TRUE(pg_ok(conn.get(),
                    "DROP SEQUENCE IF EXISTS zv_call_seq; CREATE SEQUENCE zv_call_seq;"))
      << pg_error(conn.get());
  // Names that look like listed functions but are only being defined. In `AS dblink_ids(n)` the
  // parenthesis opens a column list, not arguments, so a check that looked only for a name
  // followed by "(" would wrongly report a write.
  const std::string_view reads[] = {
      "WITH crosstab_src(a, b) AS (SELECT 1, 2) SELECT * FROM crosstab_src",
      "SELECT n FROM generate_series(1, 3) AS dblink_ids(n)",
      "SELECT * FROM (VALUES (1)) AS crosstab_v(a)",
      "WITH brin_summarize_range(x) AS (SELECT 1) SELECT * FROM brin_summarize_range",
      "WITH RECURSIVE dblink_tree(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM dblink_tree "
      "WHERE n < 3) SELECT * FROM dblink_tree",
      "WITH a AS MATERIALIZED (SELECT 1), crosstab_b(x) AS NOT MATERIALIZED (SELECT 2) "
      "SELECT * FROM a, crosstab_b",
      "WITH a(x) AS (SELECT 1), \"DBLINK_Q\"(y) AS (SELECT 2) SELECT * FROM a, \"DBLINK_Q\"",
      "WITH U&\"\\0064blink_u\"(a) AS (SELECT 1) SELECT * FROM U&\"\\0064blink_u\"",
      "SELECT 1 WHERE 1 IN (WITH setval(v) AS (SELECT 1) SELECT v FROM setval)",
      "SELECT * FROM (SELECT 1) AS \"crosstab\"(a)",
      "SELECT * FROM (SELECT 1) AS U&\"\\0064blink\"(a)",
      "EXPLAIN WITH nextval(v) AS (SELECT 1) SELECT v FROM nextval",
  };
  // The counterpart of `reads`: each entry holds at least one real call, often beside a
  // definition. In `FROM dblink('c', 'select 1') AS t(a int)` the defined name is `t`, and
  // `dblink` before it is still called.
  std::vector<std::string> calls = {
      "SELECT dblink('c') AS r",
      "SELECT * FROM dblink('c', 'select 1') AS t(a int)",
      "SELECT * FROM dblink('c', 'select 1') AS (a int)",
      "WITH c AS (SELECT dblink_exec('c', 'x')) SELECT * FROM c",
      "WITH c(a) AS (SELECT crosstab('q')) SELECT * FROM c",
      "WITH crosstab_src(a) AS (SELECT 1) SELECT * FROM crosstab('select a from crosstab_src') "
      "AS ct(a text)",
      "WITH a(x) AS (SELECT 1) SELECT brin_summarize_range('zv_no_index', 0) FROM a",
      "SELECT * FROM generate_series(1, 2) WITH ORDINALITY AS t(a, n), dblink('c', 'q') AS (a int)",
      "WITH x(a) AS (SELECT 1) SELECT 1 FROM x WHERE pg_catalog.setval('zv_call_seq', 1) > 0",
      "SELECT 1 AS a, nextval('zv_call_seq')",
  };
  // Spells one call six ways: plain, upper case, quoted, with a Unicode escape, with its own
  // UESCAPE character, and schema-qualified after a comment. Each goes into three surroundings, so
  // 18 statements join the 10 written out above.
  for (const std::string call :
       {"dblink_exec('c', 'x')", "DBLINK_EXEC('c', 'x')", "\"dblink_exec\"('c', 'x')",
        "U&\"\\0064blink_exec\"('c', 'x')", "u&\"!0064blink_exec\" UESCAPE '!'('c', 'x')",
        "/* c */ public.dblink_exec('c', 'x')"}) {
    // The call stands in the main query, after a WITH list whose entry has a column list.
    calls.push_back("WITH dblink_ids(n) AS (SELECT 1) SELECT " + call + " FROM dblink_ids");
    // The call stands before an alias that has a column list.
    calls.push_back("SELECT " + call + " FROM (VALUES (1)) AS crosstab_v(a)");
    // The call stands inside the body of a WITH entry that itself has a column list.
    calls.push_back("WITH a(x) AS (SELECT " + call + ") SELECT * FROM a");
  }
  // Returns "" on success, otherwise the SQLSTATE followed by the message. The code comes first
  // because the check on `calls` tests it as a prefix. EXPECT is used since gtest's ASSERT macros
  // need a function returning void, and this lambda returns a string.
  const auto in_read_only = [&](const std::string& sql) {
    EXPECT_TRUE(pg_ok(conn.get(), "BEGIN READ ONLY")) << pg_error(conn.get());
    std::string state = pg_state(conn.get(), sql);
    // Has to precede the ROLLBACK, which would replace the error text.
    if (!state.empty()) state += " " + pg_error(conn.get());
    EXPECT_TRUE(pg_ok(conn.get(), "ROLLBACK"));
    return state;
  };
  for (std::string_view sql : reads) {
    EXPECT_EQ(in_read_only(std::string(sql)), "") << sql;
    EXPECT_FALSE(classified_writes(sql, SqlFlavor::postgres)) << sql;
  }
  for (const std::string& sql : calls) {
    const std::string state = in_read_only(sql);
    // 42601 is PostgreSQL's code for a syntax error. Any other outcome passes, success included,
    // so the check does not depend on the called functions being installed.
    EXPECT_FALSE(state.starts_with("42601")) << sql << ": the server reads no call: " << state;
    EXPECT_TRUE(classified_writes(sql, SqlFlavor::postgres)) << sql;
  }
  EXPECT_TRUE(pg_ok(conn.get(), "DROP SEQUENCE IF EXISTS zv_call_seq")) << pg_error(conn.get());
}

struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
struct RedisContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The command's flags from COMMAND INFO, or nullopt when the server lacks it.
std::optional<std::vector<std::string>> redis_flags(redisContext* c, const std::string& name) {
  // The reply holds one entry per name asked, and an unknown command gives a nil entry instead of
  // an array. A null `r` means the connection itself failed; it too ends as nullopt.
  RedisReply r(static_cast<redisReply*>(redisCommand(c, "COMMAND INFO %s", name.c_str())));
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 1) return std::nullopt;
  // Points into `r`, which frees the whole reply tree on return, so the flags are copied into
  // strings of their own.
  const redisReply* info = r->element[0];
  if (info->type != REDIS_REPLY_ARRAY || info->elements < 3) return std::nullopt;
  std::vector<std::string> flags;
  // An entry lists name, arity, flags and first key position in that order, so index 2 is the
  // flags and index 3, read by `redis_first_key`, is the key position.
  const redisReply* f = info->element[2];
  for (std::size_t i = 0; i < f->elements; ++i) {
    if (f->element[i]->type == REDIS_REPLY_STATUS || f->element[i]->type == REDIS_REPLY_STRING) {
      flags.emplace_back(f->element[i]->str, f->element[i]->len);
    }
  }
  return flags;
}

// The first key's position; 0 for commands that take no key.
long long redis_first_key(redisContext* c, const std::string& name) {
  // Checks nothing, so call it only for a name for which `redis_flags` has just returned a value.
  RedisReply r(static_cast<redisReply*>(redisCommand(c, "COMMAND INFO %s", name.c_str())));
  return r->element[0]->element[3]->integer;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

TEST(ClassificationPeerTest, RedisCommandFlagsAgree) {
  auto peer = RedisPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  // hiredis can return null or a context with `err` set, so both are tested before the first
  // command.
  std::unique_ptr<redisContext, RedisContextDeleter> c(redisConnect(peer->host.c_str(), peer->port));
  ASSERT_TRUE(c && c->err == 0);
  // A refused password arrives as an error reply, not as null, which is why the reply type is
  // checked as well.
  RedisReply auth(static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", peer->password.c_str())));
  ASSERT_TRUE(auth && auth->type == REDIS_REPLY_STATUS);

  const char* reads[] = {
      "GET", "MGET", "GETRANGE", "SUBSTR", "STRLEN", "EXISTS", "TYPE", "TTL", "PTTL", "EXPIRETIME",
      "PEXPIRETIME", "SCAN", "HSCAN", "SSCAN", "ZSCAN", "RANDOMKEY", "DBSIZE", "HGET", "HMGET",
      "HGETALL", "HKEYS", "HVALS", "HLEN", "HEXISTS", "HSTRLEN", "HRANDFIELD", "LRANGE", "LLEN",
      "LINDEX", "LPOS", "SMEMBERS", "SISMEMBER", "SMISMEMBER", "SCARD", "SRANDMEMBER", "SINTER",
      "SUNION", "SDIFF", "SINTERCARD", "ZRANGE", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZRANGEBYLEX",
      "ZREVRANGEBYLEX", "ZREVRANGE", "ZCARD", "ZSCORE", "ZMSCORE", "ZRANK", "ZREVRANK", "ZCOUNT",
      "ZLEXCOUNT", "ZRANDMEMBER", "ZINTER", "ZUNION", "ZDIFF", "ZINTERCARD", "XRANGE", "XREVRANGE",
      "XLEN", "XREAD", "XINFO", "XPENDING", "BITCOUNT", "BITPOS", "GETBIT", "BITFIELD_RO", "PFCOUNT",
      "GEOPOS", "GEODIST", "GEOHASH", "GEOSEARCH", "GEORADIUS_RO", "GEORADIUSBYMEMBER_RO", "LCS",
      "DUMP", "OBJECT", "MEMORY", "INFO", "PING", "ECHO", "TIME", "LASTSAVE", "ROLE", "COMMAND",
      "LOLWUT", "HELLO", "SELECT", "AUTH", "SLOWLOG", "LATENCY", "PUBSUB", "WAIT", "WAITAOF",
      "QUIT", "RESET", "READONLY", "READWRITE", "TOUCH", "SORT_RO", "EVAL_RO", "EVALSHA_RO",
      "FCALL_RO"};
  int known = 0;
  // The server's flags and the classifier are checked separately against this list, so a failure
  // shows which of the two disagrees with it.
  for (const char* name : reads) {
    auto flags = redis_flags(c.get(), name);
    if (!flags) continue;  // newer than this server
    ++known;
    EXPECT_FALSE(has_flag(*flags, "write")) << name << " is listed as a read";
    // Commands on keys say whether they read them; the others (PING, INFO,
    // containers) carry no such flag at all.
    if (redis_first_key(c.get(), name) > 0 && std::string_view(name) != "OBJECT") {
      EXPECT_TRUE(has_flag(*flags, "readonly")) << name << " is listed as a read";
    }
    // Adds one argument, giving for instance "GET k". The text is classified only and never sent,
    // so it need not be a valid call of the command.
    EXPECT_FALSE(classified_writes(name + std::string(" k"), SqlFlavor::redis)) << name;
  }
  // Unknown names are skipped above; this floor keeps the test from passing when nearly all of
  // them were skipped.
  EXPECT_GT(known, 100);

  const char* writes[] = {"DEL", "HDEL", "SREM", "ZREM", "LREM", "XDEL", "LPOP", "RPOP", "SPOP",
                          "XTRIM", "UNLINK", "GETDEL", "ZPOPMIN", "ZPOPMAX", "SET", "MSET", "HSET",
                          "SADD", "ZADD", "XADD", "HMSET", "LPUSH", "RPUSH", "SETNX", "SETEX",
                          "APPEND", "PSETEX", "MSETNX", "HSETNX"};
  for (const char* name : writes) {
    auto flags = redis_flags(c.get(), name);
    // Unlike the reads, a missing write command is not skipped but ends the test, which also
    // guards the dereference below.
    ASSERT_TRUE(flags.has_value()) << name;
    EXPECT_TRUE(has_flag(*flags, "write")) << name;
    EXPECT_TRUE(classified_writes(name + std::string(" k v"), SqlFlavor::redis)) << name;
  }
}

// --- the formatter keeps results ------------------------------------------

const std::string_view kScript[] = {
    "select 1+2*3 as x, 'it''s' as s, -1e-5 as f, 2>=1 as ge, 'a'||'b' as cat",
    "select count(*) from (select generate_series(1, 10) as g) s where g%2=0",
    "select coalesce(null, 'x'), case when 1<>2 then 'ne' else 'eq' end",
    "select '{\"a\":{\"b\":5}}'::jsonb->'a'->>'b' as j",
    "select lower('ABC') as l, length(E'tab\\there') as n",
};

// Flattens a result to text: "|" after each value and a newline after each row, so differences in
// row order or column count show up too. The script that counts the even numbers from 1 to 10
// gives "5|" and a newline. Column names are not included.
std::string pg_rows(PGconn* c, std::string_view sql) {
  PgResult r(PQexec(c, std::string(sql).c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return "ERROR " + pg_error(c);
  std::string out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    for (int j = 0; j < PQnfields(r.get()); ++j) out += std::string(PQgetvalue(r.get(), i, j)) + "|";
    out += "\n";
  }
  return out;
}

TEST(FormatterPeerTest, PostgresResultsUnchanged) {
  auto peer = PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  PgConn conn = pg_connect(*peer);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << pg_error(conn.get());
  for (std::string_view sql : kScript) {
    const std::string formatted = format_sql_text(sql, SqlFlavor::postgres);
    const std::string want = pg_rows(conn.get(), sql);
    // `rfind` with position 0 tests only the start of the string. The original has to succeed
    // first, since otherwise two failing texts with the same message would compare as equal.
    ASSERT_EQ(want.rfind("ERROR", 0), std::string::npos) << sql << ": " << want;
    EXPECT_EQ(pg_rows(conn.get(), formatted), want) << "formatted:\n" << formatted;
  }
}

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Flattens rows as `pg_rows` does, but appends the rows of every result the text produces, with
// nothing to mark where one result ends.
std::string my_rows(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::string("ERROR ") + mysql_error(m);
  std::string out;
  // All results have to be fetched before the connection accepts another query, so the loop runs
  // until `mysql_next_result` reports no further one.
  do {
    MYSQL_RES* res = mysql_store_result(m);
    // A statement without rows has no result set. In a do-while loop `continue` jumps to the
    // condition, so the next result is still requested.
    if (res == nullptr) continue;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The client library gives SQL NULL as a null pointer, which must not reach the std::string
      // constructor.
      for (unsigned j = 0; j < n; ++j) out += std::string(row[j] ? row[j] : "NULL") + "|";
      out += "\n";
    }
    mysql_free_result(res);
  } while (mysql_next_result(m) == 0);
  return out;
}

TEST(FormatterPeerTest, MariaDbResultsUnchanged) {
  auto peer = MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  std::unique_ptr<MYSQL, MysqlDeleter> m(mysql_init(nullptr));
  // CLIENT_MULTI_STATEMENTS lets one query text hold several statements, the case the result loop
  // in `my_rows` is written for.
  ASSERT_NE(mysql_real_connect(m.get(), peer->host.c_str(), peer->user.c_str(), peer->password.c_str(),
                               peer->database.c_str(), peer->port, nullptr, CLIENT_MULTI_STATEMENTS),
            nullptr)
      << mysql_error(m.get());
  const std::string_view script[] = {
      "select 1+2*3 as x, 'it''s' as s, -1e-5 as f, 2>=1 as ge, count(*) from (select 1 union all select 2) t",
      "select concat('a', 'b'), coalesce(null, 'x'), case when 1<>2 then 'ne' else 'eq' end",
      "select json_value('{\"a\":{\"b\":5}}', '$.a.b') as j, N'text' as n, 'back\\\\slash' as b",
      "select 5 div 2, 7 % 3, -- trailing comment\n 'after comment'",
      "select /*! 1 + */ 1 as versioned, `x` from (select 3 as `x`) q",
  };
  for (std::string_view sql : script) {
    const std::string formatted = format_sql_text(sql, SqlFlavor::mysql);
    const std::string want = my_rows(m.get(), sql);
    // As in the PostgreSQL test, an original that fails proves nothing about the formatter, so it
    // ends the test.
    ASSERT_EQ(want.rfind("ERROR", 0), std::string::npos) << sql << ": " << want;
    EXPECT_EQ(my_rows(m.get(), formatted), want) << "formatted:\n" << formatted;
  }
}

}  // namespace
}  // namespace zv::core
