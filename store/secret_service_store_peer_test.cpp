// Against a real Secret Service (gnome-keyring started by scripts/start-test-peers,
// which exports its bus as ZV_KEYRING_BUS).

#include "store/secret_service_store.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/secret_store_contract.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::store {
namespace {

using zv::testing::IsOk;

// Points this process at the keyring's bus; nullopt (with the reason) when
// there is none. Without ZV_REQUIRE_PEERS=1 a missing keyring skips.
std::optional<std::string> keyring_bus(std::string* why, bool* must_fail) {
  auto bus = zv::testing::peer_env("ZV_KEYRING_BUS");
  if (!bus) {
    *why = "Secret Service peer not started: ZV_KEYRING_BUS is unset (run scripts/start-test-peers)";
    *must_fail = zv::testing::peers_required();
    return std::nullopt;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  // The child processes that `run` starts inherit this address too, so secret-tool reaches the
  // same keyring as the store.
  return bus;
}

// Fits the keyring to the contract suite: a null store makes its SetUp fail or skip, as
// `must_fail` says.
struct SecretServiceMaker {
  static std::unique_ptr<SecretStore> make(std::string* why, bool* must_fail) {
    // The address has to be in the environment before the first store call, because libsecret
    // picks its bus when it connects.
    if (!keyring_bus(why, must_fail)) return nullptr;
    return std::make_unique<SecretServiceStore>();
  }
};

}  // namespace
}  // namespace zv::store

namespace zv::store::testing {
// Stands in the suite's own namespace because the macro refers to names that the suite's
// registration declared there.
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, SecretStoreContract, ::testing::Types<SecretServiceMaker>);
}  // namespace zv::store::testing

namespace zv::store {
namespace {

// Returns what the command writes to stdout, byte for byte. The exit status is dropped, so a
// command that finds nothing and one that cannot start both give an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes through the import path and reads from another process, so it checks the item's
// attributes as well as the stored bytes.
TEST(SecretServicePeer, SavedPasswordIsFoundBySecretTool) {
  std::string why;
  bool must_fail = false;
  if (!keyring_bus(&why, &must_fail)) {
    if (must_fail) FAIL() << why;
    ZV_PEER_SKIP() << why;
  }
  testing::TempDir dir;
  auto store = Store::open(dir.file("zorvantis.db"));
  ASSERT_THAT(store, IsOk());
  SecretServiceStore secrets;
  // A new password per run means that an entry left by an earlier run cannot satisfy the lookup.
  const std::string password = "pw-" + new_id().value();

  ConnectionImport rec;
  rec.name = "Keyring";
  rec.config = core::connection_config_default();
  rec.config.username = "app";
  rec.secrets.password = password;
  std::vector<ConnectionImport> records = {rec};
  auto report = (*store)->import_connections(records, &secrets);
  ASSERT_THAT(report, IsOk());
  ASSERT_EQ(report->with_password, 1u) << (report->skipped.empty() ? "" : report->skipped[0]);
  // The database is new, so the first connection is the imported one; its id is the entry's
  // `account` attribute.
  const std::string id = (*store)->list_connections().value().at(0).id;

  EXPECT_EQ(run(fmt::format("secret-tool lookup service com.zorvantis.app account '{}'", id)), password);
  ASSERT_THAT(secrets.remove(id), IsOk());
  EXPECT_EQ(run(fmt::format("secret-tool lookup service com.zorvantis.app account '{}'", id)), "");
}

}  // namespace
}  // namespace zv::store
