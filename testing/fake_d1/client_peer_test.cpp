// The fake D1 API is protocol-true: the official Cloudflare client, unmodified,
// lists the account's databases by name, runs query and raw calls, and reads
// an unknown table's and a wrong token's errors; ATTACH and VACUUM INTO are
// refused and open no file.

#include <gtest/gtest.h>

#include <string>

#include "testing/peers.h"

namespace zv::testing {
namespace {

// Runs the Node script proof.mjs against the peer through one shell command, then searches the
// captured text for a fragment per case. All five ZV_D1_* variables are needed: if one is missing,
// the test fails where peers are required and is skipped elsewhere.
TEST(FakeD1Client, OfficialClientWorksAgainstTheApi) {
  const auto port = peer_env("ZV_D1_PORT");
  const auto token = peer_env("ZV_D1_PASSWORD");
  const auto account = peer_env("ZV_D1_USER");
  const auto name = peer_env("ZV_D1_DATABASE");
  const auto ca = peer_env("ZV_D1_CA");
  if (!port || !token || !account || !name || !ca) {
    if (peers_required()) FAIL() << "ZV_D1_* is not set: the D1 peer is required";
    ZV_PEER_SKIP() << "ZV_D1_* is not set";
  }
  // The values stand between single quotes for the shell, so none of them may contain one. The CA
  // file reaches Node through its environment, and 2>&1 puts the script's error output into the
  // same text.
  const std::string cmd = "cd '" ZV_FAKE_D1_NODE_DIR "' && NODE_EXTRA_CA_CERTS='" + *ca + "' '" +
                          node_binary() + "' proof.mjs 'https://localhost:" + *port + "' '" +
                          *token + "' '" + *account + "' '" + *name + "' 2>&1";
  const std::string out = run_capture(cmd);
  // Fragments are compared byte for byte, so the order of keys and the spacing in the script's
  // output matter. Escaped quotes occur where an error message itself holds the JSON reply.
  const struct {
    const char* what;
    const char* expected;
  } cases[] = {
      {"list", R"("list":["zv_test"])"},
      {"query", R"("query":[{"results":[{"a":"x","b":2}],"changes":0,"success":true}])"},
      {"raw", R"("raw":[{"columns":["name","data"],"rows":[["apple",[1,2,255]]]}])"},
      {"unknown table", R"(\"code\":7500,\"message\":\"D1_ERROR: no such table: x)"},
      {"wrong token", R"("wrong_token":{"status":403)"},
      {"every statement of a text", R"("many":[[],[],[],[],[],[{"n":1}]])"},
      {"foreign keys enforced",
       R"("foreign_key":{"status":400,"message":"400 {\"result\":null,\"errors\":[{\"code\":7500,\"message\":\"D1_ERROR: FOREIGN KEY constraint failed: SQLITE_CONSTRAINT\"}])"},
      {"ATTACH refused alone and in a text of several",
       R"("attach":{"query":{"status":400,"message":"400 {\"result\":null,\"errors\":[{\"code\":7500,\"message\":\"not authorized: SQLITE_AUTH\"}],\"messages\":[],\"success\":false}"},"raw":{"status":400,"message":"400 {\"result\":null,\"errors\":[{\"code\":7500,\"message\":\"not authorized: SQLITE_AUTH\"}],\"messages\":[],\"success\":false}"},)"},
      {"VACUUM INTO refused", R"("vacuum_into":{"status":400,)"},
      {"no file beside the database", R"("attach_file":false)"},
      {"no BEGIN",
       R"(\"message\":\"D1_ERROR: To execute a transaction, please use the state.storage.transaction() API instead of the SQL BEGIN TRANSACTION or SAVEPOINT statements.)"},
  };
  // EXPECT_NE lets the remaining cases run after a miss, and each miss prints its label with the
  // whole output.
  for (const auto& c : cases)
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.what << ": " << out;
}

}  // namespace
}  // namespace zv::testing
