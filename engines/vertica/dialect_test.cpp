// The landed Vertica dialect, checked where the engine relies on it.

#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "core/engine.h"
#include "core/profile/conn_config.h"
#include "engines/vertica/adapter.h"

namespace zv::engines::vertica {
namespace {

// Looks the dialect up through the shared registry by engine kind, so the tests exercise the same
// object that other callers of dialect_for_engine get, not a private copy.
const core::SqlDialect& dialect() { return core::dialect_for_engine(core::EngineKind::vertica); }

TEST(VerticaDialect, QuotesWhatNeedsIt) {
  // A bare name may hold letters, digits, "_" and "$". A leading digit, a space, a byte outside
  // ASCII, an empty name or a reserved word forces quotes, and reserved words match in any letter
  // case.
  const struct {
    std::string_view name;
    bool quoted;
  } cases[] = {{"customer_id", false}, {"Customer$1", false},  {"1abc", true},
               {"first name", true},   {"na\xC3\xAFve", true}, {"", true},
               {"Select", true},       {"INTERVALYM", true},   {"current_timestamp", true}};
  for (const auto& c : cases) EXPECT_EQ(dialect().needs_quoting(c.name), c.quoted) << c.name;
  // A quote inside the name is doubled, so a"b comes out as "a""b" and cannot end the identifier
  // early.
  EXPECT_EQ(dialect().quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(VerticaDialect, FiltersAndPaging) {
  // The C++ literal '\\' is a single backslash in the SQL. The cast lets ILIKE work on columns
  // that are not text.
  EXPECT_EQ(dialect().contains_filter("x", "p"), "CAST(x AS VARCHAR(65000)) ILIKE p ESCAPE '\\'");
  // A zero offset drops the OFFSET clause altogether; only the limit is written.
  EXPECT_EQ(dialect().paging_clause("SELECT 1", true, 0, 100), "SELECT 1 LIMIT 100");
  EXPECT_EQ(dialect().paging_clause("SELECT 1", true, 200, 100), "SELECT 1 LIMIT 100 OFFSET 200");
}

TEST(VerticaDialect, Names) {
  const core::ObjectRef order{.kind = core::ObjectKind::table,
                              .database = "db",
                              .schema = std::string("public"),
                              .name = "Order",
                              .parent = std::nullopt};
  // qualified_name quotes just the parts that need it, here the reserved word Order, while
  // qualified_table quotes every part.
  EXPECT_EQ(dialect().qualified_name(order), "public.\"Order\"");
  EXPECT_EQ(dialect().qualified_table(order), "\"public\".\"Order\"");
  // An absent schema and an empty one must behave alike: no stray dot before the name, and no
  // container name.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const core::ObjectRef plain{.kind = core::ObjectKind::table,
                                .database = "db",
                                .schema = none,
                                .name = "orders",
                                .parent = std::nullopt};
    EXPECT_EQ(dialect().qualified_table(plain), "\"orders\"");
    EXPECT_EQ(dialect().qualified_name(plain), "orders");
    EXPECT_EQ(dialect().container_name(plain), std::nullopt);
  }
  EXPECT_EQ(dialect().container_name(order), "public");
}

TEST(VerticaDialect, TypesAndStatements) {
  // The match ignores letter case and whatever follows the type's head, so Set[varchar] and
  // GEOMETRY(1000) are recognised with their arguments.
  const struct {
    std::string_view type;
    bool comparable;
  } types[] = {{"ARRAY[INT]", false}, {"Set[varchar]", false}, {"GEOMETRY(1000)", false},
               {"ROW(a int)", false}, {"VARCHAR(20)", true},   {"INTEGER", true}};
  for (const auto& t : types)
    EXPECT_EQ(dialect().is_comparable_type(t.type), t.comparable) << t.type;
  EXPECT_EQ(dialect().display_expression("col", "GEOGRAPHY"), "ST_AsText(col)");
  EXPECT_EQ(dialect().display_expression("col", "NUMERIC(10,2)"), "CAST(col AS VARCHAR(65000))");
  // Each row brings its own parentheses, whereas the column list is passed without them.
  const std::string rows[] = {"(1, 2)", "(3, 4)"};
  EXPECT_EQ(dialect().multi_row_insert("t", "a, b", rows),
            "INSERT INTO t (a, b) VALUES (1, 2), (3, 4)");
  EXPECT_EQ(dialect().default_row_insert("t", std::nullopt), "INSERT INTO t DEFAULT VALUES");
  // Neither the index nor the type shows in the placeholder, so values must be bound in the order
  // the marks appear.
  EXPECT_EQ(dialect().typed_placeholder(3, "INTEGER"), "?");
  // The leading space belongs to the clause.
  EXPECT_EQ(dialect().identity_clause(), " IDENTITY(1,1)");
  EXPECT_EQ(dialect().copy_table_option(), "INCLUDING ALL");
  EXPECT_EQ(dialect().binary_order_expr("b", "VARBINARY"), "b");
  EXPECT_TRUE(dialect().can_reset_identity());
  EXPECT_TRUE(dialect().identity_forbids_default());
  EXPECT_FALSE(dialect().error_aborts_transaction());
  EXPECT_FALSE(dialect().client_side_offset());
  EXPECT_FALSE(dialect().rewrites_zoned_timestamps());
}

TEST(VerticaAdapter, HasNoDatabaseList) {
  auto adapter = make_adapter();
  EXPECT_EQ(adapter->kind(), core::EngineKind::vertica);
  core::ConnectionRequest request;
  request.profile = std::make_shared<core::ConnConfig>();
  auto list = adapter->list_databases(request);
  // Stops the test here if a list came back, since the lines below read the error.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, core::ErrorKind::unsupported);
  EXPECT_EQ(list.error().message, "Vertica has no database list to choose from.");
}

// What the adapter declares is what the engine list shows: grid edits,
// definitions and schema comparison on, materialized views and backups off.
TEST(VerticaAdapter, DeclaresTheEnginesFeatures) {
  EXPECT_EQ(make_adapter()->features(), core::engine_features(core::EngineKind::vertica));
  // Fixed expectations beside the comparison above: a flag changed in both places alike would
  // still pass that one.
  EXPECT_TRUE(make_adapter()->features().grid_edit);
  EXPECT_FALSE(make_adapter()->features().materialized_views);
}

}  // namespace
}  // namespace zv::engines::vertica
