// The fake cluster is protocol-true when the official Node.js clients,
// unmodified, work against it over verified TLS: each indexes, bulks (with a
// failed item), pages with search_after, scrolls, counts, deletes and is
// refused with a wrong password. A document the engine writes is read by the
// client, and the engine reads the client's documents.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_elasticsearch {
namespace {

namespace fs = std::filesystem;

class OfficialClient : public ::testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(client_ / "node_modules/@elastic/elasticsearch") &&
                fs::exists(client_ / "node_modules/@opensearch-project/opensearch"))
        << "the official clients are not installed in " << client_ << ": run scripts/install-deps";
    ASSERT_TRUE(pki_.ok);
    config_.flavor = GetParam();
    config_.user = "zv";
    config_.password = "pw-for-this-test";
    config_.cert_file = pki_.cert;
    config_.key_file = pki_.key;
    fake_ = FakeCluster::start(config_);
    ASSERT_TRUE(fake_);
  }

  bool opensearch() const { return GetParam() == Flavor::opensearch; }

  // Runs one of the client's scripts against the fake over verified TLS: the
  // JSON of its last line. A script that could not run or said it failed
  // fails the test, with all it printed.
  nlohmann::json run_script(const std::string& script) {
    std::string text =
        run_capture("cd '" + client_.string() +
                    "' && ZV_ES_FLAVOR=" + (opensearch() ? "opensearch" : "elasticsearch") +
                    " ZV_ES_URL=" + fake_->base_url() + " ZV_ES_CA='" + pki_.ca +
                    "' ZV_ES_USER=zv ZV_ES_PASSWORD=" + config_.password + " '" + node_binary() +
                    "' " + script + " 2>&1");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string log = text;
    if (const auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
    auto got = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(got.is_discarded()) << log;
    EXPECT_FALSE(got.contains("failed")) << text;
    return got.is_discarded() ? nlohmann::json::object() : got;
  }

  const fs::path client_ = ZV_FAKE_ELASTICSEARCH_CLIENT_DIR;
  const TestPki& pki_ = test_pki();
  Config config_;
  std::unique_ptr<FakeCluster> fake_;
};

TEST_P(OfficialClient, IndexesBulksPagesScrollsCountsDeletesAndIsRefused) {
  // The engine writes a document the client then reads.
  auto tls =
      zv::engines::elasticsearch::local_request(fake_->port(), "zv", config_.password, pki_.ca);
  auto session = zv::engines::elasticsearch::EsSession::open(tls);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto wrote = (*session)->execute(
      "PUT /from_engine/_doc/e1?refresh=true\n{\"written_by\":\"engine\",\"n\":7}", {}, 10, 0);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;

  const bool os = opensearch();
  const auto got = run_script("drive.mjs");
  if (HasFailure()) return;

  using nlohmann::json;
  EXPECT_EQ(got["info"], os ? "2.11.0" : "8.15.0");
  EXPECT_EQ(got["indexed"], "created");
  EXPECT_EQ(got["bulk"], json::parse(R"({"errors": true, "failed": ["bad"]})"));
  EXPECT_EQ(got["search_after"], json::parse("[2,3,4,5,6,7,8,9,10,11,12]"));
  EXPECT_EQ(got["scrolled"], 12);
  EXPECT_EQ(got["cleared"], true);
  EXPECT_EQ(got["count"], 11) << "b1 to b12 match title:book; NOT n:3 drops one";
  EXPECT_EQ(got["deleted"], "deleted");
  EXPECT_EQ(got["after_delete"], 11);
  EXPECT_EQ(got["from_engine"], json::parse(R"({"written_by":"engine","n":7})"));
  EXPECT_EQ(got["unauthorized"], 401);
  EXPECT_EQ(got["sorts"], json::parse(R"({
      "text": {"status": 400, "type": "illegal_argument_exception"},
      "keyword": 1,
      "unmapped": {"status": 400, "type": "query_shard_exception"},
      "unmapped_type": 1})"))
      << got["sorts"].dump();
  {
    const std::string refused =
        os ? "400 mapper_parsing_exception" : "400 document_parsing_exception";
    // One per document of drive.mjs: integer 'abc', 2^31, -2^31-1, 2^31-1, '12', 1.9; long 2^63
    // and 2^63-1 as text; short 32768, byte -129, unsigned_long -1; dates 2024-02-30,
    // 2023-02-29, 2024-02-29, month 13, hour 24, a zoned time, epoch millis, a word.
    const json want = {refused, refused, refused, 201,     201,     201,     refused,
                       201,     refused, refused, refused, refused, refused, 201,
                       refused, refused, 201,     201,     refused};
    EXPECT_EQ(got["typed"]["single"], want) << got["typed"].dump();
    EXPECT_EQ(got["typed"]["bulk"], want) << got["typed"].dump();
    EXPECT_EQ(got["typed"]["updates"], json({refused, refused, "updated"})) << got["typed"].dump();
    EXPECT_EQ(got["typed"]["bulk_update"], json({refused})) << got["typed"].dump();
    EXPECT_EQ(got["typed"]["errors"], true);
    EXPECT_EQ(got["typed"]["count"], 14)
        << "each accepted document once alone and once in the bulk";
  }
  EXPECT_EQ(fake_->open_scrolls(), 0u);

  // And the engine reads what the client wrote.
  auto read = (*session)->execute("GET /books/_search\n{\"sort\":[{\"n\":\"desc\"}],\"size\":1}",
                                  {}, 10, 0);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][1].to_text(), "b12");
  EXPECT_EQ(read->notices, (std::vector<std::string>{"11 hits in 1 ms."}));
}

TEST_P(OfficialClient, BuildsACatalogThatTheEngineSeesAlike) {
  const auto got = run_script("catalog.mjs");
  if (HasFailure()) return;
  using nlohmann::json;
  EXPECT_EQ(got["cat"], json::parse(R"([".ds-events-000001", "shop"])"));
  EXPECT_EQ(got["mapping"], json::parse(R"(["user", "total"])"));
  EXPECT_EQ(got["aliases"], json::parse(R"(["shop_read>shop"])"));
  EXPECT_EQ(got["task_nodes"], json::parse(R"(["zvnode1"])"));

  // The engine's tree and structure over the same cluster.
  auto session = zv::engines::elasticsearch::EsSession::open(
      zv::engines::elasticsearch::local_request(fake_->port(), "zv", config_.password, pki_.ca));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  core::ObjectRef root;
  root.kind = core::ObjectKind::database;
  root.name = root.database = "zv-cluster";
  auto tree = (*session)->list_children(root);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  std::string names;
  for (const auto& n : *tree) names += n.object.name + " ";
  EXPECT_EQ(names, "shop events shop_read ");
  core::ObjectRef shop;
  shop.name = "shop_read";
  shop.kind = core::ObjectKind::view;
  auto structure = (*session)->table_structure(shop);
  ASSERT_TRUE(structure.has_value()) << structure.error().message;
  std::string columns;
  for (const auto& c : structure->columns) columns += c.name + " ";
  EXPECT_EQ(columns, "_id user user.name user.age total ");
}

// What a cluster refuses, each with its own status and reason: a mapping
// change of a field's type (nested too) leaves the mapping and its checks as
// they were, while a new field is added; an id past 512 bytes; a negative
// size or from, in the body or the address; a scroll batch past the window.
TEST_P(OfficialClient, RefusesTypeChangesLongIdsAndNegativePages) {
  const auto got = run_script("refusals.mjs");
  if (HasFailure()) return;
  using nlohmann::json;
  const std::string bad = "400 illegal_argument_exception: ";
  const struct {
    const char* key;
    std::string want;
  } mapping[] = {
      {"to_text", bad + "mapper [n] cannot be changed from type [integer] to [text]"},
      {"to_long", bad + "mapper [n] cannot be changed from type [integer] to [long]"},
      {"nested_to_keyword",
       bad + "mapper [user.age] cannot be changed from type [short] to [keyword]"},
      {"object_to_text", bad + "can't merge a non object mapping [user] with an object mapping"},
      {"leaf_to_object", bad + "can't merge a non object mapping [n] with an object mapping"},
      {"same_type", "ok"},
      {"added", "ok"},
  };
  for (const auto& c : mapping) EXPECT_EQ(got["mapping"][c.key], c.want) << c.key;
  EXPECT_EQ(got["mapped"], json::parse(R"({
      "n": {"type": "integer"},
      "user": {"properties": {"age": {"type": "short"}, "name": {"type": "keyword"}}},
      "title": {"type": "text"}})"))
      << got["mapped"].dump();
  EXPECT_EQ(got["still_checked"].get<std::string>().substr(0, 4), "400 ") << got["still_checked"];

  EXPECT_EQ(got["ids"]["at_limit"], "ok");
  EXPECT_EQ(got["ids"]["past_limit"],
            "400 action_request_validation_exception: Validation Failed: 1: id [" +
                std::string(513, 'i') +
                "] is too long, must be no longer than 512 bytes but was: 513;");
  const struct {
    const char* key;
    std::string want;
  } pages[] = {
      {"size_body", bad + "[size] parameter cannot be negative, found [-1]"},
      {"from_body", bad + "[from] parameter cannot be negative, found [-2]"},
      {"size_param", bad + "[size] parameter cannot be negative, found [-1]"},
      {"from_param", bad + "[from] parameter cannot be negative, found [-3]"},
      {"scroll_batch",
       bad + "Batch size is too large, size must be less than or equal to: [10000] but was "
             "[10001]. Scroll batch sizes cost as much memory as result windows so they are "
             "controlled by the [index.max_result_window] index level setting."},
      {"scroll_at_window", "ok"},
  };
  for (const auto& c : pages) EXPECT_EQ(got["pages"][c.key], c.want) << c.key;
}

// A mapping's `dynamic` setting, as a cluster reads it: "strict" refuses an
// unknown field (alone and per _bulk item) and maps nothing; false keeps it
// in _source but neither maps nor indexes it; an object's own setting rules
// below it; a dotted name is a field of its object.
TEST_P(OfficialClient, DynamicStrictRefusesAndFalseKeepsWithoutIndexing) {
  const auto got = run_script("dynamic.mjs");
  if (HasFailure()) return;
  using nlohmann::json;
  const std::string parsing = std::string("400 ") + (opensearch() ? "mapper_parsing_exception"
                                                                  : "document_parsing_exception");
  const std::string strict = "400 strict_dynamic_mapping_exception: mapping set to strict, ";
  EXPECT_EQ(got["strict"]["alone"],
            strict + "dynamic introduction of [extra] within [_doc] is not allowed");
  EXPECT_EQ(got["strict"]["nested"], "ok");
  EXPECT_EQ(got["strict"]["dotted"],
            strict + "dynamic introduction of [k2] within [_doc] is not allowed");
  EXPECT_EQ(got["strict"]["bulk"],
            json::parse(R"([["b1", 201, null, null], ["b2", 400, "strict_dynamic_mapping_exception",
                "mapping set to strict, dynamic introduction of [extra] within [_doc] is not allowed"]])"))
      << got["strict"]["bulk"].dump();
  const json& props = got["strict"]["mapping"]["properties"];
  EXPECT_FALSE(props.contains("extra")) << props.dump();
  EXPECT_FALSE(props.contains("k2")) << props.dump();
  EXPECT_EQ(props["o"]["properties"]["x"]["type"], "long") << props.dump();
  EXPECT_EQ(got["strict"]["stored"], json::parse(R"(["s2", "b1"])"));

  EXPECT_EQ(got["loose"]["kept"], "ok");
  EXPECT_EQ(got["loose"]["inner_strict"],
            strict + "dynamic introduction of [b] within [inner] is not allowed");
  EXPECT_EQ(got["loose"]["source"],
            json::parse(R"({"k":"a","extra":"hidden","more":{"deep":"x"}})"));
  EXPECT_EQ(got["loose"]["by_extra"], json::array());
  EXPECT_EQ(got["loose"]["by_deep"], json::array());
  EXPECT_EQ(got["loose"]["by_k"], json::parse(R"(["l1"])"));
  EXPECT_EQ(got["loose"]["mapping"]["properties"].size(), 2u) << got["loose"]["mapping"].dump();
  EXPECT_FALSE(got["loose"]["mapping"]["properties"].contains("extra"));

  EXPECT_EQ(got["dotted"]["written"], "ok");
  const json& dotted = got["dotted"]["mapping"]["properties"];
  EXPECT_FALSE(dotted.contains("o.a")) << dotted.dump();
  EXPECT_EQ(dotted["o"]["properties"]["a"]["type"], "text") << dotted.dump();
  EXPECT_EQ(got["dotted"]["found"], json::parse(R"(["d1"])"));
  EXPECT_EQ(got["dotted"]["under_concrete"],
            parsing +
                ": Could not dynamically add mapping for field [n.b]. Existing mapping for "
                "[n] must be of type object but found [long].");
  EXPECT_EQ(got["dotted"]["made_strict"], "ok");
  EXPECT_EQ(got["dotted"]["then"],
            strict + "dynamic introduction of [b] within [o] is not allowed");
}

INSTANTIATE_TEST_SUITE_P(Flavors, OfficialClient,
                         ::testing::Values(Flavor::elasticsearch, Flavor::opensearch),
                         [](const auto& info) {
                           return info.param == Flavor::opensearch ? "OpenSearch" : "Elasticsearch";
                         });

// A held search ends when its client hangs up, as a cluster cancels the
// search of a closed HTTP channel; a search of another index is not held.
TEST(FakeClusterHold, AHeldSearchEndsWhenItsClientHangsUp) {
  auto fake = FakeCluster::start(Config{});
  ASSERT_TRUE(fake);
  fake->put_document("zv_held", "h1", R"({"n":1})");
  fake->put_document("free", "f1", R"({"n":1})");
  fake->hold_searches_of("zv_held");
  const auto open_search = [&](std::string_view index) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(fake->port());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    const std::string head = "GET /" + std::string(index) +
                             "/_search HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    return ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())
               ? fd
               : -1;
  };
  const auto eventually = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  const int free = open_search("free");
  ASSERT_GE(free, 0);
  char buf[512];
  EXPECT_GT(::recv(free, buf, sizeof buf, 0), 0) << "a search of another index was held";
  ::close(free);

  const int held = open_search("zv_held");
  ASSERT_GE(held, 0);
  ASSERT_TRUE(fake->wait_held(1));
  ::close(held);
  EXPECT_TRUE(eventually([&] { return fake->held_searches() == 0; }))
      << "the search of a client that left is still held";
}

}  // namespace
}  // namespace zv::testing::fake_elasticsearch
