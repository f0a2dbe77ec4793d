// Black-box: the real binary in serve mode with a fresh data folder saves a
// DynamoDB connection to the started fake (its secret in the keyring peer),
// tests and connects it, runs and pages PartiQL, commits a client-side
// transaction, cancels a slow page and disconnects over HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/dynamodb/client.h"
#include "engines/dynamodb/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::dynamodb::test::DynamoPeer;

// A table made for one test on the shared peer and deleted when it ends.
struct OwnTable {
  // `type` and `role` go to CreateTable unchanged: "S", "N" or "B" as the attribute type, "HASH"
  // or "RANGE" as the key type.
  struct Key {
    std::string name, type, role;
  };
  // A constructor returns nothing to test, so each failure leaves its reason in `error` and stops
  // there; a test has to assert ready() before it uses the table.
  OwnTable(std::string name, std::vector<Key> keys) : name_(std::move(name)) {
    namespace dynamo = zv::engines::dynamodb;
    // Without a peer, `error` keeps its initial text and nothing is created.
    auto request = dynamo::test::peer_request();
    if (!request) return;
    auto built = dynamo::build_client(*request);
    if (!built) {
      error = built.error().message;
      return;
    }
    client_ = std::move(*built);
    const auto str = [](std::string s) { return json::Value::string(std::move(s)); };
    // CreateTable wants each key attribute twice: its type in AttributeDefinitions and its role in
    // KeySchema. One loop fills both lists, so they cannot name different attributes.
    std::vector<json::Value> definitions, schema;
    for (const Key& k : keys) {
      definitions.push_back(
          json::Value::object({{"AttributeName", str(k.name)}, {"AttributeType", str(k.type)}}));
      schema.push_back(
          json::Value::object({{"AttributeName", str(k.name)}, {"KeyType", str(k.role)}}));
    }
    auto r = dynamo::call_api(
        *client_, "CreateTable",
        json::Value::object({{"TableName", str(name_)},
                             {"AttributeDefinitions", json::Value::array(std::move(definitions))},
                             {"KeySchema", json::Value::array(std::move(schema))},
                             {"BillingMode", str("PAY_PER_REQUEST")}}));
    // Set before the wait below, so that a table which was created but never became ACTIVE is
    // still deleted by the destructor.
    made = r.has_value();
    if (!r) {
      error = r.error().message;
      return;
    }
    // An empty answer means the table is ACTIVE. The assignment also clears the initial text of
    // `error`, without which ready() would stay false.
    error = zv::engines::dynamodb::test::wait_until_active(*client_, name_);
    if (!error.empty()) error = "the table never became ACTIVE: " + error;
  }
  bool ready() const { return made && error.empty(); }
  // `made` is true only after a call through client_ succeeded, so the pointer is set whenever it
  // is used here. The result of the deletion is dropped because a destructor has no one to report
  // it to.
  ~OwnTable() {
    if (made)
      (void)zv::engines::dynamodb::call_api(
          *client_, "DeleteTable",
          json::Value::object({{"TableName", json::Value::string(name_)}}));
  }
  // A copy would delete the same table a second time, possibly while the first object is still
  // using it.
  OwnTable(const OwnTable&) = delete;
  OwnTable& operator=(const OwnTable&) = delete;

  bool made = false;
  // Starts non-empty so that a constructor leaving early counts as not ready; only a successful
  // wait empties it.
  std::string error = "the peer is not set";

 private:
  std::string name_;
  std::shared_ptr<zv::engines::dynamodb::DynamoClient> client_;
};

// Fixture for the tests below: it starts the server process and offers helpers that send commands
// through ipc(). Nothing here touches the session classes directly, so what the tests see is the
// JSON a client would get.
class DynamoServeTest : public zv::testing::ServeFixture {
 protected:
  // The server is started last, once both the database peer and the keyring peer are known to be
  // there. The helpers below dereference peer_ without a check and rely on this.
  void SetUp() override {
    peer_ = DynamoPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  // The peer's database name is used as the region, which is why tests later compare the opened
  // session's "database" with peer_->database. Full verification against the peer's own CA is what
  // makes the "verified" flag of test_connection come back true.
  SavedConnection connection() const {
    zv::core::ConnConfig c;
    c.engine = zv::core::EngineKind::dynamodb;
    c.host = peer_->host;
    c.port = peer_->port;
    c.username = peer_->user;
    c.ssl_mode = zv::core::SslMode::verify_full;
    c.tls_files.ca_file = peer_->ca;
    c.properties["region"] = peer_->database;
    return {.name = "DynamoDB", .config = c, .password = peer_->password};
  }

  // Built with json::Writer, since the statements are full of double quotes that plain
  // concatenation would leave unescaped.
  Answer run(const std::string& sid, const std::string& sql) {
    std::string body;
    json::Writer w(body);
    w.begin_object().member("sessionId", sid).member("sql", sql).end_object();
    return ipc("run_sql", body);
  }

  // Dereferences each step unchecked, so assert status 200 first: an answer without
  // `value.outcomes` would crash the test instead of failing it. The reference points into `ran`,
  // which has to outlive it.
  static const json::Value& outcome(const Answer& ran) {
    return ran.value.find("value")->find("outcomes")->items().at(0);
  }

  // Returns an empty string on failure, because gtest's fatal assertions work only in functions
  // returning void. Callers assert that the id is not empty.
  std::string connect_session() {
    const std::string id = save_connection_id(connection());
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    EXPECT_EQ(opened.status, 200u) << opened.body;
    const json::Value* sid = opened.value.find("session_id");
    return sid && sid->is_string() ? sid->as_string() : "";
  }

  // Quotes and escapes a text as one JSON string. Documents and filters travel as text inside the
  // request: {"a":1} has to be sent as "{\"a\":1}", not as a nested object.
  static std::string json_text(const std::string& s) {
    return json::to_string(json::Value::string(s));
  }

  std::optional<DynamoPeer> peer_;
};

// One session goes through its whole life here, in the order a user would take it, and each step
// uses what the earlier ones left: the id from saving, the session id from connecting, the key
// committed by the transaction.
TEST_F(DynamoServeTest, SaveTestConnectRunPageCommitCancelDisconnect) {
  // The draft is tested before anything is saved, so this call carries the settings themselves and
  // no connection id.
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(connection()) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("engine")->as_string(), "dynamodb");
  EXPECT_EQ(tested.value.find("version")->as_string(), "DynamoDB Local");
  EXPECT_TRUE(tested.value.find("tls")->find("verified")->as_bool()) << tested.body;

  const std::string id = save_connection_id(connection());
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("database")->as_string(), peer_->database);

  Answer ran = run(sid, R"(SELECT * FROM "zv_many")");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_TRUE(outcome(ran).find("error")->is_null()) << ran.body;
  // Starts with the rows of the first answer; the loop below adds the rest.
  std::size_t rows = outcome(ran).find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcome(ran).find("can_fetch_more")->as_bool()) << ran.body;
  // The bound keeps a server that reports more rows forever from hanging the test: after ten pages
  // the loop ends and the row count below decides.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":500})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // An exact total catches both a page delivered twice and a page lost between two tokens.
  EXPECT_EQ(rows, 1200u) << ran.body.substr(0, 300);

  // The peer outlives one run of the test: the item's key is this run's own.
  const std::string pk =
      "serve-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // From here to the commit the write exists only in the session's own queue. The INSERT must
  // therefore answer with the queue notice, and the row can be read only after the commit sent it.
  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  Answer queued = run(sid, "INSERT INTO \"zv_items\" VALUE {'pk': '" + pk + "', 'n': 1}");
  ASSERT_EQ(queued.status, 200u) << queued.body;
  EXPECT_NE(queued.body.find("Queued; runs at COMMIT."), std::string::npos) << queued.body;
  Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  Answer read = run(sid, "SELECT * FROM \"zv_items\" WHERE pk = '" + pk + "'");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(outcome(read).find("result")->find("rows")->items().size(), 1u) << read.body;

  // A statement of five million characters has to get through the HTTP layer and the session and
  // come back as the service's own length error. The status is still 200 because a failed
  // statement is reported inside its outcome.
  Answer huge =
      run(sid, "SELECT * FROM \"zv_items\" WHERE pk = '" + std::string(5'000'000, 'x') + "'");
  ASSERT_EQ(huge.status, 200u);
  EXPECT_NE(huge.body.find("Member must have length less than or equal to 8192"), std::string::npos)
      << huge.body.substr(0, 400);

  // A typed value 200 levels deep, as a parameter text: refused with its reason, nothing sent.
  std::string deep;
  // Each turn opens two JSON objects, the "M" wrapper and the map in it, so 200 turns give 400
  // JSON levels around the innermost {"S":"x"}. The second loop closes two braces per turn to
  // match.
  for (int i = 0; i < 200; ++i) deep += R"({"M":{"a":)";
  deep += R"({"S":"x"})";
  for (int i = 0; i < 200; ++i) deep += "}}";
  std::string deep_args;
  json::Writer dw(deep_args);
  // The nested text is itself full of quotes and goes in as a string parameter, so the writer has
  // to escape it.
  dw.begin_object()
      .member("sessionId", sid)
      .member("sql", "INSERT INTO \"zv_items\" VALUE {'pk': ?, 'v': ?}");
  // The refusal counts parameters from 1: the key is parameter 1 and the nested value is parameter
  // 2, as the expected message says.
  dw.key("params").begin_array().string(pk + "-deep").string(deep).end_array().end_object();
  Answer nested = ipc("run_sql", deep_args);
  ASSERT_EQ(nested.status, 200u) << nested.body.substr(0, 400);
  EXPECT_NE(nested.body.find("Parameter 2 nests deeper than the 32 levels DynamoDB allows."),
            std::string::npos)
      << nested.body.substr(0, 400);

  // run() blocks until the statement ends, so it needs a thread of its own while this one cancels
  // it. The lambda borrows `sid`; the future of std::async waits in its destructor, so the
  // borrowed values outlive the thread even if the test leaves early.
  auto running =
      std::async(std::launch::async, [&] { return run(sid, R"(SELECT * FROM "zv_slow")"); });
  std::string signalled;
  // A cancel sent before the statement is registered as running finds nothing to stop, so it is
  // repeated until it answers true. 200 tries with 25 ms pauses allow at least 5 seconds.
  for (int i = 0; i < 200 && signalled != "true"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    signalled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})").body;
  }
  EXPECT_EQ(signalled, "true");
  // Joins the thread. The cancelled statement still gets an answer of its own, whose error kind
  // tells a cancel from a time-out or a lost connection.
  Answer stopped = running.get();
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  // The session is closed before its saved connection is deleted.
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u) << closed.body;
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

// A PartiQL write the store refuses comes back as its ValidationException,
// never as one item written, and nothing is stored.
TEST_F(DynamoServeTest, ARefusedPartiqlWriteIsTheServersError) {
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  const std::string pk = "refused-" + std::to_string(::getpid()) + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // The first two inserts have an unusable key, an empty string and a number where a string is
  // due. The third has a good key and a number beyond DynamoDB's range, so it is the only one that
  // could leave an item to read back.
  const struct {
    std::string sql;
    std::string says;
  } cases[] = {
      {"INSERT INTO \"zv_items\" VALUE {'pk': '', 'n': 1}",
       "The AttributeValue for a key attribute cannot contain an empty string value. Key: pk"},
      {"INSERT INTO \"zv_items\" VALUE {'pk': 7, 'n': 1}",
       "Type mismatch for key pk expected: S actual: N"},
      {"INSERT INTO \"zv_items\" VALUE {'pk': '" + pk + "', 'n': 1e200}",
       "Number overflow. Attempting to store a number with magnitude larger than supported range"},
  };
  for (const auto& c : cases) {
    Answer ran = run(sid, c.sql);
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const json::Value* error = outcome(ran).find("error");
    // A write that answers without items is shown as one row affected, so an error lost on the way
    // would look exactly like success. This is the check that tells them apart.
    ASSERT_TRUE(error && !error->is_null()) << c.sql << " read as applied: " << ran.body;
    EXPECT_NE(ran.body.find(c.says), std::string::npos) << ran.body;
    EXPECT_NE(ran.body.find("ValidationException"), std::string::npos) << ran.body;
  }
  // Looks for the key of the third case, the only valid one among the refused inserts.
  Answer read = run(sid, "SELECT * FROM \"zv_items\" WHERE pk = '" + pk + "'");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(outcome(read).find("result")->find("rows")->items().size(), 0u) << read.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

// SQL's CREATE TABLE typed in the editor: the server's "unsupported statement"
// alone leaves the user nowhere, so the answer says where tables are made.
TEST_F(DynamoServeTest, CreateTableSaysWhereTablesAreMade) {
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  // The second spelling has leading blanks, lower case and a quoted name. The advice hangs on the
  // statement's leading keyword being CREATE, so both forms have to lead to it.
  for (const std::string sql : {"CREATE TABLE zv_new (pk VARCHAR PRIMARY KEY)",
                                "  create table \"zv_new\" (pk string)"}) {
    Answer ran = run(sid, sql);
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const json::Value* error = outcome(ran).find("error");
    ASSERT_TRUE(error && !error->is_null()) << sql << ": " << ran.body;
    // The advice is a member of its own, `action`, beside the error's other members.
    const json::Value* action = error->find("action");
    ASSERT_TRUE(action && action->is_string()) << ran.body;
    EXPECT_EQ(action->as_string(),
              "DynamoDB's PartiQL has no CREATE TABLE: tables are made in the AWS console or with "
              "the AWS CLI, and this program cannot make them.");
  }
  // Another refused statement keeps the server's words alone.
  Answer other = run(sid, "INSERT INTO \"zv_items\" VALUE {'pk': ''}");
  ASSERT_EQ(other.status, 200u) << other.body;
  const json::Value* error = outcome(other).find("error");
  ASSERT_TRUE(error && !error->is_null()) << other.body;
  // Searches the whole body, so the advice may not turn up in the message, the hint or the action
  // of an INSERT that the server refused for another reason.
  EXPECT_EQ(other.body.find("CREATE TABLE"), std::string::npos) << other.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

// Walks through what the object tree and the document browser ask of one session: children,
// search, structure, definition, count, indexes, find and write. The reads use the peer's shared
// `orders` table; the one item written is deleted again.
TEST_F(DynamoServeTest, TreeSearchStructureDefinitionAndTheDocumentBrowser) {
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  // An unfinished object ending in a comma: the calls below append their own members and the
  // closing brace.
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  // The tree has no databases to list, so the region stands in that place, with a null schema. It
  // is the single root expected below and the parent of the tables.
  const std::string region = R"({"kind":"database","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + peer_->database + R"("})";
  Answer roots = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(roots.status, 200u) << roots.body;
  ASSERT_EQ(roots.value.items().size(), 1u) << roots.body;
  Answer tables = ipc("list_children", s + R"("parent":)" + region + "}");
  ASSERT_EQ(tables.status, 200u) << tables.body;
  EXPECT_NE(tables.body.find(R"("name":"orders")"), std::string::npos) << tables.body;
  // An upper-case query that has to match anywhere in a name and in either case: `orders` at its
  // start, `Customer_Orders` in its middle, and `zv_items` not at all.
  Answer hits = ipc("search_objects", s + R"("query":"ORD"})");
  ASSERT_EQ(hits.status, 200u) << hits.body;
  EXPECT_NE(hits.body.find(R"("name":"Customer_Orders")"), std::string::npos) << hits.body;
  EXPECT_NE(hits.body.find(R"("name":"orders")"), std::string::npos) << hits.body;
  EXPECT_EQ(hits.body.find("zv_items"), std::string::npos) << hits.body;

  const std::string object =
      R"({"kind":"table","database":")" + peer_->database + R"(","schema":null,"name":"orders"})";
  const std::string obj = R"("object":)" + object;
  Answer structure = ipc("table_structure", s + obj + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find(R"(pk (HASH) · sk (RANGE))"), std::string::npos) << structure.body;
  EXPECT_NE(structure.body.find(R"("name":"email")"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", s + obj + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  // The definition is JSON text carried inside a JSON string, so its quotes arrive escaped and the
  // search text needs the backslashes.
  EXPECT_NE(ddl.body.find(R"(\"BillingMode\": \"PROVISIONED\")"), std::string::npos) << ddl.body;
  EXPECT_NE(ddl.body.find("by_email"), std::string::npos) << ddl.body;

  Answer counted = ipc("documents_count", s + obj + R"(,"filter":""})");
  ASSERT_EQ(counted.status, 200u) << counted.body;
  // DynamoDB (and dynalite behind the fake) refresh "ItemCount" only every few hours and answer 0 for a
  // table filled since: that 0 is no count. A count given is an estimate, never that 0.
  EXPECT_EQ(counted.body.find(R"("count":0,)"), std::string::npos) << counted.body;
  // A body of null means that no count is known, which is accepted; a count that is given has to
  // be marked as inexact.
  if (counted.body != "null") {
    EXPECT_NE(counted.body.find(R"("exact":false)"), std::string::npos) << counted.body;
  }
  Answer indexes = ipc("documents_indexes", s + obj + "}");
  ASSERT_EQ(indexes.status, 200u) << indexes.body;
  // The primary key is listed first, before the secondary indexes, and the two lines below depend
  // on that order.
  ASSERT_GE(indexes.value.items().size(), 2u) << indexes.body;
  EXPECT_EQ(indexes.value.items()[0].find("name")->as_string(), "Primary key");
  EXPECT_EQ(indexes.value.items()[1].find("name")->as_string(), "by_email");

  Answer found =
      ipc("documents_find", s + R"("request":{)" + obj + R"(,"filter":"\"sk\" <= 3","limit":2}})");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.value.find("documents")->items().size(), 2u) << found.body;

  // The peer outlives one run: the written key is this run's own.
  const std::string pk =
      "serve-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Serves both as the key and as the whole item, since the item has no other attributes. The
  // insert answers with the key in this compact form, so spaces or another member order here would
  // break the comparison.
  const std::string key = R"({"pk":{"S":")" + pk + R"("},"sk":{"N":"1"}})";
  // Ends with the brace that closes the whole request, so it has to be appended last.
  const std::string ack = R"(,"confirmation":{"acknowledged":true}})";
  auto write = [&](const std::string& change) {
    return ipc("documents_write", s + obj + R"(,"change":)" + change + ack);
  };
  Answer inserted = write(R"({"op":"insert","text":)" + json_text(key) + "}");
  ASSERT_EQ(inserted.status, 200u) << inserted.body;
  EXPECT_EQ(inserted.value.find("value")->as_string(), key) << inserted.body;
  // The same insert again has to be refused: a plain put would silently replace the stored item.
  Answer again = write(R"({"op":"insert","text":)" + json_text(key) + "}");
  EXPECT_NE(again.body.find("An item with this key already exists."), std::string::npos)
      << again.body;
  Answer deleted = write(R"({"op":"delete","label":"pk","key":)" + json_text(key) + "}");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.value.find("status")->as_string(), "done") << deleted.body;
  // A second delete of the same key has to say that the item is gone, where DynamoDB's plain
  // delete would succeed without finding anything.
  Answer gone = write(R"({"op":"delete","label":"pk","key":)" + json_text(key) + "}");
  EXPECT_NE(gone.body.find("The item changed or no longer exists. Reload."), std::string::npos)
      << gone.body;

  // Texts the browser refuses before anything reaches the service.
  for (const std::string& filter :
       {std::string("pk = 'a'; DELETE FROM orders"), "pk = '" + std::string(9000, 'x') + "'"}) {
    // One filter tries to smuggle in a second statement; the other is longer than the 8192
    // characters a statement may have. Both have to come back as invalid input.
    Answer refused = ipc("documents_find", s + R"("request":{)" + obj + R"(,"filter":)" +
                                               json_text(filter) + R"(,"limit":5}})");
    EXPECT_NE(refused.body.find(R"("kind":"invalid_input")"), std::string::npos)
        << refused.body.substr(0, 300);
  }
  // The exact error kind is left open. What counts is that a made-up cursor gives an error and not
  // a first page of documents, which would look like a valid answer.
  Answer garbage =
      ipc("documents_find", s + R"("request":{)" + obj + R"(,"cursor":"not-a-token","limit":5}})");
  EXPECT_NE(garbage.body.find(R"("kind":)"), std::string::npos) << garbage.body.substr(0, 300);
  EXPECT_EQ(garbage.body.find(R"("documents")"), std::string::npos) << garbage.body.substr(0, 300);
}

// On a table with a sort key, the document editor's saves and deletes name
// the whole key: the partition holds two items and only the edited one
// changes. A typed write naming only the partition key is the server's
// refusal, however few items it would match.
TEST_F(DynamoServeTest, WritesOnACompositeKeyNameTheWholeKey) {
  // A table of this run's own, gone however the test ends: other tests count
  // the items of the shared ones.
  const std::string table = "zv_composite_" + std::to_string(::getpid());
  // The sort key is a Number, so the typed JSON below writes it as {"N":"1"}, while the PartiQL
  // texts write it bare.
  OwnTable own(table, {{"pk", "S", "HASH"}, {"sk", "N", "RANGE"}});
  ASSERT_TRUE(own.ready()) << own.error;
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  const std::string pk =
      "composite-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Two items share the partition key and differ only in `sk`, so a write that ignored the sort
  // key would show up on the wrong item or on both.
  for (const char* sk : {"1", "2"}) {
    Answer put = run(sid, "INSERT INTO \"" + table + "\" VALUE {'pk': '" + pk + "', 'sk': " + sk +
                              ", 'note': 'old'}");
    ASSERT_EQ(put.status, 200u) << put.body;
    ASSERT_TRUE(outcome(put).find("error")->is_null()) << put.body;
  }
  // Reduces the partition to one comparable text, "1:old 2:old " after the two inserts. It relies
  // on the rows coming in sort key order and on the columns `sk` and `note` in that order. When
  // the read fails it returns the raw body, so the comparison fails and shows the reason.
  const auto partition = [&] {
    Answer read = run(sid, "SELECT sk, note FROM \"" + table + "\" WHERE pk = '" + pk + "'");
    std::string kept;
    const json::Value* result = outcome(read).find("result");
    if (!result || !result->is_object()) return read.body;
    for (const json::Value& row : result->find("rows")->items())
      kept += row.items()[0].find("value")->as_string() + ":" +
              row.items()[1].find("value")->as_string() + " ";
    return kept;
  };
  const std::string object = R"({"sessionId":")" + sid +
                             R"(","object":{"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + table + R"("},)";
  const std::string key = R"({"pk":{"S":")" + pk + R"("},"sk":{"N":"1"}})";
  // The edits build on each other and cannot be reordered: the replace changes item 1 and leaves
  // item 2 alone, then the delete removes item 1, so that only "2:old " remains for the checks
  // that follow.
  const struct {
    std::string change;
    std::string kept;
  } edits[] = {
      {R"({"op":"replace","key":)" + json_text(key) + R"(,"text":)" +
           json_text(R"({"pk":{"S":")" + pk + R"("},"sk":{"N":"1"},"note":{"S":"new"}})") + "}",
       "1:new 2:old "},
      {R"({"op":"delete","label":"pk","key":)" + json_text(key) + "}", "2:old "},
  };
  for (const auto& c : edits) {
    Answer saved = ipc("documents_write", object + R"("change":)" + c.change +
                                              R"(,"confirmation":{"acknowledged":true}})");
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(saved.value.find("status")->as_string(), "done") << saved.body;
    // Read back with a plain PartiQL query and not through the document calls, so that the edit is
    // checked by another path than the one that made it.
    EXPECT_EQ(partition(), c.kept) << c.change;
  }
  // One item is left in the partition: a write naming only its partition key
  // would match just that one, and is refused all the same.
  for (const std::string& sql :
       {"UPDATE \"" + table + "\" SET note = 'x' WHERE pk = '" + pk + "'",
        "DELETE FROM \"" + table + "\" WHERE pk = '" + pk + "'",
        "UPDATE \"" + table + "\" SET note = 'x' WHERE pk = '" + pk + "' AND sk >= 2"}) {
    // The third statement does name `sk`, but with >= and not with =, and is refused like the two
    // that leave it out.
    Answer ran = run(sid, sql);
    ASSERT_EQ(ran.status, 200u) << ran.body;
    EXPECT_NE(ran.body.find("Where clause does not contain a mandatory equality on all key "
                            "attributes"),
              std::string::npos)
        << sql << ": " << ran.body;
  }
  EXPECT_EQ(partition(), "2:old ");
  // With equality on both key attributes the same typed delete is accepted, which shows that the
  // refusals above were about the key and not about the table or the session.
  Answer whole = run(sid, "DELETE FROM \"" + table + "\" WHERE pk = '" + pk + "' AND sk = 2");
  EXPECT_TRUE(outcome(whole).find("error")->is_null()) << whole.body;
  EXPECT_EQ(partition(), "");
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

// The transactions DynamoDB refuses whole come back as the refusal of the
// COMMIT, which closes the transaction and applies none of its writes.
TEST_F(DynamoServeTest, ARefusedTransactionCommitsNothing) {
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  const std::string pk =
      "tx-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // The item starts with n = 0, and the transactions below try to set 1, 2 or 3. Reading 0
  // afterwards therefore proves that none of their updates was applied.
  Answer put = run(sid, "INSERT INTO \"zv_items\" VALUE {'pk': '" + pk + "', 'n': 0}");
  ASSERT_TRUE(outcome(put).find("error")->is_null()) << put.body;
  const std::string set = "UPDATE \"zv_items\" SET n = ";
  const std::string where = " WHERE pk = '" + pk + "'";
  // The first case touches one item twice, which DynamoDB refuses outright. In the second the
  // INSERT alone would succeed, but the UPDATE demands n = 99 while n is 0, so the INSERT has to
  // fall with it.
  const struct {
    std::vector<std::string> writes;
    std::string says;
  } cases[] = {
      {{set + "1" + where, set + "2" + where},
       "Transaction request cannot include multiple operations on one item"},
      {{"INSERT INTO \"zv_items\" VALUE {'pk': '" + pk + "-new', 'n': 1}",
        set + "3" + where + " AND n = 99"},
       "The transaction was cancelled"},
  };
  for (const auto& c : cases) {
    // Beginning again on the same session also checks the turn before: had the failed COMMIT left
    // its transaction open, this BEGIN would be refused.
    ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})").status,
              200u);
    for (const std::string& w : c.writes) {
      Answer queued = run(sid, w);
      EXPECT_NE(queued.body.find("Queued; runs at COMMIT."), std::string::npos) << queued.body;
    }
    Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
    // A refused commit is an HTTP error with status 400, unlike a refused statement, which answers
    // 200 with the error in its outcome.
    EXPECT_EQ(committed.status, 400u) << committed.body;
    EXPECT_NE(committed.body.find("The transaction was not committed and is closed; none of its " +
                                  std::to_string(c.writes.size()) + " writes were applied."),
              std::string::npos)
        << committed.body;
    EXPECT_NE(committed.body.find(c.says), std::string::npos) << committed.body;
    Answer read = run(sid, "SELECT n FROM \"zv_items\" WHERE pk = '" + pk + "'");
    EXPECT_NE(read.body.find(R"("0")"), std::string::npos) << read.body;
    // Matters for the second case, whose INSERT was valid by itself. The first case never names
    // this key.
    Answer fresh = run(sid, "SELECT n FROM \"zv_items\" WHERE pk = '" + pk + "-new'");
    EXPECT_EQ(outcome(fresh).find("result")->find("rows")->items().size(), 0u) << fresh.body;
  }
  // The transaction is closed: the next statement runs at once.
  Answer after = run(sid, "DELETE FROM \"zv_items\"" + where);
  EXPECT_EQ(after.body.find("Queued"), std::string::npos) << after.body;
  EXPECT_TRUE(outcome(after).find("error")->is_null()) << after.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

// An export takes every item of a table, far past one page of the browser
// and one answer of the server, as a table and as a documents source
// without a limit.
TEST_F(DynamoServeTest, AnExportTakesEveryItem) {
  namespace dynamo = zv::engines::dynamodb;
  // The table is created and filled through a client of the test's own, since loading thousands of
  // items one statement at a time through the server would be slow.
  auto request = dynamo::test::peer_request();
  ASSERT_TRUE(request);
  auto client = dynamo::build_client(*request);
  ASSERT_TRUE(client) << client.error().message;
  const std::string table = "zv_export_" + std::to_string(::getpid());
  auto str = [](std::string s) { return json::Value::string(std::move(s)); };
  auto made = dynamo::call_api(
      **client, "CreateTable",
      json::Value::object(
          {{"TableName", str(table)},
           {"AttributeDefinitions",
            json::Value::array({json::Value::object(
                {{"AttributeName", str("pk")}, {"AttributeType", str("S")}})})},
           {"KeySchema", json::Value::array({json::Value::object(
                             {{"AttributeName", str("pk")}, {"KeyType", str("HASH")}})})},
           {"BillingMode", str("PAY_PER_REQUEST")}}));
  ASSERT_TRUE(made) << made.error().message;
  // Items can be written only once the table is ACTIVE; the helper returns an empty text when it
  // is.
  const std::string inactive = dynamo::test::wait_until_active(**client, table);
  ASSERT_EQ(inactive, "");
  constexpr int kItems = 10001;
  // BatchWriteItem takes at most 25 items per call. 10001 items make 400 full batches and a last
  // one with the single item 10000, which std::min keeps from running past the end.
  for (int first = 0; first < kItems; first += 25) {
    std::vector<json::Value> puts;
    for (int i = first; i < std::min(first + 25, kItems); ++i) {
      const std::string n = std::to_string(i);
      puts.push_back(json::Value::object({{"PutRequest",
                                           json::Value::object({{"Item",
                                                                 json::Value::object({
                                                                     {"pk", json::Value::object({{"S", str("k" + n)}})},
                                                                     {"n", json::Value::object({{"N", str(n)}})},
                                                                 })}})}}));
    }
    auto written = dynamo::call_api(
        **client, "BatchWriteItem",
        json::Value::object({{"RequestItems",
                              json::Value::object({{table, json::Value::array(std::move(puts))}})}}));
    ASSERT_TRUE(written) << written.error().message;
    const json::Value* left = written->find("UnprocessedItems");
    // BatchWriteItem can succeed and still hand back items it did not store. One left behind would
    // make the export counts below wrong, so the test stops here instead.
    ASSERT_TRUE(!left || !left->is_object() || left->members().empty()) << json::to_string(*written);
  }
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  const std::string object = R"({"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + table + R"("})";
  // All four counts are expected to be the full 10001; a single item lost at a page edge is enough
  // to fail.
  const ExportCounts all{kItems, kItems, kItems, kItems};
  EXPECT_EQ(export_counts(sid, R"({"type":"table","object":)" + object + "}"), all);
  // The limit of 0 stands for no limit, and the null cursor starts at the first item.
  EXPECT_EQ(export_counts(sid, R"({"type":"documents","request":{"object":)" + object +
                                   R"(,"limit":0,"cursor":null}})"),
            all);
  (void)dynamo::call_api(**client, "DeleteTable", json::Value::object({{"TableName", str(table)}}));
}

// Keys are compared by value, as DynamoDB compares them: two rows naming one
// Number (or Binary) key however written are refused before anything is
// written, in one batch of 25, across its edge and across the import's
// batches.
TEST_F(DynamoServeTest, AnImportWhoseRowsNameOneKeyTwiceWritesNothing) {
  const std::string stem = "zv_import_keys_" + std::to_string(::getpid());
  // The suffix of the name tells the loop below which kind of key to write: "_n" for Number keys,
  // "_b" for Binary ones.
  OwnTable numbers(stem + "_n", {{"pk", "N", "HASH"}});
  ASSERT_TRUE(numbers.ready()) << numbers.error;
  OwnTable binaries(stem + "_b", {{"pk", "B", "HASH"}});
  ASSERT_TRUE(binaries.ready()) << binaries.error;
  const std::string sid = connect_session();
  ASSERT_FALSE(sid.empty());
  // 38 digits are the full precision of a DynamoDB number. A double keeps about 17 of them, so
  // this key and its exponent form can be matched reliably only digit by digit.
  const std::string digits38 = "12345678901234567890123456789012345678";
  // The pairs are different spellings of one value: -1.50 and -15E-1 are both minus one and a
  // half, 0.000120 and 1.2e-4 are the same small fraction. Their row numbers place them inside a
  // batch of 25, on both sides of its edge, or 500 rows apart.
  const struct {
    std::string table;
    std::size_t first, second;  // 1-based rows holding the one key
    std::string a, b;
  } cases[] = {
      {stem + "_n", 3, 5, "3", "3.0"},     // in one batch
      {stem + "_n", 1, 26, "1", "1e0"},    // across the batch edge
      {stem + "_n", 25, 26, "10", "1e1"},  // the last of one batch, the first of the next
      {stem + "_n", 2, 27, "0", "-0"},
      {stem + "_n", 4, 30, "-1.50", "-15E-1"},
      {stem + "_n", 6, 28, digits38, "1.2345678901234567890123456789012345678e37"},
      {stem + "_n", 7, 8, "0.000120", "1.2e-4"},
      // Across the import's own batches of 500 rows.
      {stem + "_n", 1, 501, "5", "5.00"},
      {stem + "_b", 9, 29, "AQID", "AQID"},
  };
  for (const auto& c : cases) {
    const bool binary = c.table.ends_with("_b");
    // At least 30 rows, of distinct keys but for the pair.
    std::string csv = "pk,n\n";
    // Four rows follow the second of the pair when it comes late: row 30 gives 34 rows and row 501
    // gives 505, so the second import batch is not just the duplicate.
    for (std::size_t row = 1; row <= std::max<std::size_t>(30, c.second + 4); ++row) {
      // Binary keys of three bytes each, written as canonical base64.
      std::string key = binary ? std::string("AA") + static_cast<char>('A' + row % 26) +
                                     static_cast<char>('A' + row / 26)
                               : std::to_string(1000 + row);
      // The other rows use 1001 and upwards, or base64 texts starting with "AA", so they cannot
      // meet a pair's value by accident and the pair is the only duplicate.
      if (row == c.first) key = c.a;
      if (row == c.second) key = c.b;
      csv += key + "," + std::to_string(row) + "\n";
    }
    const std::string file = (dir_ / "keys.csv").string();
    {
      // The inner scope closes the stream, which flushes it, before the server is told to read the
      // file. The name is reused by each case, hence the truncation.
      std::ofstream out(file, std::ios::trunc);
      out << csv;
    }
    const std::string object = R"({"kind":"table","database":")" + peer_->database +
                               R"(","schema":null,"name":")" + c.table + R"("})";
    Answer imported = ipc(
        "import_data",
        R"({"sessionId":")" + sid + R"(","object":)" + object +
            R"(,"source":{"type":"csv","path":)" + json_text(file) +
            R"(,"options":{}},"mapping":[{"column":"pk","field":0},{"column":"n","field":1}],"jobId":"k"})");
    // Rows are counted from 1 without the header line, as in "Rows 3 and 5 have the same key" for
    // the first case.
    const std::string expected = "Rows " + std::to_string(c.first) + " and " +
                                 std::to_string(c.second) + " have the same key";
    EXPECT_EQ(imported.status, 400u) << c.a << " / " << c.b << ": " << imported.body;
    EXPECT_NE(imported.message().find(expected), std::string::npos)
        << c.a << " / " << c.b << ": " << imported.body;
    // The cases share their table, so each one has to leave it empty. For the pair in rows 1 and
    // 501 this also proves that the first 500 rows were not written before the duplicate was
    // found.
    Answer left = run(sid, "SELECT pk FROM \"" + c.table + "\"");
    ASSERT_EQ(left.status, 200u) << left.body;
    const json::Value* result = outcome(left).find("result");
    ASSERT_TRUE(result && result->is_object()) << left.body;
    EXPECT_EQ(result->find("rows")->items().size(), 0u)
        << c.a << " / " << c.b << ": nothing is written";
  }
  // Keys that only look alike are distinct items: all 30 rows land.
  std::string csv = "pk,n\n";
  // 1 and 1.000001 sit in rows 1 and 26, on both sides of the batch edge, where the loop above had
  // real duplicates. A comparison that rounded would refuse this file.
  for (std::size_t row = 1; row <= 30; ++row)
    csv += (row == 1    ? std::string("1")
            : row == 26 ? std::string("1.000001")
                        : std::to_string(1000 + row)) +
           "," + std::to_string(row) + "\n";
  const std::string file = (dir_ / "distinct.csv").string();
  {
    std::ofstream out(file, std::ios::trunc);
    out << csv;
  }
  Answer imported = ipc(
      "import_data",
      R"({"sessionId":")" + sid + R"(","object":{"kind":"table","database":")" + peer_->database +
          R"(","schema":null,"name":")" + stem + R"(_n"},"source":{"type":"csv","path":)" +
          json_text(file) +
          R"(,"options":{}},"mapping":[{"column":"pk","field":0},{"column":"n","field":1}],"jobId":"d"})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // The import reports what it wrote; all 30 rows have to be counted, the near-equal pair
  // included.
  EXPECT_EQ(imported.value.find("value")->find("rows")->as_uint64(), 30u) << imported.body;
}

}  // namespace
