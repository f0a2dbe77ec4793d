/*
 * Pins the JSON text, the refusals, the fingerprints and the record keys of the sync records.
 * Lists go out through the writers and come back through `read_all`, while the device's own state
 * goes through a JSON value. Each test builds its own records, many from `connection`, and changes
 * one thing at a time, so that a failure points at that change.
 */
#include "store/sync_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::core::ErrorKind;
using zv::testing::ErrorIs;

template <class T>
core::json::Read<std::vector<T>> read_all(std::string_view text) {
  // The end position is dropped, so this helper does not notice text left over after the array.
  std::size_t pos = 0;
  return T::list_from_text(text, &pos);
}

// Two calls differ in `id` alone; the folder stays unset and the environment `Local` by the
// struct's defaults.
SyncedConnection connection(std::string id) {
  SyncedConnection c;
  c.id = std::move(id);
  c.name = "Main";
  c.config = core::connection_config_default();
  c.stamp = {5, "dev-a"};
  return c;
}

TEST(SyncRecords, WritersAndReadersAgree) {
  // One string takes all three results, which shows that the writers append and do not overwrite.
  std::string empty;
  serialize_synced_folders({}, empty);
  serialize_tombstones({}, empty);
  ASSERT_TRUE(serialize_synced_connections({}, empty).has_value());
  EXPECT_EQ(empty, "[][][]");
  EXPECT_TRUE(read_all<SyncedFolder>(" []").value().empty());

  std::vector<SyncedFolder> folders = {{"f1", "Qu\"o\\te\t\x01", {-3, "dev"}}};
  std::string text;
  serialize_synced_folders(folders, text);
  EXPECT_EQ(text, R"([{"id":"f1","name":"Qu\"o\\te\t\u0001","updated_at":-3,"device":"dev"}])");
  EXPECT_EQ(read_all<SyncedFolder>(text).value(), folders);

  std::vector<SyncedConnection> conns = {connection("c1")};
  conns[0].folder_id = "f1";
  // Without the clear, the folder array would still stand in front and the prefix check would
  // fail.
  text.clear();
  ASSERT_TRUE(serialize_synced_connections(conns, text).has_value());
  EXPECT_THAT(text, StartsWith(R"([{"id":"c1","name":"Main","folder_id":"f1","environment":"Local","favorite":false,"config":{)"));
  EXPECT_EQ(read_all<SyncedConnection>(text).value(), conns);

  std::vector<Tombstone> tombs = {{TombstoneKind::connection, "c9", 7, "dev"}};
  text.clear();
  serialize_tombstones(tombs, text);
  EXPECT_EQ(text, R"([{"kind":"connection","id":"c9","deleted_at":7,"device":"dev"}])");
  // Tombstones are written as objects but may also be read as arrays, their elements in member
  // order.
  EXPECT_EQ(read_all<Tombstone>(R"([["connection","c9",7,"dev"]])").value(), tombs);
}

TEST(SyncRecords, ReaderRefusals) {
  // An empty message marks a text that must be read: there, members come in another order and an
  // unknown one is skipped. The number 9223372036854775808 is one past the largest signed 64-bit
  // value, so it is refused as a value, while 1.5 is refused as a type. Folders, unlike
  // tombstones, have no array form.
  const struct {
    std::string_view text;
    std::string_view message;
  } folder_cases[] = {
      {R"([{"device":"d","id":"f","name":"n","updated_at":1,"extra":true}])", ""},
      {R"([{"id":"f","name":"n","updated_at":1}])", "missing field `device`"},
      {R"([{"id":"f","id":"g","name":"n","updated_at":1,"device":"d"}])", "duplicate field `id`"},
      {R"([{"id":"f","name":"n","updated_at":1.5,"device":"d"}])", "invalid type"},
      {R"([{"id":"f","name":"n","updated_at":9223372036854775808,"device":"d"}])", "invalid value"},
      {R"([["f","n",1,"d"]])", "invalid type"},
  };
  for (const auto& c : folder_cases) {
    auto r = read_all<SyncedFolder>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.text;
    }
  }
  const std::string no_device = "[{\"id\":\"c\",\"name\":\"n\",\"environment\":\"Local\",\n\"favorite\":false,\"config\":" +
                                core::connection_config_default().to_compact_json() + ",\"updated_at\":1}]";
  auto r = read_all<SyncedConnection>(no_device);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(sync_content_error(r.error(), no_device),
              ErrorIs(ErrorKind::invalid_input,
                      StartsWith("The sync file content is invalid: missing field `device` at line 2 column")));
  // Other members are missing too, yet the unknown variant is what gets reported; names match by
  // case.
  auto env = read_all<SyncedConnection>(R"([{"id":"c","name":"n","environment":"local"}])");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message,
            "unknown variant `local`, expected one of `Local`, `Development`, `Staging`, `Production`");
  auto kind = read_all<Tombstone>(R"([{"kind":"table","id":"x","deleted_at":1,"device":"d"}])");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message, "unknown variant `table`, expected `folder` or `connection`");
  EXPECT_FALSE(read_all<Tombstone>(R"([["folder","x",1]])").has_value());
}

TEST(SyncRecords, FingerprintsCoverContentButNotIdentity) {
  SyncedConnection a = connection("c1");
  SyncedConnection b = connection("c2");
  b.stamp = {99, "dev-z"};
  EXPECT_EQ(connection_fingerprint(a), connection_fingerprint(b));
  b.name = "Other";
  EXPECT_NE(connection_fingerprint(a), connection_fingerprint(b));
  // Starting again from `a` leaves the port as the only difference.
  b = a;
  b.config.port = 6543;
  EXPECT_NE(connection_fingerprint(a), connection_fingerprint(b));
  // Fixed digests pin the hash itself: with another hash, fingerprints kept from an earlier sync
  // would no longer match unchanged records.
  EXPECT_EQ(folder_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");

  // Both folders and the connection share the id "x": the folders fall together into one key, and
  // the prefix keeps the connection apart.
  std::vector<Folder> folders = {{"x", "F"}, {"x", "G"}};
  std::vector<ConnectionSummary> conns(1);
  conns[0].id = "x";
  EXPECT_THAT(sync_record_keys(folders, conns), ElementsAre("c:x", "f:x"));
}

TEST(SyncRecords, StateRoundTripsAndReadsLeniently) {
  SyncState s;
  s.device_id = "dev";
  s.known["f:1"] = KnownRecord{"abc", {3, "dev"}};
  s.tombstones = {{TombstoneKind::folder, "2", 4, "dev"}};
  s.last_synced_at = 9;
  const auto v = s.to_value();
  EXPECT_EQ(core::json::to_string(v),
            R"({"device_id":"dev","known":{"f:1":["abc",{"updated_at":3,"device":"dev"}]},)"
            R"("tombstones":[{"kind":"folder","id":"2","deleted_at":4,"device":"dev"}],"last_synced_at":9})");
  // Reading back from text, not from `v`, also covers the values as the parser makes them.
  EXPECT_EQ(SyncState::from_value(core::json::parse(core::json::to_string(v)).value()).value(), s);
  EXPECT_EQ(SyncState::from_value(core::json::parse("{}").value()).value(), SyncState{});
  EXPECT_TRUE(SyncState::from_value(core::json::parse(R"({"known":{"f:1":["abc",[3,"d"]]}})").value()).has_value());
  // In turn: a known record with a third element, a fingerprint that is a number, a state that is
  // null, and a state array of five elements where four are the limit.
  for (const char* bad : {R"({"known":{"f:1":["abc",{"updated_at":3,"device":"d"},1]}})",
                          R"({"known":{"f:1":[1,{"updated_at":3,"device":"d"}]}})", "null",
                          R"(["d",{},[],null,5])"}) {
    EXPECT_FALSE(SyncState::from_value(core::json::parse(bad).value()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv::store
