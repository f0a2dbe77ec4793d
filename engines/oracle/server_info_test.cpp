/*
 * Checks the server facts against a fake client library whose answers come from a JSON fixture in
 * a folder made for each run. The tests shape that fixture, open a connection through
 * read_server_info and compare the facts, or the error and the logged logons, with what the
 * fixture should give. Changes to the fixture file are written before the client is created.
 */
#include "engines/oracle/server_info.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

TEST(OracleServerInfo, NamesTheProductFromTheBanner) {
  EXPECT_EQ(product_name(
                "Oracle Database 23ai Free Release 23.0.0.0.0 - Develop, Learn, and Run for Free"),
            "Database 23ai Free");
  EXPECT_EQ(product_name("Oracle Oracle Database 19c Enterprise Edition"),
            "Database 19c Enterprise Edition");
  // Only a leading "Oracle " is removed; here the word stands second and stays.
  EXPECT_EQ(product_name("Personal Oracle Release 9"), "Personal Oracle");
}

core::ConnectionRequest request_for(const testing::FakeOciFolder& f, core::SslMode mode,
                                    bool read_only) {
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::oracle;
  p->host = "127.0.0.1";
  p->port = static_cast<std::uint16_t>(f.port);
  p->database = f.service;
  p->username = f.user;
  p->ssl_mode = mode;
  p->read_only = read_only;
  core::ConnectionRequest r;
  r.profile = std::move(p);
  r.password = f.password;
  return r;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(OracleServerInfo, ReadsTheFactsOfAPrimaryAndAStandby) {
  // The second case is read-only through its profile alone, the third through its role alone, so
  // each source of the flag is tested apart.
  const struct {
    std::string role;
    core::SslMode mode;
    bool read_only_profile;
    bool read_only;
  } cases[] = {
      {"PRIMARY", core::SslMode::prefer, false, false},
      {"PRIMARY", core::SslMode::verify_ca, true, true},
      {"PHYSICAL STANDBY", core::SslMode::disable, false, true},
  };
  for (const auto& c : cases) {
    auto folder = testing::make_fake_folder();
    // The role is a server fact of the fixture.
    std::string fixture;
    {
      // The inner scope closes the reader before the same file is opened for writing.
      std::ifstream in(folder->path + "/fake_oci.json");
      fixture.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = fixture.find("\"role\": \"PRIMARY\"");
    // Stops here if the fixture's wording changes, since replace throws for a position past the
    // end.
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of "role": "PRIMARY" with its quotes: 6 for the key, 2 for the colon and
    // space, 9 for the value.
    fixture.replace(at, 17, "\"role\": \"" + c.role + "\"");
    // The temporary stream is flushed and closed at the end of this statement, before the client
    // is made.
    std::ofstream(folder->path + "/fake_oci.json") << fixture;

    auto client = testing::fake_client(*folder);
    ASSERT_TRUE(client);
    auto facts = read_server_info(*client, request_for(*folder, c.mode, c.read_only_profile),
                                  std::chrono::steady_clock::now());
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->info.version, "Oracle 23.4.0.24.5 (Database 23ai Free)");
    EXPECT_EQ(facts->info.user, "ZV");
    EXPECT_EQ(facts->info.database, "FREE");
    EXPECT_EQ(facts->info.read_only, c.read_only) << c.role;
    EXPECT_EQ(facts->info.tls.has_value(), c.mode == core::SslMode::verify_ca);
    if (facts->info.tls) {
      EXPECT_TRUE(facts->info.tls->verified);
      EXPECT_EQ(facts->info.tls->mode, core::SslMode::verify_ca);
    }
    EXPECT_NE(facts->id.sid, 0);
    EXPECT_TRUE(facts->id.serial);
  }
}

TEST(OracleServerInfo, FallsBackToTheSidWhenTheSerialIsRefused) {
  auto folder = testing::make_fake_folder(R"(, "refuse_jdwp": true)");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto facts = read_server_info(*client, request_for(*folder, core::SslMode::disable, false),
                                std::chrono::steady_clock::now());
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_NE(facts->id.sid, 0);
  // The refused serial must stay unset, not become 0, because cancelling tests whether it has a
  // value.
  EXPECT_FALSE(facts->id.serial);
}

TEST(OracleServerInfo, LeavesNothingOpenWhenAStepFails) {
  // CON_NAME occurs in kSessionDetailsSql but in neither identity query, so the fault strikes the
  // first query after the logon.
  auto folder = testing::make_fake_folder(R"(, "faults": [{"match": "CON_NAME", "error": 1031,
      "message": "insufficient privileges"}])");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto facts = read_server_info(*client, request_for(*folder, core::SslMode::disable, false),
                                std::chrono::steady_clock::now());
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().kind, core::ErrorKind::permission);
  const std::string log = folder->transcript();
  // The client is still alive here, so the logoff must come from the failure path and not from the
  // client's destruction.
  EXPECT_EQ(count_of(log, "logon user=ZV ok"), count_of(log, "logoff user=ZV"));
}

}  // namespace
}  // namespace zv::engines::oracle
