// The fake ClickHouse front is protocol-true: the official Node.js client,
// unmodified, pings it, runs a query with parameters and settings, inserts
// JSONEachRow rows, sends a command, keeps a session, aborts a query and
// reads the errors of a KILL by another condition than the query id, of an
// unknown table and of a wrong password with their codes, and an exception
// raised after rows have gone out.

#include <gtest/gtest.h>

#include <string>

#include "testing/peers.h"

namespace zv::testing {
namespace {

TEST(FakeClickHouseClient, OfficialClientWorksAgainstTheFront) {
  const auto host = peer_env("ZV_CLICKHOUSE_HOST");
  const auto port = peer_env("ZV_CLICKHOUSE_PORT");
  const auto user = peer_env("ZV_CLICKHOUSE_USER");
  const auto password = peer_env("ZV_CLICKHOUSE_PASSWORD");
  const auto database = peer_env("ZV_CLICKHOUSE_DATABASE");
  const auto ca = peer_env("ZV_CLICKHOUSE_CA");
  if (!host || !port || !user || !password || !database || !ca) {
    if (peers_required()) FAIL() << "ZV_CLICKHOUSE_* is not set: the ClickHouse peer is required";
    ZV_PEER_SKIP() << "ZV_CLICKHOUSE_* is not set";
  }
  // The client reads the password from its argument list; the test process's
  // command line is private to this run.
  const std::string cmd = "cd '" ZV_FAKE_CLICKHOUSE_NODE_DIR "' && '" + node_binary() +
                          "' proof.mjs 'https://localhost:" + *port + "' '" + *user + "' '" +
                          *password + "' '" + *database + "' '" + *ca +
                          "' zv_reader zv_locked 2>&1";
  const std::string out = run_capture(cmd);
  const struct {
    const char* what;
    const char* expected;
  } cases[] = {
      {"ping", "\"ping\":true"},
      {"query_params and settings", "\"params\":[{\"n\":42,\"s\":\"it's\",\"t\":3}]"},
      {"insert", "\"insert\":[{\"id\":1,\"name\":\"one\"},{\"id\":2,\"name\":\"two\"}]"},
      {"command", "\"command\":true"},
      {"session", "\"session\":[{\"db\":\"proof_db\",\"t\":2}]"},
      {"abort", "\"aborted\":\"aborted\""},
      {"unknown table", "\"unknown_table\":{\"code\":\"60\",\"type\":\"UNKNOWN_TABLE\"}"},
      {"KILL by another condition than the query id",
       R"("kill_by_user":{"user":{"code":"62","type":"SYNTAX_ERROR"},"mutation":{"code":"62","type":"SYNTAX_ERROR"}})"},
      {"wrong password",
       "\"wrong_password\":{\"code\":\"516\",\"type\":\"AUTHENTICATION_FAILED\"}"},
      {"a request head of 300 KB", R"("long_head":[{"n":300000}])"},
      {"a field over 128 KiB", R"("long_field":{"code":"1000"})"},
      {"an exception after rows, in the block of servers since 25.11",
       R"("late_exception":{"code":"395","type":"FUNCTION_THROW_IF_VALUE_IS_NON_ZERO","boom":true,"before":true})"},
      {"readonly 2: reads and settings, no writes",
       R"("readonly_2":{"plain":[{"one":1}],"set":"no error","write":{"code":"164","type":"READONLY",)"},
      {"readonly 1: reads, but no setting",
       R"("readonly_1":{"plain":[{"one":1}],"set":{"code":"164","type":"READONLY","message":"Cannot modify 'max_threads' setting in readonly mode."},"write":{"code":"164","type":"READONLY",)"},
  };
  for (const auto& c : cases)
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.what << ": " << out;
}

}  // namespace
}  // namespace zv::testing
