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

// A folder is shared, by OpenSSH's rule, when another user (not root) owns
// it or its group or others may write it without the sticky bit.
bool folder_is_shared(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

bool sticky_shared(const struct stat& st) {
  return (st.st_mode & S_ISVTX) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The groups of `uid` as the system lists them; an account it does not know
// has none, and reads only what others may.
std::vector<gid_t> groups_of(uid_t uid) {
  std::vector<gid_t> groups;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    if (groups.empty()) groups.push_back(pw.pw_gid);
  }
  return groups;
}

// `link_borrows_file` on metadata the caller holds: `folders` are those the
// way to `file` goes through, from "/".
bool borrows(uid_t link_owner, const std::vector<struct stat>& folders, const struct stat& file) {
  if (file.st_uid == ::geteuid()) return true;
  const std::vector<gid_t> groups = groups_of(link_owner);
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
  for (const struct stat& st : folders) {
    if (!allows(st, S_IXUSR, S_IXGRP, S_IXOTH)) return true;
  }
  return false;
}

std::string fd_name(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// One walk of `walk_path`. The folders on the way to where it stands are held
// in `chain`, "/" first; a link's target is walked from the link's own folder
// (or from "/"), and ".." steps back along the chain, as the kernel would.
class Walker {
 public:
  Walker(const std::string& path, PathEnd end, std::string_view advice, std::string_view what)
      : path_(path), end_(end), advice_(advice), shown_(user_file_name(path, what)) {}

  Result<HeldPath> run();

 private:
  struct Folder {
    UniqueFd fd;  // O_PATH
    struct stat info {};
    std::string path;  // link-free, for messages
  };

  Error fail(int err) const {
    return end_ == PathEnd::name ? write_error(shown_, system_text(err))
                                 : read_error(shown_, system_text(err));
  }
  Error refuse(std::string_view why) const {
    return Error::invalid_input(fmt::format("Cannot {} {}: {}",
                                            end_ == PathEnd::name ? "write" : "read",
                                            message_excerpt(shown_, kMaxQuotedPathChars), why));
  }
  Error borrowed_name() const {
    return Error::invalid_input(
        fmt::format("Cannot write {}: the path goes through another user's link to a file or "
                    "folder of yours; choose another name.",
                    message_excerpt(shown_, kMaxQuotedPathChars)));
  }
  Status enter(UniqueFd fd, const struct stat& st, const std::string& name) {
    if (folder_is_shared(st)) shared_ = true;
    Folder f;
    f.fd = std::move(fd);
    f.info = st;
    f.path = chain_.empty() ? "/" : join(chain_.back().path, name);
    chain_.push_back(std::move(f));
    return ok();
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }
  std::vector<struct stat> chain_infos() const {
    std::vector<struct stat> out;
    for (const Folder& f : chain_) out.push_back(f.info);
    return out;
  }
  Status follow(int link_fd, const struct stat& st, const std::string& name, bool last);
  Status judge_links(const struct stat& end_info, bool with_end_folder) const;

  const std::string& path_;
  PathEnd end_;
  std::string_view advice_;
  std::string shown_;
  std::vector<Folder> chain_;
  std::vector<std::string> rest_;  // names still to walk, the next one last
  std::vector<uid_t> foreign_links_;
  int hops_ = 0;
  bool shared_ = false;
  bool folder_named_ = false;
};

Status Walker::follow(int link_fd, const struct stat& st, const std::string& name, bool last) {
  if (++hops_ > kMaxLinkHops) return fail(ELOOP);
  const std::string link_path = join(chain_.back().path, name);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    // A save through another user's link where they may plant names writes
    // wherever they chose: the kernel's fs.protected_symlinks refuses the
    // same, but never sees this walk.
    if (end_ == PathEnd::name && sticky_shared(chain_.back().info)) {
      return Error::invalid_input(
          fmt::format("Cannot write {}: {} is a link owned by another user; choose another name.",
                      message_excerpt(shown_, kMaxQuotedPathChars),
                      message_excerpt(link_path, kMaxQuotedPathChars)));
    }
    // A save follows another user's link at its last name elsewhere, as the
    // kernel would; a folder link in the middle is judged by where it leads.
    if (end_ != PathEnd::name || !last) foreign_links_.push_back(st.st_uid);
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n < 0) return fail(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  if (target.empty()) return fail(ENOENT);
  if (target.front() == '/') chain_.resize(1);
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= target.size();) {
    const std::size_t slash = std::min(target.find('/', at), target.size());
    names.push_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  // A link to a folder, written with a trailing slash, still ends on a name.
  while (names.size() > 1 && (names.back().empty() || names.back() == ".")) names.pop_back();
  for (auto it = names.rbegin(); it != names.rend(); ++it) rest_.push_back(std::move(*it));
  return ok();
}

Status Walker::judge_links(const struct stat& end_info, bool with_end_folder) const {
  std::vector<struct stat> folders = chain_infos();
  if (!with_end_folder && !folders.empty()) folders.pop_back();
  for (const uid_t owner : foreign_links_) {
    if (!borrows(owner, folders, end_info)) continue;
    if (end_ == PathEnd::name) {
      return borrowed_name();
    }
    // The sentence starts with the name: "The CA file /x is ...".
    std::string who = message_excerpt(shown_, kMaxQuotedPathChars);
    if (!who.empty() && who.front() >= 'a' && who.front() <= 'z') who.front() -= 'a' - 'A';
    return Error::invalid_input(
        fmt::format("{} is another user's link to a file of yours; {}", who, advice_));
  }
  return ok();
}

Result<HeldPath> Walker::run() {
  if (const auto nul = path_.find('\0'); nul != std::string::npos) {
    return Error::invalid_input(fmt::format(
        "Cannot {} {}: The path holds a NUL character", end_ == PathEnd::name ? "write" : "read",
        message_excerpt(shown_.substr(0, shown_.size() - (path_.size() - nul)),
                        kMaxQuotedPathChars)));
  }
  if (path_.empty()) return fail(ENOENT);
  std::string whole = path_;
  if (whole.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return fail(errno);
    cwd.resize(std::strlen(cwd.c_str()));
    whole = join(cwd, whole);
  }
  {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return fail(errno);
    ZV_TRY(enter(std::move(root), st, ""));
  }
  {
    std::vector<std::string> names;
    for (std::size_t at = 1; at <= whole.size();) {
      const std::size_t slash = std::min(whole.find('/', at), whole.size());
      names.push_back(whole.substr(at, slash - at));
      at = slash + 1;
    }
    // "x/" and "x/." name a folder, as the kernel reads them.
    if (names.size() > 1 && (names.back().empty() || names.back() == ".")) folder_named_ = true;
    while (!names.empty() && (names.back().empty() || names.back() == ".")) names.pop_back();
    for (auto it = names.rbegin(); it != names.rend(); ++it) rest_.push_back(std::move(*it));
  }

  HeldPath held;
  std::string last_name;  // the name the walk ended on; empty for "/" or ".."
  for (;;) {
    if (rest_.empty()) break;
    std::string name = std::move(rest_.back());
    rest_.pop_back();
    if (name.empty() || name == ".") continue;
    const bool last = std::all_of(rest_.begin(), rest_.end(),
                                  [](const std::string& n) { return n.empty() || n == "."; });
    if (name == "..") {
      if (chain_.size() > 1) chain_.pop_back();
      if (last) last_name.clear();
      continue;
    }
    // O_PATH opens the entry itself, link or FIFO alike, without reading it
    // or waiting: what is judged below is this one entry, held.
    UniqueFd fd(::openat(chain_.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT && last && end_ == PathEnd::name) {
        last_name = name;
        held.exists = false;
        break;
      }
      return fail(err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      ZV_TRY(follow(fd.get(), st, name, last));
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      ZV_TRY(enter(std::move(fd), st, name));
      continue;
    }
    // The last name: a folder is entered so that the end below is the same
    // for "/x/d" and "/x/d/..".
    last_name = name;
    if (S_ISDIR(st.st_mode)) {
      ZV_TRY(enter(std::move(fd), st, name));
      last_name.clear();
      break;
    }
    if (folder_named_) return fail(ENOTDIR);
    held.exists = true;
    held.info = st;
    if (end_ == PathEnd::folder) return refuse(system_text(ENOTDIR));
    if (end_ == PathEnd::file) {
      if (!S_ISREG(st.st_mode)) return refuse(kNotRegular);
      // Reopening the held entry through /proc reads that very inode,
      // whatever the name holds now; O_NONBLOCK as a guard all the same.
      constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      held.fd.reset(::open(fd_name(fd.get()).c_str(), kRead));
      // Without /proc the name is opened in the held folder, and must still
      // be the entry that was judged.
      if (held.fd.get() < 0 && errno == ENOENT) {
        held.fd.reset(::openat(chain_.back().fd.get(), name.c_str(), kRead | O_NOFOLLOW));
        struct stat now {};
        if (held.fd.get() >= 0 && (::fstat(held.fd.get(), &now) != 0 || now.st_dev != st.st_dev ||
                                   now.st_ino != st.st_ino)) {
          return fail(EAGAIN);
        }
      }
      if (held.fd.get() < 0) return fail(errno);
      if (::fstat(held.fd.get(), &held.info) != 0) return fail(errno);
      if (!S_ISREG(held.info.st_mode)) return refuse(kNotRegular);
    }
    break;
  }

  if (last_name.empty()) {
    // The walk ended on a folder: the last one of the chain.
    if (end_ == PathEnd::file) return refuse(system_text(EISDIR));
    if (end_ == PathEnd::name) return fail(EISDIR);
    held.exists = true;
    held.info = chain_.back().info;
    held.fd.reset(::openat(chain_.back().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.fd.get() < 0) return fail(errno);
    if (::fstat(held.fd.get(), &held.info) != 0) return fail(errno);
    ZV_TRY(judge_links(held.info, false));
    held.reached = chain_.back().path;
    const std::size_t slash = held.reached.rfind('/');
    held.name = held.reached == "/" ? "/" : held.reached.substr(slash + 1);
    // "/" is its own parent.
    Folder& above = chain_.size() > 1 ? chain_[chain_.size() - 2] : chain_.back();
    held.parent_info = above.info;
    held.parent.reset(::fcntl(above.fd.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    if (held.exists || end_ != PathEnd::name) {
      ZV_TRY(judge_links(held.info, true));
    }
    // A name to create is judged by the folder it lands in.
    if (end_ == PathEnd::name) {
      std::vector<struct stat> folders = chain_infos();
      folders.pop_back();
      for (const uid_t owner : foreign_links_) {
        if (borrows(owner, folders, chain_.back().info)) {
          return borrowed_name();
        }
      }
    }
    held.name = last_name;
    held.reached = join(chain_.back().path, last_name);
    held.parent_info = chain_.back().info;
    held.parent = std::move(chain_.back().fd);
  }
  if (end_ == PathEnd::file) {
    const int flags = ::fcntl(held.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(held.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  }
  if (held.parent.get() < 0) return fail(EBADF);
  held.shared = shared_;
  held.parent_sticky_shared = sticky_shared(held.parent_info);
  return held;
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
  ZV_ASSIGN_OR_RETURN(HeldPath held, walk_path(path, PathEnd::file, kOpenCopyAdvice, what));
  return UserFile{std::move(held.fd), held.info};
}

std::string HeldPath::fd_path() const { return fd_name(fd.get()); }
std::string HeldPath::parent_fd_path() const { return fd_name(parent.get()); }

Result<HeldPath> walk_path(const std::string& path, PathEnd end, std::string_view advice,
                           std::string_view what) {
  return Walker(path, end, advice, what).run();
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
  std::vector<struct stat> folders;
  for (std::string folder = dir_of(target);; folder = dir_of(folder)) {
    struct stat st {};
    // A folder that cannot be looked at is one the owner cannot pass.
    if (::stat(folder.c_str(), &st) != 0) return true;
    folders.push_back(st);
    if (folder == "/" || folder == ".") break;
  }
  return borrows(link_owner, folders, file);
}

Result<UserFile> open_source_file(const std::string& path, std::string_view advice) {
  ZV_ASSIGN_OR_RETURN(HeldPath held, walk_path(path, PathEnd::file, advice));
  return UserFile{std::move(held.fd), held.info};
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

  // Links are followed to the file they name, so the link itself survives the
  // save; the temporary and the rename happen in the folder the walk holds.
  ZV_ASSIGN_OR_RETURN(HeldPath held, walk_path(path, PathEnd::name));
  const struct stat& st = held.info;
  bool exists = held.exists;
  if (exists && S_ISDIR(st.st_mode)) return write_error(path, system_text(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return write_error(path, kNotRegular);
  const uid_t me = ::geteuid();
  if (exists && st.st_uid != me) {
    // In a sticky folder only a name's owner (or the folder's) may replace
    // it: the rename would fail with a bare "Operation not permitted".
    const bool sticky = (held.parent_info.st_mode & S_ISVTX) != 0;
    if (sticky && me != 0 && held.parent_info.st_uid != me) {
      return Error::invalid_input(fmt::format(
          "Cannot write {}: {} is another user's file, which only they can replace here; choose "
          "another name.",
          message_excerpt(path, kMaxQuotedPathChars),
          message_excerpt(held.reached, kMaxQuotedPathChars)));
    }
    // Root keeps the old owner below; anyone else makes the name theirs.
    w.replaced_other_ = me != 0 || options.new_file_mode.has_value();
  }
  // A caller that keeps new files private does not want its bytes under a
  // mode, or an owner, that another account chose by creating the name first.
  if (exists && options.new_file_mode && st.st_uid != me) exists = false;
  if (exists) {
    w.mode_ = st.st_mode & 07777;
    w.owner_ = std::pair<unsigned, unsigned>(st.st_uid, st.st_gid);
  } else {
    w.mode_ = options.new_file_mode ? (*options.new_file_mode & 07777) : (0666u & ~current_umask());
  }
  w.reached_ = held.reached;
  w.name_ = held.name;
  w.folder_ = std::move(held.parent);

  ZV_ASSIGN_OR_RETURN(std::string uuid, try_random_uuid());
  w.temp_ = fmt::format(".{}.{}.tmp", w.name_.substr(0, kMaxTempStem), uuid);
  // 0600 while written: the content is not readable by others before the
  // final mode is set.
  w.fd_ = ::openat(w.folder_.get(), w.temp_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.fd_ < 0) {
    int err = errno;
    w.temp_.clear();  // nothing was created
    return write_error(path, system_text(err));
  }
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      reached_(std::move(o.reached_)),
      name_(std::move(o.name_)),
      folder_(std::move(o.folder_)),
      temp_(std::exchange(o.temp_, {})),
      mode_(o.mode_),
      owner_(o.owner_),
      fd_(std::exchange(o.fd_, -1)),
      written_(o.written_),
      replaced_other_(o.replaced_other_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    reached_ = std::move(o.reached_);
    name_ = std::move(o.name_);
    folder_ = std::move(o.folder_);
    temp_ = std::exchange(o.temp_, {});
    mode_ = o.mode_;
    owner_ = o.owner_;
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
    replaced_other_ = o.replaced_other_;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

Error AtomicFileWriter::failure(int err) const { return write_error(path_, system_text(err)); }

std::optional<std::string> AtomicFileWriter::notice() const {
  if (!replaced_other_) return std::nullopt;
  return fmt::format(
      "{} was another user's file; it was replaced by a new file of yours, as anyone may do in "
      "that folder.",
      message_excerpt(reached_, kMaxQuotedPathChars));
}

void AtomicFileWriter::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlinkat(folder_.get(), temp_.c_str(), 0);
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
  if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return fail(errno);
  }
  temp_.clear();  // it is the target now
  UniqueFd dir(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
