/*
 * Pins the answers of transaction_effect() for sample statements. The large table mixes languages
 * so that the same text can be seen to differ: CREATE TABLE ends the transaction in MySQL and
 * leaves it alone in PostgreSQL. A second test goes through Oracle's statements, grouped by the
 * effect they must have. The loops carry on after a mismatch, and the message of a failed row
 * names its statement.
 */
#include "core/sql/tx_effect.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

using F = SqlFlavor;
using E = TxEffect;

// Several rows are near misses that guard one particular check. BEGINNING must not pass for BEGIN,
// a bare BEGIN in SQL Server is no transaction, and DROP TEMPORARY TABLE must escape MySQL's rule
// for DROP. The lower-case rows and those with a semicolon show that neither changes the answer.
TEST(TxEffect, Table) {
  const struct {
    F flavor;
    std::string_view text;
    E want;
  } cases[] = {
      {F::postgres, "BEGIN", E::Begin},
      {F::postgres, "begin;", E::Begin},
      {F::postgres, "commit", E::End},
      {F::postgres, "COMMIT AND CHAIN", E::Begin},
      {F::postgres, "ROLLBACK TO SAVEPOINT s1", E::RollbackToSavepoint},
      {F::postgres, "rollback work to s1", E::RollbackToSavepoint},
      {F::postgres, "ROLLBACK AND NO CHAIN", E::End},
      {F::postgres, "PREPARE TRANSACTION 'x'", E::End},
      {F::postgres, "CREATE TABLE t (a int)", E::Unchanged},
      {F::postgres, "BEGINNING", E::Unchanged},
      {F::mysql, "CREATE TABLE t (a int)", E::End},
      {F::mysql, "TRUNCATE t", E::End},
      {F::mysql, "LOCK TABLES t READ", E::End},
      {F::mysql, "START TRANSACTION", E::Begin},
      // Implicit commits beyond DDL, and the statements that do not commit.
      {F::mysql, "ANALYZE TABLE t", E::End},
      {F::mysql, "OPTIMIZE TABLE t", E::End},
      {F::mysql, "REPAIR TABLE t", E::End},
      {F::mysql, "FLUSH PRIVILEGES", E::End},
      {F::mysql, "SET autocommit=1", E::End},
      {F::mysql, "SET @@session.autocommit = ON", E::End},
      {F::mysql, "SET autocommit = 0", E::Begin},
      {F::mysql, "SET PASSWORD = 'x'", E::End},
      {F::mysql, "START REPLICA", E::End},
      {F::mysql, "CREATE TEMPORARY TABLE t (a int)", E::Unchanged},
      {F::mysql, "DROP TEMPORARY TABLE t", E::Unchanged},
      {F::mysql, "SET NAMES utf8mb4", E::Unchanged},
      {F::mysql, "RESET PERSIST", E::Unchanged},
      {F::sqlite, "SAVEPOINT s1", E::Begin},
      {F::sqlite, "ROLLBACK TO s1", E::RollbackToSavepoint},
      {F::sqlserver, "BEGIN", E::Unchanged},
      {F::sqlserver, "BEGIN TRAN", E::Begin},
      {F::sqlserver, "begin transaction", E::Begin},
      {F::sqlserver, "ROLLBACK TRAN sp1", E::End},
      {F::sqlserver, "SAVE TRAN sp1", E::Unchanged},
      {F::oracle, "SET TRANSACTION READ ONLY", E::Begin},
      {F::oracle, "ROLLBACK TO sp1", E::RollbackToSavepoint},
      {F::oracle, "TRUNCATE TABLE t", E::End},
      {F::oracle, "SET SERVEROUTPUT ON", E::Unchanged},
      {F::snowflake, "BEGIN", E::Begin},
      {F::snowflake, "BEGIN;", E::Begin},
      {F::snowflake, "BEGIN WORK", E::Begin},
      {F::snowflake, "BEGIN TRANSACTION", E::Begin},
      {F::snowflake, "BEGIN LET x := 1", E::Unchanged},
      {F::snowflake, "UNDROP TABLE t", E::End},
      {F::vertica, "ROLLBACK TO s", E::RollbackToSavepoint},
      {F::vertica, "TRUNCATE TABLE t", E::End},
      {F::redis, "multi", E::Begin},
      {F::redis, "EXEC", E::End},
      {F::redis, "DISCARD", E::End},
      {F::redis, "SET a 1", E::Unchanged},
      {F::bigquery, "BEGIN TRANSACTION", E::Unchanged},
      {F::cypher, "BEGIN", E::Begin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transaction_effect(c.text, c.flavor), c.want) << sql_flavor_name(c.flavor) << ": " << c.text;
  // Blanks and comments hold no keyword, so the answer must be Unchanged in each language. The
  // cast walks the numbers from 0 up to the count, so the flavors have to be numbered without
  // gaps; a new one is then covered without a new row.
  for (std::size_t f = 0; f < kSqlFlavorCount; ++f)
    EXPECT_EQ(transaction_effect("  -- c\n /* d */ ", static_cast<F>(f)), E::Unchanged);
}

// Oracle looks only at the first words: every statement that commits on its
// own ends the transaction, and everything else leaves it as it is.
TEST(TxEffect, OracleFirstWords) {
  // Lower case, an optional WORK and a leading comment are mixed in, since none of them may hide
  // the first word.
  for (std::string_view ends :
       {"COMMIT", "commit work", "ROLLBACK", "ROLLBACK WORK", "CREATE TABLE t (a NUMBER)",
        "ALTER SESSION SET NLS_SORT = BINARY", "DROP TABLE t", "TRUNCATE TABLE t", "RENAME a TO b",
        "GRANT SELECT ON t TO u", "REVOKE SELECT ON t FROM u", "AUDIT SELECT ON t",
        "NOAUDIT SELECT ON t", "COMMENT ON TABLE t IS 'x'", "ANALYZE TABLE t COMPUTE STATISTICS",
        "PURGE RECYCLEBIN", "FLASHBACK TABLE t TO BEFORE DROP", "/* c */ create index i on t (a)"})
    EXPECT_EQ(transaction_effect(ends, F::oracle), E::End) << ends;
  // SET counts only together with TRANSACTION; "SET ROLE ALL" in the last group is its
  // counterpart.
  for (std::string_view begins : {"SET TRANSACTION READ WRITE", "set transaction name 'x'"})
    EXPECT_EQ(transaction_effect(begins, F::oracle), E::Begin) << begins;
  // TO is found as the second word or, after WORK, as the third. The word SAVEPOINT behind it is
  // optional and is not looked at.
  for (std::string_view back :
       {"ROLLBACK TO s1", "ROLLBACK WORK TO SAVEPOINT s1", "rollback to savepoint s"})
    EXPECT_EQ(transaction_effect(back, F::oracle), E::RollbackToSavepoint) << back;
  // These are the tempting cases: BEGIN opens a PL/SQL block, COMMITTED merely starts like COMMIT,
  // and LOCK TABLE, which ends a transaction in MySQL, does not do so here. SAVEPOINT opens a
  // transaction only under SQLite's rule.
  for (std::string_view none :
       {"SELECT 1 FROM dual", "INSERT INTO t VALUES (1)", "DELETE FROM t", "SAVEPOINT s1",
        "BEGIN NULL; END;", "DECLARE x NUMBER; BEGIN NULL; END;", "SET ROLE ALL",
        "LOCK TABLE t IN EXCLUSIVE MODE",
        "MERGE INTO t USING s ON (1 = 1) WHEN MATCHED THEN UPDATE SET a = 1", "CALL p()",
        "COMMITTED"})
    EXPECT_EQ(transaction_effect(none, F::oracle), E::Unchanged) << none;
}

}  // namespace
}  // namespace zv::core
