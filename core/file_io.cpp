#include "core/file_io.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

Result<LinkWalk> walk_links(
    const std::string& path,
    const std::function<Status(const std::string& link, const struct stat& link_info)>& on_link,
    const std::function<Error(int err)>& failure) {
  LinkWalk walk;
  walk.target = path;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxLinkHops) return failure(ELOOP);
    if (::lstat(walk.target.c_str(), &walk.info) != 0) {
      if (errno == ENOENT) break;
      return failure(errno);
    }
    if (!S_ISLNK(walk.info.st_mode)) {
      walk.exists = true;
      break;
    }
    ZV_TRY(on_link(walk.target, walk.info));
    walk.links.emplace_back(walk.target, walk.info);
    std::string link(4096, '\0');
    ssize_t n = ::readlink(walk.target.c_str(), link.data(), link.size());
    if (n < 0) return failure(errno);
    link.resize(static_cast<std::size_t>(n));
    walk.target = (!link.empty() && link.front() == '/') ? link : dir_of(walk.target) + "/" + link;
  }
  if (!walk.exists) walk.info = {};
  return walk;
}

bool link_borrows_file(uid_t link_owner, const std::string& target, const struct stat& file) {
  if (file.st_uid == ::geteuid()) return true;
  // The owner's groups as the system lists them; an owner it does not know
  // has none, and reads only what others may.
  std::vector<gid_t> groups;
  {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(link_owner, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      int count = 64;
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
      }
      groups.resize(static_cast<std::size_t>(count));
      if (groups.empty()) groups.push_back(pw.pw_gid);
    }
  }
  // The mode bits as the kernel applies them: the owner's bits alone for the
  // owner, the group's for a member, else the others'. ACLs are not read.
  const auto allows = [&](const struct stat& st, mode_t as_owner, mode_t as_group,
                          mode_t as_other) {
    if (st.st_uid == link_owner) return (st.st_mode & as_owner) != 0;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
      return (st.st_mode & as_group) != 0;
    return (st.st_mode & as_other) != 0;
  };
  if (!allows(file, S_IRUSR, S_IRGRP, S_IROTH)) return true;
  for (std::string folder = dir_of(target);; folder = dir_of(folder)) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !allows(st, S_IXUSR, S_IXGRP, S_IXOTH)) return true;
    if (folder == "/" || folder == ".") break;
  }
  return false;
}

Result<UserFile> open_source_file(const std::string& path, std::string_view advice) {
  const auto refused = [&path](std::string_view why) {
    return Error::invalid_input(
        fmt::format("Cannot read {}: {}", message_excerpt(path, kMaxQuotedPathChars), why));
  };
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return Error::invalid_input(
        fmt::format("Cannot read {}: The path holds a NUL character",
                    message_excerpt(path.substr(0, nul), kMaxQuotedPathChars)));
  }
  std::vector<uid_t> link_owners;
  ZV_ASSIGN_OR_RETURN(LinkWalk walk,
                      walk_links(
                          path,
                          [&link_owners](const std::string&, const struct stat& link) {
                            if (link.st_uid != ::geteuid() && link.st_uid != 0)
                              link_owners.push_back(link.st_uid);
                            return ok();
                          },
                          [&path](int err) { return read_error(path, system_text(err)); }));
  if (!walk.exists) return read_error(path, system_text(ENOENT));
  if (S_ISDIR(walk.info.st_mode)) return refused(system_text(EISDIR));
  if (!S_ISREG(walk.info.st_mode)) return refused(kNotRegular);
  // What the walk reached is opened, not the path again: a link on the way
  // pointed elsewhere since would not be followed, and one put at the last
  // name fails the open.
  UserFile file;
  file.fd.reset(
      ::open(walk.target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (file.fd.get() < 0) return read_error(path, system_text(errno));
  if (::fstat(file.fd.get(), &file.info) != 0) return read_error(path, system_text(errno));
  if (S_ISDIR(file.info.st_mode)) return refused(system_text(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return refused(kNotRegular);
  for (const uid_t owner : link_owners) {
    if (link_borrows_file(owner, walk.target, file.info)) {
      return Error::invalid_input(fmt::format("{} is another user's link to a file of yours; {}",
                                              message_excerpt(path, kMaxQuotedPathChars), advice));
    }
  }
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return read_error(path, system_text(errno));
  }
  return file;
}

Result<LinkEnd> follow_links(const std::string& path, const LinkCheck& each_link) {
  ZV_ASSIGN_OR_RETURN(LinkWalk walk,
                      walk_links(
                          path,
                          [&each_link](const std::string& link, const struct stat& st) {
                            return each_link ? each_link(link, st) : ok();
                          },
                          [&path](int err) { return write_error(path, system_text(err)); }));
  LinkEnd end{std::move(walk.target), std::nullopt};
  if (walk.exists) end.info = walk.info;
  return end;
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, WriteOptions options) {
  AtomicFileWriter w;
  w.path_ = path;

  // Follow links to the file they name, so the link itself survives the save.
  ZV_ASSIGN_OR_RETURN(LinkWalk walk,
                      walk_links(
                          path,
                          [&path](const std::string& link, const struct stat& link_st) {
                            return check_link_owner(path, link, link_st);
                          },
                          [&path](int err) { return write_error(path, system_text(err)); }));
  const std::string& target = walk.target;
  const struct stat& st = walk.info;
  bool exists = walk.exists;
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
