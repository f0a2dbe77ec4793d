#pragma once

// The PostgreSQL family's adapters: one per engine kind (postgres,
// cockroachdb, redshift, greenplum), each opening PgSessions.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::postgres {

/// The adapter for `kind`; any kind outside the family serves as postgres.
std::shared_ptr<core::Adapter> make_pg_adapter(core::EngineKind kind);

/// The features of the family's adapter for `kind`.
core::EngineFeatures pg_features(core::EngineKind kind);

}  // namespace zv::engines::postgres
