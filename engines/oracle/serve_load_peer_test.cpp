// Black-box: the real binary in serve mode does not load the Oracle client
// library while it starts; the first list of engines loads it, from the
// folder in ZORVANTIS_ORACLE_CLIENT.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engines/oracle/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using zv::engines::oracle::testing::OraclePeer;

class OracleServeLoadTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = OraclePeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    start_server({{"ZORVANTIS_ORACLE_CLIENT", peer_->client}});
  }

  // Whether the server process has the peer's client library mapped.
  bool library_mapped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(peer_->client + "/libclntsh.so") != std::string::npos;
  }

  std::optional<OraclePeer> peer_;
};

TEST_F(OracleServeLoadTest, TheClientLibraryLoadsOnFirstNeedNotAtStartUp) {
  // The server is ready: start-up is over.
  ASSERT_EQ(ipc("list_connections", "{}").status, 200u);
  EXPECT_FALSE(library_mapped());
  auto engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  EXPECT_TRUE(library_mapped());
}

}  // namespace
