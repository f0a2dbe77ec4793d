/*
 * Runs the DuckDB catalog readers against a real in-memory database and compares whole answers,
 * order included. The fixture opens one session per test and fills it with a fixed set of tables,
 * views, indexes, a sequence, a macro and a second attached database, so many expected counts
 * below follow directly from that list. Most tests go through the session's public calls, while
 * the text helpers are called directly without a query. One test builds its own empty session,
 * because it measures limits that depend on exact table and column counts. The last one runs two
 * threads on one session.
 */
#include "engines/duckdb/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/duckdb/query_thread_internal.h"
#include "engines/duckdb/session.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

// GoogleTest builds a new fixture object for each test, so every test starts from its own freshly
// filled database and may create or drop objects without disturbing the others.
class DuckDbCatalog : public ::testing::Test {
 protected:
  // The statements run in list order, which matters: the sequence and customers must exist before
  // orders refers to them, and orders_archive before it is filled. A failing assertion here is
  // fatal, so the test body is then skipped.
  void SetUp() override {
    core::ConnConfig p;
    p.engine = core::EngineKind::duckdb;
    p.database = ":memory:";
    auto s = DuckDbSession::open(p);
    ASSERT_THAT(s, IsOk());
    session_ = *s;
    // Streaming the statement into the assertion names the one that failed, since all of them
    // share this line.
    for (const char* sql : kFixture) ASSERT_THAT(session_->execute(sql, {}, 10, 0), IsOk()) << sql;
  }

  // Defaults point at main in the memory database. Pass std::nullopt as the schema for database
  // and schema nodes, whose own name is in `name`, or to provoke the missing-schema error.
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

  // The writer appends to `out` by reference. Comparing the finished text pins down field order,
  // null against absent fields and the order of the nodes in one step.
  static std::string json_of(const std::vector<core::TreeNode>& nodes) {
    std::string out;
    core::json::Writer w(out);
    w.begin_array();
    for (const auto& n : nodes) core::write_tree_node(w, n);
    w.end_array();
    return out;
  }

  // Keeps the order of the answer, so that ElementsAre on the result checks sorting as well as
  // content.
  static std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.object.name);
    return out;
  }

  std::shared_ptr<DuckDbSession> session_;
};

// Walks the tree from the databases down to indexes, sequences and functions, then checks the
// parents that are refused and the leaves that have nothing below them.
TEST_F(DuckDbCatalog, TreeLevels) {
  auto databases = session_->list_children(std::nullopt);
  ASSERT_THAT(databases, IsOk());
  // For a database the estimate counts tables only: six in memory.main plus second.items gives 7,
  // and the views do not add to it. The attached database holds one table.
  EXPECT_EQ(
      json_of(*databases),
      R"([{"kind":"database","database":"memory","schema":null,"name":"memory","expandable":true,"row_estimate":7,"comment":null,"current":true},)"
      R"({"kind":"database","database":"other","schema":null,"name":"other","expandable":true,"row_estimate":1,"comment":null,"current":false}])");

  auto schemas = session_->list_children(ref(ObjectKind::database, "memory", std::nullopt));
  ASSERT_THAT(schemas, IsOk());
  // A schema counts its views too: main has 6 tables and 3 views, hence 9, and second has one of
  // each, hence 2. Only the current database is marked current, never main.
  EXPECT_EQ(
      json_of(*schemas),
      R"([{"kind":"schema","database":"memory","schema":"main","name":"main","expandable":true,"row_estimate":9,"comment":null,"current":false},)"
      R"({"kind":"schema","database":"memory","schema":"second","name":"second","expandable":true,"row_estimate":2,"comment":null,"current":false}])");

  auto main = session_->list_children(ref(ObjectKind::schema, "main", std::nullopt));
  ASSERT_THAT(main, IsOk());
  // "Typed" comes first because upper-case letters sort before lower-case ones in byte order. The
  // two groups follow after all tables and views instead of being sorted in among them.
  EXPECT_THAT(names(*main),
              ElementsAre("Typed", "customers", "loose", "orders", "orders_archive", "pairs",
                          "v_archive", "v_orders", "v_over", "sequences", "functions"));
  // For tables and groups the number has different meanings: orders_archive shows its 3 inserted
  // rows, while functions shows 2 because both overloads of the macro are counted.
  EXPECT_EQ(
      json_of({(*main)[1], (*main)[4], (*main)[6], (*main)[9], (*main)[10]}),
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
  // customers also has a primary key and a UNIQUE column, yet only the index made by CREATE INDEX
  // becomes a node.
  EXPECT_EQ(
      json_of(*indexes),
      R"([{"kind":"index","database":"memory","schema":"main","name":"idx_customers_expr","parent":"customers","expandable":false,"row_estimate":null,"comment":null,"current":false}])");

  auto sequences = session_->list_children(ref(ObjectKind::group, "sequences"));
  ASSERT_THAT(sequences, IsOk());
  EXPECT_EQ(
      json_of(*sequences),
      R"([{"kind":"sequence","database":"memory","schema":"main","name":"seq_ids","expandable":false,"row_estimate":null,"comment":null,"current":false}])");
  // Two overloads of one macro are one node.
  auto functions = session_->list_children(ref(ObjectKind::group, "functions"));
  ASSERT_THAT(functions, IsOk());
  EXPECT_THAT(names(*functions), ElementsAre("f"));

  struct Refused {
    core::ObjectRef parent;
    std::string message;
  };
  // Group names are matched exactly, so "Sequences" is unknown although "sequences" works. A table
  // or group without a schema is refused before anything is listed.
  for (const Refused& c :
       {Refused{ref(ObjectKind::table, "customers", std::nullopt), "A schema is required."},
        Refused{ref(ObjectKind::group, "sequences", std::nullopt), "A schema is required."},
        Refused{ref(ObjectKind::group, "Sequences"), "Unknown group `Sequences`."}}) {
    EXPECT_THAT(session_->list_children(c.parent), ErrorIs(ErrorKind::invalid_input, c.message))
        << c.parent.name;
  }
  // The unknown name is repeated in the message, so a name of a million characters must be
  // shortened on its way there.
  EXPECT_THAT(session_->list_children(ref(ObjectKind::group, std::string(1'000'000, 'g'))),
              ErrorIs(ErrorKind::invalid_input, ::testing::SizeIs(::testing::Lt(400u))));
  for (ObjectKind leaf :
       {ObjectKind::view, ObjectKind::index, ObjectKind::sequence, ObjectKind::function}) {
    // The same name serves all four kinds although only a view is called v_orders. A leaf
    // therefore answers an empty list by its kind alone, not an error about a missing object.
    auto none = session_->list_children(ref(leaf, "v_orders"));
    ASSERT_THAT(none, IsOk());
    EXPECT_TRUE(none->empty());
  }
}

// Covers literal matching, letter case, result order and the two ends of the limit.
TEST_F(DuckDbCatalog, Search) {
  ASSERT_THAT(session_->execute("CREATE TABLE axb(i INTEGER)", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute("CREATE TABLE the_a_b_table(i INTEGER)", {}, 10, 0), IsOk());
  auto found = session_->search_objects("a_b", 100);
  ASSERT_THAT(found, IsOk());
  // In a LIKE pattern the underscore stands for any one character, which would let axb match a_b.
  // Finding only the_a_b_table shows that the search text is taken literally.
  EXPECT_THAT(names(*found), ElementsAre("the_a_b_table"));

  // Every attached database, shortest names first, the database from the row.
  auto where = session_->search_objects("ELSE", 100);
  ASSERT_THAT(where, IsOk());
  ASSERT_EQ(where->size(), 1u);
  EXPECT_EQ((*where)[0].object.database, "other");

  auto orders = session_->search_objects("orders", 100);
  ASSERT_THAT(orders, IsOk());
  // Name lengths are 6, 6, 8 and 14. The first two are the table main.orders and the view
  // second.orders, so equal names from different schemas both stay in the answer. The index on
  // orders is not a search result.
  EXPECT_THAT(names(*orders), ElementsAre("orders", "orders", "v_orders", "orders_archive"));

  // Five more tables than kMaxSearchResults, so that the cap and not the number of matches decides
  // the result.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_THAT(session_->execute(fmt::format("CREATE TABLE many_{}(i INTEGER)", i), {}, 10, 0),
                IsOk());
  }
  // The caller's 5000 is lowered to 1000. A limit of 0 below is taken as it stands and gives an
  // empty list, not a default number of results.
  auto capped = session_->search_objects("many_", 5000);
  ASSERT_THAT(capped, IsOk());
  EXPECT_EQ(capped->size(), 1000u);
  auto none = session_->search_objects("many_", 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zv::engines::duckdb

namespace zv::engines::duckdb {
namespace {

std::vector<std::string> column_names(const core::TableStructure& s) {
  std::vector<std::string> out;
  for (const auto& c : s.columns) out.push_back(c.name);
  return out;
}

// The pointer leads into `s` and is valid only as long as that structure lives unchanged. The name
// is compared exactly, and nullptr means there is no such column.
const core::ColumnInfo* column(const core::TableStructure& s, std::string_view name) {
  for (const auto& c : s.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Checks what the grid relies on: which columns identify a row, which values can be edited, and
// how keys, constraints and indexes are reported.
TEST_F(DuckDbCatalog, StructureOfTablesAndViews) {
  auto orders = session_->table_structure(ref(ObjectKind::table, "orders"));
  ASSERT_THAT(orders, IsOk());
  EXPECT_EQ(orders->object.kind, ObjectKind::table);
  EXPECT_THAT(column_names(*orders), ElementsAre("id", "customer_id", "total"));
  // These columns tell one row from another. They come from the primary key when there is one.
  EXPECT_THAT(orders->row_identity, ElementsAre("id"));
  const core::ColumnInfo* id = column(*orders, "id");
  ASSERT_NE(id, nullptr);
  // The column counts as generated and identity because its default begins with "nextval(", see
  // is_sequence_default. The table was not declared with an identity column.
  EXPECT_TRUE(id->primary_key && id->generated && id->identity);
  EXPECT_FALSE(id->nullable);
  EXPECT_EQ(id->default_value, "nextval('seq_ids')");
  ASSERT_EQ(orders->constraints.size(), 3u);
  EXPECT_EQ(orders->constraints[0].kind, core::ConstraintKind::primary_key);
  // Constraint texts are compared in the form the catalog answers, not as typed in the fixture:
  // the check gains a second pair of parentheses and the foreign key a space before its target
  // column.
  EXPECT_EQ(orders->constraints[0].definition, "PRIMARY KEY (id)");
  EXPECT_EQ(orders->constraints[1].kind, core::ConstraintKind::foreign_key);
  EXPECT_EQ(orders->constraints[1].definition,
            "FOREIGN KEY (customer_id) REFERENCES customers (id)");
  EXPECT_EQ(orders->constraints[2].kind, core::ConstraintKind::check);
  EXPECT_EQ(orders->constraints[2].definition, "CHECK((total >= 0))");
  ASSERT_EQ(orders->foreign_keys.size(), 1u);
  EXPECT_EQ(orders->foreign_keys[0].target.name, "customers");
  EXPECT_THAT(orders->foreign_keys[0].target_columns, ElementsAre("id"));
  ASSERT_EQ(orders->indexes.size(), 1u);
  EXPECT_EQ(orders->indexes[0].definition,
            "CREATE INDEX idx_orders_customer ON orders(customer_id)");
  EXPECT_THAT(orders->indexes[0].columns, ElementsAre("customer_id"));

  // The key of a table without primary key: a unique key over NOT NULL columns only.
  auto pairs = session_->table_structure(ref(ObjectKind::table, "pairs"));
  ASSERT_THAT(pairs, IsOk());
  EXPECT_THAT(pairs->row_identity, ElementsAre("a", "b"));
  // Being part of the row identity does not make a column a primary key column; the two are
  // reported apart.
  EXPECT_FALSE(column(*pairs, "a")->primary_key);
  auto loose = session_->table_structure(ref(ObjectKind::table, "loose"));
  ASSERT_THAT(loose, IsOk());
  // Column b may be null, and a UNIQUE constraint lets several rows with nulls through, so (a, b)
  // cannot point at exactly one row and the identity stays empty.
  EXPECT_TRUE(loose->row_identity.empty());
  auto customers = session_->table_structure(ref(ObjectKind::table, "customers"));
  ASSERT_THAT(customers, IsOk());
  // The unique email is passed over in favour of the primary key.
  EXPECT_THAT(customers->row_identity, ElementsAre("id"));
  EXPECT_EQ(customers->comment, "people who buy");
  ASSERT_EQ(customers->indexes.size(), 1u);
  // An expression holding a comma gives two pieces.
  EXPECT_EQ(customers->indexes[0].columns.size(), 2u);

  // Asked for as a table, a view answers as a view without indexes or key.
  auto view = session_->table_structure(ref(ObjectKind::table, "v_orders"));
  ASSERT_THAT(view, IsOk());
  // The kind in the answer comes from the catalog row, not from the request, so callers should
  // read it back from the result.
  EXPECT_EQ(view->object.kind, ObjectKind::view);
  EXPECT_TRUE(view->indexes.empty());
  EXPECT_TRUE(view->row_identity.empty());
  EXPECT_EQ(view->row_estimate, std::nullopt);

  auto typed = session_->table_structure(ref(ObjectKind::table, "Typed"));
  ASSERT_THAT(typed, IsOk());
  // Editable and numeric are decided separately. For DECIMAL(18,3)[] the text before "(" is
  // DECIMAL, so the column is numeric, while its list suffix makes it not editable.
  const struct {
    const char* column;
    const char* type;
    bool editable;
    bool numeric;
  } cases[] = {
      {"s", "STRUCT(a INTEGER)", false, false},
      {"m", "MAP(VARCHAR, INTEGER)", false, false},
      {"b", "BLOB", false, false},
      {"tags", "VARCHAR[]", false, false},
      {"fixed", "INTEGER[3]", true, false},
      {"amounts", "DECIMAL(18,3)[]", false, true},
      {"price", "DECIMAL(10,2)", true, true},
      {"ratio", "FLOAT", true, true},
      {"day", "DATE", true, false},
  };
  for (const auto& c : cases) {
    const core::ColumnInfo* col = column(*typed, c.column);
    ASSERT_NE(col, nullptr) << c.column;
    EXPECT_EQ(col->data_type, c.type);
    EXPECT_EQ(col->editable, c.editable) << c.column;
    EXPECT_EQ(col->numeric, c.numeric) << c.column;
  }

  // DuckDB itself ignores case in identifiers, but this lookup compares names exactly. The message
  // quotes the name because of its capital letter.
  EXPECT_THAT(session_->table_structure(ref(ObjectKind::table, "Orders")),
              ErrorIs(ErrorKind::not_found, "main.\"Orders\" no longer exists."));
  EXPECT_THAT(session_->table_structure(ref(ObjectKind::table, "orders", std::nullopt)),
              ErrorIs(ErrorKind::invalid_input, "A schema is required."));
}

// Trimming happens once, before the semicolons are removed. "SELECT 1 ;" thus becomes "SELECT 1 "
// and keeps its inner space, and ";;" becomes empty text that still gets one semicolon and a line
// feed.
TEST(DuckDbCatalogText, DefinitionsEndInOneSemicolon) {
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"CREATE TABLE t(i INTEGER);;\n", "CREATE TABLE t(i INTEGER);\n"},
      {"  CREATE VIEW v AS SELECT 1  ", "CREATE VIEW v AS SELECT 1;\n"},
      {"SELECT 1 ;", "SELECT 1 ;\n"},
      {";;", ";\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(definition_text(c.sql), c.text) << c.sql;
}

TEST(DuckDbCatalogText, ReadersOfCatalogTexts) {
  // The literal is split in two because a hex escape takes as many hex digits as follow: written
  // together, "\x1fb" would be read as one escape that includes the b.
  EXPECT_THAT(split_unit_separated(std::string("a\x1f\x1f"
                                               "b")),
              ElementsAre("a", "", "b"));
  EXPECT_TRUE(split_unit_separated(std::string()).empty());
  EXPECT_TRUE(split_unit_separated(std::nullopt).empty());
  // An element may come bare, in double quotes or in single quotes; the quotes are dropped and the
  // space inside "B c" stays.
  EXPECT_THAT(index_column_list("[a, \"B c\", 'd']"), ElementsAre("a", "B c", "d"));
  // Commas inside an expression split it as well. The two pieces lose the quotes at their outer
  // ends, which is why the first lacks the one after name.
  EXPECT_THAT(index_column_list("['(COALESCE(\"name\", email))']"),
              ElementsAre("(COALESCE(\"name", "email))"));
  EXPECT_TRUE(index_column_list("[]").empty());
  core::ObjectRef r;
  r.schema = "main";
  r.name = "Orders";
  EXPECT_EQ(object_gone_error(r).message, "main.\"Orders\" no longer exists.");
  r.schema = std::nullopt;
  r.name = "plain";
  // Without a schema the message holds the name alone, with no leading dot.
  EXPECT_EQ(object_gone_error(r).message, "plain no longer exists.");
  // A name of 1 MB comes back as an excerpt, not whole.
  r.name = std::string(1'000'000, 'n');
  EXPECT_LT(object_gone_error(r).message.size(), 400u);
  // A view row: no estimate, not expandable, an empty comment none.
  const core::TreeNode view = object_row_node("db", {"s", "v", "view", std::nullopt, "", "other"});
  EXPECT_EQ(view.object.kind, ObjectKind::view);
  EXPECT_EQ(view.object.database, "db");
  EXPECT_FALSE(view.expandable);
  EXPECT_EQ(view.row_estimate, std::nullopt);
  EXPECT_EQ(view.comment, std::nullopt);
  const core::TreeNode table = object_row_node("db", {"s", "t", "table", "12", "  ", "db"});
  EXPECT_EQ(table.row_estimate, 12);
  // Only a truly empty comment counts as none; one made of spaces is kept as it is.
  EXPECT_EQ(table.comment, "  ");
  EXPECT_TRUE(table.expandable);
}

TEST_F(DuckDbCatalog, UserTypesAreQuotedWhereShownByName) {
  // The second name holds a double quote, which must be doubled inside the quoted form. Otherwise
  // it would end the identifier early in any statement built with it.
  const std::unordered_set<std::string> user{"mood", "we\"ird"};
  EXPECT_EQ(column_type_text("mood", user), "\"mood\"");
  EXPECT_EQ(column_type_text("we\"ird", user), "\"we\"\"ird\"");
  EXPECT_EQ(column_type_text("INTEGER", user), "INTEGER");
  // An enum written out with its values is not in the set of names, so it passes unchanged;
  // quoting it would turn the whole text into one identifier.
  EXPECT_EQ(column_type_text("ENUM('a', 'b')", user), "ENUM('a', 'b')");
  EXPECT_TRUE(is_sequence_default("nextval('s')"));
  // The prefix is compared byte by byte, so the upper-case spelling does not count.
  EXPECT_FALSE(is_sequence_default("NEXTVAL('s')"));
  EXPECT_FALSE(is_sequence_default(std::nullopt));
}

// Goes through each kind that has a definition query, then the requests that end in an error.
TEST_F(DuckDbCatalog, Definitions) {
  const struct {
    core::ObjectRef object;
    const char* text;
  } cases[] = {
      {ref(ObjectKind::table, "orders_archive"), "CREATE TABLE orders_archive(id INTEGER);\n"},
      {ref(ObjectKind::view, "v_over"), "CREATE VIEW v_over AS SELECT * FROM v_orders;\n"},
      {ref(ObjectKind::index, "idx_orders_customer"),
       "CREATE INDEX idx_orders_customer ON orders(customer_id);\n"},
      {ref(ObjectKind::function, "f"), "CREATE MACRO f(a) AS (a + 1);\n"},
  };
  for (const auto& c : cases) {
    auto ddl = session_->table_ddl(c.object);
    ASSERT_THAT(ddl, IsOk()) << c.object.name;
    EXPECT_EQ(*ddl, c.text);
  }
  auto seq = session_->table_ddl(ref(ObjectKind::sequence, "seq_ids"));
  ASSERT_THAT(seq, IsOk());
  EXPECT_THAT(*seq, ::testing::StartsWith("CREATE SEQUENCE seq_ids"));
  EXPECT_THAT(*seq, ::testing::EndsWith(";\n"));
  // The catalog's own semicolon must be replaced, not added to. The middle of the text is left
  // open here, and only its start and end are compared.
  EXPECT_THAT(*seq, ::testing::Not(HasSubstr(";;")));

  // This reference carries a schema, so it gets past the schema check and is refused for its kind.
  EXPECT_THAT(session_->table_ddl(ref(ObjectKind::schema, "main")),
              ErrorIs(ErrorKind::invalid_input, "This object has no definition."));
  EXPECT_THAT(session_->table_ddl(ref(ObjectKind::table, "orders", std::nullopt)),
              ErrorIs(ErrorKind::invalid_input, "A schema is required."));
  EXPECT_THAT(session_->table_ddl(ref(ObjectKind::table, "Orders")),
              ErrorIs(ErrorKind::not_found, "main.\"Orders\" no longer exists."));
  // A built-in function is no macro: it has no text.
  EXPECT_THAT(session_->table_ddl(ref(ObjectKind::function, "lower", "main", "system")),
              ErrorIs(ErrorKind::not_found, ::testing::_));
}

// Gives "schema.name relation" for each entry. Every dependency passed in must have a schema,
// since it is dereferenced without a check.
std::vector<std::string> dependency_names(const std::vector<core::Dependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps)
    out.push_back(*d.object.schema + "." + d.object.name + " " + d.relation);
  return out;
}

// Foreign keys are followed in both directions, while views are found by the names in their text.
TEST_F(DuckDbCatalog, Dependencies) {
  auto orders = session_->object_dependencies(ref(ObjectKind::table, "orders"));
  ASSERT_THAT(orders, IsOk());
  // DuckDB names every foreign key itself.
  EXPECT_THAT(dependency_names(orders->uses),
              ElementsAre("main.customers foreign key orders_customer_id_id_fkey"));
  // v_orders names orders; v_archive only orders_archive; second.orders is itself named orders.
  EXPECT_THAT(dependency_names(orders->used_by), ElementsAre("main.v_orders view"));

  auto customers = session_->object_dependencies(ref(ObjectKind::table, "customers"));
  ASSERT_THAT(customers, IsOk());
  EXPECT_THAT(dependency_names(customers->used_by),
              ElementsAre("main.orders foreign key orders_customer_id_id_fkey"));

  // Names with regular-expression characters match only themselves.
  ASSERT_THAT(session_->execute(R"(CREATE TABLE "a.b"(i INTEGER))", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute(R"(CREATE TABLE "t("(i INTEGER))", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute("CREATE TABLE axb(i INTEGER)", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute("CREATE VIEW v_axb AS SELECT * FROM axb", {}, 10, 0), IsOk());
  // Read as a regular expression, "a.b" would match the axb in v_axb, and "t(" would be an
  // unclosed group that makes the statement fail. Both must answer an empty list instead.
  for (const char* name : {"a.b", "t("}) {
    auto deps = session_->object_dependencies(ref(ObjectKind::table, name));
    ASSERT_THAT(deps, IsOk()) << name;
    EXPECT_TRUE(deps->used_by.empty()) << name;
  }

  // Kinds without dependencies answer empty before the schema is looked at, so neither the missing
  // schema nor the unknown name "x" is an error. A view without a schema is refused below.
  for (ObjectKind kind : {ObjectKind::index, ObjectKind::sequence, ObjectKind::schema}) {
    auto none = session_->object_dependencies(ref(kind, "x", std::nullopt));
    ASSERT_THAT(none, IsOk());
    EXPECT_TRUE(none->uses.empty() && none->used_by.empty());
  }
  EXPECT_THAT(session_->object_dependencies(ref(ObjectKind::view, "v_orders", std::nullopt)),
              ErrorIs(ErrorKind::invalid_input, "A schema is required."));
}

TEST_F(DuckDbCatalog, SchemaModelAndRowEstimates) {
  auto all = session_->schema_model("", std::nullopt);
  ASSERT_THAT(all, IsOk());
  // A set reduces the tables to their distinct schemas, in sorted order.
  std::set<std::string> schemas;
  for (const auto& t : all->tables) schemas.insert(*t.object.schema);
  EXPECT_THAT(schemas, ElementsAre("main", "second"));
  EXPECT_FALSE(all->truncated);
  ASSERT_EQ(all->foreign_keys.size(), 1u);

  auto main = session_->schema_model("memory", "main");
  ASSERT_THAT(main, IsOk());
  for (const auto& t : main->tables) EXPECT_EQ(*t.object.schema, "main");
  // Views belong to the model next to tables and are told apart only by their kind.
  const core::SchemaTable* view = nullptr;
  for (const auto& t : main->tables) {
    if (t.object.name == "v_orders") view = &t;
  }
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->object.kind, ObjectKind::view);
  EXPECT_EQ(main->tables.front().object.name, "Typed");

  auto estimate = session_->row_count(ref(ObjectKind::table, "orders_archive"));
  ASSERT_THAT(estimate, IsOk());
  // The 3 comes from the fixture's INSERT of range(3). A view has no stored estimate and answers
  // none rather than zero.
  EXPECT_EQ(*estimate, (core::RowCount{3, false}));
  auto of_view = session_->row_count(ref(ObjectKind::view, "v_orders"));
  ASSERT_THAT(of_view, IsOk());
  EXPECT_EQ(*of_view, core::RowCount::none());
  // After the drop the call must report the table as gone, not repeat the earlier estimate.
  ASSERT_THAT(session_->execute("DROP TABLE orders_archive CASCADE", {}, 10, 0), IsOk());
  EXPECT_THAT(session_->row_count(ref(ObjectKind::table, "orders_archive")),
              ErrorIs(ErrorKind::not_found, "main.orders_archive no longer exists."));
}

// Starts without the fixture's objects and puts each load in a schema of its own, so that the two
// limits are met one at a time.
TEST(DuckDbSchemaModel, LimitsOfLargeCatalogs) {
  core::ConnConfig p;
  p.engine = core::EngineKind::duckdb;
  p.database = ":memory:";
  auto s = DuckDbSession::open(p);
  ASSERT_THAT(s, IsOk());
  auto& session = **s;
  // 2,001 tables of one column: 2,000 answered.
  ASSERT_THAT(session.execute("CREATE SCHEMA wide", {}, 10, 0), IsOk());
  std::string script;
  // One column per table makes 2001 column rows, far below kMaxModelColumns, so only
  // kMaxModelTables can cut this answer.
  for (int i = 0; i < 2001; ++i) {
    ASSERT_THAT(session.execute(fmt::format("CREATE TABLE wide.t{:04}(c INTEGER)", i), {}, 10, 0),
                IsOk());
  }
  auto wide = session.schema_model("", "wide");
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(wide->tables.size(), 2000u);
  EXPECT_TRUE(wide->truncated);

  // Exactly 40,000 columns: nothing cut, but the model cannot know.
  ASSERT_THAT(session.execute("CREATE SCHEMA deep", {}, 10, 0), IsOk());
  // 40 tables of 1000 columns give exactly kMaxModelColumns rows. A read that fills the limit
  // looks the same whether or not more rows follow, so it is reported as truncated with all 40
  // tables present.
  for (int t = 0; t < 40; ++t) {
    std::string cols;
    for (int c = 0; c < 1000; ++c) cols += fmt::format("{}c{} INTEGER", c == 0 ? "" : ", ", c);
    ASSERT_THAT(session.execute(fmt::format("CREATE TABLE deep.t{}({})", t, cols), {}, 10, 0),
                IsOk());
  }
  auto deep = session.schema_model("", "deep");
  ASSERT_THAT(deep, IsOk());
  EXPECT_EQ(deep->tables.size(), 40u);
  EXPECT_TRUE(deep->truncated);
}

// The cross join would produce 10^15 rows, so it cannot finish by itself before it is cancelled.
TEST_F(DuckDbCatalog, BrowsingAnswersWhileAnEditorStatementRuns) {
  // std::launch::async is needed: a deferred task would start only at get(), and the loop below
  // would wait forever for a statement to cancel.
  auto long_run = std::async(std::launch::async, [&] {
    return session_->execute("SELECT count(*) FROM range(1000000000) a, range(1000000) b", {}, 10,
                             0);
  });
  // cancel_running returns false while there is nothing to cancel, so the loop ends with the first
  // call that reaches the running statement.
  while (!session_->cancel_running()) {
    // Until it runs, browse: the catalog never waits for the editor.
    ASSERT_THAT(session_->list_children(std::nullopt), IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // get() waits for the other thread, which uses this fixture's session, and hands over the
  // cancelled result.
  EXPECT_THAT(long_run.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
}

}  // namespace
}  // namespace zv::engines::duckdb
