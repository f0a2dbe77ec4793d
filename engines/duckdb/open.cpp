#include "engines/duckdb/open.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/text.h"
#include "core/text.h"
#include "engines/duckdb/errors.h"
#include "engines/duckdb/library.h"

namespace zv::engines::duckdb {
namespace {

using core::Error;
using core::Result;

// DuckDB's error when a file already in the cache is asked for with other
// options; ours differ only in the access mode.
constexpr std::string_view kOtherConfiguration = "different configuration";
constexpr std::string_view kOpenForWriting =
    "The file is already open for writing in another connection. Close it to open the file "
    "read-only.";
constexpr std::string_view kOpenReadOnly =
    "The file is already open read-only in another connection. Close it to open the file for "
    "writing.";

// Two plain opens of one file in one process each believe they own it and
// overwrite each other's checkpoints; the cache hands out one instance per
// file. It lives as long as the process: sessions may outlive any owner.
duckdb_instance_cache instance_cache() {
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

namespace fs = std::filesystem;

// A file's device and inode: every name of one file (a hard link, a symbolic
// link, a path through a linked folder) leads to the same pair.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A file not made yet has no inode of its own: it is known by its folder's
// device and inode and its name, which every name of the folder shares, a
// second mount of it included, where paths and links tell nothing.
struct NewFile {
  Identity folder;
  std::string name;
  auto operator<=>(const NewFile&) const = default;
};

std::optional<NewFile> new_file_of(const std::string& cp) {
  const fs::path p(cp);
  if (!p.has_parent_path() || !p.has_filename()) return std::nullopt;
  const std::optional<Identity> folder = identity_of(p.parent_path().string());
  if (!folder) return std::nullopt;
  return NewFile{*folder, p.filename().string()};
}

// Where a file is or would be: its identity when it exists, its folder and
// name either way. Two names are one file when either matches, so a second
// mount of a folder and a hard link are seen as well as a symbolic link.
struct Place {
  std::optional<Identity> id;
  std::optional<NewFile> slot;
};

Place place_of(const std::string& cp) { return {identity_of(cp), new_file_of(cp)}; }

bool same_file(const Place& a, const Place& b) {
  return (a.id && b.id && *a.id == *b.id) || (a.slot && b.slot && *a.slot == *b.slot);
}

// `name` with the held folder's name of the file `at` told as `cp`.
std::string shown_as(const std::string& name, const std::string& at, const std::string& cp) {
  return name.starts_with(at) ? cp + name.substr(at.size()) : name;
}

// DuckDB writes its log to NAME.wal and replays it at the next open, also a
// read-only one. A link at the log is followed when it is this user's or
// root's (a log kept on another disk), as saves follow links; another user's
// would have DuckDB write wherever that user chose. The log itself is
// replayed only when it is this user's, root's or the database file's owner's:
// another user's log, left beside a file they can read, would rewrite its
// rows at the next connect.
// `cp` names the file in messages; `at` is where it is looked up (the held
// folder's name of it).
core::Status check_log(const std::string& cp, const std::string& at,
                       std::optional<uid_t> file_owner, bool writing = true) {
  const std::string wal = cp + ".wal";
  const uid_t me = ::geteuid();
  ZV_ASSIGN_OR_RETURN(
      const core::LinkEnd end,
      core::follow_links(
          at + ".wal", [&](const std::string& link, const struct stat& st) -> core::Status {
            // A read-only open writes no log: only what it would replay counts.
            if (!writing || st.st_uid == me || st.st_uid == 0) return core::ok();
            return Error::invalid_input(fmt::format(
                "{} is a link: DuckDB would write its write-ahead log through it. Remove the link "
                "to open {} for writing.",
                core::message_excerpt(shown_as(link, at, cp)), core::message_excerpt(cp)));
          }));
  if (!end.info) return core::ok();
  const uid_t owner = end.info->st_uid;
  if (owner == me || owner == 0 || (file_owner && owner == *file_owner)) return core::ok();
  return Error::invalid_input(fmt::format(
      "{} is a write-ahead log of another user's: DuckDB would replay it into {}. Nothing was "
      "opened; have it removed, or keep the database in a folder only you can write.",
      core::message_excerpt(wal), core::message_excerpt(cp)));
}

// DuckDB spills to the folder NAME.tmp unless told another. When it is to
// spill there, the folder, when there, must be this user's own that nobody
// else can write: another user's could hold links named as DuckDB's spill
// files. When the spill goes to a private folder, NAME.tmp is none of
// DuckDB's business and is left alone, whoever made it.
core::Status check_spill_beside(const std::string& cp, const std::string& at) {
  const std::string spill = cp + ".tmp";
  struct stat st {};
  if (::lstat((at + ".tmp").c_str(), &st) != 0) return core::ok();
  if (S_ISLNK(st.st_mode)) {
    return Error::invalid_input(fmt::format(
        "{} is a link: DuckDB would write its temporary files through it. Remove the link to "
        "open {} for writing.",
        core::message_excerpt(spill), core::message_excerpt(cp)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::invalid_input(fmt::format(
        "{} is not a folder of yours that only you can write: DuckDB would keep its temporary "
        "files there. Remove it to open {} for writing.",
        core::message_excerpt(spill), core::message_excerpt(cp)));
  }
  return core::ok();
}

// The owner of the database file, when it is there.
std::optional<uid_t> owner_of(const std::string& cp) {
  struct stat st {};
  if (::stat(cp.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The folder a database file sits in, held open for as long as its instance
// lives: DuckDB is handed "/proc/self/fd/N/NAME", so the log and spill files
// it joins to that folder land in the folder that was judged, whatever is
// renamed above it later.
struct HeldFolder {
  core::UniqueFd fd;
  std::string name;
  /// A folder on the way is another user's, or open to writers without the
  /// sticky bit: others could move the database's folder or what is in it.
  bool shared = false;
  /// Others than the owner may create names in the file's own folder (the
  /// sticky bit does not stop a new NAME.tmp).
  bool open_to_others = false;
};

// Walks `path` to the folder of its last name (links followed as the walk
// judges them) and holds that folder.
Result<HeldFolder> hold_folder(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(core::HeldPath walked,
                      core::walk_path(path, core::PathEnd::name, {}, "the database file"));
  HeldFolder held;
  held.fd = std::move(walked.parent);
  held.name = std::move(walked.name);
  held.shared = walked.shared;
  held.open_to_others = (walked.parent_info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return held;
}

// Where DuckDB is told the file is: below the held folder's descriptor.
std::string held_name(const HeldFolder& held) {
  return fmt::format("/proc/self/fd/{}/{}", held.fd.get(), held.name);
}

constexpr std::string_view kSpillPrefix = "duckdb-";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Error spill_folder_error(std::string_view why) {
  return Error::storage(
      fmt::format("Cannot make a private folder for DuckDB's temporary files: {}", why));
}

// Spill folders of processes that are gone: "duckdb-{pid}-XXXXXX".
void remove_leftover_spill_folders(const std::string& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kSpillPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kSpillPrefix.size());
    long pid = 0;
    const auto [at, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || at == rest.data() || *at != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

// A new folder only this user can enter, below `base`, which is made 0700
// when missing and refused unless it is a folder of this user's (not a link).
Result<std::string> make_spill_folder(const std::string& base) {
  if (base.empty() || base.front() != '/') {
    return spill_folder_error(
        "no private folder is known. Keep the database in a folder only you can write.");
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return spill_folder_error(errno_text(errno));
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return spill_folder_error(
        fmt::format("{} is not a private folder of this user.", core::message_excerpt(base)));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(base.c_str(), 0700) != 0) {
    return spill_folder_error(errno_text(errno));
  }
  remove_leftover_spill_folders(base);
  std::string made = fmt::format("{}/{}{}-XXXXXX", base, kSpillPrefix, ::getpid());
  if (::mkdtemp(made.data()) == nullptr) return spill_folder_error(errno_text(errno));
  return made;
}

// Absolute, lexically normal, with symbolic links resolved, also a last link
// whose target does not exist yet: DuckDB would create the file behind it.
std::string canonical_path(std::string_view text) {
  if (text.empty()) return {};  // DuckDB's own meaning, left to it
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) p = fs::path(text);
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path c = fs::weakly_canonical(p, ec);
    p = ec ? p.lexically_normal() : c;
    if (!fs::is_symlink(p, ec)) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

// Which instance holds each file, and the one name through which DuckDB is
// given it. DuckDB's cache knows a file only by the path it is handed, so two
// names of one file would be two instances; ATTACH is not seen by the cache
// at all.
class FileRecord {
 public:
  static FileRecord& process() {
    static FileRecord* record = new FileRecord();  // never destroyed: sessions may outlive main
    return *record;
  }

  struct Hold {
    std::string key;
    std::string open_path;
    /// The name DuckDB is given: below the held folder (empty in memory).
    std::string duck_path;
    /// Where DuckDB's spill files may not go beside the file (see HeldFolder).
    bool spill_elsewhere = false;
  };

  Hold hold_memory() {
    std::lock_guard lk(mu_);
    const std::string key = fmt::format("{}#{}", kMemoryPath, ++next_);
    instances_[key].holds = 1;
    return {key, "", "", false};
  }

  /// Holds the instance of the file `path` names, made when there is none,
  /// before DuckDB opens it, so that no ATTACH elsewhere starts meanwhile.
  Result<Hold> hold_file(std::string_view path, HeldFolder place) {
    const std::string cp = canonical_path(path);
    const std::optional<Identity> id = identity_of(cp);
    std::lock_guard lk(mu_);
    if (const Attached* a = attached(cp, id)) {
      return Error::invalid_input(fmt::format(
          "{} is attached in another connection. Detach it there to open it here.", a->path));
    }
    ZV_TRY(log_conflict(cp));
    std::string key = find(cp, id);
    if (key.empty()) {
      key = fmt::format("file#{}", ++next_);
      Instance& made = instances_[key];
      made.open_path = cp;
      made.duck_path = held_name(place);
      made.spill_elsewhere = place.shared || place.open_to_others;
      made.folder = std::move(place.fd);
      made.identity = id;
      made.new_file = new_file_of(cp);
      by_path_[cp] = key;
      if (id) by_identity_[*id] = key;
      if (made.new_file) by_new_file_.try_emplace(*made.new_file, key);
    }
    Instance& held = instances_[key];
    ++held.holds;
    return Hold{key, held.open_path, held.duck_path, held.spill_elsewhere};
  }

  /// Learns the identity of a file its open created.
  void opened(const std::string& key) {
    std::lock_guard lk(mu_);
    const auto it = instances_.find(key);
    if (it == instances_.end() || it->second.identity) return;
    it->second.identity = identity_of(it->second.open_path);
    if (it->second.identity) by_identity_.try_emplace(*it->second.identity, key);
  }

  /// The folder the instance `key` spills to: chosen once, by its first
  /// writable open, so that every open hands DuckDB the same options. A
  /// private folder below `private_dir` when `elsewhere`; empty for DuckDB's
  /// own NAME.tmp.
  Result<std::string> spill_folder(const std::string& key, bool elsewhere,
                                   const std::string& private_dir) {
    std::lock_guard lk(mu_);
    const auto it = instances_.find(key);
    if (it == instances_.end()) return std::string();
    if (!it->second.spill) {
      std::string folder;
      if (elsewhere) {
        ZV_ASSIGN_OR_RETURN(folder, make_spill_folder(private_dir));
      }
      it->second.spill = std::move(folder);
    }
    return *it->second.spill;
  }

  void release(const std::string& key) {
    std::string spill;
    {
      std::lock_guard lk(mu_);
      spill = forget(key);
    }
    // The instance is closed: what it spilled is of no further use.
    std::error_code ec;
    if (!spill.empty()) fs::remove_all(spill, ec);
  }

  core::Status check(std::string_view instance, std::string_view path) {
    if (core::ptext::trim_unicode(path) == kMemoryPath) return core::ok();
    const std::string cp = canonical_path(path);
    const std::optional<Identity> id = identity_of(cp);
    // An attached file's log is replayed as the instance's own is; it spills
    // to the instance's folder, never to its own NAME.tmp.
    ZV_TRY(check_log(cp, cp, owner_of(cp)));
    std::lock_guard lk(mu_);
    return conflict(instance, cp, id);
  }

  std::vector<std::string> record(std::string_view instance,
                                  const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    std::erase_if(attached_, [&](const auto& entry) { return entry.second.instance == instance; });
    const auto self = instances_.find(instance);
    std::vector<std::string> conflicts;
    for (const std::string& path : paths) {
      if (core::ptext::trim_unicode(path) == kMemoryPath) continue;
      const std::string cp = canonical_path(path);
      const std::optional<Identity> id = identity_of(cp);
      // The instance's own file, under the name it was opened through.
      if (self != instances_.end() &&
          (path == self->second.duck_path || cp == self->second.open_path))
        continue;
      if (conflict(instance, cp, id)) {
        attached_[file_id(cp, id)] = Attached{std::string(instance), cp};
      } else {
        conflicts.push_back(path);
      }
    }
    return conflicts;
  }

 private:
  struct Instance {
    std::string open_path;  // empty for an in-memory database
    // The file's folder, held while the instance lives, and DuckDB's name of
    // the file below it.
    core::UniqueFd folder;
    std::string duck_path;
    bool spill_elsewhere = false;
    std::optional<Identity> identity;
    std::optional<NewFile> new_file;  // its folder and name, read when it was made
    std::size_t holds = 0;
    // Where it spills, chosen by its first writable open: empty for beside
    // the file, as DuckDB does; nullopt before that open.
    std::optional<std::string> spill;
  };
  struct Attached {
    std::string instance;
    std::string path;
  };

  // Guarded by mu_. Gives up one hold of `key`; with the last, forgets the
  // instance and answers the folder it spilled to, to be removed.
  std::string forget(const std::string& key) {
    const auto it = instances_.find(key);
    if (it == instances_.end() || --it->second.holds > 0) return {};
    const Instance& gone = it->second;
    if (!gone.open_path.empty()) by_path_.erase(gone.open_path);
    if (gone.identity) {
      const auto named = by_identity_.find(*gone.identity);
      if (named != by_identity_.end() && named->second == key) by_identity_.erase(named);
    }
    if (gone.new_file) {
      const auto named = by_new_file_.find(*gone.new_file);
      if (named != by_new_file_.end() && named->second == key) by_new_file_.erase(named);
    }
    // The instance closes with its last session and its attachments with it.
    std::erase_if(attached_, [&](const auto& entry) { return entry.second.instance == key; });
    std::string spill = gone.spill.value_or("");
    instances_.erase(it);
    return spill;
  }

  static std::string file_id(const std::string& cp, const std::optional<Identity>& id) {
    return id ? fmt::format("file:{}:{}", id->device, id->inode) : "path:" + cp;
  }

  // Guarded by mu_. The instance of this file, or the empty text.
  std::string find(const std::string& cp, const std::optional<Identity>& id) {
    if (id) {
      if (const auto it = by_identity_.find(*id); it != by_identity_.end()) return it->second;
      // A file whose open created it is known by its path until the open ends.
      for (auto& [key, inst] : instances_) {
        if (inst.open_path.empty() || inst.identity) continue;
        if (identity_of(inst.open_path) == id) {
          inst.identity = id;
          by_identity_.try_emplace(*id, key);
          return key;
        }
      }
    }
    if (const auto it = by_path_.find(cp); it != by_path_.end()) return it->second;
    // Not there yet, or still being made, under another name of its folder.
    if (!id) {
      if (const std::optional<NewFile> slot = new_file_of(cp)) {
        if (const auto it = by_new_file_.find(*slot); it != by_new_file_.end()) return it->second;
      }
    }
    return {};
  }

  // Guarded by mu_.
  const Attached* attached(const std::string& cp, const std::optional<Identity>& id) const {
    auto it = attached_.find(file_id(cp, id));
    if (it == attached_.end() && id) it = attached_.find(file_id(cp, std::nullopt));
    return it == attached_.end() ? nullptr : &it->second;
  }

  // Guarded by mu_. DuckDB keeps a file's log beside it under the same name
  // and ".wal": a database there would be written over by the log, and the
  // reverse.
  // Compared as files, not as path texts: under a second mount of the folder
  // or through a hard link the texts differ while the file is the same.
  core::Status log_conflict(const std::string& cp) const {
    const Place mine = place_of(cp);
    const Place my_log = place_of(cp + ".wal");
    auto clash = [&](const std::string& held) -> core::Status {
      if (same_file(mine, place_of(held + ".wal"))) {
        return Error::invalid_input(fmt::format(
            "{} is the write-ahead log of {}, which is open in this program.", cp, held));
      }
      if (same_file(my_log, place_of(held))) {
        return Error::invalid_input(fmt::format(
            "{} would keep its write-ahead log in {}, which is open in this program.", cp, held));
      }
      return core::ok();
    };
    for (const auto& [key, inst] : instances_)
      if (!inst.open_path.empty()) ZV_TRY(clash(inst.open_path));
    for (const auto& [file, a] : attached_) ZV_TRY(clash(a.path));
    return core::ok();
  }

  // Guarded by mu_. Whether `instance` may attach the file.
  core::Status conflict(std::string_view instance, const std::string& cp,
                        const std::optional<Identity>& id) {
    const std::string holder = find(cp, id);
    if (holder == instance) {
      return Error::invalid_input(fmt::format(
          "{} is this connection's own database file: it is open here already.", cp));
    }
    if (!holder.empty()) {
      return Error::invalid_input(
          fmt::format("{} is open in another connection. Close it there to attach it here.",
                      instances_.at(holder).open_path));
    }
    if (const Attached* a = attached(cp, id); a != nullptr && a->instance != instance) {
      return Error::invalid_input(fmt::format(
          "{} is open in another connection. Close it there to attach it here.", a->path));
    }
    return log_conflict(cp);
  }

  std::mutex mu_;
  // Guarded by mu_.
  std::uint64_t next_ = 0;
  std::map<std::string, Instance, std::less<>> instances_;
  std::map<std::string, std::string, std::less<>> by_path_;  // open path -> instance
  std::map<Identity, std::string> by_identity_;               // file -> instance
  std::map<NewFile, std::string> by_new_file_;                // folder and name -> instance
  std::map<std::string, Attached, std::less<>> attached_;     // file_id -> attaching instance
};

core::Status set_option(duckdb_config config, const char* name, const char* value) {
  if (duckdb_set_config(config, name, value) == DuckDBSuccess) return core::ok();
  return map_duckdb_error(
      fmt::format("Invalid Input Error: DuckDB refused the option {} = {}", name, value));
}

Result<Config> make_config(bool read_only) {
  duckdb_config raw = nullptr;
  if (duckdb_create_config(&raw) == DuckDBError) {
    return map_duckdb_error("Invalid Input Error: DuckDB could not create a configuration");
  }
  Config config(raw);
  const std::string threads = std::to_string(kWorkerThreads);
  ZV_TRY(set_option(raw, "custom_user_agent", std::string(kUserAgent).c_str()));
  ZV_TRY(set_option(raw, "threads", threads.c_str()));
  // Opening a file made by someone else must never download code; extensions
  // built into the library still load and a typed INSTALL still works.
  ZV_TRY(set_option(raw, "autoinstall_known_extensions", "false"));
  if (read_only) ZV_TRY(set_option(raw, "access_mode", "READ_ONLY"));
  return config;
}

Error open_failure(char* message, bool read_only, const std::string& duck_path,
                   const std::string& shown) {
  std::string text = message != nullptr ? message : "IO Error: DuckDB could not open the database";
  if (message != nullptr) duckdb_free(message);
  // DuckDB names the file as it was given it: the user knows it by its path.
  if (!duck_path.empty()) {
    for (std::size_t at = text.find(duck_path); at != std::string::npos;
         at = text.find(duck_path, at + shown.size()))
      text.replace(at, duck_path.size(), shown);
  }
  if (text.find(kOtherConfiguration) != std::string::npos) {
    // The user settles it by closing the other connection or matching its mode.
    return Error::invalid_input(read_only ? kOpenForWriting : kOpenReadOnly);
  }
  return map_duckdb_error(text);
}

bool folder_exists(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

InstanceClaim& InstanceClaim::operator=(InstanceClaim&& other) noexcept {
  if (this != &other) {
    if (!key_.empty()) FileRecord::process().release(key_);
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

InstanceClaim::~InstanceClaim() {
  if (!key_.empty()) FileRecord::process().release(key_);
}

core::Status check_attach(std::string_view instance, std::string_view path) {
  return FileRecord::process().check(instance, path);
}

std::vector<std::string> record_attached(std::string_view instance,
                                         const std::vector<std::string>& paths) {
  return FileRecord::process().record(instance, paths);
}

Result<OpenDatabase> open_duckdb(const core::ConnConfig& profile, const std::string& private_dir) {
  // Every road into DuckDB starts here: the library loads on the first open.
  ZV_TRY(load_library());
  const std::string path(core::ptext::trim_unicode(profile.database));
  const bool memory = path == kMemoryPath;
  const bool read_only = profile.read_only && !memory;
  // A read-only open of a file in no folder says so too, before the walk would
  // word it as a write.
  if (!memory && !folder_exists(path)) {
    return Error::make(core::ErrorKind::storage, fmt::format("The folder of {} does not exist.",
                                                             core::message_excerpt(path)));
  }
  // A FIFO or a device would hang DuckDB's open: the bounded helper refuses
  // anything but a regular file unread.
  std::error_code exists_ec;
  const bool existed = !memory && std::filesystem::exists(path, exists_ec);
  if (existed) ZV_TRY(core::open_user_file(path, "the database file"));
  std::optional<HeldFolder> place;
  if (!memory) {
    ZV_ASSIGN_OR_RETURN(place, hold_folder(path));
  }
  ZV_ASSIGN_OR_RETURN(Config config, make_config(read_only));
  FileRecord& record = FileRecord::process();
  FileRecord::Hold hold;
  if (memory) {
    hold = record.hold_memory();
  } else {
    ZV_ASSIGN_OR_RETURN(hold, record.hold_file(path, std::move(*place)));
  }
  InstanceClaim claim(hold.key);
  // Every open replays the log, a read-only one too.
  if (!memory) {
    ZV_TRY(check_log(hold.open_path, hold.duck_path, owner_of(hold.duck_path), !read_only));
  }
  // A read-only open writes no log and spills nothing beside the file.
  if (!memory && !read_only) {
    // Where others can create names beside the file, or move its folder,
    // one could make NAME.tmp after any check, full of links named as the
    // spill files: the instance spills to a private folder instead.
    ZV_ASSIGN_OR_RETURN(const std::string spill,
                        record.spill_folder(hold.key, hold.spill_elsewhere, private_dir));
    if (spill.empty()) {
      ZV_TRY(check_spill_beside(hold.open_path, hold.duck_path));
    } else {
      ZV_TRY(set_option(config.get(), "temp_directory", spill.c_str()));
    }
  }

  duckdb_database raw = nullptr;
  char* message = nullptr;
  // In-memory databases stay out of the cache: each session gets its own. A
  // file is handed to the cache under its instance's one name, whatever name
  // this profile gives it.
  const duckdb_state state =
      memory ? duckdb_open_ext(nullptr, &raw, config.get(), &message)
             : duckdb_get_or_create_from_cache(instance_cache(), hold.duck_path.c_str(), &raw,
                                               config.get(), &message);
  if (state == DuckDBError) {
    if (raw != nullptr) duckdb_close(&raw);
    return open_failure(message, read_only, hold.duck_path, hold.open_path);
  }
  if (!memory) record.opened(hold.key);
  OpenDatabase open{std::move(claim), Database(raw), nullptr};
  duckdb_connection connection = nullptr;
  if (duckdb_connect(raw, &connection) == DuckDBError) {
    return map_duckdb_error("IO Error: DuckDB could not connect to the database");
  }
  open.connection.reset(connection);
  return open;
}

core::Status check_writable_place(std::string_view text) {
  const std::string path(core::ptext::trim_unicode(text));
  if (path == kMemoryPath) return core::ok();
  if (!folder_exists(path)) {
    return Error::make(core::ErrorKind::storage, fmt::format("The folder of {} does not exist.",
                                                             core::message_excerpt(path)));
  }
  ZV_ASSIGN_OR_RETURN(const HeldFolder place, hold_folder(path));
  const std::string cp = canonical_path(path);
  const std::string at = held_name(place);
  ZV_TRY(check_log(cp, at, owner_of(at)));
  if (place.shared || place.open_to_others) return core::ok();
  return check_spill_beside(cp, at);
}

}  // namespace zv::engines::duckdb
