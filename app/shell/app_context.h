#pragma once

// The application context: everything the window shell opens the program
// with, fixed at build time. Built once at start-up, read-only afterwards and
// shared by the shell's threads without a lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/permissions.h"
#include "core/version.h"

namespace zv::app::shell {

inline constexpr std::string_view kProductName = "Zorvantis";
inline constexpr std::string_view kVersion = core::kProgramVersion;
inline constexpr std::string_view kAppIdentifier = "com.zorvantis.app";
inline constexpr std::string_view kPackageName = "zorvantis";
/// The file, in the data folder, that keeps each window's size and place.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
inline constexpr std::size_t kWindowIconSide = 16;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct MainWindowConfig {
  std::string label = "main";
  bool create_at_start = true;
  std::string page = "index.html";
  std::string title = "Zorvantis";
  double width = 1440, height = 900;
  double min_width = 640, min_height = 620;
  std::optional<std::pair<double, double>> max_size;
  std::optional<std::pair<double, double>> position;
  bool centered = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true, visible = true;
  bool decorations = true, shadow = true, transparent = false;
  Rgba background{0x1c, 0x1e, 0x22, 0xff};
  bool drag_drop = true;
  bool always_on_top = false, always_on_bottom = false, all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
  bool browser_extensions = false;
  bool link_previews = true, autofill = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::vector<MainWindowConfig> windows;
  std::string content_security_policy;
  std::string front_end_dist;
  std::string dev_url;
  std::vector<std::string> icons;
  /// Plug-in name -> its settings as JSON text; only "updater" has any.
  std::unordered_map<std::string, std::string> plugins;
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> window_icon{};
  const AssetTable* assets = nullptr;
  ShellAllowList permissions;
  bool app_commands_listed = false;
};

/// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

/// Fills the record from the built-in constants and `assets`. Reads nothing
/// from outside; with the built-in texts it cannot fail.
AppContext build_app_context(const AssetTable& assets);

/// Builds the context on a thread with an 8 MiB stack and waits for it. Ends
/// the process when the thread cannot be made ("unable to create thread with
/// 8MiB stack") or the build fails on it (exit code 101).
AppContext start_app_context(const AssetTable& assets);

}  // namespace zv::app::shell
