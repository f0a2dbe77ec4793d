// The pure mappings: BigQuery's error answers, request URLs, credentials
// files and token answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/bigquery/auth.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {
namespace {

using core::ErrorKind;

constexpr std::string_view kRole =
    "The account needs a BigQuery role on this project or dataset (for example BigQuery Data "
    "Viewer and Job User).";
constexpr std::string_view kQuota = "A BigQuery quota was reached; wait a moment and run it again.";

std::string body(std::string_view reason, std::string_view message) {
  return std::string(R"({"error":{"code":400,"message":")") + std::string(message) +
         R"(","errors":[{"reason":")" + std::string(reason) + R"(","message":"x"}]}})";
}

TEST(BigQueryErrors, AnswersMapToKindCodeAndAdvice) {
  const struct {
    const char* name;
    long status;
    std::string body;
    ErrorKind kind;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> action;
  } cases[] = {
      {"403 accessDenied", 403, body("accessDenied", "Access Denied: Project p"),
       ErrorKind::permission, "accessDenied", "Access Denied: Project p", std::string(kRole)},
      {"the reason wins over 400", 400, body("accessDenied", "Access Denied: Project p"),
       ErrorKind::permission, "accessDenied", "Access Denied: Project p", std::string(kRole)},
      {"invalidQuery Not found", 400, body("invalidQuery", "Not found: Table p:d.t"),
       ErrorKind::not_found, "invalidQuery", "Not found: Table p:d.t", std::nullopt},
      {"invalidQuery otherwise", 400, body("invalidQuery", "Unrecognized name: x"),
       ErrorKind::syntax, "invalidQuery", "Unrecognized name: x", std::nullopt},
      {"429 rateLimitExceeded", 429, body("rateLimitExceeded", "Exceeded rate limits"),
       ErrorKind::server, "rateLimitExceeded", "Exceeded rate limits", std::string(kQuota)},
      {"HTML 502", 502, "<html><body>Bad Gateway</body></html>", ErrorKind::server, std::nullopt,
       "BigQuery answered HTTP 502.", std::nullopt},
      {"status text as code", 404, R"({"error":{"message":"gone","status":"NOT_FOUND"}})",
       ErrorKind::not_found, "NOT_FOUND", "gone", std::nullopt},
      {"message decides", 500, body("backendError", "Syntax error: Unexpected end"),
       ErrorKind::syntax, "backendError", "Syntax error: Unexpected end", std::nullopt},
      {"401 without a message", 401, "", ErrorKind::auth, std::nullopt,
       "BigQuery answered HTTP 401.",
       "Check the username and password. The saved password was not changed."},
      {"409 plain", 409, "{}", ErrorKind::constraint, std::nullopt, "BigQuery answered HTTP 409.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const core::Error e = http_api_error(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.action, c.action) << c.name;
    EXPECT_FALSE(e.detail || e.hint) << c.name;
  }
  // A failed job's error is not an HTTP answer: no status decides its kind.
  EXPECT_EQ(bigquery_error(false, 0, "backendError", "Internal").kind, ErrorKind::server);
}

TEST(BigQueryErrors, TransportFailuresKeepTheirKind) {
  EXPECT_EQ(transport_error(core::Error::network("SSL certificate problem")).kind, ErrorKind::tls);
  EXPECT_EQ(transport_error(core::Error::timeout("Timeout was reached")).kind, ErrorKind::timeout);
  const core::Error e = transport_error(core::Error::network("Could not connect"));
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_EQ(e.message, "BigQuery could not be reached: Could not connect");
}

TEST(BigQueryUrls, BaseAndSegments) {
  const auto base = [](std::string endpoint) {
    core::ConnConfig c;
    c.engine = core::EngineKind::bigquery;
    if (!endpoint.empty()) c.properties["endpoint"] = endpoint;
    auto r = rest_base_url(c);
    return r ? *r : "error: " + r.error().message;
  };
  EXPECT_EQ(base(""), "https://bigquery.googleapis.com/bigquery/v2/");
  EXPECT_EQ(base(" https://127.0.0.1:9050/// "), "https://127.0.0.1:9050/bigquery/v2/");
  EXPECT_EQ(base("///"), "error: The endpoint is not a valid URL.");

  RestClient client;
  client.base = "https://h/bigquery/v2/";
  const std::vector<std::string> segs = {"datasets", "a/b?c%d", "t 1", "x.y:z", "...", ".a"};
  EXPECT_EQ(*api_url(client, "p", segs),
            "https://h/bigquery/v2/projects/p/datasets/a%2Fb%3Fc%25d/t%201/x.y:z/.../.a");
  EXPECT_EQ(*api_url(client, "", segs), "https://h/bigquery/v2/projects");
  // An id that would be a step in the path is refused, in any place.
  for (std::string_view dot : {".", ".."}) {
    const std::vector<std::string> with_dot = {"datasets", "d", "tables", std::string(dot)};
    const auto refused = api_url(client, "p", with_dot);
    ASSERT_FALSE(refused) << dot;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, "The name \"" + std::string(dot) +
                                           "\" cannot be used: it would name a different path.");
    EXPECT_FALSE(api_url(client, dot, segs));
  }
}

TEST(BigQueryKeyFiles, FirstProblemIsReported) {
  const std::string sa_head = R"({"type":"service_account","client_email":"a@b.c",)";
  const struct {
    std::string text;
    std::string detail;
  } cases[] = {
      {"", "it is not JSON"},
      {"plain text", "it is not JSON"},
      {R"({"client_email":"a@b.c"})", "it is not JSON"},
      {R"({"type":"service_account","type":"service_account"})", "it is not JSON"},
      {R"({"type":"authorized_user"} {})", "it is not JSON"},
      {R"({"type":"service_account","client_email":5})", "it is not JSON"},
      {R"({"type":"service_account"})", "client_email is missing"},
      {R"({"type":"service_account","client_email":"a@b.c"})", "private_key is missing"},
      {sa_head +
           R"("private_key":"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"})",
       "the private key is in the old PKCS #1 format, not PKCS #8"},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s"})",
       "refresh_token is missing"},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","token_uri":"http://x/token"})",
       "the token_uri is not an HTTPS address"},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","token_uri":"HTTPS://x/token"})",
       "the token_uri is not an HTTPS address"},
      {R"({"type":"Service_Account"})", "credentials of type `Service_Account` are not supported"},
  };
  for (const auto& c : cases) {
    auto r = load_key_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::auth) << c.text;
    EXPECT_EQ(r.error().message,
              "The key file is not a usable Google credentials file: " + c.detail + ".")
        << c.text;
    EXPECT_EQ(r.error().action,
              "Download a JSON key for the service account from the Google Cloud console.");
  }
  auto user = load_key_file(
      R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","token_uri":null})");
  ASSERT_TRUE(user);
  EXPECT_EQ(std::get<AuthorizedUser>(*user).token_uri, kDefaultTokenUri);
}

TEST(BigQueryTokens, AnswersOfTheTokenEndpoint) {
  const struct {
    std::string body;
    std::optional<std::int64_t> lifetime_secs;  // nullopt: refused
    std::string message;
  } cases[] = {
      {R"({"access_token":"ya29.a"})", 3600, ""},
      {R"({"access_token":"ya29.a","expires_in":100})", 100, ""},
      {R"({"access_token":"ya29.a","expires_in":999999999})", 86400, ""},
      {R"({"access_token":""})", std::nullopt, "Google refused the credentials: no token"},
      {R"({})", std::nullopt, "Google refused the credentials: no token"},
      {R"({"error":"invalid_grant"})", std::nullopt,
       "Google refused the credentials: invalid_grant"},
      {R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", std::nullopt,
       "Google refused the credentials: Invalid JWT Signature."},
      {"<html>502</html>", std::nullopt, "The Google token endpoint sent an unreadable answer."},
      {R"({"access_token":"a","expires_in":-1})", std::nullopt,
       "The Google token endpoint sent an unreadable answer."},
      {R"({"access_token":"a","expires_in":1.5})", std::nullopt,
       "The Google token endpoint sent an unreadable answer."},
  };
  for (const auto& c : cases) {
    auto r = read_token_answer(c.body);
    if (c.lifetime_secs) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(r->token.str(), "ya29.a");
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->lifetime).count(),
                *c.lifetime_secs)
          << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, ErrorKind::auth) << c.body;
      EXPECT_EQ(r.error().message, c.message) << c.body;
    }
  }
}

}  // namespace
}  // namespace zv::engines::bigquery
