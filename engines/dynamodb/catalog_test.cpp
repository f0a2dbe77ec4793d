// The catalog, structure, definition and document store against the
// in-process fake: listings, descriptions, item pages, guarded writes and
// batched imports.

#include "engines/dynamodb/catalog.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/page_tokens.h"
#include "engines/dynamodb/documents.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/structure.h"
#include "engines/dynamodb/test_support.h"

namespace zv::engines::dynamodb {
namespace {

namespace fd = testing::fake_dynamodb;
namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reply = ::zv::testing::fake_http::Reply;

// A 200 answer whose header list is replaced outright, so it carries only the content type of
// DynamoDB's JSON 1.0 protocol. Faults use it to script a success body the fake would not produce
// itself.
Reply ok_json(std::string body) {
  Reply r = Reply::json(200, std::move(body));
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
  return r;
}

// `database` holds the region name, the same value the root entry of the tree reports, so a
// reference built here equals the position a user would reach by expanding the tree.
core::ObjectRef table_ref(std::string name) {
  core::ObjectRef o;
  o.kind = core::ObjectKind::table;
  o.database = "us-east-1";
  o.name = std::move(name);
  return o;
}

// The root entry of the tree: for a region, `database` and `name` are the same string.
core::ObjectRef region_ref() {
  core::ObjectRef o;
  o.kind = core::ObjectKind::database;
  o.database = o.name = "us-east-1";
  return o;
}

// SetUp starts only the fake; each test calls open() itself, so tables and faults can be put in
// place before the session sends anything. Opening sends one ListTables request as a probe, so a
// scripted ListTables answer has to be queued after open() or the probe would use it up. Tests
// that count ListTables requests include that probe.
class DynamoCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd::Config config;
    config.secret_access_key = "fake-secret-for-tests";
    fake_ = fd::FakeDynamo::start(config);
    ASSERT_TRUE(fake_);
  }

  // Opens the session against the fake with a sleep that records the requested pause and returns
  // at once. Retry tests therefore run without waiting and can check how often and how long the
  // code wanted to pause. A failed ASSERT here leaves only this helper, not the calling test.
  void open(bool read_only = false) {
    CallSeam seam;
    seam.sleep = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d);
      return true;
    };
    auto s = DynamoSession::open(test::fake_request(*fake_, read_only), nullptr, seam);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    session_ = *s;
  }

  // Dereferences the session without a check, so open() must have succeeded first.
  core::DocumentStore& docs() { return *session_->documents(); }

  // Queues a scripted answer for the next `times` matching requests of one operation. With
  // `contains` set, only requests holding that text match, which is how a single table is picked
  // out. Tests queue several faults for one operation and rely on their being used in the order
  // added.
  void fault(std::string operation, Reply reply, std::string contains = "", std::size_t times = 1,
             std::chrono::milliseconds delay = {}) {
    fd::Fault f;
    f.operation = std::move(operation);
    f.statement_contains = std::move(contains);
    f.times = times;
    f.reply = std::move(reply);
    f.delay = delay;
    fake_->add_fault(std::move(f));
  }

  // Sends a raw API request through the session's own client, for table state that the session has
  // no method to create, such as indexes or time to live. It needs open() first, and an unparsable
  // body fails the test before anything is sent.
  void call(std::string_view op, std::string_view body) {
    auto v = json::parse(body);
    ASSERT_TRUE(v);
    auto r = call_api(session_->client(), op, *v);
    ASSERT_TRUE(r.has_value()) << op << ": " << r.error().message;
  }

  // The orders table: pk (S) and sk (N), two items.
  void orders() {
    fake_->create_table("orders", "pk", "S", "sk", "N");
    // The totals 5 and 9 lie on either side of the filter `total > 6`, so a filtered find has to
    // return item "b" alone.
    ASSERT_TRUE(fake_->put_item("orders", R"({"pk":{"S":"a"},"sk":{"N":"1"},"total":{"N":"5"}})"));
    ASSERT_TRUE(fake_->put_item("orders", R"({"pk":{"S":"b"},"sk":{"N":"2"},"total":{"N":"9"}})"));
  }

  // Counts requests since the fake started, those from open() and earlier steps included. Tests
  // either add up the earlier ones or take a snapshot and compare against it.
  std::size_t requests(std::string_view op) const { return fake_->bodies(op).size(); }

  // Declared before the session, so it is destroyed after the fixture lets go of the session that
  // talks to it.
  std::unique_ptr<fd::FakeDynamo> fake_;
  std::shared_ptr<DynamoSession> session_;
  // Pauses asked for through the sleep seam, in order. The list is not cleared within a test, so
  // later checks add to the earlier count.
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DynamoCatalogTest, TheTreeIsTheRegionThenItsTablesWithCounts) {
  orders();
  fake_->create_table("users", "id", "N");
  open();
  auto root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].object.kind, core::ObjectKind::database);
  EXPECT_EQ((*root)[0].object.name, "us-east-1");
  EXPECT_TRUE((*root)[0].expandable);
  EXPECT_FALSE((*root)[0].row_estimate);

  auto tables = session_->list_children((*root)[0].object);
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].object.name, "orders");
  EXPECT_EQ((*tables)[0].row_estimate, 2);
  EXPECT_EQ((*tables)[1].object.database, "us-east-1");
  // A table is a leaf of the tree: asking for its children succeeds with an empty list rather than
  // an error.
  EXPECT_TRUE(session_->list_children((*tables)[0].object)->empty());

  EXPECT_EQ(*session_->row_count(region_ref()), core::RowCount::none());
  EXPECT_EQ(*session_->row_count(table_ref("orders")), (core::RowCount{2, false, true}));
  // DynamoDB reports 0 for hours after a table fills: the count of an empty-looking table is unknown.
  EXPECT_FALSE((*tables)[1].row_estimate);
  EXPECT_EQ(*session_->row_count(table_ref("users")), core::RowCount::none());
}

TEST_F(DynamoCatalogTest, TwoThousandTablesAreListedAndOneMoreMarksTheModelCut) {
  // Names run from t0000 to t2000, one more than kMaxListedTables. The zero padding makes name
  // order equal number order, so the last table kept is t1999.
  for (int i = 0; i < 2001; ++i) fake_->create_table(fmt::format("t{:04}", i), "pk");
  open();
  auto tree = session_->list_children(region_ref());
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(tree->size(), 2000u);
  EXPECT_EQ(tree->back().object.name, "t1999");
  auto cut = session_->schema_model("", std::nullopt);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->tables.size(), 2000u);
  EXPECT_TRUE(cut->truncated);
  // The model has just the declared key attributes as columns, since DynamoDB declares no others.
  // Here that is the single attribute pk.
  EXPECT_THAT(cut->tables[0].columns, ::testing::SizeIs(1));
  EXPECT_EQ(cut->tables[0].columns[0].data_type, "S");
  EXPECT_TRUE(cut->tables[0].columns[0].primary_key);

  // With t2000 gone exactly 2000 tables remain. A listing that just reaches the limit is complete
  // and must not be marked as cut; this guards the boundary between "full" and "more".
  call("DeleteTable", R"({"TableName":"t2000"})");
  auto whole = session_->schema_model("reporting", std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->tables.size(), 2000u);
  EXPECT_FALSE(whole->truncated);
  // The first argument of schema_model becomes the `database` of each table reference, in place of
  // the region name.
  EXPECT_EQ(whole->tables[0].object.database, "reporting");
}

TEST_F(DynamoCatalogTest, SearchIgnoresCaseAndNeedsNoDescriptions) {
  for (const char* name : {"Customer_Orders", "ORDERLY", "orders", "users"})
    fake_->create_table(name, "pk");
  open();
  // "ORD" matches anywhere in the name and in either case, so three of the four tables qualify.
  // The limit of 2 keeps the first two in listing order, and a limit of 0 gives an empty list
  // rather than an unlimited one.
  auto hits = session_->search_objects("ORD", 2);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].object.name, "Customer_Orders");
  EXPECT_EQ((*hits)[1].object.name, "ORDERLY");
  EXPECT_EQ(session_->search_objects("ORD", 50)->size(), 3u);
  EXPECT_TRUE(session_->search_objects("ord", 0)->empty());
  EXPECT_EQ(requests("DescribeTable"), 0u);
}

TEST_F(DynamoCatalogTest, DescriptionsKeepListingOrderAndOneRefusalCostsOnlyItsEstimate) {
  // Queued before the delay for the same table, so the refusal is what answers tab3. The quotes
  // around the name make the match cover the whole name.
  fault("DescribeTable",
        Reply::json(400, R"({"__type":"com.amazon.coral.service#AccessDeniedException",)"
                         R"("message":"not allowed"})"),
        "\"tab3\"");
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("tab{}", i);
    fake_->create_table(name, "pk");
    // Each table gets an item because a count of 0 is reported as no estimate. Without it the nine
    // readable tables would look the same as the refused one.
    ASSERT_TRUE(fake_->put_item(name, R"({"pk":{"S":"x"}})"));
    // Earlier tables answer later, so answers finish in reverse order.
    fd::Fault slow;
    slow.operation = "DescribeTable";
    slow.statement_contains = "\"" + name + "\"";
    // Delays fall from 30 ms for tab0 to 3 ms for tab9. Code that stored descriptions as they
    // arrived, and not by position, would return them in the wrong order.
    slow.delay = std::chrono::milliseconds(3 * (10 - i));
    fake_->add_fault(slow);
  }
  open();
  auto tree = session_->list_children(region_ref());
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  ASSERT_EQ(tree->size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ((*tree)[i].object.name, fmt::format("tab{}", i));
    EXPECT_EQ((*tree)[i].row_estimate.has_value(), i != 3) << i;
  }
  EXPECT_LE(fake_->most_in_flight(), kMaxDescribesInFlight);
}

TEST_F(DynamoCatalogTest, EightDescriptionsAreInFlightAtOnce) {
  for (int i = 0; i < 12; ++i) fake_->create_table(fmt::format("tab{:02}", i), "pk");
  // Twelve tables against a limit of eight: while the answers are held, eight requests can be out
  // and four have to wait for a free place.
  fd::Fault held;
  held.operation = "DescribeTable";
  held.times = 12;
  held.hold = "describe";
  fake_->add_fault(held);
  open();
  // The listing blocks until the held answers are released, so it runs on its own thread while
  // this one watches the request count.
  auto tree = std::async(std::launch::async, [&] { return session_->list_children(region_ref()); });
  // Polls for at most 2000 × 5 ms, about ten seconds, so a listing that sends too few requests
  // fails the check below instead of hanging the test.
  for (int i = 0; i < 2000 && fake_->bodies("DescribeTable").size() < kMaxDescribesInFlight; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // None has been answered, so these were all sent at once.
  EXPECT_EQ(fake_->bodies("DescribeTable").size(), kMaxDescribesInFlight);
  // The checks before this point use EXPECT on purpose of flow: an early return would reach the
  // future's destructor, which waits for a listing whose answers are still held.
  fake_->release("describe");
  auto listed = tree.get();
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ((*listed)[i].object.name, fmt::format("tab{:02}", i));
  EXPECT_EQ(fake_->bodies("DescribeTable").size(), 12u);
  EXPECT_LE(fake_->most_in_flight(), kMaxDescribesInFlight);
}

TEST_F(DynamoCatalogTest, AListingThatRepeatsItsStartNameEnds) {
  open();
  // Both pages name "a" as the next start. The first is an ordinary continuation; the second shows
  // that the listing makes no progress, and the model is refused with an error.
  fault("ListTables", ok_json(R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})"), "", 2);
  auto model = session_->schema_model("", std::nullopt);
  ASSERT_FALSE(model.has_value()) << "a listing whose start name came round again passed";
  EXPECT_EQ(model.error().message, core::page_token_repeated("DynamoDB").message);
  EXPECT_EQ(requests("ListTables"), 1u + 2u);  // the probe, then two pages
  // A cycle of two names is the same fault.
  fault("ListTables", ok_json(R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})"));
  fault("ListTables", ok_json(R"({"TableNames":["b"],"LastEvaluatedTableName":"b"})"));
  // The start names run a, b, a. No two neighbours are equal, so comparing with the previous name
  // alone would miss the loop; the names already seen have to be remembered. These three requests
  // bring the ListTables total to six.
  fault("ListTables", ok_json(R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})"));
  auto cycled = list_table_names(session_->client(), kMaxListedTables);
  ASSERT_FALSE(cycled.has_value());
  EXPECT_EQ(cycled.error().message, core::page_token_repeated("DynamoDB").message);

  // New names each time, but never an end: stopped after limit/100 + 1 requests.
  for (int i = 0; i < 30; ++i)
    fault("ListTables",
          ok_json(fmt::format(R"({{"TableNames":[],"LastEvaluatedTableName":"n{}"}})", i)));
  auto names = list_table_names(session_->client(), kMaxListedTables);
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->more);
  EXPECT_EQ(requests("ListTables"), 6u + 21u);
}

TEST_F(DynamoCatalogTest, StructureReadsKeysIndexesSizesAndASample) {
  open();
  // The key schema puts RANGE before HASH, so the expected order pk, sk shows that the HASH
  // element is moved to the front. The second index has no IndexSizeBytes, to exercise an absent
  // size.
  fault("DescribeTable", ok_json(R"({"Table":{
    "TableName":"orders",
    "KeySchema":[{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}],
    "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},
                            {"AttributeName":"sk","AttributeType":"N"}],
    "ItemCount":7,"TableSizeBytes":1000,
    "GlobalSecondaryIndexes":[
      {"IndexName":"by_email","KeySchema":[{"AttributeName":"email","KeyType":"HASH"}],
       "Projection":{"ProjectionType":"ALL"},"IndexSizeBytes":200},
      {"IndexName":"by_status","KeySchema":[{"AttributeName":"status","KeyType":"HASH"}],
       "Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["email","total"]}}]}})"));
  std::string items;
  // Six sample items: `v` is a number in the first three and a string in the last three, an even
  // split that forces the tie rule for the column type.
  for (int i = 0; i < 6; ++i)
    items += fmt::format(R"({}{{"pk":{{"S":"k{}"}},"sk":{{"N":"1"}},"v":{}}})", i ? "," : "", i,
                         i < 3 ? R"({"N":"1"})" : R"({"S":"x"})");
  // The seventh item lacks `sk` and `v`. Its `once` occurs nowhere else, which makes that column
  // nullable, and `odd` holds a bare array instead of a typed attribute value, so its type reads
  // as "?".
  items += R"(,{"pk":{"S":"z"},"once":{"BOOL":true},"odd":[1]})";
  fault("ExecuteStatement", ok_json(R"({"Items":[)" + items + "]}"));
  auto s = session_->table_structure(table_ref("orders"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->columns.size(), 5u);
  EXPECT_EQ(s->columns[0].name, "pk");
  EXPECT_EQ(s->columns[1].name, "sk");
  EXPECT_TRUE(s->columns[1].numeric);
  // A key attribute stays non-nullable even though the last sample item has no `sk`: the key
  // schema decides here, not the sample.
  EXPECT_FALSE(s->columns[1].nullable);
  EXPECT_EQ(s->columns[2].name, "v");
  EXPECT_EQ(s->columns[2].data_type, "N");  // three of each: the smaller label
  EXPECT_EQ(s->columns[3].data_type, "BOOL");
  EXPECT_TRUE(s->columns[3].nullable);
  EXPECT_EQ(s->columns[4].data_type, "?");
  EXPECT_THAT(s->row_identity, ElementsAre("pk", "sk"));
  ASSERT_EQ(s->constraints.size(), 1u);
  EXPECT_EQ(s->constraints[0].definition, "pk (HASH) · sk (RANGE)");
  ASSERT_EQ(s->indexes.size(), 3u);
  EXPECT_EQ(s->indexes[0].definition, "pk (HASH) · sk (RANGE)");
  EXPECT_EQ(s->indexes[1].definition, "GSI email (HASH) · ALL");
  EXPECT_EQ(s->indexes[2].definition, "GSI status (HASH) · INCLUDE (email, total)");
  EXPECT_FALSE(s->indexes[2].size_bytes);
  // Total, table and index bytes: 1000 for the table plus 200 for by_email. The index without a
  // size adds nothing and does not make the sum unknown.
  EXPECT_EQ(s->size, (core::TableSize{1200, 1000, 200}));
  EXPECT_EQ(s->row_estimate, 7);
  EXPECT_THAT(fake_->bodies("ExecuteStatement").back(),
              HasSubstr(R"("Statement":"SELECT * FROM \"orders\"")"));
  EXPECT_THAT(fake_->bodies("ExecuteStatement").back(), HasSubstr(R"("Limit":50)"));
}

TEST_F(DynamoCatalogTest, DefinitionOfAProvisionedTableWithAnIndexAndTimeToLive) {
  open();
  call("CreateTable", R"({"TableName":"orders",
    "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],
    "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},
                            {"AttributeName":"email","AttributeType":"S"}],
    "ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":3},
    "GlobalSecondaryIndexes":[{"IndexName":"by_email",
      "KeySchema":[{"AttributeName":"email","KeyType":"HASH"}],
      "Projection":{"ProjectionType":"KEYS_ONLY"},
      "ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":1}}]})");
  call(
      "UpdateTimeToLive",
      R"({"TableName":"orders","TimeToLiveSpecification":{"AttributeName":"expires_at","Enabled":true}})");
  auto ddl = session_->table_ddl(table_ref("orders"));
  ASSERT_TRUE(ddl.has_value()) << ddl.error().message;
  // Compared as exact text, so the order of the members, the two-space indent and the blank line
  // before the time-to-live note are all part of the result.
  EXPECT_EQ(*ddl, R"({
  "TableName": "orders",
  "KeySchema": [
    {
      "AttributeName": "pk",
      "KeyType": "HASH"
    }
  ],
  "AttributeDefinitions": [
    {
      "AttributeName": "pk",
      "AttributeType": "S"
    },
    {
      "AttributeName": "email",
      "AttributeType": "S"
    }
  ],
  "BillingMode": "PROVISIONED",
  "ProvisionedThroughput": {
    "ReadCapacityUnits": 5,
    "WriteCapacityUnits": 3
  },
  "GlobalSecondaryIndexes": [
    {
      "IndexName": "by_email",
      "KeySchema": [
        {
          "AttributeName": "email",
          "KeyType": "HASH"
        }
      ],
      "Projection": {
        "ProjectionType": "KEYS_ONLY"
      },
      "ProvisionedThroughput": {
        "ReadCapacityUnits": 2,
        "WriteCapacityUnits": 1
      }
    }
  ]
}

// Time to live: UpdateTimeToLive on attribute "expires_at")");

  // Time to live is an extra: when its description is refused, the definition still succeeds and
  // is the same text up to the blank line before the note.
  fault("DescribeTimeToLive",
        Reply::json(400, R"({"__type":"x#AccessDeniedException","message":"no"})"));
  auto without = session_->table_ddl(table_ref("orders"));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, ddl->substr(0, ddl->find("\n\n//")));

  fake_->create_table("ondemand", "pk");
  auto on_demand = session_->table_ddl(table_ref("ondemand"));
  ASSERT_TRUE(on_demand.has_value());
  EXPECT_THAT(*on_demand, HasSubstr(R"("BillingMode": "PAY_PER_REQUEST")"));
  EXPECT_THAT(*on_demand, ::testing::Not(HasSubstr("ProvisionedThroughput")));
}

TEST(DynamoDefinition, TheTimeToLiveNameIsAJsonString) {
  const auto table =
      json::parse(R"({"TableName":"t","BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST"}})");
  // After parsing, the name holds a real quote and a real line break. The note has to escape them
  // again, as a raw line break would end the comment line and leave the rest of the name outside
  // it.
  const auto ttl = json::parse(R"({"TimeToLiveStatus":"ENABLED","AttributeName":"a\"b\nc"})");
  const std::string text = definition_text(*table, *ttl);
  EXPECT_TRUE(text.ends_with(R"(// Time to live: UpdateTimeToLive on attribute "a\"b\nc")"))
      << text;
  // A table still switching to time to live gets no note; the text then contains no "//" at all.
  const auto enabling = json::parse(R"({"TimeToLiveStatus":"ENABLING","AttributeName":"a"})");
  EXPECT_EQ(definition_text(*table, *enabling).find("//"), std::string::npos);
}

// --- Documents -----------------------------------------------------------------------

TEST(DynamoFindStatement, ProjectionAndFilter) {
  struct Case {
    std::string table, projection, filter, expected;
  };
  // Plain names are quoted one by one, while paths, quoted names, list elements and function calls
  // pass through as typed. The comma in `contains(a, 'x,y')` separates no columns. A blank
  // projection becomes `*`, the filter loses its outer spaces, and a quote in a table name is
  // doubled.
  const std::vector<Case> cases = {
      {"orders", "pk, email", " total > 5 ",
       R"(SELECT "pk", "email" FROM "orders" WHERE total > 5)"},
      {"orders", "  ", "", R"(SELECT * FROM "orders")"},
      {"a\"b", R"(address.city, "x", tags[0], contains(a, 'x,y'))", "",
       R"(SELECT address.city, "x", tags[0], contains(a, 'x,y') FROM "a""b")"},
  };
  for (const Case& c : cases) {
    core::FindRequest r;
    r.object = table_ref(c.table);
    r.projection = c.projection;
    r.filter = c.filter;
    auto s = find_statement(r);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(*s, c.expected);
  }
  core::FindRequest bad;
  bad.object = table_ref("orders");
  bad.projection = "a,,b";
  EXPECT_EQ(find_statement(bad).error().message,
            "The projection has an empty name. Separate names with commas.");
}

TEST_F(DynamoCatalogTest, FindPagesItemsAsDocuments) {
  orders();
  open();
  core::FindRequest r;
  r.object = table_ref("orders");
  r.filter = "total > 6";
  // Limits are clamped before sending: 0 goes out as 1, and the 5000 further down goes out as
  // 1000.
  r.limit = 0;
  auto page = docs().find(r);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->documents.size(), 1u);
  const core::DocumentEntry& d = page->documents[0];
  // The document key holds just the key attributes as compact JSON with their types. It is the
  // string that replace and remove take back to address the item. The label shows the same values
  // for reading, strings in quotes and numbers bare.
  EXPECT_EQ(d.key, R"({"pk":{"S":"b"},"sk":{"N":"2"}})");
  EXPECT_EQ(d.label, R"(pk: "b" · sk: 2)");
  EXPECT_EQ(d.text,
            "{\n  \"pk\": {\n    \"S\": \"b\"\n  },\n  \"sk\": {\n    \"N\": \"2\"\n  },\n"
            "  \"total\": {\n    \"N\": \"9\"\n  }\n}");
  ASSERT_EQ(d.fields.size(), 3u);
  EXPECT_EQ(d.fields[2].key, "total");

  r.limit = 5000;
  r.filter.clear();
  ASSERT_TRUE(docs().find(r).has_value());
  const auto bodies = fake_->bodies("ExecuteStatement");
  EXPECT_THAT(bodies[0], HasSubstr(R"("Limit":1)"));
  EXPECT_THAT(bodies[1], HasSubstr(R"("Limit":1000)"));

  // One filter carries a second statement and the other leaves a parenthesis open. Since a filter
  // is placed in the statement as text, both are refused as invalid input.
  for (std::string_view bad : {"a = 1; DELETE FROM orders", "(a = 1"}) {
    r.filter = std::string(bad);
    auto refused = docs().find(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::invalid_input);
  }
}

TEST_F(DynamoCatalogTest, AFindStopsAfterTwentyRequests) {
  fake_->create_table("big", "pk");
  open();
  // A selective filter over a large table: one item per answer, always more.
  // Each answer's token is new, as DynamoDB's are: a repeated one would end the read.
  for (int i = 1; i <= 25; ++i)
    fault("ExecuteStatement", ok_json(R"({"Items":[{"pk":{"S":"x"}}],"NextToken":"more)" +
                                      std::to_string(i) + R"("})"));
  core::FindRequest r;
  r.object = table_ref("big");
  r.limit = 1000;
  auto page = docs().find(r);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(requests("ExecuteStatement"), 20u);
  EXPECT_EQ(page->documents.size(), 20u);
  EXPECT_EQ(page->next, "more20");
}

TEST_F(DynamoCatalogTest, CountIsTheEstimateAndIndexesListTheKeyFirst) {
  open();
  call("CreateTable", R"({"TableName":"orders","BillingMode":"PAY_PER_REQUEST",
    "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],
    "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},
                            {"AttributeName":"email","AttributeType":"S"}],
    "GlobalSecondaryIndexes":[{"IndexName":"by_email",
      "KeySchema":[{"AttributeName":"email","KeyType":"HASH"}],
      "Projection":{"ProjectionType":"ALL"}}]})");
  ASSERT_TRUE(fake_->put_item("orders", R"({"pk":{"S":"a"}})"));
  // A filter of spaces counts as none, so the answer comes from the table's reported item count.
  auto n = docs().count(table_ref("orders"), "  ");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, (core::RowCount{1, false, true}));
  // The snapshot shows that a filtered count gives up at once: the reported number covers the
  // whole table and says nothing about a filter, so no description is requested.
  const std::size_t before = requests("DescribeTable");
  EXPECT_EQ(*docs().count(table_ref("orders"), "pk = 'a'"), std::nullopt);
  EXPECT_EQ(requests("DescribeTable"), before);

  auto indexes = docs().indexes(table_ref("orders"));
  ASSERT_TRUE(indexes.has_value());
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ((*indexes)[0].name, "Primary key");
  EXPECT_EQ((*indexes)[0].keys, "pk (HASH)");
  EXPECT_TRUE((*indexes)[0].unique);
  EXPECT_EQ((*indexes)[1].name, "by_email");
  EXPECT_EQ((*indexes)[1].props[0], (std::pair<std::string, std::string>{"type", "GSI"}));
  EXPECT_EQ((*indexes)[1].props[1], (std::pair<std::string, std::string>{"projection", "ALL"}));
}

TEST_F(DynamoCatalogTest, SingleItemWritesAreGuarded) {
  orders();
  open();
  const auto t = table_ref("orders");
  const std::string a = R"({"pk":{"S":"a"},"sk":{"N":"1"}})";
  auto dup = docs().insert(t, R"({"pk":{"S":"a"},"sk":{"N":"1"},"total":{"N":"0"}})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(dup.error().message, "An item with this key already exists.");
  // The refused insert must leave the stored item alone: its total is still 5, not the 0 of the
  // duplicate.
  EXPECT_THAT(fake_->items("orders")[0], HasSubstr(R"("total":{"N":"5"})"));

  auto added = docs().insert(t, R"({"pk":{"S":"c"},"sk":{"N":"3"}})");
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(*added, R"({"pk":{"S":"c"},"sk":{"N":"3"}})");
  EXPECT_EQ(docs().insert(t, R"({"pk":{"S":"d"}})").error().message,
            "The item needs its key attributes: pk, sk.");

  // The refusals that follow are a changed key, a key with an extra attribute and a key without
  // `sk`. None of them may lead to a PutItem, which the comparison after them checks.
  const std::size_t puts = requests("PutItem");
  EXPECT_EQ(docs().replace(t, a, R"({"pk":{"S":"a"},"sk":{"N":"2"}})").error().message,
            "To change the key, insert a new item and delete this one.");
  EXPECT_EQ(
      docs().replace(t, R"({"pk":{"S":"a"},"sk":{"N":"1"},"x":{"S":"y"}})", a).error().message,
      "The key does not match the table's key attributes.");
  EXPECT_EQ(docs().remove(t, R"({"pk":{"S":"a"}})").error().message,
            "The key does not match the table's key attributes.");
  EXPECT_EQ(requests("PutItem"), puts);

  // The key attributes come in the other order than in `a`, which is accepted: keys are compared
  // by attribute, not as text. The whole item is replaced, so the old `total` is gone.
  ASSERT_TRUE(docs().replace(t, a, R"({"sk":{"N":"1"},"pk":{"S":"a"},"note":{"S":"new"}})"));
  EXPECT_EQ(fake_->items("orders")[0], R"({"sk":{"N":"1"},"pk":{"S":"a"},"note":{"S":"new"}})");
  ASSERT_TRUE(docs().remove(t, a));
  auto gone = docs().remove(t, a);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "The item changed or no longer exists. Reload.");
  // Replacing a deleted item fails and does not bring it back. Two items remain: the original two,
  // plus "c", minus "a".
  EXPECT_EQ(docs().replace(t, a, a).error().message,
            "The item changed or no longer exists. Reload.");
  EXPECT_EQ(fake_->items("orders").size(), 2u);
}

TEST_F(DynamoCatalogTest, AReadOnlyConnectionRefusesEveryWriteFirst) {
  orders();
  open(true);
  const auto t = table_ref("orders");
  const std::vector<core::ColumnInfo> cols = {core::ColumnInfo::named("pk")};
  const std::vector<std::vector<std::optional<std::string>>> rows = {{"x"}};
  // The arguments are malformed as well, so a permission error shows that the read-only check runs
  // before any parsing or validation. Without that order, the first call would complain about its
  // JSON.
  const std::vector<core::Error> errors = {
      docs().insert(t, "not json").error(), docs().replace(t, "{}", "{}").error(),
      docs().remove(t, "{}").error(), docs().insert_many(t, cols, rows).error()};
  for (const core::Error& e : errors) {
    EXPECT_EQ(e.kind, core::ErrorKind::permission);
    EXPECT_EQ(e.message, "This connection is read-only.");
  }
  EXPECT_EQ(requests("DescribeTable"), 0u);
}

// Adds an "items" table keyed by `pk` and opens the session in SetUp, so import tests do not call
// open() themselves. The base SetUp has to run first because it creates the fake.
class DynamoImportTest : public DynamoCatalogTest {
 protected:
  std::vector<core::ColumnInfo> columns() const {
    core::ColumnInfo pk = core::ColumnInfo::named("pk");
    pk.data_type = "S";
    core::ColumnInfo n = core::ColumnInfo::named("n");
    n.data_type = "N";
    return {pk, n};
  }
  // Row i is the key "k" plus i in two digits and the number i as text, for example {"k07", "7"}.
  // The keys are distinct, so a test that wants a duplicate has to write one in.
  static std::vector<std::vector<std::optional<std::string>>> rows(int count) {
    std::vector<std::vector<std::optional<std::string>>> out;
    for (int i = 0; i < count; ++i) out.push_back({fmt::format("k{:02}", i), std::to_string(i)});
    return out;
  }
  // The number of items in each BatchWriteItem request, in sending order and with resends
  // included. It reads the entry for the table "items" and works for no other table.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const std::string& b : fake_->bodies("BatchWriteItem"))
      out.push_back(json::parse(b)->find("RequestItems")->find("items")->items().size());
    return out;
  }
  void SetUp() override {
    DynamoCatalogTest::SetUp();
    fake_->create_table("items", "pk");
    open();
  }
};

TEST_F(DynamoImportTest, SixtyRowsGoInBatchesOfTwentyFive) {
  auto n = docs().insert_many(table_ref("items"), columns(), rows(60));
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 60u);
  EXPECT_EQ(fake_->items("items").size(), 60u);
  // BatchWriteItem takes at most 25 items per request, so 60 rows split into 25, 25 and 10.
  EXPECT_THAT(batch_sizes(), ElementsAre(25, 25, 10));
  EXPECT_THAT(fake_->items("items")[7], HasSubstr(R"("n":{"N":"7"})"));
}

TEST_F(DynamoImportTest, BadRowsWriteNothing) {
  auto bad_number = rows(5);
  bad_number[2][1] = "abc";
  auto missing_key = rows(5);
  missing_key[3][0] = std::nullopt;
  auto repeated = rows(30);
  // Indexes 3 and 28 now share a key, reported as rows 4 and 29 because the message counts from
  // one. They would fall into different batches of 25, so the duplicate check has to span all rows
  // and not one batch.
  repeated[28][0] = "k03";
  struct Case {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{bad_number, "n: "},
                         {missing_key, "Every item needs its key attribute `pk`."},
                         {repeated, R"(Rows 4 and 29 have the same key {"pk":{"S":"k03"}})"}}) {
    auto r = docs().insert_many(table_ref("items"), columns(), c.rows);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, core::ErrorKind::invalid_input);
    EXPECT_THAT(r.error().message, HasSubstr(c.message));
  }
  // All rows are checked before the first batch goes out. Otherwise a bad row late in the input
  // would leave the earlier batches written.
  EXPECT_EQ(requests("BatchWriteItem"), 0u);
  EXPECT_TRUE(fake_->items("items").empty());
}

TEST_F(DynamoImportTest, UnprocessedItemsAreResentAloneAfterAPause) {
  // The fake hands back two items once. The second request must carry those two alone, not the ten
  // rows again, after one pause of 50 to 100 ms.
  fake_->keep_unprocessed(2, 1);
  ASSERT_TRUE(docs().insert_many(table_ref("items"), columns(), rows(10)).has_value());
  EXPECT_THAT(batch_sizes(), ElementsAre(10, 2));
  ASSERT_EQ(pauses_.size(), 1u);
  EXPECT_GE(pauses_[0].count(), 50);
  EXPECT_LE(pauses_[0].count(), 100);
  EXPECT_EQ(fake_->items("items").size(), 10u);

  // Two items now stay unprocessed every time. The import gives up after eight requests with seven
  // pauses between them, and the error names the two items left. Both counts add to those of the
  // first import.
  fake_->keep_unprocessed(2, 100);
  auto r = docs().insert_many(table_ref("items"), columns(), rows(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::server);
  EXPECT_EQ(r.error().message, "DynamoDB kept 2 items unprocessed (throughput exceeded).");
  EXPECT_EQ(batch_sizes().size(), 2u + 8u);
  EXPECT_EQ(pauses_.size(), 1u + 7u);
}

}  // namespace
}  // namespace zv::engines::dynamodb
