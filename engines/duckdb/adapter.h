#pragma once

// The DuckDB engine's registration: the adapter that opens database files
// (or a private in-memory database) as DuckDbSessions.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::duckdb {

class DuckDbAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::duckdb; }
  /// Opens a whole session, copies its facts and releases it.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override;
  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override;
};

/// The adapter the registry adds for engine duckdb.
std::shared_ptr<core::Adapter> make_adapter();

}  // namespace zv::engines::duckdb
