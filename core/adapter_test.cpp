#include "core/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/document.h"
#include "core/json/read.h"
#include "core/sql/analyze.h"
#include "testing/fake_session.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using zv::testing::FakeSession;
using zv::testing::IsOk;

ServerInfo server(bool read_only, EngineKind engine = EngineKind::postgres) {
  ServerInfo s;
  s.engine = engine;
  s.version = "16.2";
  s.user = "app";
  s.database = "main";
  s.read_only = read_only;
  return s;
}

std::vector<Row> numbered_rows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({Cell::number(std::to_string(i))});
  return rows;
}

TEST(SessionDefaultsTest, FakeShowsEveryDefault) {
  FakeSession s(server(false));
  EXPECT_EQ(s.monitor(), nullptr);
  EXPECT_EQ(s.users(), nullptr);
  EXPECT_EQ(s.documents(), nullptr);
  EXPECT_EQ(s.keys(), nullptr);
  EXPECT_EQ(s.file_ops(), nullptr);
  auto roles = s.key_roles(ObjectRef{ObjectKind::table, "main", std::nullopt, "t", std::nullopt});
  ASSERT_THAT(roles, IsOk());
  EXPECT_THAT(*roles, IsEmpty());
  EXPECT_THAT(s.session_options(), IsEmpty());
  EXPECT_THAT(s.set_session_option("search_path", "x"),
              ErrorIs(ErrorKind::unsupported, "This connection has no setting `search_path`."));
  auto script = s.run_script(std::vector<std::string>{"SELECT 1", "SELECT 2"}, 10, 0);
  ASSERT_THAT(script, IsOk());
  EXPECT_FALSE(script->has_value());
}

TEST(SessionDefaultsTest, ClampsRowLimitAndTimeout) {
  FakeSession s(server(false));
  s.set_rows({{"n", "int", true}}, numbered_rows(5));
  const struct {
    std::uint32_t limit, timeout;
    std::uint32_t got_limit, got_timeout;
  } cases[] = {{0, 0, 1, 0}, {250'000, 86'401, 100'000, 86'400}, {3, 30, 3, 30},
               {100'000, 4'000'000'000u, 100'000, 86'400}};
  for (const auto& c : cases) ASSERT_THAT(s.execute("SELECT n", {}, c.limit, c.timeout), IsOk());
  auto calls = s.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].row_limit, cases[i].got_limit);
    EXPECT_EQ(calls[i].timeout_secs, cases[i].got_timeout);
  }
}

TEST(SessionDefaultsTest, FetchMoreFollowsTheOpenResult) {
  FakeSession s(server(false));
  s.set_rows({{"n", "int", true}}, numbered_rows(3));
  auto first = s.execute("SELECT n", {}, 0, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->rows.size(), 1u);
  EXPECT_TRUE(first->has_more);
  auto page = s.fetch_more(0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->rows, (std::vector<Row>{{Cell::number("1")}}));
  page = s.fetch_more(10);
  ASSERT_THAT(page, IsOk());
  EXPECT_FALSE(page->has_more);
  EXPECT_THAT(s.fetch_more(10), ErrorIs(ErrorKind::invalid_input,
                                        "No more rows: the result was closed by a newer query."));
}

TEST(SessionDefaultsTest, FetchMoreJsonIsThePageText) {
  // Two sessions over the same rows: one pages as cells, one as text.
  FakeSession cells(server(false));
  FakeSession text(server(false));
  for (FakeSession* s : {&cells, &text}) {
    s->set_rows({{"n", "int", true}}, numbered_rows(6));
    ASSERT_THAT(s->execute("SELECT n", {}, 1, 0), IsOk());
  }
  for (std::uint32_t limit : {0u, 2u, 10u}) {
    auto page = cells.fetch_more(limit);
    auto written = text.fetch_more_json(limit);
    ASSERT_THAT(page, IsOk());
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(written->json, to_json(*page));
    EXPECT_EQ(written->has_more, page->has_more);
  }
  EXPECT_THAT(
      text.fetch_more_json(10),
      ErrorIs(ErrorKind::invalid_input, "No more rows: the result was closed by a newer query."));
}

TEST(SessionDefaultsTest, ReadOnlyGuard) {
  FakeSession ro(server(true));
  EXPECT_THAT(ro.execute("SELECT 1", {}, 10, 0), IsOk());
  // Each of these would change data; none may reach the engine.
  for (std::string_view sql : {"DELETE FROM t", "SELECT 1; UPDATE t SET a = 1",
                               "EXPLAIN ANALYZE DELETE FROM t", "CALL do_things()"}) {
    auto refused = ro.execute(sql, {}, 10, 0);
    ASSERT_THAT(refused, ErrorIs(ErrorKind::permission, "This connection is read-only.")) << sql;
    EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  }
  EXPECT_EQ(ro.calls().size(), 1u);
  EXPECT_THAT(ro.execute_batch("main", {}), ErrorIs(ErrorKind::permission, "This connection is read-only."));
  const std::string script[] = {"SELECT 1", "INSERT INTO t VALUES (1)"};
  EXPECT_THAT(ro.run_script(script, 10, 0), ErrorIs(ErrorKind::permission, "This connection is read-only."));
  const std::string reads[] = {"SELECT 1", "SELECT 2"};
  auto whole = ro.run_script(reads, 10, 0);
  ASSERT_THAT(whole, IsOk());
  EXPECT_FALSE(whole->has_value());  // the default leaves the statements to the caller
}

// `execute` with the caller's facts guards as `execute` of the text does;
// facts read in another language than the engine's are not trusted.
TEST(SessionDefaultsTest, ReadOnlyGuardOfExecuteWithFacts) {
  const struct {
    bool read_only;
    EngineKind engine;
    SqlFlavor read_in;
    std::string_view script;
    bool refused;
  } cases[] = {
      {true, EngineKind::postgres, SqlFlavor::postgres, "SELECT 1", false},
      {true, EngineKind::postgres, SqlFlavor::postgres, "DELETE FROM t", true},
      {true, EngineKind::postgres, SqlFlavor::postgres, "EXPLAIN ANALYZE DELETE FROM t", true},
      {true, EngineKind::mysql, SqlFlavor::mysql, "/*! DELETE FROM t */ SELECT 1", true},
      {true, EngineKind::mysql, SqlFlavor::mysql, "SET SESSION TRANSACTION READ WRITE", true},
      {false, EngineKind::postgres, SqlFlavor::postgres, "DELETE FROM t", false},
  };
  for (const auto& c : cases) {
    FakeSession s(server(c.read_only, c.engine));
    const auto statements = split_statements(c.script, c.read_in);
    ASSERT_EQ(statements.size(), 1u) << c.script;
    const StatementFacts facts = statement_facts(statements[0], c.script, c.read_in);
    auto r = s.execute(statement_text(statements[0], c.script), facts, {}, 0, 0);
    if (c.refused) {
      EXPECT_THAT(r, ErrorIs(ErrorKind::permission, "This connection is read-only.")) << c.script;
      EXPECT_TRUE(s.calls().empty()) << c.script;
    } else {
      EXPECT_THAT(r, IsOk()) << c.script;
      ASSERT_EQ(s.calls().size(), 1u) << c.script;
      EXPECT_EQ(s.calls()[0].row_limit, 1u);  // clamped as `execute` clamps
    }
  }
  // Facts that say "no write" in another language: the engine's own reading
  // of the text refuses it.
  FakeSession s(server(true, EngineKind::postgres));
  StatementFacts foreign;
  foreign.flavor = SqlFlavor::redis;
  foreign.writes = false;
  EXPECT_THAT(s.execute("DELETE FROM t", foreign, {}, 10, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_TRUE(s.calls().empty());
}

// Counts what reaches the engine's halves of query and stream.
class ReachSession : public FakeSession {
 public:
  using FakeSession::FakeSession;
  int reached = 0;

 protected:
  Result<QueryResult> run_query(std::string_view, std::string_view, const Params&,
                                const CellLimits&) override {
    ++reached;
    return QueryResult{};
  }
  Status run_stream(std::string_view, std::string_view, const Params&, RowSink&) override {
    ++reached;
    return ok();
  }
};

class CountingSink final : public RowSink {
 public:
  int batches = 0;
  Status push_batch(std::span<const ColumnMeta>, std::vector<Row>) override {
    ++batches;
    return ok();
  }
};

TEST(SessionDefaultsTest, ReadOnlyGuardOfQueryAndStream) {
  const struct {
    bool read_only;
    EngineKind engine;
    std::string_view sql;
    bool refused;
  } cases[] = {
      {true, EngineKind::postgres, "SELECT 1", false},
      {true, EngineKind::postgres, "DELETE FROM t", true},
      {true, EngineKind::postgres, "SELECT 1; UPDATE t SET a = 1", true},
      {true, EngineKind::mysql, "SET SESSION TRANSACTION READ WRITE", true},
      {true, EngineKind::mariadb, "SET STATEMENT tx_read_only=0 FOR DELETE FROM t", true},
      {true, EngineKind::mysql, "/*! DELETE FROM t */", true},
      {true, EngineKind::sqlserver, "SELECT 1", false},
      {false, EngineKind::postgres, "DELETE FROM t", false},
  };
  for (const auto& c : cases) {
    ReachSession s(server(c.read_only, c.engine));
    CountingSink sink;
    auto rows = s.query("main", c.sql, {}, CellLimits{});
    Status streamed = s.stream("main", c.sql, {}, sink);
    if (c.refused) {
      EXPECT_THAT(rows, ErrorIs(ErrorKind::permission, "This connection is read-only.")) << c.sql;
      EXPECT_THAT(streamed, ErrorIs(ErrorKind::permission, "This connection is read-only."))
          << c.sql;
      EXPECT_EQ(s.reached, 0) << c.sql;
    } else {
      EXPECT_THAT(rows, IsOk()) << c.sql;
      EXPECT_THAT(streamed, IsOk()) << c.sql;
      EXPECT_EQ(s.reached, 2) << c.sql;
    }
    EXPECT_EQ(sink.batches, 0) << c.sql;
  }
}

class OptionSession : public FakeSession {
 public:
  using FakeSession::FakeSession;
  std::vector<SessionOption> session_options() const override {
    return {{"isolation", "Isolation", "read committed", {"read committed", "serializable"}}};
  }
  std::vector<std::string> applied;

 protected:
  Status apply_session_option(std::string_view name, std::string_view value) override {
    applied.push_back(std::string(name) + "=" + std::string(value));
    return ok();
  }
};

TEST(SessionDefaultsTest, OptionsOnlyTakeListedNamesAndChoices) {
  OptionSession s(server(false));
  EXPECT_THAT(s.set_session_option("isolation", "serializable"), IsOk());
  EXPECT_THAT(s.set_session_option("isolation", "serializable; DROP TABLE t"),
              ErrorIs(ErrorKind::invalid_input, ::testing::HasSubstr("Isolation takes one of")));
  EXPECT_THAT(s.set_session_option("work_mem", "1GB"),
              ErrorIs(ErrorKind::unsupported, "This connection has no setting `work_mem`."));
  // A 1 MB name is quoted by its first 160 characters only.
  EXPECT_THAT(s.set_session_option(std::string(1'000'000, 'w'), "1"),
              ErrorIs(ErrorKind::unsupported,
                      "This connection has no setting `" + std::string(160, 'w') + "\u2026`."));
  EXPECT_THAT(s.applied, ElementsAre("isolation=serializable"));
}

class FakeMonitor : public Monitor {
 public:
  Result<MonitorSnapshot> snapshot(std::uint32_t) override { return MonitorSnapshot{}; }
  Result<std::vector<ServerSetting>> server_settings(std::string_view) override { return {}; }
  Result<std::vector<LargeTable>> largest_tables(std::string_view, std::uint32_t) override { return {}; }
  std::vector<std::string> killed;

 protected:
  Result<bool> kill_process(std::string_view pid, bool) override {
    killed.emplace_back(pid);
    return true;
  }
};

TEST(MonitorTest, KillTakesOnlyProcessIds) {
  FakeMonitor m;
  auto done = m.kill("12345", true);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  for (std::string_view bad : {"", "1; SELECT pg_sleep(10)", "-1", " 12", "12a", "123456789012345678901"}) {
    EXPECT_THAT(m.kill(bad, false), ErrorIs(ErrorKind::invalid_input, "Enter the process id as a number."))
        << bad;
  }
  EXPECT_THAT(m.killed, ElementsAre("12345"));
}

class FakeDocuments : public DocumentStore {
 public:
  const DocumentProfile& profile() const override { return profile_; }
  Result<DocumentPage> find(const FindRequest&) override { return DocumentPage{}; }
  Result<std::optional<RowCount>> count(const ObjectRef&, std::string_view) override {
    return std::optional<RowCount>();
  }
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef&) override { return {}; }
  Result<std::string> insert(const ObjectRef&, std::string_view) override { return std::string(); }
  Status replace(const ObjectRef&, std::string_view, std::string_view) override { return ok(); }
  Status remove(const ObjectRef&, std::string_view) override { return ok(); }
  Result<std::string> statement(const FindRequest&) const override { return std::string(); }
  Result<std::uint64_t> insert_many(const ObjectRef&, std::span<const ColumnInfo>,
                                    std::span<const std::vector<std::optional<std::string>>> rows) override {
    return rows.size();
  }

 private:
  DocumentProfile profile_;
};

TEST(DocumentStoreTest, Defaults) {
  FakeDocuments d;
  ObjectRef o{ObjectKind::table, "db", std::nullopt, "c", std::nullopt};
  EXPECT_THAT(d.aggregate(o, "[]", 10),
              ErrorIs(ErrorKind::unsupported, "Aggregation pipelines are not available for this engine."));
  auto v = d.validation(o);
  ASSERT_THAT(v, IsOk());
  EXPECT_FALSE(v->has_value());
}

class FakeAdapter : public Adapter {
 public:
  explicit FakeAdapter(EngineKind k) : kind_(k) {}
  EngineKind kind() const override { return kind_; }
  Result<ServerInfo> test(const ConnectionRequest&) override { return server(false); }
  Result<std::shared_ptr<Session>> connect(const ConnectionRequest&) override {
    return std::shared_ptr<Session>(std::make_shared<FakeSession>(server(false)));
  }

 private:
  EngineKind kind_;
};

TEST(AdapterTest, Defaults) {
  FakeAdapter mysql(EngineKind::mysql);
  EXPECT_THAT(mysql.list_databases({}),
              ErrorIs(ErrorKind::unsupported, "MySQL has no database list to choose from."));
  EXPECT_EQ(FakeAdapter(EngineKind::redshift).features(), engine_features(EngineKind::redshift));
}

// Records what a batch sends to the connection.
class RecordingConnection : public BatchConnection {
 public:
  bool open_transaction = false;
  std::vector<std::uint64_t> affected;  // per statement
  std::optional<std::size_t> fail_at;
  std::vector<std::string> log;

  bool in_transaction() const override { return open_transaction; }
  Result<std::uint64_t> run(const BatchStatement& s) override {
    std::size_t i = ran_++;
    log.push_back(s.text);
    if (fail_at == i) return Error::constraint("duplicate key.");
    return affected.at(i);
  }
  Status control(std::string_view sql) override {
    log.emplace_back(sql);
    return ok();
  }

 private:
  std::size_t ran_ = 0;
};

std::vector<BatchStatement> three_statements() {
  return {{1, "UPDATE a", {}}, {1, "UPDATE b", {}}, {std::nullopt, "UPDATE c", {}}};
}

TEST(BatchTest, OwnTransactionCommitsOrRollsBack) {
  RecordingConnection ok_conn;
  ok_conn.affected = {1, 1, 7};
  auto counts = run_batch_in_transaction(ok_conn, three_statements());
  ASSERT_THAT(counts, IsOk());
  EXPECT_THAT(*counts, ElementsAre(1, 1, 7));
  EXPECT_THAT(ok_conn.log, ElementsAre("BEGIN", "UPDATE a", "UPDATE b", "UPDATE c", "COMMIT"));

  RecordingConnection mismatch;
  mismatch.affected = {1, 0, 1};
  EXPECT_THAT(run_batch_in_transaction(mismatch, three_statements()),
              ErrorIs(ErrorKind::constraint, ::testing::StartsWith("Expected to change 1 row(s) but 0 matched.")));
  EXPECT_THAT(mismatch.log, ElementsAre("BEGIN", "UPDATE a", "UPDATE b", "ROLLBACK"));
}

TEST(BatchTest, UserTransactionStaysOpen) {
  RecordingConnection conn;
  conn.open_transaction = true;
  conn.affected = {1, 1, 1};
  ASSERT_THAT(run_batch_in_transaction(conn, three_statements()), IsOk());
  EXPECT_THAT(conn.log, ElementsAre("SAVEPOINT zv_batch", "UPDATE a", "UPDATE b", "UPDATE c",
                                    "RELEASE SAVEPOINT zv_batch"));

  RecordingConnection failing;
  failing.open_transaction = true;
  failing.affected = {1, 1, 1};
  failing.fail_at = 1;
  EXPECT_THAT(run_batch_in_transaction(failing, three_statements()),
              ErrorIs(ErrorKind::constraint, "duplicate key."));
  // Only the batch is undone; no COMMIT or ROLLBACK ends the user's transaction.
  EXPECT_THAT(failing.log, ElementsAre("SAVEPOINT zv_batch", "UPDATE a", "UPDATE b",
                                       "ROLLBACK TO SAVEPOINT zv_batch", "RELEASE SAVEPOINT zv_batch"));
}

TEST(BatchTest, CleanupStatementsRunAfterAFailure) {
  // Switch, work, restore: the restore must run whatever the work does.
  const auto switched = [] {
    return std::vector<BatchStatement>{{std::nullopt, "SET checks = 0", {}},
                                       {std::nullopt, "TRUNCATE t", {}},
                                       {std::nullopt, "SET checks = 1", {}, true}};
  };
  const struct {
    bool open_transaction;
    std::optional<std::size_t> fail_at;
    std::vector<std::string> log;
  } cases[] = {
      {false, std::nullopt, {"BEGIN", "SET checks = 0", "TRUNCATE t", "SET checks = 1", "COMMIT"}},
      {false, 1, {"BEGIN", "SET checks = 0", "TRUNCATE t", "ROLLBACK", "SET checks = 1"}},
      {false, 0, {"BEGIN", "SET checks = 0", "ROLLBACK", "SET checks = 1"}},
      // A failing cleanup statement is not run twice.
      {false, 2, {"BEGIN", "SET checks = 0", "TRUNCATE t", "SET checks = 1", "ROLLBACK"}},
      {true,
       1,
       {"SAVEPOINT zv_batch", "SET checks = 0", "TRUNCATE t", "ROLLBACK TO SAVEPOINT zv_batch",
        "RELEASE SAVEPOINT zv_batch", "SET checks = 1"}},
  };
  for (const auto& c : cases) {
    RecordingConnection conn;
    conn.open_transaction = c.open_transaction;
    conn.affected = {0, 0, 0, 0};
    conn.fail_at = c.fail_at;
    auto counts = run_batch_in_transaction(conn, switched());
    if (c.fail_at) {
      // The work's failure is answered, not the cleanup's success.
      EXPECT_THAT(counts, ErrorIs(ErrorKind::constraint, "duplicate key."));
    } else {
      EXPECT_THAT(counts, IsOk());
    }
    EXPECT_EQ(conn.log, c.log);
  }
}

TEST(ObjectRefTest, JsonForms) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_object_ref(w, {ObjectKind::table, "app", std::nullopt, "users", std::nullopt});
  write_object_ref(w, {ObjectKind::index, "app", "public", "users_pk", "users"});
  write_tree_node(w, {{ObjectKind::database, "app", std::nullopt, "app", std::nullopt}, true,
                      std::nullopt, std::nullopt, true});
  w.end_array();
  EXPECT_EQ(out,
            R"([{"kind":"table","database":"app","schema":null,"name":"users"},)"
            R"({"kind":"index","database":"app","schema":"public","name":"users_pk","parent":"users"},)"
            R"({"kind":"database","database":"app","schema":null,"name":"app","expandable":true,)"
            R"("row_estimate":null,"comment":null,"current":true}])");

  auto read = [](std::string_view text) {
    return json::read_text<ObjectRef>(text, [](const json::Value& v) -> json::Read<ObjectRef> {
      ObjectRef r;
      auto res = read_json(v, r);
      if (!res) return std::unexpected(res.error());
      return r;
    });
  };
  ObjectRef users{ObjectKind::table, "app", std::nullopt, "users", std::nullopt};
  EXPECT_EQ(read(R"({"kind":"table","database":"app","name":"users"})"), users);
  EXPECT_EQ(read(R"({"kind":"table","database":"app","name":"users","schema":null,"parent":null,)"
                 R"("expandable":true,"row_estimate":null,"comment":null,"current":false})"),
            users);
  const struct {
    std::string_view json, error;
  } bad[] = {
      {R"({"database":"app","name":"u"})", "missing field `kind`"},
      {R"({"kind":"tables","database":"app","name":"u"})",
       "unknown variant `tables`, expected one of `database`, `schema`, `table`, `view`, "
       "`materialized_view`, `index`, `sequence`, `trigger`, `function`, `procedure`, `key`, "
       "`type`, `group`"},
      {R"({"kind":5,"database":"app","name":"u"})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"table","database":"app","schema":5})", "invalid type: integer `5`, expected a string"},
      {R"(["table","app",null,"u",null])", "invalid type: sequence, expected struct ObjectRef"},
  };
  for (const auto& c : bad) {
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.json << " gave " << r.error();
  }
}

}  // namespace
}  // namespace zv::core
