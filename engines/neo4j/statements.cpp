/*
 * Turns the text a user typed into what a Neo4j session acts on, and server replies back into the
 * user's terms. A text is first tried as a control statement; Cypher can then get a LIMIT and
 * bound parameters, and be trimmed for sending behind a tag. The number of bytes trimmed from the
 * front has to be kept, because `user_position` needs it to undo the shift, and its result is what
 * `relocate_error_text` writes into the error. Apart from the per-thread random generator behind
 * the tags, the functions share no state.
 */
#include "engines/neo4j/statements.h"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "core/dialect/quoting.h"
#include "core/sql/analyze.h"
#include "core/sql/lexer.h"
#include "core/sql/params.h"
#include "core/text.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Trims twice because removing the semicolons can bare more white space: "COMMIT ;; " goes through
// "COMMIT ;;" and "COMMIT " to "COMMIT". The result is a view into `text`.
std::string_view clean(std::string_view text) {
  text = core::trim_unicode_space(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return core::trim_unicode_space(text);
}

// The byte length of the character at the front of `s` and whether it is
// white space.
std::pair<std::size_t, bool> char_at(std::string_view s) {
  // `s` must not be empty. The leading bits of the first byte give the length.
  const auto c0 = static_cast<unsigned char>(s[0]);
  std::size_t n = c0 < 0x80         ? 1
                  : (c0 >> 5) == 6  ? 2
                  : (c0 >> 4) == 14 ? 3
                  : (c0 >> 3) == 30 ? 4
                                    : 1;
  // A cut-off sequence or a stray byte counts as one byte that is no space, so `words` still moves
  // forward and stays inside the text.
  if (n > s.size()) return {1, false};
  if (n == 1 && c0 >= 0x80) return {1, false};
  char32_t cp = n == 1 ? c0 : n == 2 ? (c0 & 0x1F) : n == 3 ? (c0 & 0x0F) : (c0 & 0x07);
  // Each further byte adds six bits: C2 A0 gives 0x02, then 0x02 << 6 | 0x20 = 0xA0, the no-break
  // space.
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {n, core::is_unicode_space(cp)};
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const auto [n, space] = char_at(text.substr(i));
    if (space && in_word) {
      out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += n;
  }
  // A word that runs to the end has no space after it to close it, so it is added here.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace

// Decides by word count first, so "BEGIN TRANSACTION" or a USE followed by a query is left to the
// server as Cypher. Keywords match in any ASCII case, while the database name keeps its own.
std::optional<ControlStatement> control_statement(std::string_view text) {
  const auto w = words(clean(text));
  if (w.empty()) return std::nullopt;
  const std::string first = upper_ascii(w[0]);
  if (w.size() == 1) {
    if (first == "BEGIN") return ControlStatement{ControlStatement::Kind::begin, {}};
    if (first == "COMMIT") return ControlStatement{ControlStatement::Kind::commit, {}};
    if (first == "ROLLBACK") return ControlStatement{ControlStatement::Kind::rollback, {}};
  }
  if (w.size() == 2 && (first == "USE" || first == ":USE")) {
    std::string_view name = w[1];
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    return ControlStatement{ControlStatement::Kind::use, std::string(name)};
  }
  return std::nullopt;
}

// Scans tokens rather than characters, and gives up with the text unchanged as soon as something
// shows that it may not be a single plain read.
std::string with_automatic_limit(std::string text) {
  using core::TokenKind;
  const auto all = core::tokenize_sql(text, core::SqlFlavor::cypher);
  std::vector<core::Token> sig;
  for (const auto& t : all)
    if (core::is_significant(t)) sig.push_back(t);
  if (sig.empty()) return text;
  static constexpr std::string_view kStarts[] = {"WITH", "MATCH", "UNWIND", "RETURN", "OPTIONAL"};
  const std::string first = upper_ascii(core::token_text(text, sig[0]));
  if (std::find(std::begin(kStarts), std::end(kStarts), first) == std::end(kStarts)) return text;
  static constexpr std::string_view kStops[] = {
      "SET",    "USE",    "MERGE",  "UNION",  "CALL",      "LOAD",    "SHOW",    "CREATE", "DELETE",
      "DETACH", "REMOVE", "FINISH", "CYPHER", "TERMINATE", "FOREACH", "EXPLAIN", "PROFILE"};
  int depth = 0;
  bool limit_seen = false, return_seen = false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const core::Token& t = sig[i];
    const std::string_view tt = core::token_text(text, t);
    switch (t.kind) {
      // Even a trailing semicolon ends the scan, since a LIMIT put after it would stand outside
      // the statement.
      case TokenKind::Semicolon:
        return text;
      case TokenKind::OpenParen:
        ++depth;
        break;
      case TokenKind::CloseParen:
        --depth;
        break;
      case TokenKind::Symbol:
        if (tt == "[" || tt == "{") ++depth;
        if (tt == "]" || tt == "}") --depth;
        break;
      case TokenKind::Word: {
        // After ":" or "." a word is a label, type or property, as in `n.limit`, and must not be
        // taken for a keyword.
        if (i > 0) {
          const std::string_view before = core::token_text(text, sig[i - 1]);
          if (before == ":" || before == ".") break;
        }
        const std::string w = upper_ascii(tt);
        // Tested before the depth, so a CALL or CREATE inside brackets also leaves the text alone.
        if (std::find(std::begin(kStops), std::end(kStops), w) != std::end(kStops)) return text;
        // A LIMIT or RETURN within brackets belongs to a subquery or expression and says nothing
        // about the outer result.
        if (depth != 0) break;
        if (w == "LIMIT") limit_seen = true;
        // A LIMIT before this RETURN bounded an earlier WITH, not the result: "WITH n LIMIT 3
        // RETURN n" still gets one.
        if (w == "RETURN") {
          limit_seen = false;
          return_seen = true;
        }
        if (w == "WITH" || w == "MATCH" || w == "UNWIND") return_seen = false;
        break;
      }
      default:
        break;
    }
  }
  // Unbalanced brackets leave the text alone too. The LIMIT starts a new line because a closing
  // "//" comment would otherwise swallow it.
  if (return_seen && !limit_seen && depth == 0)
    return fmt::format("{}\nLIMIT {}", text, kAutomaticLimit);
  return text;
}

core::Result<core::json::Value> bind_parameters(std::string_view text, const core::Params& params) {
  std::vector<core::json::Member> members;
  // Without texts nothing is paired, so names in the statement go unbound here and raise no error.
  if (params.empty()) return core::json::Value::object();
  ZV_ASSIGN_OR_RETURN(auto pairs,
                      core::pair_named_parameters(text, core::SqlFlavor::cypher, params));
  for (auto& [name, value] : pairs) members.push_back({name, param_from_text(value)});
  return core::json::Value::object(std::move(members));
}

std::string statement_to_send(std::string_view text, std::size_t* leading) {
  const std::string_view trimmed = core::trim_unicode_space(text);
  // `leading` may be null. An all-blank text reports 0 without subtracting pointers, as its
  // trimmed view need not point into `text`.
  if (leading)
    *leading = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data());
  std::string_view out = trimmed;
  while (!out.empty() && out.back() == ';') out.remove_suffix(1);
  return std::string(out);
}

std::string statement_tag() {
  // One generator for each thread, seeded on first use, so threads need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // The form of a version-4 UUID, written without hyphens.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // The masks fix the 13th hex digit to 4 and the 17th to 8, 9, a or b; the zero padding below
  // keeps the length at 32.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:016x}{:016x}", hi, lo);
}

// Works in bytes up to the last step: takes off the prefix, adds back what was trimmed in front,
// then converts to UTF-16 units.
std::optional<std::uint32_t> user_position(std::uint32_t server_position, std::size_t prefix_bytes,
                                           std::size_t leading, std::string_view user_text,
                                           std::size_t sent_statement_bytes) {
  if (server_position == 0) return std::nullopt;
  const std::size_t offset = server_position - 1;
  if (offset < prefix_bytes) return std::nullopt;
  const std::size_t in_statement = offset - prefix_bytes;
  // An offset equal to the length is let through: it is the place just past the end, where an
  // unfinished statement fails.
  if (in_statement > sent_statement_bytes) return std::nullopt;
  const std::size_t in_user = in_statement + leading;
  if (in_user > user_text.size()) return std::nullopt;
  core::Utf16Counter counter{user_text, 0, 0};
  return core::utf16_offset(counter, in_user) + 1;
}

void relocate_error_text(core::Error& e, std::optional<std::uint32_t> position,
                         std::string_view user_text, std::string_view sent_prefix) {
  // The three searches build on each other; if one finds nothing, `end` is npos and the message
  // stays as it was.
  const std::size_t at = e.message.find("(line ");
  const std::size_t offset_at = at == std::string::npos ? at : e.message.find("(offset: ", at);
  const std::size_t end =
      offset_at == std::string::npos ? offset_at : e.message.find("))", offset_at);
  if (end != std::string::npos) {
    std::string place;
    if (position) {
      // Line and column of the user's position, both counted from 1, the
      // column and the offset in UTF-16 units as the server counts them.
      std::uint32_t line = 1, column = 1, units = 0;
      // Stops at the character that holds the position. For position 18 in "MATCH (n)\nRETURN
      // nope" the newline brings `units` to 10 and `column` to 1; seven more characters make 17
      // and column 8.
      for (std::size_t i = 0; i < user_text.size() && units + 1 < *position;) {
        const auto c = static_cast<unsigned char>(user_text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::uint32_t width = len == 4 ? 2 : 1;
        if (user_text[i] == '\n') {
          ++line;
          column = 1;
        } else {
          column += width;
        }
        units += width;
        i += len;
      }
      place = fmt::format("(line {}, column {} (offset: {}))", line, column, *position - 1);
    }
    std::size_t from = at;
    std::size_t to = end + 2;
    // With no place to write, the blank before the bracket goes as well, so that the message does
    // not end in a space.
    if (place.empty() && from > 0 && e.message[from - 1] == ' ') --from;
    e.message.replace(from, to - from, place);
  }
  if (e.detail && !sent_prefix.empty()) {
    std::string& d = *e.detail;
    const std::size_t echo = d.find(sent_prefix);
    // The caret line is touched only when the echo was found and shortened, as the two must move
    // together.
    if (echo != std::string::npos) {
      d.erase(echo, sent_prefix.size());
      const std::size_t line_start = d.find('\n', echo);
      if (line_start != std::string::npos) {
        const std::size_t caret = line_start + 1;
        std::size_t blanks = 0;
        while (caret + blanks < d.size() && d[caret + blanks] == ' ' && blanks < sent_prefix.size())
          ++blanks;
        // Fewer blanks than the prefix has bytes means that the caret does not stand below the
        // user's text, so the line stays. With 54 blanks and a 42-byte tag, 12 remain.
        if (blanks == sent_prefix.size()) d.erase(caret, blanks);
      }
    }
  }
}

std::string cypher_quote_if_needed(std::string_view name) {
  if (!core::cypher_needs_quoting(name)) return std::string(name);
  std::string out = "`";
  for (char c : name) {
    // A backquote inside the name would end the quoting early, so a`b is written `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace zv::engines::neo4j
