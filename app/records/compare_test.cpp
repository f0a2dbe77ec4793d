/*
 * Checks what the compare records accept, which message a refusal carries, and the text of the
 * column plan. The accepted inputs cover both forms of a record, an object with keys and an array
 * in field order. The refusals fix the wording, so a changed message fails here too.
 */
#include "app/records/compare.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::accept;
using core::testing::expect_golden;
using core::testing::expect_refusals;
using core::testing::Refusal;

TEST(CompareRecords, Sides) {
  const CompareTable plain =
      accept<CompareTable>(R"({"connection_id":"c","database":"d","table":"t"})");
  EXPECT_EQ(plain, (CompareTable{"c", "d", std::nullopt, "t"}));
  // An explicit null schema must read the same as a missing one.
  EXPECT_EQ(
      accept<CompareTable>(R"({"connection_id":"c","database":"d","table":"t","schema":null})"),
      plain);
  // Array elements map by position to connection_id, database, schema and table, so the third one
  // is the schema.
  EXPECT_EQ(accept<CompareTable>(R"(["c","d","s","t"])").schema, "s");
  EXPECT_EQ(accept<DiffSide>(R"({"connection_id":"c","database":"d"})"),
            (DiffSide{"c", "d", std::nullopt}));

  // Only the optional schema may be missing or null. A null database is refused as a wrong type,
  // with a different message from a missing one.
  const Refusal tables[] = {
      {R"({"connection_id":"c","table":"t"})", "missing field `database`"},
      {R"({"connection_id":"c","database":"d"})", "missing field `table`"},
      {R"({"connection_id":"c","database":null,"table":"t"})",
       "invalid type: null, expected a string"},
  };
  expect_refusals<CompareTable>(tables);
  const Refusal sides[] = {
      {R"({"database":"d"})", "missing field `connection_id`"},
      {R"(["c"])", "invalid length 1, expected struct DiffSide with 3 elements"},
  };
  expect_refusals<DiffSide>(sides);
}

TEST(CompareRecords, OptionsAndKinds) {
  const DataCompareOptions defaults = accept<DataCompareOptions>("{}");
  EXPECT_EQ(defaults, DataCompareOptions{});
  EXPECT_EQ(defaults.max_examples, 1000u);
  EXPECT_EQ(defaults.rows, core::RowFilter{});
  // Bounds belong to the compare: 10001 and -0.1 are read.
  const auto o = accept<DataCompareOptions>(
      R"({"key_columns":["id"],"rows":{"filter":"a > 1"},"max_examples":10001,"float_tolerance":-0.1,"ignore_case":true})");
  EXPECT_EQ(o.key_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(o.rows.filter, "a > 1");
  EXPECT_EQ(o.max_examples, 10001u);
  EXPECT_EQ(o.float_tolerance, -0.1);
  // An integer literal is accepted for a floating-point option.
  EXPECT_EQ(accept<DataCompareOptions>(R"({"float_tolerance":3})").float_tolerance, 3.0);
  // By position the 5 is the sixth field, max_examples, and 0.5 is the seventh, float_tolerance.
  EXPECT_EQ(accept<DataCompareOptions>(R"([[],[],{},false,false,5,0.5])").max_examples, 5u);

  // Optional keys may be absent, but a key that is present must have the right type: null is no
  // substitute for leaving out `rows`, and -1 does not fit an unsigned count.
  const Refusal options[] = {
      {R"({"rows":null})", "invalid type: null, expected struct RowFilter"},
      {R"({"max_examples":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"float_tolerance":"0"})", "invalid type: string \"0\", expected f64"},
      {R"({"columns":[1]})", "invalid type: integer `1`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct DataCompareOptions"},
  };
  expect_refusals<DataCompareOptions>(options);

  EXPECT_EQ(accept<SyncKinds>(R"({"insert":true,"update":false,"delete":true})"),
            (SyncKinds{true, false, true}));
  EXPECT_EQ(accept<SyncKinds>("[false,true,false]"), (SyncKinds{false, true, false}));
  // A flag that is missing, one that is null and an array that is too short each have their own
  // message.
  const Refusal kinds[] = {
      {R"({"insert":true,"update":false})", "missing field `delete`"},
      {R"({"insert":true,"update":false,"delete":null})", "invalid type: null, expected a boolean"},
      {"[true,true]", "invalid length 2, expected struct SyncKinds with 3 elements"},
  };
  expect_refusals<SyncKinds>(kinds);
}

TEST(CompareRecords, Plan) {
  ComparePlan plan;
  // The four booleans are, in order, key, compared, type_mismatch and synced. The second column
  // therefore differs in type and is neither compared nor synced.
  plan.columns = {{"id", "id", "integer", "INTEGER", true, true, false, true},
                  {"photo", "photo", "bytea", "binary", false, false, true, false}};
  plan.key_source = KeySource::chosen;
  expect_golden(
      to_json(plan),
      R"({"columns":[{"name":"id","target_name":"id","source_type":"integer","target_type":"INTEGER",)"
      R"("key":true,"compared":true,"type_mismatch":false,"synced":true},{"name":"photo",)"
      R"("target_name":"photo","source_type":"bytea","target_type":"binary","key":false,)"
      R"("compared":false,"type_mismatch":true,"synced":false}],"key_source":"chosen",)"
      R"("only_in_source":[],"only_in_target":[]})");
  // The column list is empty here and the two name lists were empty above; in both cases the keys
  // are still written with empty arrays.
  expect_golden(
      to_json(ComparePlan{{}, KeySource::unique, {"a"}, {"b", "c"}}),
      R"({"columns":[],"key_source":"unique","only_in_source":["a"],"only_in_target":["b","c"]})");
}

}  // namespace
}  // namespace zv::app
