#pragma once

// The DuckDB engine's registration: the adapter that opens database files
// (or a private in-memory database) as DuckDbSessions.

#include <memory>
#include <string>
#include <utility>

#include "core/adapter.h"

namespace zv::engines::duckdb {

class DuckDbAdapter final : public core::Adapter {
 public:
  /// `private_dir`: where spill folders of databases on shared paths or in
  /// folders open to others are made (see open_duckdb), on disk; empty when
  /// none is known.
  explicit DuckDbAdapter(std::string private_dir = {}) : private_dir_(std::move(private_dir)) {}

  core::EngineKind kind() const override { return core::EngineKind::duckdb; }
  /// Opens a whole session, copies its facts and releases it.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override;
  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override;

 private:
  const std::string private_dir_;
};

/// The adapter the registry adds for engine duckdb.
std::shared_ptr<core::Adapter> make_adapter(std::string private_dir = {});

}  // namespace zv::engines::duckdb
