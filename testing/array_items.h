#pragma once

// Counting the items of a JSON answer's array without parsing it, for
// benchmarks whose client must cost little beside the server it measures.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zv::testing {

/// The items of the array under the first `"key":[` of a JSON text, counted by
/// its brackets outside strings, and one past the array's end; nullopt when
/// there is none or it does not end. A quote inside a JSON string is escaped,
/// so the first `"key":[` of the text is a member's key.
struct ArrayItems {
  std::size_t count = 0;
  std::size_t end = 0;
};

/// Where the string whose opening quote is before `from` ends (its closing
/// quote), or npos. Found with memchr, so that the time a benchmark's client
/// takes over a page's texts stays small beside the server's.
inline std::size_t closing_quote(std::string_view body, std::size_t from) {
  while (from < body.size()) {
    const void* hit = std::memchr(body.data() + from, '"', body.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - body.data());
    std::size_t slashes = 0;
    while (slashes < at - from && body[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

inline std::optional<ArrayItems> count_array_items(std::string_view body, std::string_view key) {
  const std::string opening = '"' + std::string(key) + "\":[";
  const std::size_t at = body.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  ArrayItems items;
  int depth = 1;
  bool in_string = false;
  bool item_open = false;
  for (std::size_t i = at + opening.size(); i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Only the opening quote's position reaches here: skip to its close.
      const std::size_t close = closing_quote(body, i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
      in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (depth == 1 && c != ',' && c != ']' && !item_open) {
      ++items.count;
      item_open = true;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        items.end = i + 1;
        return items;
      }
    } else if (c == ',' && depth == 1) {
      item_open = false;
    }
  }
  return std::nullopt;
}

}  // namespace zv::testing
