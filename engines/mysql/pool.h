#pragma once

// The metadata and write pools: connections opened on demand through the
// session's connector, at most `max` at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engines/mysql/conn.h"

namespace zv::engines::mysql {

/// A bounded pool of connections opened on demand with the same options; an
/// idle connection is closed after 60 s. Waiters are served as connections
/// come back. Thread-safe.
class ConnPool {
 public:
  ConnPool(std::shared_ptr<Connector> connector, ClientOptions options, std::size_t max,
           std::optional<std::string> secret)
      : connector_(std::move(connector)),
        options_(std::move(options)),
        max_(max == 0 ? 1 : max),
        secret_(std::move(secret)) {}
  ~ConnPool();

  class Lease {
   public:
    Lease(ConnPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    /// The connection is not given back (its state is unknown); it is closed.
    void discard() { conn_.reset(); }

   private:
    ConnPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  /// An idle connection or a new one; waits while the pool is at its maximum.
  core::Result<Lease> acquire();
  /// Closes every idle connection and cuts the sockets of those leased now
  /// (a catalog read, a monitor poll or an export waiting on a silent peer
  /// returns at once); later acquires fail.
  void close();
  /// The first half of a session's close: later acquires fail, the idle
  /// connections are closed, and the server's ids of those leased now are
  /// answered, for the close's KILL before `close` cuts them.
  std::vector<std::uint32_t> stop_lending();
  /// The server's ids of the idle connections (the monitor marks them as this program's).
  std::vector<std::uint32_t> idle_thread_ids();
  const ClientOptions& options() const { return options_; }

 private:
  void give_back(std::unique_ptr<Conn> conn);
  /// Keeps the socket of a connection leased out; `mu_` held.
  void note_leased(Conn& conn);

  const std::shared_ptr<Connector> connector_;
  const ClientOptions options_;
  const std::size_t max_;
  const std::optional<std::string> secret_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::pair<std::unique_ptr<Conn>, std::chrono::steady_clock::time_point>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
  // The sockets of the connections leased out, for close to cut, and their
  // server's ids.
  std::vector<std::pair<std::weak_ptr<core::SocketCut>, std::uint32_t>> leased_;
};

}  // namespace zv::engines::mysql
