/*
 * Converts sync records between their C++ form and JSON, and computes the fingerprints that show
 * whether a record changed. There are two JSON forms: in the sync file a stamp's members lie
 * directly in the folder or connection object, while the local state keeps each known record as a
 * fingerprint paired with a stamp object. The readers stop at the first problem and return a
 * JsonError whose offset refers to the text being read. The two error functions at the end turn it
 * into the program's own error, one for the sync file and one for local storage.
 */
#include "store/sync_records.h"

#include <array>

#include <fmt/format.h>

#include "core/json/read.h"
#include "store/store.h"

namespace zv::store {

using core::json::JsonError;
using core::json::Member;
using core::json::Read;
using core::json::Value;
namespace json = core::json;

namespace {

// The order must match TombstoneKind: reading casts the index found here to the enum, and writing
// uses the enum as the index.
constexpr std::array<std::string_view, 2> kTombstoneKinds = {"folder", "connection"};
// Indexes are cast to core::Environment when read, so the order must match that enum.
constexpr std::array<std::string_view, 4> kEnvironments = {"Local", "Development", "Staging",
                                                           "Production"};

// The array at *pos of source, offsets moved to refer to the whole source.
Read<Value> parse_at(std::string_view source, std::size_t* pos) {
  // With *pos at 40 and a value 12 bytes long, the parser sees the text from 40 on and sets end to
  // 12. *pos then becomes 52 and every offset in the value grows by 40. On failure *pos stays
  // where it was.
  std::size_t end = 0;
  const std::string_view rest = source.substr(*pos);
  auto v = json::parse_prefix(rest, &end);
  if (!v) {
    JsonError e = std::move(v).error();
    // kNoOffset is a marker, not a position; adding to it would make it look like a real place in
    // the text.
    if (e.offset != json::kNoOffset) e.offset += *pos;
    return std::unexpected(std::move(e));
  }
  const std::size_t base = *pos;
  *pos += end;
  // Shift every offset, so that the readers' refusals point into `source`.
  auto shift = [base](auto& self, Value& x) -> void {
    // Offsets must be moved in nested values too, because a refusal may concern a member deep
    // inside a connection's config.
    if (x.begin_offset() != json::kNoOffset) x.set_offsets(x.begin_offset() + base, x.end_offset() + base);
    if (x.is_array()) {
      for (auto& i : x.items()) self(self, i);
    } else if (x.is_object()) {
      for (auto& m : x.members()) {
        if (m.key_end != json::kNoOffset) m.key_end += base;
        self(self, m.value);
      }
    }
  };
  // A lambda can't name itself, so it is passed to itself for the recursion.
  shift(shift, *v);
  return v;
}

// One member of an object at most once.
struct Slot {
  // The key looked for, and the member that matched it; null means not met yet. The pointer refers
  // into the parsed object, which must outlive the slot.
  std::string_view key;
  const Member* found = nullptr;
};

// Fills the slots in one pass. Keys without a slot are skipped, and a second member with the same
// key is refused even if its value is equal.
Read<void> collect(const Value& obj, std::span<Slot> slots) {
  for (const Member& m : obj.members()) {
    for (Slot& s : slots) {
      if (m.key != s.key) continue;
      if (s.found != nullptr) return std::unexpected(json::duplicate_field(m));
      s.found = &m;
    }
  }
  return {};
}

// Takes the whole folder or connection object and picks out the two stamp members; id, name and
// the rest have no slot here and are passed over. Both members must be present before either value
// is read, so a missing device is reported ahead of a malformed updated_at.
Read<Stamp> read_flat_stamp(const Value& obj) {
  std::array<Slot, 2> slots{Slot{"updated_at"}, Slot{"device"}};
  if (auto r = collect(obj, slots); !r) return std::unexpected(r.error());
  if (slots[0].found == nullptr) return std::unexpected(json::missing_field("updated_at", obj));
  if (slots[1].found == nullptr) return std::unexpected(json::missing_field("device", obj));
  Stamp s;
  auto t = json::read_i64(slots[0].found->value);
  if (!t) return std::unexpected(t.error());
  s.updated_at = *t;
  auto d = json::read_string(slots[1].found->value);
  if (!d) return std::unexpected(d.error());
  s.device = std::move(*d);
  return s;
}

// Reads an array of objects with read_one. One bad element refuses the whole list, so a caller
// never gets a partial one; an empty array gives an empty list.
template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, std::string_view element, F&& read_one) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    // Checked here because read_one goes straight to the object's members.
    if (!item.is_object()) return std::unexpected(json::invalid_type(item, element));
    auto r = read_one(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Read<SyncedFolder> read_folder(const Value& obj) {
  std::array<Slot, 2> slots{Slot{"id"}, Slot{"name"}};
  SyncedFolder f;
  // Own members first, as they are met; the stamp's members after the object.
  for (const Member& m : obj.members()) {
    for (Slot& s : slots) {
      if (m.key != s.key) continue;
      if (s.found != nullptr) return std::unexpected(json::duplicate_field(m));
      s.found = &m;
      // Read as soon as it is met, so errors come in document order: a name of the wrong type is
      // reported before a second id that follows it.
      auto t = json::read_string(m.value);
      if (!t) return std::unexpected(t.error());
      (s.key == "id" ? f.id : f.name) = std::move(*t);
    }
  }
  if (slots[0].found == nullptr) return std::unexpected(json::missing_field("id", obj));
  if (slots[1].found == nullptr) return std::unexpected(json::missing_field("name", obj));
  // A second pass over the same object, so a problem in the stamp is reported only after id and
  // name have been accepted.
  auto stamp = read_flat_stamp(obj);
  if (!stamp) return std::unexpected(stamp.error());
  f.stamp = std::move(*stamp);
  return f;
}

Read<SyncedConnection> read_connection(const Value& obj) {
  // The values index slots and select the case below, so their order must be that of the slots
  // array.
  enum { kId, kName, kFolder, kEnv, kFav, kConfig, kCount };
  std::array<Slot, kCount> slots{Slot{"id"},          Slot{"name"},     Slot{"folder_id"},
                                 Slot{"environment"}, Slot{"favorite"}, Slot{"config"}};
  SyncedConnection c;
  for (const Member& m : obj.members()) {
    for (int i = 0; i < kCount; ++i) {
      Slot& s = slots[static_cast<std::size_t>(i)];
      if (m.key != s.key) continue;
      if (s.found != nullptr) return std::unexpected(json::duplicate_field(m));
      s.found = &m;
      // Starts as success; the chosen case replaces it, and one check after the switch handles a
      // failure from each of them.
      Read<void> r;
      switch (i) {
        case kId: r = json::read_into(m.value, c.id); break;
        case kName: r = json::read_into(m.value, c.name); break;
        // May also be absent: folder_id is missing from the list of required members below, and
        // the connection then has no folder.
        case kFolder: r = json::read_into(m.value, c.folder_id); break;
        case kEnv: {
          auto n = json::read_name_strict(m.value, kEnvironments);
          if (!n) {
            r = std::unexpected(n.error());
          } else {
            c.environment = static_cast<core::Environment>(*n);
          }
          break;
        }
        case kFav: r = json::read_into(m.value, c.favorite); break;
        case kConfig: {
          auto cfg = core::ConnConfig::from_parsed_text(m.value);
          if (!cfg) {
            r = std::unexpected(cfg.error());
          } else {
            c.config = std::move(*cfg);
          }
          break;
        }
        default: break;
      }
      if (!r) return std::unexpected(r.error());
    }
  }
  // Reports the first missing member in this order, whatever the order in the text.
  for (int i : {kId, kName, kEnv, kFav, kConfig}) {
    const Slot& s = slots[static_cast<std::size_t>(i)];
    if (s.found == nullptr) return std::unexpected(json::missing_field(s.key, obj));
  }
  auto stamp = read_flat_stamp(obj);
  if (!stamp) return std::unexpected(stamp.error());
  c.stamp = std::move(*stamp);
  return c;
}

// A tombstone's time and device are plain members called deleted_at and device, so there is no
// stamp to read separately.
Read<Tombstone> read_tombstone(const Value& v) {
  Tombstone t;
  auto read_kind = [&t](const Value& k) -> Read<void> {
    auto n = json::read_name_strict(k, kTombstoneKinds);
    if (!n) return std::unexpected(n.error());
    t.kind = static_cast<TombstoneKind>(*n);
    return {};
  };
  auto r = json::read_struct(
      v, "Tombstone",
      {json::custom_field("kind", json::Presence::required, read_kind), json::field("id", t.id),
       json::field("deleted_at", t.deleted_at), json::field("device", t.device)});
  if (!r) return std::unexpected(r.error());
  return t;
}

// Used for the sync file and for the local state, where tombstones have the same form. Elements
// that are not objects are left to read_struct to judge.
Read<std::vector<Tombstone>> read_tombstones(const Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<Tombstone> out;
  for (const Value& item : v.items()) {
    auto t = read_tombstone(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Reads a stamp that is an object of its own, as in the local state. Stamps in the sync file go
// through read_flat_stamp.
Read<Stamp> read_stamp(const Value& v) {
  Stamp s;
  auto r = json::read_struct(v, "Stamp",
                             {json::field("updated_at", s.updated_at), json::field("device", s.device)});
  if (!r) return std::unexpected(r.error());
  return s;
}

// Writes into the object the caller has open, which gives the flat form that read_flat_stamp
// expects.
void write_stamp_members(json::Writer& w, const Stamp& s) {
  w.member_i64("updated_at", s.updated_at).member("device", s.device);
}

std::string_view tombstone_kind_name(TombstoneKind k) {
  return kTombstoneKinds[static_cast<std::size_t>(k)];
}

Member member(std::string key, Value v) { return Member{std::move(key), std::move(v)}; }

}  // namespace

// Reads the list that starts at *pos and leaves *pos just after it, so a caller can go on through
// a larger text.
Read<std::vector<SyncedFolder>> SyncedFolder::list_from_text(std::string_view source,
                                                             std::size_t* pos) {
  auto v = parse_at(source, pos);
  if (!v) return std::unexpected(v.error());
  return read_list<SyncedFolder>(*v, "struct SyncedFolder", read_folder);
}

Read<std::vector<SyncedConnection>> SyncedConnection::list_from_text(std::string_view source,
                                                                     std::size_t* pos) {
  auto v = parse_at(source, pos);
  if (!v) return std::unexpected(v.error());
  return read_list<SyncedConnection>(*v, "struct SyncedConnection", read_connection);
}

Read<std::vector<Tombstone>> Tombstone::list_from_text(std::string_view source, std::size_t* pos) {
  auto v = parse_at(source, pos);
  if (!v) return std::unexpected(v.error());
  return read_tombstones(*v);
}

Read<std::vector<Tombstone>> Tombstone::list_from_value(const Value& v) { return read_tombstones(v); }

// Each member has the form "c:ID": ["fingerprint", {"updated_at": 1000, "device": "D"}]. The keys
// are taken as they are; their prefix is not checked here.
Read<std::map<std::string, KnownRecord>> SyncState::known_from_value(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, KnownRecord> out;
  for (const Member& m : v.members()) {
    const Value& pair = m.value;
    if (!pair.is_array()) return std::unexpected(json::invalid_type(pair, "a tuple of size 2"));
    // Must come before the two elements are accessed by index.
    if (pair.items().size() != 2) {
      return std::unexpected(json::invalid_length(pair.items().size(), "a tuple of size 2", pair));
    }
    KnownRecord k;
    auto f = json::read_string(pair.items()[0]);
    if (!f) return std::unexpected(f.error());
    k.fingerprint = std::move(*f);
    auto s = read_stamp(pair.items()[1]);
    if (!s) return std::unexpected(s.error());
    k.stamp = std::move(*s);
    // If a key occurs twice, the last one wins, unlike in the sync file's records, where a
    // repeated member is refused.
    out.insert_or_assign(m.key, std::move(k));
  }
  return out;
}

// known and tombstones may be absent and then stay empty. The fields are filled in place through
// references to st, which is returned only if the whole object was accepted.
Read<SyncState> SyncState::from_value(const Value& v) {
  SyncState st;
  auto read_known = [&st](const Value& k) -> Read<void> {
    auto r = known_from_value(k);
    if (!r) return std::unexpected(r.error());
    st.known = std::move(*r);
    return {};
  };
  auto read_tombs = [&st](const Value& t) -> Read<void> {
    auto r = read_tombstones(t);
    if (!r) return std::unexpected(r.error());
    st.tombstones = std::move(*r);
    return {};
  };
  auto r = json::read_struct(v, "SyncState",
                             {json::field_or("device_id", st.device_id),
                              json::custom_field("known", json::Presence::defaulted, read_known),
                              json::custom_field("tombstones", json::Presence::defaulted, read_tombs),
                              json::field_or("last_synced_at", st.last_synced_at)});
  if (!r) return std::unexpected(r.error());
  return st;
}

// The counterpart of from_value; the array of two and the member names must stay in step with
// known_from_value and read_stamp. Known records come out in key order, as they are held in a map.
Value SyncState::to_value() const {
  std::vector<Member> known_members;
  for (const auto& [key, k] : known) {
    Value stamp = Value::object({member("updated_at", Value::int64(k.stamp.updated_at)),
                                 member("device", Value::string(k.stamp.device))});
    known_members.push_back(member(key, Value::array({Value::string(k.fingerprint), std::move(stamp)})));
  }
  std::vector<Value> tombs;
  for (const Tombstone& t : tombstones) {
    tombs.push_back(Value::object({member("kind", Value::string(std::string(tombstone_kind_name(t.kind)))),
                                   member("id", Value::string(t.id)),
                                   member("deleted_at", Value::int64(t.deleted_at)),
                                   member("device", Value::string(t.device))}));
  }
  // last_synced_at is written as null when there has been no sync, not left out.
  return Value::object({member("device_id", Value::string(device_id)),
                        member("known", Value::object(std::move(known_members))),
                        member("tombstones", Value::array(std::move(tombs))),
                        member("last_synced_at",
                               last_synced_at ? Value::int64(*last_synced_at) : Value::null())});
}

void serialize_synced_folders(std::span<const SyncedFolder> folders, std::string& out) {
  json::Writer w(out);
  w.begin_array();
  for (const SyncedFolder& f : folders) {
    w.begin_object().member("id", f.id).member("name", f.name);
    write_stamp_members(w, f.stamp);
    w.end_object();
  }
  w.end_array();
}

// The member order is part of the content: the payload's fingerprint is a hash of this text, so
// reordering members changes it for equal data.
Read<void> serialize_synced_connections(std::span<const SyncedConnection> connections,
                                        std::string& out) {
  json::Writer w(out);
  w.begin_array();
  for (const SyncedConnection& c : connections) {
    // The folder_id key is written even without a folder, with null as its value.
    w.begin_object().member("id", c.id).member("name", c.name).key("folder_id");
    if (c.folder_id) {
      w.string(*c.folder_id);
    } else {
      w.null();
    }
    w.member("environment", core::environment_name(c.environment)).member("favorite", c.favorite);
    w.key("config");
    c.config.serialize(w);
    write_stamp_members(w, c.stamp);
    w.end_object();
  }
  w.end_array();
  return {};
}

void serialize_tombstones(std::span<const Tombstone> tombstones, std::string& out) {
  json::Writer w(out);
  w.begin_array();
  for (const Tombstone& t : tombstones) {
    w.begin_object()
        .member("kind", tombstone_kind_name(t.kind))
        .member("id", t.id)
        .member_i64("deleted_at", t.deleted_at)
        .member("device", t.device)
        .end_object();
  }
  w.end_array();
}

// 64-bit FNV-1a: a quick test for changes, not a cryptographic hash. Empty input returns the start
// value, cbf29ce484222325.
std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast matters where char is signed: byte 0xC3 would otherwise be sign-extended and flip
    // the upper 56 bits as well, giving other fingerprints than on a platform with unsigned char.
    h ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^64, which the algorithm relies on.
    h *= 0x100000001b3ULL;
  }
  // Padded to 16 digits, so every fingerprint has the same length.
  return fmt::format("{:016x}", h);
}

// Hashes what a user can edit, without id or stamp, so a new stamp alone is no change. The result
// is kept in the sync state: if the fields, their order or the config's JSON change, known
// connections look edited at the next sync and get new stamps.
std::string connection_fingerprint(const SyncedConnection& c) {
  std::string buf;
  buf.reserve(128);
  json::Writer w(buf);
  // Written as a JSON array so that field borders count: "ab" followed by "c" hashes differently
  // from "a" followed by "bc".
  w.begin_array().string(c.name);
  if (c.folder_id) {
    w.string(*c.folder_id);
  } else {
    // null keeps a connection without a folder distinct from one whose folder id is an empty
    // string.
    w.null();
  }
  w.string(core::environment_name(c.environment)).boolean(c.favorite);
  c.config.serialize(w);
  w.end_array();
  return fnv1a_hex(buf);
}

// The name is the only content of a folder, so renaming it and then back gives the first
// fingerprint again.
std::string folder_fingerprint(std::string_view name) { return fnv1a_hex(name); }

// The prefixes keep the two kinds apart in one set, even if a folder and a connection share an id.
// They must match the keys that the sync run puts into SyncState::known.
std::set<std::string> sync_record_keys(std::span<const Folder> folders,
                                       std::span<const ConnectionSummary> connections) {
  std::set<std::string> keys;
  for (const Folder& f : folders) keys.insert("f:" + f.id);
  for (const ConnectionSummary& c : connections) keys.insert("c:" + c.id);
  return keys;
}

// source must be the text whose offsets e holds, as the message is built from both.
core::Error sync_content_error(const JsonError& e, std::string_view source) {
  return core::Error::invalid_input(
      fmt::format("The sync file content is invalid: {}", e.text(source)));
}

// For JSON from the program's own storage: an internal error, since the user did not supply that
// text.
core::Error storage_json_error(const JsonError& e, std::string_view source) {
  return core::Error::internal(e.text(source));
}

}  // namespace zv::store
