#pragma once

// The Redis family's adapters: redis, valkey and dragonfly share every
// operation; the kind only names the profile's engine.

#include <array>
#include <memory>

#include "core/adapter.h"

namespace zv::engines::redis {

inline constexpr std::array<core::EngineKind, 3> kFamilyKinds = {
    core::EngineKind::redis, core::EngineKind::valkey, core::EngineKind::dragonfly};

/// The adapter for `kind`; a kind outside the family serves as redis.
std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind);

/// The features of the family.
core::EngineFeatures redis_features();

}  // namespace zv::engines::redis
