#include "app/commands/schema_diff.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

constexpr std::string_view kTooMany = "Schema diff supports up to 500 tables per side.";

core::ObjectRef object(core::ObjectKind kind, std::string name) {
  return core::ObjectRef{kind, "app", std::string("public"), std::move(name), std::nullopt};
}

constexpr auto kBound = std::chrono::seconds(10);  // only a hung test waits this long

// Where a test holds a read: the read marks its arrival and waits, bounded,
// until the gate opens.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kBound, [&] { return open_; });
  }
  bool wait_arrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;  // Guarded by mu_.
  bool open_ = false;     // Guarded by mu_.
};

// Serves a schema model of `tables` tables ("t0", "t1", ...) after `views`
// views and a materialized view, and one structure per table; the table
// named `failing` fails its read.
class ModelSession : public zv::testing::FakeSession {
 public:
  ModelSession(const core::ServerInfo& info, std::size_t tables, std::atomic<int>* closes = nullptr)
      : FakeSession(info), closes_(closes) {
    model_.tables.push_back({object(core::ObjectKind::view, "v"), {}});
    for (std::size_t i = 0; i < tables; ++i) {
      model_.tables.push_back({object(core::ObjectKind::table, "t" + std::to_string(i)), {}});
    }
    model_.tables.push_back({object(core::ObjectKind::materialized_view, "m"), {}});
  }
  void truncate() { model_.truncated = true; }
  void fail_table(std::string name) { failing_ = std::move(name); }
  /// The first table's read waits at `gate` until it opens, and answers
  /// cancelled when a cancel came meanwhile.
  void hold_first_table(Gate* gate) { held_ = gate; }
  /// The model read waits until a read has arrived at `gate`, then fails.
  void fail_model_after(Gate* gate) { fail_after_ = gate; }

  core::Result<core::SchemaModel> schema_model(std::string_view,
                                               const std::optional<std::string>&) override {
    ++model_reads_;
    if (fail_after_) {
      EXPECT_TRUE(fail_after_->wait_arrived());
      return core::Error::server("catalog is gone");
    }
    return model_;
  }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& o) override {
    if (structure_reads_++ == 0 && held_) {
      held_->arrive();
      if (cancels() > 0) return core::Error::cancelled("canceling statement due to user request");
    }
    if (o.name == failing_) return core::Error::server("relation is locked");
    core::TableStructure s;
    s.object = o;
    core::ColumnInfo id;
    id.name = "id";
    id.data_type = "integer";
    id.nullable = false;
    s.columns.push_back(id);
    core::IndexInfo pk;
    pk.name = o.name + "_pkey";
    pk.primary = pk.unique = true;
    pk.columns = {"id"};
    s.indexes.push_back(pk);
    s.row_identity = {"id"};
    return s;
  }
  core::Status close() override {
    if (closes_) ++*closes_;
    return core::ok();
  }
  int model_reads() const { return model_reads_.load(); }
  int structure_reads() const { return structure_reads_.load(); }

 private:
  core::SchemaModel model_;
  std::string failing_;
  Gate* held_ = nullptr;
  Gate* fail_after_ = nullptr;
  std::atomic<int>* closes_;
  std::atomic<int> model_reads_{0};
  std::atomic<int> structure_reads_{0};
};

const DiffSide kSide{"c", "app", std::string("public")};

TEST(ReadDiffTables, TablesOnlyAndAtMostFiveHundred) {
  const struct {
    std::size_t tables;
    bool truncated;
    std::optional<std::size_t> loaded;  // nullopt: refused
  } cases[] = {
      {0, false, 0},  // only views: an empty side
      {3, false, 3},           {500, false, 500}, {501, false, std::nullopt},
      {3, true, std::nullopt},  // a truncated model whatever its count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tables);
    ModelSession session(core::ServerInfo{}, c.tables);
    if (c.truncated) session.truncate();
    auto r = read_diff_tables(session, kSide);
    if (!c.loaded) {
      EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input, kTooMany));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->size(), *c.loaded);
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].structure.object.name, "t" + std::to_string(i));
      EXPECT_TRUE((*r)[i].key_roles.empty());
    }
  }
}

TEST(ReadDiffTables, OneFailingTableFailsTheSide) {
  ModelSession session(core::ServerInfo{}, 5);
  session.fail_table("t3");
  EXPECT_THAT(read_diff_tables(session, kSide),
              ErrorIs(core::ErrorKind::server, "relation is locked"));
}

TEST(ReadDiffTables, StopsBetweenReadsOnceTold) {
  ModelSession session(core::ServerInfo{}, 5);
  std::atomic<bool> stop{true};
  EXPECT_THAT(read_diff_tables(session, kSide, &stop),
              ErrorIs(core::ErrorKind::cancelled, ::testing::_));
}

class SchemaDiffTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The database name of a profile chooses what its sessions hold.
    adapter_->make_sessions([this](const core::ServerInfo& info) {
      auto s = std::make_shared<ModelSession>(info, info.database == "big" ? 501 : 2, &closes_);
      if (info.database == "locked") s->fail_table("t1");
      if (info.database == "held") s->hold_first_table(&gate_);
      if (info.database == "late") s->fail_model_after(&gate_);
      return s;
    });
    lite_ = std::make_shared<testing::ScriptedAdapter>(core::EngineKind::sqlite);
    lite_->make_sessions([this](const core::ServerInfo& info) {
      if (info.database == kHeldConnect) gate_.arrive();
      return std::make_shared<ModelSession>(info, 2, &closes_);
    });
    state_->add_adapter(lite_);
  }

  ConnectionSummary pg(std::string database) {
    core::ConnConfig c = pg_profile();
    c.database = std::move(database);
    return saved(c, false, {}, "PG " + c.database);
  }

  // A file whose connect waits at the gate.
  ConnectionSummary held_connect() {
    core::ConnConfig file;
    file.engine = core::EngineKind::sqlite;
    file.database = std::string(kHeldConnect);
    return saved(file, false, {}, "Held");
  }

  void expect_closes(int n) { EXPECT_EQ(closes_.load(), n); }
  // Once the call's job has ended, every side it opened has closed, also one
  // left behind by a failure.
  void expect_closes_once_idle(int n) {
    EXPECT_TRUE(state_->transfers().wait_until_idle(kBound));
    expect_closes(n);
  }

  // The session of the connection made for `database`, or nullptr.
  ModelSession* session_of(std::string_view database) {
    for (const auto* adapter : {adapter_.get(), lite_.get()}) {
      for (const auto& s : adapter->sessions()) {
        if (s->info().database == database) return static_cast<ModelSession*>(s.get());
      }
    }
    return nullptr;
  }

  // A side left held by a failed test is let go and waited for, before what
  // it uses goes.
  ~SchemaDiffTest() override {
    gate_.open();
    if (state_) (void)state_->transfers().wait_until_idle(kBound);
  }

  static constexpr std::string_view kHeldConnect = "/tmp/held-connect.db";

  static DiffSide side(const ConnectionSummary& c, std::string database = "app") {
    return DiffSide{c.id, std::move(database), std::string("public")};
  }

  std::shared_ptr<testing::ScriptedAdapter> lite_;
  std::atomic<int> closes_{0};
  Gate gate_;
};

TEST_F(SchemaDiffTest, OneSavedConnectionOnBothSidesComparesTwoConnections) {
  const ConnectionSummary main = pg("app");
  auto d = diff_schemas(app_, side(main), side(main));
  ASSERT_THAT(d, IsOk());
  EXPECT_TRUE(d->items.empty());
  EXPECT_EQ(d->sql, "");
  EXPECT_EQ(adapter_->sessions().size(), 2u);
  EXPECT_EQ(state_->session_count(), 0u);
  expect_closes(2);
}

TEST_F(SchemaDiffTest, FailuresAndWhichSidesWereClosed) {
  const ConnectionSummary main = pg("app");
  const ConnectionSummary big = pg("big");
  const ConnectionSummary locked = pg("locked");
  core::ConnConfig file;
  file.engine = core::EngineKind::sqlite;
  file.database = "/tmp/schema-diff-test.db";
  const ConnectionSummary lite = saved(file, false, {}, "Lite");
  const struct {
    std::string_view label;
    DiffSide source, target;
    core::ErrorKind kind;
    std::string message;
    int sessions;  // opened, and every one of them closed
  } cases[] = {
      {"unknown target", side(main), DiffSide{"no-such-id", "app", std::nullopt},
       core::ErrorKind::not_found, "This connection no longer exists.", 1},
      {"unknown source", DiffSide{"no-such-id", "app", std::nullopt}, side(main),
       core::ErrorKind::not_found, "This connection no longer exists.", 1},
      {"too many tables", side(main), side(big, "big"), core::ErrorKind::invalid_input,
       std::string(kTooMany), 2},
      {"a table read fails", side(locked), side(main), core::ErrorKind::server,
       "relation is locked", 2},
      {"two query languages", side(main), DiffSide{lite.id, "main", std::nullopt},
       core::ErrorKind::invalid_input,
       "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
       "Cassandra/ScyllaDB).",
       2},
  };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(diff_schemas(app_, c.source, c.target), ErrorIs(c.kind, c.message));
    sessions += c.sessions;
    expect_closes_once_idle(sessions);
  }
  // The language refusal came after both sides had read their tables.
  const auto lite_sessions = lite_->sessions();
  ASSERT_EQ(lite_sessions.size(), 1u);
  EXPECT_EQ(static_cast<ModelSession&>(*lite_sessions[0]).model_reads(), 1);
}

// A side that fails is answered at once, while the other is still held in
// its connect or in its first table read; the other was told to stop before
// the answer, reads nothing more once let go, and closes, and the call's job
// ends only then.
struct StopCase {
  std::string_view label;
  bool source_fails;     // else the target ("late" fails once the other is held)
  bool held_in_connect;  // else in its first table read
  // Of the held side's session, sent before the answer; nullopt: held in
  // its connect, it has no session yet.
  std::optional<int> cancels;
  int model_reads, structure_reads;  // of the held side's session, at the end
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class SchemaDiffStopTest : public SchemaDiffTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SchemaDiffStopTest, AFailedSideIsAnsweredAtOnceAndTheOtherStopsBehindIt) {
  const StopCase& c = GetParam();
  const DiffSide late = side(pg("late"), "late");
  const DiffSide held = c.held_in_connect ? DiffSide{held_connect().id, "main", std::nullopt}
                                          : side(pg("held"), "held");
  const std::string held_database = c.held_in_connect ? std::string(kHeldConnect) : "held";
  EXPECT_THAT(c.source_fails ? diff_schemas(app_, late, held) : diff_schemas(app_, held, late),
              ErrorIs(core::ErrorKind::server, "catalog is gone"));
  // Answered with the other side still held: only the failed side has
  // closed, and the job is still registered.
  expect_closes(1);
  EXPECT_FALSE(state_->transfers().wait_until_idle(std::chrono::milliseconds(0)));
  if (c.cancels) {
    ModelSession* reading = session_of(held_database);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->cancels(), *c.cancels);
  }

  gate_.open();
  expect_closes_once_idle(2);
  ModelSession* other = session_of(held_database);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->model_reads(), c.model_reads);
  EXPECT_EQ(other->structure_reads(), c.structure_reads);
}

INSTANTIATE_TEST_SUITE_P(
    EitherSide, SchemaDiffStopTest,
    ::testing::Values(StopCase{"SourceFailsWhileTargetReads", true, false, 1, 1, 1},
                      StopCase{"TargetFailsWhileSourceReads", false, false, 1, 1, 1},
                      StopCase{"SourceFailsWhileTargetConnects", true, true, std::nullopt, 0, 0},
                      StopCase{"TargetFailsWhileSourceConnects", false, true, std::nullopt, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Shutdown sets the flags of registered jobs and waits for them: a diff that
// is still loading is one of them, stops before its next read and has closed
// both connections once the registry is idle.
TEST_F(SchemaDiffTest, ShutdownStopsALoadingDiffAndWaitsForItsConnections) {
  const ConnectionSummary main = pg("app");
  const ConnectionSummary held = pg("held");
  core::Result<core::SchemaDiff> answer = core::Error::internal("not answered");
  std::thread call([&] { answer = diff_schemas(app_, side(main), side(held, "held")); });
  ASSERT_TRUE(gate_.wait_arrived());
  EXPECT_FALSE(state_->transfers().wait_until_idle(std::chrono::milliseconds(0)));
  state_->transfers().cancel_all();
  gate_.open();  // the flag alone does not cancel a read in flight
  EXPECT_TRUE(state_->transfers().wait_until_idle(kBound));
  expect_closes(2);
  call.join();
  EXPECT_THAT(answer, ErrorIs(core::ErrorKind::cancelled, ::testing::_));
  ModelSession* held_session = session_of("held");
  ASSERT_NE(held_session, nullptr);
  EXPECT_EQ(held_session->structure_reads(), 1);
}

TEST_F(SchemaDiffTest, CommandAnswersTheDiffAndTakesNullOrAbsentSchemas) {
  const ConnectionSummary main = pg("app");
  const std::string id = main.id;
  const Reply absent = call(&schema_diff, "schema_diff",
                            R"({"source":{"connection_id":")" + id +
                                R"(","database":"app"},"target":{"connection_id":")" + id +
                                R"(","database":"app"}})");
  const Reply null = call(&schema_diff, "schema_diff",
                          R"({"source":{"connection_id":")" + id +
                              R"(","database":"app","schema":null},"target":{"connection_id":")" +
                              id + R"(","database":"app","schema":null}})");
  ASSERT_TRUE(absent.ok) << absent.json;
  EXPECT_EQ(absent.json, R"({"items":[],"sql":"","warnings":[]})");
  EXPECT_EQ(null.json, absent.json);
  expect_closes(4);
}

}  // namespace
}  // namespace zv::app
