#pragma once

// The MongoDB adapter: connects MongoSessions; holds no state.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::mongodb {

std::shared_ptr<core::Adapter> make_adapter();

/// The constant features of MongoDB connections.
core::EngineFeatures mongodb_features();

}  // namespace zv::engines::mongodb
