/*
 * Tests compare planning on small structures built in memory, without a database. The helpers col,
 * index, table, keyed and comparing assemble the inputs, and plan runs build_compare_plan with the
 * Postgres dialect on both sides. Most rules are checked through case tables whose loops print the
 * case's name or type on failure. Error cases mostly compare the full message, so rewording a
 * message in the planner means changing it here too.
 */
#include "core/data_compare/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "testing/fake_document_store.h"
#include "testing/fake_key_store.h"
#include "testing/fake_session.h"
#include "testing/matchers.h"

namespace zv::core::data_compare {
namespace {

using ::testing::ElementsAre;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Editable by default, so the synced flag of a planned column depends only on its target type
// unless a test passes false.
ColumnInfo col(std::string name, std::string type, bool editable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.editable = editable;
  return c;
}

// Leaves plain and whole_key at their defaults. The key tests rely on whole_key being true by
// default, since the planner skips a unique index without it.
IndexInfo index(std::vector<std::string> columns, bool unique, bool primary) {
  IndexInfo i;
  i.name = "i";
  i.columns = std::move(columns);
  i.unique = unique;
  i.primary = primary;
  return i;
}

// A unique index its column names do not describe (partial, or with an
// expression part that the column list leaves out).
IndexInfo unique_not_plain(std::vector<std::string> columns) {
  IndexInfo i = index(std::move(columns), true, false);
  i.plain = false;
  // This is the flag that makes the planner pass the index over; build_compare_plan does not read
  // plain.
  i.whole_key = false;
  return i;
}

// A unique index on whole columns that its names alone do not rebuild
// (descending, a prefix, another collation): still unique on those columns.
IndexInfo unique_descending(std::vector<std::string> columns) {
  // Only plain is cleared here and whole_key is left alone, which is what separates this index
  // from unique_not_plain and keeps it usable as a key.
  IndexInfo i = index(std::move(columns), true, false);
  i.plain = false;
  return i;
}

// The row identity and the indexes are set independently and neither is derived from the other, so
// a test can make them disagree or leave one out.
TableStructure table(std::vector<ColumnInfo> columns, std::vector<std::string> row_identity = {},
                     std::vector<IndexInfo> indexes = {}, ObjectKind kind = ObjectKind::table) {
  TableStructure t;
  t.object.kind = kind;
  t.object.name = "t";
  t.columns = std::move(columns);
  t.row_identity = std::move(row_identity);
  t.indexes = std::move(indexes);
  return t;
}

CompareOptions keyed(std::vector<std::string> key) {
  CompareOptions o;
  o.key_columns = std::move(key);
  return o;
}

CompareOptions comparing(std::vector<std::string> columns) {
  CompareOptions o;
  o.columns = std::move(columns);
  return o;
}

// Skips validate_compare_options and check_key_type_classes, just as build_compare_plan does, so
// those two have tests of their own.
Result<ComparePlan> plan(const TableStructure& s, const TableStructure& t, CompareOptions o = {}) {
  return build_compare_plan(s, postgres_dialect(), t, postgres_dialect(), o);
}

// Several entries guard the order of the tests in column_type_class: "tinyint(1)" against
// "tinyint(4)", "point" against "multipoint", and "timestamp with time zone" against "timetz".
// "Nullable(Int32)" shows that the text is cut at the parenthesis and the wrapped type is not
// looked at.
TEST(ComparePlanTest, TypeClasses) {
  const struct {
    std::string_view type;
    std::string_view cls;
  } cases[] = {
      {"VARCHAR(20)", "text"},
      {"text", "text"},
      {"character varying", "text"},
      {"int4", "integer"},
      {"BIGINT", "integer"},
      {"uint16", "integer"},
      {"int128", "integer"},
      {"bigserial", "integer"},
      {"hugeint", "integer"},
      {"multipoint", "integer"},
      {"point", "point"},
      {"numeric(10,2)", "number"},
      {"double precision", "number"},
      {"float8", "number"},
      {"smallmoney", "number"},
      {"tinyint(1)", "bool"},
      {"boolean", "bool"},
      {"bit", "bool"},
      {"tinyint(4)", "integer"},
      {"datetime2", "timestamp"},
      {"timestamp with time zone", "timestamp"},
      {"DateTimeOffset", "timestamp"},
      {"date", "date"},
      {"timetz", "time"},
      {"time(3)", "time"},
      {"jsonb", "json"},
      {"bytea", "binary"},
      {"varbinary(16)", "binary"},
      {"LONGBLOB", "binary"},
      {"uuid", "text"},
      {"enum('a','b')", "text"},
      {"name", "text"},
      {"nvarchar[]", "text"},
      {"interval", "interval"},
      {"xml", "xml"},
      {"geometry", "geometry"},
      {"smalldatetime", "smalldatetime"},
      {"Nullable(Int32)", "nullable"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(column_type_class(c.type), c.cls) << c.type;
  // Two unlisted types must stay distinct instead of falling into one shared "other" class, or a
  // pair of them would not be marked as a mismatch.
  EXPECT_NE(column_type_class("geometry"), column_type_class("geography"));
}

TEST(ComparePlanTest, PairsColumnsByNameAndCase) {
  // Both columns differ from the target only in case, in opposite directions, so each pair depends
  // on the folded pass.
  auto s = table({col("ID", "int"), col("name", "text")}, {"ID"});
  auto t = table({col("id", "int"), col("Name", "text")}, {"id"});
  auto p = plan(s, t);
  ASSERT_THAT(p, IsOk());
  ASSERT_EQ(p->columns.size(), 2u);
  // The plan keeps each side's own spelling, so both names have to be checked.
  EXPECT_EQ(p->columns[0].name, "ID");
  EXPECT_EQ(p->columns[0].target_name, "id");
  EXPECT_EQ(p->columns[1].name, "name");
  EXPECT_EQ(p->columns[1].target_name, "Name");
  EXPECT_TRUE(p->only_in_source.empty());
  EXPECT_TRUE(p->only_in_target.empty());

  // An exact match wins over a case-folded one; only ASCII letters fold.
  auto both = table({col("Name", "text"), col("name", "int")});
  // "Name" stands first in the table, so getting the int column proves that the exact pass runs
  // over all columns before any folding.
  EXPECT_EQ(find_column_by_name(both, "name")->data_type, "int");
  // "NAME" has no exact match and both columns match when folded; the first in table order wins,
  // which is the text one.
  EXPECT_EQ(find_column_by_name(both, "NAME")->data_type, "text");
  EXPECT_EQ(find_column_by_name(table({col("É", "text")}), "é"), nullptr);
}

TEST(ComparePlanTest, OneSidedColumnsAndOrder) {
  auto s =
      table({col("b", "text"), col("id", "int"), col("only_s", "text"), col("a", "text")}, {"id"});
  auto t =
      table({col("a", "text"), col("only_t", "text"), col("id", "int"), col("b", "text")}, {"id"});
  auto p = plan(s, t);
  ASSERT_THAT(p, IsOk());
  std::vector<std::string> names;
  for (const auto& c : p->columns) names.push_back(c.name);
  // The key moves to the front although the source lists it second. The rest keep the source's
  // order, b before a, even though the target has them the other way round.
  EXPECT_THAT(names, ElementsAre("id", "b", "a"));
  EXPECT_THAT(p->only_in_source, ElementsAre("only_s"));
  EXPECT_THAT(p->only_in_target, ElementsAre("only_t"));
  // No columns were listed in the options, and the key column is still marked as compared.
  EXPECT_TRUE(p->columns[0].key && p->columns[0].compared);
}

TEST(ComparePlanTest, ChoosesTheKey) {
  // Builds a fresh list on each call, because table takes its columns by value and many cases
  // start from the same three.
  const auto cols = [] {
    return std::vector<ColumnInfo>{col("id", "int"), col("code", "text"), col("v", "text")};
  };
  // The cases follow the planner's order of preference: explicit key columns, then the row
  // identity, then the first usable unique index. The expected key_source separates an identity
  // equal to the primary key from one that merely differs from it.
  const struct {
    std::string_view name;
    TableStructure source;
    CompareOptions options;
    std::vector<std::string> key;
    KeySource key_source;
  } cases[] = {
      {"identity equal to the primary key",
       table(cols(), {"id"}, {index({"id"}, true, true)}),
       {},
       {"id"},
       KeySource::primary},
      {"identity other than the primary key",
       table(cols(), {"code"}, {index({"id"}, true, true)}),
       {},
       {"code"},
       KeySource::unique},
      {"unique index",
       table(cols(), {}, {index({"v"}, false, false), index({"code"}, true, false)}),
       {},
       {"code"},
       KeySource::unique},
      {"unique index that is the primary key",
       table(cols(), {}, {index({"id"}, true, true)}),
       {},
       {"id"},
       KeySource::primary},
      {"a unique index its columns do not describe is passed over",
       table(cols(), {}, {unique_not_plain({"code"}), index({"v"}, true, false)}),
       {},
       {"v"},
       KeySource::unique},
      {"a descending unique index keys like any other",
       table(cols(), {}, {unique_descending({"code"}), index({"v"}, true, false)}),
       {},
       {"code"},
       KeySource::unique},
      {"identity not on the target falls to an index",
       table({col("id", "int"), col("gone", "int"), col("code", "text")}, {"gone"},
             {index({"code"}, true, false)}),
       {},
       {"code"},
       KeySource::unique},
      {"chosen columns in the order given",
       table(cols(), {"id"}),
       keyed({"v", "code"}),
       {"v", "code"},
       KeySource::chosen},
  };
  // Lacks the column "gone", which is what makes the identity of one case unusable and sends the
  // planner on to the index.
  auto target = table({col("id", "int"), col("code", "text"), col("v", "text")}, {"id"});
  for (const auto& c : cases) {
    auto p = plan(c.source, target, c.options);
    ASSERT_THAT(p, IsOk()) << c.name;
    std::vector<std::string> key;
    for (const auto& pc : p->columns) {
      // Collected in plan order, so the comparison below also checks the key's order: "v", "code"
      // must come back that way although the source lists code first.
      if (pc.key) key.push_back(pc.name);
    }
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(p->key_source, c.key_source) << c.name;
    // key_count must agree with the flags just collected, since it counts the same plan columns.
    EXPECT_EQ(key_count(*p), c.key.size()) << c.name;
  }
}

TEST(ComparePlanTest, RefusesBadRequests) {
  auto t = table({col("id", "int"), col("v", "text"), col("data", "blob")}, {"id"});
  auto s = table({col("id", "int"), col("v", "text"), col("data", "blob")}, {"id"});
  // Each case is meant to break one rule only, because the planner returns the first failure it
  // meets. The case with the key "ID" shows that requested names are matched exactly, although
  // "ID" and "id" would pair across the two tables.
  const struct {
    std::string_view name;
    TableStructure source;
    TableStructure target;
    CompareOptions options;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"view as target",
       s,
       table(t.columns, {"id"}, {}, ObjectKind::view),
       {},
       ErrorKind::invalid_input,
       "The target must be a table."},
      {"index as source",
       table(s.columns, {"id"}, {}, ObjectKind::index),
       t,
       {},
       ErrorKind::invalid_input,
       "The source must be a table or view."},
      {"key name matches exactly", s, t, keyed({"ID"}), ErrorKind::invalid_input,
       "Key column `ID` is not in both tables."},
      {"no key",
       table(s.columns),
       t,
       {},
       ErrorKind::invalid_input,
       "The source has no primary or unique key the target also has. Choose key columns that "
       "identify a row."},
      {"unique index not on the target",
       table({col("id", "int"), col("x", "int")}, {}, {index({"x"}, true, false)}),
       t,
       {},
       ErrorKind::invalid_input,
       "The source has no primary or unique key the target also has. Choose key columns that "
       "identify a row."},
      {"only a unique index its columns do not describe",
       table({col("id", "int"), col("v", "text")}, {}, {unique_not_plain({"id"})}),
       t,
       {},
       ErrorKind::invalid_input,
       "The source has no primary or unique key the target also has. Choose key columns that "
       "identify a row."},
      {"key twice", s, t, keyed({"id", "v", "id"}), ErrorKind::invalid_input,
       "Key column `id` is chosen twice."},
      {"compared column missing", s, t, comparing({"nope"}), ErrorKind::invalid_input,
       "Column `nope` is not in both tables."},
  };
  // These cases go through the Postgres helper; the blob key below calls build_compare_plan
  // directly because it needs the SQLite dialect.
  for (const auto& c : cases) {
    EXPECT_THAT(plan(c.source, c.target, c.options), ErrorIs(c.kind, c.message)) << c.name;
  }
  // Blob keys cannot be compared in SQLite.
  EXPECT_THAT(build_compare_plan(s, sqlite_dialect(), t, sqlite_dialect(), keyed({"data"})),
              ErrorIs(ErrorKind::invalid_input, "`data` (blob) cannot be part of a key."));
  // A materialized view is a valid source.
  EXPECT_THAT(plan(table(s.columns, {"id"}, {}, ObjectKind::materialized_view), t), IsOk());
}

TEST(ComparePlanTest, ComparedAndSyncedFlags) {
  auto s = table(
      {col("id", "int"), col("a", "text"), col("b", "text"), col("g", "int"), col("h", "bytea")},
      {"id"});
  // Differs from the source in three ways, one per flag rule: a has another type of the same
  // class, b has a type of another class, and g is not editable. The bytea column h is the same on
  // both sides.
  auto t = table({col("id", "int"), col("a", "varchar(3)"), col("b", "int"), col("g", "int", false),
                  col("h", "bytea")},
                 {"id"});
  auto all = plan(s, t);
  ASSERT_THAT(all, IsOk());
  // An empty column list in the options means that every pair is compared, including b, whose
  // types do not match.
  for (const auto& c : all->columns) EXPECT_TRUE(c.compared) << c.name;
  // "text" and "varchar(3)" are both of class text; the length plays no part in the mismatch flag.
  EXPECT_FALSE(all->columns[1].type_mismatch);
  EXPECT_TRUE(all->columns[2].type_mismatch);
  EXPECT_FALSE(all->columns[3].synced);  // not editable
  EXPECT_FALSE(all->columns[4].synced);  // binary
  // Column a is editable and not binary, the counterpart to the two refusals above.
  EXPECT_TRUE(all->columns[1].synced);

  auto one = plan(s, t, comparing({"b"}));
  ASSERT_THAT(one, IsOk());
  std::vector<bool> compared;
  for (const auto& c : one->columns) compared.push_back(c.compared);
  // In plan order this is id, a, b, g, h: b was asked for, and id is compared because it is the
  // key.
  EXPECT_THAT(compared, ElementsAre(true, false, true, false, false));
  EXPECT_EQ(compared_columns(*one).size(), 2u);
}

TEST(ComparePlanTest, ValidatesOptions) {
  // 10000 and 10001 sit on either side of the limit. The last case breaks both rules and expects
  // the row message, which fixes the order of the two checks.
  const struct {
    std::uint32_t max_examples;
    double tolerance;
    std::optional<std::string> message;
  } cases[] = {
      {10000, 0, std::nullopt},
      {10001, 0, "Keep at most 10000 differing rows."},
      {0, -0.0, std::nullopt},
      {0, 0.5, std::nullopt},
      {0, -0.1, "The tolerance must be zero or a positive number."},
      {0, std::numeric_limits<double>::quiet_NaN(),
       "The tolerance must be zero or a positive number."},
      {0, std::numeric_limits<double>::infinity(),
       "The tolerance must be zero or a positive number."},
      {10001, -1, "Keep at most 10000 differing rows."},
  };
  for (const auto& c : cases) {
    CompareOptions o;
    o.max_examples = c.max_examples;
    o.float_tolerance = c.tolerance;
    // A case without a message is one that must pass.
    if (c.message) {
      EXPECT_THAT(validate_compare_options(o), ErrorIs(ErrorKind::invalid_input, *c.message));
    } else {
      EXPECT_THAT(validate_compare_options(o), IsOk());
    }
  }
}

TEST(ComparePlanTest, KeyTypeClassesMustMatch) {
  // Integer, number and bool may be mixed in a key; other classes must be equal. So "uuid" with
  // "char(36)" passes, as both are text, while "timestamp" with "date" fails.
  const struct {
    std::string_view source_type;
    std::string_view target_type;
    bool ok;
  } cases[] = {
      {"int", "bigint", true},       {"int", "numeric(10)", true}, {"tinyint(1)", "integer", true},
      {"varchar(10)", "text", true}, {"text", "integer", false},   {"timestamp", "date", false},
      {"uuid", "char(36)", true},    {"date", "text", false},
  };
  for (const auto& c : cases) {
    ComparePlan p;
    // The mismatch flag is false even in the cases that must fail, so the check has to work from
    // the two declared types and not from that flag.
    p.columns.push_back({"k", "k", std::string(c.source_type), std::string(c.target_type), true,
                         true, false, true});
    // A non-key column of differing classes is present in every case; it must never cause a
    // refusal.
    p.columns.push_back({"v", "v", "text", "integer", false, true, true, true});
    if (c.ok) {
      EXPECT_THAT(check_key_type_classes(p), IsOk()) << c.source_type;
    } else {
      // The expected message names classes rather than declared types: for "varchar(10)" it would
      // say "text".
      EXPECT_THAT(
          check_key_type_classes(p),
          ErrorIs(
              ErrorKind::invalid_input,
              fmt::format("Key column `k` has a different kind of type on each side ({} and {}). "
                          "Choose key columns of matching types.",
                          column_type_class(c.source_type), column_type_class(c.target_type))))
          << c.source_type;
    }
  }
}

TEST(ComparePlanTest, RefusesEnginesWithoutTables) {
  // Pairs engines that must pass with engines that must be refused. The sessions are built from
  // the engine alone, with no store added by the test.
  const struct {
    EngineKind engine;
    bool refused;
  } cases[] = {
      {EngineKind::postgres, false}, {EngineKind::sqlite, false},
      {EngineKind::mongodb, true},   {EngineKind::redis, true},
      {EngineKind::dynamodb, true},  {EngineKind::elasticsearch, true},
      {EngineKind::neo4j, true},     {EngineKind::cassandra, true},
  };
  for (const auto& c : cases) {
    ServerInfo info;
    info.engine = c.engine;
    zv::testing::FakeSession session(info);
    if (c.refused) {
      EXPECT_THAT(
          check_compare_engine(session),
          ErrorIs(ErrorKind::unsupported, "Data compare works on tables of SQL databases."));
    } else {
      EXPECT_THAT(check_compare_engine(session), IsOk());
    }
  }
  ServerInfo pg;
  zv::testing::FakeSession with_docs(pg);
  // The store is the only thing this test adds to a session with default server info, to cover
  // refusal by store. The message is left open and only the error kind is checked.
  with_docs.set_documents(std::make_shared<zv::testing::FakeDocumentStore>());
  EXPECT_THAT(check_compare_engine(with_docs), ErrorIs(ErrorKind::unsupported, ::testing::_));
}

TEST(ComparePlanTest, SideObjectsAndJson) {
  // Spaces in the database and schema names must survive, while the table name loses its leading
  // spaces and the trailing tab.
  auto o = compare_side_object(" db ", std::string(" s "), "  orders\t");
  EXPECT_EQ(o.database, " db ");
  EXPECT_EQ(o.schema, " s ");
  EXPECT_EQ(o.name, "orders");
  EXPECT_EQ(o.kind, ObjectKind::table);
  // The parent is not set by compare_side_object and has to stay empty.
  EXPECT_EQ(o.parent, std::nullopt);

  ComparePlan p;
  // The values follow the member order of the JSON below: the two names, the two types, then key,
  // compared, type_mismatch and synced.
  p.columns.push_back({"id", "ID", "int", "integer", true, true, false, true});
  p.key_source = KeySource::chosen;
  p.only_in_target = {"x"};
  // Comparing the whole string fixes the member order and shows that the untouched only_in_source
  // list is still written, as an empty array.
  EXPECT_EQ(to_json(p),
            "{\"columns\":[{\"name\":\"id\",\"target_name\":\"ID\",\"source_type\":\"int\","
            "\"target_type\":\"integer\",\"key\":true,\"compared\":true,\"type_mismatch\":false,"
            "\"synced\":true}],\"key_source\":\"chosen\",\"only_in_source\":[],\"only_in_target\":["
            "\"x\"]}");
}

}  // namespace
}  // namespace zv::core::data_compare
