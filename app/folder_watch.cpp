/*
 * Watches a folder with inotify and calls back once its changes have settled. The starting thread
 * sets up the watches, then one thread of its own waits in poll for events or for a stop signal. A
 * batch holding an event that counts moves the deadline on, and the callback runs on that same
 * thread when the deadline passes. Destroying the watcher signals the eventfd and joins the
 * thread.
 */
#include "app/folder_watch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// The folder itself is depth 0; folders at depth 8 are still watched, their subfolders are not.
constexpr int kMaxDepth = 8;
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

core::Error system_error(std::string_view what) {
  return core::Error::internal(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool hidden(const fs::path& name) {
  const std::string s = name.string();
  return !s.empty() && s.front() == '.';
}

}  // namespace

struct FolderWatcher::Impl {
  Options options;
  int inotify = -1;
  int stop = -1;
  std::map<int, std::string> dirs;  // watch descriptor to path relative to the folder; thread only
  std::thread thread;

  // Also cleans up after a start that failed halfway, when the thread or a descriptor may be
  // missing. The descriptors are closed after the join because the thread uses them until it ends.
  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  void add(const std::string& relative, int depth) {
    const fs::path full = relative.empty() ? fs::path(options.folder) : fs::path(options.folder) / relative;
    // The watch is set before the listing, so a subfolder made in between is found by one or the
    // other.
    const int wd = ::inotify_add_watch(inotify, full.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return;
    dirs[wd] = relative;
    if (!options.recursive || depth >= kMaxDepth) return;
    std::error_code ec;
    for (fs::directory_iterator it(full, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      // Skipping symbolic links keeps the walk from leaving the folder or going round in a loop.
      if (hidden(it->path().filename()) || !it->is_directory(e2) || it->is_symlink(e2)) continue;
      add(relative.empty() ? it->path().filename().string() : relative + "/" + it->path().filename().string(),
          depth + 1);
    }
  }

  // "" gives 0, "a" gives 1 and "a/b" gives 2.
  int depth_of(const std::string& relative) const {
    if (relative.empty()) return 0;
    return 1 + static_cast<int>(std::count(relative.begin(), relative.end(), '/'));
  }

  // True when a batch of events holds one that counts.
  bool drain() {
    alignas(inotify_event) char buf[16 * 1024];
    bool counted = false;
    for (;;) {
      const ssize_t n = ::read(inotify, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue ends the loop with -1 instead of
      // waiting.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // Records vary in length: len counts the name with its padding and is 0 without a name.
        p += sizeof(inotify_event) + e->len;
        // Tested before the lookup, as this event belongs to no watch and has descriptor -1.
        if (e->mask & IN_Q_OVERFLOW) {
          counted = true;  // events were lost: assume a change
          continue;
        }
        auto dir = dirs.find(e->wd);
        // The kernel has dropped this watch, so its entry goes too.
        if (e->mask & IN_IGNORED) {
          if (dir != dirs.end()) dirs.erase(dir);
          continue;
        }
        if (dir == dirs.end()) continue;
        const std::string name = e->len ? std::string(e->name) : std::string();
        // An event about a watched folder itself has no name and takes that folder's path; for the
        // top folder this is empty and does not count.
        const std::string relative = dir->second.empty() ? name : (name.empty() ? dir->second : dir->second + "/" + name);
        if (options.recursive && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty() &&
            name.front() != '.' && depth_of(dir->second) < kMaxDepth) {
          add(relative, depth_of(relative));
          // What it held before its watch began sent no events of its own.
          counted = true;
        }
        if (!relative.empty() && options.counts(relative)) counted = true;
      }
    }
    return counted;
  }

  void run() {
    pthread_setname_np(pthread_self(), "zv-folder-watch");
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> due;
    for (;;) {
      int timeout = -1;
      if (due) {
        timeout = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count()));
      }
      pollfd fds[2] = {{stop, POLLIN, 0}, {inotify, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      // Each counted batch restarts the wait: with a debounce of 500 ms, batches at 0 and 400 ms
      // give one call at 900 ms. A stop before then drops the call.
      if (r > 0 && (fds[1].revents & POLLIN) && drain()) due = Clock::now() + options.debounce;
      if (due && Clock::now() >= *due) {
        due.reset();
        options.on_change();
      }
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::~FolderWatcher() = default;

core::Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) return system_error("inotify");
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) return system_error("eventfd");
  // Runs before the thread exists, so dirs needs no lock; changes from here on wait in the queue.
  impl->add("", 0);
  if (impl->dirs.empty()) return system_error(impl->options.folder);
  try {
    // The raw pointer stays valid when impl is moved below, since the object itself does not move.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::exception& e) {
    return core::Error::internal(e.what());
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

}  // namespace zv::app
