#include "app/args.h"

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
}  // namespace

ArgBody ArgBody::from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return from_bytes(std::string(text));
  return from_value(*parsed);
}

ArgBody ArgBody::from_value(const json::Value& v) {
  ArgBody b;
  b.kind = Kind::json;
  b.value = core::collapse_duplicate_keys(v);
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
