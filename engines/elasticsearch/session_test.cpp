// The session against the fake cluster in process: the probe, console
// requests, paging, cancel through the task API, the scrolled export, the
// read-only guard and the path refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "core/profile/base64.h"
#include "core/profile/conn_config.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engines/common/silent_peer.h"
#include "engines/elasticsearch/adapter.h"
#include "engines/elasticsearch/rows.h"
#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/matchers.h"
#include "testing/test_pki.h"

namespace zv::engines::elasticsearch {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fe = zv::testing::fake_elasticsearch;

// The EXPECT records a failed start without ending the test, since a helper that returns a value
// cannot use ASSERT.
std::unique_ptr<fe::FakeCluster> start(fe::Config config = {}) {
  auto fake = fe::FakeCluster::start(std::move(config));
  EXPECT_TRUE(fake);
  return fake;
}

// Gives null when the open fails. A successful open puts two requests in the transcript, the root
// probe and the authenticate call, so the tests below count their own requests from index 2.
std::shared_ptr<EsSession> open(const fe::FakeCluster& fake, bool read_only = false) {
  auto s = EsSession::open(local_request(fake.port(), "", "", std::nullopt, read_only));
  EXPECT_THAT(s, IsOk());
  return s ? *s : nullptr;
}

// Writes n documents numbered from `first`: first 5 and n 2 give d0005 and d0006, with the field
// `n` equal to 5 and 6. The documents go straight into the fake's store and leave nothing in the
// transcript.
void fill(fe::FakeCluster& fake, const std::string& index, int n, int first = 0) {
  for (int i = first; i < first + n; ++i)
    fake.put_document(index, fmt::format("d{:04}", i),
                      fmt::format(R"({{"n":{},"name":"doc {}"}})", i, i));
}

// Reduces the transcript to method and target in order of arrival, so one comparison checks the
// order of requests and that no extra one was sent.
std::vector<std::string> targets(const fe::FakeCluster& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.transcript()) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(EsSessionOpen, ProbeFillsTheServerInfo) {
  const struct {
    fe::Flavor flavor;
    bool version;
    bool cluster_name;
    std::string user;
    std::string want_version, want_database, want_user;
  } cases[] = {
      {fe::Flavor::opensearch, true, true, "", "OpenSearch 2.11.0", "zv-cluster", "anonymous"},
      {fe::Flavor::elasticsearch, true, false, "", "Elasticsearch 8.15.0", "cluster", "anonymous"},
      {fe::Flavor::elasticsearch, true, true, "elastic", "Elasticsearch 8.15.0", "zv-cluster",
       "elastic"},
  };
  for (const auto& c : cases) {
    fe::Config config;
    config.flavor = c.flavor;
    config.root_version = c.version;
    config.root_cluster_name = c.cluster_name;
    config.user = c.user;
    config.password = c.user.empty() ? "" : "pw-of-the-test";
    auto fake = start(config);
    auto info = make_adapter()->test(local_request(fake->port(), c.user, config.password));
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->version, c.want_version);
    EXPECT_EQ(info->database, c.want_database);
    EXPECT_EQ(info->user, c.want_user);
    // Without a CA file local_request turns TLS off, so there is no TLS state to report.
    EXPECT_EQ(info->tls, std::nullopt);
    EXPECT_EQ(targets(*fake), (std::vector<std::string>{"GET /", "GET /_security/_authenticate"}));
  }
}

TEST(EsSessionOpen, ARootAnswerWithoutAVersionIsNoCluster) {
  fe::Config config;
  config.root_version = false;
  auto fake = start(config);
  auto got = make_adapter()->test(local_request(fake->port(), "", ""));
  EXPECT_THAT(got, ErrorIs(ErrorKind::network,
                           "The server is not an Elasticsearch or OpenSearch cluster: it answered "
                           "/ with JSON without a version number (application/json)."));
  // The probe stops at the root answer; the authenticate request is not sent to a server that
  // failed the first check.
  EXPECT_EQ(targets(*fake), (std::vector<std::string>{"GET /"}));
}

TEST(EsSessionOpen, ASilentServerEndsTheConnectWithinItsTimeOut) {
  common::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  core::ConnectionRequest req = local_request(peer.port(), "", "");
  // The change is made on a copy of the profile that then replaces the one in the request. It
  // lowers the 5 s of local_request to 1 s, the figure the error has to name.
  auto p = std::make_shared<core::ConnConfig>(*req.profile);
  p->connect_timeout_secs = 1;
  req.profile = p;
  const auto started = std::chrono::steady_clock::now();
  auto s = EsSession::open(req);
  EXPECT_THAT(s, ErrorIs(ErrorKind::timeout, "The server did not answer within 1 s."));
  // An accepted connection shows that the wait was for an answer, not for a connect that never got
  // through.
  EXPECT_GE(peer.accepted(), 1u);
  // Generous: the fault this guards against waited five minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(EsSessionOpen, WrongCredentialsGiveAuthAndNoSession) {
  fe::Config config;
  config.user = "zv";
  config.password = "right-password";
  auto fake = start(config);
  auto got = make_adapter()->connect(local_request(fake->port(), "zv", "wrong-password"));
  EXPECT_THAT(got, ErrorIs(ErrorKind::auth, HasSubstr("unable to authenticate user [zv]")));
  EXPECT_EQ(got.error().action, "Check the username and password or API key.");
  // The refusal already comes with the root answer, so the second probe request is not sent.
  EXPECT_EQ(targets(*fake), (std::vector<std::string>{"GET /"}));
}

TEST(EsSessionOpen, AnApiKeyInThePasswordSignsIn) {
  fe::Config config;
  config.api_key_id = "kid";
  config.api_key = "key-of-the-test";
  auto fake = start(config);
  // With an empty user name, the password is taken as an API key in its encoded form, the base64
  // of "id:key". The session must send that text unchanged after "ApiKey ", as the header check
  // below shows.
  const std::string key = core::base64_encode("kid:key-of-the-test");
  auto info = make_adapter()->test(local_request(fake->port(), "", key));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->user, "zv-api-owner");
  EXPECT_EQ(fake->transcript().front().header("Authorization"), "ApiKey " + key);
  EXPECT_THAT(
      make_adapter()->test(local_request(fake->port(), "", core::base64_encode("kid:wrong"))),
      ErrorIs(ErrorKind::auth, HasSubstr("unable to authenticate")));
}

TEST(EsSessionOpen, TunnelKeepsTheProfilesHostAndPortAndTlsModesReportVerification) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  fe::Config config;
  config.cert_file = pki.named_cert;
  config.key_file = pki.named_key;
  auto fake = start(config);
  const struct {
    core::SslMode mode;
    // All four modes reach the server over TLS here, but only verify_full and verify_ca may report
    // a verified peer. The CA file is set for require and prefer too, and its presence alone must
    // not make them count as verified.
    bool verified;
  } cases[] = {{core::SslMode::verify_full, true},
               {core::SslMode::verify_ca, true},
               {core::SslMode::require, false},
               {core::SslMode::prefer, false}};
  for (const auto& c : cases) {
    // Port 9200 belongs to the profile only. The connection goes to the tunnel address, where the
    // fake really listens, while the certificate is checked against the profile's host name.
    core::ConnectionRequest r = local_request(9200, "", "", pki.ca);
    auto profile = std::make_shared<core::ConnConfig>(*r.profile);
    profile->host = "db.test";
    profile->ssl_mode = c.mode;
    r.profile = profile;
    r.tunnel = core::SocketAddress::parse("127.0.0.1", fake->port());
    auto s = EsSession::open(r);
    ASSERT_THAT(s, IsOk());
    ASSERT_TRUE((*s)->info().tls.has_value());
    EXPECT_EQ((*s)->info().tls->verified, c.verified);
    EXPECT_EQ((*s)->info().tls->mode, c.mode);
  }
  for (const auto& req : fake->transcript()) {
    EXPECT_EQ(req.header("Host"), "db.test:9200");
    EXPECT_EQ(req.server_name, "db.test");
  }
}

TEST(EsSessionConsole, RunsRequestsAndPagesFromOneAnswer) {
  auto fake = start();
  fill(*fake, "orders", 500);
  auto s = open(*fake);
  // The lower-case method and the path without a leading slash are accepted on purpose. The last
  // two arguments are the page size and the time limit in seconds, where 0 sets no limit to be hit
  // here.
  auto first =
      s->execute("get orders/_search\n{\"size\": 500, \"sort\": [{\"n\": \"asc\"}]}", {}, 200, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->command, "GET _search");
  EXPECT_EQ(first->rows.size(), 200u);
  EXPECT_TRUE(first->has_more);
  ASSERT_GE(first->columns.size(), 5u);
  // Index 3 is the first document field, so three columns that describe the hit stand before it.
  EXPECT_EQ(first->columns[3].name, "n");
  EXPECT_EQ(first->notices, (std::vector<std::string>{"500 hits in 1 ms."}));
  auto second = s->fetch_more(200);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->rows.size(), 200u);
  EXPECT_TRUE(second->has_more);
  auto third = s->fetch_more(200);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(third->rows.size(), 100u);
  EXPECT_FALSE(third->has_more);
  // The pages were 200, 200 and 100 rows. Once the last one is handed out the result is gone, and
  // a further fetch is an error, not an empty page.
  EXPECT_THAT(s->fetch_more(200), ErrorIs(ErrorKind::invalid_input,
                                          "No more rows: the result was closed by a newer query."));
  // Two requests from the open and one search make three; the later pages were cut from the answer
  // already held.
  EXPECT_EQ(fake->transcript().size(), 3u) << "paging sends nothing";

  auto head = s->execute("HEAD /missing-index", {}, 200, 0);
  // A HEAD answer has no body to show, so even for a missing index it is a result with one empty
  // column and not an error.
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(head->command, "HEAD /missing-index");
  ASSERT_EQ(head->columns.size(), 1u);
  EXPECT_EQ(head->columns[0].name, "response");
  EXPECT_TRUE(head->rows.empty());

  auto bulk = s->execute(
      "POST /_bulk\n{\"index\":{\"_index\":\"orders\",\"_id\":\"x1\"}}\n{\"n\":1}\n"
      "{\"index\":{\"_index\":\"orders\",\"_id\":\"x2\"}}\n{\"n\":\"many\"}\n"
      "{\"delete\":{\"_index\":\"orders\",\"_id\":\"d0001\"}}",
      {}, 200, 0);
  ASSERT_THAT(bulk, IsOk());
  EXPECT_EQ(bulk->command, "POST _bulk");
  // Of the three actions, the index of x1 and the delete of d0001 succeed, which makes 2. The text
  // "many" does not fit the numeric field `n`, and that failure becomes a notice while the call as
  // a whole succeeds.
  EXPECT_EQ(bulk->affected, 2u);
  ASSERT_EQ(bulk->notices.size(), 1u);
  EXPECT_THAT(bulk->notices[0],
              HasSubstr("Some items failed: failed to parse field [n] of type [long]"));

  // Taken before the refusals, so that the comparison at the end proves that neither the
  // parameters, the batch nor any of the paths reached the cluster.
  const std::size_t sent = fake->transcript().size();
  EXPECT_THAT(
      s->execute("GET /orders/_search", {std::string("1")}, 10, 0),
      ErrorIs(ErrorKind::invalid_input,
              "Elasticsearch requests take no parameters; write the values into the body."));
  EXPECT_THAT(s->execute_batch("", {core::BatchStatement{}}),
              ErrorIs(ErrorKind::unsupported,
                      "Elasticsearch has no transactions; send the requests from the editor."));
  // These cover an empty first segment, a parent segment, the same segment percent-encoded, and a
  // full URL that would name another host.
  for (const char* path : {"//x", "/a/../_all", "/%2e%2e/_all", "http://evil/_search"}) {
    EXPECT_THAT(
        s->execute(std::string("GET ") + path, {}, 10, 0),
        ErrorIs(ErrorKind::invalid_input, "The path contains characters that are not allowed."))
        << path;
  }
  EXPECT_EQ(fake->transcript().size(), sent);
}

TEST(EsSessionConsole, ALargeAnswerReadAsItArrivesPagesAsTheWholeAnswer) {
  auto fake = start();
  auto s = open(*fake);
  std::string hits;
  // Each hit carries 1000 characters of text, so the body passes 600,000 bytes. Only hit 590 has
  // the field `late`, far behind the first page of 100 rows.
  for (int i = 0; i < 600; ++i) {
    hits += fmt::format(
        R"({}{{"_index":"big","_id":"d{}","_score":1.0,"_source":{{"n":{},{}"text":"{}"}}}})",
        i ? "," : "", i, i, i == 590 ? R"("late":[1],)" : "", std::string(1000, 'a' + i % 26));
  }
  const std::string search =
      R"({"took":2,"hits":{"total":{"value":600,"relation":"eq"},"hits":[)" + hits + "]}";
  // The first body is complete and has an error and aggregations after the hits, which a reader
  // that stops at the last hit would miss. The second breaks off halfway, so its JSON never
  // closes.
  const std::string cases[] = {
      search +
          R"(,"error":{"type":"x","reason":"after the hits"},"aggregations":{"m":{"value":1}}})",
      search.substr(0, search.size() / 2),
  };
  for (const std::string& body : cases) {
    // If the threshold is ever raised above this size, the test fails here and does not quietly
    // run the path for small answers.
    ASSERT_GT(body.size(), kArrivingAnswerBytes);
    fake->push_fault({"GET", "/big/_search", 200, body});
    auto first = s->execute("GET /big/_search", {}, 100, 0);
    ASSERT_THAT(first, IsOk());
    std::vector<core::Row> rows = first->rows;
    for (bool more = first->has_more; more;) {
      auto page = s->fetch_more(100);
      ASSERT_THAT(page, IsOk());
      rows.insert(rows.end(), page->rows.begin(), page->rows.end());
      more = page->has_more;
    }
    // The expected grid comes from the whole body read in one go. Columns and notices are compared
    // from the first page alone, so they must be settled by then; the rows are compared after the
    // pages are joined.
    const EsGrid want = es_answer_to_result(read_answer(body), kConsoleTextLimit);
    EXPECT_EQ(first->columns, want.columns);
    EXPECT_EQ(first->notices, want.notices);
    EXPECT_EQ(rows, want.rows);
  }
}

TEST(EsSessionConsole, ReadOnlyRefusesWritesBeforeSending) {
  auto fake = start();
  fill(*fake, "orders", 3);
  auto s = open(*fake, true);
  const std::size_t sent = fake->transcript().size();
  // The alias request is a POST whose body removes an index, so it must be refused just as the
  // plain writes are.
  for (const char* text :
       {"PUT /orders", "POST /orders/_doc\n{\"n\":1}",
        "POST /_aliases\n{\"actions\":[{\"remove_index\":{\"index\":\"orders\"}}]}"}) {
    EXPECT_THAT(s->execute(text, {}, 10, 0),
                ErrorIs(ErrorKind::permission, "This connection is read-only."))
        << text;
  }
  EXPECT_EQ(fake->transcript().size(), sent);
  // A search sent by POST still passes, so the guard cannot go by the method alone.
  auto search = s->execute("POST /orders/_search\n{\"query\":{\"match_all\":{}}}", {}, 10, 0);
  ASSERT_THAT(search, IsOk());
  EXPECT_EQ(search->rows.size(), 3u);
}

TEST(EsSessionCancel, FindsTheTasksAndStopsTheWait) {
  for (const bool ignore : {false, true}) {
    auto fake = start();
    fill(*fake, "orders", 3);
    auto s = open(*fake);
    // With no request running, the cancel reports false and adds nothing to the two requests of
    // the open.
    EXPECT_FALSE(s->cancel_running());
    const std::size_t before = fake->transcript().size();
    EXPECT_EQ(before, 2u) << "a cancel with nothing running sends nothing";

    fake->hold_searches(ignore);
    // The held search blocks its caller, so it needs a thread of its own. The cancel must wait
    // until the fake holds the search; any earlier it could find nothing to cancel.
    auto running = std::async(std::launch::async,
                              [&] { return s->execute("GET /orders/_search", {}, 10, 0); });
    ASSERT_TRUE(fake->wait_held(1));
    EXPECT_TRUE(s->cancel_running());
    auto got = running.get();
    // The waiting call has to end as cancelled for both values of `ignore`, while the fake's holds
    // are still in place.
    EXPECT_THAT(got, ErrorIs(ErrorKind::cancelled, "The request was cancelled.")) << ignore;
    const auto t = fake->transcript();
    // The three new requests are the search, the task listing and the cancel of the task found
    // there.
    ASSERT_EQ(t.size(), before + 3);
    // Elasticsearch lists a task together with this header, which lets the session pick out its
    // own search. The prefix takes 10 of the 46 characters and leaves 36 for the part that tells
    // requests apart.
    const std::string opaque = t[before].header("X-Opaque-Id").value_or("");
    EXPECT_TRUE(opaque.starts_with("zorvantis-") && opaque.size() == 46) << opaque;
    EXPECT_EQ(t[before + 1].target, "/_tasks?detailed=true");
    EXPECT_EQ(t[before + 2].method, "POST");
    // A task id has the form node:number, and its colon must arrive escaped as %3A within the path
    // segment.
    EXPECT_THAT(t[before + 2].target, ::testing::MatchesRegex("/_tasks/zvnode1%3A[0-9]+/_cancel"));
    fake->release_holds();
  }
}

TEST(EsSessionCancel, ATimeOutCancelsTheTaskOnTheCluster) {
  auto fake = start();
  fill(*fake, "orders", 3);
  auto s = open(*fake);
  const std::size_t before = fake->transcript().size();
  fake->hold_searches();
  // The last argument limits the request to 1 s. Nobody calls cancel_running here; execute itself
  // looks up the task and cancels it before it returns, so the transcript read next already holds
  // all three requests.
  auto got = s->execute("GET /orders/_search", {}, 10, 1);
  EXPECT_THAT(got, ErrorIs(ErrorKind::timeout, HasSubstr("longer than 1 s")));
  const auto t = fake->transcript();
  ASSERT_EQ(t.size(), before + 3);
  EXPECT_EQ(t[before + 1].target, "/_tasks?detailed=true");
  EXPECT_EQ(t[before + 2].method, "POST");
  EXPECT_THAT(t[before + 2].target, ::testing::MatchesRegex("/_tasks/zvnode1%3A[0-9]+/_cancel"));
  // The fake drops the held search on its own thread, so the test polls: at most 2000 rounds of 5
  // ms, about 10 s, and it leaves the loop as soon as none is held.
  for (int i = 0; i < 2000 && fake->held_searches() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(fake->held_searches(), 0u) << "the search no longer runs on the cluster";
  fake->release_holds();
}

// Counts the rows and batches it is given and lets the rows go. It answers ok to every batch, so
// an export that ends early was ended by the session and not by the sink.
struct CollectingSink final : core::RowSink {
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    ++batches;
    // The parameter hides the field of the same name, hence `this->`. Each batch replaces the
    // columns of the one before.
    this->columns.assign(columns.begin(), columns.end());
    count += rows.size();
    return core::ok();
  }
  std::vector<core::ColumnMeta> columns;
  std::size_t count = 0;
  int batches = 0;
};

TEST(EsSessionExport, ScrollsEveryMatchAndFreesTheScroll) {
  auto fake = start();
  // The range drops the 100 documents with `n` from 0 to 99, which leaves kScrollBatch + 400: one
  // full batch and a second of 400.
  fill(*fake, "orders", static_cast<int>(kScrollBatch) + 500);
  auto s = open(*fake);
  CollectingSink sink;
  ASSERT_THAT(s->stream("",
                        "GET /orders/_search\n{\"size\": 10, \"from\": 20, \"query\": {\"range\": "
                        "{\"n\": {\"gte\": 100}}}}",
                        {}, sink),
              IsOk());
  EXPECT_EQ(sink.count, kScrollBatch + 400u);
  EXPECT_EQ(sink.batches, 2);
  const auto t = fake->transcript();
  ASSERT_GE(t.size(), 5u);
  // Indexes 0 and 1 are the open. The GET from the editor is sent as a POST that opens a scroll
  // kept for one minute.
  EXPECT_EQ(t[2].method + " " + t[2].target, "POST /orders/_search?scroll=1m");
  // An export takes every match, so `from` is dropped and the size of 10 gives way to the batch
  // size; the query itself is kept.
  EXPECT_EQ(t[2].body, fmt::format(R"({{"query":{{"range":{{"n":{{"gte":100}}}}}},"size":{}}})",
                                   kScrollBatch));
  EXPECT_EQ(t.back().method + " " + t.back().target, "DELETE /_search/scroll");
  EXPECT_EQ(fake->open_scrolls(), 0u);

  // A request that is not a search has nothing to scroll and arrives as a single batch, here with
  // one row for the one index.
  CollectingSink cat;
  ASSERT_THAT(s->stream("", "GET /_cat/indices?format=json", {}, cat), IsOk());
  EXPECT_EQ(cat.batches, 1);
  EXPECT_EQ(cat.count, 1u);
}

// An export has no time limit of its own; a cluster that then sends nothing
// ends it by the stall guard, whose sentence names the wait that passed.
TEST(EsSessionExport, ASilentClusterEndsTheExportNamingTheWait) {
  auto fake = start();
  fill(*fake, "orders", 3);
  common::HttpTestSeam seam;
  // Shortens the guard so that the test need not sit through the normal wait; the message gives
  // the 600 ms as 1 s. The session gets the seam by address, so it is declared first and destroyed
  // last.
  seam.stall_limit = std::chrono::milliseconds(600);
  auto s = EsSession::open(local_request(fake->port(), "", ""), {.http = &seam, .sleeper = {}});
  ASSERT_THAT(s, IsOk());
  fake->hold_searches();
  CollectingSink sink;
  EXPECT_THAT((*s)->stream("", "GET /orders/_search", {}, sink),
              ErrorIs(ErrorKind::timeout, "The server sent nothing for 1 s."));
  fake->release_holds();
}

TEST(EsSessionExport, ANewFieldInALaterBatchFailsAndStillFreesTheScroll) {
  auto fake = start();
  fill(*fake, "orders", static_cast<int>(kScrollBatch));
  // The ascending sort puts this document behind the kScrollBatch others, alone in the second
  // batch. The columns are fixed by the first batch, so `extra` has no place to go.
  fake->put_document("orders", "late",
                     fmt::format(R"({{"n":{},"name":"late","extra":true}})", kScrollBatch + 1));
  auto s = open(*fake);
  CollectingSink sink;
  auto got = s->stream("", "POST /orders/_search\n{\"sort\":[{\"n\":\"asc\"}]}", {}, sink);
  EXPECT_THAT(got, ErrorIs(ErrorKind::invalid_input,
                           HasSubstr(fmt::format(
                               "has the field `extra`, which the first {} documents do not have",
                               kScrollBatch))));
  // The first batch had already been delivered and stays with the sink; the failing one adds no
  // rows.
  EXPECT_EQ(sink.count, kScrollBatch);
  EXPECT_EQ(fake->transcript().back().method, "DELETE");
  EXPECT_EQ(fake->open_scrolls(), 0u);
}

// The scroll id stays the same from batch to batch (the test above reads two
// batches under one id); a batch that hands back documents already read does
// not move on and ends the export.
TEST(EsSessionExport, AScrollThatRepeatsItsBatchEndsAndStillFreesTheScroll) {
  fe::Config config;
  // Makes the fake answer the next scroll request with the same documents again.
  config.repeat_pages = true;
  auto fake = start(std::move(config));
  fill(*fake, "orders", 30);
  auto s = open(*fake);
  CollectingSink sink;
  auto got = s->stream("", "GET /orders/_search", {}, sink);
  EXPECT_THAT(got, ErrorIs(ErrorKind::server, HasSubstr("page position it had answered before")));
  // The 30 documents reach the sink once; the repeated batch is refused before it is pushed.
  EXPECT_EQ(sink.count, 30u);
  EXPECT_EQ(fake->transcript().back().method, "DELETE");
  EXPECT_EQ(fake->open_scrolls(), 0u);
}

}  // namespace
}  // namespace zv::engines::elasticsearch
