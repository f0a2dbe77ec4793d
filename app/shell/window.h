#pragma once

// The window shell: GTK 3 + WebKitGTK. One web context; the page origin
// zv://app serves the embedded assets; commands arrive on
// ipc://localhost/<command> and shell operations on
// ipc://localhost/shell/<area:operation>; events reach every page through
// window.__zvEmit(name, payload). All GTK and WebKit calls stay on the main
// thread; commands run wherever the command port runs them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/app_context.h"

namespace zv::app::shell {

/// How the shell reaches the program's commands and events, so that the
/// shell does not depend on the router (window_router.h adapts one).
struct CommandPort {
  /// Called once per command call, from any thread: ok = answer, else the
  /// error reply; `json` is one complete JSON value.
  using Done = std::function<void(bool ok, std::string json)>;
  /// Starts the command and returns at once; false when the name is unknown
  /// (then `done` is never called). `json_body` tells JSON text from raw bytes.
  std::function<bool(std::string name, std::string body, bool json_body, Done done)> invoke;
  /// The JSON reply for an unknown command name.
  std::function<std::string(std::string_view name)> not_found;
  /// Registers an event listener (called from any thread); returns its remover.
  std::function<std::function<void()>(std::function<void(std::string_view name, const std::string& payload)>)>
      subscribe;
};

/// What a test sees of a running window (main thread only).
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  /// Runs `script` as a function body in the main window's page (a returned
  /// promise is awaited); `done(ok, text)` gets the value as JSON text, or
  /// the exception's message.
  virtual void eval(std::string script, std::function<void(bool ok, std::string text)> done) = 0;
  /// Writes a PNG of the visible page; `done` gets the RGB of pixel (x, y),
  /// or -1 when the snapshot failed.
  virtual void snapshot(std::filesystem::path png, int x, int y, std::function<void(std::int64_t rgb)> done) = 0;
  /// The main window's size in logical pixels.
  virtual std::pair<int, int> window_size() const = 0;
  /// The main window's page address now.
  virtual std::string page_address() const = 0;
  virtual std::string window_title() const = 0;
  /// Ends the event loop; run_window returns `code`.
  virtual void quit(int code) = 0;
};

struct WindowOptions {
  /// The data folder: where ".window-state.json" is kept. Empty: not kept.
  std::filesystem::path data_dir;
  /// Called once, on the main thread, when the main window's page has loaded.
  std::function<void(WindowProbe&)> on_page_loaded;
};

/// True when a display can be opened (the window can run); serve mode otherwise.
bool display_available();

/// Creates the windows of the context marked for start, serves the front end
/// and commands, and runs the event loop until the last window closes.
/// Returns the exit status (0 on a normal close).
int run_window(const AppContext& context, CommandPort port, const WindowOptions& options);

/// True when a request with this Origin header, from a view showing
/// `view_address`, comes from the application's own page.
bool is_own_page(std::string_view origin_header, std::string_view view_address);

/// True when the view may navigate to `address` (the page's own origin only).
bool is_own_address(std::string_view address);

}  // namespace zv::app::shell
