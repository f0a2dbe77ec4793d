// The fake MongoDB program (testing/fake_mongo/server) answers from the data it
// holds, as the official Node.js driver, unmodified, sees it: every answer
// below is what a real standalone server (or replica-set member) gives for the
// same writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/peers.h"

namespace zv::testing::fake_mongo {
namespace {

using ::testing::HasSubstr;

struct TlsFilesPeer {
  static constexpr std::string_view kName = "the test TLS files";
  static constexpr std::array<std::string_view, 3> kVariables = {"ZV_TLS_CA", "ZV_TLS_CERT",
                                                                 "ZV_TLS_KEY"};
  std::string ca, cert, key;
  static std::optional<TlsFilesPeer> from_env() {
    auto ca = peer_env("ZV_TLS_CA");
    auto cert = peer_env("ZV_TLS_CERT");
    auto key = peer_env("ZV_TLS_KEY");
    if (!ca || !cert || !key) return std::nullopt;
    return TlsFilesPeer{*ca, *cert, *key};
  }
};

std::string node_binary() {
  std::filesystem::path local = source_root() / ".tools/node/bin/node";
  return std::filesystem::exists(local) ? local.string() : std::string("node");
}

TEST(FakeMongoStore, OfficialDriverSeesWhatItStored) {
  const auto tls = TlsFilesPeer::from_env();
  ZV_REQUIRE_PEER(tls);
  const std::filesystem::path dir = source_root() / "testing/fake_mongo";
  // Missing packages fail the test: they are part of the checkout's set-up.
  ASSERT_TRUE(std::filesystem::exists(dir / "node/node_modules/mongodb"))
      << "run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists(dir / "server/node_modules/mingo"))
      << "run scripts/install-deps";

  ::setenv("FAKE_CA", tls->ca.c_str(), 1);
  ::setenv("FAKE_CERT", tls->cert.c_str(), 1);
  ::setenv("FAKE_KEY", tls->key.c_str(), 1);
  const std::string command =
      "'" + node_binary() + "' '" + (dir / "node/store_check.mjs").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;

  // Each fragment is one answer of the script, as the store computed it.
  static constexpr std::string_view kExpected[] = {
      // Written types come back as written.
      R"("types":{"_id":"Int32","name":"string","age":"Int32","score":"Double","big":"Long","tags":"Array","at":"Date"})",
      // Filter, sort, projection, skip, limit, counts, distinct, and a find over three batches.
      R"("older":["cid","ann"],"paged":[2],"counts":[2,3,0],"distinct":["a","b"],"getMore":31125)",
      // $set of a new path, $unset, $inc keeping the number types, $push, $pull,
      // arrayFilters, upsert with $setOnInsert, findAndModify, deleteMany.
      R"("updated":{"city":"Oslo","at":false,"age":["Int32",31],"score":["Double",2.5],"tags":["b","c"],"items":[1,9],"upserted":1,"dee":{"name":"dee","age":7,"fresh":true}},"fam":51,"deleted":1)",
      R"("grouped":[{"_id":"b","n":2,"maxAge":31},{"_id":"c","n":1,"maxAge":31}],"lookup":[12,1])",
      R"("facet":[{"n":[{"n":3}],"names":[{"name":"ann"},{"name":"bob"}]}])",
      R"("duplicate":{"code":11000,"message":"E11000 duplicate key error collection: shop.people index: name_1 dup key: { name: \"ann\" }"})",
      R"("indexes":[["_id_",false],["name_1",true]],"plans":["FETCH>IXSCAN:name_1","COLLSCAN"],"dropIndex":2,"afterDrop":null)",
      R"("invalid":{"code":121,"message":"Document failed validation"})",
      R"("collections":["many:collection","orders:collection","people:collection","v:view"],"view":[1,3])",
      R"("dbStats":[3,1,257],"collStats":4,"serverStatus":true)",
      // Longs past 2^53 are distinct keys and match exactly.
      R"("longs":{"ids":["Long:9007199254740992:a","Long:9007199254740993:c"],"one":["a"],"again":11000})",
      R"("listed":[["command","shop.slow"]],"killed":{"code":11601,"message":"operation was interrupted"})",
      R"("maxTime":{"code":50,"message":"operation exceeded time limit"})",
      R"("transaction":{"code":20,"message":"Transaction numbers are only allowed on a replica set member or mongos"},"afterTransaction":0)",
      R"("changeStream":{"code":40573,"message":"The $changeStream stage is only supported on replica sets"})",
      R"("tailable":{"code":2,"message":"error processing query: ns=shop.people tailable cursor requested on non capped collection"})",
      R"("unknown":{"code":59,"message":"no such command: 'frobnicate'"})",
      R"("dropMissing":null)",
      R"("restarted":[250,"Oslo"],"wrongPassword":{"code":18,"message":"Authentication failed."})",
      R"("replicaSet":[{"_id":0,"x":1},{"_id":1}],"setName":"rs0")",
      // A transaction's writes are its own until it commits: another client
      // reads, counts and aggregates the committed documents.
      R"("isolation":{"outside":["1:old,3:gone",2,2,2],"inside":["1:changed,2:new",2,2],"committed":["1:changed,2:new",2,2]})",
      // A write outside it to a document it holds waits (listed as waiting for a
      // lock) and applies after its rollback; maxTimeMS and killOp end the wait;
      // inside another transaction it is a write conflict, aborting that one.
      R"("heldWrite":{"listed":1,"settledBeforeEnd":false,"modified":1,"after":"outside","maxTime":50,"killed":11601,"conflict":[112,true],"conflictCommit":251,"final":"outside"})",
      // Refused inside a transaction, which the refusal aborts.
      R"("refused":{"drop":[263,"Cannot run 'drop' in a multi-document transaction.",251,0],"count":[263,"Cannot run 'count' in a multi-document transaction.",251,0],"createIndexes":[263,"Cannot create new indexes on existing collection shop.held in a multi-document transaction.",251,0],"newCollectionIndex":["_id_","v_1"]})",
  };
  for (std::string_view e : kExpected) EXPECT_THAT(output, HasSubstr(std::string(e)));
}

}  // namespace
}  // namespace zv::testing::fake_mongo
