// Against the fake SQL Server that scripts/start-test-peers runs as a program:
// what serve-mode tests and a person trying the program reach.

#include <gtest/gtest.h>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

TEST(SqlServerPeer, VerifiedLoginAndAQuery) {
  const auto peer = testing::MssqlPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto s = SqlServerSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->info().version, "SQL Server 2022 16.0.1000.6");
  ASSERT_TRUE((*s)->info().tls);
  EXPECT_TRUE((*s)->info().tls->verified);
  auto r = (*s)->query("", "SELECT n, name FROM zv_numbers", {}, core::CellLimits{});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 5u);
  EXPECT_EQ(r->rows[4][1], core::Cell::text("row 5"));
  EXPECT_TRUE((*s)->close());

  auto wrong = peer->request();
  wrong.password += "x";
  auto refused = SqlServerSession::open(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::auth);
}

}  // namespace
}  // namespace zv::engines::sqlserver
