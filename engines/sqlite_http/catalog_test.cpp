// The adapters and the catalog against the fakes run in process, over real
// SQLite files: the version probe, the database list, and the SQLite readers
// answering through the HTTP session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite_http/adapter.h"
#include "engines/sqlite_http/d1.h"
#include "engines/sqlite_http/session.h"
#include "engines/sqlite_http/test_support.h"
#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fh = zv::testing::fake_http;
namespace fl = zv::testing::fake_libsql;
namespace fd = zv::testing::fake_d1;
using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

constexpr const char* kToken = "tok-catalog-1";
constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
constexpr const char* kUuid = "5f0e4a3c-0000-4000-8000-000000000001";

// Each object sets up a later check: a rowid key beside a plain INT key, a composite key in
// reverse column order, and views that name a table in capitals or by a longer name. libsql_x and
// _cf_x carry prefixes that one engine hides and the other shows. AUTOINCREMENT makes SQLite add
// sqlite_sequence, which must stay hidden.
const std::string kSchema = R"(
CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE orders(
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  code TEXT NOT NULL UNIQUE,
  total REAL CHECK (total >= 0));
CREATE INDEX orders_by_customer ON orders(customer_id);
CREATE TRIGGER orders_touch AFTER UPDATE ON orders BEGIN SELECT 1; END;
CREATE TABLE orders_archive(id INT PRIMARY KEY, note TEXT);
CREATE TABLE pairs(a TEXT NOT NULL, b TEXT NOT NULL, PRIMARY KEY (b, a));
CREATE VIEW big_orders AS SELECT * FROM ORDERS WHERE total > 100;
CREATE VIEW old_orders AS SELECT * FROM orders_archive;
CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INT);
INSERT INTO counters(n) VALUES (1);
CREATE TABLE libsql_x(v);
CREATE TABLE _cf_x(v);
CREATE TABLE a_b(v);
CREATE TABLE axb(v);
)";

// Builds the file with SQLite directly and closes it before a fake server opens it. ASSERT_EQ
// returns from this function alone, so a caller carries on after a failed open.
void write_schema(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, kSchema.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

core::ConnectionRequest libsql_request(std::uint16_t port) {
  auto r = test::request_for(port, kToken);
  std::const_pointer_cast<core::ConnConfig>(r.profile)->engine = core::EngineKind::libsql;
  return r;
}

// Connects through the real adapter, version probe included. Members are destroyed in reverse
// order after the destructor body, so the session closes while its server still runs, and the
// scratch directory goes last.
struct LibsqlFixture {
  test::ScratchDir dir;
  std::string file = dir.file("db.sqlite");
  std::unique_ptr<fl::FakeLibsql> fake;
  std::shared_ptr<core::Session> session;

  LibsqlFixture() {
    write_schema(file);
    fl::Config c;
    c.db_file = file;
    c.token = kToken;
    std::string error;
    fake = fl::FakeLibsql::start(c, &error);
    EXPECT_TRUE(fake) << error;
    auto s = make_adapter(core::EngineKind::libsql)->connect(libsql_request(fake->port()));
    // A constructor cannot use the ASSERT macros, so a failed connect leaves session null and the
    // tests assert on it first.
    EXPECT_THAT(s, IsOk());
    if (s) session = *s;
  }
  ~LibsqlFixture() {
    if (session) (void)session->close();
  }
};

// Bypasses the adapter, so no version probe runs and the ServerInfo is filled by hand. The engine
// is set to d1 because the shared catalog test reads it to choose its expectations.
struct D1Fixture {
  test::ScratchDir dir;
  std::string file = dir.file("d1.sqlite");
  std::unique_ptr<fd::FakeD1> fake;
  std::shared_ptr<HttpSqliteSession> session;

  D1Fixture() {
    write_schema(file);
    fd::Config c;
    c.account_id = kAccount;
    c.token = kToken;
    // The ID registered here must equal the one put into the transport's URL below.
    c.databases = {{kUuid, "main", file}};
    std::string error;
    fake = fd::FakeD1::start(c, &error);
    EXPECT_TRUE(fake) << error;
    // The adapter insists on TLS for D1; the session is built here over plain HTTP.
    auto e = build_http_endpoint(test::request_for(fake->port(), kToken));
    EXPECT_THAT(e, IsOk());
    auto account = d1_account_url(*e, kAccount);
    EXPECT_THAT(account, IsOk());
    core::ServerInfo info;
    info.engine = core::EngineKind::d1;
    info.database = "main";
    session = std::make_shared<HttpSqliteSession>(
        info, std::make_shared<D1Transport>(*e, *account + "/" + kUuid));
  }
};

std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

ObjectRef table(std::string name) {
  return ObjectRef{ObjectKind::table, "main", std::string("main"), std::move(name), std::nullopt};
}

TEST(HttpSqliteAdapter, LibsqlConnectsWithTheServersVersionAndFallsBackWhenRefused) {
  LibsqlFixture f;
  ASSERT_TRUE(f.session);
  // The fake runs in this process, so its SQLite version is the one linked into the test.
  EXPECT_EQ(f.session->info().version, fmt::format("libSQL (SQLite {})", sqlite3_libversion()));
  EXPECT_EQ(f.session->info().database, "main");
  EXPECT_EQ(f.session->info().engine, core::EngineKind::libsql);

  auto adapter = make_adapter(core::EngineKind::libsql);
  // Refuses the version query and lets everything else, SELECT 1 included, reach the fake itself.
  // The refusal has to be read as a permission error, or the adapter would return it instead of
  // falling back.
  f.fake->set_intercept([](const fh::Request& r) -> std::optional<fh::Reply> {
    if (r.body.find("sqlite_version") == std::string::npos) return std::nullopt;
    return fh::Reply::json(400, R"({"error":"not authorized to use function sqlite_version"})");
  });
  auto tested = adapter->test(libsql_request(f.fake->port()));
  ASSERT_THAT(tested, IsOk());
  EXPECT_EQ(tested->version, "libSQL");
  // A probe that answers no row gives the label alone.
  f.fake->set_intercept([](const fh::Request& r) -> std::optional<fh::Reply> {
    if (r.body.find("sqlite_version") == std::string::npos) return std::nullopt;
    // The answer holds two results, one for the statement and one for the close; the empty rows
    // array is what the probe must cope with.
    return fh::Reply::json(
        200, R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":)"
             R"("execute","result":{"cols":[{"name":"v"}],"rows":[],"affected_row_count":0}}},)"
             R"({"type":"ok","response":{"type":"close"}}]})");
  });
  auto empty = adapter->test(libsql_request(f.fake->port()));
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->version, "libSQL");
  f.fake->set_intercept(nullptr);

  EXPECT_THAT(adapter->list_databases(libsql_request(f.fake->port())),
              ErrorIs(ErrorKind::unsupported, "libSQL has no database list to choose from."));
}

// The refusals must come from local checks: the transcript at the end has to be empty, so a case
// that reached the server would fail even with the right message.
TEST(HttpSqliteAdapter, D1RefusesABlankTokenAndAMalformedAccountBeforeAnyRequest) {
  fd::Config c;
  c.account_id = kAccount;
  c.token = kToken;
  auto fake = fd::FakeD1::start(c);
  ASSERT_TRUE(fake);
  auto adapter = make_adapter(core::EngineKind::d1);
  // substr(1) leaves 31 characters, one too few; adding g restores the length of 32 but is not a
  // hexadecimal digit, so length and alphabet are tested apart.
  const struct {
    std::string token;
    std::string account;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"   ", kAccount, ErrorKind::auth, "Enter a Cloudflare API token."},
      {kToken, std::string(kAccount).substr(1), ErrorKind::invalid_input,
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
      {kToken, std::string(kAccount).substr(1) + "g", ErrorKind::invalid_input,
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
  };
  for (const auto& k : cases) {
    auto r = test::request_for(fake->port(), k.token, core::SslMode::require);
    auto p = std::const_pointer_cast<core::ConnConfig>(r.profile);
    p->engine = core::EngineKind::d1;
    p->database = "main";
    p->properties["account_id"] = k.account;
    EXPECT_THAT(adapter->connect(r), ErrorIs(k.kind, k.message)) << k.account;
  }
  EXPECT_TRUE(fake->http().transcript().empty());
  EXPECT_TRUE(looks_like_uuid("5F0E4A3C-0000-4000-8000-00000000000A"));
  EXPECT_FALSE(looks_like_uuid("5f0e4a3c-0000-4000-8000-00000000000"));
  EXPECT_FALSE(looks_like_uuid("5f0e4a3c-0000-4000-8000-00000000000g"));
}

TEST(HttpSqliteCatalog, TheRootIsMainAndEachEngineHidesItsOwnTables) {
  LibsqlFixture libsql;
  ASSERT_TRUE(libsql.session);
  D1Fixture d1;
  // The list needs one element type, hence the cast to the base class.
  for (core::Session* s : {libsql.session.get(), static_cast<core::Session*>(d1.session.get())}) {
    SCOPED_TRACE(core::engine_kind_name(s->info().engine));
    auto root = s->list_children(std::nullopt);
    ASSERT_THAT(root, IsOk());
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0].object.name, "main");
    EXPECT_TRUE((*root)[0].current);
    auto tables = s->list_children((*root)[0].object);
    ASSERT_THAT(tables, IsOk());
    const auto listed = names(*tables);
    const bool on_d1 = s->info().engine == core::EngineKind::d1;
    auto has = [&](std::string_view n) {
      return std::find(listed.begin(), listed.end(), n) != listed.end();
    };
    EXPECT_FALSE(has("sqlite_sequence"));
    // On D1 libsql_x is an ordinary table and must be shown; on libSQL it must not. The next line
    // is the mirror case for _cf_x.
    EXPECT_EQ(has("libsql_x"), on_d1);
    EXPECT_EQ(has("_cf_x"), !on_d1);
    EXPECT_TRUE(has("orders"));
    // In SQL LIKE an underscore matches any character, so an unescaped pattern would also find
    // axb.
    auto found = s->search_objects("a_b", 10);
    ASSERT_THAT(found, IsOk());
    EXPECT_THAT(names(*found), ElementsAre("a_b"));
    EXPECT_EQ(*s->row_count(table("orders")), core::RowCount::none());
  }
}

TEST(HttpSqliteCatalog, StructureDefinitionAndDependenciesComeFromTheServersFile) {
  LibsqlFixture f;
  ASSERT_TRUE(f.session);
  auto orders = f.session->table_structure(table("orders"));
  ASSERT_THAT(orders, IsOk());
  EXPECT_EQ(orders->row_identity, std::vector<std::string>{"id"});
  ASSERT_FALSE(orders->columns.empty());
  // INTEGER PRIMARY KEY makes the column an alias of the rowid, which SQLite fills in by itself.
  EXPECT_TRUE(orders->columns[0].identity);
  ASSERT_EQ(orders->foreign_keys.size(), 1u);
  EXPECT_EQ(orders->foreign_keys[0].target.name, "customers");
  EXPECT_EQ(orders->foreign_keys[0].on_delete, "CASCADE");
  std::vector<core::ConstraintKind> kinds;
  for (const auto& c : orders->constraints) kinds.push_back(c.kind);
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({core::ConstraintKind::primary_key,
                                              core::ConstraintKind::foreign_key,
                                              core::ConstraintKind::unique}));

  auto archive = f.session->table_structure(table("orders_archive"));
  ASSERT_THAT(archive, IsOk());
  // INT instead of INTEGER gives no rowid alias, so the column is a plain key.
  EXPECT_FALSE(archive->columns[0].identity);
  auto pairs = f.session->table_structure(table("pairs"));
  ASSERT_THAT(pairs, IsOk());
  // The key is declared as (b, a), and the identity must follow that order, not the column order
  // a, b.
  EXPECT_EQ(pairs->row_identity, (std::vector<std::string>{"b", "a"}));
  for (const auto& c : pairs->columns) EXPECT_FALSE(c.identity) << c.name;

  auto ddl = f.session->table_ddl(table("orders"));
  ASSERT_THAT(ddl, IsOk());
  EXPECT_EQ(ddl->rfind("CREATE TABLE orders(", 0), 0u) << *ddl;
  EXPECT_THAT(*ddl, HasSubstr(";\n\nCREATE INDEX orders_by_customer"));
  EXPECT_THAT(*ddl, HasSubstr(";\n\nCREATE TRIGGER orders_touch"));
  // UNIQUE on code makes SQLite create sqlite_autoindex_orders_1, which has no SQL text and must
  // not show up in the script.
  EXPECT_THAT(*ddl, ::testing::Not(HasSubstr("autoindex")));

  auto deps = f.session->object_dependencies(table("orders"));
  ASSERT_THAT(deps, IsOk());
  std::vector<std::string> users;
  for (const auto& d : deps->used_by) users.push_back(d.object.name);
  // The view spells the table ORDERS, so names must be compared without case. old_orders reads
  // orders_archive, so a bare text search for orders would wrongly include it.
  EXPECT_THAT(users, ::testing::Contains("big_orders"));
  EXPECT_THAT(users, ::testing::Not(::testing::Contains("old_orders")));

  auto model = f.session->schema_model("main", std::nullopt);
  ASSERT_THAT(model, IsOk());
  EXPECT_FALSE(model->truncated);
  EXPECT_FALSE(model->foreign_keys.empty());
}

// The name holds a double quote, a closing bracket and two GLOB wildcards, so it breaks if a query
// pastes it in unquoted or treats it as a pattern.
TEST(HttpSqliteCatalog, AnAwkwardTableNameRoundTripsAndExplainReadsThePlan) {
  LibsqlFixture f;
  ASSERT_TRUE(f.session);
  const std::string awkward = "a\"b]*?";
  const std::string quoted = f.session->dialect().quote_identifier(awkward);
  ASSERT_THAT(
      f.session->execute("CREATE TABLE " + quoted + "(id INTEGER PRIMARY KEY, v TEXT)", {}, 10, 0),
      IsOk());
  auto s = f.session->table_structure(table(awkward));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->object.name, awkward);
  EXPECT_EQ(s->columns.size(), 2u);
  // As a GLOB pattern this would match any non-empty name; as plain text it is found in one table
  // alone.
  auto found = f.session->search_objects("*?", 10);
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(names(*found), ElementsAre(awkward));

  // The statement ends in a semicolon and has a bound value, and both must survive being turned
  // into a plan query. The index name shows that the plan came from the server's own schema.
  auto plan = f.session->explain("SELECT * FROM orders WHERE customer_id = ?;", {"1"}, false, 0);
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(plan->raw, HasSubstr("orders_by_customer"));
}

TEST(HttpSqliteSession, OnlyD1WarnsOfRoundedNumbersAndRunsScriptsWhole) {
  LibsqlFixture libsql;
  ASSERT_TRUE(libsql.session);
  D1Fixture d1;
  // 9007199254740993 is 2^53 + 1, the first positive whole number a double cannot hold; it would
  // become 9007199254740992.
  auto exact = libsql.session->execute("SELECT 9007199254740993 AS n", {}, 10, 0);
  ASSERT_THAT(exact, IsOk());
  EXPECT_TRUE(exact->notices.empty());
  auto rounded = d1.session->execute("SELECT 9007199254740993 AS n", {}, 10, 0);
  ASSERT_THAT(rounded, IsOk());
  ASSERT_EQ(rounded->notices.size(), 1u);
  EXPECT_THAT(rounded->notices[0], HasSubstr("CAST(column AS TEXT)"));

  const std::vector<std::string> script = {"SELECT id FROM customers", "SELECT 1 AS one"};
  // The call succeeds but holds no value, which tells a caller that the script was not run as a
  // whole without reporting an error.
  auto none = libsql.session->run_script(script, 10, 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  auto whole = d1.session->run_script(script, 10, 0);
  ASSERT_THAT(whole, IsOk());
  ASSERT_TRUE(*whole);
  ASSERT_EQ((*whole)->size(), 2u);
  EXPECT_EQ((**whole)[1].columns[0].name, "one");
}

TEST(HttpSqliteSession, ManyValuesAndALongStatementRoundTripOnD1) {
  D1Fixture d1;
  std::string sql = "SELECT ?1";
  core::Params values;
  // Joins ?1 to ?101 with the values 1 to 9, 0, 1 and onward. ?1 is also the start of ?10 and
  // ?101, so a value matched by prefix, lost or swapped can change the joined text.
  for (int i = 1; i <= 101; ++i) {
    if (i > 1) sql += fmt::format(" || ?{}", i);
    values.push_back(std::to_string(i % 10));
  }
  auto many = d1.session->execute(sql, values, 10, 0);
  ASSERT_THAT(many, IsOk());
  std::string expected;
  for (int i = 1; i <= 101; ++i) expected += std::to_string(i % 10);
  ASSERT_EQ(many->rows.size(), 1u);
  EXPECT_EQ(many->rows[0][0], core::Cell::text(expected));

  // 1 << 20 is 1,048,576 characters. Asking for the length keeps the reply tiny while the request
  // carries the whole text.
  const std::string long_text(1 << 20, 'x');
  auto big = d1.session->execute("SELECT length('" + long_text + "')", {}, 10, 0);
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->rows[0][0], core::Cell::number("1048576"));
}

TEST(HttpSqliteCatalog, AModelOfManyTablesStopsAtItsBound) {
  test::ScratchDir dir;
  const std::string file = dir.file("many.sqlite");
  {
    std::string ddl = "BEGIN;";
    // 2001 tables is one more than the model keeps, the smallest schema that must be cut. One
    // transaction spares a commit for each table.
    for (int i = 0; i < 2001; ++i)
      ddl += fmt::format("CREATE TABLE t{}(id INTEGER PRIMARY KEY);", i);
    ddl += "COMMIT;";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  fl::Config c;
  c.db_file = file;
  c.token = kToken;
  auto fake = fl::FakeLibsql::start(c);
  ASSERT_TRUE(fake);
  auto session = make_adapter(core::EngineKind::libsql)->connect(libsql_request(fake->port()));
  ASSERT_THAT(session, IsOk());
  auto model = (*session)->schema_model("main", std::nullopt);
  ASSERT_THAT(model, IsOk());
  EXPECT_EQ(model->tables.size(), 2000u);
  // The flag is what tells a caller that the 2000 tables are not the whole schema.
  EXPECT_TRUE(model->truncated);
  (void)(*session)->close();
}

}  // namespace
}  // namespace zv::engines::sqlite_http
