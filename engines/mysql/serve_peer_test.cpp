// Black-box: the real binary in serve mode with a fresh data folder saves a
// MariaDB connection (its password in the keyring peer), connects, runs,
// pages, cancels and disconnects through the HTTP command channel.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;
namespace json = zv::core::json;

struct Answer {
  unsigned status = 0;
  json::Value value;
  std::string body;
};

class MysqlServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    const auto bus = zv::testing::peer_env("ZV_KEYRING_BUS");
    if (!bus) GTEST_SKIP() << "the keyring peer is not started";
    char tmpl[] = "/tmp/zv-mysql-serve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path ready = dir_ / "ready.json";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
      setenv("ZORVANTIS_LOG", "off", 1);
      execl(ZV_ZORVANTIS_BINARY, "zorvantis", "--serve", "127.0.0.1:0", "--ready-file",
            ready.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && token_.empty(); ++i) {
      std::ifstream in(ready);
      std::stringstream ss;
      ss << in.rdbuf();
      auto v = json::parse(ss.str());
      if (v && v->is_object()) {
        std::string url = v->find("url")->as_string();
        token_ = v->find("token")->as_string();
        authority_ = url.substr(std::string("http://").size());
        port_ = authority_.substr(authority_.rfind(':') + 1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_FALSE(token_.empty()) << "the ready file did not appear";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  Answer ipc(const std::string& command, const std::string& body) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve("127.0.0.1", port_));
    http::request<http::string_body> req{http::verb::post, "/__zv/ipc/" + command, 11};
    req.set(http::field::host, authority_);
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    Answer a{res.result_int(), json::Value(), res.body()};
    if (auto v = json::parse(res.body())) a.value = *v;
    return a;
  }

  std::optional<zv::testing::MariaDbPeer> peer_;
  fs::path dir_;
  pid_t pid_ = -1;
  std::string token_, authority_, port_;
};

std::string json_string(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

TEST_F(MysqlServeTest, SaveConnectRunPageCancelDisconnect) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::mariadb;
  config.host = peer_->host;
  config.port = peer_->port;
  config.database = peer_->database;
  config.username = peer_->user;
  config.ssl_mode = zv::core::SslMode::verify_full;
  config.tls_files.ca_file = peer_->ca;
  std::string config_json;
  json::Writer w(config_json);
  config.serialize(w);

  Answer saved = ipc("save_connection",
                     R"({"draft":{"id":null,"name":"MariaDB","folder_id":null,)"
                     R"("environment":"Local","favorite":false,"config":)" +
                         config_json + R"(,"password":{"action":"set","value":)" +
                         json_string(peer_->password) + R"(},"ssh_secrets":[]}})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = saved.value.find("id")->as_string();

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "mariadb");
  EXPECT_EQ(opened.value.find("server")->find("version")->as_string().rfind("MariaDB 10.11.", 0), 0u)
      << opened.body;

  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT seq FROM seq_1_to_25000"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 30; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 25000u);

  auto running = std::async(std::launch::async, [&] {
    return ipc("run_sql", R"({"sessionId":")" + sid +
                              R"(","sql":"SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq * b.seq > 0"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  // Takes the saved password out of the shared keyring again.
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

}  // namespace
