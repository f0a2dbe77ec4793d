#include "engines/duckdb/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/duckdb/query_thread_internal.h"
#include "engines/duckdb/session.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using core::ErrorKind;
using core::ObjectKind;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// One of everything the catalog shows.
constexpr const char* kFixture[] = {
    "CREATE SEQUENCE seq_ids",
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, email VARCHAR UNIQUE, name VARCHAR)",
    "COMMENT ON TABLE customers IS 'people who buy'",
    "CREATE TABLE pairs(a INTEGER NOT NULL, b INTEGER NOT NULL, note VARCHAR, UNIQUE (a, b))",
    "CREATE TABLE loose(a INTEGER NOT NULL, b INTEGER, UNIQUE (a, b))",
    "CREATE TABLE orders(id INTEGER PRIMARY KEY DEFAULT nextval('seq_ids'), customer_id INTEGER, "
    "total DECIMAL(18,3), FOREIGN KEY (customer_id) REFERENCES customers(id), CHECK (total >= 0))",
    "CREATE TABLE orders_archive(id INTEGER)",
    "CREATE TABLE \"Typed\"(s STRUCT(a INTEGER), m MAP(VARCHAR, INTEGER), b BLOB, tags VARCHAR[], "
    "fixed INTEGER[3], amounts DECIMAL(18,3)[], price DECIMAL(10,2), ratio FLOAT, day DATE)",
    "CREATE INDEX idx_orders_customer ON orders(customer_id)",
    "CREATE INDEX idx_customers_expr ON customers (coalesce(name, email))",
    "CREATE VIEW v_orders AS SELECT * FROM orders",
    "CREATE VIEW v_over AS SELECT * FROM v_orders",
    "CREATE VIEW v_archive AS SELECT * FROM orders_archive",
    "CREATE MACRO f(a) AS a + 1, (a, b) AS a + b",
    "CREATE SCHEMA second",
    "CREATE TABLE second.items(id INTEGER)",
    "CREATE VIEW second.orders AS SELECT * FROM main.orders",
    "ATTACH ':memory:' AS other",
    "CREATE TABLE other.main.elsewhere(id INTEGER)",
    "INSERT INTO orders_archive SELECT range FROM range(3)",
};

class DuckDbCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ConnConfig p;
    p.engine = core::EngineKind::duckdb;
    p.database = ":memory:";
    auto s = DuckDbSession::open(p);
    ASSERT_THAT(s, IsOk());
    session_ = *s;
    for (const char* sql : kFixture) ASSERT_THAT(session_->execute(sql, {}, 10, 0), IsOk()) << sql;
  }

  static core::ObjectRef ref(ObjectKind kind, std::string name,
                             std::optional<std::string> schema = "main",
                             std::string database = "memory") {
    core::ObjectRef r;
    r.kind = kind;
    r.database = std::move(database);
    r.schema = std::move(schema);
    r.name = std::move(name);
    return r;
  }

  static std::string json_of(const std::vector<core::TreeNode>& nodes) {
    std::string out;
    core::json::Writer w(out);
    w.begin_array();
    for (const auto& n : nodes) core::write_tree_node(w, n);
    w.end_array();
    return out;
  }

  static std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.object.name);
    return out;
  }

  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbCatalog, TreeLevels) {
  auto databases = session_->list_children(std::nullopt);
  ASSERT_THAT(databases, IsOk());
  EXPECT_EQ(json_of(*databases),
            R"([{"kind":"database","database":"memory","schema":null,"name":"memory","expandable":true,"row_estimate":7,"comment":null,"current":true},)"
            R"({"kind":"database","database":"other","schema":null,"name":"other","expandable":true,"row_estimate":1,"comment":null,"current":false}])");

  auto schemas = session_->list_children(ref(ObjectKind::database, "memory", std::nullopt));
  ASSERT_THAT(schemas, IsOk());
  EXPECT_EQ(json_of(*schemas),
            R"([{"kind":"schema","database":"memory","schema":"main","name":"main","expandable":true,"row_estimate":9,"comment":null,"current":false},)"
            R"({"kind":"schema","database":"memory","schema":"second","name":"second","expandable":true,"row_estimate":2,"comment":null,"current":false}])");

  auto main = session_->list_children(ref(ObjectKind::schema, "main", std::nullopt));
  ASSERT_THAT(main, IsOk());
  EXPECT_THAT(names(*main), ElementsAre("Typed", "customers", "loose", "orders", "orders_archive",
                                        "pairs", "v_archive", "v_orders", "v_over", "sequences",
                                        "functions"));
  EXPECT_EQ(json_of({(*main)[1], (*main)[4], (*main)[6], (*main)[9], (*main)[10]}),
            R"([{"kind":"table","database":"memory","schema":"main","name":"customers","expandable":true,"row_estimate":0,"comment":"people who buy","current":false},)"
            R"({"kind":"table","database":"memory","schema":"main","name":"orders_archive","expandable":true,"row_estimate":3,"comment":null,"current":false},)"
            R"({"kind":"view","database":"memory","schema":"main","name":"v_archive","expandable":false,"row_estimate":null,"comment":null,"current":false},)"
            R"({"kind":"group","database":"memory","schema":"main","name":"sequences","expandable":true,"row_estimate":1,"comment":null,"current":false},)"
            R"({"kind":"group","database":"memory","schema":"main","name":"functions","expandable":true,"row_estimate":2,"comment":null,"current":false}])");

  // A schema without sequences or functions has no groups.
  auto second = session_->list_children(ref(ObjectKind::schema, "second", std::nullopt));
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(names(*second), ElementsAre("items", "orders"));

  auto indexes = session_->list_children(ref(ObjectKind::table, "customers"));
  ASSERT_THAT(indexes, IsOk());
  EXPECT_EQ(json_of(*indexes),
            R"([{"kind":"index","database":"memory","schema":"main","name":"idx_customers_expr","parent":"customers","expandable":false,"row_estimate":null,"comment":null,"current":false}])");

  auto sequences = session_->list_children(ref(ObjectKind::group, "sequences"));
  ASSERT_THAT(sequences, IsOk());
  EXPECT_EQ(json_of(*sequences),
            R"([{"kind":"sequence","database":"memory","schema":"main","name":"seq_ids","expandable":false,"row_estimate":null,"comment":null,"current":false}])");
  // Two overloads of one macro are one node.
  auto functions = session_->list_children(ref(ObjectKind::group, "functions"));
  ASSERT_THAT(functions, IsOk());
  EXPECT_THAT(names(*functions), ElementsAre("f"));

  struct Refused {
    core::ObjectRef parent;
    std::string message;
  };
  for (const Refused& c : {Refused{ref(ObjectKind::table, "customers", std::nullopt), "A schema is required."},
                           Refused{ref(ObjectKind::group, "sequences", std::nullopt), "A schema is required."},
                           Refused{ref(ObjectKind::group, "Sequences"), "Unknown group `Sequences`."}}) {
    EXPECT_THAT(session_->list_children(c.parent), ErrorIs(ErrorKind::invalid_input, c.message))
        << c.parent.name;
  }
  for (ObjectKind leaf : {ObjectKind::view, ObjectKind::index, ObjectKind::sequence, ObjectKind::function}) {
    auto none = session_->list_children(ref(leaf, "v_orders"));
    ASSERT_THAT(none, IsOk());
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(DuckDbCatalog, Search) {
  ASSERT_THAT(session_->execute("CREATE TABLE axb(i INTEGER)", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute("CREATE TABLE the_a_b_table(i INTEGER)", {}, 10, 0), IsOk());
  auto found = session_->search_objects("a_b", 100);
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(names(*found), ElementsAre("the_a_b_table"));

  // Every attached database, shortest names first, the database from the row.
  auto where = session_->search_objects("ELSE", 100);
  ASSERT_THAT(where, IsOk());
  ASSERT_EQ(where->size(), 1u);
  EXPECT_EQ((*where)[0].object.database, "other");

  auto orders = session_->search_objects("orders", 100);
  ASSERT_THAT(orders, IsOk());
  EXPECT_THAT(names(*orders), ElementsAre("orders", "orders", "v_orders", "orders_archive"));

  for (int i = 0; i < 1005; ++i) {
    ASSERT_THAT(session_->execute(fmt::format("CREATE TABLE many_{}(i INTEGER)", i), {}, 10, 0), IsOk());
  }
  auto capped = session_->search_objects("many_", 5000);
  ASSERT_THAT(capped, IsOk());
  EXPECT_EQ(capped->size(), 1000u);
  auto none = session_->search_objects("many_", 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zv::engines::duckdb
