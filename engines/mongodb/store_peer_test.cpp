// The document browser on the fake MongoDB peer (in process): the exact
// commands each page, count, aggregation, write and listing sends, and how
// replies become pages, cursors and errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/mongodb/peer_fixture.h"
#include "engines/mongodb/store.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::shell_of;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;

// Drives the document store of a real session against a scripted in-process server and checks both
// the commands sent and the results answered. A test registers a handler per command name, calls
// the store, then reads the recorded requests back as shell text. Handlers often capture a local
// by reference, so changing that local between calls changes the server's next reply. Recorded
// requests pile up until clear_requests, so the counts and indexes into them depend on the calls
// made since then. Refusals are checked by the error and mostly also by the absence of a request.
constexpr std::string_view kAfterNumbers =
    "[ 'symbol', 'string', 'object', 'array', 'binData', 'objectId', 'bool', 'date', "
    "'timestamp', 'regex', 'dbPointer', 'javascript', 'javascriptWithScope', 'maxKey' ]";

// Ids run from `from` to from + n - 1 and total is ten times the id: numbered(1, 3) is the single
// document { _id: 3, total: 30 }. The ids arrive as int32, which the paging test relies on.
std::vector<fm::Bson> numbered(int n, int from = 1) {
  std::vector<fm::Bson> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(fm::from_json("{\"_id\": " + std::to_string(i) +
                                ", \"total\": " + std::to_string(i * 10) + "}"));
  }
  return out;
}

// The database is fixed to `app`, which is why the not-found message further down reads
// `app.gone`. The kind is what the caller claims, and the tests for views and time series depend
// on that.
core::ObjectRef collection(std::string name, core::ObjectKind kind = core::ObjectKind::table) {
  core::ObjectRef o;
  o.kind = kind;
  o.database = "app";
  o.name = std::move(name);
  return o;
}

// An empty text gives a cursor without documents, the server's answer when no collection has the
// name asked for.
fm::Action listing(std::string_view entry_json) {
  return fm::Action::cursor([&] {
    std::vector<fm::Bson> v;
    if (!entry_json.empty()) v.push_back(fm::from_json(entry_json));
    return v;
  }());
}

class MongoDocuments : public testing::FakeMongoFixture {
 protected:
  // Lists `orders` as a plain collection, so by default a page of it may use key cursors. A test
  // that needs another kind seeds the list again.
  void script_fake() override {
    seed_collections({R"({"name": "orders", "type": "collection", "options": {}})"});
  }

  core::DocumentStore& open(bool read_only = false) {
    return *open_session([read_only](core::ConnConfig& p) { p.read_only = read_only; }).documents();
  }

  // An empty sort or filter stands for none given. The cursor and projection stay unset, and tests
  // that need them fill them in on the returned request.
  core::FindRequest request(std::uint32_t limit, std::string sort = "", std::string filter = "",
                            core::ObjectKind kind = core::ObjectKind::table) {
    core::FindRequest r;
    r.object = collection("orders", kind);
    r.limit = limit;
    r.sort = std::move(sort);
    r.filter = std::move(filter);
    return r;
  }
};

TEST_F(MongoDocuments, ProfileIsMql) {
  const core::DocumentProfile& p = open().profile();
  EXPECT_EQ(p.language, "MQL");
  // Pins the example by its length alone, so any edit that adds or removes a character has to
  // change this number too.
  EXPECT_EQ(p.filter_example.size(), 40u);
  EXPECT_EQ(p.new_document, "{\n  \n}");
  EXPECT_TRUE(p.filtered_count);
}

TEST_F(MongoDocuments, PageSizesAndTheFindCommand) {
  fake_->on("find", [](const fm::Request&) { return fm::Action::cursor(numbered(3)); });
  core::DocumentStore& store = open();
  const struct {
    std::uint32_t limit;
    // A find asks for one document more than the page holds, to learn whether another page
    // follows. The page size is first brought into 1 to 1000: 0 becomes 1 and sends 2, 5000
    // becomes 1000 and sends 1001, and 2 sends 3.
    std::string sent;
  } cases[] = {{0, "Long('2')"}, {5000, "Long('1001')"}, {2, "Long('3')"}};
  for (const auto& c : cases) {
    // Without this the second case would see two finds and the size check below would fail.
    fake_->clear_requests();
    ASSERT_THAT(store.find(request(c.limit)), IsOk());
    const auto finds = fake_->requests("find");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(shell_of(finds[0], "limit"), c.sent) << c.limit;
    EXPECT_EQ(shell_of(finds[0], "skip"), "Long('0')");
    EXPECT_EQ(shell_of(finds[0], "maxTimeMS"), "Long('60000')");
    // With no sort given the store still orders by `_id`, because a key cursor can only continue a
    // page whose order is known. An empty filter is left out of the command rather than sent as an
    // empty document.
    EXPECT_EQ(shell_of(finds[0], "sort"), "{ _id: 1 }");
    EXPECT_EQ(shell_of(finds[0], "filter"), "(absent)");
  }
}

TEST_F(MongoDocuments, KeyPagingWalksOnAfterTheLastId) {
  // The first reply has three documents for a page of two, so the surplus one proves that more
  // follow. The second has just `_id` 3, less than a full page, so no cursor comes back.
  int call = 0;
  fake_->on("find", [&call](const fm::Request&) {
    return fm::Action::cursor(++call == 1 ? numbered(3) : numbered(1, 3));
  });
  core::DocumentStore& store = open();
  auto first = store.find(request(2));
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first.value().documents.size(), 2u);
  EXPECT_EQ(first.value().documents[1].key, "2");
  EXPECT_EQ(first.value().documents[1].label, "_id: 2");
  ASSERT_TRUE(first.value().next.has_value());
  auto cursor = parse_page_cursor(first.value().next);
  ASSERT_THAT(cursor, IsOk());
  EXPECT_EQ(cursor.value().offset, 2u);
  ASSERT_TRUE(cursor.value().last_id.has_value());
  // The cursor carries the id as BSON, so its type survives the round trip through text. That
  // matters because the next filter is chosen by the type of the id.
  EXPECT_EQ(cursor.value().last_id->type(), BSON_TYPE_INT32);

  core::FindRequest second = request(2);
  second.cursor = first.value().next;
  auto page = store.find(second);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page.value().documents.size(), 1u);
  EXPECT_FALSE(page.value().next.has_value());
  const auto finds = fake_->requests("find");
  ASSERT_EQ(finds.size(), 2u);
  // In MongoDB `$gt: 2` matches numbers only, so a collection with mixed id types would lose the
  // rest after the last number. The second branch adds the types that sort after numbers in BSON
  // order.
  EXPECT_EQ(shell_of(finds[1], "filter"), "{ $or: [ { _id: { $gt: 2 } }, { _id: { $type: " +
                                              std::string(kAfterNumbers) + " } } ] }");
  // The cursor holds offset 2 as well, but the filter already steps past those two documents.
  // Skipping by the offset too would lose two more.
  EXPECT_EQ(shell_of(finds[1], "skip"), "Long('0')");
  // The first page looked for a time-series collection, the second did not need to.
  EXPECT_EQ(fake_->requests("listCollections").size(), 1u);

  // A user filter comes first inside $and; a descending sort walks down.
  second.filter = "{ status: 'paid' }";
  // The cursor from the ascending walk is used again with a new sort. Going down, the comparison
  // turns to `$lt` and the extra types are those that sort before numbers: minKey, undefined and
  // null.
  second.sort = "{ _id: -1 }";
  ASSERT_THAT(store.find(second), IsOk());
  EXPECT_EQ(shell_of(fake_->requests("find")[2], "filter"),
            "{ $and: [ { status: 'paid' }, { $or: [ { _id: { $lt: 2 } }, { _id: { $type: [ "
            "'minKey', 'undefined', 'null' ] } } ] } ] }");
  EXPECT_EQ(shell_of(fake_->requests("find")[2], "sort"), "{ _id: -1 }");
}

TEST_F(MongoDocuments, OtherSortsPageByOffsetWithATieBreak) {
  fake_->on("find", [](const fm::Request&) { return fm::Action::cursor(numbered(3)); });
  // Decides whether the server lists an index on `total` beside the one on `_id`. The handler
  // reads it at call time, so each case can switch it.
  bool indexed = true;
  fake_->on("listIndexes", [&indexed](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
    if (indexed) v.push_back(fm::from_json(R"({"v": 2, "key": {"total": 1}, "name": "total_1"})"));
    return fm::Action::cursor(std::move(v));
  });
  core::DocumentStore& store = open();
  const struct {
    bool indexed;
    std::string sort;
    // An index on total: 1 read backwards gives total: -1, so that sort goes out unchanged.
    // Without it `_id: 1` is appended, since documents with equal totals could otherwise change
    // places between two offset pages. A sort that already names `_id`, or whose value is not a
    // direction, is sent as written.
    std::string sent;
  } cases[] = {
      {true, "{ total: -1 }", "{ total: -1 }"},
      {false, "{ total: -1 }", "{ total: -1, _id: 1 }"},
      {false, "{ total: -1, _id: -1 }", "{ total: -1, _id: -1 }"},
      {false, "{ total: 'text' }", "{ total: 'text' }"},
  };
  for (const auto& c : cases) {
    indexed = c.indexed;
    fake_->clear_requests();
    auto page = store.find(request(2, c.sort));
    ASSERT_THAT(page, IsOk());
    // The next cursor is the plain decimal offset, 0 + 2, since a position in a sort by `total`
    // cannot be expressed by the last `_id` alone.
    EXPECT_EQ(page.value().next, std::optional<std::string>("2")) << c.sort;
    const auto finds = fake_->requests("find");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(shell_of(finds[0], "sort"), c.sent) << c.sort;
  }
  core::FindRequest later = request(2, "{ total: -1 }");
  // A leading plus is accepted in an offset cursor, and the number becomes the skip of the find.
  later.cursor = "+10";
  fake_->clear_requests();
  ASSERT_THAT(store.find(later), IsOk());
  EXPECT_EQ(shell_of(fake_->requests("find")[0], "skip"), "Long('10')");
}

TEST_F(MongoDocuments, ViewsAndTimeSeriesPageByOffset) {
  fake_->on("find", [](const fm::Request&) { return fm::Action::cursor(numbered(3)); });
  core::DocumentStore& store = open();
  auto view = store.find(request(2, "", "", core::ObjectKind::view));
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view.value().next, std::optional<std::string>("2"));
  // The kind in the reference already says this is a view, so the server is not asked. No sort is
  // added either, and the page continues by offset.
  EXPECT_EQ(fake_->requests("listCollections").size(), 0u);
  EXPECT_EQ(shell_of(fake_->requests("find")[0], "sort"), "(absent)");

  // The request below still says `table`, so the store can learn that this is a time-series
  // collection only from listCollections. It then falls back to offset paging, hence the cursor
  // "2" instead of a key cursor.
  seed_collections({R"({"name": "orders", "type": "timeseries", "options": {"timeseries": {}}})"});
  fake_->clear_requests();
  auto series = store.find(request(2));
  ASSERT_THAT(series, IsOk());
  EXPECT_EQ(series.value().next, std::optional<std::string>("2"));
  EXPECT_EQ(fake_->requests("listCollections").size(), 1u);
}

TEST_F(MongoDocuments, APageStopsAtItsTextBudget) {
  // One MiB keeps each document below the 4 MiB limit past which its text is emptied, so it is the
  // page budget that ends the page and not the limit of 40.
  const std::string filler(1024 * 1024, 'x');
  fake_->on("find", [&filler](const fm::Request&) {
    return fm::Action::generated(50, [&filler](std::size_t i) {
      fm::Bson d(bson_new());
      BSON_APPEND_INT64(d.get(), "_id", static_cast<std::int64_t>(i));
      bson_append_utf8(d.get(), "blob", -1, filler.data(), static_cast<int>(filler.size()));
      return d;
    });
  });
  core::DocumentStore& store = open();
  auto page = store.find(request(40));
  ASSERT_THAT(page, IsOk());
  // 32 documents of a little over 1 MiB of text fill the 32 MiB.
  ASSERT_EQ(page.value().documents.size(), 32u);
  auto cursor = parse_page_cursor(page.value().next);
  ASSERT_THAT(cursor, IsOk());
  // After 31 documents the text is a little over 31 MiB and still within the budget. The 32nd
  // takes it past 32 MiB, is kept, and ends the page. Ids start at 0, so the last one is 31 while
  // the offset counts 32 documents.
  EXPECT_EQ(cursor.value().offset, 32u);
  ASSERT_TRUE(cursor.value().last_id.has_value());
  EXPECT_EQ(cursor.value().last_id->get().value.v_int64, 31);
}

TEST_F(MongoDocuments, CountsEstimateOrExactly) {
  // The count command answers this number and the aggregation answers 12, so the value returned
  // shows which of the two the store used.
  std::int64_t estimate = 2'000'000;
  fake_->on("count", [&estimate](const fm::Request&) {
    fm::Bson reply(bson_new());
    BSON_APPEND_INT64(reply.get(), "n", estimate);
    return fm::Action::reply(std::move(reply));
  });
  fake_->on("aggregate", [](const fm::Request&) {
    return fm::Action::cursor([] {
      std::vector<fm::Bson> v;
      v.push_back(fm::from_json(R"({"n": 12})"));
      return v;
    }());
  });
  core::DocumentStore& store = open();
  auto estimated = store.count(collection("orders"), "");
  ASSERT_THAT(estimated, IsOk());
  // 2,000,000 is above kExactCountLimit (500,000), so the estimate is answered, flagged as not
  // exact, and no aggregation runs.
  EXPECT_EQ(*estimated.value(), (core::RowCount{2'000'000, false}));
  EXPECT_EQ(fake_->requests("aggregate").size(), 0u);

  auto filtered = store.count(collection("orders"), "{ status: 'paid' }");
  ASSERT_THAT(filtered, IsOk());
  EXPECT_EQ(*filtered.value(), (core::RowCount{12, true}));
  const auto aggregates = fake_->requests("aggregate");
  ASSERT_EQ(aggregates.size(), 1u);
  EXPECT_EQ(shell_of(aggregates[0], "pipeline"),
            "[ { $match: { status: 'paid' } }, { $count: 'n' } ]");
  EXPECT_EQ(shell_of(aggregates[0], "maxTimeMS"), "Long('60000')");

  fake_->clear_requests();
  // A view has no estimate to ask for, so the store goes straight to the aggregation even with an
  // empty filter.
  auto view = store.count(collection("orders", core::ObjectKind::view), "");
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(*view.value(), (core::RowCount{12, true}));
  EXPECT_EQ(fake_->requests("count").size(), 0u);

  // 400 is below the limit, so the estimate only shows that an exact count is affordable. The
  // answer is the aggregation's 12, not 400.
  estimate = 400;
  auto small = store.count(collection("orders"), "");
  ASSERT_THAT(small, IsOk());
  EXPECT_EQ(*small.value(), (core::RowCount{12, true}));
}

TEST_F(MongoDocuments, AggregatePagesAndRefusals) {
  fake_->on("aggregate", [](const fm::Request&) { return fm::Action::cursor(numbered(5)); });
  core::DocumentStore& store = open();
  auto page = store.aggregate(collection("orders"), "[{ $match: { total: { $gt: 0 } } }]", 2);
  ASSERT_THAT(page, IsOk());
  // The fake ignores the appended `$limit` of 2 + 1 and sends five documents, yet the page still
  // holds two: the store cuts the page itself and does not count on the server. There is no cursor
  // although more documents exist, because aggregation pages cannot be continued.
  EXPECT_EQ(page.value().documents.size(), 2u);
  EXPECT_FALSE(page.value().next.has_value());
  EXPECT_EQ(shell_of(fake_->requests("aggregate")[0], "pipeline"),
            "[ { $match: { total: { $gt: 0 } } }, { $limit: Long('3') } ]");

  fake_->clear_requests();
  EXPECT_THAT(store.aggregate(collection("orders"), "[{ $out: 'x' }]", 2),
              ErrorIs(ErrorKind::invalid_input,
                      "$out and $merge write data; run them from the query editor."));
  EXPECT_THAT(
      store.aggregate(collection("orders"), "[{ $match: {} }, 5]", 2),
      ErrorIs(ErrorKind::syntax, "A pipeline is an array of stages: [{ $match: { … } }, …]."));
  EXPECT_THAT(store.aggregate(collection("orders"), "'text'", 2),
              ErrorIs(ErrorKind::syntax, HasSubstr("array of stages")));
  EXPECT_EQ(fake_->requests("aggregate").size(), 0u);
}

TEST_F(MongoDocuments, AggregateOutOnReadOnlyIsThePermissionRefusal) {
  core::DocumentStore& store = open(true);
  // A lone stage without the array brackets is still seen as a write. On a read-only connection
  // the permission error wins over the advice to use the query editor, which would not help there.
  EXPECT_THAT(store.aggregate(collection("orders"), "{ $merge: 'x' }", 2),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

TEST_F(MongoDocuments, StatementText) {
  core::DocumentStore& store = open();
  core::FindRequest r = request(10, "{total:-1}", "{status:'paid'}");
  r.projection = "{email:1}";
  // The parts are parsed and printed again, so `{total:-1}` comes out with the shell's spacing.
  // The page limit of 10 does not appear in the text.
  EXPECT_EQ(
      store.statement(r).value(),
      "db.getCollection('orders').find({ status: 'paid' }, { email: 1 }).sort({ total: -1 })");
  core::FindRequest bare = request(10);
  bare.object.name = "it's";
  EXPECT_EQ(store.statement(bare).value(), "db.getCollection('it\\'s').find()");
  bare.projection = "{ a: 1 }";
  // The projection is the second argument of find, so an absent filter has to be written as `{}`
  // once there is a projection. With neither, the parentheses stay empty.
  EXPECT_EQ(store.statement(bare).value(), "db.getCollection('it\\'s').find({}, { a: 1 })");
}

TEST_F(MongoDocuments, InsertStoresIdFirst) {
  fake_->on("insert", [](const fm::Request&) { return fm::Action::reply_json(R"({"n": 1})"); });
  core::DocumentStore& store = open();
  auto key = store.insert(collection("orders"), "{ name: 'a' }");
  ASSERT_THAT(key, IsOk());
  EXPECT_THAT(key.value(), MatchesRegex("ObjectId\\('[0-9a-f]{24}'\\)"));
  const auto inserts = fake_->requests("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // The id is made on the client. Building the expected command from the returned key proves that
  // the caller gets the same id that was sent.
  EXPECT_EQ(shell_of(inserts[0], "documents"), "[ { _id: " + key.value() + ", name: 'a' } ]");

  auto given = store.insert(collection("orders"), "{ name: 'a', _id: 5 }");
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(given.value(), "5");
  // An `_id` given in the text keeps its place in the command, here after `name`; the generated
  // one above was put in front.
  EXPECT_EQ(shell_of(fake_->requests("insert")[1], "documents"), "[ { name: 'a', _id: 5 } ]");

  // Both texts are valid shell values, so it is the check for an object that refuses them and not
  // the parser.
  for (const char* text : {"[1, 2]", "'text'"}) {
    EXPECT_THAT(store.insert(collection("orders"), text),
                ErrorIs(ErrorKind::syntax, "A document must be an object: { … }."));
  }
  // Refused before the text is even read.
  EXPECT_THAT(store.insert(collection("orders", core::ObjectKind::view), "{{{"),
              ErrorIs(ErrorKind::invalid_input,
                      "Views are read-only; change the documents in the source collection."));
  EXPECT_EQ(fake_->requests("insert").size(), 2u);
}

TEST_F(MongoDocuments, ReplaceAndDeleteMatchTheIdAsAValue) {
  // The number of documents the server claims to have matched. Replace and remove read it from the
  // reply: 1 is success, and 0 becomes the not_found error.
  std::int32_t n = 1;
  for (const char* command : {"update", "delete"}) {
    fake_->on(command, [&n](const fm::Request&) {
      fm::Bson reply(bson_new());
      BSON_APPEND_INT32(reply.get(), "n", n);
      return fm::Action::reply(std::move(reply));
    });
  }
  core::DocumentStore& store = open();
  ASSERT_THAT(
      store.replace(collection("orders"), "{ a: 1, b: 2 }", "{ _id: { b: 2, a: 1 }, x: 1 }"),
      IsOk());
  const auto updates = fake_->requests("update");
  ASSERT_EQ(updates.size(), 1u);
  // The new text gives the `_id` fields in another order and is still accepted as the same id,
  // since fields compare in any order. The filter uses the key as the caller gave it, and `_id` is
  // left out of the replacement.
  EXPECT_EQ(shell_of(updates[0], "updates"),
            "[ { q: { _id: { $eq: { a: 1, b: 2 } } }, u: { x: 1 }, multi: false } ]");

  // A key that reads as an operator stays a value to compare with.
  ASSERT_THAT(store.remove(collection("orders"), "{ $ne: null }"), IsOk());
  // Without `$eq` the key would be read as a condition, and `{ _id: { $ne: null } }` would delete
  // some other document.
  EXPECT_EQ(shell_of(fake_->requests("delete")[0], "deletes"),
            "[ { q: { _id: { $eq: { $ne: null } } }, limit: 1 } ]");

  // 1 is an int32 and 1.0 a double. Ids must agree in type as well as value, so this counts as a
  // changed `_id` and is refused before an update is sent.
  EXPECT_THAT(store.replace(collection("orders"), "1", "{ _id: 1.0, x: 2 }"),
              ErrorIs(ErrorKind::invalid_input,
                      "The _id cannot be changed. Insert a new document instead."));
  EXPECT_EQ(fake_->requests("update").size(), 1u);

  n = 0;
  const std::string changed = "The document changed or was deleted. Reload.";
  EXPECT_THAT(store.replace(collection("orders"), "1", "{ x: 2 }"),
              ErrorIs(ErrorKind::not_found, changed));
  EXPECT_THAT(store.remove(collection("orders"), "1"), ErrorIs(ErrorKind::not_found, changed));
}

TEST_F(MongoDocuments, ReadOnlyRefusesEveryWriteFirst) {
  core::DocumentStore& store = open(true);
  const auto refused = ErrorIs(ErrorKind::permission, "This connection is read-only.");
  // The view and the broken text would each fail on their own. Getting the permission error shows
  // that the read-only check runs before both.
  EXPECT_THAT(store.insert(collection("orders", core::ObjectKind::view), "{{"), refused);
  EXPECT_THAT(store.replace(collection("orders"), "1", "{}"), refused);
  EXPECT_THAT(store.remove(collection("orders"), "1"), refused);
  // insert_texts and insert_rows are not part of the DocumentStore interface, so the test needs
  // the concrete class. The cast is unchecked and holds only while a session's store is a
  // DocumentBrowser.
  auto& browser = static_cast<DocumentBrowser&>(store);
  EXPECT_THAT(browser.insert_texts(collection("orders"), {}), refused);
  EXPECT_THAT(store.insert_many(collection("orders"), {}, {}), refused);
  EXPECT_THAT(browser.insert_rows(collection("orders"), {}, {}), refused);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(MongoDocuments, ImportsSendOneOrderedInsert) {
  bool fail = false;
  fake_->on("insert", [&fail](const fm::Request&) {
    if (fail) {
      return fm::Action::reply_json(
          R"({"n": 2, "writeErrors": [{"index": 2, "code": 11000, "errmsg": "E11000 duplicate key"}]})");
    }
    return fm::Action::reply_json(R"({"n": 3})");
  });
  core::DocumentStore& store = open();
  auto& browser = static_cast<DocumentBrowser&>(store);
  const TypedColumn columns[] = {{"_id", "Int32"}, {"name", "String"}, {"at", "Date"}};
  const std::vector<TextCells> rows = {
      {"1", "a", "2024-01-05"}, {"2", "b", std::nullopt}, {"3", "c", "2024-01-06"}};
  auto stored = browser.insert_rows(collection("orders"), columns, rows);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored.value(), 3u);
  auto inserts = fake_->requests("insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(shell_of(inserts[0], "ordered"), "true");
  // An absent cell is stored as null and its field is not dropped, and a date without a time
  // becomes midnight UTC.
  EXPECT_EQ(shell_of(inserts[0], "documents"),
            "[ { _id: 1, name: 'a', at: ISODate('2024-01-05T00:00:00.000Z') }, "
            "{ _id: 2, name: 'b', at: null }, "
            "{ _id: 3, name: 'c', at: ISODate('2024-01-06T00:00:00.000Z') } ]");

  fail = true;
  auto partial = browser.insert_rows(collection("orders"), columns, rows);
  ASSERT_THAT(partial, ErrorIs(ErrorKind::constraint, ::testing::_));
  ASSERT_TRUE(partial.error().detail.has_value());
  EXPECT_THAT(*partial.error().detail,
              HasSubstr("2 documents of this batch were stored before the failure."));

  // A row that does not convert stops the batch before anything is sent.
  fake_->clear_requests();
  // The first row converts and the second does not. Since no insert is sent, the whole batch must
  // be converted before sending, so a bad row never leaves part of its batch stored.
  const std::vector<TextCells> bad = {{"1"}, {"x"}};
  EXPECT_THAT(browser.insert_rows(collection("orders"), columns, bad),
              ErrorIs(ErrorKind::invalid_input, "`x` is not a whole number."));
  EXPECT_TRUE(fake_->requests("insert").empty());

  // Document texts go the same way.
  fail = false;
  const std::string texts[] = {"{ a: 1 }", "{ a: 2 }"};
  ASSERT_THAT(browser.insert_texts(collection("orders"), texts), IsOk());
  EXPECT_EQ(shell_of(fake_->requests("insert")[0], "documents"), "[ { a: 1 }, { a: 2 } ]");
  // An empty batch succeeds without a command, so the count stays at the one insert sent before.
  // MongoDB itself rejects an insert with no documents.
  ASSERT_THAT(browser.insert_texts(collection("orders"), {}), IsOk());
  EXPECT_EQ(fake_->requests("insert").size(), 1u);
}

TEST_F(MongoDocuments, IndexesWithSizesAndOptions) {
  fake_->on("listIndexes", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
    v.push_back(fm::from_json(
        R"({"v": 2, "key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 3600, "sparse": true, "collation": {"locale": "fr"}, "comment": "old"})"));
    return fm::Action::cursor(std::move(v));
  });
  fake_->on("aggregate", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(
        R"({"storageStats": {"size": 100, "indexSizes": {"_id_": 4096, "at_1": 2.5}}})"));
    return fm::Action::cursor(std::move(v));
  });
  core::DocumentStore& store = open();
  auto indexes = store.indexes(collection("orders"));
  ASSERT_THAT(indexes, IsOk());
  ASSERT_EQ(indexes.value().size(), 2u);
  EXPECT_EQ(indexes.value()[0], (core::DocumentIndex{"_id_", "{ _id: 1 }", true, {}, 4096}));
  // `expireAfterSeconds` is shown as `ttl`, a string value without quotes and a document in shell
  // syntax, while `v`, `key` and `name` are not repeated as options.
  EXPECT_EQ(indexes.value()[1], (core::DocumentIndex{"at_1",
                                                     "{ at: 1 }",
                                                     false,
                                                     {{"ttl", "3600"},
                                                      {"sparse", "true"},
                                                      {"collation", "{ locale: 'fr' }"},
                                                      {"comment", "old"}},
                                                     2}));

  fake_->clear_requests();
  auto view = store.indexes(collection("orders", core::ObjectKind::view));
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE(view.value().empty());
  EXPECT_TRUE(fake_->requests().empty());

  // Without statistics the sizes are unknown, not zero.
  fake_->on("aggregate",
            [](const fm::Request&) { return fm::Action::error(13, "Unauthorized", "no"); });
  // The failed statistics call does not fail the listing, which comes from listIndexes.
  auto unsized = store.indexes(collection("orders"));
  ASSERT_THAT(unsized, IsOk());
  EXPECT_FALSE(unsized.value()[0].size_bytes.has_value());
}

TEST_F(MongoDocuments, ValidationText) {
  std::string entry = R"({"name": "orders", "options": {"validationLevel": "strict"}})";
  fake_->on("listCollections", [&entry](const fm::Request&) { return listing(entry); });
  core::DocumentStore& store = open();
  // A validation level alone is not a rule: without a validator the answer is empty, not an error.
  auto none = store.validation(collection("orders"));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none.value().has_value());

  entry =
      R"({"name": "orders", "options": {"validationAction": "warn", "validator": {"total": {"$gte": 0}}}})";
  auto rules = store.validation(collection("orders"));
  ASSERT_THAT(rules, IsOk());
  // The validator is printed first although the entry lists the action before it, and the absent
  // validationLevel is not filled in with a default.
  EXPECT_EQ(rules.value(),
            std::optional<std::string>("{\n  validator: {\n    total: {\n      $gte: "
                                       "0\n    }\n  },\n  validationAction: 'warn'\n}"));

  entry = "";
  EXPECT_THAT(store.validation(collection("gone")),
              ErrorIs(ErrorKind::not_found, "app.gone no longer exists."));
  // A name of 1 MB comes back as an excerpt, not whole.
  EXPECT_THAT(store.validation(collection(std::string(1'000'000, 'n'))),
              ErrorIs(ErrorKind::not_found, ::testing::SizeIs(::testing::Lt(400u))));
}

TEST_F(MongoDocuments, BadTextsFailBeforeAnyCommand) {
  core::DocumentStore& store = open();
  core::FindRequest r = request(10);
  // The leading `k` marks a key cursor, but `!` is not in the base64url alphabet, so decoding
  // fails. It does not fall back to being read as an offset.
  r.cursor = "k!!";
  EXPECT_THAT(store.find(r), ErrorIs(ErrorKind::invalid_input, "Invalid page cursor."));
  // The bad cursor has to go first, or the next find would fail on it again and never reach the
  // filter check.
  r.cursor.reset();
  r.filter = "[1]";
  EXPECT_THAT(store.find(r), ErrorIs(ErrorKind::syntax, HasSubstr("The filter must be an object")));
  EXPECT_THAT(store.count(collection("orders"), "5"),
              ErrorIs(ErrorKind::syntax, HasSubstr("The filter must be an object")));
  // Covers the three calls above together: cursor and filter are parsed before anything is sent,
  // even the listCollections lookup that a first page makes.
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace zv::engines::mongodb
