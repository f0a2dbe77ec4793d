// The catalog's pure parts: relation nodes, constraint grouping, the foreign
// key built from a group, the gone-object message, and the structure,
// definition, dependency and schema-model assembly from catalog rows.

#include "engines/vertica/catalog.h"

#include <gtest/gtest.h>

namespace zv::engines::vertica {
namespace {

// A relation row holds name, kind, comment and schema in that order. The kind is matched by exact
// case: "VIEW" gives a view, while "view" falls back to a table.
TEST(VerticaCatalog, RelationNodes) {
  const auto view = relation_node("db", {"w", "VIEW", "", "s"});
  EXPECT_EQ(view.object.kind, core::ObjectKind::view);
  EXPECT_EQ(view.comment, std::nullopt);  // an empty comment is none
  EXPECT_EQ(view.row_estimate, std::nullopt);
  const auto lower = relation_node("db", {"t", "view", "about t", std::nullopt});
  EXPECT_EQ(lower.object.kind, core::ObjectKind::table);
  EXPECT_EQ(lower.comment, "about t");
  // A null schema cell comes back as a present but empty string, not as an absent schema.
  EXPECT_EQ(lower.object.schema, "");
  // A row may stop after its second cell, and a null kind reads as a table like any other kind
  // that is not "VIEW".
  EXPECT_EQ(relation_node("db", {"t", std::nullopt}).object.kind, core::ObjectKind::table);
}

// A constraint row holds table, constraint name, type letter, column, referenced schema,
// referenced table, referenced column and predicate.
TEST(VerticaCatalog, ConstraintRowsGroupByTableAndName) {
  const TextRow a{"t", "c", "f", "a", "s", "u", "x", std::nullopt};
  const TextRow b{"t", "c", "f", "b", "s", "u", "y", std::nullopt};
  const TextRow check{"t",          "k",          "c",          std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, "n > 0"};
  // Row a comes twice. The group's own columns drop the repeat and give a, b, while its referenced
  // columns keep it and give x, y, x, so the two lists can differ in length.
  const auto groups = group_constraint_rows({a, b, a, check});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups[0].reference, (std::pair<std::string, std::string>("s", "u")));
  EXPECT_EQ(groups[0].reference_columns, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(groups[0].predicate, std::nullopt);
  // The check row has a null column cell, which adds no entry to the list instead of adding an
  // empty name.
  EXPECT_TRUE(groups[1].columns.empty());
  EXPECT_EQ(groups[1].reference, std::nullopt);
  EXPECT_EQ(groups[1].predicate, "n > 0");

  // A constraint group knows its table but not that table's schema, so the caller passes the
  // schema in and it becomes the source side of the key. The target schema comes from the group's
  // reference.
  const auto fk = constraint_foreign_key("db", "sales", groups[0]);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->name, "c");
  EXPECT_EQ(fk->source.schema, "sales");
  EXPECT_EQ(fk->source.name, "t");
  EXPECT_EQ(fk->target.schema, "s");
  EXPECT_EQ(fk->target.name, "u");
  EXPECT_EQ(fk->target_columns, (std::vector<std::string>{"x", "y", "x"}));
  // The check group has no reference to point at, so no foreign key is built from it.
  EXPECT_FALSE(constraint_foreign_key("db", "sales", groups[1]));
}

// Names appear in the message as they would be written in SQL: orders stays bare and Order gets
// double quotes because of its capital. Without a schema both the prefix and the dot are left out.
TEST(VerticaCatalog, GoneObjectsAreNamedAsShown) {
  const struct {
    std::optional<std::string> schema;
    std::string name, message;
  } cases[] = {{"sales", "orders", "sales.orders no longer exists."},
               {"public", "Order", "public.\"Order\" no longer exists."},
               {std::nullopt, "t", "t no longer exists."}};
  for (const auto& c : cases) {
    const auto e = vertica_gone_error(core::ObjectRef{.kind = core::ObjectKind::table,
                                                      .database = "db",
                                                      .schema = c.schema,
                                                      .name = c.name,
                                                      .parent = std::nullopt});
    EXPECT_EQ(e.kind, core::ErrorKind::not_found);
    EXPECT_EQ(e.message, c.message);
  }
  // The name is 1,048,576 characters long, yet the message has to stay under 1000 bytes and still
  // end with the full phrase. Cutting the finished message at its end would fail the second check,
  // so the name itself must be shortened.
  const auto huge = vertica_gone_error(core::ObjectRef{.kind = core::ObjectKind::table,
                                                       .database = "db",
                                                       .schema = std::nullopt,
                                                       .name = std::string(1 << 20, 'x'),
                                                       .parent = std::nullopt});
  EXPECT_LT(huge.message.size(), 1000u);
  EXPECT_TRUE(huge.message.ends_with(" no longer exists.")) << huge.message.substr(0, 40);
}

// Builds the object whose dependencies are asked for. The database is fixed to "db", which the
// found objects are then expected to carry too.
core::ObjectRef object(core::ObjectKind kind, std::string schema, std::string name) {
  return core::ObjectRef{.kind = kind,
                         .database = "db",
                         .schema = std::move(schema),
                         .name = std::move(name),
                         .parent = std::nullopt};
}

TEST(VerticaStructure, ColumnFlagsFollowTheTypeAndTheKey) {
  // The base type is lower-cased, trimmed at both ends and loses its parenthesised arguments.
  // Square brackets stay, since they hold the element type and tell one array from another.
  EXPECT_EQ(vertica_base_type("  Numeric(10,2)"), "numeric");
  EXPECT_EQ(vertica_base_type("Array[Int8]"), "array[int8]");
  EXPECT_EQ(vertica_base_type("DOUBLE PRECISION "), "double precision");
  const std::vector<std::string> key{"id"};
  // Each row holds name, type, nullable flag, default and identity flag, with flags as "t" or "f".
  // An identity column is not editable even though its type is numeric, and neither are the
  // geometry and set columns. An empty default counts as none. The last case shows that key
  // columns match by exact case: the key is id, so ID is not part of it.
  const struct {
    TextRow row;
    bool identity, primary, numeric, editable, spatial, nullable;
    std::optional<std::string> default_value;
  } cases[] = {
      {{"id", "int", "f", std::nullopt, "t"}, true, true, true, false, false, false, std::nullopt},
      {{"note", "varchar(200)", "t", "", "f"},
       false,
       false,
       false,
       true,
       false,
       true,
       std::nullopt},
      {{"loc", "GEOMETRY(1000)", "t", std::nullopt, "f"},
       false,
       false,
       false,
       false,
       true,
       true,
       std::nullopt},
      {{"price", "numeric(10,2)", "t", "0", "f"}, false, false, true, true, false, true, "0"},
      {{"tags", "Set[varchar(10)]", "t", std::nullopt, "f"},
       false,
       false,
       false,
       false,
       false,
       true,
       std::nullopt},
      {{"ID", "Int", "t", std::nullopt, "f"}, false, false, true, true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto col = vertica_column(c.row, key);
    SCOPED_TRACE(col.name);
    EXPECT_EQ(col.identity, c.identity);
    EXPECT_EQ(col.generated, c.identity);
    EXPECT_EQ(col.primary_key, c.primary);
    EXPECT_EQ(col.numeric, c.numeric);
    EXPECT_EQ(col.editable, c.editable);
    EXPECT_EQ(col.display, c.spatial);
    EXPECT_EQ(col.nullable, c.nullable);
    EXPECT_EQ(col.default_value, c.default_value);
  }
}

TEST(VerticaStructure, ConstraintDefinitions) {
  // Makes a group named after its type letter, such as c_p. The name is built before the type is
  // moved into the group, because the moved-from string could no longer be relied on.
  const auto group = [](std::string type, std::vector<std::string> columns) {
    ConstraintGroup g;
    g.table_name = "orders";
    g.constraint_name = "c_" + type;
    g.constraint_type = std::move(type);
    g.columns = std::move(columns);
    return g;
  };
  auto fk = group("f", {"cust_id"});
  fk.reference = std::pair<std::string, std::string>("sales", "customers");
  fk.reference_columns = {"id"};
  // An empty referenced schema must leave out the prefix and its dot, so the definition reads
  // REFERENCES "Select" (b).
  auto bare_fk = group("f", {"a"});
  bare_fk.reference = std::pair<std::string, std::string>("", "Select");
  bare_fk.reference_columns = {"b"};
  // A check without a predicate still gets a definition, with nothing between the parentheses.
  auto check = group("c", {});
  // The type letter x matches none of the other cases' letters and is still expected to read as a
  // check, with its predicate in the definition.
  auto predicate = group("x", {});
  predicate.predicate = "n > 0";
  const struct {
    ConstraintGroup g;
    core::ConstraintKind kind;
    std::string definition;
  } cases[] = {
      {group("p", {"id"}), core::ConstraintKind::primary_key, "PRIMARY KEY (id)"},
      {group("p", {"a", "Order"}), core::ConstraintKind::primary_key, "PRIMARY KEY (a, \"Order\")"},
      {fk, core::ConstraintKind::foreign_key,
       "FOREIGN KEY (cust_id) REFERENCES sales.customers (id)"},
      {bare_fk, core::ConstraintKind::foreign_key, "FOREIGN KEY (a) REFERENCES \"Select\" (b)"},
      {group("u", {"Order"}), core::ConstraintKind::unique, "UNIQUE (\"Order\")"},
      {check, core::ConstraintKind::check, "CHECK ()"},
      {predicate, core::ConstraintKind::check, "CHECK (n > 0)"},
  };
  for (const auto& c : cases) {
    const auto info = vertica_constraint("db", c.g);
    EXPECT_EQ(info.kind, c.kind) << c.definition;
    EXPECT_EQ(info.name, c.g.constraint_name);
    EXPECT_EQ(info.definition, c.definition);
  }
}

TEST(VerticaStructure, ProjectionsReadAsIndexes) {
  // In the first list the second cell says whether the projection is segmented and the fourth
  // whether it is a super projection: orders_c has t and f and reads as a plain projection with a
  // segmentation clause. The second list pairs projection names with sort columns, and their order
  // within one projection is kept. Results follow the first list, whatever the order of the
  // second.
  const auto idx = vertica_projections(
      {{"orders_super", "t", "hash(a)", "t", "300"},
       {"orders_b", "f", std::nullopt, "f", std::nullopt},
       {"orders_c", "t", "hash(\"Order\")", "f", "20"}},
      {{"orders_b", "Order"}, {"orders_super", "id"}, {"orders_super", "note"}});
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0].definition,
            "super projection: ORDER BY id, note SEGMENTED BY hash(a) ALL NODES");
  EXPECT_EQ(idx[0].columns, (std::vector<std::string>{"id", "note"}));
  EXPECT_EQ(idx[0].size_bytes, 300u);
  EXPECT_EQ(idx[1].definition, "projection: ORDER BY \"Order\" UNSEGMENTED ALL NODES");
  // A null size stays absent, so an unknown size is not shown as zero bytes.
  EXPECT_EQ(idx[1].size_bytes, std::nullopt);
  // No sort column was listed for orders_c, so the ORDER BY clause is left out altogether.
  EXPECT_EQ(idx[2].definition, "projection: SEGMENTED BY hash(\"Order\") ALL NODES");
  for (const auto& i : idx) EXPECT_FALSE(i.unique || i.primary || i.plain) << i.name;
}

TEST(VerticaStructure, FunctionDefinitions) {
  EXPECT_EQ(vertica_function_ddl("sales", {}), "");
  // Two rows with the same name are overloads, and each becomes its own statement with a blank
  // line between them. Trailing semicolons and blanks are stripped from the body before one
  // semicolon is added, so a body ending in two semicolons still ends in one.
  EXPECT_EQ(vertica_function_ddl("sales", {{"inc", "x INT", "INT", "  RETURN (x + 1);  "},
                                           {"inc", "x FLOAT", "FLOAT", "(x + 1.0);;"}}),
            "CREATE FUNCTION sales.inc(x INT) RETURN INT\nAS BEGIN\n  (x + 1);\nEND;\n\n"
            "CREATE FUNCTION sales.inc(x FLOAT) RETURN FLOAT\nAS BEGIN\n  (x + 1.0);\nEND;");
  EXPECT_EQ(vertica_function_ddl("My Schema", {{"Select", "", "INT", "RETURN 1"}}),
            "CREATE FUNCTION \"My Schema\".\"Select\"() RETURN INT\nAS BEGIN\n  1;\nEND;");
}

// Flattens each dependency to kind, schema, name and relation in one string, so that a whole list
// can be compared at once and a failure prints readably. An absent schema shows as a dash, which
// keeps it apart from an empty one.
std::vector<std::string> listed(const std::vector<core::Dependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps)
    out.push_back(std::string(core::object_kind_name(d.object.kind)) + " " +
                  d.object.schema.value_or("-") + "." + d.object.name + " " + d.relation);
  return out;
}

TEST(VerticaDependencies, ForeignKeysAndViewsBothWays) {
  ConstraintGroup to_customers;
  to_customers.table_name = "orders";
  to_customers.constraint_name = "orders_customer_fk";
  to_customers.constraint_type = "f";
  to_customers.reference = std::pair<std::string, std::string>("sales", "customers");
  ConstraintGroup self = to_customers;
  self.table_name = "staff";
  self.constraint_name = "staff_boss_fk";
  self.reference = std::pair<std::string, std::string>("sales", "staff");
  // This copy keeps the reference but changes the type to u. The single entry expected for orders
  // below shows that the type letter decides what counts as a foreign key, not the presence of a
  // reference.
  ConstraintGroup unique = to_customers;
  unique.constraint_type = "u";
  const std::vector<ConstraintGroup> groups{to_customers, self, unique};
  // A view row names the view's schema and name first, then those of the table it reads.
  const std::vector<TextRow> views{{"sales", "v", "sales", "orders"}};

  const auto orders =
      build_dependencies(object(core::ObjectKind::table, "sales", "orders"), groups, {}, views);
  EXPECT_EQ(listed(orders.uses),
            (std::vector<std::string>{"table sales.customers foreign key orders_customer_fk"}));
  EXPECT_EQ(listed(orders.used_by), (std::vector<std::string>{"view sales.v view"}));
  EXPECT_EQ(orders.uses[0].object.database, "db");
  EXPECT_EQ(orders.uses[0].object.parent, std::nullopt);

  // The third argument lists foreign keys that come in from other schemas, as schema, table and
  // constraint name. They follow the keys found in the groups, whose tables take the schema of the
  // object asked about.
  const auto customers = build_dependencies(object(core::ObjectKind::table, "sales", "customers"),
                                            groups, {{"audit", "log", "log_customer_fk"}}, {});
  EXPECT_TRUE(customers.uses.empty());
  EXPECT_EQ(listed(customers.used_by),
            (std::vector<std::string>{"table sales.orders foreign key orders_customer_fk",
                                      "table audit.log foreign key log_customer_fk"}));

  // The same view row read from the other end: the view uses the table, where the table was used
  // by the view.
  const auto v =
      build_dependencies(object(core::ObjectKind::view, "sales", "v"), groups, {}, views);
  EXPECT_EQ(listed(v.uses), (std::vector<std::string>{"table sales.orders view"}));

  // A table that references itself has to appear on both sides with the same entry.
  const auto staff =
      build_dependencies(object(core::ObjectKind::table, "sales", "staff"), groups, {}, {});
  EXPECT_EQ(listed(staff.uses),
            (std::vector<std::string>{"table sales.staff foreign key staff_boss_fk"}));
  EXPECT_EQ(listed(staff.used_by), listed(staff.uses));
}

TEST(VerticaSchemaModel, TablesKeysAndLimits) {
  // With true the query covers one schema bound to the placeholder, and with false every schema
  // that is not a system one. The row limit of 40000 is the count at which limit_model reports
  // truncation below.
  EXPECT_TRUE(schema_model_sql(true).ends_with(
      "WHERE c.schema = ? ORDER BY c.schema, c.name, c.ordinal_position LIMIT 40000"));
  EXPECT_NE(schema_model_sql(false).find("WHERE NOT s.is_system_schema ORDER BY"),
            std::string::npos);

  std::vector<std::string> schemas;
  // A row holds schema, relation, kind, column, type and nullable flag. Schema and name together
  // identify a relation, so log in audit and log in sales become two tables. The distinct schemas
  // are gathered in the last argument.
  auto model = model_tables("db",
                            {{"audit", "log", "TABLE", "a", "int", "f"},
                             {"audit", "log", "TABLE", "cust", "int", "t"},
                             {"sales", "customers", "TABLE", "a", "int", "f"},
                             {"sales", "customers", "TABLE", "b", "int", "f"},
                             {"sales", "customers", "TABLE", "c", "int", "t"},
                             {"sales", "log", "VIEW", "a", "int", "t"}},
                            schemas);
  EXPECT_EQ(schemas, (std::vector<std::string>{"audit", "sales"}));
  ASSERT_EQ(model.tables.size(), 3u);
  EXPECT_EQ(model.tables[2].object.kind, core::ObjectKind::view);
  EXPECT_EQ(model.tables[0].object.database, "db");
  ConstraintGroup cross;
  cross.table_name = "log";
  cross.constraint_name = "log_customer_fk";
  cross.constraint_type = "f";
  cross.columns = {"cust"};
  cross.reference = std::pair<std::string, std::string>("sales", "customers");
  cross.reference_columns = {"a"};
  ConstraintGroup key;
  key.table_name = "customers";
  key.constraint_name = "pk";
  key.constraint_type = "p";
  key.columns = {"a", "b"};
  // Constraints are added once per schema, after the tables, because a group does not say which
  // schema its own table is in. With the schema given, key flags land on the right table's
  // columns.
  add_model_constraints(model, "db", "audit", {cross});
  add_model_constraints(model, "db", "sales", {key});
  ASSERT_EQ(model.foreign_keys.size(), 1u);
  EXPECT_EQ(model.foreign_keys[0].source.schema, "audit");
  EXPECT_EQ(model.foreign_keys[0].target.schema, "sales");
  // The flags run through audit.log, sales.customers and sales.log in turn. Only a and b of
  // customers are set; the columns named a in the two log tables stay clear.
  std::vector<bool> flags;
  for (const auto& t : model.tables)
    for (const auto& c : t.columns) flags.push_back(c.primary_key);
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true, false, false}));
  EXPECT_TRUE(model.tables[0].columns[1].nullable);
  EXPECT_FALSE(model.tables[0].columns[0].nullable);

  const auto many = [](std::size_t tables) {
    std::vector<TextRow> rows;
    for (std::size_t i = 0; i < tables; ++i)
      rows.push_back({"s", "t" + std::to_string(i), "TABLE", "a", "int", "t"});
    return rows;
  };
  // Either limit marks the model as truncated. With 2001 tables the last one is dropped. With 3
  // tables but 40000 rows read nothing is dropped, yet the query may have stopped at its own
  // limit; 39999 rows show that it did not.
  const struct {
    std::size_t tables, rows_read, kept;
    bool truncated;
  } limits[] = {{2001, 2001, 2000, true},
                {2000, 2000, 2000, false},
                {3, 40000, 3, true},
                {3, 39999, 3, false}};
  for (const auto& c : limits) {
    std::vector<std::string> s;
    auto m = model_tables("db", many(c.tables), s);
    limit_model(m, c.rows_read);
    EXPECT_EQ(m.tables.size(), c.kept) << c.tables << " " << c.rows_read;
    EXPECT_EQ(m.truncated, c.truncated) << c.tables << " " << c.rows_read;
  }
}

}  // namespace
}  // namespace zv::engines::vertica
