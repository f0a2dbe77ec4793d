/*
 * Pins the signing functions to known signatures and digests. The suite cases build small requests
 * through suite_request and compare only the final signature, which depends on every earlier step.
 * Further tests look at single stages: header folding in the canonical request, the assembled
 * Authorization value, key derivation, and HMAC with long keys. Date and credentials are fixed
 * constants, so the results do not vary between runs.
 */
#include "engines/dynamodb/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::engines::dynamodb {
namespace {

// The published example credentials of the Signature Version 4 test suite.
const AwsCredentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                std::nullopt};
constexpr std::string_view kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTf"
    "lfKD8YUuwthAx7mSEI/qkPpKPi/"
    "kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HF"
    "vlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
    "scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4r"
    "vx3iSIlTJabIQwj2ICCR/oLxBA==";

// Builds a request with the suite's fixed host, date, region and service. The extra headers go
// after x-amz-date, so a name such as my-header1 arrives out of order and the case passes only if
// sigv4_sign sorts. canonical_query stays empty.
SigningRequest suite_request(std::string method,
                             std::vector<std::pair<std::string, std::string>> extra,
                             std::string body = {}) {
  SigningRequest r;
  r.method = std::move(method);
  r.canonical_path = "/";
  r.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.payload = std::move(body);
  r.credentials = kSuiteKeys;
  r.region = "us-east-1";
  r.service = "service";
  // Must equal the x-amz-date header above: the header is signed as a header, while this field
  // feeds the string to sign and the date stamp.
  r.amz_date = "20150830T123600Z";
  return r;
}

TEST(Sigv4, SuiteCases) {
  const struct {
    std::string_view name;
    SigningRequest request;
    std::string_view signature;
  } cases[] = {
      {"get-vanilla", suite_request("GET", {}),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", suite_request("POST", {}),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-header-value-trim",
       suite_request("GET", {{"my-header1", " value1"}, {"my-header2", " \"a   b   c\""}}),
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-header-key-sort", suite_request("POST", {{"my-header1", "value1"}}),
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", suite_request("POST", {{"my-header1", "VALUE1"}}),
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded",
       suite_request("POST", {{"content-type", "application/x-www-form-urlencoded"}},
                     "Param1=value1"),
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       suite_request("POST", {{"x-amz-security-token", std::string(kSuiteToken)}}),
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& c : cases) {
    // Streams the case name because a bare signature mismatch would not tell which request failed;
    // EXPECT lets the remaining cases run.
    EXPECT_EQ(sigv4_sign(c.request).signature, c.signature) << c.name;
  }
}

TEST(Sigv4, FoldsHeaderValuesOnlyForSigning) {
  // The leading tab and the two trailing spaces vanish, and the run of space, tab and two spaces
  // between a and b becomes one space. The quotes get no special treatment.
  const auto r = sigv4_sign(suite_request("GET", {{"my-header2", "\t\"a \t  b\"  "}}));
  EXPECT_THAT(r.canonical_request, testing::HasSubstr("my-header2:\"a b\"\n"));
}

TEST(Sigv4, DynamoDbListTablesWithAndWithoutSessionToken) {
  SigningRequest r;
  r.method = "POST";
  r.canonical_path = "/";
  r.headers = {{"content-type", "application/x-amz-json-1.0"},
               {"host", "dynamodb.us-east-1.amazonaws.com"},
               {"x-amz-date", "20150830T123600Z"},
               {"x-amz-target", "DynamoDB_20120810.ListTables"}};
  r.payload = R"({"Limit":1})";
  r.credentials = kSuiteKeys;
  r.region = "us-east-1";
  r.service = "dynamodb";
  r.amz_date = "20150830T123600Z";
  EXPECT_EQ(sigv4_sign(r).signature,
            "be45d3a883c474fd8ea0e04f3fda90b0b0e33c84de0e2441cac36feb5e0503da");
  // The scope's date, 20150830, is cut from amz_date, and the signature must be the same one
  // sigv4_sign returned above.
  EXPECT_EQ(authorization_header(r),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/dynamodb/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
            "Signature=be45d3a883c474fd8ea0e04f3fda90b0b0e33c84de0e2441cac36feb5e0503da");

  // Signing does not read credentials.session_token; the token changes the signature because it is
  // also a header. It is appended last, yet must be listed between x-amz-date and x-amz-target.
  r.headers.emplace_back("x-amz-security-token", "FQoGZXIvYXdzEXAMPLETOKEN");
  r.credentials.session_token = "FQoGZXIvYXdzEXAMPLETOKEN";
  EXPECT_EQ(sigv4_sign(r).signature,
            "0686db6c78a21bcc83c36a15e615c86f0411c87c40a5baea20db9086cca3741c");
  EXPECT_THAT(authorization_header(r),
              testing::HasSubstr(
                  "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target,"));
}

TEST(Sigv4, IamSigningKeyExample) {
  // Checks the derivation chain alone, so a failure here points at the key and not at the
  // canonical request.
  EXPECT_EQ(
      hex(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
      "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(Sigv4, HmacWithKeysLongerThanTheBlock) {
  // 131 bytes exceeds SHA-256's 64-byte block, so both checks go through the branch that hashes
  // the key first.
  const std::string key(131, '\xaa');
  EXPECT_EQ(hex(hmac_sha256(key, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(
      hex(hmac_sha256(key,
                      "This is a test using a larger than block-size key and a larger than "
                      "block-size data. The key needs to be hashed before being used by the HMAC "
                      "algorithm.")),
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

}  // namespace
}  // namespace zv::engines::dynamodb
