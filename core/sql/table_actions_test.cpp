/*
 * Checks the availability table and the refusals built on it, mostly through rows of inputs and
 * expected results. The first two tests look at what table_actions returns; the last feeds that
 * result into check_table_action, so it covers both functions together. Expected messages are
 * written out in full, which means a change of wording in the implementation has to be repeated
 * here.
 */
#include "core/table_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/requests.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Any table will do, since check_table_action looks at the kind of change and its options, not at
// the object.
ObjectRef table_ref() { return {ObjectKind::table, "db", std::nullopt, "t", std::nullopt}; }

// The three flags land in TruncateTable by position, as restart_identity, cascade and
// disable_foreign_keys. Swapping two would still compile and silently test another option.
SchemaChange truncate(bool restart, bool cascade, bool switch_off) {
  return {SchemaChange::TruncateTable{table_ref(), restart, cascade, switch_off}};
}

TEST(TableActions, DocumentLanguagesOfferNothing) {
  for (SqlFlavor f : {SqlFlavor::mongodb, SqlFlavor::partiql, SqlFlavor::redis,
                      SqlFlavor::query_dsl, SqlFlavor::cypher}) {
    const TableActions a = table_actions(f, std::nullopt);
    // Comparing against a whole ActionNote pins both the flag and the text.
    const ActionNote none{false, "Document collections have no SQL table actions."};
    EXPECT_EQ(a.truncate, none);
    EXPECT_EQ(a.empty, none);
    EXPECT_EQ(a.duplicate, none);
    // The options must be off as well, or a caller reading only them would offer a choice for an
    // action that does not exist.
    EXPECT_FALSE(a.truncate_restart_identity || a.truncate_cascade ||
                 a.truncate_disable_foreign_keys);
  }
}

TEST(TableActions, TheEngineRefinesOnlyThePostgresLanguage) {
  // Each row gives an engine and what the postgres flavor should then offer. The row without an
  // engine expects the same as the one for PostgreSQL itself.
  const struct {
    std::optional<EngineKind> engine;
    bool restart;
    bool cascade;
    bool truncate_note;
  } cases[] = {
      {std::nullopt, true, true, false},          {EngineKind::postgres, true, true, false},
      {EngineKind::greenplum, true, true, false}, {EngineKind::cockroachdb, false, true, false},
      {EngineKind::redshift, false, false, true},
  };
  for (const auto& c : cases) {
    const TableActions a = table_actions(SqlFlavor::postgres, c.engine);
    EXPECT_TRUE(a.truncate.available);
    EXPECT_EQ(a.truncate_restart_identity, c.restart);
    EXPECT_EQ(a.truncate_cascade, c.cascade);
    // Only the presence of a note is compared here, so the Redshift text itself is not pinned by
    // this test.
    EXPECT_EQ(a.truncate.note.has_value(), c.truncate_note);
    EXPECT_FALSE(a.truncate_disable_foreign_keys);
  }
  // An engine of another language changes nothing.
  EXPECT_EQ(table_actions(SqlFlavor::mysql, EngineKind::redshift),
            table_actions(SqlFlavor::mysql, std::nullopt));
}

// The order shows in rows that break several rules at once: redis with all three flags set yields
// the collection note, since availability comes first, and mysql with restart and cascade yields
// the restart message.
TEST(CheckTableAction, RefusesInOrder) {
  constexpr std::string_view kNoRestart = "This engine has no RESTART IDENTITY for TRUNCATE.";
  constexpr std::string_view kNoCascade = "This engine has no CASCADE for TRUNCATE.";
  constexpr std::string_view kNoSwitch = "This engine has no foreign key switch for TRUNCATE.";
  const struct {
    SqlFlavor flavor;
    std::optional<EngineKind> engine;
    SchemaChange change;
    // Left empty when the change must pass, as for AddColumn on mongodb, a kind of change the
    // check lets through.
    std::optional<std::string_view> refusal;
  } cases[] = {
      {SqlFlavor::sqlite, std::nullopt, truncate(true, false, false), std::nullopt},
      {SqlFlavor::sqlite, std::nullopt, truncate(false, true, false), kNoCascade},
      {SqlFlavor::mysql, std::nullopt, truncate(false, false, true), std::nullopt},
      {SqlFlavor::postgres, std::nullopt, truncate(false, false, true), kNoSwitch},
      {SqlFlavor::mysql, std::nullopt, truncate(true, true, false), kNoRestart},
      {SqlFlavor::postgres, std::nullopt, truncate(true, true, false), std::nullopt},
      {SqlFlavor::postgres, EngineKind::redshift, truncate(false, true, false), kNoCascade},
      {SqlFlavor::postgres, EngineKind::cockroachdb, truncate(true, true, false), kNoRestart},
      {SqlFlavor::oracle, std::nullopt, truncate(false, true, false), std::nullopt},
      {SqlFlavor::redis, std::nullopt, truncate(true, true, true),
       "Document collections have no SQL table actions."},
      {SqlFlavor::cql,
       std::nullopt,
       {SchemaChange::EmptyTable{table_ref()}},
       "Cassandra deletes rows by partition key only; use Truncate to remove every row."},
      {SqlFlavor::cql,
       std::nullopt,
       {SchemaChange::DuplicateTable{table_ref(), "u", true}},
       "CQL cannot copy rows from one table into another."},
      {SqlFlavor::partiql,
       std::nullopt,
       {SchemaChange::DuplicateTable{table_ref(), "u", false}},
       "Document collections have no SQL table actions."},
      {SqlFlavor::mongodb,
       std::nullopt,
       {SchemaChange::AddColumn{table_ref(), ColumnDef{"c", "int", true, std::nullopt, false}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Several rows share a flavor, so the name in a failure narrows the search but does not
    // identify the row.
    SCOPED_TRACE(sql_flavor_name(c.flavor));
    const Status s = check_table_action(table_actions(c.flavor, c.engine), c.change);
    if (c.refusal) {
      EXPECT_THAT(s, ErrorIs(ErrorKind::unsupported, std::string(*c.refusal)));
      // EXPECT_THAT does not end the test on failure, so the guard keeps error() from being read
      // on a status that holds none.
      if (!s) {
        EXPECT_FALSE(s.error().action.has_value());
      }
    } else {
      EXPECT_THAT(s, IsOk());
    }
  }
}

}  // namespace
}  // namespace zv::core
