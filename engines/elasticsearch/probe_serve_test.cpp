// Black-box: the real binary's test_connection against servers that answer
// the root path with 200 but are not clusters (a proxy's page, a plain-text
// answer, JSON without a version), and against the fake cluster itself.

#include <gtest/gtest.h>

#include <string>

#include "core/profile/conn_config.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/fake_http/fake_http.h"
#include "testing/serve_fixture.h"

namespace zv::engines::elasticsearch {
namespace {

namespace fe = zv::testing::fake_elasticsearch;
namespace fh = zv::testing::fake_http;

// The tests see the probe only through the answer of the running binary: its status, error kind,
// message and detail.
class ElasticsearchProbeServeTest : public zv::testing::ServeFixture {
 protected:
  // Sends the connection as a draft inside the request, so nothing has to be saved first. SSL is
  // disabled because the test servers are reached over plain HTTP on the loopback address.
  zv::testing::ServeAnswer test_connection(std::uint16_t port) {
    core::ConnConfig config;
    config.engine = core::EngineKind::elasticsearch;
    config.host = "127.0.0.1";
    config.port = port;
    config.ssl_mode = core::SslMode::disable;
    config.connect_timeout_secs = 10;
    const SavedConnection saved{.name = "probe", .config = config};
    return ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  }
};

TEST_F(ElasticsearchProbeServeTest, OnlyAClustersDescriptionPassesTheProbe) {
  // These servers all answer with status 200, so only the content can give them away. The expected
  // detail is the body made fit to show: runs of white space become one space, a secret is masked
  // up to the next white space (which takes "</body>" along with the token), and each invalid byte
  // becomes U+FFFD.
  const struct {
    std::string name;
    std::string content_type;
    std::string body;
    std::string want_message;
    std::string want_detail;
  } cases[] = {
      {"captive portal", "text/html; charset=utf-8",
       "<!DOCTYPE html>\n<html>\n  <body>Sign in to the Wi-Fi token=abc123</body>\n</html>\n",
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with a page that "
       "is not JSON (text/html; charset=utf-8).",
       "<!DOCTYPE html> <html> <body>Sign in to the Wi-Fi token=*** </html>"},
      {"plain text", "text/plain", "OK",
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with a page that "
       "is not JSON (text/plain).",
       "OK"},
      {"no content type, invalid UTF-8", "", std::string("up \xff\xfe ok"),
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with a page that "
       "is not JSON (no content type).",
       "up \xef\xbf\xbd\xef\xbf\xbd ok"},
      {"JSON without a version", "application/json", R"({"status":"green","name":"gateway"})",
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with JSON "
       "without a version number (application/json).",
       R"({"status":"green","name":"gateway"})"},
      {"a version that is not an object", "application/json", R"({"version":"8.15.0"})",
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with JSON "
       "without a version number (application/json).",
       R"({"version":"8.15.0"})"},
      {"an empty body", "application/json", "",
       "The server is not an Elasticsearch or OpenSearch cluster: it answered / with a page that "
       "is not JSON (application/json).",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = fh::Server::start({});
    ASSERT_TRUE(server);
    // The handler refers to the current case instead of copying it. That holds because the server
    // is local to the loop body and ends before the case changes.
    server->route("GET", "/", [&](const fh::Request&) {
      fh::Reply r;
      r.status = 200;
      r.body = c.body;
      // Leaving the header out, not sending it empty, is what makes the message say "no content
      // type".
      if (!c.content_type.empty()) r.headers.push_back({"Content-Type", c.content_type});
      return r;
    });
    const zv::testing::ServeAnswer a = test_connection(server->port());
    ASSERT_EQ(a.status, 400u) << a.body;
    EXPECT_EQ(a.kind(), "network") << a.body;
    EXPECT_EQ(a.message(), c.want_message) << a.body;
    // A missing detail and a null detail are different results. The member must exist in each
    // case, and it is null only for the empty body.
    const core::json::Value* detail = a.value.is_object() ? a.value.find("detail") : nullptr;
    ASSERT_NE(detail, nullptr) << a.body;
    if (c.want_detail.empty()) {
      EXPECT_TRUE(detail->is_null()) << a.body;
    } else {
      ASSERT_TRUE(detail->is_string()) << a.body;
      EXPECT_EQ(detail->as_string(), c.want_detail);
    }
  }
}

TEST_F(ElasticsearchProbeServeTest, TheFakeClusterAndOpenSearchPassTheProbe) {
  // The accepting side of the probe: both flavors must pass, and the version text must name the
  // right product, which shows that the flavor was recognized and not assumed.
  const struct {
    fe::Flavor flavor;
    std::string want_version;
  } cases[] = {
      {fe::Flavor::elasticsearch, "Elasticsearch 8.15.0"},
      {fe::Flavor::opensearch, "OpenSearch 2.11.0"},
  };
  for (const auto& c : cases) {
    // Only the flavor differs from the default configuration, so a failure in one case points at
    // how that flavor is told apart.
    fe::Config config;
    config.flavor = c.flavor;
    auto fake = fe::FakeCluster::start(config);
    ASSERT_TRUE(fake);
    const zv::testing::ServeAnswer a = test_connection(fake->port());
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.value.find("version")->as_string(), c.want_version);
  }
}

}  // namespace
}  // namespace zv::engines::elasticsearch
