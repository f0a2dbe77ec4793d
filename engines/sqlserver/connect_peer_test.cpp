// Against the fake SQL Server that scripts/start-test-peers runs as a program:
// what serve-mode tests and a person trying the program reach.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

TEST(SqlServerPeer, VerifiedLoginAndAQuery) {
  const auto peer = testing::MssqlPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto s = SqlServerSession::open(testing::peer_request(*peer));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->info().version, "SQL Server 2022 16.0.1000.6");
  ASSERT_TRUE((*s)->info().tls);
  EXPECT_TRUE((*s)->info().tls->verified);
  auto r = (*s)->query("", "SELECT n, name FROM zv_numbers", {}, core::CellLimits{});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 5u);
  EXPECT_EQ(r->rows[4][1], core::Cell::text("row 5"));
  EXPECT_TRUE((*s)->close());

  auto wrong = testing::peer_request(*peer);
  wrong.password += "x";
  auto refused = SqlServerSession::open(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::auth);
}

// A single query of the editor takes the types the server derives for its
// columns, its parameters declared as they are bound; a script of several
// statements, or one the server cannot describe, keeps the result's types.
TEST(SqlServerPeer, AnEditorQueryShowsTheTypesTheServerDerives) {
  const auto peer = testing::MssqlPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto opened = SqlServerSession::open(testing::peer_request(*peer));
  ASSERT_TRUE(opened) << opened.error().message;
  SqlServerSession& s = **opened;
  const std::string t = "zv_described_" + std::to_string(::getpid());
  ASSERT_TRUE(
      s.execute("CREATE TABLE [" + t + "] (id int, a varchar(10), g varbinary(4))", {}, 10, 0));
  ASSERT_TRUE(s.execute("INSERT INTO [" + t + "] VALUES (1, 'x', 0x01)", {}, 10, 0));
  const struct {
    std::string sql;
    core::Params params;
    std::vector<std::string> types;
  } cases[] = {
      {"SELECT a, g, id FROM [" + t + "]", {}, {"varchar", "varbinary", "int"}},
      {"SELECT a FROM [" + t + "] WHERE id = @P1", {std::string("1")}, {"varchar"}},
      {"WITH w AS (SELECT a FROM [" + t + "]) SELECT a FROM w", {}, {"varchar"}},
      // Not one statement: the wire's type stays.
      {"SELECT a FROM [" + t + "]; SELECT 1", {}, {"nvarchar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = s.execute(c.sql, c.params, 10, 0);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->columns.size(), c.types.size());
    for (std::size_t i = 0; i < c.types.size(); ++i)
      EXPECT_EQ(r->columns[i].type_name, c.types[i]) << r->columns[i].name;
    ASSERT_FALSE(r->rows.empty());
  }

  // The server refuses to describe a statement whose parameter is not declared,
  // and describes no columns for a statement without rows.
  auto refused = s.query("", "EXEC sp_describe_first_result_set @tsql = N'SELECT @x AS v'", {},
                         core::CellLimits{});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("@x"));
  auto plain = s.query("", "EXEC sp_describe_first_result_set @tsql = N'DELETE FROM [" + t + "]'",
                       {}, core::CellLimits{});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(plain->rows.empty());
  EXPECT_TRUE(s.execute("DROP TABLE [" + t + "]", {}, 10, 0));
  EXPECT_TRUE(s.close());
}

}  // namespace
}  // namespace zv::engines::sqlserver
