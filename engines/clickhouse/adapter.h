#pragma once

// The ClickHouse adapter: opens ClickHouseSessions over the HTTP interface.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::clickhouse {

std::shared_ptr<core::Adapter> make_adapter();

/// The engine's capability flags.
core::EngineFeatures clickhouse_features();

}  // namespace zv::engines::clickhouse
