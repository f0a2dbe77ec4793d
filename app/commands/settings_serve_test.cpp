// Black-box: the settings record and UI state through the real binary in
// serve mode on a fresh data folder.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/serve_fixture.h"
#include "store/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = zv::core::json;
using zv::testing::ServeAnswer;

class SettingsServeTest : public zv::testing::ServeFixture {
 protected:
  std::string json_text(std::string_view text) const {
    std::string out;
    json::write_escaped(out, text);
    return out;
  }
  ServeAnswer save(const std::string& members) const {
    return ipc("save_settings", R"({"settings":{)" + members + "}}");
  }
  std::string stored() const {
    zv::store::testing::RawDb db(db_path());
    return db.scalar("SELECT value FROM kv WHERE key = 'settings'");
  }
  ServeAnswer ui_get(const std::string& key) const {
    return ipc("get_ui_state", R"({"key":)" + json_text(key) + "}");
  }
  ServeAnswer ui_set(const std::string& key, const std::string& value) const {
    return ipc("set_ui_state", R"({"key":)" + json_text(key) + R"(,"value":)" + value + "}");
  }
};

TEST_F(SettingsServeTest, ANewStoreAnswersTheDefaultsAndWritesNothing) {
  ServeAnswer got = ipc("get_settings", "{}");
  ASSERT_EQ(got.status, 200u) << got.body;
  std::vector<std::string> keys;
  for (const auto& m : got.value.members()) keys.push_back(m.key);
  const std::vector<std::string> expected = {"theme",
                                             "language",
                                             "row_limit",
                                             "timeout_secs",
                                             "confirm_destructive",
                                             "confirm_production_writes",
                                             "keep_history",
                                             "editor_font_size",
                                             "editor_font_family",
                                             "editor_line_height",
                                             "editor_ligatures",
                                             "editor_vim",
                                             "keymap",
                                             "page_size",
                                             "manual_commit",
                                             "mask_columns",
                                             "mask_patterns",
                                             "history_max_entries",
                                             "history_max_days",
                                             "history_redact_literals",
                                             "autosave_scripts",
                                             "ai_enabled",
                                             "ai_provider",
                                             "ai_model",
                                             "ai_endpoint",
                                             "check_updates_on_launch",
                                             "auto_install_updates",
                                             "sync_folder",
                                             "scripts_folder",
                                             "backup_tools"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(got.value.find("theme")->as_string(), "dark");
  zv::store::testing::RawDb db(db_path());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kv WHERE key = 'settings'"), "0");
}

TEST_F(SettingsServeTest, SaveClampsAndStoresExactlyWhatItAnswers) {
  ServeAnswer saved =
      save(R"("row_limit":0,"page_size":5,"editor_font_size":40,"timeout_secs":100000,)"
           R"("history_max_entries":10000000,"editor_font_family":"   ","unknown":1)");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.value.find("row_limit")->as_uint64(), 1u);
  EXPECT_EQ(saved.value.find("page_size")->as_uint64(), 10u);
  EXPECT_EQ(saved.value.find("editor_font_size")->as_uint64(), 28u);
  EXPECT_EQ(saved.value.find("timeout_secs")->as_uint64(), 86400u);
  EXPECT_EQ(saved.value.find("history_max_entries")->as_uint64(), 10000000u);
  EXPECT_EQ(saved.value.find("editor_font_family")->as_string(), "JetBrains Mono");
  EXPECT_EQ(saved.value.find("unknown"), nullptr);
  EXPECT_EQ(stored(), saved.body);
  EXPECT_EQ(ipc("get_settings", "{}").body, saved.body);
}

TEST_F(SettingsServeTest, AnUnreadableArgumentOrStoredRecordChangesNothing) {
  ASSERT_EQ(save(R"("theme":"light")").status, 200u);
  const std::string before = stored();
  ServeAnswer bad = save(R"("theme":"neon")");
  EXPECT_NE(bad.status, 200u);
  EXPECT_TRUE(bad.value.is_string()) << bad.body;  // the argument error text
  EXPECT_EQ(stored(), before);

  {
    zv::store::testing::RawDb db(db_path());
    db.exec(R"(UPDATE kv SET value = '{"theme":"neon"}' WHERE key = 'settings')");
  }
  for (int i = 0; i < 2; ++i) {  // keeps failing, is never replaced by defaults
    ServeAnswer got = ipc("get_settings", "{}");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.kind(), "storage");
    EXPECT_TRUE(got.message().starts_with("Local storage data is invalid: ")) << got.body;
  }
  ServeAnswer fixed = save(R"("theme":"system")");
  ASSERT_EQ(fixed.status, 200u) << fixed.body;
  EXPECT_EQ(ipc("get_settings", "{}").value.find("theme")->as_string(), "system");
}

TEST_F(SettingsServeTest, ANewFolderMustBeARealFolder) {
  const fs::path folder = dir_ / "scripts";
  fs::create_directory(folder);
  std::ofstream(dir_ / "file.sql") << "x";
  fs::create_directory_symlink(folder, dir_ / "link");
  const std::string file = (dir_ / "file.sql").string();
  const std::string link = (dir_ / "link").string();
  const struct {
    const char* member;
    std::string value;
    std::string message;
  } refused[] = {
      {"scripts_folder", file, file + " is not a folder."},
      {"scripts_folder", link, link + " is not a folder."},
      {"scripts_folder", "relative/scripts", "Choose a folder with the folder dialog."},
      {"sync_folder", file, file + " is not a folder."},
  };
  for (const auto& c : refused) {
    const std::string before = stored();
    ServeAnswer r = save("\"" + std::string(c.member) + "\":" + json_text(c.value));
    EXPECT_EQ(r.status, 400u) << c.value;
    EXPECT_EQ(r.kind(), "invalid_input");
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(stored(), before) << "nothing is saved";
  }

  ServeAnswer ok = save(R"("scripts_folder":)" + json_text(" " + folder.string() + " "));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.value.find("scripts_folder")->as_string(), folder.string());
  // An unchanged folder is not checked again, even when it has gone meanwhile.
  fs::remove(folder);
  ServeAnswer again = save(R"("theme":"light","scripts_folder":)" + json_text(folder.string()));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.value.find("theme")->as_string(), "light");
  // Clearing a folder needs no check either.
  ASSERT_EQ(save(R"("scripts_folder":"")").status, 200u);
}

TEST_F(SettingsServeTest, ARelativeToolPathIsRefusedNotDropped) {
  ASSERT_EQ(save(R"("backup_tools":{"psql":"/usr/bin/psql"})").status, 200u);
  const std::string before = stored();
  ServeAnswer r = save(R"("backup_tools":{"psql":"/usr/bin/psql","pg_dump":"bin/pg_dump"})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.kind(), "invalid_input");
  EXPECT_EQ(r.message(), "Enter the full path of pg_dump (it starts with /).");
  EXPECT_EQ(stored(), before) << "nothing is saved";
}

// The endpoint address is stored in clear: one with a password in it, or
// with "?" or "#", is refused and nothing is saved.
TEST_F(SettingsServeTest, AnAiEndpointWithUserInfoOrAQueryIsRefused) {
  ASSERT_EQ(save(R"("ai_endpoint":"http://localhost:11434/v1")").status, 200u);
  const std::string before = stored();
  for (std::string_view endpoint :
       {"http://user:s3cret@models.example/v1", "https://models.example/v1?k=s3cret",
        "https://models.example/v1#s3cret"}) {
    ServeAnswer r = save(R"("ai_endpoint":)" + json_text(endpoint));
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.kind(), "invalid_input") << endpoint;
    EXPECT_EQ(stored(), before) << endpoint;
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  }
}

TEST_F(SettingsServeTest, UiStateLimits) {
  const std::string k197(197, 'k');
  // A JSON string value of exactly n bytes of compact text: its quotes and n - 2 letters.
  auto value_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'v') + "\""; };
  const struct {
    std::string key;
    std::string value;
    bool ok;
  } cases[] = {
      {k197, "1", true},
      {k197 + "k", "1", false},
      {"big", value_of(4'194'304), true},
      {"big", value_of(4'194'305), false},
  };
  for (const auto& c : cases) {
    ServeAnswer r = ui_set(c.key, c.value);
    EXPECT_EQ(r.status == 200u, c.ok) << c.key.size() << " / " << c.value.size();
    if (!c.ok) {
      EXPECT_EQ(r.kind(), "invalid_input");
      EXPECT_EQ(r.message(), "UI state is too large to save.");
    }
  }
  // The refused larger value left the saved one in place.
  EXPECT_EQ(ui_get("big").body.size(), 4'194'304u);
  EXPECT_EQ(ui_get(k197).body, "1");
}

TEST_F(SettingsServeTest, UiStateKeysAndValues) {
  ASSERT_EQ(ui_set("order", R"({"b":1,"a":2})").status, 200u);
  EXPECT_EQ(ui_get("order").body, R"({"b":1,"a":2})");
  EXPECT_EQ(ui_get("never").body, "null");
  ASSERT_EQ(ui_set("gone", "null").status, 200u);
  EXPECT_EQ(ui_get("gone").body, "null");
  ASSERT_EQ(ui_set("", "[1]").status, 200u);
  EXPECT_EQ(ui_get("").body, "[1]");
  ASSERT_EQ(ui_set("A", R"("upper")").status, 200u);
  ASSERT_EQ(ui_set("a", R"("lower")").status, 200u);
  EXPECT_EQ(ui_get("A").body, R"("upper")");
  EXPECT_EQ(ui_get("a").body, R"("lower")");
  ServeAnswer missing = ipc("set_ui_state", R"({"key":"x"})");
  EXPECT_NE(missing.status, 200u);
  EXPECT_TRUE(missing.value.is_string()) << missing.body;
}

}  // namespace
