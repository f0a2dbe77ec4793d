#include "store/scripts_index.h"

#include "core/json/read.h"

namespace zv::store {

namespace json = core::json;
using json::Read;
using json::Value;

bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

Read<ScriptsIndexEntry> read_entry(const Value& v) {
  ScriptsIndexEntry e;
  auto r = json::read_struct(v, "Entry",
                             {json::field("path", e.path), json::field("file", e.file),
                              json::field("script", e.script), json::field("len", e.len),
                              json::field("mtime", e.mtime)});
  if (!r) return std::unexpected(r.error());
  if (!is_contained_relative_path(e.path)) {
    const Value* at = v.is_object() ? v.find("path") : &v.items()[0];
    return std::unexpected(json::invalid_value(*at, "a relative path inside the scripts folder"));
  }
  return e;
}

}  // namespace

Read<std::map<std::string, ScriptsIndexEntry>> ScriptsIndexEntry::map_from_value(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, ScriptsIndexEntry> out;
  for (const json::Member& m : v.members()) {
    auto e = read_entry(m.value);
    if (!e) return std::unexpected(e.error());
    out.insert_or_assign(m.key, std::move(*e));
  }
  return out;
}

Read<ScriptsIndex> ScriptsIndex::from_value(const Value& v) {
  ScriptsIndex idx;
  auto read_entries = [&idx](const Value& e) -> Read<void> {
    auto r = ScriptsIndexEntry::map_from_value(e);
    if (!r) return std::unexpected(r.error());
    idx.entries = std::move(*r);
    return {};
  };
  auto r = json::read_struct(
      v, "Index",
      {json::field_or("root", idx.root),
       json::custom_field("entries", json::Presence::defaulted, read_entries)});
  if (!r) return std::unexpected(r.error());
  return idx;
}

Value ScriptsIndex::to_value() const {
  std::vector<json::Member> members;
  for (const auto& [id, e] : entries) {
    members.push_back(json::Member{
        id, Value::object({json::Member{"path", Value::string(e.path)},
                           json::Member{"file", Value::string(e.file)},
                           json::Member{"script", Value::string(e.script)},
                           json::Member{"len", Value::uint64(e.len)},
                           json::Member{"mtime", Value::int64(e.mtime)}})});
  }
  return Value::object({json::Member{"root", Value::string(root)},
                        json::Member{"entries", Value::object(std::move(members))}});
}

}  // namespace zv::store
