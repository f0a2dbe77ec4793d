/*
 * Runs whole syncs between simulated devices that share one temporary folder, and checks the
 * store, the secrets, the file and the report after each. Time is passed in as small growing
 * numbers, so the order of edits is fixed by the test and not by the clock. The cases cover an
 * idle second run, a connection that is created, moved and deleted across two devices, a wrong
 * passphrase, and conflict copies.
 */
#include "store/sync/run.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/memory_secret_store.h"
#include "store/store.h"
#include "store/test_support.h"

namespace zv::store::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// Small derivation settings, as several devices here have to get their own key.
const KdfParams kFast{8, 1, 1};

// One simulated machine: its own database, secrets and cached key. Two of them share nothing but
// the folder given to sync.
struct Device {
  // Declared before the store, whose database file lies in it, so it is destroyed after the store.
  testing::TempDir dir;
  std::unique_ptr<Store> store = std::move(*Store::open(dir.file("z.db")));
  MemorySecretStore secrets;
  KeySlot slot;

  core::Result<SyncReport> sync(const std::string& folder, std::int64_t now, std::string_view pass = "passphrase1") {
    return sync_with_folder(*store, secrets, folder, pass, slot, kFast, now);
  }
  // With an id it updates that connection, without one it creates a new one. The password and hop
  // are marked as stored, but nothing is put into secrets; a test that needs a value there sets it
  // itself.
  ConnectionSummary save(const std::string& name, const std::string& host, std::optional<std::string> id = {}) {
    ConnectionDraft d;
    d.id = std::move(id);
    d.name = name;
    d.config.engine = core::EngineKind::postgres;
    d.config.host = host;
    d.config.port = 5432;
    d.config.database = "app";
    d.config.username = "ann";
    d.config.ssh = core::SshTunnel{core::SshHop{"jump", 22, "ops", {}}, {}};
    auto r = store->save_connection(d, true, {true});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return *r;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listed = store->list_connections();
    for (const auto& c : *listed) out.push_back(c.name + "@" + c.config.host);
    return out;
  }
};

class SyncRun : public ::testing::Test {
 protected:
  // Must come first: folder and file are initialised from it.
  testing::TempDir shared;
  std::string folder = shared.path();
  fs::path file = fs::path(shared.path()) / kSyncFileName;
};

TEST_F(SyncRun, FirstRunsAndNothingToDo) {
  Device a;
  auto first = a.sync(folder, 1000);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->written);
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(first->connections, 0u);
  const auto mtime = fs::last_write_time(file);
  auto second = a.sync(folder, 2000);
  ASSERT_TRUE(second.has_value());
  // Nothing changed, so the file keeps its modification time, yet the state is still saved and
  // last_synced_at moves on to 2000.
  EXPECT_FALSE(second->written);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(load_sync_state(*a.store)->last_synced_at, 2000);

  EXPECT_THAT(a.sync((fs::path(shared.path()) / "missing").string(), 3000).error().message,
              ::testing::HasSubstr("is not available."));
}

TEST_F(SyncRun, TwoDevicesConverge) {
  Device a, b;
  ASSERT_TRUE(a.sync(folder, 1000).has_value());
  ConnectionSummary made = a.save("Shop", "db.example");
  ASSERT_TRUE(a.secrets.set(made.id, "pw").has_value());
  ASSERT_TRUE(a.sync(folder, 2000).has_value());
  // B has an empty store and no known records, so the connection arrives as new and not as one
  // deleted here.
  auto got = b.sync(folder, 3000);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(b.names(), std::vector<std::string>{"Shop@db.example"});
  auto on_b = *b.store->connection(made.id);
  EXPECT_FALSE(on_b.has_password);  // secrets never travel
  // One false mark, since the config has one SSH hop and B holds no secret for it.
  EXPECT_EQ(on_b.ssh_secrets, std::vector<bool>{false});

  // B stores its own secrets; A moves the connection to another host.
  ASSERT_TRUE(b.secrets.set(made.id, "b-pw").has_value());
  ASSERT_TRUE(b.secrets.set(made.id + ":ssh:0", "b-hop").has_value());
  ASSERT_TRUE(b.store->save_connection({made.id, "Shop", {}, {}, false, on_b.config}, true, {true}).has_value());
  ASSERT_TRUE(b.sync(folder, 3500).has_value());
  // The same id with another host, which B sees as an edit with a new destination.
  a.save("Shop", "elsewhere.example", made.id);
  ASSERT_TRUE(a.sync(folder, 4000).has_value());
  auto moved = b.sync(folder, 5000);
  ASSERT_TRUE(moved.has_value());
  EXPECT_THAT(moved->warnings, Contains("Shop: it now points elsewhere; enter its password again."));
  EXPECT_EQ(*b.secrets.get(made.id), std::nullopt);
  // The jump host did not change, but its secret goes too: a new destination clears everything
  // stored for the connection.
  EXPECT_EQ(*b.secrets.get(made.id + ":ssh:0"), std::nullopt);
  EXPECT_FALSE(b.store->connection(made.id)->has_password);

  // A deletion on A removes B's copy and whatever B stored for it.
  ASSERT_TRUE(b.secrets.set(made.id, "again").has_value());
  ASSERT_TRUE(b.store->save_connection({made.id, "Shop", {}, {}, false, b.store->connection(made.id)->config}, true,
                                       {true})
                  .has_value());
  ASSERT_TRUE(b.sync(folder, 5500).has_value());
  ASSERT_TRUE(a.sync(folder, 5600).has_value());
  ASSERT_TRUE(a.store->delete_connection(made.id).has_value());
  ASSERT_TRUE(a.sync(folder, 6000).has_value());
  ASSERT_TRUE(b.sync(folder, 7000).has_value());
  EXPECT_TRUE(b.names().empty());
  EXPECT_EQ(*b.secrets.get(made.id), std::nullopt);
  // Zero entries in total, so no hop key is left behind either.
  EXPECT_EQ(b.secrets.size(), 0u);

  // A device with another passphrase changes nothing.
  Device c;
  c.save("Local only", "h");
  // The existing file is read before the merge is applied, so the refusal comes before C's store
  // is changed.
  auto wrong = c.sync(folder, 8000, "another-pass");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "sync_passphrase");
  EXPECT_EQ(c.names(), std::vector<std::string>{"Local only@h"});
}

TEST_F(SyncRun, ConflictCopiesAreMergedAndRemoved) {
  Device a, b;
  ASSERT_TRUE(a.sync(folder, 1000).has_value());
  // A copy a cloud client kept aside, holding B's connection.
  testing::TempDir aside;
  b.save("From copy", "copy.example");
  // B syncs to a folder of its own, so the copy is sealed with a different key from A's file,
  // though the passphrase is the same.
  ASSERT_TRUE(b.sync(fs::path(aside.path()).string(), 1500).has_value());
  fs::copy_file(fs::path(aside.path()) / kSyncFileName, fs::path(shared.path()) / "Zorvantis.connections (1).zvsync");
  fs::copy_file(fs::path(aside.path()) / kSyncFileName, fs::path(shared.path()) / "Zorvantis.connections (bad).zvsync");
  {
    std::fstream damage(fs::path(shared.path()) / "Zorvantis.connections (bad).zvsync", std::ios::in | std::ios::out | std::ios::binary);
    // One overwritten byte is enough for the copy to be refused.
    damage.seekp(70);
    damage.put('!');
  }
  auto run = a.sync(folder, 2000);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(run->written);
  EXPECT_EQ(a.names(), std::vector<std::string>{"From copy@copy.example"});
  EXPECT_FALSE(fs::exists(fs::path(shared.path()) / "Zorvantis.connections (1).zvsync"));
  // The damaged copy stays on disk, as its content was not merged.
  EXPECT_TRUE(fs::exists(fs::path(shared.path()) / "Zorvantis.connections (bad).zvsync"));
  ASSERT_EQ(run->warnings.size(), 1u);
  EXPECT_THAT(run->warnings[0], ::testing::StartsWith("Zorvantis.connections (bad).zvsync: "));
}

}  // namespace
}  // namespace zv::store::sync
