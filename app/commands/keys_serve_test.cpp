// Black-box: the key commands' refusals through the real binary in serve mode,
// on a SQLite session and before any lookup (the Redis engine's own serve
// tests cover the key browser on a real server).

#include <string>

#include "testing/serve_fixture.h"

namespace {

using zv::testing::ServeAnswer;

class KeysServeTest : public zv::testing::ServeFixture {
 protected:
  std::string open_sqlite(bool read_only) {
    // An empty id means the session did not open, so there is no connect answer worth checking.
    // Otherwise its `keys` member must be null, which tells the client that there is no key
    // browser.
    std::string sid = open_sqlite_session("Local file", read_only);
    if (!sid.empty()) {
      EXPECT_TRUE(last_connect_.find("keys")->is_null());
    }
    return sid;
  }
};

TEST_F(KeysServeTest, ASqliteSessionHasNoKeyBrowser) {
  const std::string sid = open_sqlite(false);
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string write = R"("write":{"key":{"database":0,"key":{"text":"k"}},"edit":{"op":"delete"}})";
  // The write is sent already acknowledged, so that the gate lets it through and the missing key
  // store is what refuses it. The keys appear both as objects and as arrays, and both forms must
  // parse.
  const struct {
    std::string command;
    std::string body;
  } cases[] = {
      {"keys_scan", s + R"("request":{"database":0,"count":10}})"},
      {"keys_count", s + R"("database":0})"},
      {"keys_value", s + R"("request":{"key":[0,{"text":"k"}],"count":10}})"},
      {"keys_write", s + write + R"(,"confirmation":{"acknowledged":true}})"},
      {"keys_console", s + R"("line":"GET k"})"},
  };
  for (const auto& c : cases) {
    ServeAnswer a = ipc(c.command, c.body);
    EXPECT_NE(a.status, 200u) << c.command;
    EXPECT_EQ(a.kind(), "unsupported") << c.command << ": " << a.body;
    EXPECT_EQ(a.message(), "This connection has no key browser.") << c.command;
  }
}

TEST_F(KeysServeTest, AReadOnlyConnectionIsRefusedBeforeTheKeyBrowser) {
  // This session lacks a key store as well, so a permission error shows that the gate ran first.
  // The acknowledgement does not lift the read-only refusal.
  const std::string sid = open_sqlite(true);
  ServeAnswer a = ipc("keys_write", R"({"sessionId":")" + sid +
                                        R"(","write":[[0,{"text":"k"}],{"op":"set_string","value":{"text":"v"}}],)"
                                        R"("confirmation":{"acknowledged":true}})");
  EXPECT_EQ(a.kind(), "permission") << a.body;
  EXPECT_EQ(a.message(), "Local file is a read-only connection.");
}

TEST_F(KeysServeTest, ArgumentsAndLineSizeComeBeforeTheLookup) {
  // One byte over the limit. The session does not exist either, so the size message proves which
  // check comes first.
  std::string line(1024 * 1024 + 1, 'x');
  ServeAnswer big = ipc("keys_console", R"({"sessionId":"gone","line":")" + line + R"("})");
  EXPECT_EQ(big.kind(), "invalid_input") << big.body.substr(0, 200);
  EXPECT_EQ(big.message(), "Console lines are limited to 1 MB.");

  // Now exactly at the limit: the line passes the size check and fails only at the session lookup.
  line.pop_back();
  ServeAnswer exact = ipc("keys_console", R"({"sessionId":"gone","line":")" + line + R"("})");
  EXPECT_EQ(exact.message(), "The connection is closed. Connect again.");

  // Each request lacks one required field, first `count`, then `database`. The closed-connection
  // message would mean that the lookup had come first.
  for (const std::string body : {R"({"sessionId":"gone","request":{"database":0}})",
                                 R"({"sessionId":"gone","request":{"count":1}})"}) {
    ServeAnswer a = ipc("keys_scan", body);
    EXPECT_NE(a.status, 200u);
    EXPECT_NE(a.message(), "The connection is closed. Connect again.") << a.body;
    EXPECT_NE(a.body.find("keys_scan"), std::string::npos) << a.body;
  }
  // One below and one above the range of a 32-bit unsigned number. 4294967296 must be refused, not
  // wrapped round to database 0.
  for (const std::string db : {"-1", "4294967296"}) {
    ServeAnswer a = ipc("keys_count", R"({"sessionId":"gone","database":)" + db + "}");
    EXPECT_NE(a.status, 200u);
    EXPECT_NE(a.body.find("database"), std::string::npos) << a.body;
  }
}

}  // namespace
