/*
 * Runs the command bodies directly on a hand-made QueryEnv, with a fake session and a fake
 * document store in place of a server. The fixture holds the application state, the saved
 * connection and the settings, and the environment's callbacks read them at call time, so a test
 * changes the conditions by assigning a field between two commands. Arguments go in as JSON text
 * and answers are compared parsed, or raw where the order of keys matters. The fake store logs its
 * calls as strings, which lets a test prove that a refused command did not reach it.
 */
#include "app/commands/documents.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/router.h"
#include "app/state.h"
#include "store/store.h"
#include "testing/fake_document_store.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;
using testing::FakeDocumentStore;

using Body = Reply (*)(QueryEnv&, const Args&);

// Names the collection that SetUp fills with three documents.
const json kPeople = {{"kind", "table"}, {"database", "app"}, {"schema", nullptr},
                      {"name", "people"}, {"parent", nullptr}};

// `env` holds a pointer to `state` and callbacks that capture the fixture, so it must not be used
// beyond the fixture's life.
class DocumentCommands : public ::testing::Test {
 protected:
  // TheWriteGate also calls this by hand to get a fresh store. It does not reset the settings, the
  // environment or the read-only flag, so a test that calls it again must set those itself.
  void SetUp() override {
    store = std::make_shared<FakeDocumentStore>();
    store->put("people", "k1", R"({"_id":"k1","name":"Ann"})");
    store->put("people", "k2", R"({"_id":"k2","name":"Bob"})");
    store->put("people", "k3", R"({"_id":"k3","name":"Cy"})");
    open(store);
    saved.id = "c1";
    saved.name = "Docs";
    env.state = &state;
    // Ignores the id and answers `saved` as it is at that moment; setting `saved.config.read_only`
    // in a test affects the next command.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
  }

  // Registers a session as "s1", with a document store or, for null, as a PostgreSQL session
  // without one. Tests call it again under the same id to put another session in place of the one
  // from SetUp.
  void open(std::shared_ptr<core::DocumentStore> documents) {
    core::ServerInfo info;
    info.engine = documents ? core::EngineKind::mongodb : core::EngineKind::postgres;
    auto session = std::make_shared<testing::FakeSession>(info);
    if (documents) session->set_documents(std::move(documents));
    // "c1" is also the id SetUp gives to `saved`, which ties the session to its saved connection.
    state.insert_session("s1", std::make_shared<SessionEntry>("c1", session, nullptr, 0));
  }

  // Goes through JSON text so that the bodies parse their arguments themselves; wrong types and
  // missing keys can be tested this way.
  Reply call(Body body, std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return body(env, a);
  }
  json ok(Body body, std::string_view name, const json& args) {
    Reply r = call(body, name, args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
  // An unexpected success gives a null value, so the caller's checks of `kind` and `message` fail
  // as well.
  json fail(Body body, std::string_view name, const json& args) {
    Reply r = call(body, name, args);
    EXPECT_FALSE(r.ok) << r.json;
    return r.ok ? json() : json::parse(r.json);
  }
  json find(const json& request) {
    return ok(documents_find_in, "documents_find", {{"sessionId", "s1"}, {"request", request}});
  }
  // The write's answer, or its error.
  json write(const json& change, const json& confirmation = nullptr, const std::string& id = "s1") {
    // Success is not checked here, because an error is a valid outcome too: callers tell them
    // apart by `status` against `kind`. A null confirmation counts as none.
    Reply r = call(documents_write_in, "documents_write",
                   {{"sessionId", id}, {"object", kPeople}, {"change", change}, {"confirmation", confirmation}});
    return json::parse(r.json);
  }

  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<FakeDocumentStore> store;
  store::ConnectionSummary saved;
  Settings settings;
  QueryEnv env;
};

// The label appears only in the question to the user; the key picks the document.
const json kDelete = {{"op", "delete"}, {"key", "k2"}, {"label", "Bob"}};

// --- Reads -------------------------------------------------------------------

TEST_F(DocumentCommands, FindPagesWithTheStoresCursorAndTakesNullAsAbsent) {
  // Three documents at two a page: k1 and k2 come first, and a string in `next` says that more
  // follow.
  json first = find({{"object", kPeople}, {"limit", 2}});
  ASSERT_EQ(first["documents"].size(), 2u);
  EXPECT_EQ(first["documents"][0]["key"], "k1");
  EXPECT_EQ(first["duration_ms"], FakeDocumentStore::kDurationMs);
  ASSERT_TRUE(first["next"].is_string());

  // The cursor goes back just as it came. Only k3 is left, and a null `next` marks the last page.
  json second = find({{"object", kPeople}, {"limit", 2}, {"cursor", first["next"]}});
  ASSERT_EQ(second["documents"].size(), 1u);
  EXPECT_EQ(second["documents"][0]["key"], "k3");
  EXPECT_TRUE(second["next"].is_null());

  find({{"object", kPeople}, {"limit", 2}, {"cursor", nullptr}, {"filter", "Bob"}});
  // Absent and null cursors reach the store alike; texts pass unchanged.
  EXPECT_EQ(store->calls()[0], "find|people||||null|2");
  // Index 2 is the third find of this test. The filter stands after the collection name, the
  // cursor and the limit at the end.
  EXPECT_EQ(store->calls()[2], "find|people|Bob|||null|2");

  // The store rejects a cursor it cannot read, and its message comes through unchanged.
  json bad = fail(documents_find_in, "documents_find",
                  {{"sessionId", "s1"}, {"request", {{"object", kPeople}, {"limit", 2}, {"cursor", "zz"}}}});
  EXPECT_EQ(bad["message"], "Invalid page cursor.");
}

// The cases are a find without `limit`, limits just outside the unsigned 32-bit range on both
// sides, a count without `filter`, an unknown `op`, and a replace without `key`. All name a
// session that does not exist, so a lookup made too early would show in the error.
TEST_F(DocumentCommands, MalformedArgumentsAreRefusedBeforeTheLookup) {
  const struct {
    Body body;
    std::string_view name;
    json args;
    std::string key;
  } cases[] = {
      {documents_find_in, "documents_find", {{"sessionId", "gone"}, {"request", {{"object", kPeople}}}}, "request"},
      {documents_aggregate_in, "documents_aggregate",
       {{"sessionId", "gone"}, {"object", kPeople}, {"pipeline", "[]"}, {"limit", -1}}, "limit"},
      {documents_aggregate_in, "documents_aggregate",
       {{"sessionId", "gone"}, {"object", kPeople}, {"pipeline", "[]"}, {"limit", 4294967296}}, "limit"},
      {documents_count_in, "documents_count", {{"sessionId", "gone"}, {"object", kPeople}}, "filter"},
      {documents_write_in, "documents_write",
       {{"sessionId", "gone"}, {"object", kPeople}, {"change", {{"op", "upsert"}, {"text", "{}"}}}}, "change"},
      {documents_write_in, "documents_write",
       {{"sessionId", "gone"}, {"object", kPeople}, {"change", {{"op", "replace"}, {"text", "{}"}}}}, "change"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.body, c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args.dump();
    // The window shell's argument error names the key; it is no lookup error.
    EXPECT_THAT(r.json, HasSubstr(c.key)) << c.name;
    EXPECT_THAT(r.json, ::testing::Not(HasSubstr("The connection is closed"))) << c.name;
  }
  // The counterpart: with well-formed arguments the same unknown session does give the lookup
  // error.
  json gone = fail(documents_indexes_in, "documents_indexes", {{"sessionId", "gone"}, {"object", kPeople}});
  EXPECT_EQ(gone["kind"], "not_found");
  EXPECT_EQ(gone["message"], "The connection is closed. Connect again.");
}

TEST_F(DocumentCommands, CountsIndexesAndValidationAnswerNullWhereTheStoreHasNothing) {
  EXPECT_EQ(call(documents_count_in, "documents_count", {{"sessionId", "s1"}, {"object", kPeople}, {"filter", "Ann"}})
                .json,
            R"({"count":1,"exact":true})");
  // No indexes is an empty array, not null; null is kept for a missing count or missing rules.
  EXPECT_EQ(ok(documents_indexes_in, "documents_indexes", {{"sessionId", "s1"}, {"object", kPeople}}), json::array());
  EXPECT_TRUE(ok(documents_validation_in, "documents_validation", {{"sessionId", "s1"}, {"object", kPeople}})
                  .is_null());

  // One index without properties or size and one with both, so that each branch of `size_bytes` is
  // written once.
  core::DocumentIndex plain{"name_1", "{ name: 1 }", false, {}, std::nullopt};
  core::DocumentIndex rich{"_id_", "{ _id: 1 }", true, {{"sparse", "true"}, {"ttl", "60"}}, 4096};
  store->set_indexes("people", {plain, rich});
  store->set_validation("people", R"({"$jsonSchema":{}})");
  // Raw text: the keys' order is part of the answer.
  EXPECT_EQ(call(documents_indexes_in, "documents_indexes", {{"sessionId", "s1"}, {"object", kPeople}}).json,
            R"([{"name":"name_1","keys":"{ name: 1 }","unique":false,"props":[],"size_bytes":null},)"
            R"({"name":"_id_","keys":"{ _id: 1 }","unique":true,"props":[["sparse","true"],["ttl","60"]],)"
            R"("size_bytes":4096}])");
  // Parsing the answer gives back the rules as text, which shows that they were sent as a JSON
  // string and not as an object.
  EXPECT_EQ(ok(documents_validation_in, "documents_validation", {{"sessionId", "s1"}, {"object", kPeople}}),
            R"({"$jsonSchema":{}})");
  EXPECT_EQ(ok(documents_statement_in, "documents_statement",
               {{"sessionId", "s1"}, {"request", {{"object", kPeople}, {"filter", "Ann"}, {"limit", 5}}}}),
            "find app.people filter=Ann limit=5");

  // A store that cannot count a filtered collection answers the literal null.
  auto uncounted = std::make_shared<FakeDocumentStore>(FakeDocumentStore::Options{true, false});
  // The first option allows pipelines, the second counting with a filter; here only the latter is
  // off.
  open(uncounted);
  EXPECT_EQ(call(documents_count_in, "documents_count", {{"sessionId", "s1"}, {"object", kPeople}, {"filter", "x"}})
                .json,
            "null");
  // The same store can still count without a filter. It was opened empty, so the count is 0 and
  // not null.
  EXPECT_EQ(ok(documents_count_in, "documents_count", {{"sessionId", "s1"}, {"object", kPeople}, {"filter", ""}}),
            json::parse(R"({"count":0,"exact":true})"));
}

TEST_F(DocumentCommands, AggregatesAndThePipelinesThatWrite) {
  // The fake store takes the pipeline as text to look for, so "Ann" finds one document. It holds
  // no output stage either, so the read-only check lets it pass.
  const json args = {{"sessionId", "s1"}, {"object", kPeople}, {"pipeline", "Ann"}, {"limit", 10}};
  EXPECT_EQ(ok(documents_aggregate_in, "documents_aggregate", args)["documents"].size(), 1u);

  // On a read-only connection a pipeline with an output stage, in any
  // quoting, is refused before the store is called.
  saved.config.read_only = true;
  // Single quotes, double quotes and a bare key: the stage has to be recognised in each form.
  for (std::string pipeline : {R"([{'$merge': {into: "x"}}])", R"([{"$out":"copy"}])", "[{$out: 'copy'}]"}) {
    json args_ro = args;
    args_ro["pipeline"] = pipeline;
    // The earlier aggregate is already in the log, so the test compares lengths instead of
    // expecting an empty log.
    const std::size_t before = store->calls().size();
    json e = fail(documents_aggregate_in, "documents_aggregate", args_ro);
    EXPECT_EQ(e["kind"], "permission") << pipeline;
    EXPECT_EQ(e["message"], "Docs is a read-only connection.");
    EXPECT_EQ(e["action"], "Edit the connection and turn off Read-only to make changes.");
    EXPECT_EQ(store->calls().size(), before) << pipeline;
  }
  // A stage name inside a value is no stage; reading pipelines still run.
  json quoted = args;
  // The connection is still read-only here, so this succeeds only if `$out` inside the string is
  // not taken for a stage.
  quoted["pipeline"] = R"([{"$match":{"note":"use $out later"}}])";
  ok(documents_aggregate_in, "documents_aggregate", quoted);

  // The options are swapped: this store has no pipelines, and the refusal is its own rather than
  // the gate's.
  auto no_pipelines = std::make_shared<FakeDocumentStore>(FakeDocumentStore::Options{false, true});
  open(no_pipelines);
  saved.config.read_only = false;
  json e = fail(documents_aggregate_in, "documents_aggregate", args);
  EXPECT_EQ(e["kind"], "unsupported");
  EXPECT_EQ(e["message"], "Aggregation pipelines are not available for this engine.");
}

// The write case is an insert because the default settings let it through on a local connection. A
// delete would be answered with a question before the missing store is noticed.
TEST_F(DocumentCommands, EveryCommandRefusesASessionWithoutCollections) {
  open(nullptr);
  const json find_request = {{"object", kPeople}, {"limit", 1}};
  const struct {
    Body body;
    std::string_view name;
    json args;
  } cases[] = {
      {documents_find_in, "documents_find", {{"sessionId", "s1"}, {"request", find_request}}},
      {documents_count_in, "documents_count", {{"sessionId", "s1"}, {"object", kPeople}, {"filter", ""}}},
      {documents_aggregate_in, "documents_aggregate",
       {{"sessionId", "s1"}, {"object", kPeople}, {"pipeline", "[]"}, {"limit", 1}}},
      {documents_indexes_in, "documents_indexes", {{"sessionId", "s1"}, {"object", kPeople}}},
      {documents_validation_in, "documents_validation", {{"sessionId", "s1"}, {"object", kPeople}}},
      {documents_statement_in, "documents_statement", {{"sessionId", "s1"}, {"request", find_request}}},
      {documents_write_in, "documents_write",
       {{"sessionId", "s1"}, {"object", kPeople}, {"change", {{"op", "insert"}, {"text", "{}"}}}}},
  };
  for (const auto& c : cases) {
    json e = fail(c.body, c.name, c.args);
    EXPECT_EQ(e["kind"], "unsupported") << c.name;
    EXPECT_EQ(e["message"], "This connection has no document collections.") << c.name;
  }
}

// --- Writes ------------------------------------------------------------------

TEST_F(DocumentCommands, TheSizeLimitComesFirst) {
  // With both settings off no confirmation comes between, so the answers show only the size check
  // and the read-only rule.
  settings.confirm_destructive = false;
  settings.confirm_production_writes = false;
  // Exactly the limit is still accepted. The text is not JSON, which does not matter here: the
  // check only counts bytes.
  const std::string at_limit(kMaxDocumentBytes, 'x');
  EXPECT_EQ(write({{"op", "insert"}, {"text", at_limit}})["status"], "done");

  const std::string over(kMaxDocumentBytes + 1, 'x');
  const std::string size_message = "Documents larger than 16 MB cannot be saved from the editor.";
  // Both the session and the size are wrong, and the size is what gets reported.
  json unknown = write({{"op", "insert"}, {"text", over}}, nullptr, "gone");
  EXPECT_EQ(unknown["kind"], "invalid_input");
  EXPECT_EQ(unknown["message"], size_message);

  // The size check also comes before the read-only rule.
  saved.config.read_only = true;
  EXPECT_EQ(write({{"op", "replace"}, {"key", "k1"}, {"text", over}})["message"], size_message);
  // A delete has no text, so it passes the size check and meets the read-only rule, which neither
  // the acknowledgement nor the typed name overrides.
  json del = write(kDelete, {{"acknowledged", true}, {"typed_name", "Docs"}});
  EXPECT_EQ(del["kind"], "permission");
  EXPECT_EQ(del["message"], "Docs is a read-only connection.");
  EXPECT_EQ(store->documents("people").size(), 4u);  // only the insert at the limit landed
}

TEST_F(DocumentCommands, TheWriteGate) {
  const json ack = {{"acknowledged", true}};
  struct Case {
    std::string name;
    core::Environment environment;
    bool confirm_destructive;
    bool confirm_production_writes;
    json change;
    json confirmation;
    // "done", a title, or an error message.
    std::string expect;
  };
  const json insert = {{"op", "insert"}, {"text", R"({"name":"Di"})"}};
  // The three production deletes run with both settings off and still need the typed name: spaces
  // and tabs around it are ignored, its case is not, and an acknowledgement alone is not enough.
  // An insert on production asks only while `confirm_production_writes` is on, and then without a
  // typed name.
  const Case cases[] = {
      {"delete on development", core::Environment::Development, false, true, kDelete, nullptr, "done"},
      {"delete on local asks", core::Environment::Local, true, false, kDelete, nullptr, "Run a destructive statement?"},
      {"delete on local acknowledged", core::Environment::Local, true, false, kDelete, ack, "done"},
      {"production padded name", core::Environment::Production, false, false, kDelete,
       {{"acknowledged", true}, {"typed_name", "  Docs\t"}}, "done"},
      {"production other case", core::Environment::Production, false, false, kDelete,
       {{"acknowledged", true}, {"typed_name", "docs"}}, "Type Docs exactly to confirm."},
      {"production no name", core::Environment::Production, false, false, kDelete, ack,
       "Type Docs exactly to confirm."},
      {"insert on production asks", core::Environment::Production, false, true, insert, nullptr,
       "Write to production?"},
      {"insert on production, both off", core::Environment::Production, false, false, insert, nullptr, "done"},
  };
  for (const Case& c : cases) {
    // Earlier cases may have added or removed a document; this brings back the three that the size
    // check at the end counts from.
    SetUp();
    saved.environment = c.environment;
    settings.confirm_destructive = c.confirm_destructive;
    settings.confirm_production_writes = c.confirm_production_writes;
    json a = write(c.change, c.confirmation);
    if (c.expect == "done") {
      EXPECT_EQ(a["status"], "done") << c.name << ": " << a.dump();
    } else if (a.contains("status")) {
      EXPECT_EQ(a["status"], "needs_confirmation") << c.name;
      EXPECT_EQ(a["request"]["title"], c.expect) << c.name;
    } else {
      // Neither done nor a question: the confirmation came but did not satisfy the gate.
      EXPECT_EQ(a["kind"], "invalid_input") << c.name;
      EXPECT_EQ(a["message"], c.expect) << c.name;
    }
    const bool deleted = c.expect == "done" && c.change == kDelete;
    // From three documents a delete that ran leaves 2 and an insert that ran leaves 4. A question
    // or an error must leave 3.
    EXPECT_EQ(store->documents("people").size(), deleted ? 2u : c.expect == "done" ? 4u : 3u) << c.name;
  }
}

TEST_F(DocumentCommands, ConfirmationRequestsCarryTheirReasons) {
  // Built without `write` so that the `confirmation` key is missing altogether, where `write`
  // would send null.
  Reply local = call(documents_write_in, "documents_write",
                     {{"sessionId", "s1"}, {"object", kPeople}, {"change", kDelete}});
  // Compared as raw text, which also fixes the order of the keys. The label "Bob" is what appears
  // in the reason, not the key "k2".
  EXPECT_EQ(local.json,
            R"({"status":"needs_confirmation","request":{"title":"Run a destructive statement?",)"
            R"("reasons":["Deletes the document Bob from people."],"require_typed_name":null,)"
            R"("destructive":true,"connection_name":"Docs","environment":"Local"}})");
  saved.environment = core::Environment::Production;
  // An insert gives no reason of its own, so the gate's sentence about production is the only one,
  // and the request is not destructive.
  json production = write({{"op", "insert"}, {"text", "{}"}});
  EXPECT_EQ(production["request"]["reasons"], json({"This changes data on the production connection Docs."}));
  EXPECT_EQ(production["request"]["destructive"], false);
  EXPECT_TRUE(production["request"]["require_typed_name"].is_null());
  // Both commands only asked, so neither may have reached the store.
  EXPECT_THAT(store->calls(), IsEmpty());
}

TEST_F(DocumentCommands, WritesAnswerTheirValues) {
  settings.confirm_destructive = false;
  // The insert's value is the key the store made up, the replace's is the key sent in, and a
  // delete has none.
  EXPECT_EQ(write({{"op", "insert"}, {"text", R"({"name":"Di"})"}}), json::parse(R"({"status":"done","value":"new-1"})"));
  EXPECT_EQ(write({{"op", "replace"}, {"key", "k1"}, {"text", R"({"name":"Ann B"})"}}),
            json::parse(R"({"status":"done","value":"k1"})"));
  EXPECT_EQ(write(kDelete), json::parse(R"({"status":"done","value":""})"));
  // The last number is the length of the text in bytes: `{"name":"Di"}` has 13, `{"name":"Ann B"}`
  // has 16.
  EXPECT_THAT(store->calls(), ElementsAre("insert|people|13", "replace|people|k1|16", "delete|people|k2"));

  // The store's refusal is the answer, unchanged.
  json stale = write({{"op", "replace"}, {"key", "k2"}, {"text", "{}"}});
  // k2 was deleted a few steps above, so the replace finds nothing to change.
  EXPECT_EQ(stale["message"], "The document changed or was deleted. Reload.");
}

TEST_F(DocumentCommands, WithoutAStoreTheConfirmationComesFirst) {
  open(nullptr);
  // The gate does not need the store, so the question comes although the write could not succeed.
  json asked = write(kDelete);
  EXPECT_EQ(asked["status"], "needs_confirmation");
  // Once confirmed, the command gets past the gate and only then finds that there is no store.
  json confirmed = write(kDelete, {{"acknowledged", true}});
  EXPECT_EQ(confirmed["kind"], "unsupported");
  EXPECT_EQ(confirmed["message"], "This connection has no document collections.");
}

}  // namespace
}  // namespace zv::app
