// libFuzzer property over every query language: the first byte picks the
// flavor, the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/analyze.h"
#include "core/sql/format.h"
#include "core/sql/lexer.h"
#include "core/sql/tx_effect.h"

namespace {

using namespace zv::core;

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

struct Sig {
  TokenKind kind;
  std::string text;
  bool operator==(const Sig&) const = default;
};

// Significant tokens with words upper-cased: what a formatter may not change.
std::vector<Sig> meaning(std::string_view text, SqlFlavor flavor) {
  std::vector<Sig> out;
  auto toks = tokenize_sql(text, flavor);
  for (const auto& t : toks) {
    if (!is_significant(t)) continue;
    std::string s(token_text(text, t));
    if (t.kind == TokenKind::Word)
      for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    out.push_back({t.kind, std::move(s)});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto flavor = static_cast<SqlFlavor>(data[0] % kSqlFlavorCount);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool utf8 = valid_utf8(text);
  auto toks = tokenize_sql(text, flavor);
  std::size_t pos = 0;
  for (const auto& t : toks) {
    check(t.start == pos && t.end > t.start && t.end <= text.size());
    if (utf8) check(boundary(text, t.start) && boundary(text, t.end));
    pos = t.end;
  }
  check(pos == text.size());

  std::size_t last_end = 0;
  for (const auto& st : split_statements(text, flavor)) {
    check(st.start >= last_end && st.start < st.end && st.end <= text.size() && st.from <= st.to);
    last_end = st.end;
    (void)transaction_effect(statement_text(st, text), flavor);
  }
  (void)script_writes(text, flavor);
  (void)leading_keyword(text, flavor);

  std::string formatted = format_sql_text(text, flavor);
  // Re-flowing must not change what the text says. The last token is left
  // out when it runs to the end (an unterminated string loses trailing blanks).
  if (utf8) {
    auto before = meaning(text, flavor);
    auto after = meaning(formatted, flavor);
    if (!toks.empty() && is_significant(toks.back()) && !before.empty() && !after.empty()) {
      before.pop_back();
      after.pop_back();
    }
    check(before == after);
  }
  return 0;
}
