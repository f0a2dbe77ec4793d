// The account commands against a fake account administration whose answers
// and failures the test sets, and their refusal on an engine without one.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/users.h"
#include "app/state.h"
#include "core/accounts.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite/adapter.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The one verifier the fake hands out. The tests search for pieces of it, and one of them uses its
// "stored" part as a password, so a change here has to be carried over there.
constexpr std::string_view kVerifier = "SCRAM-SHA-256$4096:c2FsdA==$stored:server";

// A PostgreSQL-shaped session that is its own account administration.
class AdminFake : public core::Session, public core::UserAdmin {
 public:
  // The engine set here also picks the dialect, since dialect() looks it up from the same field.
  AdminFake() { info_.engine = core::EngineKind::postgres; }

  const core::ServerInfo& info() const override { return info_; }
  const core::SqlDialect& dialect() const override { return core::dialect_for_engine(info_.engine); }
  // From here to close(), the browsing and query calls answer with empty successes; the account
  // tests take nothing from them.
  core::Result<std::vector<core::TreeNode>> list_children(const std::optional<core::ObjectRef>&) override {
    return std::vector<core::TreeNode>{};
  }
  core::Result<std::vector<core::TreeNode>> search_objects(std::string_view, std::uint32_t) override {
    return std::vector<core::TreeNode>{};
  }
  core::Status cancel() override { return core::ok(); }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef&) override {
    return core::TableStructure{};
  }
  core::Result<std::string> table_ddl(const core::ObjectRef&) override { return std::string(); }
  core::Result<core::ObjectDependencies> object_dependencies(const core::ObjectRef&) override {
    return core::ObjectDependencies{};
  }
  core::Result<core::SchemaModel> schema_model(std::string_view, const std::optional<std::string>&) override {
    return core::SchemaModel{};
  }
  core::Result<core::QueryResult> run_query(std::string_view, std::string_view, const core::Params&,
                                            const core::CellLimits&) override {
    return core::QueryResult{};
  }
  core::Status run_stream(std::string_view, std::string_view, const core::Params&,
                          core::RowSink&) override {
    return core::ok();
  }
  core::Result<core::RowCount> row_count(const core::ObjectRef&) override { return core::RowCount{}; }
  core::Status close() override { return core::ok(); }
  // Returns the session itself, so whatever a command does through the administration can be read
  // from the fake's public fields.
  core::UserAdmin* users() override { return this; }

  core::AccountModel profile() const override { return core::pg_account_model(); }
  core::Result<core::AccountList> accounts() override { return account_list; }
  // Writes each request down as one text, with "-" for a missing host: account nobody in database
  // app becomes "nobody@- in app". Two requests can then be compared as strings.
  core::Result<core::AccountPrivileges> privileges(const core::AccountRef& account,
                                                   std::string_view database) override {
    asked.emplace_back(account.name + "@" + account.host.value_or("-") + " in " + std::string(database));
    return core::AccountPrivileges{};
  }
  // Ignores the password and answers with the fixed verifier, so a test knows exactly which text
  // must appear in the applied statements and nowhere else.
  core::Result<std::string> encode_password(std::string_view, std::string_view account) override {
    encoded_for.emplace_back(account);
    return std::string(kVerifier);
  }
  // Records the call before it looks at failure, so a run that fails still shows up. applied and
  // databases grow together: the same index in both belongs to one call.
  core::Status apply(std::span<const std::string> statements, std::string_view database) override {
    applied.emplace_back(statements.begin(), statements.end());
    databases.emplace_back(database);
    if (failure) return *failure;
    return core::ok();
  }

  core::ServerInfo info_;
  core::AccountList account_list;
  std::vector<std::string> asked;
  std::vector<std::string> encoded_for;
  std::vector<std::vector<std::string>> applied;
  std::vector<std::string> databases;
  // While set, each apply() answers with this error; empty means success.
  std::optional<core::Error> failure;

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view, const core::Params&, std::uint32_t,
                                                    std::uint32_t) override {
    return core::QueryResult{};
  }
  core::Result<core::RowPage> fetch_page(std::uint32_t) override { return core::no_more_rows(); }
  core::Result<std::vector<std::uint64_t>> run_batch(std::string_view, std::vector<core::BatchStatement>) override {
    return std::vector<std::uint64_t>{};
  }
};

json account(const std::string& name) { return {{"name", name}, {"host", nullptr}}; }
// Has each attribute key present with nothing set, so that create() only has to override the two
// values it cares about.
json no_attributes() {
  return {{"flags", json::array()}, {"connection_limit", nullptr}, {"valid_until", nullptr},
          {"locked", nullptr}, {"expire_password", false}, {"limits", nullptr}};
}
// Takes the password as JSON so that a test can pass null for an account without one. The limit of
// 5 comes back as "CONNECTION LIMIT 5" in the statements.
json create(const std::string& name, json password) {
  json attrs = no_attributes();
  attrs["flags"] = {{{"flag", "login"}, {"on", true}}};
  attrs["connection_limit"] = 5;
  return {{"op", "create"}, {"account", account(name)}, {"role", false}, {"password", password},
          {"attributes", attrs}, {"member_of", json::array()}};
}
json drop(const std::string& name) {
  return {{"op", "drop"}, {"account", account(name)}, {"role", false}, {"reassign_to", nullptr},
          {"drop_owned", false}, {"database", nullptr}};
}
// The default privilege suits a table target; callers with a schema or database target pass USAGE
// or CONNECT instead.
json grant(const std::string& name, json target, const std::string& privilege = "SELECT") {
  return {{"op", "grant"}, {"account", account(name)}, {"target", target}, {"privileges", {privilege}},
          {"grant_option", false}};
}
json revoke(const std::string& name, json target, const std::string& privilege = "SELECT") {
  return {{"op", "revoke"}, {"account", account(name)}, {"target", target}, {"privileges", {privilege}},
          {"grant_option_only", false}};
}

struct Recorder {
  std::vector<store::HistoryEntry> entries;
  HistoryOutlet outlet() {
    HistoryOutlet o;
    // Runs the task at once on the calling thread, so the entry is there when the command returns
    // and no test has to wait for it.
    o.spawn = [](std::function<void()> task) { task(); };
    // Holds a pointer to this recorder, which therefore must stay where it is and outlive the
    // outlet. In the fixture, history is declared before env and so is destroyed after it.
    o.write = [this](std::vector<store::HistoryEntry> e, std::uint32_t, std::uint32_t) -> core::Status {
      for (auto& x : e) entries.push_back(std::move(x));
      return core::ok();
    };
    return o;
  }
};

// Runs the command bodies in process. Each test starts with a fresh fake session, a local
// connection and default settings, changes what it needs, then reads the answer, the fake's
// records and the history.
class UserCommands : public ::testing::Test {
 protected:
  // Enters the session under "s", the id that call() sends, and ties it to "c1", the id of the
  // saved connection.
  void use(std::shared_ptr<core::Session> session) {
    state.insert_session("s", std::make_shared<SessionEntry>("c1", std::move(session), nullptr, 0));
  }
  void SetUp() override {
    fake = std::make_shared<AdminFake>();
    use(fake);
    saved.id = "c1";
    saved.name = "Accounts DB";
    env.state = &state;
    // Both lookups read the fixture's fields when they are called, so a test can change saved or
    // settings between two commands without building the environment again.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    env.history = history.outlet();
  }
  // Sends the arguments through JSON text, so the command's own argument reading is tested too. A
  // failed reply is wrapped as {"failed": true, "error": ...}, which tells it apart from a
  // successful answer of any shape.
  json call(Reply (*body)(QueryEnv&, const Args&), std::string_view name, json args) {
    args["sessionId"] = "s";
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    Reply r = body(env, a);
    json out = json::parse(r.json);
    if (!r.ok) out = json{{"failed", true}, {"error", out}};
    return out;
  }
  json preview(json change) { return call(user_change_preview_in, "user_change_preview", {{"change", change}}); }
  // Without a confirmation the key is still sent, as null, which stands for a first attempt.
  json apply(json change, json confirmation = nullptr) {
    return call(apply_user_change_in, "apply_user_change", {{"change", change}, {"confirmation", confirmation}});
  }
  // An error may be a plain string or an object with a message. Anything that is not a wrapped
  // failure gives an empty text, so a command that wrongly succeeds cannot match an expected
  // message.
  static std::string message(const json& answer) {
    if (!answer.is_object() || !answer.contains("error")) return "";
    const json& e = answer["error"];
    return e.is_string() ? e.get<std::string>() : e.value("message", "");
  }
  // The server's error quotes the password and the verifier everywhere.
  void fails_quoting(const std::string& password) {
    // Puts both secrets into message, detail and hint, because each field travels to the answer on
    // its own and has to be masked on its own.
    core::Error e = core::Error::server("Refused " + password + " for " + std::string(kVerifier));
    e.detail = "password " + password + " verifier " + std::string(kVerifier);
    e.hint = "Try " + std::string(kVerifier) + " again (" + password + ").";
    fake->failure = e;
    json failed = apply(create("alice", password));
    ASSERT_TRUE(failed.contains("failed")) << failed.dump();
    for (const char* key : {"message", "detail", "hint"}) {
      const std::string text = failed["error"][key];
      SCOPED_TRACE(text);
      EXPECT_EQ(text.find(password), std::string::npos);
      // Looks for a fragment of the verifier rather than the whole, so a verifier that was only
      // partly masked is caught.
      EXPECT_EQ(text.find("c2FsdA"), std::string::npos);
      // The mask itself must be there: a field that was simply emptied would pass the two checks
      // above.
      EXPECT_NE(text.find("***"), std::string::npos);
    }
    // Counts on an empty history at the start, so a caller that runs this more than once clears
    // the entries first.
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].status, store::HistoryStatus::error);
    EXPECT_EQ(history.entries[0].error->find(password), std::string::npos);
    EXPECT_EQ(history.entries[0].error->find("c2FsdA"), std::string::npos);
  }

  std::shared_ptr<AdminFake> fake;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  Recorder history;
  QueryEnv env;
};

// Follows one password through preview, run and history. It may appear only as the verifier in the
// applied statements; the script shown and the script recorded carry the mask.
TEST_F(UserCommands, PasswordIsHiddenEverywhereButTheAppliedStatements) {
  const std::string password = "Tr0ub4dor&3";
  json script = preview(create("alice", password));
  ASSERT_TRUE(script.is_string()) << script.dump();
  EXPECT_NE(script.get<std::string>().find("'***'"), std::string::npos) << script;
  EXPECT_EQ(script.get<std::string>().find(password), std::string::npos);
  EXPECT_TRUE(fake->encoded_for.empty()) << "the preview encodes nothing";

  json done = apply(create("alice", password));
  ASSERT_EQ(done["status"], "done") << done.dump();
  ASSERT_EQ(fake->applied.size(), 1u);
  // The value of a finished change is the number of statements that ran.
  EXPECT_EQ(done["value"], fake->applied[0].size());
  EXPECT_EQ(fake->encoded_for, std::vector<std::string>{"alice"});
  // Joins the statements, so the test does not depend on how many there are or which one carries
  // the verifier.
  std::string ran;
  for (const std::string& s : fake->applied[0]) ran += s;
  EXPECT_NE(ran.find(kVerifier), std::string::npos) << ran;
  EXPECT_NE(ran.find("CONNECTION LIMIT 5"), std::string::npos) << ran;
  ASSERT_EQ(history.entries.size(), 1u);
  // The recorded text equals the preview exactly, so the history shows what the user was shown and
  // not what was sent.
  EXPECT_EQ(history.entries[0].sql, script.get<std::string>());
  EXPECT_EQ(history.entries[0].sql.find(password), std::string::npos);
  EXPECT_EQ(history.entries[0].sql.find(kVerifier), std::string::npos);

  // Without a password nothing is encoded.
  fake->encoded_for.clear();
  EXPECT_EQ(apply(create("bob", nullptr))["status"], "done");
  EXPECT_TRUE(fake->encoded_for.empty());

  // A password change is a separate operation from a create, so its masking is checked separately.
  json set = {{"op", "set_password"}, {"account", account("alice")}, {"password", password}};
  json masked = preview(set);
  EXPECT_NE(masked.get<std::string>().find("'***'"), std::string::npos) << masked;
}

TEST_F(UserCommands, AFailedRunMasksThePasswordAndItsVerifier) {
  // A password inside its own verifier must not keep the rest of it readable.
  for (const std::string password : {"hunter22", "stored"}) {
    SCOPED_TRACE(password);
    history.entries.clear();
    // With "stored" as password, masking the password first would turn the verifier's end into
    // "$***:server". The full verifier would then no longer be found, and its c2FsdA part would
    // stay readable. "hunter22" is the plain case without overlap.
    fails_quoting(password);
  }
}

// Tightens the connection step by step: local, then production, then read-only. The steps share
// one fixture, so their order matters, and each setting stays on for those after it.
TEST_F(UserCommands, GateTable) {
  // Local: a create runs at once; a revoke asks while confirm_destructive is on.
  EXPECT_EQ(apply(create("carol", nullptr))["status"], "done");
  json ask = apply(revoke("carol", {{"level", "database"}, {"database", "app"}}, "CONNECT"));
  ASSERT_EQ(ask["status"], "needs_confirmation") << ask.dump();
  EXPECT_EQ(ask["request"]["reasons"],
            json::array({"Revoking privileges can break applications that use this account."}));
  // Outside production an acknowledgement is enough; no name has to be typed.
  EXPECT_EQ(ask["request"]["require_typed_name"], nullptr);

  saved.environment = core::Environment::Production;
  json drop_ask = apply(drop("carol"));
  ASSERT_EQ(drop_ask["status"], "needs_confirmation") << drop_ask.dump();
  EXPECT_EQ(drop_ask["request"]["require_typed_name"], "Accounts DB");
  // Taken before the rejected confirmation, to show that a wrong name lets no statement through to
  // the session.
  const std::size_t before = fake->applied.size();
  // The comparison respects case: "accounts db" is not "Accounts DB".
  EXPECT_EQ(message(apply(drop("carol"), {{"acknowledged", true}, {"typed_name", "accounts db"}})),
            "Type Accounts DB exactly to confirm.");
  EXPECT_EQ(fake->applied.size(), before);
  // Spaces around the typed name are ignored, so "  Accounts DB " is accepted.
  EXPECT_EQ(apply(drop("carol"), {{"acknowledged", true}, {"typed_name", "  Accounts DB "}})["status"], "done");

  // Read-only is a refusal and not a question: the acknowledgement sent here does not get past it.
  // The preview below still answers, because it runs nothing.
  saved.config.read_only = true;
  EXPECT_EQ(message(apply(create("dave", nullptr), {{"acknowledged", true}})),
            "Accounts DB is a read-only connection.");
  EXPECT_TRUE(preview(create("dave", nullptr)).is_string());
}

// In PostgreSQL a table or schema can only be reached from inside its own database, so those
// grants must run in "other". Databases and roles belong to the whole cluster, so the last two
// cases ask for no particular database.
TEST_F(UserCommands, StatementsRunInTheTargetsDatabase) {
  // Turned off so that no case can stop at a question instead of running.
  settings.confirm_destructive = false;
  const struct {
    json change;
    std::string database;
  } cases[] = {
      {grant("erin", {{"level", "table"}, {"database", "other"}, {"schema", "public"}, {"table", "t"}}), "other"},
      {grant("erin", {{"level", "schema"}, {"database", "other"}, {"schema", "public"}}, "USAGE"), "other"},
      {grant("erin", {{"level", "database"}, {"database", "other"}}, "CONNECT"), ""},
      {{{"op", "grant_role"}, {"account", account("erin")}, {"role", account("readers")}, {"admin_option", false}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    json done = apply(c.change);
    ASSERT_EQ(done["status"], "done") << done.dump();
    // The last recorded database is the one from the apply just made, as each successful case adds
    // one.
    EXPECT_EQ(fake->databases.back(), c.database);
  }
}

// Pins the exact shape of both answers: unset values are sent as null or false and empty lists as
// [], so a reader finds each key whatever the account holds.
TEST_F(UserCommands, AccountsAndPrivilegesAnswerEveryKey) {
  core::AccountEntry a;
  // Only the name, one flag, one membership and current are set; the rest of the expected entry
  // comes from defaults.
  a.name = "app";
  a.flags = {core::AccountFlag::login};
  a.member_of = {{"readers", std::nullopt}};
  a.current = true;
  fake->account_list.accounts = {a};
  json list = call(user_accounts_in, "user_accounts", json::object());
  ASSERT_EQ(list["accounts"].size(), 1u) << list.dump();
  const json& entry = list["accounts"][0];
  EXPECT_EQ(entry.size(), 13u);
  EXPECT_EQ(entry, json({{"name", "app"}, {"host", nullptr}, {"role", false}, {"flags", {"login"}},
                         {"connection_limit", nullptr}, {"valid_until", nullptr},
                         {"member_of", {{{"name", "readers"}, {"host", nullptr}}}}, {"locked", nullptr},
                         {"password_expired", nullptr}, {"auth_plugin", nullptr}, {"limits", nullptr},
                         {"system", false}, {"current", true}}));
  EXPECT_EQ(list["unavailable"], json::array());

  // The account here has no host key at all, which counts the same as a null host.
  json empty = call(user_privileges_in, "user_privileges", {{"account", {{"name", "nobody"}}}, {"database", "app"}});
  EXPECT_EQ(empty, json({{"grants", json::array()}, {"default_privileges", json::array()}, {"owned", json::array()},
                         {"statements", json::array()}, {"unavailable", json::array()}}));
  // An object with a name alone and a pair with a null host name one account.
  call(user_privileges_in, "user_privileges", {{"account", json::array({"nobody", nullptr})}, {"database", "app"}});
  ASSERT_EQ(fake->asked.size(), 2u);
  // Both spellings reached the administration as "nobody@- in app".
  EXPECT_EQ(fake->asked[0], fake->asked[1]);
  // A pair with one element is refused while the arguments are read: the count below stays at 2,
  // so the administration was never asked.
  json one = call(user_privileges_in, "user_privileges", {{"account", json::array({"nobody"})}, {"database", "app"}});
  EXPECT_TRUE(one.contains("failed"));
  EXPECT_EQ(fake->asked.size(), 2u);
}

// Uses a real SQLite session instead of the fake, so the refusal rests on what that engine's
// adapter reports.
TEST_F(UserCommands, EnginesWithoutAccountsAreRefused) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zv-users-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/u.db";
  std::ofstream(file).close();
  auto config = std::make_shared<core::ConnConfig>();
  config->engine = core::EngineKind::sqlite;
  config->database = file;
  core::ConnectionRequest request;
  request.profile = config;
  auto lite = engines::sqlite::make_adapter()->connect(request);
  ASSERT_TRUE(lite) << lite.error().message;
  // Puts the SQLite session under the id that call() sends, in place of the fake from SetUp.
  use(*lite);
  const std::string refusal(kNoUserAdmin);
  EXPECT_EQ(message(call(user_accounts_in, "user_accounts", json::object())), refusal);
  EXPECT_EQ(message(call(user_privileges_in, "user_privileges", {{"account", account("x")}, {"database", "main"}})),
            refusal);
  EXPECT_EQ(message(preview(create("x", nullptr))), refusal);
  // Sent with an acknowledgement, to show that confirming does not change the refusal.
  json refused = apply(create("x", nullptr), {{"acknowledged", true}});
  EXPECT_EQ(message(refused), refusal);
  EXPECT_EQ(refused["error"]["kind"], "unsupported");
  (void)(*lite)->close();
  // Comes after the close, so the session has let go of the database file before its directory is
  // removed.
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zv::app
