// Explain on the fake MongoDB peer (in process): the explain command sent for
// a statement and the refusals that send nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engines/mongodb/peer_fixture.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using testing::shell_of;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;

// Scripts the fake server with one fixed explain reply, so the tests check what the session sends
// and how it reads back a known plan.
class MongoExplain : public testing::FakeMongoFixture {
 protected:
  void script_fake() override {
    // The reply is the same whatever the request asks for and holds both a winning plan and
    // executed stages; the measured figures expected below (7 ms, 4 rows) come from here.
    fake_->on("explain", [](const fm::Request&) {
      return fm::Action::reply_json(
          R"({"queryPlanner": {"namespace": "app.orders", "winningPlan": {"stage": "COLLSCAN"}},
              "executionStats": {"executionTimeMillis": 7, "executionStages": {"stage": "COLLSCAN", "nReturned": 4}}})");
    });
  }
};

TEST_F(MongoExplain, WrapsTheTranslatedCommand) {
  MongoSession& s = open_session();
  // The statement's own .explain('executionStats') does not win: with analyze false the command
  // goes out with queryPlanner. The limit of 30 becomes 30 * 1000 = 30000 milliseconds.
  auto plan =
      s.explain("db.orders.find({ status: 'paid' }).explain('executionStats')", {}, false, 30);
  ASSERT_THAT(plan, IsOk());
  auto sent = fake_->requests("explain");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].database, "app");
  EXPECT_THAT(shell_of(sent[0], "explain"), HasSubstr("comment: 'zorvantis-explain'"));
  EXPECT_THAT(shell_of(sent[0], "explain"), HasSubstr("find: 'orders'"));
  EXPECT_EQ(shell_of(sent[0], "verbosity"), "'queryPlanner'");
  EXPECT_EQ(shell_of(sent[0], "maxTimeMS"), "Long('30000')");
  EXPECT_FALSE(plan.value().analyzed);
  ASSERT_TRUE(plan.value().plan.has_value());
  EXPECT_EQ(plan.value().plan->detail, std::optional<std::string>("app.orders"));
  // The prefix is 20 characters long, counting the newline and two-space indent, so it also pins
  // that raw is indented JSON.
  EXPECT_EQ(plan.value().raw.substr(0, 20), "{\n  \"queryPlanner\": ");

  // Changes the session's database, so the next explain must target other rather than app.
  ASSERT_THAT(s.execute("use other", {}, 10, 0), IsOk());
  auto measured = s.explain("db.orders.countDocuments({})", {}, true, 0);
  ASSERT_THAT(measured, IsOk());
  sent = fake_->requests("explain");
  // The fake still lists the first request, so the new one is at index 1. A limit of 0 leaves
  // maxTimeMS out.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].database, "other");
  EXPECT_EQ(shell_of(sent[1], "verbosity"), "'executionStats'");
  EXPECT_EQ(shell_of(sent[1], "maxTimeMS"), "(absent)");
  EXPECT_EQ(measured.value().execution_ms, std::optional<double>(7));
  EXPECT_EQ(measured.value().plan->actual_rows, std::optional<double>(4));
}

TEST_F(MongoExplain, RefusalsSendNothing) {
  MongoSession& s = open_session();
  EXPECT_THAT(
      s.explain("db.orders.insertOne({})", {}, false, 0),
      ErrorIs(ErrorKind::unsupported,
              "insertOne() has no query plan. Explain find, aggregate, count or distinct."));
  for (const char* text : {"show dbs", "use x", "begin"}) {
    EXPECT_THAT(s.explain(text, {}, false, 0),
                ErrorIs(ErrorKind::invalid_input,
                        "Explain a db.… statement, e.g. db.orders.find({ status: 'paid' })."))
        << text;
  }
  EXPECT_THAT(s.explain("db.orders.find()", {std::string("1")}, false, 0),
              ErrorIs(ErrorKind::invalid_input, "MongoDB statements take no parameters."));
  // Measuring runs the pipeline: a writing stage is refused, not run.
  EXPECT_THAT(s.explain("db.orders.aggregate([{ $match: {} }, { $out: 'copy' }])", {}, true, 0),
              ErrorIs(ErrorKind::invalid_input,
                      "$out and $merge write data; run them from the query editor."));
  // Has to precede the last call, which does send an explain.
  EXPECT_TRUE(fake_->requests("explain").empty());
  // Without analyze the pipeline is only planned, so a $out stage is accepted.
  EXPECT_THAT(s.explain("db.orders.aggregate([{ $out: 'copy' }])", {}, false, 0), IsOk());
}

}  // namespace
}  // namespace zv::engines::mongodb
