#pragma once

// A connection used by one operation at a time.

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/result.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {

struct LockedConnection {
  explicit LockedConnection(Connection c) : conn(std::move(c)) {}
  std::mutex mu;
  Connection conn;        // guarded by mu
  bool poisoned = false;  // guarded by mu: an operation failed midway on it
};

/// Runs `work` with the connection under its lock, for the whole work. A
/// failure that escapes `work` leaves the connection in an unknown state:
/// it is refused from then on.
template <class F>
auto with_connection(LockedConnection& c, F&& work) -> decltype(work(nullptr)) {
  std::lock_guard lk(c.mu);
  if (c.poisoned) return core::Error::internal("connection lock poisoned");
  try {
    return work(c.conn.get());
  } catch (const std::exception& e) {
    c.poisoned = true;
    return core::Error::internal(fmt::format("database task failed: {}", e.what()));
  }
}

}  // namespace zv::engines::duckdb
