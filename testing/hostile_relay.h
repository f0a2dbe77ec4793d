#pragma once

// A relay on loopback between a client and a real peer that changes what it
// does on the test's word, as a network does under a client: it passes
// bytes both ways, then goes silent both ways with every socket kept open
// (a dropped VPN or NAT entry, a frozen server), keeps every connection open
// whoever closes it (a peer that never closes its end), resets every
// connection, or refuses or holds unanswered every new connection while the
// open ones go on (a cancel's or KILL's connection refused or lost). It
// counts the connections it was asked for and the bytes clients sent. It
// stops by itself after its lifetime, and every loop in it is bounded by
// that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::testing {

enum class RelayMode : std::uint8_t {
  /// Bytes pass both ways.
  pass,
  /// Nothing passes either way; open connections stay open, and new ones
  /// are taken and held the same.
  silent,
  /// Bytes pass both ways, but an end is never passed on: when either side
  /// closes or shuts its socket down, the relay keeps both of its own
  /// sockets open, so the other side never sees a FIN. New connections pass
  /// the same.
  never_closes,
  /// Every open connection is reset, both ways, and each new one as soon
  /// as it is taken.
  reset,
  /// Each new connection is reset as soon as it is taken; open ones pass.
  refuse_new,
  /// Each new connection is taken and never answered (nothing of it reaches
  /// the target), for as long as the relay lives; open ones pass.
  hold_new,
};

class HostileRelay {
 public:
  explicit HostileRelay(std::uint16_t target,
                        std::chrono::seconds lifetime = std::chrono::seconds(180));
  ~HostileRelay();
  HostileRelay(const HostileRelay&) = delete;
  HostileRelay& operator=(const HostileRelay&) = delete;

  /// The loopback port clients use; 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  void set_mode(RelayMode mode);
  /// Connections clients opened, refused ones included.
  std::size_t connections() const { return connections_.load(); }
  /// Bytes clients sent that were passed on to the target.
  std::size_t client_bytes() const { return client_bytes_.load(); }
  /// Closes every connection and ends every thread; safe to call twice.
  void stop();

 private:
  void accept_loop();
  void relay(int client);
  void hold(int client);
  bool alive() const;

  const std::uint16_t target_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<int> listener_{-1};
  std::uint16_t port_ = 0;
  std::atomic<RelayMode> mode_{RelayMode::pass};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> client_bytes_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // Guarded by mu_.
  std::thread acceptor_;
};

}  // namespace zv::testing
