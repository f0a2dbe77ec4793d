/*
 * Turns an address into a response built from a table of Brotli-packed assets. serve_app_asset
 * cuts the address down to a path, resolve_asset tries several table keys for it, and
 * asset_table_get unpacks the first one that works. An HTML page then gets a
 * Content-Security-Policy made for that one response: fill_nonces writes fresh numbers into the
 * page, and add_sources puts the same numbers, with the table's hashes, into the policy. The
 * content type comes from the leading bytes where they are recognised, otherwise from the key's
 * extension. The table is only read.
 */
#include "app/shell/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace zv::app::shell {
namespace {

// The last key resolve_asset tries. It has to be in the form make_key produces, with the leading
// slash, or the lookup would miss it.
constexpr std::string_view kPageKey = "/index.html";

// Everything from the page's own origin; commands only over the ipc: scheme.
// The window has no HTTP origin for commands, so none is named.
constexpr std::string_view kWindowPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src ipc:";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns -1 for a character that is no hex digit, which keeps "%zz" apart from a real zero such
// as "%00".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%41" gives 4 *
    // 16 + 1 = 65, the letter A. The output is not scanned again: "%2541" becomes "%41" and stays
    // so.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Replaces each invalid UTF-8 sequence with U+FFFD, as a lossy text read does.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len > 1) {
      // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
      // For e2 82 ac the value goes from 2 to 0x82 to 0x20ac, the euro sign.
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Well-formed bits are not enough: a value that fits a shorter sequence, a surrogate, or one
      // above U+10FFFF is invalid too. c0 80 decodes to 0, below the two-byte minimum of 0x80, and
      // is refused.
      valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Only one byte is skipped, so a valid character right after a broken lead byte is kept. A
      // cut-off e2 82 before "A" therefore gives two replacement marks and then the "A".
      ++i;
    }
  }
  return out;
}

// "/" + the path's parts ('/' or '\' separated), empty and "." parts dropped.
std::string make_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last part is closed like the others. "a//./b"
  // gives "/a/b". A ".." part is kept as plain text, since the result is a lookup key and not a
  // file path.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") {
        key.push_back('/');
        key.append(part);
      }
      start = i + 1;
    }
  }
  if (key.empty()) key = "/";
  return key;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // OpenSSL's generator failing is not expected; the system's device is the fallback.
    std::random_device rd;
    // Each draw supplies 32 bits: the first fills the upper half, the second the lower.
    v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return v;
}

std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A policy ending in ';' leaves start equal to the size; that last round yields an empty piece,
  // which is dropped. Setting start to end + 1 after the final piece ends the loop.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) out.emplace_back(d);
    start = end + 1;
  }
  return out;
}

// Compares whole space-separated words, so a longer source that merely contains the text does not
// count.
bool directive_has_source(std::string_view directive, std::string_view source) {
  std::size_t pos = 0;
  while (pos < directive.size()) {
    std::size_t end = directive.find(' ', pos);
    if (end == std::string_view::npos) end = directive.size();
    if (directive.substr(pos, end - pos) == source) return true;
    pos = end + 1;
  }
  return false;
}

// Replaces every placeholder with its own fresh number and returns the numbers.
std::vector<std::uint64_t> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t n = random_u64();
    std::string text = std::to_string(n);
    page.replace(pos, placeholder.size(), text);
    // Continues after the inserted digits, because the replacement may be shorter or longer than
    // the placeholder.
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

void add_sources(std::vector<std::string>& directives, std::string_view name, const std::vector<std::uint64_t>& nonces,
                 const std::vector<std::string_view>& hashes) {
  // With nothing to add, the directive must not be created: an absent script-src falls back to
  // default-src, and a new one would replace that fallback.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const std::string& d) {
    // The name must be followed by a space or the end, so "style-src" does not match a
    // "style-src-elem" directive.
    return d == name || (d.size() > name.size() && d.compare(0, name.size(), name) == 0 && d[name.size()] == ' ');
  });
  if (it == directives.end()) {
    directives.emplace_back(name);
    // emplace_back may move the vector's storage, so the iterator is taken anew.
    it = directives.end() - 1;
  }
  // A directive created here no longer inherits from default-src, so 'self' is named explicitly to
  // keep the page's own files loadable. With one nonce 5, a missing script-src becomes "script-src
  // 'self' 'nonce-5'".
  if (!directive_has_source(*it, "'self'")) it->append(" 'self'");
  for (std::uint64_t n : nonces) it->append(fmt::format(" 'nonce-{}'", n));
  for (std::string_view h : hashes) {
    it->push_back(' ');
    it->append(h);
  }
}

// One entry of the format list: `magic` must stand exactly `offset` bytes into the data. Patterns
// containing a zero byte are given with their length, since a string_view made from a plain
// literal would stop at that byte.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Common formats, by their leading bytes. Text formats are matched at the
// very start only, case-insensitively for HTML.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {0, "BM", "image/bmp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {0, "wOFF", "application/font-woff"},
    {0, "wOF2", "application/font-woff"},
    {0, std::string_view("\x00\x01\x00\x00\x00", 5), "application/font-sfnt"},
    {0, "OTTO", "application/font-sfnt"},
    {0, "%PDF", "application/pdf"},
    {0, "PK\x03\x04", "application/zip"},
    {0, "\x1f\x8b", "application/gzip"},
    {0, "7z\xbc\xaf\x27\x1c", "application/x-7z-compressed"},
    {0, std::string_view("\x00" "asm", 4), "application/wasm"},
    {0, "\x7f" "ELF", "application/x-executable"},
    {0, "MZ", "application/x-msdownload"},
    {0, "ID3", "audio/mpeg"},
    {0, "OggS", "audio/ogg"},
    {0, "fLaC", "audio/x-flac"},
    {4, "ftyp", "video/mp4"},
    {0, "\x1a\x45\xdf\xa3", "video/webm"},
    {0, "<?xml", "text/xml"},
    {0, "#!", "text/x-shellscript"},
};

constexpr std::string_view kHtmlStarts[] = {"<!doctype html", "<html", "<head", "<body"};

// Folds only `s` to lower case, and ASCII letters only, so the prefixes in kHtmlStarts must be
// written in lower case.
bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Signatures are tried in list order and the first match wins. HTML is tested last, after skipping
// a byte order mark and leading blanks. nullopt leaves the decision to the extension.
std::optional<std::string_view> sniff(std::string_view bytes) {
  for (const auto& sig : kSignatures) {
    // The size test must come first: substr throws when the offset lies past the end, as it would
    // for the entry at offset 4 on three bytes of input.
    if (bytes.size() >= sig.offset + sig.magic.size() && bytes.substr(sig.offset, sig.magic.size()) == sig.magic) {
      return sig.type;
    }
  }
  // RIFF containers are told apart by their form type.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF") {
    // Bytes 4 to 7 hold the container's length, so the form type starts at byte 8. An unlisted
    // form falls through to the HTML test.
    std::string_view form = bytes.substr(8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  for (std::string_view start : kHtmlStarts) {
    if (starts_with_icase(text, start)) return "text/html";
  }
  return std::nullopt;
}

}  // namespace

// Names are compared exactly, case included, and the first match is returned. The pointer refers
// into `headers`, so changing that list can invalidate it. serve_app_asset puts the content type
// in its own field, not here.
const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string_view window_content_security_policy() { return kWindowPolicy; }

AssetOrigin AssetOrigin::window() { return AssetOrigin{std::string(kAppOrigin), std::string(kWindowPolicy)}; }

AssetOrigin AssetOrigin::serve(std::string_view origin) {
  std::string ws = std::string(origin);
  if (ws.compare(0, 7, "http://") == 0) ws.replace(0, 4, "ws");
  // A page on loopback HTTP can be framed by any site the browser shows, which
  // could then steer clicks on it; only a header can forbid that, not a meta tag.
  return AssetOrigin{std::string(origin),
                     fmt::format("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                 "font-src 'self' data:; connect-src 'self' {}; frame-ancestors 'none'",
                                 ws)};
}

std::optional<std::string> asset_table_get(const AssetTable& table, std::string_view key) {
  // Binary search: the entries must be sorted by path in byte order, or existing keys are missed.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  if (it == table.entries.end() || it->path != key) return std::nullopt;

  BrotliDecoderState* raw = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!raw) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(raw, BrotliDecoderDestroyInstance);

  std::string out;
  std::size_t avail_in = it->brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->brotli.data());
  std::array<std::uint8_t, 64 * 1024> buf;
  for (;;) {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    // The call advances next_in and avail_in itself, so each round resumes where the last one
    // stopped. Whatever part of the 64 KiB buffer was filled is appended before the result is
    // examined, because the final round can produce output too.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or input that ends before the stream does.
    return std::nullopt;
  }
}

// Joins the hashes that apply to every page with those listed for this key. An unknown key gets
// just the shared ones.
CspHashes asset_table_csp_hashes(const AssetTable& table, std::string_view page_key) {
  CspHashes out;
  out.scripts.assign(table.script_hashes.begin(), table.script_hashes.end());
  out.styles.assign(table.style_hashes.begin(), table.style_hashes.end());
  for (const auto& p : table.pages) {
    if (p.page == page_key) {
      out.scripts.insert(out.scripts.end(), p.scripts.begin(), p.scripts.end());
      out.styles.insert(out.styles.end(), p.styles.begin(), p.styles.end());
    }
  }
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view raw_path) {
  // Decoding comes before the path is split, so "a%2Fb" looks up "/a/b".
  std::string path = percent_decode(raw_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", then the main page. That
  // last entry answers unknown paths too, so the result is empty only when the main page itself
  // cannot be read.
  const std::string candidates[] = {make_key(path), make_key(path + ".html"), make_key(path + "/index.html"),
                                    std::string(kPageKey)};
  for (const std::string& key : candidates) {
    // The key that matched is returned, not the requested path, because the policy and content
    // type must follow the asset actually served.
    if (auto bytes = asset_table_get(table, key)) return ResolvedAsset{key, std::move(*bytes)};
  }
  return std::nullopt;
}

AssetResponse serve_app_asset(const AssetTable& table, std::string_view address, const AssetOrigin& origin) {
  // The query and fragment are cut while the path is still encoded, so a "%3F" within a name is
  // not taken for the start of a query.
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  if (path.substr(0, origin.origin.size()) == origin.origin) path.remove_prefix(origin.origin.size());
  // "/" becomes empty here, which resolve_asset reads as "index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);

  AssetResponse res;
  res.headers.emplace_back("Access-Control-Allow-Origin", origin.origin);
  auto found = resolve_asset(table, path);
  if (!found) {
    res.status = 500;
    res.content_type = "text/plain";
    res.body = fmt::format("asset not found: {}", path);
    return res;
  }

  // With an empty policy the page goes out byte for byte, placeholders included, and without the
  // policy header.
  if (ends_with(found->key, ".html") && !origin.policy.empty()) {
    std::string page = utf8_lossy(found->bytes);
    std::vector<std::string> directives = split_directives(origin.policy);
    CspHashes hashes = asset_table_csp_hashes(table, found->key);
    // The nonces go into `page` and `directives` in the same step; a number present in only one of
    // them would make the browser block that element. Both calls must run before the policy is
    // joined and the page is moved.
    add_sources(directives, "script-src", fill_nonces(page, kScriptNoncePlaceholder), hashes.scripts);
    add_sources(directives, "style-src", fill_nonces(page, kStyleNoncePlaceholder), hashes.styles);
    std::string policy;
    for (const auto& d : directives) {
      if (!policy.empty()) policy.append("; ");
      policy.append(d);
    }
    res.headers.emplace_back("Content-Security-Policy", std::move(policy));
    found->bytes = std::move(page);
  }
  res.content_type = std::string(asset_content_type(found->key, found->bytes));
  res.body = std::move(found->bytes);
  return res;
}

AssetResponse serve_app_asset(std::string_view address) {
  // Built on the first call and reused; the language makes this initialisation safe across
  // threads.
  static const AssetOrigin origin = AssetOrigin::window();
  return serve_app_asset(embedded_asset_table(), address, origin);
}

std::string_view asset_content_type(std::string_view key, std::string_view bytes) {
  // An SVG that begins with an XML declaration would be sniffed as "text/xml", so the extension
  // decides for this format.
  if (!ends_with(key, ".svg")) {
    if (auto t = sniff(bytes); t && *t != "text/plain") return *t;
  }
  std::size_t slash = key.rfind('/');
  // Folders are cut off first, so a dot in a folder name is not taken for an extension.
  // "/a.b/app.min.js" gives "js", while "/a.b/readme" has none and becomes
  // "application/octet-stream".
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css"},          {"less", "text/css"},
      {"sass", "text/css"},         {"styl", "text/css"},
      {"csv", "text/csv"},          {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},         {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},   {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  // The comparison is case-sensitive, and an extension that is not listed ends up as "text/html".
  for (const auto& [e, t] : kByExtension) {
    if (e == ext) return t;
  }
  return "text/html";
}

}  // namespace zv::app::shell
