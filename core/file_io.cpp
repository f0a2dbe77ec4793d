#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"

namespace zv::core {
namespace {

// Links followed before giving up, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
// Room left in a 255-byte file name for the temporary's dot, UUID and suffix.
constexpr std::size_t kMaxTempStem = 200;
constexpr std::string_view kNotRegular = "Not a regular file";

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Paths are quoted whole up to the longest a profile accepts; a longer one
// (from a request, never from the file dialog) is cut.
constexpr std::size_t kMaxQuotedPathChars = 4096;

Error read_error(std::string_view path, std::string_view text) {
  return Error::storage(
      fmt::format("Cannot read {}: {}", message_excerpt(path, kMaxQuotedPathChars), text));
}

Error write_error(std::string_view path, std::string_view text) {
  return Error::storage(
      fmt::format("Cannot write {}: {}", message_excerpt(path, kMaxQuotedPathChars), text));
}

// How messages name a user's file: its path, after what it is when known.
std::string user_file_name(const std::string& path, std::string_view what) {
  return what.empty() ? path : fmt::format("{} {}", what, path);
}

std::mutex g_fault_mu;
WriteFault g_fault;  // guarded by g_fault_mu

int injected_fault(std::uint64_t written) {
  std::lock_guard lock(g_fault_mu);
  return g_fault ? g_fault(written) : 0;
}

unsigned current_umask() {
  // Reading the mask through umask(2) would briefly change it for every thread.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

std::string dir_of(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string name_of(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The rule the kernel applies with fs.protected_symlinks, which never sees
// the links this file follows itself: in a folder where others may create
// names but only remove their own (sticky and writable by its group or by
// everyone, as /tmp or a team's 3770 folder), a link belongs to whoever
// planted it, and following another user's link there would write wherever
// that user chose.
Status check_link_owner(const std::string& path, const std::string& link,
                        const struct stat& link_st) {
  if (link_st.st_uid == ::geteuid() || link_st.st_uid == 0) return ok();
  struct stat folder {};
  if (::stat(dir_of(link).c_str(), &folder) != 0) return write_error(path, system_text(errno));
  const bool shared =
      (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!shared) return ok();
  return Error::invalid_input(fmt::format(
      "Cannot write {}: {} is a link owned by another user; choose another name.",
      message_excerpt(path, kMaxQuotedPathChars), message_excerpt(link, kMaxQuotedPathChars)));
}

}  // namespace

Status check_dialog_path(std::string_view path) {
  bool fine = !path.empty() && path.front() == '/';
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) fine = false;
  }
  if (!fine) return Error::invalid_input(kChooseFileMessage);
  return ok();
}

Result<std::string> check_chosen_folder(std::string_view text) {
  if (text.size() > kMaxChosenFolderBytes || has_control_char(text, {})) {
    return Error::invalid_input(kChooseFolderMessage);
  }
  const std::string path(trim_unicode_space(text));
  // Without its trailing slashes, so that lstat looks at a link itself rather
  // than at what it points to; a path of slashes only is the root.
  std::string_view entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  if (entry.empty() || entry.front() != '/' || entry == "/") {
    return Error::invalid_input(kChooseFolderMessage);
  }
  struct stat st {};
  if (::lstat(std::string(entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::invalid_input(fmt::format("{} is not a folder.", path));
  }
  return path;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<UserFile> open_user_file(const std::string& path, std::string_view what) {
  const std::string name = user_file_name(path, what);
  const auto refused = [&name](std::string_view why) {
    return Error::invalid_input(
        fmt::format("Cannot read {}: {}", message_excerpt(name, kMaxQuotedPathChars), why));
  };
  // The C calls would stop at a NUL and open another path.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return Error::invalid_input(fmt::format(
        "Cannot read {}: The path holds a NUL character",
        message_excerpt(user_file_name(path.substr(0, nul), what), kMaxQuotedPathChars)));
  }
  // A look before opening keeps devices and FIFOs from being opened at all;
  // the descriptor is checked again below since the path can change between.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return read_error(name, system_text(errno));
  if (S_ISDIR(before.st_mode)) return refused(system_text(EISDIR));
  if (!S_ISREG(before.st_mode)) return refused(kNotRegular);

  // O_NONBLOCK: should the path have become a FIFO, the open does not wait
  // for a writer.
  UserFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd.get() < 0) return read_error(name, system_text(errno));
  if (::fstat(file.fd.get(), &file.info) != 0) return read_error(name, system_text(errno));
  if (S_ISDIR(file.info.st_mode)) return refused(system_text(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return refused(kNotRegular);
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return read_error(name, system_text(errno));
  }
  return file;
}

Result<std::string> read_user_file(UserFile& file, const std::string& path, std::uint64_t limit,
                                   std::string_view too_large_message, std::string_view what) {
  const struct stat& st = file.info;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return Error::invalid_input(too_large_message);
  }
  // The file may grow after the fstat: read at most one byte past the limit.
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
    ssize_t got = ::read(file.fd.get(), out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return read_error(user_file_name(path, what), system_text(err));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > limit) return Error::invalid_input(too_large_message);
  out.resize(have);
  return out;
}

Result<std::string> read_bounded_file(const std::string& path, std::uint64_t limit,
                                      std::string_view too_large_message, std::string_view what) {
  ZV_ASSIGN_OR_RETURN(UserFile file, open_user_file(path, what));
  return read_user_file(file, path, limit, too_large_message, what);
}

Result<LinkEnd> follow_links(const std::string& path, const LinkCheck& each_link) {
  LinkEnd end{path, std::nullopt};
  for (int hop = 0;; ++hop) {
    if (hop > kMaxLinkHops) return write_error(path, system_text(ELOOP));
    struct stat st {};
    if (::lstat(end.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return end;
      return write_error(path, system_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      end.info = st;
      return end;
    }
    if (each_link) ZV_TRY(each_link(end.path, st));
    std::string link(4096, '\0');
    ssize_t n = ::readlink(end.path.c_str(), link.data(), link.size());
    if (n < 0) return write_error(path, system_text(errno));
    link.resize(static_cast<std::size_t>(n));
    end.path = (!link.empty() && link.front() == '/') ? link : dir_of(end.path) + "/" + link;
  }
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, WriteOptions options) {
  AtomicFileWriter w;
  w.path_ = path;

  // Follow links to the file they name, so the link itself survives the save.
  ZV_ASSIGN_OR_RETURN(LinkEnd end,
                      follow_links(path, [&path](const std::string& link, const struct stat& st) {
                        return check_link_owner(path, link, st);
                      }));
  const std::string target = std::move(end.path);
  bool exists = end.info.has_value();
  struct stat st {};
  if (end.info) st = *end.info;
  if (exists && S_ISDIR(st.st_mode)) return write_error(path, system_text(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return write_error(path, kNotRegular);
  // A caller that keeps new files private does not want its bytes under a
  // mode, or an owner, that another account chose by creating the name first.
  if (exists && options.new_file_mode && st.st_uid != ::geteuid()) exists = false;
  if (exists) {
    w.mode_ = st.st_mode & 07777;
    w.owner_ = std::pair<unsigned, unsigned>(st.st_uid, st.st_gid);
  } else {
    w.mode_ = options.new_file_mode ? (*options.new_file_mode & 07777) : (0666u & ~current_umask());
  }
  w.target_ = target;

  ZV_ASSIGN_OR_RETURN(std::string uuid, try_random_uuid());
  std::string stem = name_of(target).substr(0, kMaxTempStem);
  w.temp_ = fmt::format("{}/.{}.{}.tmp", dir_of(target), stem, uuid);
  // 0600 while written: the content is not readable by others before the
  // final mode is set.
  w.fd_ = ::open(w.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.fd_ < 0) {
    int err = errno;
    w.temp_.clear();  // nothing was created
    return write_error(path, system_text(err));
  }
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})),
      mode_(o.mode_),
      owner_(o.owner_),
      fd_(std::exchange(o.fd_, -1)),
      written_(o.written_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, {});
    mode_ = o.mode_;
    owner_ = o.owner_;
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

Error AtomicFileWriter::failure(int err) const { return write_error(path_, system_text(err)); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Status AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return failure(EBADF);
  while (!bytes.empty()) {
    int fault = injected_fault(written_);
    if (fault != 0) {
      discard();
      return failure(fault);
    }
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      discard();
      return failure(err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Status AtomicFileWriter::commit() {
  if (fd_ < 0) return failure(EBADF);
  auto fail = [this](int err) -> Status {
    discard();
    return failure(err);
  };
  unsigned mode = mode_;
  if (owner_) {
    // Keeps the owner where the system lets us; without the right to, the
    // file belongs to us as any newly saved file would.
    (void)::fchown(fd_, owner_->first, owner_->second);
    // Set-user-ID, set-group-ID and sticky bits meant the old owner and group:
    // on a file that is now someone else's they would run its bytes as them.
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return fail(errno);
    if (now.st_uid != owner_->first || now.st_gid != owner_->second) mode &= 0777u;
  }
  if (::fchmod(fd_, mode) != 0) return fail(errno);
  if (::fsync(fd_) != 0) return fail(errno);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
  temp_.clear();  // it is the target now
  UniqueFd dir(::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failure(errno);
  if (::fsync(dir.get()) != 0) return failure(errno);
  return ok();
}

Status write_file_atomic(const std::string& path, std::string_view contents, WriteOptions options) {
  ZV_ASSIGN_OR_RETURN(AtomicFileWriter w, AtomicFileWriter::create(path, options));
  ZV_TRY(w.write(contents));
  return w.commit();
}

void set_write_fault(WriteFault fault) {
  std::lock_guard lock(g_fault_mu);
  g_fault = std::move(fault);
}

}  // namespace zv::core
