/*
 * Tests three things that need no server: which SQL texts reopens_writes refuses, what
 * pg_password_verifier puts in place of a password, and which features each engine kind's adapter
 * offers. The guard cases run from one table, and a failing case prints its SQL.
 */
#include "engines/postgres/session.h"

#include <gtest/gtest.h>

#include "engines/postgres/lib.h"

namespace zv::engines::postgres {
namespace {

// Refused texts cover session defaults, the current transaction, set_config and a second statement
// after a semicolon, in mixed case. The allowed ones pin the other side: reading the setting, and
// the words "read write" inside a literal, a comment or a column list.
TEST(PgGuards, ReadOnlyProfilesCannotTurnWritesBackOn) {
  const struct {
    std::string_view sql;
    bool refused;
  } cases[] = {
      {"SET default_transaction_read_only = off", true},
      {"set Default_Transaction_Read_Only to false", true},
      {"SET SESSION default_transaction_read_only = 'off'", true},
      {"SET transaction_read_only = off", true},
      {"BEGIN READ WRITE", true},
      {"begin isolation level serializable read write", true},
      {"START TRANSACTION READ WRITE", true},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", true},
      {"SELECT set_config('default_transaction_read_only', 'off', false)", true},
      {"SELECT 1; SET default_transaction_read_only = off", true},
      {"SHOW default_transaction_read_only", false},
      {"SELECT current_setting('transaction_read_only')", false},
      {"BEGIN READ ONLY", false},
      {"SELECT 'read write'", false},
      {"-- read write\nSELECT 1", false},
      {"SELECT read, write FROM t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reopens_writes(c.sql), c.refused) << c.sql;
}

TEST(PgGuards, PasswordStatementsNeverCarryThePassword) {
  // Before 10: "md5" and md5(password || role).
  EXPECT_EQ(pg_password_verifier(true, "alice", "pw123").value(), "md5" "94e385b512e2b90cd236a0ddf05dc12d");
  const std::string scram = pg_password_verifier(false, "alice", "pw123").value();
  // Only the prefix can be compared, since the random salt changes the rest on each call.
  EXPECT_TRUE(scram.starts_with("SCRAM-SHA-256$4096:")) << scram;
  EXPECT_EQ(scram.find("pw123"), std::string::npos);
  // A fresh salt each time.
  EXPECT_NE(scram, pg_password_verifier(false, "alice", "pw123").value());
}

TEST(PgAdapter, FeaturesByKind) {
  const auto pg = make_pg_adapter(core::EngineKind::postgres)->features();
  EXPECT_TRUE(pg.backup && pg.schema_diff && pg.transactions);
  const auto rs = make_pg_adapter(core::EngineKind::redshift)->features();
  EXPECT_FALSE(rs.backup || rs.schema_diff);
  EXPECT_TRUE(rs.explain);
  // The adapter itself is kept here because its kind is checked too: it must report cockroachdb,
  // not the postgres fallback.
  const auto crdb = make_pg_adapter(core::EngineKind::cockroachdb);
  EXPECT_EQ(crdb->kind(), core::EngineKind::cockroachdb);
  EXPECT_TRUE(crdb->features().schema_diff);
  EXPECT_FALSE(crdb->features().backup);
  EXPECT_TRUE(make_pg_adapter(core::EngineKind::greenplum)->features().backup);
}

}  // namespace
}  // namespace zv::engines::postgres
