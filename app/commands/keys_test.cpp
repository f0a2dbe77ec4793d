/*
 * Runs the five key commands (scan, count, value, write and console) against an in-memory key
 * store and checks their JSON replies and what reached that store. In the fixture tests a JSON
 * argument is turned to text, parsed as a command argument and handed to the command body on the
 * test's own thread. The body finds session s1 in the shared state and reads the saved connection
 * and settings through callbacks, so a test changes those fields before it makes the call. Console
 * runs also leave entries in the history list. The last test sends calls through the router
 * instead and waits for the reply callback.
 */
#include "app/commands/keys.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/args.h"
#include "app/router.h"
#include "app/runtime.h"
#include "app/state.h"
#include "store/store.h"
#include "testing/fake_key_store.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::FakeKeyStore;

core::ServerInfo info_for(core::EngineKind engine) {
  core::ServerInfo i;
  i.engine = engine;
  i.database = "0";
  return i;
}

// Without a ttl the key has no expiry, which the replies show as a ttl_ms of null. type_name is
// left unset here; a test that needs a special one sets it on the returned key.
FakeKeyStore::Key key(std::string name, core::KeyValue value, std::optional<std::int64_t> ttl = {}) {
  FakeKeyStore::Key k;
  k.name = std::move(name);
  // The type has to be read before the next line moves the value away.
  k.type = value.type();
  k.value = std::move(value);
  k.ttl_ms = ttl;
  return k;
}

core::RString rs(std::string s) { return core::RString{std::move(s), false}; }

// Fixture with one open session, s1, on saved connection c1. The callbacks capture the fixture, so
// a change to saved or settings takes effect on the next call without setting anything up again.
class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = std::make_shared<FakeKeyStore>();
    open(core::EngineKind::redis, keys);
    saved.id = "c1";
    saved.name = "Cache";
    env.state = &state;
    // Answers for whatever id is asked, with saved as it stands at the time of the call.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    // Runs the history task at once instead of in the background, so the entries are in place when
    // the command returns and a test can check them without waiting.
    env.history.spawn = [](std::function<void()> task) { task(); };
    // Collects entries in the order written. The two numbers are ignored, so nothing is trimmed
    // from the list.
    env.history.write = [this](std::vector<store::HistoryEntry> entries, std::uint32_t,
                               std::uint32_t) {
      for (auto& e : entries) history.push_back(std::move(e));
      return core::ok();
    };
  }

  // Opens a session for the engine under the id s1, also when SetUp has already opened one. A null
  // store leaves the session without keys, which is how the tests get a connection that has no key
  // browser.
  void open(core::EngineKind engine, std::shared_ptr<core::KeyStore> store) {
    session = std::make_shared<testing::FakeSession>(info_for(engine));
    if (store) session->set_keys(std::move(store));
    entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
    state.insert_session("s1", entry);
  }

  // Runs a command body directly, with no router or worker thread. The JSON goes through text on
  // the way, so the real argument parser is part of the test. Strings in args must be valid UTF-8,
  // because dump throws on other bytes.
  Reply call(Reply (*body)(QueryEnv&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return body(env, a);
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that answers one. After a failed check the reply is still parsed, and the trace shows its
  // text.
  json ok(Reply (*body)(QueryEnv&, const Args&), std::string_view name, const json& args) {
    Reply r = call(body, name, args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
  json fail(Reply (*body)(QueryEnv&, const Args&), std::string_view name, const json& args) {
    Reply r = call(body, name, args);
    EXPECT_FALSE(r.ok) << r.json;
    return json::parse(r.json);
  }
  // Expects a successful reply, which includes one that asks for confirmation: the status member
  // tells done from needs_confirmation. The default confirmation is sent as a JSON null.
  json console(const std::string& line, const json& confirmation = nullptr) {
    return ok(keys_console_in, "keys_console",
              {{"sessionId", "s1"}, {"line", line}, {"confirmation", confirmation}});
  }
  // Leaves the confirmation member out altogether, where console sends null. The id can be changed
  // to show which check answers first.
  json console_error(const std::string& line, const std::string& id = "s1") {
    return fail(keys_console_in, "keys_console", {{"sessionId", id}, {"line", line}});
  }
  // Writes to key k of database 0. It does not check whether the reply succeeded, since callers
  // use it for finished writes, questions and refusals alike and tell them apart by the JSON.
  json write(const json& edit, const json& confirmation = nullptr) {
    Reply r = call(keys_write_in, "keys_write",
                   {{"sessionId", "s1"},
                    {"write", {{"key", {{"database", 0}, {"key", {{"text", "k"}}}}}, {"edit", edit}}},
                    {"confirmation", confirmation}});
    return json::parse(r.json);
  }

  AppState state{nullptr, nullptr, nullptr};
  // Shared with the session, so the test can fill the store and look at recorded requests while
  // the commands use it.
  std::shared_ptr<FakeKeyStore> keys;
  std::shared_ptr<testing::FakeSession> session;
  // Kept so that a test can read the transaction state, which the console replies do not carry.
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  Settings settings;
  QueryEnv env;
  std::vector<store::HistoryEntry> history;
};

// --- Arguments and refusals --------------------------------------------------

TEST_F(KeyCommands, MalformedArgumentsAreRefusedBeforeTheLookup) {
  // Each case names a session that is not open. If the lookup came first, the reply would be a
  // not_found object, not an argument error. The cases cover a missing count, a missing database,
  // an unknown key type, an array with six elements where five are known, and databases that are
  // negative, fractional or 4294967296, one more than 32 bits hold.
  const struct {
    Reply (*body)(QueryEnv&, const Args&);
    std::string_view name;
    json args;
  } cases[] = {
      {keys_scan_in, "keys_scan", {{"sessionId", "gone"}, {"request", {{"database", 0}}}}},
      {keys_scan_in, "keys_scan", {{"sessionId", "gone"}, {"request", {{"count", 10}}}}},
      {keys_scan_in, "keys_scan",
       {{"sessionId", "gone"}, {"request", {{"database", 0}, {"count", 1}, {"key_type", "blob"}}}}},
      {keys_scan_in, "keys_scan",
       {{"sessionId", "gone"}, {"request", json::array({0, "", nullptr, nullptr, 10, 1})}}},
      {keys_count_in, "keys_count", {{"sessionId", "gone"}, {"database", -1}}},
      {keys_count_in, "keys_count", {{"sessionId", "gone"}, {"database", 4294967296}}},
      {keys_count_in, "keys_count", {{"sessionId", "gone"}, {"database", 1.5}}},
      {keys_value_in, "keys_value",
       {{"sessionId", "gone"}, {"request", {{"key", {{"key", {{"text", "k"}}}}}, {"count", 1}}}}},
      {keys_write_in, "keys_write",
       {{"sessionId", "gone"},
        {"write", {{"key", {{"database", 0}, {"key", {{"text", "k"}}}}}, {"edit", {{"op", "nuke"}}}}}}},
      {keys_write_in, "keys_write",
       {{"sessionId", "gone"}, {"write", {{"key", {{"database", 0}, {"key", {{"text", "k"}}}}}, {"edit", json::object()}}}}},
  };
  for (const auto& c : cases) {
    Reply r = call(c.body, c.name, c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    // The shell's argument error is a bare text naming the key, not a not_found error.
    const json e = json::parse(r.json);
    // Stops the test here because reading a string out of any other JSON type throws.
    ASSERT_TRUE(e.is_string()) << c.args.dump() << ": " << r.json;
    EXPECT_THAT(e.get<std::string>(), HasSubstr(std::string(c.name))) << r.json;
  }
}

// The array form is positional: database, pattern, key type, cursor, count. The object form may
// also carry members the command does not know, such as ignored.
TEST_F(KeyCommands, ScanRequestAsArrayEqualsTheObject) {
  ok(keys_scan_in, "keys_scan",
     {{"sessionId", "s1"}, {"request", json::array({0, "user:*", "hash", nullptr, 100})}});
  // Takes a copy, since the next scan replaces the recorded request.
  const core::ScanRequest from_array = *keys->last_scan();
  ok(keys_scan_in, "keys_scan",
     {{"sessionId", "s1"},
      {"request", {{"database", 0}, {"pattern", "user:*"}, {"key_type", "hash"}, {"cursor", nullptr},
                   {"count", 100}, {"ignored", true}}}});
  EXPECT_EQ(*keys->last_scan(), from_array);
  // The comparison above would also hold if both forms lost the key type, so one field is checked
  // against its real value.
  EXPECT_EQ(from_array.key_type, core::KeyType::hash);

  // Only database and count: a first page of every key; a count of 0 goes to the store as is.
  ok(keys_scan_in, "keys_scan", {{"sessionId", "s1"}, {"request", {{"database", 3}, {"count", 0}}}});
  // Left-out members get defaults: an empty pattern, and no key type or cursor.
  EXPECT_EQ(*keys->last_scan(), (core::ScanRequest{3, "", std::nullopt, std::nullopt, 0}));
}

TEST_F(KeyCommands, EveryCommandRefusesASessionWithoutKeyBrowser) {
  for (core::EngineKind engine : {core::EngineKind::postgres, core::EngineKind::sqlite}) {
    open(engine, nullptr);
    // The arguments are all well formed, and the delete is already acknowledged, so neither an
    // argument error nor a question can take the place of the refusal.
    const struct {
      Reply (*body)(QueryEnv&, const Args&);
      std::string_view name;
      json args;
    } cases[] = {
        {keys_scan_in, "keys_scan", {{"sessionId", "s1"}, {"request", {{"database", 0}, {"count", 1}}}}},
        {keys_count_in, "keys_count", {{"sessionId", "s1"}, {"database", 0}}},
        {keys_value_in, "keys_value",
         {{"sessionId", "s1"}, {"request", {{"key", {{"database", 0}, {"key", {{"text", "k"}}}}}, {"count", 1}}}}},
        {keys_write_in, "keys_write",
         {{"sessionId", "s1"},
          {"write", {{"key", {{"database", 0}, {"key", {{"text", "k"}}}}}, {"edit", {{"op", "delete"}}}}},
          {"confirmation", {{"acknowledged", true}}}}},
        {keys_console_in, "keys_console", {{"sessionId", "s1"}, {"line", "GET k"}}},
    };
    for (const auto& c : cases) {
      json e = fail(c.body, c.name, c.args);
      EXPECT_EQ(e["kind"], "unsupported") << c.name;
      EXPECT_EQ(e["message"], "This connection has no key browser.") << c.name;
      EXPECT_TRUE(e["action"].is_null() && e["hint"].is_null() && e["code"].is_null()) << e.dump();
    }
  }
  // On a read-only connection the gate's refusal comes first.
  saved.config.read_only = true;
  // The session left by the loop still has no key store, so both refusals apply to this write and
  // the message shows which check runs first.
  json e = write({{"op", "set_string"}, {"value", {{"text", "v"}}}}, {{"acknowledged", true}});
  EXPECT_EQ(e["kind"], "permission");
  EXPECT_EQ(e["message"], "Cache is a read-only connection.");
}

TEST_F(KeyCommands, UnknownSessionIsClosed) {
  json e = fail(keys_count_in, "keys_count", {{"sessionId", "nope"}, {"database", 0}});
  EXPECT_EQ(e["kind"], "not_found");
  EXPECT_EQ(e["message"], "The connection is closed. Connect again.");
}

// --- Answers -----------------------------------------------------------------

TEST_F(KeyCommands, ScanPageGolden) {
  // Five bytes: b, i, n, 0xff and one backslash. In the reply the byte 0xff is written as \xff and
  // the real backslash is doubled, so the two cannot be confused. JSON then escapes each backslash
  // once more, which gives the four at the end of the golden text.
  keys->put(0, key(std::string("bin\xff\\", 5), {core::KeyValue::String{rs("x"), false}}));
  keys->put(0, key("user:1", {core::KeyValue::Hash{}}, 1500));
  Reply r = call(keys_scan_in, "keys_scan",
                 {{"sessionId", "s1"}, {"request", {{"database", 0}, {"count", 10}}}});
  ASSERT_TRUE(r.ok) << r.json;
  // Compares the raw text, so member order and spacing count too; comparing parsed JSON would let
  // both change unnoticed.
  EXPECT_EQ(r.json,
            R"({"keys":[)"
            R"({"key":{"text":"bin\\xff\\\\","binary":true},"key_type":"string","type_name":"string","ttl_ms":null},)"
            R"({"key":{"text":"user:1","binary":false},"key_type":"hash","type_name":"hash","ttl_ms":1500}],)"
            R"("cursor":null,"duration_ms":7})");

  // A page may be cut short while the scan goes on; the cursor comes back opaque.
  json page = ok(keys_scan_in, "keys_scan",
                 {{"sessionId", "s1"}, {"request", {{"database", 0}, {"count", 1}, {"pattern", "user:*"}}}});
  // An empty page is not the end of a scan. The key user:1 matches the pattern but is not reached
  // with a count of 1, so the cursor is set; only a null cursor means there is nothing left.
  EXPECT_TRUE(page["keys"].empty());
  EXPECT_EQ(page["cursor"], "1");
}

TEST_F(KeyCommands, CountAnswersABareNumber) {
  Reply r = call(keys_count_in, "keys_count", {{"sessionId", "s1"}, {"database", 5}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "0");
  keys->put(5, key("a", {core::KeyValue::Set{}}));
  EXPECT_EQ(call(keys_count_in, "keys_count", {{"sessionId", "s1"}, {"database", 5}}).json, "1");

  // The failure is used up by the next store call, and its kind and message must reach the caller
  // unchanged.
  keys->fail_next(core::Error::network("Connection reset by peer."));
  json e = fail(keys_count_in, "keys_count", {{"sessionId", "s1"}, {"database", 5}});
  EXPECT_EQ(e["kind"], "network");
  EXPECT_EQ(e["message"], "Connection reset by peer.");
}

TEST_F(KeyCommands, ValuePageGoldenForEveryShape) {
  using V = core::KeyValue;
  keys->put(0, key("s", {V::String{rs("hello"), true}}, 10));
  keys->put(0, key("h", {V::Hash{}}));
  keys->put(0, key("l", {V::List{{{0, rs("a")}, {1, rs("b")}}}}));
  keys->put(0, key("e", {V::Set{{rs("m")}}}));
  keys->put(0, key("z", {V::Zset{{{rs("m"), "1.5"}}}}));
  keys->put(0, key("x", {V::Stream{{{"1-0", {{rs("f"), rs("v")}}}}}}));
  // A type without a shape of its own: the reply has null for both text and length, and only
  // type_name tells the user what the key is.
  FakeKeyStore::Key other = key("j", {V::Other{}});
  other.type_name = "ReJSON-RL";
  keys->put(0, other);

  // Builds the start of a golden reply and leaves the outer object open after the value member;
  // the case adds the value and tail closes the object. ttl and length are pasted in as raw JSON,
  // so they can be a number or null.
  auto details = [](std::string name, std::string type, std::string type_name, std::string ttl,
                    std::string length) {
    return R"({"details":{"key":{"text":")" + name + R"(","binary":false},"key_type":")" + type +
           R"(","type_name":")" + type_name + R"(","ttl_ms":)" + ttl +
           R"(,"memory_bytes":64,"encoding":"listpack","length":)" + length + R"(},"value":)";
  };
  const std::string tail = R"(,"next":null,"duration_ms":7})";
  const struct {
    std::string key;
    std::string golden;
  } cases[] = {
      {"s", details("s", "string", "string", "10", "5") +
                R"({"type":"string","value":{"text":"hello","binary":false},"truncated":true})" + tail},
      {"h", details("h", "hash", "hash", "null", "0") + R"({"type":"hash","entries":[]})" + tail},
      {"l", details("l", "list", "list", "null", "2") +
                R"({"type":"list","items":[{"index":0,"value":{"text":"a","binary":false}},)"
                R"({"index":1,"value":{"text":"b","binary":false}}]})" + tail},
      {"e", details("e", "set", "set", "null", "1") +
                R"({"type":"set","members":[{"text":"m","binary":false}]})" + tail},
      {"z", details("z", "zset", "zset", "null", "1") +
                R"({"type":"zset","members":[{"member":{"text":"m","binary":false},"score":"1.5"}]})" + tail},
      {"x", details("x", "stream", "stream", "null", "1") +
                R"({"type":"stream","entries":[{"id":"1-0","fields":[{"field":{"text":"f","binary":false},)"
                R"("value":{"text":"v","binary":false}}]}]})" + tail},
      {"j", details("j", "other", "ReJSON-RL", "null", "null") + R"({"type":"other","text":null})" + tail},
  };
  for (const auto& c : cases) {
    Reply r = call(keys_value_in, "keys_value",
                   {{"sessionId", "s1"},
                    {"request", {{"key", {{"database", 0}, {"key", {{"text", c.key}}}}}, {"count", 10}}}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, c.golden);
  }

  // The array forms of the request and of its key are the same request.
  ok(keys_value_in, "keys_value",
     {{"sessionId", "s1"}, {"request", json::array({json::array({0, {{"text", "l"}}}), "1", 1})}});
  // The nested array holds database and key; the outer one holds key, cursor and count.
  EXPECT_EQ(*keys->last_value(), (core::ValueRequest{{0, rs("l")}, "1", 1}));

  json gone = fail(keys_value_in, "keys_value",
                   {{"sessionId", "s1"}, {"request", {{"key", {{"database", 0}, {"key", {{"text", "no"}}}}}, {"count", 1}}}});
  EXPECT_EQ(gone["message"], "The key no longer exists. Reload.");
}

// --- Writes ------------------------------------------------------------------

TEST_F(KeyCommands, WriteGate) {
  // The two edits stand for the two kinds of question: del is destructive on any connection, while
  // set matters only on production.
  const json del = {{"op", "delete"}};
  const json set = {{"op", "set_string"}, {"value", {{"text", "v"}}}};
  // Local deletes ask only when destructive_setting is on. A production delete asks even with both
  // settings off, and wants the connection name typed. A plain production write follows
  // production_setting alone. Typed names lose the white space around them but keep their case, so
  // a padded Cache passes and cache does not.
  const struct {
    std::string label;
    core::Environment env;
    bool destructive_setting;
    bool production_setting;
    json edit;
    json confirmation;
    std::string expect;  // "done", "ask", or an error message
    std::string title = {};
    // Whether the question must demand the typed connection name.
    bool typed = false;
    std::size_t reasons = 0;
  } cases[] = {
      {"local delete, no asking", core::Environment::Local, false, true, del, nullptr, "done"},
      {"local delete, asking", core::Environment::Local, true, true, del, nullptr, "ask",
       "Run a destructive statement?", false, 1},
      {"local delete, acknowledged", core::Environment::Local, true, true, del,
       {{"acknowledged", true}}, "done"},
      {"production delete", core::Environment::Production, false, false, del, nullptr, "ask",
       "Run a destructive statement?", true, 1},
      {"production delete, padded name", core::Environment::Production, false, false, del,
       {{"acknowledged", true}, {"typed_name", "  Cache \t"}}, "done"},
      {"production delete, other case", core::Environment::Production, false, false, del,
       {{"acknowledged", true}, {"typed_name", "cache"}}, "Type Cache exactly to confirm."},
      {"production write, not asked", core::Environment::Production, true, false, set, nullptr, "done"},
      {"production write, asked", core::Environment::Production, true, true, set, nullptr, "ask",
       "Write to production?", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Put back on each pass, because a delete that went through in an earlier case has removed it.
    keys->put(0, key("k", {core::KeyValue::String{rs("old"), false}}));
    // The store's list of writes grows over the whole loop, so each case compares with the length
    // it started from.
    const std::size_t before = keys->writes().size();
    saved.environment = c.env;
    settings.confirm_destructive = c.destructive_setting;
    settings.confirm_production_writes = c.production_setting;
    json a = write(c.edit, c.confirmation);
    if (c.expect == "done") {
      EXPECT_EQ(a, json::parse(R"({"status":"done","value":null})"));
      EXPECT_EQ(keys->writes().size(), before + 1);
    } else if (c.expect == "ask") {
      EXPECT_EQ(a["status"], "needs_confirmation");
      EXPECT_EQ(a["request"]["title"], c.title);
      EXPECT_EQ(a["request"]["destructive"], c.title != "Write to production?");
      EXPECT_EQ(a["request"]["reasons"].size(), c.reasons);
      EXPECT_EQ(a["request"]["require_typed_name"].is_null(), !c.typed);
      if (c.edit == del) {
        EXPECT_EQ(a["request"]["reasons"][0], "Deletes the key k from database 0.");
      }
      if (c.edit == set) {
        EXPECT_EQ(a["request"]["reasons"][0], "This changes data on the production connection Cache.");
      }
      // Asking must leave the store untouched; the write happens only when the call is repeated
      // with a confirmation.
      EXPECT_EQ(keys->writes().size(), before);
    } else {
      EXPECT_EQ(a["message"], c.expect);
      EXPECT_EQ(keys->writes().size(), before);
    }
  }
}

TEST_F(KeyCommands, WritesReachTheStoreWhole) {
  // Keeps the delete further down from being answered with a question.
  settings.confirm_destructive = false;
  keys->put(2, key("k", {core::KeyValue::String{rs("old"), false}}, 100));
  // The two-element array form; an expiry of null clears it.
  Reply r = call(keys_write_in, "keys_write",
                 {{"sessionId", "s1"},
                  {"write", json::array({{{"database", 2}, {"key", {{"text", "k"}}}},
                                         {{"op", "expire"}, {"ttl_ms", nullptr}}})}});
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(keys->writes().size(), 1u);
  // The request says nothing about create, which then counts as false.
  EXPECT_FALSE(keys->writes()[0].create);
  EXPECT_EQ(keys->find(2, "k")->ttl_ms, std::nullopt);

  // The store's own guard and its refusals come back unchanged.
  keys->set_read_only(true);
  // Only the store is read-only here, not the saved connection, so the gate lets the delete
  // through. The message is therefore the store's own and does not name the connection, as the
  // gate's does.
  json e = fail(keys_write_in, "keys_write",
                {{"sessionId", "s1"},
                 {"write", {{"key", {{"database", 2}, {"key", {{"text", "k"}}}}}, {"edit", {{"op", "delete"}}}}}});
  EXPECT_EQ(e["message"], "This connection is read-only.");
}

// --- Console -----------------------------------------------------------------

TEST_F(KeyCommands, ConsoleLineLimitsAndSplitting) {
  std::string exact = "GET k";
  // Pads the command with spaces to exactly the limit, which is still allowed.
  exact.resize(kMaxConsoleLineBytes, ' ');
  EXPECT_EQ(console(exact)["status"], "done");
  EXPECT_EQ(keys->console_lines().back(), "GET k");  // surrounding white space is not sent

  // One byte over. The limit applies to the line as received: trimmed, it would be the same short
  // command. The session id is unknown, so the size check must also come before the lookup.
  json big = console_error(exact + " ", "unknown");
  EXPECT_EQ(big["kind"], "invalid_input");
  EXPECT_EQ(big["message"], "Console lines are limited to 1 MB.");

  const std::size_t sent = keys->console_lines().size();
  for (const std::string line : {"", "   \t  ", "\n\n"}) {
    EXPECT_EQ(console_error(line)["message"], "Type a command.") << json(line);
  }
  EXPECT_EQ(console_error("SET a 1\nDEL a")["message"], "Run one command at a time.");
  // None of the refused lines may reach the store, not even the first command of the two-line
  // text.
  EXPECT_EQ(keys->console_lines().size(), sent);
  EXPECT_TRUE(history.empty() || history.size() == 1u);  // only the first, which ran
}

TEST_F(KeyCommands, ConsoleKeepsTheTransactionState) {
  // The reply's fields are text, database, error flag and duration in milliseconds.
  keys->answer("BAD", {"(error) ERR unknown command 'BAD'", 0, true, 3});
  settings.timeout_secs = 9;
  // The rows are one continuous session: each starts in the state the row before left, so a row
  // cannot be moved or removed alone. MULTI opens a transaction, and EXEC or DISCARD in either
  // letter case ends it. An error reply or a timeout of another command leaves it open, while EXEC
  // ends it even when the call itself fails.
  const struct {
    std::string line;
    std::optional<core::Error> failure;
    TxState before;
    TxState after;
  } cases[] = {
      {"MULTI", {}, TxState::automatic, TxState::open},
      {"SET a 1", {}, TxState::open, TxState::open},
      {"BAD", {}, TxState::open, TxState::open},  // an error reply does not abort
      {"GET a", core::Error::timeout("The command ran longer than 9 s and was stopped."),
       TxState::open, TxState::open},
      {"EXEC", {}, TxState::open, TxState::automatic},
      {"MULTI", {}, TxState::automatic, TxState::open},
      {"discard", {}, TxState::open, TxState::automatic},
      {"BAD", {}, TxState::automatic, TxState::automatic},
      // A command refused while queueing makes EXEC answer EXECABORT, an
      // error reply that ends the transaction all the same.
      {"MULTI", {}, TxState::automatic, TxState::open},
      {"BAD", {}, TxState::open, TxState::open},
      {"EXEC", {}, TxState::open, TxState::automatic},
      {"EXEC", {}, TxState::automatic, TxState::automatic},
      // A failed call leaves no MULTI on the connection either.
      {"MULTI", {}, TxState::automatic, TxState::open},
      {"EXEC", core::Error::timeout("The command ran longer than 9 s and was stopped."),
       TxState::open, TxState::automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Stops at the first mismatch, as the later rows would start from the wrong state.
    ASSERT_EQ(entry->tx_state(), c.before);
    if (c.failure) {
      keys->fail_next(*c.failure);
      json e = console_error(c.line);
      EXPECT_EQ(e["kind"], "timeout");
      EXPECT_EQ(e["message"], c.failure->message);
    } else {
      console(c.line);
    }
    EXPECT_EQ(entry->tx_state(), c.after);
    // The timeout setting must go along with each command, including those that fail.
    EXPECT_EQ(keys->console_timeouts().back(), 9u);
  }
}

TEST_F(KeyCommands, ConsoleAnswersAndRecordsReplies) {
  keys->answer("SELECT 3", {"OK", 3, false, 41});
  keys->answer("BAD", {"(error) ERR unknown command 'BAD'", 3, true, 2});
  EXPECT_EQ(console("  SELECT 3  "),
            json::parse(R"({"status":"done","value":{"text":"OK","database":3,"error":false,"duration_ms":41}})"));
  // An error reply is still a finished call: the status is done and the error flag sits inside the
  // value. Only a failed call gives an error reply from the command itself.
  json bad = console("BAD");
  EXPECT_EQ(bad["status"], "done");
  EXPECT_EQ(bad["value"]["error"], true);
  keys->fail_next(core::Error::timeout("The command ran longer than 30 s and was stopped."));
  console_error("GET a");
  keys->fail_next(core::Error::cancelled("The command was cancelled."));
  console_error("GET b");

  // One entry for each of the four commands, including the two whose calls failed.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].sql, "SELECT 3");
  EXPECT_EQ(history[0].status, store::HistoryStatus::ok);
  EXPECT_EQ(history[0].rows, std::nullopt);
  EXPECT_EQ(history[0].connection_name, "Cache");
  // The history does count an error reply as an error, although the command answered done, and
  // keeps the reply's text as the reason.
  EXPECT_EQ(history[1].status, store::HistoryStatus::error);
  EXPECT_EQ(history[1].error, "(error) ERR unknown command 'BAD'");
  EXPECT_EQ(history[2].status, store::HistoryStatus::error);
  EXPECT_EQ(history[2].error, "The command ran longer than 30 s and was stopped.");
  // A cancelled command has a status of its own and is not recorded as an error.
  EXPECT_EQ(history[3].status, store::HistoryStatus::cancelled);

  settings.keep_history = false;
  console("GET c");
  EXPECT_EQ(history.size(), 4u);
}

TEST_F(KeyCommands, ConsoleGate) {
  // Each case sends FLUSHDB, which is destructive. It follows the same rules as a delete in the
  // write gate, and on a read-only connection it is refused even when acknowledged.
  const struct {
    std::string label;
    core::Environment env;
    bool destructive_setting;
    bool read_only;
    json confirmation;
    std::string expect;  // "done", "ask" or an error message
  } cases[] = {
      {"local, no asking", core::Environment::Local, false, false, nullptr, "done"},
      {"local, asking", core::Environment::Local, true, false, nullptr, "ask"},
      {"production", core::Environment::Production, false, false, nullptr, "ask"},
      {"production, padded name", core::Environment::Production, false, false,
       {{"acknowledged", true}, {"typed_name", " Cache "}}, "done"},
      {"production, wrong case", core::Environment::Production, false, false,
       {{"acknowledged", true}, {"typed_name", "CACHE"}}, "Type Cache exactly to confirm."},
      {"read-only", core::Environment::Local, false, true, {{"acknowledged", true}},
       "Cache is a read-only connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    saved.environment = c.env;
    saved.config.read_only = c.read_only;
    settings.confirm_destructive = c.destructive_setting;
    const std::size_t sent = keys->console_lines().size();
    // Uses call directly because the reply may be a success or an error, depending on the case.
    Reply r = call(keys_console_in, "keys_console",
                   {{"sessionId", "s1"}, {"line", "FLUSHDB"}, {"confirmation", c.confirmation}});
    json a = json::parse(r.json);
    if (c.expect == "done") {
      EXPECT_EQ(a["status"], "done");
      EXPECT_EQ(keys->console_lines().size(), sent + 1);
    } else if (c.expect == "ask") {
      EXPECT_EQ(a["status"], "needs_confirmation");
      EXPECT_EQ(a["request"]["reasons"][0], "FLUSHALL and FLUSHDB delete every key.");
      // Only production asks for the typed name; elsewhere an acknowledgement is enough.
      EXPECT_EQ(a["request"]["require_typed_name"].is_null(), c.env != core::Environment::Production);
      EXPECT_EQ(keys->console_lines().size(), sent);
    } else {
      EXPECT_EQ(a["message"], c.expect);
      EXPECT_EQ(keys->console_lines().size(), sent);
    }
  }
}

TEST_F(KeyCommands, ConsoleHistoryHoldsNoPasswords) {
  // With the general masking of literals off, passwords must still be hidden.
  settings.history_redact_literals = false;
  for (const std::string line : {"AUTH hunter2", "HELLO 3 AUTH u hunter2",
                                 "CONFIG SET requirepass hunter2"}) {
    // CONFIG SET is a risky command: confirmed like any other.
    console(line, {{"acknowledged", true}});
    EXPECT_EQ(keys->console_lines().back(), line);  // the server gets the line as typed
  }
  ASSERT_EQ(history.size(), 3u);
  for (const auto& e : history) {
    EXPECT_THAT(e.sql, HasSubstr("***"));
    EXPECT_THAT(e.sql, Not(HasSubstr("hunter2")));
  }
}

TEST(MaskConsoleSecrets, MasksOnlyPasswordArguments) {
  // What is masked depends on the command, so GET AUTH and SET requirepass stay as they are. After
  // AUTH the last of one or two arguments is the password, and when only one is there it is masked
  // even if it was meant as a user name. A quoted argument is replaced whole, and one with no
  // closing quote is masked to the end of the line. In ACL SETUSER, words starting with >, < or #
  // are masked, while rules such as ~* or nopass remain.
  const struct {
    std::string_view line;
    std::string_view masked;
  } cases[] = {
      {"AUTH hunter2", "AUTH ***"},
      {"auth alice hunter2", "auth alice ***"},
      {"AUTH \"hunter 2\"", "AUTH ***"},
      {"AUTH \"unclosed hunter2", "AUTH ***"},
      {"HELLO 3 AUTH u hunter2 SETNAME app", "HELLO 3 AUTH u *** SETNAME app"},
      {"hello 3 auth u", "hello 3 auth ***"},
      {"ACL SETUSER bob on >hunter2 ~* +@all", "ACL SETUSER bob on *** ~* +@all"},
      {"ACL SETUSER bob <old #abc nopass", "ACL SETUSER bob *** *** nopass"},
      {"CONFIG SET requirepass hunter2", "CONFIG SET requirepass ***"},
      {"config set maxmemory 1gb MasterAuth 'p w'", "config set maxmemory 1gb MasterAuth ***"},
      {"MIGRATE h 6379 k 0 5000 AUTH hunter2", "MIGRATE h 6379 k 0 5000 AUTH ***"},
      {"MIGRATE h 6379 \"\" 0 5000 AUTH2 u hunter2 KEYS a b", "MIGRATE h 6379 \"\" 0 5000 AUTH2 u *** KEYS a b"},
      {"GET AUTH", "GET AUTH"},
      {"SET requirepass hunter2", "SET requirepass hunter2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_console_secrets(c.line), c.masked) << c.line;
}

// --- Through the router ------------------------------------------------------

TEST(KeyCommandsRouted, TheTableRoutesTheKeyCommands) {
  // Declared first so that it is destroyed last, after the app that points to it.
  Runtime runtime(2, 1);
  App app;
  app.runtime = &runtime;
  app.state = std::make_shared<AppState>(nullptr, nullptr, nullptr);
  auto keys = std::make_shared<FakeKeyStore>();
  keys->put(0, key("a", {core::KeyValue::Set{}}));
  auto session = std::make_shared<testing::FakeSession>(info_for(core::EngineKind::redis));
  session->set_keys(keys);
  app.state->insert_session("s1", std::make_shared<SessionEntry>("c1", session, nullptr, 0));

  // Sends one call through a new router and blocks until its reply arrives. The callback writes to
  // locals of this function, so the function must not return before the callback has stored the
  // reply.
  auto route = [&](std::string name, std::string body) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
    Router router(app);
    EXPECT_TRUE(router.route(Call{std::move(name), ArgBody::from_json_text(body), [&](Reply r) {
                                    std::lock_guard lock(mu);
                                    reply = std::move(r);
                                    // Notifies with the mutex still held: the waiting side cannot
                                    // wake, return and destroy the condition variable while this
                                    // call is using it.
                                    cv.notify_all();
                                  }}));
    std::unique_lock lock(mu);
    // The predicate covers a reply that arrives before the wait begins, as well as wakeups without
    // a cause.
    cv.wait(lock, [&] { return reply.has_value(); });
    return *reply;
  };
  Reply n = route("keys_count", R"({"sessionId":"s1","database":0})");
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.json, "1");
  Reply page = route("keys_scan", R"({"sessionId":"s1","request":[0,"",null,null,10]})");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_EQ(json::parse(page.json)["keys"][0]["key"]["text"], "a");
  // The table's own argument check answers before any body.
  Reply bad = route("keys_scan", R"({"sessionId":"gone","request":{"database":0}})");
  // The request lacks count and the session is not open. An error that names count shows that the
  // arguments were checked first.
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.json, HasSubstr("count"));
}

}  // namespace
}  // namespace zv::app
