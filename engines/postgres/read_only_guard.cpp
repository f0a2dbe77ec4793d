#include "engines/postgres/read_only_guard_internal.h"

#include <cctype>
#include <string>

#include "core/sql/lexer.h"

namespace zv::engines::postgres {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool names_read_only_setting(std::string_view lowered) {
  return lowered.find("transaction_read_only") != std::string::npos;
}

}  // namespace

bool reopens_writes(std::string_view sql) {
  const auto tokens = core::tokenize_sql(sql, core::SqlFlavor::postgres);
  std::string previous;
  bool names_setting = false;
  bool calls_set_config = false;
  bool first = true;
  bool shows = false;
  for (const core::Token& t : tokens) {
    if (!core::is_significant(t)) continue;
    const std::string text = lower(core::token_text(sql, t));
    if (t.kind == core::TokenKind::Word) {
      if (first) shows = text == "show";
      if (previous == "read" && text == "write") return true;
      if (text == "set_config") calls_set_config = true;
      if (names_read_only_setting(text)) names_setting = true;
      previous = text;
    } else {
      if (t.kind == core::TokenKind::QuotedIdent && names_read_only_setting(text)) names_setting = true;
      if (t.kind == core::TokenKind::StringLiteral && names_read_only_setting(text) && calls_set_config) {
        return true;
      }
      previous.clear();
    }
    if (t.kind == core::TokenKind::Semicolon) {
      if (names_setting && !shows) return true;
      first = true;
      names_setting = calls_set_config = false;
      continue;
    }
    first = false;
  }
  return names_setting && !shows;
}

}  // namespace zv::engines::postgres
