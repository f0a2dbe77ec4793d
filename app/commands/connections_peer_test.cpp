// Saving and duplicating connections against a real Secret Service (the
// gnome-keyring of scripts/start-test-peers, on the bus in ZV_KEYRING_BUS).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/client_import.h"
#include "app/commands/connections.h"
#include "app/commands/lifecycle_testing.h"
#include "app/router.h"
#include "store/secret_service_store.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using zv::testing::IsOk;
using PC = core::PasswordChange;

class KeyringConnectionsTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    auto bus = zv::testing::peer_env("ZV_KEYRING_BUS");
    if (!bus) {
      if (zv::testing::peers_required())
        FAIL() << "Secret Service peer not started: ZV_KEYRING_BUS is unset";
      ZV_PEER_SKIP() << "Secret Service peer not started: ZV_KEYRING_BUS is unset (run "
                      "scripts/start-test-peers)";
    }
    LifecycleFixture::SetUp();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    keyring_ = std::make_shared<store::SecretServiceStore>();
    state_ = std::make_shared<AppState>(store_, keyring_, nullptr);
    app_.state = state_;
  }
  std::shared_ptr<store::SecretServiceStore> keyring_;
};

TEST_F(KeyringConnectionsTest, SaveDuplicateAndDeleteKeepSecretsUnderTheirIds) {
  ConnectionDraft d;
  d.name = "Keyring";
  d.config = pg_profile();
  d.config.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
  d.password = PC{PC::Action::set, "db-pw"};
  d.ssh_secrets = {PC{PC::Action::set, "hop-pw"}};
  auto source = save_draft(app_, d);
  ASSERT_THAT(source, IsOk());
  EXPECT_EQ(*keyring_->get(source->id), std::optional<std::string>("db-pw"));
  EXPECT_EQ(*keyring_->get(source->id + ":ssh:0"), std::optional<std::string>("hop-pw"));

  auto copy = testing::answer_of(call(&commands::duplicate_connection, "duplicate_connection",
                                      R"({"id":")" + source->id + R"("})"));
  std::string copy_id = copy.find("id")->as_string();
  EXPECT_EQ(copy.find("name")->as_string(), "Keyring copy");
  EXPECT_EQ(*keyring_->get(copy_id), std::optional<std::string>("db-pw"));
  EXPECT_EQ(*keyring_->get(copy_id + ":ssh:0"), std::optional<std::string>("hop-pw"));

  for (const std::string& id : {source->id, copy_id}) {
    EXPECT_EQ(
        call(&commands::delete_connection, "delete_connection", R"({"id":")" + id + R"("})").json,
        "null");
    EXPECT_EQ(*keyring_->get(id), std::nullopt);
    EXPECT_EQ(*keyring_->get(id + ":ssh:0"), std::nullopt);
  }
}

TEST_F(KeyringConnectionsTest, ImportedListsKeepTheirSecretsInTheKeyring) {
  ConnectionImport c;
  c.name = "Imported";
  c.config = pg_profile();
  c.config.ssh = core::SshTunnel{core::SshHop{"h", 22, "u", {}},
                                 {core::SshHop{"j1", 22, "u", {}}, core::SshHop{"j2", 22, "u", {}}}};
  c.secrets = {"db-pw", {"s0", "s1", "s2"}};
  std::string body;
  core::json::Writer w(body);
  w.begin_object().key("connections").begin_array();
  write_json(w, c);
  w.end_array().end_object();
  auto report = testing::answer_of(call(&commands::import_connection_list, "import_connection_list", body));
  EXPECT_EQ(report.find("imported")->as_uint64(), 1u);
  EXPECT_EQ(report.find("with_password")->as_uint64(), 1u);
  auto listed = *store_->list_connections();
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0].id;
  EXPECT_EQ(*keyring_->get(id), std::optional<std::string>("db-pw"));
  for (int hop = 0; hop < 3; ++hop) {
    EXPECT_EQ(*keyring_->get(id + ":ssh:" + std::to_string(hop)), std::optional<std::string>("s" + std::to_string(hop)));
  }
  EXPECT_EQ(call(&commands::delete_connection, "delete_connection", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_EQ(*keyring_->get(id + ":ssh:2"), std::nullopt);
}

// Every account name of this program's items in the keyring, read over the
// Secret Service's own D-Bus interface so that the check does not go through
// our store. `secret-tool search --all` is no use here: it abandons the whole
// listing when another test deletes any matching item while it reads secrets.
// The search itself returns every path at once; an item gone before its
// attributes are read is simply not there any more.
std::set<std::string> keyring_accounts() {
  std::set<std::string> out;
  constexpr const char* kList =
      "for p in $(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.SearchItems dict:string:string:service,com.zorvantis.app "
      "| grep -o '/org/freedesktop/secrets/collection/[^\"]*'); do "
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets \"$p\" "
      "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Item string:Attributes 2>/dev/null; "
      "done";
  FILE* p = ::popen(kList, "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run dbus-send";
    return out;
  }
  // The attributes come as `string "account"` followed by `string "<value>"`.
  char line[4096];
  bool next_is_account = false;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string_view l(line);
    const std::size_t open = l.find("string \"");
    if (open == std::string_view::npos) continue;
    l.remove_prefix(open + 8);
    const std::size_t close = l.rfind('"');
    if (close == std::string_view::npos) continue;
    const std::string_view value = l.substr(0, close);
    if (next_is_account) out.insert(std::string(value));
    next_is_account = value == "account";
  }
  ::pclose(p);
  return out;
}

TEST_F(KeyringConnectionsTest, ImportingAnExportWithSecretsStoresNoSecret) {
  // Something of ours is in the keyring, so the search is known to see items.
  ConnectionDraft d;
  d.name = "Present";
  d.config = pg_profile();
  d.password = PC{PC::Action::set, "present-pw"};
  auto present = save_draft(app_, d);
  ASSERT_THAT(present, IsOk());
  const std::set<std::string> before = keyring_accounts();
  ASSERT_TRUE(before.count(present->id)) << "the Secret Service does not list the keyring's items";

  core::ConnConfig c = pg_profile();
  c.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
  std::string config;
  core::json::Writer w(config);
  c.serialize(w);
  std::string file = dir_.file("with-secrets.json");
  std::ofstream(file, std::ios::binary)
      << R"({"format":"zorvantis-connections","version":1,"connections":[{"name":"Carried",)"
      << R"("environment":"Local","favorite":false,"config":)" << config
      << R"(,"secrets":{"password":"file-pw","ssh":["file-hop-pw"]}}]})";
  auto reply = run_command(app_, *find_command("import_connections"),
                           ArgBody::from_json_text(R"({"path":")" + file + R"("})"));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, R"({"imported":1,"with_password":0,"skipped":[]})");

  // Other tests share the keyring and may add their own items meanwhile: only
  // what belongs to this store's connections counts.
  const std::set<std::string> after = keyring_accounts();
  auto rows = store_->list_connections();
  ASSERT_TRUE(rows.has_value());
  for (const std::string& account : after) {
    if (before.count(account)) continue;
    for (const auto& row : *rows) EXPECT_FALSE(account.starts_with(row.id)) << account;
  }
  int carried = 0;
  for (const auto& row : *rows) {
    if (row.name != "Carried") continue;
    ++carried;
    EXPECT_FALSE(row.has_password);
    EXPECT_EQ(*keyring_->get(row.id), std::nullopt);
    EXPECT_EQ(*keyring_->get(row.id + ":ssh:0"), std::nullopt);
  }
  EXPECT_EQ(carried, 1);
  (void)keyring_->remove(present->id);
}

}  // namespace
}  // namespace zv::app
