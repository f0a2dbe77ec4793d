/*
 * Tests the merge rules and the payload helpers around them. Small builders make folders,
 * connections, tombstones and payloads with chosen stamps; a table then runs `merge_payloads` on
 * them at a fixed time and compares short text forms of the result. The later tests cover sorting,
 * fingerprints, the JSON round trip and the sync state kept in a store.
 */
#include "store/sync/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"

namespace zv::store::sync {
namespace {

SyncedFolder folder(std::string id, std::string name, std::int64_t at, std::string device) {
  return {std::move(id), std::move(name), {at, std::move(device)}};
}
// Host and port are fixed, so two connections built here differ only in id, name, folder and
// stamp.
SyncedConnection connection(std::string id, std::int64_t at, std::string device, std::string name = "c",
                            std::optional<std::string> folder_id = std::nullopt) {
  SyncedConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.folder_id = std::move(folder_id);
  c.config.host = "h";
  c.config.port = 5432;
  c.stamp = {at, std::move(device)};
  return c;
}
Tombstone tomb(TombstoneKind k, std::string id, std::int64_t at, std::string device) {
  return {k, std::move(id), at, std::move(device)};
}
SyncPayload payload(std::vector<SyncedFolder> f, std::vector<SyncedConnection> c, std::vector<Tombstone> t) {
  SyncPayload p;
  p.folders = std::move(f);
  p.connections = std::move(c);
  p.tombstones = std::move(t);
  return p;
}

// The cutoff, kNow - kTombstoneLifetimeMs, is therefore 0: a tombstone at 0 is kept and one at -1
// has expired.
constexpr std::int64_t kNow = kTombstoneLifetimeMs;  // the small times below stay unexpired
using TK = TombstoneKind;

TEST(MergeTest, Cases) {
  struct Case {
    std::string name;
    std::vector<SyncPayload> inputs;
    std::vector<std::string> folders;      // id:name
    std::vector<std::string> connections;  // id:name[:folder]
    std::vector<std::string> tombstones;   // kind:id:device
  };
  // Turns a payload into lists of short strings in payload order, so a case checks sorting too.
  // Folder and connection stamps are left out; a tombstone shows its device, which tells which of
  // two won.
  auto names = [](const SyncPayload& p) {
    std::vector<std::string> f, c, t;
    for (const auto& x : p.folders) f.push_back(x.id + ":" + x.name);
    for (const auto& x : p.connections) c.push_back(x.id + ":" + x.name + (x.folder_id ? ":" + *x.folder_id : ""));
    for (const auto& x : p.tombstones) t.push_back(std::string(x.kind == TK::folder ? "f" : "c") + ":" + x.id + ":" + x.device);
    return std::tuple{f, c, t};
  };
  // After the inputs come the expected folders, connections and tombstones. In the equal-time case
  // both folders have time 100, and device "b" is greater than "a", so the local name stays; in
  // the full tie neither is later, so input order decides.
  const Case cases[] = {
      {"one payload is sorted and its own tombstone wins",
       {payload({folder("b", "B", 1, "d"), folder("a", "A", 1, "d")}, {connection("x", 5, "d")},
                {tomb(TK::connection, "x", 6, "d")})},
       {"a:A", "b:B"}, {}, {"c:x:d"}},
      {"equal time, greater device locally stays",
       {payload({folder("f", "local", 100, "b")}, {}, {}), payload({folder("f", "file", 100, "a")}, {}, {})},
       {"f:local"}, {}, {}},
      {"a full tie keeps the local one",
       {payload({folder("f", "local", 100, "a")}, {}, {}), payload({folder("f", "file", 100, "a")}, {}, {})},
       {"f:local"}, {}, {}},
      {"an edit after the deletion comes back",
       {payload({}, {connection("x", 200, "a", "edited")}, {}), payload({}, {}, {tomb(TK::connection, "x", 150, "b")})},
       {}, {"x:edited"}, {}},
      {"a deletion at the same time and device wins",
       {payload({}, {connection("x", 150, "a")}, {}), payload({}, {}, {tomb(TK::connection, "x", 150, "a")})},
       {}, {}, {"c:x:a"}},
      {"a tombstone exactly 90 days old stays",
       {payload({}, {connection("x", kNow - kTombstoneLifetimeMs, "a")},
                {tomb(TK::connection, "x", kNow - kTombstoneLifetimeMs, "a")})},
       {}, {}, {"c:x:a"}},
      {"an older one expires and no longer deletes",
       {payload({}, {connection("x", kNow - kTombstoneLifetimeMs - 1, "a")},
                {tomb(TK::connection, "x", kNow - kTombstoneLifetimeMs - 1, "a")})},
       {}, {"x:c"}, {}},
      {"of two tombstones the greater device stays",
       {payload({}, {}, {tomb(TK::connection, "x", 10, "x")}), payload({}, {}, {tomb(TK::connection, "x", 10, "y")})},
       {}, {}, {"c:x:y"}},
      {"a deleted folder sends its connections to the top",
       {payload({folder("f", "F", 1, "a")}, {connection("x", 1, "a", "c", "f")}, {}),
        payload({}, {}, {tomb(TK::folder, "f", 5, "b")})},
       {}, {"x:c"}, {"f:f:b"}},
      {"kinds are separate",
       {payload({}, {connection("s", 1, "a")}, {tomb(TK::folder, "s", 5, "a")})}, {}, {"s:c"}, {"f:s:a"}},
      {"empty inputs", {payload({}, {}, {}), payload({}, {}, {})}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SyncPayload out = merge_payloads("me", kNow, c.inputs);
    EXPECT_EQ(out.written_by, "me") << c.name;
    EXPECT_EQ(out.written_at, kNow) << c.name;
    auto [f, cs, t] = names(out);
    EXPECT_EQ(f, c.folders) << c.name;
    EXPECT_EQ(cs, c.connections) << c.name;
    EXPECT_EQ(t, c.tombstones) << c.name;
  }
}

TEST(PayloadTest, FingerprintsOrderAndRoundTrip) {
  SyncPayload a = payload({folder("b", "B", 1, "d"), folder("a", "A", 2, "d")},
                          {connection("y", 1, "d"), connection("x", 1, "d")},
                          {tomb(TK::connection, "t", 1, "d"), tomb(TK::folder, "t", 1, "d")});
  SyncPayload b = a;
  // Only the order differs after this, so sorting both must give equal fingerprints.
  std::reverse(b.folders.begin(), b.folders.end());
  std::reverse(b.connections.begin(), b.connections.end());
  sort_payload_lists(a);
  sort_payload_lists(b);
  EXPECT_EQ(payload_fingerprint(a), payload_fingerprint(b));
  // Both tombstones have id "t" and the connection's was listed first, so the kind alone puts the
  // folder's in front.
  EXPECT_EQ(a.tombstones[0].kind, TK::folder);
  // Who wrote the payload and when stays outside the fingerprint; otherwise a mere rewrite by
  // another device would count as a change.
  b.written_by = "other";
  b.written_at = 99;
  EXPECT_FALSE(sync_content_changed(a, b));
  // A new stamp alone counts as changed content, since later merges decide by it.
  b.connections[0].stamp.updated_at = 7;
  EXPECT_TRUE(sync_content_changed(a, b));

  SyncedConnection base = connection("x", 1, "d");
  const std::string fp = connection_fingerprint(base);
  // Each change starts from an untouched copy of `base`, so each field is shown to matter by
  // itself.
  for (auto change : std::vector<std::function<void(SyncedConnection&)>>{
           [](SyncedConnection& c) { c.favorite = true; },
           [](SyncedConnection& c) { c.environment = core::Environment::Production; },
           [](SyncedConnection& c) { c.folder_id = "f"; }, [](SyncedConnection& c) { c.config.port = 1; }}) {
    SyncedConnection c = base;
    change(c);
    EXPECT_NE(connection_fingerprint(c), fp);
  }
  // Unlike `payload_fingerprint`, the one for a single connection ignores the stamp.
  SyncedConnection restamped = base;
  restamped.stamp = {999, "z"};
  EXPECT_EQ(connection_fingerprint(restamped), fp);
  EXPECT_EQ(folder_fingerprint("A"), folder_fingerprint(std::string("A")));

  // The lists keep their order through writing and reading, so the whole payloads can be compared.
  auto text = write_payload(a);
  ASSERT_TRUE(text.has_value());
  auto back = read_payload(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, a);
  // Five of the seven required members are missing.
  EXPECT_FALSE(read_payload(R"({"format":"zorvantis-sync","version":1})").has_value());
}

TEST(PayloadTest, LoadingTheState) {
  testing::TempDir dir;
  auto store = *Store::open(dir.file("z.db"));
  auto first = load_sync_state(*store);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_id.size(), 36u);
  EXPECT_FALSE(first->last_synced_at.has_value());
  // The first load stored the id it made, so the next load finds it.
  EXPECT_EQ(load_sync_state(*store)->device_id, first->device_id);

  // None of these yields a usable state, so loading starts afresh instead of failing. The second
  // shows that nothing is rescued from such a value: its id "keep" is lost along with `known`.
  for (std::string stored : {R"([1,2,3,4,5])", R"({"device_id":"keep","known":{"c:x":[1]}})", R"("text")"}) {
    ASSERT_TRUE(store->kv_set(kSyncStateKey, *core::json::parse(stored)).has_value());
    auto fresh = load_sync_state(*store);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->device_id.size(), 36u) << stored;
    EXPECT_TRUE(fresh->known.empty());
  }
  // A readable state without an id keeps its other fields and just gains an id.
  ASSERT_TRUE(store->kv_set(kSyncStateKey, *core::json::parse(R"({"last_synced_at":5})")).has_value());
  auto no_id = load_sync_state(*store);
  EXPECT_EQ(no_id->last_synced_at, 5);
  EXPECT_EQ(no_id->device_id.size(), 36u);
  ASSERT_TRUE(store->kv_set(kSyncStateKey, *core::json::parse(R"({"device_id":"mine"})")).has_value());
  EXPECT_EQ(load_sync_state(*store)->device_id, "mine");
}

}  // namespace
}  // namespace zv::store::sync
