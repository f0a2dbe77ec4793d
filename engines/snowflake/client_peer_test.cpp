// The client against the fake Snowflake that scripts/start-test-peers runs:
// both sign-ins, a bound statement, a transaction and the sign-out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/uuid.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/results.h"
#include "engines/snowflake/test_support.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;

// Each pass of the loop builds its own client and signs out at its end, so the key-pair pass
// cannot lean on the token of the password pass.
TEST(SnowflakePeerClient, SignsInBothWaysAndRunsStatements) {
  const auto peer = SnowflakePeer::from_env();
  ZV_REQUIRE_PEER(peer);
  for (bool key_pair : {false, true}) {
    auto c = SnowflakeClient::create(peer->request(key_pair));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE((*c)->tls_verified());
    auto data = snowflake_login(**c);
    ASSERT_TRUE(data) << data.error().message;
    // The bound value names the sign-in of this pass, so the row compared below also proves that
    // the parameter travelled with its statement.
    auto who = snowflake_query(**c, "SELECT CURRENT_USER(), CURRENT_VERSION(), ? AS P",
                               {key_pair ? "key" : "password"}, core::random_uuid());
    ASSERT_TRUE(who) << who.error().message;
    auto cursor = build_result_cursor(std::move(*who), std::nullopt, std::nullopt);
    ASSERT_TRUE(cursor) << cursor.error().message;
    ASSERT_EQ(cursor->rows.size(), 1u);
    EXPECT_EQ(cursor->rows[0], (core::Row{core::Cell::text("ZV"), core::Cell::text("8.40.1"),
                                          core::Cell::text(key_pair ? "key" : "password")}));
    (void)snowflake_logout(**c);
  }

  // A rolled-back change leaves nothing behind.
  auto c = SnowflakeClient::create(peer->request());
  ASSERT_TRUE(c);
  ASSERT_TRUE(snowflake_login(**c));
  // Each statement gets a fresh request id, but all of them go out on the one client `c`. Its
  // session ties BEGIN, DELETE and ROLLBACK together; a client per statement would lose the
  // transaction.
  const auto run = [&](const char* sql) {
    return snowflake_query(**c, sql, {}, core::random_uuid());
  };
  ASSERT_TRUE(run("BEGIN"));
  ASSERT_TRUE(run("DELETE FROM ORDERS"));
  ASSERT_TRUE(run("ROLLBACK"));
  auto count = run("SELECT COUNT(*) FROM ORDERS");
  ASSERT_TRUE(count) << count.error().message;
  auto counted = build_result_cursor(std::move(*count), std::nullopt, std::nullopt);
  ASSERT_TRUE(counted) << counted.error().message;
  ASSERT_EQ(counted->rows.size(), 1u);
  // ORDERS starts with three rows. A DELETE that outlived the ROLLBACK would give 0 here.
  EXPECT_EQ(counted->rows[0], core::Row{core::Cell::number("3")});
  (void)snowflake_logout(**c);
}

}  // namespace
}  // namespace zv::engines::snowflake
