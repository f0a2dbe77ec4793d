#include "app/run.h"
#include "app/shell/app_context.h"
#include "app/shell/assets.h"
#include "app/shell/window.h"
#include "app/shell/window_router.h"

int main(int argc, char** argv) {
  namespace shell = zv::app::shell;
  zv::app::WindowShell window;
  window.available = &shell::display_available;
  window.run = [](zv::app::Router& router, zv::app::EventHub& events, const std::filesystem::path& data) {
    const shell::AppContext context = shell::start_app_context(shell::embedded_asset_table());
    return shell::run_window(context, router, events, {.data_dir = data, .on_page_loaded = {}});
  };
  return zv::app::run(argc, argv, window);
}
