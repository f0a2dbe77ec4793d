// Saving and duplicating connections against a real Secret Service (the
// gnome-keyring of scripts/start-test-peers, on the bus in ZV_KEYRING_BUS).

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/connections.h"
#include "app/commands/lifecycle_testing.h"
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
      GTEST_SKIP() << "Secret Service peer not started: ZV_KEYRING_BUS is unset (run "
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

}  // namespace
}  // namespace zv::app
