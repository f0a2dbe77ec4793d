#pragma once

// The front end embedded in the executable: a constant table of Brotli-packed
// files generated from web/dist at build time (gen_assets.mjs), and the
// handler that answers every request the page makes to its own origin.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::app::shell {

/// The window's page origin (a custom secure scheme).
inline constexpr std::string_view kAppOrigin = "zv://app";

/// What the build writes into a script or style element for the handler to
/// replace with a fresh nonce. The current build writes neither.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZV_STYLE_NONCE__";

struct AssetEntry {
  std::string_view path;    // "/assets/index-XXXX.js"
  std::string_view brotli;  // the compressed bytes
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

/// Constant data: every span points at static storage. `entries` is sorted by
/// path, which is the index (binary search, no start-up work).
struct AssetTable {
  std::span<const AssetEntry> entries;
  /// "'sha256-<base64>'" per script file, the main script first.
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
  std::span<const PageHashes> pages;
};

/// The table generated from this build's front end.
const AssetTable& embedded_asset_table();

/// The decompressed bytes of the entry at exactly `key`; nullopt when the key
/// is absent or its stream does not decode.
std::optional<std::string> asset_table_get(const AssetTable& table, std::string_view key);

struct CspHashes {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
};
/// The global hashes followed by those listed for `page_key`.
CspHashes asset_table_csp_hashes(const AssetTable& table, std::string_view page_key);

struct ResolvedAsset {
  std::string key;
  std::string bytes;
};
/// Maps a request path (origin, query and fragment already removed) to an
/// entry, falling back to "<path>.html", "<path>/index.html" and the page.
/// nullopt only when the page itself is missing or does not decode.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view path);

/// Where the page is served from: the origin named in
/// Access-Control-Allow-Origin and stripped from request addresses, and the
/// policy its pages get.
struct AssetOrigin {
  std::string origin;
  std::string policy;

  /// zv://app with commands on the ipc: scheme.
  static AssetOrigin window();
  /// Serve mode at `origin` ("http://127.0.0.1:PORT"): commands and events go
  /// to the page's own origin (POST /__zv/ipc/..., WebSocket /__zv/events).
  static AssetOrigin serve(std::string_view origin);
};

/// The configured policy of the window.
std::string_view window_content_security_policy();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  /// Access-Control-Allow-Origin always; Content-Security-Policy for pages.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of header `name` (exact case), or nullptr.
  const std::string* header(std::string_view name) const;
};

/// Answers one request to the page's origin. `address` is the full request
/// address ("zv://app/x?y") or a path ("/x"). Never fails: a missing page
/// gives 500 "asset not found: <path>". Thread-safe; keeps no state.
AssetResponse serve_app_asset(const AssetTable& table, std::string_view address, const AssetOrigin& origin);
/// The same over the embedded table and the window's origin.
AssetResponse serve_app_asset(std::string_view address);

/// The content type of `bytes` stored under `key`: magic numbers first
/// (except for .svg), then the key's extension.
std::string_view asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace zv::app::shell
