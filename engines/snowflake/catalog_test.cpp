// The catalog's row helpers as tables, and its operations over a scripted
// statement runner: which statements go out, with which bindings, and what a
// refused one costs.

#include "engines/snowflake/catalog.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engines/snowflake/session.h"

namespace zv::engines::snowflake {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::ObjectRef;
using core::TextRow;

// Checks the catalog without a server, in two layers. The helper tests pass hand-built rows
// straight to the functions that turn them into nodes, columns, keys and text. The operation tests
// run a Catalog over a Script, which records each statement with its bindings and answers from the
// rules added by on() and fail(). Rules must be in place before the call that needs them, and the
// Script must outlive its Catalog, which calls back into it. As an unmatched statement succeeds
// with no rows, a test scripts only what matters to it and looks at the record for what was sent.
struct Sent {
  std::string sql;
  std::vector<std::string> binds;
};

// Answers each statement by the first rule whose text the statement contains;
// an unmatched statement answers no rows.
class Script {
 public:
  using Answer = std::function<core::Result<CatalogAnswer>()>;
  // The lambda owns the answer and hands out a copy on each call, so one rule can serve any number
  // of statements.
  void on(std::string part, CatalogAnswer answer) {
    rules_.push_back({std::move(part), [answer] { return core::Result<CatalogAnswer>(answer); }});
  }
  // Each scripted failure has the permission kind, whatever its message says, including the one
  // about an invalid identifier used further down.
  void fail(std::string part, std::string message) {
    rules_.push_back({std::move(part), [message] {
                        return core::Result<CatalogAnswer>(core::Error::permission(message));
                      }});
  }
  // The runner captures this Script by pointer: catalogs made from the same Script share its rules
  // and add to the same record.
  Catalog catalog(std::string current = "DB") {
    return Catalog(
        [this](std::string_view sql, const std::vector<std::string>& binds) {
          // Recorded before the rules are consulted, so refused and unmatched statements count as
          // sent too.
          sent.push_back({std::string(sql), binds});
          for (const auto& [part, answer] : rules_)
            if (sql.find(part) != std::string_view::npos) return answer();
          return core::Result<CatalogAnswer>(CatalogAnswer{});
        },
        std::move(current));
  }
  // Oldest first; back() is the statement sent last.
  std::vector<Sent> sent;

 private:
  // A vector and not a map, because the order in which rules were added decides between several
  // that match.
  std::vector<std::pair<std::string, Answer>> rules_;
};

// A row may have fewer cells than the query has columns; several tests rely on the helpers reading
// a missing cell like a null one.
TextRow row(std::initializer_list<std::optional<std::string>> cells) { return TextRow(cells); }

// The database is the one catalog() takes as current by default.
ObjectRef table_ref(std::string schema, std::string name, ObjectKind kind = ObjectKind::table) {
  return ObjectRef{kind, "DB", std::move(schema), std::move(name), std::nullopt};
}

TEST(SnowflakeCatalogHelpers, ColumnTypeNames) {
  constexpr auto none = std::nullopt;
  struct Case {
    std::string_view type;
    std::optional<std::int64_t> length, precision, scale, dt;
    std::string_view want;
  };
  // A text length of 16'777'216 is dropped as saying nothing beyond the plain type, while 255 is
  // kept. NUMBER without precision is spelled out as (38,0), but a time type without precision
  // stays bare. VARIANT ignores all four numbers, and "number" in small letters passes through
  // unchanged, as the names are matched by exact case.
  const Case cases[] = {
      {"TEXT", 16'777'216, none, none, none, "VARCHAR"},
      {"VARCHAR", 255, none, none, none, "VARCHAR(255)"},
      {"TEXT", none, none, none, none, "VARCHAR"},
      {"NUMBER", none, 10, 2, none, "NUMBER(10,2)"},
      {"NUMBER", none, none, none, none, "NUMBER(38,0)"},
      {"TIMESTAMP_NTZ", none, none, none, 9, "TIMESTAMP_NTZ(9)"},
      {"TIMESTAMP_NTZ", none, none, none, none, "TIMESTAMP_NTZ"},
      {"TIME", none, none, none, 3, "TIME(3)"},
      {"VARIANT", 5, 5, 5, 5, "VARIANT"},
      {"number", none, 10, 2, none, "number"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(column_type_name(c.type, c.length, c.precision, c.scale, c.dt), c.want) << c.type;
}

TEST(SnowflakeCatalogHelpers, ColumnsFromInformationSchemaRows) {
  // COLUMN_NAME, DATA_TYPE, LENGTH, PRECISION, SCALE, IS_NULLABLE, DEFAULT, COMMENT, DT_PRECISION
  const auto col = [](std::string name, std::string type, std::optional<std::string> def) {
    // The last argument lists the key columns, so of the columns built here only one called ID is
    // part of the primary key.
    return column_info(row({name, type, std::nullopt, std::nullopt, std::nullopt, "YES", def,
                            std::nullopt, std::nullopt}),
                       {"ID"});
  };
  const auto seq = col("ID", "NUMBER", "DB.PUBLIC.S1.NEXTVAL");
  EXPECT_TRUE(seq.generated && seq.identity && seq.primary_key && seq.numeric && seq.editable);
  EXPECT_EQ(seq.data_type, "NUMBER(38,0)");
  // The IDENTITY text marks a column as generated and identity just as a sequence default does,
  // without making it a key.
  const auto ident = col("N", "NUMBER", "IDENTITY START 1 INCREMENT 1");
  EXPECT_TRUE(ident.generated && ident.identity);
  EXPECT_FALSE(ident.primary_key);
  // The same text in small letters is not recognized; the default is compared by case.
  const auto lower = col("N", "NUMBER", "identity start 1 increment 1");
  EXPECT_FALSE(lower.generated || lower.identity);
  // The type, unlike the default, is recognized here in small letters as well.
  const auto variant = col("V", "variant", std::nullopt);
  EXPECT_FALSE(variant.editable || variant.numeric);
  EXPECT_TRUE(variant.display);
  // An empty default counts as none. Unlike a variant, a binary column is not marked for display
  // either.
  const auto binary = col("B", "BINARY", "");
  EXPECT_FALSE(binary.editable || binary.display);
  EXPECT_FALSE(binary.default_value);
  EXPECT_TRUE(binary.nullable);
}

TEST(SnowflakeCatalogHelpers, TreeNodesFromRows) {
  // Cells are schema, name, type, row count and comment. The count arrives as text, and "12.0"
  // still reads as 12; an empty comment becomes no comment.
  const auto base = table_node("DB", row({"S", "T", "BASE TABLE", "12.0", ""}));
  EXPECT_EQ(base.object, (ObjectRef{ObjectKind::table, "DB", "S", "T", std::nullopt}));
  EXPECT_EQ(base.row_estimate, 12);
  EXPECT_FALSE(base.comment);
  EXPECT_FALSE(base.expandable);
  EXPECT_EQ(table_node("DB", row({"S", "M", "MATERIALIZED VIEW", std::nullopt, "c"})).object.kind,
            ObjectKind::materialized_view);
  // A type that is not matched exactly, here "view" in small letters, falls back to a table.
  EXPECT_EQ(table_node("DB", row({"S", "V", "view", std::nullopt, std::nullopt})).object.kind,
            ObjectKind::table);
  // The null schema becomes an empty string and not an absent value, while the missing row count
  // stays absent.
  const auto bare = table_node("DB", row({std::nullopt, "X"}));
  EXPECT_EQ(bare.object.schema, std::optional<std::string>(""));
  EXPECT_FALSE(bare.row_estimate);

  // A view TABLES listed is not listed again; only the first listing counts.
  const std::vector<core::TreeNode> listed{table_node("DB", row({"S", "V", "VIEW"}))};
  const auto more = new_table_nodes(
      "DB", {row({"S", "V", "VIEW"}), row({"S", "W", "VIEW"}), row({"S", "W", "VIEW"})}, listed);
  // V is dropped because it was listed before, but both W rows stay: new rows are compared with
  // the earlier listing, not with each other. Hence two nodes.
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].object.name, "W");
  EXPECT_EQ(more[0].object.kind, ObjectKind::view);

  // The 1 is the index of the name cell. Of six rows INFORMATION_SCHEMA is left out, and the row
  // too short to have that cell still gives a node, with an empty name.
  auto schemas =
      schema_nodes({row({"x", "ANALYTICS"}), row({"x", "public"}), row({"x", "INFORMATION_SCHEMA"}),
                    row({"x", "Archive"}), row({"x", "PUBLIC"}), row({"x"})},
                   1, "DB");
  sort_schema_nodes(schemas);
  std::vector<std::string> names;
  for (const auto& n : schemas) names.push_back(n.object.name);
  // Exactly PUBLIC goes first; the rest follow in byte order, so the empty name leads them and
  // "public" in small letters comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"PUBLIC", "", "ANALYTICS", "Archive", "public"}));
  EXPECT_TRUE(schemas[0].expandable);
  // A schema node carries its name both as the object and as the schema.
  EXPECT_EQ(schemas[0].object.schema, std::optional<std::string>("PUBLIC"));

  // The rows arrive unsorted and are returned by name: ZV, ZV_TEST, zv_test. The current database
  // is matched by case, so only one of the last two is marked.
  const auto dbs = database_nodes(
      {{"created_on", "name", "comment"},
       {row({"t", "ZV_TEST", ""}), row({"t", "zv_test", "mine"}), row({"t", "ZV", std::nullopt})}},
      "ZV_TEST");
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0].object.name, "ZV");
  EXPECT_TRUE(dbs[1].current);
  EXPECT_FALSE(dbs[1].comment);
  EXPECT_FALSE(dbs[2].current);
  EXPECT_EQ(dbs[2].comment, std::optional<std::string>("mine"));
  EXPECT_FALSE(dbs[0].object.schema);
}

TEST(SnowflakeCatalogHelpers, KeysFromShowAnswers) {
  // The two rows of FK1 are separated by a row of FK2, so grouping has to go by key and cannot
  // rely on neighbouring rows. An empty database name stands for the database passed in, here DB,
  // while OTHER is kept.
  const CatalogAnswer imported{
      {"pk_database_name", "pk_schema_name", "pk_table_name", "pk_column_name", "fk_database_name",
       "fk_schema_name", "fk_table_name", "fk_column_name", "update_rule", "delete_rule",
       "fk_name"},
      {row({"", "S", "C", "A", "", "S", "O", "CA", "NO ACTION", "CASCADE", "FK1"}),
       row({"OTHER", "S", "X", "Z", "", "S", "O", "CZ", "NO ACTION", "NO ACTION", "FK2"}),
       row({"", "S", "C", "B", "", "S", "O", "CB", "NO ACTION", "CASCADE", "FK1"})}};
  const auto groups = key_groups(imported);
  ASSERT_EQ(groups.size(), 2u);
  // The literal is split because a hex escape takes every hex digit that follows: in "\x1fFK1" the
  // F would become part of the escape.
  EXPECT_EQ(groups[0].key, std::string("O\x1f") + "FK1");
  const auto fks = foreign_keys_from_groups("DB", groups);
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0].name, "FK1");
  // Columns and target columns are parallel lists in row order: CA refers to A, and CB to B.
  EXPECT_EQ(fks[0].columns, (std::vector<std::string>{"CA", "CB"}));
  EXPECT_EQ(fks[0].target_columns, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(fks[0].source, (ObjectRef{ObjectKind::table, "DB", "S", "O", std::nullopt}));
  EXPECT_EQ(fks[0].target, (ObjectRef{ObjectKind::table, "DB", "S", "C", std::nullopt}));
  // NO ACTION is turned into no value; another rule, such as CASCADE, is kept as text.
  EXPECT_FALSE(fks[0].on_update);
  EXPECT_EQ(fks[0].on_delete, std::optional<std::string>("CASCADE"));
  EXPECT_EQ(fks[1].target.database, "OTHER");
  EXPECT_FALSE(fks[1].on_delete);

  // Three answers are joined into one list. The second has no table_name column, so its pair gets
  // an empty table name; the third has no rows and adds nothing.
  const auto pairs =
      primary_key_pairs({{{"table_name", "column_name"}, {row({"A", "ID"}), row({"B", "K"})}},
                         {{"column_name"}, {row({"X"})}},
                         {{"table_name", "column_name"}, {}}});
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{{"A", "ID"}, {"B", "K"}, {"", "X"}}));
}

TEST(SnowflakeCatalogHelpers, NamesAndTheGoneError) {
  // A quote inside a name is doubled, otherwise it would end the quoted identifier early.
  EXPECT_EQ(info_schema_prefix("a\"b"), "\"a\"\"b\".INFORMATION_SCHEMA");
  EXPECT_EQ(quoted_full_name(table_ref("S", "T")), "\"DB\".\"S\".\"T\"");
  // Empty parts are skipped along with their dots, not written as empty quotes.
  EXPECT_EQ(quoted_full_name(ObjectRef{ObjectKind::table, "", "", "T", std::nullopt}), "\"T\"");
  EXPECT_EQ(quoted_full_name(ObjectRef{ObjectKind::table, "DB", "", "T", std::nullopt}),
            "\"DB\".\"T\"");
  // The name shown to people leaves out the database and quotes only what needs it, here the
  // mixed-case Orders.
  EXPECT_EQ(object_display_name(table_ref("PUBLIC", "Orders")), "PUBLIC.\"Orders\"");
  EXPECT_EQ(column_list_text({"ID", "Name", "A\"B"}), "ID, \"Name\", \"A\"\"B\"");
  const core::Error gone = object_gone_error(table_ref("PUBLIC", "ORDERS"));
  EXPECT_EQ(gone.kind, ErrorKind::not_found);
  EXPECT_EQ(gone.message, "PUBLIC.ORDERS no longer exists.");
  EXPECT_FALSE(gone.action);
  // A name of 400 letters has to be shortened to keep the message under 300 bytes.
  const core::Error long_gone = object_gone_error(table_ref("S", std::string(400, 'A')));
  EXPECT_LT(long_gone.message.size(), 300u);
  // The text's own wildcards get a backslash, and the unescaped percent signs around it let it
  // match anywhere in a name.
  EXPECT_EQ(search_pattern("a_b%"), "%a\\_b\\%%");
}

TEST(SnowflakeCatalogHelpers, ChangeCountsOfAMergeRowSaturate) {
  namespace json = core::json;
  // Builds an answer with one row of the given cells, since the change counts are read from the
  // first row.
  const auto data = [](std::int64_t type, std::vector<json::Value> first) {
    QueryData d;
    d.statement_type_id = type;
    d.rowset = std::vector<std::vector<json::Value>>{std::move(first)};
    return d;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // For this statement type the 3 is ordinary result data, so there is no count at all, which
  // differs from a count of zero.
  EXPECT_FALSE(snowflake_affected_rows(data(0x1000, {json::Value::string("3")})));
  EXPECT_EQ(snowflake_affected_rows(data(0x3100, {json::Value::string("3")})), 3u);
  // The cells of the row are added up, whether they come as numbers or as text: 2 + 1 = 3.
  EXPECT_EQ(
      snowflake_affected_rows(data(0x3100, {json::Value::int64(2), json::Value::string("1")})), 3u);
  // A negative cell adds nothing and a leading plus is accepted, so -1 and +4 give 4 and not 3.
  EXPECT_EQ(
      snowflake_affected_rows(data(0x3100, {json::Value::string("-1"), json::Value::string("+4")})),
      4u);
  // A row without cells still belongs to a counted statement, so the result is zero and not
  // absent.
  EXPECT_EQ(snowflake_affected_rows(data(0x3100, {})), 0u);
  // The sum sticks at the largest value. Wrapping would give 4 after adding 5, and 5 after the
  // last cell.
  EXPECT_EQ(
      snowflake_affected_rows(data(0x3100, {json::Value::string(std::to_string(max)),
                                            json::Value::string("5"), json::Value::string("1")})),
      max);
}

TEST(SnowflakeCatalogHelpers, CreateTableTextOfTheStructure) {
  core::TableStructure s;
  core::ColumnInfo id;
  id.name = "ID";
  id.data_type = "NUMBER(38,0)";
  id.nullable = false;
  core::ColumnInfo note;
  note.name = "NOTE";
  // nullable is left at its default, which must be true, as the expected text has no NOT NULL for
  // this column.
  note.data_type = "VARCHAR(200)";
  s.columns = {id, note};
  s.constraints = {{core::ConstraintKind::primary_key, "PK_ORDERS", "PRIMARY KEY (ID)"}};
  EXPECT_EQ(create_table_text(table_ref("PUBLIC", "ORDERS"), s),
            "CREATE TABLE PUBLIC.ORDERS (\n  ID NUMBER(38,0) NOT NULL,\n  NOTE VARCHAR(200),\n"
            "  CONSTRAINT PK_ORDERS PRIMARY KEY (ID)\n);\n");
  // With no constraints the last column must not be followed by a comma. The empty schema leaves
  // the table name unqualified, and the default's text is written as it is, quotes included.
  s.constraints.clear();
  s.columns[1].name = "Note";
  s.columns[1].default_value = "'x'";
  EXPECT_EQ(
      create_table_text(table_ref("", "T"), s),
      "CREATE TABLE T (\n  ID NUMBER(38,0) NOT NULL,\n  \"Note\" VARCHAR(200) DEFAULT 'x'\n);\n");
}

TEST(SnowflakeCatalogOperations, TreeLevelsAndTheirFailures) {
  Script script;
  script.on("SHOW SCHEMAS", {{"name"}, {row({"Archive"}), row({"PUBLIC"}), row({"ANALYTICS"})}});
  script.on(".TABLES WHERE TABLE_SCHEMA = ? ORDER BY",
            {{}, {row({"S", "T", "BASE TABLE", "3", std::nullopt}), row({"S", "V", "VIEW"})}});
  script.fail(".VIEWS", "no privilege on VIEWS");
  // The rule contains the quoted database, so it matches only if the quote in D"Q was doubled.
  // PROCEDURES has no rule and so counts as empty.
  script.on("FROM \"D\"\"Q\".INFORMATION_SCHEMA.SEQUENCES", {{}, {row({"2"})}});
  script.fail(".FUNCTIONS", "no privilege on FUNCTIONS");
  const Catalog c = script.catalog();

  auto schemas = c.list_children(ObjectRef{ObjectKind::database, "D\"Q", {}, "D\"Q", {}});
  ASSERT_TRUE(schemas) << schemas.error().message;
  EXPECT_EQ(script.sent.back().sql, "SHOW SCHEMAS IN DATABASE \"D\"\"Q\"");
  ASSERT_EQ(schemas->size(), 3u);
  EXPECT_EQ((*schemas)[0].object.name, "PUBLIC");

  // Two refused statements leave the listing a success: V is known from TABLES, and just the
  // functions group is missing.
  auto objects = c.list_children(ObjectRef{ObjectKind::schema, "D\"Q", "S", "S", {}});
  ASSERT_TRUE(objects) << objects.error().message;
  std::vector<std::string> names;
  for (const auto& n : *objects) names.push_back(n.object.name);
  // VIEWS and FUNCTIONS were refused; PROCEDURES counted none.
  EXPECT_EQ(names, (std::vector<std::string>{"T", "V", "sequences"}));
  EXPECT_EQ(objects->back().object.kind, ObjectKind::group);
  EXPECT_EQ(objects->back().row_estimate, 2);
  EXPECT_TRUE(objects->back().expandable);
  for (const Sent& s : script.sent)
    if (s.sql.find("INFORMATION_SCHEMA") != std::string::npos) {
      // The database can only be written into the statement, quoted; the schema is passed as a
      // binding instead and is the only one.
      EXPECT_NE(s.sql.find("\"D\"\"Q\".INFORMATION_SCHEMA."), std::string::npos) << s.sql;
      EXPECT_EQ(s.binds, std::vector<std::string>{"S"}) << s.sql;
    }

  // The three calls below are decided before anything is sent. Group names are matched by case, a
  // group needs a schema, and a table has no children.
  const std::size_t before = script.sent.size();
  auto unknown = c.list_children(ObjectRef{ObjectKind::group, "DB", "S", "Functions", {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(unknown.error().message, "Unknown group `Functions`.");
  auto no_schema = c.list_children(ObjectRef{ObjectKind::group, "DB", {}, "sequences", {}});
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  auto leaf = c.list_children(table_ref("S", "T"));
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
  EXPECT_EQ(script.sent.size(), before);
}

TEST(SnowflakeCatalogOperations, SearchBindsItsEscapedPatternAndCapsTheLimit) {
  Script script;
  auto found = script.catalog().search("a_b%", 5000);
  ASSERT_TRUE(found);
  ASSERT_EQ(script.sent.size(), 1u);
  // SQL receives two backslashes between the quotes. Snowflake reads a backslash in a string
  // literal as an escape, so the pair stands for the single escape character used in the pattern.
  EXPECT_NE(script.sent[0].sql.find("ILIKE ? ESCAPE '\\\\' AND"), std::string::npos);
  EXPECT_TRUE(script.sent[0].sql.ends_with(" LIMIT 1000")) << script.sent[0].sql;
  EXPECT_EQ(script.sent[0].binds, std::vector<std::string>{"%a\\_b\\%%"});

  // With no current database there is nothing to search in, which gives an empty success without a
  // statement.
  Script none;
  auto empty = none.catalog("").search("x", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(none.sent.empty());
}

TEST(SnowflakeCatalogOperations, StructureRetriesWithoutDatetimePrecisionAndAViewHasNoKeys) {
  Script script;
  // The reference claims a table, but this row says VIEW, and the row wins: it sets the kind of
  // the result and keeps the primary and imported keys from being asked for.
  script.on(".TABLES WHERE", {{}, {row({"S", "V", "VIEW", std::nullopt, std::nullopt})}});
  script.fail("DATETIME_PRECISION FROM",
              "SQL compilation error: invalid identifier 'DATETIME_PRECISION'");
  // The retry selects NULL where the precision column stood, so the other cells keep their
  // positions. With no precision the type stays without a suffix.
  script.on("NULL FROM", {{},
                          {row({"A", "TIMESTAMP_NTZ", std::nullopt, std::nullopt, std::nullopt,
                                "NO", std::nullopt, std::nullopt})}});
  // A refused list of unique keys costs only those constraints, not the structure.
  script.fail("SHOW UNIQUE", "refused for a view");
  auto s = script.catalog().table_structure(table_ref("S", "V"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->object.kind, ObjectKind::view);
  ASSERT_EQ(s->columns.size(), 1u);
  EXPECT_EQ(s->columns[0].data_type, "TIMESTAMP_NTZ");
  EXPECT_FALSE(s->columns[0].nullable);
  EXPECT_TRUE(s->row_identity.empty());
  EXPECT_TRUE(s->constraints.empty());
  for (const Sent& sent : script.sent) {
    EXPECT_EQ(sent.sql.find("SHOW PRIMARY"), std::string::npos);
    EXPECT_EQ(sent.sql.find("SHOW IMPORTED"), std::string::npos);
  }
  EXPECT_EQ(script.sent.back().sql, "SHOW UNIQUE KEYS IN TABLE \"DB\".\"S\".\"V\"");

  // Without a schema nothing is sent; keys of such an object are none.
  Script quiet;
  auto no_schema = quiet.catalog().table_structure(ObjectRef{ObjectKind::table, "DB", {}, "T", {}});
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  EXPECT_TRUE(quiet.sent.empty());
}

TEST(SnowflakeCatalogOperations, SchemaModelBoundsAndDefaults) {
  Script script;
  std::vector<TextRow> rows;
  // Makes 2001 tables, T10000 to T12000, one more than the model holds. Equal digit counts keep
  // the names in sorted order.
  for (int t = 0; t < 2001; ++t)
    rows.push_back(row({"T" + std::to_string(10000 + t), "BASE TABLE", "ID", "NUMBER"}));
  // A second column for the table beyond the bound; it must not bring that table back into the
  // model.
  rows.push_back(row({"T12000", "BASE TABLE", "K", "TEXT", "20"}));
  script.on("FROM \"DB\".INFORMATION_SCHEMA.COLUMNS c", {{}, rows});
  script.on("SHOW PRIMARY", {{"table_name", "column_name"}, {row({"T10000", "ID"})}});
  auto m = script.catalog().schema_model("", std::nullopt);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->tables.size(), 2000u);
  EXPECT_TRUE(m->truncated);
  // With neither database nor schema given, the current database and PUBLIC are used.
  EXPECT_EQ(script.sent[0].binds, std::vector<std::string>{"PUBLIC"});
  EXPECT_NE(script.sent[0].sql.find(", c.DATETIME_PRECISION FROM "), std::string::npos);
  EXPECT_TRUE(script.sent[0].sql.ends_with(" LIMIT 40000"));
  // The keys are fetched with one statement for the whole schema, not one per table.
  EXPECT_EQ(script.sent[1].sql, "SHOW PRIMARY KEYS IN SCHEMA \"DB\".\"PUBLIC\"");
  EXPECT_TRUE(m->tables[0].columns[0].primary_key);
  EXPECT_FALSE(m->tables[1].columns[0].primary_key);  // ID of another table
  EXPECT_EQ(m->tables[0].columns[0].data_type, "NUMBER(38,0)");

  // Exactly the row limit is marked, though nothing was cut.
  Script full;
  // All rows repeat the same table and name, so only the number of rows can reach a limit, not the
  // number of tables.
  full.on("INFORMATION_SCHEMA.COLUMNS c",
          {{}, std::vector<TextRow>(kModelColumnRows, row({"T", "VIEW", "C", "TEXT"}))});
  auto at_limit = full.catalog().schema_model("X", std::string("S"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->tables.size(), 1u);
  EXPECT_EQ(at_limit->tables[0].object.kind, ObjectKind::view);
  // A full answer looks the same whether or not rows were cut, so reaching the limit is reported
  // as truncated.
  EXPECT_TRUE(at_limit->truncated);
}

TEST(SnowflakeCatalogOperations, DefinitionsFromGetDdl) {
  Script script;
  script.on("GET_DDL", {{}, {row({"create or replace view V as select 1;\n\n"})}});
  auto ddl = script.catalog().table_ddl(table_ref("S", "V", ObjectKind::view));
  ASSERT_TRUE(ddl);
  // The two trailing line feeds are reduced to one.
  EXPECT_EQ(*ddl, "create or replace view V as select 1;\n");
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_EQ(script.sent[0].sql, "SELECT GET_DDL(?, ?)");
  // The object's kind and its quoted full name both travel as bindings, so the statement's text
  // does not depend on the name.
  EXPECT_EQ(script.sent[0].binds, (std::vector<std::string>{"VIEW", "\"DB\".\"S\".\"V\""}));

  Script blank;
  // Nothing but white space counts as no definition. A sequence has no structure to be written
  // from, so the call ends as unsupported.
  blank.on("GET_DDL", {{}, {row({"  \n"})}});
  auto seq = blank.catalog().table_ddl(table_ref("S", "Q", ObjectKind::sequence));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(seq.error().message, "This server does not provide definitions (GET_DDL).");

  Script none;
  // These kinds are refused by kind alone, before a statement is sent, as the check on the record
  // after the loop confirms.
  for (ObjectKind k :
       {ObjectKind::index, ObjectKind::trigger, ObjectKind::schema, ObjectKind::database}) {
    auto e = none.catalog().table_ddl(table_ref("S", "X", k));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(e.error().message, "This object has no definition.");
  }
  EXPECT_TRUE(none.sent.empty());
}

}  // namespace
}  // namespace zv::engines::snowflake
