// Grid edits on the fake CQL peer: one statement conditional, two to twenty
// as one logged batch, more as separate statements in source order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "engines/cassandra/fake_session.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;

constexpr char kSeed[] =
    "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
    "CREATE TABLE ks.t (k int PRIMARY KEY, v int, s text);"
    "INSERT INTO ks.t (k, v) VALUES (1, 5);"
    "INSERT INTO ks.t (k, v) VALUES (2, 5);";

core::BatchStatement st(std::string text, core::Params values = {},
                        std::optional<std::uint64_t> expected = std::nullopt) {
  return core::BatchStatement{expected, std::move(text), std::move(values), false};
}

std::string v_of(FakeSession& p, int k) {
  auto v = p.column(fmt::format("SELECT v FROM ks.t WHERE k = {}", k));
  return v.empty() ? "missing" : v.front();
}

TEST(CassandraEdits, OneStatementGoesOutConditionalAndARefusalIsReported) {
  FakeSession p(kSeed);
  auto& s = *p.session;

  auto exists = s.execute_batch("ks", {st("INSERT INTO ks.t (k, v) VALUES (?, ?)", {"1", "7"})});
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(exists.error().message, "A row with this primary key already exists.");
  EXPECT_EQ(v_of(p, 1), "5");
  EXPECT_EQ(p.frames("INSERT INTO ks.t (k, v) VALUES (?, ?) IF NOT EXISTS").size(),
            2u);  // prepare, execute

  auto gone = s.execute_batch("ks", {st("DELETE FROM ks.t WHERE k = ?;", {"9"})});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "The row changed or no longer exists. Reload.");
  EXPECT_FALSE(p.frames("DELETE FROM ks.t WHERE k = ? IF EXISTS").empty());

  // The guard is still added when "if" appears only in a literal or a
  // comment, and a trailing line comment cannot swallow it.
  struct Case {
    std::string text;
    std::string sent;
  };
  const std::vector<Case> guarded = {
      {"UPDATE ks.t SET s = 'what if so' WHERE k = 9",
       "UPDATE ks.t SET s = 'what if so' WHERE k = 9 IF EXISTS"},
      {"UPDATE ks.t SET s = 'x' /* if v = 0 */ WHERE k = 9", "*/ WHERE k = 9 IF EXISTS"},
      {"UPDATE ks.t SET s = 'y' WHERE k = 9 -- if", "-- if\n IF EXISTS"},
  };
  for (const auto& c : guarded) {
    auto r = s.execute_batch("ks", {st(c.text)});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, "The row changed or no longer exists. Reload.") << c.text;
    EXPECT_FALSE(p.frames(c.sent).empty()) << c.text;
  }
  EXPECT_EQ(v_of(p, 9), "missing");

  // A condition of the statement's own, after a blank or a line break, is
  // kept and its refusal read.
  auto stale = s.execute_batch("ks", {st("update ks.t set v = 1 where k = 2 if v = 0")});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(stale.error().message, "The row changed or no longer exists. Reload.");
  EXPECT_EQ(v_of(p, 2), "5");
  auto held = s.execute_batch("ks", {st("UPDATE ks.t SET v = 6 WHERE k = 2\nIF v = 5")});
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ(*held, std::vector<std::uint64_t>{1});
  EXPECT_EQ(v_of(p, 2), "6");
  EXPECT_TRUE(p.frames("IF v = 5 IF").empty());

  // A new key goes in; a schema change runs as written.
  EXPECT_TRUE(s.execute_batch("ks", {st("INSERT INTO ks.t (k, v) VALUES (3, 3)")}));
  EXPECT_EQ(v_of(p, 3), "3");
  EXPECT_TRUE(s.execute_batch("ks", {st("ALTER TABLE ks.t ADD c int")}));
  EXPECT_EQ(p.frames("ALTER TABLE ks.t ADD c int").front().statement, "ALTER TABLE ks.t ADD c int");

  // An expectation other than one row cannot hold: nothing is sent.
  auto two = s.execute_batch("ks", {st("UPDATE ks.t SET v = 8 WHERE k = 1", {}, 2)});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind, core::ErrorKind::constraint);
  EXPECT_TRUE(p.frames("SET v = 8").empty());
}

TEST(CassandraEdits, TwoToTwentyStatementsAreOneLoggedBatchAppliedWholeOrNotAtAll) {
  FakeSession p(kSeed);
  auto& s = *p.session;
  ASSERT_TRUE(s.execute("CONSISTENCY ONE", {}, 10, 10));
  std::vector<core::BatchStatement> twenty;
  for (int k = 100; k < 120; ++k)
    twenty.push_back(st("INSERT INTO ks.t (k, v) VALUES (?, ?)", {std::to_string(k), "1"}));
  auto r = s.execute_batch("ks", twenty);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, std::vector<std::uint64_t>(20, 1));
  auto batches = p.frames("INSERT INTO ks.t (k, v) VALUES (?, ?)");
  batches.erase(
      std::remove_if(batches.begin(), batches.end(), [](auto& f) { return f.opcode != 0x0D; }),
      batches.end());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].batch.size(), 20u);
  EXPECT_EQ(batches[0].batch_type, 0);                                      // logged
  EXPECT_EQ(batches[0].consistency, 1);                                     // ONE, the session's
  EXPECT_EQ(batches[0].batch[0], "INSERT INTO ks.t (k, v) VALUES (?, ?)");  // no guard added
  EXPECT_EQ(v_of(p, 119), "1");

  // Conditions within one partition: a condition that does not hold
  // leaves the whole batch unapplied.
  auto held = s.execute_batch("ks", {st("UPDATE ks.t SET v = 7 WHERE k = 1 IF EXISTS"),
                                     st("UPDATE ks.t SET v = 8 WHERE k = 1 IF v = 99")});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(v_of(p, 1), "5");

  // Row 2 vanished after the grid read it. The server refuses conditions
  // across partitions in one batch, so the rows go one at a time, in order,
  // and the refusal says how many went before it.
  ASSERT_TRUE(s.execute("DELETE FROM ks.t WHERE k = 2", {}, 10, 10));
  auto stale = s.execute_batch("ks", {st("UPDATE ks.t SET v = 7 WHERE k = 1 IF EXISTS"),
                                      st("UPDATE ks.t SET v = 7 WHERE k = 2 IF EXISTS"),
                                      st("UPDATE ks.t SET v = 7 WHERE k = 3 IF EXISTS")});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, core::ErrorKind::constraint);
  EXPECT_EQ(stale.error().message,
            "The row changed or no longer exists. Reload. 1 statements before it were applied.");
  EXPECT_EQ(v_of(p, 1), "7");
  EXPECT_EQ(v_of(p, 2), "missing");
  EXPECT_NE(v_of(p, 3), "7");

  auto expected = s.execute_batch("ks", {st("UPDATE ks.t SET v = 9 WHERE k = 1"),
                                         st("UPDATE ks.t SET v = 9 WHERE k = 3", {}, 2)});
  ASSERT_FALSE(expected.has_value());
  EXPECT_TRUE(p.frames("SET v = 9").empty());

  // A read-only connection refuses even an empty batch.
  auto ro = p.open(true);
  auto refused = ro->execute_batch("ks", std::vector<core::BatchStatement>{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, core::ErrorKind::permission);
  EXPECT_TRUE(s.execute_batch("ks", std::vector<core::BatchStatement>{}).value().empty());
}

TEST(CassandraEdits, MoreThanTwentyRunInSourceOrderAndAFailureCountsWhatWasApplied) {
  FakeSession p(kSeed);
  auto& s = *p.session;
  // 30 statements: the fifth names a missing table; among the others a
  // DELETE then an INSERT of one key, and a schema change in the middle.
  std::vector<core::BatchStatement> all;
  for (int i = 0; i < 30; ++i) {
    if (i == 4) {
      all.push_back(st("INSERT INTO ks.nowhere (k) VALUES (1)"));
    } else if (i == 10) {
      all.push_back(st("DELETE FROM ks.t WHERE k = ?", {"1"}));
    } else if (i == 11) {
      all.push_back(st("INSERT INTO ks.t (k, v) VALUES (?, ?)", {"1", "11"}));
    } else if (i == 15) {
      all.push_back(st("ALTER TABLE ks.t ADD extra int"));
    } else {
      all.push_back(st(fmt::format("INSERT INTO ks.t (k, v) VALUES ({}, {})", 200 + i, i)));
    }
  }
  auto r = s.execute_batch("ks", all);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("nowhere"));
  EXPECT_THAT(r.error().message,
              ::testing::EndsWith(" 4 statements before it were applied; 29 in all."));
  EXPECT_EQ(v_of(p, 1), "11");
  EXPECT_EQ(v_of(p, 229), "29");

  // Every write carried a timestamp, rising in source order; the schema
  // change went out after every statement before it had answered, and
  // before any after it.
  const auto frames = p.fake->transcript();
  auto position = [&](const std::string& text) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].statement == text && frames[i].opcode != 0x09) return i;
    }
    return frames.size();
  };
  std::optional<std::int64_t> last;
  std::size_t alter = position("ALTER TABLE ks.t ADD extra int");
  ASSERT_LT(alter, frames.size());
  for (int i = 0; i < 30; ++i) {
    if (i == 15) continue;
    const std::size_t at = position(all[i].text);
    ASSERT_LT(at, frames.size()) << all[i].text;
    EXPECT_EQ(at < alter, i < 15) << all[i].text;
    ASSERT_TRUE(frames[at].timestamp.has_value()) << all[i].text;
    if (last) {
      EXPECT_GT(*frames[at].timestamp, *last) << all[i].text;
    }
    last = frames[at].timestamp;
  }
  EXPECT_FALSE(frames[alter].timestamp.has_value());

  // All applied: one count each.
  std::vector<core::BatchStatement> fine;
  for (int i = 0; i < 25; ++i)
    fine.push_back(
        st("UPDATE ks.t SET v = ? WHERE k = ?", {std::to_string(i), std::to_string(300 + i)}));
  auto ok = s.execute_batch("ks", fine);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, std::vector<std::uint64_t>(25, 1));
  EXPECT_EQ(v_of(p, 324), "24");
}

}  // namespace
}  // namespace zv::engines::cassandra
