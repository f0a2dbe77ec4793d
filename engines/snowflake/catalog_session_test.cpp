// The catalog of a session against the fake Snowflake, in process: the
// statements run for real on what the tests create in its DuckDB catalog.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engines/snowflake/session.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/test_pki.h"

namespace zv::engines::snowflake {
namespace {

namespace fs = testing::fake_snowflake;
using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;

// Each test starts its own in-process fake through start(), which also opens a TLS session to it,
// and then compares what the session's catalog calls return with the objects known to exist there.
// session_ stays null until start() has finished, so start() comes first in each test. run() sends
// further statements through that same session, so what a test creates or drops is seen by its
// later catalog calls. The sample table ORDERS and the view BIG_ORDERS are not created by this
// fixture and yet are expected in the first test: they come with the fake.
constexpr const char* kFixture = R"sql(
CREATE SCHEMA ANALYTICS; CREATE SCHEMA "Archive";
CREATE TABLE "a_b%" (X INTEGER); CREATE TABLE "aXb%" (X INTEGER); CREATE TABLE "a_bc" (X INTEGER);
CREATE SEQUENCE S1;
CREATE MACRO TWICE(x) AS x * 2;
INSERT INTO SF_FAKE.main.procedures VALUES ('ZV_TEST', 'PUBLIC', 'REFRESH'), ('ZV_TEST', 'PUBLIC', 'REFRESH');
)sql";

class SnowflakeCatalogTest : public ::testing::Test {
 protected:
  // Takes the configuration by value so a test sets just the deviation it is about; password,
  // certificate, key and fixture are overwritten here whatever the caller put in them.
  void start(fs::Config c = {}) {
    ASSERT_TRUE(testing::test_pki().ok);
    c.password = "pw-catalog-run";
    c.cert_file = testing::test_pki().cert;
    c.key_file = testing::test_pki().key;
    // The three quoted table names differ where a LIKE wildcard would blur them: as a raw pattern,
    // a_b% also matches aXb% and a_bc. REFRESH is inserted twice to tell a count of rows from a
    // list of names.
    c.fixture_sql = kFixture;
    fake_ = fs::FakeSnowflake::start(std::move(c));
    ASSERT_TRUE(fake_);
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::snowflake;
    p->host = "localhost";
    // The port is asked of the running fake, so the fake has to be up before the profile can be
    // completed.
    p->port = fake_->port();
    p->ssl_mode = core::SslMode::verify_full;
    // The CA belongs to the same test PKI as the certificate handed to the fake; verification
    // would fail with any unrelated CA.
    p->tls_files.ca_file = testing::test_pki().ca;
    p->username = "jsmith";
    p->database = "ZV_TEST";
    p->connect_timeout_secs = 5;
    p->properties["account"] = "XY12345";
    core::ConnectionRequest req;
    req.profile = p;
    // Read back from the fake, because c was moved from when the fake started.
    req.password = fake_->config().password;
    auto s = SnowflakeSession::open(req);
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }
  // Runs even when start() stopped at a failed assertion, hence the null check. Closing here
  // happens while the fake still exists.
  void TearDown() override {
    if (session_) (void)session_->close();
  }

  // The statement is part of the failure text, so a set-up step that fails can be told from the
  // others in the same test.
  void run(const std::string& sql) {
    auto r = session_->execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  static ObjectRef ref(std::string name, ObjectKind kind = ObjectKind::table,
                       std::string schema = "PUBLIC") {
    return ObjectRef{kind, "ZV_TEST", std::move(schema), std::move(name), std::nullopt};
  }

  // Keeps order and duplicates, so comparing the result also checks sorting and repeated entries.
  static std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.object.name);
    return out;
  }

  // Declared before session_: members are destroyed in reverse order, so the fixture lets go of
  // its session before the server goes away.
  std::unique_ptr<fs::FakeSnowflake> fake_;
  std::shared_ptr<SnowflakeSession> session_;
};

TEST_F(SnowflakeCatalogTest, TreeListsDatabasesSchemasObjectsAndGroups) {
  start();
  // No parent means the root of the tree, which lists databases.
  auto dbs = session_->list_children(std::nullopt);
  ASSERT_TRUE(dbs) << dbs.error().message;
  ASSERT_EQ(names(*dbs), std::vector<std::string>{"ZV_TEST"});
  EXPECT_TRUE((*dbs)[0].current);

  auto schemas =
      session_->list_children(ObjectRef{ObjectKind::database, "ZV_TEST", {}, "ZV_TEST", {}});
  ASSERT_TRUE(schemas) << schemas.error().message;
  // PUBLIC leads although it would sort after the other two; those follow by name, and the quoted
  // "Archive" keeps its case.
  EXPECT_EQ(names(*schemas), (std::vector<std::string>{"PUBLIC", "ANALYTICS", "Archive"}));

  auto empty = session_->list_children(
      ObjectRef{ObjectKind::schema, "ZV_TEST", "ANALYTICS", "ANALYTICS", {}});
  ASSERT_TRUE(empty) << empty.error().message;
  // A schema without objects yields nothing at all: groups with no members are left out instead of
  // being shown empty.
  EXPECT_TRUE(empty->empty());

  // Tables come in byte order: capitals precede small letters, X precedes the underscore, and the
  // percent sign precedes c. That gives ORDERS, aXb%, a_b%, a_bc.
  auto objects =
      session_->list_children(ObjectRef{ObjectKind::schema, "ZV_TEST", "PUBLIC", "PUBLIC", {}});
  ASSERT_TRUE(objects) << objects.error().message;
  // Base tables by name, then the view once, then the groups.
  EXPECT_EQ(names(*objects),
            (std::vector<std::string>{"ORDERS", "aXb%", "a_b%", "a_bc", "BIG_ORDERS", "sequences",
                                      "functions", "procedures"}));
  EXPECT_EQ((*objects)[0].row_estimate, 3);
  EXPECT_EQ((*objects)[4].object.kind, ObjectKind::view);
  // The group's estimate counts both REFRESH rows, while opening the group below shows the shared
  // name once.
  EXPECT_EQ((*objects)[7].row_estimate, 2);

  auto procedures = session_->list_children(ref("procedures", ObjectKind::group));
  ASSERT_TRUE(procedures) << procedures.error().message;
  ASSERT_EQ(names(*procedures), std::vector<std::string>{"REFRESH"});
  EXPECT_EQ((*procedures)[0].object.kind, ObjectKind::procedure);
  auto sequences = session_->list_children(ref("sequences", ObjectKind::group));
  ASSERT_TRUE(sequences) << sequences.error().message;
  EXPECT_EQ(names(*sequences), std::vector<std::string>{"S1"});
}

TEST_F(SnowflakeCatalogTest, RefusedViewsCostOnlyWhatTheyList) {
  fs::Config c;
  // BIG_ORDERS survives the refusal of VIEWS because TABLES lists views too. Nothing replaces
  // FUNCTIONS, so that group disappears although the macro TWICE exists.
  c.refused_views = {"VIEWS", "FUNCTIONS"};
  start(c);
  auto objects =
      session_->list_children(ObjectRef{ObjectKind::schema, "ZV_TEST", "PUBLIC", "PUBLIC", {}});
  ASSERT_TRUE(objects) << objects.error().message;
  EXPECT_EQ(names(*objects), (std::vector<std::string>{"ORDERS", "aXb%", "a_b%", "a_bc",
                                                       "BIG_ORDERS", "sequences", "procedures"}));
}

TEST_F(SnowflakeCatalogTest, SearchMatchesTheTextLiterally) {
  start();
  auto found = session_->search_objects("a_b%", 5000);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(names(*found), std::vector<std::string>{"a_b%"});
  // Small letters find names in capitals, and a match may start inside the name. The table comes
  // before the view, so the result is not sorted by name alone.
  auto orders = session_->search_objects("order", 10);
  ASSERT_TRUE(orders) << orders.error().message;
  EXPECT_EQ(names(*orders), (std::vector<std::string>{"ORDERS", "BIG_ORDERS"}));
}

TEST_F(SnowflakeCatalogTest, StructureKeysAndDependenciesOfCreatedTables) {
  start();
  // "Name" is quoted to keep its mixed case, which the definitions checked below must quote again,
  // while ID stays bare.
  run("CREATE TABLE CUSTOMERS (ID NUMBER(38,0) NOT NULL, \"Name\" VARCHAR(255) NOT NULL, "
      "BIO TEXT, PRIMARY KEY (ID, \"Name\"))");
  run("CREATE SEQUENCE ORD_SEQ");
  // Two unnamed foreign keys lead to the same table, so the keys can be told apart only by the
  // names the server gives them.
  run("CREATE TABLE SALES (ID BIGINT DEFAULT nextval('ORD_SEQ') PRIMARY KEY, CUST NUMBER(38,0), "
      "CNAME VARCHAR, CUST2 NUMBER(38,0), CNAME2 VARCHAR, AMOUNT NUMBER(10,2), PLACED TIMESTAMP, "
      "V JSON, FOREIGN KEY (CUST, CNAME) REFERENCES CUSTOMERS (ID, \"Name\"), "
      "FOREIGN KEY (CUST2, CNAME2) REFERENCES CUSTOMERS (ID, \"Name\"))");

  auto customers = session_->table_structure(ref("CUSTOMERS"));
  ASSERT_TRUE(customers) << customers.error().message;
  ASSERT_EQ(customers->columns.size(), 3u);
  EXPECT_EQ(customers->columns[0].data_type, "NUMBER(38,0)");
  EXPECT_EQ(customers->columns[1].data_type, "VARCHAR(255)");
  EXPECT_EQ(customers->columns[2].data_type, "VARCHAR");
  EXPECT_TRUE(customers->columns[1].primary_key);
  // Rows are identified by the primary key columns, in key order.
  EXPECT_EQ(customers->row_identity, (std::vector<std::string>{"ID", "Name"}));
  ASSERT_FALSE(customers->constraints.empty());
  EXPECT_EQ(customers->constraints[0].kind, core::ConstraintKind::primary_key);
  EXPECT_EQ(customers->constraints[0].definition, "PRIMARY KEY (ID, \"Name\")");

  auto sales = session_->table_structure(ref("SALES"));
  ASSERT_TRUE(sales) << sales.error().message;
  ASSERT_EQ(sales->columns.size(), 8u);
  // A default that draws from a sequence is enough to mark the column as generated and as
  // identity.
  EXPECT_TRUE(sales->columns[0].generated && sales->columns[0].identity);
  // A missing default becomes an empty text, in which the search finds nothing, so the check fails
  // without reading an absent value.
  EXPECT_NE(sales->columns[0].default_value.value_or("").find(".NEXTVAL"), std::string::npos);
  EXPECT_EQ(sales->columns[5].data_type, "NUMBER(10,2)");
  EXPECT_TRUE(sales->columns[5].numeric);
  EXPECT_EQ(sales->columns[6].data_type, "TIMESTAMP_NTZ(9)");
  EXPECT_EQ(sales->columns[7].data_type, "VARIANT");
  EXPECT_FALSE(sales->columns[7].editable);
  EXPECT_TRUE(sales->columns[7].display);
  ASSERT_EQ(sales->foreign_keys.size(), 2u);
  EXPECT_EQ(sales->foreign_keys[0].columns, (std::vector<std::string>{"CUST", "CNAME"}));
  EXPECT_EQ(sales->foreign_keys[0].target_columns, (std::vector<std::string>{"ID", "Name"}));
  EXPECT_EQ(sales->foreign_keys[0].target.name, "CUSTOMERS");
  // The table declares no rules for update or delete, and that is reported as no value, not as a
  // default rule's name.
  EXPECT_FALSE(sales->foreign_keys[0].on_update);
  EXPECT_FALSE(sales->foreign_keys[0].on_delete);
  // One primary key and two foreign keys, the primary key first; index 1 below is therefore the
  // first foreign key.
  ASSERT_EQ(sales->constraints.size(), 3u);
  EXPECT_EQ(sales->constraints[1].definition,
            "FOREIGN KEY (CUST, CNAME) REFERENCES PUBLIC.CUSTOMERS (ID, \"Name\")");

  const auto deps = session_->object_dependencies(ref("CUSTOMERS"));
  ASSERT_TRUE(deps);
  // One entry per foreign key, not per table: SALES appears twice, and the constraint name in the
  // relation keeps the entries distinct.
  ASSERT_EQ(deps->used_by.size(), 2u);
  EXPECT_EQ(deps->used_by[0].object.name, "SALES");
  EXPECT_EQ(deps->used_by[0].relation, "foreign key " + sales->foreign_keys[0].name);
  EXPECT_NE(deps->used_by[0].relation, deps->used_by[1].relation);
  EXPECT_TRUE(deps->uses.empty());

  auto count = session_->row_count(ref("ORDERS"));
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, (core::RowCount{3, true, true}));
  auto view_count = session_->row_count(ref("BIG_ORDERS", ObjectKind::view));
  ASSERT_TRUE(view_count) << view_count.error().message;
  // A view is answered without a count, which is a success and not an error.
  EXPECT_EQ(*view_count, core::RowCount::none());
}

TEST_F(SnowflakeCatalogTest, ADroppedTableIsGoneButHasNoDependencies) {
  start();
  run("CREATE TABLE GONE (ID INTEGER PRIMARY KEY)");
  run("DROP TABLE GONE");
  auto structure = session_->table_structure(ref("GONE"));
  auto count = session_->row_count(ref("GONE"));
  // Both calls must be known to have failed before error() may be read from them.
  ASSERT_FALSE(structure);
  ASSERT_FALSE(count);
  for (const core::Error& err : {structure.error(), count.error()}) {
    EXPECT_EQ(err.kind, ErrorKind::not_found);
    EXPECT_EQ(err.message, "PUBLIC.GONE no longer exists.");
  }
  auto deps = session_->object_dependencies(ref("GONE"));
  ASSERT_TRUE(deps);
  EXPECT_TRUE(deps->uses.empty() && deps->used_by.empty());

  run("DROP VIEW BIG_ORDERS");
  // For a view the failure is reported as a missing definition, not as not_found, which the two
  // table calls above give.
  auto view = session_->table_ddl(ref("BIG_ORDERS", ObjectKind::view));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(view.error().message, "This server does not provide definitions (GET_DDL).");
}

TEST_F(SnowflakeCatalogTest, ColumnsWithoutDatetimePrecisionAreReadAgain) {
  fs::Config c;
  c.columns_without_datetime_precision = true;
  start(c);
  auto orders = session_->table_structure(ref("ORDERS"));
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->columns.size(), 5u);
  // Read without the precision column, the type loses its suffix: TIMESTAMP_NTZ in place of
  // TIMESTAMP_NTZ(9). The schema model below has to cope with the same server.
  EXPECT_EQ(orders->columns[3].data_type, "TIMESTAMP_NTZ");
  auto model = session_->schema_model("ZV_TEST", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->tables.empty());
}

TEST_F(SnowflakeCatalogTest, SchemaModelOfASchemaAndOfNone) {
  start();
  // LINES has its own ID that is no key, so a model matching key columns by name alone would mark
  // it wrongly.
  run("CREATE TABLE LINES (ORDER_ID BIGINT REFERENCES ORDERS (ID), ID INTEGER)");
  auto model = session_->schema_model("", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  const auto table = [&](std::string_view name) -> const core::SchemaTable* {
    for (const auto& t : model->tables)
      if (t.object.name == name) return &t;
    return nullptr;
  };
  // The lookup returns null for an absent table; this assertion guards the dereferences that
  // follow.
  ASSERT_TRUE(table("ORDERS") && table("LINES") && table("BIG_ORDERS"));
  EXPECT_EQ(table("BIG_ORDERS")->object.kind, ObjectKind::view);
  EXPECT_TRUE(table("ORDERS")->columns[0].primary_key);
  EXPECT_FALSE(table("LINES")->columns[1].primary_key);  // ID, but of another table's key
  EXPECT_EQ(table("ORDERS")->columns[2].data_type, "NUMBER(10,2)");
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_EQ(model->foreign_keys[0].source.name, "LINES");

  // An unknown schema gives an empty model, not an error.
  auto none = session_->schema_model("ZV_TEST", std::string("NOPE"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->tables.empty() && none->foreign_keys.empty());
  EXPECT_FALSE(none->truncated);
}

TEST_F(SnowflakeCatalogTest, DefinitionsFromGetDdlWithOneLineFeed) {
  start();
  auto ddl = session_->table_ddl(ref("ORDERS"));
  ASSERT_TRUE(ddl) << ddl.error().message;
  EXPECT_TRUE(ddl->starts_with("CREATE TABLE")) << *ddl;
  // Also rules out a second line feed, since the text would then end in two of them.
  EXPECT_TRUE(ddl->ends_with(");\n")) << *ddl;
}

TEST_F(SnowflakeCatalogTest, WithoutGetDdlATableIsWrittenFromItsStructure) {
  fs::Config c;
  c.refuse_get_ddl = true;
  start(c);
  run("DROP VIEW BIG_ORDERS");
  run("DROP TABLE ORDERS");
  run("CREATE TABLE ORDERS (ID NUMBER(38,0) NOT NULL, NOTE VARCHAR(200), "
      "CONSTRAINT PK_ORDERS PRIMARY KEY (ID))");
  auto ddl = session_->table_ddl(ref("ORDERS"));
  ASSERT_TRUE(ddl) << ddl.error().message;
  EXPECT_EQ(*ddl,
            "CREATE TABLE PUBLIC.ORDERS (\n  ID NUMBER(38,0) NOT NULL,\n  NOTE VARCHAR(200),\n"
            "  CONSTRAINT PK_ORDERS PRIMARY KEY (ID)\n);\n");

  std::string copy = *ddl;
  // find() stops at the first ORDERS, the table's name after PUBLIC., so the later PK_ORDERS keeps
  // its name. The 6 is the length of the replaced word.
  copy.replace(copy.find("ORDERS"), 6, "ORDERS_COPY");
  run(copy);
  auto original = session_->table_structure(ref("ORDERS"));
  auto copied = session_->table_structure(ref("ORDERS_COPY"));
  ASSERT_TRUE(original && copied);
  // The written text must not only run but also recreate equal columns and the same key.
  EXPECT_EQ(copied->columns, original->columns);
  EXPECT_EQ(copied->row_identity, original->row_identity);

  // Only a table is rebuilt from its structure; a view's query cannot be recovered from its
  // columns, so the refusal stands.
  auto view = session_->table_ddl(ref("BIG_ORDERS", ObjectKind::view));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::unsupported);
}

}  // namespace
}  // namespace zv::engines::snowflake
