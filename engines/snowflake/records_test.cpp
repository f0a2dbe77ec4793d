// The answer records as the JSON reader reads them, and the parts of the
// address and the request bodies that are pure functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "engines/snowflake/client.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;
using ::testing::HasSubstr;

// A syntax error from the parser and a shape error from read_json leave through the same error
// type, so the tests compare messages without caring which stage refused.
json::Read<void> read_data(std::string_view text, QueryData& out) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_json(*v, out);
}

// An absent member and a null one are different things here: `{}` reads, while a null `rowtype` or
// `chunkHeaders` is refused. Unknown members such as `extra` are passed over, and a member given
// twice is an error rather than the last one winning.
TEST(SnowflakeRecords, QueryDataReadsAndRefusesAsTheReaderSays) {
  const struct {
    std::string text;
    std::string refusal;  // "" reads
  } cases[] = {
      {R"({"rowtype": [{"name": "A", "type": "fixed"}], "extra": {"x": [1]}})", ""},
      {R"({})", ""},
      {R"({"rowtype": null})", "expected a sequence"},
      {R"({"chunkHeaders": null})", "expected a map"},
      {R"({"rowtype": [{"name": "A"}]})", "missing field `type`"},
      {R"({"rowtype": [{"name": "A", "type": "fixed", "scale": 2.0}]})", "expected i64"},
      {R"({"chunks": [{"rowCount": 3}]})", "missing field `url`"},
      {R"({"chunks": [{"url": "u", "rowCount": -1}]})", "invalid value"},
      {R"({"rowtype": [], "rowtype": []})", "duplicate field `rowtype`"},
      {R"({"rowset": [1]})", "expected a sequence"},
      {R"({"rowtype": [5]})", "expected struct RowType"},
  };
  for (const auto& c : cases) {
    // Each case gets its own record, so nothing read by an earlier case can make a later one pass.
    QueryData d;
    auto r = read_data(c.text, d);
    // When a case that should be refused reads after all, the text "read" stands in for the
    // message. It contains none of the listed refusals, so the match fails with the JSON shown and
    // error() is not called on a success.
    if (c.refusal.empty())
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    else
      EXPECT_THAT(r ? std::string("read") : r.error().message, HasSubstr(c.refusal)) << c.text;
  }
  // The values themselves are checked on one fuller document: a negative scale survives, an absent
  // `nullable` is false, and a null `rowCount` counts as unknown, not as zero.
  QueryData d;
  ASSERT_TRUE(read_data(
      R"({"rowtype": [{"name": "A", "type": "fixed", "scale": -3}], "chunks": [{"url": "u", "rowCount": null}],
          "chunkHeaders": {"x-amz": "1", "n": 2}, "rowset": [["1", null]]})",
      d));
  EXPECT_EQ(d.rowtype.at(0).scale, -3);
  EXPECT_FALSE(d.rowtype.at(0).nullable);
  EXPECT_FALSE(d.chunks.at(0).row_count);
  // The headers stay raw JSON, order and number included. Only later does download_chunk pass over
  // the members that are not strings, so of these two it would send just `x-amz`.
  EXPECT_EQ(json::to_string(d.chunk_headers), R"({"x-amz":"1","n":2})");
  // A null cell still takes its place in the row; dropping it would shift the cells after it into
  // the wrong columns.
  EXPECT_EQ(d.rowset->at(0).size(), 2u);
  // An absent data is a null where the record was expected.
  QueryData none;
  EXPECT_THAT(read_json(json::Value(), none).error().message, HasSubstr("struct QueryData"));
}

core::ConnConfig profile(std::string host, std::uint16_t port, core::SslMode mode) {
  core::ConnConfig p;
  p.host = std::move(host);
  p.port = port;
  p.ssl_mode = mode;
  return p;
}

// The expected account is the trimmed property with its case kept or, when that is missing or
// blank, the host's first label in capitals. The port shows in the URL only when it is neither 0
// nor the scheme's default, so plain http keeps 443 and drops 80.
TEST(SnowflakeAddress, BaseAddressAndAccountName) {
  using core::SslMode;
  const struct {
    core::ConnConfig p;
    std::string account_property;
    std::string url, account;
  } cases[] = {
      {profile("xy12345", 443, SslMode::require), "", "https://xy12345.snowflakecomputing.com",
       "XY12345"},
      {profile("xy12345.eu-west-1.aws", 0, SslMode::require), "",
       "https://xy12345.eu-west-1.aws.snowflakecomputing.com", "XY12345"},
      {profile("myorg-prod.snowflakecomputing.com", 0, SslMode::verify_full), " myorg-prod ",
       "https://myorg-prod.snowflakecomputing.com", "myorg-prod"},
      {profile("xy12345", 0, SslMode::require), "   ", "https://xy12345.snowflakecomputing.com",
       "XY12345"},
      {profile("localhost", 8080, SslMode::disable), "", "http://localhost:8080", "LOCALHOST"},
      {profile("localhost", 80, SslMode::disable), "", "http://localhost", "LOCALHOST"},
      {profile("localhost", 443, SslMode::disable), "", "http://localhost:443", "LOCALHOST"},
      {profile("10.1.2.3", 0, SslMode::require), "", "https://10.1.2.3", "10"},
      {profile("::1", 8443, SslMode::require), "", "https://[::1]:8443", "::1"},
  };
  // Taken by copy, because the next line writes the account into the profile and the table is
  // const.
  for (auto c : cases) {
    // An empty text leaves the property out altogether, while the case of three blanks does set
    // it, so both ways of having no account are covered.
    if (!c.account_property.empty()) c.p.properties["account"] = c.account_property;
    EXPECT_EQ(snowflake_base_url(c.p), c.url) << c.p.host;
    EXPECT_EQ(snowflake_account(c.p), c.account) << c.p.host;
  }
  // Through a tunnel only the port changes: the URL keeps the Snowflake host name and does not
  // show 127.0.0.1.
  const auto tunnel = core::SocketAddress::parse("127.0.0.1", 54000);
  EXPECT_EQ(snowflake_base_url(profile("xy12345", 443, SslMode::require), tunnel),
            "https://xy12345.snowflakecomputing.com:54000");
}

TEST(SnowflakeAddress, PlainHttpOnlyToThisMachine) {
  for (const char* host : {"xy12345", "10.1.2.3", "example.com"}) {
    core::ConnectionRequest req;
    req.profile = std::make_shared<core::ConnConfig>(profile(host, 80, core::SslMode::disable));
    auto c = SnowflakeClient::create(req);
    // An unexpected success has to end the test here, as the lines below read c.error().
    ASSERT_FALSE(c) << host;
    EXPECT_EQ(c.error().kind, core::ErrorKind::invalid_input);
    EXPECT_EQ(c.error().message,
              "Snowflake is reached over HTTPS; plain HTTP is allowed only to this machine.");
  }
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    core::ConnectionRequest req;
    req.profile = std::make_shared<core::ConnConfig>(profile(host, 80, core::SslMode::disable));
    EXPECT_TRUE(SnowflakeClient::create(req)) << host;
  }
  // A tunnel does not make a public host local.
  core::ConnectionRequest req;
  req.profile = std::make_shared<core::ConnConfig>(profile("xy12345", 80, core::SslMode::disable));
  req.tunnel = core::SocketAddress::parse("127.0.0.1", 54000);
  EXPECT_FALSE(SnowflakeClient::create(req));
}

// The URL is the base with the path appended, so the path must begin with exactly one slash and
// have something after it. Forms that could name another host, and line breaks that could split
// the request, give no URL at all.
TEST(SnowflakeAddress, OnlyAPathOnTheSameHostIsAResultUrl) {
  const std::string base = "https://xy12345.snowflakecomputing.com";
  EXPECT_EQ(result_url(base, "/queries/01-ab/result?x=1"),
            "https://xy12345.snowflakecomputing.com/queries/01-ab/result?x=1");
  for (const char* bad : {"//evil.example/x", "https://evil.example/x", "queries/x", "/a\r\nb",
                          "/x@evil.example", "", "/", "/\\evil.example"})
    EXPECT_FALSE(result_url(base, bad)) << bad;
}

TEST(SnowflakeStatements, TheBodyOfAStatement) {
  EXPECT_EQ(query_body("SELECT 1", {}),
            R"({"sqlText":"SELECT 1","asyncExec":false,"sequenceId":1,"querySubmissionTime":0})");
  // Bindings are keyed by position counted from 1, and a null parameter keeps its number and its
  // TEXT type with a JSON null as value. With no parameters, as above, the `bindings` member is
  // left out entirely.
  EXPECT_EQ(query_body("S", {"a", std::nullopt, "b"}),
            R"({"sqlText":"S","asyncExec":false,"sequenceId":1,"querySubmissionTime":0,)"
            R"("bindings":{"1":{"type":"TEXT","value":"a"},"2":{"type":"TEXT","value":null},)"
            R"("3":{"type":"TEXT","value":"b"}}})");
  // Ten is the smallest count at which order by number and order by text differ: sorted as text,
  // "10" would come before "9".
  std::vector<std::optional<std::string>> ten(10, std::string("v"));
  const std::string body = query_body("S", ten);
  EXPECT_LT(body.find("\"9\":"), body.find("\"10\":"));
}

}  // namespace
}  // namespace zv::engines::snowflake
