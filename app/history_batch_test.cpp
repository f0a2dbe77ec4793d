#include "app/history_batch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The same masking through the one writer of the run as through a batch's
// own task, whatever the literal setting of each run.
TEST(HistoryWriter, MasksEachRunAsItsBatchAsked) {
  Recorder rec;
  auto writer = std::make_shared<HistoryWriter>(rec.outlet().write, std::chrono::hours(1));
  testing::FakeSession session(pg_info());
  const std::string sql = "alter role app password 'hunter22'; select 'abc' as x";
  for (bool literals : {false, true}) {
    Settings s;
    s.history_redact_literals = literals;
    HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), s, "c1", "Sales", session);
    b.push_ok(sql, {}, 1);
  }
  writer->flush();
  ASSERT_EQ(rec.entries.size(), 2u);
  for (const store::HistoryEntry& e : rec.entries) EXPECT_EQ(e.sql.find("hunter22"), std::string::npos);
  EXPECT_NE(rec.entries[0].sql.find("'abc'"), std::string::npos);
  EXPECT_EQ(rec.entries[1].sql.find("'abc'"), std::string::npos);
}

// A writer that lingers for the whole test, so that only a full queue, a
// flush or the end starts a write; what it writes is recorded under `mu`,
// as its writes run on its own thread.
class LingeringHistoryWriter : public ::testing::Test {
 protected:
  Recorder rec;
  std::mutex mu;
  std::shared_ptr<HistoryWriter> writer = std::make_shared<HistoryWriter>(
      [this](std::vector<store::HistoryEntry> e, std::uint32_t a, std::uint32_t b) {
        std::lock_guard lock(mu);
        return rec.outlet().write(std::move(e), a, b);
      },
      std::chrono::hours(1));
};

// A burst of one-statement runs from several threads: every entry is stored,
// each thread's in its own order, in one write rather than one each.
TEST_F(LingeringHistoryWriter, ABurstIsStoredWholeInOrderAndInOneWrite) {
  constexpr int kThreads = 8;
  constexpr int kRuns = static_cast<int>(HistoryWriter::kMaxWrite) / kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testing::FakeSession session(pg_info());
      for (int i = 0; i < kRuns; ++i) {
        HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c" + std::to_string(t),
                                               "Sales", session);
        b.push_ok("select " + std::to_string(i), {}, 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  writer->flush();
  std::lock_guard lock(mu);
  EXPECT_THAT(rec.batches, ElementsAre(HistoryWriter::kMaxWrite));
  std::vector<int> next(kThreads, 0);
  for (const store::HistoryEntry& e : rec.entries) {
    const int t = std::stoi(e.connection_id->substr(1));
    EXPECT_EQ(e.sql, "select " + std::to_string(next[t]++));
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kRuns));
}

// Runs that keep coming are taken by the writer as it gathers and writes,
// without one of them having to wake it.
TEST_F(LingeringHistoryWriter, AStreamOfRunsNeverWakesTheWriter) {
  testing::FakeSession session(pg_info());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c1", "Sales", session);
      b.push_ok("select " + std::to_string(i), {}, 1);
    }
    writer->flush();
  }
  EXPECT_EQ(writer->woken_by_hand_overs(), 0u);
  std::lock_guard lock(mu);
  EXPECT_THAT(rec.batches, ElementsAre(10u, 10u, 10u));
}

// A writer that fell asleep between runs is woken by the next: each entry is
// stored without a flush.
TEST(HistoryWriter, ARunAfterAQuietMomentIsStoredUnasked) {
  std::mutex mu;
  std::condition_variable stored;
  std::size_t count = 0;
  HistoryWriter::Write write = [&](std::vector<store::HistoryEntry> e, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mu);
    count += e.size();
    stored.notify_all();
    return core::ok();
  };
  // No gathering: the writer sleeps as soon as nothing waits.
  auto writer = std::make_shared<HistoryWriter>(write, std::chrono::milliseconds(0));
  testing::FakeSession session(pg_info());
  for (std::size_t i = 1; i <= 5; ++i) {
    {
      HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c1", "Sales", session);
      b.push_ok("select 1", {}, 1);
    }
    std::unique_lock lock(mu);
    // A bound, not a measurement: a lost wake-up never stores the entry.
    ASSERT_TRUE(stored.wait_for(lock, std::chrono::seconds(30), [&] { return count == i; })) << i;
  }
}

// Nothing handed over is lost at the end: what waits is stored by `close`,
// and a run that ends after it is stored at once.
TEST(HistoryWriter, CloseStoresWhatIsLeftAndLaterRunsAtOnce) {
  Recorder rec;
  testing::FakeSession session(pg_info());
  {
    auto writer = std::make_shared<HistoryWriter>(rec.outlet().write, std::chrono::hours(1));
    for (const char* sql : {"select 1", "select 2", "select 3"}) {
      HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c1", "Sales", session);
      b.push_ok(sql, {}, 1);
    }
    writer->close();
    ASSERT_EQ(rec.entries.size(), 3u);
    EXPECT_EQ(rec.entries[2].sql, "select 3");
    {
      HistoryBatch b = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c1", "Sales", session);
      b.push_ok("select 4", {}, 1);
    }
    EXPECT_EQ(rec.entries.size(), 4u);
    HistoryBatch late = HistoryBatch::for_run(writer->outlet(writer), Settings{}, "c1", "Sales", session);
    late.push_ok("select 5", {}, 1);
    writer.reset();
    // The batch holds the writer: its entry goes when the batch ends.
  }
  EXPECT_EQ(rec.entries.size(), 5u);
  EXPECT_EQ(rec.entries.back().sql, "select 5");
}

}  // namespace
}  // namespace zv::app
