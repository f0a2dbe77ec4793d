#include "app/commands/data_compare_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/setup.h"
#include "core/error.h"

namespace zv::app {

namespace {

constexpr std::string_view kJournalPrefix = "zorvantis-compare-";
constexpr std::string_view kJournalSuffix = ".jsonl";

core::Error errno_error(int err) { return core::file_error(std::error_code(err, std::generic_category())); }

// mkdir that accepts an existing entry; what it is gets checked by the caller.
bool make_dir(const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

core::Result<std::filesystem::path> compare_journal_folder() {
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return core::file_error("neither XDG_CACHE_HOME nor HOME names a folder for the compare journal");
  }
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return core::file_error(ec);
  const std::filesystem::path app = cache / kAppIdentifier;
  if (!make_dir(app)) return errno_error(errno);
  const std::filesystem::path folder = app / "compare";
  if (!make_dir(folder)) return errno_error(errno);
  // The folder is checked through a descriptor opened without following a
  // link, so that what is checked is what gets its mode fixed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  struct stat st {};
  const bool fstat_ok = ::fstat(fd, &st) == 0;
  const int fstat_errno = errno;
  if (!fstat_ok) {
    ::close(fd);
    return errno_error(fstat_errno);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::file_error(fmt::format("{} belongs to another user", folder.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  ::close(fd);
  return folder;
}

core::Result<CompareJournal> CompareJournal::create(const std::filesystem::path& folder,
                                                    std::string_view compare_id) {
  CompareJournal j;
  j.path_ = (folder / fmt::format("{}{}{}", kJournalPrefix, compare_id, kJournalSuffix)).string();
  j.fd_ = ::open(j.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (j.fd_ < 0) {
    const int err = errno;
    j.path_.clear();  // not ours: nothing to delete
    return errno_error(err);
  }
  if (::flock(j.fd_, LOCK_EX | LOCK_NB) != 0) return errno_error(errno);  // `j` deletes the file
  j.buffer_.reserve(kJournalWriteBuffer);
  return j;
}

CompareJournal::CompareJournal(CompareJournal&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)),
      lines_(o.lines_) {}

CompareJournal& CompareJournal::operator=(CompareJournal&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    lines_ = o.lines_;
  }
  return *this;
}

CompareJournal::~CompareJournal() { remove(); }

void CompareJournal::remove() {
  // Unlinked before the descriptor (and its lock) goes, so that a clean-up
  // never sees an unlocked journal that is still in use.
  if (!path_.empty()) (void)::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = -1;
}

core::Status CompareJournal::append(const core::SyncChange& change) {
  core::write_journal_line(buffer_, change);
  ++lines_;
  if (buffer_.size() >= kJournalWriteBuffer) return flush();
  return core::ok();
}

core::Status CompareJournal::flush() {
  if (fd_ < 0) return core::file_error("the compare journal is closed");
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return core::ok();
}

core::Status CompareJournal::finish() { return flush(); }

std::size_t remove_compare_leftovers(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) continue;
    const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A link or something else that is not a journal file: not ours to read, but it is in
      // our private folder under a journal's name, so it goes.
      if (errno == ELOOP && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
      continue;
    }
    // A journal that a running instance still holds keeps its lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace zv::app
