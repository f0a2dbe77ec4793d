/*
 * Checks the asset handler in two settings: the table embedded in this build, and a small
 * hand-made table for cases the real one cannot show. Expected values are worked out here, by
 * hashing the decompressed scripts with OpenSSL and packing test data with the Brotli encoder, and
 * then compared with what the handler returns. The embedded-table tests find files by prefix and
 * extension, because the middle part of their names is not fixed. Tests share no mutable state, so
 * they can run in any order.
 */
#include "app/shell/assets.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <set>

namespace zv::app::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a policy source such as 'sha256-<base64>' with its single quotes, the form the table
// stores. A 32-byte digest encodes to 44 characters plus a terminating zero, which fits the
// 64-byte buffer. EVP_EncodeBlock returns the length without that zero, so the string takes
// exactly n characters.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string brotli(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
  // Passed in as the room available and overwritten with the bytes written, so the buffer must be
  // cut to it afterwards or the stream would carry trailing zeros.
  std::size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const std::uint8_t*>(s.data()), &n, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string_view find_path(std::string_view prefix, std::string_view ext) {
  for (const auto& e : embedded_asset_table().entries) {
    // substr clamps to the path's length, so a path shorter than the prefix just compares unequal.
    // The first match in table order wins, which matters for a prefix that two files share.
    if (e.path.substr(0, prefix.size()) == prefix && e.path.ends_with(ext)) return e.path;
  }
  return {};
}

// Dereferences the result unchecked, so it needs a table whose page is present and decodes.
std::string page() { return *asset_table_get(embedded_asset_table(), "/index.html"); }

TEST(EmbeddedAssets, HoldsThePageTwoScriptsAStyleSheetAndTwoFonts) {
  const auto& t = embedded_asset_table();
  std::vector<std::string_view> paths;
  for (const auto& e : t.entries) paths.push_back(e.path);
  // Lookup is a binary search, so an unsorted table would lose entries without any other sign.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_FALSE(find_path("/assets/index-", ".js").empty());
  EXPECT_FALSE(find_path("/assets/scriptConflicts-", ".js").empty());
  EXPECT_FALSE(find_path("/assets/index-", ".css").empty());
  EXPECT_FALSE(find_path("/assets/JetBrainsMono-Italic-", ".woff2").empty());
  EXPECT_EQ(t.script_hashes.size(), 2u);
  // Decoding each entry proves that the embedded streams are whole, not just listed.
  for (const auto& e : t.entries) {
    EXPECT_TRUE(asset_table_get(t, e.path).has_value()) << e.path;
  }
  // Keys match exactly: neither a shortened name nor one without its leading slash finds the page.
  // Fallbacks belong to the resolver, not to this lookup.
  EXPECT_FALSE(asset_table_get(t, "/index.htm").has_value());
  EXPECT_FALSE(asset_table_get(t, "index.html").has_value());
}

// Runs addresses through the whole path from request to response. The cases cover an empty path,
// client-side routes, percent escapes in both letter cases, an invalid escape, backslashes, and
// doubled or dot segments. A path with no entry gets the page with status 200, even when it ends
// in .js. substr(8) drops "/assets/", which is eight characters long, so the file name can be
// joined to an odd spelling of the directory.
TEST(EmbeddedAssets, EveryAddressMapsToTheRightFile) {
  const std::string main_js(find_path("/assets/index-", ".js"));
  const std::string css(find_path("/assets/index-", ".css"));
  const std::string font(find_path("/assets/JetBrainsMono-", ".woff2"));
  const struct {
    std::string address;
    std::string key;  // the entry whose bytes come back
    std::string_view type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"zv://app", "/index.html", "text/html"},
      {"zv://app/", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/index%2Ehtml", "/index.html", "text/html"},
      {"/index%2ehtml", "/index.html", "text/html"},
      {"/assets/missing-0000.js", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"zv://app" + main_js + "?v=1#top", main_js, "text/javascript"},
      {main_js + "#frag?x", main_js, "text/javascript"},
      {"\\assets\\" + main_js.substr(8), main_js, "text/javascript"},
      {"/assets//./" + main_js.substr(8), main_js, "text/javascript"},
      {css, css, "text/css"},
      {font, font, "application/font-woff"},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_app_asset(c.address);
    EXPECT_EQ(r.status, 200) << c.address;
    EXPECT_EQ(r.content_type, c.type) << c.address;
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "zv://app");
    // Only the page carries a policy; scripts, styles and fonts must come without one.
    bool is_page = c.key == "/index.html";
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, is_page) << c.address;
    EXPECT_EQ(r.body, is_page ? page() : *asset_table_get(embedded_asset_table(), c.key)) << c.address;
  }
}

TEST(EmbeddedAssets, PagePolicyAddsScriptSrcWithBothScriptHashes) {
  const auto& t = embedded_asset_table();
  std::string main_js = *asset_table_get(t, find_path("/assets/index-", ".js"));
  std::string second = *asset_table_get(t, find_path("/assets/scriptConflicts-", ".js"));
  // The policy lists hashes in table order, main script first, so these two checks fix the order
  // that the substring check below relies on.
  ASSERT_EQ(t.script_hashes[0], sha256_source(main_js));
  ASSERT_EQ(t.script_hashes[1], sha256_source(second));

  AssetResponse r = serve_app_asset("/");
  const std::string& csp = *r.header("Content-Security-Policy");
  EXPECT_THAT(csp, HasSubstr("default-src 'self'"));
  EXPECT_THAT(csp, HasSubstr("connect-src ipc:"));
  EXPECT_THAT(csp, HasSubstr("script-src 'self' " + sha256_source(main_js) + " " + sha256_source(second)));
  EXPECT_THAT(csp, Not(HasSubstr("'nonce-")));  // this page holds no placeholder
  // The configured policy has no script-src of its own, so the directive seen above was added
  // while the page was served.
  EXPECT_THAT(window_content_security_policy(), Not(HasSubstr("script-src")));

  AssetResponse served = serve_app_asset(embedded_asset_table(), "/", AssetOrigin::serve("http://127.0.0.1:4567"));
  EXPECT_EQ(*served.header("Access-Control-Allow-Origin"), "http://127.0.0.1:4567");
  // In serve mode events use a WebSocket on the page's own host and port, so the ws: source must
  // follow the origin passed in.
  EXPECT_THAT(*served.header("Content-Security-Policy"), HasSubstr("connect-src 'self' ws://127.0.0.1:4567"));
  // No other site may frame the served page.
  EXPECT_THAT(*served.header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
}

// A small table of our own: placeholders, a broken stream, a missing page.
struct Fixture {
  // Members are built in declaration order and later ones only view earlier ones: the entries
  // point into the three strings, and the table points at the entries and hashes. Keep the strings
  // first, and don't copy a Fixture, since the copy's views would still point into the original.
  std::string page = brotli(
      "<!doctype html><script nonce=\"__ZV_SCRIPT_NONCE__\">a()</script>"
      "<script nonce=\"__ZV_SCRIPT_NONCE__\">b()</script>");
  std::string js = brotli("console.log(1)");
  std::string broken = "\x1b\x03\x00\xff garbage";
  // Listed in path order, as the binary search needs.
  std::vector<AssetEntry> entries{{"/a.js", js}, {"/broken.css", broken}, {"/index.html", page}};
  std::vector<std::string_view> hashes{"'sha256-AAAA'"};
  AssetTable table{entries, hashes, {}, {}};
};

// The digits after each "'nonce-" (policy) or "nonce=\"" (page).
std::vector<std::string> nonces(const std::string& text) {
  // Results come in text order for a given mark. A mark with no digit after it, such as an
  // unreplaced placeholder, adds nothing, so a count of two also shows that both were replaced.
  std::vector<std::string> out;
  for (std::string_view mark : {std::string_view("'nonce-"), std::string_view("nonce=\"")}) {
    for (std::size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + 1)) {
      std::size_t start = pos + mark.size(), end = start;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end > start) out.push_back(text.substr(start, end - start));
    }
  }
  return out;
}

TEST(AssetFixture, FreshNoncePerPlaceholderAndPerLoad) {
  Fixture f;
  AssetResponse first = serve_app_asset(f.table, "/", AssetOrigin::window());
  AssetResponse second = serve_app_asset(f.table, "/", AssetOrigin::window());
  const std::string& csp = *first.header("Content-Security-Policy");
  EXPECT_THAT(csp, HasSubstr("script-src 'self' 'nonce-"));
  EXPECT_THAT(csp, HasSubstr("'sha256-AAAA'"));
  EXPECT_THAT(first.body, Not(HasSubstr(kScriptNoncePlaceholder)));

  auto in_header = nonces(csp), in_page = nonces(first.body), again = nonces(*second.header("Content-Security-Policy"));
  ASSERT_EQ(in_header.size(), 2u);
  // Same values in the same order: the browser runs an inline script only if its nonce is in the
  // policy.
  EXPECT_EQ(in_header, in_page);
  EXPECT_NE(in_header[0], in_header[1]);
  // Compared as sets, so merely swapping the same two nonces between loads would not pass.
  EXPECT_NE(std::set(in_header.begin(), in_header.end()), std::set(again.begin(), again.end()));
  // The page has no style placeholder, so style-src must gain no nonce.
  EXPECT_THAT(csp, Not(HasSubstr("style-src 'self' 'unsafe-inline' 'nonce")));
}

TEST(AssetFixture, UndecodableEntryFallsBackAndMissingPageIs500) {
  Fixture f;
  EXPECT_FALSE(asset_table_get(f.table, "/broken.css").has_value());
  // The entry exists but does not decode, so it is treated as absent and the page answers, hence
  // text/html for a .css path.
  AssetResponse r = serve_app_asset(f.table, "/broken.css", AssetOrigin::window());
  EXPECT_EQ(r.content_type, "text/html");

  std::vector<AssetEntry> no_page{{"/a.js", f.js}};
  AssetTable t{no_page, {}, {}, {}};
  AssetResponse missing = serve_app_asset(t, "zv://app/x?y", AssetOrigin::window());
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
  EXPECT_EQ(missing.body, "asset not found: /x");
  EXPECT_EQ(*missing.header("Access-Control-Allow-Origin"), "zv://app");
}

// The first rows set bytes against extension: PNG bytes win over .js, while .svg keeps its type
// even when the content looks like HTML. An unknown extension gives text/html, but no extension at
// all gives application/octet-stream. In "/dir.d/file" the dot belongs to the directory, so the
// file counts as having no extension.
TEST(AssetContentType, SignaturesThenExtension) {
  const struct {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
  } cases[] = {
      {"/a.js", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/a.svg", "<html>", "image/svg+xml"},
      {"/page", "<!DOCTYPE HTML><p>", "text/html"},
      {"/f.woff2", "wOF2xxxx", "application/font-woff"},
      {"/f.woff", "wOFFxxxx", "application/font-woff"},
      {"/noext", "plain", "application/octet-stream"},
      {"/x.weird", "plain", "text/html"},
      {"/x.mjs", "export {}", "text/javascript"},
      {"/x.json", "{}", "application/json"},
      {"/x.txt", "hi", "text/plain"},
      {"/x.ico", "abc", "image/vnd.microsoft.icon"},
      {"/dir.d/file", "abc", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace zv::app::shell
