#include "app/setup.h"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "app/commands/data_compare.h"
#include "app/events.h"
#include "app/folder_sync.h"
#include "app/history_batch.h"
#include "app/log.h"
#include "app/process_guard.h"
#include "app/reaper.h"
#include "app/runtime.h"
#include "app/state.h"
#include "engines/registry.h"
#include "ssh/known_hosts.h"
#include "store/secret_service_store.h"
#include "store/store.h"

namespace zv::app {
namespace {
/// How long the shutdown waits for cancelled jobs to finish.
constexpr std::chrono::milliseconds kJobEndBudget{1500};
}  // namespace

Services::Services() = default;
Services::~Services() {
  if (reaper) reaper->stop();
}

core::Result<std::filesystem::path> resolve_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  return core::Error::storage("Cannot find the application data folder: neither XDG_DATA_HOME nor HOME is set.");
}

core::Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::Error::storage("Cannot create data directory: " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) {
    return core::Error::storage("Cannot create data directory: " +
                                std::error_code(errno, std::generic_category()).message());
  }
  return core::ok();
}

StoreOpener default_store_opener() {
  return [](const std::filesystem::path& db_path) -> core::Result<std::shared_ptr<store::Store>> {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<store::Store> opened, store::Store::open(db_path.string()));
    return std::shared_ptr<store::Store>(std::move(opened));
  };
}

core::Result<std::unique_ptr<Services>> setup(const SetupOptions& options) {
  auto services = std::make_unique<Services>();
  ZV_ASSIGN_OR_RETURN(services->data_folder, resolve_data_folder());
  ZV_TRY(ensure_private_folder(services->data_folder));
  ZV_ASSIGN_OR_RETURN(auto store, options.open_store(services->data_folder / kStoreFileName));
  std::shared_ptr<ssh::KnownHosts> host_keys = ssh::KnownHosts::create(services->data_folder);
  std::shared_ptr<store::SecretStore> secrets = std::make_shared<store::SecretServiceStore>();

  services->runtime = std::make_unique<Runtime>();
  services->events = std::make_unique<EventHub>();
  services->app.state = std::make_shared<AppState>(std::move(store), std::move(secrets), std::move(host_keys));
  // The engines' working files (DuckDB's spill files) go to the data
  // folder's private tmp, on disk: the runtime folder lives in memory, the
  // one place a spill is meant to relieve, and keeps only small files.
  engines::EngineFolders folders;
  folders.private_dir = (services->data_folder / "tmp").string();
  engines::AdapterRegistry registry = engines::AdapterRegistry::with_compiled_engines(folders);
  for (auto& adapter : registry.adapters()) {
    services->app.state->add_adapter(std::move(adapter));
  }
  for (auto& lazy : registry.lazy_adapters()) {
    services->app.state->add_adapter_loader(lazy->kind(), [lazy] { return lazy->get(); });
  }
  services->app.sync = std::make_shared<FolderSync>();
  services->app.compares = std::make_shared<CompareList>();
  // Journals of a run that crashed; those of a running instance stay.
  clean_compare_folder();
  services->app.events = services->events.get();
  services->app.runtime = services->runtime.get();
  if (options.start_reaper) {
    services->reaper = std::make_unique<Reaper>(*services->app.state, *services->events);
  }
  // The start task: both watchers, then one run of each folder.
  services->app.runtime->spawn([app = services->app]() mutable {
    app.sync->watch_folders(app);
    (void)app.sync->run_sync(app);
    (void)app.sync->sync_scripts_folder(app);
  });
  log("zorvantis_lib", LogLevel::info, "setup done");
  return services;
}

void shutdown(Services& services, std::chrono::milliseconds budget) {
  // Jobs are told first, so that a job whose tool is killed below ends as
  // cancelled and removes its partial output.
  if (services.app.state) services.app.state->transfers().cancel_all();
  if (services.app.sync) services.app.sync->stop_watching();
  if (services.reaper) services.reaper->stop();
  if (services.app.state) close_all_sessions(*services.app.state, budget);
  // The history of the runs so far is stored before the process goes.
  if (services.app.state) {
    if (auto writer = services.app.state->history_writer()) writer->close();
  }
  end_children(std::chrono::milliseconds(500));
  // The process exits without waiting for command tasks: the cancelled jobs
  // get a moment to clean up first.
  if (services.app.state && !services.app.state->transfers().wait_until_idle(kJobEndBudget)) {
    log("zorvantis_lib", LogLevel::warn, "transfer jobs still running at exit");
  }
  // Their tools are gone by now; what a slow job has not removed yet goes here.
  if (services.app.state) services.app.state->transfers().remove_held_files();
}

}  // namespace zv::app
