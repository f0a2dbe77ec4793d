// The key-browser and document-browser records as the front end sends them:
// one table of cases, JSON in, record or exact refusal out.

#include <gtest/gtest.h>

#include "core/record_cases.h"
#include "core/requests.h"

namespace zv::core {
namespace {

using testing::accept;
using testing::expect_refusals;
using testing::Refusal;

TEST(KeyRecords, Accepts) {
  EXPECT_EQ(accept<RString>(R"({"text":"a"})"), (RString{"a", false}));
  // Read as a record; turning it into bytes is what fails.
  const RString lone = accept<RString>(R"({"text":"\\","binary":true})");
  EXPECT_FALSE(lone.to_bytes().has_value());

  EXPECT_EQ(accept<KeyRef>(R"({"database":0,"key":{"text":"k"}})").database, 0u);

  const ScanRequest scan = accept<ScanRequest>(R"({"database":1,"count":10})");
  // A pattern left out is an empty string, while the absent cursor and key type are nullopt.
  EXPECT_EQ(scan, (ScanRequest{1, "", std::nullopt, std::nullopt, 10}));
  // Null for an optional member reads the same as leaving it out, hence the comparison with the
  // earlier result.
  EXPECT_EQ(accept<ScanRequest>(R"({"database":1,"count":10,"key_type":null,"cursor":null})"),
            scan);
  EXPECT_EQ(accept<ScanRequest>(R"({"database":1,"count":10,"key_type":{"zset":null}})").key_type,
            KeyType::zset);

  const ValueRequest value =
      accept<ValueRequest>(R"({"key":{"database":2,"key":{"text":"h"}},"count":50})");
  EXPECT_EQ(value, (ValueRequest{{2, {"h", false}}, std::nullopt, 50}));
  // The key comes as nested arrays here: 0 is the database, and ["h"] gives the text and leaves
  // off binary, which has a default.
  EXPECT_EQ(accept<ValueRequest>(R"({"key":[0,["h"]],"cursor":"17","count":1})").cursor, "17");

  const KeyWrite write =
      accept<KeyWrite>(R"({"key":{"database":0,"key":{"text":"k"}},"edit":{"op":"delete"}})");
  EXPECT_FALSE(write.create);
  // The JSON name is delete, a C++ keyword, so the enumerator is del.
  EXPECT_EQ(write.edit.op, KeyEdit::Op::del);
  const KeyWrite created = accept<KeyWrite>(
      R"({"create":true,"edit":{"op":"expire"},"key":{"database":0,"key":{"text":"k"}}})");
  EXPECT_TRUE(created.create);
  EXPECT_FALSE(created.edit.ttl_ms);  // no time to live: the expiry is removed
  // A time to live of 0 or less is read; the key store refuses it.
  EXPECT_EQ(accept<KeyEdit>(R"({"op":"expire","ttl_ms":-9223372036854775808})").ttl_ms,
            std::numeric_limits<std::int64_t>::min());
}

TEST(KeyRecords, Refuses) {
  // binary may be left out but may not be null, unlike an optional member.
  const Refusal rstrings[] = {
      {R"({"text":"a","binary":null})", "invalid type: null, expected a boolean"},
      {R"({"binary":true})", "missing field `text`"},
  };
  expect_refusals<RString>(rstrings);
  // 4294967296 is one above the largest u32. It and -1 are both integers, so the refusal names the
  // value and not the type.
  const Refusal refs[] = {
      {R"({"database":-1,"key":{"text":"k"}})", "invalid value: integer `-1`, expected u32"},
      {R"({"database":4294967296,"key":{"text":"k"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([0])", "invalid length 1, expected struct KeyRef with 2 elements"},
  };
  expect_refusals<KeyRef>(refs);
  // pattern has a default but is not optional, so null is refused here though cursor takes it.
  const Refusal scans[] = {
      {R"({"database":1,"count":10,"pattern":null})", "invalid type: null, expected a string"},
      {R"({"database":1})", "missing field `count`"},
  };
  expect_refusals<ScanRequest>(scans);
  // A repeated key is refused even when both values would be valid alone.
  const Refusal values[] = {
      {R"({"key":{"database":0,"key":{"text":"k"}}})", "missing field `count`"},
      {R"({"key":{"database":0,"key":{"text":"k"}},"count":1,"count":2})",
       "duplicate field `count`"},
  };
  expect_refusals<ValueRequest>(values);
  // An empty array is refused for lacking op, not for being an array, while a bare number is
  // refused for its type. The full list of names is part of the text, so adding or reordering an
  // operation changes this case.
  const Refusal edits[] = {
      {R"({"op":"list_push","value":{"text":"v"}})", "missing field `head`"},
      {R"({"op":"stream_add","fields":[[{"text":"a"},{"text":"b"},{"text":"c"}]]})",
       "invalid length 3, expected a tuple of size 2"},
      {"[]", "missing field `op`"},
      {R"({"op":"del"})",
       "unknown variant `del`, expected one of `set_string`, `hash_set`, `hash_delete`, "
       "`list_set`, "
       "`list_push`, `list_remove`, `set_add`, `set_remove`, `zset_add`, `zset_remove`, "
       "`stream_add`, `stream_delete`, `expire`, `rename`, `delete`"},
      {"1", "invalid type: integer `1`, expected internally tagged enum KeyEdit"},
  };
  expect_refusals<KeyEdit>(edits);
  const Refusal writes[] = {
      {R"({"key":{"database":0,"key":{"text":"k"}},"edit":{"op":"delete"},"create":null})",
       "invalid type: null, expected a boolean"},
      {R"({"key":{"database":0,"key":{"text":"k"}}})", "missing field `edit`"},
  };
  expect_refusals<KeyWrite>(writes);
}

TEST(DocumentRecords, FindRequestsAndChanges) {
  const FindRequest find =
      accept<FindRequest>(R"({"object":{"kind":"table","database":"d","name":"c"},"limit":20})");
  EXPECT_TRUE(find.filter.empty() && find.projection.empty() && find.sort.empty());
  EXPECT_FALSE(find.cursor);

  // The tag may come after the members it governs.
  EXPECT_EQ(accept<DocumentChange>(R"({"text":"{}","op":"insert"})"),
            (DocumentChange{DocumentChange::Insert{"{}"}}));
  // In array form the tag comes first and the variant's members follow in order.
  EXPECT_EQ(accept<DocumentChange>(R"(["replace","k1","{\"a\":1}"])"),
            (DocumentChange{DocumentChange::Replace{"k1", R"({"a":1})"}}));
  // Delete has no text member, so that key is skipped as unknown.
  EXPECT_EQ(accept<DocumentChange>(R"({"op":"delete","key":"k","label":"Ann","text":"x"})"),
            (DocumentChange{DocumentChange::Delete{"k", "Ann"}}));

  const Refusal finds[] = {
      {R"({"object":{"kind":"table","database":"d","name":"c"},"filter":null,"limit":1})",
       "invalid type: null, expected a string"},
      {R"({"object":{"kind":"table","database":"d","name":"c"}})", "missing field `limit`"},
      {"[]", "invalid length 0, expected struct FindRequest with 6 elements"},
  };
  expect_refusals<FindRequest>(finds);
  // The length 1 reported for ["replace","k"] counts only the items after the tag, to be set
  // against the 2 members of Replace.
  const Refusal changes[] = {
      {R"({"op":"delete","key":"k"})", "missing field `label`"},
      {R"({"op":"update","key":"k"})",
       "unknown variant `update`, expected one of `insert`, `replace`, `delete`"},
      {R"({"op":"insert","text":5})", "invalid type: integer `5`, expected a string"},
      {R"("insert")",
       "invalid type: string \"insert\", expected internally tagged enum DocumentChange"},
      {R"(["replace","k"])",
       "invalid length 1, expected struct variant DocumentChange::Replace with 2 elements"},
  };
  expect_refusals<DocumentChange>(changes);
}

}  // namespace
}  // namespace zv::core
