/*
 * Exercises the comparison helpers with tables of cases, each run in a loop under SCOPED_TRACE so
 * that a failure names its row. Tables come from the Table builder of the fixtures and are passed
 * where a DiffTable is expected. The cases pin exact output text, so a change to a separator, to
 * the case rules or to the escaping shows up here. Constraints are checked twice over, by
 * signature and by the change that goes with it.
 */
#include "core/schema_diff/descriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/schema_diff/diff_fixtures.h"

namespace zv::core {
namespace {

using diff_testing::Table;
using diff_testing::table_ref;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;
using SC = SchemaChange;

// Covers the two limits of normalisation: white space is recognised across Unicode, yet letters
// are lowered in ASCII alone. Space is shrunk but never removed inside the text, so "varchar( 20)"
// stays different from "varchar(20)". The last row splits its literal after \xff because B is a
// hex digit and would otherwise join the escape.
TEST(NormalizeSqlText, CollapsesUnicodeSpaceAndLowersAsciiOnly) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"character  varying", "character varying"},
      {"CHARACTER VARYING", "character varying"},
      {"varchar(20)", "varchar(20)"},
      {"varchar( 20)", "varchar( 20)"},  // collapsed, not removed
      {" \t\n\r\v\f ", ""},
      {"", ""},
      {"  a\tb  ", "a b"},
      {"a\u00a0\u3000b\u2028c\u0085d", "a b c d"},
      {"ÄBC É", "Äbc É"},  // non-ASCII capitals stay
      {"nextval('S1.T'::regclass)", "nextval('s1.t'::regclass)"},
      {"a\xff" "B", "a\xff" "b"},  // invalid bytes are kept as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_sql_text(c.text), c.expected);
  }
}

// The first row mixes partition and clustering roles and adds a primary key on x: the expected
// "(a, b), c, d desc" shows that roles are regrouped and that x is ignored. Clustering roles alone
// still print the empty pair of brackets.
TEST(IndexColumnsText, KeyRolesElsePrimaryIndex) {
  const struct {
    DiffTable table;
    std::string_view expected;
  } cases[] = {
      {Table("t")
           .role("a", KeyRoleKind::partition)
           .role("c", KeyRoleKind::clustering)
           .role("b", KeyRoleKind::partition)
           .role("d", KeyRoleKind::clustering, true)
           .pk({"x"}),
       "(a, b), c, d desc"},
      {Table("t").role("c", KeyRoleKind::clustering), "(), c"},
      {Table("t").index("i", {"a"}).pk({"a", "b"}), "a, b"},
      {Table("t").index("i", {"a"}, true), ""},
      {Table("t").pk({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(index_columns_text(c.table), c.expected);
  }
  // Only the first primary index counts, even when it has no columns.
  Table two("t");
  // The search stops at the first primary index, whose column list joins to an empty string, so
  // the second key on a is never reached.
  two.pk({}).pk({"a"});
  EXPECT_EQ(index_columns_text(two), "");
}

TEST(TableIndex, TablesOnlyAndTheFirstOfOneName) {
  const std::vector<DiffTable> tables = {Table("a").col("x", "int"), Table("v").kind(ObjectKind::view),
                                         Table("a").col("y", "int"), Table("b")};
  // Both entries called a are listed, while the view v is left out. The map below holds two
  // entries for the same input.
  EXPECT_THAT(table_names(tables), ElementsAre("a", "a", "b"));
  const auto index = index_tables_by_name(tables);
  EXPECT_EQ(index.size(), 2u);
  // ASSERT stops the test here if the key is missing, since at would throw on the next line.
  ASSERT_TRUE(index.contains("a"));
  // The two tables named a differ in their column, x against y, which tells which of them was
  // kept.
  EXPECT_EQ(index.at("a")->structure.columns.front().name, "x");
  EXPECT_FALSE(index.contains("v"));
}

// Each nullopt row stops the parser at a different point: an empty name, a missing bracket, an
// unclosed quote, text after the list, or a keyword that doesn't match exactly. In the third row
// the doubled quote inside "x""y" becomes one, giving x"y.
TEST(UniqueDefinitionColumns, TheQuotedNameListOnly) {
  const struct {
    std::string_view definition;
    std::optional<Strings> expected;
  } cases[] = {
      {"UNIQUE (a)", Strings{"a"}},
      {"UNIQUE (a, \"b c\")", Strings{"a", "b c"}},
      {" UNIQUE(\"x\"\"y\",z) ", Strings{"x\"y", "z"}},
      {"UNIQUE ()", std::nullopt},
      {"UNIQUE (a", std::nullopt},
      {"UNIQUE (\"a)", std::nullopt},
      {"UNIQUE (a) DEFERRABLE", std::nullopt},
      {"unique (a)", std::nullopt},
      {"PRIMARY KEY (a)", std::nullopt},
      {"UNIQUE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    // Compares optionals, so a refusal and an empty list would count as different results.
    EXPECT_EQ(unique_definition_columns(c.definition), c.expected);
  }
}

TEST(DescribeConstraint, SignaturesAndChanges) {
  // Stands for the table on the destination side. Each expected change must carry this reference
  // and not the location the constraint was read from.
  const ObjectRef ref = table_ref("t", "dst", "db2");
  const SideLocation origin{"d", "s"};
  const SideLocation destination{"db2", "dst"};
  const ObjectRef parent = table_ref("p");
  // Same table name as parent but in schema other, so it doesn't match the origin and must come
  // through unchanged. no_schema does the same for a missing schema, which is not equal to "s".
  const ObjectRef elsewhere = table_ref("p", "other");
  const ObjectRef no_schema = table_ref("p", std::nullopt);
  // What parent must turn into: same name, with the database and schema of destination.
  const ObjectRef repointed = table_ref("p", "dst", "db2");
  const struct {
    std::string_view label;
    DiffTable table;
    std::string_view name;
    // Set signature and change together or leave both empty: the loop reads change whenever a
    // signature is expected.
    std::optional<std::string> signature;
    std::optional<SchemaChange> change;
  } cases[] = {
      {"unique from its index", Table("t").unique("u", {"a", "b"}), "u", "unique (a,b)",
       SchemaChange{SC::AddUnique{ref, "u", {"a", "b"}}}},
      {"unique from its definition",
       Table("t").constraint(ConstraintKind::unique, "t_a_b c_key", "UNIQUE (a, \"b c\")"),
       "t_a_b c_key", "unique (a,b c)", SchemaChange{SC::AddUnique{ref, "t_a_b c_key", {"a", "b c"}}}},
      {"unique without index or column list", Table("t").constraint(ConstraintKind::unique, "u", "UNIQUE"),
       "u", std::nullopt, std::nullopt},
      {"check with keyword", Table("t").check("c", "  CHECK (a > 0) "), "c", "check (a > 0)",
       SchemaChange{SC::AddCheck{ref, "c", "(a > 0)"}}},
      {"check without keyword", Table("t").check("c", "a  >  0"), "c", "check a > 0",
       SchemaChange{SC::AddCheck{ref, "c", "a  >  0"}}},
      {"check keyword in lower case stays", Table("t").check("c", "check (a > 0)"), "c",
       "check check (a > 0)", SchemaChange{SC::AddCheck{ref, "c", "check (a > 0)"}}},
      {"check keyword repeated", Table("t").check("c", "CHECKCHECK (A)"), "c", "check (a)",
       SchemaChange{SC::AddCheck{ref, "c", "(A)"}}},
      {"foreign key in the origin schema", Table("t").fk("f", {"a", "b"}, parent, {"x", "y"}, "CASCADE"),
       "f", "fk (a,b) -> p (x,y) Some(\"CASCADE\") None",
       SchemaChange{SC::AddForeignKey{ref, "f", {"a", "b"}, repointed, {"x", "y"}, "CASCADE", std::nullopt}}},
      {"foreign key into another schema",
       Table("t").fk("f", {"a"}, elsewhere, {"x"}, std::nullopt, "SET NULL"), "f",
       "fk (a) -> p (x) None Some(\"SET NULL\")",
       SchemaChange{SC::AddForeignKey{ref, "f", {"a"}, elsewhere, {"x"}, std::nullopt, "SET NULL"}}},
      {"foreign key without schema against a schema", Table("t").fk("f", {"a"}, no_schema, {"x"}), "f",
       "fk (a) -> p (x) None None",
       SchemaChange{SC::AddForeignKey{ref, "f", {"a"}, no_schema, {"x"}, std::nullopt, std::nullopt}}},
      {"foreign key action escaped", Table("t").fk("f", {"a"}, parent, {"x"}, "a\"b\\c\n"), "f",
       "fk (a) -> p (x) Some(\"a\\\"b\\\\c\\n\") None",
       SchemaChange{SC::AddForeignKey{ref, "f", {"a"}, repointed, {"x"}, "a\"b\\c\n", std::nullopt}}},
      {"foreign key without its key entry",
       Table("t").constraint(ConstraintKind::foreign_key, "f", "FOREIGN KEY (a) REFERENCES p (x)"), "f",
       std::nullopt, std::nullopt},
      {"primary key", Table("t").pk({"a"}), "t_pkey", std::nullopt, std::nullopt},
      {"exclusion", Table("t").constraint(ConstraintKind::exclusion, "e", "EXCLUDE USING gist (r WITH &&)"),
       "e", std::nullopt, std::nullopt},
      {"unknown name", Table("t").check("c", "CHECK (a)"), "C", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto d = describe_constraint(c.table, c.name, ref, origin, destination);
    // Must be an ASSERT, as the lines below dereference both optionals. Once the two agree, an
    // empty d means that the row expects no description, and the loop moves on.
    ASSERT_EQ(d.has_value(), c.signature.has_value());
    if (!d) continue;
    EXPECT_EQ(d->signature, *c.signature);
    // Compares the whole change, which catches what the signature leaves out, such as the target's
    // schema or the original spacing of a check: "a  >  0" is kept in the change though the
    // signature reads "check a > 0".
    EXPECT_EQ(d->change, *c.change);
  }
}

TEST(DescribeConstraint, ChecksEqualUpToCaseAndSpacingAfterTheKeyword) {
  const ObjectRef ref = table_ref("t");
  const SideLocation at{"d", "s"};
  // Dereferences the result unchecked, which holds because the table is built with a check named
  // c. The signature is returned by value, so it outlives the temporary description. One location
  // serves as origin and destination, as a check uses neither.
  const auto signature = [&](std::string definition) {
    return describe_constraint(Table("t").check("c", std::move(definition)), "c", ref, at, at)->signature;
  };
  // Both sides reduce to "check (a > 0)": the keyword is cut, the tab and the double space become
  // one space, and A is lowered.
  EXPECT_EQ(signature("CHECK (A  >\t0)"), signature("CHECK (a > 0)"));
  // The lower-case keyword isn't cut, so the left side reads "check check (a > 0)".
  EXPECT_NE(signature("check (a > 0)"), signature("CHECK (a > 0)"));
}

TEST(IndexKinds, ComparableAndExpression) {
  Table t("t");
  // The order of these calls sets the positions used in the cases below, with the primary index at
  // 0 and the unique one at 1. Add new indexes at the end, or renumber the at values.
  t.pk({"a"}).unique("u", {"b"}).index("i", {"c"}).index("e", {}).index("p", {"c"}, false, false);
  // A reference into t, so t must stay alive and unchanged while the cases run.
  const TableStructure& s = t.get().structure;
  const struct {
    std::size_t at;
    bool comparable;
    bool expression;
  } cases[] = {
      {0, false, false},  // the primary index
      {1, false, false},  // backs the unique constraint
      {2, true, false},
      {3, true, true},    // no column list
      {4, true, true},    // the engine says the columns do not rebuild it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(s.indexes[c.at].name);
    EXPECT_EQ(is_comparable_index(s, s.indexes[c.at]), c.comparable);
    EXPECT_EQ(is_expression_index(s.indexes[c.at]), c.expression);
  }
}

// The first table checks which literals are found, the second how qualifiers affect equality. In
// the first, "mynextval" fails the word start, nextval(x) has no quoted name, 'nextval' has no
// bracket after it, and the open literal never closes, so all four give an empty list.
TEST(Defaults, SequencesAndOwnSchemaQualifiers) {
  const struct {
    std::string_view text;
    Strings sequences;
  } found[] = {
      {"nextval('s1.t_id_seq'::regclass)", {"s1.t_id_seq"}},
      {"NEXTVAL ( 'a''b' )", {"a'b"}},
      {"coalesce(nextval('x'), nextval('\"Y\".z'))", {"x", "\"Y\".z"}},
      {"mynextval('x')", {}},
      {"nextval(x)", {}},
      {"'nextval'", {}},
      {"nextval('open", {}},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(default_sequences(c.text), c.sequences);
  }

  // none stands for a side without a schema: nothing is stripped for it, so s1.t_id_seq and
  // s2.t_id_seq stay different.
  const std::optional<std::string> s1 = "s1", s2 = "s2", none;
  // Each qualifier is judged against its own side's schema. With s1 and s2, s1.t_id_seq and
  // s2.t_id_seq both shrink to t_id_seq and match, but other.t_id_seq keeps its qualifier and
  // doesn't. The quoted "S1" is stripped for schema S1 and kept for s1, as quoted names aren't
  // folded.
  const struct {
    std::string_view source;
    std::optional<std::string> source_schema;
    std::string_view target;
    std::optional<std::string> target_schema;
    bool same;
  } cases[] = {
      {"nextval('s1.t_id_seq'::regclass)", s1, "nextval('s2.t_id_seq'::regclass)", s2, true},
      {"nextval('s1.t_id_seq'::regclass)", s1, "nextval('t_id_seq'::regclass)", s2, true},
      {"nextval('S1.t_id_seq'::regclass)", s1, "NEXTVAL('s2.t_id_seq'::REGCLASS)", s2, true},
      {"nextval('\"S1\".t_id_seq'::regclass)", std::string("S1"), "nextval('s2.t_id_seq'::regclass)", s2, true},
      {"nextval('\"S1\".t_id_seq'::regclass)", s1, "nextval('s2.t_id_seq'::regclass)", s2, false},
      // The target already draws from the source's sequence.
      {"nextval('s1.t_id_seq'::regclass)", s1, "nextval('s1.t_id_seq'::regclass)", s2, true},
      {"nextval('s1.t_id_seq'::regclass)", s1, "nextval('other.t_id_seq'::regclass)", s2, false},
      {"nextval('s1.t_id_seq'::regclass)", s1, "nextval('s2.u_id_seq'::regclass)", s2, false},
      {"nextval('s1.t_id_seq'::regclass)", none, "nextval('s2.t_id_seq'::regclass)", none, false},
      {"'s1.x'", s1, "'s2.x'", s2, false},  // only sequence names lose their qualifier
      {"0", s1, " 0 ", s2, true},
  };
  for (const auto& c : cases) {
    // Both texts go into the trace, since several rows share the same source.
    SCOPED_TRACE(std::string(c.source) + " / " + std::string(c.target));
    EXPECT_EQ(same_default(c.source, c.source_schema, c.target, c.target_schema), c.same);
  }
}

}  // namespace
}  // namespace zv::core
