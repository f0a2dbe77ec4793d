/*
 * Tests the command table and the wrapper that reads arguments and runs bodies. Routing tests send
 * a call through Router::route on a real Runtime and block until the resolver fires. Argument
 * tests copy a table entry, put a stub in place of its body and call run_command directly, so they
 * need no more of the App than the fixture fills in. Argument errors are compared with the full
 * expected text, so message wording is part of what is tested.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "app/runtime.h"

namespace zv::app {
namespace {

// The 115 names as the front end sends them.
const std::set<std::string_view> kExpected = {
    "connect", "reconnect", "disconnect", "test_connection", "draft_databases", "trust_host_key",
    "run_sql", "fetch_more", "cancel_query", "explain", "transaction", "query_analysis",
    "session_options", "set_session_option", "list_children", "search_objects", "schema_model",
    "object_dependencies", "generate_sql", "qualified_name", "monitor_snapshot", "server_settings",
    "largest_tables", "kill_process", "list_connections", "save_connection",
    "duplicate_connection", "delete_connection", "set_favorite", "create_folder", "rename_folder",
    "delete_folder", "export_connections", "import_connections", "detect_connection_sources",
    "read_connection_source", "import_connection_list", "get_settings", "save_settings",
    "get_ui_state", "set_ui_state", "read_sql_file", "write_sql_file", "parse_url", "format_sql",
    "analyze_sql", "list_engines", "keychain_status", "app_info", "list_history", "clear_history",
    "apply_history_retention", "list_scripts", "save_script", "update_script_sql",
    "delete_script", "list_snippets", "save_snippet", "delete_snippet", "table_structure",
    "table_ddl", "table_page", "row_count", "key_roles", "cell_value", "save_cell",
    "preview_changes", "apply_changes", "schema_change_preview", "apply_schema_changes",
    "framework_migrations", "user_accounts", "user_privileges", "user_change_preview",
    "apply_user_change", "keys_scan", "keys_count", "keys_value", "keys_write", "keys_console",
    "documents_find", "documents_count", "documents_aggregate", "documents_indexes",
    "documents_validation", "documents_statement", "documents_write", "data_compare_plan",
    "data_compare", "data_compare_sql", "data_compare_save", "data_compare_apply",
    "data_compare_discard", "schema_diff", "backup_tools", "backup_plan", "backup_database",
    "restore_database", "export_data", "import_preview", "import_data", "cancel_transfer",
    "sync_status", "sync_configure", "sync_disable", "sync_now", "scripts_folder_status",
    "set_scripts_folder", "scripts_folder_sync", "ai_providers", "ai_set_key", "ai_key_status",
    "ai_models", "ai_ask", "ai_disclosure",
};

// Spells out the whole error object, nulls included, because callers compare it as a string: field
// order and spacing count as much as the message.
std::string unsupported(std::string_view name) {
  return std::string(R"({"kind":"unsupported","code":null,"message":")") + std::string(name) +
         R"( is not available in this build yet.","detail":null,"hint":null,"action":null,"position":null})";
}

// Routes through the real pool and waits for the one answer.
class RouterTest : public ::testing::Test {
 protected:
  // The runtime is the one App field filled in here, so a built body that needs another part
  // cannot be run through this fixture; the tests skip or replace such bodies.
  RouterTest() : runtime_(4, 1) { app_.runtime = &runtime_; }

  std::vector<Reply> call(std::string name, ArgBody body, bool* handled = nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> replies;
    // The router holds its own copy of the App, and the pooled task points into that copy, so the
    // router has to live until the answer is in.
    Router router(app_);
    bool h = router.route(Call{std::move(name), std::move(body), [&](Reply r) {
                                 std::lock_guard lock(mu);
                                 replies.push_back(std::move(r));
                                 // Notified with the lock held: the waiter cannot leave wait,
                                 // return and destroy cv until this resolver has let go of the
                                 // mutex.
                                 cv.notify_all();
                               }});
    if (handled) *handled = h;
    // Without a routed call no resolver ever runs, and the wait would never end.
    if (h) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !replies.empty(); });
    }
    return replies;
  }

  Reply json_call(std::string name, std::string_view body) {
    auto replies = call(std::move(name), ArgBody::from_json_text(body));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies.front();
  }

  // Reads the arguments as the table says and stops before the real body,
  // which needs the whole application.
  Reply read_args(std::string_view name, ArgBody body) {
    const Command* c = find_command(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    // Table entries are const and shared, so the body is replaced in a copy that keeps the name
    // and argument list.
    Command copy = *c;
    copy.body = [](CommandContext&) { return Reply::answer("\"read\""); };
    Reply r = run_command(app_, copy, body);
    if (r.ok) {
      EXPECT_EQ(r.json, "\"read\"");
    }
    return r;
  }
  // Two replies prove the arguments were read. A built command returns the stub's answer; one on
  // the not-built list gets the unsupported error even here, because run_command consults the list
  // by name although the copy has a body.
  bool reached_body(std::string_view name, const Reply& r) {
    return (r.ok && r.json == "\"read\"") || r.json == unsupported(name);
  }

  // Declared before app_, which keeps a raw pointer to it, so it is destroyed last.
  Runtime runtime_;
  App app_;
};

TEST_F(RouterTest, TableHoldsExactlyTheCommandNames) {
  std::set<std::string_view> names;
  for (const Command& c : command_table()) {
    // insert reports false for a name already in the set, so duplicates show even though a set
    // would hide them from the comparison below.
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    // The bounds are those of the expected names: ai_ask has 6 characters and
    // detect_connection_sources has 25.
    EXPECT_GE(c.name.size(), 6u) << c.name;
    EXPECT_LE(c.name.size(), 25u) << c.name;
  }
  EXPECT_EQ(names, kExpected);
  // Every command without a body is on the not-built list, and no other.
  for (const Command& c : command_table()) EXPECT_EQ(c.body == nullptr, is_not_built(c.name)) << c.name;
  // The loop above visits table names only, so a stray name on the not-built list would slip past
  // it.
  for (std::string_view n : commands_not_built()) EXPECT_TRUE(kExpected.count(n)) << n;
}

TEST_F(RouterTest, EveryNameIsRoutedAndAnsweredOnce) {
  for (std::string_view name : kExpected) {
    ASSERT_NE(find_command(name), nullptr) << name;
    // Built bodies need the whole application; their own tests run them.
    if (!is_not_built(name)) continue;
    bool handled = false;
    // An empty object makes a command with a required argument stop at the first such key, while
    // one with only optional arguments or none goes on to the not-built answer.
    auto replies = call(std::string(name), ArgBody::from_json_text("{}"), &handled);
    ASSERT_TRUE(handled) << name;
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_FALSE(replies[0].ok) << name;
    // Either the first required argument is missing or the body is not built.
    bool arg_error = replies[0].json.rfind("\"invalid args `", 0) == 0;
    EXPECT_TRUE(arg_error || replies[0].json == unsupported(name)) << name << ": " << replies[0].json;
  }
}

TEST_F(RouterTest, AiProvidersIsAnsweredWithTheSixProviders) {
  // route answers this command inline, so the reply is stored before the wait begins and no pool
  // thread is used.
  const Reply r = json_call("ai_providers", "{}");
  ASSERT_TRUE(r.ok) << r.json;
  // Offset 1 is right behind the opening bracket of the array, so this entry must be first. The
  // raw string needs the j delimiter because the text contains a parenthesis followed by a quote.
  EXPECT_EQ(r.json.find(R"j({"provider":"anthropic","name":"Claude (Anthropic)")j"), 1u) << r.json;
  EXPECT_NE(
      r.json.find(R"j({"provider":"custom","name":"Custom (OpenAI-compatible)","base_url":"",)j"
                  R"j("default_model":null,"key_required":false,"key_url":""}])j"),
      std::string::npos)
      << r.json;
}

TEST_F(RouterTest, NearMissesAreNotFound) {
  // Lookup neither trims, folds case nor accepts a prefix: changed case, a space at either end, a
  // missing or extra letter and an empty name all miss.
  for (std::string name : {"Run_sql", "RUN_SQL", "run_sql ", " run_sql", "run_", "run_sqlx", "", "list_connection"}) {
    bool handled = true;
    auto replies = call(name, ArgBody::from_json_text("{}"), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_TRUE(replies.empty());
    // None of these names holds a character JSON escapes, so gluing the quotes on by hand gives
    // the exact text.
    EXPECT_EQ(command_not_found(name).json, "\"Command " + name + " not found\"");
  }
  // A 1 MB name from a request is named by its first 160 characters.
  EXPECT_EQ(command_not_found(std::string(1'000'000, 'r')).json,
            "\"Command " + std::string(160, 'r') + "\u2026 not found\"");
}

TEST_F(RouterTest, ArgumentErrors) {
  // limit is a u32: 4294967296 is one past the largest value, 4294967295, and like -1 it fails as
  // an invalid value, whereas 1.5 and null fail as an invalid type. The session_id row shows that
  // key spelling is exact, and the empty confirmation object shows that a nested field can be
  // missing too.
  const struct {
    std::string_view command;
    std::string_view body;
    std::string_view want;
  } cases[] = {
      {"run_sql", "{}",
       "invalid args `sessionId` for command `run_sql`: command run_sql missing required key "
       "sessionId"},
      // The first argument that fails wins, even when later ones fail too.
      {"run_sql", R"({"sql":5})",
       "invalid args `sessionId` for command `run_sql`: command run_sql missing required key "
       "sessionId"},
      {"run_sql", R"({"sessionId":5,"sql":7})",
       "invalid args `sessionId` for command `run_sql`: invalid type: integer `5`, expected a "
       "string"},
      {"run_sql", R"({"sessionId":"s"})",
       "invalid args `sql` for command `run_sql`: command run_sql missing required key sql"},
      {"run_sql", R"({"session_id":"s","sql":"x"})",
       "invalid args `sessionId` for command `run_sql`: command run_sql missing required key "
       "sessionId"},
      {"run_sql", R"({"sessionId":"s","sql":"x","params":[1]})",
       "invalid args `params` for command `run_sql`: invalid type: integer `1`, expected a string"},
      {"run_sql", R"({"sessionId":"s","sql":"x","params":"a"})",
       "invalid args `params` for command `run_sql`: invalid type: string \"a\", expected a "
       "sequence"},
      {"run_sql", R"({"sessionId":"s","sql":"x","confirmation":{}})",
       "invalid args `confirmation` for command `run_sql`: missing field `acknowledged`"},
      {"run_sql", R"({"sessionId":"s","sql":"x","confirmation":{"typed_name":"p"}})",
       "invalid args `confirmation` for command `run_sql`: missing field `acknowledged`"},
      {"fetch_more", R"({"sessionId":"s","limit":-1})",
       "invalid args `limit` for command `fetch_more`: invalid value: integer `-1`, expected u32"},
      {"fetch_more", R"({"sessionId":"s","limit":1.5})",
       "invalid args `limit` for command `fetch_more`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"fetch_more", R"({"sessionId":"s","limit":4294967296})",
       "invalid args `limit` for command `fetch_more`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"fetch_more", R"({"sessionId":"s","limit":null})",
       "invalid args `limit` for command `fetch_more`: invalid type: null, expected u32"},
      {"transaction", R"({"sessionId":"s","action":"BEGIN"})",
       "invalid args `action` for command `transaction`: unknown variant `BEGIN`, expected one of "
       "`begin`, `commit`, `rollback`"},
      {"list_children", R"({"sessionId":"s","parent":{"kind":"Table","database":"d","name":"n"}})",
       "invalid args `parent` for command `list_children`: unknown variant `Table`, expected one "
       "of `database`, `schema`, `table`, `view`, `materialized_view`, `index`, `sequence`, "
       "`trigger`, `function`, `procedure`, `key`, `type`, `group`"},
      {"ai_ask", R"({"sessionId":"s","request":{"task":"explain_error","sql":"x"}})",
       "invalid args `request` for command `ai_ask`: missing field `error`"},
      // A key given twice inside an argument's value is refused, at any depth.
      {"run_sql",
       R"({"sessionId":"s","sql":"x","confirmation":{"acknowledged":false,"acknowledged":true}})",
       "invalid args `confirmation` for command `run_sql`: duplicate field `acknowledged`"},
      {"list_children",
       R"({"sessionId":"s","parent":{"kind":"table","database":"d","name":"n","name":"m"}})",
       "invalid args `parent` for command `list_children`: duplicate field `name`"},
      {"format_sql", R"({"sql":"x","flavor":"sql"})",
       "invalid args `flavor` for command `format_sql`: unknown variant `sql`, expected one of "
       "`postgres`, `mysql`, `sqlserver`, `oracle`, `clickhouse`, `duckdb`, `sqlite`, `snowflake`, "
       "`bigquery`, `vertica`, `mongodb`, `partiql`, `redis`, `cql`, `query_dsl`, `cypher`"},
  };
  for (const auto& c : cases) {
    Reply r = read_args(c.command, ArgBody::from_json_text(c.body));
    EXPECT_FALSE(r.ok);
    std::string want;
    core::json::write_escaped(want, c.want);
    EXPECT_EQ(r.json, want) << c.command << " " << c.body;
  }
}

TEST_F(RouterTest, ValuesThatReadReachTheBody) {
  // An explicit null for an optional argument is accepted, and unknown keys are ignored whatever
  // they hold. The row with sessionId 5 and then "s" passes only because the later value replaces
  // the earlier one; 5 alone would be rejected as no string. Inside an argument's value a repeated
  // key is an error instead, as the ArgumentErrors rows show.
  const struct {
    std::string_view command;
    std::string_view body;
  } cases[] = {
      {"run_sql", R"({"sessionId":"s","sql":"x","params":null,"confirmation":null})"},
      {"run_sql", R"({"sessionId":"s","sql":"x","params":[],"extra":{"deep":[1,2]}})"},
      {"run_sql", R"({"sessionId":"s","sql":"x","params":["a",null]})"},
      // Repeated keys in arguments: the last one wins.
      {"run_sql", R"({"sessionId":5,"sessionId":"s","sql":"x"})"},
      {"fetch_more", R"({"sessionId":"s","limit":0})"},
      {"list_children", R"({"sessionId":"s","parent":null})"},
      {"list_children", R"({"sessionId":"s","parent":{"kind":"table","database":"d","name":"n","expandable":true,"row_estimate":null,"comment":null,"current":false}})"},
      {"list_connections", R"({"anything":[1]})"},
      {"list_connections", "[1,2]"},
      {"format_sql", R"({"sql":"x","flavor":"query_dsl"})"},
      {"ai_key_status", R"({"provider":"open_ai_compatible"})"},
      {"ai_ask", R"({"sessionId":"s","request":{"question":"q","task":"summarize_schema"}})"},
  };
  for (const auto& c : cases) {
    Reply r = read_args(c.command, ArgBody::from_json_text(c.body));
    EXPECT_TRUE(reached_body(c.command, r)) << c.command << " " << c.body << ": " << r.json;
  }
}

TEST_F(RouterTest, ArrayAndBytesBodies) {
  // An array has no keys, and its values are not matched to arguments by position: two strings
  // still leave sessionId missing.
  Reply arr = read_args("run_sql", ArgBody::from_json_text(R"(["s","x"])"));
  EXPECT_EQ(arr.json, R"("invalid args `sessionId` for command `run_sql`: command run_sql missing required key sessionId")");
  Reply bytes = read_args("run_sql", ArgBody::from_bytes("\x01\x02not json"));
  EXPECT_EQ(bytes.json,
            R"("invalid args `sessionId` for command `run_sql`: command run_sql expected a value for key sessionId but the IPC call used a bytes payload")");
  // A command that reads no argument ignores a bytes body; one with optional arguments does not.
  EXPECT_TRUE(reached_body("list_connections", read_args("list_connections", ArgBody::from_bytes("xyz"))));
  Reply opt = read_args("clear_history", ArgBody::from_bytes("xyz"));
  EXPECT_NE(opt.json.find("bytes payload"), std::string::npos);
  // Optional arguments of an array body are absent.
  EXPECT_TRUE(reached_body("clear_history", read_args("clear_history", ArgBody::from_json_text("[1]"))));
}

Reply throwing_body(CommandContext&) { throw std::runtime_error("boom"); }
// The wrapper checks values but hands none to the body, which reads id again from the context and
// has to deal with a read error itself.
Reply answering_body(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  return Reply::answer("\"" + *id + "\"");
}

TEST_F(RouterTest, WrapperAnswersOnceWhenTheBodyThrows) {
  // This command is not in the table: run_command takes the entry as given and looks its name up
  // only in the not-built list.
  Command boom{"boom_command", {}, &throwing_body};
  Reply r = run_command(app_, boom, ArgBody::from_json_text("{}"));
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix, so the remaining fields of the error object are left
  // open.
  EXPECT_EQ(r.json.rfind(R"({"kind":"internal","code":null,"message":"The command failed: boom")", 0), 0u) << r.json;

  // With a null check the wrapper only makes sure id is present; that it is a string is settled by
  // the typed read in the body.
  Command echo{"echo_command", {{"id", true, nullptr}}, &answering_body};
  Reply ok = run_command(app_, echo, ArgBody::from_json_text(R"({"id":"x"})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "\"x\"");
}

}  // namespace
}  // namespace zv::app
