#pragma once

// The Snowflake adapter: opens SnowflakeSessions over the REST API.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::snowflake {

std::shared_ptr<core::Adapter> make_adapter();

/// The engine's capability flags.
core::EngineFeatures snowflake_features();

}  // namespace zv::engines::snowflake
