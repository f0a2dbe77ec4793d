/*
 * Exercises key-value and settings entries through the public store calls, and uses a direct
 * database handle to plant rows the store would not write itself or to check what it wrote. Each
 * test gets its store from the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::core::ErrorKind;
using zv::core::json::Value;
using zv::store::testing::RawDb;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

class KeyValue : public testing::StoreFixture {};

TEST_F(KeyValue, AbsentThenReplaced) {
  EXPECT_EQ(store->kv_get("ui:never").value(), std::nullopt);
  ASSERT_THAT(store->kv_set("ui:tab", Value::string("one")), IsOk());
  ASSERT_THAT(store->kv_set("ui:tab", Value::array({Value::uint64(2), Value::null()})), IsOk());
  EXPECT_EQ(core::json::to_string(store->kv_get("ui:tab").value().value()), "[2,null]");
  RawDb raw(db_path());
  // The second write must have replaced the row, not added one.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM kv"), "1");
}

TEST_F(KeyValue, SizeAndKeyLimits) {
  const std::string too_large = "UI state is too large to save.";
  // A string value's text is its characters plus two quotes.
  EXPECT_THAT(store->kv_set("k", Value::string(std::string(kMaxKvValueBytes - 2, 'v'))), IsOk());
  // With the two quotes this text is kMaxKvValueBytes + 1 bytes long, one over the limit.
  EXPECT_THAT(store->kv_set("k", Value::string(std::string(kMaxKvValueBytes - 1, 'v'))),
              ErrorIs(ErrorKind::invalid_input, too_large));
  EXPECT_THAT(store->kv_set(std::string(200, 'k'), Value::null()), IsOk());
  // Keys of 200 bytes pass and 201 fail; key errors share the message for large values.
  EXPECT_THAT(store->kv_set(std::string(201, 'k'), Value::null()), ErrorIs(ErrorKind::invalid_input, too_large));
  EXPECT_THAT(store->kv_set("", Value::null()), ErrorIs(ErrorKind::invalid_input, too_large));
}

TEST_F(KeyValue, StoredTextIsReadStrictlyButKeepsTheLaterDuplicate) {
  RawDb raw(db_path());
  // Planted directly, because this text repeats a key and the next two are not valid JSON.
  raw.exec(R"(INSERT INTO kv VALUES ('dup', '{"theme":"dark","x":1,"theme":"light"}'))");
  raw.exec(R"(INSERT INTO kv VALUES ('bad', '{"a":'))");
  raw.exec(R"(INSERT INTO kv VALUES ('trailing', '[1] x'))");
  // The later value wins but takes the place of the first "theme", ahead of "x".
  EXPECT_EQ(core::json::to_string(store->kv_get("dup").value().value()), R"({"theme":"light","x":1})");
  EXPECT_THAT(store->kv_get("bad"), ErrorIs(ErrorKind::storage, StartsWith("Local storage data is invalid: ")));
  EXPECT_THAT(store->kv_get("trailing"), ErrorIs(ErrorKind::storage, HasSubstr("line 1 column")));
}

TEST_F(KeyValue, SettingsRecordIsStoredAsGiven) {
  EXPECT_EQ(store->load_settings().value(), std::nullopt);
  const auto record = core::json::parse(R"({"theme":"light","row_limit":1})").value();
  ASSERT_THAT(store->save_settings(record), IsOk());
  EXPECT_EQ(store->load_settings().value().value(), record);
  // An array is refused before anything is written, so the row read below still holds the first
  // record.
  EXPECT_THAT(store->save_settings(Value::array()), ErrorIs(ErrorKind::storage, ::testing::_));
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT value FROM kv WHERE key = 'settings'"), R"({"theme":"light","row_limit":1})");
}

}  // namespace
}  // namespace zv::store
