// Black-box: the real binary in serve mode with a fresh data folder lists
// MongoDB as available, tests, saves (its password in the keyring peer),
// connects to and disconnects from the fake MongoDB program of
// scripts/start-test-peers, over TLS verified with the run's CA. The fake
// holds what the tests write, so each test writes its own collections (names
// of its own, as every test binary of a run shares the one fake).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/mongodb/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::mongodb::testing::MongoPeer;
using zv::engines::mongodb::testing::TlsFilesPeer;

// Each test gets its own server through the fixture and talks to it with ipc calls. The helpers
// build the request bodies and pick single outcomes out of the answers.
class MongoServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = MongoPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    // Both peers are checked before the server starts, so a run without the keyring peer skips
    // here and starts nothing.
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  /// The peer's database as a connection that stores `password`.
  SavedConnection connection(const std::string& password) const {
    // The password is a parameter so that a test can pass a wrong one while everything else stays
    // the peer's.
    return {.name = "MongoDB",
            .config = peer_config(zv::core::EngineKind::mongodb, *peer_),
            .password = password};
  }

  /// Saves the peer's connection and connects; the session id.
  std::string open() {
    const std::string sid = open_session(connection(peer_->password));
    // A non-void function cannot use ASSERT, so callers get the empty id back and have to stop on
    // it themselves.
    EXPECT_FALSE(sid.empty());
    return sid;
  }

  /// Runs `script`; `confirmed` answers the confirmation a destructive statement asks for.
  Answer run(const std::string& sid, const std::string& script, bool confirmed = false) const {
    std::string body;
    // The script goes through the JSON writer because scripts here hold quotes and newlines that
    // need escaping.
    json::Writer w(body);
    w.begin_object().key("sessionId").string(sid).key("sql").string(script);
    // The key is left out altogether unless asked for, so an unconfirmed run is sent as a plain
    // one.
    if (confirmed)
      w.key("confirmation").begin_object().key("acknowledged").boolean(true).end_object();
    w.end_object();
    return ipc("run_sql", body);
  }

  /// The one outcome of a one-statement script that ran, or null (the test then fails).
  static const json::Value* outcome(const Answer& a, std::size_t i = 0) {
    // The outcomes sit at value.outcomes in the answer. The pointer returned leads into `a`, so
    // the answer must be kept in a variable for as long as the outcome is used.
    const json::Value* value = a.value.is_object() ? a.value.find("value") : nullptr;
    const json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    // A statement that failed still comes in a 200 answer with its error inside the outcome, so
    // this checks only that the script was run and that outcome `i` exists.
    if (a.status != 200u || !outcomes || outcomes->items().size() <= i) {
      // The body is cut to 400 characters because an answer can carry a great many rows.
      ADD_FAILURE() << a.body.substr(0, 400);
      return nullptr;
    }
    return &outcomes->items()[i];
  }

  /// Whether outcome `i` of the script ran without an error (the test fails otherwise).
  static bool succeeded(const Answer& a, std::size_t i = 0) {
    const json::Value* o = outcome(a, i);
    const json::Value* error = o ? o->find("error") : nullptr;
    // Success is an explicit null under "error"; an outcome without that key counts as a failure.
    EXPECT_TRUE(error && error->is_null()) << a.body.substr(0, 400);
    return error && error->is_null();
  }

  /// Inserts documents {_id: i, n: i} for i in 1..count into `collection`.
  void seed(const std::string& sid, const std::string& collection, int count) {
    // A count of 2 gives insertMany([{_id:1,n:1},{_id:2,n:2}]). Tests rely on _id and n being
    // equal and running from 1 without gaps.
    std::string script = "db." + collection + ".insertMany([";
    for (int i = 1; i <= count; ++i)
      script += (i > 1 ? "," : "") + std::string("{_id:") + std::to_string(i) +
                ",n:" + std::to_string(i) + "}";
    script += "])";
    const Answer ran = run(sid, script);
    const json::Value* o = outcome(ran);
    // ASSERT needs a function returning void, and it leaves only this helper, not the test that
    // called it.
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->find("error")->is_null()) << ran.body.substr(0, 400);
    EXPECT_EQ(o->find("result")->find("affected")->as_uint64(), static_cast<std::uint64_t>(count));
  }

  // A key with its value but no outer braces, so that it can be placed among the other keys of a
  // request.
  std::string object(const std::string& collection) const {
    return R"("object":{"kind":"table","database":")" + peer_->database +
           R"(","schema":null,"name":")" + collection + R"(","parent":null})";
  }

  // The random number keeps collections apart when tests, or several runs, write to the same fake.
  static std::string unique_name(const std::string& stem) {
    std::random_device r;
    return stem + "_" + std::to_string(r() % 1000000000u);
  }

  // Set in SetUp before any test body runs, which is why the tests dereference it without a check.
  std::optional<MongoPeer> peer_;
};

// The text as a quoted and escaped JSON string, for values such as page cursors and document texts
// that are pasted into a hand-built body.
std::string json_string(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

// Follows one connection from the engine list to its deletion. The order matters: connect takes
// the id that saving gave, and disconnect the session id that connect gave.
TEST_F(MongoServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  // A separate flag, because the loop alone would pass if the engine were missing from the list.
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "mongodb") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  // The draft travels inside the request, so the connection is tested before anything has been
  // saved.
  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password)) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "MongoDB 7.0.0-fake");
  EXPECT_EQ(tested.value.find("user")->as_string(), peer_->user);
  EXPECT_EQ(tested.value.find("database")->as_string(), peer_->database);

  // Same connection with another password: the refusal has to be of kind "auth", and its text must
  // not contain the peer's real password.
  Answer wrong = ipc("test_connection", R"({"draft":)" + draft_json(connection("not-it")) + "}");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  EXPECT_EQ(wrong.kind(), "auth") << wrong.body;
  EXPECT_EQ(wrong.body.find(peer_->password), std::string::npos);

  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // The pointer leads into `opened`, which therefore has to stay alive through the checks below.
  const json::Value* server = opened.value.find("server");
  EXPECT_EQ(server->find("engine")->as_string(), "mongodb");
  EXPECT_EQ(server->find("version")->as_string(), "MongoDB 7.0.0-fake");
  // Shows that the certificate was checked, and not merely that the link is encrypted.
  EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  // A command with nothing to return answers with a JSON null.
  EXPECT_EQ(closed.body, "null");
  // Takes the saved password out of the shared keyring again.
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

TEST_F(MongoServeTest, ScriptWritesReadsPagesAndErrors) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  const std::string numbers = unique_name("numbers");
  // The chosen database stays with the session, so the later scripts can say `db.` without naming
  // it again.
  ASSERT_TRUE(succeeded(run(sid, "use " + peer_->database)));
  seed(sid, numbers, 2500);

  // Every document comes back once, over the first batch and fetch_more pages.
  Answer ran = run(sid, "db." + numbers + ".find()");
  const json::Value* all = outcome(ran);
  ASSERT_NE(all, nullptr);
  ASSERT_TRUE(all->find("error")->is_null()) << ran.body.substr(0, 400);
  // Counts the rows that came with the script's own answer; the fetched pages are added to them.
  std::size_t rows = all->find("result")->find("rows")->items().size();
  // Without this the loop below would prove nothing, as all rows could have come in the first
  // answer.
  ASSERT_TRUE(all->find("can_fetch_more")->as_bool()) << ran.body.substr(0, 400);
  // Bounded so that a has_more that never turns false ends in a wrong row count and not in an
  // endless loop. Ten pages of 1000 are more than 2500 documents need.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":1000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 400);
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // A document lost or repeated at the border between two pages changes this sum.
  EXPECT_EQ(rows, 2500u);

  // Answers computed from the data: a filtered, sorted, limited find; counts; a group.
  struct Case {
    std::string script;
    std::string expected;  // in the outcome's text
  };
  // Worked out from n = 1..2500. The find shows each number twice because the columns are _id and
  // n. The group adds 1+2+3+4 = 10 under a null _id. The distinct asks for 3, 7 and 3000, and 3000
  // lies outside the data, so two values remain.
  const std::vector<Case> cases = {
      {"db." + numbers + ".find({ n: { $gt: 2497 } }).sort({ n: -1 }).limit(2)",
       R"("rows":[[{"kind":"number","value":"2500"},{"kind":"number","value":"2500"}],[{"kind":"number","value":"2499"},{"kind":"number","value":"2499"}]])"},
      {"db." + numbers + ".countDocuments({ n: { $lte: 100 } })",
       R"("rows":[[{"kind":"number","value":"100"}]])"},
      {"db." + numbers + ".estimatedDocumentCount()",
       R"("rows":[[{"kind":"number","value":"2500"}]])"},
      {"db." + numbers +
           ".aggregate([{ $match: { n: { $lte: 4 } } }, { $group: { _id: null, total: { $sum: '$n' "
           "} } }])",
       R"("rows":[[{"kind":"null"},{"kind":"number","value":"10"}]])"},
      {"db." + numbers + ".distinct('n', { n: { $in: [3, 7, 3000] } })",
       R"("rows":[[{"kind":"number","value":"3"}],[{"kind":"number","value":"7"}]])"},
  };
  for (const Case& c : cases) {
    Answer a = run(sid, c.script);
    const json::Value* o = outcome(a);
    ASSERT_NE(o, nullptr) << c.script;
    EXPECT_TRUE(o->find("error")->is_null()) << c.script << "\n" << a.body.substr(0, 400);
    // Looks for the exact piece of compact JSON, so the order of rows and columns is checked along
    // with the values.
    EXPECT_NE(a.body.find(c.expected), std::string::npos) << c.script << "\n"
                                                          << a.body.substr(0, 600);
  }

  // Updates land; a unique index refuses a repeat.
  Answer updated =
      run(sid, "db." + numbers + ".updateMany({ n: { $lte: 3 } }, { $inc: { n: 10000 } })");
  ASSERT_TRUE(succeeded(updated));
  // The documents with n 1, 2 and 3 become 10001, 10002 and 10003; the find by _id 2 then has to
  // show 10002.
  EXPECT_EQ(outcome(updated)->find("result")->find("affected")->as_uint64(), 3u) << updated.body;
  EXPECT_NE(run(sid, "db." + numbers + ".find({ _id: 2 })")
                .body.find(R"({"kind":"number","value":"10002"})"),
            std::string::npos);
  // The index can be built because the values are still distinct after the update. Its name, n_1,
  // comes from the key and direction and appears in the error below.
  ASSERT_TRUE(succeeded(run(sid, "db." + numbers + ".createIndex({ n: 1 }, { unique: true })")));
  // 10002 is the value that document 2 got from the update, so this insert collides with it.
  Answer repeated = run(sid, "db." + numbers + ".insertOne({ n: 10002 })");
  // The message is compared from the code through namespace, index name and key, so the server's
  // text has to arrive unshortened.
  EXPECT_NE(repeated.body.find("E11000 duplicate key error collection: " + peer_->database + "." +
                               numbers + " index: n_1 dup key: { n: 10002 }"),
            std::string::npos)
      << repeated.body;

  // The server's own errors: an unknown collection and an unknown command.
  Answer nowhere = run(sid, "db." + unique_name("nowhere") + ".getIndexes()");
  EXPECT_NE(nowhere.body.find("ns does not exist"), std::string::npos) << nowhere.body;
  Answer unknown = run(sid, "db.runCommand({ frobnicate: 1 })");
  EXPECT_NE(unknown.body.find("no such command: 'frobnicate'"), std::string::npos) << unknown.body;

  // A drop asks for confirmation, hence the `true`. It also takes the documents out of the fake
  // that other tests share.
  EXPECT_TRUE(succeeded(run(sid, "db." + numbers + ".drop()", true)));
}

// The absence of transactions is checked in three places: the capabilities of the connect answer,
// the transaction command, and scripts run with manual commit switched on.
TEST_F(MongoServeTest, AStandaloneServerHasNoTransactionsOnAnyRoad) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  // Read from the connect answer that the fixture keeps when a session is opened.
  const json::Value* caps = last_connect_.find("capabilities");
  ASSERT_NE(caps, nullptr) << "no capabilities in the connect answer";
  EXPECT_FALSE(caps->find("transactions")->as_bool());
  const std::string kept = unique_name("kept");
  ASSERT_TRUE(succeeded(run(sid, "use " + peer_->database)));

  // Every transaction action is refused before anything reaches the server.
  for (const std::string action : {"begin", "commit", "rollback"}) {
    // All three actions must give the same status, kind and message, although no transaction was
    // ever begun.
    Answer a = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":")" + action + "\"}");
    EXPECT_EQ(a.status, 400u) << action << ": " << a.body;
    EXPECT_EQ(a.kind(), "unsupported") << action << ": " << a.body;
    EXPECT_EQ(a.message(), "MongoDB has no transactions; each statement is applied on its own.")
        << action;
  }

  // Manual commit sends no implicit BEGIN here: each statement is applied
  // and the run answers auto, the documents stored.
  ASSERT_EQ(ipc("save_settings", R"({"settings":{"manual_commit":true}})").status, 200u);
  // The counts add up: one document, then two more, and the update matches all three because each
  // _id is above 0.
  const struct {
    std::string script;
    std::uint64_t affected;
  } writes[] = {
      {"db." + kept + ".insertOne({ _id: 1 })", 1},
      {"db." + kept + ".insertMany([{ _id: 2 }, { _id: 3 }])", 2},
      {"db." + kept + ".updateMany({ _id: { $gt: 0 } }, { $set: { k: 1 } })", 3},
  };
  for (const auto& w : writes) {
    Answer ran = run(sid, w.script);
    ASSERT_TRUE(succeeded(ran)) << w.script;
    EXPECT_EQ(outcome(ran)->find("result")->find("affected")->as_uint64(), w.affected) << w.script;
    // "auto" after each write means that no transaction was left open by it.
    EXPECT_EQ(ran.value.find("value")->find("tx")->as_string(), "auto") << ran.body;
  }
  // Counts the documents that carry the field set by the last update, so it gives 3 only if the
  // inserts and the update were all applied.
  EXPECT_NE(run(sid, "db." + kept + ".countDocuments({ k: 1 })")
                .body.find(R"("rows":[[{"kind":"number","value":"3"}]])"),
            std::string::npos);
  // Switched off again before the drop, so the clean-up does not run under manual commit.
  ASSERT_EQ(ipc("save_settings", R"({"settings":{"manual_commit":false}})").status, 200u);
  EXPECT_TRUE(succeeded(run(sid, "db." + kept + ".drop()", true)));
}

TEST_F(MongoServeTest, LongIdsPastTwoToTheFiftyThirdAreDistinctDocuments) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  const std::string longs = unique_name("longs");
  ASSERT_TRUE(succeeded(run(sid, "use " + peer_->database)));
  // 2^53 and 2^53+1 are one double apart from nothing: only an exact compare
  // keeps them two documents.
  Answer inserted = run(sid, "db." + longs +
                                 ".insertMany([{ _id: NumberLong('9007199254740992'), n: 'a' }, "
                                 "{ _id: NumberLong('9007199254740993'), n: 'b' }])");
  ASSERT_TRUE(succeeded(inserted));
  // Two affected documents mean that the second _id was not refused as a repeat of the first.
  EXPECT_EQ(outcome(inserted)->find("result")->find("affected")->as_uint64(), 2u);
  Answer updated =
      run(sid, "db." + longs +
                   ".updateOne({ _id: NumberLong('9007199254740993') }, { $set: { n: 'c' } })");
  ASSERT_TRUE(succeeded(updated));
  // A compare through doubles could not tell the two ids apart. The count says that one document
  // changed, and the find below says which one.
  EXPECT_EQ(outcome(updated)->find("result")->find("affected")->as_uint64(), 1u) << updated.body;
  // Sorting by n puts 'a' before 'c', so the expected rows show that the id ending in 992 kept its
  // text and the one ending in 993 was changed.
  Answer found = run(sid, "db." + longs + ".find().sort({ n: 1 })");
  ASSERT_TRUE(succeeded(found));
  EXPECT_NE(
      found.body.find(
          R"("rows":[[{"kind":"number","value":"9007199254740992"},{"kind":"text","value":"a"}],[{"kind":"number","value":"9007199254740993"},{"kind":"text","value":"c"}]])"),
      std::string::npos)
      << found.body.substr(0, 800);
  // The exact compare has to work the other way too: a true repeat of a long id is still refused.
  Answer again = run(sid, "db." + longs + ".insertOne({ _id: NumberLong('9007199254740993') })");
  EXPECT_NE(again.body.find("E11000 duplicate key error"), std::string::npos) << again.body;
  EXPECT_TRUE(succeeded(run(sid, "db." + longs + ".drop()", true)));
}

TEST_F(MongoServeTest, CancelStopsASlowAggregate) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  // The fake program makes every read of `slow` take minutes.
  auto running = std::async(std::launch::async, [&] {
    // Runs on a thread of its own because the call does not return until the aggregate ends, and
    // the cancel has to be sent meanwhile.
    return run(sid, "use " + peer_->database + ";\ndb.slow.aggregate([{ $match: {} }])");
  });
  Answer cancelled;
  // The script may not have reached the server yet, so the cancel is repeated until it answers
  // true: at most 100 tries, 50 ms apart, about five seconds of waiting.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    if (cancelled.body == "true") break;
  }
  EXPECT_EQ(cancelled.body, "true");
  // Joins the other thread. It returns soon only because the cancel took effect.
  Answer stopped = running.get();
  // A cancelled script still answers 200; the cancellation is reported inside the body.
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;
}

// Takes one collection through the whole document browser and then through the explorer,
// structure, plan and monitor calls. The steps build on one another: later counts depend on the
// earlier insert, replace and delete.
TEST_F(MongoServeTest, DocumentBrowserFindsPagesAndWrites) {
  const std::string sid = open();
  ASSERT_FALSE(sid.empty());
  // The connect answer describes the document browser; the object must be there for an engine that
  // has one.
  const json::Value* documents = last_connect_.find("documents");
  ASSERT_TRUE(documents && documents->is_object());
  EXPECT_EQ(documents->find("language")->as_string(), "MQL");

  // Made in the editor: a collection, its documents and a view over them.
  const std::string numbers = unique_name("numbers");
  const std::string evens = unique_name("evens");
  // Index 1 picks the second statement, createCollection, as `use` is outcome 0.
  ASSERT_TRUE(succeeded(
      run(sid, "use " + peer_->database + ";\ndb.createCollection('" + numbers + "')"), 1));
  seed(sid, numbers, 2500);
  // The view keeps even values of n, which is 1250 of the 2500 documents.
  ASSERT_TRUE(succeeded(run(sid, "db.createView('" + evens + "', '" + numbers +
                                     "', [{ $match: { n: { $mod: [2, 0] } } }])")));

  // The open start of a request body, ending in a comma: every use has to add at least one key and
  // the closing brace.
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string object_n = object(numbers);
  Answer first = ipc("documents_find", s + R"("request":{)" + object_n + R"(,"limit":1000}})");
  ASSERT_EQ(first.status, 200u) << first.body.substr(0, 300);
  // A reference into `first`, which must therefore outlive every use of page1 down to the key
  // checks.
  const auto& page1 = first.value.find("documents")->items();
  ASSERT_EQ(page1.size(), 1000u);
  // A string here means that there is another page. The test hands it back as it came, without
  // reading anything into it.
  const json::Value* next = first.value.find("next");
  ASSERT_TRUE(next->is_string()) << first.body.substr(0, 300);
  // The cursor goes through json_string because quotes or backslashes inside it would break the
  // hand-built body.
  Answer second =
      ipc("documents_find", s + R"("request":{)" + object_n + R"(,"limit":1000,"cursor":)" +
                                json_string(next->as_string()) + "}}");
  ASSERT_EQ(second.status, 200u) << second.body.substr(0, 300);
  const auto& page2 = second.value.find("documents")->items();
  ASSERT_EQ(page2.size(), 1000u);
  // Keys are the _id as text. The second page starting at 1001, right after a first page of 1000,
  // shows that nothing is skipped or repeated at the border.
  EXPECT_EQ(page1[0].find("key")->as_string(), "1");
  EXPECT_EQ(page2[0].find("key")->as_string(), "1001");

  // A filter and a sort, and an exact count; the view answers from its pipeline.
  Answer filtered = ipc("documents_find",
                        s + R"("request":{)" + object_n +
                            R"(,"filter":"{ n: { $gt: 2497 } }","sort":"{ n: -1 }","limit":10}})");
  ASSERT_EQ(filtered.status, 200u) << filtered.body.substr(0, 300);
  std::vector<std::string> keys;
  for (const auto& d : filtered.value.find("documents")->items())
    keys.push_back(d.find("key")->as_string());
  // Three documents have n above 2497, fewer than the limit of 10, so the filter and not the limit
  // decides the length.
  EXPECT_EQ(keys, (std::vector<std::string>{"2500", "2499", "2498"}));
  // Compared as a whole body, so the count must also be marked exact.
  Answer counted = ipc("documents_count", s + object_n + R"(,"filter":"{ n: { $lte: 100 } }"})");
  EXPECT_EQ(counted.body, R"({"count":100,"exact":true})");
  // An empty filter counts everything the view shows, which is its 1250 even numbers.
  Answer in_view = ipc("documents_count", s + object(evens) + R"(,"filter":""})");
  EXPECT_NE(in_view.body.find(R"("count":1250)"), std::string::npos) << in_view.body;

  // Writes land and read back, in the types they were written in.
  const std::string ack = R"(,"confirmation":{"acknowledged":true}})";
  // The confirmation text ends with the brace that closes the request, so it has to be added last,
  // after the change.
  Answer inserted = ipc(
      "documents_write",
      s + object_n +
          R"(,"change":{"op":"insert","text":"{ name: 'a', i: NumberInt(7), l: NumberLong(9), d: 2.5, at: ISODate('2024-01-02T03:04:05Z') }"})" +
          ack);
  ASSERT_EQ(inserted.status, 200u) << inserted.body;
  EXPECT_EQ(inserted.value.find("status")->as_string(), "done") << inserted.body;
  // The text had no _id, so one was generated. Its value is not known in advance; only its first
  // ten characters, ObjectId(' with the quote, are compared.
  EXPECT_EQ(inserted.value.find("value")->as_string().substr(0, 10), "ObjectId('") << inserted.body;
  Answer typed = ipc("documents_find",
                     s + R"("request":{)" + object_n + R"(,"filter":"{ name: 'a' }","limit":10}})");
  ASSERT_EQ(typed.status, 200u) << typed.body;
  ASSERT_EQ(typed.value.find("documents")->items().size(), 1u) << typed.body;
  // Field name to type label. A field missing from the answer reads as an empty label and so fails
  // its check below.
  std::map<std::string, std::string> types;
  for (const auto& f : typed.value.find("documents")->items()[0].find("fields")->items())
    types[f.find("key")->as_string()] = f.find("type_label")->as_string();
  EXPECT_EQ(types["_id"], "ObjectId") << typed.body;
  EXPECT_EQ(types["i"], "Int32") << typed.body;
  EXPECT_EQ(types["l"], "Int64") << typed.body;
  EXPECT_EQ(types["d"], "Double") << typed.body;
  EXPECT_EQ(types["at"], "Date") << typed.body;

  // The document is addressed by its key "1", and the new text repeats the same _id. Its n of -5
  // is the only negative value in the collection, so the filter below must find exactly this
  // document.
  Answer replaced = ipc(
      "documents_write",
      s + object_n + R"(,"change":{"op":"replace","key":"1","text":"{ _id: 1, n: -5 }"})" + ack);
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(replaced.value.find("status")->as_string(), "done") << replaced.body;
  Answer reread = ipc("documents_find", s + R"("request":{)" + object_n +
                                            R"(,"filter":"{ n: { $lt: 0 } }","limit":10}})");
  ASSERT_EQ(reread.value.find("documents")->items().size(), 1u) << reread.body;
  EXPECT_EQ(reread.value.find("documents")->items()[0].find("key")->as_string(), "1");
  // Deletes the document that was just replaced, again by its key.
  Answer deleted =
      ipc("documents_write",
          s + object_n + R"(,"change":{"op":"delete","key":"1","label":"_id: 1"})" + ack);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.value.find("status")->as_string(), "done") << deleted.body;
  // 2500 seeded, one inserted and one deleted leave 2500.
  EXPECT_EQ(ipc("documents_count", s + object_n + R"(,"filter":""})").body,
            R"({"count":2500,"exact":true})");

  // The explorer, structure, plans and monitor through the same session.
  Answer databases = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(databases.status, 200u) << databases.body;
  EXPECT_NE(databases.body.find(R"("name":")" + peer_->database + R"(","expandable":true)"),
            std::string::npos)
      << databases.body;
  Answer collections =
      ipc("list_children", R"({"sessionId":")" + sid +
                               R"(","parent":{"kind":"database","database":")" + peer_->database +
                               R"(","schema":null,"name":")" + peer_->database + R"("}})");
  ASSERT_EQ(collections.status, 200u) << collections.body;
  EXPECT_NE(collections.body.find(R"("name":")" + numbers + R"(")"), std::string::npos)
      << collections.body;
  // The view is listed beside the collections, and its comment names the collection it reads from.
  EXPECT_NE(collections.body.find(R"("comment":"view on )" + numbers + R"(")"), std::string::npos)
      << collections.body;
  Answer structure = ipc("table_structure", s + object_n + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  // The field that identifies a row, on which editing by key depends.
  EXPECT_NE(structure.body.find(R"("row_identity":["_id"])"), std::string::npos) << structure.body;
  // The seed wrote plain whole numbers that fit 32 bits, and they must be shown under that type.
  EXPECT_NE(structure.body.find(R"("data_type":"Int32")"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", s + object_n + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  // The answer is a JSON string, so the expected text carries its own pair of double quotes.
  EXPECT_EQ(ddl.body, "\"db.createCollection('" + numbers + "')\"");
  // Plans name the index the data has; sizes and settings come from the store.
  struct PlanCase {
    std::string filter, scan, not_scan;
  };
  // Only _id has an index in this collection, so a filter on it is an index scan, while one on n
  // has to read the whole collection.
  for (const auto& [filter, scan, not_scan] : std::vector<PlanCase>{
           {"{ _id: 7 }", "IXSCAN", "COLLSCAN"}, {"{ n: 7 }", "COLLSCAN", "IXSCAN"}}) {
    // The raw string has the delimiter j because its text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    Answer plan = ipc(
        "explain", s + R"("sql":"db.)" + numbers + ".find(" + filter + R"j()","analyze":true})j");
    ASSERT_EQ(plan.status, 200u) << plan.body;
    EXPECT_NE(plan.body.find(scan), std::string::npos) << filter << " " << plan.body;
    // The other kind of scan must be absent, so a plan that simply named both would fail.
    EXPECT_EQ(plan.body.find(not_scan), std::string::npos) << filter << " " << plan.body;
  }
  Answer largest =
      ipc("largest_tables", s + R"("database":")" + peer_->database + R"(","limit":50})");
  ASSERT_EQ(largest.status, 200u) << largest.body;
  // The fake is shared and may list other tests' collections as well, so the check is only that
  // this one is among them.
  EXPECT_NE(largest.body.find(numbers), std::string::npos) << largest.body;
  // The search word is just a part of the setting's name.
  Answer settings = ipc("server_settings", s + R"("search":"featureCompat"})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("featureCompatibilityVersion"), std::string::npos) << settings.body;
  Answer snapshot = ipc("monitor_snapshot", s + R"("longRunningSecs":10})");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_NE(snapshot.body.find("MongoDB locks are shown per operation"), std::string::npos)
      << snapshot.body;

  // The view goes before the collection it reads from. Index 1 checks the second drop, and the one
  // confirmation covers the whole script.
  EXPECT_TRUE(succeeded(run(sid, "db." + evens + ".drop();\ndb." + numbers + ".drop()", true), 1));
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

/// A fake MongoDB program of the test's own, started as a replica-set member
/// (the shared one is a standalone), over TLS with the run's certificate.
// An export takes every document of a collection, far past one page of the
// browser, as a table and as a documents source without a limit.
TEST_F(MongoServeTest, AnExportTakesEveryDocument) {
  const std::string sid = open();
  const std::string collection = unique_name("export");
  // One more than ten full thousands, so an export that stopped at 10,000 would come out one
  // short.
  seed(sid, collection, 10001);
  // The key with its quotes and colon is nine characters long, so cutting them leaves the bare
  // object for the bodies below.
  const std::string obj = object(collection).substr(9);  // the value after "object":
  // Every count in the result must be the full number, and both kinds of source are held to this
  // same value.
  const ExportCounts all{10001, 10001, 10001, 10001};
  EXPECT_EQ(export_counts(sid, R"({"type":"table","object":)" + obj + "}"), all);
  EXPECT_EQ(export_counts(sid, R"({"type":"documents","request":{"object":)" + obj +
                                   R"(,"limit":0,"cursor":null}})"),
            all);
}

// Adds a second fake, started as a child process for each test. The shared peer is still required,
// because its settings are the base that replica_ is copied from.
class MongoReplicaSetServeTest : public MongoServeTest {
 protected:
  void SetUp() override {
    const auto tls = TlsFilesPeer::from_env();
    ZV_REQUIRE_PEER(tls);
    MongoServeTest::SetUp();
    // A skip or a fatal failure returns only from the base SetUp, so it has to be looked up here;
    // otherwise the child would be started for a test that does not run.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::filesystem::path root = zv::testing::source_root();
    std::filesystem::path node = root / ".tools/node/bin/node";
    // Without the project's own copy the bare name is used, which execlp then looks up on the
    // PATH.
    if (!std::filesystem::exists(node)) node = "node";
    const std::string main = (root / "testing/fake_mongo/server/main.mjs").string();
    // New for each test, so nothing outside this fixture knows the password of the child.
    password_ = "rs-" + unique_name("pw");
    int out[2];
    // The pipe carries the child's standard output back to the test, which is how the port becomes
    // known.
    ASSERT_EQ(::pipe(out), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The child's error output is thrown away; if /dev/null cannot be opened, it stays as it
      // was.
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, 2);
      // The password goes through the environment, never the command line.
      ::setenv("ZV_FAKE_MONGO_PASSWORD", password_.c_str(), 1);
      ::execlp(node.c_str(), "node", main.c_str(), "--port", "0", "--user", "rs", "--replset",
               "rs0", "--tls-cert", tls->cert.c_str(), "--tls-key", tls->key.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The stream takes over the descriptor, so fclose below closes both. The parent has closed its
    // own write end by now; with that open, a child that died silently would leave the read
    // waiting for good.
    FILE* from = ::fdopen(out[0], "r");
    char line[64] = {};
    // Waits until the child prints a line or exits. This doubles as the wait for the program to be
    // ready.
    const bool ready = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    unsigned port = 0;
    // The child was started with port 0, so the real port is known only from this line: "ready
    // 41234" gives 41234.
    ASSERT_TRUE(ready && std::sscanf(line, "ready %u", &port) == 1) << line;
    // Starts as a copy of the shared peer, so its database and other settings carry over; only
    // port, user and password differ.
    replica_ = *peer_;
    replica_.port = static_cast<std::uint16_t>(port);
    replica_.user = "rs";
    replica_.password = password_;
  }
  // The program first, so that its sessions end while the fake still answers.
  void TearDown() override {
    MongoServeTest::TearDown();
    // The field stays at -1 when SetUp ended before the fork, and kill with -1 would signal every
    // process the user may signal. The wait then collects the child so that no zombie is left
    // behind.
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
  }

  pid_t child_ = -1;
  std::string password_;
  MongoPeer replica_;
};

// Two transactions make the same kind of changes, an insert and an update of document 0. The first
// is committed and the second rolled back, so the final read must show the first alone.
TEST_F(MongoReplicaSetServeTest, CommitKeepsAndRollbackUndoesATransaction) {
  const std::string sid =
      open_session({.name = "MongoDB replica set",
                    .config = peer_config(zv::core::EngineKind::mongodb, replica_),
                    .password = replica_.password});
  ASSERT_FALSE(sid.empty());
  // A fixed collection name is enough here because this fake belongs to the one test. Index 1 is
  // the insert; outcome 0 is the `use`.
  ASSERT_TRUE(succeeded(run(sid, "use " + replica_.database + ";\ndb.t.insertOne({ _id: 0 })"), 1));
  const auto tx = [&](const char* action) {
    return ipc("transaction", R"({"sessionId":")" + sid + R"(","action":")" + action + R"("})");
  };
  ASSERT_EQ(tx("begin").status, 200u);
  ASSERT_TRUE(succeeded(run(sid, "db.t.insertOne({ _id: 1 })")));
  ASSERT_TRUE(succeeded(run(sid, "db.t.updateOne({ _id: 0 }, { $set: { x: 1 } })")));
  Answer committed = tx("commit");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  // The second transaction starts from the committed state: documents 0 and 1, with x at 1.
  ASSERT_EQ(tx("begin").status, 200u);
  ASSERT_TRUE(succeeded(run(sid, "db.t.insertOne({ _id: 2 })")));
  ASSERT_TRUE(succeeded(run(sid, "db.t.updateOne({ _id: 0 }, { $set: { x: 2 } })")));
  Answer rolled = tx("rollback");
  ASSERT_EQ(rolled.status, 200u) << rolled.body;
  Answer all = run(sid, "db.t.find().sort({ _id: 1 })");
  ASSERT_TRUE(succeeded(all));
  // Document 0 has x at 1, not the 2 that was rolled back. Document 1 has no x, so that cell is
  // null, and document 2 is not there at all.
  EXPECT_NE(
      all.body.find(
          R"("rows":[[{"kind":"number","value":"0"},{"kind":"number","value":"1"}],[{"kind":"number","value":"1"},{"kind":"null"}]])"),
      std::string::npos)
      << all.body;
}

// The tab's transaction is the one the driver holds, aborted where the server
// failed a command of it: a refusal before anything is sent leaves it going
// on, and a failed write leaves only Rollback.
TEST_F(MongoReplicaSetServeTest, TheWindowShowsTheTransactionAsTheDriverHoldsIt) {
  using nlohmann::json;
  // One session runs all the cases, so each of them has to end with its transaction closed before
  // the next begins.
  const std::string sid =
      open_session({.name = "MongoDB replica set tx",
                    .config = peer_config(zv::core::EngineKind::mongodb, replica_),
                    .password = replica_.password});
  ASSERT_FALSE(sid.empty());
  const std::string c = unique_name("tx");
  ASSERT_TRUE(
      succeeded(run(sid, "use " + replica_.database + ";\ndb." + c + ".insertOne({ _id: 0 })"), 1));
  // Left open on purpose: each step adds the id and the closing brackets. The step that adds "5 }"
  // leaves out the parenthesis, which makes it the statement refused before sending.
  const std::string insert = "db." + c + ".insertOne({ _id: ";
  struct Step {
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    std::string tx;   // the tab's state afterwards
    bool fails = false;
    bool confirmed = false;
  };
  // The cases share one collection and run in order, so ids build up: the first adds 1 to the 0
  // already there, the third adds 3 and the fourth 4. After that nothing is kept, so the list
  // stays 0,1,3,4. A case moved or removed changes the ids expected of those after it.
  const struct {
    std::string name;
    // Lowercase begin, commit and rollback go through the transaction command, while the uppercase
    // words are run as script text. Both ways must lead to the same states.
    std::vector<Step> steps;
    std::string ids;  // the collection's ids afterwards
  } cases[] = {
      {"begin and commit words",
       {{"begin", "open"}, {insert + "1 })", "open"}, {"commit", "auto"}},
       "0,1"},
      {"BEGIN and ROLLBACK words",
       {{"BEGIN", "open"}, {insert + "2 })", "open"}, {"ROLLBACK", "auto"}},
       "0,1"},
      {"a begin inside the transaction is refused and it goes on",
       {{"begin", "open"}, {"BEGIN", "open", true}, {insert + "3 })", "open"}, {"commit", "auto"}},
       "0,1,3"},
      {"a statement refused before it is sent leaves it going on",
       {{"begin", "open"},
        {insert + "4 })", "open"},
        {insert + "5 }", "open", true},
        {"db." + c + ".frobnicate()", "open", true},
        {"commit", "auto"}},
       "0,1,3,4"},
      {"a duplicate key aborts it on the server",
       {{"begin", "open"},
        {insert + "6 })", "open"},
        {insert + "0 })", "failed", true},
        {insert + "7 })", "failed", true},
        {"rollback", "auto"}},
       "0,1,3,4"},
      {"a COMMIT word of an aborted transaction ends it",
       {{"begin", "open"}, {insert + "1 })", "failed", true}, {"COMMIT", "auto", true}},
       "0,1,3,4"},
      // Commands a transaction may not run are refused by the server, which
      // aborts it: what it wrote is gone and the collection stays.
      {"a count inside it is refused and aborts it",
       {{"begin", "open"},
        {insert + "8 })", "open"},
        {"db." + c + ".count()", "failed", true},
        {"rollback", "auto"}},
       "0,1,3,4"},
      {"an index on the existing collection inside it is refused and aborts it",
       {{"begin", "open"},
        {insert + "8 })", "open"},
        {"db." + c + ".createIndex({ v: 1 })", "failed", true},
        {"COMMIT", "auto", true}},
       "0,1,3,4"},
      {"a drop inside it is refused and aborts it",
       {{"begin", "open"},
        {insert + "8 })", "open"},
        {"db." + c + ".drop()", "failed", true, true},
        {"rollback", "auto"}},
       "0,1,3,4"},
      {"words that open none",
       {{"session.startTransaction()", "auto", true}, {"COMMIT", "auto", true}},
       "0,1,3,4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const Step& step : tc.steps) {
      SCOPED_TRACE(step.sql);
      // The compare is case-sensitive, and that is what sends BEGIN, COMMIT and ROLLBACK to the
      // branch that runs scripts.
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        // The command answers with the new state as a JSON string, hence the added quotes.
        EXPECT_EQ(a.body, "\"" + step.tx + "\"");
      } else {
        const Answer a = run(sid, step.sql, step.confirmed);
        json got = json::parse(a.body, nullptr, false)["value"];
        ASSERT_TRUE(got.is_object()) << a.body;
        // The last outcome is the one compared, and it must have an error exactly when the step
        // says that it fails.
        EXPECT_EQ(got["outcomes"].back()["error"].is_null(), !step.fails) << a.body;
        // Checked after failed steps too, which is where "open" and "failed" tell a refusal before
        // sending from an abort on the server.
        EXPECT_EQ(got["tx"], step.tx) << a.body;
      }
    }
    // Every case has ended its transaction by now, so this reads what was really kept.
    const Answer all = run(sid, "db." + c + ".find().sort({ _id: 1 })");
    const json rows =
        json::parse(all.body, nullptr, false)["value"]["outcomes"][0]["result"]["rows"];
    std::string ids;
    // Joins the first column, the _id, into a list such as "0,1,3". If there are no rows the text
    // stays empty and fails the compare with the body shown.
    for (const json& r : rows.is_array() ? rows : json::array())
      ids += (ids.empty() ? "" : ",") + r.at(0).value("value", "");
    EXPECT_EQ(ids, tc.ids) << all.body;
  }
}

// The document views work outside the tab's transaction: they read what is
// committed, the tab's own browser too, and what the transaction writes shows
// once it commits.
TEST_F(MongoReplicaSetServeTest, TheDocumentViewsReadWhatIsCommitted) {
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::mongodb, replica_);
  // Two sessions on the same server: the first will hold the transaction, and the second stands
  // for another tab.
  const std::string a =
      open_session({.name = "MongoDB rs A", .config = config, .password = replica_.password});
  const std::string b =
      open_session({.name = "MongoDB rs B", .config = config, .password = replica_.password});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string c = unique_name("iso");
  ASSERT_TRUE(succeeded(
      run(a, "use " + replica_.database + ";\ndb." + c + ".insertOne({ _id: 0, v: 'old' })"), 1));
  const std::string obj = R"("object":{"kind":"table","database":")" + replica_.database +
                          R"(","schema":null,"name":")" + c + R"(","parent":null})";
  // Gives the raw body, so the comparisons below cover the "exact" mark as well as the number.
  const auto count = [&](const std::string& sid) {
    return ipc("documents_count", R"({"sessionId":")" + sid + R"(",)" + obj + R"(,"filter":""})")
        .body;
  };
  // Puts the texts of all documents in one string, so a check can look for a value without
  // depending on the order.
  const auto texts = [&](const std::string& sid) {
    const Answer page = ipc("documents_find", R"({"sessionId":")" + sid + R"(","request":{)" + obj +
                                                  R"(,"limit":10}})");
    std::string out;
    for (const auto& d : page.value.find("documents")->items())
      out += d.find("text")->as_string() + ";";
    return out;
  };
  ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + a + R"(","action":"begin"})").status, 200u);
  ASSERT_TRUE(succeeded(run(a, "db." + c + ".insertOne({ _id: 1, v: 'new' })")));
  ASSERT_TRUE(succeeded(run(a, "db." + c + ".updateOne({ _id: 0 }, { $set: { v: 'changed' } })")));
  // The tab that holds the transaction must see the same as the other one, although its own
  // scripts would see the changes.
  for (const std::string& sid : {a, b}) {
    SCOPED_TRACE(sid == a ? "the tab of the transaction" : "another tab");
    // One document, because the insert of _id 1 has not been committed.
    EXPECT_EQ(count(sid), R"({"count":1,"exact":true})");
    const std::string seen = texts(sid);
    // The committed 'old' is shown, and neither the updated value nor the inserted one may appear.
    EXPECT_NE(seen.find("old"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("changed"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("new"), std::string::npos) << seen;
  }
  Answer committed = ipc("transaction", R"({"sessionId":")" + a + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  // Read from the other tab: the inserted document now counts, and the checks below find the
  // updated value too.
  EXPECT_EQ(count(b), R"({"count":2,"exact":true})");
  const std::string after = texts(b);
  EXPECT_NE(after.find("changed"), std::string::npos) << after;
  EXPECT_NE(after.find("new"), std::string::npos) << after;
}

// A document saved from one tab's editor while another tab's transaction
// holds it waits on the server until that transaction ends, then applies:
// the other tab's rollback does not undo it. Cancel ends the wait, and
// nothing is saved.
TEST_F(MongoReplicaSetServeTest, ASaveWaitsForTheTransactionHoldingTheDocument) {
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::mongodb, replica_);
  // The first session holds the document in a transaction; the second saves the same document from
  // the editor.
  const std::string a =
      open_session({.name = "MongoDB rs holder", .config = config, .password = replica_.password});
  const std::string b =
      open_session({.name = "MongoDB rs editor", .config = config, .password = replica_.password});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string c = unique_name("held");
  ASSERT_TRUE(succeeded(
      run(a, "use " + replica_.database + ";\ndb." + c + ".insertOne({ _id: 0, v: 'old' })"), 1));
  ASSERT_TRUE(succeeded(run(b, "use " + replica_.database)));
  const std::string obj = R"("object":{"kind":"table","database":")" + replica_.database +
                          R"(","schema":null,"name":")" + c + R"(","parent":null})";
  // Started on its own thread, because the request does not return while the document is held. The
  // text is captured by value, as the parameter is gone by the time the thread reads it.
  const auto save = [&](const std::string& text) {
    return std::async(std::launch::async, [&, text] {
      return ipc("documents_write", R"({"sessionId":")" + b + R"(",)" + obj +
                                        R"(,"change":{"op":"replace","key":"0","text":)" +
                                        json_string(text) +
                                        R"(},"confirmation":{"acknowledged":true}})");
    });
  };
  // The save is on the server, waiting for the document, under the browser's time limit.
  const auto waiting_on_server = [&] {
    // Matches operations on this one collection that wait for a lock and carry a time limit of
    // 60000 ms, so that other work on the server is not taken for the save.
    const std::string probe = "db.adminCommand({ currentOp: 1, waitingForLock: true, ns: '" +
                              replica_.database + "." + c + "', 'command.maxTimeMS': 60000 })";
    // Up to 500 tries with pauses of 20 ms, so at least ten seconds pass before it gives up.
    for (int i = 0; i < 500; ++i) {
      const Answer ops = run(b, probe);
      // An opid appears only when an operation matched the probe. The probe runs in the saving tab
      // itself, whose scripts must therefore still work while its save waits.
      if (ops.body.find("opid") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const auto value = [&] {
    const Answer page = ipc(
        "documents_find", R"({"sessionId":")" + b + R"(","request":{)" + obj + R"(,"limit":10}})");
    const auto& docs = page.value.find("documents")->items();
    // With anything but one document the whole body is returned, so a failing check prints what
    // was there.
    return docs.size() == 1 ? docs[0].find("text")->as_string() : page.body;
  };
  const auto tx = [&](const char* action) {
    return ipc("transaction", R"({"sessionId":")" + a + R"(","action":")" + action + R"("})");
  };

  ASSERT_EQ(tx("begin").status, 200u);
  // The update makes the transaction hold the document, so it has to come before the save is
  // started.
  ASSERT_TRUE(succeeded(run(a, "db." + c + ".updateOne({ _id: 0 }, { $set: { v: 'tx' } })")));
  auto saved = save("{ _id: 0, v: 'saved' }");
  // Without this wait the rollback could come before the save had reached the server, and the test
  // would pass without any waiting having happened.
  ASSERT_TRUE(waiting_on_server());
  // A wait of zero seconds only asks for the state: timeout means that the save has not returned
  // yet.
  EXPECT_EQ(saved.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  Answer rolled = tx("rollback");
  ASSERT_EQ(rolled.status, 200u) << rolled.body;
  // Comes back once the rollback has released the document and the write has gone through.
  const Answer done = saved.get();
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_NE(done.body.find(R"("status":"done")"), std::string::npos) << done.body;
  // The saved text stands, so the rollback undid only the transaction's own update.
  EXPECT_NE(value().find("saved"), std::string::npos) << value();

  // The second half repeats the set-up but ends the wait with a cancel, while the transaction is
  // still open.
  ASSERT_EQ(tx("begin").status, 200u);
  ASSERT_TRUE(succeeded(run(a, "db." + c + ".updateOne({ _id: 0 }, { $set: { v: 'tx2' } })")));
  auto cancelled_save = save("{ _id: 0, v: 'cancelled' }");
  ASSERT_TRUE(waiting_on_server());
  // Sent to the session that is saving, not to the one that holds the document.
  const Answer cancel = ipc("cancel_query", R"({"sessionId":")" + b + R"("})");
  EXPECT_EQ(cancel.body, "true");
  const Answer stopped = cancelled_save.get();
  // Unlike a cancelled script, which answers 200 with the error in its outcome, a cancelled save
  // fails as a request.
  EXPECT_EQ(stopped.status, 400u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;
  EXPECT_NE(stopped.body.find("nothing was saved"), std::string::npos) << stopped.body;
  // Releases the document only after the save has ended, so a write that was still queued would
  // show up in the text read next.
  rolled = tx("rollback");
  ASSERT_EQ(rolled.status, 200u) << rolled.body;
  const std::string final_text = value();
  // What remains is the text from the first half: neither the cancelled save nor either of the
  // transactions left a trace.
  EXPECT_NE(final_text.find("saved"), std::string::npos) << final_text;
  EXPECT_EQ(final_text.find("cancelled"), std::string::npos) << final_text;
  EXPECT_EQ(final_text.find("tx"), std::string::npos) << final_text;
}

}  // namespace
