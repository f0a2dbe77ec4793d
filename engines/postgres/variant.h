#pragma once

// Which server speaks the PostgreSQL protocol on the other end, read from its
// version() text, and the version label a session reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"

namespace zv::engines::postgres {

enum class PgVariant : std::uint8_t { Postgres = 0, CockroachDb = 1, Redshift = 2, Greenplum = 3 };

struct DetectedVariant {
  PgVariant variant = PgVariant::Postgres;
  /// The text names a PostgreSQL major version below 10.
  bool pre_v10 = false;
  bool operator==(const DetectedVariant&) const = default;
};

/// The variant a profile's engine asks for (connection defaults only).
PgVariant variant_for_engine(core::EngineKind kind);

/// Case-sensitive: CockroachDB, then Redshift, then Greenplum or Cloudberry.
DetectedVariant detect_pg_variant(std::string_view version_text);

/// The `version` of the session's server info. `server_version` is the
/// server_version setting, read on PostgreSQL and Greenplum only.
std::string pg_display_version(PgVariant variant, std::string_view version_text,
                               std::optional<std::string_view> server_version);

}  // namespace zv::engines::postgres
