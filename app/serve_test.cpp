// Black-box test of serve mode: starts the real binary with a fresh data
// folder and talks HTTP and WebSocket to it over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/serve.h"
#include "core/json/json.h"
#include "testing/held_sockets.h"
#include "testing/sanitizers.h"
#include "testing/serve_fixture.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

struct HttpResult {
  unsigned status = 0;
  std::string body;
  bool has_cors = false;
  std::string policy;  // Content-Security-Policy
};

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start(nullptr); }

  // `timeout_ms`, when given, replaces both of the server's connection
  // time-outs; `header_timeout_ms` the wait for a request header alone.
  static void start(const char* timeout_ms, const char* header_timeout_ms = nullptr) {
    char tmpl[] = "/tmp/zv-serve-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ready_ = dir_ / "ready.json";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("ZORVANTIS_TEST_EVENT_ON_SUBSCRIBE", "1", 1);
      setenv("ZORVANTIS_LOG", "off", 1);
      if (timeout_ms) setenv("ZORVANTIS_TEST_SERVE_TIMEOUT_MS", timeout_ms, 1);
      if (header_timeout_ms) setenv("ZORVANTIS_TEST_SERVE_HEADER_TIMEOUT_MS", header_timeout_ms, 1);
      execl(ZV_ZORVANTIS_BINARY, "zorvantis", "--serve", "127.0.0.1:0", "--ready-file", ready_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    auto ready_file = zv::testing::wait_for_ready_file(ready_, pid_);
    ASSERT_TRUE(ready_file) << "the ready file did not appear";
    url_ = ready_file->url;
    token_ = ready_file->token;
    authority_ = url_.substr(std::string("http://").size());
    port_ = authority_.substr(authority_.rfind(':') + 1);
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static HttpResult request(http::verb verb, const std::string& target, const std::string& body,
                            const std::optional<std::string>& token, const std::string& host,
                            const std::optional<std::string>& origin = std::nullopt,
                            const std::string& content_type = "application/json") {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve("127.0.0.1", port_));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    if (token) req.set(http::field::authorization, "Bearer " + *token);
    if (origin) req.set(http::field::origin, *origin);
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    HttpResult out{res.result_int(), res.body(), res.find(http::field::access_control_allow_origin) != res.end(),
                   std::string(res["Content-Security-Policy"].data(),
                               res["Content-Security-Policy"].size())};
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
  }

  // A run_sql request of `sql`, which holds no double quote or backslash.
  static http::request<http::string_body> run_sql_request(const std::string& session, const std::string& sql) {
    http::request<http::string_body> req{http::verb::post, "/__zv/ipc/run_sql", 11};
    req.set(http::field::host, authority_);
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"sessionId":")" + session + R"(","sql":")" + sql + R"("})";
    req.prepare_payload();
    return req;
  }

  static HttpResult ipc(const std::string& command, const std::string& body) {
    return request(http::verb::post, "/__zv/ipc/" + command, body, token_, authority_);
  }

  // Saves a SQLite connection on a file named `name` and opens a session on it.
  static std::string open_sqlite(const std::string& name) {
    const std::string db = (dir_ / (name + ".db")).string();
    std::string config;
    zv::core::json::Writer w(config);
    w.begin_object().member("engine", "sqlite").member("host", "").member_u64("port", 0);
    w.member("database", db).member("username", "").member("ssl_mode", "disable");
    w.member_u64("connect_timeout_secs", 10).key("ssh").null().end_object();
    HttpResult saved =
        ipc("save_connection", R"({"draft":{"id":null,"name":")" + name +
                                   R"(","folder_id":null,"environment":"Local",)"
                                   R"("favorite":false,"config":)" +
                                   config + R"(,"password":{"action":"keep"},"ssh_secrets":[]}})");
    EXPECT_EQ(saved.status, 200u) << saved.body;
    auto id = zv::core::json::parse(saved.body);
    if (!id || !id->find("id")) return {};
    HttpResult opened =
        ipc("connect", R"({"connectionId":")" + id->find("id")->as_string() + R"("})");
    EXPECT_EQ(opened.status, 200u) << opened.body;
    auto session = zv::core::json::parse(opened.body);
    if (!session || !session->find("session_id")) return {};
    return session->find("session_id")->as_string();
  }

  // Whether the server ends the connection (a close or a reset) within 30 s,
  // seen without reading what it sent.
  static bool ended_by_server(const tcp::socket& s, int wait_ms = 30'000) {
    pollfd p{const_cast<tcp::socket&>(s).native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  static tcp::socket connect(net::io_context& ioc, std::optional<int> receive_buffer = std::nullopt) {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    if (receive_buffer) s.set_option(net::socket_base::receive_buffer_size(*receive_buffer));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))));
    return s;
  }

  // Whether an app_info on a new connection is answered, tried until it is
  // (the server may still be closing other connections) for up to 30 s.
  static bool answered_soon() {
    for (int i = 0; i < 3000; ++i) {
      net::io_context ioc;
      beast::error_code ec;
      tcp::socket s(ioc);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))),
                ec);
      http::request<http::string_body> req{http::verb::post, "/__zv/ipc/app_info", 11};
      req.set(http::field::host, authority_);
      req.set(http::field::authorization, "Bearer " + token_);
      req.set(http::field::content_type, "application/json");
      req.body() = "{}";
      req.prepare_payload();
      if (!ec) http::write(s, req, ec);
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      if (!ec) http::read(s, buffer, res, ec);
      if (!ec && res.result_int() == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A line of /proc/PID/status, such as "VmRSS", as its number.
  static long server_status_value(std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(std::string(key) + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }

  // User and system time of the whole server, in clock ticks.
  static long server_cpu_ticks() {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return utime + stime;
  }

  // For the tests that act as another local user from a forked child, which
  // may only make system calls: `nobody`'s ids are read before the fork.
  struct OtherUser {
    uid_t uid;
    gid_t gid;
  };
  static std::optional<OtherUser> nobody_ids() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    return OtherUser{nobody->pw_uid, nobody->pw_gid};
  }
  static bool become(const OtherUser& u) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(u.gid, u.gid, u.gid) == 0 &&
           ::setresuid(u.uid, u.uid, u.uid) == 0;
  }
  // A plain socket connected to the server; -1 when that failed.
  static int connect_raw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Whether the server took `client` off its listener's queue: the kernel
  // gives the server's side an inode only when it is accepted.
  static bool server_accepted(const tcp::socket& client) {
    const auto text = [](std::uint16_t port) {
      char out[16];
      std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
      return std::string(out);
    };
    const std::string local = text(static_cast<std::uint16_t>(std::stoi(port_)));
    const std::string remote = text(client.local_endpoint().port());
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, l, r, field, inode;
      f >> slot >> l >> r;
      if (l != local || r != remote) continue;
      for (int i = 0; i < 6; ++i) f >> field;  // state, queues, timer, retransmits, uid, timeout
      f >> inode;
      return inode != "0";
    }
    return false;
  }

  // The server's open descriptors, by number.
  static std::vector<int> server_descriptors() {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      out.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline fs::path dir_;
  static inline fs::path ready_;
  static inline pid_t pid_ = -1;
  static inline std::string url_, token_, authority_, port_;
};

TEST_F(ServeTest, ReadyFileAndDataFolderArePrivate) {
  struct stat st {};
  ASSERT_EQ(stat(ready_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "data" / "com.zorvantis.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "com.zorvantis.app" / "zorvantis.db"));
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(ServeTest, RequestChecks) {
  const struct {
    const char* what;
    std::optional<std::string> token;
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  } cases[] = {
      {"no token", std::nullopt, authority_, std::nullopt, 401},
      {"wrong token", std::string(64, 'a'), authority_, std::nullopt, 401},
      {"token prefix", token_.substr(0, 63), authority_, std::nullopt, 401},
      {"foreign host", token_, "evil.example:" + port_, std::nullopt, 403},
      {"localhost name", token_, "localhost:" + port_, std::nullopt, 403},
      {"foreign origin", token_, authority_, std::string("http://evil.example"), 403},
      {"null origin", token_, authority_, std::string("null"), 403},
      {"own origin", token_, authority_, url_, 200},
      {"no origin", token_, authority_, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    HttpResult r = request(http::verb::post, "/__zv/ipc/list_connections", "{}", c.token, c.host, c.origin);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_FALSE(r.has_cors) << c.what;
  }
}

TEST_F(ServeTest, Commands) {
  HttpResult nope = ipc("nope", "{}");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, R"("Command nope not found")");

  // A fresh data folder lists nothing.
  HttpResult list = ipc("list_connections", "{}");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.body, R"({"connections":[],"folders":[]})");

  HttpResult missing = ipc("run_sql", "{}");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"("invalid args `sessionId` for command `run_sql`: command run_sql missing required key sessionId")");

  HttpResult bytes = request(http::verb::post, "/__zv/ipc/run_sql", "raw", token_, authority_, std::nullopt,
                             "application/octet-stream");
  EXPECT_EQ(bytes.status, 400u);
  EXPECT_NE(bytes.body.find("used a bytes payload"), std::string::npos) << bytes.body;

  HttpResult page = request(http::verb::get, "/", "", std::nullopt, authority_);
  EXPECT_EQ(page.status, 200u);
  // Addresses the front end routes itself fall back to the page.
  HttpResult route = request(http::verb::get, "/settings", "", std::nullopt, authority_);
  EXPECT_EQ(route.status, 200u);
  EXPECT_NE(route.body.find("<html"), std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // Another site's page may not frame this one to steer clicks on it.
  EXPECT_NE(page.policy.find("frame-ancestors 'none'"), std::string::npos) << page.policy;
  EXPECT_EQ(request(http::verb::get, "/", "", std::nullopt, "evil.example").status, 403u);
}

// A refusal comes on the header alone: the server neither waits for nor keeps
// a body it will not use, however long the header says it is.
TEST_F(ServeTest, RefusalsComeBeforeTheBody) {
  const struct {
    const char* what;
    std::optional<std::string> token;
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  } cases[] = {
      {"no token", std::nullopt, authority_, std::nullopt, 401},
      {"wrong token", std::string(64, 'a'), authority_, std::nullopt, 401},
      {"foreign host", token_, "evil.example:" + port_, std::nullopt, 403},
      {"foreign origin", token_, authority_, std::string("http://evil.example"), 403},
  };
  constexpr std::size_t kBody = 64u * 1024 * 1024;
  ASSERT_EQ(ipc("app_info", "{}").status, 200u);
  const long rss_before = server_status_value("VmRSS");
  ASSERT_GT(rss_before, 0);

  struct Outcome {
    bool early = false;
    unsigned status = 0;
    bool keep_alive = true;
    std::size_t body_taken = 0;
  };
  // Two connections of each case at once.
  std::vector<Outcome> outcomes(2 * std::size(cases));
  std::vector<std::thread> threads;
  const std::string chunk(1024 * 1024, 'x');
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto& c = cases[i % std::size(cases)];
      Outcome& out = outcomes[i];
      net::io_context ioc;
      tcp::socket s = connect(ioc);
      std::string head = "POST /__zv/ipc/run_sql HTTP/1.1\r\nHost: " + c.host + "\r\n";
      if (c.token) head += "Authorization: Bearer " + *c.token + "\r\n";
      if (c.origin) head += "Origin: " + *c.origin + "\r\n";
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      net::write(s, net::buffer(head));
      pollfd p{s.native_handle(), POLLIN, 0};
      out.early = ::poll(&p, 1, 30'000) == 1;
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      beast::error_code ec;
      auto read_answer = [&] {
        http::read(s, buffer, res, ec);
        out.status = ec ? 0 : res.result_int();
        out.keep_alive = res.keep_alive();
      };
      // What the socket does not take is what the server did not read.
      auto send_body = [&] {
        beast::error_code wec;
        while (!wec && out.body_taken < kBody) out.body_taken += net::write(s, net::buffer(chunk), wec);
      };
      if (out.early) {
        read_answer();
        send_body();
      } else {
        send_body();
        read_answer();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    const Outcome& out = outcomes[i];
    EXPECT_TRUE(out.early) << c.what << ": no answer until the body was sent";
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_FALSE(out.keep_alive) << c.what;
    EXPECT_LT(out.body_taken, kBody) << c.what;
  }
  // Eight bodies of 64 MiB read into memory would show as 512 MiB.
  const long rss_after = server_status_value("VmRSS");
  const long bound_kb = 32 * 1024 + static_cast<long>(zv::testing::kSanitizerGrowthMiB * 1024);
  EXPECT_LT(rss_after - rss_before, bound_kb) << rss_before << " kB before, " << rss_after << " kB after";
  EXPECT_EQ(ipc("app_info", "{}").status, 200u);
}

// Serve mode is one user's page: another local user reaches the port but gets
// no answer, even with the token.
TEST_F(ServeTest, OtherUsersAreNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::optional<OtherUser> nobody = nobody_ids();
  ASSERT_TRUE(nobody);
  const std::string req = "POST /__zv/ipc/app_info HTTP/1.1\r\nHost: " + authority_ + "\r\nAuthorization: Bearer " +
                          token_ + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const int port = std::stoi(port_);
  // The child only makes system calls: 0 closed unanswered, 1 answered,
  // 2 neither within 30 s, 3 could not become the other user or connect.
  pid_t child = fork();
  if (child == 0) {
    if (!become(*nobody)) _exit(3);
    const int fd = connect_raw(port);
    if (fd < 0) _exit(3);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) _exit(0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) _exit(2);
    char byte = 0;
    _exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 answered, 2 left open, 3 no connection";
  // The owner still is.
  EXPECT_EQ(ipc("app_info", "{}").status, 200u);
}

// Another user's request that is sent and closed at once, before the server
// judges it, is not run: the closed socket is nobody's, not root's.
TEST_F(ServeTest, AnotherUsersRequestClosedAtOnceIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::optional<OtherUser> nobody = nobody_ids();
  ASSERT_TRUE(nobody);
  const std::string body =
      R"({"draft":{"id":null,"name":"planted by nobody","folder_id":null,"environment":"Local",)"
      R"("favorite":false,"config":{"engine":"sqlite","host":"","port":0,"database":"/tmp/planted.db",)"
      R"("username":"","ssl_mode":"disable","connect_timeout_secs":10,"ssh":null},)"
      R"("password":{"action":"keep"},"ssh_secrets":[]}})";
  const std::string req = "POST /__zv/ipc/save_connection HTTP/1.1\r\nHost: " + authority_ +
                          "\r\nAuthorization: Bearer " + token_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  const int port = std::stoi(port_);
  // The child only makes system calls: 0 sent and closed 20 times, 3 could
  // not become the other user or connect.
  pid_t child = fork();
  if (child == 0) {
    if (!become(*nobody)) _exit(3);
    for (int i = 0; i < 20; ++i) {
      const int fd = connect_raw(port);
      if (fd < 0) _exit(3);
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3 no connection";
  // The owner's own connection comes after every one of them on the
  // listener's queue, and the server takes that queue in order.
  const std::string own = open_sqlite("owner after the planted ones");
  EXPECT_FALSE(own.empty());
  const HttpResult list = ipc("list_connections", "{}");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.body.find("planted by nobody"), std::string::npos) << list.body.substr(0, 400);
  ipc("disconnect", R"({"sessionId":")" + own + R"("})");
}

// The owner check asks the kernel for the one socket: with thousands of
// other sockets on the machine, a request on a fresh connection still costs
// the server about what it costs on a quiet machine, and the server keeps no
// more memory for them.
TEST_F(ServeTest, FreshConnectionsCostTheSameWithThousandsOfSocketsOpen) {
  std::string why;
  const auto held = zv::testing::HeldLoopbackPairs::open(8000, &why);
  ASSERT_TRUE(held) << why;

  ASSERT_EQ(ipc("app_info", "{}").status, 200u);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long rss_before = server_status_value("VmRSS");
  const long ticks_before = server_cpu_ticks();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(ipc("app_info", "{}").status, 200u) << i;
  const long ticks = server_cpu_ticks() - ticks_before;
  const long rss_after = server_status_value("VmRSS");
  // Reading the whole socket table took the server some 5 ms a connection here;
  // a lookup of the one socket, well under one.
  EXPECT_LT(ticks, (zv::testing::kSanitized ? 3 : 1) * hz / 5) << ticks << " ticks of " << hz << " a second for 100 fresh connections";
  const long bound_kb = 2 * 1024 + static_cast<long>(zv::testing::kSanitizerGrowthMiB * 1024);
  EXPECT_LT(rss_after - rss_before, bound_kb) << rss_before << " kB before, " << rss_after << " kB after";
}

// Another local user who floods the port with connections costs the server
// little for each, and the owner's commands on new connections are answered
// meanwhile.
TEST_F(ServeTest, AnotherUsersFloodCostsTheServerLittle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::optional<OtherUser> nobody = nobody_ids();
  ASSERT_TRUE(nobody);
  constexpr int kFlood = 3000;
  const int port = std::stoi(port_);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long ticks_before = server_cpu_ticks();
  // The child only makes system calls: 0 flooded, 3 could not become the
  // other user or connect.
  pid_t child = fork();
  if (child == 0) {
    ::close(go[0]);
    if (!become(*nobody)) _exit(3);
    for (int i = 0; i < kFlood; ++i) {
      const int fd = connect_raw(port);
      if (fd < 0) _exit(3);
      // Waits for the server's close, so that each connection was judged.
      char byte;
      (void)!::recv(fd, &byte, 1, 0);
      ::close(fd);
      if (i == kFlood / 2) (void)!::write(go[1], "x", 1);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(go[1]);
  char byte = 0;
  const bool halfway = ::read(go[0], &byte, 1) == 1;
  ::close(go[0]);
  // In the middle of the flood, on a new connection.
  const HttpResult mid = ipc("app_info", "{}");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3 no connection";
  EXPECT_TRUE(halfway);
  EXPECT_EQ(mid.status, 200u);
  const long ticks = server_cpu_ticks() - ticks_before;
  EXPECT_LT(ticks, (zv::testing::kSanitized ? 3 : 1) * hz) << ticks << " ticks of " << hz << " a second for "
                                                           << kFlood << " refused connections";
}

TEST_F(ServeTest, BodiesOverTheCapAreRefused) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))));
  std::string head = "POST /__zv/ipc/run_sql HTTP/1.1\r\nHost: " + authority_ + "\r\nAuthorization: Bearer " + token_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(64 * 1024 * 1024 + 1) +
                     "\r\n\r\n{";
  net::write(stream, net::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 413u);
}

// Answers of every size, from one that fits the socket at once to ones the
// socket takes in parts while the client is slow to read, arrive whole and in
// the order asked on one connection.
TEST_F(ServeTest, AnswersOfEverySizeArriveWholeAndInOrder) {
  const std::string session = open_sqlite("answers");
  ASSERT_FALSE(session.empty());

  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // A small window: the server's socket cannot take a large answer at once.
  stream.socket().open(tcp::v4());
  stream.socket().set_option(net::socket_base::receive_buffer_size(4096));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(port_))));
  beast::flat_buffer buffer;
  // Cells of `size` characters, `columns` of them: a two-column answer is
  // larger than the command's thread writes itself. All are asked at once and
  // read only then, so that answers meet a socket already full.
  struct Ask {
    std::size_t size, columns;
  };
  std::vector<Ask> asks = {{1, 1}, {150'000, 2}, {3, 2}};
  for (int i = 0; i < 40; ++i) asks.push_back({250'000, 1});
  asks.push_back({150'000, 2});
  asks.push_back({2, 1});
  stream.expires_after(std::chrono::seconds(60));
  for (const Ask& ask : asks) {
    const std::string cell = "printf('%." + std::to_string(ask.size) + "c', 'x')";
    const std::string sql = "select " + cell + (ask.columns == 2 ? ", " + cell : std::string());
    http::write(stream, run_sql_request(session, sql));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const Ask& ask : asks) {
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    ASSERT_EQ(res.result_int(), 200u) << res.body().substr(0, 300);
    EXPECT_TRUE(res.keep_alive());
    ASSERT_TRUE(zv::core::json::parse(res.body()).has_value()) << ask.size;
    const std::string want = "\"" + std::string(ask.size, 'x') + "\"";
    const std::size_t first = res.body().find(want);
    ASSERT_NE(first, std::string::npos) << ask.size;
    EXPECT_EQ(res.body().find(want, first + want.size()) != std::string::npos, ask.columns == 2)
        << ask.size;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  ipc("disconnect", R"({"sessionId":")" + session + R"("})");
}

// More runs wait on their engines than the server has transport threads,
// and every one of them can still be cancelled.
TEST_F(ServeTest, CancelsAreAnsweredWhileRunsWaitOnTheirEngines) {
  constexpr int kRuns = 3;
  std::vector<std::string> sessions;
  for (int i = 0; i < kRuns; ++i) {
    sessions.push_back(open_sqlite("endless" + std::to_string(i)));
    ASSERT_FALSE(sessions.back().empty());
  }
  std::vector<HttpResult> answers(kRuns);
  std::vector<std::atomic<bool>> finished(kRuns);
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = ipc("run_sql", R"({"sessionId":")" + sessions[i] +
                                      R"(","sql":"with recursive c(x) as (select 1 union all )"
                                      R"(select x + 1 from c) select count(*) from c"})");
      finished[i] = true;
    });
  }
  // A cancel that comes before its run reaches the session stops nothing, so
  // each session is cancelled until its run answers.
  threads.emplace_back([&] {
    for (int i = 0; i < kRuns; ++i) {
      bool stopped = false;
      while (!finished[i]) {
        stopped = ipc("cancel_query", R"({"sessionId":")" + sessions[i] + R"("})").body == "true" ||
                  stopped;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stopped) ++cancelled;
    }
  });
  // A server that stopped reading would leave the calls above waiting for good.
  bool all_done = false;
  for (int i = 0; i < 12000 && !all_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    all_done =
        std::all_of(finished.begin(), finished.end(), [](const auto& f) { return f.load(); });
  }
  if (!all_done) {
    ADD_FAILURE() << "a run or a cancel was not answered";
    kill(pid_, SIGKILL);
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_done);
  EXPECT_EQ(cancelled.load(), kRuns);
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(answers[i].status, 200u) << answers[i].body;
    auto v = zv::core::json::parse(answers[i].body);
    ASSERT_TRUE(v.has_value()) << answers[i].body;
    EXPECT_EQ(
        v->find("value")->find("outcomes")->items()[0].find("error")->find("kind")->as_string(),
        "cancelled")
        << answers[i].body;
    ipc("disconnect", R"({"sessionId":")" + sessions[i] + R"("})");
  }
}

TEST_F(ServeTest, EventsReachASubscriber) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_));
  ws.handshake(authority_, "/__zv/events");
  ws.write(net::buffer(token_));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"event":"sync-status","payload":{"folder":null,"has_passphrase":false,"running":false,"last_synced_at":null,"error":null,"warnings":[],"changed":false,"connections":0}})");
  ws.close(websocket::close_code::normal);
}

// A server whose connection time-outs are 300 ms.
class ServeTimeoutTest : public ServeTest {
 protected:
  static void SetUpTestSuite() { start("300"); }

};

// Connections that hold the server's resources without moving are closed:
// one that never sends, one that stops part way through its request, and one
// that stops taking its answer; the server goes on serving others.
TEST_F(ServeTimeoutTest, StalledConnectionsAreClosed) {
  const std::string session = open_sqlite("stalled");
  ASSERT_FALSE(session.empty());
  net::io_context ioc;

  tcp::socket silent = connect(ioc);
  EXPECT_TRUE(ended_by_server(silent)) << "a connection that sent nothing";

  tcp::socket partial = connect(ioc);
  net::write(partial, net::buffer(std::string("POST /__zv/ipc/app_info HTTP/1.1\r\nHost: ") + authority_));
  EXPECT_TRUE(ended_by_server(partial)) << "a request cut in its head";

  tcp::socket reader = connect(ioc, 4096);
  // Forty cells of 250,000 characters: more than the sockets between hold.
  std::string sql = "select printf('%.250000c', 'x')";
  for (int i = 1; i < 40; ++i) sql += ", printf('%.250000c', 'x')";
  http::write(reader, run_sql_request(session, sql));
  EXPECT_TRUE(ended_by_server(reader)) << "a 10 MB answer never read";
  // What arrived is the start of the answer, never the whole of it.
  std::string got;
  beast::error_code ec;
  char chunk[65536];
  while (!ec) got.append(chunk, reader.read_some(net::buffer(chunk), ec));
  EXPECT_LT(got.size(), 10'000'000u);

  EXPECT_EQ(ipc("app_info", "{}").status, 200u);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + session + R"("})").status, 200u);
}

// A server that waits 500 ms for a request header or an events token, and
// its usual 300 s for the next command on the owner's connection.
class ServeHeaderTimeoutTest : public ServeTest {
 protected:
  static void SetUpTestSuite() { start(nullptr, "500"); }

  static HttpResult app_info_on(tcp::socket& s) {
    http::request<http::string_body> req{http::verb::post, "/__zv/ipc/app_info", 11};
    req.set(http::field::host, authority_);
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    return HttpResult{res.result_int(), res.body(), false, {}};
  }
};

// Connections that never get as far as a whole request header are closed
// soon, while the owner's connection between commands is kept.
TEST_F(ServeHeaderTimeoutTest, ConnectionsWithoutAWholeHeaderAreClosed) {
  net::io_context ioc;
  tcp::socket owner = connect(ioc);
  ASSERT_EQ(app_info_on(owner).status, 200u);

  tcp::socket silent = connect(ioc);
  tcp::socket partial = connect(ioc);
  net::write(partial, net::buffer(std::string("POST /__zv/ipc/app_info HTTP/1.1\r\nHost: ") + authority_));
  EXPECT_TRUE(ended_by_server(silent)) << "a connection that sent nothing";
  EXPECT_TRUE(ended_by_server(partial)) << "a request cut in its head";
  // Opened before them, so waiting longer than they did.
  EXPECT_FALSE(ended_by_server(owner, 0));
  EXPECT_EQ(app_info_on(owner).status, 200u);
}

// An events socket that never sends its token is closed although it answers
// pings; a subscriber that sent it stays.
TEST_F(ServeHeaderTimeoutTest, EventsSocketsWithoutTheirTokenAreClosed) {
  net::io_context ioc;
  auto open_events = [&] {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))));
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
    ws->handshake(authority_, "/__zv/events");
    return ws;
  };
  // Every subscriber that signs in makes the server send "sync-status" to all.
  auto sign_in = [&](websocket::stream<beast::tcp_stream>& ws) {
    ws.write(net::buffer(token_));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  auto subscriber = open_events();
  EXPECT_NE(sign_in(*subscriber).find("sync-status"), std::string::npos);

  auto silent = open_events();
  beast::flat_buffer buffer;
  beast::error_code ec;
  silent->read(buffer, ec);
  EXPECT_TRUE(ec) << "a message came";
  EXPECT_NE(ec, beast::error::timeout) << "still open after 30 s";

  auto second = open_events();
  sign_in(*second);
  beast::get_lowest_layer(*subscriber).expires_after(std::chrono::seconds(30));
  beast::flat_buffer event;
  subscriber->read(event, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_NE(beast::buffers_to_string(event.data()).find("sync-status"), std::string::npos);
}

// A server whose idle connections stay a minute, to be counted and to use up
// its descriptors.
class ServeLimitsTest : public ServeTest {
 protected:
  static void SetUpTestSuite() { start(nullptr, "60000"); }
};

// Out of descriptors, the server neither spins on connections it cannot
// take nor stops taking them once some end.
TEST_F(ServeLimitsTest, OutOfDescriptorsTheServerRestsAndRecovers) {
  // UndefinedBehaviorSanitizer reads a vtable only after probing its memory
  // through a pipe: with no descriptor left it calls every object's type
  // invalid and ends the server, so the case runs in the plain tree.
  if (zv::testing::kSanitized) GTEST_SKIP() << "runs in the plain tree only";
  net::io_context ioc;
  // Connections the server holds, whose descriptors come free when they end.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect(ioc));
  const auto all_accepted = [&] {
    return std::all_of(idle.begin(), idle.end(), [](const tcp::socket& c) { return server_accepted(c); });
  };
  for (int i = 0; i < 3000 && !all_accepted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_accepted());
  // A limit at the lowest free number leaves the server no descriptor at all.
  const std::vector<int> fds = server_descriptors();
  rlim_t lowest_free = 0;
  for (int fd : fds) {
    if (static_cast<rlim_t>(fd) == lowest_free) ++lowest_free;
  }
  rlimit old{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = lowest_free;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr); }
  } restore{old};

  for (int i = 0; i < 20; ++i) idle.push_back(connect(ioc));
  // Over a short window, the server's time for connections it cannot take.
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long ticks_before = server_cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long ticks = server_cpu_ticks() - ticks_before;
  EXPECT_LT(ticks, 2 * hz / 5) << ticks << " ticks of " << hz << " a second in 2 s";

  idle.clear();
  EXPECT_TRUE(answered_soon()) << "no answer once the idle connections ended";
}

TEST_F(ServeLimitsTest, ConnectionsBeyondTheCapAreClosed) {
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < zv::app::kMaxConnections + 10; ++i) idle.push_back(connect(ioc));
  EXPECT_TRUE(ended_by_server(idle.back())) << "the last of " << idle.size() << " is kept";
  EXPECT_FALSE(ended_by_server(idle.front(), 0)) << "the first is closed";
  idle.clear();
  EXPECT_TRUE(answered_soon());
}

TEST_F(ServeTest, SubscriberWithAWrongTokenIsClosed) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_));
  ws.handshake(authority_, "/__zv/events");
  ws.write(net::buffer(std::string(64, '0')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::policy_error);
}

// A data folder that cannot be made ends start-up with the store's message.
TEST(ServeStartup, SetupFailureStopsTheProgram) {
  char tmpl[] = "/tmp/zv-serve-fail-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path err = dir / "stderr";
  std::ofstream(dir / "file") << "x";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
    setenv("ZORVANTIS_LOG", "off", 1);
    FILE* f = freopen(err.c_str(), "w", stderr);
    (void)f;
    execl(ZV_ZORVANTIS_BINARY, "zorvantis", "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Libraries may warn first (libmongoc's counters when shared memory is short).
  std::ifstream in(err);
  std::string line, all;
  bool found = false;
  while (std::getline(in, line)) {
    all += line + "\n";
    if (line.rfind("Failed to setup app: Cannot create data directory: ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found) << all;
  fs::remove_all(dir);
}

TEST(ServeStartup, OnlyLoopbackIsServed) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZORVANTIS_LOG", "off", 1);
    FILE* f = freopen("/dev/null", "w", stderr);
    (void)f;
    execl(ZV_ZORVANTIS_BINARY, "zorvantis", "--serve", "0.0.0.0:0", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
