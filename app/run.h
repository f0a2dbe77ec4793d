#pragma once

#include <filesystem>
#include <functional>

namespace zv::app {

class Router;
class EventHub;

/// The window, supplied by the program's main so that this library does not
/// link the desktop toolkit.
struct WindowShell {
  /// True when a display can be opened.
  std::function<bool()> available;
  /// Runs the window over the router until it closes; returns the exit status.
  std::function<int(Router&, EventHub&, const std::filesystem::path& data_folder)> run;
};

/// The program: installs the TLS provider and logging, runs the setup step
/// and serves commands until it is told to stop: in the window when `shell`
/// has one and a display exists and --serve is not given, else in serve mode.
/// Returns the process exit status.
int run(int argc, char** argv, const WindowShell& shell = {});

/// Makes OpenSSL ready once per process; later calls do nothing.
void install_crypto_provider();

}  // namespace zv::app
