// The listing, description and write cases on both started peers: the fake
// (over dynalite, signatures checked) and dynalite itself, so that the fake's
// shapes and error bodies are checked against a second implementation.

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/dynamodb/catalog.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/test_support.h"
#include "testing/skip.h"

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using ::testing::Contains;
using ::testing::Not;

// Runs each case once per peer named in the parameter. Every test opens its own session and
// creates tables under its own prefix, which TearDown deletes, so that tests can share a running
// peer without seeing each other's tables as their own.
class DynamoBothPeersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Any parameter other than "fake" selects dynalite. An empty request means that the peer was
    // not started.
    auto request = GetParam() == "fake" ? test::peer_request() : test::dynalite_request();
    if (!request) {
      // Where peers are required, a missing one must fail the run; elsewhere the test is skipped.
      // FAIL returns from SetUp, so the skip below is not reached.
      if (test::peers_required()) FAIL() << "the " << GetParam() << " DynamoDB peer is not started";
      ZV_PEER_SKIP() << "the " << GetParam() << " DynamoDB peer is not started";
    }
    auto s = DynamoSession::open(*request);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    session_ = *s;
    // Process id plus the clock's tick count modulo 1,000,000, for example "zvp4242x123456", keeps
    // table names of separate runs and tests apart on the same peer.
    run_ = fmt::format("zvp{}x{}", ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count() % 1'000'000);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, and then there is no session to
    // clean up with.
    if (!session_) return;
    for (const std::string& t : created_)
      (void)call_api(session_->client(), "DeleteTable",
                     json::Value::object({{"TableName", json::Value::string(t)}}));
  }

  // Sends a raw API operation past the document store, so tests can set up and check state
  // independently of the code under test. The body must be valid JSON, as the parse result is
  // dereferenced unchecked.
  core::Result<json::Value> call(std::string_view op, const std::string& body) {
    return call_api(session_->client(), op, *json::parse(body));
  }

  // pk (S) and sk (N), a global index on email; ACTIVE before it is used.
  std::string create(const std::string& suffix) {
    const std::string name = run_ + "_" + suffix;
    // Doubled braces are fmt's escape for literal ones; the single {} takes the table name.
    // AttributeDefinitions lists just the attributes used as keys by the table or its index, which
    // DynamoDB demands.
    auto r = call("CreateTable", fmt::format(R"({{"TableName":"{}","BillingMode":"PAY_PER_REQUEST",
      "KeySchema":[{{"AttributeName":"pk","KeyType":"HASH"}},{{"AttributeName":"sk","KeyType":"RANGE"}}],
      "AttributeDefinitions":[{{"AttributeName":"pk","AttributeType":"S"}},
        {{"AttributeName":"sk","AttributeType":"N"}},{{"AttributeName":"email","AttributeType":"S"}}],
      "GlobalSecondaryIndexes":[{{"IndexName":"by_email",
        "KeySchema":[{{"AttributeName":"email","KeyType":"HASH"}}],
        "Projection":{{"ProjectionType":"ALL"}}}}]}})",
                                             name));
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void
    // and this one returns the name.
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // Recorded before the wait, so that a table which never turns ACTIVE is still deleted.
    created_.push_back(name);
    EXPECT_EQ(test::wait_until_active(session_->client(), name), "");
    return name;
  }

  core::ObjectRef ref(const std::string& name) const {
    core::ObjectRef o;
    o.kind = core::ObjectKind::table;
    o.database = session_->info().database;
    o.name = name;
    return o;
  }

  // Stays null until SetUp has opened a session, which TearDown relies on.
  std::shared_ptr<DynamoSession> session_;
  std::string run_;
  std::vector<std::string> created_;
};

TEST_P(DynamoBothPeersTest, ListingSearchAndDescriptions) {
  const std::string orders = create("orders");
  const std::string customer = create("Customer_Orders");
  const std::string users = create("users");
  // With no parent, list_children gives the top level; the tables are the children of its first
  // node.
  auto tree = session_->list_children(session_->list_children(std::nullopt)->front().object);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  std::vector<std::string> names;
  for (const core::TreeNode& n : *tree) names.push_back(n.object.name);
  // Contains rather than an exact list, since other tables may exist on the same peer.
  EXPECT_THAT(names, Contains(orders));

  // The upper-case "_ORD" must find "_orders", so the search ignores case. The run prefix keeps
  // other runs' tables out of the 50 hits.
  auto hits = session_->search_objects(run_ + "_ORD", 50);
  ASSERT_TRUE(hits.has_value()) << hits.error().message;
  std::vector<std::string> found;
  for (const core::TreeNode& n : *hits) found.push_back(n.object.name);
  EXPECT_THAT(found, Contains(orders));
  EXPECT_THAT(found, Not(Contains(users)));
  // Here the text comes from the middle of the name, without the prefix, so it must match as a
  // substring. Other runs' tables can match too, hence the large limit.
  EXPECT_THAT(session_->search_objects("_customer_ORD", 2000).value(),
              Contains(::testing::Field(&core::TreeNode::object,
                                        ::testing::Field(&core::ObjectRef::name, customer))));

  auto count = session_->documents()->count(ref(orders), "");
  ASSERT_TRUE(count.has_value()) << count.error().message;
  // Two layers: the outer result says whether the call worked, the inner optional whether there is
  // a count at all. The count is expected to be marked as not exact.
  ASSERT_TRUE(count->has_value());
  EXPECT_FALSE((*count)->exact);
  auto indexes = session_->documents()->indexes(ref(orders));
  ASSERT_TRUE(indexes.has_value()) << indexes.error().message;
  // The table's own key is listed first as if it were an index, followed by the one global index
  // from create.
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ((*indexes)[0].name, "Primary key");
  EXPECT_EQ((*indexes)[0].keys, "pk (HASH) · sk (RANGE)");
  EXPECT_EQ((*indexes)[1].name, "by_email");
}

TEST_P(DynamoBothPeersTest, GuardedWritesAndABatchedImport) {
  const std::string orders = create("orders");
  core::DocumentStore& docs = *session_->documents();
  const std::string key = R"({"pk":{"S":"a"},"sk":{"N":"1"}})";
  ASSERT_TRUE(docs.insert(ref(orders), R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"first"}})"));
  // Same key, other value: the insert must be refused rather than replace the item. The GetItem
  // below confirms that "first" is still stored.
  auto again = docs.insert(ref(orders), R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"second"}})");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "An item with this key already exists.");
  // The key's own braces need no doubling because it is passed as an argument; only the format
  // text is scanned for them.
  auto stored = call("GetItem", fmt::format(R"({{"TableName":"{}","Key":{}}})", orders, key));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::to_string(*stored->find("Item")->find("v")), R"({"S":"first"})");
  ASSERT_TRUE(docs.remove(ref(orders), key));
  // Removing an absent item must be reported as an error, although a plain DynamoDB DeleteItem
  // without a condition would succeed silently.
  auto gone = docs.remove(ref(orders), key);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "The item changed or no longer exists. Reload.");

  core::ColumnInfo pk = core::ColumnInfo::named("pk"), sk = core::ColumnInfo::named("sk");
  // The types matter because the rows hold plain text: "7" has to be written as a number for sk
  // but "k7" as a string for pk.
  pk.data_type = "S";
  sk.data_type = "N";
  const std::vector<core::ColumnInfo> columns = {pk, sk};
  std::vector<std::vector<std::optional<std::string>>> rows;
  // DynamoDB's BatchWriteItem takes at most 25 puts, so 60 rows cannot go in one such call; at
  // full batches they would split into 25, 25 and 10.
  for (int i = 0; i < 60; ++i) rows.push_back({fmt::format("k{}", i), std::to_string(i)});
  auto n = docs.insert_many(ref(orders), columns, rows);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 60u);
  auto counted = call("Scan", fmt::format(R"({{"TableName":"{}","Select":"COUNT"}})", orders));
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  // Exactly 60, because the item with key "a" was removed before the import. Counting through Scan
  // checks what was stored and not just what insert_many reported.
  EXPECT_EQ(counted->find("Count")->as_int64(), 60);
}

// The listing's cut at 2,000 tables over dynalite's own ListTables and
// DescribeTable answers, on a dynalite of the test's own so that no other
// test's tables are counted.
TEST(DynamoDynaliteListing, TwoThousandAndOneTables) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  // Checked before the start, so that a missing install leads to a skip or a clear failure message
  // instead of a failed start.
  if (!std::filesystem::exists(dir + "/node_modules/dynalite/cli.js")) {
    if (test::peers_required()) FAIL() << "dynalite is not installed (scripts/install-deps)";
    ZV_PEER_SKIP() << "dynalite is not installed (scripts/install-deps)";
  }
  testing::fake_dynamodb::Config config;
  config.secret_access_key = "fake-secret-for-tests";
  config.dynalite_dir = dir;
  std::string error;
  auto fake = testing::fake_dynamodb::FakeDynamo::start(config, &error);
  ASSERT_TRUE(fake) << error;
  auto s = DynamoSession::open(test::fake_request(*fake));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto session = *s;
  // Listed and described while still being created: nothing waits for ACTIVE.
  for (int i = 0; i < 2001; ++i)
    ASSERT_TRUE(call_api(session->client(), "CreateTable",
                         *json::parse(fmt::format(
                             R"({{"TableName":"t{:04}","BillingMode":"PAY_PER_REQUEST",
        "KeySchema":[{{"AttributeName":"pk","KeyType":"HASH"}}],
        "AttributeDefinitions":[{{"AttributeName":"pk","AttributeType":"S"}}]}})",
                             i))));
  auto tree = session->list_children(session->list_children(std::nullopt)->front().object);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  // The tables are t0000 to t2000, which is 2,001 in all, one more than the listing shows.
  EXPECT_EQ(tree->size(), 2000u);
  // The schema model's flag is the listing's.
  auto cut = list_table_names(session->client(), kMaxListedTables);
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->names.size(), 2000u);
  // The flag is what tells a cut list from a complete one, as both have 2,000 names in this test.
  EXPECT_TRUE(cut->more);
  // Leaves exactly 2,000 tables, the boundary case: the list is as long as before, but nothing
  // lies beyond it, so more must be false.
  ASSERT_TRUE(call_api(session->client(), "DeleteTable",
                       json::Value::object({{"TableName", json::Value::string("t2000")}})));
  auto whole = list_table_names(session->client(), kMaxListedTables);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->names.size(), 2000u);
  EXPECT_FALSE(whole->more);
}

// A PartiQL write the store refuses reads as the service's refusal, never as
// one item written, alone or at COMMIT, and leaves nothing stored.
TEST(DynamoFakeOverDynalite, RefusedPartiqlWritesAreTheServersErrors) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/dynalite/cli.js")) {
    if (test::peers_required()) FAIL() << "dynalite is not installed (scripts/install-deps)";
    ZV_PEER_SKIP() << "dynalite is not installed (scripts/install-deps)";
  }
  testing::fake_dynamodb::Config config;
  config.secret_access_key = "fake-secret-for-tests";
  config.dynalite_dir = dir;
  std::string error;
  auto fake = testing::fake_dynamodb::FakeDynamo::start(config, &error);
  ASSERT_TRUE(fake) << error;
  auto s = DynamoSession::open(test::fake_request(*fake));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto session = *s;
  ASSERT_TRUE(call_api(session->client(), "CreateTable", *json::parse(R"({"TableName":"items",
      "BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],
      "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})")));
  ASSERT_EQ(test::wait_until_active(session->client(), "items"), "");
  // This item is the target of the refused UPDATE below and must come through the whole test
  // unchanged.
  ASSERT_TRUE(session->execute("INSERT INTO \"items\" VALUE {'pk': 'kept', 'n': 1}", {}, 0, 0));
  // One case per rule: empty key, wrong key type, number too large, number too small, item too
  // large. DynamoDB numbers reach to about 1E126 and down to 1E-130, so 1e200 and 1e-200 fall
  // outside. The last value has 410 * 1024 = 419,840 bytes, over the 400 KB (409,600 byte) item
  // limit.
  const struct {
    std::string sql;
    core::Params params;
    std::string_view says;
  } cases[] = {
      {"INSERT INTO \"items\" VALUE {'pk': '', 'n': 1}",
       {},
       "The AttributeValue for a key attribute cannot contain an empty string value. Key: pk"},
      {"INSERT INTO \"items\" VALUE {'pk': 5}", {}, "Type mismatch for key pk expected: S actual: N"},
      {"INSERT INTO \"items\" VALUE {'pk': 'big', 'n': 1e200}",
       {},
       "Number overflow. Attempting to store a number with magnitude larger than supported range"},
      {"UPDATE \"items\" SET n = ? WHERE pk = 'kept'",
       {std::string(R"({"N":"1e-200"})")},
       "Number underflow. Attempting to store a number with magnitude smaller than supported range"},
      {"INSERT INTO \"items\" VALUE {'pk': 'huge', 'v': ?}",
       {std::string(410 * 1024, 'x')},
       "Item size has exceeded the maximum allowed size"},
  };
  for (const auto& c : cases) {
    auto r = session->execute(c.sql, c.params, 0, 0);
    // The statement is cut to 80 characters here and below to keep failure messages short.
    ASSERT_FALSE(r.has_value()) << c.sql.substr(0, 80) << " read as applied";
    EXPECT_EQ(r.error().kind, core::ErrorKind::invalid_input) << c.sql.substr(0, 80);
    EXPECT_EQ(r.error().code.value_or(""), "ValidationException") << c.sql.substr(0, 80);
    // Message and detail are searched together, so the service's text may stand in either.
    EXPECT_NE((r.error().message + r.error().detail.value_or("")).find(c.says), std::string::npos)
        << c.sql.substr(0, 80) << ": " << r.error().message;
  }
  // In a transaction the refusal comes at COMMIT, and the good write with it is not applied.
  ASSERT_TRUE(session->execute("BEGIN", {}, 0, 0));
  ASSERT_TRUE(session->execute("INSERT INTO \"items\" VALUE {'pk': 'tx', 'n': 1}", {}, 0, 0));
  // The same kind of empty key that was refused when run alone is accepted here, so success of a
  // statement inside a transaction does not yet mean that its write is valid.
  ASSERT_TRUE(session->execute("INSERT INTO \"items\" VALUE {'pk': '', 'n': 2}", {}, 0, 0));
  auto committed = session->execute("COMMIT", {}, 0, 0);
  ASSERT_FALSE(committed.has_value());
  // The 2 counts both inserts, the valid one included, since a transaction is applied whole or not
  // at all.
  EXPECT_NE(committed.error().message.find("none of its 2 writes were applied"), std::string::npos)
      << committed.error().message;
  // Reads the fake's contents directly, not through the session. One item with n still 1 shows
  // that neither the refused inserts, the UPDATE nor the valid "tx" write left anything behind.
  const auto items = fake->items("items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], R"({"pk":{"S":"kept"},"n":{"N":"1"}})");
}

// The parameter doubles as the test name's suffix, so a failure shows its peer. GoogleTest allows
// only letters, digits and underscores there, which limits what further values may look like.
INSTANTIATE_TEST_SUITE_P(Peers, DynamoBothPeersTest, ::testing::Values("fake", "dynalite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zv::engines::dynamodb
