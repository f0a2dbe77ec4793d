#pragma once

// A SQL Server session: the editor's connection, a pool of further
// connections for everything else, and the server's facts read at open.

#include <memory>
#include <mutex>

#include "core/session_overrides.h"
#include "engines/sqlserver/pool.h"

namespace zv::engines::sqlserver {

class TdsConnection;

/// Shared by the commands that use it; the pool has its own lock, and the
/// editor's connection is used under `editor_mu_`.
class SqlServerSession final : public core::Session {
 public:
  /// Validates the profile, opens the first connection and reads the facts.
  static core::Result<std::shared_ptr<SqlServerSession>> open(const core::ConnectionRequest& request);
  ~SqlServerSession() override;

  const core::ServerInfo& info() const override { return info_; }
  /// The server process id of the editor's connection; 0 when unknown.
  std::int64_t spid() const { return spid_; }
  ConnectionPool& pool() { return *pool_; }

  // Catalog operations answer unsupported for now; query and stream run on
  // the pool; close empties the pool and always succeeds.
  ZV_SESSION_OVERRIDES;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  SqlServerSession() = default;

  core::ServerInfo info_;
  std::unique_ptr<ConnectionPool> pool_;
  std::int64_t spid_ = 0;
  std::mutex editor_mu_;
  std::unique_ptr<TdsConnection> editor_;  // guarded by editor_mu_
};

}  // namespace zv::engines::sqlserver
