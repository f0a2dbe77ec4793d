// The document browser against the fake cluster: search bodies and page
// cursors (offsets to 10,000, then search_after), labels and keys, counts,
// index facts, the console text, and the writes with their key checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/matchers.h"

namespace zv::engines::elasticsearch {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fe = zv::testing::fake_elasticsearch;

// Drives an EsSession against a fake cluster and checks both what comes back and what was sent.
// SetUp fills one index with 1,200 documents and opens a writable session; the tests build
// requests with request(), call the session, then read the cluster's transcript for exact paths
// and bodies. Refusals that must happen locally are proved by a transcript that gained no search,
// or nothing at all. Canned answers queued with push_fault supply result pages deeper than the
// seeded data reaches.
class EsDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fe::FakeCluster::start({});
    ASSERT_TRUE(fake);
    // Odd numbers are paid and even ones open, so 600 documents have each status, and the
    // zero-padded ids d0000 to d1199 sort in the same order as n. The totals and first keys
    // expected below rest on this.
    for (int i = 0; i < 1200; ++i)
      fake->put_document("logs-1", fmt::format("d{:04}", i),
                         fmt::format(R"({{"n":{},"status":"{}"}})", i, i % 2 ? "paid" : "open"));
    open(false);
  }
  // Replaces the session but keeps the cluster, so data written earlier stays. The write test
  // calls it again with true to check the read-only refusals.
  void open(bool read_only) {
    auto s = EsSession::open(local_request(fake->port(), "", "", std::nullopt, read_only));
    ASSERT_THAT(s, IsOk());
    session = *s;
  }
  core::FindRequest request(std::string object, std::uint32_t limit) {
    core::FindRequest r;
    r.object.kind = core::ObjectKind::table;
    r.object.name = std::move(object);
    r.limit = limit;
    return r;
  }
  std::string last_body() { return fake->transcript().back().body; }
  // Walks the transcript backwards to the newest request whose path ends in /_search, because a
  // call may send requests other than the search. Gives an empty string if there is none.
  std::string last_search_body() {
    const auto t = fake->transcript();
    for (auto it = t.rbegin(); it != t.rend(); ++it)
      if (it->path.ends_with("/_search")) return it->body;
    return {};
  }
  std::unique_ptr<fe::FakeCluster> fake;
  std::shared_ptr<EsSession> session;
};

TEST_F(EsDocuments, FindBuildsItsSearchAndPagesByOffsetThenSearchAfter) {
  // A limit of 0 still yields one document. The search asks for one hit more than the page holds,
  // here size 2, and that extra hit shows that another page exists, so the cursor moves on to
  // offset 1.
  auto r = request("logs-1", 0);
  auto page = session->find(r);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(last_search_body(), R"({"query":{"match_all":{}},"size":2,"track_total_hits":false})");
  ASSERT_EQ(page->documents.size(), 1u);
  EXPECT_EQ(page->documents[0].key, "logs-1/d0000");
  EXPECT_EQ(page->documents[0].label, "_id: \"d0000\"");
  EXPECT_EQ(page->next, R"({"from":1})");

  // The limit of 5000 is cut to 1,000, which with the extra hit gives size 1001. The 600 matches
  // fall short of that, so no cursor comes back. The highest odd n is 1199, hence d1199 first, and
  // a search over a pattern adds the index name to the label.
  r = request("logs-*", 5000);
  r.filter = "status:paid";
  r.projection = R"("n", "status")";
  r.sort = "n DESC";
  page = session->find(r);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(last_search_body(),
            R"({"query":{"query_string":{"query":"status:paid"}},"_source":["n","status"],)"
            R"("sort":[{"n":"desc"}],"size":1001,"track_total_hits":false})");
  EXPECT_EQ(page->documents.size(), 600u) << "600 of the 1200 are paid";
  EXPECT_EQ(page->documents[0].label, "_id: \"d1199\" \u00b7 logs-1");
  EXPECT_FALSE(page->next.has_value());
  ASSERT_FALSE(page->documents[0].fields.empty());
  EXPECT_EQ(page->documents[0].fields[0].key, "n");
  EXPECT_EQ(page->documents[0].fields[0].type_label, "long") << "typed by the index mapping";

  r = request("logs-1", 100);
  // A filter whose first character after blanks is a brace goes into the body as query JSON
  // instead of being wrapped in query_string.
  r.filter = "  {\"term\": {\"status\": \"open\"}}";
  r.cursor = R"({"from":200})";
  ASSERT_THAT(session->find(r), IsOk());
  EXPECT_EQ(
      last_search_body(),
      R"({"query":{"term":{"status":"open"}},"from":200,"size":101,"track_total_hits":false})");

  // At offset 9,900 with a sort the window ends: the next page goes by search_after.
  std::string hits;
  // 101 hits with sort values 0 to 100 against a limit of 100: the cursor must carry the value of
  // the hundredth hit, 99, not that of the extra one. 9900 plus 100 reaches 10,000, so an offset
  // cursor could not go on.
  for (int i = 0; i < 101; ++i)
    hits += fmt::format(R"({}{{"_index":"logs-1","_id":"h{}","sort":[{}]}})", i ? "," : "", i, i);
  fake->push_fault({"POST", "/logs-1/_search", 200, R"({"hits":{"hits":[)" + hits + "]}}"});
  r = request("logs-1", 100);
  r.sort = "n";
  r.cursor = R"({"from":9900})";
  page = session->find(r);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->next, R"({"after":[99]})");
  r.cursor = page->next;
  ASSERT_THAT(session->find(r), IsOk());
  EXPECT_THAT(last_search_body(), HasSubstr(R"("search_after":[99])"));

  // The page that ends exactly at the window asks for no extra hit, which the
  // server would refuse; a full sorted page then goes on by search_after.
  std::string full;
  // 9500 plus 500 is exactly 10,000, so size stays 500 rather than 501. Without an extra hit to
  // look at, a full page is the sign that more may follow, and the cursor takes the last sort
  // value, 499.
  for (int i = 0; i < 500; ++i)
    full += fmt::format(R"({}{{"_index":"logs-1","_id":"w{}","sort":[{}]}})", i ? "," : "", i, i);
  fake->push_fault({"POST", "/logs-1/_search", 200, R"({"hits":{"hits":[)" + full + "]}}"});
  r = request("logs-1", 500);
  r.sort = "n";
  r.cursor = R"({"from":9500})";
  page = session->find(r);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(last_search_body(), HasSubstr(R"("from":9500,"size":500,)"));
  EXPECT_EQ(page->next, R"({"after":[499]})");

  // The calls from here on must be refused before they are sent, so the transcript size is
  // compared at the end. 9950 plus 100 passes the window, and without a sort there are no sort
  // values to go on from.
  const std::size_t sent = fake->transcript().size();
  r = request("logs-1", 100);
  r.cursor = R"({"from":9950})";
  EXPECT_THAT(
      session->find(r),
      ErrorIs(
          ErrorKind::invalid_input,
          "Pages past 10,000 documents need a sort: add one (e.g. { \"timestamp\": \"desc\" }) to "
          "page further."));
  for (const char* bad : {R"({"from":-1})", "[1]", "abc", R"({"from":1.5})"}) {
    r.cursor = bad;
    EXPECT_THAT(session->find(r),
                ErrorIs(ErrorKind::invalid_input, "The page cursor is not valid."))
        << bad;
  }
  r.cursor = R"({"after":[1]})";
  EXPECT_THAT(session->find(r),
              ErrorIs(ErrorKind::invalid_input, "Paging past 10,000 documents needs a sort."));
  EXPECT_EQ(fake->transcript().size(), sent);
}

TEST_F(EsDocuments, GridSortsFullTextByItsKeywordFormAndRefusesWhatTheClusterCannotSort) {
  // The keyword sub-field of title is called raw, so the sort has to find its name in the mapping
  // instead of appending a fixed suffix; body has no such sub-field and cannot be sorted.
  auto made = session->execute(
      "PUT /notes\n{\"mappings\":{\"properties\":{\"body\":{\"type\":\"text\"},"
      "\"title\":{\"type\":\"text\",\"fields\":{\"raw\":{\"type\":\"keyword\"}}}}}}",
      {}, 10, 0);
  ASSERT_THAT(made, IsOk());
  for (const char* d : {"b", "a", "c"})
    fake->put_document("notes", d, fmt::format(R"({{"title":"{}","body":"x"}})", d));
  // In the first case paid sorts before open in descending order, and n ascending then puts d0001
  // first.
  const struct {
    std::string object, sort;
    std::string want_sort;  // the search's sort, or the error's message
    std::string want_first;
  } cases[] = {
      // Dynamic mapping gives text with a keyword multi-field.
      {"logs-1", "status desc, n", R"([{"status.keyword":"desc"},{"n":"asc"}])", "logs-1/d0001"},
      {"logs-1", "status.keyword", R"([{"status.keyword":"asc"}])", "logs-1/d0000"},
      {"notes", "title", R"([{"title.raw":"asc"}])", "notes/a"},
      {"notes", "title desc", R"([{"title.raw":"desc"}])", "notes/c"},
      {"notes", "_id desc", R"([{"_id":"desc"}])", "notes/c"},
      {"notes", "body",
       "The documents cannot be sorted by `body`: it is a full-text field with no keyword form. "
       "Sort by a keyword field instead.",
       ""},
      {"logs-1", "nosuch",
       "The documents cannot be sorted by `nosuch`: no index searched maps that field.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto r = request(c.object, 5);
    r.sort = c.sort;
    const std::size_t sent = fake->transcript().size();
    auto page = session->find(r);
    if (c.want_first.empty()) {
      EXPECT_THAT(page, ErrorIs(ErrorKind::invalid_input, c.want_sort));
      // A refusal may follow other requests, so the check is that no new entry is a search, not
      // that the transcript kept its size.
      for (std::size_t i = sent; i < fake->transcript().size(); ++i)
        EXPECT_FALSE(fake->transcript()[i].path.ends_with("/_search")) << "refused before sending";
      continue;
    }
    ASSERT_THAT(page, IsOk());
    const auto body = core::json::parse(last_search_body());
    ASSERT_TRUE(body);
    EXPECT_EQ(core::json::to_string(*body->find("sort")), c.want_sort);
    ASSERT_FALSE(page->documents.empty());
    EXPECT_EQ(page->documents[0].key, c.want_first);
  }
  // A sort written as JSON goes as written; the cluster's refusal comes back.
  auto r = request("notes", 5);
  r.sort = R"([{"body":"asc"}])";
  EXPECT_THAT(session->find(r),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("Text fields are not optimised")));
}

TEST_F(EsDocuments, CountIndexesAndTheConsoleText) {
  auto n = session->count(request("logs-1", 0).object, "status:paid");
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, (core::RowCount{600, true, true}));
  auto idx = session->indexes(request("logs-*", 0).object);
  ASSERT_THAT(idx, IsOk());
  ASSERT_EQ(idx->size(), 1u);
  EXPECT_EQ((*idx)[0].keys, "1 shards \u00b7 1 replicas");
  EXPECT_EQ((*idx)[0].props.size(), 3u);
  // The console text leaves out the cursor's offset and shows the limit of 500 as 100, so it
  // starts at the first hit.
  auto r = request("logs-1", 500);
  r.sort = "n";
  r.cursor = R"({"from":300})";
  auto text = session->statement(r);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(
      *text,
      "POST /logs-1/_search\n" +
          core::json::to_string(
              *core::json::parse(R"({"query":{"match_all":{}},"sort":[{"n":"asc"}],"size":100})"),
              true));
}

TEST_F(EsDocuments, WritesNameDocumentsByKeyAndWaitForSearches) {
  const core::ObjectRef logs = request("logs", 0).object;
  // With wait_for the insert is answered after a refresh, so the counts that follow can see the
  // writes.
  auto key = session->insert(logs, R"({"a": 1})");
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(fake->transcript().back().method + " " + fake->transcript().back().target,
            "POST /logs/_doc?refresh=wait_for");
  EXPECT_TRUE(key->starts_with("logs/zv")) << *key;
  ASSERT_THAT(session->replace(logs, *key, R"({"a": 2})"), IsOk());
  EXPECT_EQ(session->count(logs, "a:2")->value().count, 1u);

  // The key splits at its first slash, so the id is a/b and its own slash must be escaped. Dots
  // are escaped below for a like reason: a plain .. would read as a step up in the path.
  ASSERT_THAT(session->replace(logs, "logs/a/b", "{}"), IsOk());
  EXPECT_EQ(fake->transcript().back().target, "/logs/_doc/a%2Fb?refresh=wait_for");
  EXPECT_THAT(session->remove(logs, "logs/.."), ErrorIs(ErrorKind::not_found, HasSubstr("")));
  EXPECT_EQ(fake->transcript().back().target, "/logs/_doc/%2E%2E?refresh=wait_for");
  for (const char* bad : {"logs", "/abc", "logs/"})
    EXPECT_THAT(session->remove(logs, bad), ErrorIs(ErrorKind::invalid_input, "Unknown document."))
        << bad;
  EXPECT_THAT(
      session->insert(logs, "[1]"),
      ErrorIs(ErrorKind::invalid_input, "A document is a JSON object: { \"field\": value }."));
  EXPECT_THAT(session->insert(logs, "{"),
              ErrorIs(ErrorKind::syntax, HasSubstr("The document is not valid JSON: ")));

  std::vector<core::ColumnInfo> columns = {core::ColumnInfo::named("_id"),
                                           core::ColumnInfo::named("n")};
  columns[1].data_type = "long";
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Rows 0 and 1 put the text "many" into a long field and are rejected while the other eight are
  // stored, so of b5 and b1 the count finds just b5.
  for (int i = 0; i < 10; ++i)
    rows.push_back({fmt::format("b{}", i), i < 2 ? "many" : std::to_string(i)});
  auto many = session->insert_many(request("logs-1", 0).object, columns, rows);
  EXPECT_THAT(many,
              ErrorIs(ErrorKind::constraint,
                      HasSubstr("2 of 10 documents were rejected: failed to parse field [n]")));
  EXPECT_EQ(fake->transcript().back().target, "/_bulk?refresh=wait_for");
  EXPECT_EQ(session->count(request("logs-1", 0).object, R"({"ids":{"values":["b5","b1"]}})")
                ->value()
                .count,
            1u);

  open(true);
  // Taken after open, which may send requests of its own; the refused writes must add none.
  const std::size_t sent = fake->transcript().size();
  EXPECT_THAT(session->insert(logs, "{}"),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_THAT(session->remove(logs, "logs/x"),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_THAT(session->insert_many(logs, columns, rows),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_EQ(fake->transcript().size(), sent);
}

}  // namespace
}  // namespace zv::engines::elasticsearch
