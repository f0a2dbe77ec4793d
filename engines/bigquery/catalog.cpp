#include "engines/bigquery/catalog.h"

#include <charconv>
#include <string>
#include <vector>

namespace zv::engines::bigquery {

namespace json = core::json;

core::Result<json::Value> get_table(RestClient& client, const core::ObjectRef& object) {
  if (!object.schema) return core::Error::invalid_input("A dataset is required.");
  const std::vector<std::string> segments = {"datasets", *object.schema, "tables", object.name};
  return send_request(client, "GET", api_url(client, object.database, segments), {}, nullptr);
}

std::optional<std::int64_t> json_i64_text(const json::Value& value, std::string_view pointer) {
  const json::Value* cur = &value;
  while (!pointer.empty()) {
    if (pointer[0] != '/' || !cur->is_object()) return std::nullopt;
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    cur = cur->find(pointer.substr(0, slash));
    if (!cur) return std::nullopt;
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  if (!cur->is_string()) return std::nullopt;
  std::string_view s = cur->as_string();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with the sign, so that the most negative count still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace zv::engines::bigquery
