// The session against scripted MySQL 8 and SingleStore servers (no such
// server runs here): detection, SingleStore's refusals, statement time
// limits by server and by timer + KILL, and what batches and account
// statements send.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "engines/mysql/session.h"
#include "testing/matchers.h"
#include "testing/scripted_mysql/scripted_mysql.h"

namespace zv::engines::mysql {
namespace {

// What every new write connection sends first.
constexpr std::string_view kLockWait =
    "SET SESSION lock_wait_timeout = 10, innodb_lock_wait_timeout = 10";

using core::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using zv::testing::ScriptedAnswer;
using zv::testing::ScriptedMysql;

// Both ways of stopping a statement, the server's own limit and the timer with KILL, must give
// this same advice.
constexpr std::string_view kTimeoutAction =
    "Narrow the query or raise the statement timeout in Settings.";

// The profile of every session here. Tests read parts of it back: the database shop from info(),
// and tls as false because ssl_mode is disable.
core::ConnectionRequest request(core::EngineKind engine, bool read_only = false) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = engine;
  cfg->host = "db.example.com";
  cfg->port = 3306;
  cfg->username = "app";
  cfg->database = "shop";
  cfg->ssl_mode = core::SslMode::disable;
  cfg->read_only = read_only;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = "s3cret-pw";
  return r;
}

// The scripted server takes the connector's place, so each connection the session opens is
// recorded in server->connections(): index 0 is the query connection, later ones come from pools
// or carry a KILL. A failed open is reported here and gives null, so callers assert the result
// before using it.
std::shared_ptr<MysqlSession> open(const std::shared_ptr<ScriptedMysql>& server,
                                   core::EngineKind engine, bool read_only = false) {
  auto s = MysqlSession::open(request(engine, read_only), server);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Keeps the size of each batch and drops the rows. It answers ok every time, so a stream is not
// ended early by its sink.
class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    sizes.push_back(rows.size());
    return core::ok();
  }
  std::vector<std::size_t> sizes;
};

// Draws the given items in order.
class ListSource final : public core::BatchSource {
 public:
  explicit ListSource(std::vector<core::Result<core::BatchStatement>> items)
      : items_(std::move(items)) {}
  // Moves each item out, so it can be handed over once; after the last one the answer is nullopt.
  // That final call does not count in drawn: two items and three calls leave it at 2.
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (next_ == items_.size()) return std::nullopt;
    ++drawn;
    return std::move(items_[next_++]);
  }
  // Lets a test tell how far a batch read its source: 0 means it was refused before the first
  // item.
  std::size_t drawn = 0;

 private:
  std::vector<core::Result<core::BatchStatement>> items_;
  std::size_t next_ = 0;
};

core::BatchStatement stmt(std::string sql) {
  core::BatchStatement s;
  s.text = std::move(sql);
  return s;
}

TEST(ScriptedMysqlSession, DetectsTheServerFromItsProbes) {
  // engine is what the profile asks for, flavour what the probes must find, and users whether the
  // session offers account management.
  const struct {
    std::shared_ptr<ScriptedMysql> server;
    core::EngineKind engine;
    std::string_view version;
    Flavour flavour;
    bool users;
  } cases[] = {
      {ScriptedMysql::mysql8(), core::EngineKind::mysql, "MySQL 8.0.36", Flavour::mysql, true},
      {ScriptedMysql::singlestore("8.5.7"), core::EngineKind::singlestore, "SingleStore 8.5.7",
       Flavour::singlestore, false},
      // A NULL @@memsql_version keeps VERSION().
      {ScriptedMysql::singlestore(std::nullopt), core::EngineKind::singlestore,
       "SingleStore 5.7.32", Flavour::singlestore, false},
      // The flavour is the server's, whatever the profile was saved as.
      {ScriptedMysql::singlestore("8.5.7"), core::EngineKind::mysql, "SingleStore 8.5.7",
       Flavour::singlestore, false},
  };
  for (const auto& c : cases) {
    auto s = open(c.server, c.engine);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->info().version, c.version);
    // The engine is repeated from the profile while the flavour below comes from the server, so in
    // the last case they differ: engine mysql, flavour singlestore.
    EXPECT_EQ(s->info().engine, c.engine);
    EXPECT_EQ(s->flavour(), c.flavour);
    EXPECT_EQ(s->users() != nullptr, c.users) << c.version;
    EXPECT_EQ(s->info().user, "app@%");
    EXPECT_EQ(s->info().database, "shop");
    EXPECT_FALSE(s->info().tls);
    EXPECT_EQ(s->connection_id(), c.server->connections().front().id);
    // The SingleStore version variable is asked for once on SingleStore and not at all on MySQL.
    EXPECT_EQ(c.server->received_containing("@@memsql_version").size(),
              c.flavour == Flavour::singlestore ? 1u : 0u);
    // No pooled connection is opened at connect.
    EXPECT_EQ(c.server->connections().size(), 1u);
  }
}

TEST(ScriptedMysqlSession, PoolsStartWithTheFlavoursLimit) {
  auto mysql = ScriptedMysql::mysql8();
  auto single = ScriptedMysql::singlestore();
  for (const auto& [server, engine, init] :
       {std::tuple{mysql, core::EngineKind::mysql,
                   std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY",
                                            "SET SESSION max_execution_time = 60000"}},
        std::tuple{single, core::EngineKind::singlestore,
                   std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY"}}}) {
    auto s = open(server, engine);
    ASSERT_TRUE(s);
    // Pools open on demand, so it takes a catalog read to make the second connection appear.
    ASSERT_THAT(s->list_children(std::nullopt), IsOk());
    const auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u);
    // The MySQL limit is in milliseconds, so 60000 is one minute. SingleStore gets no limit
    // statement, only the read-only one.
    EXPECT_EQ(conns[1].options.init, init);
    // Catalog connections go without found_rows; the write connections in the batch and account
    // tests below have it set.
    EXPECT_FALSE(conns[1].options.found_rows);
  }
}

TEST(ScriptedMysqlSession, SingleStoreRefusesWritesItself) {
  // Read-only: execute, query, stream and batches refuse before anything is sent.
  {
    auto server = ScriptedMysql::singlestore();
    auto s = open(server, core::EngineKind::singlestore, true);
    ASSERT_TRUE(s);
    // Counted after open, so that the comparison at the end of this block shows that none of the
    // refused calls sent anything.
    const std::size_t probes = server->connections().front().received.size();
    auto refused = s->execute("INSERT INTO t VALUES (1)", {}, 100, 0);
    ASSERT_THAT(refused, ErrorIs(ErrorKind::permission, "This connection is read-only."));
    EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
    // Even a batch with no statements is refused: the profile is judged before the content.
    EXPECT_THAT(s->execute_batch("", {}),
                ErrorIs(ErrorKind::permission, "This connection is read-only."));
    ListSource source({stmt("DELETE FROM t")});
    EXPECT_THAT(s->execute_batch("", source),
                ErrorIs(ErrorKind::permission, "This connection is read-only."));
    // The refusal comes before the source is read, so its caller has not used up any item.
    EXPECT_EQ(source.drawn, 0u);
    EXPECT_EQ(server->connections().front().received.size(), probes);
    EXPECT_EQ(server->connections().size(), 1u);
  }
  // Not read-only: query and stream run on the read-only pool, so SingleStore
  // (which has no read-only session setting to refuse them) refuses writes there.
  {
    auto server = ScriptedMysql::singlestore();
    auto s = open(server, core::EngineKind::singlestore);
    ASSERT_TRUE(s);
    // The second text starts with a read and hides its write after a semicolon, so judging the
    // first statement alone would let it through.
    for (std::string_view sql : {"DELETE FROM t", "SELECT 1; UPDATE t SET a = 1"}) {
      CountingSink sink;
      auto stream = s->stream("", sql, {}, sink);
      ASSERT_THAT(stream, ErrorIs(ErrorKind::permission, "This connection is read-only.")) << sql;
      EXPECT_EQ(stream.error().action,
                "Edit the connection and turn off Read-only to change data.");
      EXPECT_THAT(s->query("", sql, {}, core::CellLimits{}),
                  ErrorIs(ErrorKind::permission, "This connection is read-only."))
          << sql;
      EXPECT_THAT(sink.sizes, IsEmpty());
    }
    // Only the query connection exists: the refusal came before a pool connection was opened.
    EXPECT_EQ(server->connections().size(), 1u);
    // Reads still go through, on a pool connection.
    server->on("SELECT a FROM t", ScriptedAnswer::rows_of({"a"}, {{"1"}, {"2"}}));
    auto rows = s->query("", "SELECT a FROM t", {}, core::CellLimits{});
    ASSERT_THAT(rows, IsOk());
    EXPECT_EQ(rows->rows.size(), 2u);
    // The write is the editor's: on a profile that is not read-only it runs.
    EXPECT_THAT(s->execute("UPDATE t SET a = 1", {}, 100, 0), IsOk());
  }
}

TEST(ScriptedMysqlSession, SingleStoreStopsALongStatementWithATimerAndKill) {
  auto server = ScriptedMysql::singlestore();
  server->on("FROM big", ScriptedAnswer::long_running());
  auto s = open(server, core::EngineKind::singlestore);
  ASSERT_TRUE(s);
  // The last argument is the limit in seconds, and 0 means none. The scripted answer does not
  // finish by itself, so this call returns only once the timer has sent its KILL.
  auto r = s->execute("SELECT * FROM big", {}, 100, 1);
  ASSERT_THAT(r, ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));
  EXPECT_EQ(r.error().action, kTimeoutAction);
  // SingleStore has no statement limit to set: the query connection got none.
  const auto conns = server->connections();
  EXPECT_THAT(server->received_containing("max_execution_time"), IsEmpty());
  EXPECT_THAT(server->received_containing("max_statement_time"), IsEmpty());
  // The kill came over a connection of its own, naming the query connection.
  ASSERT_EQ(conns.size(), 2u);
  // KILL QUERY ends the statement and leaves the connection open, which is why the session can run
  // the next statement on it.
  EXPECT_THAT(conns[1].received, ElementsAre(fmt::format("KILL QUERY {}", conns[0].id)));
  EXPECT_TRUE(conns[1].closed);
  // The session goes on with the next statement.
  server->on("SELECT 2", ScriptedAnswer::rows_of({"2"}, {{"2"}}));
  auto next = s->execute("SELECT 2", {}, 100, 1);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->rows.size(), 1u);
}

TEST(ScriptedMysqlSession, MysqlLimitsSelectsItselfAndOtherStatementsByTimer) {
  auto server = ScriptedMysql::mysql8();
  // The rule begins with a space and leaves out FROM so that it matches all three statements of
  // this test: the SELECT, the UPDATE and the DELETE.
  server->on(" big", ScriptedAnswer::long_running());
  auto s = open(server, core::EngineKind::mysql);
  ASSERT_TRUE(s);

  // A SELECT: the server's max_execution_time stops it (3024); no KILL.
  auto select = s->execute("SELECT * FROM big", {}, 100, 1);
  // This wording comes from the server, while the timer case below has the session's own text;
  // both must end up as the timeout kind.
  ASSERT_THAT(select, ErrorIs(ErrorKind::timeout, HasSubstr("maximum statement execution time")));
  EXPECT_EQ(select.error().code, "3024");
  EXPECT_EQ(select.error().action, kTimeoutAction);
  // The limit of 1 s is sent as 1000 because the variable counts milliseconds.
  EXPECT_THAT(server->received_containing("SET SESSION max_execution_time"),
              ElementsAre("SET SESSION max_execution_time = 1000"));
  EXPECT_THAT(server->received_containing("KILL"), IsEmpty());

  // Not a SELECT: max_execution_time does not apply, so a timer kills it.
  auto update = s->execute("UPDATE big SET a = 1", {}, 100, 1);
  ASSERT_THAT(update,
              ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));
  EXPECT_EQ(update.error().action, kTimeoutAction);
  EXPECT_THAT(server->received_containing("KILL QUERY"),
              ElementsAre(fmt::format("KILL QUERY {}", s->connection_id())));
  // The same limit again sent no second SET.
  EXPECT_EQ(server->received_containing("SET SESSION max_execution_time").size(), 1u);

  // Without a limit nothing stops it but a cancel.
  std::thread canceller([&] {
    // Waits until the DELETE is running; a cancel sent earlier would find nothing to stop, and the
    // execute below, which has no limit, would not return.
    ASSERT_TRUE(server->wait_running("DELETE FROM big"));
    EXPECT_THAT(s->cancel(), IsOk());
  });
  auto cancelled = s->execute("DELETE FROM big", {}, 100, 0);
  // Joined before anything is checked, because the thread uses s and server by reference.
  canceller.join();
  // The statement is interrupted much as by the timer, but a stop the user asked for must be
  // reported as cancelled and not as a timeout.
  EXPECT_THAT(cancelled, ErrorIs(ErrorKind::cancelled, "Query execution was interrupted"));
  // Having no limit is also a change: the earlier 1000 would still apply to later SELECTs, so 0 is
  // sent to lift it.
  EXPECT_THAT(
      server->received_containing("SET SESSION max_execution_time"),
      ElementsAre("SET SESSION max_execution_time = 1000", "SET SESSION max_execution_time = 0"));
}

TEST(ScriptedMysqlSession, StreamLiftsMysqlsPoolLimitOnAConnectionClosedAfter) {
  auto server = ScriptedMysql::mysql8();
  std::vector<std::vector<std::optional<std::string>>> rows(2500, {std::string("x")});
  server->on("SELECT v FROM t", ScriptedAnswer::rows_of({"v"}, rows));
  auto s = open(server, core::EngineKind::mysql);
  ASSERT_TRUE(s);
  CountingSink sink;
  ASSERT_THAT(s->stream("", "SELECT v FROM t", {}, sink), IsOk());
  // The 2500 rows arrive in batches of at most 1000, the last one holding what is left.
  EXPECT_THAT(sink.sizes, ElementsAre(1000u, 1000u, 500u));
  const auto conns = server->connections();
  ASSERT_EQ(conns.size(), 2u);
  // The order matters: the pool's opening statements set 60000 first, then 0 lifts it, then the
  // query runs. A long export would otherwise be stopped after a minute.
  EXPECT_THAT(
      conns[1].received,
      ElementsAre("SET SESSION TRANSACTION READ ONLY", "SET SESSION max_execution_time = 60000",
                  "SET SESSION max_execution_time = 0", "SELECT v FROM t"));
  // Back in the pool, the connection would carry the lifted limit into the next catalog read, so
  // it is closed instead.
  EXPECT_TRUE(conns[1].closed);
}

TEST(ScriptedMysqlSession, BatchErrorItemsComeBackUnchanged) {
  // Detail and code are filled in as well, so that the comparison below would notice an error
  // rebuilt from its message alone.
  core::Error produced = core::Error::invalid_input("Row 3 has no value for `id`.");
  produced.detail = "column id";
  produced.code = "IMPORT";
  const struct {
    std::string_view name;
    std::vector<std::string> before;  // statements drawn ahead of the error
  } cases[] = {{"first item", {}}, {"after a statement", {"INSERT INTO t VALUES (1)"}}};
  for (const auto& c : cases) {
    auto server = ScriptedMysql::mysql8();
    auto s = open(server, core::EngineKind::mysql);
    ASSERT_TRUE(s);
    std::vector<core::Result<core::BatchStatement>> items;
    for (const std::string& b : c.before) items.emplace_back(stmt(b));
    // The error stands between the statements that may run and a DELETE that must not. Drawn items
    // are thus 1 in the first case and 2 in the second.
    items.emplace_back(produced);
    items.emplace_back(stmt("DELETE FROM t"));
    ListSource source(std::move(items));
    auto r = s->execute_batch("", source);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), produced) << c.name;
    // Nothing after the error is drawn; nothing is committed; the connection is closed.
    EXPECT_EQ(source.drawn, c.before.size() + 1) << c.name;
    const auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u) << c.name;
    EXPECT_TRUE(conns[1].options.found_rows);
    // Checked fatally because the next lines index the first two statements.
    ASSERT_GE(conns[1].received.size(), 2u) << c.name;
    EXPECT_EQ(conns[1].received[0], kLockWait) << c.name;
    // The transaction is started even when the very first item is the error.
    EXPECT_EQ(conns[1].received[1], "START TRANSACTION") << c.name;
    EXPECT_THAT(server->received_containing("COMMIT"), IsEmpty()) << c.name;
    EXPECT_THAT(server->received_containing("DELETE"), IsEmpty()) << c.name;
    // The transaction is still open at this point; closing the connection makes the server roll it
    // back, so the INSERT of the second case does not last.
    EXPECT_TRUE(conns[1].closed) << c.name;
  }
}

TEST(ScriptedMysqlSession, AnEmptyBatchSendsOnlyStartAndCommit) {
  auto server = ScriptedMysql::mysql8();
  auto s = open(server, core::EngineKind::mysql);
  ASSERT_TRUE(s);
  ListSource empty({});
  auto counts = s->execute_batch("", empty);
  ASSERT_THAT(counts, IsOk());
  // The result has a count for each statement, so no statements give an empty list and not an
  // error.
  EXPECT_THAT(*counts, IsEmpty());
  ASSERT_THAT(s->execute_batch("", {}), IsOk());
  // Both ran on one write connection, given back to the pool after each; it
  // set its lock wait once when it was opened.
  const auto conns = server->connections();
  // Two batches, yet one connection besides the query connection: the second batch was lent the
  // one that the first gave back.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_THAT(conns[1].received, ElementsAre(kLockWait, "START TRANSACTION", "COMMIT",
                                             "START TRANSACTION", "COMMIT"));
  // After a successful COMMIT nothing is left over on the connection, so it stays open, unlike
  // after the failed batch above.
  EXPECT_FALSE(conns[1].closed);
}

TEST(ScriptedMysqlSession, PlansOfMysqlAnalyzeAndSingleStoreProfile) {
  const std::string mysql_text =
      "-> Filter: (t.a > 1)  (cost=0.45 rows=1) (actual time=0.02..0.03 rows=2 loops=1)";
  // Each case lists the scripted answers, the plan statements expected in order, and whether a
  // parsed tree comes back or just raw text.
  const struct {
    std::shared_ptr<ScriptedMysql> server;
    core::EngineKind engine;
    std::vector<std::pair<std::string, ScriptedAnswer>> answers;
    std::vector<std::string> plan_statements;
    bool tree;
  } cases[] = {
      {ScriptedMysql::mysql8(),
       core::EngineKind::mysql,
       {{"EXPLAIN ANALYZE", ScriptedAnswer::rows_of({"EXPLAIN"}, {{mysql_text}})}},
       {"EXPLAIN ANALYZE SELECT a FROM t WHERE a > 1"},
       false},
      {ScriptedMysql::singlestore(),
       core::EngineKind::singlestore,
       {{"PROFILE SELECT", ScriptedAnswer::rows_of({"a"}, {{"not a plan"}})},
        {"SHOW PROFILE JSON",
         ScriptedAnswer::rows_of(
             {"PROFILE"},
             {{R"({"profile":[{"executor":"Project","actual_row_count":{"value":3},"inputs":[]}]})"}})}},
       {"PROFILE SELECT a FROM t WHERE a > 1", "SHOW PROFILE JSON"},
       true},
  };
  for (const auto& c : cases) {
    for (const auto& [contains, answer] : c.answers) c.server->on(contains, answer);
    auto s = open(c.server, c.engine);
    ASSERT_TRUE(s);
    // The trailing semicolons must be removed: the expected statements below end without them. The
    // true asks for a plan with measured values, which means the statement really runs.
    auto plan = s->explain("SELECT a FROM t WHERE a > 1;;", {}, true, 0);
    ASSERT_THAT(plan, IsOk());
    EXPECT_TRUE(plan->analyzed);
    // The text of MySQL's ANALYZE is kept raw with no tree, while SingleStore's JSON is parsed
    // into one. PROFILE itself answers with the query's rows, here "not a plan", so the plan has
    // to come from SHOW PROFILE JSON.
    EXPECT_EQ(plan->plan.has_value(), c.tree);
    if (!c.tree) {
      EXPECT_EQ(plan->raw, mysql_text);
    }
    // On the query connection, inside the guard that rolls the run back.
    std::vector<std::string> sent;
    const auto conns = c.server->connections();
    // The query connection also received the connect probes and the guard's statements; just the
    // plan statements are kept, in the order they were sent.
    for (const std::string& r : conns.front().received) {
      if (r.find("PROFILE") != std::string::npos || r.starts_with("EXPLAIN")) sent.push_back(r);
    }
    EXPECT_EQ(sent, c.plan_statements);
    // Both servers execute the statement to measure it, so the run has to be undone.
    EXPECT_FALSE(c.server->received_containing("ROLLBACK").empty());
  }
}

// A functional key part has no COLUMN_NAME: whatever the server, the part
// reads "(expression)", the index is not plain and gives no row identity.
TEST(ScriptedMysqlSession, FunctionalIndexesAreNotPlain) {
  // The same scripted MySQL 8 with its version probe answered as 8.0.12, so the index reading is
  // tried against an older server too.
  const auto older_mysql = [] {
    auto server = ScriptedMysql::mysql8();
    server->on("SELECT VERSION(), CURRENT_USER()",
               ScriptedAnswer::rows_of({"VERSION()", "CURRENT_USER()", "DATABASE()",
                                        "@@global.read_only", "@@version_comment"},
                                       {{"8.0.12", "app@%", "shop", "0", "MySQL"}}));
    return server;
  };
  const struct {
    std::string_view name;
    std::shared_ptr<ScriptedMysql> server;
    core::EngineKind engine;
  } cases[] = {
      {"MySQL 8.0.36", ScriptedMysql::mysql8(), core::EngineKind::mysql},
      {"MySQL 8.0.12", older_mysql(), core::EngineKind::mysql},
      {"SingleStore", ScriptedMysql::singlestore(), core::EngineKind::singlestore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->on("SELECT TABLE_TYPE, TABLE_ROWS",
                 ScriptedAnswer::rows_of(
                     {"TABLE_TYPE", "TABLE_ROWS", "TABLE_COMMENT", "DATA_LENGTH", "INDEX_LENGTH"},
                     {{"BASE TABLE", "5", "", "16384", "0"}}));
    // No column has a COLUMN_KEY, so the table has no primary key that could give a row identity
    // instead of the unique index.
    c.server->on(
        "FROM information_schema.COLUMNS WHERE",
        ScriptedAnswer::rows_of({"COLUMN_NAME", "COLUMN_TYPE", "IS_NULLABLE", "COLUMN_DEFAULT",
                                 "COLUMN_KEY", "EXTRA", "DATA_TYPE", "COLUMN_COMMENT"},
                                {{"id", "int", "NO", std::nullopt, "", "", "int", ""},
                                 {"name", "text", "NO", std::nullopt, "", "", "text", ""},
                                 {"email", "text", "NO", std::nullopt, "", "", "text", ""}}));
    // There is one row for each key part, so the two u_lower rows are one index. NON_UNIQUE "0"
    // marks it unique, and a NULL COLUMN_NAME marks the functional part.
    c.server->on(
        "FROM information_schema.STATISTICS",
        ScriptedAnswer::rows_of(
            {"INDEX_NAME", "NON_UNIQUE", "COLUMN_NAME", "SUB_PART", "COLLATION", "INDEX_TYPE"},
            {{"by_lower", "1", std::nullopt, std::nullopt, "A", "BTREE"},
             {"u_lower", "0", std::nullopt, std::nullopt, "A", "BTREE"},
             {"u_lower", "0", "id", std::nullopt, "A", "BTREE"}}));
    auto s = open(c.server, c.engine);
    ASSERT_TRUE(s);
    const core::ObjectRef t{core::ObjectKind::table, "shop", std::nullopt, "t", std::nullopt};
    auto structure = s->table_structure(t);
    ASSERT_THAT(structure, IsOk());

    ASSERT_EQ(structure->indexes.size(), 2u);
    const core::IndexInfo& by_lower = structure->indexes[0];
    EXPECT_EQ(by_lower.definition, "CREATE INDEX by_lower ON shop.t ((expression))");
    EXPECT_FALSE(by_lower.plain);
    // The list holds real column names only, so an index made of a single expression has none.
    EXPECT_THAT(by_lower.columns, IsEmpty());
    const core::IndexInfo& u_lower = structure->indexes[1];
    EXPECT_EQ(u_lower.definition, "CREATE UNIQUE INDEX u_lower ON shop.t ((expression), id)");
    EXPECT_FALSE(u_lower.plain);
    EXPECT_TRUE(u_lower.unique);
    // The expression part is left out here although the definition shows two parts. The false
    // whole_key below warns that this list is not the complete key; taken alone, it would make id
    // look unique.
    EXPECT_THAT(u_lower.columns, ElementsAre("id"));
    EXPECT_FALSE(u_lower.whole_key);
    // Unique on an expression and id together says nothing of id alone.
    EXPECT_THAT(structure->row_identity, IsEmpty());
  }
}

TEST(ScriptedMysqlSession, AccountStatementsRunOnAWriteConnectionClosedAfter) {
  // Takes NO_BACKSLASH_ESCAPES out of the session's mode, so that a backslash in a quoted literal
  // is an escape whatever the server's default is.
  constexpr std::string_view kSqlMode =
      "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')";
  // An empty list sends the sql_mode statement alone.
  {
    auto server = ScriptedMysql::mysql8();
    auto s = open(server, core::EngineKind::mysql);
    ASSERT_TRUE(s);
    ASSERT_THAT(s->apply({}, ""), IsOk());
    const auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[1].options.found_rows);
    EXPECT_THAT(conns[1].received, ElementsAre(kLockWait, kSqlMode));
    // The connection is closed even after success: given back, it would carry the changed sql_mode
    // into a later batch.
    EXPECT_TRUE(conns[1].closed);
  }
  // A failure stops the list; what ran stays; the new password is masked.
  {
    auto server = ScriptedMysql::mysql8();
    // The scripted failure repeats the statement's text, password included, as a server message
    // may do; this is what the masking is tested on.
    server->on("ALTER USER", ScriptedAnswer::fails(1396, "HY000",
                                                   "Operation ALTER USER failed for 'x'@'%' "
                                                   "IDENTIFIED BY 'N3w-pass!word'"));
    auto s = open(server, core::EngineKind::mysql);
    ASSERT_TRUE(s);
    const std::string statements[] = {
        "CREATE ROLE r", "ALTER USER 'x'@'%' IDENTIFIED BY 'N3w-pass!word'", "GRANT r TO 'x'@'%'"};
    auto st = s->apply(statements, "");
    // The error stays a server error and keeps its code; only the password is taken out of the
    // message.
    ASSERT_THAT(st, ErrorIs(ErrorKind::server, Not(HasSubstr("N3w-pass!word"))));
    EXPECT_EQ(st.error().code, "1396");
    const auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u);
    // The GRANT after the failed statement was not sent, while CREATE ROLE before it was and is
    // not undone.
    EXPECT_THAT(conns[1].received, ElementsAre(kLockWait, kSqlMode, statements[0], statements[1]));
    EXPECT_TRUE(conns[1].closed);
  }
}

}  // namespace
}  // namespace zv::engines::mysql

namespace zv::engines::mysql {
namespace {

// MySQL 8 names the variable transaction_read_only. A routine's lift that
// cannot be undone closes the editor's connection: nothing more reaches the
// server through it, and "select 1" never pays for the check.
TEST(ScriptedMysqlSession, ReadOnlySessionThatCannotBeSetBackIsClosed) {
  // The two values answer kProbe in order: the session variable, then the one without a scope. In
  // the lifted row the first has become 0.
  const std::vector<std::optional<std::string>> on{std::string("1"), std::string("1")};
  const std::vector<std::optional<std::string>> lifted{std::string("0"), std::string("1")};
  constexpr std::string_view kProbe =
      "SELECT @@session.transaction_read_only, @@transaction_read_only";
  auto server = ScriptedMysql::mysql8();
  server->on("@@session.transaction_read_only", ScriptedAnswer::rows_of({"a", "b"}, {on}));
  auto s = open(server, core::EngineKind::mysql, true);
  ASSERT_TRUE(s);
  ASSERT_THAT(s->execute("SELECT 1", {}, 10, 0), IsOk());
  ASSERT_THAT(s->execute("SHOW TABLES", {}, 10, 0), IsOk());
  // Neither statement can run a stored routine, so the variable was not read. The opening SET
  // SESSION TRANSACTION READ ONLY does not contain the searched name.
  EXPECT_THAT(server->received_containing("transaction_read_only"), IsEmpty());

  // Kept: the next transaction is made read-only again, nothing is refused.
  ASSERT_THAT(s->execute("SELECT f()", {}, 10, 0), IsOk());
  // A superset is expected because the connect statements and the earlier reads were received on
  // this connection as well.
  EXPECT_THAT(
      server->connections().at(0).received,
      ::testing::IsSupersetOf({std::string(kProbe), std::string("SET TRANSACTION READ ONLY")}));

  // Lifted, and the server keeps it lifted.
  server->on("@@session.transaction_read_only", ScriptedAnswer::rows_of({"a", "b"}, {lifted}));
  // The script goes on answering 0 after the session tries to set read-only back, so the attempt
  // counts as failed and the caller gets the refusal.
  EXPECT_THAT(s->execute("SELECT f()", {}, 10, 0),
              ErrorIs(ErrorKind::permission, core::Error::read_only().message));
  // Counted after the refusal, so the equal count below proves that the next SELECT 1 was refused
  // without reaching the server.
  const std::size_t sent = server->connections().at(0).received.size();
  EXPECT_THAT(s->execute("SELECT 1", {}, 10, 0),
              ErrorIs(ErrorKind::permission, core::Error::read_only().message));
  EXPECT_EQ(server->connections().at(0).received.size(), sent);
  const std::vector<std::string> got = server->connections().at(0).received;
  // The last four statements are the whole attempt: the probe finds the lift, the transaction is
  // rolled back, read-only is set again, and a second probe checks whether that took effect.
  EXPECT_THAT(std::vector<std::string>(got.end() - 4, got.end()),
              ElementsAre(std::string(kProbe), "ROLLBACK", "SET SESSION TRANSACTION READ ONLY",
                          std::string(kProbe)));
}

}  // namespace
}  // namespace zv::engines::mysql
