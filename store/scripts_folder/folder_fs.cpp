#include "store/scripts_folder/folder_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/unique_fd.h"
#include "store/store.h"

namespace zv::store::scripts_folder {

std::string FsError::message() const {
  if (!text.empty()) return text;
  return std::error_code(code, std::system_category()).message();
}

namespace {

// Room left in a 255-byte file name for the temporary's dot, UUID and suffix.
constexpr std::size_t kMaxTempStem = 200;

std::unexpected<FsError> sys_error(int code) { return std::unexpected(FsError{code, {}}); }
std::unexpected<FsError> last_error() { return sys_error(errno); }

using core::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

ItemInfo info_of(const struct stat& st) {
  ItemInfo i;
  if (S_ISREG(st.st_mode)) {
    i.type = ItemType::file;
  } else if (S_ISDIR(st.st_mode)) {
    i.type = ItemType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    i.type = ItemType::link;
  }
  i.size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  i.mtime_ms = ms < 0 ? 0 : ms;
  return i;
}

bool bad_level(std::string_view level) { return level.empty() || level == "." || level == ".."; }

struct Split {
  std::string_view dir;
  std::string name;
};

FsResult<Split> split(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  Split s;
  if (slash == std::string_view::npos) {
    s.name = std::string(rel);
  } else {
    s.dir = rel.substr(0, slash);
    s.name = std::string(rel.substr(slash + 1));
  }
  if (bad_level(s.name)) return sys_error(EINVAL);
  return s;
}

class SystemFolder final : public FolderHandle {
 public:
  SystemFolder(UniqueFd root, std::uint32_t owner) : root_(std::move(root)), owner_(owner) {}

  std::uint32_t owner() const override { return owner_; }

  FsResult<std::vector<ListedItem>> list(std::string_view dir) override {
    auto d = open_dir(dir);
    if (!d) return std::unexpected(d.error());
    DirPtr stream(::fdopendir(d->get()));
    if (!stream) return last_error();
    const int fd = d->release();  // owned by the stream now
    std::vector<ListedItem> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(stream.get());
      if (e == nullptr) {
        if (errno != 0) return last_error();
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      ListedItem item{std::string(name), ItemInfo{}};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        item.info = last_error();
      } else {
        item.info = info_of(st);
      }
      out.push_back(std::move(item));
    }
    return out;
  }

  FsResult<std::optional<ItemInfo>> lstat(std::string_view rel) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) {
      if (d.error().code == ENOENT) return std::optional<ItemInfo>();
      return std::unexpected(d.error());
    }
    struct stat st {};
    if (::fstatat(d->get(), s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<ItemInfo>();
      return last_error();
    }
    return std::optional<ItemInfo>(info_of(st));
  }

  FsResult<ItemInfo> stat(std::string_view rel) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    struct stat st {};
    if (::fstatat(d->get(), s->name.c_str(), &st, 0) != 0) return last_error();
    return info_of(st);
  }

  FsResult<std::string> read(std::string_view rel, std::uint64_t limit) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    // Without blocking, so that a FIFO put in the file's place is never waited on.
    UniqueFd fd(
        ::openat(d->get(), s->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return sys_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{0, "not a regular file"});
    if (static_cast<std::uint64_t>(st.st_size) > limit) return sys_error(EFBIG);
    const std::uint64_t cap = limit + 1;
    std::string out;
    out.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
    std::size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (out.size() >= cap) break;
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.size() * 2 + 4096)));
      }
      const ssize_t got = ::read(fd.get(), out.data() + have, out.size() - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    if (have > limit) return sys_error(EFBIG);
    out.resize(have);
    return out;
  }

  FsResult<void> make_dir(std::string_view rel) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    if (::mkdirat(d->get(), s->name.c_str(), 0777) != 0) return last_error();
    return {};
  }

  FsResult<void> write_atomic(std::string_view rel, std::string_view bytes) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    std::optional<unsigned> keep_mode;
    struct stat st {};
    if (::fstatat(d->get(), s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return sys_error(EISDIR);
      if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{0, "not a regular file"});
      keep_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return last_error();
    }
    auto uuid = new_id();
    if (!uuid) return std::unexpected(FsError{0, uuid.error().message});
    const std::string temp = "." + s->name.substr(0, kMaxTempStem) + "." + *uuid + ".tmp";
    // A new file gets what a plain create would give (0666 less the umask).
    UniqueFd fd(::openat(d->get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         keep_mode ? 0600 : 0666));
    if (fd.get() < 0) return last_error();
    auto fail = [&](int err) -> FsResult<void> {
      ::unlinkat(d->get(), temp.c_str(), 0);
      return sys_error(err);
    };
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) return fail(EIO);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (keep_mode) {
      // The new file is ours: set-ID and sticky bits chosen for another owner
      // or group would make the user's script run as the user.
      struct stat made {};
      if (::fstat(fd.get(), &made) != 0) return fail(errno);
      if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) *keep_mode &= 0777u;
      if (::fchmod(fd.get(), *keep_mode) != 0) return fail(errno);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(d->get(), temp.c_str(), d->get(), s->name.c_str()) != 0) return fail(errno);
    if (::fsync(d->get()) != 0) return last_error();
    return {};
  }

  FsResult<void> remove_file(std::string_view rel) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    if (::unlinkat(d->get(), s->name.c_str(), 0) != 0) return last_error();
    return {};
  }

  FsResult<void> remove_dir(std::string_view rel) override {
    auto s = split(rel);
    if (!s) return std::unexpected(s.error());
    auto d = open_dir(s->dir);
    if (!d) return std::unexpected(d.error());
    if (::unlinkat(d->get(), s->name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
  }

 private:
  // A fresh descriptor of the folder `dir`, each level opened from the one
  // above without following links.
  FsResult<UniqueFd> open_dir(std::string_view dir) {
    UniqueFd cur(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return last_error();
    std::size_t start = 0;
    while (!dir.empty() && start <= dir.size()) {
      const std::size_t slash = dir.find('/', start);
      const std::string level(dir.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (bad_level(level)) return sys_error(EINVAL);
      UniqueFd next(
          ::openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return last_error();
      cur = std::move(next);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return cur;
  }

  UniqueFd root_;
  std::uint32_t owner_;
};

class SystemFs final : public FolderFs {
 public:
  FsResult<std::string> canonical(const std::string& path) override {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return last_error();
    return std::string(resolved.get());
  }

  FsResult<std::unique_ptr<FolderHandle>> open(const std::string& canonical) override {
    // A canonical path holds no link, so the folders on it are opened one
    // level at a time without following any: a link swapped in anywhere
    // after the path was resolved fails the open instead of leading on.
    // The folders above need only be searchable (O_PATH); the last one is
    // opened for listing.
    if (canonical.empty() || canonical.front() != '/') return sys_error(ENOENT);
    const std::size_t last = canonical.find_last_not_of('/');
    UniqueFd fd(
        ::open("/", (last == std::string::npos ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    for (std::size_t start = 1; last != std::string::npos && start <= last;) {
      std::size_t slash = canonical.find('/', start);
      if (slash == std::string::npos) slash = canonical.size();
      const std::string level = canonical.substr(start, slash - start);
      const bool final = slash > last;
      start = slash + 1;
      if (level.empty()) continue;
      UniqueFd next(::openat(fd.get(), level.c_str(),
                             (final ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        if (errno == ELOOP) return sys_error(ENOTDIR);
        return last_error();
      }
      fd = std::move(next);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    return std::unique_ptr<FolderHandle>(
        std::make_unique<SystemFolder>(std::move(fd), static_cast<std::uint32_t>(st.st_uid)));
  }
};

}  // namespace

FolderFs& system_folder_fs() {
  static SystemFs fs;
  return fs;
}

}  // namespace zv::store::scripts_folder
