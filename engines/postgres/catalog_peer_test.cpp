// The catalog reads against a fresh database built from testdata/catalog_fixture.sql.
// Golden files hold the JSON of each answer; ZV_UPDATE_GOLDEN=1 rewrites them.

#include <libpq-fe.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/quoting.h"
#include "engines/postgres/catalog.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/test_support.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::postgres {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;

// Taken from the source root, so a golden rewrite lands on the same files that the comparison
// reads.
const std::filesystem::path kTestdata = zv::testing::source_root() / "engines" / "postgres" / "testdata";

// PQfinish also has to run for a connection that failed to open, because PQconnectdbParams
// allocates the PGconn either way.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;

// Opens a plain libpq connection beside the session under test, for setup and for reading server
// state. The check is an EXPECT because the function returns a value. A failed connection is
// therefore still handed back, and the caller's next raw_exec reports it again.
RawConn raw_connect(const zv::testing::PgPeer& peer, const std::string& database) {
  const std::string port = std::to_string(peer.port);
  // The two arrays are matched by position and both end with nullptr, so a keyword added to one
  // needs its value at the same place in the other.
  const char* keys[] = {"host",   "port",    "user",        "password",
                        "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {peer.host.c_str(),     port.c_str(),     peer.user.c_str(),
                          peer.password.c_str(), database.c_str(), "verify-full",
                          peer.ca.c_str(),       nullptr};
  // The 0 turns off dbname expansion: the database name is taken literally even if it looks like a
  // connection string.
  RawConn c(PQconnectdbParams(keys, values, 0));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  // Keeps notices, such as those of DROP ... IF EXISTS on a missing object, out of the test
  // output.
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

// Runs a script of statements; true when every one succeeded.
bool raw_exec(PGconn* c, const std::string& sql) {
  // PQexec runs a script of several statements as one implicit transaction, stops at the first
  // failure and answers the last result. One status check therefore covers the whole script.
  // CREATE DATABASE and DROP DATABASE cannot run inside a transaction, so they are sent alone.
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  EXPECT_TRUE(ok) << PQresultErrorMessage(r) << "\n" << sql.substr(0, 200);
  PQclear(r);
  return ok;
}

// The meaning of `parent` depends on the kind: the table's name for a trigger, the argument list
// for a function, for example "a integer, b integer".
ObjectRef ref(ObjectKind kind, std::string database, std::optional<std::string> schema,
              std::string name, std::optional<std::string> parent = std::nullopt) {
  return ObjectRef{kind, std::move(database), std::move(schema), std::move(name),
                   std::move(parent)};
}

// Replaces every `from` in `text` with `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` cannot loop: "a"
  // to "aa" turns "aba" into "aabaa". An empty `from` would match at every position and the loop
  // would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The tests share one fixture database, created by the first SetUp that gets that far and dropped
// after the last test, while each test opens and closes its own session. A test that adds objects
// to the database has to remove them or use names that the other tests do not look for.
class PgCatalogPeer : public testing::PgPeerTest {
 protected:
  // Connects to the peer's own database, since a server refuses to drop the database a connection
  // is on. FORCE ends sessions still open on it. With no database created, as when the tests were
  // skipped, there is nothing to do.
  static void TearDownTestSuite() {
    if (!database_.empty() && peer_env_) {
      RawConn admin = raw_connect(*peer_env_, peer_env_->database);
      raw_exec(admin.get(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)",
                                        core::quote_identifier_double(database_)));
      // An empty name makes the next SetUp build a fresh database, which matters when the suite is
      // repeated in one process.
      database_.clear();
    }
  }

  void SetUp() override {
    PgPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that call, so it has to be checked here
    // before peer_ is dereferenced.
    if (HasFatalFailure() || IsSkipped()) return;
    if (database_.empty()) {
      peer_env_ = peer_;
      std::random_device rd;
      // The process id and a random part keep test runs on the same server from colliding.
      const std::string name = fmt::format("zv_catalog_{}_{:08x}", ::getpid(), rd());
      RawConn admin = raw_connect(*peer_, peer_->database);
      ASSERT_TRUE(raw_exec(admin.get(),
                           fmt::format("CREATE DATABASE {}", core::quote_identifier_double(name))));
      // Set once the database exists but before the fixture loads, so TearDownTestSuite drops it
      // even if the script fails.
      database_ = name;
      RawConn scratch = raw_connect(*peer_, name);
      ASSERT_TRUE(raw_exec(scratch.get(), testing::read_file(kTestdata / "catalog_fixture.sql")));
    }
    session_ = open(testing::with_profile(testing::peer_request(*peer_),
                                          [](core::ConnConfig& c) { c.database = database_; }));
    ASSERT_TRUE(session_);
  }

  // The session is null when SetUp stopped early, and the result of closing is deliberately
  // ignored.
  void TearDown() override {
    if (session_) (void)session_->close();
  }

  // The JSON with the per-run database name replaced, so golden files hold.
  static std::string stable(std::string json) {
    return replace_all(std::move(json), database_, "$DB");
  }

  // Compares `actual` with the golden file, or rewrites it when asked to.
  static void expect_golden(const std::string& file, const std::string& actual) {
    const std::filesystem::path path = kTestdata / file;
    // Just the exact value "1" rewrites. The test then passes without comparing anything, so the
    // changed files need reading before they are committed.
    if (const char* update = std::getenv("ZV_UPDATE_GOLDEN");
        update && std::string_view(update) == "1") {
      std::ofstream(path, std::ios::binary) << actual;
      return;
    }
    EXPECT_EQ(testing::read_file(path), actual) << "golden file " << path;
  }

  // An error is recorded as a test failure and answered as an empty list, so callers can go on
  // without checking a result.
  std::vector<core::TreeNode> children(const std::optional<ObjectRef>& parent) {
    auto r = session_->list_children(parent);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : std::vector<core::TreeNode>{};
  }

  // The schema's capital letter means its name must be quoted in SQL and in messages, so these
  // objects exercise quoting too.
  ObjectRef shop(ObjectKind kind, std::string name,
                 std::optional<std::string> parent = std::nullopt) {
    return ref(kind, database_, "Shop", std::move(name), std::move(parent));
  }

  // Static because the database outlives the fixture object of a single test. The peer is copied
  // beside it for TearDownTestSuite, which has no fixture object to ask.
  static inline std::string database_;
  static inline std::optional<zv::testing::PgPeer> peer_env_;
  std::shared_ptr<PgSession> session_;
};

// Writes the levels into one JSON object. The order of the calls below is the order of keys in the
// golden file, so moving a call changes that file.
TEST_F(PgCatalogPeer, TreeLevelsMatchTheGoldenJson) {
  std::string out;
  core::json::Writer w(out, true);
  w.begin_object();
  auto level = [&](std::string_view key, const std::optional<ObjectRef>& parent) {
    w.key(key);
    testing::write_nodes(w, children(parent));
  };
  // Other databases of the server vary: only the fixture's is kept.
  std::vector<core::TreeNode> databases;
  for (auto& n : children(std::nullopt)) {
    // template0 does not accept connections, so a node for it could not be opened.
    EXPECT_NE(n.object.name, "template0");
    if (n.object.name == database_) databases.push_back(n);
  }
  w.key("databases");
  testing::write_nodes(w, databases);
  level("schemas", ref(ObjectKind::database, database_, std::nullopt, database_));
  level("Shop", ref(ObjectKind::schema, database_, "Shop", "Shop"));
  level("jobs", ref(ObjectKind::schema, database_, "jobs", "jobs"));
  for (const char* group : {"sequences", "functions", "procedures"}) {
    level(fmt::format("Shop/{}", group), shop(ObjectKind::group, group));
  }
  level("Shop.customers", shop(ObjectKind::table, "customers"));
  level("Shop.Order Lines", shop(ObjectKind::table, "Order Lines"));
  level("Shop.customer_totals", shop(ObjectKind::materialized_view, "customer_totals"));
  w.end_object();
  out.push_back('\n');
  expect_golden("catalog_tree.json", stable(out));

  // Leaves answer nothing without asking the server.
  for (ObjectKind kind : {ObjectKind::view, ObjectKind::index, ObjectKind::trigger,
                          ObjectKind::sequence, ObjectKind::function, ObjectKind::procedure}) {
    // The database does not exist, so an attempt to connect for one of these kinds would make
    // children() record a failure.
    EXPECT_TRUE(children(ref(kind, "no_such_database", "x", "y")).empty());
  }
  // Group names match by exact case: "functions" works above, "Functions" does not.
  EXPECT_THAT(session_->list_children(shop(ObjectKind::group, "Functions")),
              ErrorIs(ErrorKind::invalid_input, "Unknown group `Functions`."));
  EXPECT_THAT(session_->list_children(ref(ObjectKind::group, database_, std::nullopt, "functions")),
              ErrorIs(ErrorKind::invalid_input, "A schema is required."));
  // The message quotes just the part that needs it: "Shop" for its capital letter, but not gone.
  EXPECT_THAT(session_->list_children(shop(ObjectKind::table, "gone")),
              ErrorIs(ErrorKind::not_found, "\"Shop\".gone no longer exists."));
}

// The order here is the order of keys in the structure and dependency golden files.
const char* const kRelations[] = {"customers", "Order Lines", "events",         "events_2024",
                                  "imports",   "big_orders",  "customer_totals"};

TEST_F(PgCatalogPeer, StructuresDependenciesAndModelMatchTheGoldenJson) {
  std::string structures;
  core::json::Writer ws(structures, true);
  ws.begin_object();
  std::string deps;
  core::json::Writer wd(deps, true);
  wd.begin_object();
  for (const char* name : kRelations) {
    // Asked as a table: the catalog's kind comes back.
    auto s = session_->table_structure(shop(ObjectKind::table, name));
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().message;
    ws.key(name);
    testing::write_structure(ws, *s);
    // Passes on the kind that table_structure answered instead of the table kind used for asking,
    // so the dependencies are read for what the relation really is.
    auto d = session_->object_dependencies(shop(s->object.kind, name));
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().message;
    wd.key(name);
    testing::write_dependencies(wd, *d);
  }
  ws.end_object();
  wd.end_object();
  expect_golden("catalog_structure.json", stable(structures + "\n"));
  expect_golden("catalog_dependencies.json", stable(deps + "\n"));

  auto model = session_->schema_model(database_, std::string("Shop"));
  ASSERT_TRUE(model.has_value()) << model.error().message;
  std::string m;
  core::json::Writer wm(m, true);
  testing::write_schema_model(wm, *model);
  expect_golden("catalog_schema_model.json", stable(m + "\n"));

  // An index is answered with an empty list and not with an error.
  EXPECT_TRUE(
      session_->object_dependencies(shop(ObjectKind::index, "customers_pkey"))->uses.empty());
  EXPECT_THAT(
      session_->table_structure(ref(ObjectKind::table, database_, std::nullopt, "customers")),
      ErrorIs(ErrorKind::invalid_input, "A schema is required."));
  // invoice_no exists but is a sequence, so a structure read has to treat it as not found.
  EXPECT_THAT(session_->table_structure(shop(ObjectKind::table, "invoice_no")),
              ErrorIs(ErrorKind::not_found, "\"Shop\".invoice_no no longer exists."));
}

// Joins the definitions into one SQL text, each under a comment line with its kind and name. The
// two functions called add differ just in their argument lists, which travel in `parent`.
TEST_F(PgCatalogPeer, DefinitionsMatchTheGoldenText) {
  const ObjectRef objects[] = {
      shop(ObjectKind::table, "customers"),
      shop(ObjectKind::table, "Order Lines"),
      shop(ObjectKind::table, "events"),
      shop(ObjectKind::table, "events_2024"),
      shop(ObjectKind::table, "imports"),
      shop(ObjectKind::table, "big_orders"),
      shop(ObjectKind::view, "customer_totals"),
      shop(ObjectKind::index, "order_lines_customer"),
      shop(ObjectKind::sequence, "invoice_no"),
      shop(ObjectKind::sequence, "events_id_seq"),
      shop(ObjectKind::trigger, "lines_touch", "Order Lines"),
      shop(ObjectKind::function, "add", "a integer, b integer"),
      shop(ObjectKind::function, "add", "a numeric, b numeric"),
      shop(ObjectKind::procedure, "reset_moods"),
  };
  std::string out;
  for (const ObjectRef& o : objects) {
    auto ddl = session_->table_ddl(o);
    ASSERT_TRUE(ddl.has_value()) << o.name << ": " << ddl.error().message;
    out += fmt::format("-- {} {}\n{}\n", core::object_kind_name(o.kind), o.name, *ddl);
  }
  // Not passed through stable(): the definitions name schema and object but not the per-run
  // database.
  expect_golden("catalog_definitions.sql", out);

  // The function add is asked for without arguments here. Its two overloads both take some, so
  // neither matches and the answer is not_found.
  const struct {
    ObjectRef object;
    ErrorKind kind;
    std::string message;
  } failures[] = {
      {shop(ObjectKind::schema, "Shop"), ErrorKind::invalid_input,
       "This object has no definition."},
      {shop(ObjectKind::trigger, "lines_touch"), ErrorKind::invalid_input,
       "A trigger needs its table."},
      {shop(ObjectKind::trigger, "lines_touch", "gone"), ErrorKind::not_found,
       "\"Shop\".gone no longer exists."},
      {shop(ObjectKind::function, "add"), ErrorKind::not_found, "add no longer exists."},
      {ref(ObjectKind::index, database_, std::nullopt, "x"), ErrorKind::invalid_input,
       "A schema is required."},
  };
  for (const auto& f : failures)
    EXPECT_THAT(session_->table_ddl(f.object), ErrorIs(f.kind, f.message)) << f.object.name;
}

// Runs the rendered definitions in a second schema and compares the structures read back from
// both, which shows that the DDL is valid and loses nothing the structure holds.
TEST_F(PgCatalogPeer, TableDefinitionsReplayToTheSameStructure) {
  RawConn c = raw_connect(*peer_, database_);
  // The types are made by hand because a column type written as "Shop".mood becomes "Replay".mood
  // and has to exist before the tables. The leading DROP clears what an earlier aborted run of
  // this test left behind.
  ASSERT_TRUE(raw_exec(c.get(),
                       "DROP SCHEMA IF EXISTS \"Replay\" CASCADE; CREATE SCHEMA \"Replay\"; "
                       "CREATE TYPE \"Replay\".mood AS ENUM ('happy', 'sad'); "
                       "CREATE DOMAIN \"Replay\".positive AS integer CHECK (VALUE > 0); "
                       "CREATE TYPE \"Replay\".pair AS (a integer, b text);"));
  // Matches the quoted name with its dot, the form in which the definitions qualify objects, so a
  // bare word Shop elsewhere in the text stays as it is.
  auto into_replay = [](const std::string& ddl) {
    return replace_all(ddl, "\"Shop\".", "\"Replay\".");
  };
  // The serial column's sequence first; its owner does not exist yet.
  for (const auto& seq : children(shop(ObjectKind::group, "sequences"))) {
    std::string ddl = *session_->table_ddl(seq.object);
    // OWNED BY is the last clause of a sequence definition, so cutting from there and adding the
    // semicolon back leaves a complete statement.
    if (auto owned = ddl.find("\n  OWNED BY"); owned != std::string::npos)
      ddl = ddl.substr(0, owned) + ";";
    ASSERT_TRUE(raw_exec(c.get(), into_replay(ddl)));
  }
  // Referenced tables before the tables that reference them.
  for (const char* name : {"customers", "Order Lines", "events", "events_2024", "imports"}) {
    auto ddl = session_->table_ddl(shop(ObjectKind::table, name));
    ASSERT_TRUE(ddl.has_value()) << name;
    ASSERT_TRUE(raw_exec(c.get(), into_replay(*ddl))) << *ddl;
    auto original = session_->table_structure(shop(ObjectKind::table, name));
    auto replayed = session_->table_structure(ref(ObjectKind::table, database_, "Replay", name));
    ASSERT_TRUE(original && replayed) << name;
    std::string a, b;
    core::json::Writer wa(a, true), wb(b, true);
    testing::write_structure(wa, *original);
    testing::write_structure(wb, *replayed);
    // Here the bare word is replaced, since the JSON holds the schema name both as a field of its
    // own and inside definitions.
    EXPECT_EQ(a, replace_all(b, "Replay", "Shop")) << name;
  }
  // Left in place, "Replay"."Order Lines" would turn up in the search test's answer for "ORD".
  raw_exec(c.get(), "DROP SCHEMA \"Replay\" CASCADE");
}

TEST_F(PgCatalogPeer, ModelIsCutAtTwoThousandTables) {
  auto bulk = session_->schema_model("", std::string("bulk"));
  ASSERT_TRUE(bulk.has_value()) << bulk.error().message;
  EXPECT_EQ(bulk->tables.size(), 2000u);
  EXPECT_TRUE(bulk->truncated);
  // The numbers are padded to four digits, so name order equals number order, and t2000 in last
  // place shows that the cut drops the tail.
  EXPECT_EQ(bulk->tables.front().object.name, "t0001");
  EXPECT_EQ(bulk->tables.back().object.name, "t2000");
  EXPECT_TRUE(bulk->tables.front().columns[0].primary_key);

  // An unknown schema is an empty model, not an error.
  auto none = session_->schema_model("", std::string("no_such_schema"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->tables.empty());
  EXPECT_FALSE(none->truncated);
  // Named explicitly, the system catalog is read too.
  auto system = session_->schema_model("", std::string("pg_catalog"));
  ASSERT_TRUE(system.has_value());
  EXPECT_FALSE(system->tables.empty());
}

TEST_F(PgCatalogPeer, SearchIsLiteralCaseBlindAndShortestFirst) {
  auto names = [&](std::string_view q, std::uint32_t limit = 50) {
    auto r = session_->search_objects(q, limit);
    EXPECT_TRUE(r.has_value()) << q << ": " << (r ? "" : r.error().message);
    std::vector<std::string> out;
    for (const auto& n : r.value_or(std::vector<core::TreeNode>{})) {
      out.push_back(fmt::format("{}.{}", n.object.schema.value_or(""), n.object.name));
    }
    return out;
  };
  // With the underscore read as a LIKE wildcard, find.axb would match as well.
  EXPECT_EQ(names("a_b"), std::vector<std::string>{"find.a_b"});
  // Sorted by name length without the schema: 6, 10, 11 and 14 characters.
  EXPECT_EQ(names("ORD"), (std::vector<std::string>{"find.orders", "Shop.big_orders",
                                                    "Shop.Order Lines", "find.orders_archive"}));
  // Holds both LIKE wildcards at once, and both have to be matched literally.
  EXPECT_EQ(names("0%_"), std::vector<std::string>{"find.100%_done"});
  // pg_catalog.pg_tables and information_schema.tables are skipped.
  EXPECT_EQ(names("tables"), std::vector<std::string>{"find.my_tables"});
  EXPECT_EQ(names("pg_clas"), std::vector<std::string>{});
  EXPECT_TRUE(names("", 0).empty());
  // The empty query matches every name, so this shows the order alone: two names of three
  // characters, then one of five.
  const auto first = names("", 3);
  EXPECT_EQ(first, (std::vector<std::string>{"find.a_b", "find.axb", "bulk.t0001"}));
}

TEST_F(PgCatalogPeer, RowCountsAreEstimatesOrCounts) {
  RawConn c = raw_connect(*peer_, database_);
  // Seven rows and no ANALYZE, so the catalog has no estimate and the exact count of 7 is answered
  // with the flag true.
  ASSERT_TRUE(raw_exec(c.get(), "INSERT INTO find.orders SELECT generate_series(1, 7)"));
  // Never analysed: counted.
  EXPECT_EQ(session_->row_count(ref(ObjectKind::table, database_, "find", "orders")).value(),
            (core::RowCount{7, true}));
  // ANALYZE on an empty table stores an estimate of 0, which has to be told apart from having no
  // estimate: the flag is false.
  ASSERT_TRUE(raw_exec(c.get(), "ANALYZE find.orders_archive"));
  EXPECT_EQ(
      session_->row_count(ref(ObjectKind::table, database_, "find", "orders_archive")).value(),
      (core::RowCount{0, false}));
  EXPECT_THAT(session_->row_count(ref(ObjectKind::table, database_, std::nullopt, "orders")),
              ErrorIs(ErrorKind::invalid_input, "A schema is required."));
}

// Blocks the session's execute on an advisory lock held by another connection, then browses. The
// reads can return before the unlock just if they do not use the blocked connection.
TEST_F(PgCatalogPeer, BrowsingDoesNotWaitForTheEditor) {
  RawConn holder = raw_connect(*peer_, database_);
  ASSERT_TRUE(raw_exec(holder.get(), "SELECT pg_advisory_lock(4242)"));
  std::atomic<bool> editor_done{false};
  std::thread editor([&] {
    auto r = session_->execute("SELECT pg_advisory_lock(4242)", {}, 10, 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    editor_done = true;
  });
  // Wait (bounded) until the editor's statement is blocked on the lock.
  bool waiting = false;
  // At most 500 rounds with a 10 ms pause, so about five seconds plus the queries.
  for (int i = 0; i < 500 && !waiting; ++i) {
    PGresult* r = PQexec(
        holder.get(),
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
        "'SELECT pg_advisory_lock(4242)%'");
    // The polling statement begins with SELECT count, so the LIKE pattern does not count the poll
    // itself.
    waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(r, 0, 0)) != "0";
    PQclear(r);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  const auto nodes = children(ref(ObjectKind::schema, database_, "Shop", "Shop"));
  EXPECT_FALSE(nodes.empty());
  EXPECT_TRUE(session_->table_structure(shop(ObjectKind::table, "customers")).has_value());
  // Still blocked after both reads, so neither of them waited for the editor.
  EXPECT_FALSE(editor_done.load());
  // Has to come before join(), which would otherwise wait for a statement that cannot finish.
  raw_exec(holder.get(), "SELECT pg_advisory_unlock(4242)");
  editor.join();
  EXPECT_TRUE(editor_done.load());
}

TEST_F(PgCatalogPeer, PipelineReportsEachStatementAndRecovers) {
  auto client = open_pg_client(testing::peer_request(*peer_), database_, ConnPurpose::Catalog);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  // The context holds a reference to the client, so `client` has to outlive it.
  CatalogContext ctx{**client, catalog_flags(**client, PgVariant::Postgres, false), std::nullopt};
  // The version number is major * 10000 plus minor: 150004 / 10000 is 15. The test expects a peer
  // of that major version.
  EXPECT_EQ(ctx.flags.server_version / 10000, 15);
  const PipelinedQuery queries[] = {
      {"SELECT $1::int + 1", {std::string("41")}},
      {"SELECT zv_no_such_function()", {}},
      {"SELECT 1", {}},
  };
  auto answers = catalog_pipeline(ctx, queries);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ((*answers[0])[0][0], "42");
  ASSERT_FALSE(answers[1].has_value());
  // The SQLSTATE for an undefined function.
  EXPECT_EQ(answers[1].error().code, "42883");
  // This statement is valid alone. It is aborted because the server skips the rest of a pipeline
  // after an error.
  EXPECT_THAT(answers[2], ErrorIs(ErrorKind::server, "aborted"));
  // Out of pipeline mode and idle again.
  auto after = catalog_query(ctx, "SELECT 'ok'");
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ((*after)[0][0], "ok");
}

// Each index that should not be plain departs in one respect from a default btree over bare
// columns: expression, predicate, sort order, access method, included column, operator class or
// collation. NULLS FIRST counts because an ascending index puts nulls last by default.
TEST_F(PgCatalogPeer, IndexesAreMarkedPlainOnlyWhenTheirColumnsRebuildThem) {
  RawConn raw = raw_connect(*peer_, database_);
  ASSERT_TRUE(
      raw_exec(raw.get(),
               "CREATE SCHEMA plain_ix; CREATE TABLE plain_ix.t (a int PRIMARY KEY, b text, c int);"
               "CREATE INDEX t_b ON plain_ix.t (b);"
               "CREATE UNIQUE INDEX t_bc ON plain_ix.t (b, c);"
               "CREATE INDEX t_lower ON plain_ix.t (lower(b));"
               "CREATE INDEX t_mixed ON plain_ix.t (c, lower(b));"
               "CREATE INDEX t_partial ON plain_ix.t (c) WHERE c > 0;"
               "CREATE INDEX t_desc ON plain_ix.t (c DESC);"
               "CREATE INDEX t_nulls ON plain_ix.t (c NULLS FIRST);"
               "CREATE INDEX t_hash ON plain_ix.t USING hash (c);"
               "CREATE INDEX t_include ON plain_ix.t (c) INCLUDE (b);"
               "CREATE INDEX t_ops ON plain_ix.t (b text_pattern_ops);"
               "CREATE INDEX t_collate ON plain_ix.t (b COLLATE \"C\");"));
  auto s = session_->table_structure(ref(ObjectKind::table, database_, "plain_ix", "t"));
  // Dropped before the result is checked, so a failed read does not leave the schema behind for
  // other tests.
  raw_exec(raw.get(), "DROP SCHEMA plain_ix CASCADE");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const zv::testing::IndexPlain cases[] = {
      {"t_pkey", true},   {"t_b", true},        {"t_bc", true},    {"t_lower", false},
      {"t_mixed", false}, {"t_partial", false}, {"t_desc", false}, {"t_nulls", false},
      {"t_hash", false},  {"t_include", false}, {"t_ops", false},  {"t_collate", false},
  };
  zv::testing::expect_plain_flags(*s, cases);
}

}  // namespace
}  // namespace zv::engines::postgres
