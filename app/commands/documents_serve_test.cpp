// Black-box: the document commands through the real binary in serve mode. No
// document engine answers in this build's serve tests, so what is proved here
// is the command layer on a SQLite session and before any lookup.

#include <string>

#include "testing/serve_fixture.h"

namespace {

using zv::testing::ServeAnswer;

class DocumentsServeTest : public zv::testing::ServeFixture {};

// A bare member without braces or commas around it, to be spliced into the hand-written bodies
// below.
constexpr const char* kObject =
    R"("object":{"kind":"table","database":"main","schema":null,"name":"people","parent":null})";

TEST_F(DocumentsServeTest, ASqliteSessionHasNoDocumentCollections) {
  const std::string sid = open_sqlite_session("Local file", false);
  ASSERT_FALSE(sid.empty());
  // The connect answer already reports no document support, in agreement with the refusals below.
  EXPECT_TRUE(last_connect_.find("documents")->is_null());
  // Opens the object and ends in a comma; each case adds its members and the closing brace.
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string request = std::string(R"("request":{)") + kObject + R"(,"limit":10})";
  const struct {
    std::string command;
    std::string body;
  } cases[] = {
      {"documents_find", s + request + "}"},
      {"documents_count", s + kObject + R"(,"filter":""})"},
      {"documents_aggregate", s + kObject + R"(,"pipeline":"[]","limit":10})"},
      {"documents_indexes", s + kObject + "}"},
      {"documents_validation", s + kObject + "}"},
      {"documents_statement", s + request + "}"},
      {"documents_write", s + kObject + R"(,"change":{"op":"delete","key":"k","label":"K"},)"
                              R"("confirmation":{"acknowledged":true}})"},
  };
  // The delete is sent acknowledged, so that the gate does not answer with a question before the
  // store is looked up.
  for (const auto& c : cases) {
    ServeAnswer a = ipc(c.command, c.body);
    EXPECT_NE(a.status, 200u) << c.command;
    EXPECT_EQ(a.kind(), "unsupported") << c.command << ": " << a.body;
    EXPECT_EQ(a.message(), "This connection has no document collections.") << c.command;
  }
}

TEST_F(DocumentsServeTest, SizeAndArgumentsComeBeforeTheLookupAndTheGateBeforeTheStore) {
  // 16777217 bytes, one over the limit. The session does not exist either, so the size message
  // proves which check runs first.
  std::string text(16u * 1024 * 1024 + 1, 'x');
  ServeAnswer big = ipc("documents_write", std::string(R"({"sessionId":"gone",)") + kObject +
                                               R"(,"change":{"op":"insert","text":")" + text + R"("}})");
  EXPECT_EQ(big.kind(), "invalid_input") << big.body.substr(0, 200);
  EXPECT_EQ(big.message(), "Documents larger than 16 MB cannot be saved from the editor.");

  // 4294967296 is one more than an unsigned 32-bit limit can hold.
  ServeAnswer limit = ipc("documents_aggregate", std::string(R"({"sessionId":"gone",)") + kObject +
                                                     R"(,"pipeline":"[]","limit":4294967296})");
  EXPECT_NE(limit.status, 200u);
  // A not_found here would mean that the session was looked up before the arguments were read.
  EXPECT_NE(limit.kind(), "not_found") << limit.body;

  const std::string sid = open_sqlite_session("Notes", true);
  ASSERT_FALSE(sid.empty());
  ServeAnswer del = ipc("documents_write", R"({"sessionId":")" + sid + R"(",)" + kObject +
                                               R"(,"change":{"op":"delete","key":"k","label":"K"},)"
                                               R"("confirmation":{"acknowledged":true}})");
  // This session has no document store either, so permission and not unsupported shows that the
  // gate comes first. The acknowledgement does not lift the read-only rule.
  EXPECT_EQ(del.kind(), "permission") << del.body;
  EXPECT_EQ(del.message(), "Notes is a read-only connection.");
}

}  // namespace
