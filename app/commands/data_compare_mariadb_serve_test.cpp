// Black-box test of the data compare commands between the PostgreSQL and the
// MariaDB test peers, both ways, through the real binary in serve mode:
// compare, apply to the target, compare again. Fixtures are written straight
// through libpq and MariaDB Connector/C.

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/data_compare_serve_testing.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;
using zv::app::compare_testing::Answer;
using zv::app::compare_testing::CompareServeFixture;
using zv::app::compare_testing::Pg;

class Maria {
 public:
  Maria(const zv::testing::MariaDbPeer& peer, const std::string& database) {
    conn_ = mysql_init(nullptr);
    mysql_options(conn_, MYSQL_OPT_SSL_CA, peer.ca.c_str());
    ok_ = mysql_real_connect(conn_, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                             database.empty() ? nullptr : database.c_str(), peer.port, nullptr,
                             CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~Maria() { mysql_close(conn_); }
  bool ok() const { return ok_; }
  // Runs one or more statements and drains every result.
  void exec(const std::string& sql) {
    EXPECT_EQ(mysql_real_query(conn_, sql.data(), sql.size()), 0) << mysql_error(conn_);
    do {
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    } while (mysql_next_result(conn_) == 0);
    EXPECT_EQ(mysql_errno(conn_), 0u) << mysql_error(conn_);
  }
  std::string one(const std::string& sql) {
    std::string v = "?";
    if (mysql_real_query(conn_, sql.data(), sql.size()) == 0) {
      if (MYSQL_RES* r = mysql_store_result(conn_)) {
        if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) v = row[0];
        mysql_free_result(r);
      }
    }
    EXPECT_NE(v, "?") << mysql_error(conn_);
    return v;
  }

 private:
  MYSQL* conn_ = nullptr;
  bool ok_ = false;
};

class DataCompareMariaDbServeTest : public CompareServeFixture {
 protected:
  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    maria_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(maria_);
    if (!std::getenv("ZV_KEYRING_BUS"))
      ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    start_server({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("ZV_KEYRING_BUS")}});

    // Databases of this run alone on both servers.
    database_ = "zv_compare_maria_" + std::to_string(getpid());
    recreate_database(*pg_, database_);
    if (HasFatalFailure()) return;
    pgc_ = std::make_unique<Pg>(*pg_, database_);
    ASSERT_TRUE(pgc_->ok());
    {
      Maria admin(*maria_, "");
      ASSERT_TRUE(admin.ok());
      admin.exec("DROP DATABASE IF EXISTS " + database_ + "; CREATE DATABASE " + database_);
    }
    myc_ = std::make_unique<Maria>(*maria_, database_);
    ASSERT_TRUE(myc_->ok());

    zv::core::ConnConfig pgconf = peer_config(zv::core::EngineKind::postgres, *pg_, database_);
    pg_id_ = save("Warehouse", pgconf, pg_->password);
    const zv::core::ConnConfig myconf =
        peer_config(zv::core::EngineKind::mariadb, *maria_, database_);
    maria_id_ = save("Shop", myconf, maria_->password);
  }

  void TearDown() override {
    ServeFixture::TearDown();
    pgc_.reset();
    if (myc_) myc_->exec("DROP DATABASE IF EXISTS " + database_);
    myc_.reset();
    if (pg_ && !database_.empty()) drop_database(*pg_, database_);
  }

  json pg_table(const std::string& name) const {
    return {
        {"connection_id", pg_id_}, {"database", database_}, {"schema", "public"}, {"table", name}};
  }
  json maria_table(const std::string& name) const {
    return {{"connection_id", maria_id_},
            {"database", database_},
            {"schema", nullptr},
            {"table", name}};
  }

  // A compare that must succeed; its answer.
  json compared(const json& source, const json& target) {
    Answer a = call("data_compare", {{"source", source},
                                     {"target", target},
                                     {"options", {{"max_examples", 20}}},
                                     {"jobId", "c"}});
    EXPECT_EQ(a.status, 200u) << a.value.dump();
    return a.value;
  }
  static json counts(int identical, int only_in_source, int only_in_target, int different) {
    return {{"identical", identical},
            {"only_in_source", only_in_source},
            {"only_in_target", only_in_target},
            {"different", different}};
  }
  static json kinds(bool insert, bool update, bool del) {
    return {{"insert", insert}, {"update", update}, {"delete", del}};
  }
  Answer apply(const std::string& id, json k) {
    return call("data_compare_apply", {{"compareId", id},
                                       {"kinds", std::move(k)},
                                       {"jobId", "a"},
                                       {"confirmation", {{"acknowledged", true}}}});
  }

  std::optional<zv::testing::PgPeer> pg_;
  std::optional<zv::testing::MariaDbPeer> maria_;
  std::string database_, pg_id_, maria_id_;
  std::unique_ptr<Pg> pgc_;
  std::unique_ptr<Maria> myc_;
};

// Integers, text, decimals, dates and NULLs meet as equal across the two
// engines; planted inserts, deletes and changed values are found and applied
// either way.
TEST_F(DataCompareMariaDbServeTest, PostgresAndMariaDbAreBroughtInLineBothWays) {
  pgc_->exec(
      "create table items (id integer primary key, name text, price numeric(10,2), born date)");
  pgc_->exec(
      "insert into items select i, 'name ' || i, i * 1.25, date '2024-01-01' + i "
      "from generate_series(1, 200) i");
  pgc_->exec("update items set name = null where id = 50");
  myc_->exec(
      "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2), born DATE)");
  myc_->exec(
      "INSERT INTO items SELECT seq, CONCAT('name ', seq), seq * 1.25, "
      "DATE '2024-01-01' + INTERVAL seq DAY FROM seq_1_to_200");
  myc_->exec("UPDATE items SET name = NULL WHERE id = 50");
  // Planted on the MariaDB side: 2 rows missing, 3 extra, 4 changed.
  myc_->exec("DELETE FROM items WHERE id IN (5, 77)");
  myc_->exec(
      "INSERT INTO items VALUES (1001, 'x', 1, NULL), (1002, NULL, NULL, NULL), "
      "(1003, 'z', 0, '1999-12-31')");
  myc_->exec(
      "UPDATE items SET name = 'changed' WHERE id = 10; UPDATE items SET price = 0.01 WHERE id = "
      "20; UPDATE items SET born = NULL WHERE id = 30; UPDATE items SET name = 'not null' WHERE id "
      "= 50");
  const std::string fingerprint =
      "select count(*) || ':' || sum(id) || ':' || sum(price) from items";

  json a = compared(pg_table("items"), maria_table("items"));
  ASSERT_TRUE(a.contains("compare_id")) << a.dump();
  EXPECT_EQ(a["plan"]["key_source"], "primary");
  EXPECT_EQ(a["diff"]["counts"], counts(194, 2, 3, 4)) << a["diff"].dump();
  for (const json& p : a["plan"]["columns"]) EXPECT_FALSE(p["type_mismatch"].get<bool>()) << p;
  Answer done = apply(a["compare_id"], kinds(true, true, true));
  ASSERT_EQ(done.status, 200u) << done.value.dump();
  ASSERT_EQ(done.value["status"], "done") << done.value.dump();
  EXPECT_EQ(done.value["value"]["inserted"], 2);
  EXPECT_EQ(done.value["value"]["updated"], 4);
  EXPECT_EQ(done.value["value"]["deleted"], 3);
  EXPECT_EQ(compared(pg_table("items"), maria_table("items"))["diff"]["counts"],
            counts(200, 0, 0, 0));
  EXPECT_EQ(myc_->one("SELECT CONCAT(COUNT(*), ':', SUM(id), ':', SUM(price)) FROM items"),
            pgc_->one(fingerprint));

  // The other way: MariaDB is the source and the apply changes PostgreSQL.
  myc_->exec("UPDATE items SET price = -price WHERE id IN (1, 200)");
  myc_->exec("DELETE FROM items WHERE id = 100");
  myc_->exec("INSERT INTO items VALUES (300, 'new', 9.99, '2030-01-01'), (301, NULL, NULL, NULL)");
  json back = compared(maria_table("items"), pg_table("items"));
  EXPECT_EQ(back["diff"]["counts"], counts(197, 2, 1, 2)) << back["diff"].dump();
  Answer again = apply(back["compare_id"], kinds(true, true, true));
  ASSERT_EQ(again.status, 200u) << again.value.dump();
  ASSERT_EQ(again.value["status"], "done") << again.value.dump();
  EXPECT_EQ(again.value["value"]["inserted"], 2);
  EXPECT_EQ(again.value["value"]["updated"], 2);
  EXPECT_EQ(again.value["value"]["deleted"], 1);
  EXPECT_EQ(compared(maria_table("items"), pg_table("items"))["diff"]["counts"],
            counts(201, 0, 0, 0));
  EXPECT_EQ(pgc_->one(fingerprint),
            myc_->one("SELECT CONCAT(COUNT(*), ':', SUM(id), ':', SUM(price)) FROM items"));
}

// A utf8mb4_general_ci key on the MariaDB target: keys differing only in
// case are two rows to the compare, but one WHERE on the key matches both.
// Each such apply fails as a whole instead of changing two rows for one.
TEST_F(DataCompareMariaDbServeTest, CaseInsensitiveTargetKeyNeverChangesTwoRowsForOne) {
  pgc_->exec("create table tags (code text primary key, n integer)");
  pgc_->exec("insert into tags values ('abc', 1), ('ABC', 2), ('xyz', 5), ('new', 7)");
  myc_->exec(
      "CREATE TABLE tags (code VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT "
      "NULL, n INT)");
  myc_->exec("INSERT INTO tags VALUES ('abc', 1), ('ABC', 3), ('xyz', 5), ('XYZ', 6)");
  const std::string fingerprint =
      "SELECT GROUP_CONCAT(code, '=', n ORDER BY CAST(code AS BINARY)) FROM tags";
  const std::string before = myc_->one(fingerprint);

  json a = compared(pg_table("tags"), maria_table("tags"));
  ASSERT_TRUE(a.contains("compare_id")) << a.dump();
  EXPECT_EQ(a["diff"]["counts"], counts(2, 1, 1, 1)) << a["diff"].dump();
  const std::string id = a["compare_id"];
  const struct {
    const char* what;
    json kinds;
  } cases[] = {
      {"the delete of XYZ also matches xyz", kinds(false, false, true)},
      {"with the insert that would succeed", kinds(true, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer failed = apply(id, c.kinds);
    EXPECT_EQ(failed.status, 400u) << failed.value.dump();
    EXPECT_EQ(failed.kind(), "constraint") << failed.value.dump();
    EXPECT_EQ(failed.message(),
              "Expected to change 1 row(s) but 2 matched. Nothing was saved; 2 rows share the "
              "values that identify this row (its key, or every value where the table has no "
              "key), so they cannot be told apart.");
    EXPECT_EQ(myc_->one(fingerprint), before);
  }
  // The update of ABC also holds the value it read (3), which abc does not:
  // it changes that one row.
  Answer updated = apply(id, kinds(false, true, false));
  ASSERT_EQ(updated.status, 200u) << updated.value.dump();
  EXPECT_EQ(updated.value["value"]["updated"], 1) << updated.value.dump();
  EXPECT_EQ(myc_->one(fingerprint), "ABC=2,XYZ=6,abc=1,xyz=5");
  // Inserts alone touch no existing row and go through.
  Answer inserted = apply(id, kinds(true, false, false));
  ASSERT_EQ(inserted.status, 200u) << inserted.value.dump();
  EXPECT_EQ(inserted.value["value"]["inserted"], 1) << inserted.value.dump();
  EXPECT_EQ(myc_->one(fingerprint), "ABC=2,XYZ=6,abc=1,new=7,xyz=5");
}

// The filter runs under each engine's rules: MariaDB's `b = 'key'` also
// matches 'key ', which PostgreSQL's does not. Those rows are in the source,
// outside its filtered read, and are never deleted; a row the source lacks is.
TEST_F(DataCompareMariaDbServeTest, AFilterNeverDeletesRowsTheSourceHolds) {
  pgc_->exec("create table tags (id integer primary key, b varchar(10))");
  pgc_->exec(
      "insert into tags select i, case when i % 2 = 0 then 'key ' else 'key' end from "
      "generate_series(1, 4000) i");
  myc_->exec("CREATE TABLE tags (id INT PRIMARY KEY, b VARCHAR(10))");
  myc_->exec("INSERT INTO tags SELECT seq, IF(seq % 2 = 0, 'key ', 'key') FROM seq_1_to_4000");
  myc_->exec("INSERT INTO tags VALUES (5000, 'key'), (5001, 'key ')");
  Answer a = call("data_compare",
                  {{"source", pg_table("tags")},
                   {"target", maria_table("tags")},
                   {"options", {{"max_examples", 20}, {"rows", {{"filter", "b = 'key'"}}}}},
                   {"jobId", "c"}});
  ASSERT_EQ(a.status, 200u) << a.value.dump();
  const json& diff = a.value["diff"];
  EXPECT_EQ(diff["counts"], counts(2000, 0, 2, 0)) << diff.dump();
  EXPECT_EQ(diff["outside_filter"], 2000) << diff.dump();
  EXPECT_EQ(diff["note"],
            "2000 rows found only in the target are outside the filter on one side: the source "
            "holds their keys. They are not deleted.");
  for (const json& e : diff["examples"])
    EXPECT_GE(e["target"][0]["value"].get<std::string>(), "5000") << e;
  Answer done = apply(a.value["compare_id"], kinds(true, true, true));
  ASSERT_EQ(done.status, 200u) << done.value.dump();
  EXPECT_EQ(done.value["value"]["deleted"], 2) << done.value.dump();
  EXPECT_EQ(myc_->one("SELECT CONCAT(COUNT(*), ':', SUM(id)) FROM tags"),
            pgc_->one("select count(*) || ':' || sum(id) from tags"));
}

// One filter, both ways: MariaDB's `b = 'key'` also matches the 'key ' rows,
// PostgreSQL's does not. Whichever side reads them, those rows are outside
// the filter on the other side, which holds their keys: never inserted again,
// never deleted. Inside the filter the apply makes the target match; a row
// outside it on both sides stays as it is.
struct FilterWay {
  const char* what;
  bool maria_source;
};
constexpr FilterWay kFilterWays[] = {
    {"PostgreSQL to MariaDB", false},
    {"MariaDB to PostgreSQL", true},
};

class FilteredCompare : public DataCompareMariaDbServeTest {
 protected:
  // The same rows on both sides (even ids hold 'key ', odd ones 'key'),
  // then: 5000 only in the source, 5001 only in the target, 3 changed, and
  // 9000 different but outside the filter on both. The target has a primary
  // key or none.
  void plant(const std::string& table, const FilterWay& way, bool target_keyed) {
    const bool pg_keyed = !way.maria_source || target_keyed;
    const bool maria_keyed = way.maria_source || target_keyed;
    pgc_->exec("create table " + table + " (id integer" + (pg_keyed ? " primary key" : "") +
               ", b varchar(10), n integer)");
    pgc_->exec("insert into " + table +
               " select i, case when i % 2 = 0 then 'key ' else 'key' end, i from "
               "generate_series(1, 4000) i");
    myc_->exec("CREATE TABLE " + table + " (id INT" + (maria_keyed ? " PRIMARY KEY" : "") +
               ", b VARCHAR(10), n INT)");
    myc_->exec("INSERT INTO " + table +
               " SELECT seq, IF(seq % 2 = 0, 'key ', 'key'), seq FROM seq_1_to_4000");
    const std::string source_rows = "(5000, 'key', 5000), (9000, 'other', 1)";
    const std::string target_rows = "(5001, 'key', 5001), (9000, 'other', 2)";
    pg_exec_values(table, way.maria_source ? target_rows : source_rows);
    maria_exec_values(table, way.maria_source ? source_rows : target_rows);
    if (way.maria_source) {
      pgc_->exec("update " + table + " set n = 30 where id = 3");
    } else {
      myc_->exec("UPDATE " + table + " SET n = 30 WHERE id = 3");
    }
  }
  void pg_exec_values(const std::string& table, const std::string& rows) {
    pgc_->exec("insert into " + table + " values " + rows);
  }
  void maria_exec_values(const std::string& table, const std::string& rows) {
    myc_->exec("INSERT INTO " + table + " VALUES " + rows);
  }
  json side(const std::string& table, bool maria) const {
    return maria ? maria_table(table) : pg_table(table);
  }
  Answer filtered(const std::string& table, const FilterWay& way) {
    return call("data_compare",
                {{"source", side(table, way.maria_source)},
                 {"target", side(table, !way.maria_source)},
                 {"options", {{"max_examples", 20}, {"rows", {{"filter", "b = 'key'"}}}}},
                 {"jobId", "c"}});
  }
  // Count, sum of ids and sum of n of the target's rows.
  std::string target_fingerprint(const std::string& table, const FilterWay& way) {
    return way.maria_source
               ? pgc_->one("select count(*) || ':' || sum(id) || ':' || sum(n) from " + table)
               : myc_->one("SELECT CONCAT(COUNT(*), ':', SUM(id), ':', SUM(n)) FROM " + table);
  }
};

TEST_F(FilteredCompare, AFilterSelectsTheSameRowsWhicheverSideIsTheSource) {
  for (const FilterWay& way : kFilterWays) {
    SCOPED_TRACE(way.what);
    const std::string table = way.maria_source ? "tags_mp" : "tags_pm";
    plant(table, way, true);
    Answer a = filtered(table, way);
    ASSERT_EQ(a.status, 200u) << a.value.dump();
    const json& diff = a.value["diff"];
    EXPECT_EQ(diff["counts"], counts(1999, 1, 1, 1)) << diff.dump();
    EXPECT_EQ(diff["outside_filter"], 2000) << diff.dump();
    EXPECT_EQ(diff["note"],
              way.maria_source
                  ? "2000 rows found only in the source are outside the filter on one side: the "
                    "target holds their keys. They are not inserted."
                  : "2000 rows found only in the target are outside the filter on one side: the "
                    "source holds their keys. They are not deleted.")
        << diff.dump();
    for (const json& e : diff["examples"]) {
      if (e["kind"] == "different") continue;
      const json& cells = e["kind"] == "only_in_source" ? e["source"] : e["target"];
      EXPECT_GE(std::stoll(cells[0]["value"].get<std::string>()), 5000) << e;
    }
    Answer done = apply(a.value["compare_id"], kinds(true, true, true));
    ASSERT_EQ(done.status, 200u) << done.value.dump();
    ASSERT_EQ(done.value["status"], "done") << done.value.dump();
    EXPECT_EQ(done.value["value"]["inserted"], 1) << done.value.dump();
    EXPECT_EQ(done.value["value"]["updated"], 1) << done.value.dump();
    EXPECT_EQ(done.value["value"]["deleted"], 1) << done.value.dump();
    // 1..4000 with 3 put right, 5000 added, 5001 gone, 9000 untouched (n = 2).
    EXPECT_EQ(target_fingerprint(table, way), "4002:8016000:8007002");
    Answer again = filtered(table, way);
    ASSERT_EQ(again.status, 200u) << again.value.dump();
    EXPECT_EQ(again.value["diff"]["counts"], counts(2001, 0, 0, 0)) << again.value.dump();
  }
}

// A target with no key of its own would take a second copy of a row it
// holds outside the filter without a word: after a filtered compare its
// inserts are refused, in the script and the apply, before anything is
// written. Updates and deletes still match one row each and go through.
TEST_F(FilteredCompare, InsertsIntoAKeylessTargetUnderAFilterAreRefused) {
  for (const FilterWay& way : kFilterWays) {
    SCOPED_TRACE(way.what);
    const std::string table = way.maria_source ? "loose_mp" : "loose_pm";
    plant(table, way, false);
    const std::string before = target_fingerprint(table, way);
    Answer a = filtered(table, way);
    ASSERT_EQ(a.status, 200u) << a.value.dump();
    EXPECT_EQ(a.value["diff"]["counts"], counts(1999, 1, 1, 1)) << a.value.dump();
    const std::string id = a.value["compare_id"];
    const std::string refusal =
        "Rows cannot be added to " + table +
        " after a filtered compare: it has no primary or unique key, so a row it holds outside "
        "the filter could be added twice. Compare without a filter, or leave out the inserts.";
    const struct {
      const char* command;
      json args;
    } refused[] = {
        {"data_compare_apply",
         {{"compareId", id},
          {"kinds", kinds(true, true, true)},
          {"jobId", "a"},
          {"confirmation", {{"acknowledged", true}}}}},
        {"data_compare_sql", {{"compareId", id}, {"kinds", kinds(true, false, false)}}},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.command);
      Answer no = call(r.command, r.args);
      EXPECT_EQ(no.status, 400u) << no.value.dump();
      EXPECT_EQ(no.kind(), "invalid_input") << no.value.dump();
      EXPECT_EQ(no.message(), refusal) << no.value.dump();
      EXPECT_EQ(target_fingerprint(table, way), before);
    }
    Answer done = apply(id, kinds(false, true, true));
    ASSERT_EQ(done.status, 200u) << done.value.dump();
    EXPECT_EQ(done.value["value"]["updated"], 1) << done.value.dump();
    EXPECT_EQ(done.value["value"]["deleted"], 1) << done.value.dump();
    // 5001 gone and 3 put right; no row added.
    EXPECT_EQ(target_fingerprint(table, way), "4001:8011000:8002002");
  }
}

// A target row changed after the compare read it is not overwritten: the
// apply fails whole, and the other updates of the batch do not stay.
TEST_F(DataCompareMariaDbServeTest, AnApplyNeverOverwritesAChangeMadeSinceTheCompare) {
  pgc_->exec("create table stock (id integer primary key, qty integer, note text)");
  pgc_->exec("insert into stock values (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c')");
  myc_->exec("CREATE TABLE stock (id INT PRIMARY KEY, qty INT, note TEXT) ENGINE=InnoDB");
  myc_->exec("INSERT INTO stock VALUES (1, 11, 'a'), (2, 21, 'b'), (3, 31, NULL)");
  json a = compared(pg_table("stock"), maria_table("stock"));
  ASSERT_TRUE(a.contains("compare_id")) << a.dump();
  EXPECT_EQ(a["diff"]["counts"], counts(0, 0, 0, 3)) << a["diff"].dump();
  const struct {
    const char* what;
    const char* change;
  } cases[] = {
      {"another value", "UPDATE stock SET qty = 99 WHERE id = 3"},
      {"a value set from NULL", "UPDATE stock SET note = 'late' WHERE id = 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    myc_->exec("UPDATE stock SET qty = 31, note = NULL WHERE id = 3");
    myc_->exec(c.change);
    const std::string before = myc_->one(
        "SELECT GROUP_CONCAT(id, '=', qty, ':', IFNULL(note, '-') ORDER BY id) FROM stock");
    Answer failed = apply(a["compare_id"], kinds(false, true, false));
    EXPECT_EQ(failed.status, 400u) << failed.value.dump();
    EXPECT_EQ(failed.kind(), "constraint") << failed.value.dump();
    EXPECT_EQ(failed.message(),
              "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have "
              "been changed or deleted by someone else.");
    EXPECT_EQ(
        myc_->one(
            "SELECT GROUP_CONCAT(id, '=', qty, ':', IFNULL(note, '-') ORDER BY id) FROM stock"),
        before);
  }
  // Back as it was read, the apply goes through.
  myc_->exec("UPDATE stock SET qty = 31, note = NULL WHERE id = 3");
  Answer done = apply(a["compare_id"], kinds(false, true, false));
  ASSERT_EQ(done.status, 200u) << done.value.dump();
  EXPECT_EQ(done.value["value"]["updated"], 3) << done.value.dump();
  EXPECT_EQ(myc_->one("SELECT GROUP_CONCAT(id, '=', qty, ':', note ORDER BY id) FROM stock"),
            "1=10:a,2=20:b,3=30:c");
}

}  // namespace
