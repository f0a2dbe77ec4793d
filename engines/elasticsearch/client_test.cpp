// The REST client: the status table (pure), and the transport rules against a
// loopback server: 429 waits, the method check, content types, HEAD 404, the
// URL join and the credential kept out of every error text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/profile/base64.h"
#include "core/text.h"
#include "engines/elasticsearch/client.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_http/fake_http.h"
#include "testing/matchers.h"

namespace zv::engines::elasticsearch {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
namespace fh = zv::testing::fake_http;

// Each row drives one path through `read_answer` and `status_error`: the sources of the reason,
// the two places of the type, and the kind by status or by type. The 404 row has type and reason
// in its root cause only; the type is taken, but the message stays the default sentence because
// the type is no phase failure.
TEST(EsStatusError, MapsTypeReasonAndKindByStatus) {
  const std::string html = "<html><body>" + std::string(600, 'x') + "</body></html>";
  const struct {
    long status;
    std::string body;
    ErrorKind kind;
    std::optional<std::string> code;
    std::string message;
  } cases[] = {
      {400,
       R"({"error":{"root_cause":[{"type":"query_shard_exception","reason":"No mapping for [n]"}],
           "type":"search_phase_execution_exception","reason":"all shards failed"},"status":400})",
       ErrorKind::invalid_input, "search_phase_execution_exception", "No mapping for [n]"},
      {500, R"({"error":{"type":"parsing_exception","reason":"unknown query [x]"}})",
       ErrorKind::syntax, "parsing_exception", "unknown query [x]"},
      {400, R"({"error":{"type":"x_content_parse_exception","reason":"bad"}})", ErrorKind::syntax,
       "x_content_parse_exception", "bad"},
      {400, R"({"error":"no handler found for uri [/x] and method [GET]","status":400})",
       ErrorKind::invalid_input, std::nullopt, "no handler found for uri [/x] and method [GET]"},
      {401, R"({"error":{"type":"security_exception","reason":"unable to authenticate"}})",
       ErrorKind::auth, "security_exception", "unable to authenticate"},
      {403, R"({"message":"forbidden by the gateway"})", ErrorKind::permission, std::nullopt,
       "forbidden by the gateway"},
      {404,
       R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index [x]"}]}})",
       ErrorKind::not_found, "index_not_found_exception", "The server answered 404."},
      {409, R"({"error":{"type":"version_conflict_engine_exception","reason":"conflict"}})",
       ErrorKind::constraint, "version_conflict_engine_exception", "conflict"},
      {504, "", ErrorKind::timeout, std::nullopt, "The server answered 504."},
      {429, R"([1,2])", ErrorKind::server, std::nullopt, "The server answered 429."},
      {502, "  " + html + "\n", ErrorKind::server, std::nullopt, "The server answered 502."},
      {500, " \n\t ", ErrorKind::server, std::nullopt, "The server answered 500."},
  };
  for (const auto& c : cases) {
    const core::Error e = status_error(c.status, read_answer(c.body), {});
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  // A text answer's start goes to the detail, excerpted.
  const core::Error page = status_error(502, read_answer(html), {});
  // The page has 626 characters, more than `kStatusTextChars`, so the detail is made from its
  // first 500 while the expected text comes from the whole. Both agree as long as the excerpt's
  // own cut falls earlier.
  EXPECT_EQ(page.detail, core::message_excerpt(html));
  EXPECT_EQ(status_error(429, read_answer("{}"), {}).action,
            "The cluster is overloaded; try again in a moment.");
  // No action at all, since `status_error` overwrites the general advice that `Error::make`
  // attaches.
  EXPECT_EQ(status_error(404, read_answer("{}"), {}).action, std::nullopt);
}

// Gives each test a fresh server and clients pointed at its port. The clients' 429 waits land in
// `waits` instead of passing in real time, so a test can check their lengths without sleeping. A
// client must not be used after the fixture is gone, because its sleeper holds `this`.
class EsClientTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fh::Server::start({});
    ASSERT_TRUE(server);
  }
  std::unique_ptr<EsClient> client(std::string user = "zv", std::string password = "s3cret-pw") {
    auto built = EsClient::build(local_request(server->port(), user, password));
    EXPECT_TRUE(built.has_value());
    (*built)->set_sleeper([this](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      // True means that the wait ran out; false would make `request` end as cancelled.
      return true;
    });
    return std::move(*built);
  }
  std::unique_ptr<fh::Server> server;
  std::vector<long> waits;
};

// Covers both ends of the retry loop: giving up with the last 429 mapped to an error, and going on
// to a later success with nothing left over from the first reply.
TEST_F(EsClientTransport, OverloadIsRetriedFourTimesWithDoublingWaits) {
  int calls = 0;
  server->route("GET", "/busy", [&](const fh::Request&) {
    ++calls;
    return fh::Reply::json(
        429, R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"}})");
  });
  auto c = client();
  EsRequest r;
  r.path = "/busy";
  auto got = c->request(r);
  EXPECT_THAT(got, zv::testing::ErrorIs(ErrorKind::server, "rejected"));
  EXPECT_EQ(got.error().action, "The cluster is overloaded; try again in a moment.");
  // One first send and `kMaxOverloadRetries` = 4 more. No wait follows the fifth, hence four
  // entries below: 200 ms times 2, 4, 8 and 16.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(waits, (std::vector<long>{400, 800, 1600, 3200}));

  waits.clear();
  int second = 0;
  server->route("GET", "/once", [&](const fh::Request&) {
    return ++second == 1 ? fh::Reply::json(429, "{}") : fh::Reply::json(200, R"({"ok":true})");
  });
  // Written without its slash to show that the join adds it: the route is "/once".
  r.path = "once";
  auto ok = c->request(r);
  ASSERT_THAT(ok, zv::testing::IsOk());
  EXPECT_EQ(core::json::to_string(ok->json()), R"({"ok":true})");
  EXPECT_EQ(waits, (std::vector<long>{400}));
}

// Sends one request per rule, then checks in the transcript what reached the server. The order of
// the sends matters, as the transcript is read by index.
TEST_F(EsClientTransport, RequestShapeFollowsMethodPathAndBody) {
  server->route("*", "/", [](const fh::Request&) { return fh::Reply::json(200, "{}"); });
  server->route("*", "/_bulk",
                [](const fh::Request&) { return fh::Reply::json(200, R"({"items":[]})"); });
  server->route("HEAD", "/missing-index",
                [](const fh::Request&) { return fh::Reply::json(404, ""); });
  server->route("GET", "/missing-index", [](const fh::Request&) {
    return fh::Reply::json(
        404,
        R"({"error":{"type":"index_not_found_exception","reason":"no such index [missing-index]"}})");
  });
  auto c = client();

  EsRequest bad;
  bad.method = "GE T";
  EXPECT_THAT(c->request(bad),
              zv::testing::ErrorIs(ErrorKind::invalid_input, "`GE T` is not an HTTP method."));
  // No connection was accepted, so the method is checked before the transport is used.
  EXPECT_EQ(server->connections_accepted(), 0u);

  EsRequest empty;
  empty.path = "";
  ASSERT_THAT(c->request(empty), zv::testing::IsOk());
  EsRequest bulk;
  bulk.method = "POST";
  bulk.path = "_bulk";
  bulk.ndjson = true;
  bulk.body = "{\"delete\":{\"_index\":\"a\",\"_id\":\"1\"}}";
  ASSERT_THAT(c->request(bulk), zv::testing::IsOk());
  bulk.body += "\n";
  ASSERT_THAT(c->request(bulk), zv::testing::IsOk());

  EsRequest head;
  head.method = "HEAD";
  head.path = "/missing-index";
  auto h = c->request(head);
  ASSERT_THAT(h, zv::testing::IsOk());
  EXPECT_FALSE(h->is_json());
  EXPECT_EQ(h->text(), "");
  // Same path and status as before, but only HEAD takes a 404 as an answer.
  head.method = "GET";
  EXPECT_THAT(c->request(head),
              zv::testing::ErrorIs(ErrorKind::not_found, "no such index [missing-index]"));

  const auto t = server->transcript();
  // The root, two bulk sends, HEAD and GET; the refused method left no entry.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].target, "/");
  EXPECT_EQ(t[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(t[0].header("Authorization"), "Basic " + core::base64_encode("zv:s3cret-pw"));
  EXPECT_EQ(t[1].header("Content-Type"), "application/x-ndjson");
  // `bulk.body` has gained its line feed since the first send, so equality here shows that
  // `request` added one.
  EXPECT_EQ(t[1].body, bulk.body);
  EXPECT_EQ(t[2].body, bulk.body) << "a body that ends with a line feed is sent as it is";
}

// The server quotes the Authorization header it received, so the credential comes back in the
// reply's text in the very form that was sent.
TEST_F(EsClientTransport, CredentialsNeverShowInErrors) {
  // A gateway that echoes the request's credential back in its error text.
  server->route("GET", "/", [](const fh::Request& r) {
    return fh::Reply::text(502, "bad gateway for " + r.header("Authorization").value_or(""));
  });
  const struct {
    std::string user;
    std::string password;
    // Three spaces are trimmed to no user, which turns the second row's password into an API key.
    std::string header_kind;
  } cases[] = {{"zv", "s3cret-pw", "Basic"}, {"   ", "a2H2yAR2m1H6m6GjrsL3", "ApiKey"}};
  for (const auto& c : cases) {
    auto got = client(c.user, c.password)->get_json("/");
    ASSERT_FALSE(got.has_value());
    // The gateway's words are the detail's, masked.
    const std::string detail = got.error().detail.value_or("");
    // The scheme stays readable because only what follows it is in the list of secrets.
    EXPECT_THAT(detail, HasSubstr("bad gateway for " + c.header_kind + " ***"));
    for (const std::string& shown : {got.error().message, detail}) {
      EXPECT_EQ(shown.find(c.password), std::string::npos);
      EXPECT_EQ(shown.find(core::base64_encode(c.user + ":" + c.password)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zv::engines::elasticsearch
