/*
 * Splits query text into tokens that cover it from start to end without gaps, for each supported
 * query language. Lexer::run() moves through the text and calls next(), which first applies the
 * rules special to the language and then falls back on common(); the scanners they call return
 * where a token ends. Fields carry facts from earlier tokens to later ones, so a text is read
 * front to back by its own Lexer. The functions after the class use the tokens to tell whether a
 * text reads the same when a server setting changes string escapes.
 */
#include "core/sql/lexer.h"

#include "core/sql/text_internal.h"

namespace zv::core {
namespace sql_internal {

// Used for dollar-quote tags, whose length the text decides. A long tag with a plain search could
// cost tag length times text length; the Knuth-Morris-Pratt search below stays linear.
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  // Short needles: the library search is at most needle.size() times linear.
  if (needle.size() <= 32) return hay.find(needle, from);
  // fail[i] is the length of the longest proper prefix of the needle that also ends at i; for
  // "$a$" that is 0, 0, 1. After a mismatch the search goes on from there without moving back in
  // the text.
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

}  // namespace sql_internal

namespace {

using namespace sql_internal;
using F = SqlFlavor;

// MySQL and MariaDB take "--" as a comment when a space or any control
// character follows it (the end of the text counts as one).
bool is_mysql_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 name in one token.
bool is_ident_byte(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '$' || c >= 0x80; }
bool is_tag_byte(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c >= 0x80; }
bool is_name_byte(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// Covers "0xFF", "1_000" and "1.5" in one run without checking the number's form. A sign is not
// included, so "1e-5" comes out as the three tokens "1e", "-" and "5".
bool is_hexish(unsigned char c) {
  return is_digit(c) || c == '.' || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == 'X' ||
         c == 'x' || c == '_';
}

// How a quoted form escapes its closing character: always by doubling it,
// and with `backslash` also by a backslash before any byte.
enum class Escapes : std::uint8_t { doubling, backslash };

// The end of a quoted form whose body starts at `from` and which closes at
// `close`; the end of the text when it never closes. One pass.
std::size_t quoted_end(std::string_view s, std::size_t from, char close, Escapes escapes) {
  std::size_t i = from;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && escapes == Escapes::backslash) {
      // A backslash as the last byte has nothing to skip, so the index is held at the end of the
      // text.
      i = (i + 2 <= s.size()) ? i + 2 : s.size();
      continue;
    }
    if (c == close) {
      // In 'it''s' the second and third quotes form a pair and are stepped over; the fourth has no
      // partner and closes the string.
      if (i + 1 < s.size() && s[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

class Lexer {
 public:
  Lexer(std::string_view s, F f, PlainStringEscapes plain) : s_(s), f_(f), plain_(plain) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 4 + 1);
    std::size_t p = 0;
    while (p < s_.size()) {
      TokenKind kind = TokenKind::Symbol;
      std::size_t end = next(p, kind);
      if (end <= p) end = p + 1;  // never loop on an empty token
      out.push_back(Token{p, end, kind});
      // A Unicode space starts with a byte from 0x80 up and so gets the kind Word; the text itself
      // is checked to keep it from counting as content. The flag changes after next() because
      // next() reads it for the current token.
      if (only_ws_before_ && kind != TokenKind::Whitespace &&
          !all_unicode_ws(s_.substr(p, end - p)))
        only_ws_before_ = false;
      p = end;
    }
    return out;
  }

 private:
  // Returns 0 past the end, so looking ahead needs no bounds check. A real NUL byte gives 0 as
  // well; has() tells the two apart.
  unsigned char at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }
  bool has(std::size_t i) const { return i < s_.size(); }
  // Whether byte i exists and is `c`.
  bool is(std::size_t i, unsigned char c) const { return has(i) && at(i) == c; }

  // Every scanner below returns the token's end and sets its kind through this.
  static std::size_t emit(TokenKind& k, TokenKind kind, std::size_t end) {
    k = kind;
    return end;
  }

  std::size_t ws_run(std::size_t p) const {
    while (has(p) && is_ascii_ws(at(p))) ++p;
    return p;
  }
  std::size_t ident_run(std::size_t from) const {
    while (has(from) && is_ident_byte(at(from))) ++from;
    return from;
  }
  std::size_t digit_run(std::size_t from) const {
    while (has(from) && is_digit(at(from))) ++from;
    return from;
  }
  // PostgreSQL's line comments also end at a carriage return, MySQL's at a
  // NUL byte (which the server then refuses).
  std::size_t line_comment(std::size_t p) const {
    const bool pg_like = f_ == F::postgres || f_ == F::duckdb || f_ == F::vertica;
    // The explicit length 2 keeps the NUL in the set; without it the view would stop after "\n".
    const std::string_view ends = pg_like          ? std::string_view("\n\r")
                                  : f_ == F::mysql ? std::string_view("\n\0", 2)
                                                   : std::string_view("\n");
    std::size_t nl = s_.find_first_of(ends, p);
    return nl == std::string_view::npos ? s_.size() : nl;
  }
  std::size_t block_comment(std::size_t p, bool nested) const {
    std::size_t i = p + 2;
    int level = 1;
    while (i < s_.size()) {
      if (nested && at(i) == '/' && at(i + 1) == '*') {
        ++level;
        i += 2;
      } else if (at(i) == '*' && at(i + 1) == '/') {
        i += 2;
        if (--level == 0 || !nested) return i;
      } else {
        ++i;
      }
    }
    return s_.size();
  }
  // A quoted form opened by the byte at p; `[` closes with `]`.
  std::size_t quoted(std::size_t p, Escapes escapes) const {
    const char open = s_[p];
    return quoted_end(s_, p + 1, open == '[' ? ']' : open, escapes);
  }
  std::size_t word(std::size_t p) const {
    std::size_t i = p + 1;
    while (has(i) && (is_ident_byte(at(i)) || (f_ == F::oracle && at(i) == '#'))) ++i;
    return i;
  }
  // Returns 0 when no dollar quote opens at p.
  std::size_t dollar_quote(std::size_t p) const {
    std::size_t i = p + 1;
    if (has(i) && is_digit(at(i))) return 0;
    while (has(i) && is_tag_byte(at(i))) ++i;
    if (!has(i) || at(i) != '$') return 0;
    // The closing tag must repeat the opening one in full. In "$a$x$a$" the tag "$a$" is searched
    // from index 3, found at 4, and the token ends at 7.
    std::string_view open = s_.substr(p, i + 1 - p);
    std::size_t close = find_linear(s_, open, i + 1);
    return close == std::string_view::npos ? s_.size() : close + open.size();
  }
  // "$$ ... $$" opened at p (CQL, Snowflake).
  std::size_t double_dollar(std::size_t p) const {
    std::size_t close = s_.find("$$", p + 2);
    return close == std::string_view::npos ? s_.size() : close + 2;
  }
  std::size_t oracle_alt_quote(std::size_t d_pos) const {
    if (!has(d_pos)) return s_.size();
    char d = s_[d_pos];
    // A bracket closes with its partner, any other delimiter with itself. In q'[it's]' the quote
    // in "it's" does not end the string, because that takes a "]" followed by a quote.
    char close = d == '(' ? ')' : d == '<' ? '>' : d == '[' ? ']' : d == '{' ? '}' : d;
    for (std::size_t i = d_pos + 1; i + 1 < s_.size(); ++i)
      if (s_[i] == close && s_[i + 1] == '\'') return i + 2;
    return s_.size();
  }
  // Returns 0 when the "{" is not a typed parameter.
  std::size_t clickhouse_param(std::size_t p) {
    std::size_t i = p + 1;
    while (has(i) && is_name_byte(at(i))) ++i;
    if (i == p + 1 || !has(i) || at(i) != ':') return 0;
    // The position of the next "}" is remembered so that many unclosed "{"
    // cannot make the scan quadratic.
    if (brace_cache_ == std::string_view::npos - 1 || (brace_cache_ != std::string_view::npos && brace_cache_ <= i))
      brace_cache_ = s_.find('}', i + 1);
    // No "}" follows anywhere, so later calls return here without another search.
    if (brace_cache_ == std::string_view::npos) return 0;
    return brace_cache_ + 1;
  }
  // "/*!" or "/*M!" and the version that may follow (five or six digits),
  // opened at p; 0 when no version comment opens there. The server reads the
  // body as code, so it is tokenized as code up to its "*/".
  std::size_t mysql_version_opener(std::size_t p) const {
    std::size_t i = p + 2;
    if (is(i, 'M') && is(i + 1, '!')) {
      i += 2;
    } else if (is(i, '!')) {
      i += 1;
    } else {
      return 0;
    }
    std::size_t d = digit_run(i);
    if (d - i >= 5) return i + (d - i >= 6 ? 6 : 5);
    return i;
  }
  bool at_line_start(std::size_t p) const {
    // Covers leading white space of other sorts, such as Unicode spaces, at the top of the text;
    // further down just spaces and tabs may come before the token.
    if (only_ws_before_) return true;
    std::size_t i = p;
    while (i > 0 && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) --i;
    return i > 0 && s_[i - 1] == '\n';
  }

  std::size_t next(std::size_t p, TokenKind& k) {
    using TK = TokenKind;
    const unsigned char c = at(p);
    const auto symbol = [&] { return emit(k, TK::Symbol, p + 1); };
    // A case that returns symbol() keeps the byte away from common(), where it could open a
    // comment or string. A case that breaks leaves the byte to the shared rules.
    switch (f_) {
      case F::sqlite:
        if ((c == ':' || c == '@' || c == '$') && has(p + 1) && is_ident_byte(at(p + 1)))
          return emit(k, TK::Parameter, ident_run(p + 1));
        if (c == '?') return emit(k, TK::Parameter, digit_run(p + 1));
        if (c == '[') return emit(k, TK::QuotedIdent, quoted(p, Escapes::doubling));
        if (c == '`') return emit(k, TK::QuotedIdent, quoted(p, Escapes::doubling));
        break;
      case F::bigquery:
        if (c == '\'' || c == '"') return emit(k, TK::StringLiteral, scan_string_literal(s_, p, 0));
        // String prefixes may be one B or R, or one of each in either order; anything else, such
        // as "bb", is an ordinary word.
        if (c == 'B' || c == 'b' || c == 'R' || c == 'r') {
          unsigned char c1 = at(p + 1);
          if (c1 == '\'' || c1 == '"')
            return emit(k, TK::StringLiteral, scan_string_literal(s_, p, 1));
          bool other = (c == 'B' || c == 'b') ? (c1 == 'R' || c1 == 'r') : (c1 == 'B' || c1 == 'b');
          if (other && (at(p + 2) == '\'' || at(p + 2) == '"') && has(p + 2))
            return emit(k, TK::StringLiteral, scan_string_literal(s_, p, 2));
          break;
        }
        if (c == '#') return emit(k, TK::Comment, line_comment(p));
        if (c == '?') return emit(k, TK::Parameter, p + 1);
        if (c == '@') {
          if (is(p + 1, '@')) return emit(k, TK::Word, ident_run(p + 2));
          if (has(p + 1) && is_ident_byte(at(p + 1)))
            return emit(k, TK::Parameter, ident_run(p + 1));
          return symbol();
        }
        if (c == '`') return emit(k, TK::QuotedIdent, quoted(p, Escapes::backslash));
        break;
      case F::mongodb:
        if (c == '\'' || c == '"' || c == '`')
          return emit(k, TK::StringLiteral, quoted(p, Escapes::backslash));
        if (c == '$') return emit(k, TK::Word, ident_run(p + 1));
        if (c == '-') return symbol();
        if (c == '/') return slash_js(p, k);
        break;
      case F::redis:
        if (c == '\'' || c == '"') return emit(k, TK::StringLiteral, quoted(p, Escapes::backslash));
        if (c == '#' || c == '$' || c == '-' || c == '/' || c == ':' || c == '?' || c == '@' ||
            c == '[' || c == '{')
          return symbol();
        break;
      case F::cql:
        if (c == '$')
          return is(p + 1, '$') ? emit(k, TK::StringLiteral, double_dollar(p)) : symbol();
        if (c == '?') return emit(k, TK::Parameter, p + 1);
        if (c == '/') return slash_js(p, k);
        break;
      case F::query_dsl:
        if (c == '"') return emit(k, TK::StringLiteral, quoted(p, Escapes::backslash));
        // In the middle of a line "#" and "//" are plain symbols, so "//" inside an address does
        // not hide the rest of the line.
        if (c == '#') return at_line_start(p) ? emit(k, TK::Comment, line_comment(p)) : symbol();
        if (c == '/') {
          if (is(p + 1, '/') && at_line_start(p)) return emit(k, TK::Comment, line_comment(p));
          if (is(p + 1, '*')) return emit(k, TK::Comment, block_comment(p, false));
          return symbol();
        }
        if (c == '$' || c == '\'' || c == '-' || c == ':' || c == '?' || c == '@') return symbol();
        break;
      case F::cypher:
        if (c == '\'' || c == '"') return emit(k, TK::StringLiteral, quoted(p, Escapes::backslash));
        if (c == '$') {
          if (has(p + 1) && is_ident_byte(at(p + 1)))
            return emit(k, TK::Parameter, ident_run(p + 1));
          return symbol();
        }
        // Cypher writes a relationship as "(a)--(b)", so "--" must not start a comment.
        if (c == '-') return symbol();
        if (c == '/') return slash_js(p, k);
        if (c == '`') return emit(k, TK::QuotedIdent, quoted(p, Escapes::doubling));
        break;
      default:
        break;
    }
    return common(p, c, k);
  }

  // "//" line and "/*" flat block comments of the script-like languages.
  std::size_t slash_js(std::size_t p, TokenKind& k) const {
    if (is(p + 1, '/')) return emit(k, TokenKind::Comment, line_comment(p));
    if (is(p + 1, '*')) return emit(k, TokenKind::Comment, block_comment(p, false));
    return emit(k, TokenKind::Symbol, p + 1);
  }

  std::size_t common(std::size_t p, unsigned char c, TokenKind& k) {
    using TK = TokenKind;
    const bool pg_like = f_ == F::postgres || f_ == F::duckdb || f_ == F::vertica;
    if (is_ascii_ws(c)) return emit(k, TK::Whitespace, ws_run(p));
    switch (c) {
      case '(':
        return emit(k, TK::OpenParen, p + 1);
      case ')':
        return emit(k, TK::CloseParen, p + 1);
      case ';':
        return emit(k, TK::Semicolon, p + 1);
      default:
        break;
    }
    if (is_digit(c)) {
      std::size_t i = p + 1;
      while (has(i) && is_hexish(at(i))) ++i;
      return emit(k, TK::Number, i);
    }
    // String prefixes have to be tested before the word rule below, which would otherwise take the
    // E, N or Q as a name and leave the string to be read with other escape rules.
    if (pg_like && (c == 'E' || c == 'e') && is(p + 1, '\''))
      return emit(k, TK::StringLiteral, quoted(p + 1, Escapes::backslash));
    if (f_ == F::oracle) {
      if ((c == 'N' || c == 'n') && (at(p + 1) == 'Q' || at(p + 1) == 'q') && is(p + 2, '\''))
        return emit(k, TK::StringLiteral, oracle_alt_quote(p + 3));
      if ((c == 'Q' || c == 'q') && is(p + 1, '\''))
        return emit(k, TK::StringLiteral, oracle_alt_quote(p + 2));
    }
    if (is_alpha(c) || c == '_' || c >= 0x80) return emit(k, TK::Word, word(p));
    // MySQL, ClickHouse and Snowflake strings, MySQL's "..." strings and
    // ClickHouse's quoted names take backslash escapes.
    // A server setting can change that for the plain strings.
    const bool backslash_strings = plain_ == PlainStringEscapes::language
                                       ? f_ == F::mysql || f_ == F::clickhouse || f_ == F::snowflake
                                       : plain_ == PlainStringEscapes::backslash;
    // The choice affects '...' strings and MySQL's "..." strings. E'...' strings and quoted names
    // keep their own rules whatever plain_ says, as do the strings that next() handles itself.
    const Escapes plain = backslash_strings ? Escapes::backslash : Escapes::doubling;
    switch (c) {
      case '\'':
        return emit(k, TK::StringLiteral, quoted(p, plain));
      case '"':
        if (f_ == F::mysql) return emit(k, TK::StringLiteral, quoted(p, plain));
        return emit(k, TK::QuotedIdent,
                    quoted(p, f_ == F::clickhouse ? Escapes::backslash : Escapes::doubling));
      case '`':
        if (f_ == F::mysql) return emit(k, TK::QuotedIdent, quoted(p, Escapes::doubling));
        if (f_ == F::clickhouse) return emit(k, TK::QuotedIdent, quoted(p, Escapes::backslash));
        break;
      case '[':
        if (f_ == F::sqlserver) return emit(k, TK::QuotedIdent, quoted(p, Escapes::doubling));
        break;
      case '#':
        if (f_ == F::mysql || f_ == F::clickhouse) return emit(k, TK::Comment, line_comment(p));
        if (f_ == F::sqlserver) return emit(k, TK::Word, ident_run(p + 1));
        break;
      case '-':
        // In MySQL "5--1" is arithmetic, so a space, a control byte or the end of the text must
        // follow "--".
        if (is(p + 1, '-') &&
            (f_ != F::mysql || !has(p + 2) || is_mysql_space_or_control(at(p + 2))))
          return emit(k, TK::Comment, line_comment(p));
        break;
      case '*':
        // The end of a version comment whose body the server runs as code.
        if (in_version_comment_ && is(p + 1, '/')) {
          in_version_comment_ = false;
          return emit(k, TK::Comment, p + 2);
        }
        break;
      case '/':
        if (f_ == F::snowflake && is(p + 1, '/')) return emit(k, TK::Comment, line_comment(p));
        if (f_ == F::mysql && is(p + 1, '*')) {
          if (std::size_t e = mysql_version_opener(p)) {
            in_version_comment_ = true;
            return emit(k, TK::Comment, e);
          }
        }
        if (is(p + 1, '*')) {
          bool nested = f_ == F::postgres || f_ == F::sqlserver || f_ == F::duckdb || f_ == F::vertica;
          return emit(k, TK::Comment, block_comment(p, nested));
        }
        break;
      case '$':
        if (pg_like) {
          if (has(p + 1) && is_digit(at(p + 1))) return emit(k, TK::Parameter, digit_run(p + 1));
          if (std::size_t e = dollar_quote(p)) return emit(k, TK::StringLiteral, e);
        } else if (f_ == F::snowflake && is(p + 1, '$')) {
          return emit(k, TK::StringLiteral, double_dollar(p));
        }
        break;
      case ':':
        if ((f_ == F::oracle || f_ == F::snowflake) && has(p + 1) && is_digit(at(p + 1)))
          return emit(k, TK::Parameter, digit_run(p + 1));
        break;
      case '?':
        if (f_ == F::mysql || f_ == F::duckdb || f_ == F::snowflake || f_ == F::vertica ||
            f_ == F::partiql)
          return emit(k, TK::Parameter, p + 1);
        break;
      case '@':
        if (f_ == F::sqlserver) {
          std::size_t i = p + 1;
          while (has(i) && (is_ident_byte(at(i)) || at(i) == '@')) ++i;
          std::string_view run = s_.substr(p + 1, i - p - 1);
          // "@P1" and "@p12" are parameters: a P and then nothing but digits. "@P", "@Price" and
          // "@@ROWCOUNT" stay words.
          bool param = run.size() >= 2 && (run[0] == 'P' || run[0] == 'p');
          for (std::size_t j = 1; param && j < run.size(); ++j) param = is_digit(static_cast<unsigned char>(run[j]));
          return emit(k, param ? TK::Parameter : TK::Word, i);
        }
        break;
      case '{':
        if (f_ == F::clickhouse) {
          if (std::size_t e = clickhouse_param(p)) return emit(k, TK::Parameter, e);
        }
        break;
      default:
        break;
    }
    // Operators come out one byte at a time: ">=" is two touching symbols, and a reader has to
    // compare offsets to see that they belong together.
    return emit(k, TK::Symbol, p + 1);
  }

  std::string_view s_;
  F f_;
  PlainStringEscapes plain_;
  bool only_ws_before_ = true;
  bool in_version_comment_ = false;
  std::size_t brace_cache_ = std::string_view::npos - 1;  // not searched yet
};

}  // namespace

std::vector<Token> tokenize_sql(std::string_view text, SqlFlavor flavor) {
  return Lexer(text, flavor, PlainStringEscapes::language).run();
}

std::vector<Token> tokenize_sql(std::string_view text, SqlFlavor flavor,
                                PlainStringEscapes escapes) {
  return Lexer(text, flavor, escapes).run();
}

// The escape rule a server setting can switch to; empty when this code knows of no such setting
// for the flavor.
std::optional<PlainStringEscapes> switched_plain_string_escapes(SqlFlavor flavor) {
  switch (flavor) {
    case F::mysql:
      return PlainStringEscapes::doubling;  // NO_BACKSLASH_ESCAPES, ANSI_QUOTES for "..."
    case F::postgres:
    case F::vertica:
      return PlainStringEscapes::backslash;  // standard_conforming_strings = off
    default:
      return std::nullopt;
  }
}

namespace {

// Where a server that skips a version comment (its version is above the
// server's own) ends it: at the first "*/", one plain comment allowed inside.
// npos when it does not close.
std::size_t skipped_version_comment_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      const std::size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return e;
      i = e + 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      return i + 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// True when every version comment ends at the same place whether the server
// runs its body as code or skips it.
bool version_comments_end_alike(std::string_view text, const std::vector<Token>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view s = token_text(text, tokens[i]);
    if (tokens[i].kind != TokenKind::Comment || !(s.starts_with("/*!") || s.starts_with("/*M!")))
      continue;
    std::size_t code_end = std::string_view::npos;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      if (tokens[j].kind == TokenKind::Comment && token_text(text, tokens[j]) == "*/") {
        code_end = tokens[j].end;
        break;
      }
    }
    if (code_end != skipped_version_comment_end(text, tokens[i].end)) return false;
  }
  return true;
}

}  // namespace

bool reads_alike_under_either_escaping(std::string_view text, SqlFlavor flavor) {
  const std::optional<PlainStringEscapes> other = switched_plain_string_escapes(flavor);
  if (!other) return true;
  const std::vector<Token> tokens = tokenize_sql(text, flavor);
  // For PostgreSQL, 'x\'' , 1 differs: with doubling the last two quotes are a pair and the string
  // runs to the end, with backslashes it closes before the comma.
  if (tokens != tokenize_sql(text, flavor, *other)) return false;
  return flavor != F::mysql || version_comments_end_alike(text, tokens);
}

int bracket_depth_delta(std::string_view text, const Token& token) {
  if (token.kind == TokenKind::OpenParen) return 1;
  if (token.kind == TokenKind::CloseParen) return -1;
  // Brackets inside quoted names or typed parameters belong to longer tokens of another kind and
  // are not counted.
  if (token.kind == TokenKind::Symbol && token.end == token.start + 1) {
    char c = text[token.start];
    if (c == '[' || c == '{') return 1;
    if (c == ']' || c == '}') return -1;
  }
  return 0;
}

// prefix is the number of letters before the quote. They do not change the scan: a backslash also
// skips the next byte in a raw string.
std::size_t scan_string_literal(std::string_view s, std::size_t start, std::size_t prefix) {
  std::size_t qpos = start + prefix;
  if (qpos >= s.size()) return s.size();
  char q = s[qpos];
  if (qpos + 1 >= s.size()) return qpos + 1;
  // An empty string has two quotes with no third, so it fails this test and is closed by
  // quoted_end().
  if (qpos + 2 < s.size() && s[qpos + 1] == q && s[qpos + 2] == q) {
    std::size_t i = qpos + 3;
    while (i < s.size()) {
      if (s[i] == '\\') {
        // May step past the end after a final backslash; the loop then stops and the text's length
        // is returned.
        i += 2;
        continue;
      }
      if (s[i] == q && i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q) return i + 3;
      ++i;
    }
    return s.size();
  }
  return quoted_end(s, qpos + 1, q, Escapes::backslash);
}

}  // namespace zv::core
