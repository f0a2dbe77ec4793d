/*
 * Turns parsed JSON into request records and enumerations. Each record reader fills a local object
 * through read_record and moves it to `out` only on success, so a failed read leaves the caller's
 * object as it was. Enumerations go through read_unit_name, which finds an index in a name table
 * that is then cast to the enum. KeyEdit finds its op first, because the op decides which fields
 * are read into the same local object.
 */
#include "core/profile/requests.h"

#include <array>
#include <span>

#include "core/json/read.h"
#include "core/profile/record.h"

namespace zv::core {
namespace {

using json::FieldSpec;
using json::Read;
using json::Value;

// The order must follow KeyType, since the index found here is cast straight to it: "zset" at
// index 4 becomes KeyType::zset.
constexpr std::array<std::string_view, 7> kKeyTypes = {"string", "hash",   "list", "set",
                                                       "zset",   "stream", "other"};
// Used in both directions: reading casts an index to TextEncoding, and text_encoding_name indexes
// by the enum, so order and length must follow that enum.
constexpr std::array<std::string_view, 5> kEncodings = {"utf8", "utf8-bom", "utf16le", "windows1252",
                                                        "latin1"};
// The index is cast to ConstraintKind, so a reordering here changes which kind a name yields.
constexpr std::array<std::string_view, 5> kConstraintKinds = {"primary_key", "foreign_key", "unique",
                                                              "check", "exclusion"};
// Runs parallel to KeyEdit::Op and kOpTypes. Names need not equal the enumerators, only their
// positions count: "delete" at index 14 is Op::del.
constexpr std::array<std::string_view, 15> kOps = {
    "set_string", "hash_set",   "hash_delete", "list_set",    "list_push",
    "list_remove", "set_add",   "set_remove",  "zset_add",    "zset_remove",
    "stream_add", "stream_delete", "expire",   "rename",      "delete"};
// Type names for error messages, picked with the index found in kOps.
constexpr std::array<std::string_view, 15> kOpTypes = {
    "KeyEdit::SetString",  "KeyEdit::HashSet",   "KeyEdit::HashDelete", "KeyEdit::ListSet",
    "KeyEdit::ListPush",   "KeyEdit::ListRemove", "KeyEdit::SetAdd",    "KeyEdit::SetRemove",
    "KeyEdit::ZsetAdd",    "KeyEdit::ZsetRemove", "KeyEdit::StreamAdd", "KeyEdit::StreamDelete",
    "KeyEdit::Expire",     "KeyEdit::Rename",     "KeyEdit::Delete"};

// A unit enumeration: its name as a string, or an object with exactly one
// entry whose key is the name and whose value is null or an empty object.
Read<std::size_t> read_unit_name(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return json::read_name_strict(v, names);
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "string or map"));
  if (v.members().size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
  const json::Member& m = v.members().front();
  const Value key = Value::string(m.key);
  auto idx = json::read_name_strict(key, names);
  // `key` was built here and is not part of the parsed text, so the error takes its position from
  // the member's key.
  if (!idx) {
    json::JsonError e = std::move(idx).error();
    e.offset = m.key_end;
    return std::unexpected(std::move(e));
  }
  const bool unit = m.value.is_null() || (m.value.is_object() && m.value.members().empty());
  if (!unit) return std::unexpected(json::invalid_type(m.value, "unit"));
  return idx;
}

// `out` is written only after a name has matched; an error leaves it unchanged.
template <class E, std::size_t N>
Read<void> read_unit_enum(const Value& v, E& out, const std::array<std::string_view, N>& names) {
  auto r = read_unit_name(v, names);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<E>(*r);
  return {};
}

// Pairs keep their order and duplicates, and an empty array gives an empty list. Collecting into
// `tmp` means a bad pair late in the array does not leave `out` half filled.
Read<void> read_pairs(const Value& v, std::vector<std::pair<RString, RString>>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::pair<RString, RString>> tmp;
  for (const Value& item : v.items()) {
    if (!item.is_array()) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
    if (item.items().size() != 2) {
      return std::unexpected(json::invalid_length(item.items().size(), "a tuple of size 2", item));
    }
    std::pair<RString, RString> p;
    if (auto r = read_json(item.items()[0], p.first); !r) return r;
    if (auto r = read_json(item.items()[1], p.second); !r) return r;
    tmp.push_back(std::move(p));
  }
  out = std::move(tmp);
  return {};
}

// The fields of one KeyEdit variant. In the array form `ttl_ms` must be given
// (null for none); in the object form it may be absent.
std::vector<FieldSpec> edit_fields(KeyEdit& e, bool array_form) {
  using Op = KeyEdit::Op;
  // e.op must be set before the call, and `e` must outlive the returned list, because the custom
  // readers hold a reference to it. The order inside each list is also the item order of the array
  // form.
  switch (e.op) {
    case Op::set_string: return {json::field("value", e.value)};
    case Op::hash_set: return {json::field("field", e.field), json::field("value", e.value)};
    case Op::hash_delete: return {json::field("field", e.field)};
    case Op::list_set:
      return {json::field("index", e.index), json::field("expected", e.expected),
              json::field("value", e.value)};
    case Op::list_push: return {json::field("value", e.value), json::field("head", e.head)};
    case Op::list_remove: return {json::field("index", e.index), json::field("expected", e.expected)};
    case Op::set_add:
    case Op::set_remove:
    case Op::zset_remove: return {json::field("member", e.member)};
    case Op::zset_add: return {json::field("member", e.member), json::field("score", e.score)};
    case Op::stream_add:
      return {json::custom_field("fields", json::Presence::required,
                                 [&e](const Value& v) { return read_pairs(v, e.fields); })};
    case Op::stream_delete: return {json::field("id", e.id)};
    case Op::expire:
      // Marking the field as required makes read_record refuse ["expire"], while ["expire", null]
      // passes and sets no time to live.
      if (array_form) {
        return {json::custom_field("ttl_ms", json::Presence::required,
                                   [&e](const Value& v) { return json::read_into(v, e.ttl_ms); })};
      }
      return {json::field("ttl_ms", e.ttl_ms)};
    case Op::rename: return {json::field("new_key", e.new_key)};
    case Op::del: return {};
  }
  return {};
}

}  // namespace

std::string_view text_encoding_name(TextEncoding e) { return kEncodings[static_cast<std::size_t>(e)]; }

// An index "i" whose parent is "t" gives table "t" in the same database and schema, with no parent
// of its own.
std::optional<ObjectRef> parent_table(const ObjectRef& r) {
  if ((r.kind != ObjectKind::index && r.kind != ObjectKind::trigger) || !r.parent) return std::nullopt;
  return ObjectRef{ObjectKind::table, r.database, r.schema, *r.parent, std::nullopt};
}

Read<void> read_json(const Value& v, KeyType& out) { return read_unit_enum(v, out, kKeyTypes); }
Read<void> read_json(const Value& v, TextEncoding& out) { return read_unit_enum(v, out, kEncodings); }
Read<void> read_json(const Value& v, ConstraintKind& out) {
  return read_unit_enum(v, out, kConstraintKinds);
}

// `limit` is required and comes last, so an array that is shorter than the list is refused even
// though earlier members have defaults.
Read<void> read_json(const Value& v, FindRequest& out) {
  FindRequest f;
  auto r = read_record(v, "FindRequest",
                             {json::field("object", f.object), json::field_or("filter", f.filter),
                              json::field_or("projection", f.projection), json::field_or("sort", f.sort),
                              json::field("cursor", f.cursor), json::field("limit", f.limit)});
  if (!r) return r;
  out = std::move(f);
  return {};
}

// `count` is last and required here, which likewise rules out a shortened array.
Read<void> read_json(const Value& v, ScanRequest& out) {
  ScanRequest s;
  auto r = read_record(v, "ScanRequest",
                             {json::field("database", s.database), json::field_or("pattern", s.pattern),
                              json::field("key_type", s.key_type), json::field("cursor", s.cursor),
                              json::field("count", s.count)});
  if (!r) return r;
  out = std::move(s);
  return {};
}

Read<void> read_json(const Value& v, KeyRef& out) {
  KeyRef k;
  auto r = read_record(v, "KeyRef", {json::field("database", k.database), json::field("key", k.key)});
  if (!r) return r;
  out = std::move(k);
  return {};
}

// Accepts two forms: an array whose first item is the op name, or an object with an "op" member.
Read<void> read_json(const Value& v, KeyEdit& out) {
  KeyEdit e;
  if (v.is_array()) {
    // The code below takes the first item, so an empty array has to be refused here.
    if (v.items().empty()) {
      return std::unexpected(json::invalid_length(0, "internally tagged enum KeyEdit", v));
    }
    auto op = json::read_name_strict(v.items().front(), kOps);
    if (!op) return std::unexpected(std::move(op).error());
    e.op = static_cast<KeyEdit::Op>(*op);
    // Dropping the op name lines up item 0 of `rest` with field 0 of the variant. The new array
    // takes over the original's offsets so that errors about it still refer to the source text.
    Value rest = Value::array(std::vector<Value>(v.items().begin() + 1, v.items().end()));
    rest.set_offsets(v.begin_offset(), v.end_offset());
    // For ["expire"] the message reads "invalid length 0, expected struct variant KeyEdit::Expire
    // with 1 element"; the op name is not counted.
    const std::string expected = "struct variant " + std::string(kOpTypes[*op]);
    const auto fields = edit_fields(e, true);
    auto r = read_record(rest, kOpTypes[*op], std::span<const FieldSpec>(fields),
                               json::StructOptions{.allow_array = true, .expected = expected});
    if (!r) return r;
    out = std::move(e);
    return {};
  }
  auto op = json::read_tag(v, "op", kOps, "KeyEdit");
  if (!op) return std::unexpected(std::move(op).error());
  e.op = static_cast<KeyEdit::Op>(*op);
  const auto fields = edit_fields(e, false);
  // The tag is still a member of the object here, unlike in the array form, so it is named as the
  // key to skip.
  auto r = read_record(v, kOpTypes[*op], std::span<const FieldSpec>(fields),
                             json::StructOptions{.allow_array = false, .skip_key = "op"});
  if (!r) return r;
  out = std::move(e);
  return {};
}

// An empty object is valid and leaves the initial values: comma, double quote, a header row and
// utf8.
Read<void> read_json(const Value& v, CsvOptions& out) {
  CsvOptions c;
  auto r = read_record(
      v, "CsvOptions",
      {json::field_or("delimiter", c.delimiter), json::field_or("quote", c.quote),
       json::field_or("has_header", c.has_header), json::field_or("empty_as_null", c.empty_as_null),
       json::field_or("null_text", c.null_text), json::field_or("encoding", c.encoding)});
  if (!r) return r;
  out = std::move(c);
  return {};
}

}  // namespace zv::core
