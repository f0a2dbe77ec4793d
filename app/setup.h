#pragma once

// The setup step: resolves the application data folder, opens the store,
// builds and registers the shared state and starts the background tasks.

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.h"
#include "core/result.h"

namespace zv::store {
class Store;
}

namespace zv::app {

class EventHub;
class Reaper;

/// The application identifier: the data folder's last component.
inline constexpr std::string_view kAppIdentifier = "com.zorvantis.app";
inline constexpr std::string_view kStoreFileName = "zorvantis.db";
inline constexpr std::string_view kKnownHostsFileName = "known_hosts";

/// `$XDG_DATA_HOME/com.zorvantis.app`, else `~/.local/share/com.zorvantis.app`;
/// an error when neither XDG_DATA_HOME (absolute) nor HOME is set.
core::Result<std::filesystem::path> resolve_data_folder();

/// Creates the folder (and its parents) when missing and makes it 0700.
/// Storage error "Cannot create data directory: {system text}" on failure.
core::Status ensure_private_folder(const std::filesystem::path& folder);

/// Opens the application store at `db_path`.
using StoreOpener =
    std::function<core::Result<std::shared_ptr<store::Store>>(const std::filesystem::path& db_path)>;
/// `Store::open`; tests pass their own opener.
StoreOpener default_store_opener();

/// Everything the setup step made; destroyed in reverse order at exit.
struct Services {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<EventHub> events;
  App app;
  std::unique_ptr<Reaper> reaper;
  std::filesystem::path data_folder;

  Services();
  ~Services();
};

struct SetupOptions {
  StoreOpener open_store = default_store_opener();
  /// Start the idle-session reaper (tests run passes themselves).
  bool start_reaper = true;
};

/// Runs the setup step; the error's message is what start-up prints after
/// "Failed to setup app: ".
core::Result<std::unique_ptr<Services>> setup(const SetupOptions& options = {});

/// The bounded shutdown: stops the reaper, closes open sessions (at most
/// `budget` in all) and ends child processes.
void shutdown(Services& services, std::chrono::milliseconds budget);

}  // namespace zv::app
