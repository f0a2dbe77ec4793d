#include "app/history_batch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/records/settings.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;

struct Recorder {
  std::vector<std::size_t> batches;
  std::vector<store::HistoryEntry> entries;
  core::Status answer = core::ok();

  HistoryOutlet outlet() {
    HistoryOutlet o;
    o.spawn = [](std::function<void()> task) { task(); };
    o.write = [this](std::vector<store::HistoryEntry> e, std::uint32_t, std::uint32_t) {
      batches.push_back(e.size());
      for (auto& x : e) entries.push_back(std::move(x));
      return answer;
    };
    return o;
  }
};

core::ServerInfo pg_info() {
  core::ServerInfo i;
  i.engine = core::EngineKind::postgres;
  i.database = "app";
  return i;
}

TEST(HistoryBatch, HandsOverAHundredAtATimeAndTheRestAtTheEnd) {
  Recorder rec;
  testing::FakeSession session(pg_info());
  {
    HistoryBatch b = HistoryBatch::for_run(rec.outlet(), Settings{}, "c1", "Sales", session);
    for (int i = 0; i < 250; ++i) b.push_ok("select 1", std::chrono::milliseconds(3), 1);
    EXPECT_THAT(rec.batches, ElementsAre(100, 100));
  }
  EXPECT_THAT(rec.batches, ElementsAre(100, 100, 50));
  const store::HistoryEntry& e = rec.entries.front();
  EXPECT_EQ(e.connection_id, "c1");
  EXPECT_EQ(e.connection_name, "Sales");
  EXPECT_EQ(e.database, "app");
  EXPECT_EQ(e.duration_ms, 3);
  EXPECT_EQ(e.rows, 1);
}

TEST(HistoryBatch, RecordsNothingWhenHistoryIsOff) {
  Recorder rec;
  testing::FakeSession session(pg_info());
  Settings off;
  off.keep_history = false;
  {
    HistoryBatch b = HistoryBatch::for_run(rec.outlet(), off, "c1", "Sales", session);
    b.push_ok("select 1", {}, 1);
    b.push_error("select 2", {}, core::Error::syntax("bad"));
  }
  EXPECT_TRUE(rec.batches.empty());
}

// Secrets are masked whatever the literal setting says; literals only when asked.
TEST(HistoryBatch, MasksSecretsAlwaysAndLiteralsWhenAsked) {
  const std::string sql = "alter role app password 'hunter22'; select 'abc' as x";
  for (bool literals : {false, true}) {
    Recorder rec;
    testing::FakeSession session(pg_info());
    Settings s;
    s.history_redact_literals = literals;
    {
      HistoryBatch b = HistoryBatch::for_run(rec.outlet(), s, "c1", "Sales", session);
      b.push_error(sql, {}, core::Error::cancelled("stopped"));
    }
    ASSERT_EQ(rec.entries.size(), 1u);
    const store::HistoryEntry& e = rec.entries[0];
    EXPECT_EQ(e.sql.find("hunter22"), std::string::npos) << e.sql;
    EXPECT_EQ(e.sql.find("'abc'") == std::string::npos, literals) << e.sql;
    if (literals) {
      EXPECT_NE(e.sql.find("select '\u2026' as x"), std::string::npos) << e.sql;
    }
    EXPECT_EQ(e.status, store::HistoryStatus::cancelled);
    EXPECT_EQ(e.error, "stopped");
  }
}

TEST(HistoryBatch, AFailedWriteLosesOnlyThatHandOver) {
  Recorder rec;
  rec.answer = core::Error::storage("Local storage error: database is locked");
  testing::FakeSession session(pg_info());
  {
    HistoryBatch b = HistoryBatch::for_run(rec.outlet(), Settings{}, "c1", "Sales", session);
    b.push_ok("select 1", {}, 0);
  }
  EXPECT_THAT(rec.batches, ElementsAre(1));
}

}  // namespace
}  // namespace zv::app
