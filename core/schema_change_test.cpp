// The schema-change records as the schema editor sends them: one table of
// cases, JSON in, record or exact refusal out.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/record_cases.h"
#include "core/requests.h"

namespace zv::core {
namespace {

using testing::accept;
using testing::expect_refusals;
using testing::Refusal;

// Raw JSON that op() and the array cases splice in, so every record that carries it names the same
// table.
constexpr std::string_view kT = R"({"kind":"table","database":"app","name":"t"})";

// `rest` follows the table object directly, so it has to begin with its own comma. The doubled
// braces are fmt's escapes for single ones.
std::string op(std::string_view name, std::string_view rest = "") {
  return fmt::format(R"({{"op":"{}","table":{}{}}})", name, kT, rest);
}

TEST(SchemaChangeRecords, Accepts) {
  const auto alter_bare = accept<SchemaChange>(op("alter_column", R"(,"column":"c")"));
  const auto& bare = std::get<SchemaChange::AlterColumn>(alter_bare.v);
  // A member that is absent reads as no change, which differs from a change that clears something.
  EXPECT_FALSE(bare.data_type || bare.nullable || bare.default_change);

  // An explicit null counts as absent too: a null default leaves the default alone, and removing
  // it takes the drop action tested next.
  const auto alter_null =
      accept<SchemaChange>(op("alter_column", R"(,"column":"c","default":null,"data_type":null)"));
  EXPECT_FALSE(std::get<SchemaChange::AlterColumn>(alter_null.v).default_change);

  // Drop has no members, so the stray `expression` is ignored even though its number would not be
  // an expression text.
  const auto alter_drop = accept<SchemaChange>(
      op("alter_column", R"(,"column":"c","default":{"action":"drop","expression":1})"));
  EXPECT_EQ(std::get<SchemaChange::AlterColumn>(alter_drop.v).default_change,
            DefaultChange{DefaultChange::Drop{}});

  // The position form: the tag first, then the variant's members in order.
  const auto empty = accept<SchemaChange>(fmt::format(R"(["empty_table",{}])", kT));
  EXPECT_EQ(empty.table().name, "t");
  const auto rename = accept<SchemaChange>(fmt::format(R"(["rename_table",{},"u"])", kT));
  EXPECT_EQ(std::get<SchemaChange::RenameTable>(rename.v).new_name, "u");

  // The raw string needs the delimiter j because the text itself holds a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(accept<DefaultChange>(R"j(["set","now()"])j"),
            DefaultChange{DefaultChange::Set{"now()"}});
  // A tag may also be the variant's position counted from 0, so 1 means drop.
  EXPECT_EQ(accept<DefaultChange>(R"([1])"), DefaultChange{DefaultChange::Drop{}});
  // A variant without members may be written as an object with its name as the key and null as the
  // value.
  EXPECT_EQ(accept<ConstraintKind>(R"({"exclusion":null})"), ConstraintKind::exclusion);
}

TEST(SchemaChangeRecords, Refuses) {
  const std::string drop_table = op("drop_table");
  const std::string truncate = op("truncate_table");
  const std::string index_of_strings =
      op("create_index", R"(,"name":"i","columns":["a"],"unique":false)");
  const std::string bad_kind = op("drop_constraint", R"(,"name":"c","kind":"primary key")");
  // The tag is not counted in the lengths reported: here only the table follows it, so 1 of 2
  // members, while the long array below has 2 where 1 is allowed.
  const std::string short_array = fmt::format(R"(["rename_table",{}])", kT);
  const std::string long_array = fmt::format(R"(["empty_table",{},1])", kT);
  const Refusal cases[] = {
      {drop_table, "missing field `cascade`"},
      {truncate, "missing field `restart_identity`"},
      {index_of_strings, "invalid type: string \"a\", expected struct IndexColumn"},
      {bad_kind,
       "unknown variant `primary key`, expected one of `primary_key`, `foreign_key`, `unique`, "
       "`check`, `exclusion`"},
      {short_array,
       "invalid length 1, expected struct variant SchemaChange::RenameTable with 2 elements"},
      {long_array, "invalid length 2, expected at most 1 element"},
      {R"({"table":{}})", "missing field `op`"},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"op":"reindex"})",
       "unknown variant `reindex`, expected one of `create_table`, `drop_table`, `rename_table`, "
       "`add_column`, `drop_column`, `rename_column`, `alter_column`, `create_index`, "
       "`drop_index`, "
       "`add_foreign_key`, `add_unique`, `add_check`, `drop_constraint`, `truncate_table`, "
       "`empty_table`, `duplicate_table`"},
      {R"("drop_table")",
       "invalid type: string \"drop_table\", expected internally tagged enum SchemaChange"},
      {"[]", "missing field `op`"},
  };
  expect_refusals<SchemaChange>(cases);

  // With two variants the positions are 0 and 1, so 2 is refused in both the object and the array
  // form. A lone "set" has no members after its tag, hence length 0.
  const Refusal defaults[] = {
      {R"({"action":"set"})", "missing field `expression`"},
      {R"({"action":"reset"})", "unknown variant `reset`, expected `set` or `drop`"},
      {R"({"action":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"([2])", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"(["set"])", "invalid length 0, expected struct variant DefaultChange::Set with 1 element"},
      {R"({})", "missing field `action`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum DefaultChange"},
  };
  expect_refusals<DefaultChange>(defaults);
}

}  // namespace
}  // namespace zv::core
