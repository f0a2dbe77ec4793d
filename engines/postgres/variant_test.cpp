/*
 * Checks how a server's version text is turned into a variant and a display label, and which
 * variant a profile's engine stands for before any text is known. One table drives the first test:
 * a row feeds detection, then labelling, so a new server build is covered by adding a row.
 */
#include "engines/postgres/variant.h"

#include <gtest/gtest.h>

namespace zv::engines::postgres {
namespace {

TEST(PgVariant, DetectsAndLabelsEveryVariant) {
  const struct {
    // The bool in detected is expected true for 9.6.24, +9.5, 9.4.26 and 8.0.2, and false for
    // 10beta1, 14.4, lower-case "postgresql 9.6" and a Greenplum text without a PostgreSQL
    // version.
    std::string_view text;
    // The plain PostgreSQL label comes from here, cut at the first space: "16.2 (Debian 16.2-1)"
    // gives "PostgreSQL 16.2", while an empty or absent value leaves "PostgreSQL " with its
    // trailing space.
    std::optional<std::string_view> server_version;
    DetectedVariant detected;
    std::string_view label;
  } cases[] = {
      {"PostgreSQL 16.2 on x86_64-pc-linux-gnu, compiled by gcc 12.2.0, 64-bit", "16.2 (Debian 16.2-1)",
       {PgVariant::Postgres, false}, "PostgreSQL 16.2"},
      {"PostgreSQL 9.6.24 on x86_64-pc-linux-gnu", "9.6.24", {PgVariant::Postgres, true}, "PostgreSQL 9.6.24"},
      {"PostgreSQL 10beta1 on x86_64", "10beta1", {PgVariant::Postgres, false}, "PostgreSQL 10beta1"},
      {"postgresql 9.6", "", {PgVariant::Postgres, false}, "PostgreSQL "},
      {"PostgreSQL +9.5", std::nullopt, {PgVariant::Postgres, true}, "PostgreSQL "},
      {"PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat 3.4.2-6.fc3), "
       "Redshift 1.0.77467",
       std::nullopt, {PgVariant::Redshift, true}, "Amazon Redshift 1.0.77467"},
      {"PostgreSQL 8.0.2 Redshift", std::nullopt, {PgVariant::Redshift, true}, "Amazon Redshift"},
      {"CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27 01:53:43, go1.19.10)", std::nullopt,
       {PgVariant::CockroachDb, false}, "CockroachDB 23.1.11"},
      {"CockroachDB CCL", std::nullopt, {PgVariant::CockroachDb, false}, "CockroachDB "},
      {"CockroachDB on Redshift v1", std::nullopt, {PgVariant::CockroachDb, false}, "CockroachDB 1"},
      {"PostgreSQL 9.4.26 (Greenplum Database 6.25.3 build commit:367edc6b) on x86_64", "9.4.26",
       {PgVariant::Greenplum, true}, "Greenplum 6.25.3 (PostgreSQL 9.4.26)"},
      {"Greenplum Database 7", std::nullopt, {PgVariant::Greenplum, false}, "Greenplum 7"},
      {"PostgreSQL 14.4 (Apache Cloudberry 1.6.0 build 1) on x86_64", "14.4", {PgVariant::Greenplum, false},
       "Apache Cloudberry 1.6.0 (PostgreSQL 14.4)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_pg_variant(c.text), c.detected) << c.text;
    // Labelling gets the expected variant, not the detected one, so a detection failure does not
    // also fail the label.
    EXPECT_EQ(pg_display_version(c.detected.variant, c.text, c.server_version), c.label) << c.text;
  }
}

TEST(PgVariant, ProfileEngineOnlyPicksDefaults) {
  EXPECT_EQ(variant_for_engine(core::EngineKind::redshift), PgVariant::Redshift);
  EXPECT_EQ(variant_for_engine(core::EngineKind::cockroachdb), PgVariant::CockroachDb);
  EXPECT_EQ(variant_for_engine(core::EngineKind::greenplum), PgVariant::Greenplum);
  // An engine from outside the PostgreSQL family falls back to Postgres.
  EXPECT_EQ(variant_for_engine(core::EngineKind::mysql), PgVariant::Postgres);
}

}  // namespace
}  // namespace zv::engines::postgres
