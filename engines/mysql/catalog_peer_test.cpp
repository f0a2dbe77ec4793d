// The catalog reads against two fresh databases built from
// testdata/catalog_fixture.sql. Golden files hold the JSON of each answer;
// ZV_UPDATE_GOLDEN=1 rewrites them.

#include <mysql.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/mysql/catalog_internal.h"
#include "engines/mysql/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::mysql::testing {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;

// The fixture script and the golden files are both looked up here. An update run through
// expect_golden writes to the same folder, so it changes the files under source_root() in place.
const std::filesystem::path kTestdata =
    zv::testing::source_root() / "engines" / "mysql" / "testdata";

// Each search resumes after the text just put in, so a `to` that contains `from` cannot loop:
// replacing "a" by "aa" in "a-a" gives "aa-aa". `from` must not be empty, because an empty string
// is found at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The third member of ObjectRef stays empty; the tests tell objects apart by kind, database, name
// and, for an index or trigger, the table given as `parent`.
ObjectRef ref(ObjectKind kind, std::string database, std::string name,
              std::optional<std::string> parent = std::nullopt) {
  return ObjectRef{kind, std::move(database), std::nullopt, std::move(name), std::move(parent)};
}

// Keeps the order of the nodes, so a comparison with ElementsAre checks the sorting as well as the
// names.
std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

// The first test to get through the base SetUp builds two databases and an account with few
// rights, and the later tests share them; the session is new for each test. The golden tests read
// the whole main database, so a test that adds objects has to drop them again or put them in a
// database of its own.
class MysqlCatalogPeer : public MariaDbTest {
 protected:
  // An empty main_db_ means that no test got as far as building anything, so there is nothing to
  // drop. The _search database is dropped here because two tests create it and either may run
  // first. Clearing the name makes a later SetUp in the same process build everything again.
  static void TearDownTestSuite() {
    if (!main_db_.empty() && peer_env_) {
      raw_script(
          *peer_env_, "",
          fmt::format("DROP DATABASE IF EXISTS {0};\nDROP DATABASE IF EXISTS {1};\n"
                      "DROP DATABASE IF EXISTS {0}_search;\nDROP USER IF EXISTS '{2}'@'%';\n",
                      main_db_, other_db_, limited_user_));
      main_db_.clear();
    }
  }

  void SetUp() override {
    MariaDbTest::SetUp();
    // A fatal assertion or a skip inside the base SetUp returns from that function alone. Without
    // this check the code below would go on without a usable peer.
    if (HasFatalFailure() || IsSkipped()) return;
    // The name is set before the databases are created. If a step below fails, later tests do not
    // build again, and the suite's teardown still drops whatever was made, since its statements
    // say IF EXISTS.
    if (main_db_.empty()) {
      // Copied to a static because TearDownTestSuite runs when no test object exists any more.
      peer_env_ = peer_;
      std::random_device rd;
      // Process id plus a random number, so that test processes sharing one server do not meet in
      // the same names. Process 4321 with the random value 0xab gets "4321_000000ab".
      const std::string tag = fmt::format("{}_{:08x}", ::getpid(), rd());
      main_db_ = "zv_cat_" + tag;
      other_db_ = "zv_cat_other_" + tag;
      limited_user_ = "zv_test_cat_" + tag;
      // Hex digits alone, so the password can stand between quotes in the CREATE USER statement
      // without escaping.
      limited_password_ = fmt::format("{:08x}{:08x}", rd(), rd());
      ASSERT_EQ(raw_script(
                    *peer_, "",
                    fmt::format("CREATE DATABASE {};\nCREATE DATABASE {};\n", main_db_, other_db_)),
                "");
      // The fixture refers to the second database as $OTHER, since its real name differs on each
      // run. Both databases must exist before the script runs, and stable() turns the names back
      // for the golden files.
      const std::string fixture =
          replace_all(read_file(kTestdata / "catalog_fixture.sql"), "$OTHER", other_db_);
      ASSERT_EQ(raw_script(*peer_, main_db_, fixture), "");
      // Runs after the fixture because a grant on a procedure needs the procedure to exist. The
      // account may read the tables and call reset_prices but gets no right to see its body, which
      // the definitions test relies on.
      ASSERT_EQ(
          raw_script(*peer_, "",
                     fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY '{1}';\n"
                                 "GRANT SELECT ON {2}.* TO '{0}'@'%';\n"
                                 "GRANT EXECUTE ON PROCEDURE {2}.reset_prices TO '{0}'@'%';\n",
                                 limited_user_, limited_password_, main_db_)),
          "");
    }
    // The main database is the session's default one, which is what makes schema_model("") and the
    // `current` mark of the tree point at it.
    session_ = open(
        with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.database = main_db_; }));
    ASSERT_TRUE(session_);
  }

  void TearDown() override {
    // session_ is still null when SetUp stopped early, by a skip or a failed assertion, and
    // TearDown runs in those cases too.
    if (session_) (void)session_->close();
  }

  // A second session next to session_, under the account with few rights. The caller checks it for
  // null and closes it, as TearDown knows session_ alone.
  std::shared_ptr<MysqlSession> open_limited() {
    core::ConnectionRequest r = with_profile(peer_request(*peer_), [](core::ConnConfig& c) {
      c.database = main_db_;
      c.username = limited_user_;
    });
    r.password = limited_password_;
    return open(r);
  }

  // Replaces the two names that change on each run by fixed words. The order of the two calls does
  // not matter, as neither name contains the other: "zv_cat_7_000000ab" does not occur in
  // "zv_cat_other_7_000000ab".
  static std::string stable(std::string json) {
    return replace_all(replace_all(std::move(json), other_db_, "$OTHER"), main_db_, "$DB");
  }

  static void expect_golden(const std::string& file, const std::string& actual) {
    const std::filesystem::path path = kTestdata / file;
    // Just the value "1" rewrites; "0" or an empty value still compares. A rewriting run returns
    // before the comparison, so it says nothing about whether the answer changed.
    if (const char* update = std::getenv("ZV_UPDATE_GOLDEN");
        update && std::string_view(update) == "1") {
      // Binary mode keeps the bytes as they are, with no translation of line ends.
      std::ofstream(path, std::ios::binary) << actual;
      return;
    }
    EXPECT_EQ(read_file(path), actual) << "golden file " << path;
  }

  // A failed read is recorded as a test failure, yet the test goes on with an empty list. Callers
  // that index into the result therefore have to assert its size first.
  std::vector<core::TreeNode> children(MysqlSession& s, const std::optional<ObjectRef>& parent) {
    auto r = s.list_children(parent);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : std::vector<core::TreeNode>{};
  }
  std::vector<core::TreeNode> children(const std::optional<ObjectRef>& parent) {
    return children(*session_, parent);
  }
  // The database is fixed to main_db_. For the node of the database itself the name is given
  // again, as in db(ObjectKind::database, main_db_).
  ObjectRef db(ObjectKind kind, std::string name,
               std::optional<std::string> parent = std::nullopt) {
    return ref(kind, main_db_, std::move(name), std::move(parent));
  }

  // Static, so that the names outlive the single test object; gtest makes a new object of the
  // class for each test.
  static inline std::string main_db_, other_db_, limited_user_, limited_password_;
  static inline std::optional<zv::testing::MariaDbPeer> peer_env_;
  std::shared_ptr<MysqlSession> session_;
};

TEST_F(MysqlCatalogPeer, TreeLevelsMatchTheGoldenJson) {
  std::string out;
  core::json::Writer w(out, true);
  w.begin_object();
  // Writes one member of the JSON object: the key, then the children of `parent` as its value. The
  // key must come first, as the writer puts out text in the order of the calls.
  const auto level = [&](std::string_view key, const std::optional<ObjectRef>& parent) {
    w.key(key);
    write_nodes(w, children(parent));
  };
  // Other databases of the server vary: only the fixture's are kept.
  std::vector<core::TreeNode> mine;
  // The peer's session has the main database as its own, so no system database may show up here.
  // The next test covers a session whose own database is one of them.
  for (auto& n : children(std::nullopt)) {
    EXPECT_NE(n.object.name, "sys");
    EXPECT_NE(n.object.name, "mysql");
    EXPECT_NE(n.object.name, "information_schema");
    if (n.object.name == main_db_ || n.object.name == other_db_) mine.push_back(n);
  }
  w.key("databases");
  write_nodes(w, mine);
  level("database", db(ObjectKind::database, main_db_));
  for (const char* group : {"sequences", "functions", "procedures"}) {
    level(fmt::format("group {}", group), db(ObjectKind::group, group));
  }
  level("orders", db(ObjectKind::table, "orders"));
  level("customers", db(ObjectKind::table, "customers"));
  level("order_lines", db(ObjectKind::table, "order_lines"));
  w.end_object();
  out.push_back('\n');
  expect_golden("catalog_tree.json", stable(out));

  ASSERT_EQ(mine.size(), 2u);
  // The session's own database is expected first, and it alone is marked current. Name order gives
  // the same result: after "zv_cat_" the main name goes on with a digit, the other with an "o".
  EXPECT_TRUE(mine[0].current);
  EXPECT_FALSE(mine[1].current);
  const auto objects = children(db(ObjectKind::database, main_db_));
  // Guards the subtractions below; with fewer than four nodes size() - 4 would wrap around to a
  // huge index.
  ASSERT_GE(objects.size(), 4u);
  // Tables, then views, then the groups with their counts; the sequence only in its group.
  EXPECT_EQ(objects[objects.size() - 3].object.name, "sequences");
  EXPECT_EQ(objects[objects.size() - 1].object.name, "procedures");
  // On a group node row_estimate carries the number of members, here the two procedures of the
  // fixture.
  EXPECT_EQ(objects[objects.size() - 1].row_estimate, 2);
  // The last view stands directly before the three groups, hence the fourth node from the end.
  EXPECT_EQ(objects[objects.size() - 4].object.name, "order_totals");
  // MariaDB lists a sequence in information_schema.TABLES next to the tables, so it would appear
  // at this level unless the read filters it out.
  for (const auto& n : objects) EXPECT_NE(n.object.name, "invoice_no");
  // PRIMARY leads and the other indexes follow by name. The last two names, with z before a, show
  // that this part of the list is not sorted by name.
  EXPECT_THAT(names(children(db(ObjectKind::table, "orders"))),
              ElementsAre("PRIMARY", "orders_customer", "orders_placed", "orders_region",
                          "orders_z_first", "orders_a_second"));
  // These kinds are leaves. The name and parent passed here fit a real index or trigger no better
  // than a wrong one would, so the kind alone has to give an empty list, and without an error.
  for (ObjectKind kind : {ObjectKind::view, ObjectKind::index, ObjectKind::trigger,
                          ObjectKind::sequence, ObjectKind::procedure}) {
    EXPECT_TRUE(children(db(kind, "order_totals", "orders")).empty());
  }
  // Group names are matched with their case: "procedures" was accepted above, "Procedures" is
  // refused as invalid input.
  EXPECT_THAT(session_->list_children(db(ObjectKind::group, "Procedures")),
              ErrorIs(ErrorKind::invalid_input, "Unknown group `Procedures`."));
}

TEST_F(MysqlCatalogPeer, SystemDatabaseIsListedOnlyWhenItIsTheSessionsOwn) {
  auto in_mysql =
      open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.database = "mysql"; }));
  ASSERT_TRUE(in_mysql);
  bool found = false;
  for (const auto& n : children(*in_mysql, std::nullopt)) {
    EXPECT_NE(n.object.name, "sys");
    // Checks the mark in both directions: set on mysql and clear on every other database of the
    // server.
    EXPECT_EQ(n.current, n.object.name == "mysql") << n.object.name;
    found = found || n.object.name == "mysql";
  }
  // Without this the loop would also pass on a list that lacks mysql altogether.
  EXPECT_TRUE(found);
  (void)in_mysql->close();
}

TEST_F(MysqlCatalogPeer, SearchMatchesUnderscoreLiterallyShortestFirst) {
  // A database of its own, so the fixture's counts stay as they are.
  const std::string search_db = main_db_ + "_search";
  ASSERT_EQ(
      raw_script(
          *peer_, "",
          fmt::format(
              "CREATE DATABASE IF NOT EXISTS {0};\nCREATE TABLE IF NOT EXISTS {0}.zq_a_b (x INT);\n"
              "CREATE TABLE IF NOT EXISTS {0}.zq_A_B_longer (x INT);\n"
              "CREATE TABLE IF NOT EXISTS {0}.zq_axb (x INT);\n"
              "CREATE TABLE IF NOT EXISTS {0}.zq_nb_c (x INT);\n"
              "CREATE TABLE IF NOT EXISTS {0}.zq_nbxc (x INT);\n",
              search_db)),
      "");
  // An unescaped underscore is a LIKE wildcard for one character, so "q_a_b" would then find
  // zq_axb too. The longer name in capitals is expected as well, since the match ignores case.
  auto found = session_->search_objects("q_a_b", 50);
  ASSERT_TRUE(found) << found.error().message;
  // Other test processes keep tables of the same names in their own databases.
  std::erase_if(*found, [&](const core::TreeNode& n) { return n.object.database != search_db; });
  EXPECT_THAT(names(*found), ElementsAre("zq_a_b", "zq_A_B_longer"));
  // With a limit of 1 the shortest match must survive the cut, so the ordering has to happen
  // before the limit. No filter by database follows, as a table of that name elsewhere satisfies
  // the check too.
  found = session_->search_objects("Q_A_B", 1);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(names(*found), ElementsAre("zq_a_b"));
  // A sequence has to come back under its own kind and without an arrow to expand, although the
  // server keeps it among the tables.
  found = session_->search_objects("invoice_n", 50);
  ASSERT_TRUE(found) << found.error().message;
  std::erase_if(*found, [&](const core::TreeNode& n) { return n.object.database != main_db_; });
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().object.kind, ObjectKind::sequence);
  EXPECT_FALSE(found->front().expandable);
  // The percent sign must be literal as well; as a wildcard it would find any name that contains
  // "100".
  found = session_->search_objects("100%", 50);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->empty());
}

TEST_F(MysqlCatalogPeer, SearchConditionEscapesUnderNoBackslashEscapes) {
  // The condition of a session in that mode, on a connection in that mode (the
  // server-wide setting is left alone: other tests share the server).
  ASSERT_EQ(raw_script(*peer_, "",
                       fmt::format("CREATE DATABASE IF NOT EXISTS {0}_search;\n"
                                   "CREATE TABLE IF NOT EXISTS {0}_search.zq_nb_c (x INT);\n"
                                   "CREATE TABLE IF NOT EXISTS {0}_search.zq_nbxc (x INT);\n",
                                   main_db_)),
            "");
  // A plain connection rather than a session of the class under test, because the mode has to be
  // set on the very connection that parses the condition.
  MYSQL* m = mysql_init(nullptr);
  ASSERT_TRUE(mysql_real_connect(m, peer_->host.c_str(), peer_->user.c_str(),
                                 peer_->password.c_str(), nullptr, peer_->port, nullptr, 0))
      << mysql_error(m);
  // Must be in force before the search statement is sent, since the mode decides how the server
  // reads backslashes in that statement's literals.
  const std::string mode = "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'";
  ASSERT_EQ(mysql_real_query(m, mode.data(), mode.size()), 0) << mysql_error(m);
  // In this mode the literal keeps its backslashes, as the bound pattern does.
  const std::string sql = fmt::format(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE {} AND TABLE_SCHEMA = '{}_search'",
      replace_all(search_condition(true), "?", "'%q\\_nb\\_c%'"), main_db_);
  // The placeholder of the condition has been replaced by '%q\_nb\_c%' in SQL. The condition has
  // to name the backslash as its escape itself, because LIKE has no default escape in this mode.
  ASSERT_EQ(mysql_real_query(m, sql.data(), sql.size()), 0) << mysql_error(m) << "\n" << sql;
  std::vector<std::string> found;
  if (MYSQL_RES* r = mysql_store_result(m)) {
    while (MYSQL_ROW row = mysql_fetch_row(r)) found.emplace_back(row[0]);
    mysql_free_result(r);
  }
  mysql_close(m);
  // zq_nbxc differs from the wanted name in one underscore, so it would be found too if the escape
  // had no effect.
  EXPECT_THAT(found, ElementsAre("zq_nb_c"));
}

// Views stand among the tables on purpose: order_totals and big_totals are asked for in the same
// way. The order here is the order of the keys in the golden files, and the backtick in one name
// exercises the quoting.
const char* const kTables[] = {"customers", "orders", "order_lines", "loose",        "prefixed",
                               "places",    "cache",  "odd`name",    "order_totals", "big_totals"};

TEST_F(MysqlCatalogPeer, StructuresDependenciesAndModelMatchTheGoldenJson) {
  std::string structures;
  core::json::Writer ws(structures, true);
  ws.begin_object();
  std::string deps;
  core::json::Writer wd(deps, true);
  wd.begin_object();
  for (const char* name : kTables) {
    // Asked for as a table even when the name is a view's. The answer carries the real kind, which
    // the dependency read below then uses.
    auto s = session_->table_structure(db(ObjectKind::table, name));
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().message;
    // Index sizes depend on the storage engine's pages: only their presence is kept.
    for (auto& index : s->indexes) {
      // An absent size stays absent and a present one becomes 1, so the golden file still shows
      // which indexes had a size.
      if (index.size_bytes) index.size_bytes = 1;
    }
    if (s->size) s->size = core::TableSize{1, 1, 1};
    ws.key(name);
    write_structure(ws, *s);
    auto d = session_->object_dependencies(db(s->object.kind, name));
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().message;
    wd.key(name);
    write_dependencies(wd, *d);
  }
  // Both objects have to be closed before their strings are used, as the writers append to them
  // directly.
  ws.end_object();
  wd.end_object();
  expect_golden("catalog_structure.json", stable(structures + "\n"));
  expect_golden("catalog_dependencies.json", stable(deps + "\n"));

  // An empty name stands for the session's own database.
  auto model = session_->schema_model("", std::nullopt);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  std::string m;
  core::json::Writer wm(m, true);
  write_schema_model(wm, *model);
  expect_golden("catalog_schema_model.json", stable(m + "\n"));
}

// Spells out the facts that matter to editing and to rebuilding a table, so that a rewritten
// golden file cannot quietly change them.
TEST_F(MysqlCatalogPeer, StructureFlagsColumnsKeysAndIndexes) {
  auto orders = session_->table_structure(db(ObjectKind::table, "orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  // Returns a copy, and an empty ColumnInfo after a recorded failure, so a missing column fails
  // the test without ending it.
  const auto column = [&](const core::TableStructure& t, std::string_view name) {
    for (const auto& c : t.columns) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    return core::ColumnInfo{};
  };
  const core::ColumnInfo id = column(*orders, "id");
  // The numbered key counts as generated and is still editable, whereas the computed columns below
  // are not. `generated` alone therefore does not tell whether a column accepts a value.
  EXPECT_TRUE(id.generated && id.identity && id.editable && id.numeric);
  EXPECT_FALSE(column(*orders, "total").editable);
  EXPECT_TRUE(column(*orders, "total").generated);
  EXPECT_FALSE(column(*orders, "total_kept").editable);
  // MariaDB reports the default in this spelling, whatever form the CREATE TABLE used.
  EXPECT_EQ(column(*orders, "placed").default_value, "current_timestamp()");
  const auto index = [&](const core::TableStructure& t, std::string_view name) {
    for (const auto& i : t.indexes) {
      if (i.name == name) return i;
    }
    ADD_FAILURE() << "no index " << name;
    return core::IndexInfo{};
  };
  EXPECT_THAT(index(*orders, "orders_placed").definition, HasSubstr("(placed DESC, id)"));
  EXPECT_EQ(orders->indexes.front().name, "PRIMARY");
  EXPECT_TRUE(index(*orders, "PRIMARY").size_bytes.has_value());
  std::vector<std::string> fks;
  // Collects the definitions of all constraints, so the CHECK expected below is in this list as
  // well.
  for (const auto& c : orders->constraints) fks.push_back(c.definition);
  EXPECT_THAT(
      fks, ::testing::Contains(fmt::format(
               "FOREIGN KEY (region, code) REFERENCES {}.regions (region, code) ON UPDATE CASCADE",
               other_db_)));
  // A target in the same database is written without the database name; the key into the other
  // database above carries it.
  EXPECT_THAT(fks, ::testing::Contains("FOREIGN KEY (customer_id) REFERENCES customers (id)"));
  EXPECT_THAT(fks, ::testing::Contains("CHECK (`qty` > 0)"));

  auto customers = session_->table_structure(db(ObjectKind::table, "customers"));
  ASSERT_TRUE(customers) << customers.error().message;
  EXPECT_EQ(column(*customers, "email").default_value, std::nullopt);
  // Defaults are given as SQL expressions, so the value O'Brien arrives in quotes and with its own
  // quote doubled. A column without a default, like email, has no value at all.
  EXPECT_EQ(column(*customers, "name").default_value, "'O''Brien'");
  EXPECT_FALSE(column(*customers, "bio").editable == false);
  // The prefix length belongs to the definition: an index rebuilt on the bare bio column would be
  // a different one.
  EXPECT_EQ(index(*customers, "customers_bio").definition,
            fmt::format("CREATE INDEX customers_bio ON {}.customers (bio(10))", main_db_));
  EXPECT_EQ(index(*customers, "customers_ft").definition,
            fmt::format("CREATE FULLTEXT INDEX customers_ft ON {}.customers (bio)", main_db_));

  // Columns that pick out one row, in key order. An empty list means that the table offers none,
  // which holds for the view too.
  const struct {
    const char* table;
    std::vector<std::string> identity;
  } identities[] = {
      {"order_lines", {"order_id", "line"}},
      {"loose", {}},
      {"prefixed", {}},
      {"odd`name", {"we`ird"}},
      {"order_totals", {}},
  };
  for (const auto& c : identities) {
    auto s = session_->table_structure(db(ObjectKind::table, c.table));
    ASSERT_TRUE(s) << c.table << ": " << s.error().message;
    EXPECT_EQ(s->row_identity, c.identity) << c.table;
  }
  auto cache = session_->table_structure(db(ObjectKind::table, "cache"));
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_THAT(index(*cache, "cache_k").definition, ::testing::EndsWith(" USING HASH"));
  auto places = session_->table_structure(db(ObjectKind::table, "places"));
  ASSERT_TRUE(places) << places.error().message;
  // These two columns are closed to editing by their type, while the text column bio above is
  // open.
  EXPECT_FALSE(column(*places, "spot").editable);
  EXPECT_FALSE(column(*places, "photo").editable);
  EXPECT_THAT(index(*places, "places_spot").definition,
              ::testing::StartsWith("CREATE SPATIAL INDEX "));
}

// An index is plain when the names of its columns are enough to build it again. A prefix length, a
// descending column, or a full-text or spatial type is lost in such a list, so each of them has to
// clear the flag.
TEST_F(MysqlCatalogPeer, IndexesAreMarkedPlainOnlyWhenTheirColumnsRebuildThem) {
  ASSERT_EQ(raw_script(*peer_, main_db_,
                       "CREATE TABLE plain_ix (a INT PRIMARY KEY, b VARCHAR(40) NOT NULL, c INT, "
                       "v INT AS (c + 1) VIRTUAL, body TEXT, spot POINT NOT NULL, "
                       "KEY t_b (b), UNIQUE KEY t_bc (b, c), KEY t_virtual (v), "
                       "KEY t_prefix (b(10)), KEY t_desc (c DESC), KEY t_mixed (c, b DESC), "
                       "FULLTEXT KEY t_ft (body), SPATIAL KEY t_spot (spot), "
                       "UNIQUE KEY t_long (body)) ENGINE=InnoDB;\n"),
            "");
  auto s = session_->table_structure(db(ObjectKind::table, "plain_ix"));
  // Dropped before the result is checked. A failed assertion would otherwise leave the table in
  // the shared database, where the golden tree and schema model would pick it up.
  ASSERT_EQ(raw_script(*peer_, main_db_, "DROP TABLE plain_ix;\n"), "");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // t_virtual stays plain, since naming the computed column rebuilds the index. t_mixed does not,
  // because one descending column among its two is enough.
  const zv::testing::IndexPlain cases[] = {
      {"PRIMARY", true},   {"t_b", true},     {"t_bc", true},     {"t_virtual", true},
      {"t_prefix", false}, {"t_desc", false}, {"t_mixed", false}, {"t_ft", false},
      {"t_spot", false},   {"t_long", false},  // a unique hash over a TEXT column
  };
  zv::testing::expect_plain_flags(*s, cases);
}

// The account can read the main database and nothing of the server's own tables. The sizes are
// then left out one by one, and the structure as a whole still succeeds.
TEST_F(MysqlCatalogPeer, TheLimitedAccountGetsStructureWithoutIndexSizes) {
  ASSERT_EQ(raw_script(*peer_, "",
                       fmt::format("GRANT SELECT ON {}.* TO '{}'@'%';\n", main_db_, limited_user_)),
            "");
  auto limited = open_limited();
  ASSERT_TRUE(limited);
  auto s = limited->table_structure(db(ObjectKind::table, "orders"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_FALSE(s->indexes.empty());
  for (const auto& i : s->indexes) EXPECT_FALSE(i.size_bytes) << i.name;
  (void)limited->close();
}

TEST_F(MysqlCatalogPeer, RowCounts) {
  auto table = session_->row_count(db(ObjectKind::table, "customers"));
  ASSERT_TRUE(table) << table.error().message;
  // The count of a table is an estimate, so its value is not compared, just the fact that it is
  // not marked exact.
  EXPECT_FALSE(table->exact);
  auto view = session_->row_count(db(ObjectKind::view, "order_totals"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, core::RowCount::none());
  // Created and dropped at once, so the name is known to the server's past but not to its catalog
  // when the count is asked for.
  ASSERT_EQ(raw_script(*peer_, main_db_, "CREATE TABLE gone (x INT);\nDROP TABLE gone;\n"), "");
  EXPECT_THAT(session_->row_count(db(ObjectKind::table, "gone")),
              ErrorIs(ErrorKind::not_found, fmt::format("{}.gone no longer exists.", main_db_)));
}

TEST_F(MysqlCatalogPeer, DefinitionsMatchTheGoldenText) {
  // Indexes carry their table as parent, since an index name is unique within its table alone:
  // both orders and customers can have a PRIMARY.
  const ObjectRef objects[] = {
      db(ObjectKind::table, "orders"),
      db(ObjectKind::view, "order_totals"),
      db(ObjectKind::index, "PRIMARY", "orders"),
      db(ObjectKind::index, "orders_placed", "orders"),
      db(ObjectKind::index, "customers_ft", "customers"),
      db(ObjectKind::sequence, "invoice_no"),
      db(ObjectKind::trigger, "orders_z_first", "orders"),
      db(ObjectKind::function, "add_one"),
      db(ObjectKind::procedure, "reset_prices"),
  };
  std::string out;
  for (const ObjectRef& o : objects) {
    auto ddl = session_->table_ddl(o);
    ASSERT_TRUE(ddl.has_value()) << o.name << ": " << ddl.error().message;
    // Each definition ends its own statement and line, so several of them can be joined into one
    // script, as the golden text does.
    EXPECT_THAT(*ddl, ::testing::EndsWith(";\n")) << o.name;
    out += fmt::format("-- {} {}\n{}\n", core::object_kind_name(o.kind), o.name, *ddl);
  }
  expect_golden("catalog_definitions.sql", stable(out));
  // CREATE INDEX cannot make a primary key, so this index needs ALTER TABLE.
  EXPECT_EQ(*session_->table_ddl(db(ObjectKind::index, "PRIMARY", "orders")),
            fmt::format("ALTER TABLE {}.orders ADD PRIMARY KEY (id);\n", main_db_));

  // Separates a request that makes no sense, such as an index without its table, from a sensible
  // one whose object is not there: invalid_input against not_found.
  const struct {
    ObjectRef object;
    ErrorKind kind;
    std::string message;
  } failures[] = {
      {db(ObjectKind::database, main_db_), ErrorKind::invalid_input,
       "This object has no definition."},
      {db(ObjectKind::group, "functions"), ErrorKind::invalid_input,
       "This object has no definition."},
      {db(ObjectKind::index, "PRIMARY"), ErrorKind::invalid_input, "An index needs its table."},
      {db(ObjectKind::index, "nope", "orders"), ErrorKind::not_found, "nope no longer exists."},
      {db(ObjectKind::table, "gone_for_good"), ErrorKind::not_found,
       fmt::format("{}.gone_for_good no longer exists.", main_db_)},
  };
  for (const auto& f : failures) {
    EXPECT_THAT(session_->table_ddl(f.object), ErrorIs(f.kind, f.message)) << f.object.name;
  }
  // A name of 1 MB comes back as an excerpt, not whole.
  EXPECT_THAT(session_->table_ddl(db(ObjectKind::table, std::string(1'000'000, 'n'))),
              ErrorIs(ErrorKind::not_found, ::testing::SizeIs(::testing::Lt(400u))));

  auto limited = open_limited();
  ASSERT_TRUE(limited);
  // The account may call the procedure, so it knows that it exists. The answer has to be a missing
  // permission and not "no longer exists".
  EXPECT_THAT(limited->table_ddl(db(ObjectKind::procedure, "reset_prices")),
              ErrorIs(ErrorKind::permission,
                      "The definition of reset_prices is not visible to this user."));
  (void)limited->close();
}

TEST_F(MysqlCatalogPeer, DependenciesOfKeysViewsAndTriggers) {
  auto customers = session_->object_dependencies(db(ObjectKind::table, "customers"));
  ASSERT_TRUE(customers) << customers.error().message;
  std::vector<std::string> used_by;
  // Joins name and relation, so that one comparison covers the object, the way it is tied and the
  // order. big_totals is absent from the list of customers because it reads order_totals, and
  // direct users alone are listed.
  for (const auto& d : customers->used_by) used_by.push_back(d.object.name + " " + d.relation);
  // By table name in the catalog's collation: "orders" sorts before "order_lines".
  EXPECT_THAT(used_by, ElementsAre("orders foreign key orders_customer",
                                   "order_lines foreign key lines_customer", "order_totals view"));
  auto orders = session_->object_dependencies(db(ObjectKind::table, "orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->uses.size(), 2u);  // the composite key is one entry
  ASSERT_GE(orders->used_by.size(), 2u);
  const auto& last = orders->used_by.back();
  EXPECT_EQ(last.relation, "trigger");
  EXPECT_EQ(last.object.name, "orders_z_first");
  // A trigger can be addressed again later only with its table, so the reference must carry it as
  // parent.
  EXPECT_EQ(last.object.parent, "orders");
  auto view = session_->object_dependencies(db(ObjectKind::view, "order_totals"));
  ASSERT_TRUE(view) << view.error().message;
  std::vector<std::string> uses;
  for (const auto& d : view->uses) uses.push_back(d.object.name + " " + d.relation);
  EXPECT_THAT(uses, ElementsAre("customers reads", "orders reads"));
  ASSERT_EQ(view->used_by.size(), 1u);
  EXPECT_EQ(view->used_by[0].object.name, "big_totals");
  EXPECT_EQ(view->used_by[0].object.kind, ObjectKind::view);
  auto proc = session_->object_dependencies(db(ObjectKind::procedure, "reset_prices"));
  ASSERT_TRUE(proc);
  // For a procedure the answer is empty on both sides, and it is still a success.
  EXPECT_TRUE(proc->uses.empty() && proc->used_by.empty());
}

TEST_F(MysqlCatalogPeer, SchemaModelOfManyTablesIsCut) {
  const std::string many = main_db_ + "_many";
  std::string script = fmt::format("CREATE DATABASE {};\n", many);
  for (int i = 0; i < 2500; ++i) {
    // Four digits with leading zeros make name order equal to number order, so the first 2000
    // tables are t0000 to t1999.
    script += fmt::format("CREATE TABLE {}.t{:04} (id INT NOT NULL PRIMARY KEY) ENGINE=MEMORY;\n",
                          many, i);
  }
  ASSERT_EQ(raw_script(*peer_, "", script), "");
  auto model = session_->schema_model(many, std::nullopt);
  // Beyond a thousand tables the estimates come from InnoDB's statistics.
  const std::vector<core::TreeNode> listed = children(ref(ObjectKind::database, many, many));
  (void)raw_script(*peer_, "", fmt::format("DROP DATABASE {};\n", many));
  // The tree level lists all 2500 tables; the cut to 2000 applies to the schema model and has to
  // be reported through `truncated`.
  EXPECT_EQ(listed.size(), 2500u);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->tables.size(), 2000u);
  EXPECT_TRUE(model->truncated);
  EXPECT_EQ(model->tables.back().object.name, "t1999");

  auto own = session_->schema_model("", std::nullopt);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_FALSE(own->truncated);
  bool seen = false;
  for (const auto& k : own->foreign_keys) {
    if (k.name != "orders_region") continue;
    seen = true;
    // Source and target columns are paired by position, so both lists must keep the key's own
    // column order.
    EXPECT_THAT(k.columns, ElementsAre("region", "code"));
    EXPECT_THAT(k.target_columns, ElementsAre("region", "code"));
    EXPECT_EQ(k.target.database, other_db_);
    EXPECT_EQ(k.on_update, "CASCADE");
    // A rule that the key does not state comes back as no value, unlike ON UPDATE, which the
    // fixture sets.
    EXPECT_FALSE(k.on_delete);
  }
  EXPECT_TRUE(seen);
}

// Runs each catalog statement with its values written in as literals, and
// keeps what MariaDB's EXPLAIN says each reads: an information_schema table
// whose lookup columns are not constants makes the server open every table
// it holds ("Scanned all databases").
class ExplainingConn final : public MetaConn {
 public:
  // A failed connect is just remembered, as a constructor has no result to return; the test
  // asserts connected() before the first read.
  ExplainingConn(const zv::testing::MariaDbPeer& peer, const std::string& database)
      : m_(mysql_init(nullptr)) {
    connected_ = mysql_real_connect(m_, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                                    database.c_str(), peer.port, nullptr, 0) != nullptr;
  }
  ~ExplainingConn() override { mysql_close(m_); }
  bool connected() const { return connected_; }

  core::Result<std::vector<core::TextRow>> rows(std::string_view sql,
                                                std::span<const CatalogParam> params) override {
    std::string text;
    std::size_t next = 0;
    for (char c : sql) {
      // Placeholders are filled from left to right. The scan does not look at quotes, so a
      // question mark inside a literal of the statement would count as one too. Once the values
      // are used up, further question marks are copied as they are.
      if (c != '?' || next >= params.size()) {
        text += c;
        continue;
      }
      const CatalogParam& p = params[next++];
      if (const auto* s = std::get_if<std::string>(&p)) {
        // Text goes through the dialect's literal, which quotes it; a number is written bare. With
        // the values "shop" and 5, "a = ? AND b < ?" becomes "a = 'shop' AND b < 5".
        text += core::mysql_dialect().string_literal(*s);
      } else {
        text += std::to_string(std::get<std::uint64_t>(p));
      }
    }
    // Explained first and run afterwards, so the reading code gets real rows while the plan is
    // kept on the side.
    ZV_ASSIGN_OR_RETURN(NamedRows plan, query("EXPLAIN " + text));
    const auto extra = std::find(plan.columns.begin(), plan.columns.end(), "Extra");
    const auto table = std::find(plan.columns.begin(), plan.columns.end(), "table");
    for (const core::TextRow& r : plan.rows) {
      // One entry for each table of the plan, such as "COLUMNS: Using where", so that a failing
      // check names the table that was read too widely.
      scans.push_back(fmt::format("{}: {}", core::row_text(r, table - plan.columns.begin()),
                                  core::row_text(r, extra - plan.columns.begin())));
    }
    ZV_ASSIGN_OR_RETURN(NamedRows answer, query(text));
    return std::move(answer.rows);
  }
  // Statements that come this way are run without EXPLAIN and leave nothing in `scans`.
  core::Result<NamedRows> named_rows(std::string_view sql) override { return query(sql); }

  std::vector<std::string> scans;

 private:
  core::Result<NamedRows> query(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
      return core::Error::server(mysql_error(m_));
    NamedRows out;
    MYSQL_RES* r = mysql_store_result(m_);
    // A statement without a result set gives no columns and no rows, which is not treated as an
    // error.
    if (!r) return out;
    const unsigned n = mysql_num_fields(r);
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(mysql_fetch_field_direct(r, i)->name);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // The lengths belong to the row just fetched, so they are asked for again on each turn.
      // Copying by length also keeps values that contain zero bytes.
      const unsigned long* lengths = mysql_fetch_lengths(r);
      core::TextRow text;
      for (unsigned i = 0; i < n; ++i) {
        if (row[i]) {
          text.emplace_back(std::string(row[i], lengths[i]));
        } else {
          // Keeps NULL apart from an empty string, which the reading code could not tell from each
          // other otherwise.
          text.emplace_back(std::nullopt);
        }
      }
      out.rows.push_back(std::move(text));
    }
    mysql_free_result(r);
    return out;
  }

  MYSQL* m_;
  bool connected_ = false;
};

TEST_F(MysqlCatalogPeer, ReadsOfOneTableOpenOnlyThatTable) {
  ExplainingConn conn(*peer_, main_db_);
  ASSERT_TRUE(conn.connected());
  // Calls the reading functions directly with this connection in place of a session's, so that
  // their statements pass through rows() above.
  CatalogContext ctx{conn, Flavour::mariadb, main_db_, core::mysql_dialect()};
  auto orders = read_table_structure(ctx, db(ObjectKind::table, "orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  // The keys and the check are confirmed first, so the plans examined below include the reads that
  // found them.
  EXPECT_EQ(orders->foreign_keys.size(), 2u);
  bool checked = false;
  for (const auto& c : orders->constraints) checked |= c.kind == core::ConstraintKind::check;
  EXPECT_TRUE(checked);
  for (const std::string& scan : conn.scans) {
    EXPECT_THAT(scan, ::testing::Not(HasSubstr("Scanned all databases")));
    // Scanning one database means that the schema was constant but the table name was not, so the
    // server went through all tables of that database. A read of one table must avoid this as
    // well.
    EXPECT_THAT(scan, ::testing::Not(HasSubstr("Scanned 1 database")));
  }

  // Drops the plans of the first part, which are held to a stricter rule than those of the second:
  // reading the keys of a whole database may go through that one database.
  conn.scans.clear();
  auto keys = read_foreign_keys(ctx, ForeignKeysOf::database, main_db_, "");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->size(), 4u);
  for (const std::string& scan : conn.scans)
    EXPECT_THAT(scan, ::testing::Not(HasSubstr("Scanned all databases")));
}

// MariaDB names a column's check after its column: two tables with a
// checked column of one name each keep their own check.
TEST_F(MysqlCatalogPeer, ColumnChecksOfOneNameStayWithTheirTable) {
  const std::string clash = main_db_ + "_checks";
  ASSERT_EQ(raw_script(*peer_, "",
                       fmt::format("CREATE DATABASE {0};\n"
                                   "CREATE TABLE {0}.a (age INT CHECK (age < 150));\n"
                                   "CREATE TABLE {0}.b (age INT CHECK (age < 20));\n",
                                   clash)),
            "");
  // Table b is not read, but it has to exist: its check bears the same name, "age", within the
  // same database.
  auto a = session_->table_structure(ref(ObjectKind::table, clash, "a"));
  (void)raw_script(*peer_, "", fmt::format("DROP DATABASE {};\n", clash));
  ASSERT_TRUE(a) << a.error().message;
  std::vector<std::string> checks;
  for (const auto& c : a->constraints) {
    if (c.kind == core::ConstraintKind::check) checks.push_back(c.definition);
  }
  // Matching checks by schema and constraint name alone would also return b's "age < 20" here.
  EXPECT_THAT(checks, ElementsAre("CHECK (`age` < 150)"));
}

// The schema model's keys of a schema whose tables' names InnoDB's
// dictionary spells plainly and in its file name encoding.
TEST_F(MysqlCatalogPeer, SchemaModelKeepsTheKeysOfEveryTableName) {
  // The space in "Order Lines" is what matters: InnoDB's file name encoding writes it as @0020,
  // while "plain" stays as it is. Both spellings must lead back to the table's real name.
  const std::string keyed = main_db_ + "_keyed";
  ASSERT_EQ(raw_script(*peer_, "",
                       fmt::format("CREATE DATABASE {0};\n"
                                   "CREATE TABLE {0}.parent (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
                                   "CREATE TABLE {0}.plain (p INT, CONSTRAINT plain_parent FOREIGN "
                                   "KEY (p) REFERENCES {0}.parent (id) ON DELETE CASCADE) "
                                   "ENGINE=InnoDB;\n"
                                   "CREATE TABLE {0}.`Order Lines` (p INT, CONSTRAINT lines_parent "
                                   "FOREIGN KEY (p) REFERENCES {0}.parent (id)) ENGINE=InnoDB;\n",
                                   keyed)),
            "");
  auto model = session_->schema_model(keyed, std::nullopt);
  (void)raw_script(*peer_, "", fmt::format("DROP DATABASE {};\n", keyed));
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> keys;
  for (const auto& k : model->foreign_keys) {
    // Flattens a key to one line, with "-" where no delete rule is given. This way a wrong table
    // name, column or rule shows up in the same comparison.
    keys.push_back(fmt::format("{}: {}({}) -> {}({}) on delete {}", k.name, k.source.name,
                               fmt::join(k.columns, ","), k.target.name,
                               fmt::join(k.target_columns, ","), k.on_delete.value_or("-")));
  }
  // Compared without regard to order, since the point is that neither key is lost.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                        "lines_parent: Order Lines(p) -> parent(id) on delete -",
                        "plain_parent: plain(p) -> parent(id) on delete CASCADE"));
}

}  // namespace
}  // namespace zv::engines::mysql::testing
