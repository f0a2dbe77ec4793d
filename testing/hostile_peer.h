#pragma once

// A misbehaving server on loopback for the tests of the engine contract: it
// accepts and stays silent, answers the head and stalls, drips a byte a
// second, cuts mid-answer, sends garbage, or sends answers too big to take
// whole (a 1 MiB non-JSON error body, a 200 MB version or length, a page
// token that never advances). It speaks HTTP/1.1 (plain) or raw TCP, runs in
// the test's process, and stops by itself after its lifetime, so a test that
// forgets it cannot hang the run. Every loop in it is bounded by the stop
// flag, the lifetime and a byte limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

enum class HostileMode : std::uint8_t {
  /// Accepts, reads and never writes a byte.
  silent,
  /// HTTP: a 200 head promising a body that never comes. TCP: `tcp_head`, then nothing.
  stall_after_head,
  /// HTTP: a 200 answer written one byte a second. TCP: `tcp_head` (or text) a byte a second.
  drip,
  /// HTTP: a head promising 4096 bytes, a few of them, then the connection closes.
  /// TCP: the first half of `tcp_head`, then the connection closes.
  cut,
  /// 4 KiB of noise, then the connection closes (HTTP: no status line at all).
  garbage,
  /// HTTP: every request answers 500 with a 1 MiB HTML page. TCP: 1 MiB of HTML at once.
  huge_error_body,
  /// HTTP: every request answers 200 with a JSON object whose one string
  /// (`"version"`) runs `huge_bytes` long. TCP: a 4-byte big-endian length
  /// of `huge_bytes`, then that many bytes of text.
  huge_body,
  /// HTTP: every request answers 200 with `body` (a page carrying the same
  /// continuation token each time). TCP: whatever arrives is answered `tcp_head`.
  repeat,
};

enum class HostileTransport : std::uint8_t { http, tcp };

struct HostileOptions {
  HostileMode mode = HostileMode::silent;
  HostileTransport transport = HostileTransport::http;
  /// TCP: what the server writes first (a protocol's greeting, or anything).
  std::string tcp_head = {};
  /// The body of `repeat` answers.
  std::string body = {};
  /// TCP `huge_body`: bytes written before the length, so that the answer is
  /// a protocol's frame (a message type byte, a packet header).
  std::string frame_prefix = {};
  /// The size of a `huge_body` answer.
  std::size_t huge_bytes = std::size_t{200} * 1000 * 1000;
  /// The server stops by itself this long after it starts.
  std::chrono::seconds lifetime{180};
};

class HostilePeer {
 public:
  explicit HostilePeer(HostileOptions options);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  /// The loopback port it listens on.
  std::uint16_t port() const { return port_; }
  /// Closes every connection and ends every thread; safe to call twice.
  void stop();

  /// Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  /// Bytes read from every client so far.
  std::size_t bytes_received() const { return received_bytes_.load(); }
  /// HTTP request heads read so far.
  std::size_t requests() const { return requests_.load(); }
  /// The first 64 KiB of what the clients sent, in arrival order.
  std::string received() const;

 private:
  void accept_loop();
  void serve(int fd);
  void serve_http(int fd);
  void serve_tcp(int fd);
  bool alive() const;
  /// Writes all of `data` unless the server stops or the client goes; false then.
  bool write_all(int fd, const char* data, std::size_t size);
  bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }
  /// Reads what is there (waiting up to `wait`); false when the client closed or the server stops.
  bool read_some(int fd, std::string* into, std::chrono::milliseconds wait);
  /// Reads and drops input until the server stops or the client goes.
  void drain(int fd);
  /// Sleeps up to `d`, waking early when the server stops; false then.
  bool pause(std::chrono::milliseconds d);
  void note(const char* data, std::size_t size);

  const HostileOptions options_;
  const std::chrono::steady_clock::time_point deadline_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> received_bytes_{0};
  std::atomic<std::size_t> requests_{0};
  mutable std::mutex mu_;
  std::string received_;             // Guarded by mu_.
  std::vector<int> fds_;             // Guarded by mu_.
  std::vector<std::thread> workers_; // Guarded by mu_.
  std::thread acceptor_;
};

}  // namespace zv::testing
