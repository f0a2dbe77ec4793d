#pragma once

// Fixtures of the connection-lifecycle tests: an App over a store in a
// temporary folder and an in-memory credential store that records every call
// and can be told to fail, and an adapter whose connect failures are scripted.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands/connections.h"
#include "app/connector.h"
#include "app/runtime.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/json/json.h"
#include "store/memory_secret_store.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/fake_session.h"

namespace zv::app::testing {

/// A MemorySecretStore that logs "get:NAME", "set:NAME", "remove:NAME" and
/// fails the operations named in `fail` with a keychain error, or every
/// operation after `refuse_everything` (a machine without a keyring).
class RecordingSecrets final : public store::SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view name) override {
    if (note("get", name)) return refused();
    return inner_.get(name);
  }
  core::Status set(std::string_view name, std::string_view secret) override {
    if (note("set", name)) return refused();
    return inner_.set(name, secret);
  }
  core::Status remove(std::string_view name) override {
    if (note("remove", name)) return refused();
    return inner_.remove(name);
  }
  store::KeychainStatus probe() override { return inner_.probe(); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void fail(std::string op_and_name) {
    std::lock_guard lock(mu_);
    fail_.insert(std::move(op_and_name));
  }
  /// Fails every operation whose "op:NAME" ends with `suffix` (names made
  /// inside the call under test, such as a new connection's hop secrets).
  void fail_suffix(std::string suffix) {
    std::lock_guard lock(mu_);
    fail_suffixes_.push_back(std::move(suffix));
  }
  void refuse_everything() {
    std::lock_guard lock(mu_);
    refuse_all_ = true;
  }
  /// The stored text, read without logging.
  std::optional<std::string> peek(std::string_view name) { return *inner_.get(name); }
  void put(std::string_view name, std::string_view secret) { (void)inner_.set(name, secret); }
  std::size_t size() const { return inner_.size(); }

 private:
  bool note(std::string_view op, std::string_view name) {
    std::lock_guard lock(mu_);
    std::string call = std::string(op) + ":" + std::string(name);
    calls_.push_back(call);
    for (const std::string& suffix : fail_suffixes_) {
      if (call.ends_with(suffix)) return true;
    }
    return refuse_all_ || fail_.count(call) > 0;
  }
  static core::Error refused() { return store::keychain_error("Test keychain", "access refused"); }

  store::MemorySecretStore inner_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::set<std::string> fail_;      // guarded by mu_
  std::vector<std::string> fail_suffixes_;  // guarded by mu_
  bool refuse_all_ = false;         // guarded by mu_
};

/// Answers FakeSessions; each connect or test first takes the next scripted
/// failure. A test records its request but makes no session.
class ScriptedAdapter final : public core::Adapter {
 public:
  explicit ScriptedAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    std::lock_guard lock(mu_);
    return answer(request);
  }
  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    std::lock_guard lock(mu_);
    ZV_ASSIGN_OR_RETURN(core::ServerInfo info, answer(request));
    auto s = make_ ? make_(info) : std::make_shared<zv::testing::FakeSession>(info);
    sessions_.push_back(s);
    return std::shared_ptr<core::Session>(s);
  }

  /// Makes the sessions that connect answers (a FakeSession by default).
  void make_sessions(
      std::function<std::shared_ptr<zv::testing::FakeSession>(const core::ServerInfo&)> make) {
    std::lock_guard lock(mu_);
    make_ = std::move(make);
  }
  void fail_next(core::Error e, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_.push_back(e);
  }
  std::vector<core::ConnectionRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::shared_ptr<zv::testing::FakeSession>> sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  // Called with mu_ held.
  core::Result<core::ServerInfo> answer(const core::ConnectionRequest& request) {
    requests_.push_back(request);
    if (!failures_.empty()) {
      core::Error e = failures_.front();
      failures_.pop_front();
      return e;
    }
    core::ServerInfo info;
    info.engine = kind_;
    info.version = "Fake 1.0";
    info.user = request.profile->username;
    info.database = request.profile->database;
    return info;
  }

  core::EngineKind kind_;
  mutable std::mutex mu_;
  std::deque<core::Error> failures_;
  std::function<std::shared_ptr<zv::testing::FakeSession>(const core::ServerInfo&)> make_;
  std::vector<core::ConnectionRequest> requests_;
  std::vector<std::shared_ptr<zv::testing::FakeSession>> sessions_;
};

/// An App over a fresh store, recording secrets and a scripted postgres
/// adapter; waits between attempts are recorded, not slept.
class LifecycleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir_.file("zorvantis.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::shared_ptr<store::Store>(std::move(*opened));
    secrets_ = std::make_shared<RecordingSecrets>();
    state_ = std::make_shared<AppState>(store_, secrets_, nullptr);
    adapter_ = std::make_shared<ScriptedAdapter>(core::EngineKind::postgres);
    state_->add_adapter(adapter_);
    runtime_ = std::make_unique<Runtime>(4, 2);
    app_.state = state_;
    app_.runtime = runtime_.get();
    ConnectorEnv env;
    env.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(d.count());
    };
    env.tools.folders = {};  // no cloud tool is ever found unless a test says so
    saved_env_ = connector_env();
    set_connector_env(env);
  }
  void TearDown() override {
    if (!state_) return;  // SetUp skipped before building anything
    for (auto& [id, entry] : state_->take_all_sessions()) (void)entry->session()->close();
    set_connector_env(saved_env_);
  }

  static core::ConnConfig pg_profile(std::uint32_t retries = 0) {
    core::ConnConfig c;
    c.engine = core::EngineKind::postgres;
    c.host = "db.example.test";
    c.port = 5432;
    c.database = "app";
    c.username = "alice";
    c.ssl_mode = core::SslMode::verify_full;
    c.options.connect_retries = retries;
    return c;
  }

  /// Runs a command body with a JSON argument text.
  Reply call(Body body, std::string_view command, std::string_view args_json) {
    ArgBody body_args = ArgBody::from_json_text(args_json);
    CommandContext ctx{app_, Args(command, body_args)};
    return body(ctx);
  }

  /// A saved connection made through the store (no secrets written).
  ConnectionSummary saved(const core::ConnConfig& config, bool has_password = false,
                          std::vector<bool> ssh = {}, std::string name = "Main") {
    store::ConnectionDraft d;
    d.name = std::move(name);
    d.config = config;
    auto r = store_->save_connection(d, has_password, ssh);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return *r;
  }

  std::vector<std::int64_t> sleeps() {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<RecordingSecrets> secrets_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::unique_ptr<Runtime> runtime_;
  App app_;
  ConnectorEnv saved_env_;
  std::mutex sleeps_mu_;
  std::vector<std::int64_t> sleeps_;
};

inline core::Error make_error(core::ErrorKind kind, std::string_view message) {
  return core::Error::make(kind, message);
}

/// The parsed answer of a successful reply (test fails otherwise).
inline core::json::Value answer_of(const Reply& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = core::json::parse(r.json);
  EXPECT_TRUE(v.has_value()) << r.json;
  return v ? *v : core::json::Value();
}

}  // namespace zv::app::testing
