#include "app/args.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/profile/conn_config.h"

namespace zv::app {
namespace json = core::json;

namespace {
// Command arguments carry no positions: their text came from the caller.
void strip_offsets(json::Value& v) {
  v.set_offsets(json::kNoOffset, json::kNoOffset);
  if (v.is_array()) {
    for (auto& item : v.items()) strip_offsets(item);
  } else if (v.is_object()) {
    for (auto& m : v.members()) {
      m.key_end = json::kNoOffset;
      strip_offsets(m.value);
    }
  }
}
// A repeated argument keeps its first place and its last value, done in
// place: a large body is not held twice. Only the arguments themselves are
// collapsed: inside a value, a record's reader refuses a key given twice.
void collapse_in_place(json::Value& v) {
  if (!v.is_object()) return;
  std::vector<json::Member>& members = v.members();
  // The index of each member's first occurrence.
  std::vector<std::size_t> first(members.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  bool repeated = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [it, fresh] = seen.emplace(members[i].key, i);
    first[i] = it->second;
    repeated = repeated || !fresh;
  }
  if (!repeated) return;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] != i) members[first[i]].value = std::move(members[i].value);
  }
  std::vector<json::Member> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] == i) kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}
}  // namespace

ArgBody ArgBody::from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return from_bytes(std::string(text));
  ArgBody b;
  b.kind = Kind::json;
  b.value = std::move(*parsed);
  collapse_in_place(b.value);
  strip_offsets(b.value);
  return b;
}

ArgBody ArgBody::from_value(const json::Value& v) {
  ArgBody b;
  b.kind = Kind::json;
  b.value = v;
  collapse_in_place(b.value);
  strip_offsets(b.value);
  return b;
}

ArgBody ArgBody::from_bytes(std::string bytes) {
  ArgBody b;
  b.kind = Kind::bytes;
  b.bytes = std::move(bytes);
  return b;
}

std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

json::Read<void> read_params(const json::Value& v, std::vector<std::optional<std::string>>& out) {
  return json::read_into(v, out);
}

ArgRead<const json::Value*> Args::required_value(std::string_view key) const {
  if (body_.kind == ArgBody::Kind::bytes) {
    return std::unexpected(wrap_arg_error(
        key, command_,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  }
  const json::Value* v = body_.value.is_object() ? body_.value.find(key) : nullptr;
  if (!v) {
    return std::unexpected(wrap_arg_error(
        key, command_, fmt::format("command {} missing required key {}", command_, key)));
  }
  return v;
}

ArgRead<const json::Value*> Args::optional_value(std::string_view key) const {
  if (body_.kind == ArgBody::Kind::bytes) {
    return std::unexpected(wrap_arg_error(
        key, command_,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  }
  const json::Value* v = body_.value.is_object() ? body_.value.find(key) : nullptr;
  if (!v || v->is_null()) return static_cast<const json::Value*>(nullptr);
  return v;
}

}  // namespace zv::app
