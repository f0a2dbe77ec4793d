/*
 * Checks how JSON text becomes typed request and change records, and which error text comes back
 * when it is refused. Two helper templates do the reading: one streams text straight into a
 * record, the other parses a whole JSON value first, and both turn failure into a plain string.
 * Accepting cases compare the record with an expected C++ value, while refusing cases compare the
 * message, either in full or by its start. Small string builders supply the part of the JSON that
 * a group of cases shares, so each case spells out just what differs. The tests share constants
 * but no mutable state, so they can run in any order.
 */
#include "core/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/read.h"
#include "core/profile/conn_config.h"

namespace zv::core {
namespace {

// Reads one record from JSON text. The record starts value-initialised and is filled by
// `json::read_into`, so a field that the text may omit keeps its default. A reader error is passed
// out through the callback and becomes the error of the result.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  return json::read_text<T>(text, [](const json::Value& v) -> json::Read<T> {
    T t{};
    auto r = json::read_into(v, t);
    if (!r) return std::unexpected(r.error());
    return t;
  });
}

// Every case that must be refused, with the start of its refusal.
struct Refusal {
  std::string_view json;
  // Compared as a prefix, so a long list of expected variants can be cut short, as in "unknown
  // variant `lock`".
  std::string_view error;
};

// Runs each text through `read<T>` and checks that it fails with the given start. T cannot be
// deduced from the span, so callers must name it.
template <class T>
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = read<T>(c.json);
    // Stops this helper at the first text that is wrongly accepted, since there is then no error
    // to look at. It returns from the helper only, so the calling test carries on after it.
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.json << " gave " << r.error();
  }
}

// The JSON member for the object that each page request needs; `kUsersRef` is the same object as a
// C++ value, so the two must be changed together. Schema and parent table are left out of the JSON
// and are therefore nullopt there.
constexpr std::string_view kUsers = R"("object":{"kind":"table","database":"app","name":"users"})";
const ObjectRef kUsersRef{ObjectKind::table, "app", std::nullopt, "users", std::nullopt};

// Wraps the shared object and the given members in braces. The rest must start with a comma:
// `,"limit":1` gives `{"object":{...},"limit":1}`.
std::string page(std::string_view rest) { return "{" + std::string(kUsers) + std::string(rest) + "}"; }

TEST(TablePageRequestTest, Accepts) {
  auto plain = read<TablePageRequest>(page(R"(,"offset":0,"limit":50)"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Sort and all filter parts were absent from the text, and they come out as nullopt and an empty
  // filter.
  EXPECT_EQ(*plain, (TablePageRequest{kUsersRef, 0, 50, std::nullopt, {}}));

  // Sets every optional part at once. The limit is 2^32 - 1, the largest u32, and the unknown
  // member `extra` is skipped without an error.
  auto full = read<TablePageRequest>(page(
      R"(,"offset":10,"limit":4294967295,"sort":{"column":"id","descending":true},"filter":"id > 1",)"
      R"("matches":[{"column":"a"},{"column":"b","value":"x"}],"searches":[["c","q"]],)"
      R"("conditions":[{"column":"a","op":"gt","value":"5"}],"match_any":true,"extra":1)"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->limit, 4294967295u);
  EXPECT_EQ(full->sort, (SortSpec{"id", true}));
  // The filter members sit flat beside `offset` in the JSON but land in a nested RowFilter. Match
  // `a` has no value and reads as nullopt, whereas `b` holds "x"; the search is written as a
  // two-element array.
  EXPECT_EQ(full->filter,
            (RowFilter{"id > 1",
                       {{"a", std::nullopt}, {"b", "x"}},
                       {{"c", "q"}},
                       {{"a", FilterOp::gt, "5"}},
                       true}));

  // For `sort` and `filter`, an explicit null means the same as leaving the member out. The
  // refusals below show that `matches` and `match_any` may be omitted but not null.
  auto null_sort = read<TablePageRequest>(page(R"(,"offset":0,"limit":1,"sort":null,"filter":null)"));
  ASSERT_TRUE(null_sort.has_value()) << null_sort.error();
  EXPECT_FALSE(null_sort->sort);
  EXPECT_FALSE(null_sort->filter.filter);
}

TEST(TablePageRequestTest, Refuses) {
  // Each text pairs with the entry of `errors` at the same index, so add, remove or reorder in
  // both arrays together. The second text is one above the u32 maximum, and the last is an array,
  // a form this request does not accept.
  const std::string cases_text[] = {
      page(R"(,"limit":1)"),
      page(R"(,"offset":0,"limit":4294967296)"),
      page(R"(,"offset":-1,"limit":1)"),
      page(R"(,"offset":1.5,"limit":1)"),
      page(R"(,"offset":0,"limit":1,"sort":{"column":"a"})"),
      page(R"(,"offset":0,"limit":1,"matches":null)"),
      page(R"(,"offset":0,"limit":1,"match_any":null)"),
      page(R"(,"offset":0,"limit":1,"conditions":[{"column":"a","op":"between","value":""}])"),
      page(R"(,"offset":0,"limit":1,"matches":[{"column":"a","value":5}])"),
      page(R"(,"offset":0,"limit":1,"limit":2)"),
      R"([{"kind":"table","database":"a","name":"b"},0,1])",
  };
  // The `between` message is two adjacent literals that join into one entry; a comma between them
  // would shift every later pair by one.
  const std::string_view errors[] = {
      "missing field `offset`",
      "invalid value: integer `4294967296`, expected u32",
      "invalid value: integer `-1`, expected u64",
      "invalid type: floating point `1.5`, expected u64",
      "missing field `descending`",
      "invalid type: null, expected a sequence",
      "invalid type: null, expected a boolean",
      "unknown variant `between`, expected one of `eq`, `ne`, `gt`, `gte`, `lt`, `lte`, "
      "`contains`, `not_contains`, `starts_with`, `ends_with`, `in`, `is_null`, `is_not_null`",
      "invalid type: integer `5`, expected a string",
      "duplicate field `limit`",
      "invalid type: sequence, expected struct TablePageRequest",
  };
  // The entries hold views into `cases_text`, which therefore has to outlive this vector.
  std::vector<Refusal> cases;
  for (std::size_t i = 0; i < std::size(errors); ++i) cases.push_back({cases_text[i], errors[i]});
  expect_refusals<TablePageRequest>(cases);
}

// A filter may also be an array of its fields in order. Two elements fill the first two and leave
// the other three at their defaults, so the result equals an empty filter, just as `{}` does. More
// than five elements are refused.
TEST(RowFilterTest, PositionFormMayStopEarly) {
  auto r = read<RowFilter>(R"([null,[]])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, RowFilter{});
  auto empty = read<RowFilter>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, RowFilter{});
  const Refusal bad[] = {
      {R"([null,[],[],[],false,1])", "invalid length 6, expected at most 5 elements"}};
  expect_refusals<RowFilter>(bad);
}

TEST(RowChangeTest, AcceptsAndRefuses) {
  // The tag `op` need not come first: the update has `key` before it. Its unknown member `ui_id`
  // is ignored, and a value given without `value` becomes nullopt.
  auto changes = read<std::vector<RowChange>>(
      R"([{"op":"insert","values":[]},)"
      R"({"key":[{"column":"id","value":"1"}],"op":"update","values":[{"column":"n"}],"ui_id":3},)"
      R"({"op":"delete","key":[{"column":"id","value":"2"}]}])");
  ASSERT_TRUE(changes.has_value()) << changes.error();
  EXPECT_EQ(*changes, (std::vector<RowChange>{
                          {RowChange::Insert{}},
                          {RowChange::Update{{{"id", "1"}}, {{"n", std::nullopt}}}},
                          {RowChange::Delete{{{"id", "2"}}}},
                      }));
  // In the position form the tag is not counted in the length: `["update",[]]` has length 1 where
  // 2 are needed, and `["delete",[],[]]` has length 2 where 1 is allowed. An empty array has no
  // tag at all, so it gives the same message as an object without `op`.
  const Refusal bad[] = {
      {R"({"values":[]})", "missing field `op`"},
      {R"({"op":"update","values":[]})", "missing field `key`"},
      {R"({"op":"upsert"})", "unknown variant `upsert`, expected one of `insert`, `update`, `delete`"},
      {R"({"op":1,"values":[]})", "invalid type: integer `1`, expected variant identifier"},
      {R"("insert")", "invalid type: string \"insert\", expected internally tagged enum RowChange"},
      {R"({"op":"delete","key":null})", "invalid type: null, expected a sequence"},
      {R"([])", "missing field `op`"},
      {R"([1,[]])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["update",[]])",
       "invalid length 1, expected struct variant RowChange::Update with 2 elements"},
      {R"(["delete"])",
       "invalid length 0, expected struct variant RowChange::Delete with 1 element"},
      {R"(["delete",[],[]])", "invalid length 2, expected at most 1 element"},
      {R"(["insert",null])", "invalid type: null, expected a sequence"},
  };
  expect_refusals<RowChange>(bad);

  // The position form: the tag, then the variant's fields in order.
  auto positional = read<std::vector<RowChange>>(
      R"([["insert",[{"column":"n","value":"5"}]],)"
      R"(["update",[{"column":"id","value":"1"}],[{"column":"n"}]],)"
      R"(["delete",[{"column":"id","value":"2"}]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, (std::vector<RowChange>{
                             {RowChange::Insert{{{"n", "5"}}}},
                             {RowChange::Update{{{"id", "1"}}, {{"n", std::nullopt}}}},
                             {RowChange::Delete{{{"id", "2"}}}},
                         }));
}

TEST(DefaultChangeTest, AcceptsAndRefuses) {
  // Comparing the result directly with a value also covers failure, because a `std::expected` that
  // holds an error never equals a value.
  EXPECT_EQ(read<DefaultChange>(R"({"action":"drop"})"), DefaultChange{DefaultChange::Drop{}});
  // The tag can be a variant index as well as a name: 0 is `set` and 1 is `drop`. Reordering the
  // variants would change what these numbers mean, and 2 is out of range below.
  EXPECT_EQ(read<DefaultChange>(R"({"action":1})"), DefaultChange{DefaultChange::Drop{}});
  // The raw string needs the delimiter `j`, because `now()"` contains `)"`, which would end a
  // plain raw string early. The tag again follows the variant's own field.
  EXPECT_EQ(read<DefaultChange>(R"j({"expression":"now()","action":0})j"),
            DefaultChange{DefaultChange::Set{"now()"}});
  const Refusal bad[] = {
      {R"({"action":"set"})", "missing field `expression`"},
      {R"({"action":"reset"})", "unknown variant `reset`, expected `set` or `drop`"},
      {R"({"action":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"expression":"x"})", "missing field `action`"},
  };
  expect_refusals<DefaultChange>(bad);
}

// Table member put into each schema change by `change`, which is why a case that adds its own
// `table` ends as a duplicate.
constexpr std::string_view kTable = R"("table":{"kind":"table","database":"app","name":"t"})";
// Builds `{"op":"<op>","table":{...}<rest>}`. The rest is either empty or starts with a comma; the
// op is inserted without escaping, so it must be plain text.
std::string change(std::string_view op, std::string_view rest) {
  return "{\"op\":\"" + std::string(op) + "\"," + std::string(kTable) + std::string(rest) + "}";
}

TEST(SchemaChangeTest, AcceptsAndRefuses) {
  // Only the column is required to alter one; type, nullability and default may all be absent, and
  // the unknown `front_end_id` is skipped.
  auto alter = read<SchemaChange>(change("alter_column", R"(,"column":"c","front_end_id":"x1")"));
  ASSERT_TRUE(alter.has_value()) << alter.error();
  // Refers into `alter`, which must stay alive while `a` is used. `std::get` throws if another
  // variant was read, which fails the test.
  const auto& a = std::get<SchemaChange::AlterColumn>(alter->v);
  EXPECT_FALSE(a.data_type || a.nullable || a.default_change);
  EXPECT_EQ(alter->table().name, "t");

  auto alter_default = read<SchemaChange>(
      change("alter_column", R"(,"column":"c","nullable":false,"default":{"action":"set","expression":"0"})"));
  ASSERT_TRUE(alter_default.has_value()) << alter_default.error();
  // The JSON member is called `default`, a C++ keyword, and is stored as `default_change`.
  EXPECT_EQ(std::get<SchemaChange::AlterColumn>(alter_default->v).default_change,
            DefaultChange{DefaultChange::Set{"0"}});

  // Both referential actions may be left out and then stay unset.
  auto fk = read<SchemaChange>(change(
      "add_foreign_key",
      R"(,"name":"fk","columns":["a"],"target":{"kind":"table","database":"app","name":"p"},"target_columns":["id"])"));
  ASSERT_TRUE(fk.has_value()) << fk.error();
  const auto& f = std::get<SchemaChange::AddForeignKey>(fk->v);
  EXPECT_FALSE(f.on_delete || f.on_update);

  auto create = read<SchemaChange>(change(
      "create_table",
      R"(,"columns":[{"name":"id","data_type":"int","nullable":false,"identity":true}],"primary_key":["id"])"));
  ASSERT_TRUE(create.has_value()) << create.error();
  // The fourth member is nullopt because the column has no default in the text. By contrast
  // `identity` is required, as the first refusal below shows.
  EXPECT_EQ(std::get<SchemaChange::CreateTable>(create->v).columns,
            (std::vector<ColumnDef>{{"id", "int", false, std::nullopt, true}}));

  auto drop = read<SchemaChange>(change("drop_constraint", R"(,"name":"u1","kind":"unique")"));
  ASSERT_TRUE(drop.has_value()) << drop.error();
  EXPECT_EQ(std::get<SchemaChange::DropConstraint>(drop->v).kind, ConstraintKind::unique);

  // Matched by index with `errors`. Variant names are exact, so neither `createTable` nor
  // `CreateTable` stands for `create_table`.
  const std::string texts[] = {
      change("add_column", R"(,"column":{"name":"c","data_type":"int","nullable":true})"),
      change("createTable", ""),
      change("CreateTable", ""),
      change("empty_table", R"(,"table":{"kind":"table","database":"app","name":"t"})"),
      change("truncate_table", R"(,"restart_identity":true,"cascade":false)"),
      change("drop_constraint", R"(,"name":"u1","kind":"key")"),
  };
  const std::string_view errors[] = {
      "missing field `identity`",
      "unknown variant `createTable`, expected one of `create_table`, `drop_table`",
      "unknown variant `CreateTable`",
      "duplicate field `table`",
      "missing field `disable_foreign_keys`",
      "unknown variant `key`, expected one of `primary_key`, `foreign_key`, `unique`, `check`, `exclusion`",
  };
  std::vector<Refusal> cases;
  for (std::size_t i = 0; i < std::size(errors); ++i) cases.push_back({texts[i], errors[i]});
  expect_refusals<SchemaChange>(cases);
}

TEST(UserChangeTest, AcceptsAndRefuses) {
  // A password change without a password is accepted and keeps the password as nullopt, distinct
  // from an empty string; the missing host is treated likewise.
  auto set_pw = read<UserChange>(R"({"op":"set_password","account":{"name":"bob"}})");
  ASSERT_TRUE(set_pw.has_value()) << set_pw.error();
  EXPECT_EQ(*set_pw, (UserChange{UserChange::SetPassword{{"bob", std::nullopt}, std::nullopt}}));

  auto create = read<UserChange>(
      R"({"op":"create","account":{"name":"r","host":"%"},"role":true,)"
      R"("attributes":{"flags":[{"flag":"login","on":true}],"expire_password":false},"member_of":[]})");
  ASSERT_TRUE(create.has_value()) << create.error();
  const auto& c = std::get<UserChange::Create>(create->v);
  // Just the flags and `expire_password` were given, so the four other attributes are nullopt.
  EXPECT_EQ(c.attributes, (AccountAttributes{{{AccountFlag::login, true}}, std::nullopt, std::nullopt,
                                             std::nullopt, false, std::nullopt}));
  EXPECT_EQ(create->account().host, "%");

  // The target is itself a tagged record, chosen by `level`. A table target may omit its schema,
  // and its database is what `user_change_database` returns.
  auto grant = read<UserChange>(
      R"({"op":"grant","account":{"name":"a"},"target":{"level":"table","database":"d","table":"t"},)"
      R"("privileges":["select"],"grant_option":false})");
  ASSERT_TRUE(grant.has_value()) << grant.error();
  EXPECT_EQ(std::get<UserChange::Grant>(grant->v).target,
            (GrantTarget{GrantTarget::Table{"d", std::nullopt, "t"}}));
  EXPECT_EQ(user_change_database(*grant), "d");

  // With `drop_owned` set but no database named, the result is an empty string; naming `sales` in
  // the next case returns that name.
  auto drop = read<UserChange>(R"({"op":"drop","account":{"name":"a"},"role":false,"drop_owned":true})");
  ASSERT_TRUE(drop.has_value()) << drop.error();
  EXPECT_EQ(user_change_database(*drop), "");
  auto drop_in = read<UserChange>(
      R"({"op":"drop","account":{"name":"a"},"role":false,"drop_owned":true,"database":"sales"})");
  EXPECT_EQ(user_change_database(*drop_in), "sales");

  // Pairs each grant level with the database expected from `user_change_database`. Server and
  // database levels give an empty string, even though the latter names `d`; schema and
  // schema_tables give `d`.
  const struct {
    std::string_view level;
    std::string_view database;
  } levels[] = {{R"({"level":"server"})", ""},
                {R"({"level":"database","database":"d"})", ""},
                {R"({"level":"schema","database":"d","schema":"s"})", "d"},
                {R"({"level":"schema_tables","database":"d","schema":"s"})", "d"}};
  for (const auto& l : levels) {
    auto rev = read<UserChange>(std::string(R"({"op":"revoke","account":{"name":"a"},"target":)") +
                                std::string(l.level) + R"(,"privileges":[],"grant_option_only":true})");
    ASSERT_TRUE(rev.has_value()) << rev.error();
    EXPECT_EQ(user_change_database(*rev), l.database) << l.level;
  }

  // Errors inside nested records come out unchanged, without a path to the outer member: an empty
  // `account` reports just the missing `name`. If `limits` is present it cannot be partly filled,
  // as the case with one limit shows.
  const Refusal bad[] = {
      {R"({"op":"create","account":{"name":"r"},"role":true,"attributes":{"flags":[],"expire_password":false}})",
       "missing field `member_of`"},
      {R"({"op":"grant","account":{"name":"a"},"target":{"level":"table","table":"t"},"privileges":[],"grant_option":false})",
       "missing field `database`"},
      {R"({"op":"drop","account":{"name":"a"},"role":false})", "missing field `drop_owned`"},
      {R"({"op":"alter","account":{"name":"a"},"attributes":{"flags":[{"flag":"admin","on":true}],"expire_password":false}})",
       "unknown variant `admin`, expected one of `login`, `superuser`"},
      {R"({"op":"alter","account":{"name":"a"},"attributes":{"flags":[],"expire_password":false,"limits":{"max_queries_per_hour":1}}})",
       "missing field `max_updates_per_hour`"},
      {R"({"op":"rename","account":{}})", "missing field `name`"},
      {R"({"op":"lock","account":{"name":"a"}})", "unknown variant `lock`"},
  };
  expect_refusals<UserChange>(bad);
}

// Records read as an argument value (`read_from_value`), as the command layer
// reads them.
template <class T>
std::expected<T, std::string> read_value(std::string_view text) {
  // Two steps can fail here, parsing the text and reading the record from the parsed value. Both
  // are reduced to their message, so a test sees one kind of error.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().message);
  auto r = read_from_value<T>(*v);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

TEST(FrontEndRecords, Readers) {
  auto f = read_value<FindRequest>(
      R"({"object":{"kind":"table","database":"d","name":"c"},"limit":4294967295})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->limit, 4294967295u);
  EXPECT_TRUE(f->filter.empty());
  EXPECT_FALSE(f->cursor);
  // These messages are compared in full, not by their start. The limit has no default, and `50.0`
  // is refused although it is a whole number, since its spelling makes it a floating point value.
  const struct {
    std::string_view text;
    std::string_view message;
  } find_errors[] = {
      {R"({"object":{"kind":"table","database":"d","name":"c"}})", "missing field `limit`"},
      {R"({"object":{"kind":"table","database":"d","name":"c"},"limit":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"object":{"kind":"table","database":"d","name":"c"},"limit":50.0})",
       "invalid type: floating point `50.0`, expected u32"},
  };
  for (const auto& c : find_errors)
    EXPECT_EQ(read_value<FindRequest>(c.text).error(), c.message) << c.text;

  // A null `key_type` reads as not set. A given one must match the lower-case name, so `String` is
  // refused while `string` is in the accepted list.
  auto s = read_value<ScanRequest>(R"({"database":0,"count":100,"key_type":null})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(s->key_type);
  EXPECT_EQ(read_value<ScanRequest>(R"({"database":0,"count":1,"key_type":"String"})").error(),
            "unknown variant `String`, expected one of `string`, `hash`, `list`, `set`, `zset`, "
            "`stream`, `other`");

  auto csv = read_value<CsvOptions>("{}");
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(*csv, CsvOptions{});
  EXPECT_THAT(read_value<CsvOptions>(R"({"encoding":"UTF-8"})").error(),
              ::testing::StartsWith("unknown variant `UTF-8`"));
}

TEST(FrontEndRecords, KeyEdits) {
  // The tag `delete` maps to the enumerator `del`, because `delete` is a C++ keyword. As with row
  // changes, the tag may follow other members.
  auto del = read_value<KeyEdit>(R"({"value":{"text":"x","binary":false},"op":"delete"})");
  ASSERT_TRUE(del.has_value()) << del.error();
  EXPECT_EQ(del->op, KeyEdit::Op::del);
  // The missing tag is what gets reported, even though the number 1 is not a text record either.
  EXPECT_EQ(read_value<KeyEdit>(R"({"value":1})").error(), "missing field `op`");
  auto exp = read_value<KeyEdit>(R"({"op":"expire","ttl_ms":null})");
  ASSERT_TRUE(exp.has_value());
  EXPECT_FALSE(exp->ttl_ms);
  // A negative lifetime passes through unchanged; the reader does no range check on its sign.
  EXPECT_EQ(read_value<KeyEdit>(R"({"op":"expire","ttl_ms":-5})")->ttl_ms, -5);
  // Position form for a list edit: the index comes right after the tag, and -1 is kept as a signed
  // value.
  EXPECT_EQ(read_value<KeyEdit>(
                R"(["list_set",-1,{"text":"a","binary":false},{"text":"b","binary":false}])")
                ->index,
            -1);
  // The lifetime may be null but not left out of the position form, where the element itself is
  // required.
  EXPECT_EQ(read_value<KeyEdit>(R"(["expire"])").error(),
            "invalid length 0, expected struct variant KeyEdit::Expire with 1 element");
  // The score travels as a string, so a JSON number is refused.
  EXPECT_EQ(
      read_value<KeyEdit>(R"({"op":"zset_add","member":{"text":"m","binary":false},"score":1.5})")
          .error(),
      "invalid type: floating point `1.5`, expected a string");
  // An empty field list is accepted by the reader, and no other member is needed. Each entry must
  // be a pair, so the three-element one below is refused.
  EXPECT_TRUE(read_value<KeyEdit>(R"({"op":"stream_add","fields":[]})").has_value());
  EXPECT_EQ(
      read_value<KeyEdit>(
          R"({"op":"stream_add","fields":[[{"text":"a","binary":false},{"text":"b","binary":false},{"text":"c","binary":false}]]})")
          .error(),
      "invalid length 3, expected a tuple of size 2");
}

TEST(FrontEndRecords, ConstraintKindAndParentTable) {
  // `want` picks the branch: a value means the text must be accepted and `message` goes unused,
  // nullopt means it must fail with exactly that message.
  const struct {
    std::string_view text;
    std::optional<ConstraintKind> want;
    std::string_view message;
  } cases[] = {
      {R"("check")", ConstraintKind::check, ""},
      {R"({"check":null})", ConstraintKind::check, ""},
      {R"({"check":{}})", ConstraintKind::check, ""},
      {R"("CHECK")", std::nullopt,
       "unknown variant `CHECK`, expected one of `primary_key`, `foreign_key`, `unique`, `check`, "
       "`exclusion`"},
      {"3", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"check":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
  };
  // A kind may be a plain string or a map with a single key whose content is empty, written as
  // null or `{}`. So `{"check":null}` equals `"check"`, while `{"check":1}` fails on its content
  // and `{}` on having no key.
  for (const auto& c : cases) {
    auto r = read_value<ConstraintKind>(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // The last member names the table the index belongs to. `parent_table` moves that `t` into the
  // name, switches the kind to table, keeps database `d` and schema `s`, and clears the last
  // member.
  const ObjectRef index{ObjectKind::index, "d", "s", "i", "t"};
  EXPECT_EQ(parent_table(index), (ObjectRef{ObjectKind::table, "d", "s", "t", std::nullopt}));
  // An index that does not name its table has no parent to return, and a view gives none even when
  // that member is filled.
  EXPECT_FALSE(parent_table(ObjectRef{ObjectKind::index, "d", "s", "i", std::nullopt}));
  EXPECT_FALSE(parent_table(ObjectRef{ObjectKind::view, "d", "s", "v", "t"}));
}

}  // namespace
}  // namespace zv::core
