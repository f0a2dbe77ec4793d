#include "core/redact.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

// Masking is done by one hand-written scanner per rule rather than by regular
// expressions. The rules are the case-insensitive patterns
//
//   1  \b([a-z][a-z0-9+.\-]*://[^:/@\s]*):[^@\s]*@                      -> $1:***@
//   2  \b(password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key)
//        (\s*[=:]\s*)(?:(")[^"]*"|(')(?:[^']|'')*'|[^\s;&,]+)        -> $1$2$3$4***$3$4
//   3  \b(password|identified\s+by)(\s+)('(?:[^']|'')*'|"[^"]*")        -> $1$2'***'
//   4  \bbearer\s+[a-z0-9._\-]+                                         -> Bearer ***
//
// applied in this order, each to the output of the one before, each replacing
// every non-overlapping leftmost match with leftmost-first alternation and
// greedy quantifiers. Rule 2 is widened (quoted keys, compound and environment
// names), and further rules, each applied after rule 3 in this order, mask what
// account statements carry besides a literal after PASSWORD or IDENTIFIED BY
// (LIT is rule 3's literal, BARE is [^\s;,'"]+):
//
//   \b((?:identified\s+(?:with|via)\s+PLUGIN\s+(?:by|as|using)|or\s+PLUGIN\s+using)\s+)LIT
//        (\s+replace\s+LIT)?                      PLUGIN: [a-z0-9_]+ or quoted
//   \b((?:old_)?password\s*\(\s*)LIT
//   \b(identified\s+by\s+)(?:((?:values|password)\s+)?LIT|(?!random\s+password\b)BARE)
//        (\s+replace\s+(?:LIT|BARE))?
//   \b(set\s+password\s+for\s+[^=;\n]*=\s*)LIT
//
// (a literal becomes '***', a bare value ***), and a last rule masks
// `Authorization: Basic` credentials. All of them only ever mask more. Each
// scanner is deterministic at a given start and never rescans a stretch from a
// later start, so every pass is linear in its input.
//
// Unicode: `\s` is the White_Space property. `\b` needs a word-character test:
// ASCII letters, digits and '_' are word characters; a non-ASCII code point is
// one unless it is white space or falls in one of the punctuation and symbol
// blocks listed below (Latin-1 signs, general punctuation, currency, arrows,
// mathematical and technical signs, box drawing, dingbats, CJK and full-width
// punctuation, emoji). Letters and digits of every script therefore count,
// as do a few rarer script-specific signs. Case-insensitive matching folds
// ASCII plus the two non-ASCII code points whose simple case folding lands in
// ASCII: KELVIN SIGN (U+212A) matches k and LATIN SMALL LETTER LONG S (U+017F)
// matches s. Bytes that are not valid UTF-8 are taken one at a time as
// non-word, non-space characters.

namespace zv::core {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr char32_t kBadByte = 0x110000;

struct Decoded {
  char32_t cp;
  std::size_t len;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at i (i < s.size()); an invalid sequence yields one bad byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kBadByte, 1};
  }
  if (i + len > s.size()) return {kBadByte, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return {kBadByte, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBadByte, 1};
  return {cp, len};
}

// The code point that ends just before i (0 < i <= s.size()).
char32_t code_point_before(std::string_view s, std::size_t i) {
  std::size_t start = i - 1;
  for (int k = 0; k < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start]));
       ++k) {
    --start;
  }
  const Decoded d = decode_at(s, start);
  return start + d.len == i ? d.cp : kBadByte;
}

std::size_t step(std::string_view s, std::size_t i) { return decode_at(s, i).len; }

constexpr bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space code point at i, or 0. Byte patterns suffice: every
// multi-byte space starts with a lead byte, which never occurs inside a sequence.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  const Decoded d = decode_at(s, i);
  return is_space_cp(d.cp) ? d.len : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t k = space_len(s, i);
    if (k == 0) break;
    i += k;
  }
  return i;
}

struct Range {
  char32_t lo, hi;
};

// Non-ASCII code points that are not word characters besides white space.
constexpr Range kNonWord[] = {
    {0x80, 0xA9},       {0xAB, 0xB1},       {0xB4, 0xB4},     {0xB6, 0xB8},     {0xBB, 0xBB},
    {0xBF, 0xBF},       {0xD7, 0xD7},       {0xF7, 0xF7},     {0x1800, 0x180F}, {0x2000, 0x206F},
    {0x20A0, 0x20CF},   {0x2190, 0x245F},   {0x2500, 0x2775}, {0x2794, 0x2BFF}, {0x2E00, 0x2E7F},
    {0x3000, 0x3004},   {0x3008, 0x3020},   {0x3030, 0x3030}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
    {0xFF01, 0xFF0F},   {0xFF1A, 0xFF20},   {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFFF},
    {0x1F000, 0x1F0FF}, {0x1F10D, 0x1FBEF},
};

constexpr bool is_word_cp(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == kBadByte || is_space_cp(c)) return false;
  for (const Range& r : kNonWord) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

struct ByteSet {
  bool on[256] = {};
};

constexpr ByteSet kAsciiWord = [] {
  ByteSet set;
  for (int c = 0; c < 128; ++c) set.on[c] = is_word_cp(static_cast<char32_t>(c));
  return set;
}();

// \b before a pattern whose first character is a word character.
bool at_word_start(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b < 0x80) return !kAsciiWord.on[b];
  return !is_word_cp(code_point_before(s, i));
}

bool at_kelvin(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x84' && s[i + 2] == '\xAA';
}
bool at_long_s(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && s[i] == '\xC5' && s[i + 1] == '\xBF';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Caseless match of one lower-case ASCII letter at i: the end, or npos.
[[gnu::always_inline]] inline std::size_t match_letter(std::string_view s, std::size_t i,
                                                       char want) {
  if (i >= s.size()) return npos;
  if (lower(s[i]) == want) return i + 1;
  if (want == 'k' && at_kelvin(s, i)) return i + 3;
  if (want == 's' && at_long_s(s, i)) return i + 2;
  return npos;
}

// Caseless match of a lower-case ASCII literal at i: the end, or npos. Most
// calls fail on the first letter, so that test is kept inline.
[[gnu::always_inline]] inline std::size_t match_word(std::string_view s, std::size_t i,
                                                     std::string_view word) {
  if (i >= s.size()) return npos;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80 && lower(s[i]) != word[0]) return npos;
  for (const char c : word) {
    if (i == npos) return npos;
    i = match_letter(s, i, c);
  }
  return i;
}

// Length of a caseless [a-z] at i, or 0.
std::size_t letter_len(std::string_view s, std::size_t i) {
  if (is_ascii_letter(s[i])) return 1;
  if (at_kelvin(s, i)) return 3;
  if (at_long_s(s, i)) return 2;
  return 0;
}

// The bytes that can begin a pattern: the given ASCII letters in both cases,
// plus the lead bytes of KELVIN SIGN and LONG S when those can stand first.
constexpr ByteSet first_bytes(std::string_view letters, bool kelvin, bool long_s) {
  ByteSet set;
  for (const char c : letters) {
    set.on[static_cast<unsigned char>(c)] = true;
    set.on[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  }
  set.on[0xE2] = kelvin;
  set.on[0xC5] = long_s;
  return set;
}

// The next position at or after i where a pattern starting with a letter of
// `first` can begin: such a letter at a word boundary. Inside a word nothing is
// at a boundary, so whole words are passed over at once.
// With `two_letters`, an ASCII first letter must be followed by an ASCII word
// character, as in every pattern but the URL one; this sheds one-letter words.
std::size_t next_start(std::string_view s, std::size_t i, const ByteSet& first,
                       bool two_letters = true) {
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kAsciiWord.on[b]) {
        ++i;
        continue;
      }
      if (first.on[b] &&
          (!two_letters || (i + 1 < n && kAsciiWord.on[static_cast<unsigned char>(s[i + 1])])) &&
          at_word_start(s, i)) {
        return i;
      }
      do {
        ++i;
      } while (i < n && kAsciiWord.on[static_cast<unsigned char>(s[i])]);
      continue;
    }
    if (first.on[b] && letter_len(s, i) != 0 && at_word_start(s, i)) return i;
    i += step(s, i);
  }
  return n;
}

// A caseless class [a-z0-9...]: ASCII letters, digits and `extra`.
constexpr ByteSet alnum_and(std::string_view extra) {
  ByteSet set;
  for (int c = 0; c < 128; ++c) set.on[c] = is_word_cp(static_cast<char32_t>(c)) && c != '_';
  for (const char c : extra) set.on[static_cast<unsigned char>(c)] = true;
  return set;
}

// The end of the run of `ascii` characters (plus KELVIN SIGN and LONG S, which
// fold into [a-z]) that starts at i.
std::size_t skip_class(std::string_view s, std::size_t i, const ByteSet& ascii) {
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (ascii.on[b]) {
      ++i;
    } else if (b >= 0x80 && letter_len(s, i) != 0) {
      i += letter_len(s, i);
    } else {
      break;
    }
  }
  return i;
}

// First position at or after a query where `Stop` holds, or the end. Queries
// must not move backwards; one that starts inside the stretch scanned for the
// previous query gets the same answer without rescanning, so all queries of a
// pass read the text once.
template <typename Stop>
class NextStop {
 public:
  NextStop(std::string_view s, Stop stop) : s_(s), stop_(stop) {}

  std::size_t from(std::size_t q) {
    if (scanned_ && q <= found_) return found_;
    std::size_t p = q;
    while (p < s_.size() && !stop_(s_, p)) ++p;
    scanned_ = true;
    found_ = p;
    return p;
  }

 private:
  std::string_view s_;
  Stop stop_;
  bool scanned_ = false;
  std::size_t found_ = 0;
};

// Builds the output of one pass lazily: nothing is copied until the first
// replacement, and a pass without one leaves `out` alone.
class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // Copies the input up to `from`, appends the pieces, and skips the input to `to`.
  template <typename... Pieces>
  void replace(std::size_t from, std::size_t to, const Pieces&... pieces) {
    if (!started_) {
      out_.clear();
      out_.reserve(in_.size());
      started_ = true;
    }
    out_.append(in_.substr(copied_, from - copied_));
    (out_.append(std::string_view(pieces)), ...);
    copied_ = to;
  }

  // True when something was replaced; `out` then holds the whole result.
  bool finish() {
    if (started_) out_.append(in_.substr(copied_));
    return started_;
  }

 private:
  std::string_view in_;
  std::string& out_;
  bool started_ = false;
  std::size_t copied_ = 0;
};

// Rule 1: the password of a URL.
bool mask_url_password(std::string_view in, std::string& out) {
  Rewriter rw(in, out);
  const std::size_t n = in.size();
  NextStop user_end(in, [](std::string_view s, std::size_t p) {
    const char c = s[p];
    return c == ':' || c == '/' || c == '@' || space_len(s, p) != 0;
  });
  NextStop password_end(
      in, [](std::string_view s, std::size_t p) { return s[p] == '@' || space_len(s, p) != 0; });
  static constexpr ByteSet kFirst = first_bytes("abcdefghijklmnopqrstuvwxyz", true, true);
  static constexpr ByteSet kSchemeChars = alnum_and("+.-");
  for (std::size_t i = next_start(in, 0, kFirst, false); i < n;
       i = next_start(in, i, kFirst, false)) {
    const std::size_t first = letter_len(in, i);
    // Every later start inside this scheme run ends its scheme at the same place
    // and so meets the same fate: on failure, resume after the run.
    const std::size_t scheme_end = skip_class(in, i + first, kSchemeChars);
    if (in.substr(scheme_end, 3) != "://") {
      i = scheme_end;
      continue;
    }
    const std::size_t colon = user_end.from(scheme_end + 3);
    if (colon == n || in[colon] != ':') {
      i = scheme_end;
      continue;
    }
    const std::size_t at = password_end.from(colon + 1);
    if (at == n || in[at] != '@') {
      i = scheme_end;
      continue;
    }
    rw.replace(colon, at + 1, ":", kMask, "@");
    i = at + 1;
  }
  return rw.finish();
}

// The first of `words` that matches at i: its end, or npos.
std::size_t match_any(std::string_view s, std::size_t i,
                      std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    const std::size_t e = match_word(s, i, word);
    if (e != npos) return e;
  }
  return npos;
}

// A key word with an optional '_' or '-' before "key" (apikey, api_key, api-key).
std::size_t match_split_key(std::string_view s, std::size_t i, std::string_view head) {
  std::size_t e = match_word(s, i, head);
  if (e == npos) return npos;
  if (e < s.size() && (s[e] == '_' || s[e] == '-')) ++e;
  return match_word(s, e, "key");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An upper-case environment name such as PGPASSWORD or MYSQL_PWD at i.
std::size_t match_env_key(std::string_view s, std::size_t i) {
  if (!(s[i] >= 'A' && s[i] <= 'Z')) return npos;
  std::size_t e = i + 1;
  while (e < s.size() && ((s[e] >= 'A' && s[e] <= 'Z') || is_digit(s[e]) || s[e] == '_')) ++e;
  // A shorter name could never be followed by a separator, so only the whole run counts.
  const std::string_view name = s.substr(i, e - i);
  if (name == "PGPASSWORD") return e;
  static constexpr std::string_view kSuffixes[] = {"_PASSWORD", "_PASSWD",    "_PWD",
                                                   "_SECRET",   "_TOKEN",     "_APIKEY",
                                                   "_API_KEY",  "_ACCESSKEY", "_ACCESS_KEY"};
  for (const std::string_view suffix : kSuffixes) {
    if (name.size() > suffix.size() && ends_with(name, suffix)) return e;
  }
  return npos;
}

// The lower-case ASCII letter that the character at i folds to, or 0.
char folded_first(std::string_view s, std::size_t i) {
  if (is_ascii_letter(s[i])) return lower(s[i]);
  if (at_kelvin(s, i)) return 'k';
  if (at_long_s(s, i)) return 's';
  return 0;
}

// The ends of the key names that begin at i, in the order the alternation
// tries them: plain key word, compound name, environment name. Within each
// group at most one name can match at one place.
int key_name_ends(std::string_view s, std::size_t i, bool widened, std::size_t (&ends)[3]) {
  int count = 0;
  const auto add = [&](std::size_t e) {
    if (e != npos) ends[count++] = e;
  };
  switch (folded_first(s, i)) {
    case 'p':
      add(match_any(s, i, {"password", "passwd", "pwd"}));
      break;
    case 's':
      add(match_word(s, i, "secret"));
      if (widened) add(match_any(s, i, {"secret_access_key", "secret_key", "session_token"}));
      break;
    case 't':
      add(match_word(s, i, "token"));
      break;
    case 'a': {
      const std::size_t e = match_split_key(s, i, "api");
      add(e != npos ? e : match_split_key(s, i, "access"));
      if (widened)
        add(match_any(
            s, i, {"access_token", "auth_token", "aws_secret_access_key", "aws_session_token"}));
      break;
    }
    case 'r':
      if (widened) add(match_word(s, i, "refresh_token"));
      break;
    case 'i':
      if (widened) add(match_word(s, i, "id_token"));
      break;
    case 'c':
      if (widened) add(match_word(s, i, "client_secret"));
      break;
    default:
      break;
  }
  if (widened) add(match_env_key(s, i));
  return count;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

struct KeyValue {
  std::size_t value_begin;
  std::size_t value_end;
  std::size_t delimiter = 0;  // a quoted value: the mask keeps this many bytes at each end
};

// A value quoted inside an enclosing string, in that string's own quoting:
// ''x'' or ""x"" (doubled, "''''" standing for one quote) and \'x\' or \"x\"
// (backslash). The end of ''(?:[^'\\]|\\''|\\[^']|'''')*'' or \\'(?:[^'\\]|\\[\s\S])*\\' and their
// double-quote forms at p, or npos. Like the regular expression, an open scan
// backs off to the last inner quote it passed.
std::size_t nested_quoted_end(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if (p + 1 >= n) return npos;
  const char a = s[p];
  const char q = s[p + 1];
  if (!is_quote(q) || (a != q && a != '\\')) return npos;
  std::size_t j = p + 2;
  std::size_t last = npos;
  if (a == q) {
    while (j < n) {
      if (s[j] == '\\') {
        // A backslash escape of the inner value: \'' or \ and any other character.
        if (j + 2 < n && s[j + 1] == q && s[j + 2] == q) {
          j += 3;
        } else if (j + 1 < n && s[j + 1] != q) {
          j += 1 + step(s, j + 1);
        } else {
          break;
        }
      } else if (s[j] != q) {
        ++j;
      } else if (j + 3 < n && s[j + 1] == q && s[j + 2] == q && s[j + 3] == q) {
        last = j;
        j += 4;
      } else {
        break;
      }
    }
    if (j + 1 < n && s[j] == q && s[j + 1] == q) return j + 2;
    return last == npos ? npos : last + 2;
  }
  while (j < n && s[j] != q) {
    if (s[j] == '\\') {
      if (j + 1 >= n) break;
      if (s[j + 1] == q) last = j;
      j += 1 + step(s, j + 1);
    } else {
      ++j;
    }
  }
  return last == npos ? npos : last + 2;
}

// The end of the widened bare value at p,
//   (?:\\[^\s;&,]|''|""|[^\s;&,'"]|'(?:[^\s;&,']|'')*'|"(?:[^\s;&,"]|"")*"|['"](?=[^\s;&,'")]))+
// An escaped or doubled quote stays in the value, as does a quoted run in it
// (PASSWORD('x')) and a lone quote that more of the value follows; a lone
// quote that closes an enclosing string (`'password=x'`) is left in place.
std::size_t key_bare_value_end(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  const auto stops = [&](std::size_t i) {
    return i >= n || s[i] == ';' || s[i] == '&' || s[i] == ',' || space_len(s, i) != 0;
  };
  // '(?:[^\s;&,']|'')*' at i: its end, or npos.
  const auto quoted_run = [&](std::size_t i) {
    const char c = s[i];
    std::size_t j = i + 1;
    std::size_t last_pair = npos;
    while (!stops(j)) {
      if (s[j] != c) {
        j += step(s, j);
      } else if (j + 1 < n && s[j + 1] == c) {
        last_pair = j;
        j += 2;
      } else {
        break;
      }
    }
    if (j < n && s[j] == c) return j + 1;
    return last_pair == npos ? npos : last_pair + 1;
  };
  std::size_t q = p;
  while (!stops(q)) {
    const char c = s[q];
    if (c == '\\' && !stops(q + 1)) {
      q += 1 + step(s, q + 1);
    } else if (is_quote(c)) {
      if (q + 1 < n && s[q + 1] == c) {
        q += 2;
      } else if (const std::size_t e = quoted_run(q); e != npos) {
        q = e;
      } else if (!stops(q + 1) && !is_quote(s[q + 1]) && s[q + 1] != ')') {
        ++q;
      } else {
        break;
      }
    } else {
      q += step(s, q);
    }
  }
  return q;
}

std::size_t sql_literal_end(std::string_view s, std::size_t open);

// What follows a key name ending at e: optional closing quote of the key (when
// widened), separator with its spaces, and the value.
bool match_key_rest(std::string_view s, std::size_t e, bool widened, KeyValue& kv) {
  const std::size_t n = s.size();
  if (widened && e < n && is_quote(s[e])) ++e;
  std::size_t p = skip_spaces(s, e);
  if (p == n || (s[p] != '=' && s[p] != ':')) return false;
  p = skip_spaces(s, p + 1);
  if (p == n) return false;
  kv.value_begin = p;
  if (widened) {
    if (const std::size_t end = nested_quoted_end(s, p); end != npos) {
      kv.value_end = end;
      kv.delimiter = 2;
      return true;
    }
  }
  // An empty quoted value that more of the value follows is the start of
  // an inner quote ('password=''x'), not a value of its own.
  const bool empty_opening =
      widened && p + 2 < n && s[p + 1] == s[p] &&
      !(s[p + 2] == ';' || s[p + 2] == '&' || s[p + 2] == ',' || space_len(s, p + 2) != 0);
  if (is_quote(s[p]) && !empty_opening) {
    // At most one search per quote character can run to the end unanswered:
    // a later opening quote would have been found by it. A single-quoted
    // value is an SQL literal, whose doubled quotes stay inside; the mask
    // keeps the quotes so that a masked statement still reads as SQL.
    const std::size_t end = s[p] == '\'' ? sql_literal_end(s, p) : s.find('"', p + 1);
    if (end != npos) {
      kv.value_end = s[p] == '\'' ? end : end + 1;
      kv.delimiter = 1;
      return true;
    }
  }
  std::size_t q = p;
  if (widened) {
    q = key_bare_value_end(s, p);
  } else {
    while (q < n && s[q] != ';' && s[q] != '&' && s[q] != ',' && space_len(s, q) == 0) ++q;
  }
  if (q == p) return false;
  kv.value_end = q;
  kv.delimiter = 0;
  return true;
}

// Rule 2: the value of a secret-looking key.
bool mask_key_value(std::string_view in, std::string& out, bool widened) {
  Rewriter rw(in, out);
  const std::size_t n = in.size();
  static constexpr ByteSet kBaseFirst = first_bytes("psta", false, true);
  // Environment names may start with any upper-case letter.
  static constexpr ByteSet kWideFirst = [] {
    ByteSet set = first_bytes("pstaric", false, true);
    for (char c = 'A'; c <= 'Z'; ++c) set.on[static_cast<unsigned char>(c)] = true;
    return set;
  }();
  const ByteSet& kFirst = widened ? kWideFirst : kBaseFirst;
  for (std::size_t i = next_start(in, 0, kFirst); i < n; i = next_start(in, i, kFirst)) {
    KeyValue kv{};
    bool found = false;
    std::size_t ends[3];
    const int count = key_name_ends(in, i, widened, ends);
    for (int k = 0; k < count && !found; ++k) found = match_key_rest(in, ends[k], widened, kv);
    if (!found) {
      i += step(in, i);
      continue;
    }
    if (kv.delimiter != 0) {
      const std::string_view quote = in.substr(kv.value_begin, kv.delimiter);
      rw.replace(kv.value_begin, kv.value_end, quote, kMask, quote);
    } else {
      rw.replace(kv.value_begin, kv.value_end, kMask);
    }
    i = kv.value_end;
  }
  return rw.finish();
}

// The end of a single-quoted SQL literal opened at `open`, or npos. Doubled
// quotes stay inside. When the text ends before a closing quote, the regex
// semantics back off to the last doubled quote and close the literal with its
// first half.
std::size_t sql_literal_end(std::string_view s, std::size_t open) {
  std::size_t last_pair = npos;
  std::size_t j = open + 1;
  while (true) {
    const std::size_t k = s.find('\'', j);
    if (k == npos) return last_pair == npos ? npos : last_pair + 1;
    if (k + 1 < s.size() && s[k + 1] == '\'') {
      last_pair = k;
      j = k + 2;
      continue;
    }
    return k + 1;
  }
}

// The end of PostgreSQL's escape string E'...' opened at `open` (the E), or
// npos when it does not close: a backslash escapes the next byte and doubled
// quotes stay inside. The dialect writes a password holding a backslash so.
std::size_t escape_literal_end(std::string_view s, std::size_t open) {
  for (std::size_t j = open + 2; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return npos;
}

// The end of the SQL literal '(?:[^']|'')*', E'...' or "[^"]*" at p, or npos.
std::size_t quoted_literal_end(std::string_view s, std::size_t p) {
  if (p == npos || p >= s.size()) return npos;
  if ((s[p] == 'E' || s[p] == 'e') && p + 1 < s.size() && s[p + 1] == '\'') {
    return escape_literal_end(s, p);
  }
  if (s[p] == '\'') return sql_literal_end(s, p);
  if (s[p] == '"') {
    const std::size_t close = s.find('"', p + 1);
    return close == npos ? npos : close + 1;
  }
  return npos;
}

// \s+ at p: the end of the run, or npos when there is no white space at p.
std::size_t after_spaces(std::string_view s, std::size_t p) {
  if (p == npos) return npos;
  const std::size_t e = skip_spaces(s, p);
  return e == p ? npos : e;
}

// \b after a word that ends at e.
bool at_word_end(std::string_view s, std::size_t e) {
  return e >= s.size() || !is_word_cp(decode_at(s, e).cp);
}

// An unquoted password: [^\s;,'"]+ from p. Returns p when there is none.
std::size_t bare_value_end(std::string_view s, std::size_t p) {
  while (p < s.size() && s[p] != ';' && s[p] != ',' && !is_quote(s[p]) && space_len(s, p) == 0) ++p;
  return p;
}

// One pass of a rule: at each place where it may begin (a letter of `first`
// at a word boundary), `match` masks what it finds there through the rewriter
// and answers where the scan goes on, or npos when nothing matched.
template <typename Match>
bool scan_pass(std::string_view in, std::string& out, const ByteSet& first, Match match) {
  Rewriter rw(in, out);
  for (std::size_t i = next_start(in, 0, first); i < in.size(); i = next_start(in, i, first)) {
    const std::size_t next = match(i, rw);
    i = next == npos ? i + step(in, i) : next;
  }
  return rw.finish();
}

// Masks the SQL literal at `lit` as '***': its end, or npos when there is none.
std::size_t mask_literal_at(std::string_view in, std::size_t lit, Rewriter& rw) {
  const std::size_t end = quoted_literal_end(in, lit);
  if (end != npos) rw.replace(lit, end, "'", kMask, "'");
  return end;
}

// Rule 3: a quoted literal after PASSWORD or IDENTIFIED BY.
bool mask_sql_password(std::string_view in, std::string& out) {
  static constexpr ByteSet kFirst = first_bytes("pi", false, false);
  return scan_pass(in, out, kFirst, [in](std::size_t i, Rewriter& rw) {
    std::size_t e = match_word(in, i, "password");
    if (e == npos) e = match_word(in, after_spaces(in, match_word(in, i, "identified")), "by");
    return mask_literal_at(in, after_spaces(in, e), rw);
  });
}

// The old password of a trailing "REPLACE 'old'" (MySQL) or "REPLACE old"
// (Oracle, with `bare`) after a password that ends at p. Returns where the
// scan goes on.
std::size_t mask_replace_tail(std::string_view in, std::size_t p, bool bare, Rewriter& rw) {
  const std::size_t v = after_spaces(in, match_word(in, after_spaces(in, p), "replace"));
  if (v == npos) return p;
  if (const std::size_t end = mask_literal_at(in, v, rw); end != npos) return end;
  const std::size_t end = bare ? bare_value_end(in, v) : v;
  if (end == v) return p;
  rw.replace(v, end, kMask);
  return end;
}

// The end of an authentication plugin's name at p: [a-z0-9_]+ or a quoted
// name; npos when there is none.
std::size_t plugin_name_end(std::string_view s, std::size_t p) {
  static constexpr ByteSet kPluginChars = alnum_and("_");
  if (p == npos || p >= s.size()) return npos;
  if (is_quote(s[p]) || s[p] == '`') {
    const std::size_t close = s.find(s[p], p + 1);
    return close == npos ? npos : close + 1;
  }
  const std::size_t e = skip_class(s, p, kPluginChars);
  return e == p ? npos : e;
}

// Widening rule: the password of IDENTIFIED WITH|VIA plugin BY|AS|USING 'x'
// and of a further OR plugin USING 'x' (MySQL, MariaDB).
bool mask_plugin_password(std::string_view in, std::string& out) {
  static constexpr ByteSet kFirst = first_bytes("io", false, false);
  return scan_pass(in, out, kFirst, [in](std::size_t i, Rewriter& rw) {
    std::size_t e = match_word(in, i, "identified");
    const bool chained = e == npos;
    e = chained ? match_word(in, i, "or") : match_any(in, after_spaces(in, e), {"with", "via"});
    e = after_spaces(in, plugin_name_end(in, after_spaces(in, e)));
    e = chained ? match_word(in, e, "using") : match_any(in, e, {"by", "as", "using"});
    const std::size_t end = mask_literal_at(in, after_spaces(in, e), rw);
    return end == npos ? npos : mask_replace_tail(in, end, false, rw);
  });
}

// Widening rule: the argument of PASSWORD('x') and OLD_PASSWORD('x').
bool mask_password_call(std::string_view in, std::string& out) {
  static constexpr ByteSet kFirst = first_bytes("po", false, false);
  return scan_pass(in, out, kFirst, [in](std::size_t i, Rewriter& rw) {
    std::size_t e = match_any(in, i, {"old_password", "password"});
    e = e == npos ? npos : skip_spaces(in, e);
    return mask_literal_at(in, e < in.size() && in[e] == '(' ? skip_spaces(in, e + 1) : npos, rw);
  });
}

// RANDOM PASSWORD at p, a whole word: MySQL's request for a generated password.
bool at_random_password(std::string_view s, std::size_t p) {
  const std::size_t e = match_word(s, after_spaces(s, match_word(s, p, "random")), "password");
  return e != npos && at_word_end(s, e);
}

// Widening rule: what follows IDENTIFIED BY besides a quoted literal (which
// rule 3 has masked): Oracle's unquoted password, VALUES 'hash', and a
// trailing REPLACE with the old password.
bool mask_identified_by(std::string_view in, std::string& out) {
  static constexpr ByteSet kFirst = first_bytes("i", false, false);
  return scan_pass(in, out, kFirst, [in](std::size_t i, Rewriter& rw) {
    const std::size_t v =
        after_spaces(in, match_word(in, after_spaces(in, match_word(in, i, "identified")), "by"));
    if (v == npos) return npos;
    std::size_t end =
        mask_literal_at(in, after_spaces(in, match_any(in, v, {"values", "password"})), rw);
    if (end == npos) end = mask_literal_at(in, v, rw);
    if (end == npos) {
      if (at_random_password(in, v) || (end = bare_value_end(in, v)) == v) return npos;
      rw.replace(v, end, kMask);
    }
    return mask_replace_tail(in, end, true, rw);
  });
}

// Widening rule: SET PASSWORD FOR account = 'x' (MySQL, MariaDB). The account
// may be quoted ('u'@'%'); it runs to the first "=" on its line.
bool mask_set_password_for(std::string_view in, std::string& out) {
  NextStop equals(in, [](std::string_view s, std::size_t p) {
    return s[p] == '=' || s[p] == ';' || s[p] == '\n';
  });
  static constexpr ByteSet kFirst = first_bytes("s", false, true);
  return scan_pass(in, out, kFirst, [in, &equals](std::size_t i, Rewriter& rw) {
    std::size_t e =
        after_spaces(in, match_word(in, after_spaces(in, match_word(in, i, "set")), "password"));
    e = after_spaces(in, match_word(in, e, "for"));
    const std::size_t eq = e == npos ? npos : equals.from(e);
    return mask_literal_at(in, eq < in.size() && in[eq] == '=' ? skip_spaces(in, eq + 1) : npos,
                           rw);
  });
}

// Rule 4: a bearer token.
bool mask_bearer(std::string_view in, std::string& out) {
  Rewriter rw(in, out);
  const std::size_t n = in.size();
  static constexpr ByteSet kFirst = first_bytes("b", false, false);
  static constexpr ByteSet kTokenChars = alnum_and("._-");
  for (std::size_t i = next_start(in, 0, kFirst); i < n; i = next_start(in, i, kFirst)) {
    const std::size_t e = match_word(in, i, "bearer");
    const std::size_t token = e == npos ? npos : skip_spaces(in, e);
    const std::size_t end = token == npos || token == e ? npos : skip_class(in, token, kTokenChars);
    if (end == npos || end == token) {
      i += step(in, i);
      continue;
    }
    rw.replace(i, end, "Bearer ", kMask);
    i = end;
  }
  return rw.finish();
}

// Widening rule: the credentials of `Authorization: Basic ...`. The word basic
// alone is too common in ordinary messages to mask what follows it.
bool mask_basic(std::string_view in, std::string& out) {
  Rewriter rw(in, out);
  const std::size_t n = in.size();
  static constexpr ByteSet kFirst = first_bytes("a", false, false);
  static constexpr ByteSet kBasicChars = alnum_and("-._~+/=");
  for (std::size_t i = next_start(in, 0, kFirst); i < n; i = next_start(in, i, kFirst)) {
    std::size_t p = match_word(in, i, "authorization");
    std::size_t word = npos;
    if (p != npos) {
      if (p < n && is_quote(in[p])) ++p;
      p = skip_spaces(in, p);
      if (p < n && (in[p] == '=' || in[p] == ':')) {
        p = skip_spaces(in, p + 1);
        if (p < n && is_quote(in[p])) ++p;
        word = p;
      }
    }
    const std::size_t e = word == npos ? npos : match_word(in, word, "basic");
    const std::size_t token = e == npos ? npos : skip_spaces(in, e);
    const std::size_t end = token == npos || token == e ? npos : skip_class(in, token, kBasicChars);
    if (end == npos || end == token) {
      i += step(in, i);
      continue;
    }
    rw.replace(word, end, "Basic ", kMask);
    i = end;
  }
  return rw.finish();
}

using Pass = bool (*)(std::string_view, std::string&);

std::string run_passes(std::string_view text, std::initializer_list<Pass> passes) {
  // Two buffers take turns; a pass that finds nothing hands its input on.
  std::string buffers[2];
  int next = 0;
  std::string_view current = text;
  bool owned = false;
  for (const Pass pass : passes) {
    if (pass(current, buffers[next])) {
      current = buffers[next];
      owned = true;
      next ^= 1;
    }
  }
  if (!owned) return std::string(text);
  return std::move(buffers[next ^ 1]);
}

bool mask_key_value_base(std::string_view in, std::string& out) {
  return mask_key_value(in, out, false);
}
bool mask_key_value_widened(std::string_view in, std::string& out) {
  return mask_key_value(in, out, true);
}

// Non-overlapping occurrences of `needle` from left to right, by Knuth-Morris-Pratt
// so that a repetitive secret cannot make the search quadratic.
bool mask_literal(std::string_view in, std::string_view needle, std::string& out) {
  const std::size_t m = needle.size();
  std::vector<std::size_t> border(m, 0);
  for (std::size_t q = 1, k = 0; q < m; ++q) {
    while (k > 0 && needle[q] != needle[k]) k = border[k - 1];
    if (needle[q] == needle[k]) ++k;
    border[q] = k;
  }
  Rewriter rw(in, out);
  std::size_t k = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    while (k > 0 && in[i] != needle[k]) k = border[k - 1];
    if (in[i] == needle[k]) ++k;
    if (k == m) {
      rw.replace(i + 1 - m, i + 1, kMask);
      k = 0;
    }
  }
  return rw.finish();
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  return run_passes(text, {mask_url_password, mask_key_value_widened, mask_sql_password,
                           mask_plugin_password, mask_password_call, mask_identified_by,
                           mask_set_password_for, mask_bearer, mask_basic});
}

namespace {

constexpr std::string_view kSecretNameWords[] = {
    "password",    "passwd",     "pwd",     "secret", "token",      "passphrase", "credential",
    "private_key", "privatekey", "api_key", "apikey", "access_key", "accesskey"};

bool is_pair_name_byte(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::span<const std::string_view> secret_name_words() { return kSecretNameWords; }

bool is_secret_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = c == '-' ? '_' : lower(c);
  for (const std::string_view w : kSecretNameWords) {
    if (folded.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string redact_secret_pairs(std::string_view text) {
  std::string out;
  Rewriter rw(text, out);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_pair_name_byte(text[i]) || (i > 0 && is_pair_name_byte(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n && is_pair_name_byte(text[e])) ++e;
    KeyValue kv{};
    if (!is_secret_name(text.substr(i, e - i)) || !match_key_rest(text, e, true, kv)) {
      i = e;
      continue;
    }
    // After a colon ("Passphrase: two words") an unquoted value runs to the
    // end of its line.
    const std::size_t colon = text.find_first_of("=:", e);
    if (kv.delimiter == 0 && colon < kv.value_begin && text[colon] == ':') {
      kv.value_end = std::min(n, text.find_first_of("\r\n", kv.value_begin));
    }
    if (kv.delimiter != 0) {
      const std::string_view quote = text.substr(kv.value_begin, kv.delimiter);
      rw.replace(kv.value_begin, kv.value_end, quote, kMask, quote);
    } else {
      rw.replace(kv.value_begin, kv.value_end, kMask);
    }
    i = kv.value_end;
  }
  if (!rw.finish()) return std::string(text);
  return out;
}

std::string redact_with_secret(std::string_view text, std::string_view secret) {
  if (secret.size() < 3) return redact_secrets(text);
  std::string replaced;
  if (!mask_literal(text, secret, replaced)) return redact_secrets(text);
  return redact_secrets(replaced);
}

namespace internal {

std::string redact_base_patterns(std::string_view text) {
  return run_passes(text, {mask_url_password, mask_key_value_base, mask_sql_password, mask_bearer});
}

}  // namespace internal

}  // namespace zv::core
