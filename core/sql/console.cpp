#include "core/sql/console.h"

#include <array>

#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;

constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};

// The first two words of a text split at Unicode white space.
struct TwoWords {
  std::string_view first, second, third;
};

TwoWords first_words(std::string_view text) {
  TwoWords w;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size()) {
      std::size_t n = ws_len_at(text, i);
      if (n == 0) break;
      i += n;
    }
  };
  auto take = [&]() -> std::string_view {
    skip_ws();
    std::size_t a = i;
    while (i < text.size() && ws_len_at(text, i) == 0) ++i;
    return text.substr(a, i - a);
  };
  w.first = take();
  w.second = take();
  w.third = take();
  return w;
}

bool is_method(std::string_view w) {
  for (auto m : kMethods)
    if (iequals(w, m)) return true;
  return false;
}

bool is_comment_line(std::string_view line) {
  std::string_view t = trim_unicode(line);
  return t.starts_with("//") || t.starts_with("#");
}

// Decodes one UTF-8 character at i; returns its code point and advances i.
// Invalid bytes read as themselves (one byte), which is enough for the control test.
std::uint32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      n = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n;
  return cp;
}

// Decodes every %XX of `s` once; false when there was none.
bool percent_decode_once(std::string& s) {
  std::string out;
  bool decoded = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
      decoded = true;
    } else {
      out += s[i];
    }
  }
  if (decoded) s = std::move(out);
  return decoded;
}

// Percent-encoding deeper than this is refused rather than read further.
constexpr int kMaxPercentRounds = 8;

// Whether a server or proxy that decodes the path, once or several times,
// could be led to another host ("//"), to a parent (".."), or read a
// backslash as a separator. Only the part before the query counts.
bool path_leaves_server(std::string_view path) {
  std::string p(path.substr(0, path.find('?')));
  for (int round = 0; round <= kMaxPercentRounds; ++round) {
    if (p.starts_with("//") || p.find("..") != std::string::npos ||
        p.find('\\') != std::string::npos)
      return true;
    if (!percent_decode_once(p)) return false;
  }
  return true;
}

// "http:", "file:" and the like at the start of the path as written: a URL
// parser would read the text as an address of its own.
bool starts_with_scheme(std::string_view written) {
  if (written.empty() || !is_alpha(static_cast<unsigned char>(written[0]))) return false;
  for (std::size_t i = 1; i < written.size(); ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

}  // namespace

bool looks_like_http_request(std::string_view text) {
  TwoWords w = first_words(text);
  return is_method(w.first) && !w.second.empty();
}

Result<ConsoleRequest> parse_es_console_request(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t a = 0;;) {
    std::size_t nl = text.find('\n', a);
    std::string_view line = text.substr(a, nl == std::string_view::npos ? std::string_view::npos : nl - a);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    a = nl + 1;
  }
  std::size_t req = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!trim_unicode(lines[i]).empty() && !is_comment_line(lines[i])) {
      req = i;
      break;
    }
  }
  std::string_view request_line = req < lines.size() ? lines[req] : std::string_view();
  if (!looks_like_http_request(request_line))
    return Error::invalid_input("Start the request with a method and a path, e.g. GET /orders/_search.");
  TwoWords w = first_words(request_line);
  if (!w.third.empty()) return Error::invalid_input("Put the request body on the lines after the method and path.");
  ConsoleRequest r;
  r.method = upper(w.first);
  r.path = w.second.starts_with('/') ? std::string(w.second) : "/" + std::string(w.second);
  // The path is joined to the server's address by every engine, so it must not
  // name another host or climb out of the server's paths in any encoding.
  bool bad = r.path.find("..") != std::string::npos || starts_with_scheme(w.second) ||
             path_leaves_server(r.path) || r.path.find('\\') != std::string::npos;
  for (std::size_t i = 0; !bad && i < r.path.size();) {
    if (ws_len_at(r.path, i) > 0) {
      bad = true;
      break;
    }
    std::uint32_t cp = decode(r.path, i);
    if (cp <= 31 || (cp >= 127 && cp <= 159)) bad = true;
  }
  if (bad) return Error::invalid_input("The path contains characters that are not allowed.");
  std::string body;
  bool first = true;
  for (std::size_t i = req + 1; i < lines.size(); ++i) {
    if (is_comment_line(lines[i])) continue;
    if (!first) body += '\n';
    body += lines[i];
    first = false;
  }
  r.body = std::string(trim_unicode(body));
  return r;
}

std::vector<std::string_view> es_path_segments(const ConsoleRequest& request) {
  std::string_view p = request.path;
  p = p.substr(0, p.find('?'));
  std::vector<std::string_view> out;
  std::size_t a = 0;
  while (a <= p.size()) {
    std::size_t b = p.find('/', a);
    if (b == std::string_view::npos) b = p.size();
    if (b > a) out.push_back(p.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

Result<std::vector<std::string>> split_console_args(std::string_view line) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto ws = [](char c) { return is_ascii_ws(static_cast<unsigned char>(c)); };
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && ws(line[i])) ++i;
    if (i >= n) return args;
    std::string arg;
    char quote = 0;
    while (true) {
      if (i >= n) {
        if (quote) return Error::invalid_input("A quoted argument is not closed.");
        break;
      }
      char c = line[i];
      if (!quote) {
        if (ws(c)) break;
        if (c == '"' || c == '\'') {
          quote = c;
          ++i;
          continue;
        }
        arg += c;
        ++i;
        continue;
      }
      if (c == quote) {
        ++i;
        if (i < n && !ws(line[i])) return Error::invalid_input("A closing quote must be followed by a space.");
        break;
      }
      if (c == '\\' && quote == '"') {
        if (i + 1 >= n) return Error::invalid_input("A quoted argument is not closed.");
        char e = line[i + 1];
        switch (e) {
          case 'a': arg += '\a'; break;
          case 'b': arg += '\b'; break;
          case 't': arg += '\t'; break;
          case 'n': arg += '\n'; break;
          case 'r': arg += '\r'; break;
          case 'x': {
            int h = i + 2 < n ? hexval(line[i + 2]) : -1;
            int l = i + 3 < n ? hexval(line[i + 3]) : -1;
            if (h < 0 || l < 0) return Error::invalid_input("Write escaped bytes as \\xHH.");
            arg += static_cast<char>(h * 16 + l);
            i += 4;
            continue;
          }
          default: arg += e; break;
        }
        i += 2;
        continue;
      }
      if (c == '\\' && quote == '\'' && i + 1 < n && line[i + 1] == '\'') {
        arg += '\'';
        i += 2;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace zv::core
