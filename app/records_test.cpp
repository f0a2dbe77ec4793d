#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "app/folder_sync.h"
#include "app/records/answers.h"
#include "app/records/confirmation.h"
#include "app/records/connection.h"
#include "app/records/settings.h"
#include "app/records/text.h"

namespace zv::app {
namespace {

namespace json = core::json;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

core::ConnConfig minimal_config() {
  auto c = core::ConnConfig::from_text(
      R"({"engine":"postgres","host":"db.internal","port":5432,"database":"app","username":"u","ssl_mode":"verify-full","connect_timeout_secs":10})");
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : core::ConnConfig{};
}

constexpr std::string_view kMinimalConfigJson =
    R"({"engine":"postgres","host":"db.internal","port":5432,"database":"app","username":"u","ssl_mode":"verify-full","connect_timeout_secs":10,"tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},"ssh":null,"read_only":false,"options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},"auth":{"method":"password"}})";

TEST(ConnConfigJson, SevenKeysReadTwelveWritten) {
  std::string out;
  json::Writer w(out);
  minimal_config().serialize(w);
  EXPECT_EQ(out, kMinimalConfigJson);
  auto keys = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(keys.size(), 12u);
}

TEST(SessionOpenedJson, ElevenKeysInOrder) {
  SessionOpened s;
  s.session_id = "0b6f7c52-2f0e-4a52-9d8e-3c1c5a7f0e11";
  s.connection.id = "c1";
  s.connection.name = "Orders";
  s.connection.environment = core::Environment::Production;
  s.connection.config = minimal_config();
  s.connection.has_password = true;
  s.connection.created_at = 1'700'000'000'000;
  s.server.engine = core::EngineKind::postgres;
  s.server.version = "16.2";
  s.server.latency_ms = 3;
  s.server.user = "u";
  s.server.database = "app";
  s.capabilities.explorer = true;
  s.capabilities.query_editor = true;
  s.flavor = core::SqlFlavor::postgres;
  s.insecure = "The server certificate is not verified, so the server's identity is not checked.";
  s.table_actions_json = R"({"truncate":true})";
  std::string text = s.to_json();
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "connection", "server", "capabilities", "flavor", "documents",
                                            "keys", "users", "tunneled", "insecure", "table_actions"}));
  EXPECT_EQ(text.substr(0, text.find(R"(,"server")")),
            std::string(R"({"session_id":"0b6f7c52-2f0e-4a52-9d8e-3c1c5a7f0e11","connection":{"id":"c1","name":"Orders","folder_id":null,"environment":"Production","favorite":false,"config":)") +
                std::string(kMinimalConfigJson) + R"(,"has_password":true,"created_at":1700000000000,"last_used_at":null,"ssh_secrets":[]})");
  EXPECT_TRUE(j["documents"].is_null());
  EXPECT_TRUE(j["keys"].is_null());
  EXPECT_TRUE(j["users"].is_null());
  EXPECT_EQ(j["flavor"], "postgres");
  EXPECT_EQ(j["capabilities"].size(), 13u);
  EXPECT_EQ(text.substr(text.find(R"(,"tunneled")")),
            R"(,"tunneled":false,"insecure":"The server certificate is not verified, so the server's identity is not checked.","table_actions":{"truncate":true}})");
}

// A 5000-row page of every cell kind, held against nlohmann building the same page.
TEST(TablePageJson, FiveThousandRowsMatchTheOracle) {
  TablePage page;
  page.columns = {{"id", "int8", true}, {"name", "text", false}, {"ok", "bool", false},
                  {"at", "timestamptz", false}, {"doc", "jsonb", false}, {"blob", "bytea", false},
                  {"geo", "geometry", false}, {"n", "numeric", true}};
  nlohmann::ordered_json oracle = {{"columns", nlohmann::ordered_json::array()}, {"rows", nlohmann::ordered_json::array()}};
  for (const auto& c : page.columns) oracle["columns"].push_back({{"name", c.name}, {"type_name", c.type_name}, {"numeric", c.numeric}});
  for (int i = 0; i < 5000; ++i) {
    std::string name = "r\xC3\xA9sum\xC3\xA9 \"" + std::to_string(i) + "\"\t\x01";
    core::Row row = {core::Cell::number(std::to_string(i) + "12345678901234567890"), core::Cell::text(name),
                     core::Cell::boolean(i % 2 == 0), core::Cell::temporal("2024-01-02 03:04:05+00", true),
                     core::Cell(core::Cell::Json{R"({"k":[1,2]})", true}), core::Cell(core::Cell::Binary{4, "deadbeef"}),
                     core::Cell::unsupported("geometry"), core::Cell::null()};
    page.rows.push_back(row);
    nlohmann::ordered_json r = nlohmann::ordered_json::array();
    r.push_back({{"kind", "number"}, {"value", std::to_string(i) + "12345678901234567890"}});
    r.push_back({{"kind", "text"}, {"value", name}});
    r.push_back({{"kind", "bool"}, {"value", i % 2 == 0}});
    r.push_back({{"kind", "temporal"}, {"value", "2024-01-02 03:04:05+00"}, {"zoned", true}});
    r.push_back({{"kind", "json"}, {"value", R"({"k":[1,2]})"}, {"truncated", true}});
    r.push_back({{"kind", "binary"}, {"length", 4}, {"head_hex", "deadbeef"}});
    r.push_back({{"kind", "unsupported"}, {"type_name", "geometry"}, {"value", nullptr}});
    r.push_back({{"kind", "null"}});
    oracle["rows"].push_back(r);
  }
  page.offset = 10000;
  page.has_more = true;
  page.duration_ms = 42;
  oracle["offset"] = 10000;
  oracle["has_more"] = true;
  oracle["duration_ms"] = 42;
  std::string text = serialize_table_page(page);
  EXPECT_EQ(text, oracle.dump());
  EXPECT_EQ(text.rfind(R"({"columns":[{"name":"id","type_name":"int8","numeric":true},{"name":"name","type_name":"text","numeric":false},{"name":"ok",)", 0), 0u);
  EXPECT_NE(text.find(R"({"kind":"text","value":"résumé \"0\"\t\u0001"})"), std::string::npos);
}

TEST(ResultJson, PlanNodeNumbersAndRowCount) {
  PlanNode n;
  n.label = "Seq Scan";
  n.cost = 12;
  n.rows = std::numeric_limits<double>::quiet_NaN();
  n.actual_ms = std::numeric_limits<double>::infinity();
  n.loops = 0.1;
  n.props = {{"Filter", "(id > 1)"}};
  n.children.push_back(PlanNode{"Index Scan", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}});
  std::string out;
  json::Writer w(out);
  n.serialize(w);
  EXPECT_EQ(out,
            R"j({"label":"Seq Scan","detail":null,"cost":12.0,"rows":null,"actual_ms":null,"actual_rows":null,"loops":0.1,"props":[["Filter","(id > 1)"]],"children":[{"label":"Index Scan","detail":null,"cost":null,"rows":null,"actual_ms":null,"actual_rows":null,"loops":null,"props":[],"children":[]}]})j");
  EXPECT_EQ(serialize_row_count({42, false}), R"({"count":42,"exact":false})");
  EXPECT_EQ(serialize_row_count(core::RowCount::none()), "null");
  EXPECT_EQ(string_list_to_json({}), "[]");
}

constexpr std::string_view kDefaultSettings =
    R"({"theme":"dark","language":"en","row_limit":500,"timeout_secs":30,"confirm_destructive":true,"confirm_production_writes":true,"keep_history":true,"editor_font_size":13,"editor_font_family":"JetBrains Mono","editor_line_height":150,"editor_ligatures":false,"editor_vim":false,"keymap":{},"page_size":100,"manual_commit":false,"mask_columns":true,"mask_patterns":["password","passwd","secret","token","api_key","apikey","ssn","card_number","cvv","iban"],"history_max_entries":20000,"history_max_days":0,"history_redact_literals":false,"autosave_scripts":true,"ai_enabled":false,"ai_provider":"anthropic","ai_model":"","ai_endpoint":"http://localhost:11434/v1","check_updates_on_launch":true,"auto_install_updates":false,"sync_folder":"","scripts_folder":"","backup_tools":{}})";

TEST(SettingsJson, ThirtyDefaults) {
  EXPECT_EQ(Settings::defaults().to_json(), kDefaultSettings);
  EXPECT_EQ(nlohmann::ordered_json::parse(kDefaultSettings).size(), 30u);
  EXPECT_EQ(kDefaultAiEndpoint.size(), 25u);
  auto empty = Settings::from_value(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->normalize().to_json(), kDefaultSettings);
  // The array form takes trailing defaults.
  auto arr = Settings::from_value(parse(R"(["light","de"])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->theme, Theme::light);
  EXPECT_EQ(arr->language, "de");
  EXPECT_EQ(arr->row_limit, 500u);
}

TEST(SettingsJson, Normalization) {
  std::string keymap_600 = "{";
  for (int i = 0; i < 600; ++i) keymap_600 += (i ? "," : "") + fmt::format(R"("k{:03}":"v")", 599 - i);
  keymap_600 += "}";
  std::string patterns_250 = "[";
  for (int i = 0; i < 250; ++i) patterns_250 += (i ? "," : "") + fmt::format(R"("p{}")", i);
  patterns_250 += "]";
  const struct {
    std::string in;
    std::string key;
    std::string want;  // the key's written value after normalization
  } cases[] = {
      {R"({"row_limit":0})", "row_limit", "1"},
      {R"({"row_limit":250000})", "row_limit", "100000"},
      {R"({"timeout_secs":100000})", "timeout_secs", "86400"},
      {R"({"page_size":3})", "page_size", "10"},
      {R"({"page_size":9999})", "page_size", "5000"},
      {R"({"editor_font_size":4})", "editor_font_size", "9"},
      {R"({"editor_font_size":40})", "editor_font_size", "28"},
      {R"({"editor_line_height":90})", "editor_line_height", "100"},
      {R"({"editor_line_height":300})", "editor_line_height", "250"},
      {R"({"editor_font_family":"   "})", "editor_font_family", R"("JetBrains Mono")"},
      {R"({"editor_font_family":" Fira\u0007 Code "})", "editor_font_family", R"("Fira Code")"},
      {R"({"language":"  "})", "language", R"("")"},
      {R"({"language":"abcdefghijklmnopqrstu"})", "language", R"("abcdefghijklmnop")"},
      {R"({"mask_patterns":["  Password ","","Card_Number"]})", "mask_patterns", R"(["password","card_number"])"},
      {R"({"backup_tools":{"pg_dump":"/usr/bin/pg_dump","psql":"psql","rm":"/bin/rm"}})", "backup_tools", R"({"pg_dump":"/usr/bin/pg_dump"})"},
      {R"({"keymap":{"":"x","a":"0123456789012345678901234567890123456789012345678901234567890123X","b":"ok"}})", "keymap", R"({"b":"ok"})"},
      {R"({"keymap":{"a":"1","a":"2"}})", "keymap", R"({"a":"2"})"},
      {R"({"history_max_days":5000})", "history_max_days", "3650"},
      {R"({"history_max_entries":0})", "history_max_entries", "0"},
      {R"({"ai_provider":"open_ai_compatible"})", "ai_provider", R"("custom")"},
      {R"({"ai_model":" claude\u0085 "})", "ai_model", R"("claude")"},
  };
  for (const auto& c : cases) {
    auto s = Settings::from_value(parse(c.in));
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().bare();
    auto j = nlohmann::ordered_json::parse(s->normalize().to_json());
    EXPECT_EQ(j[c.key].dump(), c.want) << c.in;
    EXPECT_EQ(j.size(), 30u);
  }
  auto big_keymap = Settings::from_value(parse(R"({"keymap":)" + keymap_600 + "}"));
  ASSERT_TRUE(big_keymap.has_value());
  auto kept = big_keymap->normalize().keymap;
  EXPECT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.begin()->first, "k000");
  EXPECT_EQ(kept.rbegin()->first, "k499");
  auto many = Settings::from_value(parse(R"({"mask_patterns":)" + patterns_250 + "}"));
  ASSERT_TRUE(many.has_value());
  auto patterns = many->normalize().mask_patterns;
  EXPECT_EQ(patterns.size(), 200u);
  EXPECT_EQ(patterns.back(), "p199");
}

TEST(SettingsJson, Refusals) {
  const struct {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {R"({"theme":"blue"})", "unknown variant `blue`, expected one of `dark`, `light`, `system`"},
      {R"({"row_limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"row_limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"editor_font_size":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"keymap":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"ai_model":null})", "invalid type: null, expected a string"},
      {R"({"ai_provider":"claude"})", "unknown variant `claude`, expected one of `anthropic`, `openai`, `google`, `deepseek`, `mistral`, `custom`, `open_ai_compatible`"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto s = Settings::from_value(parse(c.in));
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().bare(), c.message) << c.in;
  }
  // Stored text refuses a repeated key and says where.
  auto dup = Settings::from_text(R"({"theme":"dark",
"theme":"light"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().rfind("duplicate field `theme` at line 2 column", 0), 0u) << dup.error();
  EXPECT_TRUE(Settings::from_value(parse(R"({"unknown":[1],"theme":"system"})")).has_value());
}

TEST(ConnectionRecords, ReadersAndWriters) {
  const std::string config = std::string(kMinimalConfigJson);
  const struct {
    std::string in;
    std::string error;  // empty: reads
  } drafts[] = {
      {R"({"name":"n","environment":"Local","favorite":false,"config":)" + config + R"(,"password":{"action":"keep"}})", ""},
      {R"({"name":"n","environment":"production","favorite":false,"config":)" + config + R"(,"password":{"action":"keep"}})",
       "unknown variant `production`, expected one of `Local`, `Development`, `Staging`, `Production`"},
      {R"({"name":"n","environment":"Local","favorite":false,"config":)" + config + R"(,"password":{"action":"set"}})", "missing field `value`"},
      {R"({"name":"n","environment":"Local","config":)" + config + R"(,"password":{"action":"keep"}})", "missing field `favorite`"},
  };
  for (const auto& d : drafts) {
    ConnectionDraft out;
    auto r = read_json(parse(d.in), out);
    if (d.error.empty()) {
      EXPECT_TRUE(r.has_value()) << d.in << ": " << r.error().bare();
    } else {
      ASSERT_FALSE(r.has_value()) << d.in;
      EXPECT_EQ(r.error().bare(), d.error);
    }
  }

  ConnectionImport imp;
  ASSERT_TRUE(read_json(parse(R"({"name":"a","environment":"Staging","favorite":true,"config":)" + config +
                              R"(,"secrets":{"password":null,"ssh":[null,null]}})"),
                        imp));
  EXPECT_TRUE(secrets_empty(imp.secrets));
  std::string compact;
  json::Writer w(compact);
  write_json(w, imp);
  EXPECT_EQ(compact.find("secrets"), std::string::npos);
  ConnectionImport bad;
  auto r = read_json(parse(R"({"name":"a","environment":"Staging","favorite":true,"config":)" + config +
                           R"(,"secrets":{"password":"p"}})"),
                     bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().bare(), "missing field `ssh`");

  std::string file = serialize_connection_export({imp});
  EXPECT_EQ(file.rfind("{\n  \"format\": \"zorvantis-connections\",\n  \"version\": 1,\n  \"connections\": [\n    {\n      \"name\": \"a\",\n", 0), 0u) << file;
  auto round = nlohmann::ordered_json::parse(file);
  EXPECT_EQ(round["connections"][0]["folder"], nullptr);
  EXPECT_FALSE(round["connections"][0].contains("secrets"));
}

TEST(ConfirmationJson, RequestAndApplyAnswers) {
  ConfirmationRequest req{"Write to production?", {"This changes data on the production connection Orders."}, std::nullopt,
                          false, "Orders", core::Environment::Production};
  EXPECT_EQ(serialize_apply_answer(req),
            R"({"status":"needs_confirmation","request":{"title":"Write to production?","reasons":["This changes data on the production connection Orders."],"require_typed_name":null,"destructive":false,"connection_name":"Orders","environment":"Production"}})");
  EXPECT_EQ(serialize_apply_answer(ApplySummary{1, 2, 3, 4}),
            R"({"status":"done","value":{"inserted":1,"updated":2,"deleted":3,"duration_ms":4}})");
  Confirmation c;
  EXPECT_TRUE(read_json(parse(R"([true,"Orders"])"), c).has_value());
  EXPECT_EQ(c.typed_name, "Orders");
  auto short_array = read_json(parse("[true]"), c);
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().bare(), "invalid length 1, expected struct Confirmation with 2 elements");
}

TEST(ErrorReply, ObjectsAndSecrets) {
  core::Error e;
  e.kind = core::ErrorKind::auth;
  e.message = "m";
  e.code = "";
  e.position = 0;
  EXPECT_EQ(into_invoke_error(e), R"({"kind":"auth","code":"","message":"m","detail":null,"hint":null,"action":null,"position":0})");
  EXPECT_EQ(into_invoke_error(require_file_ops(nullptr).error()),
            R"({"kind":"unsupported","code":null,"message":"This connection cannot restore itself.","detail":null,"hint":null,"action":null,"position":null})");
  core::Error ai = ai_network_error("GET https://user:hunter22@api.example/v1 failed");
  EXPECT_EQ(ai.code, "AI");
  EXPECT_EQ(ai.message.find("hunter22"), std::string::npos) << ai.message;

  EXPECT_FALSE(tool_output_secrets(std::string("ab")).has_value());
  EXPECT_FALSE(tool_output_secrets(std::nullopt).has_value());
  auto secrets = tool_output_secrets(std::string("p w!"));
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(*secrets, (std::vector<std::string>{"p w!", "p%20w%21"}));
  EXPECT_EQ(mask_tool_line("auth p w! and p%20w%21.", secrets), "auth *** and ***.");
  EXPECT_EQ(percent_encode("aZ0-._~/é"), "aZ0-._~%2F%C3%A9");
}

TEST(TextHelpers, TakeCharsAndClean) {
  EXPECT_EQ(take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(take_chars("h\xC3\xA9llo", 0), "");
  EXPECT_EQ(take_chars("h\xC3\xA9llo", 50), "h\xC3\xA9llo");
  EXPECT_EQ(clean_text("\xE2\x80\x83 a\x01" "b\xC2\x9F" "c \xE2\x80\x83", 100), "abc");
  EXPECT_EQ(clean_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(StatusJson, InitialStatuses) {
  EXPECT_EQ(SyncStatus{}.to_json(),
            R"({"folder":null,"has_passphrase":false,"running":false,"last_synced_at":null,"error":null,"warnings":[],"changed":false,"connections":0})");
  EXPECT_EQ(ScriptsFolderStatus{}.to_json(), R"({"folder":null,"report":null,"error":null})");
}

}  // namespace
}  // namespace zv::app
