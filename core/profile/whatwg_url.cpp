/*
 * Parses an absolute URL in one walk over its bytes and returns the parts in serialised form, or
 * nullopt at the first failure. parse_absolute_url cleans the text, then runs a state machine
 * whose states share one buffer. At a delimiter a state fills a field of the result, or steps the
 * position back so that the next state reads the same bytes again. Host text goes to parse_host,
 * which picks the IPv6, opaque, IPv4 or domain form. is_loopback_host expects a host already in
 * that serialised form.
 */
#include "core/profile/whatwg_url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "core/profile/text.h"

namespace zv::core {
using namespace ptext;
namespace {

// Groups of bytes to percent-encode. They nest in part: special_query and path contain query, and
// userinfo contains path, so a byte added to query changes all four.
enum class Set : std::uint8_t { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  // Control bytes, DEL and the bytes of non-ASCII characters are in every set. '%' is in none, so
  // an escape already in the input stays as it is: "%20" does not turn into "%2520".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0:
      return false;
    case Set::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
      return in_set(c, Set::query) || c == '\'';
    case Set::path:
      return in_set(c, Set::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, char ch, Set set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape
// is copied as it stands, and parse_host then refuses the '%' left over.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return special_default_port(scheme).has_value() || scheme == "file";
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the index of the next 16-bit group to fill, and compress is the index just after
  // "::", or -1 while none was seen. The lambda gives -1 past the end, so looking ahead needs no
  // bounds check.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal number of an embedded IPv4 address, so
      // they are read again. The address fills two groups, so it can begin at index 6 at the
      // latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          const int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one group: for "1.2" the first pass stores 0x0001 and the second makes
        // it 0x0102, after which piece moves on.
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end, last one first, and the zeros they trade places
    // with fill the gap. For "::1" the 1 was stored at index 1, with compress 1 and piece 2, so
    // swaps is 1 and a[7] trades with a[1].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)],
                a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A group before the run has already written its ':', so one more completes "::"; at index 0
      // there is none. When only the last group is 1, i jumps to 7 and the text is "[::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const std::uint16_t v = a[static_cast<std::size_t>(i)];
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 15;
      if (lead && d == 0 && shift != 0) continue;
      lead = false;
      out += kHex[d];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end to push the last part, so there is at least one entry even for
  // empty text and callers can use back(). "1.2." gives "1", "2" and "". The parts point into s.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// An IPv4 number: decimal, 0x hex or leading-0 octal. Values past 2^32 are capped.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2), radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1), radix = 8;
  }
  // Only a bare "0x" gets here, and it counts as 0. A plain "0" has one character and is read as
  // decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps a long run of digits from wrapping round 64 bits, yet stays above 2^32, the
    // largest limit in parse_ipv4, so such a number is still refused there.
    if (v > (1ULL << 33)) v = 1ULL << 33;
  }
  return v;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((addr >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails here too, so the substr below has both brackets to cut off.
    if (in.back() != ']') return std::nullopt;
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (opaque) {
    std::string out;
    for (char c : in) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
      encode_into(out, c, Set::c0);
    }
    return out;
  }
  std::string domain = percent_decode(in);
  std::string ascii;
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Without an IDNA table, non-ASCII names are refused instead of converted.
    if (u >= 0x80 || is_forbidden_domain(u)) return std::nullopt;
    ascii += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string cleaned;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::string input = utf8_lossy(cleaned);

  enum class St {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, path_start, path, opaque_path, query, fragment,
  };
  ParsedUrl url;
  St st = St::scheme_start;
  std::string buffer;
  std::vector<std::string> segments;
  std::string opaque;
  bool has_opaque = false;
  bool at_seen = false, password_seen = false, in_brackets = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());

  // p also takes the value n, where c is -1, so the state reached by then gets a pass at the end
  // of input to finish what it has buffered. A state that wants its byte read again by the next
  // one does --p, which the loop's ++p undoes.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : -1;
    auto remaining_starts = [&](char ch) {
      return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == ch;
    };
    switch (st) {
      case St::scheme_start:
        if (!is_alpha(c)) return std::nullopt;
        buffer += static_cast<char>(c | 0x20);
        st = St::scheme;
        break;
      case St::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += is_alpha(c) ? static_cast<char>(c | 0x20) : static_cast<char>(c);
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          url.special = is_special(url.scheme);
          if (url.scheme == "file") {
            // Not a scheme of any connection; only its name matters to callers.
            url.host = "";
            url.path = input.substr(static_cast<std::size_t>(p + 1));
            return url;
          }
          if (url.special) {
            st = St::special_authority_slashes;
          } else if (remaining_starts('/')) {
            st = St::path_or_authority;
            ++p;
          } else {
            has_opaque = true;
            st = St::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case St::special_authority_slashes:
        if (c == '/' && remaining_starts('/')) {
          st = St::special_authority_ignore_slashes;
          ++p;
        } else {
          st = St::special_authority_ignore_slashes;
          --p;
        }
        break;
      case St::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          st = St::authority;
          --p;
        }
        break;
      case St::path_or_authority:
        if (c == '/') {
          st = St::authority;
        } else {
          st = St::path;
          --p;
        }
        break;
      case St::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in escaped
          // form: "a@b@h" gives the username "a%40b" and leaves h as the host.
          if (at_seen) buffer.insert(0, "%40");
          at_seen = true;
          for (char ch : buffer) {
            // Only the first ':' splits the name from the password; later ones go into the
            // password as "%3A".
            if (ch == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            encode_into(password_seen ? url.password : url.username, ch, Set::userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (at_seen && buffer.empty()) return std::nullopt;
          // The buffer holds the raw bytes since the last '@' or the start of the authority. Going
          // back by its size and one more, which the loop adds again, lands on the first byte of
          // the host.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          st = St::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case St::host:
        if (c == ':' && !in_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !url.special);
          if (!h) return std::nullopt;
          url.host = std::move(*h);
          buffer.clear();
          st = St::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          --p;
          if (url.special && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url.host = "";
          } else {
            auto h = parse_host(buffer, !url.special);
            if (!h) return std::nullopt;
            url.host = std::move(*h);
          }
          buffer.clear();
          st = St::path_start;
        } else {
          if (c == '[') in_brackets = true;
          if (c == ']') in_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case St::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<std::uint32_t>(d - '0');
              if (v > 65535) return std::nullopt;
            }
            if (special_default_port(url.scheme) != v) url.port = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          st = St::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case St::path_start:
        if (url.special) {
          st = St::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          st = St::query;
        } else if (c == '#') {
          url.fragment = "";
          st = St::fragment;
        } else if (c != -1) {
          st = St::path;
          if (c != '/') --p;
        }
        break;
      case St::path: {
        const bool sep = c == '/' || (url.special && c == '\\');
        if (c == -1 || sep || c == '?' || c == '#') {
          const std::string lower = ascii_lower(buffer);
          const bool dotdot = lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
          const bool dot = lower == "." || lower == "%2e";
          if (dotdot) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves a trailing slash through an empty segment: "/a/b/.."
            // becomes "/a/", while "/a/../b" becomes "/b".
            if (!sep) segments.emplace_back();
          } else if (dot) {
            if (!sep) segments.emplace_back();
          } else {
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            // Set before the state changes, since the query state appends through *url.query. A
            // bare '?' therefore gives a query that is present but empty.
            url.query = "";
            st = St::query;
          } else if (c == '#') {
            url.fragment = "";
            st = St::fragment;
          }
        } else {
          encode_into(buffer, static_cast<char>(c), Set::path);
        }
        break;
      }
      case St::opaque_path:
        if (c == '?') {
          url.query = "";
          st = St::query;
        } else if (c == '#') {
          url.fragment = "";
          st = St::fragment;
        } else if (c != -1) {
          encode_into(opaque, static_cast<char>(c), Set::c0);
        }
        break;
      case St::query:
        if (c == '#') {
          url.fragment = "";
          st = St::fragment;
        } else if (c != -1) {
          encode_into(*url.query, static_cast<char>(c), url.special ? Set::special_query : Set::query);
        }
        break;
      case St::fragment:
        if (c != -1) encode_into(*url.fragment, static_cast<char>(c), Set::fragment);
        break;
    }
  }
  if (st == St::scheme_start || st == St::scheme) return std::nullopt;
  if (has_opaque) {
    url.path = std::move(opaque);
  } else {
    for (const std::string& s : segments) {
      url.path += '/';
      url.path += s;
    }
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost") || host == "[::1]") return true;
  return host.starts_with("127.") && parse_ipv4(host).has_value() && *parse_ipv4(host) == host;
}

}  // namespace zv::core
