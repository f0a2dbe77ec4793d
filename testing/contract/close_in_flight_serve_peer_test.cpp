// The close of the HTTP engines with a command of the session in flight
// other than the editor's statement (the engine contract's close cases hold
// that one): an export, the monitor's poll, the explorer's read. A relay of
// testing/hostile_relay.h stands in front of the kind's fake and goes silent
// both ways, every socket kept open, after the command's connection is up;
// the command is sent into the silence, then the session is disconnected.
// Disconnect answers within the close deadline and a second, so does the
// command, and another session of the program answers meanwhile. Through
// the real binary in serve mode.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "core/close_deadline.h"
#include "core/engine.h"
#include "core/json/json.h"
#include "testing/contract/contract_configs.h"
#include "testing/hostile_relay.h"
#include "testing/serve_fixture.h"

namespace zv::testing {
namespace {

using contract::env_or;
using contract::port_of;
using core::EngineKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Kind {
  EngineKind kind;
  std::string_view name;
  std::string_view prefix;
  /// A short statement that answers rows.
  std::string_view quick;
};

class CloseInFlight : public ServeFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    const Kind& k = GetParam();
    const std::string pre(k.prefix);
    if (!peer_env(pre + "HOST") || !peer_env(pre + "PORT") || !peer_env("ZV_KEYRING_BUS") ||
        (k.kind == EngineKind::bigquery && !peer_env("ZV_BIGQUERY_KEY_FILE"))) {
      if (peers_required()) FAIL() << pre << "* or the keyring peer not started";
      ZV_PEER_SKIP() << pre << "* or the keyring peer not started";
    }
    core::ConnConfig& c = config_;
    c.engine = k.kind;
    c.ssl_mode = core::SslMode::verify_full;
    c.host = env_or(pre + "HOST");
    c.port = port_of(pre + "PORT");
    c.username = env_or(pre + "USER");
    c.database = env_or(pre + "DATABASE");
    c.tls_files.ca_file = env_or(pre + "CA");
    password_ = env_or(pre + "PASSWORD");
    if (k.kind == EngineKind::snowflake) {
      c.properties["account"] = "ZV_TEST_ACCOUNT";
      c.properties["warehouse"] = "ZV_WH";
    }
    if (k.kind == EngineKind::bigquery) {
      c.properties["key_file"] = env_or("ZV_BIGQUERY_KEY_FILE");
      c.host.clear();
      c.port = 0;
      c.username.clear();
    }
    start_server(keyring_env());
  }

  // A session of the kind, straight to its fake or through a relay on `port`.
  std::string connect(std::uint16_t relay_port = 0) {
    core::ConnConfig c = config_;
    const std::uint16_t port =
        relay_port != 0 ? relay_port
                        : (GetParam().kind == EngineKind::bigquery ? port_of("ZV_BIGQUERY_PORT")
                                                                   : config_.port);
    if (GetParam().kind == EngineKind::bigquery)
      c.properties["endpoint"] =
          "https://" + env_or("ZV_BIGQUERY_HOST") + ":" + std::to_string(port);
    else
      c.port = port;
    SavedConnection saved{.name = std::string(GetParam().name), .config = c};
    if (!password_.empty()) saved.password = password_;
    return open_session(saved);
  }

  ServeAnswer run(const std::string& sid, std::string_view sql) {
    std::string quoted;
    core::json::Writer(quoted).string(sql);
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + quoted + "}");
  }

  core::ConnConfig config_;
  std::string password_;
};

TEST_P(CloseInFlight, ACommandOnASilentPeerAnswersWithinTheCloseDeadline) {
  const Kind& k = GetParam();
  const std::string direct = connect();
  ASSERT_FALSE(direct.empty());
  const std::uint16_t target =
      k.kind == EngineKind::bigquery ? port_of("ZV_BIGQUERY_PORT") : config_.port;
  const struct {
    std::string_view name;
    std::function<ServeAnswer(const std::string&)> command;
  } commands[] = {
      {"an export",
       [&](const std::string& sid) {
         std::string sql;
         core::json::Writer(sql).string(k.quick);
         return ipc("export_data",
                    R"({"sessionId":")" + sid + R"(","source":{"type":"query","sql":)" + sql +
                        R"(},"format":"csv","path":")" + (dir_ / "close-export.csv").string() +
                        R"(","jobId":"close-export"})");
       }},
      {"the monitor's poll",
       [&](const std::string& sid) {
         return ipc("monitor_snapshot", R"({"sessionId":")" + sid + R"(","longRunningSecs":1})");
       }},
      {"the explorer",
       [&](const std::string& sid) {
         return ipc("list_children", R"({"sessionId":")" + sid + R"("})");
       }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(target);
    ASSERT_NE(relay.port(), 0) << "the relay cannot listen on loopback";
    const std::string sid = connect(relay.port());
    ASSERT_FALSE(sid.empty());
    // The session's connections are up before the silence.
    const ServeAnswer warm = run(sid, k.quick);
    ASSERT_EQ(warm.status, 200u) << warm.body.substr(0, 300);
    relay.set_mode(RelayMode::silent);
    auto held = std::async(std::launch::async, [&] { return c.command(sid); });
    // A command still unsent when the close comes fails at once, which the
    // bounds below hold too; a while lets it reach the silence first. One
    // the kind answers without its peer (a monitor it has not, a cached
    // root) has answered by then.
    const bool waits = held.wait_for(300ms) == std::future_status::timeout;
    if (!waits)
      std::cout << "[ close ] " << k.name << ": " << c.name << " answers without the peer\n";
    const auto bound = core::kCloseDeadline + 1s;
    const auto sent = Clock::now();
    auto closed = std::async(
        std::launch::async, [&] { return ipc("disconnect", R"({"sessionId":")" + sid + R"("})"); });
    const ServeAnswer other = run(direct, k.quick);
    EXPECT_EQ(other.status, 200u) << other.body.substr(0, 300);
    EXPECT_LT(Clock::now(), sent + bound) << "another session waited for the close";
    ASSERT_EQ(closed.wait_until(sent + bound), std::future_status::ready)
        << "disconnect had not answered within the close deadline and 1 s";
    EXPECT_EQ(closed.get().status, 200u);
    // It answers, an error or what it had without the peer (the monitor
    // names what it could not read).
    ASSERT_EQ(held.wait_until(sent + bound), std::future_status::ready)
        << "the command had not answered within the close deadline and 1 s";
    (void)held.get();
    relay.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(
    HttpKinds, CloseInFlight,
    ::testing::Values(Kind{EngineKind::snowflake, "snowflake", "ZV_SNOWFLAKE_", "SELECT 1"},
                      Kind{EngineKind::bigquery, "bigquery", "ZV_BIGQUERY_", "SELECT 1"},
                      Kind{EngineKind::elasticsearch, "elasticsearch", "ZV_ELASTICSEARCH_",
                           "GET /_cat/indices"},
                      Kind{EngineKind::neo4j, "neo4j", "ZV_NEO4J_", "RETURN 1 AS n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::testing
