// Black-box test of the data compare commands: the real binary in serve mode
// compares a table of the PostgreSQL test peer with a SQLite file, both ways,
// shows, saves and applies the synchronising statements, and keeps its
// journals private. Fixtures are written straight through libpq and SQLite.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/data_compare_serve_testing.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::app::compare_testing::Answer;
using zv::app::compare_testing::CompareServeFixture;
using zv::app::compare_testing::Pg;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class Lite {
 public:
  explicit Lite(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Lite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    std::string v = "?";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DataCompareServeTest : public CompareServeFixture {
 protected:
  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    char tmpl[] = "/tmp/zv-compare-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    cache_ = tmpl;
    journals_ = cache_ / "com.zorvantis.app" / "compare";
    fs::create_directories(journals_);
    std::ofstream(journals_ / "zorvantis-compare-left-by-a-crash.jsonl") << "{}\n";
    start_server({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("ZV_KEYRING_BUS")},
                  {"XDG_CACHE_HOME", cache_.string()}});

    // A database of this run alone, so that connection counts are ours.
    database_ = "zv_compare_" + std::to_string(getpid());
    recreate_database(*pg_, database_);
    if (HasFatalFailure()) return;
    pgc_ = std::make_unique<Pg>(*pg_, database_);
    ASSERT_TRUE(pgc_->ok());
    lite_file_ = dir_ / "target.db";
    lite_ = std::make_unique<Lite>(lite_file_);

    zv::core::ConnConfig pgconf = peer_config(zv::core::EngineKind::postgres, *pg_, database_);
    pg_id_ = save("Warehouse", pgconf, pg_->password);
    pgconf.read_only = true;
    pg_config_ = pgconf;
    pg_read_only_id_ = save("Warehouse (read-only)", pgconf, pg_->password);
    zv::core::ConnConfig liteconf;
    liteconf.engine = zv::core::EngineKind::sqlite;
    liteconf.database = lite_file_.string();
    lite_id_ = save("Local copy", liteconf, std::nullopt);
  }

  void TearDown() override {
    ServeFixture::TearDown();
    lite_.reset();
    pgc_.reset();
    if (pg_ && !database_.empty()) drop_database(*pg_, database_);
    std::error_code ec;
    if (!cache_.empty()) fs::remove_all(cache_, ec);
  }

  json pg_table(const std::string& name) const {
    return {
        {"connection_id", pg_id_}, {"database", database_}, {"schema", "public"}, {"table", name}};
  }
  json lite_table(const std::string& name) const {
    return {
        {"connection_id", lite_id_}, {"database", "main"}, {"schema", nullptr}, {"table", name}};
  }

  Answer compare(const json& source, const json& target, json options = json::object(),
                 const std::string& job = "c") {
    return call("data_compare",
                {{"source", source}, {"target", target}, {"options", options}, {"jobId", job}});
  }
  // A compare that must succeed; its answer.
  json compared(const json& source, const json& target, json options = json::object()) {
    Answer a = compare(source, target, std::move(options));
    EXPECT_EQ(a.status, 200u) << a.value.dump();
    return a.value;
  }
  static json kinds(bool insert, bool update, bool del) {
    return {{"insert", insert}, {"update", update}, {"delete", del}};
  }
  std::string script(const std::string& id, json k) {
    Answer a = call("data_compare_sql", {{"compareId", id}, {"kinds", std::move(k)}});
    EXPECT_EQ(a.status, 200u) << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : "";
  }
  Answer apply(const std::string& id, json k, bool acknowledged, const std::string& job = "a") {
    json args = {{"compareId", id}, {"kinds", std::move(k)}, {"jobId", job}};
    if (acknowledged) args["confirmation"] = {{"acknowledged", true}};
    return call("data_compare_apply", args);
  }
  std::size_t journal_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(journals_))
      n += e.path().filename().string().starts_with("zorvantis-compare-");
    return n;
  }
  // Connections of the server under test to this run's database.
  int pg_connections() {
    return std::stoi(
        pgc_->one("select count(*) from pg_stat_activity where datname = current_database() and "
                  "pid <> pg_backend_pid()"));
  }

  // The count once it reaches `want` (a closed backend leaves the server's
  // list a moment after the client went), or as it stands after a while.
  int settled(int want) {
    int n = pg_connections();
    for (int i = 0; i < 200 && n != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      n = pg_connections();
    }
    return n;
  }

  std::optional<zv::testing::PgPeer> pg_;
  fs::path cache_, journals_, lite_file_;
  std::string database_, pg_id_, pg_read_only_id_, lite_id_;
  zv::core::ConnConfig pg_config_;  // the read-only connection's
  std::unique_ptr<Pg> pgc_;
  std::unique_ptr<Lite> lite_;
};

// 100,001 rows keyed by a nullable unique text key with an ICU collation:
// upper- and lower-case keys interleave under the collation but not in byte
// order, one key is NULL (last in PostgreSQL's own order) and some are not
// ASCII. Both sides must still meet in the same key order.
TEST_F(DataCompareServeTest, PostgresAndSqliteMeetInKeyOrderAndAreBroughtInLine) {
  pgc_->exec("create table items (code text collate \"en-x-icu\" unique, n integer, name text)");
  pgc_->exec(
      "insert into items select case when i % 2 = 0 then 'K' else 'k' end || lpad(i::text, 6, "
      "'0'), i, "
      "'name ' || i from generate_series(1, 99990) i");
  pgc_->exec("insert into items select 'é' || i, i, 'accent ' || i from generate_series(1, 10) i");
  pgc_->exec("insert into items values (null, 0, 'no code')");
  lite_->exec("create table items (code text, n integer, name text)");
  lite_->exec("create unique index items_code on items (code)");
  lite_->exec(
      "with recursive s(i) as (select 1 union all select i + 1 from s where i < 99990) "
      "insert into items select case when i % 2 = 0 then 'K' else 'k' end || printf('%06d', i), i, "
      "'name ' || i from s");
  lite_->exec(
      "with recursive s(i) as (select 1 union all select i + 1 from s where i < 10) "
      "insert into items select 'é' || i, i, 'accent ' || i from s");
  // Planted: 3 rows missing, 2 extra, 4 changed (one of them the NULL key's).
  lite_->exec("insert into items values (null, 0, 'other')");
  lite_->exec("delete from items where code in ('K000010', 'k000501', 'é3')");
  lite_->exec("insert into items values ('K999998', 1, 'extra'), ('a', 2, 'extra')");
  lite_->exec("update items set name = 'changed' where code in ('K000002', 'k099989', 'é10')");

  auto events = subscribe();
  json a = compared(pg_table("items"), lite_table("items"), {{"max_examples", 10}});
  ASSERT_TRUE(a.contains("compare_id")) << a.dump();
  EXPECT_EQ(a["plan"]["key_source"], "unique");
  EXPECT_EQ(a["diff"]["columns"], json::array({"code", "n", "name"}));
  EXPECT_EQ(a["diff"]["keys"], 1);
  EXPECT_EQ(
      a["diff"]["counts"],
      json({{"identical", 99994}, {"only_in_source", 3}, {"only_in_target", 2}, {"different", 4}}));
  EXPECT_EQ(a["diff"]["examples"].size(), 9u);
  EXPECT_FALSE(a["diff"]["examples_truncated"].get<bool>());
  for (const json& e : a["diff"]["examples"]) {
    if (e["kind"] == "different") {
      EXPECT_EQ(e["changed"], json::array({2})) << e.dump();  // after the key
    }
  }
  EXPECT_GT(events->wait_for([](const std::string& f) {
    return f.find("\"job_id\":\"c\"") != std::string::npos;
  }),
            0u);
  const std::string id = a["compare_id"];

  // Deletes and inserts chosen: every DELETE before every INSERT, no UPDATE.
  const std::string partial = script(id, kinds(true, false, true));
  const std::vector<std::string> lines = lines_of(partial);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-- Makes main.items on Local copy match public.items on Warehouse.");
  EXPECT_EQ(lines[1], "-- 3 to insert, 4 to update, 2 to delete. Review before running.");
  EXPECT_EQ(count_of(partial, "UPDATE "), 0u);
  EXPECT_EQ(count_of(partial, "DELETE FROM "), 2u);
  EXPECT_LT(partial.rfind("DELETE FROM "), partial.find("INSERT INTO "));

  // The saved script run on the SQLite target makes it match.
  const fs::path saved = dir_ / "sync.sql";
  Answer n =
      call("data_compare_save",
           {{"compareId", id}, {"kinds", kinds(true, true, true)}, {"path", saved.string()}});
  ASSERT_EQ(n.status, 200u) << n.value.dump();
  EXPECT_EQ(n.value, 2 + 4 + 1);  // two deletes, four updates, one INSERT of three rows
  lite_->exec(read(saved));
  json again = compared(pg_table("items"), lite_table("items"));
  EXPECT_EQ(
      again["diff"]["counts"],
      json(
          {{"identical", 100001}, {"only_in_source", 0}, {"only_in_target", 0}, {"different", 0}}));
  EXPECT_TRUE(again["diff"]["examples"].empty());

  // The other way: SQLite is the source and the apply changes PostgreSQL.
  lite_->exec("update items set n = -n where code in ('k000001', 'K099990')");
  lite_->exec("delete from items where code is null");
  lite_->exec("insert into items values ('zz', 5, 'new')");
  json back = compared(lite_table("items"), pg_table("items"));
  EXPECT_EQ(
      back["diff"]["counts"],
      json({{"identical", 99998}, {"only_in_source", 1}, {"only_in_target", 1}, {"different", 2}}));
  Answer done = apply(back["compare_id"], kinds(true, true, true), true);
  ASSERT_EQ(done.status, 200u) << done.value.dump();
  ASSERT_EQ(done.value["status"], "done") << done.value.dump();
  EXPECT_EQ(done.value["value"]["inserted"], 1);
  EXPECT_EQ(done.value["value"]["updated"], 2);
  EXPECT_EQ(done.value["value"]["deleted"], 1);
  json after = compared(lite_table("items"), pg_table("items"));
  EXPECT_EQ(after["diff"]["counts"]["identical"], 100001);
  EXPECT_EQ(after["diff"]["counts"]["different"], 0);
  EXPECT_EQ(after["diff"]["counts"]["only_in_source"], 0);
  EXPECT_EQ(after["diff"]["counts"]["only_in_target"], 0);
}

// Two PostgreSQL tables over many batches, of other types on each side where
// the values still agree (the scale of a numeric, a zone, JSON spacing): the
// counts, then the apply brings the target in line.
TEST_F(DataCompareServeTest, TwoPostgresTablesOfOtherTypesAreBroughtInLine) {
  pgc_->exec(
      "create table pa (id integer primary key, price numeric(10,2), at timestamptz, tag text, "
      "doc jsonb)");
  pgc_->exec(
      "create table pb (id bigint primary key, price numeric, at timestamp, tag varchar(20), "
      "doc json)");
  pgc_->exec(
      "insert into pa select i, i / 4.0, timestamptz '2024-01-01 00:00:00+00' + i * interval "
      "'1 minute', 'tag ' || i, jsonb_build_object('i', i) from generate_series(1, 12000) i");
  pgc_->exec(
      "insert into pb select i, i / 4.0, timestamp '2024-01-01 00:00:00' + i * interval "
      "'1 minute', 'tag ' || i, json_build_object('i', i) from generate_series(1, 12000) i");
  // Planted: 12 rows missing, 3 extra, 13 changed.
  pgc_->exec("delete from pb where id % 1000 = 1");
  pgc_->exec(
      "insert into pb values (20001, 1, null, 'x', null), (20002, 2, null, 'y', '[]'), "
      "(20003, 3, '2024-01-01', null, '{}')");
  pgc_->exec("update pb set tag = 'changed' where id % 997 = 0");
  pgc_->exec("update pb set price = 99 where id = 5");

  json a = compared(pg_table("pa"), pg_table("pb"), {{"max_examples", 100}});
  ASSERT_TRUE(a.contains("compare_id")) << a.dump();
  EXPECT_EQ(a["diff"]["counts"], json({{"identical", 11975},
                                       {"only_in_source", 12},
                                       {"only_in_target", 3},
                                       {"different", 13}}));
  for (const json& e : a["diff"]["examples"]) {
    if (e["kind"] != "different") continue;
    const json changed = e["source"][0]["value"] == "5" ? json::array({1}) : json::array({3});
    EXPECT_EQ(e["changed"], changed) << e.dump();
  }
  Answer done = apply(a["compare_id"], kinds(true, true, true), true);
  ASSERT_EQ(done.status, 200u) << done.value.dump();
  ASSERT_EQ(done.value["status"], "done") << done.value.dump();
  EXPECT_EQ(done.value["value"]["inserted"], 12);
  EXPECT_EQ(done.value["value"]["updated"], 13);
  EXPECT_EQ(done.value["value"]["deleted"], 3);
  json again = compared(pg_table("pa"), pg_table("pb"));
  EXPECT_EQ(
      again["diff"]["counts"],
      json({{"identical", 12000}, {"only_in_source", 0}, {"only_in_target", 0}, {"different", 0}}));
}

// The apply on a small orders table: the gate, exact rows, one transaction.
TEST_F(DataCompareServeTest, ApplyIsGatedExactAndAllOrNothing) {
  pgc_->exec(
      "create table orders (id integer primary key, qty integer check (qty >= 0), note text)");
  pgc_->exec("insert into orders select i, i, 'o' || i from generate_series(1, 20) i");
  lite_->exec("create table orders_src (id integer primary key, qty integer, note text)");
  lite_->exec(
      "with recursive s(i) as (select 1 union all select i + 1 from s where i < 8) insert into "
      "orders_src select i, i, 'o' || i from s");
  lite_->exec("update orders_src set qty = 100 where id = 1");
  lite_->exec(
      "with recursive s(i) as (select 1001 union all select i + 1 from s where i < 2201) insert "
      "into orders_src select i, 1, 'new' from s");
  lite_->exec(
      "update orders_src set qty = -1 where id = 2100");  // in the third INSERT of 500, 500, 201
  const std::string fingerprint_sql = "select count(*) || ':' || sum(qty) from orders";
  const std::string before = pgc_->one(fingerprint_sql);

  json a = compared(lite_table("orders_src"), pg_table("orders"));
  ASSERT_EQ(
      a["diff"]["counts"],
      json({{"identical", 7}, {"only_in_source", 1201}, {"only_in_target", 12}, {"different", 1}}));
  const std::string id = a["compare_id"];
  const std::string inserts = script(id, kinds(true, false, false));
  std::vector<std::size_t> rows_per_insert;
  for (const std::string& line : lines_of(inserts)) {
    if (line.starts_with("INSERT")) rows_per_insert.push_back(count_of(line, "), (") + 1);
  }
  EXPECT_EQ(rows_per_insert, (std::vector<std::size_t>{500, 500, 201}));

  // Deletes need the user's word first; nothing is opened before it.
  const int idle = pg_connections();
  Answer ask = apply(id, kinds(true, true, true), false);
  ASSERT_EQ(ask.status, 200u) << ask.value.dump();
  EXPECT_EQ(ask.value["status"], "needs_confirmation");
  EXPECT_EQ(ask.value["request"]["reasons"], json::array({"Deletes 12 rows from orders."}));
  EXPECT_EQ(settled(idle), idle);

  // An open session on the target reads the table afresh after an apply, a failed one too.
  Answer user = call("connect", {{"connectionId", pg_id_}});
  ASSERT_EQ(user.status, 200u) << user.value.dump();
  const json orders = {
      {"kind", "table"}, {"database", database_}, {"schema", "public"}, {"name", "orders"}};
  auto columns = [&] {
    return call("table_structure", {{"sessionId", user.value["session_id"]}, {"object", orders}})
        .value["columns"]
        .size();
  };
  const std::size_t cached = columns();
  pgc_->exec("alter table orders add column extra text");

  // A constraint failing in the third INSERT saves nothing.
  Answer failed = apply(id, kinds(true, true, true), true);
  EXPECT_EQ(failed.status, 400u) << failed.value.dump();
  EXPECT_EQ(failed.kind(), "constraint") << failed.value.dump();
  EXPECT_EQ(pgc_->one(fingerprint_sql), before);
  EXPECT_EQ(columns(), cached + 1);

  // A read-only target refuses even an empty apply.
  json ro = compared(lite_table("orders_src"), {{"connection_id", pg_read_only_id_},
                                                {"database", database_},
                                                {"schema", "public"},
                                                {"table", "orders"}});
  Answer refused = apply(ro["compare_id"], kinds(false, false, false), true);
  EXPECT_EQ(refused.kind(), "permission") << refused.value.dump();
  EXPECT_EQ(refused.message(), "Warehouse (read-only) is a read-only connection.");
  // Once the saved connection points at another database, the compare no longer applies there.
  zv::core::ConnConfig moved = pg_config_;
  moved.database = pg_->database;
  save("Warehouse (read-only)", moved, std::nullopt, pg_read_only_id_);
  Answer changed = apply(ro["compare_id"], kinds(true, true, true), true);
  EXPECT_EQ(changed.kind(), "invalid_input") << changed.value.dump();
  EXPECT_EQ(changed.message(), "The target connection changed since the compare. Compare again.");

  // A target row gone since the compare fails the update: nothing is saved.
  lite_->exec("update orders_src set qty = 5 where id = 2100");
  json fresh = compared(lite_table("orders_src"), pg_table("orders"));
  pgc_->exec("delete from orders where id = 1");
  const std::string without_one = pgc_->one(fingerprint_sql);
  Answer gone = apply(fresh["compare_id"], kinds(true, true, true), true);
  EXPECT_EQ(gone.kind(), "constraint") << gone.value.dump();
  EXPECT_EQ(gone.message(),
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
            "changed or deleted by someone else.");
  EXPECT_EQ(pgc_->one(fingerprint_sql), without_one);

  // Put back, the same compare applies and a new one finds the tables equal.
  pgc_->exec("insert into orders values (1, 1, 'o1')");
  Answer ok = apply(fresh["compare_id"], kinds(true, true, true), true);
  ASSERT_EQ(ok.status, 200u) << ok.value.dump();
  EXPECT_EQ(ok.value["value"]["inserted"], 1201);
  EXPECT_EQ(ok.value["value"]["updated"], 1);
  EXPECT_EQ(ok.value["value"]["deleted"], 12);
  EXPECT_EQ(compared(lite_table("orders_src"), pg_table("orders"))["diff"]["counts"]["identical"],
            1209);

  // Cancelling between statements: a trigger slows every update down.
  pgc_->exec(
      "create function slow() returns trigger language plpgsql as $$ begin perform pg_sleep(0.05); "
      "return new; end $$");
  pgc_->exec("create trigger slow before update on orders for each row execute function slow()");
  lite_->exec("update orders_src set qty = qty + 1000 where id > 1500");
  json slow = compared(lite_table("orders_src"), pg_table("orders"));
  const std::string slow_before = pgc_->one(fingerprint_sql);
  auto events = subscribe();
  auto running = std::async(std::launch::async, [&] {
    return apply(slow["compare_id"], kinds(false, true, false), true, "slow");
  });
  ASSERT_GT(events->wait_for([](const std::string& f) {
    return f.find("\"job_id\":\"slow\"") != std::string::npos;
  }),
            0u);
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "slow"}}).value, json(true));
  Answer cancelled = running.get();
  EXPECT_EQ(cancelled.kind(), "cancelled") << cancelled.value.dump();
  EXPECT_EQ(cancelled.message(), "The transfer was cancelled.");
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "slow"}}).value, json(false));
  EXPECT_EQ(pgc_->one(fingerprint_sql), slow_before);
}

// Refusals before anything opens, cancelling a slow read, the compares list
// and the journal's privacy.
TEST_F(DataCompareServeTest, LifecycleOfARunAndItsJournal) {
  EXPECT_FALSE(fs::exists(journals_ / "zorvantis-compare-left-by-a-crash.jsonl"));
  struct stat st {};
  ASSERT_EQ(::stat(journals_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Too many examples: refused before the (unknown) connections are looked up; no job.
  Answer many = call("data_compare",
                     {{"source", {{"connection_id", "nope"}, {"database", "d"}, {"table", "t"}}},
                      {"target", {{"connection_id", "nope"}, {"database", "d"}, {"table", "t"}}},
                      {"options", {{"max_examples", 10001}}},
                      {"jobId", "big"}});
  EXPECT_EQ(many.kind(), "invalid_input");
  EXPECT_EQ(many.message(), "Keep at most 10000 differing rows.");
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "big"}}).value, json(false));

  // Cancel while a slow view streams; both sides on one saved connection.
  pgc_->exec("create table dest (id integer primary key, v text)");
  pgc_->exec(
      "create view slow as select i as id, pg_sleep(0.01)::text as v from generate_series(1, "
      "100000) i");
  const int idle = pg_connections();
  auto running = std::async(std::launch::async, [&] {
    return compare(pg_table("slow"), pg_table("dest"), {{"key_columns", {"id"}}}, "slow-job");
  });
  int busy = idle;
  for (int i = 0; i < 200 && busy < idle + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    busy = pg_connections();
  }
  EXPECT_GE(busy, idle + 2);  // a session per side, though both sides name one saved connection
  EXPECT_EQ(journal_files(), 1u);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "slow-job"}}).value, json(true));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Answer cancelled = running.get();
  RecordProperty("cancel_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  EXPECT_EQ(cancelled.kind(), "cancelled") << cancelled.value.dump();
  EXPECT_EQ(cancelled.message(), "The transfer was cancelled.");
  EXPECT_EQ(journal_files(), 0u);
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "slow-job"}}).value, json(false));
  EXPECT_EQ(settled(idle), idle);

  // Planning fails after both connections opened: both are closed again.
  Answer view_target =
      call("data_compare_plan", {{"source", pg_table("dest")}, {"target", pg_table("slow")}});
  EXPECT_EQ(view_target.message(), "The target must be a table.");
  EXPECT_EQ(settled(idle), idle);

  // The fifth stored compare pushes out the first, journal and all.
  pgc_->exec("insert into dest values (1, 'a'), (2, 'b')");
  lite_->exec("create table dest (id integer primary key, v text)");
  lite_->exec("insert into dest values (1, 'a'), (3, 'c')");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(compared(pg_table("dest"), lite_table("dest"))["compare_id"]);
  EXPECT_EQ(journal_files(), 4u);
  Answer evicted =
      call("data_compare_sql", {{"compareId", ids[0]}, {"kinds", kinds(true, true, true)}});
  EXPECT_EQ(evicted.kind(), "not_found");
  EXPECT_EQ(evicted.message(), "This compare is no longer available. Compare again.");
  for (const auto& e : fs::directory_iterator(journals_)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    EXPECT_EQ(e.path().string().find(ids[0]), std::string::npos);
  }

  // A discard deletes the journal at once; a relative save path is refused first.
  EXPECT_EQ(call("data_compare_discard", {{"compareId", ids[1]}}).value, json(nullptr));
  EXPECT_EQ(journal_files(), 3u);
  EXPECT_EQ(call("data_compare_discard", {{"compareId", "never-stored"}}).value, json(nullptr));
  Answer relative =
      call("data_compare_save",
           {{"compareId", ids[1]}, {"kinds", kinds(true, true, true)}, {"path", "x.sql"}});
  EXPECT_EQ(relative.message(), "Choose a file with the file dialog.");

  // A save that cannot write keeps the file that was there.
  const fs::path kept = dir_ / "kept.sql";
  std::ofstream(kept) << "old";
  Answer into_folder = call("data_compare_save", {{"compareId", ids[4]},
                                                  {"kinds", kinds(true, true, true)},
                                                  {"path", (dir_ / "missing" / "x.sql").string()}});
  EXPECT_EQ(into_folder.kind(), "invalid_input");
  EXPECT_TRUE(into_folder.message().starts_with("Cannot write the file: "))
      << into_folder.message();
  Answer saved =
      call("data_compare_save",
           {{"compareId", ids[4]}, {"kinds", kinds(true, true, true)}, {"path", kept.string()}});
  EXPECT_EQ(saved.value, 2);  // the delete of 2, the insert of 3
  EXPECT_TRUE(
      read(kept).starts_with("-- Makes main.dest on Local copy match public.dest on Warehouse.\n"));
}

}  // namespace
