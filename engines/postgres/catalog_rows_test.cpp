/*
 * Checks the pure catalog readers without a server by feeding them hand-written rows and
 * definition texts and comparing the records, fragments or error texts they return. Most tests are
 * tables of cases run in a loop: ASSERT guards a result before it is dereferenced, while EXPECT
 * lets the remaining cases run. Rows are built with a small helper that can also produce SQL NULL,
 * and expected objects come from another that fixes the database to the one passed to the readers.
 * The tests share no state, so they can run in any order.
 */
#include "engines/postgres/catalog_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::engines::postgres {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using ::testing::ElementsAre;
using zv::testing::ErrorIs;

// A null pointer stands for SQL NULL. It needs its own branch because a std::string must not be
// built from a null pointer, and an empty text is a different value from NULL.
std::optional<std::string> s(const char* v) {
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The database is "db", the name the tests pass to the readers, so results can be compared with
// this object directly. Only database, schema and name are set; the other fields keep their
// defaults.
core::ObjectRef table(std::optional<std::string> schema, std::string name) {
  core::ObjectRef r;
  r.database = "db";
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

// The versions sit on both sides of the catalog changes: 15 has every column, 11.5 lacks
// attgenerated, 10.12 also lacks prokind, and 9.6 lacks relispartition and attidentity too.
// Greenplum at 9.4 finds partitions through its own pg_partition_rule instead.
TEST(PgCatalogRows, FragmentsFollowTheServerVersion) {
  const struct {
    CatalogFlags flags;
    // "true" and "false" are whole SQL conditions, so a statement stays valid where the server
    // lacks the feature: "true" hides no partitions, and "false" lists no procedures.
    std::string_view partitions, functions, procedures, codes;
  } cases[] = {
      {{PgVariant::Postgres, false, 150000},
       "NOT COALESCE(c.relispartition, false)",
       "p.prokind IN ('f','a','w')",
       "p.prokind = 'p'",
       "a.attidentity::text, a.attgenerated::text"},
      {{PgVariant::Postgres, false, 110005},
       "NOT COALESCE(c.relispartition, false)",
       "p.prokind IN ('f','a','w')",
       "p.prokind = 'p'",
       "a.attidentity::text, ''::text"},
      {{PgVariant::Postgres, false, 100012},
       "NOT COALESCE(c.relispartition, false)",
       "NOT p.proisagg",
       "false",
       "a.attidentity::text, ''::text"},
      {{PgVariant::Postgres, true, 90600}, "true", "NOT p.proisagg", "false", "''::text, ''::text"},
      {{PgVariant::Greenplum, true, 90400},
       "NOT EXISTS (SELECT 1 FROM pg_partition_rule pr WHERE pr.parchildrelid = c.oid)",
       "NOT p.proisagg",
       "false",
       "''::text, ''::text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.server_version);
    EXPECT_EQ(partition_filter(c.flags), c.partitions);
    EXPECT_EQ(function_filter(c.flags), c.functions);
    EXPECT_EQ(procedure_filter(c.flags), c.procedures);
    EXPECT_EQ(column_codes_fragment(c.flags), c.codes);
  }
}

// An estimate of -1 means unknown and becomes nullopt, while 0 stays a real count. A plain view is
// the one kind here that cannot be expanded. The relkind "vv" must give a table, which shows that
// the letter is compared whole and not by its first character.
TEST(PgCatalogRows, TreeNodeFromRow) {
  const struct {
    CatalogRow row;
    ObjectKind kind;
    bool expandable;
    std::optional<std::uint64_t> estimate;
  } cases[] = {
      {{s("s"), s("t"), s("r"), s("-1"), s("c")}, ObjectKind::table, true, std::nullopt},
      {{s("s"), s("t"), s("p"), s("0"), s(nullptr)}, ObjectKind::table, true, 0},
      {{s("s"), s("t"), s("f"), s("12"), s(nullptr)}, ObjectKind::table, true, 12},
      {{s("s"), s("t"), s("v"), s("0"), s(nullptr)}, ObjectKind::view, false, 0},
      {{s("s"), s("t"), s("m"), s("3"), s(nullptr)}, ObjectKind::materialized_view, true, 3},
      {{s("s"), s("t"), s("vv"), s("3"), s(nullptr)}, ObjectKind::table, true, 3},
  };
  for (const auto& c : cases) {
    auto n = tree_node_from_row("db", c.row);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->object.kind, c.kind) << *c.row[2];
    EXPECT_EQ(n->object.database, "db");
    EXPECT_EQ(n->object.schema, "s");
    EXPECT_FALSE(n->object.parent);
    EXPECT_EQ(n->expandable, c.expandable);
    EXPECT_EQ(n->row_estimate, c.estimate);
    EXPECT_FALSE(n->current);
  }
  // The name is NULL here. A required column fails the row, unlike the comment, which may be NULL
  // as in the cases above.
  EXPECT_THAT(tree_node_from_row("db", {s("s"), s(nullptr), s("r"), s("0"), s(nullptr)}),
              ErrorIs(ErrorKind::internal, ::testing::HasSubstr("unexpected")));
}

// Rows read in place, as a long schema's answer is.
struct Rows final : RowSource {
  std::vector<CatalogRow> rows_;
  std::size_t rows() const override { return rows_.size(); }
  // The view points into rows_, so it is valid only until rows_ changes. A row shorter than `j`
  // reads as NULL, as the interface asks; `i` is not checked and must be below rows().
  std::optional<std::string_view> text(std::size_t i, std::size_t j) const override {
    if (j >= rows_[i].size() || !rows_[i][j]) return std::nullopt;
    return std::string_view(*rows_[i][j]);
  }
};

TEST(PgCatalogRows, TreeNodesFromRowsKeepOrderAndEveryField) {
  Rows rows;
  // The names are out of alphabetical order, so sorting would show. The second row has an estimate
  // that is no number, and the third ends after relkind, so its estimate and comment read as
  // missing; neither may fail the row.
  rows.rows_ = {{s("s"), s("b"), s("r"), s("7"), s("kept")},
                {s("s"), s("a"), s("v"), s("x"), s(nullptr)},
                {s("s"), s("c"), s("m")}};
  auto nodes = tree_nodes_from_rows("db", rows, 3);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  // Three rows plus a spare of three need room for at least 6 nodes, so the caller can append
  // without a reallocation.
  EXPECT_GE(nodes->capacity(), 6u);
  for (std::size_t i = 0; i < rows.rows_.size(); ++i) {
    auto one = tree_node_from_row("db", rows.rows_[i]);
    ASSERT_TRUE(one.has_value());
    // The bulk reader must agree with the single-row reader in every compared field, short row
    // included.
    EXPECT_EQ((*nodes)[i], *one) << i;
  }
  EXPECT_EQ((*nodes)[0].comment, "kept");
  EXPECT_EQ((*nodes)[0].row_estimate, 7);
  EXPECT_FALSE((*nodes)[1].row_estimate);
  EXPECT_EQ((*nodes)[1].object.name, "a");

  // One NULL schema after three good rows must fail the whole call; no partial list comes back.
  rows.rows_.push_back({s(nullptr), s("d"), s("r"), s("0"), s(nullptr)});
  EXPECT_THAT(tree_nodes_from_rows("db", rows),
              ErrorIs(ErrorKind::internal, ::testing::HasSubstr("unexpected relation row")));
}

TEST(PgCatalogRows, ForeignKeyRowsAndActions) {
  // After C++ unescaping the arrays read {x,"Y z"} and {id,"q\"r"}, so the last element must come
  // out as q"r. The update code "a" is NO ACTION, which is reported as no action at all.
  auto fk = foreign_key_from_row("db", {s("fk"), s("a"), s("child"), s("{x,\"Y z\"}"), s("b"),
                                        s("parent"), s("{id,\"q\\\"r\"}"), s("a"), s("c")});
  ASSERT_TRUE(fk.has_value());
  EXPECT_EQ(fk->source, table("a", "child"));
  EXPECT_EQ(fk->target, table("b", "parent"));
  EXPECT_THAT(fk->columns, ElementsAre("x", "Y z"));
  EXPECT_THAT(fk->target_columns, ElementsAre("id", "q\"r"));
  EXPECT_EQ(fk->on_update, std::nullopt);
  EXPECT_EQ(fk->on_delete, "CASCADE");
  // Naming std::pair in the first element gives the list its element type; the braced elements
  // after it convert to that type.
  for (auto [code, want] : {std::pair{"d", "SET DEFAULT"}, {"n", "SET NULL"}, {"r", "RESTRICT"}}) {
    EXPECT_EQ(foreign_key_action(code), want);
  }
  EXPECT_EQ(foreign_key_action("cc"), std::nullopt);
}

TEST(PgCatalogRows, ConstraintLetters) {
  EXPECT_EQ((*constraint_from_row({s("k"), s("x"), s("EXCLUDE USING gist (r WITH &&)")}))->kind,
            core::ConstraintKind::exclusion);
  EXPECT_EQ((*constraint_from_row({s("k"), s("p"), s("PRIMARY KEY (id)")}))->kind,
            core::ConstraintKind::primary_key);
  // The definition is NULL, yet the call succeeds with an empty optional: a skipped letter must
  // not need a definition.
  EXPECT_FALSE(*constraint_from_row({s("k"), s("t"), s(nullptr)}));
  EXPECT_FALSE(*constraint_from_row({s("k"), s("n"), s("NOT NULL id")}));
  // Redshift: the same letters without exclusion.
  const struct {
    const char* letter;
    bool kept;
  } redshift[] = {{"p", true},  {"f", true},  {"u", true}, {"c", true},
                  {"x", false}, {"t", false}, {"n", false}};
  for (const auto& c : redshift) {
    auto r = redshift_constraint_from_row({s("k"), s(c.letter), s("DEF")});
    // Two layers are checked: the Result must hold a value even for skipped letters, and the
    // optional inside it tells whether the constraint was kept.
    ASSERT_TRUE(r) << c.letter;
    EXPECT_EQ(r->has_value(), c.kept) << c.letter;
  }
}

// Identity "a" blocks editing and "d" allows it, though both count as generated. The flags follow
// the column's own type: a domain over integer (base 23) is not numeric, and bytea is not editable
// while bytea[] is. Both array rows have typtype "b", yet only the array of a composite sets
// display. A rowid column counts as generated only with the default unique_rowid(), not with 42.
TEST(PgCatalogRows, ColumnFlags) {
  // name, type, nullable, default, identity, generated, typid, typtype, elem, base, comment, pk
  const struct {
    CatalogRow row;
    bool generated, identity, editable, numeric, display;
  } cases[] = {
      // clang-format off
      {{s("id"), s("integer"), s("f"), s(nullptr), s("a"), s(""), s("23"), s("b"), s("0"), s("0"), s(nullptr), s("t")}, true, true, false, true, false},
      {{s("id"), s("bigint"), s("f"), s(nullptr), s("d"), s(""), s("20"), s("b"), s("0"), s("0"), s(nullptr), s("f")}, true, true, true, true, false},
      {{s("g"), s("numeric(10,2)"), s("t"), s("(a * 2)"), s(""), s("s"), s("1700"), s("b"), s("0"), s("0"), s(nullptr), s("f")}, true, false, false, true, false},
      {{s("b"), s("bytea"), s("t"), s(nullptr), s(""), s(""), s("17"), s("b"), s("0"), s("0"), s(nullptr), s("f")}, false, false, false, false, false},
      {{s("bs"), s("bytea[]"), s("t"), s(nullptr), s(""), s(""), s("1001"), s("b"), s("17"), s("0"), s(nullptr), s("f")}, false, false, true, false, false},
      {{s("m"), s("mood"), s("t"), s(nullptr), s(""), s(""), s("99001"), s("e"), s("0"), s("0"), s(nullptr), s("f")}, false, false, true, false, false},
      {{s("d"), s("positive"), s("t"), s(nullptr), s(""), s(""), s("99002"), s("d"), s("0"), s("23"), s(nullptr), s("f")}, false, false, true, false, false},
      {{s("p"), s("pair"), s("t"), s(nullptr), s(""), s(""), s("99003"), s("c"), s("0"), s("0"), s(nullptr), s("f")}, false, false, true, false, true},
      {{s("ps"), s("pair[]"), s("t"), s(nullptr), s(""), s(""), s("99004"), s("b"), s("99003"), s("0"), s(nullptr), s("f")}, false, false, true, false, true},
      {{s("r"), s("int4range"), s("t"), s(nullptr), s(""), s(""), s("3904"), s("r"), s("0"), s("0"), s(nullptr), s("f")}, false, false, true, false, true},
      {{s("rowid"), s("bigint"), s("f"), s("unique_rowid()"), s(""), s(""), s("20"), s("b"), s("0"), s("0"), s(nullptr), s("f")}, true, false, false, true, false},
      {{s("rowid"), s("bigint"), s("f"), s("42"), s(""), s(""), s("20"), s("b"), s("0"), s("0"), s(nullptr), s("f")}, false, false, true, true, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    auto col = column_from_row(c.row);
    ASSERT_TRUE(col.has_value());
    SCOPED_TRACE(col->data_type);
    EXPECT_EQ(col->generated, c.generated);
    EXPECT_EQ(col->identity, c.identity);
    EXPECT_EQ(col->editable, c.editable);
    EXPECT_EQ(col->numeric, c.numeric);
    EXPECT_EQ(col->display, c.display);
  }
}

// Empty parts are dropped, so "a,,b" gives two names, and doubled outer parentheses are stripped.
// A comma inside quotes does not split, and a doubled quote stands for one.
TEST(PgCatalogRows, ColumnLists) {
  const struct {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"()", {}},
      {"(  )", {}},
      {"(a)", {"a"}},
      {"((a, b))", {"a", "b"}},
      {"a,,b", {"a", "b"}},
      {R"((a, "B,c", "d""e"))", {"a", "B,c", "d\"e"}},
      {"(größe, \"ü\")", {"größe", "ü"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_column_list(c.text), c.want) << c.text;
  // An unquoted NULL is a missing element and is left out; the quoted "NULL" is an ordinary text
  // and stays.
  EXPECT_THAT(parse_text_array(R"({a,"b c",NULL,"NULL","x\"y"})"),
              ElementsAre("a", "b c", "NULL", "x\"y"));
  EXPECT_TRUE(parse_text_array("{}").empty());
}

TEST(PgCatalogRows, ForeignKeyDefinitions) {
  const core::ObjectRef source = table("src", "orders");
  const struct {
    // A target without a schema takes the source's, here "src". The quoted column "REFERENCES"
    // shows that the keyword is searched for only outside quotes. The x delimiter is needed where
    // a text contains a parenthesis followed by a quote, which would end a plain raw string.
    std::string_view text;
    std::optional<std::string> schema;
    std::string table;
    std::vector<std::string> columns, target_columns;
  } parsed[] = {
      {"FOREIGN KEY (a, b) REFERENCES s.t(c, d)", "s", "t", {"a", "b"}, {"c", "d"}},
      {"FOREIGN KEY (a) REFERENCES t(c) ON DELETE CASCADE", "src", "t", {"a"}, {"c"}},
      {R"(FOREIGN KEY (a) REFERENCES "My Schema"."T"(c))", "My Schema", "T", {"a"}, {"c"}},
      // Dots and parentheses inside quotes belong to the names.
      {R"x(FOREIGN KEY (a) REFERENCES "a.b"."c(d)"("x)y"))x", "a.b", "c(d)", {"a"}, {"x)y"}},
      {R"x(FOREIGN KEY ("REFERENCES") REFERENCES t(c))x", "src", "t", {"REFERENCES"}, {"c"}},
  };
  for (const auto& c : parsed) {
    auto fk = parse_foreign_key_definition("db", source, "k", c.text);
    ASSERT_TRUE(fk) << c.text;
    EXPECT_EQ(fk->name, "k");
    EXPECT_EQ(fk->source, source);
    EXPECT_EQ(fk->target, table(c.schema, c.table)) << c.text;
    EXPECT_EQ(fk->columns, c.columns);
    EXPECT_EQ(fk->target_columns, c.target_columns);
    // Holds even for the text with ON DELETE CASCADE, because the parser does not read actions.
    EXPECT_FALSE(fk->on_delete);
  }
  // With no schema on either side there is nothing to inherit, so the target's schema stays unset.
  EXPECT_EQ(parse_foreign_key_definition("db", table(std::nullopt, "o"), "k",
                                         "FOREIGN KEY (a) REFERENCES t(c)")
                ->target.schema,
            std::nullopt);
  // In order: no target columns, an unclosed list, another constraint type, lower-case keywords,
  // no table name, and a name of three parts.
  for (std::string_view bad :
       {"FOREIGN KEY (a) REFERENCES t", "FOREIGN KEY (a) REFERENCES t(c", "PRIMARY KEY (id)",
        "foreign key (a) references t(c)", "FOREIGN KEY (a) REFERENCES (c)",
        "FOREIGN KEY (a) REFERENCES a.b.c(c)"}) {
    EXPECT_FALSE(parse_foreign_key_definition("db", source, "k", bad)) << bad;
  }
}

// Display names are quoted only where needed: for upper case, spaces, quotes or a reserved word
// such as select. Quoted names always are, and both double an inner quote.
TEST(PgCatalogRows, NamesPatternsAndErrors) {
  EXPECT_EQ(pg_display_name(table("public", "orders")), "public.orders");
  EXPECT_EQ(pg_display_name(table("My Schema", "Order\"s")), R"("My Schema"."Order""s")");
  EXPECT_EQ(pg_display_name(table(std::nullopt, "select")), R"("select")");
  EXPECT_EQ(pg_quoted_name(table("public", "orders")), R"("public"."orders")");
  EXPECT_EQ(pg_quoted_name(table("a\"b", "c")), R"("a""b"."c")");
  EXPECT_THAT(core::Result<void>(object_gone(table("public", "orders"))),
              ErrorIs(ErrorKind::not_found, "public.orders no longer exists."));
  // A name the user sent is quoted as an excerpt, never echoed whole.
  const std::string huge(1'000'000, 's');
  // The excerpt is taken from the joined name, so 160 characters of the schema use it up and
  // "orders" does not appear.
  EXPECT_THAT(core::Result<void>(object_gone(table(huge, "orders"))),
              ErrorIs(ErrorKind::not_found, std::string(160, 's') + "\u2026 no longer exists."));
  // The backslash must be escaped along with _ and %, or it would itself escape the character
  // after it in the pattern.
  EXPECT_EQ(escape_like_pattern(R"(a_b%c\d)"), R"(a\_b\%c\\d)");
  EXPECT_EQ(finish_definition("x;\n \t\n"), "x;\n");
  EXPECT_THAT(require_trigger_table(std::nullopt),
              ErrorIs(ErrorKind::invalid_input, "A trigger needs its table."));
}

TEST(PgCatalogRows, TableDefinitionText) {
  core::TableStructure st;
  auto col = [](std::string name, std::string type, bool nullable, std::optional<std::string> def,
                std::optional<std::string> comment = std::nullopt) {
    core::ColumnInfo c;
    c.name = std::move(name);
    c.data_type = std::move(type);
    c.nullable = nullable;
    c.default_value = std::move(def);
    c.comment = std::move(comment);
    return c;
  };
  st.columns = {col("id", "integer", false, std::nullopt), col("Total", "numeric", true, "(a * 2)"),
                col("note", "text", true, "'x'::text", "it's")};
  st.constraints = {{core::ConstraintKind::primary_key, "t_pkey", "PRIMARY KEY (id)"}};
  // t_pkey backs the primary key, so its index must not be printed: the constraint already creates
  // it, and a second CREATE INDEX of that name would clash. t_note backs none and is printed.
  st.indexes = {
      {"t_pkey", "CREATE UNIQUE INDEX t_pkey ON s.t USING btree (id)", true, true, {"id"}, {}},
      {"t_note", "CREATE INDEX t_note ON s.t USING btree (note)", false, false, {"note"}, {}}};
  st.comment = "a 'table'";
  // Matched to st.columns by position: id is identity by default, Total is a stored generated
  // column, note is plain. For Total the default text "(a * 2)" becomes the generation expression,
  // wrapped in a further pair of parentheses.
  const std::vector<ColumnCodes> codes = {{"d", ""}, {"", "s"}, {"", ""}};
  EXPECT_EQ(render_table_definition(table("s", "t"), st, codes, {}),
            "CREATE TABLE s.t (\n"
            "  id integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
            "  \"Total\" numeric GENERATED ALWAYS AS ((a * 2)) STORED,\n"
            "  note text DEFAULT 'x'::text,\n"
            "  CONSTRAINT t_pkey PRIMARY KEY (id)\n"
            ");\n"
            "\nCREATE INDEX t_note ON s.t USING btree (note);"
            "\n\nCOMMENT ON TABLE s.t IS 'a ''table''';"
            "\nCOMMENT ON COLUMN s.t.note IS 'it''s';\n");

  TableExtras partitioned;
  partitioned.partition_key = "RANGE (id)";
  // Without columns or constraints the body is just an empty line. The partition clause follows
  // the closing parenthesis, and the semicolon moves to its end.
  EXPECT_EQ(render_table_definition(table("s", "p"), core::TableStructure{}, {}, partitioned),
            "CREATE TABLE s.p (\n\n)\nPARTITION BY RANGE (id);\n");
  TableExtras foreign;
  foreign.foreign_server = "Files";
  // The key before "=" becomes the option name and the rest a quoted literal, so the quote in a'b
  // is doubled. The server name is an identifier and is double-quoted for its capital.
  foreign.foreign_options = {"filename=/tmp/a'b", "format=csv"};
  core::TableStructure one;
  one.columns = {col("a", "text", true, std::nullopt)};
  EXPECT_EQ(render_table_definition(table("s", "f"), one, std::vector<ColumnCodes>{{}}, foreign),
            "CREATE FOREIGN TABLE s.f (\n  a text\n)\nSERVER \"Files\"\nOPTIONS (filename "
            "'/tmp/a''b', format "
            "'csv');\n");
}

TEST(PgCatalogRows, SchemaModelLimits) {
  // Rows of one table are adjacent, odd tables are views, and column c0 alone is in the primary
  // key.
  auto rows_for = [](int tables, int columns_each) {
    std::vector<CatalogRow> rows;
    for (int t = 0; t < tables; ++t) {
      for (int c = 0; c < columns_each; ++c) {
        rows.push_back({s("s"), std::string("t") + std::to_string(t), s(t % 2 ? "v" : "r"),
                        std::string("c") + std::to_string(c), s("integer"), s("t"),
                        s(c == 0 ? "t" : "f")});
      }
    }
    return rows;
  };
  // One table over kModelTables: the first 2000 are kept and the model is marked as truncated.
  auto cut = schema_model_from_rows("db", rows_for(2001, 1));
  EXPECT_EQ(cut->tables.size(), 2000u);
  EXPECT_TRUE(cut->truncated);
  // Exactly 2000 tables is still whole, and its 4000 rows are far below the row limit.
  auto whole = schema_model_from_rows("db", rows_for(2000, 2));
  EXPECT_EQ(whole->tables.size(), 2000u);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->tables[1].object.kind, ObjectKind::view);
  EXPECT_TRUE(whole->tables[0].columns[0].primary_key);
  EXPECT_FALSE(whole->tables[0].columns[1].primary_key);
  // Ten tables are well within the table limit, so only the rows can cut this: 10 * 4000 is
  // exactly kModelColumnRows. Reaching that limit already counts as truncated, since a full answer
  // cannot be told from one cut there.
  EXPECT_TRUE(schema_model_from_rows("db", rows_for(10, 4000))->truncated);
}

}  // namespace
}  // namespace zv::engines::postgres
