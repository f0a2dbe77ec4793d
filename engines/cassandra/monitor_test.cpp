// The Cassandra monitor on the fake CQL peer of both flavours, and the
// process ids it derives.

#include "engines/cassandra/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engines/cassandra/fake_session.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;

// SipHash-c-d written out from its definition, to check the library's.
std::uint64_t reference_siphash(int c, int d, const unsigned char key[16], std::string_view m) {
  // The counts used below run from 13 to 32, so neither shift reaches 0 or 64, where shifting a
  // 64-bit value would be undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Loads eight bytes with p[0] as the least significant. Building the value by shifts gives the
  // same result whatever the byte order of the host.
  auto word = [](const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  const std::uint64_t k0 = word(key), k1 = word(key + 8);
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1,
                v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  // Works on v0 to v3 by reference. The steps depend on one another's results, so their order is
  // part of the hash.
  auto round = [&] {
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
  std::string padded(m);
  // Grows to the next multiple of eight strictly above the size, which leaves at least one spare
  // byte for the length: 0 bytes become 8, 8 become 16 and 15 become 16.
  padded.resize((m.size() / 8 + 1) * 8, '\0');
  padded.back() = static_cast<char>(m.size() & 0xFF);
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    const std::uint64_t w = word(reinterpret_cast<const unsigned char*>(padded.data() + i));
    // Each word enters v3 before the compression rounds and v0 after them. Both halves of this
    // pair are needed for the published result.
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // Marks the end of the message, so the d closing rounds start from a state that differs from a
  // further message word.
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The reference is checked first against a known vector and then used to judge the library, so a
// failure of the first expectation points at the reference and not at siphash13.
TEST(CassandraMonitor, ProcessIdsAreSipHash13OfTheClientText) {
  // The reference is right: the published SipHash-2-4 vector.
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  std::string m;
  for (int i = 0; i < 15; ++i) m.push_back(static_cast<char>(i));
  EXPECT_EQ(reference_siphash(2, 4, key, m), 0xa129ca6149be45e5ull);

  const unsigned char zero[16] = {};
  // The lengths 0, 1, 14 and 29 pad to one, one, two and four words, which covers an empty
  // message, a partial word and several whole ones.
  for (std::string_view text : {"", "a", "127.0.0.1:9042", "[::1]:50000 and a longer text"}) {
    ASSERT_TRUE(siphash13(text).has_value());
    EXPECT_EQ(*siphash13(text), reference_siphash(1, 3, zero, text)) << text;
    // The id hashes the text with one 0xFF byte appended, so it is not simply half of
    // siphash13(text). The shift by one clears the top bit, which keeps the signed result from
    // going negative.
    EXPECT_EQ(
        client_pid(text),
        static_cast<std::int64_t>(reference_siphash(1, 3, zero, std::string(text) + "\xFF") >> 1));
    EXPECT_GE(client_pid(text), 0);
  }
}

// Three, one and zero rows give every table a different size, so the order expected from
// largest_tables has no ties.
constexpr char kSeed[] =
    "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
    "CREATE TABLE ks.big (k int PRIMARY KEY, v text);"
    "CREATE TABLE ks.small (k int PRIMARY KEY, v text);"
    "CREATE TABLE ks.empty (k int PRIMARY KEY);"
    "INSERT INTO ks.big (k, v) VALUES (1, 'a');"
    "INSERT INTO ks.big (k, v) VALUES (2, 'b');"
    "INSERT INTO ks.big (k, v) VALUES (3, 'c');"
    "INSERT INTO ks.small (k, v) VALUES (1, 'a');";

// Runs the same steps against both flavours and branches only where their rows differ, in the
// query, database and settings columns.
TEST(CassandraMonitor, SnapshotsListTheNodesClientConnectionsOfBothFlavours) {
  for (const std::string flavour : {"cassandra", "scylla"}) {
    SCOPED_TRACE(flavour);
    testing::FakeCqlConfig config;
    config.flavour = flavour;
    FakeSession p(kSeed, config);
    core::Monitor* monitor = p.session->monitor();
    ASSERT_NE(monitor, nullptr);
    auto first = monitor->snapshot(10);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->version, p.session->info().version);
    ASSERT_TRUE(first->replication.has_value());
    EXPECT_EQ(first->replication->role, "node");
    EXPECT_EQ(first->replication->replicas, 0);
    EXPECT_EQ(first->replication->state, "1 node(s) in the cluster");
    EXPECT_TRUE(first->unavailable.empty());

    // A second driver connection shows up, with the same pid each time.
    auto second = p.open();
    // The connection has to stay open until the later snapshot, since it is what makes that
    // process list longer than the first.
    ASSERT_TRUE(second);
    // Gives this connection a current keyspace. The search for the database "ks" further down
    // relies on it.
    ASSERT_TRUE(second->execute("USE ks", {}, 10, 10));
    auto later = monitor->snapshot(10);
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(later->processes.size(), first->processes.size());
    for (const auto& proc : later->processes) {
      ASSERT_TRUE(proc.client.has_value());
      EXPECT_THAT(*proc.client, ::testing::StartsWith("127.0.0.1:"));
      EXPECT_EQ(proc.pid, client_pid(*proc.client));
      EXPECT_EQ(proc.user, std::optional<std::string>("anonymous"));
      EXPECT_FALSE(proc.active);
      if (flavour == "scylla") {
        EXPECT_EQ(proc.query, std::optional<std::string>("cql"));
        EXPECT_EQ(proc.database, std::nullopt);
      } else {
        ASSERT_TRUE(proc.query.has_value());
        EXPECT_THAT(*proc.query, ::testing::MatchesRegex("Zorvantis · [0-9]+ requests"));
      }
    }
    // Pairs the rows by client text and not by position, because a new connection may change the
    // order of the list.
    for (const auto& proc : first->processes) {
      auto same = std::find_if(later->processes.begin(), later->processes.end(),
                               [&](const auto& q) { return q.client == proc.client; });
      // Stops here if the client is gone, as the next line dereferences the iterator.
      ASSERT_NE(same, later->processes.end());
      EXPECT_EQ(same->pid, proc.pid);
    }
    if (flavour == "cassandra") {
      EXPECT_TRUE(std::any_of(later->processes.begin(), later->processes.end(),
                              [](const auto& q) { return q.database == "ks"; }));
    }

    // Settings: a search in any case; secrets masked.
    auto cache = monitor->server_settings("CACHE");
    ASSERT_TRUE(cache.has_value()) << cache.error().message;
    std::vector<std::string> names;
    for (const auto& s : *cache) names.push_back(s.name);
    if (flavour == "scylla") {
      EXPECT_EQ(names, (std::vector<std::string>{"Index_Cache_Fraction", "row_cache_size_in_mb"}));
      EXPECT_EQ(cache->front().category, std::optional<std::string>("default"));
    } else {
      // The expected order ignores case: a plain byte comparison would put "Row_Cache_Size" first,
      // as capitals sort before small letters.
      EXPECT_EQ(names, (std::vector<std::string>{"counter_cache_size", "key_cache_size",
                                                 "Row_Cache_Size"}));
      EXPECT_EQ(cache->front().category, std::nullopt);
    }
    auto all = monitor->server_settings("");
    ASSERT_TRUE(all.has_value());
    std::size_t masked = 0;
    for (const auto& s : *all) {
      const bool secret =
          s.name.find("pass") != std::string::npos || s.name.find("secret") != std::string::npos;
      // Checks both directions: a secret name must show the mask, and an ordinary setting must
      // not.
      EXPECT_EQ(s.value == "***", secret) << s.name;
      EXPECT_THAT(s.value, ::testing::Not(HasSubstr("fake-")));
      masked += secret ? 1 : 0;
    }
    // Without this the loop would also pass on a list that holds no secret setting at all.
    EXPECT_GE(masked, 1u);

    // Largest tables by estimate, an empty one last with its zero.
    auto largest = monitor->largest_tables("ks", 10);
    ASSERT_TRUE(largest.has_value()) << largest.error().message;
    ASSERT_EQ(largest->size(), 3u);
    EXPECT_EQ(largest->at(0).object.name, "big");
    EXPECT_EQ(largest->at(0).object.database, "ks");
    EXPECT_EQ(largest->at(0).rows, 3);
    EXPECT_EQ(largest->at(1).object.name, "small");
    EXPECT_EQ(largest->at(2).object.name, "empty");
    EXPECT_EQ(largest->at(2).rows, 0);
    EXPECT_EQ(largest->at(0).index_bytes, 0);
    // An unknown keyspace gives an empty list, not an error; value() would throw on an error and
    // fail the test.
    EXPECT_TRUE(monitor->largest_tables("nowhere", 10).value().empty());
    EXPECT_EQ(monitor->largest_tables("ks", 1).value().size(), 1u);
    EXPECT_TRUE(monitor->largest_tables("ks", 0).value().empty());

    // The refusal is the same for both values of the flag and for an id that is no number, so it
    // does not depend on the id being readable.
    for (auto [id, terminate] : {std::pair{"12", false}, {"12", true}, {"not a number", false}}) {
      auto killed = monitor->kill(id, terminate);
      ASSERT_FALSE(killed.has_value());
      EXPECT_EQ(killed.error().kind, core::ErrorKind::unsupported);
      EXPECT_EQ(killed.error().message, "Cassandra cannot end another client's requests.");
    }
  }
}

// Losing one source must not fail the whole snapshot: the process list is empty, the reason goes
// into unavailable, and the replication part is still filled.
TEST(CassandraMonitor, WithoutTheClientsViewTheSnapshotStillAnswersWithANote) {
  testing::FakeCqlConfig config;
  config.client_views = false;
  FakeSession p(kSeed, config);
  auto snap = p.session->monitor()->snapshot(10);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->processes.empty());
  ASSERT_EQ(snap->unavailable.size(), 1u);
  EXPECT_THAT(snap->unavailable[0],
              ::testing::StartsWith("Client connections (system_views.clients): "));
  EXPECT_TRUE(snap->replication.has_value());
}

}  // namespace
}  // namespace zv::engines::cassandra
