#pragma once

// For benchmarks through the real binary in serve mode: one kept-alive
// connection to its command channel, as the window keeps one, so that no
// call pays for a connect; and the serve fixture started outside a test for a
// whole benchmark run, with one saved connection opened.

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/serve_fixture.h"

namespace zv::testing {

class ServeClient {
 public:
  ServeClient(const std::string& port, std::string authority, std::string token)
      : authority_(std::move(authority)), token_(std::move(token)), stream_(ioc_) {
    boost::asio::ip::tcp::resolver resolver(ioc_);
    stream_.connect(resolver.resolve("127.0.0.1", port));
  }

  /// The answer's status and body, read whole and not parsed.
  std::pair<unsigned, std::string> call(std::string_view command, std::string body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, "/__zv/ipc/" + std::string(command), 11};
    req.set(http::field::host, authority_);
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream_, buffer_, parser);
    auto res = parser.release();
    return {res.result_int(), std::move(res.body())};
  }

 private:
  std::string authority_, token_;
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

/// The serve fixture for a benchmark's whole run: the server with the
/// keyring peer (where the saved password goes) and `env`, `connection`
/// saved and connected, and a kept-alive client. `error()` says why when any
/// of it failed; the server stops with the object.
class ServedSession : public ServeFixture {
 public:
  explicit ServedSession(const SavedConnection& connection,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    if (!std::getenv("ZV_KEYRING_BUS")) {
      error_ = "the keyring peer (ZV_KEYRING_BUS) keeps the saved password";
      return;
    }
    auto all = keyring_env();
    all.insert(all.end(), env.begin(), env.end());
    start_server(all);
    if (token_.empty()) {
      error_ = "the server did not become ready";
      return;
    }
    sid_ = open_session(connection);
    if (sid_.empty()) {
      error_ = "the saved connection did not open through serve mode";
      return;
    }
    client_ = std::make_unique<ServeClient>(port_, authority_, token_);
  }
  ~ServedSession() override { TearDown(); }
  void TestBody() override {}

  using ServeFixture::peer_config;
  using ServeFixture::reset_server_peak;
  using ServeFixture::SavedConnection;
  using ServeFixture::server_peak_mib;

  const std::string& error() const { return error_; }
  const std::string& sid() const { return sid_; }
  pid_t pid() const { return pid_; }

  /// `command` over the kept-alive connection; `args` is the inside of the
  /// argument object after the session id ("" for none), as in
  /// `"object":{...}`.
  std::pair<unsigned, std::string> call(std::string_view command, std::string_view args) {
    std::string body = R"({"sessionId":")" + sid_ + '"';
    if (!args.empty()) body.append(",").append(args);
    body += '}';
    return client_->call(command, std::move(body));
  }

  /// The server's resident memory now, in MiB (0 when unread).
  double server_rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  std::string error_, sid_;
  std::unique_ptr<ServeClient> client_;
};

}  // namespace zv::testing
