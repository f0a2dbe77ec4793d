// Our client against the fake CQL peer that scripts/start-test-peers runs as
// a program: what serve mode and a person trying the program reach.

#include <gtest/gtest.h>

#include "engines/cassandra/test_support.h"
#include "engines/cassandra/values.h"
#include "testing/peers.h"

namespace zv::engines::cassandra {
namespace {

TEST(CqlPeer, ReadsTheSeededKeyspaceOverTls) {
  const auto peer = CassandraPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto options = peer->options();
  ASSERT_TRUE(options.has_value()) << options.error().message;
  auto client = Client::open(*options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto r = (*client)->query("SELECT COUNT(*) FROM " + peer->keyspace + ".zv_numbers", {}, deadline);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->opcode, Opcode::result) << r->error.message;
  auto rows = cql_result_rows(&r->result.rows);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(cql_value_to_text(*(*rows)[0][0]), "5");
  auto local = (*client)->query("SELECT release_version FROM system.local", {}, deadline);
  ASSERT_TRUE(local.has_value());
  auto lrows = cql_result_rows(&local->result.rows);
  ASSERT_TRUE(lrows.has_value() && lrows->size() == 1);
  EXPECT_EQ(cql_value_to_text(*(*lrows)[0][0]), "4.1.3");
}

}  // namespace
}  // namespace zv::engines::cassandra
