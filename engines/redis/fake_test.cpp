// The session against the in-process fake peer: what a real Redis cannot be
// made to answer (other products, failing probe commands, cut and silent
// replies) and the spare's reuse under an injected clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "engines/redis/errors.h"
#include "engines/redis/session.h"
#include "engines/redis/test_support.h"
#include "testing/fake_resp/fake_resp.h"
#include "testing/hostile_peer.h"

namespace zv::engines::redis {
namespace {

using testing::fake_request;
using ::testing::HasSubstr;
using testing::with_profile;
using zv::testing::FakeResp;

// ASSERT_ macros return void and so cannot be used in a function with a result. A failed open is
// therefore recorded with EXPECT_ and handed back as null, and callers follow up with
// ASSERT_TRUE(s) before they touch the session.
std::shared_ptr<RedisSession> open_ok(const core::ConnectionRequest& r, SessionTuning tuning = {}) {
  auto s = RedisSession::open(r, std::move(tuning));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Compares the whole argument vector, case included: a command with one argument more or less than
// want is not counted. Adding the bool adds 1 for each match.
int count_of(const std::vector<FakeResp::Args>& got, std::vector<std::string> want) {
  int n = 0;
  for (const auto& a : got) n += a == want;
  return n;
}

// Both INFO texts carry redis_version as well as the product's own field, and the product's field
// must win: the first case reports 8.0.1, not 7.2.4. The second also shows the prefix being
// dropped, from df-v1.21.2 to 1.21.2.
TEST(RedisFake, ProductNamesFromInfo) {
  const struct {
    std::string info;
    core::EngineKind kind;
    std::string_view version;
  } cases[] = {
      {"# Server\r\nredis_version:7.2.4\r\nserver_name:valkey\r\nvalkey_version:8.0.1\r\n",
       core::EngineKind::valkey, "Valkey 8.0.1"},
      {"# Server\r\nredis_version:7.4.0\r\ndragonfly_version:df-v1.21.2\r\n",
       core::EngineKind::dragonfly, "Dragonfly 1.21.2"},
  };
  for (const auto& c : cases) {
    // The handler reads c by reference. That holds because the fake and the session are both local
    // to one pass of the loop and are gone before c moves to the next case.
    FakeResp fake([&](const FakeResp::Args& a) { return FakeResp::redis_like(a, c.info); });
    auto s = open_ok(fake_request(fake.port(), c.kind));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->info().version, c.version);
    EXPECT_EQ(s->info().engine, c.kind);
    EXPECT_EQ(s->info().user, "default");
    EXPECT_EQ(s->editor_client_id(), 7);
    EXPECT_FALSE(s->info().tls);
  }
}

// Each optional probe is refused or answered badly, yet the session must still open with a default
// in place of the answer. The id of -1 matters beyond this test: run_editor_command sends CLIENT
// KILL only for an id of 0 or more.
TEST(RedisFake, ProbeFallbacks) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "CLIENT" && a.size() > 1 && a[1] == "ID")
      return {FakeResp::error("ERR unknown subcommand")};
    // With ACL refused, the user name can only come from the profile, hence "alice" below.
    if (a[0] == "ACL") return {FakeResp::error("ERR unknown command 'ACL'")};
    // The space before 32 is the point of this answer. The count is expected to be 16, not 32, so
    // a value that is not plain digits is dropped for the default instead of being trimmed.
    if (a[0] == "CONFIG")
      return {FakeResp::array({FakeResp::bulk("databases"), FakeResp::bulk(" 32")})};
    if (a[0] == "MEMORY") return {FakeResp::error("ERR unknown command 'MEMORY'")};
    return FakeResp::redis_like(a, "redis_version:6.0.0\r\n");
  });
  auto s = open_ok(
      with_profile(fake_request(fake.port()), [](core::ConnConfig& c) { c.username = "alice"; }));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->editor_client_id(), -1);
  EXPECT_EQ(s->info().user, "alice");
  EXPECT_EQ(s->databases(), 16u);
  EXPECT_FALSE(s->memory_usage());
}

// A connection starts on database 0, so an empty name and "0" need no SELECT. The profile's text
// is read more leniently than the server's CONFIG value: " +3 " is accepted and goes out as a
// plain "3".
TEST(RedisFake, OnlyANonZeroDatabaseIsSelected) {
  const struct {
    std::string database;
    int selects;
  } cases[] = {{"", 0}, {"0", 0}, {" +3 ", 1}};
  for (const auto& c : cases) {
    FakeResp fake([](const FakeResp::Args& a) {
      return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
    });
    auto s = open_ok(with_profile(fake_request(fake.port()),
                                  [&](core::ConnConfig& p) { p.database = c.database; }));
    ASSERT_TRUE(s) << c.database;
    int selects = 0;
    // Counts SELECT for whatever index on whatever connection, so a stray switch to another
    // database fails the case too. The exact check below then pins the one SELECT to database 3.
    for (const auto& a : fake.received()) selects += a[0] == "SELECT";
    EXPECT_EQ(selects, c.selects) << c.database;
    if (c.selects) {
      EXPECT_EQ(count_of(fake.received(), {"SELECT", "3"}), 1);
    }
  }
}

// The cluster section of INFO settles the count at 1, so CONFIG GET databases is not sent at all.
// Index 1 is then out of range, and the message gives the last valid index as count minus one,
// which is 0.
TEST(RedisFake, ClusterModeHasOneDatabase) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    // The size check comes first because INFO may arrive without a section, and a[1] would then
    // read past the end.
    if (a[0] == "INFO" && a.size() > 1 && a[1] == "cluster")
      return {FakeResp::bulk("cluster_enabled:1\r\n")};
    return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->databases(), 1u);
  EXPECT_EQ(count_of(fake.received(), {"CONFIG", "GET", "databases"}), 0);
  auto r = s->main_connection(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This server has databases 0\u20130.");
}

// A peer that is no Redis (noise, a cut reply, an empty answer, a lying
// length) gives a network error with our sentence, never an internal one.
TEST(RedisFake, ABrokenPeerIsANetworkFailureWithOurSentence) {
  using zv::testing::HostileMode;
  const struct {
    HostileMode mode;
    std::string head;
  } cases[] = {
      {HostileMode::garbage, {}},
      {HostileMode::cut, "$100\r\nabc"},
      {HostileMode::cut, {}},                  // closes without a byte
      {HostileMode::repeat, ":1\r\n"},         // an integer to every command
      {HostileMode::repeat, "$-7\r\n"},        // a negative length
      {HostileMode::repeat, "\xFF\xFE\r\n"},   // no reply type at all
      {HostileMode::huge_error_body, {}},
  };
  for (const auto& c : cases) {
    // The peer's lifetime of 60 s is far above the connect time-out of 2 s set below, so the
    // session's own limit is what ends a wait on a peer that yields no usable reply.
    zv::testing::HostilePeer peer({.mode = c.mode,
                                   .transport = zv::testing::HostileTransport::tcp,
                                   .tcp_head = c.head,
                                   .lifetime = std::chrono::seconds(60)});
    // Calls open directly, because open_ok would record the expected failure as a test failure.
    auto s = RedisSession::open(with_profile(fake_request(peer.port(), core::EngineKind::redis),
                                             [](core::ConnConfig& p) { p.connect_timeout_secs = 2; }));
    ASSERT_FALSE(s) << c.head;
    // Both kinds pass: the test does not fix which peers are noticed from their bytes and which
    // only when the time runs out.
    EXPECT_TRUE(s.error().kind == core::ErrorKind::network ||
                s.error().kind == core::ErrorKind::timeout)
        << c.head << ": " << s.error().message;
    EXPECT_FALSE(s.error().message.empty()) << c.head;
    // Bounds what a peer can push into the error shown to the user. message and detail count
    // together, in bytes, so moving a long body from one to the other does not get round the
    // limit.
    EXPECT_LE(s.error().message.size() + s.error().detail.value_or("").size(), 1200u) << c.head;
  }
}

// The header promises ten bytes and three arrive. The rest can never be matched to a command, so
// the connection must leave the pool, and the kind must be network rather than a server error.
TEST(RedisFake, AReplyCutMidFrameIsANetworkFailure) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "GET") return {"$10\r\nabc", true};
    return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  auto r = s->run_on_database(0, {"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::network);
  EXPECT_EQ(r.error().action, std::string(kNetworkAction));
  EXPECT_FALSE(s->pooled(0));
}

// The time-out has to drop the connection as well as fail the call: a late answer to the first GET
// would otherwise be read as the reply to the next command.
TEST(RedisFake, ASilentPeerTimesOutAndTheNextCommandReconnects) {
  // Declared before the fake, so it outlives the handler that refers to it. It is atomic because
  // the handler has to run while this thread is blocked waiting in run_text.
  std::atomic<bool> silent{true};
  FakeResp fake([&](const FakeResp::Args& a) -> FakeResp::Answer {
    // exchange returns the old value, so the first GET gets an empty Answer, which sends nothing,
    // and each later GET gets "v".
    if (a[0] == "GET")
      return silent.exchange(false) ? FakeResp::Answer{} : FakeResp::Answer{FakeResp::bulk("v")};
    return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
  });
  SessionTuning tuning;
  tuning.main_response_timeout = std::chrono::milliseconds(300);
  auto s = open_ok(fake_request(fake.port()), tuning);
  ASSERT_TRUE(s);
  auto r = s->run_text(0, {"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::timeout);
  EXPECT_EQ(r.error().action, "The server did not answer in time. Try again or raise the timeout.");
  // No error reply arrived, so there is no server code to report.
  EXPECT_FALSE(r.error().code);
  EXPECT_FALSE(s->pooled(0));
  // Taken after the failure and before the retry, so the difference of 1 below is the retry's
  // single new connection.
  const int before = fake.accepted();
  auto again = s->run_text(0, {"GET", "k"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "v");
  EXPECT_EQ(fake.accepted(), before + 1);
  // Counted over the whole test, connections opened before the time-out included, not over the
  // retry alone.
  EXPECT_EQ(count_of(fake.received(), {"CLIENT", "SETNAME", "Zorvantis"}), 2);
}

// A read-only session refuses a batch before anything of it is sent: the
// fake sees the session's own set-up and nothing of the batch.
TEST(RedisFake, AReadOnlySessionSendsNothingOfARefusedBatch) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
  });
  auto s = open_ok(with_profile(fake_request(fake.port()), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(s);
  // GET changes nothing, so the refusal here is for the batch as such in a read-only session and
  // not for a writing statement inside it.
  core::BatchStatement get;
  get.text = "GET zv:ba";
  auto refused = s->execute_batch("", {get});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::permission);
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(fake.received().empty()) << "the session never reached the fake";
  for (const auto& a : fake.received()) {
    EXPECT_NE(a.front(), "MULTI");
    EXPECT_NE(a.front(), "EXEC");
    EXPECT_NE(a.front(), "GET");
  }
}

// An error reply is a complete frame, so the stream stays in step and the connection can be used
// again, unlike after a cut or missing reply. The code is the first word of the server's text.
TEST(RedisFake, AServerErrorKeepsThePoolEntry) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "LPUSH")
      return {FakeResp::error("WRONGTYPE Operation against a key holding the wrong kind of value")};
    return FakeResp::redis_like(a, "redis_version:7.0.15\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  auto r = s->run_integer(0, {"LPUSH", "k", "v"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(r.error().code, "WRONGTYPE");
  EXPECT_TRUE(s->pooled(0));
}

// The spare is tied to the database it was returned for, and the age limit is exclusive: 59 s
// still reuses it, exactly 60 s does not.
TEST(RedisFake, TheSpareIsReusedOnItsDatabaseForUnderAMinute) {
  FakeResp fake(
      [](const FakeResp::Args& a) { return FakeResp::redis_like(a, "redis_version:7.0.15\r\n"); });
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SessionTuning tuning;
  // The lambda reads t by reference, so each t += in the loop moves the session's time without
  // sleeping. t is declared before the session and outlives it.
  tuning.clock = [&] { return t; };
  auto s = open_ok(fake_request(fake.port()), tuning);
  ASSERT_TRUE(s);
  const struct {
    std::string_view name;
    std::chrono::seconds age;
    std::uint32_t database;
    bool reused;
  } cases[] = {
      {"59 s on the same database", std::chrono::seconds(59), 2, true},
      {"another database", std::chrono::seconds(1), 3, false},
      {"60 s", std::chrono::seconds(60), 2, false},
  };
  for (const auto& c : cases) {
    auto first = s->spare_connection(2);
    ASSERT_TRUE(first) << c.name;
    // Pointer identity stands for reuse. first stays in scope until the comparison, which keeps
    // the old connection's address from being given to a new one.
    Connection* held = first->get();
    s->return_spare_connection(2, *first);
    t += c.age;
    auto next = s->spare_connection(c.database);
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->get() == held, c.reused) << c.name;
  }
}

// Three keys come back and one survives: "gone" has TYPE none, while "expired" still has a type
// but a PTTL of -2, Redis's answer for a missing key. Both checks are needed, as a key can vanish
// between the two commands.
TEST(RedisFake, ScanClampsCountSendsTypeAndDropsKeysGoneMeanwhile) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "SCAN") {
      return {FakeResp::array(
          {FakeResp::bulk("0"), FakeResp::array({FakeResp::bulk("kept"), FakeResp::bulk("gone"),
                                                 FakeResp::bulk("expired")})})};
    }
    if (a[0] == "TYPE") return {FakeResp::simple(a[1] == "gone" ? "none" : "hash")};
    if (a[0] == "PTTL") return {FakeResp::integer(a[1] == "expired" ? -2 : 1500)};
    return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  const struct {
    std::uint32_t count;
    std::optional<core::KeyType> type;
    std::string pattern;
    FakeResp::Args sent;
  } cases[] = {
      {0, std::nullopt, "   ", {"SCAN", "0", "MATCH", "*", "COUNT", "1"}},
      {100000,
       core::KeyType::stream,
       " a*",
       {"SCAN", "0", "MATCH", " a*", "COUNT", "5000", "TYPE", "stream"}},
      {10, core::KeyType::other, "", {"SCAN", "0", "MATCH", "*", "COUNT", "10"}},
  };
  // The count is held between 1 and 5000, so 0 goes out as 1 and 100000 as 5000. A blank pattern
  // becomes "*", but the leading space of " a*" is kept, since it may belong to key names.
  // KeyType::other has no name to send, so TYPE is left out.
  for (const auto& c : cases) {
    auto page = s->scan(core::ScanRequest{0, c.pattern, c.type, std::nullopt, c.count});
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->keys.size(), 1u);
    EXPECT_EQ(page->keys[0].key.text, "kept");
    EXPECT_EQ(page->keys[0].ttl_ms, 1500);
    // The fake answers cursor "0", which in Redis ends the scan, so the page must offer no next
    // cursor.
    EXPECT_FALSE(page->cursor);
    FakeResp::Args last_scan;
    // The fake remembers commands from earlier cases too, so the last SCAN is the one that belongs
    // to this case.
    for (const auto& a : fake.received()) {
      if (a[0] == "SCAN") last_scan = a;
    }
    EXPECT_EQ(last_scan, c.sent);
  }
}

// LINDEX returns the same "seen" that the edit expects, so the comparison before the write passes.
// Only the null EXEC, which Redis gives when a watched key changed, can lead to the refusal.
TEST(RedisFake, AListChangedAfterWatchIsRefused) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "LINDEX") return {FakeResp::bulk("seen")};
    if (a[0] == "LSET") return {FakeResp::simple("QUEUED")};
    if (a[0] == "EXEC") return {"*-1\r\n"};  // another client touched the watched key
    return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  core::KeyEdit e;
  e.op = core::KeyEdit::Op::list_set;
  e.index = 0;
  e.value = core::RString{"new", false};
  e.expected = core::RString{"seen", false};
  auto r = s->write(core::KeyWrite{core::KeyRef{0, core::RString{"l", false}}, e, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(r.error().message, "The list changed. Reload.");
}

TEST(RedisFake, SnapshotReadsClientsAndReplicaState) {
  const std::string long_cmd(5000, 'q');
  // Seven lines give five processes: the line without an id and the one with id=x are skipped,
  // while the bare id=4 is kept although its other fields are missing. The order of the lines is
  // kept, so processes[4] is id=5.
  const std::string clients =
      "id=1 addr=1.2.3.4:5 flags=b idle=100 cmd=blpop user=u db=0\n"
      "id=2 flags=x idle=5 cmd=NULL\n"
      "id=3 flags=N idle=0 cmd=" +
      long_cmd +
      "\n"
      "addr=no-id flags=N\n"
      "id=x flags=N\n"
      "id=4\n"
      "id=5 idle=1 cmd=password=s3cretvalue\n";
  FakeResp fake([&](const FakeResp::Args& a) -> FakeResp::Answer {
    // Only a bare INFO gets this text; INFO with a section still falls through to redis_like.
    if (a[0] == "INFO" && a.size() == 1) {
      return {
          FakeResp::bulk("connected_clients:4\r\nblocked_clients:1\r\nrole:slave\r\n"
                         "master_last_io_seconds_ago:2\r\nmaster_link_status:up\r\n")};
    }
    if (a[0] == "CONFIG" && a.size() > 2 && a[2] == "maxclients")
      return {FakeResp::error("NOPERM no")};
    if (a[0] == "CLIENT" && a.size() > 1 && a[1] == "LIST") return {FakeResp::bulk(clients)};
    return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  // The argument is the long-running threshold in seconds. Client 1 has been idle for 100 s and is
  // the one counted; the others show 5 s or less.
  auto snap = s->snapshot(60);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_TRUE(snap->connections);
  EXPECT_EQ(snap->connections->used, 4);
  // CONFIG GET maxclients was refused, so no limit is known and the maximum equals the 4 clients
  // in use.
  EXPECT_EQ(snap->connections->max, 4);
  ASSERT_TRUE(snap->replication);
  EXPECT_EQ(snap->replication->role, "replica");
  EXPECT_EQ(snap->replication->lag_secs, 2.0);
  EXPECT_EQ(snap->replication->state, "up");
  ASSERT_EQ(snap->processes.size(), 5u);
  // Command text from the server is masked before it is shown, so the value after password= must
  // not appear.
  EXPECT_EQ(snap->processes[4].query, "password=***");
  EXPECT_EQ(snap->processes[0].state, "blocked");
  EXPECT_EQ(snap->processes[0].wait, "blocking command");
  EXPECT_EQ(snap->processes[0].duration_ms, 100000);
  EXPECT_EQ(snap->processes[1].state, "in MULTI");
  EXPECT_FALSE(snap->processes[1].active);
  EXPECT_FALSE(snap->processes[1].query);
  // The 5000 characters are cut to 4000, and the ellipsis is added on top of those.
  EXPECT_EQ(snap->processes[2].query, std::string(4000, 'q') + "\u2026");
  EXPECT_EQ(snap->processes[3].state, "active");
  EXPECT_EQ(snap->long_running, 1);
  EXPECT_EQ(snap->active_queries, 3);
  EXPECT_EQ(snap->blocked, 1);
}

// The module's type name has no KeyType of its own, so it maps to other and keeps its name in
// type_name. The refused OBJECT only leaves the encoding empty, and PTTL -1 means the key has no
// expiry.
TEST(RedisFake, JsonDocumentsReadThroughJsonGet) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "TYPE") return {FakeResp::simple("ReJSON-RL")};
    if (a[0] == "PTTL") return {FakeResp::integer(-1)};
    if (a[0] == "OBJECT") return {FakeResp::error("ERR no such key")};
    if (a[0] == "JSON.GET") return {FakeResp::bulk(R"({"a":[1,2]})")};
    return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  auto page =
      s->value(core::ValueRequest{core::KeyRef{0, core::RString{"doc", false}}, std::nullopt, 10});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->details.key_type, core::KeyType::other);
  EXPECT_EQ(page->details.type_name, "ReJSON-RL");
  EXPECT_FALSE(page->details.length);
  EXPECT_FALSE(page->details.encoding);
  EXPECT_EQ(std::get<core::OtherValue>(page->value.v).text, R"({"a":[1,2]})");
  int lengths = 0;
  // Looks for just these two length commands, which fail on a key of another type; the missing
  // length above is the visible result.
  for (const auto& a : fake.received()) lengths += a[0] == "STRLEN" || a[0] == "XLEN";
  EXPECT_EQ(lengths, 0);
}

// Three SCAN pages: a0 a1, then b0 b1 (b1 gone since), then c0. b0 expires
// in five seconds.
FakeResp::Answer three_pages(const FakeResp::Args& a) {
  // a[1] is the cursor. MATCH, COUNT and the selected database are ignored, so a request with
  // another pattern or count still gets the same keys, and one expected page list serves every
  // case below.
  if (a[0] == "SCAN") {
    const auto page = [](std::string next, std::vector<std::string> keys) {
      std::vector<std::string> items;
      for (const auto& k : keys) items.push_back(FakeResp::bulk(k));
      return FakeResp::Answer{FakeResp::array({FakeResp::bulk(next), FakeResp::array(items)})};
    };
    if (a[1] == "0") return page("1", {"a0", "a1"});
    if (a[1] == "1") return page("2", {"b0", "b1"});
    return page("0", {"c0"});
  }
  // b1 is listed by SCAN but has no type any more, so the second page ends up with b0 alone.
  if (a[0] == "TYPE") return {FakeResp::simple(a[1] == "b1" ? "none" : "string")};
  if (a[0] == "PTTL") return {FakeResp::integer(a[1] == "b0" ? 5000 : -1)};
  return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
}

// Undisturbed, three pages cost three SCANs and one TYPE for b0. A discarded page costs a second
// TYPE and one more SCAN, making 4, and a request that no longer matches costs two more, making 5.
// A page used late has its age taken off the time to live: 5000 - 400 = 4600. When read afresh, b0
// shows 5000 again.
TEST(RedisFake, TheNextScanPageIsReadAheadUntilItGoesStaleOrAChangeIsMade) {
  using namespace std::chrono_literals;
  using Between = std::function<void(RedisSession&, std::chrono::steady_clock::time_point&,
                                     core::ScanRequest&)>;
  const struct {
    std::string_view name;
    Between between;
    // b0's time to live on the second page, how often its TYPE was asked,
    // and the SCANs sent in all.
    std::int64_t ttl;
    int types;
    int scans;
  } cases[] = {
      {"nothing", [](auto&, auto&, auto&) {}, 5000, 1, 3},
      {"400 ms", [](auto&, auto& t, auto&) { t += 400ms; }, 4600, 1, 3},
      {"past the fresh window", [](auto&, auto& t, auto&) { t += kScanAheadFresh + 1ms; }, 5000, 2,
       4},
      {"a console command", [](auto& s, auto&, auto&) { (void)s.console("SET k v", 0); }, 5000, 2,
       4},
      {"a key write",
       [](auto& s, auto&, auto&) {
         // The key k is on none of the three pages: a write discards the page read ahead even when
         // it touches no listed key.
         core::KeyEdit e;
         e.op = core::KeyEdit::Op::del;
         (void)s.write(core::KeyWrite{core::KeyRef{0, core::RString{"k", false}}, e, false});
       },
       5000, 2, 4},
      {"a query",
       [](auto& s, auto&, auto&) { (void)s.query("0", "SET k v", {}, core::CellLimits{}); }, 5000,
       2, 4},
      {"a batch",
       [](auto& s, auto&, auto&) {
         core::BatchStatement st;
         st.text = "SET k v";
         (void)s.execute_batch("0", {st});
       },
       5000, 2, 4},
      // The page read ahead is not for this request: its SCAN runs again.
      {"another pattern", [](auto&, auto&, auto& r) { r.pattern = "b*"; }, 5000, 2, 5},
      {"another count", [](auto&, auto&, auto& r) { r.count = 3; }, 5000, 2, 5},
      {"another database", [](auto&, auto&, auto& r) { r.database = 1; }, 5000, 2, 5},
  };
  for (const auto& c : cases) {
    FakeResp fake(three_pages);
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SessionTuning tuning;
    tuning.clock = [&] { return t; };
    auto s = open_ok(fake_request(fake.port()), tuning);
    ASSERT_TRUE(s) << c.name;
    core::ScanRequest r{0, "*", std::nullopt, std::nullopt, 2};
    std::vector<std::vector<std::string>> pages;
    std::vector<std::optional<std::string>> cursors;
    std::optional<std::int64_t> ttl;
    for (int i = 0; i < 3; ++i) {
      // Runs once, after the first page was returned and before the second is asked for, the
      // moment when a page read ahead is waiting. Changes to r persist, so the third request has
      // the same terms as the second.
      if (i == 1) c.between(*s, t, r);
      auto page = s->scan(r);
      ASSERT_TRUE(page) << c.name << ": " << page.error().message;
      pages.emplace_back();
      for (const auto& k : page->keys) {
        pages.back().push_back(k.key.text);
        if (k.key.text == "b0") ttl = k.ttl_ms;
      }
      cursors.push_back(page->cursor);
      if (!page->cursor) break;
      r.cursor = page->cursor;
    }
    using V = std::vector<std::string>;
    // Reading ahead may change the cost but not the result: pages and cursors are the same in
    // every case.
    EXPECT_EQ(pages, (std::vector<V>{{"a0", "a1"}, {"b0"}, {"c0"}})) << c.name;
    EXPECT_EQ(cursors, (std::vector<std::optional<std::string>>{"1", "2", std::nullopt})) << c.name;
    EXPECT_EQ(ttl, c.ttl) << c.name;
    EXPECT_EQ(count_of(fake.received(), {"TYPE", "b0"}), c.types) << c.name;
    // Nothing disturbs the step from the second page to the third, so c0 is looked up once even
    // where the page before it was thrown away.
    EXPECT_EQ(count_of(fake.received(), {"TYPE", "c0"}), 1) << c.name;
    int scans = 0;
    for (const auto& a : fake.received()) scans += a[0] == "SCAN";
    EXPECT_EQ(scans, c.scans) << c.name;
  }
}

TEST(RedisFake, APageReadAheadThatIsNeverAnsweredTimesOutOnce) {
  std::atomic<bool> silent{true};
  FakeResp fake([&](const FakeResp::Args& a) -> FakeResp::Answer {
    // The comparison comes first, so only TYPE b0 uses up the one silence; other commands leave
    // the flag alone.
    if (a == FakeResp::Args{"TYPE", "b0"} && silent.exchange(false)) return {};
    return three_pages(a);
  });
  SessionTuning tuning;
  tuning.main_response_timeout = std::chrono::milliseconds(300);
  auto s = open_ok(fake_request(fake.port()), tuning);
  ASSERT_TRUE(s);
  core::ScanRequest r{0, "*", std::nullopt, std::nullopt, 2};
  // Must succeed although the second page's lookup gets no answer: the first page does not wait
  // for what was read ahead. The failure surfaces in the scan that needs that page.
  auto first = s->scan(r);
  ASSERT_TRUE(first) << first.error().message;
  r.cursor = first->cursor;
  auto stalled = s->scan(r);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, core::ErrorKind::timeout);
  // Not read again on a new connection before the failure was answered.
  EXPECT_EQ(count_of(fake.received(), {"TYPE", "b0"}), 1);
  EXPECT_FALSE(s->pooled(0));
  // The failed scan did not use up the cursor, so the same request works on a new connection,
  // where TYPE b0 is now answered.
  auto again = s->scan(r);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->keys.size(), 1u);
  EXPECT_EQ(again->keys[0].key.text, "b0");
  EXPECT_EQ(again->cursor, "2");
}

TEST(RedisFake, RepliesSentAheadAreKeptForTheirTicketWhileOtherCallsRun) {
  FakeResp fake([](const FakeResp::Args& a) -> FakeResp::Answer {
    if (a[0] == "ECHO") return {FakeResp::bulk(a[1])};
    return FakeResp::redis_like(a, "redis_version:7.2.4\r\n");
  });
  auto s = open_ok(fake_request(fake.port()));
  ASSERT_TRUE(s);
  auto c = s->main_connection(0);
  ASSERT_TRUE(c);
  Connection& conn = **c;
  // A failed result becomes an empty list, so the comparison fails with a readable message instead
  // of reading a value that is not there.
  const auto echoed = [](const ClientResult<std::vector<Reply>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const Reply& x : *r) out.push_back(x.text);
    }
    return out;
  };
  auto first = conn.send_ahead({{"ECHO", "a1"}, {"ECHO", "a2"}});
  ASSERT_TRUE(first);
  // Redis answers in order, so a1 and a2 stand before b on the wire. They have to be read and put
  // aside for their ticket, or this call would return a1 as its own reply.
  auto between = conn.call_pipeline({{"ECHO", "b"}});
  EXPECT_EQ(echoed(between), std::vector<std::string>{"b"});
  auto second = conn.send_ahead({{"ECHO", "c"}});
  ASSERT_TRUE(second);
  // The first batch was read off the wire, then dropped for the second.
  EXPECT_FALSE(conn.collect(*first));
  EXPECT_EQ(echoed(conn.collect(*second)), std::vector<std::string>{"c"});
  // A ticket is good for one collect; a second one finds nothing.
  EXPECT_FALSE(conn.collect(*second));
  auto third = conn.send_ahead({{"ECHO", "d1"}, {"ECHO", "d2"}});
  ASSERT_TRUE(third);
  EXPECT_EQ(echoed(conn.collect(*third)), (std::vector<std::string>{"d1", "d2"}));
  // After the batch was collected directly, nothing of it may be left on the wire to shift this
  // reply.
  EXPECT_EQ(echoed(conn.call_pipeline({{"ECHO", "e"}})), std::vector<std::string>{"e"});
  // The two refused collects are answers about tickets, not about the stream, so they must not
  // mark the connection as broken.
  EXPECT_FALSE(conn.broken());
}

}  // namespace
}  // namespace zv::engines::redis
