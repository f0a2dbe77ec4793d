// Collection structure, definition and schema model on the fake MongoDB peer
// (in process): what is sampled, how statistics and indexes are read, and the
// exact definition texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/mongodb/peer_fixture.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using testing::shell_of;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;

// Statistics and samples both arrive as "aggregate" commands, so the pipeline text is what tells
// them apart.
bool is_stats(const fm::Request& r) {
  return shell_of(r, "pipeline").find("$collStats") != std::string::npos;
}

// Scripts a peer with one collection, orders, and its _id index. Tests register further handlers
// with on(), where a later handler for a command replaces the earlier one.
class MongoStructure : public testing::FakeMongoFixture {
 protected:
  void script_fake() override {
    list(R"({"name": "orders", "type": "collection", "options": {}})");
    // Answers alike for any collection name, so a test that expects no indexes has to show that
    // the command was not sent.
    fake_->on("listIndexes", [](const fm::Request&) {
      std::vector<fm::Bson> v;
      v.push_back(fm::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
      return fm::Action::cursor(std::move(v));
    });
  }

  void list(std::string entry) { seed_collections({std::move(entry)}); }

  /// Samples answer `sample`; $collStats answers `stats` (or fails when empty).
  void aggregate(std::string stats, int sample) {
    // Captures by value because the handler runs long after this call has returned.
    fake_->on("aggregate", [stats, sample](const fm::Request& r) {
      std::vector<fm::Bson> v;
      if (is_stats(r)) {
        // Only the statistics are refused; samples through the same handler still succeed.
        if (stats.empty()) return fm::Action::error(13, "Unauthorized", "no");
        v.push_back(fm::from_json(stats));
      } else {
        for (int i = 0; i < sample; ++i) {
          v.push_back(fm::from_json("{\"_id\": " + std::to_string(i) + ", \"name\": \"n\"}"));
        }
      }
      return fm::Action::cursor(std::move(v));
    });
  }

  // The kind is not set here, as the session takes it from the listing.
  core::ObjectRef orders() const {
    core::ObjectRef o;
    o.database = "app";
    o.name = "orders";
    return o;
  }

  // Returns the first recorded pipeline that is not a statistics request, so clear_requests() must
  // run before each case that repeats the call. "(none)" makes a missing sample readable in a
  // failed comparison.
  std::string sample_pipeline() const {
    for (const fm::Request& r : fake_->requests("aggregate")) {
      if (!is_stats(r)) return shell_of(r, "pipeline");
    }
    return "(none)";
  }
};

// Pins the threshold: 1001 samples at random, 1000 does not, and a refused count falls back to
// $limit. Statistics are refused throughout, and the calls must still succeed.
TEST_F(MongoStructure, SamplesAtRandomOnlyAboveAThousand) {
  aggregate("", 3);
  std::string reply;
  // `reply` is captured by reference so the loop can change the count answer without registering a
  // new handler. Empty means an error.
  fake_->on("count", [&reply](const fm::Request&) {
    if (reply.empty()) return fm::Action::error(13, "Unauthorized", "no");
    return fm::Action::reply_json(reply);
  });
  MongoSession& s = open_session();
  const struct {
    std::string count_reply;
    std::string pipeline;
  } cases[] = {
      {R"({"n": 1001})", "[ { $sample: { size: Long('100') } } ]"},
      {R"({"n": 1000})", "[ { $limit: Long('100') } ]"},
      {"", "[ { $limit: Long('100') } ]"},
  };
  for (const auto& c : cases) {
    reply = c.count_reply;
    fake_->clear_requests();
    ASSERT_THAT(s.table_structure(orders()), IsOk());
    EXPECT_EQ(sample_pipeline(), c.pipeline) << c.count_reply;
  }
}

TEST_F(MongoStructure, ColumnsIndexesAndSizes) {
  aggregate(
      R"({"storageStats": {"storageSize": 8192, "totalIndexSize": 4096, "count": 3, "indexSizes": {"_id_": 4096}}})",
      3);
  MongoSession& s = open_session();
  auto st = s.table_structure(orders());
  ASSERT_THAT(st, IsOk());
  const core::TableStructure& t = st.value();
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "_id");
  EXPECT_TRUE(t.columns[0].primary_key);
  EXPECT_EQ(t.columns[1].data_type, "String");
  // The order is total, storage, indexes: 8192 + 4096 = 12288.
  EXPECT_EQ(t.size, (core::TableSize{12288, 8192, 4096}));
  EXPECT_EQ(t.row_estimate, std::optional<std::int64_t>(3));
  ASSERT_EQ(t.indexes.size(), 1u);
  // The spec has no `unique` field, yet the _id index is reported as both primary and unique. Its
  // 4096 bytes come from the indexSizes entry of the same name.
  EXPECT_EQ(t.indexes[0], (core::IndexInfo{"_id_", "{ _id: 1 }", true, true, {"_id"}, 4096}));
  EXPECT_EQ(t.row_identity, std::vector<std::string>{"_id"});

  // An empty collection without statistics still has its _id column.
  aggregate("", 0);
  // The same session now meets an empty collection and refused statistics. The _id column is
  // supplied without a sample, while size and row estimate stay unset rather than becoming 0.
  auto empty = s.table_structure(orders());
  ASSERT_THAT(empty, IsOk());
  ASSERT_EQ(empty.value().columns.size(), 1u);
  EXPECT_EQ(empty.value().columns[0].data_type, "ObjectId");
  EXPECT_FALSE(empty.value().columns[0].nullable);
  EXPECT_FALSE(empty.value().size.has_value());
  EXPECT_FALSE(empty.value().row_estimate.has_value());
}

TEST_F(MongoStructure, AnEmptyViewHasNoColumnsNorIndexes) {
  list(R"({"name": "v", "type": "view", "options": {"viewOn": "orders", "pipeline": []}})");
  aggregate("", 0);
  MongoSession& s = open_session();
  core::ObjectRef v = orders();
  v.name = "v";  // asked as a table: the listing decides
  auto st = s.table_structure(v);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st.value().object.kind, core::ObjectKind::view);
  EXPECT_TRUE(st.value().columns.empty());
  EXPECT_TRUE(st.value().indexes.empty());
  EXPECT_TRUE(st.value().row_identity.empty());
  EXPECT_EQ(st.value().comment, std::optional<std::string>("view on orders"));
  // The fake would have returned an _id_ index, so the empty index list has to come from skipping
  // the request.
  EXPECT_TRUE(fake_->requests("listIndexes").empty());

  EXPECT_EQ(s.table_ddl(v).value(), "db.createView('v', 'orders', [])");
}

TEST_F(MongoStructure, DefinitionTexts) {
  MongoSession& s = open_session();
  // With only the _id_ index and empty options, the script is a single line.
  EXPECT_EQ(s.table_ddl(orders()).value(), "db.createCollection('orders')");

  // Adds an expiring index. The expected text leaves out _id_ and the `v` field but keeps
  // expireAfterSeconds.
  fake_->on("listIndexes", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
    v.push_back(
        fm::from_json(R"({"v": 2, "key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 3600})"));
    return fm::Action::cursor(std::move(v));
  });
  EXPECT_EQ(s.table_ddl(orders()).value(),
            "db.createCollection('orders')\n"
            "db.getCollection('orders').createIndex({ at: 1 }, { name: 'at_1', "
            "expireAfterSeconds: 3600 })");

  // This entry has no "type" and is still treated as a collection. The quote in the name must be
  // escaped in both statements, and collection options print over several lines while index
  // options stay on one.
  list(R"({"name": "it's", "options": {"capped": true, "size": 4096}})");
  core::ObjectRef quoted = orders();
  quoted.name = "it's";
  EXPECT_EQ(s.table_ddl(quoted).value(),
            "db.createCollection('it\\'s', {\n  capped: true,\n  size: 4096\n})\n"
            "db.getCollection('it\\'s').createIndex({ at: 1 }, { name: 'at_1', "
            "expireAfterSeconds: 3600 })");

  // An empty listing means the collection was dropped, which is reported as not_found with
  // database and name.
  fake_->on("listCollections", [](const fm::Request&) { return fm::Action::cursor({}); });
  EXPECT_THAT(s.table_ddl(orders()), ErrorIs(ErrorKind::not_found, "app.orders no longer exists."));
}

// Covers the table cap, the choice of database and the sampling pipeline in a single model read.
TEST_F(MongoStructure, SchemaModelOfTheConnectionDatabase) {
  fake_->on("listCollections", [](const fm::Request&) {
    // 2500 entries exceed the cap of 2000, so the last 500 must be cut and the model marked
    // truncated.
    return fm::Action::generated(2500, [](std::size_t i) {
      return fm::from_json("{\"name\": \"c" + std::to_string(i) + "\", \"options\": {}}");
    });
  });
  aggregate("", 1);
  MongoSession& s = open_session();
  // Switches the session to another database. The empty name passed below must still resolve to
  // the connection's "app", not "other".
  ASSERT_THAT(s.execute("use other", {}, 10, 0), IsOk());
  // Makes the first listCollections request checked below the one sent by schema_model.
  fake_->clear_requests();
  auto model = s.schema_model("", std::nullopt);
  ASSERT_THAT(model, IsOk());
  EXPECT_TRUE(model.value().truncated);
  ASSERT_EQ(model.value().tables.size(), 2000u);
  // Listing order is kept even though the samples are fetched through the fan-out, so entry 1999
  // is c1999.
  EXPECT_EQ(model.value().tables[1999].object.name, "c1999");
  EXPECT_EQ(model.value().tables[0].object.database, "app");
  ASSERT_EQ(model.value().tables[0].columns.size(), 2u);
  EXPECT_EQ(fake_->requests("listCollections")[0].database, "app");
  EXPECT_EQ(sample_pipeline(), "[ { $sample: { size: Long('100') } }, { $sort: { _id: 1 } } ]");
  // One aggregate per kept collection: none for the 500 cut off, and no statistics requests.
  EXPECT_EQ(fake_->requests("aggregate").size(), 2000u);
}

}  // namespace
}  // namespace zv::engines::mongodb
