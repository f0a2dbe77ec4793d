#include "app/commands/sync.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "app/commands/settings.h"
#include "app/events.h"
#include "app/folder_sync.h"
#include "store/sync/container.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using ::testing::HasSubstr;

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class SyncCommands : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    sync_ = std::make_shared<FolderSync>();
    app_.sync = sync_;
    app_.events = &events_;
    folder_ = dir_.file("shared");
    fs::create_directories(folder_);
  }
  void TearDown() override {
    sync_->stop_watching();
    LifecycleFixture::TearDown();
  }
  Reply configure(const std::string& folder, const std::string& passphrase_json) {
    return call(commands::sync_configure, "sync_configure",
                R"({"folder":")" + folder + R"(","passphrase":)" + passphrase_json + "}");
  }
  std::string error_of(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v && v->is_object() && v->find("message") ? v->find("message")->as_string() : r.json;
  }

  std::shared_ptr<FolderSync> sync_;
  RecordingEvents events_;
  std::string folder_;
};

TEST_F(SyncCommands, PassphraseRulesAndTheFolderFirst) {
  const std::string kLength = "The sync passphrase must be 8\u20131024 characters.";
  const struct {
    std::string passphrase;
    bool ok;
  } cases[] = {
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // eight two-byte characters
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string quoted;
    json::Writer w(quoted);
    w.string(c.passphrase);
    Reply r = configure(folder_, quoted);
    if (c.ok) {
      EXPECT_TRUE(r.ok) << c.passphrase.size() << ": " << r.json;
    } else {
      EXPECT_EQ(error_of(r), kLength) << c.passphrase.size();
    }
  }

  // A bad folder fails before the keyring is touched.
  secrets_->clear_calls();
  EXPECT_THAT(error_of(configure("relative/folder", "\"a-good-passphrase\"")), HasSubstr("Choose a folder"));
  EXPECT_TRUE(secrets_->calls().empty());
}

TEST_F(SyncCommands, NoPassphraseStoredAndDisabling) {
  Reply none = configure(folder_, "null");
  EXPECT_EQ(error_of(none), "Enter the sync passphrase.");
  EXPECT_EQ(stored_settings(*store_)->sync_folder, "");
  EXPECT_TRUE(events_.events().empty());

  Reply off = call(commands::sync_disable, "sync_disable", "{}");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(json::parse(off.json)->find("sync_folder")->as_string(), "");
  // Disabled: the run only publishes an empty status.
  EXPECT_EQ(sync_->sync_status(), SyncStatus{});
}

TEST_F(SyncCommands, ConfigureRunsASyncAndKeepsTheKey) {
  Reply on = configure(folder_, "\"a-good-passphrase\"");
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(json::parse(on.json)->find("sync_folder")->as_string(), folder_);
  SyncStatus s = sync_->sync_status();
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.has_passphrase);
  EXPECT_TRUE(s.last_synced_at.has_value());
  EXPECT_TRUE(fs::exists(fs::path(folder_) / store::sync::kSyncFileName));
  bool running_seen = false;
  for (const auto& [name, payload] : events_.events()) {
    EXPECT_EQ(name, "sync-status");
    if (payload.find("\"running\":true") != std::string::npos) running_seen = true;
  }
  EXPECT_TRUE(running_seen);

  // The key is cached: a second run derives nothing.
  const std::uint64_t before = store::sync::sync_key_derivations();
  Reply now = call(commands::sync_now, "sync_now", "{}");
  ASSERT_TRUE(now.ok) << now.json;
  EXPECT_EQ(store::sync::sync_key_derivations(), before);
  EXPECT_EQ(call(commands::sync_status, "sync_status", "{}").json, now.json);

  // Without a passphrase the status says so and keeps the last success.
  const auto last = sync_->sync_status().last_synced_at;
  ASSERT_TRUE(secrets_->remove(kSyncPassphraseEntry).has_value());
  SyncStatus without = sync_->run_sync(app_);
  EXPECT_FALSE(without.has_passphrase);
  EXPECT_EQ(without.error, "Enter the sync passphrase for this device.");
  EXPECT_EQ(without.last_synced_at, last);
}

TEST_F(SyncCommands, AKeyForgottenDuringARunIsNotBroughtBack) {
  ASSERT_TRUE(configure(folder_, "\"first-passphrase\"").ok);
  // A run that pauses; meanwhile the passphrase changes and the key is forgotten.
  sync_->before_sync_work = [this] {
    sync_->before_sync_work = nullptr;
    ASSERT_TRUE(secrets_->set(kSyncPassphraseEntry, "second-passphrase").has_value());
    sync_->forget_key();
  };
  SyncStatus paused = sync_->run_sync(app_);
  EXPECT_EQ(paused.error, std::nullopt);  // it used the key it took, made from the first passphrase
  const std::uint64_t before = store::sync::sync_key_derivations();
  SyncStatus next = sync_->run_sync(app_);
  // The next run derives again, from the second passphrase, and the file says no.
  EXPECT_GT(store::sync::sync_key_derivations(), before);
  EXPECT_THAT(next.error.value_or(""), HasSubstr("The sync passphrase does not match"));
}

}  // namespace
}  // namespace zv::app
