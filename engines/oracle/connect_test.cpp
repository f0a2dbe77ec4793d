/*
 * Checks how a connection request becomes an Easy Connect string and how a session is opened from
 * it. The first test compares the strings of easy_connect_string and needs no server. The others
 * pass requests to open_connection with a fake client, whose folder supplies port, service and
 * password and keeps a transcript of what the client was asked to do. That transcript shows what
 * the returned error cannot: whether a connect was tried at all, and whether a logoff followed a
 * failed set-up.
 */
#include "engines/oracle/connect.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

using ::testing::HasSubstr;

// Fills a profile from the arguments plus fixed values: the user ZV, which the logoff check looks
// for, and a 10 second timeout, which is why the expected strings carry connect_timeout=10.
// Password and tunnel are left unset, so a test that needs either sets it on the returned request.
core::ConnectionRequest request(std::string host, std::uint16_t port, std::string service,
                                core::SslMode mode, std::uint32_t keepalive,
                                std::optional<std::string> ca = std::nullopt) {
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::oracle;
  p->host = std::move(host);
  p->port = port;
  p->database = std::move(service);
  p->username = "ZV";
  p->ssl_mode = mode;
  p->connect_timeout_secs = 10;
  p->options.keepalive_secs = keepalive;
  p->tls_files.ca_file = std::move(ca);
  core::ConnectionRequest r;
  r.profile = std::move(p);
  return r;
}

TEST(OracleConnect, BuildsEasyConnectStrings) {
  using core::SslMode;
  auto tunnelled = request("db.example", 2484, "FREEPDB1", SslMode::verify_full, 60);
  // The tunnel address takes the place of the host in the string, in brackets because it is IPv6.
  // The certificate name still comes from the profile's host, so the expected DN is CN=db.example
  // and not ::1.
  tunnelled.tunnel = core::SocketAddress::parse("::1", 2484);
  // Keepalive seconds become whole minutes, rounded down: 60 and 90 give expire_time=1, 120 gives
  // 2, and 0 leaves the option out. A service name loses its outer blanks. The prefer and disable
  // modes use tcp, the others tcps, where verify_full alone turns the DN match on. A CA file
  // contributes its folder, so /etc/zv/ca.pem gives wallet_location=/etc/zv.
  const struct {
    core::ConnectionRequest in;
    std::string out;
  } cases[] = {
      {request("h", 1521, " SVC ", SslMode::prefer, 0),
       "tcp://h:1521/SVC?connect_timeout=10&retry_count=0"},
      {request("h", 1521, "SVC", SslMode::disable, 90),
       "tcp://h:1521/SVC?connect_timeout=10&retry_count=0&expire_time=1"},
      {request("h", 1521, "SVC", SslMode::disable, 120),
       "tcp://h:1521/SVC?connect_timeout=10&retry_count=0&expire_time=2"},
      {request("h", 1521, "SVC", SslMode::verify_ca, 0, "/etc/zv/ca.pem"),
       "tcps://h:1521/"
       "SVC?connect_timeout=10&retry_count=0&ssl_server_dn_match=false&wallet_location=/etc/zv"},
      {request("fe80::1", 1521, "SVC", SslMode::require, 0),
       "tcps://[fe80::1]:1521/SVC?connect_timeout=10&retry_count=0&ssl_server_dn_match=false"},
      {tunnelled,
       "tcps://[::1]:2484/"
       "FREEPDB1?connect_timeout=10&retry_count=0&expire_time=1&ssl_server_dn_match=true&"
       "ssl_server_cert_dn=\"CN=db.example\""},
  };
  for (const auto& c : cases) {
    auto s = easy_connect_string(c.in);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, c.out);
  }
}

TEST(OracleConnect, RefusesFieldsThatWouldChangeTheConnectStringBeforeDialling) {
  auto folder = testing::make_fake_folder();
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  // Three of the inputs carry a character with a meaning in the connect string ('?', '&' or '='),
  // two of them trying to switch the DN match off under verify_full. The fourth service name is
  // only blanks, which trimming leaves empty.
  const struct {
    core::ConnectionRequest in;
    std::string message;
  } cases[] = {
      {request("127.0.0.1", 1521, "   ", core::SslMode::disable, 0), "Enter the service name"},
      {request("127.0.0.1", 1521, "SVC?ssl_server_dn_match=false", core::SslMode::verify_full, 0),
       "service name"},
      {request("db&ssl_server_dn_match=false", 1521, "SVC", core::SslMode::verify_full, 0),
       "not a host name"},
      {request("db", 1521, "SVC", core::SslMode::verify_full, 0, "/tmp/a=b/ca.pem"),
       "folder of the CA file"},
  };
  for (const auto& c : cases) {
    auto conn = open_connection(*client, c.in);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, core::ErrorKind::invalid_input);
    EXPECT_THAT(conn.error().message, HasSubstr(c.message));
  }
  // A connect is logged with this word and a blank before its address, so finding none proves the
  // refusal came before any dialling.
  EXPECT_EQ(folder->transcript().find("connect "), std::string::npos);
}

TEST(OracleConnect, OpensAndSetsUpASessionOfTheFake) {
  auto folder = testing::make_fake_folder(R"(, "faults": [{"match": "REFUSE_NLS", "error": 2248,
      "message": "invalid option for ALTER SESSION"}])");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto r = request("127.0.0.1", static_cast<std::uint16_t>(folder->port), folder->service,
                   core::SslMode::prefer, 0);
  r.password = folder->password;
  auto conn = open_connection(*client, r);
  ASSERT_TRUE(conn) << conn.error().message;
  // Copied before the close, so it holds the connect and the set-up of this session only.
  const std::string log = folder->transcript();
  EXPECT_THAT(log, HasSubstr("connect tcp://127.0.0.1:" + std::to_string(folder->port) +
                             "/FREEPDB1?connect_timeout=10&retry_count=0"));
  EXPECT_THAT(
      log,
      HasSubstr("alter session NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT"));
  (*conn)->close();

  // One added character makes the password wrong while the rest of the request stays the same, so
  // the refusal can only come from the logon.
  r.password = folder->password + "x";
  auto refused = open_connection(*client, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(refused.error().code, "ORA-01017");
}

TEST(OracleConnect, ARefusedNlsStatementClosesTheSession) {
  // The fault answers any statement naming NLS_DATE_FORMAT: the set-up.
  auto folder =
      testing::make_fake_folder(R"(, "faults": [{"match": "NLS_DATE_FORMAT", "error": 2248,
      "message": "invalid option for ALTER SESSION"}])");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto r = request("127.0.0.1", static_cast<std::uint16_t>(folder->port), folder->service,
                   core::SslMode::disable, 0);
  r.password = folder->password;
  auto conn = open_connection(*client, r);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, "ORA-02248");
  EXPECT_THAT(conn.error().message, ::testing::Not(HasSubstr(folder->password)));
  const std::string log = folder->transcript();
  // Searching from the set-up statement onwards proves the order: the logoff came after the
  // refused ALTER SESSION. Were that statement absent, find would give npos and substr would
  // throw, which also fails the test.
  EXPECT_THAT(log.substr(log.find("execute ALTER SESSION")), HasSubstr("logoff user=ZV"));
  EXPECT_EQ(folder->sessions().open, 0);
}

TEST(OracleConnect, AFailedTlsLogonSaysWhenTheCaFolderHoldsNoWallet) {
  auto folder = testing::make_fake_folder();
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto r = request("127.0.0.1", static_cast<std::uint16_t>(folder->port), folder->service,
                   core::SslMode::verify_ca, 0, folder->path + "/ca.pem");
  // The wrong password makes the logon fail, as the wallet advice is looked for in the message of
  // a failed connection.
  r.password = folder->password + "x";
  auto refused = open_connection(*client, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "ORA-01017");
  EXPECT_THAT(refused.error().message,
              HasSubstr("holds no Oracle wallet (cwallet.sso or ewallet.p12)"));
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // next attempt. Its content is no real wallet; the name alone is enough to make the advice
  // disappear.
  std::ofstream(folder->path + "/cwallet.sso") << "x";
  refused = open_connection(*client, r);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("wallet")));
}

}  // namespace
}  // namespace zv::engines::oracle
