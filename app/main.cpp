#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/run.h"
#include "app/shell/app_context.h"
#include "app/shell/assets.h"
#include "app/shell/window_module.h"
#include "app/shell/window_router.h"

int main(int argc, char** argv) {
  // FreeTDS reads these behind the SQL Server engine's back: TDSDUMP writes
  // every packet, the login included, to a file. Cleared before any thread starts.
  for (const char* name : {"TDSDUMP", "TDSHOST", "TDSPORT", "TDSVER", "FREETDS", "FREETDSCONF"})
    ::unsetenv(name);
  // libcurl's global set-up is not thread-safe: once, before any thread starts.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "error while starting Zorvantis: libcurl could not start\n");
    return 1;
  }
  namespace shell = zv::app::shell;
  // The window module is loaded at most once, and only when a display is named:
  // serve mode and a display-less start never map the toolkit.
  std::optional<zv::core::Result<const shell::WindowModuleEntry*>> module;
  auto load = [&module]() -> const zv::core::Result<const shell::WindowModuleEntry*>& {
    if (!module) module.emplace(shell::load_window_module());
    return *module;
  };
  zv::app::WindowShell window;
  window.available = [&load] {
    if (!shell::display_named()) return false;
    const auto& m = load();
    // A module that cannot be loaded is reported by run below, not hidden behind serve mode.
    return !m.has_value() || (*m)->display_available();
  };
  window.run = [&load](zv::app::Router& router, zv::app::EventHub& events, const std::filesystem::path& data) {
    const auto& m = load();
    if (!m.has_value()) {
      std::fprintf(stderr, "error while running Zorvantis: %s\n", m.error().message.c_str());
      return 1;
    }
    const shell::AppContext context = shell::start_app_context(shell::embedded_asset_table());
    return (*m)->run_window(context, shell::router_port(router, events), {.data_dir = data, .on_page_loaded = {}});
  };
  return zv::app::run(argc, argv, window);
}
