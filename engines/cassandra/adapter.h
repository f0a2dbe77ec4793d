#pragma once

// The Cassandra family's adapters: Apache Cassandra and ScyllaDB share every
// operation; the kind only names the profile's engine.

#include <array>
#include <memory>

#include "core/adapter.h"

namespace zv::engines::cassandra {

inline constexpr std::array<core::EngineKind, 2> kFamilyKinds = {core::EngineKind::cassandra,
                                                                 core::EngineKind::scylladb};

/// The adapter for `kind`; a kind outside the family serves as cassandra.
std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind);

core::EngineFeatures cassandra_features();

}  // namespace zv::engines::cassandra
