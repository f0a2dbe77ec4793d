// The graph document store and the catalog's parallel reads against the
// fake Neo4j in process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "core/json/json.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/store.h"
#include "engines/neo4j/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::neo4j {
namespace {

namespace json = core::json;
namespace fn = zv::testing::fake_neo4j;
using core::ErrorKind;
using testing::fake_request;
using testing::start_fake;
using zv::testing::ErrorIs;

// A table reference stands for a label and a view reference for a relationship type; the tests
// also pass index and group kinds to reach the refusals and the catalog folders.
core::ObjectRef object(core::ObjectKind kind, std::string name, std::string database = "neo4j") {
  return {kind, std::move(database), std::nullopt, std::move(name), std::nullopt};
}

// The parameters of the last statement request, compact.
json::Value last_parameters(fn::FakeNeo4j& fake) {
  // Looks only at the newest recorded request, so call it right after the call under test. The
  // transcript must not be empty, because back() has no fallback.
  const auto seen = fake.http().transcript();
  auto body = json::parse(seen.back().body);
  // A body that is not JSON or has no parameters gives an empty object, so param() then answers
  // "(absent)" and the comparison fails readably.
  if (!body || !body->find("parameters")) return json::Value::object();
  return *body->find("parameters");
}

// Returns the parameter as compact JSON with its type tag, so a comparison checks the type as well
// as the value: a limit of 2 reads {"$type":"Integer","_value":"2"}.
std::string param(const json::Value& params, std::string_view name) {
  const json::Value* p = params.find(name);
  return p ? json::to_string(*p) : std::string("(absent)");
}

// Counts requests, not occurrences: a body that holds the text twice adds one. The count covers
// the fake's whole transcript, including what SetUp sent.
std::size_t statements_sent(fn::FakeNeo4j& fake, std::string_view part) {
  std::size_t n = 0;
  for (const auto& r : fake.http().transcript())
    if (r.body.find(part) != std::string::npos) ++n;
  return n;
}

// Gives each test its own fake server and an open session on it. The same options_ start the fake
// and shape the connection request, so a test that needs other options must set them before SetUp
// runs. session_ is declared after fake_ and is therefore destroyed first, while the server still
// exists.
class Neo4jStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = start_fake(options_);
    // A fatal assertion here makes GoogleTest skip the test body, so the tests can use fake_ and
    // session_ without checking them.
    ASSERT_TRUE(fake_);
    auto session = Neo4jSession::open(fake_request(*fake_, options_));
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
  }
  core::DocumentStore& store() { return *session_->documents(); }

  fn::Options options_;
  std::unique_ptr<fn::FakeNeo4j> fake_;
  std::shared_ptr<Neo4jSession> session_;
};

TEST_F(Neo4jStoreTest, FindPagesByOffsetAndSortedPagesByTheLastDocument) {
  fake_->run("neo4j",
             "CREATE (:Person {name: 'Cy', age: 40}), (:Person {name: 'Ann', age: 30}), "
             "(:Person {name: 'Bo', age: 35}), (:Person {name: 'Dee', age: 20})");
  // One request object is reused and changed through the whole test, so each step inherits the
  // object, filter, sort and limit left by the step before it.
  core::FindRequest request;
  request.object = object(core::ObjectKind::table, "Person");

  // The page size is clamped, and one row more tells whether more follow.
  for (const auto& [limit, sent] : {std::pair{0u, "2"}, std::pair{5000u, "1001"}}) {
    // A limit of 0 is raised to 1 and sent as 2; 5000 is cut to 1000 and sent as 1001. The extra
    // row only answers whether another page exists and is not handed out.
    request.limit = limit;
    ASSERT_TRUE(store().find(request));
    EXPECT_EQ(param(last_parameters(*fake_), "limit"),
              fmt::format(R"({{"$type":"Integer","_value":"{}"}})", sent));
  }

  // Unsorted pages go by offset.
  request.limit = 3;
  // Four nodes exist and the page asks for 3 + 1 rows, so the fourth row proves there is more and
  // the cursor becomes the offset 3.
  auto first = store().find(request);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->documents.size(), 3u);
  EXPECT_EQ(first->next, "3");
  EXPECT_TRUE(first->documents[0].label.starts_with("(:Person) "));
  request.cursor = first->next;
  auto rest = store().find(request);
  // Skipping 3 of 4 leaves one row, fewer than the page size, so no cursor follows. A missing
  // cursor is the end signal.
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->documents.size(), 1u);
  EXPECT_EQ(rest->next, std::nullopt);

  // A filtered, sorted first page of 3 at size 2 hands out a keyset cursor;
  // the next page starts after its last document with a skip of 0.
  request.filter = "n.age > 25";
  request.sort = "n.name DESC";
  request.limit = 2;
  request.cursor.reset();
  // The filter drops Dee, who is 20. The other three sort by descending name as Cy, Bo, Ann, so a
  // page of two ends at Bo and Ann is the extra row.
  auto sorted = store().find(request);
  ASSERT_TRUE(sorted) << sorted.error().message;
  ASSERT_EQ(sorted->documents.size(), 2u);
  EXPECT_NE(sorted->documents[0].text.find("\"Cy\""), std::string::npos);
  EXPECT_NE(sorted->documents[1].text.find("\"Bo\""), std::string::npos);
  ASSERT_TRUE(sorted->next && sorted->next->starts_with("k"));
  auto cursor = parse_page_cursor(sorted->next);
  ASSERT_TRUE(cursor);
  // The keyset cursor still carries the offset, because paging falls back to it when a key value
  // has a type the seek condition cannot compare.
  EXPECT_EQ(cursor->offset, 2u);
  ASSERT_TRUE(cursor->seek);
  EXPECT_EQ(cursor->seek->id, sorted->documents[1].key);
  ASSERT_EQ(cursor->seek->keys.size(), 1u);
  // The sort key travels with its type tag, so the next request can send it back as a typed
  // parameter.
  EXPECT_EQ(json::to_string(cursor->seek->keys[0]), R"({"$type":"String","_value":"Bo"})");

  // A document written before the cursor's place does not shift the next page.
  fake_->run("neo4j", "CREATE (:Person {name: 'Eve', age: 50})");
  // Eve passes the filter and sorts before Cy, giving Eve, Cy, Bo, Ann. An offset of 2 would now
  // show Bo a second time; seeking past Bo goes straight to Ann.
  request.cursor = sorted->next;
  auto third = store().find(request);
  ASSERT_TRUE(third) << third.error().message;
  const json::Value params = last_parameters(*fake_);
  // The seek condition already leaves out everything up to Bo. Skipping 2 more rows on top of it
  // would lose Ann.
  EXPECT_EQ(param(params, "skip"), R"({"$type":"Integer","_value":"0"})");
  EXPECT_EQ(param(params, "seek_0"), R"({"$type":"String","_value":"Bo"})");
  EXPECT_EQ(param(params, "seek_id"),
            fmt::format(R"({{"$type":"String","_value":"{}"}})", cursor->seek->id));
  const std::string sent = fake_->http().transcript().back().body;
  // The parentheses keep the filter whole: without them an OR inside it would bind more loosely
  // than the AND and let rows from before the cursor through.
  EXPECT_NE(sent.find("WHERE (n.age > 25) AND ("), std::string::npos) << sent;
  ASSERT_EQ(third->documents.size(), 1u);
  EXPECT_NE(third->documents[0].text.find("\"Ann\""), std::string::npos);
  EXPECT_EQ(third->next, std::nullopt);

  // A projection shapes the document; the console text carries no parameters.
  request.projection = "n.name, n.age";
  request.cursor = "40";
  request.limit = 20;
  // A plain offset is accepted with a sort too. The console text writes the values in place and
  // shows the limit as given, 20 and not the 21 that find would send.
  EXPECT_EQ(store().statement(request).value(),
            "MATCH (n:Person) WHERE n.age > 25 RETURN elementId(n) AS id, {name: n.name, age: "
            "n.age} AS doc ORDER BY n.name DESC, elementId(n) SKIP 40 LIMIT 20;");
  // No limit is the whole label from the cursor on, not a page of one.
  request.limit = 0;
  // Here statement and find differ on purpose of the limit: 0 leaves out LIMIT in the text, while
  // find raises it to 1.
  EXPECT_EQ(store().statement(request).value(),
            "MATCH (n:Person) WHERE n.age > 25 RETURN elementId(n) AS id, {name: n.name, age: "
            "n.age} AS doc ORDER BY n.name DESC, elementId(n) SKIP 40;");
  request.cursor.reset();
  // Without a cursor the offset is 0 and the SKIP clause disappears as well.
  EXPECT_EQ(store().statement(request).value(),
            "MATCH (n:Person) WHERE n.age > 25 RETURN elementId(n) AS id, {name: n.name, age: "
            "n.age} AS doc ORDER BY n.name DESC, elementId(n);");
  request.limit = 20;
  auto projected = store().find(request);
  ASSERT_TRUE(projected) << projected.error().message;
  ASSERT_FALSE(projected->documents.empty());
  // The fields are those of the projection in its written order, not the properties of the node.
  ASSERT_EQ(projected->documents[0].fields.size(), 2u);
  EXPECT_EQ(projected->documents[0].fields[0].key, "name");
  EXPECT_EQ(projected->documents[0].fields[1].key, "age");
}

// Cypher writes a backquote inside a quoted name twice, so the setup's `Odd``Label` creates the
// label Odd`Label. The table below holds the raw names, and quoting them is left to the store.
TEST_F(Neo4jStoreTest, LabelsWithBackquotesAndSpacesAreQuotedForTheServer) {
  fake_->run("neo4j",
             "CREATE (:`Odd``Label` {name: 'a'}), (:`Odd``Label` {name: 'b'}), "
             "(:`Odd Label` {name: 'c'}), (:`Odd` {name: 'd'})");
  // Each name reaches its own nodes only: a quoting fault would either fail to
  // parse or land on one of the neighbouring labels.
  const struct {
    const char* label;
    std::size_t count;
  } cases[] = {{"Odd`Label", 2}, {"Odd Label", 1}, {"Odd", 1}, {"``", 0}};
  // The last name consists of two backquotes and belongs to no node. It must still give a valid
  // query with zero matches, not an error.
  for (const auto& c : cases) {
    core::FindRequest request;
    request.object = object(core::ObjectKind::table, c.label);
    request.limit = 10;
    auto found = store().find(request);
    ASSERT_TRUE(found) << c.label << ": " << found.error().message;
    EXPECT_EQ(found->documents.size(), c.count) << c.label;
    auto counted = store().count(request.object, "");
    // Two checks are needed: the outer one for a failed request, the inner one for an object that
    // has no count.
    ASSERT_TRUE(counted && *counted) << c.label;
    EXPECT_EQ((*counted)->count, c.count) << c.label;
  }
}

TEST_F(Neo4jStoreTest, RefusalsSendNothing) {
  core::FindRequest request;
  request.object = object(core::ObjectKind::table, "Person");
  request.limit = 10;
  // Taken once before the first refusal and compared at the very end, so a request sent by any
  // step in between fails the test.
  const std::size_t before = fake_->http().transcript().size();
  // An empty cursor is refused, unlike an absent one, which means the first page. The long number
  // is 2^64, one more than the offset type holds, and the last entry carries Base64 padding.
  for (const char* bad : {"", "-1", "18446744073709551616", "kAA=="}) {
    request.cursor = bad;
    EXPECT_THAT(store().find(request), ErrorIs(ErrorKind::invalid_input, "Invalid cursor.")) << bad;
  }
  request.cursor.reset();
  // This starts as a valid condition and then runs on into a RETURN clause; the count below tries
  // a second statement after a semicolon. Both must be stopped before they become part of a query.
  request.filter = "n.a = 1 RETURN n";
  EXPECT_THAT(store().find(request),
              ErrorIs(ErrorKind::invalid_input, ::testing::HasSubstr("The filter must be")));
  EXPECT_THAT(store().count(request.object, "n.a = 1; MATCH (m) DETACH DELETE m"),
              ErrorIs(ErrorKind::invalid_input, ::testing::HasSubstr("The filter must be")));
  // With the filter cleared, only the object's kind is left as a reason to refuse.
  request.filter.clear();
  request.object = object(core::ObjectKind::index, "person_name");
  EXPECT_THAT(store().find(request),
              ErrorIs(ErrorKind::invalid_input, "Choose a label or relationship type."));
  const auto person = object(core::ObjectKind::table, "Person");
  // Inserting, replacing and removing single documents are refused whatever the arguments.
  // Importing rows with insert_many is the store's write path in these tests.
  for (auto status :
       {store().insert(person, "{}").error(), store().replace(person, "1", "{}").error(),
        store().remove(person, "1").error()})
    EXPECT_THAT(status,
                ErrorIs(ErrorKind::unsupported, "Change the graph with Cypher in the editor."));
  EXPECT_EQ(fake_->http().transcript().size(), before);
}

TEST_F(Neo4jStoreTest, CountsWithAndWithoutAFilter) {
  fake_->run("neo4j",
             "CREATE (:P)-[:KNOWS {since: 1999}]->(:P), (:P)-[:KNOWS {since: 2010}]->(:P), "
             "(:P)-[:KNOWS {since: 2020}]->(:P)");
  // Three patterns with two nodes each make 6. The filter of blanks counts as no filter instead of
  // reaching the query as an empty WHERE.
  auto all = store().count(object(core::ObjectKind::table, "P"), "  ");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_TRUE(*all);
  EXPECT_EQ((*all)->count, 6u);
  EXPECT_TRUE((*all)->exact);
  // Of 1999, 2010 and 2020, two are above 2000. The relationship is bound to n just as a node is,
  // so filters use the same variable for both kinds.
  auto since = store().count(object(core::ObjectKind::view, "KNOWS"), "n.since > 2000");
  ASSERT_TRUE(since) << since.error().message;
  ASSERT_TRUE(*since);
  EXPECT_EQ((*since)->count, 2u);
  EXPECT_NE(fake_->http().transcript().back().body.find(
                "MATCH (a)-[n:KNOWS]->(b) WHERE n.since > 2000 RETURN count(n)"),
            std::string::npos);
  // An index has no count, and that is no error.
  auto none = store().count(object(core::ObjectKind::index, "i"), "");
  // The call succeeds and holds an empty optional, which callers must tell apart from a count of
  // 0.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Neo4jStoreTest, ImportsConvertEveryRowBeforeSendingBatches) {
  std::vector<core::ColumnInfo> columns(3);
  columns[0].name = "name";
  columns[0].data_type = "String";
  columns[1].name = "age";
  columns[1].data_type = "Integer";
  columns[2].name = "ok";
  columns[2].data_type = "Boolean";
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Ages run from 0 to 1200 with blanks around them, which the Integer conversion has to trim; odd
  // rows say "yes" and even rows "F".
  for (int i = 0; i < 1201; ++i)
    rows.push_back({fmt::format("n{}", i), fmt::format(" {} ", i), i % 2 ? "yes" : "F"});
  const auto label = object(core::ObjectKind::table, "Imported");

  // A bad cell in the last batch sends nothing at all.
  rows.back()[2] = "maybe";
  const std::size_t before = fake_->http().transcript().size();
  // The bad cell sits in row 1200, in the third batch. Converting batch by batch would already
  // have created 1000 nodes before the error showed up. The message starts with the column's name.
  EXPECT_THAT(store().insert_many(label, columns, rows),
              ErrorIs(ErrorKind::invalid_input, "ok `maybe` is not a boolean"));
  EXPECT_EQ(fake_->http().transcript().size(), before);
  // The rows still hold the bad cell, yet the refusal concerns the object, so the kind is checked
  // before the cells are converted.
  EXPECT_THAT(store().insert_many(object(core::ObjectKind::view, "KNOWS"), columns, rows),
              ErrorIs(ErrorKind::unsupported, "Rows can be imported as nodes of a label only."));
  // No rows is a success with a count of 0 and sends nothing.
  EXPECT_EQ(store().insert_many(label, columns, {}).value(), 0u);
  EXPECT_EQ(fake_->http().transcript().size(), before);

  rows.back()[2] = "F";
  rows[0].resize(2);             // a short row sets only its cells
  rows[1].push_back("ignored");  // a long one drops the extra cells
  auto made = store().insert_many(label, columns, rows);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, 1201u);
  std::vector<std::size_t> batches;
  for (const auto& r : fake_->http().transcript()) {
    if (r.body.find("UNWIND $rows AS row CREATE (n:Imported) SET n = row") == std::string::npos)
      continue;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body);
    // The rows travel as one typed list parameter, so the length of its _value is the batch size.
    // 1201 rows at 500 each give 500, 500 and 201.
    batches.push_back(body->find("parameters")->find("rows")->find("_value")->items().size());
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 201}));
  // Only ages 1199 and 1200 pass the comparison, which works on numbers, and n.ok must be a real
  // boolean to stand as a condition. This shows the cells were stored typed, not as text.
  auto counted = store().count(label, "n.ok AND n.age >= 1199");
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->count, 1u);  // 1199 is odd, 1200 is not
  // Row 0 lost its third cell, so its node has no ok property, and a missing property reads as
  // null in Cypher.
  EXPECT_EQ(store().count(label, "n.ok IS NULL").value()->count, 1u);
  EXPECT_EQ(store().count(label, "").value()->count, 1201u);

  // A second session on the same fake differs only in the profile's read_only flag; the label and
  // rows are the ones that were just imported successfully.
  auto read_only = Neo4jSession::open(
      testing::with_profile(fake_request(*fake_, options_), [](auto& c) { c.read_only = true; }));
  ASSERT_TRUE(read_only);
  EXPECT_THAT((*read_only)->documents()->insert_many(label, columns, rows),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

// Counts of the first 200 labels go out together, at most 8 at once, and a
// failing count costs only its own figure.
class Neo4jParallelTest : public Neo4jStoreTest {
 protected:
  // The options must be set before the base SetUp, which starts the fake with them. Counts are
  // then held back until kReaders of them wait at once, and the count of L0005 fails.
  void SetUp() override {
    options_.hold_counts_until = kReaders;
    options_.failing_label = "L0005";
    Neo4jStoreTest::SetUp();
  }
  // Runs `call` and lets the held counts go if they never all arrive, so a
  // sequential reader fails the test instead of hanging it.
  template <class F>
  auto unheld(F&& call) {
    // The async policy forces a separate thread. A deferred call would not start until get(), and
    // the wait below could not notice that it is stuck.
    auto running = std::async(std::launch::async, std::forward<F>(call));
    // After a minute the held counts are let go so that get() can return. The checks on
    // counts_released_at then report that too few requests arrived together.
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      fake_->release_counts();
    return running.get();
  }
};

TEST_F(Neo4jParallelTest, CatalogCountsGoOutTogether) {
  // Four-digit names make the name order equal the number order, so entry i of the listing is
  // label i.
  std::string many = "CREATE (:L0000)";
  for (int i = 1; i < 250; ++i) many += fmt::format(", (:L{:04})", i);
  fake_->run("neo4j", many);
  auto labels =
      unheld([&] { return session_->list_children(object(core::ObjectKind::group, "labels")); });
  ASSERT_TRUE(labels) << labels.error().message;
  // The hold opened with exactly kReaders requests waiting, which proves they overlapped; the next
  // check sets the same number as the upper bound.
  EXPECT_EQ(fake_->counts_released_at(), kReaders);
  EXPECT_LE(fake_->most_in_flight(), kReaders);
  ASSERT_EQ(labels->size(), 250u);
  EXPECT_EQ((*labels)[4].row_estimate, 1);
  // The failed count leaves L0005 listed without an estimate, and its neighbours keep theirs.
  // Entries 199 and 200 below sit on either side of the 200-label limit.
  EXPECT_EQ((*labels)[5].row_estimate, std::nullopt);
  EXPECT_EQ((*labels)[199].row_estimate, 1);
  EXPECT_EQ((*labels)[200].row_estimate, std::nullopt);
  // The failing count is one of the 200, so it is neither retried nor replaced by a count of the
  // next label.
  EXPECT_EQ(statements_sent(*fake_, "RETURN count("), 200u);
}

TEST_F(Neo4jParallelTest, TheLargestLabelsAreRankedFromTheFirst200) {
  std::string many = "CREATE (:L0000)";
  for (int i = 1; i < 5000; ++i) many += fmt::format(", (:L{:04})", i);
  fake_->run("neo4j", many);
  // The range has three rows, so each of the two labels gains 3 nodes. With the first node and the
  // extra one below, L0007 has 1 + 3 + 1 = 5 and L0003 has 1 + 3 = 4.
  fake_->run("neo4j", "UNWIND range(1, 3) AS i CREATE (:L0007), (:L0003)");
  fake_->run("neo4j", "CREATE (:L0007)");
  auto ranked = unheld([&] { return session_->largest_tables("neo4j", 3); });
  ASSERT_TRUE(ranked) << ranked.error().message;
  EXPECT_EQ(fake_->counts_released_at(), kReaders);
  EXPECT_LE(fake_->most_in_flight(), kReaders);
  EXPECT_EQ(statements_sent(*fake_, "RETURN count("), 200u);
  ASSERT_EQ(ranked->size(), 3u);
  EXPECT_EQ((*ranked)[0].object.name, "L0007");
  EXPECT_EQ((*ranked)[0].rows, 5);
  EXPECT_EQ((*ranked)[1].object.name, "L0003");
  // The remaining labels that could be counted tie at 1, and the first in catalog order takes the
  // last place.
  EXPECT_EQ((*ranked)[2].object.name, "L0000");
}

TEST_F(Neo4jStoreTest, RankingSkipsAFailedCountAndTheModelStopsAt2000Labels) {
  // The fixture's SetUp has already run with the default options, so the fake is dropped and SetUp
  // called again to start one with the new options and a session on it.
  fake_.reset();
  options_.failing_label = "B";
  options_.databases = {"neo4j", "wide"};
  SetUp();
  for (const auto& [label, n] :
       {std::pair{"A", 10}, std::pair{"B", 60}, std::pair{"C", 10}, std::pair{"D", 50}})
    fake_->run("neo4j", fmt::format("UNWIND range(1, {}) AS i CREATE (:{} {{i: i}})", n, label));
  // B has 60 nodes and would lead, but its count fails and it drops out of the ranking. D follows
  // with 50, then A and C tie at 10 and keep their catalog order.
  auto ranked = session_->largest_tables("neo4j", 3);
  ASSERT_TRUE(ranked) << ranked.error().message;
  std::vector<std::string> names;
  for (const auto& r : *ranked) names.push_back(r.object.name);
  EXPECT_EQ(names, (std::vector<std::string>{"D", "A", "C"}));

  std::string many = "CREATE (:M0000 {p: 1})";
  for (int i = 1; i < 2500; ++i) many += fmt::format(", (:M{:04} {{p: 1}})", i);
  fake_->run("wide", many);
  auto model = session_->schema_model("wide", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  // Of 2500 labels the model takes M0000 to M1999, and this flag is the sign that the rest were
  // left out.
  EXPECT_TRUE(model->truncated);
  ASSERT_EQ(model->tables.size(), 2000u);
  EXPECT_EQ(model->tables[1999].object.name, "M1999");
  ASSERT_EQ(model->tables[1999].columns.size(), 1u);
  EXPECT_EQ(model->tables[1999].columns[0].data_type, "Integer");
}

TEST_F(Neo4jStoreTest, IndexesMadeWithCypherAreWhatTheCatalogAndTheBrowserShow) {
  // A plain index, a constraint that brings its own index, and a relationship index cover the
  // cases that the catalog and the browser show differently.
  for (const char* made : {"CREATE INDEX city_name FOR (n:City) ON (n.name)",
                           "CREATE CONSTRAINT city_code FOR (n:City) REQUIRE n.code IS UNIQUE",
                           "CREATE INDEX road_len IF NOT EXISTS FOR ()-[r:ROAD]-() ON (r.len)"}) {
    auto ran = session_->execute(made, {}, 100, 0);
    ASSERT_TRUE(ran) << made << ": " << ran.error().message;
  }
  // Without IF NOT EXISTS a repeated name is an error, and it must come back as a message instead
  // of passing silently.
  auto again = session_->execute("CREATE INDEX city_name FOR (n:City) ON (n.name)", {}, 100, 0);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, ::testing::HasSubstr("already exists"));

  auto tree = session_->list_children(object(core::ObjectKind::group, "indexes"));
  ASSERT_TRUE(tree) << tree.error().message;
  std::vector<std::string> listed;
  for (const auto& n : *tree) listed.push_back(n.object.name + " " + n.object.parent.value_or(""));
  // The constraint's index is listed under the constraint's name, and the parent is the label or
  // relationship type it covers.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"city_name City", "city_code City", "road_len ROAD"}));
  // The DDL writes the constraint but not its index, since creating the constraint creates that
  // index too.
  EXPECT_EQ(session_->table_ddl(object(core::ObjectKind::table, "City")).value(),
            "CREATE RANGE INDEX `city_name` FOR (n:`City`) ON (n.`name`);\n"
            "CREATE CONSTRAINT `city_code` FOR (n:`City`) REQUIRE (n.`code`) IS UNIQUE;\n");
  auto structure = session_->table_structure(object(core::ObjectKind::table, "City"));
  ASSERT_TRUE(structure) << structure.error().message;
  EXPECT_EQ(structure->indexes.size(), 2u);
  ASSERT_EQ(structure->constraints.size(), 1u);
  EXPECT_EQ(structure->constraints[0].kind, core::ConstraintKind::unique);

  auto shown = store().indexes(object(core::ObjectKind::table, "City"));
  ASSERT_TRUE(shown) << shown.error().message;
  // The browser shows both indexes first and then the constraint as a row of its own, so city_code
  // appears twice. The structure above keeps them apart as two indexes and one constraint.
  ASSERT_EQ(shown->size(), 3u);
  EXPECT_EQ((*shown)[0].keys, "(name)");
  EXPECT_FALSE((*shown)[0].unique);
  EXPECT_TRUE((*shown)[1].unique);  // owned by the constraint
  EXPECT_TRUE((*shown)[2].unique);
  EXPECT_EQ((*shown)[2].props.back(), (std::pair<std::string, std::string>{"constraint", "yes"}));
  auto roads = store().indexes(object(core::ObjectKind::view, "ROAD"));
  ASSERT_TRUE(roads);
  ASSERT_EQ(roads->size(), 1u);
  EXPECT_EQ((*roads)[0].props.front(), (std::pair<std::string, std::string>{"type", "RANGE"}));

  ASSERT_TRUE(session_->execute("DROP CONSTRAINT city_code", {}, 100, 0));
  // Dropping the constraint takes its index along, so two of the three rows go and only city_name
  // is left.
  EXPECT_EQ(store().indexes(object(core::ObjectKind::table, "City"))->size(), 1u);
}

TEST_F(Neo4jStoreTest, DependenciesComeFromTheSchemaVisualization) {
  // The variable a is reused in the second pattern, so one node has both an outgoing and an
  // incoming relationship.
  fake_->run("neo4j", "CREATE (a:A)-[:KNOWS]->(:B), (:C)-[:LIKES]->(a)");
  auto deps = session_->object_dependencies(object(core::ObjectKind::table, "A"));
  ASSERT_TRUE(deps) << deps.error().message;
  std::vector<std::string> uses, used_by;
  for (const auto& d : deps->uses) uses.push_back(d.object.name + " " + d.relation);
  for (const auto& d : deps->used_by) used_by.push_back(d.object.name + " " + d.relation);
  // Outgoing relationships are uses and incoming ones used_by. The object named is the
  // relationship type, and the label at the other end stands in the relation text.
  EXPECT_EQ(uses, (std::vector<std::string>{"KNOWS outgoing to :B"}));
  EXPECT_EQ(used_by, (std::vector<std::string>{"LIKES incoming from :C"}));
}

}  // namespace
}  // namespace zv::engines::neo4j
