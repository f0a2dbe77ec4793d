#include "app/commands/schema_diff.h"

#include <atomic>
#include <chrono>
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

  core::Result<core::SchemaModel> schema_model(std::string_view,
                                               const std::optional<std::string>&) override {
    ++model_reads_;
    return model_;
  }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& o) override {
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

 private:
  core::SchemaModel model_;
  std::string failing_;
  std::atomic<int>* closes_;
  std::atomic<int> model_reads_{0};
};

const DiffSide kSide{"c", "app", std::string("public")};

TEST(ReadDiffTables, TablesOnlyAndAtMostFiveHundred) {
  const struct {
    std::size_t tables;
    bool truncated;
    std::optional<std::size_t> loaded;  // nullopt: refused
  } cases[] = {
      {0, false, 0},      // only views: an empty side
      {3, false, 3},
      {500, false, 500},
      {501, false, std::nullopt},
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
  EXPECT_THAT(read_diff_tables(session, kSide), ErrorIs(core::ErrorKind::server, "relation is locked"));
}

TEST(ReadDiffTables, StopsBetweenReadsOnceTold) {
  ModelSession session(core::ServerInfo{}, 5);
  std::atomic<bool> stop{true};
  EXPECT_THAT(read_diff_tables(session, kSide, &stop), ErrorIs(core::ErrorKind::cancelled, ::testing::_));
}

class SchemaDiffTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The database name of a profile chooses what its sessions hold.
    adapter_->make_sessions([this](const core::ServerInfo& info) {
      auto s = std::make_shared<ModelSession>(info, info.database == "big" ? 501 : 2, &closes_);
      if (info.database == "locked") s->fail_table("t1");
      return s;
    });
    lite_ = std::make_shared<testing::ScriptedAdapter>(core::EngineKind::sqlite);
    lite_->make_sessions([this](const core::ServerInfo& info) {
      return std::make_shared<ModelSession>(info, 2, &closes_);
    });
    state_->add_adapter(lite_);
  }

  ConnectionSummary pg(std::string database) {
    core::ConnConfig c = pg_profile();
    c.database = std::move(database);
    return saved(c, false, {}, "PG " + c.database);
  }

  // The detached side may still be closing when the call answers.
  void expect_closes(int n) {
    for (int i = 0; i < 500 && closes_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closes_.load(), n);
  }

  static DiffSide side(const ConnectionSummary& c, std::string database = "app") {
    return DiffSide{c.id, std::move(database), std::string("public")};
  }

  std::shared_ptr<testing::ScriptedAdapter> lite_;
  std::atomic<int> closes_{0};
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
      {"unknown target", side(main), DiffSide{"no-such-id", "app", std::nullopt}, core::ErrorKind::not_found,
       "This connection no longer exists.", 1},
      {"unknown source", DiffSide{"no-such-id", "app", std::nullopt}, side(main), core::ErrorKind::not_found,
       "This connection no longer exists.", 1},
      {"too many tables", side(main), side(big, "big"), core::ErrorKind::invalid_input, std::string(kTooMany), 2},
      {"a table read fails", side(locked), side(main), core::ErrorKind::server, "relation is locked", 2},
      {"two query languages", side(main), DiffSide{lite.id, "main", std::nullopt}, core::ErrorKind::invalid_input,
       "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
       "Cassandra/ScyllaDB).",
       2},
  };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(diff_schemas(app_, c.source, c.target), ErrorIs(c.kind, c.message));
    sessions += c.sessions;
    expect_closes(sessions);
  }
  // The language refusal came after both sides had read their tables.
  const auto lite_sessions = lite_->sessions();
  ASSERT_EQ(lite_sessions.size(), 1u);
  EXPECT_EQ(static_cast<ModelSession&>(*lite_sessions[0]).model_reads(), 1);
}

TEST_F(SchemaDiffTest, CommandAnswersTheDiffAndTakesNullOrAbsentSchemas) {
  const ConnectionSummary main = pg("app");
  const std::string id = main.id;
  const Reply absent = call(&schema_diff, "schema_diff",
                            R"({"source":{"connection_id":")" + id + R"(","database":"app"},"target":{"connection_id":")" +
                                id + R"(","database":"app"}})");
  const Reply null = call(&schema_diff, "schema_diff",
                          R"({"source":{"connection_id":")" + id +
                              R"(","database":"app","schema":null},"target":{"connection_id":")" + id +
                              R"(","database":"app","schema":null}})");
  ASSERT_TRUE(absent.ok) << absent.json;
  EXPECT_EQ(absent.json, R"({"items":[],"sql":"","warnings":[]})");
  EXPECT_EQ(null.json, absent.json);
  expect_closes(4);
}

}  // namespace
}  // namespace zv::app
