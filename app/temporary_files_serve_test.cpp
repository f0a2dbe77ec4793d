// Black-box: the real binary in serve mode, with a temporary folder of its
// own, signs in to SQL Server (the fake TDS peer) and to MariaDB with TLS
// required, and is then stopped the normal way: nothing of it is left in
// that folder, as nothing is while it runs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::MssqlPeer;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class TemporaryFilesServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    mssql_ = MssqlPeer::from_env();
    ZV_REQUIRE_PEER(mssql_);
    mariadb_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(mariadb_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS"))
      ZV_PEER_SKIP() << "the keyring peer keeps the saved passwords";
    char tmpl[] = "/tmp/zv-tmpdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    auto env = keyring_env();
    env.emplace_back("TMPDIR", tmp_.string());
    start_server(env);
  }
  void TearDown() override {
    ServeFixture::TearDown();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  std::optional<MssqlPeer> mssql_;
  std::optional<zv::testing::MariaDbPeer> mariadb_;
  fs::path tmp_;
};

TEST_F(TemporaryFilesServeTest, NothingIsLeftInTheTemporaryFolderAfterAStop) {
  const struct {
    const char* name;
    SavedConnection connection;
  } cases[] = {
      {"SQL Server",
       {.name = "SQL Server",
        .config = peer_config(zv::core::EngineKind::sqlserver, *mssql_),
        .password = mssql_->password}},
      // verify-full: the sign-in requires TLS, which is when the client is
      // given its throw-away key for a password exchange without TLS.
      {"MariaDB with TLS required",
       {.name = "MariaDB",
        .config = peer_config(zv::core::EngineKind::mariadb, *mariadb_),
        .password = mariadb_->password}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_session(c.connection).empty());
  }
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});

  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

}  // namespace
