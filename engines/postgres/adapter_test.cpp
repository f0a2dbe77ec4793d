/*
 * Checks the features that differ by kind, going through make_adapter so that the choice of kind
 * and the flags derived from it are tested together.
 */
#include "engines/postgres/adapter.h"

#include <gtest/gtest.h>

namespace zv::engines::postgres {
namespace {

TEST(PgAdapter, FeaturesByKind) {
  const auto pg = make_adapter(core::EngineKind::postgres)->features();
  EXPECT_TRUE(pg.backup && pg.schema_diff && pg.transactions);
  const auto rs = make_adapter(core::EngineKind::redshift)->features();
  // Both flags must be off: either one being true fails this.
  EXPECT_FALSE(rs.backup || rs.schema_diff);
  EXPECT_TRUE(rs.explain);
  const auto crdb = make_adapter(core::EngineKind::cockroachdb);
  EXPECT_EQ(crdb->kind(), core::EngineKind::cockroachdb);
  EXPECT_TRUE(crdb->features().schema_diff);
  EXPECT_FALSE(crdb->features().backup);
  EXPECT_TRUE(make_adapter(core::EngineKind::greenplum)->features().backup);
}

}  // namespace
}  // namespace zv::engines::postgres
