/*
 * Writes and reads the payload's JSON, puts its lists in a fixed order, compares payloads by
 * fingerprint and loads or saves this device's sync state. Reading parses the text once for its
 * structure, then hands each list's place in the same text to that type's own parser. Fingerprints
 * depend on list order, so `sort_payload_lists` has to run before payloads are compared.
 */
#include "store/sync/payload.h"

#include <algorithm>

#include "core/json/members.h"
#include "store/store.h"

namespace zv::store::sync {
namespace {

namespace json = core::json;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of member `m` begins in `text`.
std::size_t value_start(std::string_view text, const json::Member& m) {
  // The text has already parsed as JSON, so only blanks and one colon can stand between key and
  // value; "folders" : [ leads to the bracket.
  std::size_t p = m.key_end;
  while (p < text.size() && (is_blank(text[p]) || text[p] == ':')) ++p;
  return p;
}

core::Error invalid(std::string_view what) {
  return core::Error::invalid_input(std::string("The sync file content is invalid: ") + std::string(what));
}

// Fixes folders before connections without relying on the enum's own values.
int kind_rank(TombstoneKind k) { return k == TombstoneKind::folder ? 0 : 1; }

}  // namespace

core::Result<std::string> write_payload(const SyncPayload& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("format", p.format).member_u64("version", p.version).member("written_by", p.written_by);
  w.member_i64("written_at", p.written_at).key("folders");
  std::string lists;
  serialize_synced_folders(p.folders, lists);
  w.raw(lists);
  lists.clear();
  auto c = serialize_synced_connections(p.connections, lists);
  // A connection list that cannot be serialized ends the write, and the text built so far is
  // dropped.
  if (!c) return core::Error::internal(c.error().bare());
  w.key("connections").raw(lists);
  lists.clear();
  serialize_tombstones(p.tombstones, lists);
  w.key("tombstones").raw(lists).end_object();
  return out;
}

// Accepts members in any order and skips unknown ones, but refuses a repeated or missing one of
// the seven. The values of `format` and `version` are stored as read; judging them is left to the
// caller.
core::Result<SyncPayload> read_payload(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return sync_content_error(v.error(), text);
  if (!v->is_object()) return invalid("expected struct SyncPayload");
  SyncPayload p;
  bool seen[7] = {};
  static constexpr std::string_view kKeys[] = {"format", "version", "written_by", "written_at",
                                               "folders", "connections", "tombstones"};
  for (const json::Member& m : v->members()) {
    const auto it = std::find(std::begin(kKeys), std::end(kKeys), m.key);
    if (it == std::end(kKeys)) continue;
    const std::size_t i = static_cast<std::size_t>(it - std::begin(kKeys));
    if (seen[i]) return invalid("duplicate field `" + m.key + "`");
    seen[i] = true;
    // The list parsers read the original text from this offset, not the parsed `m.value`.
    std::size_t pos = value_start(text, m);
    switch (i) {
      case 0:
        if (!m.value.is_string()) return invalid("`format` must be a string");
        p.format = m.value.as_string();
        break;
      case 1:
        if (!m.value.is_integer() || m.value.as_uint64() > UINT32_MAX) return invalid("`version` must be a u32");
        p.version = static_cast<std::uint32_t>(m.value.as_uint64());
        break;
      case 2:
        if (!m.value.is_string()) return invalid("`written_by` must be a string");
        p.written_by = m.value.as_string();
        break;
      case 3:
        if (!m.value.is_integer()) return invalid("`written_at` must be an integer");
        p.written_at = m.value.as_int64();
        break;
      case 4: {
        auto r = SyncedFolder::list_from_text(text, &pos);
        if (!r) return sync_content_error(r.error(), text);
        p.folders = std::move(*r);
        break;
      }
      case 5: {
        auto r = SyncedConnection::list_from_text(text, &pos);
        if (!r) return sync_content_error(r.error(), text);
        p.connections = std::move(*r);
        break;
      }
      case 6: {
        auto r = Tombstone::list_from_text(text, &pos);
        if (!r) return sync_content_error(r.error(), text);
        p.tombstones = std::move(*r);
        break;
      }
    }
  }
  // The first gap in kKeys order is the one reported.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!seen[i]) return invalid("missing field `" + std::string(kKeys[i]) + "`");
  }
  return p;
}

void sort_payload_lists(SyncPayload& p) {
  // Stable sorting keeps entries with equal ids in the order they came.
  std::stable_sort(p.folders.begin(), p.folders.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::stable_sort(p.connections.begin(), p.connections.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::stable_sort(p.tombstones.begin(), p.tombstones.end(), [](const Tombstone& a, const Tombstone& b) {
    if (kind_rank(a.kind) != kind_rank(b.kind)) return kind_rank(a.kind) < kind_rank(b.kind);
    return a.id < b.id;
  });
}

// Covers the three lists, but not format, version, writer or time of writing. The same entries in
// another order give another text to hash.
std::string payload_fingerprint(const SyncPayload& p) {
  std::string text = "[";
  serialize_synced_folders(p.folders, text);
  text += ",";
  std::string connections;
  if (!serialize_synced_connections(p.connections, connections)) return fnv1a_hex("");
  text += connections;
  text += ",";
  serialize_tombstones(p.tombstones, text);
  text += "]";
  return fnv1a_hex(text);
}

bool sync_content_changed(const SyncPayload& merged, const SyncPayload& other) {
  // Only `other` is sorted, on a copy; `merged` must already be in order, as `merge_payloads`
  // returns it.
  SyncPayload sorted = other;
  sort_payload_lists(sorted);
  return payload_fingerprint(merged) != payload_fingerprint(sorted);
}

core::Result<SyncState> load_sync_state(Store& store) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> stored, store.kv_get(kSyncStateKey));
  SyncState state;
  if (stored) {
    // A stored value that cannot be read leaves the default state, so loading goes on with a new
    // id instead of reporting an error.
    if (auto read = SyncState::from_value(*stored)) state = std::move(*read);
  }
  // The new id is saved before it is returned, so later loads give the same one.
  if (state.device_id.empty()) {
    ZV_ASSIGN_OR_RETURN(state.device_id, new_id());
    ZV_TRY(save_sync_state(store, state));
  }
  return state;
}

core::Status save_sync_state(Store& store, const SyncState& state) { return store.kv_set(kSyncStateKey, state.to_value()); }

}  // namespace zv::store::sync
