#pragma once

// The MongoDB session: the server facts learned when connecting, the pool of
// driver clients every operation runs through, and the state the editor's
// statements share (current database, open result, the user's transaction)
// under one session lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/session_overrides.h"

namespace zv::engines::mongodb {

class ClientPool;

class MongoSession final : public core::Session {
 public:
  /// Validates the profile, builds the client options, makes the first client,
  /// runs buildInfo (its failure ends the attempt) and connectionStatus (its
  /// failure only means the profile's user name is reported). One attempt;
  /// retries are the connector's. No error carries the password.
  static core::Result<std::shared_ptr<MongoSession>> open(const core::ConnectionRequest& request);

  ~MongoSession() override;
  MongoSession(const MongoSession&) = delete;
  MongoSession& operator=(const MongoSession&) = delete;

  const core::ServerInfo& info() const override { return info_; }
  /// The clients of this session; shared by every operation.
  ClientPool& pool() const { return *pool_; }
  /// The database `use` chose (the profile's at first).
  std::string current_database() const;

  // Catalog reads, query and stream answer unsupported until they are built.
  // cancel and close are safe from any thread; close waits for the running
  // statement, and a second close does nothing.
  ZV_SESSION_OVERRIDES;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  MongoSession(core::ServerInfo info, std::shared_ptr<ClientPool> pool);

  core::ServerInfo info_;
  std::shared_ptr<ClientPool> pool_;

  mutable std::mutex session_mu_;
  // Guarded by session_mu_.
  std::string current_database_;
  bool closed_ = false;
};

}  // namespace zv::engines::mongodb
