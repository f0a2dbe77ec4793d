/*
 * Tells whether the environment names a display, and loads the window module through the dynamic
 * linker. Loading resolves a path, opens the file, calls its exported function and checks the
 * returned table; a failed step returns an error instead.
 */
#include "app/shell/window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zv::app::shell {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool display_named() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

core::Result<const WindowModuleEntry*> load_window_module(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  if (file.empty()) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::Error::internal(fmt::format("The program's own folder is unknown: {}.", ec.message()));
    file = exe.parent_path() / kWindowModuleFile;
  }
  // RTLD_LOCAL: the toolkit's symbols stay out of the program's namespace.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return core::Error::internal(
        fmt::format("The window module {} could not be loaded: {}.", file.string(), why ? why : "unknown error"));
  }
  using EntryFn = const WindowModuleEntry* (*)();
  auto entry_fn = reinterpret_cast<EntryFn>(dlsym(handle, kWindowModuleSymbol));
  const WindowModuleEntry* entry = entry_fn ? entry_fn() : nullptr;
  // The version is compared before the function pointers are read, since a table of another
  // version may be laid out differently.
  if (!entry || entry->abi != kWindowModuleAbi || !entry->display_available || !entry->run_window) {
    dlclose(handle);
    return core::Error::internal(
        fmt::format("The window module {} does not belong to this version of the program.", file.string()));
  }
  // The handle stays open on success, because the table and the functions it points to live inside
  // the module.
  return entry;
}

}  // namespace zv::app::shell
