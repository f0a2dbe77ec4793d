/*
 * Pins the exact statements and choices for each server flavour, using plain function calls and no
 * connection.
 */
#include "engines/mysql/flavour.h"

#include <gtest/gtest.h>

namespace zv::engines::mysql {
namespace {

TEST(MysqlFlavourRules, TimeLimits) {
  // The same 5 seconds become 5000 for MySQL but would stay 5 for MariaDB, whose unit is the
  // second.
  EXPECT_EQ(time_limit_statement(Flavour::mysql, 5), "SET SESSION max_execution_time = 5000");
  // Zero still yields a statement, since it has to clear a limit set earlier on the session.
  EXPECT_EQ(time_limit_statement(Flavour::mysql, 0), "SET SESSION max_execution_time = 0");
  EXPECT_EQ(time_limit_statement(Flavour::mariadb, 86400), "SET SESSION max_statement_time = 86400");
  EXPECT_EQ(time_limit_statement(Flavour::singlestore, 5), std::nullopt);
}

TEST(MysqlFlavourRules, WhoNeedsATimer) {
  struct Case {
    Flavour flavour;
    const char* sql;
    std::uint32_t secs;
    bool timer;
  };
  // The lower-case select shows that the keyword is compared without regard to case. MariaDB's own
  // limit covers an UPDATE, so it needs no timer, and 0 seconds switches the timer off even for
  // SingleStore.
  const Case cases[] = {
      {Flavour::mysql, "select 1", 5, false},          {Flavour::mysql, "UPDATE t SET a = 1", 5, true},
      {Flavour::mysql, "CALL p()", 5, true},           {Flavour::mysql, "UPDATE t SET a = 1", 0, false},
      {Flavour::mariadb, "UPDATE t SET a = 1", 5, false}, {Flavour::singlestore, "SELECT 1", 5, true},
      {Flavour::singlestore, "SELECT 1", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_statement_timer(c.flavour, c.sql, c.secs), c.timer) << c.sql;
}

TEST(MysqlFlavourRules, MetadataPoolAndStreams) {
  // The order matters to this comparison: the read-only setting comes first, then the 60 s limit
  // in the flavour's own unit.
  EXPECT_EQ(metadata_init(Flavour::mysql),
            (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY", "SET SESSION max_execution_time = 60000"}));
  EXPECT_EQ(metadata_init(Flavour::mariadb),
            (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY", "SET SESSION max_statement_time = 60"}));
  EXPECT_EQ(metadata_init(Flavour::singlestore), (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY"}));
  EXPECT_EQ(unlimited_statement(Flavour::mariadb, "SELECT 1"), "SET STATEMENT max_statement_time=0 FOR SELECT 1");
  EXPECT_EQ(unlimited_statement(Flavour::mysql, "SELECT 1"), "SELECT 1");
  // MySQL's stream text is unchanged, so its limit has to be lifted on the connection; MariaDB
  // already does so within the statement.
  EXPECT_TRUE(lift_limit_on_connection(Flavour::mysql));
  EXPECT_FALSE(lift_limit_on_connection(Flavour::mariadb));
}

}  // namespace
}  // namespace zv::engines::mysql
