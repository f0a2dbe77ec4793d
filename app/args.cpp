#include "app/args.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/check.h"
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

// A body this large is walked member by member, and a member value this
// large is checked but kept as text until it is asked for. Smaller bodies
// are parsed whole: for them the tree costs less than the walk.
constexpr std::size_t kWalkFrom = 64 * 1024;
constexpr std::size_t kKeepAsTextFrom = 16 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

struct ArgBody::Deferred {
  std::string text;
  struct Slot {
    std::size_t member;
    std::size_t begin, end;  // the value's bytes in `text`
    std::unique_ptr<json::Value> read;
  };
  std::vector<Slot> slots;  // by member index
  mutable std::mutex mu;

  const json::Value* get(std::size_t member) {
    std::lock_guard lock(mu);
    for (Slot& s : slots) {
      if (s.member != member) continue;
      if (!s.read) {
        // Checked when the body came in, so it parses; null would be a bug's answer.
        auto parsed = json::parse(std::string_view(text).substr(s.begin, s.end - s.begin));
        s.read = std::make_unique<json::Value>(parsed ? std::move(*parsed) : json::Value());
        strip_offsets(*s.read);
      }
      return s.read.get();
    }
    return nullptr;
  }
};

namespace {

// An object body read member by member, with the acceptance of json::parse:
// each member's key and the bytes of its value. False when the text is not
// one JSON object, for the caller to read it whole.
bool walk_object(std::string_view t, std::vector<json::Member>& kept,
                 std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  const std::size_t n = t.size();
  std::size_t p = 0;
  auto ws = [&] {
    while (p < n && is_space(t[p])) ++p;
  };
  ws();
  if (p >= n || t[p] != '{') return false;
  ++p;
  ws();
  std::unordered_map<std::string, std::size_t> seen;
  if (p < n && t[p] == '}') {
    ++p;
  } else {
    for (;;) {
      if (p >= n || t[p] != '"') return false;
      std::size_t used = 0;
      auto key = json::parse_prefix(t.substr(p), &used);
      if (!key || !key->is_string()) return false;
      p += used;
      if (p >= n || t[p] != ':') return false;
      ++p;
      ws();
      const std::size_t begin = p;
      // One level goes to the body's own object.
      if (!json::check_prefix(t.substr(p), &used, json::kMaxDepth - 1)) return false;
      p += used;
      std::size_t end = p;
      while (end > begin && is_space(t[end - 1])) --end;
      // A repeated member keeps its first place and its last value.
      auto [it, fresh] = seen.emplace(key->as_string(), kept.size());
      if (fresh) {
        kept.push_back(json::Member{key->as_string(), json::Value(), json::kNoOffset});
        spans.emplace_back(begin, end);
      } else {
        spans[it->second] = {begin, end};
      }
      if (p < n && t[p] == ',') {
        ++p;
        ws();
        continue;
      }
      if (p < n && t[p] == '}') {
        ++p;
        break;
      }
      return false;
    }
  }
  ws();
  if (p != n) return false;
  return true;
}

}  // namespace

ArgBody ArgBody::from_json_text(std::string_view text) {
  if (text.size() >= kWalkFrom) return from_json_body(std::string(text));
  auto parsed = json::parse(text);
  if (!parsed) return from_bytes(std::string(text));
  ArgBody b;
  b.kind = Kind::json;
  b.value = std::move(*parsed);
  collapse_in_place(b.value);
  strip_offsets(b.value);
  return b;
}

ArgBody ArgBody::from_json_body(std::string text) {
  if (text.size() < kWalkFrom) return from_json_text(std::string_view(text));
  std::vector<json::Member> members;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (!walk_object(text, members, spans)) {
    // Not an object body: read whole, as a small one is.
    auto parsed = json::parse(text);
    if (!parsed) return from_bytes(std::move(text));
    ArgBody b;
    b.kind = Kind::json;
    b.value = std::move(*parsed);
    collapse_in_place(b.value);
    strip_offsets(b.value);
    return b;
  }
  ArgBody b;
  b.kind = Kind::json;
  auto deferred = std::make_shared<Deferred>();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto [begin, end] = spans[i];
    if (end - begin >= kKeepAsTextFrom) {
      deferred->slots.push_back(Deferred::Slot{i, begin, end, nullptr});
      continue;
    }
    auto parsed = json::parse(std::string_view(text).substr(begin, end - begin));
    if (parsed) members[i].value = std::move(*parsed);
    strip_offsets(members[i].value);
  }
  b.value = json::Value::object(std::move(members));
  if (!deferred->slots.empty()) {
    deferred->text = std::move(text);
    b.deferred_ = std::move(deferred);
  }
  return b;
}

const json::Value* ArgBody::find(std::string_view key) const {
  if (kind != Kind::json || !value.is_object()) return nullptr;
  const std::vector<json::Member>& members = value.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    if (deferred_) {
      if (const json::Value* v = deferred_->get(i)) return v;
    }
    return &members[i].value;
  }
  return nullptr;
}

bool ArgBody::unread(std::string_view key) const {
  if (!deferred_ || !value.is_object()) return false;
  const std::vector<json::Member>& members = value.members();
  std::lock_guard lock(deferred_->mu);
  for (const Deferred::Slot& s : deferred_->slots) {
    if (members[s.member].key == key) return !s.read;
  }
  return false;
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

std::optional<json::Read<void>> ArgBody::each_unread_item(
    std::string_view key, const std::function<json::Read<void>(const json::Value&)>& item) const {
  if (!deferred_ || !value.is_object()) return std::nullopt;
  const std::vector<json::Member>& members = value.members();
  std::size_t begin = 0, end = 0;
  {
    std::lock_guard lock(deferred_->mu);
    bool found = false;
    for (const Deferred::Slot& s : deferred_->slots) {
      if (members[s.member].key != key) continue;
      if (s.read) return std::nullopt;
      begin = s.begin;
      end = s.end;
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  // The text was checked when the body came in and never changes.
  const std::string_view t = std::string_view(deferred_->text).substr(begin, end - begin);
  std::size_t p = 0;
  auto ws = [&] {
    while (p < t.size() && is_space(t[p])) ++p;
  };
  if (t.empty() || t[0] != '[') return std::nullopt;
  ++p;
  ws();
  if (p < t.size() && t[p] == ']') return json::Read<void>();
  while (p < t.size()) {
    std::size_t used = 0;
    auto v = json::parse_prefix(t.substr(p), &used);
    if (!v) return json::Read<void>(std::unexpected(std::move(v).error()));
    p += used;
    strip_offsets(*v);
    if (auto r = item(*v); !r) return r;
    if (p < t.size() && t[p] == ',') {
      ++p;
      ws();
      continue;
    }
    break;
  }
  return json::Read<void>();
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
  const json::Value* v = body_.find(key);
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
  const json::Value* v = body_.find(key);
  if (!v || v->is_null()) return static_cast<const json::Value*>(nullptr);
  return v;
}

}  // namespace zv::app
