// Definitions of tables, views and routines, generated from their resources
// or read from INFORMATION_SCHEMA, and the schema model's grouping and limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/ddl.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using ::testing::Eq;
using namespace testing;
using zv::testing::ErrorIs;

// Builds a reference in project p1. Pass std::nullopt as the dataset to get one without a schema.
core::ObjectRef object(core::ObjectKind kind, std::string name,
                       std::optional<std::string> dataset = "sales") {
  core::ObjectRef r;
  r.kind = kind;
  r.database = "p1";
  r.schema = std::move(dataset);
  r.name = std::move(name);
  return r;
}

// Bad JSON marks the test as failed and yields null, so the remaining expectations still run
// instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::null();
}

// Runs the three builders directly on small resources, with no server. The expected strings are
// compared whole, so a change in spacing, line breaks or clause order shows up here.
TEST(BigQueryDefinitions, GeneratedTextsOfTablesViewsAndRoutines) {
  using K = core::ObjectKind;
  EXPECT_EQ(create_table_text(object(K::table, "orders"), parse(R"({"schema": {"fields": [
      {"name": "id", "type": "INTEGER", "mode": "REQUIRED"}, {"name": "d", "type": "DATE"},
      {"name": "note", "type": "STRING", "description": "free text"}]},
      "tableConstraints": {"primaryKey": {"columns": ["id"]}},
      "timePartitioning": {"type": "DAY", "field": "d"}})")),
            "CREATE TABLE sales.orders (\n  id INT64 NOT NULL,\n  d DATE,\n"
            "  note STRING OPTIONS(description = 'free text'),\n"
            "  PRIMARY KEY (id) NOT ENFORCED\n)\nPARTITION BY d;\n");
  // One table gathers the awkward names and quotes: a reserved word as column name needs backticks
  // in the column, key and reference lists, an unnamed constraint prints as an empty pair, and an
  // apostrophe in a description is escaped. The default expression 'a' is SQL already and is
  // copied as it stands.
  EXPECT_EQ(
      create_table_text(object(K::table, "t"), parse(R"({"description": "it's",
      "schema": {"fields": [{"name": "select", "type": "STRING", "defaultValueExpression": "'a'",
                             "description": "o'k"}]},
      "tableConstraints": {"foreignKeys": [{"name": "", "referencedTable":
        {"projectId": "p1", "datasetId": "crm", "tableId": "people"},
        "columnReferences": [{"referencingColumn": "select", "referencedColumn": "id"}]}]}})")),
      "CREATE TABLE sales.t (\n  `select` STRING DEFAULT 'a' OPTIONS(description = 'o\\'k'),\n"
      "  CONSTRAINT `` FOREIGN KEY (`select`) REFERENCES crm.people (id) NOT ENFORCED\n)\n"
      "OPTIONS(description = 'it\\'s');\n");
  // A resource with no members still gives a statement, with an empty line where the columns would
  // be.
  EXPECT_EQ(create_table_text(object(K::table, "empty"), parse("{}")),
            "CREATE TABLE sales.empty (\n  \n);\n");

  // The line feeds and spaces around the stored query are trimmed before the closing semicolon is
  // added.
  EXPECT_EQ(
      create_view_text(object(K::view, "v"), parse(R"({"view": {"query": "\n SELECT 1 \n"}})")),
      "CREATE VIEW sales.v AS\nSELECT 1;\n");
  // The object's kind, not the resource, selects the MATERIALIZED VIEW wording, and an absent
  // query leaves the semicolon on its own line.
  EXPECT_EQ(create_view_text(object(K::materialized_view, "m"), parse("{}")),
            "CREATE MATERIALIZED VIEW sales.m AS\n;\n");

  const auto routine = [](K kind, std::string_view resource) {
    return create_routine_text(object(kind, "f"), parse(resource));
  };
  EXPECT_EQ(
      routine(K::procedure, R"({"arguments": [{"name": "x", "dataType": {"typeKind": "INT64"}}],
                                     "definitionBody": "BEGIN SELECT x; END"})"),
      "CREATE PROCEDURE sales.f(x INT64)\nBEGIN SELECT x; END;\n");
  // The second argument has neither a name nor a type and the return type is an empty object, so
  // the placeholders for both appear in one line.
  EXPECT_EQ(
      routine(K::function, R"({"language": "SQL", "arguments": [{"name": "x"}, {}],
                                    "returnType": {}, "definitionBody": " x * 2 "})"),
      "CREATE FUNCTION sales.f(x ANY TYPE, `` ANY TYPE) RETURNS ANY TYPE AS (\n  x * 2\n);\n");
  // A language other than SQL moves the body into a raw literal and is written in lower case.
  EXPECT_EQ(
      routine(K::function, R"({"language": "JAVASCRIPT", "returnType": {"typeKind": "FLOAT64"},
                                    "definitionBody": "return 1;"})"),
      "CREATE FUNCTION sales.f() RETURNS FLOAT64\nLANGUAGE javascript AS r\"\"\"\n"
      "return 1;\n\"\"\";\n");
  // A body holding the raw literal's own closing quotes is written escaped instead.
  EXPECT_EQ(routine(K::function, R"({"language": "PYTHON",
                                    "definitionBody": "s = \"\"\"it's\\n\"\"\""})"),
            "CREATE FUNCTION sales.f()\nLANGUAGE python AS '''\n"
            "s = \"\"\"it\\'s\\\\n\"\"\"\n''';\n");
}

// Members are destroyed in reverse order, so the session goes first while the fake it talks to
// still exists. Keep the fake declared above it.
struct Open {
  std::unique_ptr<fb::FakeBigQuery> fake;
  std::shared_ptr<BigQuerySession> session;
};

// A failure at either step leaves the session null, which is why the tests assert on it before
// doing anything else.
Open open_fake() {
  Open o;
  o.fake = start_fake();
  if (!o.fake) return o;
  core::ConnConfig c = fake_profile(*o.fake);
  // The fake supplies its own service account file, so the session signs in through the key file
  // setting of the profile.
  c.properties["key_file"] = write_file("sa.json", o.fake->service_account_json());
  auto s = open_session(request_for(c));
  if (s) o.session = *s;
  return o;
}

// Walks through the sources of a definition in order: a scripted answer, the fake's own catalog,
// then the resources once the catalog is refused. The order matters, since the scripted answers
// must be used up before the catalog is read and the refusal stays in force for what follows.
TEST(BigQueryDefinitions, SessionReadsOwnTextOrFallsBackToTheResource) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  using K = core::ObjectKind;
  core::ObjectRef orders = object(K::table, "orders", "zv_sales");
  orders.database = "zv-test";

  // BigQuery's own text, trimmed, with one final line feed.
  const std::size_t before = o.fake->transcript().size();
  // The answer is queued twice because a query takes two requests, one to insert the job and one
  // to read its rows. Once both are used, later calls get the fake's normal replies.
  o.fake->script(fb::Route::api,
                 {.status = 200,
                  .body = R"({"jobReference": {"projectId": "zv-test", "jobId": "j1"},
                              "status": {"state": "DONE"}, "jobComplete": true,
                              "schema": {"fields": [{"name": "ddl", "type": "STRING"}]},
                              "rows": [{"f": [{"v": "\n\nCREATE TABLE x (a INT64);\n\n"}]}],
                              "totalRows": "1"})",
                  .times = 2});
  auto own = s.table_ddl(orders);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(*own, "CREATE TABLE x (a INT64);\n");
  const auto sent = o.fake->transcript();
  ASSERT_GT(sent.size(), before);
  // The first request after the mark is the job insert, whose body carries the statement.
  auto body = json::parse(sent[before].body);
  ASSERT_TRUE(body);
  const json::Value* q = body->find("configuration")->find("query");
  EXPECT_EQ(
      q->find("query")->as_string(),
      "SELECT ddl FROM `zv-test`.`zv_sales`.INFORMATION_SCHEMA.TABLES WHERE table_name = @p1");
  // The table name is found in the request as a separate quoted value, while the statement above
  // holds just @p1.
  EXPECT_NE(sent[before].body.find(R"("orders")"), std::string::npos);

  // The fake's INFORMATION_SCHEMA keeps texts in BigQuery's own layout.
  auto kept = s.table_ddl(orders);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept,
            "CREATE TABLE `zv-test.zv_sales.orders`\n(\n  id INT64 NOT NULL,\n"
            "  customer STRUCT<name STRING, city STRING>,\n  tags ARRAY<STRING>,\n"
            "  amount NUMERIC(10, 2),\n  placed_at TIMESTAMP,\n  note STRING\n);\n");
  core::ObjectRef kept_view = orders;
  kept_view.kind = K::view;
  kept_view.name = "big_orders";
  auto kept_v = s.table_ddl(kept_view);
  ASSERT_TRUE(kept_v) << kept_v.error().message;
  EXPECT_EQ(*kept_v,
            "CREATE VIEW `zv-test.zv_sales.big_orders`\n"
            "AS SELECT id, amount FROM zv_sales.orders WHERE (amount > 100);\n");

  // A refused INFORMATION_SCHEMA read: the resources give the text.
  o.fake->refuse_catalog_views({"TABLES", "ROUTINES"});
  auto table = s.table_ddl(orders);
  ASSERT_TRUE(table) << table.error().message;
  // The rebuilt text starts on the same line as its parenthesis and names the table without its
  // project, which tells it apart from the catalog's layout above.
  EXPECT_TRUE(table->starts_with("CREATE TABLE zv_sales.orders (\n  id INT64 NOT NULL,\n"))
      << *table;
  EXPECT_TRUE(table->ends_with(";\n"));
  core::ObjectRef view = orders;
  view.kind = K::view;
  view.name = "big_orders";
  auto v = s.table_ddl(view);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->starts_with("CREATE VIEW zv_sales.big_orders AS\nSELECT")) << *v;
  core::ObjectRef fn = orders;
  fn.kind = K::function;
  fn.name = "with_tax";
  auto f = s.table_ddl(fn);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_TRUE(f->starts_with("CREATE FUNCTION zv_sales.with_tax(x ANY TYPE) AS (\n  ")) << *f;
  core::ObjectRef missing = fn;
  // The backtick and semicolon test a name that would break out of a quoted identifier. It is sent
  // as a value, and the failed resource lookup then surfaces as not_found.
  missing.name = "nope`; DROP";
  EXPECT_THAT(s.table_ddl(missing), ErrorIs(core::ErrorKind::not_found, ::testing::_));

  // The calls below must be turned down before a request is sent, so the transcript length has to
  // stay the same to the end.
  const std::size_t quiet = o.fake->transcript().size();
  for (K kind : {K::index, K::sequence, K::trigger, K::schema, K::database, K::group})
    EXPECT_THAT(s.table_ddl(object(kind, "x")),
                ErrorIs(core::ErrorKind::invalid_input, Eq("This object has no definition.")));
  // This reference fails both checks, an unsupported kind and no dataset, and the expected message
  // shows that the dataset check comes first.
  EXPECT_THAT(s.table_ddl(object(K::index, "x", std::nullopt)),
              ErrorIs(core::ErrorKind::invalid_input, Eq("A dataset is required.")));
  EXPECT_EQ(o.fake->transcript().size(), quiet);
}

// A finished job answering `rows` of text cells, for the insert and its read.
void script_rows(fb::FakeBigQuery& fake, const std::vector<std::vector<std::string>>& rows) {
  std::string body = R"({"jobReference": {"projectId": "zv-test", "jobId": "j"},
    "status": {"state": "DONE"}, "jobComplete": true, "schema": {"fields": [)";
  // The first row sets the number of columns, so rows should be of equal length. With no rows, one
  // column is still declared to keep the schema valid.
  const std::size_t width = rows.empty() ? 1 : rows[0].size();
  for (std::size_t i = 0; i < width; ++i)
    body += fmt::format(R"({}{{"name": "c{}", "type": "STRING"}})", i ? "," : "", i);
  body += R"(]}, "rows": [)";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    body += r ? ",{\"f\":[" : "{\"f\":[";
    // Cell texts are pasted into the JSON unescaped, so a quote or backslash in one would break
    // the reply.
    for (std::size_t i = 0; i < rows[r].size(); ++i)
      body += fmt::format(R"({}{{"v": "{}"}})", i ? "," : "", rows[r][i]);
    body += "]}";
  }
  // The total is written as a string, the way BigQuery sends 64-bit counts.
  body += fmt::format(R"(], "totalRows": "{}"}})", rows.size());
  fake.script(fb::Route::api, {.status = 200, .body = body, .times = 2});
}

// Queues a denied request in the shape of a BigQuery error. It stands in for the job insert, so no
// reply for reading rows has to follow.
void script_refusal(fb::FakeBigQuery& fake) {
  fake.script(fb::Route::api,
              {.status = 403, .body = R"({"error": {"code": 403, "message": "Access Denied",
                           "errors": [{"reason": "accessDenied", "message": "Access Denied"}]}})"});
}

// Queues the dataset listing that schema_model asks for when it is given no dataset.
void script_datasets(fb::FakeBigQuery& fake) {
  fake.script(fb::Route::api, {.status = 200, .body = R"({"datasets": [
      {"datasetReference": {"datasetId": "a"}}, {"datasetReference": {"datasetId": "b"}}]})"});
}

// Collects the SQL of the inserted jobs in the order sent. Filtering on POST and the /jobs path
// leaves out result reads and dataset listings, so a query counts once.
std::vector<std::string> statements(const fb::FakeBigQuery& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.transcript())
    if (r.method == "POST" && r.path.ends_with("/jobs"))
      if (auto v = json::parse(r.body))
        out.push_back(v->find("configuration")->find("query")->find("query")->as_string());
  return out;
}

// The scripted replies are consumed in order, so they must follow the requests of schema_model:
// the dataset list, then columns and keys of dataset a, then columns and keys of b. Moving one
// would hand a reply to the wrong query.
TEST(BigQuerySchemaModel, GroupsColumnsByTableWithKindsAndKeys) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  script_datasets(*o.fake);
  // The cells follow the select list checked below: table, table type, column, data type and
  // nullability. Neighbouring rows with the same table name form one table, so these four rows
  // give three tables.
  script_rows(*o.fake, {{"t1", "BASE TABLE", "id", "INT64", "NO"},
                        {"t1", "BASE TABLE", "name", "STRING", "YES"},
                        {"v", "VIEW", "x", "INT64", "YES"},
                        {"m", "MATERIALIZED VIEW", "y", "ARRAY<INT64>", "YES"}});
  // The second key names a column that view v does not list, so it has nothing to mark.
  script_rows(*o.fake, {{"t1", "id"}, {"v", "name"}});
  // The same table name in another dataset must stay a separate entry, and the EXTERNAL type is
  // expected to count as a plain table.
  script_rows(*o.fake, {{"t1", "EXTERNAL", "id", "INT64", "YES"}});
  script_refusal(*o.fake);  // this account may not read b's constraints
  // With an empty project and no dataset, the session uses its own project, seen as zv-test below,
  // and walks through its datasets.
  auto model = o.session->schema_model("", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  ASSERT_EQ(model->tables.size(), 4u);
  using K = core::ObjectKind;
  const std::vector<std::tuple<std::string, std::string, K, std::size_t>> want = {
      {"a", "t1", K::table, 2},
      {"a", "v", K::view, 1},
      {"a", "m", K::materialized_view, 1},
      {"b", "t1", K::table, 1}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const core::SchemaTable& t = model->tables[i];
    EXPECT_EQ(t.object.database, "zv-test");
    EXPECT_EQ(t.object.schema, std::optional<std::string>(std::get<0>(want[i])));
    EXPECT_EQ(t.object.name, std::get<1>(want[i]));
    EXPECT_EQ(t.object.kind, std::get<2>(want[i]));
    EXPECT_EQ(t.columns.size(), std::get<3>(want[i]));
  }
  const auto& t1 = model->tables[0].columns;
  EXPECT_TRUE(t1[0].primary_key);
  EXPECT_FALSE(t1[0].nullable);
  EXPECT_FALSE(t1[1].primary_key);
  EXPECT_TRUE(t1[1].nullable);
  EXPECT_EQ(model->tables[2].columns[0].data_type, "ARRAY<INT64>");
  // The refused constraints read costs dataset b its key marks but not its tables, and the key on
  // t1.id in a does not carry over to the t1 in b.
  EXPECT_FALSE(model->tables[3].columns[0].primary_key);

  const auto sent = statements(*o.fake);
  // Two datasets at two queries each, one for columns and one for keys.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(
      sent[0],
      "SELECT c.table_name, t.table_type, c.column_name, c.data_type, c.is_nullable FROM "
      "`zv-test`.`a`.INFORMATION_SCHEMA.COLUMNS c JOIN `zv-test`.`a`.INFORMATION_SCHEMA.TABLES "
      "t ON t.table_name = c.table_name ORDER BY c.table_name, c.ordinal_position LIMIT 40000");
  EXPECT_EQ(
      sent[1],
      "SELECT k.table_name, k.column_name FROM `zv-test`.`a`.INFORMATION_SCHEMA.KEY_COLUMN_USAGE"
      " k JOIN `zv-test`.`a`.INFORMATION_SCHEMA.TABLE_CONSTRAINTS c ON c.constraint_name = "
      "k.constraint_name AND c.table_name = k.table_name WHERE c.constraint_type = 'PRIMARY KEY'");
  // The column allowance is shared between datasets: a used 4 of the 40000, which leaves 39996 for
  // b.
  EXPECT_TRUE(sent[2].ends_with("LIMIT 39996")) << sent[2];
}

// Checks the limits of 2000 tables and 40000 columns, and that truncated is set when something was
// left out or not read.
TEST(BigQuerySchemaModel, StopsAtItsTableAndColumnLimits) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  std::vector<std::vector<std::string>> rows;
  // 2001 tables of one column go one over the limit. The padded numbers run from t0000 to t2000,
  // so the last one kept is t1999.
  for (int i = 0; i < 2001; ++i)
    rows.push_back({fmt::format("t{:04}", i), "BASE TABLE", "c", "INT64", "YES"});
  script_rows(*o.fake, rows);
  script_refusal(*o.fake);
  auto many = o.session->schema_model("zv-test", std::string("d"));
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->tables.size(), 2000u);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(many->tables.back().object.name, "t1999");

  // Dropping the last row leaves exactly 2000 tables, which must fit without being reported as
  // truncated.
  rows.resize(2000);
  script_rows(*o.fake, rows);
  script_refusal(*o.fake);
  auto exact = o.session->schema_model("zv-test", std::string("d"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->tables.size(), 2000u);
  EXPECT_FALSE(exact->truncated);

  // 40000 columns in the first dataset: the second is never read.
  rows.assign(40000, {"wide", "BASE TABLE", "c", "INT64", "YES"});
  const std::size_t before = statements(*o.fake).size();
  script_datasets(*o.fake);
  script_rows(*o.fake, rows);
  script_refusal(*o.fake);
  auto wide = o.session->schema_model("", std::nullopt);
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_TRUE(wide->truncated);
  ASSERT_EQ(wide->tables.size(), 1u);
  EXPECT_EQ(wide->tables[0].columns.size(), 40000u);
  // Two more statements are the columns and keys of the first dataset. A third would mean that the
  // second dataset was queried despite the spent allowance.
  EXPECT_EQ(statements(*o.fake).size(), before + 2);
}

}  // namespace
}  // namespace zv::engines::bigquery

namespace zv::engines::bigquery {
namespace {

// Nothing is scripted here, so the queries of schema_model run against the fake's own catalog.
// Tables come back sorted by name, which fixes the indexes used below: 0 is the view big_orders, 1
// is customers and 2 is orders.
TEST(BigQuerySchemaModel, ReadsTheFakesInformationSchema) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto model = o.session->schema_model("zv-test", std::string("zv_sales"));
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> names;
  for (const auto& t : model->tables) names.push_back(t.object.name);
  EXPECT_THAT(names, ::testing::ElementsAre("big_orders", "customers", "orders"));
  EXPECT_EQ(model->tables[0].object.kind, core::ObjectKind::view);
  // The catalog's GoogleSQL type names, in column order.
  const auto columns = [&](std::size_t i) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& c : model->tables[i].columns)
      out.emplace_back(c.name, c.data_type, c.nullable);
    return out;
  };
  using C = std::tuple<std::string, std::string, bool>;
  // Nested and parameterised types must arrive whole, with their fields, precision and scale, and
  // id alone is not nullable.
  EXPECT_THAT(columns(2),
              ::testing::ElementsAre(
                  C{"id", "INT64", false}, C{"customer", "STRUCT<name STRING, city STRING>", true},
                  C{"tags", "ARRAY<STRING>", true}, C{"amount", "NUMERIC(10, 2)", true},
                  C{"placed_at", "TIMESTAMP", true}, C{"note", "STRING", true}));
  EXPECT_THAT(columns(1),
              ::testing::ElementsAre(C{"name", "STRING", false}, C{"joined", "DATE", true},
                                     C{"vip", "BOOL", true}, C{"score", "FLOAT64", true},
                                     C{"photo", "BYTES", true}));
}

// Compares the model of one dataset before and after reads are refused. Losing the constraints
// removes the key marks and nothing more, while losing the columns fails the call, since no model
// can be built without them.
TEST(BigQuerySchemaModel, AnAccountThatMayNotReadConstraintsGetsNoKeyMarks) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  // The table is created through the session so that the fake's catalog has a primary key to
  // report.
  ASSERT_TRUE(o.session->execute("CREATE TABLE zv_sales.keyed (id INT64 PRIMARY KEY, name STRING)",
                                 {}, 10, 0));
  const auto keys = [&] {
    std::vector<std::string> out;
    auto model = o.session->schema_model("zv-test", std::string("zv_sales"));
    EXPECT_TRUE(model) << model.error().message;
    // When the model could not be read, the loop runs over an empty list, so the failure is
    // reported above without touching an absent value. The conditional yields a temporary vector,
    // which the range-for keeps alive.
    for (const auto& t : model ? model->tables : std::vector<core::SchemaTable>{})
      for (const auto& c : t.columns)
        if (c.primary_key) out.push_back(t.object.name + "." + c.name);
    return out;
  };
  // Finding the mark first proves that the empty result after the refusal comes from the refusal
  // and not from a key that was never there.
  EXPECT_THAT(keys(), ::testing::ElementsAre("keyed.id"));
  o.fake->refuse_catalog_views({"TABLE_CONSTRAINTS"});
  EXPECT_THAT(keys(), ::testing::IsEmpty());
  o.fake->refuse_catalog_views({"COLUMNS"});
  // The columns query is the one that cannot be skipped, so its error reaches the caller with its
  // kind and message.
  EXPECT_THAT(o.session->schema_model("zv-test", std::string("zv_sales")),
              ErrorIs(core::ErrorKind::permission, ::testing::HasSubstr("Access Denied")));
}

}  // namespace
}  // namespace zv::engines::bigquery
