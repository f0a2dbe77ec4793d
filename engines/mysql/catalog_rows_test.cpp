/*
 * Feeds hand-written catalog rows to the pure readers and compares what they return, with no
 * server or connection. Several tests walk a local table of cases and print the input beside a
 * mismatch, so a new rule often needs just one more row. Index rows pass through index_column_row
 * first, and its results feed index_definitions and row_identity_key. The two join functions are
 * checked on their own, but the rows expected of them have the cell order that key_constraints and
 * fold_foreign_keys read, so that order has to change on both sides together.
 */
#include "engines/mysql/catalog_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"

namespace zv::engines::mysql {
namespace {

using core::ObjectKind;
using core::TextRow;
using ::testing::ElementsAre;

// Decides the quoting in the expected texts: a plain name stays bare, while a reserved word, a
// space or a backtick in a name brings backticks.
const core::SqlDialect& dialect() { return core::mysql_dialect(); }

// Leaves both optional fields empty, because whole references are compared with EXPECT_EQ below
// and a filled one would make them unequal.
core::ObjectRef table(std::string db, std::string name) {
  return core::ObjectRef{ObjectKind::table, std::move(db), std::nullopt, std::move(name),
                         std::nullopt};
}

// The limits come in pairs: 9223372036854775807 fits and one more gives nullopt, and likewise on
// the negative side. The lowest value must still be read although its digits without the sign
// exceed INT64_MAX, so a reader that converts the digits first and negates afterwards would fail
// here.
TEST(MysqlCatalogRows, CellI64ReadsOnlyWholeDecimals) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_i64(TextRow{c.text}, 0), c.want) << c.text.value_or("NULL");
  }
  // The row has one cell, so index 1 lies past its end; that must read like NULL and not touch
  // memory outside the row.
  EXPECT_EQ(cell_i64(TextRow{"1"}, 1), std::nullopt);
}

// The comparison is case-sensitive and, for sequences, on the whole text: SEQUENCES and sequence
// both end up as tables. SYSTEM VIEW counts as a view through the word it contains, while SYSTEM
// VERSIONED, MariaDB's type for a table that keeps its row history, stays a table.
TEST(MysqlCatalogRows, KindForTableType) {
  const struct {
    std::optional<std::string> type;
    ObjectKind kind;
  } cases[] = {
      {"BASE TABLE", ObjectKind::table},       {"VIEW", ObjectKind::view},
      {"SYSTEM VIEW", ObjectKind::view},       {"SEQUENCE", ObjectKind::sequence},
      {"SEQUENCES", ObjectKind::table},        {"sequence", ObjectKind::table},
      {"SYSTEM VERSIONED", ObjectKind::table}, {std::nullopt, ObjectKind::table},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind_for_table_type(c.type), c.kind) << c.type.value_or("NULL");
}

TEST(MysqlCatalogRows, TableNodesCarryEstimatesOnlyForTables) {
  const core::TreeNode t = table_node(TextRow{"shop", "orders", "BASE TABLE", "12", ""});
  EXPECT_EQ(t.object.kind, ObjectKind::table);
  EXPECT_TRUE(t.expandable);
  EXPECT_EQ(t.row_estimate, 12);
  // An empty description gives no comment, so a caller has one absent state to handle and not two.
  EXPECT_EQ(t.comment, std::nullopt);
  // The view's row carries 12 and a description, and both must be dropped along with the ability
  // to expand.
  const core::TreeNode v = table_node(TextRow{"shop", "totals", "VIEW", "12", "a view"});
  EXPECT_EQ(v.object.kind, ObjectKind::view);
  EXPECT_FALSE(v.expandable);
  EXPECT_EQ(v.row_estimate, std::nullopt);
  EXPECT_EQ(v.comment, std::nullopt);
  // Four NULL cells and no fifth: the absent description must not be read out of range, the NULL
  // name becomes an empty text, and the type falls back to table.
  const core::TreeNode n =
      table_node(TextRow{std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(n.object.name, "");
  EXPECT_EQ(n.object.kind, ObjectKind::table);
}

// The same text differs in meaning by flavour: NULL from MariaDB is the expression and gives no
// default, while from MySQL it is a four-letter string and comes back quoted. With
// default_generated in EXTRA the value is an expression. CURRENT_TIMESTAMP, now() and
// localtimestamp stay bare; others such as uuid() gain the parentheses MySQL requires around a
// general expression default. A value that already has parentheses gets a second pair, and an
// empty one becomes ().
TEST(MysqlCatalogRows, ColumnDefaultsBecomeSqlText) {
  const struct {
    std::optional<std::string> value;
    std::string_view extra;
    Flavour flavour;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, "", Flavour::mysql, std::nullopt},
      {std::nullopt, "", Flavour::mariadb, std::nullopt},
      {"NULL", "", Flavour::mariadb, std::nullopt},
      {"'O''Brien'", "", Flavour::mariadb, "'O''Brien'"},
      {"current_timestamp()", "", Flavour::mariadb, "current_timestamp()"},
      // MySQL 8 reports values; expression defaults are marked in EXTRA.
      {"O'Brien", "", Flavour::mysql, "'O''Brien'"},
      {"a\\b", "", Flavour::mysql, "'a\\\\b'"},
      {"NULL", "", Flavour::mysql, "'NULL'"},
      {"0", "", Flavour::singlestore, "'0'"},
      {"CURRENT_TIMESTAMP", "default_generated", Flavour::mysql, "CURRENT_TIMESTAMP"},
      {"CURRENT_TIMESTAMP(3)", "default_generated on update current_timestamp(3)", Flavour::mysql,
       "CURRENT_TIMESTAMP(3)"},
      {"now()", "default_generated", Flavour::mysql, "now()"},
      {"localtimestamp", "default_generated", Flavour::mysql, "localtimestamp"},
      {"curdate()", "default_generated", Flavour::mysql, "(curdate())"},
      {"(rand() * 10)", "default_generated", Flavour::mysql, "((rand() * 10))"},
      {"uuid()", "default_generated", Flavour::singlestore, "(uuid())"},
      {"", "default_generated", Flavour::mysql, "()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_default_text(c.value, c.extra, c.flavour), c.want) << c.value.value_or("NULL");
  }
}

// The generated flag is wider than computed columns: the auto_increment key has it too, yet
// remains editable, whereas the VIRTUAL, PERSISTENT and STORED columns do not. Blob, spatial and
// bit columns are not editable either. POINT in upper case must be recognised like point, and bit
// does not count as numeric although year does.
TEST(MysqlCatalogRows, ColumnFlags) {
  const struct {
    TextRow row;
    bool generated, identity, editable, numeric, nullable, primary;
  } cases[] = {
      {{"id", "bigint(20)", "NO", std::nullopt, "PRI", "auto_increment", "bigint", "the key"},
       true,
       true,
       true,
       true,
       false,
       true},
      {{"total", "decimal(12,2)", "YES", std::nullopt, "", "VIRTUAL GENERATED", "decimal", ""},
       true,
       false,
       false,
       true,
       true,
       false},
      {{"kept", "int", "YES", std::nullopt, "", "PERSISTENT GENERATED", "int", ""},
       true,
       false,
       false,
       true,
       true,
       false},
      {{"kept8", "int", "YES", std::nullopt, "", "STORED GENERATED", "int", ""},
       true,
       false,
       false,
       true,
       true,
       false},
      {{"photo", "blob", "YES", std::nullopt, "", "", "blob", ""},
       false,
       false,
       false,
       false,
       true,
       false},
      {{"spot", "point", "NO", std::nullopt, "", "", "POINT", ""},
       false,
       false,
       false,
       false,
       false,
       false},
      {{"flags", "bit(3)", "NO", std::nullopt, "", "", "bit", ""},
       false,
       false,
       false,
       false,
       false,
       false},
      {{"name", "varchar(10)", "YES", "'x'", "UNI", "", "varchar", ""},
       false,
       false,
       true,
       false,
       true,
       false},
      {{"y", "year(4)", "YES", std::nullopt, "", "", "year", ""},
       false,
       false,
       true,
       true,
       true,
       false},
  };
  for (const auto& c : cases) {
    const core::ColumnInfo info = column_info(c.row, Flavour::mariadb);
    // Dereferenced without a check, so a new case needs a first cell that is not NULL.
    const std::string name = *c.row[0];
    EXPECT_EQ(info.generated, c.generated) << name;
    EXPECT_EQ(info.identity, c.identity) << name;
    EXPECT_EQ(info.editable, c.editable) << name;
    EXPECT_EQ(info.numeric, c.numeric) << name;
    EXPECT_EQ(info.nullable, c.nullable) << name;
    // Follows COLUMN_KEY: PRI sets the flag, while UNI on the name column leaves it false.
    EXPECT_EQ(info.primary_key, c.primary) << name;
    EXPECT_FALSE(info.display) << name;
  }
  EXPECT_EQ(column_info(cases[0].row, Flavour::mariadb).comment, "the key");
  EXPECT_EQ(column_info(cases[1].row, Flavour::mariadb).comment, std::nullopt);
}

// Six rows become five constraints, since the two fk_region rows are neighbours and share a name.
// A target in the database passed in, shop, is written without it, while regions keeps geo in
// front. RESTRICT and NO ACTION are left out because InnoDB behaves that way without a clause, so
// fk_region ends in ON UPDATE CASCADE alone.
TEST(MysqlCatalogRows, KeyConstraintsGroupRowsAndNameTheirTargets) {
  const std::vector<TextRow> rows = {
      {"PRIMARY", "PRIMARY KEY", "id", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"email", "UNIQUE", "e mail", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"fk_region", "FOREIGN KEY", "region", "geo", "regions", "region", "CASCADE", "RESTRICT"},
      {"fk_region", "FOREIGN KEY", "code", "geo", "regions", "code", "CASCADE", "RESTRICT"},
      {"fk_cust", "FOREIGN KEY", "cust", "shop", "customers", "id", "NO ACTION", "SET NULL"},
      {"fk_cust2", "FOREIGN KEY", "cust", "shop", "select", "id", std::nullopt, std::nullopt},
  };
  const auto out = key_constraints(rows, "shop", dialect());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].kind, core::ConstraintKind::primary_key);
  EXPECT_EQ(out[0].definition, "PRIMARY KEY (id)");
  EXPECT_EQ(out[1].kind, core::ConstraintKind::unique);
  EXPECT_EQ(out[1].definition, "UNIQUE (`e mail`)");
  EXPECT_EQ(out[2].definition,
            "FOREIGN KEY (region, code) REFERENCES geo.regions (region, code) ON UPDATE CASCADE");
  EXPECT_EQ(out[3].definition, "FOREIGN KEY (cust) REFERENCES customers (id) ON DELETE SET NULL");
  EXPECT_EQ(out[4].definition, "FOREIGN KEY (cust) REFERENCES `select` (id)");
  // MySQL 5 reports the primary key as a UNIQUE named PRIMARY.
  const auto legacy =
      key_constraints(std::vector<TextRow>{{"PRIMARY", "UNIQUE", "id"}}, "shop", dialect());
  // The legacy row stops after three cells, so the absent target and rule cells must read as NULL.
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].kind, core::ConstraintKind::primary_key);
}

TEST(MysqlCatalogRows, IndexDefinitions) {
  const std::vector<IndexColumnRow> rows = {
      index_column_row({"PRIMARY", "0", "id", std::nullopt, "A", "BTREE"}),
      index_column_row({"by_name", "1", "name", "10", "A", "BTREE"}),
      index_column_row({"by_name", "1", "placed", std::nullopt, "D", "BTREE"}),
      index_column_row({"by_expr", "1", std::nullopt, std::nullopt, "A", "BTREE"}),
      index_column_row({"ft", "1", "bio", std::nullopt, std::nullopt, "FULLTEXT"}),
      index_column_row({"ft_u", "0", "bio", std::nullopt, std::nullopt, "FULLTEXT"}),
      index_column_row({"geo", "1", "spot", "32", "A", "SPATIAL"}),
      index_column_row({"h", "0", "k", std::nullopt, std::nullopt, "HASH"}),
      index_column_row({"lh", "1", "k", std::nullopt, std::nullopt, "LSM HASH"}),
      index_column_row({"sk", "1", "ts", std::nullopt, "A", "CLUSTERED COLUMNSTORE"}),
      index_column_row({"odd`ix", "0", "we`ird", std::nullopt, "A", "BTREE"}),
  };
  const auto out = index_definitions(table("shop", "t"), rows, dialect());
  std::vector<std::string> defs;
  for (const auto& i : out) defs.push_back(i.definition);
  // The eleven rows give ten definitions, as the two by_name rows form one index. There, (10)
  // comes from SUB_PART and DESC from collation D. NON_UNIQUE 0 on ft_u brings no UNIQUE, since a
  // full-text index cannot be unique. HASH and LSM HASH both end in USING HASH, and CLUSTERED
  // COLUMNSTORE is written as SingleStore's SORT KEY. A backtick inside a name is doubled.
  EXPECT_THAT(defs, ElementsAre("PRIMARY KEY (id)",
                                "CREATE INDEX by_name ON shop.t (name(10), placed DESC)",
                                "CREATE INDEX by_expr ON shop.t ((expression))",
                                "CREATE FULLTEXT INDEX ft ON shop.t (bio)",
                                "CREATE FULLTEXT INDEX ft_u ON shop.t (bio)",
                                "CREATE SPATIAL INDEX geo ON shop.t (spot(32))",
                                "CREATE UNIQUE INDEX h ON shop.t (k) USING HASH",
                                "CREATE INDEX lh ON shop.t (k) USING HASH", "SORT KEY sk (ts)",
                                "CREATE UNIQUE INDEX `odd``ix` ON shop.t (`we``ird`)"));
  EXPECT_TRUE(out[0].primary);
  EXPECT_TRUE(out[0].unique);
  EXPECT_THAT(out[1].columns, ElementsAre("name", "placed"));
  // An expression part has no column name to list, so the index shows it in the definition text
  // alone.
  EXPECT_TRUE(out[2].columns.empty());
  for (const auto& i : out) EXPECT_FALSE(i.size_bytes);
  std::vector<bool> plain;
  for (const auto& i : out) plain.push_back(i.plain);
  // Positions 0 and 9, PRIMARY and odd`ix, are the plain ones. by_name fails on its prefix and its
  // descending part, by_expr on the expression, and sk on its index type.
  EXPECT_THAT(plain,
              ElementsAre(true, false, false, false, false, false, false, false, false, true));
}

// The chosen columns must identify one row, and a unique index accepts several NULLs, so a
// nullable part rules its index out. Indexes are tried in row order and a failing one is passed
// over as a whole: in the last case u is lost through n, although a is fine, and w supplies b.
TEST(MysqlCatalogRows, RowIdentityTakesTheFirstWholeNotNullUniqueIndex) {
  // The name ties an index part to its column. For zz there is no such column, so nothing shows it
  // to be NOT NULL and its index is not taken.
  const auto col = [](std::string name, bool nullable) {
    core::ColumnInfo c;
    c.name = std::move(name);
    c.nullable = nullable;
    return c;
  };
  const std::vector<core::ColumnInfo> columns = {col("a", false), col("b", false), col("n", true)};
  // The short rows leave out trailing cells, which read as NULL; without SUB_PART a part counts as
  // a whole column.
  const auto rows = [](std::initializer_list<TextRow> list) {
    std::vector<IndexColumnRow> out;
    for (const auto& r : list) out.push_back(index_column_row(r));
    return out;
  };
  const struct {
    const char* name;
    std::vector<IndexColumnRow> rows;
    std::vector<std::string> want;
  } cases[] = {
      {"primary first", rows({{"PRIMARY", "0", "a"}, {"u", "0", "b"}}), {"a"}},
      {"composite", rows({{"u", "0", "a"}, {"u", "0", "b"}}), {"a", "b"}},
      {"nullable skipped", rows({{"u", "0", "n"}, {"v", "0", "b"}}), {"b"}},
      {"only nullable", rows({{"u", "0", "n"}}), {}},
      {"prefix never", rows({{"u", "0", "a", "10"}}), {}},
      {"expression never", rows({{"u", "0", std::nullopt}}), {}},
      {"not unique", rows({{"i", "1", "a"}}), {}},
      {"unknown column", rows({{"u", "0", "zz"}}), {}},
      {"one bad part spoils it", rows({{"u", "0", "a"}, {"u", "0", "n"}, {"w", "0", "b"}}), {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(row_identity_key(c.rows, columns), c.want) << c.name;
}

// The source table is part of what separates two keys. Rows two and three are neighbours and both
// named fk, but one belongs to lines and the other to orders, so four rows give three keys.
TEST(MysqlCatalogRows, ForeignKeysFoldByNameAndSource) {
  const std::vector<TextRow> rows = {
      {"fk", "shop", "lines", "region", "geo", "regions", "region", "CASCADE", "RESTRICT"},
      {"fk", "shop", "lines", "code", "geo", "regions", "code", "CASCADE", "RESTRICT"},
      // Same constraint name on another table: a key of its own.
      {"fk", "shop", "orders", "region", "geo", "regions", "region", "NO ACTION", "SET NULL"},
      {"fk2", "shop", "orders", std::nullopt, "shop", "c", std::nullopt, std::nullopt,
       std::nullopt},
  };
  const auto keys = fold_foreign_keys(rows);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_THAT(keys[0].columns, ElementsAre("region", "code"));
  EXPECT_THAT(keys[0].target_columns, ElementsAre("region", "code"));
  EXPECT_EQ(keys[0].target, table("geo", "regions"));
  EXPECT_EQ(keys[0].source, table("shop", "lines"));
  EXPECT_EQ(keys[0].on_update, "CASCADE");
  // RESTRICT becomes nullopt, as NO ACTION does two keys' checks further on, so a rule that is set
  // is one worth showing.
  EXPECT_EQ(keys[0].on_delete, std::nullopt);
  EXPECT_EQ(keys[1].source, table("shop", "orders"));
  EXPECT_EQ(keys[1].on_update, std::nullopt);
  EXPECT_EQ(keys[1].on_delete, "SET NULL");
  // NULL column names add nothing to the lists, but the key itself is kept.
  EXPECT_TRUE(keys[2].columns.empty());
}

// The PRIMARY row sits between the two fk rows on purpose of the order check: the constraint list
// decides the order, and a and b keep theirs within fk. Rows of one name must come out side by
// side, because key_constraints groups consecutive rows. PRIMARY has no rule row and gets NULL in
// the last two cells.
TEST(MysqlCatalogRows, KeyRowsJoinInConstraintThenPositionOrder) {
  const std::vector<TextRow> constraints = {
      {"PRIMARY", "PRIMARY KEY"}, {"fk", "FOREIGN KEY"}, {"no_columns", "UNIQUE"}};
  const std::vector<TextRow> columns = {
      {"fk", "a", "geo", "r", "x"},
      {"PRIMARY", "id", std::nullopt, std::nullopt, std::nullopt},
      {"fk", "b", "geo", "r", "y"},
  };
  const std::vector<TextRow> rules = {{"fk", "CASCADE", "SET NULL"}};
  const std::vector<TextRow> want = {
      {"PRIMARY", "PRIMARY KEY", "id", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"fk", "FOREIGN KEY", "a", "geo", "r", "x", "CASCADE", "SET NULL"},
      {"fk", "FOREIGN KEY", "b", "geo", "r", "y", "CASCADE", "SET NULL"},
  };
  EXPECT_EQ(join_key_rows(constraints, columns, rules), want);
}

// The rule rows come in the opposite order and share the name fk, so a match needs table and name
// together; by name alone, lines could receive the SET NULL that belongs to orders. The key named
// gone has no rule row and drops out.
TEST(MysqlCatalogRows, ForeignKeyRowsTakeTheRulesOfTheirOwnTable) {
  const std::vector<TextRow> columns = {
      {"fk", "shop", "lines", "region", "geo", "regions", "region"},
      {"fk", "shop", "orders", "region", "geo", "regions", "region"},
      {"gone", "shop", "orders", "c", "shop", "c", "id"},
  };
  const std::vector<TextRow> rules = {{"orders", "fk", "NO ACTION", "SET NULL"},
                                      {"lines", "fk", "CASCADE", "RESTRICT"}};
  const std::vector<TextRow> want = {
      {"fk", "shop", "lines", "region", "geo", "regions", "region", "CASCADE", "RESTRICT"},
      {"fk", "shop", "orders", "region", "geo", "regions", "region", "NO ACTION", "SET NULL"},
  };
  EXPECT_EQ(join_foreign_key_rows(columns, rules), want);
}

// An alias with its column, such as `o`.`id`, looks just like a database with its table, so it is
// returned as a candidate. A doubled quote or a backslash before a quote must not end a literal,
// or `x`.`y` and `a`.`b` would be reported. An unclosed name, or one with nothing after the dot,
// yields no pair.
TEST(MysqlCatalogRows, QuotedPairsOfAViewDefinition) {
  using P = std::pair<std::string, std::string>;
  const struct {
    std::string_view text;
    std::vector<P> want;
  } cases[] = {
      {"select `o`.`id` AS `id` from (`shop`.`orders` `o` join `geo`.`r` `x`)",
       {P{"o", "id"}, P{"shop", "orders"}, P{"geo", "r"}}},
      {"select `shop`.`orders`.`id` AS `id` from `shop`.`orders`", {P{"shop", "orders"}}},
      {"select 'a `x`.`y` b' AS `s` from `d`.`t`", {P{"d", "t"}}},
      {"select 'it''s `x`.`y`', \"q\\\"`a`.`b`\" from `d`.`odd``name`", {P{"d", "odd`name"}}},
      {"select `unterminated", {}},
      {"select `a`.", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_pairs_in_definition(c.text), c.want) << c.text;
}

// Trimming goes by characters, not bytes: U+00A0, U+3000 and U+2028 take several bytes in UTF-8
// and go as a whole, while é keeps both of its own. The byte 0xff is not valid UTF-8; it ends the
// trimming and stays.
TEST(MysqlCatalogRows, TrailingWhiteSpaceIsUnicodes) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"  a b \t\r\n", "  a b"},
      {"x\u00a0\u3000\u2028", "x"},
      {"x\u200b", "x\u200b"},  // zero width space is not White_Space
      {"\u00e9 ", "\u00e9"},
      {"   ", ""},
      {"", ""},
      {"a\xff ", "a\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_white_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::engines::mysql
