/*
 * Calls the monitor's pure functions directly on BSON documents built in the test, with no session
 * and no server. Expected pids come from a second SipHash implementation, fed the text that
 * write_shell_value prints, so the hashing is checked independently while the printer is shared by
 * both sides. The other tests give operation_process and replication_of hand-made server replies
 * and check the derived fields, including what they hold when parts of a reply are missing.
 */
#include "engines/mongodb/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/mongodb/shell_printer.h"
#include "testing/fake_mongo/fake_mongo.h"

namespace zv::engines::mongodb {
namespace {

namespace fm = zv::testing::fake_mongo;

// SipHash-c-d with a zero key by the published algorithm (Aumasson and
// Bernstein), the independent side of the pid check.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
// Runs `c` rounds for each 8-byte word and `d` rounds at the end. Words are assembled byte by
// byte, so the result does not depend on the byte order of the host.
std::uint64_t reference_siphash(std::string_view m, int c, int d) {
  constexpr std::uint64_t k0 = 0, k1 = 0;
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1,
                v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  // Works on v0 to v3 by reference. Each step reads what earlier steps wrote, so their order is
  // part of the algorithm.
  const auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t blocks = m.size() / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t w = 0;
    // Goes from byte 7 down to byte 0, so that the first byte of the message ends up lowest in the
    // word.
    for (int j = 7; j >= 0; --j) w = (w << 8) | static_cast<unsigned char>(m[i * 8 + j]);
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. It is mixed in even when nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
  for (std::size_t j = 0; j < m.size() % 8; ++j) {
    // Without the cast to unsigned char, a byte such as the closing 0xFF could be sign-extended
    // and overwrite the bits above it.
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[blocks * 8 + j])) << (8 * j);
  }
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Keeps the document together with the iterator that points into it. The value lives as long as
// the Field, so `Field(...).value()` may be used within one expression but its reference must not
// be kept.
struct Field {
  fm::Bson doc;
  bson_iter_t it{};
  explicit Field(std::string_view json) : doc(fm::from_json(json)) {
    // A fatal assertion returns from its function, which a constructor does not allow, so this is
    // an EXPECT.
    EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), "v"));
  }
  const bson_value_t& value() const { return *bson_iter_value(const_cast<bson_iter_t*>(&it)); }
};

TEST(MongoMonitor, PidOfOpid) {
  EXPECT_EQ(pid_of_opid(Field(R"({"v": 42})").value()), 42);
  // Nine billion does not fit 32 bits; a 64-bit opid must come through unchanged.
  EXPECT_EQ(pid_of_opid(Field(R"({"v": {"$numberLong": "9000000000"}})").value()), 9000000000);
  // The lengths exercise the leftover bytes: "shardA:12345" with its two quotes and the 0xFF byte
  // is 15 bytes, one word and 7 over; the long text is 43 bytes, five words and 3 over.
  for (const char* text : {"shardA:12345", "", "a-much-longer-opid-text-past-eight-bytes"}) {
    fm::Bson d(bson_new());
    BSON_APPEND_UTF8(d.get(), "v", text);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "v"));
    std::string shell;
    write_shell_value(shell, *bson_iter_value(&it), false, 0);
    // The remainder is at most 2^53 - 2, which a double represents exactly.
    const std::uint64_t expected = reference_siphash(shell + '\xFF', 1, 3) % 9007199254740991ULL;
    EXPECT_EQ(pid_of_opid(*bson_iter_value(&it)), static_cast<std::int64_t>(expected)) << text;
    EXPECT_EQ(pid_of_opid(*bson_iter_value(&it)), pid_of_opid(*bson_iter_value(&it)));
  }
  // A double is hashed like any other value, not cut to an integer.
  EXPECT_NE(pid_of_opid(Field(R"({"v": 1.0})").value()), 1);
}

TEST(MongoMonitor, OperationRows) {
  fm::Bson op = fm::from_json(R"({
    "opid": 7, "active": true, "ns": "app.orders", "client": "10.0.0.5:5000",
    "microsecs_running": {"$numberLong": "2500999"},
    "effectiveUsers": [{"user": "ann", "db": "admin"}],
    "command": {"createUser": "bob", "pwd": "hunter2-secret", "roles": []},
    "waitingForLock": false, "waitingForFlowControl": true})");
  core::MonitorProcess p = operation_process(*op);
  EXPECT_EQ(p.pid, 7);
  EXPECT_EQ(p.user, std::optional<std::string>("ann"));
  EXPECT_EQ(p.database, std::optional<std::string>("app"));
  EXPECT_EQ(p.client, std::optional<std::string>("10.0.0.5:5000"));
  EXPECT_EQ(p.state, std::optional<std::string>("active"));
  // Microseconds are cut, not rounded, to milliseconds: 2500999 gives 2500.
  EXPECT_EQ(p.duration_ms, std::optional<std::int64_t>(2500));
  EXPECT_EQ(p.wait, std::optional<std::string>("flow control"));
  ASSERT_TRUE(p.query.has_value());
  // The password is masked while the rest of the command stays readable.
  EXPECT_EQ(p.query->find("hunter2"), std::string::npos) << *p.query;
  EXPECT_THAT(*p.query, ::testing::HasSubstr("createUser: 'bob'"));

  // 5000 bytes of command text, a two-byte character across byte 4000.
  std::string filler(3990, 'a');
  // Nine two-byte characters fill bytes 3990 to 4007 of the name. The text printed before the name
  // moves them a few bytes to the right, and the limit still falls among them.
  filler += "ééééééééé";
  filler += std::string(1000, 'b');
  fm::Bson big(bson_new());
  bson_t cmd;
  BSON_APPEND_DOCUMENT_BEGIN(big.get(), "command", &cmd);
  BSON_APPEND_UTF8(&cmd, "find", filler.c_str());
  bson_append_document_end(big.get(), &cmd);
  core::MonitorProcess cut = operation_process(*big);
  ASSERT_TRUE(cut.query.has_value());
  // The limit applies to the command text; the ellipsis comes on top of it.
  EXPECT_LE(cut.query->size(), 4000u + std::strlen("…"));
  EXPECT_TRUE(cut.query->ends_with("…"));
  // This document has no `opid` and no `active` field, which gives pid 0 and the state "idle".
  EXPECT_EQ(cut.pid, 0);
  EXPECT_EQ(cut.state, std::optional<std::string>("idle"));
  // No half character before the ellipsis.
  const std::string body = cut.query->substr(0, cut.query->size() - std::strlen("…"));
  // 0xC3 is the first byte of "é" in UTF-8, so a body ending in it would have been cut in
  // mid-character.
  EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3);
}

TEST(MongoMonitor, ReplicationFromHelloAndStatus) {
  fm::Bson standalone = fm::from_json(R"({"isWritablePrimary": true})");
  EXPECT_FALSE(replication_of(*standalone, nullptr).has_value());

  fm::Bson member = fm::from_json(R"({"isWritablePrimary": false, "setName": "rs0"})");
  // A null status means that replSetGetStatus could not be read. Role and set name still come from
  // hello, and the lag is empty, which differs from a lag of 0.
  auto unprivileged = replication_of(*member, nullptr);
  ASSERT_TRUE(unprivileged.has_value());
  EXPECT_EQ(unprivileged->role, "replica");
  EXPECT_EQ(unprivileged->state, std::optional<std::string>("replica set rs0"));
  EXPECT_EQ(unprivileged->replicas, 0);
  EXPECT_FALSE(unprivileged->lag_secs.has_value());

  // Secondaries 2.5 s and 0.5 s behind; a third ahead of the primary counts as 0.
  fm::Bson status = fm::from_json(R"({"members": [
      {"stateStr": "SECONDARY", "optimeDate": {"$date": {"$numberLong": "97500"}}},
      {"stateStr": "PRIMARY", "optimeDate": {"$date": {"$numberLong": "100000"}}},
      {"stateStr": "SECONDARY", "optimeDate": {"$date": {"$numberLong": "99500"}}},
      {"stateStr": "SECONDARY", "optimeDate": {"$date": {"$numberLong": "100400"}}}, 5]})");
  // The distances are 2500, 500 and -400 ms; the last becomes 0 and the largest gives 2.5 s. The
  // stray 5 in the array is not a document and is passed over.
  auto set = replication_of(*member, status.get());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->replicas, 3);
  EXPECT_EQ(set->lag_secs, std::optional<double>(2.5));

  // With no primary there is nothing to measure a lag against, and this secondary, which has no
  // optimeDate, is not counted either.
  fm::Bson no_primary = fm::from_json(R"({"members": [{"stateStr": "SECONDARY"}]})");
  auto headless = replication_of(*member, no_primary.get());
  ASSERT_TRUE(headless.has_value());
  EXPECT_EQ(headless->replicas, 0);
  EXPECT_FALSE(headless->lag_secs.has_value());
}

}  // namespace
}  // namespace zv::engines::mongodb
