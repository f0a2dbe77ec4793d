// The Redshift catalog and Greenplum's table clauses on shims. Redshift: a scratch database of the PostgreSQL peer
// where a role's search_path puts a schema before pg_catalog whose version()
// answers as Redshift does and whose look-alike views carry Redshift's
// columns (reldiststyle, attencodingtype, attisdistkey, attsortkeyord, adsrc)
// and system views (svv_*, pg_proc_info). This checks our statements against
// the catalog's shape, not the service.

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "core/accounts.h"
#include "engines/postgres/redshift.h"
#include "engines/postgres/test_support.h"
#include "testing/peers.h"

namespace zv::engines::postgres {
namespace {

// libpq hands out a connection object even when connecting failed, and that one has to go through
// PQfinish as well.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;

// `keys` and `values` are parallel arrays that both end in a null pointer; an entry added to one
// needs its partner at the same place in the other. `port` is a named string because the array
// keeps only a pointer into it.
RawConn raw_connect(const zv::testing::PgPeer& peer, const std::string& database) {
  const std::string port = std::to_string(peer.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {peer.host.c_str(), port.c_str(), peer.user.c_str(), peer.password.c_str(),
                          database.c_str(),  "verify-full", peer.ca.c_str(),  nullptr};
  // The final 0 turns off the expansion of dbname, so the database name is taken literally and
  // never parsed as a connection string.
  RawConn c(PQconnectdbParams(keys, values, 0));
  // A fatal assertion cannot be used in a function that returns a value, so a failed connection is
  // reported and still returned.
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

// PQexec takes several statements in one string, runs them as one transaction, stops at the first
// error and returns the last result. A failing batch therefore leaves nothing behind, and
// statements that refuse to run in a transaction need a call of their own. The error text belongs
// to the result, so it is cleared last.
void raw_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(r) << "\n"
                                                               << sql.substr(0, 400);
  PQclear(r);
}

// Names both products, as detection has to cope with: the 8 before the dot sets `pre_v10`, and
// "Redshift" further on decides the variant.
constexpr std::string_view kRedshiftVersion =
    "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat 3.4.2-6.fc3), "
    "Redshift 1.0.77467";

// {0}: the shim schema; {1}: the role.
constexpr std::string_view kShim = R"sql(
CREATE TABLE {0}.colmeta (rel regclass, att name, enc int, dist bool, sortord int);
CREATE TABLE {0}.hidden (rel regclass);
CREATE TABLE {0}.diststyle (rel regclass, style int);
CREATE FUNCTION {0}.version() RETURNS text LANGUAGE sql AS $v$SELECT $q${2}$q$::text$v$;
CREATE FUNCTION {0}.format_encoding(integer) RETURNS text LANGUAGE sql AS
  $$SELECT CASE $1 WHEN 0 THEN 'none' WHEN 1 THEN 'az64' WHEN 2 THEN 'zstd' ELSE '' END$$;
CREATE FUNCTION {0}.fail() RETURNS bigint LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'not for you'; END$$;
CREATE VIEW {0}.pg_class AS
  SELECT c.*, COALESCE((SELECT d.style FROM {0}.diststyle d WHERE d.rel = c.oid), 0)::int AS reldiststyle
  FROM pg_catalog.pg_class c;
CREATE VIEW {0}.pg_attribute AS
  SELECT a.attrelid, a.attname, a.atttypid, a.attstattarget, a.attlen, a.attnum, a.attndims, a.attcacheoff,
         a.atttypmod, a.attbyval, a.attalign, a.attstorage, a.attcompression, a.attnotnull, a.atthasdef,
         a.atthasmissing, a.attidentity, a.attgenerated, a.attisdropped, a.attislocal, a.attinhcount,
         a.attcollation, a.attacl, a.attoptions, a.attfdwoptions, COALESCE(m.enc, 0) AS attencodingtype, COALESCE(m.dist, false) AS attisdistkey,
         COALESCE(m.sortord, 0) AS attsortkeyord
  FROM pg_catalog.pg_attribute a LEFT JOIN {0}.colmeta m ON m.rel = a.attrelid AND m.att = a.attname
  WHERE a.attrelid NOT IN (SELECT rel FROM {0}.hidden);
CREATE VIEW {0}.pg_attrdef AS SELECT d.*, pg_get_expr(d.adbin, d.adrelid) AS adsrc FROM pg_catalog.pg_attrdef d;
CREATE VIEW {0}.pg_proc_info AS SELECT p.*, p.oid AS prooid FROM pg_catalog.pg_proc p;
CREATE TABLE {0}.svv_external_schemas (esoid oid, databasename text);
CREATE TABLE {0}.table_info ("schema" text, "table" text, size bigint, tbl_rows bigint);
CREATE VIEW {0}.svv_table_info AS
  SELECT "schema", "table", CASE WHEN "table" = 'broken' THEN {0}.fail() ELSE size END AS size, tbl_rows
  FROM {0}.table_info;
CREATE TABLE {0}.svv_external_tables (schemaname text, tablename text, location text, input_format text,
  output_format text, serialization_lib text);
CREATE TABLE {0}.svv_external_columns (schemaname text, tablename text, columnname text, external_type text,
  is_nullable text, part_key int, columnnum int);
CREATE VIEW {0}.svv_columns AS SELECT table_schema, table_name, column_name, data_type, is_nullable,
  ordinal_position FROM information_schema.columns;
GRANT USAGE ON SCHEMA {0} TO {1};
GRANT SELECT ON ALL TABLES IN SCHEMA {0} TO {1};
ALTER ROLE {1} SET search_path = {0}, pg_catalog;
)sql";

// The fixture objects in schema "A b" and "sales".
constexpr std::string_view kFixture = R"sql(
CREATE SCHEMA sales;
CREATE TABLE sales.orders (id integer PRIMARY KEY, created timestamp DEFAULT now(), note varchar(20));
COMMENT ON TABLE sales.orders IS 'Orders';
INSERT INTO {0}.colmeta VALUES ('sales.orders', 'id', 1, true, 1), ('sales.orders', 'created', 0, false, 2),
  ('sales.orders', 'note', 2, false, 0);
INSERT INTO {0}.diststyle VALUES ('sales.orders', 1);
INSERT INTO {0}.table_info VALUES ('sales', 'orders', 3, 42);
CREATE TABLE sales.broken (n int);
INSERT INTO {0}.table_info VALUES ('sales', 'broken', 1, 1);
CREATE VIEW sales.lbv AS SELECT id, note FROM sales.orders;
INSERT INTO {0}.hidden VALUES ('sales.lbv');
CREATE VIEW sales.plainv AS SELECT id FROM sales.orders;
CREATE FUNCTION {0}.pg_get_viewdef(oid, boolean) RETURNS text LANGUAGE sql AS
  $$SELECT CASE WHEN $1 = 'sales.lbv'::regclass THEN
    'create view sales.lbv as select id, note from sales.orders with no schema binding;  ' || chr(10)
    ELSE pg_catalog.pg_get_viewdef($1, $2) END$$;
CREATE SEQUENCE sales.seq;
CREATE SCHEMA spectrum;
INSERT INTO {0}.svv_external_schemas SELECT oid, 'spectrumdb' FROM pg_namespace WHERE nspname = 'spectrum';
INSERT INTO {0}.svv_external_tables VALUES ('sales', 'clicks', 's3://bucket/clicks/', 'in.Format', 'out.Format',
  'serde.Lib');
INSERT INTO {0}.svv_external_columns VALUES ('sales', 'clicks', 'day', 'date', 'true', 1, 3),
  ('sales', 'clicks', 'url', 'varchar(200)', 'false', 0, 2), ('sales', 'clicks', 'id', 'bigint', 'true', 0, 1);
CREATE PROCEDURE sales.touch(n integer, label text) LANGUAGE sql AS $$SELECT 1$$;
CREATE FUNCTION sales.twice(integer) RETURNS integer STABLE LANGUAGE sql AS $$ SELECT $1 * 2 $$;
GRANT USAGE ON SCHEMA sales TO {1};
GRANT SELECT ON ALL TABLES IN SCHEMA sales TO {1};
)sql";

// Each test gets a database and a login role, both named `tag_`. `admin_` stays connected to the
// peer's own database and creates and drops the two, `scratch_` fills the new database, and
// `session_` is the code under test, logged in as the role so that the shim schema comes first in
// its search_path.
class RedshiftShimPeer : public testing::PgPeerTest {
 protected:
  void SetUp() override {
    PgPeerTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before `peer_` is used.
    if (HasFatalFailure() || IsSkipped()) return;
    std::random_device rd;
    // Process id and 24 random bits keep parallel runs on one server apart. The name is lower case
    // with digits and underscores, so the SQL can use it unquoted for the database and the role.
    tag_ = fmt::format("zv_test_{}_{:06x}_rs", ::getpid(), rd() & 0xFFFFFF);
    password_ = fmt::format("{:08x}{:08x}", rd(), rd());
    admin_ = raw_connect(*peer_, peer_->database);
    // In a call of its own because CREATE DATABASE cannot run inside a transaction, which a batch
    // of statements would be.
    raw_exec(admin_.get(), fmt::format("CREATE DATABASE {0}", tag_));
    raw_exec(admin_.get(), fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'", tag_, password_));
    scratch_ = raw_connect(*peer_, tag_);
    // The role must exist by now, since the shim script ends by granting to it and setting its
    // search_path. That path names pg_catalog explicitly after the shim; left out, pg_catalog
    // would be searched first and its own version() and pg_class would win. fmt::runtime moves the
    // check of the format string to run time, so a stray brace in the SQL throws here.
    raw_exec(scratch_.get(), fmt::format("CREATE SCHEMA shim; {}", fmt::format(fmt::runtime(kShim), "shim", tag_,
                                                                                  kRedshiftVersion)));
    // Runs after the shim script because it inserts into the shim's tables. Its grants come last
    // so that they cover the tables and views of the schema sales created above them.
    raw_exec(scratch_.get(), fmt::format(fmt::runtime(kFixture), "shim", tag_));
    // Opened last: a search_path set with ALTER ROLE applies only to logins made afterwards.
    session_ = open(request(false));
    ASSERT_TRUE(session_);
    // Guards every test of the class: without the shim's version() in front, the peer's real text
    // would decide the variant. A fatal failure here keeps the test body from running, but
    // TearDown still does its work.
    ASSERT_EQ(session_->variant(), PgVariant::Redshift);
  }
  void TearDown() override {
    // Both connections to the scratch database close first, since a database in use cannot be
    // dropped; FORCE ends any that linger. The role goes after the database because the privileges
    // it holds in there would block DROP ROLE.
    session_.reset();
    scratch_.reset();
    // Null when SetUp ended before anything was created, so there is nothing to drop.
    if (!admin_) return;
    raw_exec(admin_.get(), fmt::format("DROP DATABASE IF EXISTS {0} WITH (FORCE)", tag_));
    raw_exec(admin_.get(), fmt::format("DROP ROLE IF EXISTS {0}", tag_));
  }
  // Logs in as the scratch role, not as the peer's user, because the search_path that brings in
  // the shim belongs to the role.
  core::ConnectionRequest request(bool read_only) const {
    auto r = testing::with_profile(testing::peer_request(*peer_), [&](core::ConnConfig& c) {
      c.username = tag_;
      c.database = tag_;
      c.engine = core::EngineKind::redshift;
      c.read_only = read_only;
    });
    r.password = password_;
    return r;
  }
  // The schema is fixed to sales. For routines `parent` holds the argument types, such as
  // "integer, text", which tell overloads apart.
  core::ObjectRef ref(core::ObjectKind kind, std::string name, std::optional<std::string> parent = {}) const {
    return core::ObjectRef{kind, tag_, "sales", std::move(name), std::move(parent)};
  }

  std::string tag_;
  std::string password_;
  RawConn admin_;
  RawConn scratch_;
  std::shared_ptr<PgSession> session_;
};

TEST_F(RedshiftShimPeer, LocalTableStructure) {
  auto s = session_->table_structure(ref(core::ObjectKind::table, "orders"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->columns.size(), 3u);
  EXPECT_EQ(s->columns[0].name, "id");
  EXPECT_TRUE(s->columns[0].primary_key);
  EXPECT_TRUE(s->columns[0].numeric);
  EXPECT_EQ(s->row_identity, std::vector<std::string>{"id"});
  ASSERT_TRUE(s->size);
  // The shim's table_info gives size 3, counted in megabytes: 3 * 1024 * 1024 = 3145728.
  EXPECT_EQ(s->size->total_bytes, 3'145'728u);
  EXPECT_EQ(s->size->index_bytes, 0u);
  // The 42 comes from the shim's table_info; no row is ever inserted into the table, so a real
  // count would give 0.
  EXPECT_EQ(s->row_estimate, 42);
  EXPECT_EQ(s->comment, "Orders");

  // Its definition: SHOW TABLE fails on PostgreSQL, so the catalog builds it.
  auto ddl = session_->table_ddl(ref(core::ObjectKind::table, "orders"));
  ASSERT_TRUE(ddl) << ddl.error().message;
  // Follows from the fixture's metadata. Encodings 1 and 2 print as az64 and zstd, while 0 means
  // none and leaves the ENCODE clause out for created. Style 1 with id flagged as distribution key
  // gives the two DIST lines, and sort positions 1 and 2 give the sort key its column order.
  EXPECT_EQ(*ddl,
            "CREATE TABLE sales.orders (\n"
            "  id integer NOT NULL ENCODE az64,\n"
            "  created timestamp without time zone DEFAULT now(),\n"
            "  note character varying(20) ENCODE zstd,\n"
            "  CONSTRAINT orders_pkey PRIMARY KEY (id)\n"
            ")\n"
            "DISTSTYLE KEY\n"
            "DISTKEY (id)\n"
            "COMPOUND SORTKEY (id, created);\n"
            "\n"
            "COMMENT ON TABLE sales.orders IS 'Orders';\n");
}

TEST_F(RedshiftShimPeer, ViewsExternalTablesAndRoutines) {
  auto lbv = session_->table_structure(ref(core::ObjectKind::view, "lbv"));
  ASSERT_TRUE(lbv) << lbv.error().message;
  // The shim's pg_attribute hides this view, so its columns cannot come from there; svv_columns
  // still lists them.
  ASSERT_EQ(lbv->columns.size(), 2u);
  EXPECT_EQ(lbv->columns[1].name, "note");
  // The fixture has no table_info row for the view, so the size is absent and not zero.
  EXPECT_EQ(lbv->size, std::nullopt);
  EXPECT_TRUE(lbv->row_identity.empty());
  auto view_ddl = session_->table_ddl(ref(core::ObjectKind::view, "plainv"));
  ASSERT_TRUE(view_ddl) << view_ddl.error().message;
  EXPECT_TRUE(view_ddl->starts_with("CREATE VIEW sales.plainv AS\n")) << *view_ddl;
  // Stored with its CREATE VIEW (a late-binding view): returned as stored.
  auto stored = session_->table_ddl(ref(core::ObjectKind::view, "lbv"));
  ASSERT_TRUE(stored) << stored.error().message;
  // The stored text ends in a semicolon, two blanks and a line feed; the blanks go and a single
  // line feed stays.
  EXPECT_EQ(*stored, "create view sales.lbv as select id, note from sales.orders with no schema binding;\n");

  // Found although it exists only as an external table; partition columns last.
  auto ext = session_->table_structure(ref(core::ObjectKind::view, "clicks"));
  ASSERT_TRUE(ext) << ext.error().message;
  // Asked for as a view but answered as a table: the result carries the kind that was found, not
  // the one requested.
  EXPECT_EQ(ext->object.kind, core::ObjectKind::table);
  EXPECT_EQ(ext->comment, "External table at s3://bucket/clicks/, read-only");
  ASSERT_EQ(ext->columns.size(), 3u);
  // The fixture inserts day, url and id in that order with column numbers 3, 2 and 1, so id in
  // front shows that the rows are sorted and not taken as stored.
  EXPECT_EQ(ext->columns[0].name, "id");
  EXPECT_EQ(ext->columns[2].name, "day");
  EXPECT_FALSE(ext->columns[0].editable);
  auto ext_ddl = session_->table_ddl(ref(core::ObjectKind::table, "clicks"));
  ASSERT_TRUE(ext_ddl);
  EXPECT_NE(ext_ddl->find("PARTITIONED BY (\n  day date\n)"), std::string::npos) << *ext_ddl;

  auto proc = session_->table_ddl(ref(core::ObjectKind::procedure, "touch", "integer, text"));
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_TRUE(proc->starts_with("CREATE OR REPLACE PROCEDURE sales.touch(n integer, label text)\nAS $$\n"))
      << *proc;
  auto fn = session_->table_ddl(ref(core::ObjectKind::function, "twice", "integer"));
  ASSERT_TRUE(fn) << fn.error().message;
  // The body is stored with a blank on either side; it comes out trimmed and on a line of its own.
  EXPECT_EQ(*fn, "CREATE OR REPLACE FUNCTION sales.twice(integer)\nRETURNS integer STABLE\nAS $$\nSELECT $1 * 2\n"
                 "$$ LANGUAGE sql;\n");
  // The name exists but not with these argument types. That must be an error, not a fallback to
  // the one overload there is.
  auto wrong_arguments = session_->table_ddl(ref(core::ObjectKind::function, "twice", "text"));
  ASSERT_FALSE(wrong_arguments);
  EXPECT_EQ(wrong_arguments.error().message, "twice no longer exists.");
}

TEST_F(RedshiftShimPeer, SizesAndKindsThatAreNotFound) {
  // Reading the size of this table calls the shim function that raises an error. The structure
  // must still arrive, only without a size, so a failure there may not end the whole request.
  auto broken = session_->table_structure(ref(core::ObjectKind::table, "broken"));
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(broken->size, std::nullopt);
  // The sequence exists in pg_class but is not a table, and so counts as not found.
  auto seq = session_->table_structure(ref(core::ObjectKind::table, "seq"));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().kind, core::ErrorKind::not_found);
  EXPECT_EQ(seq.error().message, "sales.seq no longer exists.");
  auto no_schema = session_->table_structure(core::ObjectRef{core::ObjectKind::table, tag_, std::nullopt, "orders", {}});
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
}

TEST_F(RedshiftShimPeer, ExplorerAndCounts) {
  auto roots = session_->list_children(std::nullopt);
  ASSERT_TRUE(roots) << roots.error().message;
  bool current = false;
  // Searches the list instead of comparing it whole, because the other databases of the peer may
  // be in it.
  for (const auto& n : *roots) current = current || (n.object.name == tag_ && n.current);
  EXPECT_TRUE(current);
  auto schemas = session_->list_children(core::ObjectRef{core::ObjectKind::database, tag_, std::nullopt, tag_, {}});
  ASSERT_TRUE(schemas) << schemas.error().message;
  bool spectrum = false;
  for (const auto& n : *schemas) {
    if (n.object.name == "spectrum") {
      spectrum = true;
      EXPECT_EQ(n.comment, "External schema (Spectrum) on spectrumdb, read-only");
    }
  }
  EXPECT_TRUE(spectrum);
  auto schema = session_->list_children(core::ObjectRef{core::ObjectKind::schema, tag_, "sales", "sales", {}});
  ASSERT_TRUE(schema) << schema.error().message;
  std::vector<std::string> names;
  for (const auto& n : *schema) names.push_back(n.object.name);
  // Tables come first by name, with the external table clicks sorted in among them, then the
  // views, then the two routine groups. The sequence is not listed.
  EXPECT_EQ(names,
            (std::vector<std::string>{"broken", "clicks", "orders", "lbv", "plainv", "functions", "procedures"}));
  auto functions = session_->list_children(core::ObjectRef{core::ObjectKind::group, tag_, "sales", "functions", {}});
  ASSERT_TRUE(functions) << functions.error().message;
  // Only twice belongs here; touch is a procedure and falls under the other group.
  ASSERT_EQ(functions->size(), 1u);
  EXPECT_EQ((*functions)[0].object.parent, "integer");
  auto table_children = session_->list_children(ref(core::ObjectKind::table, "orders"));
  ASSERT_TRUE(table_children);
  EXPECT_TRUE(table_children->empty());
  // Group names are matched with their case, so "Functions" is not "functions".
  auto unknown = session_->list_children(core::ObjectRef{core::ObjectKind::group, tag_, "sales", "Functions", {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Functions`.");
  // The search ignores case and matches part of a name: ORD finds orders.
  auto found = session_->search_objects("ORD", 10);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].object.name, "orders");
  auto deps = session_->object_dependencies(ref(core::ObjectKind::table, "orders"));
  ASSERT_TRUE(deps) << deps.error().message;
  // Both views select from orders and are reported by name. The late-binding one counts here
  // although its columns are hidden from the catalog.
  ASSERT_EQ(deps->used_by.size(), 2u);
  EXPECT_EQ(deps->used_by[0].object.name, "lbv");
  EXPECT_EQ(deps->used_by[0].relation, "view");
  EXPECT_EQ(deps->used_by[1].object.name, "plainv");
  auto model = session_->schema_model(tag_, std::string("sales"));
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> tables;
  for (const auto& t : model->tables) tables.push_back(t.object.name);
  // The late-binding view keeps no columns in the catalog, so the model has none of it.
  ASSERT_EQ(tables, (std::vector<std::string>{"broken", "orders", "plainv"}));
  EXPECT_FALSE(model->truncated);
  // Index 1 is orders in the list asserted above; its columns are id, the primary key, and
  // created.
  EXPECT_TRUE(model->tables[1].columns[0].primary_key);
  EXPECT_FALSE(model->tables[1].columns[1].primary_key);
  auto count = session_->row_count(ref(core::ObjectKind::table, "orders"));
  ASSERT_TRUE(count) << count.error().message;
  // The same 42 from table_info as in the structure, so it has to be marked as not exact.
  EXPECT_EQ(count->count, 42u);
  EXPECT_FALSE(count->exact);
}

TEST_F(RedshiftShimPeer, ReadOnlyProfileRefusesWrites) {
  // A second session for the same role and database, differing from the fixture's only in its
  // read-only profile.
  auto ro = open(request(true));
  ASSERT_TRUE(ro);
  auto refused = ro->execute("DELETE FROM sales.orders", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::permission);
}

// Greenplum: a role whose version() answers as Greenplum 7 does, with a
// stand-in for pg_get_table_distributedby and a second table access method.
TEST_F(RedshiftShimPeer, GreenplumTableClauses) {
  // A role of its own, because the search_path hangs on the role and this one has to find
  // gp.version() where the fixture's role finds the shim's. Both work in the same scratch
  // database.
  const std::string role = tag_ + "_gp";
  raw_exec(admin_.get(), fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'", role, password_));
  // One batch and so one transaction. The access method ao_row uses PostgreSQL's own heap handler
  // under another name, which is enough for the table to be stored with a USING clause. The
  // distribution function answers with trailing blanks for sales.ao and with an empty text for
  // other tables.
  raw_exec(scratch_.get(), fmt::format(R"sql(
CREATE SCHEMA gp;
CREATE FUNCTION gp.version() RETURNS text LANGUAGE sql AS
  $v$SELECT 'PostgreSQL 12.12 (Greenplum Database 7.0.0 build commit:abc) on x86_64-pc-linux-gnu'::text$v$;
CREATE FUNCTION gp.pg_get_table_distributedby(oid) RETURNS text LANGUAGE sql AS
  $$SELECT CASE WHEN $1::regclass::text = 'sales.ao' THEN 'DISTRIBUTED BY (id)  ' ELSE '' END$$;
CREATE ACCESS METHOD ao_row TYPE TABLE HANDLER heap_tableam_handler;
CREATE TABLE sales.ao (id int, note text) USING ao_row WITH (fillfactor = 70);
COMMENT ON TABLE sales.ao IS 'kept after';
CREATE TABLE sales.plain (id int);
GRANT USAGE ON SCHEMA gp, sales TO {0};
GRANT SELECT ON ALL TABLES IN SCHEMA sales TO {0};
ALTER ROLE {0} SET search_path = gp, pg_catalog;
)sql", role));
  // Same password as the fixture's role, but the new role's name; the database is still `tag_`,
  // where the gp schema was created.
  auto r = testing::with_profile(testing::peer_request(*peer_), [&](core::ConnConfig& c) {
    c.username = role;
    c.database = tag_;
    c.engine = core::EngineKind::greenplum;
  });
  r.password = password_;
  auto gp = open(r);
  ASSERT_TRUE(gp);
  ASSERT_EQ(gp->variant(), PgVariant::Greenplum);
  // Its accounts are read with PostgreSQL's statements.
  ASSERT_EQ(gp->users(), gp.get());
  EXPECT_EQ(gp->profile(), core::pg_account_model());
  auto accounts = gp->accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_FALSE(accounts->accounts.empty());
  auto ao = gp->table_ddl(ref(core::ObjectKind::table, "ao"));
  ASSERT_TRUE(ao) << ao.error().message;
  // Pins the order of the clauses after the column list. The two blanks that the distribution
  // function returns must be gone before the semicolon.
  const auto close = ao->find("\n)\nUSING ao_row\nWITH (fillfactor=70)\nDISTRIBUTED BY (id);");
  EXPECT_NE(close, std::string::npos) << *ao;
  // The comment is a statement of its own, so it may only start after CREATE TABLE has been
  // closed.
  EXPECT_LT(close, ao->find("COMMENT ON TABLE")) << *ao;
  auto plain = gp->table_ddl(ref(core::ObjectKind::table, "plain"));
  ASSERT_TRUE(plain) << plain.error().message;
  // With the default access method, no options and an empty distribution text, the semicolon
  // follows the closing parenthesis directly.
  EXPECT_NE(plain->find("\n);"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("DISTRIBUTED"), std::string::npos) << *plain;
  // Cleanup goes from the dependent to what it depends on: the session first, then the table
  // before its access method. The fixture's TearDown knows nothing of this role, so it has to be
  // removed here.
  gp.reset();
  raw_exec(scratch_.get(), "DROP TABLE sales.ao; DROP ACCESS METHOD ao_row; DROP SCHEMA gp CASCADE");
  // Takes away the grants the role holds in this database, which would otherwise make DROP ROLE
  // fail. It acts on the database it runs in, hence `scratch_` and not `admin_`.
  raw_exec(scratch_.get(), fmt::format("DROP OWNED BY {0}", role));
  raw_exec(admin_.get(), fmt::format("DROP ROLE {0}", role));
}

}  // namespace
}  // namespace zv::engines::postgres
