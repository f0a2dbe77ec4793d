#pragma once

// The session's further connections, each switched to the database it is
// asked for, for everything but the editor's statements.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"

namespace zv::core {
class SocketCut;
}

namespace zv::engines::sqlserver {

class TdsConnection;

/// At most `permits` connections, in use and idle together. Waiters for a
/// permit are served in arrival order, without a time limit. Thread-safe.
class ConnectionPool {
 public:
  ConnectionPool(core::ConnectionRequest target, std::string database, std::uint32_t permits);
  ~ConnectionPool();

  class Handle {
   public:
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&&) = delete;
    /// Gives the connection back (release), then the permit.
    ~Handle();
    TdsConnection& connection() { return *conn_; }
    const std::string& database() const { return database_; }
    /// Closes the connection instead of giving it back.
    void discard();

   private:
    friend class ConnectionPool;
    Handle(ConnectionPool* pool, std::unique_ptr<TdsConnection> conn, std::string database);
    ConnectionPool* pool_;
    std::unique_ptr<TdsConnection> conn_;
    std::shared_ptr<core::SocketCut> cut_;
    std::string database_;
  };

  /// A connection in `database` (empty: the session's): an idle one already
  /// there, else the first idle one switched with USE, else a new one.
  core::Result<Handle> checkout(std::string_view database);
  /// Closes every idle connection; those checked out come back later.
  void close_idle();
  /// For the session's close: refuses every checkout from now on ("The
  /// session is closed."), closes the idle connections and cuts the sockets
  /// of those checked out, so that a read blocked on a silent peer (a
  /// monitor poll, an export) returns at once; they are closed as they
  /// come back.
  void close();
  /// Whether `close` was called.
  bool closed() const;
  std::size_t idle_count() const;
  const std::string& database() const { return database_; }
  std::optional<std::string_view> secret() const;

 private:
  struct Entry {
    std::unique_ptr<TdsConnection> conn;
    std::string database;
  };
  /// False once the pool is closed.
  bool acquire();
  void give_back(std::unique_ptr<TdsConnection> conn, std::string database);

  const core::ConnectionRequest target_;
  const std::optional<std::string> secret_;
  const std::string database_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::uint32_t free_;
  bool closed_ = false;
  std::vector<std::shared_ptr<core::SocketCut>> leased_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::vector<Entry> idle_;
};

/// Runs one statement on a pooled connection and hands its first result set
/// to `sink` in batches of at most 1000 rows (always at least once, so the
/// sink learns the columns). Answers the row count. The connection is
/// discarded after a network, tls or timeout failure; a failure once the
/// pool is closed is "The session is closed.".
core::Result<std::uint64_t> run_pooled(ConnectionPool& pool, std::string_view database,
                                       std::string_view sql, const core::Params& params,
                                       core::RowSink& sink, const core::CellLimits& limits);

/// "[name]" with every "]" doubled.
std::string bracket_quote(std::string_view name);

}  // namespace zv::engines::sqlserver
