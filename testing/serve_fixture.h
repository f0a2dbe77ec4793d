#pragma once

// A fixture for black-box command tests: the real binary in serve mode on a
// fresh XDG_DATA_HOME, called over its HTTP command channel.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/sanitizers.h"
#include "testing/skip.h"

namespace zv::testing {

struct ServeAnswer {
  unsigned status = 0;
  core::json::Value value;
  std::string body;

  /// The `message` of an error answer, "" for any other answer.
  std::string message() const {
    const core::json::Value* m = value.is_object() ? value.find("message") : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }
  std::string kind() const {
    const core::json::Value* m = value.is_object() ? value.find("kind") : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }
};

/// A subscriber of the server's events: every frame it receives is kept, in
/// order, as {"event":NAME,"payload":...} text.
class EventReader {
 public:
  EventReader(const std::string& port, const std::string& authority, const std::string& token)
      : ws_(ioc_) {
    namespace net = boost::asio;
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.handshake(authority, "/__zv/events");
    ws_.write(net::buffer(token));
    thread_ = std::thread([this] {
      for (;;) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        frames_.push_back(boost::beast::buffers_to_string(buffer.data()));
        cv_.notify_all();
      }
    });
  }
  ~EventReader() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (thread_.joinable()) thread_.join();
  }
  /// Waits (bounded) for a frame that `match` accepts; the number of frames
  /// accepted so far, or 0 after the wait.
  std::size_t wait_for(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::size_t n = 0;
    cv_.wait_for(lock, limit, [&] {
      n = static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(), match));
      return n > 0;
    });
    return n;
  }
  std::size_t count(const std::function<bool(const std::string&)>& match) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(), match));
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;  // Guarded by mu_.
};

struct ReadyFile {
  std::string url;
  std::string token;
};

/// Waits for the server `pid` to write the whole of its ready file. A loaded
/// machine can take many seconds to start it, so the bound is two minutes,
/// and the wait ends early if the server exits.
inline std::optional<ReadyFile> wait_for_ready_file(const std::filesystem::path& path, pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = core::json::parse(ss.str());
    if (v && v->is_object() && v->find("url") && v->find("token")) {
      return ReadyFile{v->find("url")->as_string(), v->find("token")->as_string()};
    }
    siginfo_t info{};
    // Left unreaped: the caller's own wait still sees how it ended.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_server({}); }

  /// Starts the binary with `env` added to its environment; tests that need
  /// a peer first check it and then call this from their own SetUp.
  /// `in_child`, when given, runs in the server's own process just before the
  /// binary starts (to give it namespaces of its own, say); it ends that
  /// process with _exit when it fails.
  void start_server(const std::vector<std::pair<std::string, std::string>>& env,
                    const std::function<void()>& in_child = {}) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/zv-serve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path ready = dir_ / "ready.json";
    const pid_t test_pid = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies takes its server along: a server left behind would
      // keep the test's output open, and the runner waits for it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test_pid) _exit(127);
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("ZORVANTIS_LOG", "off", 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (in_child) in_child();
      execl(ZV_ZORVANTIS_BINARY, "zorvantis", "--serve", "127.0.0.1:0", "--ready-file",
            ready.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto ready_file = wait_for_ready_file(ready, pid_);
    ASSERT_TRUE(ready_file) << "the ready file did not appear";
    token_ = ready_file->token;
    authority_ = ready_file->url.substr(std::string("http://").size());
    port_ = authority_.substr(authority_.rfind(':') + 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const bool reaped = waitpid(pid_, &status, 0) == pid_;
      // A sanitizer's report in the server (a leak found at exit, say) shows
      // only in its status: the test that ran it fails. A server killed for
      // an answer that never came has failed its test already.
      if (kSanitized && reaped && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the server ended with "
            << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status)))
            << "; its sanitizer's report is above";
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  /// The application database the server uses.
  std::string db_path() const {
    return (dir_ / "data" / "com.zorvantis.app" / "zorvantis.db").string();
  }

  /// Subscribes to the server's events.
  std::unique_ptr<EventReader> subscribe() const { return std::make_unique<EventReader>(port_, authority_, token_); }

  /// The server's environment for the keyring peer of
  /// scripts/start-test-peers, where saved passwords go; empty without it.
  static std::vector<std::pair<std::string, std::string>> keyring_env() {
    std::vector<std::pair<std::string, std::string>> env;
    if (const char* bus = std::getenv("ZV_KEYRING_BUS"))
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    return env;
  }

  /// `database` (the peer's own by default) of a server peer with a user
  /// and a CA (PgPeer, MariaDbPeer), as `engine` reaches it under verify-full.
  template <class Peer>
  static core::ConnConfig peer_config(core::EngineKind engine, const Peer& peer,
                                      std::optional<std::string> database = std::nullopt) {
    core::ConnConfig c;
    c.engine = engine;
    c.host = peer.host;
    c.port = peer.port;
    c.database = database ? *database : peer.database;
    c.username = peer.user;
    c.ssl_mode = core::SslMode::verify_full;
    c.tls_files.ca_file = peer.ca;
    return c;
  }

  /// A connection as the tests save it: no folder, no SSH hops.
  struct SavedConnection {
    std::string name;
    core::ConnConfig config;
    std::string environment = "Local";
    bool favorite = false;
    /// The password to store; none keeps what is stored (nothing, for a new one).
    std::optional<std::string> password = std::nullopt;
    /// The saved connection to replace; none saves a new one.
    std::optional<std::string> id = std::nullopt;
  };

  /// `c` as the `draft` argument of save_connection and test_connection.
  static std::string draft_json(const SavedConnection& c) {
    std::string config_json;
    core::json::Writer w(config_json);
    c.config.serialize(w);
    std::string draft;
    core::json::Writer d(draft);
    d.begin_object().key("id");
    if (c.id) {
      d.string(*c.id);
    } else {
      d.null();
    }
    d.member("name", c.name).key("folder_id").null();
    d.member("environment", c.environment).member("favorite", c.favorite);
    d.key("config").raw(config_json);
    d.key("password").begin_object();
    if (c.password) {
      d.member("action", "set").member("value", *c.password);
    } else {
      d.member("action", "keep");
    }
    d.end_object().key("ssh_secrets").begin_array().end_array().end_object();
    return draft;
  }

  /// Saves `c` with save_connection; the answer, whose `id` names the
  /// connection on success.
  ServeAnswer save_connection(const SavedConnection& c) const {
    return ipc("save_connection", R"({"draft":)" + draft_json(c) + "}");
  }

  /// `save_connection`'s id of the connection, or "" after a failure that is
  /// already reported.
  std::string save_connection_id(const SavedConnection& c) const {
    const ServeAnswer saved = save_connection(c);
    const core::json::Value* id = saved.value.is_object() ? saved.value.find("id") : nullptr;
    if (saved.status != 200u || id == nullptr || !id->is_string()) {
      ADD_FAILURE() << saved.body;
      return "";
    }
    return id->as_string();
  }

  /// Saves a SQLite connection named `name` on a new empty file and connects;
  /// the session id, or "" after a failure that is already reported.
  std::string open_sqlite_session(const std::string& name, bool read_only) {
    core::ConnConfig config;
    config.engine = core::EngineKind::sqlite;
    config.database = (dir_ / "app.db").string();
    config.read_only = read_only;
    std::ofstream(config.database, std::ios::app).flush();  // an empty file is an empty database
    return open_session({.name = name, .config = config});
  }

  /// What an export of one source wrote: the rows each report counted, the
  /// CSV file's lines after its header and the JSON file's items.
  struct ExportCounts {
    std::uint64_t csv_rows = 0, csv_lines = 0, json_rows = 0, json_items = 0;
    bool operator==(const ExportCounts&) const = default;
  };

  /// Exports `source` (an ExportSource's JSON) of session `sid` as CSV and
  /// as JSON into the fixture's folder; failures are reported and count 0.
  ExportCounts export_counts(const std::string& sid, const std::string& source) {
    ExportCounts out;
    for (const char* format : {"csv", "json"}) {
      const std::filesystem::path file = dir_ / (std::string("export.") + format);
      std::filesystem::remove(file);
      std::string body;
      core::json::Writer w(body);
      w.begin_object().key("sessionId").string(sid).key("source").raw(source);
      w.key("format").string(format).key("path").string(file.string());
      w.key("jobId").string(std::string("export-") + format).end_object();
      const ServeAnswer a = ipc("export_data", body);
      const core::json::Value* rows = a.value.is_object() ? a.value.find("rows") : nullptr;
      if (a.status != 200u || !rows) {
        ADD_FAILURE() << format << ": " << a.body.substr(0, 400);
        continue;
      }
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (format == std::string_view("csv")) {
        out.csv_rows = rows->as_uint64();
        const std::string t = text.str();
        const auto lines = static_cast<std::uint64_t>(std::count(t.begin(), t.end(), '\n'));
        out.csv_lines = lines == 0 ? 0 : lines - 1;
      } else {
        out.json_rows = rows->as_uint64();
        auto parsed = core::json::parse(text.str());
        if (parsed && parsed->is_array()) out.json_items = parsed->items().size();
        else ADD_FAILURE() << "the JSON export is not an array";
      }
      std::filesystem::remove(file);
    }
    return out;
  }

  /// Saves `c` and connects to it; the session id, or "" after a failure
  /// that is already reported. The connect's answer is kept in last_connect_.
  std::string open_session(const SavedConnection& c) {
    const std::string id = save_connection_id(c);
    if (id.empty()) return "";
    const auto started = std::chrono::steady_clock::now();
    ServeAnswer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    last_connect_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const core::json::Value* sid =
        opened.value.is_object() ? opened.value.find("session_id") : nullptr;
    if (opened.status != 200u || sid == nullptr || !sid->is_string()) {
      ADD_FAILURE() << opened.body;
      return "";
    }
    last_connect_ = opened.value;
    return sid->as_string();
  }

  ServeAnswer ipc(const std::string& command, const std::string& body) const {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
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
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} * 1024 * 1024);
    http::read(stream, buffer, parser);
    res = parser.release();
    ServeAnswer a{res.result_int(), core::json::Value(), res.body()};
    if (auto v = core::json::parse(res.body())) a.value = *v;
    return a;
  }

  /// The answer of `command`, or nullopt when none came within `limit`: the
  /// server is then killed, so that the call returns and the test goes on
  /// (a later call finds the channel broken). `took`, when given, receives how
  /// long the wait lasted. A broken channel is an answer of status 0.
  std::optional<ServeAnswer> ipc_within(const std::string& command, const std::string& body,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds* took = nullptr) const {
    auto answer = std::make_shared<std::promise<ServeAnswer>>();
    std::future<ServeAnswer> got = answer->get_future();
    const auto began = std::chrono::steady_clock::now();
    std::thread t([this, answer, command, body] {
      try {
        answer->set_value(ipc(command, body));
      } catch (...) {
        answer->set_value(ServeAnswer{0, {}, "the command channel broke"});
      }
    });
    const bool in_time = got.wait_for(limit) == std::future_status::ready;
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
    if (!in_time && pid_ > 0) ::kill(pid_, SIGKILL);
    t.join();
    if (!in_time) return std::nullopt;
    return got.get();
  }

  /// The server's high-water mark of resident memory, in MiB (0 when unread).
  double server_peak_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
  /// Starts the high-water mark again from the server's present size.
  void reset_server_peak() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

  std::filesystem::path dir_;
  /// The answer of the last connect made by open_session, and how long it took.
  core::json::Value last_connect_;
  double last_connect_ms_ = 0;
  pid_t pid_ = -1;
  std::string token_, authority_, port_;
};

}  // namespace zv::testing
