// The catalog against the fake cluster in process: the tree's order and
// kinds, structure from the mapping, definitions, alias dependencies, the
// schema model's cap and counts; and the listing cells' integer reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engines/elasticsearch/catalog.h"
#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/matchers.h"

namespace zv::engines::elasticsearch {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fe = zv::testing::fake_elasticsearch;
namespace json = core::json;

// Each test gets a fake cluster of its own and a session opened on its port, so indices and the
// request transcript do not carry over from one test to the next.
class EsCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fe::FakeCluster::start({});
    ASSERT_TRUE(fake);
    auto s = EsSession::open(local_request(fake->port(), "", ""));
    ASSERT_THAT(s, IsOk());
    session = *s;
  }
  // Sets the cluster up over the session's own client. A failed ASSERT here ends this helper only;
  // the test goes on and is reported as failed.
  void send(const std::string& method, const std::string& path, const std::string& body = {}) {
    EsRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    ASSERT_THAT(session->client().request(r), IsOk()) << method << " " << path;
  }
  core::ObjectRef ref(core::ObjectKind kind, std::string name) {
    core::ObjectRef r;
    r.kind = kind;
    r.database = session->info().database;
    r.name = std::move(name);
    return r;
  }
  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the cluster outlasts the fixture's hold on the session.
  std::unique_ptr<fe::FakeCluster> fake;
  std::shared_ptr<EsSession> session;
};

// Writes each node as kind:name:comment and a space. A node without a comment ends in a bare
// colon, so "table:i1: " also states that there is none.
std::string names(const std::vector<core::TreeNode>& nodes) {
  std::string out;
  for (const core::TreeNode& n : nodes)
    out += fmt::format("{}:{}:{} ", core::object_kind_name(n.object.kind), n.object.name,
                       n.comment.value_or(""));
  return out;
}

// The indices are created out of order, and the alias is added to i2 before i1, so the expected
// order can't come from the order of creation.
TEST_F(EsCatalog, TreeListsIndicesHiddenLastThenStreamsThenAliasesOnce) {
  for (const char* i : {".tasks", "logs-old", ".kibana_1", "i2", "i1"})
    send("PUT", std::string("/") + i);
  send("PUT", "/_data_stream/logs");
  send("POST", "/_aliases",
       R"({"actions":[{"add":{"index":"i2","alias":"a"}},{"add":{"index":"i1","alias":"a"}}]})");
  fake->put_document("i1", "x", R"({"n":1})");

  auto root = session->list_children(std::nullopt);
  ASSERT_THAT(root, IsOk());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].object.kind, core::ObjectKind::database);
  EXPECT_TRUE((*root)[0].expandable && (*root)[0].current);

  auto tree = session->list_children((*root)[0].object);
  ASSERT_THAT(tree, IsOk());
  EXPECT_EQ(names(*tree),
            "table:i1: table:i2: table:logs-old: table:.kibana_1: table:.tasks: "
            "table:logs:data stream view:a:alias of i1 ");
  // Node 0 is i1 with its one document. Node 5 is the stream, after five indices, and has no
  // estimate.
  EXPECT_EQ((*tree)[0].row_estimate, 1);
  EXPECT_EQ((*tree)[5].row_estimate, std::nullopt);
  EXPECT_TRUE(session->list_children(ref(core::ObjectKind::table, "i1"))->empty());

  // The search text is in capitals and the names are not, so this also pins that case is ignored.
  // The second call shows that the limit cuts two matches to one.
  auto found = session->search_objects("LOG", 10);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(names(*found), "table:logs-old: table:logs:data stream ");
  EXPECT_EQ(session->search_objects("LOG", 1)->size(), 1u);

  auto ddl = session->table_ddl(ref(core::ObjectKind::view, "a"));
  ASSERT_THAT(ddl, IsOk());
  // The expected text is parsed and written again by the same JSON writer, so the test fixes the
  // content and the order of the actions without spelling out the indentation.
  EXPECT_EQ(
      *ddl,
      "POST /_aliases\n" +
          json::to_string(
              *json::parse(
                  R"({"actions":[{"add":{"index":"i1","alias":"a"}},{"add":{"index":"i2","alias":"a"}}]})"),
              true));
  EXPECT_THAT(session->table_ddl(ref(core::ObjectKind::view, "nope")),
              ErrorIs(ErrorKind::not_found, "No alias named nope."));

  auto deps = session->object_dependencies(ref(core::ObjectKind::view, "a"));
  ASSERT_THAT(deps, IsOk());
  ASSERT_EQ(deps->uses.size(), 2u);
  EXPECT_EQ(deps->uses[0].object.name, "i1");
  EXPECT_EQ(deps->uses[1].object.name, "i2");
  EXPECT_EQ(deps->uses[0].relation, "alias of");
  auto used = session->object_dependencies(ref(core::ObjectKind::table, "i2"));
  ASSERT_EQ(used->used_by.size(), 1u);
  EXPECT_EQ(used->used_by[0].relation, "alias");
}

// The mapping holds the cases that flattening tells apart: an object without a type, a typed field
// that has children too, and leaves of which one is numeric.
TEST_F(EsCatalog, StructureFollowsTheMappingAndTheDefinitionRecreatesTheIndex) {
  send("PUT", "/people", R"({"settings":{"number_of_shards":"3"},"mappings":{"properties":{
      "user":{"properties":{"name":{"type":"keyword"},"age":{"type":"integer"}}},
      "tags":{"type":"nested","properties":{"k":{"type":"text"}}}}}})");
  fake->put_document("people", "p1", R"({"user":{"name":"ann","age":3}})");
  fake->put_document("people", "p2", R"({"user":{"name":"bob","age":4}})");
  auto s = session->table_structure(ref(core::ObjectKind::table, "people"));
  ASSERT_THAT(s, IsOk());
  std::string cols;
  for (const core::ColumnInfo& c : s->columns)
    cols += fmt::format("{}:{}{} ", c.name, c.data_type, c.numeric ? "#" : "");
  // Parents come before their children, and '#' marks numeric columns, here user.age alone.
  EXPECT_EQ(cols,
            "_id:keyword user:object user.name:keyword user.age:integer# tags:nested tags.k:text ");
  EXPECT_TRUE(s->columns[0].primary_key);
  EXPECT_FALSE(s->columns[0].nullable);
  EXPECT_EQ(s->row_identity, std::vector<std::string>{"_id"});
  EXPECT_EQ(s->row_estimate, 2);
  ASSERT_TRUE(s->size.has_value());
  // The store size is given as both the total and the table size, with nothing attributed to
  // indexes.
  EXPECT_EQ(s->size->total_bytes, 200u);
  EXPECT_EQ(s->size->table_bytes, 200u);
  EXPECT_EQ(s->size->index_bytes, 0u);

  auto ddl = session->table_ddl(ref(core::ObjectKind::table, "people"));
  ASSERT_THAT(ddl, IsOk());
  ASSERT_TRUE(ddl->starts_with("PUT /people\n"));
  // 12 is the length of "PUT /people\n": 5 for "PUT /", 6 for the name and 1 for the line break.
  // The rest must parse as JSON by itself.
  const json::Value body = *json::parse(ddl->substr(12));
  // The replica count was not sent above; it comes from the cluster's answer and is kept because
  // it is on the list of kept settings.
  EXPECT_EQ(json::to_string(*body.find("settings")),
            R"({"index":{"number_of_shards":"3","number_of_replicas":"1"}})");
  EXPECT_NE(body.find("mappings")->find("properties"), nullptr);

  // An index without a mapping still has its _id column, so its rows can be identified.
  send("PUT", "/empty");
  auto e = session->table_structure(ref(core::ObjectKind::table, "empty"));
  ASSERT_THAT(e, IsOk());
  ASSERT_EQ(e->columns.size(), 1u);
  EXPECT_EQ(e->columns[0].name, "_id");

  EXPECT_THAT(session->table_structure(ref(core::ObjectKind::table, "a b/c")),
              ErrorIs(ErrorKind::not_found, "no such index [a b/c]"));
  // The space and the slash are escaped, which keeps the name one path segment. That the mapping
  // request is the last one also shows that no statistics are asked for once it has failed.
  EXPECT_EQ(fake->transcript().back().target, "/a%20b%2Fc/_mapping");
}

TEST_F(EsCatalog, CountsSumTheListingAndTheModelStopsAt2000Tables) {
  for (int i = 0; i < 5; ++i) fake->put_document("rc-a", fmt::format("{}", i), "{}");
  for (int i = 0; i < 7; ++i) fake->put_document("rc-b", fmt::format("{}", i), "{}");
  auto n = session->row_count(ref(core::ObjectKind::table, "rc-*"));
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, (core::RowCount{12, true, true}));
  // A pattern without a match counts as 0 rows, not as an unknown count or an error.
  EXPECT_EQ(*session->row_count(ref(core::ObjectKind::table, "none-*")),
            (core::RowCount{0, true, true}));

  // With rc-a and rc-b this makes 2001 visible indices, one more than the model holds. The hidden
  // one is left out before the count, so it does not take a place.
  for (int i = 0; i < 1999; ++i) send("PUT", fmt::format("/t{:04}", i));
  send("PUT", "/.hidden");
  auto model = session->schema_model("zv-cluster", std::nullopt);
  ASSERT_THAT(model, IsOk());
  EXPECT_EQ(model->tables.size(), 2000u) << "rc-a, rc-b and 1998 of the t indices";
  EXPECT_TRUE(model->truncated);
  // The cut is made after sorting, so the rc- names, which come before the t names, are in the
  // model and the last t index is the one dropped.
  EXPECT_EQ(model->tables.front().object.name, "rc-a");
}

// Besides plain values, the cases cover a lone sign, two signs, a fraction as number and as text,
// and numbers too large for 64 signed bits in both forms.
TEST(EsJsonInteger, ReadsIntegersAndDigitTextsOnly) {
  const struct {
    std::string json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12", 12},
      {"\"12\"", 12},
      {"\"-3\"", -3},
      {"\"+4\"", 4},
      {"-9", -9},
      {"\"1.5\"", {}},
      {"\"\"", {}},
      {"\"-\"", {}},
      {"\"+-1\"", {}},
      {"1.5", {}},
      {"18446744073709551615", {}},
      {"\"99999999999999999999\"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_integer(*json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace zv::engines::elasticsearch
