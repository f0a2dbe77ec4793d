// Black-box: the real binary in serve mode with a fresh data folder saves a
// Redis connection (its password in the keyring peer), tests it, connects and
// disconnects, once directly and once through the sshd peer's tunnel with TLS
// checked against the profile's host.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;

// The result carries its own quotes and escapes, so it is spliced into a request body bare, as the
// value after `"sql":`.
std::string json_string(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

// GoogleTest builds a new fixture for each test, so `peer_` and `connection_id_` start empty every
// time. A test turns a config into a saved connection through `connection`, then either hands it
// to `round_trip` or drives the session itself.
class RedisServeTest : public zv::testing::ServeFixture {
 protected:
  // Both peers are checked before the server starts. The helpers dereference `peer_` without
  // looking, so nothing may use them ahead of this.
  void SetUp() override {
    peer_ = zv::testing::RedisPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  /// The peer's plain port, without TLS.
  zv::core::ConnConfig plain_config() const {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::redis;
    config.host = peer_->host;
    config.port = peer_->port;
    config.ssl_mode = zv::core::SslMode::disable;
    return config;
  }

  /// `config` as a connection that stores the peer's password.
  SavedConnection connection(const zv::core::ConnConfig& config) const {
    return {.name = "Redis", .config = config, .password = peer_->password};
  }

  // Saves, tests, connects and disconnects `config`; the connect answer.
  void round_trip(const zv::core::ConnConfig& config, std::string_view expect_mode) {
    // The unsaved draft is tested first: if that fails, the ASSERT leaves before a connection has
    // been stored. Such an ASSERT returns from this helper only, so a caller that adds steps after
    // it must check for failure itself.
    Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(connection(config)) + "}");
    ASSERT_EQ(tested.status, 200u) << tested.body;
    EXPECT_EQ(tested.value.find("engine")->as_string(), "redis");
    // `rfind` with position 0 is a prefix test: "Redis 7.2" gives 0, while a text with "Redis 7."
    // further in gives npos.
    EXPECT_EQ(tested.value.find("version")->as_string().rfind("Redis 7.", 0), 0u) << tested.body;

    const std::string id = save_connection_id(connection(config));
    ASSERT_FALSE(id.empty());
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    const json::Value* server = opened.value.find("server");
    // The configs passed in name neither a user nor a database, so these are the values a session
    // falls back to.
    EXPECT_EQ(server->find("user")->as_string(), "default") << opened.body;
    EXPECT_EQ(server->find("database")->as_string(), "0") << opened.body;
    // An empty `expect_mode` means the connection must report no TLS at all. Any other mode must
    // also come back as verified, so a mode that encrypts without checking the certificate does
    // not fit this helper.
    if (expect_mode.empty()) {
      EXPECT_TRUE(server->find("tls")->is_null()) << opened.body;
    } else {
      EXPECT_EQ(server->find("tls")->find("mode")->as_string(), expect_mode) << opened.body;
      EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;
    }
    // Answers spell it `session_id`, while request bodies spell it `sessionId`.
    const std::string sid = opened.value.find("session_id")->as_string();
    Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
    EXPECT_EQ(closed.status, 200u) << closed.body;
    Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
  }

  // Saves and connects a plain profile; the session id.
  std::string connect_plain() {
    // Kept in the member because the test itself deletes the connection at its end. Failures here
    // are EXPECTs and an empty return, since ASSERT needs a void function; the caller asserts that
    // the id is not empty.
    connection_id_ = save_connection_id(connection(plain_config()));
    if (connection_id_.empty()) return {};
    Answer opened = ipc("connect", R"({"connectionId":")" + connection_id_ + R"("})");
    EXPECT_EQ(opened.status, 200u) << opened.body;
    // EXPECT does not stop the function, so the status is looked at again before a session id is
    // read from the body.
    return opened.status == 200u ? opened.value.find("session_id")->as_string() : std::string();
  }
  // The one outcome of a run_sql answer.
  const json::Value* outcome(const Answer& ran) {
    // Null stands for an error body as well as for any number of outcomes other than one, so
    // callers assert on it. The pointer leads into `ran`, which must outlive it.
    const json::Value* value = ran.value.is_object() ? ran.value.find("value") : nullptr;
    if (!value) return nullptr;
    const auto& outcomes = value->find("outcomes")->items();
    return outcomes.size() == 1 ? &outcomes[0] : nullptr;
  }

  std::optional<zv::testing::RedisPeer> peer_;
  std::string connection_id_;
};

TEST_F(RedisServeTest, KeyBrowserRoundTrip) {
  zv::core::ConnConfig config = plain_config();
  // The key and the scan below name database 11 themselves; the numbers have to stay equal for the
  // scan to find what was written.
  config.database = "11";
  connection_id_ = save_connection_id(connection(config));
  ASSERT_FALSE(connection_id_.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + connection_id_ + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const json::Value* keys = opened.value.find("keys");
  ASSERT_TRUE(keys && keys->is_object()) << opened.body;
  // With 16 databases the highest index is 15, so 11 is within range.
  EXPECT_EQ(keys->find("databases")->as_uint64(), 16u) << opened.body;
  EXPECT_TRUE(keys->find("memory_usage")->as_bool()) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // A JSON object, not a string: it is spliced unquoted into the write, read and delete bodies so
  // that all of them address the same key.
  const std::string key = R"({"database":11,"key":{"text":"zv:serve:key","binary":false}})";

  Answer wrote = ipc(
      "keys_write",
      R"({"sessionId":")" + sid + R"(","write":{"key":)" + key +
          R"(,"edit":{"op":"set_string","value":{"text":"v1","binary":false}},"create":true}})");
  ASSERT_EQ(wrote.status, 200u) << wrote.body;
  EXPECT_EQ(wrote.value.find("status")->as_string(), "done") << wrote.body;

  // Only one page is asked for, from a null cursor, and the key must already be in it.
  Answer scanned = ipc(
      "keys_scan",
      R"({"sessionId":")" + sid +
          R"(","request":{"database":11,"pattern":"zv:serve:*","key_type":null,"cursor":null,"count":100}})");
  ASSERT_EQ(scanned.status, 200u) << scanned.body;
  // The quotes are part of the search, so a longer key such as "zv:serve:key2" would not match.
  EXPECT_NE(scanned.body.find(R"("zv:serve:key")"), std::string::npos) << scanned.body;

  Answer read = ipc("keys_value", R"({"sessionId":")" + sid + R"(","request":{"key":)" + key +
                                      R"(,"cursor":null,"count":10}})");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_NE(read.body.find(R"("v1")"), std::string::npos) << read.body;

  // The delete carries an acknowledged confirmation; the write above went through without one.
  Answer removed =
      ipc("keys_write", R"({"sessionId":")" + sid + R"(","write":{"key":)" + key +
                            R"(,"edit":{"op":"delete"}},"confirmation":{"acknowledged":true}})");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  Answer gone = ipc("keys_value", R"({"sessionId":")" + sid + R"(","request":{"key":)" + key +
                                      R"(,"cursor":null,"count":10}})");
  // Reading a deleted key is an error with a message for the user, not an empty page.
  EXPECT_EQ(gone.status, 400u) << gone.body;
  EXPECT_EQ(gone.message(), "The key no longer exists. Reload.") << gone.body;

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + connection_id_ + R"("})").status, 200u);
}

TEST_F(RedisServeTest, RunFetchMoreAndCancel) {
  const std::string sid = connect_plain();
  ASSERT_FALSE(sid.empty());
  auto sql = [&](std::string_view text) {
    return ipc("run_sql",
               R"({"sessionId":")" + sid + R"(","sql":)" + json_string(std::string(text)) + "}");
  };
  Answer set = sql("SET zv:serve hello");
  ASSERT_EQ(set.status, 200u) << set.body;
  ASSERT_EQ(set.value.find("status")->as_string(), "done") << set.body;
  Answer get = sql("GET zv:serve");
  ASSERT_EQ(get.status, 200u) << get.body;
  const json::Value* got = outcome(get);
  ASSERT_TRUE(got) << get.body;
  EXPECT_NE(get.body.find(R"("hello")"), std::string::npos) << get.body;

  // RPUSH appends, so a list left by an interrupted run would make the total 6000 instead of 3000.
  ASSERT_EQ(sql("DEL zv:serve:list").status, 200u);
  std::string push = "RPUSH zv:serve:list";
  for (int i = 0; i < 3000; ++i) push += " " + std::to_string(i);
  ASSERT_EQ(sql(push).status, 200u);
  Answer range = sql("LRANGE zv:serve:list 0 -1");
  ASSERT_EQ(range.status, 200u) << range.body;
  const json::Value* first = outcome(range);
  ASSERT_TRUE(first) << range.body;
  // Counts the rows the run itself answered; the pages below add to it. If the run gave 1000, two
  // pages of 1000 complete the 3000.
  std::size_t rows = first->find("result")->find("rows")->items().size();
  ASSERT_TRUE(first->find("can_fetch_more")->as_bool()) << range.body;
  // Three pages of 1000 would cover the whole list, so the bound of 10 only ends the loop when
  // `has_more` never turns false.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":1000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 3000u);

  // A BLPOP time-out of 0 waits without end and nothing pushes to this key, so only a cancel can
  // finish it. It runs on its own thread because `ipc` blocks until the answer.
  auto running = std::async(std::launch::async, [&] { return sql("BLPOP zv:serve:never 0"); });
  // Cancel until the command is seen running; the run then answers.
  for (int i = 0; i < 300; ++i) {
    // A cancel that arrives before the command is waiting changes nothing yet still answers 200,
    // so one attempt would not do. 300 tries, 20 ms apart, allow about 6 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Answer c = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(c.status, 200u) << c.body;
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
  }
  Answer stopped = running.get();
  // A cancelled command is an outcome inside a successful answer, not a failed request.
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;
  EXPECT_NE(stopped.body.find("The command was cancelled."), std::string::npos) << stopped.body;

  // Also shows that the session still takes commands after the cancel, which replaced its editor
  // connection.
  ASSERT_EQ(sql("DEL zv:serve zv:serve:list").status, 200u);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + connection_id_ + R"("})").status, 200u);
}

TEST_F(RedisServeTest, TheFamilyIsListedAsAvailable) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  // Counting catches what the loop cannot: an engine that is missing from the list, or listed
  // twice.
  int found = 0;
  for (const json::Value& e : engines.value.items()) {
    const std::string name = e.find("engine")->as_string();
    if (name == "redis" || name == "valkey" || name == "dragonfly") {
      EXPECT_TRUE(e.find("available")->as_bool()) << name;
      ++found;
    }
  }
  EXPECT_EQ(found, 3);
}

TEST_F(RedisServeTest, DirectConnection) { round_trip(plain_config(), ""); }

TEST_F(RedisServeTest, ThroughAnSshTunnelWithVerifyFull) {
  const auto ssh_host = zv::testing::peer_env("ZV_SSH_HOST");
  const auto ssh_port = zv::testing::peer_env("ZV_SSH_PORT");
  const auto ssh_user = zv::testing::peer_env("ZV_SSH_USER");
  const auto ssh_key = zv::testing::peer_env("ZV_SSH_KEY");
  const auto host_key = zv::testing::peer_env("ZV_SSH_HOST_KEY_PUB");
  if (!ssh_host || !ssh_port || !ssh_user || !ssh_key || !host_key)
    ZV_PEER_SKIP() << "the sshd peers are not started";
  // The host's key, trusted ahead in the application's known-hosts file.
  {
    // The variable holds the path of a public key file. Only its first two fields are read, so a
    // trailing comment in it is dropped.
    std::ifstream in(*host_key);
    std::string algorithm, key;
    in >> algorithm >> key;
    const auto dir = std::filesystem::path(db_path()).parent_path();
    std::filesystem::create_directories(dir);
    // Appending keeps entries already there. The stream closes at the end of this block, which
    // puts the line on disk before `round_trip` connects.
    std::ofstream out(dir / "known_hosts", std::ios::app);
    // Known-hosts files write a host with its port in brackets, as in "[sshd]:2222 ssh-ed25519
    // <key>".
    out << "[" << *ssh_host << "]:" << *ssh_port << " " << algorithm << " " << key << "\n";
  }
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::redis;
  // The name the server certificate carries: checked through the tunnel too.
  config.host = "localhost";
  // The peer's TLS port, not the plain one that `plain_config` uses.
  config.port = peer_->tls_port;
  config.ssl_mode = zv::core::SslMode::verify_full;
  config.tls_files.ca_file = peer_->ca;
  zv::core::SshHop hop;
  hop.host = *ssh_host;
  hop.port = static_cast<std::uint16_t>(std::stoi(*ssh_port));
  hop.username = *ssh_user;
  hop.auth.method = zv::core::SshAuth::Method::private_key;
  hop.auth.path = *ssh_key;
  config.ssh = zv::core::SshTunnel{hop, {}};
  round_trip(config, "verify-full");
}

}  // namespace
