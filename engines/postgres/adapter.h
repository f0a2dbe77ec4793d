#pragma once

// The PostgreSQL family's adapters: one per engine kind (postgres,
// cockroachdb, redshift, greenplum), each opening PgSessions.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::postgres {

/// The engine kinds the family serves, one adapter each.
inline constexpr core::EngineKind kFamilyKinds[] = {
    core::EngineKind::postgres, core::EngineKind::cockroachdb, core::EngineKind::redshift,
    core::EngineKind::greenplum};

/// The adapter for `kind`; any kind outside the family serves as postgres.
std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind);

/// The features of the family's adapter for `kind`.
core::EngineFeatures pg_features(core::EngineKind kind);

}  // namespace zv::engines::postgres
