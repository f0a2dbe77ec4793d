#pragma once

// The Neo4j adapter: test and connect over the HTTP Query API.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::neo4j {

std::shared_ptr<core::Adapter> make_adapter();
core::EngineFeatures neo4j_features();

}  // namespace zv::engines::neo4j
