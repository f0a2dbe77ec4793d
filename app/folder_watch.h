#pragma once

// Watching a folder for changes a cloud client or an editor makes: inotify on
// the folder (and, recursively, on its non-hidden sub-folders), a filter on
// the names that count, and a thread named "zv-folder-watch" that turns a
// burst of changes into one call 500 ms after the last of them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::app {

class FolderWatcher {
 public:
  struct Options {
    std::string folder;
    /// Watch sub-folders too (depth 8), adding those that appear.
    bool recursive = false;
    /// A changed path relative to the folder ("a/b.sql"): whether it counts.
    std::function<bool(std::string_view relative)> counts;
    /// Called on the watcher's thread once a burst has settled.
    std::function<void()> on_change;
    std::chrono::milliseconds debounce{500};
  };

  /// Fails with the system's reason when the watch or the thread cannot start.
  static core::Result<std::unique_ptr<FolderWatcher>> start(Options options);
  /// Stops the watch and joins the thread (after a call in progress ends).
  ~FolderWatcher();

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

 private:
  struct Impl;
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::app
