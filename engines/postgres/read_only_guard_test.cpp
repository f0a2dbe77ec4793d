/*
 * Checks reopens_writes on SQL text alone, without a server, through one table of statements and
 * expected answers.
 */
#include "engines/postgres/read_only_guard_internal.h"

#include <gtest/gtest.h>

namespace zv::engines::postgres {
namespace {

TEST(PgReadOnlyGuard, ReadOnlyProfilesCannotTurnWritesBackOn) {
  // The refused cases cover letter case, quoted names and Unicode escapes: \005F is an underscore,
  // and UESCAPE '!' changes the escape character. The name with \zz cannot be decoded and is
  // therefore refused. The permitted cases hold the same words where they change nothing: in SHOW,
  // in a string, in a comment, or split by a comma.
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
      {"SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off", true},
      {"SET u&\"transaction\\005fread\\005fonly\" = off", true},
      {"SET U&\"default!005Ftransaction!005Fread!005Fonly\" UESCAPE '!' = off", true},
      {"SET U&\"default\\+00005Ftransaction_read_only\" = off", true},
      {"SET \"DEFAULT_TRANSACTION_READ_ONLY\" = off", true},
      {"SET /* x */ \"default_transaction_read_only\" TO off", true},
      {"SET U&\"default\\zz\" = off", true},
      {"SHOW default_transaction_read_only", false},
      {"SHOW U&\"default\\005Ftransaction\\005Fread\\005Fonly\"", false},
      {"SET U&\"search\\005Fpath\" = public", false},
      {"SELECT current_setting('transaction_read_only')", false},
      {"BEGIN READ ONLY", false},
      {"SELECT 'read write'", false},
      {"-- read write\nSELECT 1", false},
      {"SELECT read, write FROM t", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed SQL tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(reopens_writes(c.sql), c.refused) << c.sql;
}

}  // namespace
}  // namespace zv::engines::postgres
