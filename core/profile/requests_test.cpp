/*
 * Feeds JSON text through json::parse and read_from_value and compares the record or the exact
 * error wording. It covers request records, both forms of key edits, the spellings of a constraint
 * kind, and parent_table.
 */
#include "core/profile/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"

namespace zv::core {
namespace {

// Parse errors and reader errors both come back as their message alone, so a caller cannot tell
// them apart except by wording.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().message);
  auto r = read_from_value<T>(*v);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

TEST(FrontEndRecords, Readers) {
  // 4294967295 is the largest 32-bit unsigned value. Leaving out `filter` and `cursor` shows that
  // neither is required.
  auto f = read<FindRequest>(R"({"object":{"kind":"table","database":"d","name":"c"},"limit":4294967295})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->limit, 4294967295u);
  EXPECT_TRUE(f->filter.empty());
  EXPECT_FALSE(f->cursor);
  // Missing, negative and fractional limits fail differently; 50.0 is refused although it is a
  // whole number.
  const struct {
    std::string_view text;
    std::string_view message;
  } find_errors[] = {
      {R"({"object":{"kind":"table","database":"d","name":"c"}})", "missing field `limit`"},
      {R"({"object":{"kind":"table","database":"d","name":"c"},"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"object":{"kind":"table","database":"d","name":"c"},"limit":50.0})", "invalid type: floating point `50.0`, expected u32"},
  };
  for (const auto& c : find_errors) EXPECT_EQ(read<FindRequest>(c.text).error(), c.message) << c.text;

  // An explicit null for `key_type` means no type filter, while a name in the wrong case is an
  // error.
  auto s = read<ScanRequest>(R"({"database":0,"count":100,"key_type":null})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(s->key_type);
  EXPECT_EQ(read<ScanRequest>(R"({"database":0,"count":1,"key_type":"String"})").error(),
            "unknown variant `String`, expected one of `string`, `hash`, `list`, `set`, `zset`, `stream`, `other`");

  // Comparing with a fresh CsvOptions checks all the defaults at once.
  auto csv = read<CsvOptions>("{}");
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(*csv, CsvOptions{});
  EXPECT_THAT(read<CsvOptions>(R"({"encoding":"UTF-8"})").error(), ::testing::StartsWith("unknown variant `UTF-8`"));
}

TEST(FrontEndRecords, KeyEdits) {
  // The tag comes after another member, and `value` does not belong to a delete: neither order nor
  // the extra member matters.
  auto del = read<KeyEdit>(R"({"value":{"text":"x","binary":false},"op":"delete"})");
  ASSERT_TRUE(del.has_value()) << del.error();
  EXPECT_EQ(del->op, KeyEdit::Op::del);
  EXPECT_EQ(read<KeyEdit>(R"({"value":1})").error(), "missing field `op`");
  // Null leaves the time to live empty, and -5 is accepted because the reader sets no lower bound.
  auto exp = read<KeyEdit>(R"({"op":"expire","ttl_ms":null})");
  ASSERT_TRUE(exp.has_value());
  EXPECT_FALSE(exp->ttl_ms);
  EXPECT_EQ(read<KeyEdit>(R"({"op":"expire","ttl_ms":-5})")->ttl_ms, -5);
  // In the array form the item after the op name is the index, which may be negative.
  EXPECT_EQ(read<KeyEdit>(R"(["list_set",-1,{"text":"a","binary":false},{"text":"b","binary":false}])")->index, -1);
  EXPECT_EQ(read<KeyEdit>(R"(["expire"])").error(), "invalid length 0, expected struct variant KeyEdit::Expire with 1 element");
  // `score` is text in KeyEdit, so a JSON number is refused.
  EXPECT_EQ(read<KeyEdit>(R"({"op":"zset_add","member":{"text":"m","binary":false},"score":1.5})").error(),
            "invalid type: floating point `1.5`, expected a string");
  // An empty list of pairs is accepted, but an entry with three items is not.
  EXPECT_TRUE(read<KeyEdit>(R"({"op":"stream_add","fields":[]})").has_value());
  EXPECT_EQ(read<KeyEdit>(R"({"op":"stream_add","fields":[[{"text":"a","binary":false},{"text":"b","binary":false},{"text":"c","binary":false}]]})").error(),
            "invalid length 3, expected a tuple of size 2");
}

TEST(FrontEndRecords, ConstraintKindAndParentTable) {
  // An empty `want` marks a case that must fail with `message`. The first three inputs are equal
  // ways to write the same kind.
  const struct {
    std::string_view text;
    std::optional<ConstraintKind> want;
    std::string_view message;
  } cases[] = {
      {R"("check")", ConstraintKind::check, ""},
      {R"({"check":null})", ConstraintKind::check, ""},
      {R"({"check":{}})", ConstraintKind::check, ""},
      {R"("CHECK")", std::nullopt, "unknown variant `CHECK`, expected one of `primary_key`, `foreign_key`, `unique`, `check`, `exclusion`"},
      {"3", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"check":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = read<ConstraintKind>(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // The parent's name becomes the table's name. An index without a parent gives nothing, and
  // neither does a view that has one.
  const ObjectRef index{ObjectKind::index, "d", "s", "i", "t"};
  EXPECT_EQ(parent_table(index), (ObjectRef{ObjectKind::table, "d", "s", "t", std::nullopt}));
  EXPECT_FALSE(parent_table(ObjectRef{ObjectKind::index, "d", "s", "i", std::nullopt}));
  EXPECT_FALSE(parent_table(ObjectRef{ObjectKind::view, "d", "s", "v", "t"}));
}

}  // namespace
}  // namespace zv::core
