#include "core/sql/params.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "core/sql/lexer.h"

namespace zv::core {

std::vector<std::string> named_parameters(std::string_view text, SqlFlavor flavor) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& t : tokenize_sql(text, flavor)) {
    if (t.kind != TokenKind::Parameter) continue;
    std::string_view s = token_text(text, t);
    char c = s[0];
    std::string_view r = s.substr(1);
    std::string_view name;
    if (c == '$' && flavor == SqlFlavor::cypher && !r.empty()) {
      name = r;
    } else if (c == '@' && flavor == SqlFlavor::bigquery && !r.empty()) {
      name = r;
    } else if (c == '{') {
      name = r.substr(0, r.find(':'));
    } else {
      continue;
    }
    if (seen.insert(name).second) names.emplace_back(name);
  }
  return names;
}

Result<std::vector<NamedValue>> pair_named_parameters(std::string_view text, SqlFlavor flavor,
                                                      const std::vector<std::optional<std::string>>& values) {
  std::vector<std::string> names = named_parameters(text, flavor);
  if (names.size() != values.size())
    return Error::invalid_input(
        fmt::format("The statement has {} parameter(s) but {} value(s) were given.", names.size(), values.size()));
  std::vector<std::size_t> numbers;
  bool numbered = true;
  for (const auto& n : names) {
    std::uint64_t v = 0;
    if (n.size() < 2 || n[0] != 'p') {
      numbered = false;
      break;
    }
    const char* b = n.data() + 1;
    const char* e = n.data() + n.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || !std::all_of(b, e, [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        v < 1 || v > values.size()) {
      numbered = false;
      break;
    }
    numbers.push_back(static_cast<std::size_t>(v));
  }
  std::vector<NamedValue> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    out.emplace_back(names[i], numbered ? values[numbers[i] - 1] : values[i]);
  return out;
}

std::string mask_string_literals(std::string_view text, SqlFlavor flavor) {
  std::string out;
  out.reserve(text.size());
  for (const auto& t : tokenize_sql(text, flavor)) {
    if (t.kind == TokenKind::StringLiteral) out += "'\xE2\x80\xA6'";
    else out += token_text(text, t);
  }
  return out;
}

}  // namespace zv::core
