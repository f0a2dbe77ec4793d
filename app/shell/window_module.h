#pragma once

// The window lives in a module of its own (zorvantis-window.so, beside the
// executable) that is loaded only when a window may open: GTK and WebKit are
// almost two hundred shared objects and most of a start's time, and serve mode
// and the back end need none of them. This header needs no toolkit headers.

#include <filesystem>
#include <string_view>

#include "app/shell/window.h"
#include "core/result.h"

namespace zv::app::shell {

inline constexpr std::string_view kWindowModuleFile = "zorvantis-window.so";
/// Raised whenever the entry table or a type passed through it changes, so a
/// stale module beside a newer executable is refused instead of misread.
inline constexpr int kWindowModuleAbi = 1;
/// The module's one exported symbol: `const WindowModuleEntry* zv_window_module()`.
inline constexpr const char* kWindowModuleSymbol = "zv_window_module";

/// What the module gives the program: the functions of window.h.
struct WindowModuleEntry {
  int abi;
  bool (*display_available)();
  int (*run_window)(const AppContext& context, CommandPort port, const WindowOptions& options);
};

/// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY set
/// and not empty). Only then is the module worth loading; whether the display
/// can really be opened is `display_available` of the module.
bool display_named();

/// Loads the module from `path`, or when empty from the folder of the running
/// executable (/proc/self/exe). Fails with an internal error that says which
/// file and why (missing, unloadable, no entry, another version). The module
/// stays loaded for the life of the process. Main thread only.
core::Result<const WindowModuleEntry*> load_window_module(const std::filesystem::path& path = {});

}  // namespace zv::app::shell
