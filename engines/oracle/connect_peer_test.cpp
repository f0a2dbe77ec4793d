// The client library that scripts/start-test-peers sets up, found the way a
// user's is (ZORVANTIS_ORACLE_CLIENT) and logged on with the run's password.

#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/locator.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"
#include "testing/peers.h"

namespace zv::engines::oracle {
namespace {

using testing::OraclePeer;

TEST(OraclePeerTest, ConnectsThroughTheLocatedClientLibrary) {
  const auto peer = OraclePeer::from_env();
  ZV_REQUIRE_PEER(peer);
  LocatorInputs in;
  in.client_folder = peer->client;
  // With the other search places emptied, the peer's folder is the only one these inputs name, so
  // a client installed elsewhere on the machine is not what they point to.
  in.home.reset();
  in.instantclient_bases.clear();
  in.versioned_bases.clear();
  auto client = ensure_client_library(in);
  ASSERT_TRUE(client) << client.error().message;
  // Connects directly, without open_connection, so neither its profile checks nor the NLS set-up
  // take part.
  auto conn = (*client)->connect(
      {peer->user, peer->password, peer->host + ":" + peer->port + "/" + peer->database});
  ASSERT_TRUE(conn) << map_oracle_error(conn.error(), peer->password).message;
  auto row = query_first_text_row(
      **conn, "SELECT USER, SYS_CONTEXT('USERENV', 'SERVICE_NAME') FROM dual", {});
  ASSERT_TRUE(row) << row.error().message;
  // The outer result tells whether the query ran, the inner one whether it gave a row.
  ASSERT_TRUE(*row);
  EXPECT_EQ(core::row_text(**row, 0), peer->user);
  EXPECT_EQ(core::row_text(**row, 1), peer->database);

  // Only the password differs from the logon that just succeeded, so a refusal points to the
  // credentials and must map to the auth kind.
  auto refused = (*client)->connect(
      {peer->user, peer->password + "x", peer->host + ":" + peer->port + "/" + peer->database});
  ASSERT_FALSE(refused);
  EXPECT_EQ(map_oracle_error(refused.error()).kind, core::ErrorKind::auth);
}

}  // namespace
}  // namespace zv::engines::oracle
