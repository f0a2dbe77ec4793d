#pragma once

// A small RESP server on loopback for what a real Redis cannot be made to
// send: other products' INFO texts, failing commands, RESP3 frames, a reply
// cut mid-frame, a peer that stops answering. Written from the protocol
// description; it reads commands as arrays of bulk strings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::testing {

class FakeResp {
 public:
  using Args = std::vector<std::string>;
  /// What the peer does with one command: the bytes to send (none: stay
  /// silent), then whether to close the connection.
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  /// Called on the connection's own thread, one command at a time; the
  /// command name arrives upper-cased in args[0].
  using Handler = std::function<Answer(const Args& args)>;

  /// Listens on 127.0.0.1 with a port of the system's choice.
  explicit FakeResp(Handler handler);
  ~FakeResp();
  FakeResp(const FakeResp&) = delete;
  FakeResp& operator=(const FakeResp&) = delete;

  std::uint16_t port() const { return port_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  /// Every command received, in order, over all connections.
  std::vector<Args> received() const;

  static std::string simple(std::string_view s);
  static std::string error(std::string_view line);
  static std::string integer(std::int64_t v);
  static std::string bulk(std::string_view s);
  static std::string nil();
  static std::string array(const std::vector<std::string>& encoded_items);

  /// A handler that answers as a Redis server would to the engine's
  /// connection and probe commands, with `info_server` as the INFO server
  /// text; other commands get +OK.
  static Answer redis_like(const Args& args, std::string_view info_server);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> client_fds_;       // guarded by mu_
  std::vector<Args> received_;        // guarded by mu_
};

}  // namespace zv::testing
