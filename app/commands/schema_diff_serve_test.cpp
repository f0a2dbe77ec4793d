// Black-box test of schema_diff: starts the real binary in serve mode, saves
// two connections (two SQLite files; two schemas of the PostgreSQL peer and
// two databases of the MariaDB peer when the test peers run), runs the
// returned script on the target and diffs again.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One reply of the server, with the body already parsed. A body that is not JSON leaves value in
// nlohmann's discarded state, which dump() can still print in a failure message.
struct Answer {
  unsigned status = 0;
  json value;
};

// Each test gets a freshly started server from SetUp, and then works only through IPC commands:
// save a connection, open a session on it, run SQL, ask for a diff. Connection ids name the sides
// of a diff, while session ids are what run_sql works on, so most tests carry both for each side.
class SchemaDiffServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override { start_server(keyring_env()); }

  // This hides the base class's function of the same name, which takes the arguments as text. The
  // call inside must therefore stay qualified with ServeFixture::, or the lookup would find this
  // function again.
  Answer ipc(const std::string& command, const json& args) {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    // The last argument turns parse exceptions off, so a body that is no JSON gives a discarded
    // value and the caller's status check gets to report it.
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  // Saves a connection; its id.
  std::string save(const zv::core::ConnConfig& config, const std::string& name,
                   std::optional<std::string> password) {
    return save_connection_id(
        {.name = name, .config = config, .environment = "Development", .password = password});
  }

  // Opens a session on a saved connection and returns its id. It returns a value, so it cannot use
  // ASSERT_*, which needs a void function. A refused connect is recorded as a failure, and an
  // error object without session_id gives an empty string.
  std::string connect(const std::string& connection_id) {
    Answer opened = ipc("connect", {{"connectionId", connection_id}});
    EXPECT_EQ(opened.status, 200u) << opened.value.dump();
    return opened.value.value("session_id", "");
  }

  // Runs one or more statements that must all succeed, with the confirmation already acknowledged.
  // An ASSERT here returns from this helper only: the test is marked as failed but its body goes
  // on. Where a statement is expected to fail, the tests call run_sql through ipc instead.
  void sql(const std::string& session_id, const std::string& text) {
    Answer ran =
        ipc("run_sql",
            {{"sessionId", session_id}, {"sql", text}, {"confirmation", {{"acknowledged", true}}}});
    ASSERT_EQ(ran.status, 200u) << ran.value.dump();
    // A status of 200 does not prove that the SQL worked. The body has a status of its own, and
    // each statement reports its error in its own outcome, so three levels are checked.
    ASSERT_EQ(ran.value["status"], "done") << ran.value.dump();
    for (const json& o : ran.value["value"]["outcomes"])
      ASSERT_TRUE(o["error"].is_null()) << o.dump() << "\n" << text;
  }

  // Two empty SQLite files saved as connections and connected: "Source file"
  // and "Target file".
  struct SqliteFiles {
    std::string src, dst, src_session, dst_session;
  };
  SqliteFiles sqlite_files() {
    SqliteFiles out;
    // Each tuple holds pointers into out, so one loop body fills the id and the session of both
    // sides. The string literals decay to const char*, which gives both tuples the same type, as a
    // braced list in a range-for needs.
    for (const auto& [name, label, id, session] :
         {std::tuple{"src.db", "Source file", &out.src, &out.src_session},
          std::tuple{"dst.db", "Target file", &out.dst, &out.dst_session}}) {
      const std::string path = (dir_ / name).string();
      // Opening and closing the stream leaves a file of zero bytes, which SQLite accepts as an
      // empty database.
      std::ofstream(path).close();
      zv::core::ConnConfig config;
      config.engine = zv::core::EngineKind::sqlite;
      config.database = path;
      *id = save(config, label, std::nullopt);
      *session = connect(*id);
    }
    return out;
  }

  // The order of the arguments matters: the returned script changes the target so that it matches
  // the source. What only the source has comes back as "added", what only the target has as
  // "removed".
  Answer diff(const json& source, const json& target) {
    return ipc("schema_diff", {{"source", source}, {"target", target}});
  }

  // Turns a JSON array of strings into a vector, so that gmock's container matchers compare and
  // print plain strings. An element that is not a string makes get throw, which fails the test.
  static std::vector<std::string> texts(const json& list) {
    std::vector<std::string> out;
    for (const json& t : list) out.push_back(t.get<std::string>());
    return out;
  }
};

TEST_F(SchemaDiffServeTest, SqliteFilesRoundTrip) {
  const auto [src, dst, src_session, dst_session] = sqlite_files();
  // The source covers a composite primary key, an unnamed UNIQUE, an index on an expression, a
  // plain index and a view. The view shows up nowhere in the expected items or warnings below.
  sql(src_session,
      "CREATE TABLE pairs(a INTEGER, b TEXT, note TEXT, PRIMARY KEY (a, b));"
      "CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT UNIQUE, name TEXT);"
      "CREATE INDEX users_lower ON users(lower(email));"
      "CREATE INDEX users_name ON users(name);"
      "CREATE VIEW named AS SELECT name FROM users;");
  // Against the source, this target lacks the table pairs and the column email, and has the column
  // extra and the table old in excess. The columns id and name match and so must not be reported.
  sql(dst_session,
      "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, extra TEXT);"
      "CREATE TABLE old(x);");

  // The source passes schema as null and the target leaves the key out. SQLite has no schemas to
  // choose from here, and the command has to take both forms.
  const json source = {{"connection_id", src}, {"database", "main"}, {"schema", nullptr}};
  const json target = {{"connection_id", dst}, {"database", "main"}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  // The order is part of the expectation: a JSON array compares element by element, while the
  // order of keys within an object does not count. A new table is one item with its column count,
  // "3 columns" for pairs, and its columns are not listed. The unnamed UNIQUE on email is reported
  // as users_email_key, and the removed table comes last.
  const json expected_items = json::parse(R"j([
    {"table":"pairs","kind":"table","name":"pairs","change":"added","detail":"3 columns"},
    {"table":"users","kind":"column","name":"email","change":"added","detail":"TEXT"},
    {"table":"users","kind":"column","name":"extra","change":"removed","detail":"TEXT"},
    {"table":"users","kind":"constraint","name":"users_email_key","change":"added","detail":"unique (email)"},
    {"table":"users","kind":"index","name":"users_name","change":"added","detail":"(name)"},
    {"table":"old","kind":"table","name":"old","change":"removed","detail":""}
  ])j");
  EXPECT_EQ(first.value["items"], expected_items);
  EXPECT_THAT(texts(first.value["warnings"]),
              ElementsAre("users: expression index users_lower must be compared manually."));
  // The expression key is never written as a column.
  EXPECT_THAT(first.value["sql"].get<std::string>(), ::testing::Not(HasSubstr("expression")));

  sql(dst_session, first.value["sql"].get<std::string>());
  // The real check of the script: after it ran on the target, the same question must find no
  // difference and give an empty script.
  Answer second = diff(source, target);
  ASSERT_EQ(second.status, 200u) << second.value.dump();
  EXPECT_THAT(second.value["items"], IsEmpty());
  EXPECT_EQ(second.value["sql"], "");
  // The warning stays after the run because the script never created users_lower. The index is
  // still only in the source, and the diff keeps saying so even with no items left.
  EXPECT_THAT(texts(second.value["warnings"]),
              ElementsAre("users: expression index users_lower must be compared manually."));

  // A side that names a connection no longer saved.
  Answer unknown = diff(source, {{"connection_id", "no-such-id"}, {"database", "main"}});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.value["message"], "This connection no longer exists.");
}

// SQLite takes columns without a type: a diff carries them over as they are,
// in a new table and as a column added to one that exists.
TEST_F(SchemaDiffServeTest, SqliteColumnsWithoutATypeAreCarriedOver) {
  const auto [src, dst, src_session, dst_session] = sqlite_files();
  // The table loose goes through the ways to leave a type out: a has only a name, c has a default,
  // d has NOT NULL, and b is typed for contrast. The table kept exists on both sides, so extra and
  // more have to arrive as added columns.
  sql(src_session,
      "CREATE TABLE loose(a, b INTEGER, c DEFAULT 5, d NOT NULL);"
      "CREATE TABLE kept(id INTEGER PRIMARY KEY, extra, more DEFAULT 'x');");
  sql(dst_session, "CREATE TABLE kept(id INTEGER PRIMARY KEY);");

  const json source = {{"connection_id", src}, {"database", "main"}, {"schema", nullptr}};
  const json target = {{"connection_id", dst}, {"database", "main"}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  std::vector<std::string> items;
  // Folds each item to "table.name change", for example "kept.extra added", so that this test does
  // not depend on the detail text. A new table names itself twice, as "loose.loose added".
  for (const json& item : first.value["items"])
    items.push_back(item.value("table", "") + "." + item.value("name", "") + " " +
                    item.value("change", ""));
  EXPECT_THAT(items, ::testing::UnorderedElementsAre("loose.loose added", "kept.extra added",
                                                     "kept.more added"));
  sql(dst_session, first.value["sql"].get<std::string>());

  // The target now matches: each column as it was declared, typed or not.
  Answer second = diff(source, target);
  ASSERT_EQ(second.status, 200u) << second.value.dump();
  EXPECT_THAT(second.value["items"], IsEmpty()) << first.value["sql"];
  EXPECT_EQ(second.value["sql"], "");
  // Asks SQLite itself what was created, since an empty second diff would also result if the diff
  // misread both sides in the same way. Each row becomes name:type:notnull:default. The coalesce
  // is needed because NULL joined with || makes the whole string NULL. The word notnull is quoted
  // because it is also an SQLite operator.
  Answer columns = ipc("run_sql", {{"sessionId", dst_session},
                                   {"sql",
                                    "SELECT name || ':' || type || ':' || \"notnull\" || ':' || "
                                    "coalesce(dflt_value, '') FROM pragma_table_info('loose') "
                                    "ORDER BY cid"}});
  ASSERT_EQ(columns.status, 200u) << columns.value.dump();
  std::vector<std::string> got;
  for (const json& row : columns.value["value"]["outcomes"][0]["result"]["rows"])
    got.push_back(row[0].value("value", ""));
  // Read the parts between the colons: "c::0:5" is a column with no type, nullable, with default
  // 5, and "d::1:" has no type, is NOT NULL and has no default.
  EXPECT_THAT(got, ElementsAre("a::0:", "b:INTEGER:0:", "c::0:5", "d::1:"));
}

// SQLite keeps its transaction open after a failed statement: the script's
// own BEGIN is rolled back by the run, so nothing it created stays for a
// Commit and nothing it would have dropped is gone.
TEST_F(SchemaDiffServeTest, ASqliteScriptThatFailsMidwayChangesNothing) {
  const auto [src, dst, src_session, dst_session] = sqlite_files();
  // The column n is the one that has to fail: it is NOT NULL without a default and the target's t
  // has a row. The table fresh gives the script something to create, so that an incomplete
  // rollback would leave a trace.
  sql(src_session,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, n int NOT NULL); CREATE TABLE fresh(a TEXT);");
  // The row in t makes the ALTER fail, and the value 42 in old proves later that the table was
  // never dropped, not merely that a table of that name exists.
  sql(dst_session,
      "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);"
      "CREATE TABLE old(x); INSERT INTO old VALUES (42);");
  const json source = {{"connection_id", src}, {"database", "main"}};
  const json target = {{"connection_id", dst}, {"database", "main"}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  const std::string warning =
      "t: column n is added as NOT NULL without a default, which SQLite refuses on a table with "
      "rows; give the column a default in the source, or add it without NOT NULL and fill it.";
  EXPECT_THAT(texts(first.value["warnings"]), ElementsAre(warning));
  const std::string script = first.value["sql"].get<std::string>();
  // The statement still works on an empty table; where it fails, it says why.
  EXPECT_THAT(script, HasSubstr("-- " + warning + "\nALTER TABLE \"main\".\"t\" ADD COLUMN \"n\""));
  // These two are preconditions for the rest of the test. If the script neither created fresh nor
  // dropped old, finding the target unchanged afterwards would prove nothing.
  ASSERT_THAT(script, HasSubstr("CREATE TABLE \"main\".\"fresh\""));
  ASSERT_THAT(script, HasSubstr("DROP TABLE \"main\".\"old\""));

  // Sent through ipc directly because the helper sql() would take the expected error as a test
  // failure. The request itself still answers 200, with the error inside the outcomes.
  Answer ran = ipc(
      "run_sql",
      {{"sessionId", dst_session}, {"sql", script}, {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(ran.status, 200u) << ran.value.dump();
  const json& value = ran.value["value"];
  const json& outcomes = value["outcomes"];
  // The run stops at the first error, so the last outcome is the failing statement. At least two
  // outcomes before it show that the script had got under way when it failed.
  ASSERT_GE(outcomes.size(), 3u) << value.dump(2);
  EXPECT_THAT(outcomes.back()["error"].dump(), HasSubstr("NOT NULL")) << value.dump(2);
  // The value "auto" means that no transaction is left open on the session, and the two fields
  // after it say that the run undid the work, counting from statement 0.
  EXPECT_EQ(value["tx"], "auto") << value.dump(2);
  EXPECT_EQ(value["rolled_back"], true);
  EXPECT_EQ(value["rolled_back_from"], 0);
  // A second proof that nothing is pending: had the script's transaction survived, this commit
  // would have succeeded and kept the half of the script that ran.
  Answer commit = ipc("transaction", {{"sessionId", dst_session}, {"action", "commit"}});
  EXPECT_EQ(commit.status, 400u);
  EXPECT_EQ(commit.value["message"], "No transaction is open.");

  // One row answers both questions. The list of tables must be exactly "t,old", which shows that
  // fresh is gone, and the subquery on old fails outright if that table was dropped.
  Answer kept = ipc("run_sql", {{"sessionId", dst_session},
                                {"sql",
                                 "SELECT (SELECT group_concat(name) FROM sqlite_master "
                                 "WHERE type = 'table'), (SELECT x FROM old)"}});
  ASSERT_EQ(kept.status, 200u) << kept.value.dump();
  const json& row = kept.value["value"]["outcomes"][0]["result"]["rows"][0];
  EXPECT_EQ(row[0]["value"], "t,old") << kept.value.dump(2);
  // Searches the dumped cell, so the check holds whether the number arrives as a JSON number or as
  // text.
  EXPECT_THAT(row[1].dump(), HasSubstr("42")) << kept.value.dump(2);
  // The diff of the untouched target must give the same script again, character for character.
  Answer again = diff(source, target);
  ASSERT_EQ(again.status, 200u) << again.value.dump();
  EXPECT_EQ(again.value["sql"], script);
}

TEST_F(SchemaDiffServeTest, MariaDbDatabasesRoundTrip) {
  const auto maria = zv::testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(maria);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::mariadb, *maria);
  const std::string id = save(config, "MariaDB", maria->password);
  const std::string session = connect(id);
  // The process id in the names keeps test processes that share one server apart. The DROP ... IF
  // EXISTS below clears what an earlier run with the same id may have left.
  const std::string src = "zv_sd_a_" + std::to_string(getpid());
  const std::string dst = "zv_sd_b_" + std::to_string(getpid());
  sql(session, "DROP DATABASE IF EXISTS " + src + "; DROP DATABASE IF EXISTS " + dst +
                   "; CREATE DATABASE " + src + "; CREATE DATABASE " + dst + ";");
  sql(session,
      "CREATE TABLE " + src +
          ".customers (id int AUTO_INCREMENT PRIMARY KEY, email varchar(100) NOT NULL, "
          "CONSTRAINT customers_email UNIQUE (email));"
          "CREATE TABLE " +
          src +
          ".orders (id int AUTO_INCREMENT PRIMARY KEY, customer_id int, qty int DEFAULT 1, "
          "status enum('new','done') NOT NULL DEFAULT 'new', "
          "CONSTRAINT orders_customer FOREIGN KEY (customer_id) REFERENCES " +
          src +
          ".customers (id) ON DELETE CASCADE, "
          "CONSTRAINT orders_qty CHECK (qty > 0));"
          "CREATE INDEX orders_qty_idx ON " +
          src +
          ".orders (qty);"
          // A prefix key its columns alone would not rebuild.
          "CREATE INDEX customers_email_prefix ON " +
          src +
          ".customers (email(10));"
          "CREATE TABLE " +
          dst +
          ".customers (id int AUTO_INCREMENT PRIMARY KEY, email varchar(50), legacy int);"
          "CREATE TABLE " +
          dst + ".old (x int);");
  // In MariaDB a database takes the place of a schema, so both sides use the same connection and
  // differ only in database.
  const json source = {{"connection_id", id}, {"database", src}, {"schema", nullptr}};
  const json target = {{"connection_id", id}, {"database", dst}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  // The detail of a changed column reads from target to source: varchar(50) is what the target
  // has, varchar(100) what it will get. The foreign key, the check and the index of orders are not
  // items of their own, as the table is new. The type int(11) is how this server spells a plain
  // int.
  const json expected_items = json::parse(R"j([
    {"table":"customers","kind":"column","name":"email","change":"changed","detail":"type varchar(50) → varchar(100), not null"},
    {"table":"customers","kind":"column","name":"legacy","change":"removed","detail":"int(11)"},
    {"table":"customers","kind":"constraint","name":"customers_email","change":"added","detail":"unique (email)"},
    {"table":"orders","kind":"table","name":"orders","change":"added","detail":"4 columns"},
    {"table":"old","kind":"table","name":"old","change":"removed","detail":""}
  ])j");
  EXPECT_EQ(first.value["items"], expected_items);
  // Kept as a matcher for the second diff, where only this warning may remain. The one about the
  // transaction belongs to a script, and by then there is none.
  const auto prefix_warning =
      ElementsAre("customers: expression index customers_email_prefix must be compared manually.");
  // No transaction undoes a failure here: the script says so and drops last.
  EXPECT_THAT(texts(first.value["warnings"]),
              ElementsAre("customers: expression index customers_email_prefix must be compared "
                          "manually.",
                          HasSubstr("cannot run in one transaction")));
  EXPECT_THAT(first.value["sql"].get<std::string>(), ::testing::Not(HasSubstr("email_prefix")));
  const std::string script = first.value["sql"].get<std::string>();
  EXPECT_THAT(script, ::testing::Not(HasSubstr("BEGIN")));
  // MariaDB commits implicitly around DDL, so a failure cannot be undone and the order has to
  // limit the harm: whatever builds comes before whatever destroys. An absent CREATE TABLE would
  // give npos, the largest value, and fail the comparison.
  EXPECT_LT(script.find("CREATE TABLE"), script.find("DROP COLUMN"));
  EXPECT_LT(script.find("DROP COLUMN"), script.find("DROP TABLE"));
  // Uses rfind, so that the last ADD CONSTRAINT and not just the first one comes before the first
  // dropped column.
  EXPECT_LT(script.rfind("ADD CONSTRAINT"), script.find("DROP COLUMN"));
  // In the source this key points at customers in the source database. The script has to redirect
  // it to the target's own customers, or the copied table would depend on the database it was
  // copied from.
  EXPECT_THAT(script, HasSubstr("REFERENCES `" + dst + "`.`customers` (`id`) ON DELETE CASCADE"));
  sql(session, script);
  Answer second = diff(source, target);
  ASSERT_EQ(second.status, 200u) << second.value.dump();
  EXPECT_THAT(second.value["items"], IsEmpty()) << first.value.dump(2);
  EXPECT_EQ(second.value["sql"], "");
  EXPECT_THAT(texts(second.value["warnings"]), prefix_warning);
  (void)ipc("run_sql", {{"sessionId", session},
                        {"sql", "DROP DATABASE " + src + "; DROP DATABASE " + dst},
                        {"confirmation", {{"acknowledged", true}}}});
}

// The same on MariaDB, whose transaction also outlives a failed statement:
// the run that opened it rolls it back, as the server then shows.
TEST_F(SchemaDiffServeTest, AMariaDbScriptsOwnTransactionIsUndoneWhenAStatementFails) {
  const auto maria = zv::testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(maria);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const std::string id =
      save(peer_config(zv::core::EngineKind::mariadb, *maria), "MariaDB", maria->password);
  const std::string session = connect(id);
  const std::string db = "zv_sd_tx_" + std::to_string(getpid());
  // The engine is named because the test depends on rollback: a table of a non-transactional
  // engine such as MyISAM would keep the inserted row whatever the run did.
  sql(session, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; CREATE TABLE " +
                   db + ".t (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO " + db +
                   ".t VALUES (1);");
  // Four statements, of which the third repeats key 1 and fails, so the COMMIT must not be
  // reached. The insert of 2 succeeds first and is the change that has to disappear.
  Answer ran =
      ipc("run_sql", {{"sessionId", session},
                      {"sql", "START TRANSACTION; INSERT INTO " + db +
                                  ".t VALUES (2); INSERT INTO " + db + ".t VALUES (1); COMMIT"}});
  ASSERT_EQ(ran.status, 200u) << ran.value.dump();
  const json& value = ran.value["value"];
  // Three outcomes for four statements: START TRANSACTION, the insert that works and the one that
  // fails. The transaction was opened by the statement at index 0, which is the value
  // rolled_back_from gives below.
  ASSERT_EQ(value["outcomes"].size(), 3u) << value.dump(2);
  EXPECT_FALSE(value["outcomes"][2]["error"].is_null()) << value.dump(2);
  EXPECT_EQ(value["tx"], "auto") << value.dump(2);
  EXPECT_EQ(value["rolled_back"], true);
  EXPECT_EQ(value["rolled_back_from"], 0);
  // group_concat folds the table into one cell. It reads "1" when the insert of 2 was undone and
  // would hold both ids if it had stayed.
  Answer rows = ipc("run_sql",
                    {{"sessionId", session}, {"sql", "SELECT group_concat(id) FROM " + db + ".t"}});
  ASSERT_EQ(rows.status, 200u) << rows.value.dump();
  EXPECT_EQ(rows.value["value"]["outcomes"][0]["result"]["rows"][0][0]["value"], "1")
      << rows.value.dump(2);
  (void)ipc("run_sql", {{"sessionId", session},
                        {"sql", "DROP DATABASE " + db},
                        {"confirmation", {{"acknowledged", true}}}});
}

// Adds a PostgreSQL session and two empty schemas to the fixture. One connection serves both
// schemas, so in the tests that compare src_ with dst_ the sides differ only in their schema.
class SchemaDiffPgServeTest : public SchemaDiffServeTest {
 protected:
  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    // The peer checks come first, so no server is started when the test cannot run. From here the
    // order is fixed: the server must be up before the connection is saved, and the id is needed
    // to connect.
    SchemaDiffServeTest::SetUp();
    const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg_);
    id_ = save(config, "Peer", pg_->password);
    session_ = connect(id_);
    // Only lower-case letters, digits and underscores, so the names mean the same unquoted, as the
    // tests write them, and in double quotes, as the generated scripts write them.
    src_ = "zv_sd_src_" + std::to_string(getpid());
    dst_ = "zv_sd_dst_" + std::to_string(getpid());
    sql(session_, "DROP SCHEMA IF EXISTS " + src_ + " CASCADE; DROP SCHEMA IF EXISTS " + dst_ +
                      " CASCADE;"
                      "CREATE SCHEMA " +
                      src_ + "; CREATE SCHEMA " + dst_ + ";");
  }
  // GoogleTest calls TearDown even when SetUp ended early, so an empty session_ means there is
  // nothing to drop. The schemas have to go before the base class's TearDown, while the session
  // can still be used. The result is ignored because a test may have failed at any point.
  void TearDown() override {
    if (!session_.empty()) {
      (void)ipc("run_sql", {{"sessionId", session_},
                            {"sql", "DROP SCHEMA IF EXISTS " + src_ +
                                        " CASCADE; DROP SCHEMA IF EXISTS " + dst_ + " CASCADE"},
                            {"confirmation", {{"acknowledged", true}}}});
    }
    SchemaDiffServeTest::TearDown();
  }

  std::optional<zv::testing::PgPeer> pg_;
  std::string id_, session_, src_, dst_;
};

TEST_F(SchemaDiffPgServeTest, TwoSchemasRoundTrip) {
  const std::string s = src_ + ".";
  const std::string t = dst_ + ".";
  // Of the four indexes on orders, orders_customer is on a plain column and can be rebuilt from
  // the column list. The other three cannot: one is on an expression, one mixes a column with an
  // expression, and one has a WHERE clause.
  sql(session_, "CREATE TABLE " + s +
                    "customers (id serial PRIMARY KEY, email text NOT NULL, "
                    "CONSTRAINT customers_email_key UNIQUE (email));"
                    "CREATE TABLE " +
                    s + "orders (id serial PRIMARY KEY, customer_id int REFERENCES " + s +
                    "customers(id) ON DELETE CASCADE, qty int CONSTRAINT orders_qty_check CHECK "
                    "(qty > 0), note text);"
                    "CREATE INDEX orders_customer ON " +
                    s +
                    "orders (customer_id);"
                    "CREATE INDEX orders_lower_note ON " +
                    s +
                    "orders (lower(note));"
                    "CREATE INDEX orders_mixed ON " +
                    s +
                    "orders (customer_id, lower(note));"
                    "CREATE INDEX orders_partial ON " +
                    s +
                    "orders (qty) WHERE qty > 10;"
                    "CREATE VIEW " +
                    s + "big_orders AS SELECT * FROM " + s + "orders WHERE qty > 100;");
  // Both customers tables have a serial id, each with a sequence in its own schema. The defaults
  // thus differ in text, yet id must not be reported as changed.
  sql(session_, "CREATE TABLE " + t +
                    "customers (id serial PRIMARY KEY, email varchar(50), legacy int);"
                    "CREATE TABLE " +
                    t + "old (x int);");

  const json source = {{"connection_id", id_}, {"database", pg_->database}, {"schema", src_}};
  const json target = {{"connection_id", id_}, {"database", pg_->database}, {"schema", dst_}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  // nlohmann reads a braced list as an object when each element is a pair that begins with a
  // string. That holds for the inner lists. The outer list holds objects, so it becomes an array.
  const json expected_items = {
      {{"table", "customers"},
       {"kind", "column"},
       {"name", "email"},
       {"change", "changed"},
       {"detail", "type character varying(50) → text, not null"}},
      {{"table", "customers"},
       {"kind", "column"},
       {"name", "legacy"},
       {"change", "removed"},
       {"detail", "integer"}},
      {{"table", "customers"},
       {"kind", "constraint"},
       {"name", "customers_email_key"},
       {"change", "added"},
       {"detail", "unique (email)"}},
      {{"table", "orders"},
       {"kind", "table"},
       {"name", "orders"},
       {"change", "added"},
       {"detail", "4 columns"}},
      {{"table", "old"}, {"kind", "table"}, {"name", "old"}, {"change", "removed"}, {"detail", ""}},
  };
  EXPECT_EQ(first.value["items"], expected_items);
  // The wording is "created" because orders does not exist on the target yet; the second diff says
  // "compared" for the same indexes. The sequence is named for orders only, since customers is
  // already there with its own. The partial index is reported under the same wording as the
  // expression indexes.
  EXPECT_THAT(texts(first.value["warnings"]),
              ElementsAre("orders: expression index orders_lower_note must be created manually.",
                          "orders: expression index orders_mixed must be created manually.",
                          "orders: expression index orders_partial must be created manually.",
                          "orders: the default of id uses sequence " + src_ +
                              ".orders_id_seq; create or check it "
                              "on the target."));
  const std::string script = first.value["sql"].get<std::string>();
  // The key between two tables of the schema points into the target schema.
  EXPECT_THAT(script,
              HasSubstr("REFERENCES \"" + dst_ + "\".\"customers\" (\"id\") ON DELETE CASCADE"));

  sql(session_, script);
  // The sequence warning has to be gone too, as orders now exists on both sides and its default is
  // no longer something to be created.
  Answer second = diff(source, target);
  ASSERT_EQ(second.status, 200u) << second.value.dump();
  EXPECT_THAT(second.value["items"], IsEmpty());
  EXPECT_EQ(second.value["sql"], "");
  EXPECT_THAT(texts(second.value["warnings"]),
              ElementsAre("orders: expression index orders_lower_note must be compared manually.",
                          "orders: expression index orders_mixed must be compared manually.",
                          "orders: expression index orders_partial must be compared manually."));

  // Against a SQLite file, after both sides were read.
  const std::string file = (dir_ / "lite.db").string();
  std::ofstream(file).close();
  zv::core::ConnConfig lite;
  lite.engine = zv::core::EngineKind::sqlite;
  lite.database = file;
  const std::string lite_id = save(lite, "Lite", std::nullopt);
  // Both connections exist and can be read, so the refusal comes from the pair and not from either
  // side: a PostgreSQL source cannot be turned into a script for SQLite.
  Answer mixed =
      diff(source, {{"connection_id", lite_id}, {"database", "main"}, {"schema", nullptr}});
  EXPECT_EQ(mixed.status, 400u);
  EXPECT_EQ(
      mixed.value["message"],
      "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
      "Cassandra/ScyllaDB).");
}

// Two databases of one server, each with a schema of the same name, as a
// shop and its staging copy are.
TEST_F(SchemaDiffPgServeTest, ScriptCarriesOneDatabaseOverToAnotherOrSaysWhatItNeeds) {
  const std::string other_db = "zv_sd_db_" + std::to_string(getpid());
  // PostgreSQL refuses to create or drop a database inside a transaction block, so each of the two
  // statements is sent in a call of its own.
  sql(session_, "DROP DATABASE IF EXISTS " + other_db);
  sql(session_, "CREATE DATABASE " + other_db);
  // A PostgreSQL session is bound to one database, so the second database needs its own saved
  // connection and session, unlike the two schemas of the other tests.
  zv::core::ConnConfig other_config = peer_config(zv::core::EngineKind::postgres, *pg_);
  other_config.database = other_db;
  const std::string other_id = save(other_config, "Staging", pg_->password);
  const std::string other_session = connect(other_id);
  const std::string s = src_ + ".";
  sql(session_, "CREATE TYPE " + s + "mood AS ENUM ('calm', 'busy');"
                "CREATE TABLE " + s + "customers (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                "email text NOT NULL UNIQUE);"
                "CREATE TABLE " + s +
                "orders (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                "customer_id int REFERENCES " + s + "customers(id), m " + s + "mood NOT NULL, "
                "qty int CHECK (qty > 0));"
                "CREATE INDEX orders_customer ON " + s + "orders (customer_id);");
  // The target has the schema and the type, and an older customers.
  sql(other_session, "CREATE SCHEMA " + src_ + "; CREATE TYPE " + s +
                         "mood AS ENUM ('calm', 'busy');"
                         "CREATE TABLE " + s + "customers (id int GENERATED ALWAYS AS IDENTITY "
                         "PRIMARY KEY, email varchar(50));");
  // The schema has the same name on both sides, so a type such as mood is found on the target
  // under the name the source uses, and no warning is expected.
  const json source = {{"connection_id", id_}, {"database", pg_->database}, {"schema", src_}};
  const json target = {{"connection_id", other_id}, {"database", other_db}, {"schema", src_}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  EXPECT_THAT(texts(first.value["warnings"]), IsEmpty()) << first.value.dump(2);
  for (const json& item : first.value["items"]) EXPECT_FALSE(item.contains("warnings")) << item;
  // Saved and run as the user would, then compared again: the script is its
  // own transaction.
  const std::string script = first.value["sql"].get<std::string>();
  const std::string saved = (dir_ / "staging.sql").string();
  Answer wrote = ipc("write_sql_file", {{"path", saved}, {"contents", script}});
  ASSERT_EQ(wrote.status, 200u) << wrote.value.dump();
  // The stream buffer iterators copy every character, white space included, so the comparison
  // below is exact. The extra parentheses keep the line from being parsed as a function
  // declaration.
  std::ifstream in(saved);
  const std::string from_file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  ASSERT_EQ(from_file, script);
  EXPECT_THAT(from_file, ::testing::StartsWith("-- One transaction: when a statement fails, "
                                               "roll back and the target is as it was.\nBEGIN;"));
  EXPECT_THAT(from_file, ::testing::EndsWith("\n\nCOMMIT;\n"));
  // The text carries its own BEGIN and COMMIT, so it goes to the session as it is, with no
  // transaction opened around it.
  sql(other_session, from_file);
  Answer second = diff(source, target);
  ASSERT_EQ(second.status, 200u) << second.value.dump();
  EXPECT_THAT(second.value["items"], IsEmpty()) << second.value.dump(2);
  EXPECT_EQ(second.value["sql"], "");
  EXPECT_THAT(texts(second.value["warnings"]), IsEmpty());

  // A new table and a new column on types the target lacks (an enum and a
  // domain over it), a serial column whose sequence the target lacks, and a
  // column and a table only the target has: the script makes what it needs
  // first and drops last.
  sql(session_, "CREATE TYPE " + s + "priority AS ENUM ('low', 'high', 'it''s urgent');"
                "CREATE DOMAIN " + s + "urgent AS " + s + "priority NOT NULL CONSTRAINT "
                "urgent_not_low CHECK (VALUE <> 'low');"
                "CREATE TABLE " + s + "tickets (id serial PRIMARY KEY, p " + s + "priority, u " +
                s + "urgent);"
                "ALTER TABLE " + s + "orders ADD COLUMN urgency " + s + "priority;");
  // Gives the script something to destroy, a column and a table with a row, so that the order of
  // creating and dropping can be checked in one script.
  sql(other_session, "CREATE TABLE " + s + "legacy (x int); INSERT INTO " + s +
                         "legacy VALUES (1); ALTER TABLE " + s +
                         "customers ADD COLUMN retired int;");
  Answer needs = diff(source, target);
  ASSERT_EQ(needs.status, 200u) << needs.value.dump();
  EXPECT_THAT(texts(needs.value["warnings"]), IsEmpty()) << needs.value.dump(2);
  // Warnings may also hang on a single item, so an empty list at the top level is not enough to
  // show that there are none.
  for (const json& item : needs.value["items"]) EXPECT_FALSE(item.contains("warnings")) << item;
  const std::string needing = needs.value["sql"].get<std::string>();
  // The positions in the text stand for the order of execution. Of the two kinds of CREATE needed
  // by tickets, the domain is built on the enum and must follow it, and both must exist before the
  // table that uses them.
  const std::size_t sequence = needing.find("CREATE SEQUENCE \"" + src_ + "\".\"tickets_id_seq\"");
  const std::size_t type = needing.find("CREATE TYPE \"" + src_ + "\".\"priority\" AS ENUM");
  const std::size_t domain = needing.find("CREATE DOMAIN \"" + src_ + "\".\"urgent\"");
  const std::size_t table = needing.find("CREATE TABLE");
  const std::size_t drop_column = needing.find("DROP COLUMN \"retired\"");
  const std::size_t drop_table = needing.find("DROP TABLE");
  ASSERT_NE(sequence, std::string::npos) << needing;
  ASSERT_NE(type, std::string::npos) << needing;
  ASSERT_NE(domain, std::string::npos) << needing;
  ASSERT_NE(drop_column, std::string::npos) << needing;
  // The whole chain is sequence, type, domain, table, dropped column, dropped table. The first
  // steps are dependencies: a column cannot name a type or sequence that does not exist yet.
  // Dropping last means that everything new is in place before anything is removed.
  EXPECT_LT(sequence, type);
  EXPECT_LT(type, domain);
  EXPECT_LT(domain, table);
  EXPECT_LT(table, drop_column);
  EXPECT_LT(drop_column, drop_table);
  // Exported and run as it stands, then compared again.
  const std::string needing_file = (dir_ / "needing.sql").string();
  Answer exported = ipc("write_sql_file", {{"path", needing_file}, {"contents", needing}});
  ASSERT_EQ(exported.status, 200u) << exported.value.dump();
  std::ifstream again(needing_file);
  // Running the text also tests its quoting: the enum label it's urgent holds an apostrophe, which
  // the script must double again or the CREATE TYPE would not parse.
  sql(other_session, std::string((std::istreambuf_iterator<char>(again)),
                                 std::istreambuf_iterator<char>()));
  Answer settled = diff(source, target);
  ASSERT_EQ(settled.status, 200u) << settled.value.dump();
  EXPECT_THAT(settled.value["items"], IsEmpty()) << settled.value.dump(2);
  EXPECT_EQ(settled.value["sql"], "");
  EXPECT_THAT(texts(settled.value["warnings"]), IsEmpty());

  (void)ipc("disconnect", {{"sessionId", other_session}});
  (void)ipc("run_sql", {{"sessionId", session_},
                        {"sql", "DROP DATABASE IF EXISTS " + other_db + " WITH (FORCE)"},
                        {"confirmation", {{"acknowledged", true}}}});
}

// A script that fails midway leaves the target as it was: nothing it created
// stays, and nothing it would have dropped is gone.
TEST_F(SchemaDiffPgServeTest, AScriptThatFailsMidwayChangesNothing) {
  const std::string s = src_ + ".";
  const std::string t = dst_ + ".";
  // The column qty exists on both sides and differs only in NOT NULL, so the script has to tighten
  // a column that holds data. The table fresh brings a sequence and an enum, further objects that
  // a rollback has to remove.
  sql(session_, "CREATE TYPE " + s + "mood AS ENUM ('calm', 'busy');"
                "CREATE TABLE " + s + "customers (id int PRIMARY KEY, qty int NOT NULL);"
                "CREATE TABLE " + s + "fresh (id serial PRIMARY KEY, m " + s + "mood);");
  // The target's customers has a row the new NOT NULL refuses, a column the
  // source lacks, and a table of its own, each holding data.
  sql(session_, "CREATE TABLE " + t + "customers (id int PRIMARY KEY, qty int, legacy text);"
                "INSERT INTO " + t + "customers VALUES (1, NULL, 'keep me');"
                "CREATE TABLE " + t + "old (x int); INSERT INTO " + t + "old VALUES (42);");
  const json source = {{"connection_id", id_}, {"database", pg_->database}, {"schema", src_}};
  const json target = {{"connection_id", id_}, {"database", pg_->database}, {"schema", dst_}};
  Answer first = diff(source, target);
  ASSERT_EQ(first.status, 200u) << first.value.dump();
  const std::string script = first.value["sql"].get<std::string>();
  // Without these two statements the script would neither fail on the NULL in qty nor put the
  // table old at risk, and the checks after the run would pass for the wrong reason.
  ASSERT_THAT(script, HasSubstr("SET NOT NULL"));
  ASSERT_THAT(script, HasSubstr("DROP TABLE"));

  Answer ran = ipc("run_sql", {{"sessionId", session_},
                               {"sql", script},
                               {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(ran.status, 200u) << ran.value.dump();
  const json& outcomes = ran.value["value"]["outcomes"];
  ASSERT_FALSE(outcomes.empty());
  EXPECT_FALSE(outcomes.back()["error"].is_null()) << ran.value.dump(2);
  // Statements after the failing one are counted as skipped and not sent on. At least one must be
  // left, since the script cannot have reached its end.
  EXPECT_GT(ran.value["value"]["skipped"].get<int>(), 0);
  // The failure left the script's transaction open and failed; rolling it back undoes it all.
  EXPECT_EQ(ran.value["value"]["tx"], "failed");
  // Here the test ends the transaction itself, unlike with SQLite and MariaDB, where the run has
  // already rolled back. Until then PostgreSQL rejects further queries on the session, so this
  // must come before the check that reads the kept rows.
  sql(session_, "ROLLBACK");

  // Equal items and an equal script show that the structure is back as it was; the query below
  // does the same for the data.
  Answer after = diff(source, target);
  ASSERT_EQ(after.status, 200u) << after.value.dump();
  EXPECT_EQ(after.value["items"], first.value["items"]);
  EXPECT_EQ(after.value["sql"], script);
  // Joins one value from the column and one from the table that the script would have dropped. The
  // query fails if either is gone, and gives NULL instead of "keep me 42" if a row was lost.
  Answer kept = ipc("run_sql", {{"sessionId", session_},
                                {"sql", "SELECT (SELECT legacy FROM " + t +
                                            "customers) || ' ' || (SELECT x FROM " + t + "old)"},
                                {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(kept.status, 200u) << kept.value.dump();
  EXPECT_EQ(kept.value["value"]["outcomes"][0]["result"]["rows"][0][0]["value"], "keep me 42")
      << kept.value.dump(2);
}

}  // namespace
