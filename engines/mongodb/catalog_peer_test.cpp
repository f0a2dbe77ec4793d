// The explorer tree, search, counts and view links on the fake MongoDB peer
// (in process): listings answered as scripted, counts fanned out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "engines/mongodb/catalog.h"
#include "engines/mongodb/peer_fixture.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using testing::shell_of;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;
using namespace std::chrono_literals;

// Builds one scripted listCollections entry as JSON text. The strings are pasted in unescaped, so
// names holding a quote or a backslash cannot be used. The first line opens the options object and
// the closing "}}" ends both it and the entry, so a plain collection gets empty options.
fm::Bson entry(const std::string& name, const std::string& type = "collection",
               const std::string& view_on = "") {
  std::string json = R"({"name": ")" + name + R"(", "type": ")" + type + R"(", "options": {)";
  if (!view_on.empty()) json += R"("viewOn": ")" + view_on + R"(", "pipeline": [])";
  return fm::from_json(json + "}}");
}

// Tests that run a real session against the scripted peer in `fake_`. Handlers are set with on()
// before the call that needs them, and requests() then shows which commands the session sent.
class MongoCatalog : public testing::FakeMongoFixture {
 protected:
  // Opens the session with the fixture's profile; a pool_size of 0 leaves the profile's own value
  // in place.
  MongoSession& open(std::uint32_t pool_size = 0) {
    return open_session([pool_size](core::ConnConfig& p) {
      if (pool_size) p.options.pool_size = pool_size;
    });
  }
};

TEST(MongoCatalogText, EscapesTheFourteenCharacters) {
  EXPECT_EQ(escape_regex_pattern(R"(a.b*)"), R"(a\.b\*)");
  // The input is each special character once, in the order the header names them, so a character
  // left out of the set shows up as a missing backslash.
  EXPECT_EQ(escape_regex_pattern(R"(\^$.|?*+()[]{})"), R"(\\\^\$\.\|\?\*\+\(\)\[\]\{\})");
  // Hyphen, slash, hash and space stand for themselves outside a character class, so they must
  // come back unchanged.
  EXPECT_EQ(escape_regex_pattern("a-b/c# d"), "a-b/c# d");
}

TEST_F(MongoCatalog, DatabasesSortedWithTheConnectionDatabaseCurrent) {
  fake_->on("listDatabases", [](const fm::Request&) {
    // The 5 is no document and the name 7 is no string, so both must be skipped without failing
    // the listing. The connection database, app, is left out on purpose.
    return fm::Action::reply_json(
        R"({"databases": [{"name": "zeta"}, {"name": "Alpha"}, 5, {"name": 7}, {"name": "beta"}]})");
  });
  MongoSession& s = open();
  // Moving the session to zeta must not move the current mark, which belongs to the connection
  // database.
  ASSERT_THAT(s.execute("use zeta", {}, 10, 0), IsOk());
  auto nodes = s.list_children(std::nullopt);
  ASSERT_THAT(nodes, IsOk());
  std::vector<std::string> names;
  for (const core::TreeNode& n : nodes.value()) {
    names.push_back(n.object.name + (n.current ? "*" : ""));
    EXPECT_TRUE(n.expandable);
    EXPECT_EQ(n.object.kind, core::ObjectKind::database);
  }
  // Sorting is by bytes: the capital A puts Alpha first, and app was added although the server did
  // not list it.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "app*", "beta", "zeta"}));
  const auto sent = fake_->requests("listDatabases");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].database, "admin");
  EXPECT_EQ(shell_of(sent[0], "nameOnly"), "true");

  // A reply with no databases array still gives the connection database, so the tree is never
  // without a root.
  fake_->on("listDatabases", [](const fm::Request&) { return fm::Action::reply_json("{}"); });
  auto bare = s.list_children(std::nullopt);
  ASSERT_THAT(bare, IsOk());
  ASSERT_EQ(bare.value().size(), 1u);
  EXPECT_TRUE(bare.value()[0].current);
}

TEST_F(MongoCatalog, CollectionsCarryEstimatesAndViewsTheirSource) {
  // The handler ignores the filter it is sent and answers the same entries to every listing.
  fake_->on("listCollections", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    // Listed out of name order; 250 collections, a view, hidden entries.
    for (int i = 250; i >= 1; --i) {
      char name[16];
      std::snprintf(name, sizeof name, "c%03d", i);
      v.push_back(entry(name));
    }
    v.push_back(entry("a_view", "view", "orders"));
    // This entry falls to its name prefix, and the next is a bucket collection; neither may reach
    // the tree, while the time-series collection itself does.
    v.push_back(entry("system.views"));
    v.push_back(entry("system.buckets.metrics", "timeseries-buckets"));
    v.push_back(entry("metrics", "timeseries"));
    return fm::Action::cursor(std::move(v));
  });
  std::atomic<int> in_flight{0}, most{0};
  fake_->on("count", [&](const fm::Request&) {
    const int now = ++in_flight;
    int seen = most.load();
    // Keeps the highest number of simultaneous counts. A failed exchange reloads `seen`, so the
    // loop ends once this thread's number is stored or a higher one is already there.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holding each count open for a moment lets parallel ones overlap; instant answers could make
    // the peak look like 1.
    std::this_thread::sleep_for(2ms);
    --in_flight;
    return fm::Action::reply_json(R"({"n": 12.9})");
  });
  // A pool larger than the fan-out of 16, so that the constant and not the number of clients sets
  // the bound checked below.
  MongoSession& s = open(30);
  core::ObjectRef db;
  db.kind = core::ObjectKind::database;
  db.database = db.name = "app";
  auto nodes = s.list_children(db);
  ASSERT_THAT(nodes, IsOk());
  // 250 numbered collections, the view and metrics make 252; the two system entries are gone.
  ASSERT_EQ(nodes.value().size(), 252u);
  EXPECT_EQ(nodes.value()[0].object.name, "a_view");
  EXPECT_EQ(nodes.value()[0].object.kind, core::ObjectKind::view);
  EXPECT_EQ(nodes.value()[0].comment, std::optional<std::string>("view on orders"));
  EXPECT_FALSE(nodes.value()[0].row_estimate.has_value());
  // c001 … c200 counted (12.9 read as 12), c201 … c250 and metrics not.
  EXPECT_EQ(nodes.value()[1].object.name, "c001");
  EXPECT_EQ(nodes.value()[1].row_estimate, std::optional<std::int64_t>(12));
  EXPECT_EQ(nodes.value()[200].object.name, "c200");
  EXPECT_TRUE(nodes.value()[200].row_estimate.has_value());
  EXPECT_FALSE(nodes.value()[201].row_estimate.has_value());
  EXPECT_EQ(nodes.value()[251].object.name, "metrics");
  EXPECT_FALSE(nodes.value()[251].row_estimate.has_value());
  // One count per collection up to the limit of 200; the view, the time-series collection and the
  // last 50 cost no command.
  EXPECT_EQ(fake_->requests("count").size(), 200u);
  EXPECT_LE(most.load(), 16);
  // More than one at a time proves that the counts do run in parallel.
  EXPECT_GT(most.load(), 1);

  core::ObjectRef table = nodes.value()[1].object;
  // A collection is a leaf: asking for its children is no error and gives an empty list.
  auto none = s.list_children(table);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none.value().empty());
  auto count = s.row_count(table);
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ(count.value(), (core::RowCount{12, false}));
}

TEST_F(MongoCatalog, SearchIsLiteralAndInDatabaseOrder) {
  fake_->on("listDatabases", [](const fm::Request&) {
    return fm::Action::reply_json(
        R"({"databases": [{"name": "d3"}, {"name": "d1"}, {"name": "d2"}]})");
  });
  // 20 hits per database (and 20 in app); earlier databases answer last.
  fake_->on("listCollections", [](const fm::Request& r) {
    std::vector<fm::Bson> v;
    for (int i = 0; i < 20; ++i) v.push_back(entry(r.database + "_" + std::to_string(i)));
    // The databases that come first in the result answer last, so hits gathered in order of
    // arrival would fail the checks below.
    const auto delay = r.database == "app" ? 60ms : r.database == "d1" ? 40ms : 0ms;
    return fm::Action::cursor(std::move(v)).after(delay);
  });
  MongoSession& s = open();
  auto hits = s.search_objects("a.b*", 50);
  ASSERT_THAT(hits, IsOk());
  // Four databases offer 80 hits and the limit is 50: 20 from app, 20 from d1 and the first 10 of
  // d2, which makes index 49 d2_9.
  ASSERT_EQ(hits.value().size(), 50u);
  EXPECT_EQ(hits.value()[0].object.name, "app_0");
  EXPECT_EQ(hits.value()[0].object.database, "app");
  EXPECT_EQ(hits.value()[20].object.name, "d1_0");
  EXPECT_EQ(hits.value()[49].object.name, "d2_9");
  const auto listings = fake_->requests("listCollections");
  ASSERT_FALSE(listings.empty());
  // The typed text reaches the server escaped and case-insensitive, so its dot and star match only
  // themselves.
  EXPECT_EQ(shell_of(listings[0], "filter"), R"({ name: /a\.b\*/i })");

  fake_->clear_requests();
  // With a limit of 0 the answer is known beforehand, so no listing may be sent.
  auto zero = s.search_objects("x", 0);
  ASSERT_THAT(zero, IsOk());
  EXPECT_TRUE(zero.value().empty());
  EXPECT_TRUE(fake_->requests("listCollections").empty());
}

TEST_F(MongoCatalog, ViewLinks) {
  fake_->on("listCollections", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(entry("orders"));
    v.push_back(entry("v", "view", "orders"));
    // The source of this view is not listed, and that of the next is a hidden system collection;
    // both lead to an empty `uses` in the loop at the end.
    v.push_back(entry("lost", "view", "missing"));
    v.push_back(entry("sys", "view", "system.views"));
    return fm::Action::cursor(std::move(v));
  });
  MongoSession& s = open();
  core::ObjectRef v;
  v.kind = core::ObjectKind::view;
  v.database = "app";
  v.name = "v";
  auto of_view = s.object_dependencies(v);
  ASSERT_THAT(of_view, IsOk());
  ASSERT_EQ(of_view.value().uses.size(), 1u);
  EXPECT_EQ(of_view.value().uses[0].object.name, "orders");
  EXPECT_EQ(of_view.value().uses[0].object.kind, core::ObjectKind::table);
  EXPECT_EQ(of_view.value().uses[0].relation, "view source");
  EXPECT_TRUE(of_view.value().used_by.empty());

  core::ObjectRef orders = v;
  orders.kind = core::ObjectKind::table;
  orders.name = "orders";
  auto of_orders = s.object_dependencies(orders);
  ASSERT_THAT(of_orders, IsOk());
  EXPECT_TRUE(of_orders.value().uses.empty());
  // Only v reads from orders; the other two views must not appear here.
  ASSERT_EQ(of_orders.value().used_by.size(), 1u);
  EXPECT_EQ(of_orders.value().used_by[0].object.name, "v");
  EXPECT_EQ(of_orders.value().used_by[0].relation, "view");

  for (const char* name : {"lost", "sys"}) {
    v.name = name;
    auto dangling = s.object_dependencies(v);
    ASSERT_THAT(dangling, IsOk());
    EXPECT_TRUE(dangling.value().uses.empty()) << name;
  }
}

}  // namespace
}  // namespace zv::engines::mongodb
