#include "engines/sqlite_http/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlite_http/test_support.h"
#include "testing/fake_http/fake_http.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fh = zv::testing::fake_http;
using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

std::unique_ptr<fh::Server> plain_server() {
  std::string error;
  auto s = fh::Server::start(fh::Options{}, &error);
  EXPECT_TRUE(s) << error;
  return s;
}

TEST(HttpEndpoint, IsBuiltFromTheProfile) {
  auto r = test::request_for(8080, "   ", core::SslMode::disable, "/no/such/ca.pem");
  auto plain = build_http_endpoint(r);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->base_url, "http://127.0.0.1:8080");
  EXPECT_FALSE(plain->token.has_value());
  EXPECT_FALSE(plain->tls.has_value());

  auto v6 = test::request_for(443, " tok ", core::SslMode::prefer);
  std::const_pointer_cast<core::ConnConfig>(v6.profile)->host = "::1";
  auto tls = build_http_endpoint(v6);
  ASSERT_THAT(tls, IsOk());
  EXPECT_EQ(tls->base_url, "https://[::1]:443");
  EXPECT_EQ(tls->token, " tok ");
  ASSERT_TRUE(tls->tls.has_value());
  EXPECT_FALSE(tls->tls->verified);
  EXPECT_EQ(tls->tls->mode, core::SslMode::prefer);
}

TEST(HttpEndpoint, RefusesAHostThatCouldNameAnotherServer) {
  for (const char* host : {"evil@127.0.0.1", "a?b", "a#b", "a\\b", "a/b"}) {
    auto r = test::request_for(80, "tok");
    std::const_pointer_cast<core::ConnConfig>(r.profile)->host = host;
    EXPECT_THAT(build_http_endpoint(r), ErrorIs(ErrorKind::invalid_input, HasSubstr("host")))
        << host;
  }
}

TEST(HttpEndpoint, KnowsItsOwnOrigin) {
  auto e = build_http_endpoint(test::request_for(8080, "tok"));
  ASSERT_THAT(e, IsOk());
  for (const char* same :
       {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "HTTP://127.0.0.1:8080/db/x"})
    EXPECT_TRUE(same_origin(*e, same)) << same;
  for (const char* other :
       {"https://127.0.0.1:8080", "http://127.0.0.1:8081", "http://evil.example:8080",
        "http://127.0.0.1:8080@evil.example", "http://x@127.0.0.1:8080", "http://127.0.0.1",
        "127.0.0.1:8080", "http://127.0.0.1:8080\\@evil"})
    EXPECT_FALSE(same_origin(*e, other)) << other;
}

TEST(HttpEndpoint, ReadsExactlyTheCapAndMasksAnEchoedToken) {
  auto server = plain_server();
  ASSERT_TRUE(server);
  auto sized = [](std::size_t total) {
    return [total](const fh::Request&) {
      fh::Reply r;
      auto left = std::make_shared<std::size_t>(total);
      r.stream = [left](std::string& out) {
        const std::size_t n = std::min<std::size_t>(*left, 1 << 20);
        out.assign(n, ' ');
        *left -= n;
        return *left > 0;
      };
      return r;
    };
  };
  server->route("POST", "/exact", sized(kMaxReplyBytes));
  server->route("POST", "/over", sized(kMaxReplyBytes + 1));
  server->route("POST", "/echo", [](const fh::Request& r) {
    return fh::Reply::json(400,
                           "{\"error\":\"bad " + r.header("Authorization").value_or("") + "\"}");
  });
  auto e = build_http_endpoint(test::request_for(server->port(), "s3cret-token"));
  ASSERT_THAT(e, IsOk());
  const std::string base = server->base_url();
  {
    auto exact = http_post_json(*e, base + "/exact", "{}", std::nullopt);
    ASSERT_THAT(exact, IsOk());
    EXPECT_EQ(exact->text.size(), kMaxReplyBytes);
    EXPECT_TRUE(exact->json.is_null());
  }
  EXPECT_THAT(http_post_json(*e, base + "/over", "{}", std::nullopt),
              ErrorIs(ErrorKind::invalid_input,
                      "The result is larger than 256 MB. Narrow the query with LIMIT or WHERE."));
  auto echo = http_post_json(*e, base + "/echo", "{}", std::nullopt);
  ASSERT_THAT(echo, IsOk());
  EXPECT_EQ(echo->status, 400);
  EXPECT_THAT(echo->text, HasSubstr("***"));
  EXPECT_THAT(echo->text, Not(HasSubstr("s3cret-token")));
  const auto sent = server->transcript().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer s3cret-token");
}

}  // namespace
}  // namespace zv::engines::sqlite_http
