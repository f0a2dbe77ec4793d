// The fake libSQL front is protocol-true: the official client, unmodified,
// runs a statement with typed arguments, a batch and an interactive
// transaction against it, and reads an unknown table's and a wrong token's
// errors; ATTACH and VACUUM INTO are refused and open no file.

#include <gtest/gtest.h>

#include <string>

#include "testing/peers.h"

namespace zv::testing {
namespace {

// Runs proof.mjs once under Node and checks the JSON it prints. The server is expected to be
// running already: its port, token and CA file come from the environment.
TEST(FakeLibsqlClient, OfficialClientWorksAgainstTheFront) {
  const auto port = peer_env("ZV_LIBSQL_PORT");
  const auto token = peer_env("ZV_LIBSQL_PASSWORD");
  const auto ca = peer_env("ZV_LIBSQL_CA");
  // One missing setting is enough to stop here. Where peers are required this is a failure, so a
  // badly set up run cannot pass as a skip.
  if (!port || !token || !ca) {
    if (peers_required()) FAIL() << "ZV_LIBSQL_* is not set: the libSQL peer is required";
    ZV_PEER_SKIP() << "ZV_LIBSQL_* is not set";
  }
  // Node reads the extra CA from its environment, and stderr is folded into the output so that a
  // crash of the script shows in the failure message.
  const std::string cmd = "cd '" ZV_FAKE_LIBSQL_NODE_DIR "' && NODE_EXTRA_CA_CERTS='" + *ca +
                          "' '" + node_binary() + "' proof.mjs 'https://localhost:" + *port +
                          "' '" + *token + "' 2>&1";
  const std::string out = run_capture(cmd);
  // Fragments of the output, each with the name shown on failure. The value 9223372036854775807 is
  // beyond what a double holds exactly, so it proves that integers are not rounded. The bytes EF
  // BF BD are U+FFFD; the "A" stands in its own literal because a hex escape would swallow it.
  const struct {
    const char* what;
    const char* expected;
  } cases[] = {
      {"typed arguments", R"("args":{"cols":["a","b","c","d"],"row":["42n","it's",null,1.5]})"},
      {"batch", R"("batch":[1,1])"},
      {"text that is not UTF-8",
       "\"lossy\":\"\xEF\xBF\xBD"
       "A"
       "\xEF\xBF\xBD\""},
      {"an infinity, as the servers write it",
       R"("inf":{"code":"HRANA_PROTO_ERROR","message":"HRANA_PROTO_ERROR: Expected number, received null"})"},
      {"transaction", R"("rows":[["one","1"],["two","9223372036854775807"],["committed",null]])"},
      {"two statements in one execute",
       R"("many":{"code":"SQL_MANY_STATEMENTS","message":"SQL_MANY_STATEMENTS: SQL string contains more than one statement"})"},
      {"nothing of them ran; a sequence runs both", R"("many_rows":["seq 1","seq 2"])"},
      {"side by side",
       R"("side_by_side":{"read":0,"waiter_done_before_commit":false,"after":["held","waited"]})"},
      {"unknown table", R"("missing":{"code":"SQLITE_ERROR")"},
      {"ATTACH refused for the request, on every road",
       R"("attach":{"execute":{"code":"SERVER_ERROR","message":"SERVER_ERROR: Server returned HTTP status 401"},"batch":{"code":"SERVER_ERROR","message":"SERVER_ERROR: Server returned HTTP status 401"},"sequence":{"code":"SERVER_ERROR","message":"SERVER_ERROR: Server returned HTTP status 401"},)"},
      {"VACUUM INTO refused", R"("vacuum_into":{"code":"SQLITE_AUTH",)"},
      {"no file beside the database", R"("attach_file":false)"},
      {"the client goes on", R"("after_attach":2)"},
      {"wrong token", R"("wrong_token":{)"},
  };
  for (const auto& c : cases)
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.what << ": " << out;
  // The expected refusals appear under their own names, so a quoted error key anywhere fails the
  // test.
  EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
}

}  // namespace
}  // namespace zv::testing
