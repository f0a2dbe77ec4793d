// Opening connections against the fake TDS peer: what the login carries,
// the server's facts, TLS by SSL mode, redirects and connection failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::SslMode;
using testing::FakeTdsTest;
using ::testing::HasSubstr;
namespace ft = zv::testing::fake_tds;

constexpr std::string_view kSettingsBatch =
    "SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET ANSI_PADDING ON; "
    "SET ANSI_WARNINGS ON; SET CONCAT_NULL_YIELDS_NULL ON; SET ARITHABORT ON";

TEST_F(FakeTdsTest, LoginCarriesAppUserDatabaseAndTheSettingsBatchComesFirst) {
  auto s = SqlServerSession::open(testing::fake_request(*fake_));
  ASSERT_TRUE(s) << s.error().message;
  const auto login = fake_->events(ft::Event::Kind::login);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].app, "Zorvantis");
  EXPECT_EQ(login[0].user, "zv");
  EXPECT_EQ(login[0].text, "zv_test");
  EXPECT_EQ(login[0].password, fake_->config().password);
  const auto batches = fake_->events(ft::Event::Kind::batch);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0].text, kSettingsBatch);
  EXPECT_EQ(batches[0].text.size(), 162u);
  EXPECT_EQ(batches[1].text, kFactsQuery);
  EXPECT_EQ((*s)->info().version, "SQL Server 2022 16.0.1000.6");
  EXPECT_EQ((*s)->info().database, "zv_test");
  EXPECT_EQ((*s)->info().user, "zv");
  ASSERT_TRUE((*s)->info().tls);
  EXPECT_TRUE((*s)->info().tls->verified);
  EXPECT_GT((*s)->spid(), 0);
}

TEST_F(FakeTdsTest, EncryptionByteByMode) {
  const struct {
    SslMode mode;
    std::uint8_t byte;
    bool tls;
  } cases[] = {
      {SslMode::disable, 0x02, false},
      {SslMode::prefer, 0x01, true},
      {SslMode::require, 0x01, true},
      {SslMode::verify_ca, 0x01, true},
      {SslMode::verify_full, 0x01, true},
  };
  for (const auto& c : cases) {
    fake_->clear_transcript();
    auto s = SqlServerSession::open(testing::fake_request(*fake_, c.mode));
    ASSERT_TRUE(s) << core::ssl_mode_name(c.mode) << ": " << s.error().message;
    const auto pre = fake_->events(ft::Event::Kind::prelogin);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].encryption, c.byte) << core::ssl_mode_name(c.mode);
    EXPECT_EQ((*s)->info().tls.has_value(), c.tls) << core::ssl_mode_name(c.mode);
  }
}

}  // namespace
}  // namespace zv::engines::sqlserver
