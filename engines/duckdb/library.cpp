// Loading DuckDB's C library on first use, and the forwarders that stand for
// its functions. The forwarders are the only definitions of the duckdb_*
// names in the program: the executable does not link the library.

// The list holds one deprecated call (the streaming execute), which must be declared.
#undef DUCKDB_API_NO_DEPRECATED
#include <duckdb.h>

#include "engines/duckdb/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zv::engines::duckdb {
namespace {

// One pointer per function, typed by its declaration in duckdb.h.
struct Functions {
#define ZV_DUCKDB_FUNCTION(ret, name, params, args) decltype(&::name) name = nullptr;
#include "engines/duckdb/c_api_functions.inc"
#undef ZV_DUCKDB_FUNCTION
};

// Written once, inside the first load, before `bound` is set.
Functions bound_functions;
std::atomic<bool> bound{false};

struct LoadState {
  std::mutex mu;
  // Guarded by mu.
  bool begun = false;
  std::optional<std::vector<std::string>> candidates;
  // Written once inside `once`, read after it.
  std::once_flag once;
  std::optional<core::Error> failure;
};

LoadState& state() {
  static LoadState s;
  return s;
}

std::string loader_error(std::string_view fallback) {
  const char* why = dlerror();
  return why != nullptr ? std::string(why) : std::string(fallback);
}

std::shared_ptr<spdlog::logger> logger() {
  constexpr const char* kTarget = "zorvantis_lib::duckdb";
  // The application may have registered the target with its own sinks.
  if (auto l = spdlog::get(kTarget)) return l;
  static const std::shared_ptr<spdlog::logger> fallback = spdlog::default_logger()->clone(kTarget);
  return fallback;
}

// The file the loader actually mapped (a bare name is found through its search).
std::string loaded_file(void* handle, const std::string& asked) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    return map->l_name;
  }
  return asked;
}

// Binds every function of the list from `handle`; answers the first missing one's reason.
std::optional<std::string> bind_all(void* handle, Functions& out) {
  dlerror();
#define ZV_DUCKDB_FUNCTION(ret, name, params, args)                     \
  out.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (out.name == nullptr) return loader_error(#name " is not defined");
#include "engines/duckdb/c_api_functions.inc"
#undef ZV_DUCKDB_FUNCTION
  return std::nullopt;
}

// Opens the first candidate that binds; its handle stays open for good.
core::Status open_first(const std::vector<std::string>& candidates, Functions& out) {
  std::vector<std::string> reasons;
  for (const std::string& file : candidates) {
    // A file someone else could have swapped is never opened: opening runs
    // its code. A bare name is the loader's search, which is the user's own
    // environment and the system's folders.
    std::string open_as = file;
    if (file.find('/') != std::string::npos) {
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(file, ec);
      if (!ec) open_as = real.string();
      if (std::optional<std::string> why = untrusted_reason(open_as)) {
        reasons.push_back(std::move(*why));
        continue;
      }
    }
    // As when the program linked the library: global, so that extensions
    // DuckDB loads later resolve its symbols from the process, and bound
    // lazily (its tens of thousands of calls out resolve as they are first
    // made; binding them all up front doubles the time of the first open).
    void* handle = dlopen(open_as.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
      reasons.push_back(loader_error(file + ": the library could not be opened"));
      continue;
    }
    Functions found;
    if (std::optional<std::string> missing = bind_all(handle, found)) {
      reasons.push_back(std::move(*missing));
      dlclose(handle);
      continue;
    }
    out = found;
    logger()->info("DuckDB loaded from {}", loaded_file(handle, open_as));
    return core::ok();
  }
  if (reasons.empty()) reasons.emplace_back("there is no place to look for it");
  return core::Error::internal(
             fmt::format("DuckDB could not be loaded: {}.", fmt::join(reasons, "; ")))
      .with_action(
          fmt::format("Reinstall Zorvantis, or place {} beside the program or on the library path.",
                      kLibraryFile));
}

void load_once(LoadState& s) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(s.mu);
    s.begun = true;
    candidates = s.candidates ? *s.candidates : library_candidates();
  }
  core::Status loaded = open_first(candidates, bound_functions);
  if (!loaded) {
    s.failure = loaded.error();
    return;
  }
  bound.store(true, std::memory_order_release);
}

// Reached by a DuckDB call made before any open succeeded. The engine loads
// first on every road into DuckDB, so this is a fault in the program: stop
// with the reason rather than call through a null pointer.
[[noreturn]] void unavailable(const char* function) {
  core::Status s = load_library();
  std::fprintf(stderr, "%s was called but %s\n", function,
               s ? "its library did not bind" : s.error().message.c_str());
  std::abort();
}

inline const Functions& functions(const char* name) {
  if (!bound.load(std::memory_order_acquire)) [[unlikely]] {
    if (!load_library()) unavailable(name);
  }
  return bound_functions;
}

}  // namespace

LibraryPlaces current_places() {
  LibraryPlaces p;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) p.executable = exe.string();
#if defined(ZV_DUCKDB_LIBRARY) && defined(ZV_BUILD_TREE)
  p.build_tree = ZV_BUILD_TREE;
  p.build_copy = ZV_DUCKDB_LIBRARY;
#endif
  return p;
}

std::vector<std::string> library_candidates(const LibraryPlaces& places) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto add = [&](std::string file) {
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(std::move(file));
  };
  if (!places.executable.empty()) {
    const fs::path exe = fs::path(places.executable).lexically_normal();
    add((exe.parent_path() / kLibraryFile).string());
    if (!places.build_tree.empty() && !places.build_copy.empty()) {
      // Inside the tree: the path below it has no step that climbs out.
      const fs::path below = exe.lexically_relative(fs::path(places.build_tree).lexically_normal());
      if (!below.empty() && *below.begin() != ".." && below.is_relative()) add(places.build_copy);
    }
  }
  add(kLibraryFile);
  return out;
}

std::vector<std::string> library_candidates() { return library_candidates(current_places()); }

std::optional<std::string> untrusted_reason(const std::string& file) {
  namespace fs = std::filesystem;
  const uid_t me = ::geteuid();
  auto check = [&](const fs::path& p, bool sticky_allowed) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != me && st.st_uid != 0) {
      return fmt::format("{}: refused, {} is owned by another user", file, p.string());
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && !(sticky_allowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
      return fmt::format("{}: refused, {} is writable by others", file, p.string());
    }
    return std::nullopt;
  };
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec).lexically_normal();
  struct stat st {};
  if (ec || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (auto why = check(path, false)) return why;
  fs::path dir = path.parent_path();
  if (auto why = check(dir, false)) return why;
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (auto why = check(dir, true)) return why;
  }
  return std::nullopt;
}

core::Status load_library() {
  LoadState& s = state();
  std::call_once(s.once, load_once, std::ref(s));
  if (s.failure) return *s.failure;
  return core::ok();
}

bool set_library_candidates_for_testing(std::vector<std::string> candidates) {
  LoadState& s = state();
  std::lock_guard lock(s.mu);
  if (s.begun) return false;
  s.candidates = std::move(candidates);
  return true;
}

core::Status probe_library(const std::vector<std::string>& candidates) {
  Functions unused;
  return open_first(candidates, unused);
}

}  // namespace zv::engines::duckdb

// The forwarders: each has the signature duckdb.h declares (a mismatch does
// not compile) and calls through the bound table, loading on first use.
extern "C" {
#define ZV_DUCKDB_FUNCTION(ret, name, params, args) \
  ret name params { return zv::engines::duckdb::functions(#name).name args; }
#include "engines/duckdb/c_api_functions.inc"
#undef ZV_DUCKDB_FUNCTION
}
