/*
 * Builds small SQLite files in temporary directories, opens a session on each and checks what its
 * catalog, plan and row count calls answer. Large results are turned into JSON and compared with
 * golden files, while edge cases are asserted directly. The CatalogTest cases start from one
 * shared fixture schema, recreated for each test, so a table added by one is not seen by the next;
 * the other tests write a file of their own. The last two count rows of views that block or never
 * end, to check that a count neither holds up other reads nor outlives its time limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <fstream>
#include <sstream>

#include "core/data_compare/plan.h"
#include "core/dialect/dialect.h"
#include "core/schema_diff/builder.h"
#include "engines/sqlite/catalog.h"
#include "engines/sqlite/session.h"
#include "engines/sqlite/test_support.h"
#include "testing/catalog_json.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using namespace zv::engines::sqlite::testing;
using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;

// Each object covers a rule of the readers. The buyer column names no parent column, so the key
// must resolve to customers.id. The key of pairs is (b, a), not column order, so the implicit
// reference in pair_refs means x to b and y to a. The table nodes references itself, total_cents
// is generated, and orders_by_lower mixes an expression with a column. Changing anything here
// changes several golden files.
constexpr const char* kFixture = R"sql(
CREATE TABLE customers(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT DEFAULT 'anon');
CREATE TABLE orders(
  id INTEGER PRIMARY KEY,
  customer_id INTEGER REFERENCES customers(id) ON DELETE CASCADE,
  buyer INTEGER REFERENCES customers,
  total REAL,
  total_cents INTEGER GENERATED ALWAYS AS (CAST(total * 100 AS INTEGER)) VIRTUAL,
  UNIQUE (customer_id, total));
CREATE TABLE pairs(a INTEGER, b TEXT, note TEXT, PRIMARY KEY (b, a));
CREATE TABLE pair_refs(x TEXT, y INTEGER, FOREIGN KEY (x, y) REFERENCES pairs);
CREATE TABLE kv(k INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID;
CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES nodes(id));
CREATE INDEX orders_by_lower ON orders(lower(total), customer_id);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;;
CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN
  UPDATE customers SET name = name WHERE id = NEW.customer_id;
END;
)sql";

std::string golden_path(std::string_view name) {
  return std::string(ZV_SQLITE_TESTDATA) + "/" + std::string(name) + ".json";
}

// Compares with testdata/<name>.json; ZV_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(std::string_view name, const std::string& actual) {
  const std::string path = golden_path(name);
  // Only the presence of the variable counts, so even an empty value rewrites the file. Nothing is
  // compared in that mode and the test passes, so the rewritten files have to be read before they
  // are kept.
  if (std::getenv("ZV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << actual << "\n";
    return;
  }
  // A missing golden file leaves the stream empty, which fails the comparison below instead of
  // being skipped. The newline added there matches the one written in update mode.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual + "\n") << "golden " << name;
}

// The kind is table whatever the name refers to. TableStructures relies on this to ask for the
// view big_orders as if it were a table.
ObjectRef table(std::string name, std::string db = "main") {
  return ObjectRef{ObjectKind::table, std::move(db), std::nullopt, std::move(name), std::nullopt};
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("fixture.db");
    run_sql(path, kFixture);
    // Both the table name and the schema name it is attached under contain a double quote, so a
    // reader that pastes either into SQL without doubling the quote fails.
    run_sql(dir.file("odd.db"), "CREATE TABLE \"odd\"\"t\"(v); CREATE INDEX odd_v ON \"odd\"\"t\"(v);");
    session = open_session(path);
    // An attachment belongs to one connection, so it has to be made through the session under
    // test; made in run_sql it would not be visible here. A failure here keeps the test body from
    // running.
    ASSERT_THAT(session->execute("ATTACH ?1 AS \"we\"\"ird\"", {dir.file("odd.db")}, 10, 0), IsOk());
  }
  // Members are destroyed in reverse order, so the session is let go before the directory that
  // holds its files.
  TempDir dir;
  std::string path;
  std::shared_ptr<SqliteSession> session;
};

TEST_F(CatalogTest, Tree) {
  auto root = session->list_children(std::nullopt);
  ASSERT_THAT(root, IsOk());
  // A schema node is addressed with kind database and carries the schema name twice, as the
  // database and as the object name.
  auto main_nodes = session->list_children(ObjectRef{ObjectKind::database, "main", {}, "main", {}});
  ASSERT_THAT(main_nodes, IsOk());
  auto orders = session->list_children(table("orders"));
  ASSERT_THAT(orders, IsOk());
  auto odd = session->list_children(ObjectRef{ObjectKind::database, "we\"ird", {}, "we\"ird", {}});
  ASSERT_THAT(odd, IsOk());
  std::vector<core::TreeNode> all = *root;
  // The order of the appended lists, root first and then main, orders and the attached schema, is
  // part of the golden file.
  for (auto* v : {&*main_nodes, &*orders, &*odd}) all.insert(all.end(), v->begin(), v->end());
  expect_golden("tree", to_json(all));
  EXPECT_TRUE(session->list_children(ObjectRef{ObjectKind::view, "main", {}, "big_orders", {}})->empty());
}

TEST_F(CatalogTest, TableStructures) {
  // Between them these give a foreign key with and without a named parent column, a composite key
  // out of column order, a WITHOUT ROWID table, a UNIQUE column and a view.
  for (std::string_view name : {"orders", "pairs", "kv", "customers", "big_orders"}) {
    auto s = session->table_structure(table(std::string(name)));
    ASSERT_THAT(s, IsOk()) << name;
    expect_golden("structure_" + std::string(name), to_json(*s));
  }
  // An unknown name must be an error, not a structure without columns. In the long case below, the
  // prefix "main." takes 5 of the 160 characters kept, which leaves 155 of the name.
  EXPECT_THAT(session->table_structure(table("dropped")),
              ErrorIs(ErrorKind::not_found, "main.dropped no longer exists."));
  // A 1 MB name comes back as its first 160 characters and "…".
  EXPECT_THAT(session->table_structure(table(std::string(1'000'000, 'd'))),
              ErrorIs(ErrorKind::not_found, "main." + std::string(155, 'd') + "\u2026 no longer exists."));
}

TEST(SqliteIndexes, MarkedPlainOnlyWhenTheirColumnsRebuildThem) {
  TempDir dir;
  const std::string path = dir.file("ix.db");
  run_sql(path, R"sql(
CREATE TABLE t(a INTEGER, b TEXT, c INTEGER);
CREATE INDEX t_b ON t(b);
CREATE UNIQUE INDEX t_bc ON t(b, c);
CREATE INDEX t_lower ON t(lower(b));
CREATE INDEX t_mixed ON t(c, lower(b));
CREATE INDEX t_partial ON t(c) WHERE c > 0;
CREATE INDEX t_desc ON t(c DESC);
CREATE INDEX t_collate ON t(b COLLATE NOCASE);
)sql");
  auto session = open_session(path);
  auto s = session->table_structure(table("t"));
  ASSERT_THAT(s, IsOk());
  // Uniqueness and a second column do not cost an index its plain flag, as t_bc shows. One
  // expression among the keys is enough to lose it, as t_mixed shows, and so is a WHERE clause, a
  // descending key or a collation other than the default.
  const zv::testing::IndexPlain cases[] = {
      {"t_b", true},        {"t_bc", true},    {"t_lower", false},   {"t_mixed", false},
      {"t_partial", false}, {"t_desc", false}, {"t_collate", false},
  };
  zv::testing::expect_plain_flags(*s, cases);
}

// What each way of declaring a key gives: the constraints, the indexes (a
// UNIQUE constraint is a constraint only), the identity by which the grid
// edits a row (NOT NULL keys only), and the key a data compare of the table
// with itself takes, given `given_key` as its key columns (empty compare key:
// planning is refused and the user must choose).
TEST(SqliteKeys, UniqueConstraintsAreConstraintsPartialAndExpressionIndexesAreNoKeys) {
  TempDir dir;
  const std::string path = dir.file("keys.db");
  // The table by_expression has a NOT NULL column literally named "(expression)". A reader that
  // labelled an expression key that way and then looked the label up among the columns would find
  // it and wrongly take the index for a row identity.
  run_sql(path, R"sql(
CREATE TABLE col_unique(email TEXT UNIQUE NOT NULL, n INTEGER);
CREATE TABLE pair_unique(n INTEGER, a INTEGER NOT NULL, b TEXT NOT NULL, UNIQUE (b, a));
CREATE TABLE nullable_unique(code TEXT UNIQUE, n INTEGER);
CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT, w TEXT UNIQUE NOT NULL) WITHOUT ROWID;
CREATE TABLE by_index(code TEXT NOT NULL, n INTEGER);
CREATE UNIQUE INDEX by_index_code ON by_index(code);
CREATE TABLE by_partial(code TEXT NOT NULL, live INTEGER NOT NULL);
CREATE UNIQUE INDEX by_partial_code ON by_partial(code) WHERE live = 1;
CREATE TABLE by_expression(code TEXT NOT NULL, "(expression)" TEXT NOT NULL);
CREATE UNIQUE INDEX by_expression_lower ON by_expression(lower(code));
)sql");
  using Strings = std::vector<std::string>;
  using core::data_compare::KeySource;
  const struct {
    std::string_view table;
    Strings given_key;
    Strings constraints;  // "name: definition"
    Strings indexes;      // names, in order
    Strings row_identity;
    Strings compare_key;
    // Compared only when a compare key is expected; in the rows with an empty compare_key the loop
    // moves on before reading it.
    KeySource key_source;
  } cases[] = {
      {"col_unique",
       {},
       {"col_unique_email_key: UNIQUE (email)"},
       {},
       {"email"},
       {"email"},
       KeySource::unique},
      // Key order, not column order.
      {"pair_unique",
       {},
       {"pair_unique_b_a_key: UNIQUE (b, a)"},
       {},
       {"b", "a"},
       {"b", "a"},
       KeySource::unique},
      // A key that may be NULL holds any number of NULL rows: it neither
      // addresses a row for editing nor keys a compare unless chosen.
      {"nullable_unique",
       {},
       {"nullable_unique_code_key: UNIQUE (code)"},
       {},
       {},
       {},
       KeySource::chosen},
      {"nullable_unique",
       {"code"},
       {"nullable_unique_code_key: UNIQUE (code)"},
       {},
       {},
       {"code"},
       KeySource::chosen},
      // The primary key's automatic index is the primary key, not a second key.
      {"kv",
       {},
       {"kv_pkey: PRIMARY KEY (k)", "kv_w_key: UNIQUE (w)"},
       {"kv_pkey"},
       {"k"},
       {"k"},
       KeySource::primary},
      {"by_index", {}, {}, {"by_index_code"}, {"code"}, {"code"}, KeySource::unique},
      {"by_partial", {}, {}, {"by_partial_code"}, {}, {}, KeySource::chosen},
      {"by_expression", {}, {}, {"by_expression_lower"}, {}, {}, KeySource::chosen},
  };
  auto session = open_session(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    SCOPED_TRACE(c.given_key.empty() ? "no key given" : "key given");
    auto s = session->table_structure(table(std::string(c.table)));
    ASSERT_THAT(s, IsOk());
    Strings constraints;
    for (const core::ConstraintInfo& k : s->constraints) {
      constraints.push_back(k.name + ": " + k.definition);
    }
    EXPECT_EQ(constraints, c.constraints);
    Strings indexes;
    for (const core::IndexInfo& i : s->indexes) {
      indexes.push_back(i.name);
      // Holds for every index in the table of cases, the partial and expression ones included:
      // they are unique, yet still give no row identity.
      EXPECT_TRUE(i.unique) << i.name;
    }
    EXPECT_EQ(indexes, c.indexes);
    EXPECT_EQ(s->row_identity, c.row_identity);

    core::data_compare::CompareOptions options;
    options.key_columns = c.given_key;
    // The same structure stands on both sides, so the key chosen depends only on how this one
    // table declares its keys.
    auto plan = core::data_compare::build_compare_plan(*s, core::sqlite_dialect(), *s,
                                                       core::sqlite_dialect(), options);
    if (c.compare_key.empty()) {
      EXPECT_THAT(plan, ErrorIs(ErrorKind::invalid_input,
                                HasSubstr("The source has no primary or unique key")));
      continue;
    }
    ASSERT_THAT(plan, IsOk());
    Strings key;
    // The plan's own column order is kept here, so pair_unique also checks that key columns come
    // as b, a although the table declares a before b.
    for (const auto& col : plan->columns) {
      if (col.key) key.push_back(col.name);
    }
    EXPECT_EQ(key, c.compare_key);
    EXPECT_EQ(plan->key_source, c.key_source);
  }
}

TEST_F(CatalogTest, Definitions) {
  auto orders = session->table_ddl(table("orders"));
  ASSERT_THAT(orders, IsOk());
  auto view = session->table_ddl(ObjectRef{ObjectKind::view, "main", {}, "big_orders", {}});
  ASSERT_THAT(view, IsOk());
  // The fixture ends this view with two semicolons; the definition must carry exactly one,
  // followed by a newline.
  EXPECT_EQ(*view, "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;\n");
  auto odd = session->table_ddl(table("odd\"t", "we\"ird"));
  ASSERT_THAT(odd, IsOk());
  expect_golden("ddl", *orders + *odd);
  // A kind that SQLite does not have is refused as invalid input, not reported as an object that
  // no longer exists.
  EXPECT_THAT(session->table_ddl(ObjectRef{ObjectKind::sequence, "main", {}, "s", {}}),
              ErrorIs(ErrorKind::invalid_input, "This object has no definition."));
}

TEST_F(CatalogTest, Dependencies) {
  std::string out;
  // The table orders has foreign keys out and a view that names it, customers is referenced twice
  // by orders and named in a trigger body, and nodes is both ends of its own key.
  for (std::string_view name : {"orders", "customers", "nodes"}) {
    auto d = session->object_dependencies(table(std::string(name)));
    ASSERT_THAT(d, IsOk());
    out += to_json(*d) + "\n";
  }
  expect_golden("dependencies", out);
}

TEST_F(CatalogTest, DependencyNamesAreMatchedLiterally) {
  // "o*" as a GLOB would match every view naming a word that starts with o.
  ASSERT_THAT(session->execute("CREATE TABLE \"o*\"(x)", {}, 10, 0), IsOk());
  auto d = session->object_dependencies(table("o*"));
  ASSERT_THAT(d, IsOk());
  // The fixture's big_orders view contains the word orders, so a name treated as a pattern would
  // make this list non-empty.
  EXPECT_TRUE(d->used_by.empty());
  ASSERT_THAT(session->execute("CREATE VIEW uses_star AS SELECT * FROM \"o*\"", {}, 10, 0), IsOk());
  d = session->object_dependencies(table("o*"));
  ASSERT_EQ(d->used_by.size(), 1u);
  EXPECT_EQ(d->used_by[0].object.name, "uses_star");
}

TEST_F(CatalogTest, SchemaModelAndAnOwnBrokenView) {
  // An empty schema name stands for main here: the size check further down compares this model
  // with one read under the name "main".
  auto model = session->schema_model("", std::nullopt);
  ASSERT_THAT(model, IsOk());
  expect_golden("schema_model", to_json(*model));
  EXPECT_FALSE(model->truncated);

  ASSERT_THAT(session->execute("CREATE TABLE doomed(x)", {}, 10, 0), IsOk());
  ASSERT_THAT(session->execute("CREATE VIEW broken AS SELECT x FROM doomed", {}, 10, 0), IsOk());
  // SQLite lets a table be dropped while a view still selects from it, and the view's columns can
  // then no longer be read.
  ASSERT_THAT(session->execute("DROP TABLE doomed", {}, 10, 0), IsOk());
  auto partial = session->schema_model("main", std::nullopt);
  ASSERT_THAT(partial, IsOk());
  EXPECT_TRUE(partial->truncated);
  // The broken view is the one extra entry, since doomed is gone again. It has to stay in the
  // model without columns, and the other objects must keep theirs.
  ASSERT_EQ(partial->tables.size(), model->tables.size() + 1);
  for (const auto& t : partial->tables) {
    if (t.object.name == "broken") {
      EXPECT_TRUE(t.columns.empty());
    }
    if (t.object.name == "orders") {
      EXPECT_EQ(t.columns.size(), 4u);  // table_info leaves generated columns out
    }
  }
}

TEST_F(CatalogTest, SearchEscapesPatterns) {
  ASSERT_THAT(session->execute("CREATE TABLE a_b(x)", {}, 10, 0), IsOk());
  ASSERT_THAT(session->execute("CREATE TABLE xa_by(x)", {}, 10, 0), IsOk());
  ASSERT_THAT(session->execute("CREATE TABLE axb(x)", {}, 10, 0), IsOk());
  // In LIKE an underscore matches any one character, so an unescaped "a_b" would also return axb.
  // The name xa_by is a proper hit because it contains the text.
  auto hits = session->search_objects("a_b", 50);
  ASSERT_THAT(hits, IsOk());
  std::vector<std::string> names;
  for (const auto& h : *hits) names.push_back(h.object.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "xa_by"}));
  // Upper-case text finds lower-case names. The index orders_by_lower and the trigger orders_audit
  // also contain it but are not returned, and the table comes before the view although big_orders
  // sorts first by name.
  auto ord = session->search_objects("ORD", 50);
  ASSERT_EQ(ord->size(), 2u);
  EXPECT_EQ((*ord)[0].object.name, "orders");
  EXPECT_EQ((*ord)[1].object.kind, ObjectKind::view);
  // Empty text matches every name, so the limit alone decides: the fixture holds more than three
  // tables and views.
  EXPECT_EQ(session->search_objects("", 3)->size(), 3u);
}

TEST_F(CatalogTest, PlansAndEstimates) {
  // The trailing semicolon and spaces are deliberate input: the statement must still be explained
  // with them.
  auto plan = session->explain("SELECT * FROM orders o JOIN customers c ON c.id = o.customer_id "
                               "ORDER BY o.total;  ",
                               {}, false, 0);
  ASSERT_THAT(plan, IsOk());
  expect_golden("explain", core::to_json(*plan));
  // The table does not exist, yet the error is about EXPLAIN ANALYZE, so the request is turned
  // down for what it asks before the missing table matters.
  EXPECT_THAT(session->explain("DELETE FROM nowhere", {}, true, 0),
              ErrorIs(ErrorKind::unsupported, HasSubstr("SQLite has no EXPLAIN ANALYZE.")));
  EXPECT_THAT(session->explain("SELEC 1", {}, false, 0), ErrorIs(ErrorKind::syntax, ::testing::_));

  // Without ANALYZE there are no statistics, so there is no estimate, and the count on the next
  // line has to be exact.
  EXPECT_EQ(*session->row_estimate(table("customers")), std::nullopt);
  EXPECT_EQ(session->row_count(table("customers"))->exact, true);
  ASSERT_THAT(session->execute("INSERT INTO customers(email) VALUES ('a'), ('b'), ('c')", {}, 10, 0), IsOk());
  ASSERT_THAT(session->execute("ANALYZE", {}, 10, 0), IsOk());
  EXPECT_EQ(*session->row_estimate(table("customers")), 3);
  // A small estimate is not worth keeping: the count is exact.
  ASSERT_THAT(session->execute("INSERT INTO customers(email) VALUES ('d')", {}, 10, 0), IsOk());
  // The stored estimate still says 3, so an answer of 4 shows that the rows were really counted.
  EXPECT_EQ(*session->row_count(table("customers")), (core::RowCount{4, true}));
  // A large one stands as it is, however stale.
  run_sql(path, "UPDATE sqlite_stat1 SET stat = '900000' WHERE tbl = 'customers' AND idx IS NULL;"
                "UPDATE sqlite_stat1 SET stat = '900000 1' WHERE tbl = 'customers' AND idx IS NOT NULL;");
  // The table still holds four rows, so 900000 marked as not exact can only come from the
  // statistics. Both kinds of entry are rewritten above, with and without an index, so it does not
  // matter which of them ANALYZE stored.
  EXPECT_EQ(*session->row_count(table("customers")), (core::RowCount{900000, false}));
}

// latch(): an SQL function on every connection of the process that reports
// that it was entered and then waits until the test opens the latch.
struct Latch {
  // One instance serves the whole process, because the SQL callback is registered without user
  // data and has no other way to reach it. Once opened it stays open, and later calls return at
  // once.
  static Latch& get() {
    static Latch latch;
    return latch;
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  // Runs on the thread that executes the statement. Waiting gives up the mutex, without which
  // neither wait_entered nor release could get in. The result 1 makes the view's WHERE clause
  // true, so every row is kept.
  static void call(sqlite3_context* ctx, int, sqlite3_value**) {
    Latch& l = get();
    std::unique_lock lk(l.mu);
    ++l.entered;
    l.cv.notify_all();
    l.cv.wait(lk, [&] { return l.open; });
    sqlite3_result_int(ctx, 1);
  }
  static int attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    // SQLITE_INNOCUOUS lets a view call the function even on a connection that does not trust its
    // schema.
    return sqlite3_create_function(db, "latch", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                   &Latch::call, nullptr, nullptr);
  }
  // Tests a counter instead of relying on the notification, so it also returns when the function
  // was entered before the wait began.
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(SqliteRowCountTest, ACountInProgressLeavesTheCatalogFree) {
  using Entry = void (*)();
  // SQLite declares the entry point as taking no arguments but calls it with the three that attach
  // expects, hence the cast.
  const auto entry = reinterpret_cast<Entry>(&Latch::attach);
  // Applies only to connections opened afterwards, so it has to come before the session is opened.
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  TempDir dir;
  const std::string path = dir.file("count.db");
  run_sql(path, "CREATE TABLE t(id); INSERT INTO t VALUES (1), (2);"
                "CREATE VIEW waits AS SELECT id FROM t WHERE latch();");
  auto session = open_session(path);
  const ObjectRef view{ObjectKind::view, "main", std::nullopt, "waits", std::nullopt};

  // The async policy is required: a deferred task would not start before get(), and wait_entered
  // would then block for good.
  auto count = std::async(std::launch::async, [&] { return session->row_count(view); });
  Latch::get().wait_entered();  // the count is running now, and cannot end
  auto browse = std::async(std::launch::async, [&] {
    return session->list_children(ObjectRef{ObjectKind::database, "main", {}, "main", {}});
  });
  // Only so that a failure does not hang the run: a browse that waits for the
  // count can never end while the latch is closed.
  const bool answered = browse.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Opened before any check on the results. An early return with the latch closed would hang,
  // since the destructor of a future from std::async waits for its thread.
  Latch::get().release();
  EXPECT_TRUE(answered) << "the catalog read waited for the count";
  auto nodes = browse.get();
  ASSERT_THAT(nodes, IsOk());
  // The table t and the view waits.
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_EQ(*count.get(), (core::RowCount{2, true}));
  // Keeps connections opened by later tests from getting the function.
  sqlite3_cancel_auto_extension(entry);
}

TEST(SqliteRowCountTest, ACountStopsAtItsTimeLimit) {
  TempDir dir;
  const std::string path = dir.file("endless.db");
  // The recursion has no end condition, so counting this view finishes only when it is stopped.
  run_sql(path, "CREATE VIEW endless AS WITH RECURSIVE c(x) AS "
                "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c;");
  auto session = open_session(path);
  const ObjectRef view{ObjectKind::view, "main", std::nullopt, "endless", std::nullopt};
  auto counted = session->exact_row_count(view, std::chrono::seconds(1));
  ASSERT_THAT(counted, ErrorIs(ErrorKind::timeout,
                               "Counting the rows took longer than 1 s and was stopped."));
  EXPECT_THAT(*counted.error().action, HasSubstr("ANALYZE"));
  // A failure of the statement itself keeps its own kind and SQLite's message; it is not reported
  // as a timeout.
  EXPECT_THAT(session->exact_row_count(table("missing"), std::chrono::seconds(1)),
              ErrorIs(ErrorKind::not_found, HasSubstr("no such table")));
}

}  // namespace
}  // namespace zv::engines::sqlite
