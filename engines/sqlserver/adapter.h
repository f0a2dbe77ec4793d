#pragma once

// The SQL Server adapter: opens SqlServerSessions over FreeTDS.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::sqlserver {

std::shared_ptr<core::Adapter> make_adapter();

/// The engine's capability flags.
core::EngineFeatures sqlserver_features();

}  // namespace zv::engines::sqlserver
