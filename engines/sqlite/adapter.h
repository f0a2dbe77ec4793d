#pragma once

// The SQLite engine's registration: the adapter that opens local database
// files (or a private in-memory database) as SqliteSessions.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::sqlite {

/// The engine's factory for profiles of engine sqlite.
class SqliteAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::sqlite; }
  /// Opens and closes a whole session. A read-write file that does not exist
  /// is reported, not created.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override;
  core::Result<std::shared_ptr<core::Session>> connect(const core::ConnectionRequest& request) override;
};

/// The adapter the registry adds for engine sqlite.
std::shared_ptr<core::Adapter> make_adapter();

}  // namespace zv::engines::sqlite
