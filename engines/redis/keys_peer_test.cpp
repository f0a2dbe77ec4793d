// The key browser and the server monitor against the real Redis of
// scripts/start-test-peers (with its replica and its ACL user).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "engines/redis/probe.h"
#include "engines/redis/test_support.h"
#include "testing/skip.h"

namespace zv::engines::redis::testing {
namespace {

using core::ErrorKind;
using core::KeyEdit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test works in a database of its own, emptied first: ctest runs the
// cases at once, and the other Redis tests use databases 0, 2, 3, 7 and 11.
std::uint32_t database_of_test() {
  // The names must equal those of the tests below. A test missing here falls back to database 15
  // and would share it with others like it.
  static const std::map<std::string, std::uint32_t> kDatabases = {
      {"ScanGivesTypesAndTimeToLive", 4},
      {"ValuesPageByType", 5},
      {"TheMemoryLessUserReadsWithoutMemoryUsage", 6},
      {"GuardedListEdits", 8},
      {"EditsRefuseStaleViewsAndBadInput", 9},
      {"ConsoleAnswersServerErrorsAndFollowsSelect", 10},
      {"ExportHandsBatchesOfAThousand", 12},
      {"Monitor", 13},
      {"AWalkReadAheadSeesChangesMadeBeforeEachPage", 14},
      {"WalksAndReadsAtOnceShareTheConnection", 1},
  };
  auto it = kDatabases.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
  return it == kDatabases.end() ? 15 : it->second;
}

class RedisKeysTest : public RedisPeerTest {
 protected:
  // Without a peer the setup stops early and leaves `side_` and `session_` null.
  void SetUp() override {
    RedisPeerTest::SetUp();
    if (!peer_) return;
    db_ = database_of_test();
    side_ = side_connection(*peer_);
    ASSERT_TRUE(side_);
    // SELECT has to come before FLUSHDB, or the flush would empty the connection's default
    // database, which other tests use.
    side({"SELECT", std::to_string(db_)});
    side({"FLUSHDB"});
    session_ = open(plain_request(*peer_));
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // `side_` is null when the setup stopped early. The result is dropped, since the next setup
    // flushes the database anyway.
    if (side_) (void)side_->run({"FLUSHDB"});
  }
  // Acts as the other client, on a connection outside the session. A failure is recorded without
  // ending the test, and the empty reply keeps the caller going.
  Reply side(const Command& c) {
    auto r = side_->run(c);
    EXPECT_TRUE(r) << c[0] << ": " << (r ? "" : r.error().description);
    return r ? *r : Reply{};
  }
  // Takes raw bytes, so a key that is not valid UTF-8 can be named too; `text` below is for plain
  // text.
  core::KeyRef ref(std::string name) { return core::KeyRef{db_, core::RString::from_bytes(name)}; }
  core::Result<core::KeyValuePage> read(std::string name, std::optional<std::string> cursor = {},
                                        std::uint32_t count = 10) {
    return session_->value(core::ValueRequest{ref(std::move(name)), std::move(cursor), count});
  }
  core::Status edit(std::string name, KeyEdit e, bool create = false) {
    return session_->write(core::KeyWrite{ref(std::move(name)), std::move(e), create});
  }
  static KeyEdit op(KeyEdit::Op o) {
    KeyEdit e;
    e.op = o;
    return e;
  }
  static core::RString text(std::string s) { return core::RString{std::move(s), false}; }

  std::uint32_t db_ = 15;
  std::shared_ptr<Connection> side_;
  std::shared_ptr<RedisSession> session_;
};

TEST_F(RedisKeysTest, ScanGivesTypesAndTimeToLive) {
  side({"SET", "s", "v"});
  side({"HSET", "h", "f", "v"});
  side({"RPUSH", "l", "a"});
  side({"SADD", "st", "m"});
  side({"ZADD", "z", "1", "m"});
  side({"XADD", "x", "*", "f", "v"});
  // The byte 0xff never occurs in valid UTF-8, so this key tests the binary form of a name.
  side({"SET", std::string("a\xff", 2), "bin"});
  side({"SET", "t", "v", "PX", "100000"});
  std::map<std::string, core::KeyEntry> seen;
  // A COUNT of 3 for eight keys makes a walk of several pages likely; the loop bound stops a
  // cursor that never ends.
  core::ScanRequest req{db_, "", std::nullopt, std::nullopt, 3};
  for (int i = 0; i < 100; ++i) {
    auto page = session_->scan(req);
    ASSERT_TRUE(page) << page.error().message;
    // Keyed by name, so a key that SCAN lists twice still counts once.
    for (auto& k : page->keys) seen[k.key.text] = k;
    if (!page->cursor) break;
    req.cursor = page->cursor;
  }
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen["h"].key_type, core::KeyType::hash);
  EXPECT_EQ(seen["z"].type_name, "zset");
  EXPECT_EQ(seen["x"].key_type, core::KeyType::stream);
  EXPECT_FALSE(seen["s"].ttl_ms);
  ASSERT_TRUE(seen["t"].ttl_ms);
  // The gap below 100000 leaves ten seconds for a slow run.
  EXPECT_GT(*seen["t"].ttl_ms, 90000);
  // The map is keyed by the display text, in which the byte appears as a backslash, an x and two
  // hex digits.
  const core::KeyEntry& bin = seen["a\\xff"];
  EXPECT_TRUE(bin.key.binary);
  // Reading by the raw bytes shows that the name is sent back to the server unchanged.
  auto back = read(std::string("a\xff", 2));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<core::StringValue>(back->value.v).value.text, "bin");

  // The count lies above the limit of 5000, so this walk also passes through the clamp.
  core::ScanRequest typed{db_, "*", core::KeyType::hash, std::nullopt, 100000};
  std::vector<std::string> hashes;
  for (int i = 0; i < 100; ++i) {
    auto page = session_->scan(typed);
    ASSERT_TRUE(page);
    for (auto& k : page->keys) hashes.push_back(k.key.text);
    if (!page->cursor) break;
    typed.cursor = page->cursor;
  }
  EXPECT_THAT(hashes, ElementsAre("h"));
  auto n = session_->count(db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
}

// Each page after the first is read ahead while the one before is answered:
// a change made through the session, or by another client once the page is
// no longer fresh, is seen as a page read on demand would see it.
TEST_F(RedisKeysTest, AWalkReadAheadSeesChangesMadeBeforeEachPage) {
  // The session reads this variable through the lambda, so adding to `t` ages a prepared page
  // without waiting.
  auto t = std::chrono::steady_clock::now();
  SessionTuning tuning;
  tuning.clock = [&] { return t; };
  session_ = open(plain_request(*peer_), tuning);
  ASSERT_TRUE(session_);
  enum class Change { none, session_delete, session_expire, side_delete_later, side_expire_later };
  // Each case makes one change after the first page, when the second has already been asked for.
  // The two later cases also move the clock.
  const struct {
    std::string_view name;
    Change change;
  } cases[] = {
      {"nothing", Change::none},
      {"the session deletes a key of the next page", Change::session_delete},
      {"the session sets an expiry on one", Change::session_expire},
      {"another client deletes one, a second later", Change::side_delete_later},
      {"another client sets an expiry on one, a second later", Change::side_expire_later},
  };
  constexpr int kKeys = 60;
  constexpr std::uint32_t kCount = 7;
  for (const auto& c : cases) {
    side({"FLUSHDB"});
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = "k:" + std::to_string(i);
      // Type and expiry follow from the number in the name, so the checks at the end can work out
      // what each key should be. Key 20 is a hash with an expiry, key 7 a plain string.
      if (i % 4 == 0) {
        side({"HSET", k, "f", "v"});
      } else {
        side({"SET", k, "v"});
      }
      if (i % 5 == 0) side({"PEXPIRE", k, "100000"});
    }
    std::map<std::string, core::KeyEntry> seen;
    int pages = 0;
    std::string changed;
    core::ScanRequest req{db_, "", std::nullopt, std::nullopt, kCount};
    for (; pages < 100; ++pages) {
      auto page = session_->scan(req);
      ASSERT_TRUE(page) << c.name << ": " << page.error().message;
      // Nothing makes the table grow or shrink much during a walk, so a second sighting of a key
      // is taken as an error here.
      for (auto& k : page->keys) EXPECT_TRUE(seen.emplace(k.key.text, k).second) << k.key.text;
      if (!page->cursor) break;
      req.cursor = page->cursor;
      // Only the first page, number 0, is followed by a change; the pages after it are just read.
      if (pages != 0 || c.change == Change::none) continue;
      // The keys of the next page, as SCAN from its cursor lists them.
      Reply next = side({"SCAN", *page->cursor, "MATCH", "*", "COUNT", std::to_string(kCount)});
      auto listed = reply_cursor_page(next);
      ASSERT_TRUE(listed && !listed->keys.empty()) << c.name;
      changed = listed->keys.front();
      KeyEdit e = op(KeyEdit::Op::del);
      switch (c.change) {
        case Change::session_expire:
          // Swaps the deletion prepared above for an expiry, then shares the call through the
          // session.
          e = op(KeyEdit::Op::expire);
          e.ttl_ms = 50'000;
          [[fallthrough]];
        case Change::session_delete:
          ASSERT_TRUE(edit(changed, e)) << c.name;
          break;
        case Change::side_delete_later:
        case Change::side_expire_later:
          // One millisecond past the limit, because a page of exactly that age still counts as
          // fresh. Without this step the change of another client could rightly go unseen.
          t += kScanAheadFresh + std::chrono::milliseconds(1);
          if (c.change == Change::side_delete_later) {
            side({"DEL", changed});
          } else {
            side({"PEXPIRE", changed, "50000"});
          }
          break;
        case Change::none:
          break;
      }
    }
    const bool deleted =
        c.change == Change::session_delete || c.change == Change::side_delete_later;
    // More than two full steps, so pages read ahead after the change are covered as well as the
    // one it touched.
    EXPECT_GT(pages, 2) << c.name;
    // Gives 59 when a key was deleted before its page was read, otherwise 60.
    EXPECT_EQ(seen.size(), kKeys - (deleted ? 1u : 0u)) << c.name;
    for (const auto& [key, entry] : seen) {
      // Skips the "k:" in front: "k:17" gives 17.
      const int i = std::stoi(key.substr(2));
      EXPECT_EQ(entry.type_name, i % 4 == 0 ? "hash" : "string") << c.name << ": " << key;
      // Reached only in the two expiry cases: a deleted key is not in `seen`, and without a change
      // the name is empty.
      if (key == changed) {
        ASSERT_TRUE(entry.ttl_ms) << c.name;
        // The bound tells the new expiry of 50 seconds from the old one of 100, which a page
        // described before the change would show for a key that had one.
        EXPECT_LE(*entry.ttl_ms, 50'000) << c.name;
        EXPECT_GT(*entry.ttl_ms, 0) << c.name;
      } else if (i % 5 == 0) {
        ASSERT_TRUE(entry.ttl_ms) << c.name << ": " << key;
        // Above 50 seconds means the key still has its own expiry and did not get that of the
        // changed key.
        EXPECT_GT(*entry.ttl_ms, 50'000) << c.name << ": " << key;
      } else {
        EXPECT_FALSE(entry.ttl_ms) << c.name << ": " << key;
      }
    }
    if (deleted) {
      EXPECT_FALSE(seen.contains(changed)) << c.name;
    }
  }
}

// Two walks of other patterns and value reads at once on one session: each
// call reads the replies left on the shared connection for another first,
// and no walk is answered from a page read ahead for the other.
TEST_F(RedisKeysTest, WalksAndReadsAtOnceShareTheConnection) {
  constexpr int kKeys = 2000;
  // Sent as one pipeline, since 4000 separate round trips would be slow.
  std::vector<Command> seed;
  for (int i = 0; i < kKeys; ++i) {
    seed.push_back({"SET", "a:" + std::to_string(i), "v"});
    seed.push_back({"HSET", "b:" + std::to_string(i), "f", "v"});
  }
  ASSERT_TRUE(side_->call_pipeline(seed));
  // Counts the walks still running; the reading loop below goes on until it reaches 0.
  std::atomic<int> walking{2};
  // Returns what it found instead of asserting, so the checks run in the test's own thread after
  // both walks are done.
  const auto walk = [&](std::string pattern, std::string type, std::uint32_t count) {
    // SCAN may list a key twice while the server resizes its table: only
    // that each key is seen, and only its own, is checked.
    std::set<std::string> seen;
    std::string failure;
    core::ScanRequest req{db_, pattern, std::nullopt, std::nullopt, count};
    for (int pages = 0; pages < 100'000; ++pages) {
      auto page = session_->scan(req);
      if (!page) {
        failure = page.error().message;
        break;
      }
      for (const auto& k : page->keys) {
        // The first two characters of the pattern are the key prefix, "a:" or "b:". A page
        // prepared for the other walk would show the wrong prefix and type.
        if (k.type_name != type || !k.key.text.starts_with(pattern.substr(0, 2)))
          failure = "listed " + k.key.text + " as " + k.type_name;
        seen.insert(k.key.text);
      }
      if (!page->cursor) break;
      req.cursor = page->cursor;
    }
    // Every way out of the loop passes here. A walk that skipped it would leave the reading loop
    // without an end.
    walking.fetch_sub(1);
    return std::pair{seen.size(), failure};
  };
  // The async policy is needed: a deferred walk would start only at `get`, while the loop below
  // waits for the walks to finish first.
  auto a = std::async(std::launch::async, walk, "a:*", "string", 37u);
  auto b = std::async(std::launch::async, walk, "b:*", "hash", 50u);
  int reads = 0;
  std::string read_failure;
  // At least ten reads take place, even if both walks end early.
  while (walking.load() > 0 || reads < 10) {
    auto v = read(reads % 2 ? "a:1" : "b:1");
    if (!v) read_failure = v.error().message;
    auto n = session_->count(db_);
    // Nothing writes during the walks, so the count must stay at 4000. Another number would mean a
    // reply was handed to the wrong call.
    if (!n || *n != 2u * kKeys) read_failure = "the count changed";
    ++reads;
  }
  EXPECT_EQ(read_failure, "");
  for (auto* walked : {&a, &b}) {
    const auto [keys, failure] = walked->get();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(keys, static_cast<std::size_t>(kKeys));
  }
}

TEST_F(RedisKeysTest, ValuesPageByType) {
  // Writing one byte at offset 4194304 makes Redis fill everything before it with zero bytes,
  // which gives a string one byte over the read limit.
  side({"SETRANGE", "big", std::to_string(4 * 1024 * 1024), "x"});  // 4194305 bytes
  auto big = read("big");
  ASSERT_TRUE(big) << big.error().message;
  const auto& s = std::get<core::StringValue>(big->value.v);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.value.text.size(), 4u * 1024 * 1024);
  // The length comes from STRLEN, so it is the full size although the text is cut.
  EXPECT_EQ(big->details.length, 4u * 1024 * 1024 + 1);
  EXPECT_TRUE(big->details.memory_bytes);
  EXPECT_TRUE(big->details.encoding);

  Command push = {"RPUSH", "list"};
  // 25 elements in pages of ten end on a partial page, so the last cursor must be empty.
  for (int i = 0; i < 25; ++i) push.push_back("e" + std::to_string(i));
  side(push);
  std::vector<std::optional<std::string>> nexts;
  std::optional<std::string> cursor;
  do {
    auto page = read("list", cursor, 10);
    ASSERT_TRUE(page);
    nexts.push_back(page->next);
    cursor = page->next;
  } while (cursor);
  EXPECT_THAT(nexts, ElementsAre("10", "20", std::nullopt));
  // The largest 64-bit number is held to the length, 25. Without that, adding the count to it
  // would overflow.
  auto crafted = read("list", "9223372036854775807", 10);
  ASSERT_TRUE(crafted) << crafted.error().message;
  EXPECT_TRUE(std::get<core::ListValue>(crafted->value.v).items.empty());
  // LRANGE counts a negative start from the tail, so index 0 shows that the cursor was raised to 0
  // first.
  auto negative = read("list", "-5", 2);
  ASSERT_TRUE(negative);
  EXPECT_EQ(std::get<core::ListValue>(negative->value.v).items.front().index, 0);

  Command hset = {"HSET", "hash"};
  for (int i = 0; i < 300; ++i) {
    hset.push_back("f" + std::to_string(i));
    hset.push_back("v");
  }
  side(hset);
  std::size_t fields = 0;
  cursor.reset();
  for (int i = 0; i < 1000; ++i) {
    auto page = read("hash", cursor, 50);
    ASSERT_TRUE(page);
    // The number of fields on a page is left unchecked, because COUNT is only a hint.
    fields += std::get<core::HashValue>(page->value.v).entries.size();
    cursor = page->next;
    if (!cursor) break;
  }
  // HSCAN may return a field more than once, so the sum can exceed 300. The set test below
  // collects distinct members and can ask for exactly 300.
  EXPECT_GE(fields, 300u);

  Command sadd = {"SADD", "set"};
  for (int i = 0; i < 300; ++i) sadd.push_back("m" + std::to_string(i));
  side(sadd);
  std::set<std::string> set_members;
  cursor.reset();
  for (int i = 0; i < 1000; ++i) {
    auto page = read("set", cursor, 50);
    ASSERT_TRUE(page);
    for (const auto& m : std::get<core::SetValue>(page->value.v).members)
      set_members.insert(m.text);
    cursor = page->next;
    if (!cursor) break;
  }
  EXPECT_EQ(set_members.size(), 300u);
  // Shows that the loop ended because the scan did, not because it ran out of rounds.
  EXPECT_FALSE(cursor);

  side({"XADD", "stream", "1-1", "a", "1"});
  side({"XADD", "stream", "2-1", "b", "2"});
  side({"XADD", "stream", "3-1", "c", "3"});
  auto s1 = read("stream", std::nullopt, 2);
  ASSERT_TRUE(s1);
  // The page is full, so the cursor is the last id with the bracket that excludes it; without it,
  // entry 2-1 would be listed again.
  EXPECT_EQ(s1->next, "(2-1");
  auto s2 = read("stream", s1->next, 2);
  ASSERT_TRUE(s2);
  const auto& entries = std::get<core::StreamValue>(s2->value.v).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "3-1");
  // One entry where two were asked for means the end is reached.
  EXPECT_FALSE(s2->next);

  side({"ZADD", "zs", "1.5", "a", "inf", "b"});
  auto z = read("zs");
  ASSERT_TRUE(z);
  const auto& members = std::get<core::ZsetValue>(z->value.v).members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].score, "1.5");
  // Scores are passed on as the server's text, so infinity needs no number format of its own.
  EXPECT_EQ(members[1].score, "inf");

  auto gone = read("nothing-here");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "The key no longer exists. Reload.");
}

TEST_F(RedisKeysTest, TheMemoryLessUserReadsWithoutMemoryUsage) {
  // This user exists only in some runs, and the credentials below are read from the optionals
  // without a further check.
  if (!extras_.acl_user) ZV_PEER_SKIP() << "the run has no ACL user";
  side({"SET", "k", "v"});
  // The user name is part of the profile, while the password is set on the request itself.
  auto r = with_profile(plain_request(*peer_),
                        [&](core::ConnConfig& c) { c.username = *extras_.acl_user; });
  r.password = *extras_.acl_password;
  auto acl = open(r);
  ASSERT_TRUE(acl);
  EXPECT_FALSE(acl->profile().memory_usage);
  auto page = acl->value(core::ValueRequest{ref("k"), std::nullopt, 1});
  ASSERT_TRUE(page) << page.error().message;
  // The missing right only leaves the field unset; the length beside it shows that the rest of the
  // page is read as usual.
  EXPECT_FALSE(page->details.memory_bytes);
  EXPECT_EQ(page->details.length, 1u);
  auto largest = acl->largest_tables(std::to_string(db_), 10);
  ASSERT_TRUE(largest);
  // Without MEMORY USAGE the ranking succeeds with an empty list instead of failing.
  EXPECT_TRUE(largest->empty());
}

TEST_F(RedisKeysTest, GuardedListEdits) {
  // The values repeat, so a change made by value instead of by position would hit the wrong
  // element.
  side({"RPUSH", "l", "a", "b", "a", "b"});
  // Another client changes the element after it was read: nothing is written.
  KeyEdit set = op(KeyEdit::Op::list_set);
  set.index = 1;
  set.value = text("B");
  // The list holds "b" at index 1, so expecting "x" stands for a view that has gone stale.
  set.expected = text("x");
  auto stale = edit("l", set);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "The list changed. Reload.");
  set.expected = text("b");
  // Succeeds only if the refused edit wrote nothing, because it still expects "b" there.
  ASSERT_TRUE(edit("l", set));
  EXPECT_EQ(side({"LINDEX", "l", "1"}).text, "B");

  KeyEdit remove = op(KeyEdit::Op::list_remove);
  remove.index = 2;
  remove.expected = text("a");
  // The element at index 2 goes, and the equal one at index 0 must stay. The three checks below
  // would see B, a, b if the first match had been taken.
  ASSERT_TRUE(edit("l", remove));
  auto rest = side({"LRANGE", "l", "0", "-1"});
  ASSERT_EQ(rest.items.size(), 3u);
  EXPECT_EQ(rest.items[0].text, "a");
  EXPECT_EQ(rest.items[1].text, "B");
  EXPECT_EQ(rest.items[2].text, "b");
}

TEST_F(RedisKeysTest, EditsRefuseStaleViewsAndBadInput) {
  side({"SET", "taken", "v"});
  KeyEdit put = op(KeyEdit::Op::set_string);
  put.value = text("new");
  // The third argument asks for creation, so the existing key is reported by name and keeps its
  // value.
  auto exists = edit("taken", put, true);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "A key named taken already exists.");

  // Without creation, SET carries XX. The EXISTS below shows that the missing key was not brought
  // into being.
  auto deleted = edit("was-deleted", put);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "The key no longer exists. Reload.");
  EXPECT_EQ(side({"EXISTS", "was-deleted"}).integer, 0);
  ASSERT_TRUE(edit("fresh", put, true));
  EXPECT_EQ(side({"GET", "fresh"}).text, "new");

  KeyEdit score = op(KeyEdit::Op::zset_add);
  score.member = text("m");
  score.score = "abc";
  // The text is checked before ZADD is sent, so the message quotes what was typed instead of the
  // server's error.
  auto bad = edit("z", score);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "`abc` is not a score: use a number, inf or -inf.");
  // Spaces around a number are trimmed before the check, and the trimmed text is what gets stored.
  score.score = " 2.5 ";
  ASSERT_TRUE(edit("z", score));
  EXPECT_EQ(side({"ZSCORE", "z", "m"}).text, "2.5");

  // The edit has no fields, so it is refused before a command is built.
  auto empty_entry = edit("x", op(KeyEdit::Op::stream_add));
  ASSERT_FALSE(empty_entry);
  EXPECT_EQ(empty_entry.error().message, "A stream entry needs at least one field.");

  KeyEdit expire = op(KeyEdit::Op::expire);
  // Redis would delete the key for a time of 0. The rename further down needs "taken" to have
  // survived.
  expire.ttl_ms = 0;
  auto zero = edit("taken", expire);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message,
            "The time to live must be positive. Use \"No expiry\" to keep the key.");
  expire.ttl_ms = 50000;
  ASSERT_TRUE(edit("taken", expire));
  EXPECT_GT(side({"PTTL", "taken"}).integer, 0);

  KeyEdit rename = op(KeyEdit::Op::rename);
  rename.new_key = text("renamed");
  ASSERT_TRUE(edit("taken", rename));
  EXPECT_EQ(side({"EXISTS", "renamed"}).integer, 1);
  ASSERT_TRUE(edit("renamed", op(KeyEdit::Op::del)));
  EXPECT_EQ(side({"EXISTS", "renamed"}).integer, 0);
  // The second deletion touches nothing: UNLINK answers 0, which becomes a not-found error.
  auto again = edit("renamed", op(KeyEdit::Op::del));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::not_found);

  auto ro =
      open(with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(ro);
  // "fresh" was written above, so the EXISTS check at the end shows that the refused deletion had
  // no effect.
  auto refused = ro->write(core::KeyWrite{ref("fresh"), op(KeyEdit::Op::del), false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(side({"EXISTS", "fresh"}).integer, 1);
}

TEST_F(RedisKeysTest, ConsoleAnswersServerErrorsAndFollowsSelect) {
  side({"SET", "word", "text"});
  // The console keeps the database chosen with SELECT, which the commands below rely on: INCR has
  // to find `word` there.
  auto sel = session_->console("SELECT " + std::to_string(db_), 0);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->text, "OK");
  EXPECT_EQ(sel->database, db_);
  // INCR on text fails on the server, yet the call succeeds and carries the error as its answer.
  auto err = session_->console("INCR word", 0);
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_TRUE(err->error);
  EXPECT_THAT(err->text, ::testing::StartsWith("(error) ERR "));
  auto nil = session_->console("GET missing", 0);
  ASSERT_TRUE(nil);
  // A missing value is an ordinary answer, so `error` stays false.
  EXPECT_EQ(nil->text, "(nil)");
  EXPECT_FALSE(nil->error);
  // MONITOR would turn the connection into an endless stream, so the call itself fails instead of
  // returning a reply.
  auto monitor = session_->console("MONITOR", 0);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().kind, ErrorKind::invalid_input);
}

// Records the size of each batch apart from the rows, so a test can check both how the export was
// cut up and what it held.
class Batches final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // Copied, because a span does not own the columns it points to.
    columns_.assign(columns.begin(), columns.end());
    sizes_.push_back(rows.size());
    for (auto& r : rows) rows_.push_back(std::move(r));
    return core::ok();
  }
  std::vector<core::ColumnMeta> columns_;
  std::vector<std::size_t> sizes_;
  std::vector<core::Row> rows_;
};

TEST_F(RedisKeysTest, ExportHandsBatchesOfAThousand) {
  Command mset = {"MSET"};
  for (int i = 0; i < 2500; ++i) {
    // 2500 keys make two full batches of 1000 and a last one of 500, however SCAN divides them
    // into pages.
    mset.push_back("k" + std::to_string(i));
    mset.push_back("v");
  }
  side(mset);
  side({"PEXPIRE", "k7", "100000"});
  Batches sink;
  ASSERT_TRUE(
      session_->export_keys(core::ScanRequest{db_, "", std::nullopt, std::nullopt, 1000}, sink));
  std::size_t total = 0;
  for (std::size_t n : sink.sizes_) total += n;
  EXPECT_EQ(total, 2500u);
  ASSERT_GE(sink.sizes_.size(), 3u);
  EXPECT_EQ(sink.sizes_[0], 1000u);
  EXPECT_EQ(sink.sizes_[1], 1000u);
  EXPECT_EQ(sink.sizes_.back(), 500u);
  ASSERT_EQ(sink.columns_.size(), 3u);
  EXPECT_EQ(sink.columns_[2].name, "ttl_ms");
  int with_ttl = 0;
  // Column 2 is the time to live; only k7 was given one, and the other rows must hold null instead
  // of -1.
  for (const auto& r : sink.rows_) with_ttl += !r[2].is_null();
  EXPECT_EQ(with_ttl, 1);
}

TEST_F(RedisKeysTest, Monitor) {
  // Far larger than "small", so the ranking by memory further down has a clear first place.
  side({"SET", "huge", std::string(200000, 'x')});
  side({"SET", "small", "x"});
  // A client blocked in BLPOP beyond the threshold.
  auto blocker = side_connection(*peer_);
  ASSERT_TRUE(blocker);
  auto blocked = std::async(std::launch::async, [&] {
    return blocker->call({"BLPOP", "zv:monitor:never", "3"});
  });
  // The blocked call waits up to 3 seconds. After 1.2 it is over the threshold of 1 second passed
  // to `snapshot` and still has time left to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto snap = session_->snapshot(1);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_TRUE(snap->replication);
  EXPECT_EQ(snap->replication->role, "primary");
  EXPECT_EQ(snap->replication->replicas, 1);
  EXPECT_TRUE(snap->replication->lag_secs);
  ASSERT_TRUE(snap->connections);
  EXPECT_GE(snap->connections->max, snap->connections->used);
  bool editor = false, main = false, blocking = false;
  for (const auto& p : snap->processes) {
    // The session's own editor connection is expected in the list, found by its client id.
    if (p.pid == session_->editor_client_id()) editor = true;
    if (p.query == "blpop") {
      blocking = true;
      EXPECT_EQ(p.state, "blocked");
      EXPECT_EQ(p.wait, "blocking command");
    }
  }
  auto list = client_list(*peer_);
  // The space after the name ends the match there, so a client whose name merely begins the same
  // way does not count.
  main = list.find("name=Zorvantis ") != std::string::npos;
  EXPECT_TRUE(editor);
  EXPECT_TRUE(main);
  EXPECT_TRUE(blocking);
  EXPECT_GE(snap->long_running, 1);
  (void)blocked.get();

  auto settings = session_->server_settings("pass");
  ASSERT_TRUE(settings) << settings.error().message;
  bool requirepass = false;
  for (const auto& s : *settings) {
    if (s.name == "requirepass") {
      requirepass = true;
      // The setting is listed, but its value is masked. The check below goes over every other
      // value too, in case the password appears elsewhere.
      EXPECT_EQ(s.value, "***");
    }
    EXPECT_THAT(s.value, ::testing::Not(HasSubstr(peer_->password)));
  }
  EXPECT_TRUE(requirepass);

  auto largest = session_->largest_tables(std::to_string(db_), 1);
  ASSERT_TRUE(largest) << largest.error().message;
  // Two keys exist and the limit is 1, so this tests both the limit and the order.
  ASSERT_EQ(largest->size(), 1u);
  EXPECT_EQ((*largest)[0].object.name, "huge");
  EXPECT_EQ((*largest)[0].object.kind, core::ObjectKind::key);

  // Kill our own main connection of database 0, then an id that is gone.
  ASSERT_TRUE(session_->run_on_database(0, {"PING"}));
  // CLIENT ID answers for the connection it runs on, which gives the id of the main connection to
  // kill.
  auto id = session_->run_integer(0, {"CLIENT", "ID"});
  ASSERT_TRUE(id);
  auto killed = session_->kill(std::to_string(*id), true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  // An id that no client has is a normal result, false, and not an error.
  auto none = session_->kill("999999999", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The killed main connection is replaced on its next use.
  auto after = session_->run_text(0, {"PING"});
  // The first use may still run into the closed connection and fail; the second has to work on a
  // new one.
  if (!after) after = session_->run_text(0, {"PING"});
  EXPECT_TRUE(after) << after.error().message;
}

}  // namespace
}  // namespace zv::engines::redis::testing
