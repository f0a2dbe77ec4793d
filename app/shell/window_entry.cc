// The window module's entry: the one symbol the program looks up after
// loading zorvantis-window.so. Everything else in the module is hidden.
#include "app/shell/window.h"
#include "app/shell/window_module.h"

extern "C" [[gnu::visibility("default")]] const zv::app::shell::WindowModuleEntry* zv_window_module() {
  namespace shell = zv::app::shell;
  static const shell::WindowModuleEntry entry{shell::kWindowModuleAbi, &shell::display_available,
                                              &shell::run_window};
  return &entry;
}
