#include "engines/duckdb/open.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

// Which instance holds each file, so that no file gets a second instance
// through ATTACH, which the cache does not see.
class FileRecord {
 public:
  static FileRecord& process() {
    static FileRecord* record = new FileRecord();  // never destroyed: sessions may outlive main
    return *record;
  }

  core::Status hold(const std::string& key) {
    std::lock_guard lk(mu_);
    if (const auto it = attached_.find(key); it != attached_.end() && it->second != key) {
      return Error::invalid_input(fmt::format(
          "{} is attached in another connection. Detach it there to open it here.", shown(key)));
    }
    ++holds_[key];
    return core::ok();
  }

  void release(const std::string& key) {
    std::lock_guard lk(mu_);
    const auto it = holds_.find(key);
    if (it == holds_.end() || --it->second > 0) return;
    holds_.erase(it);
    // The instance closes with its last session and its attachments with it.
    std::erase_if(attached_, [&](const auto& entry) { return entry.second == key; });
  }

  core::Status check(std::string_view instance, const std::string& file) {
    std::lock_guard lk(mu_);
    if (file == instance) return core::ok();
    return conflict(instance, file) ? Error::invalid_input(fmt::format(
                                          "{} is open in another connection. Close it there "
                                          "to attach it here.",
                                          shown(file)))
                                    : core::ok();
  }

  /// Remembers the path a key was first made from, for messages.
  void name(const std::string& key, const std::string& path) {
    std::lock_guard lk(mu_);
    names_.try_emplace(key, path);
  }

  /// A file created by its open was held by its path: from now on by its
  /// identity, as every other road names it.
  // Only a claim held once moves: the other holders of the path would
  // release a key that is no longer there.
  bool rekey(const std::string& from, const std::string& to) {
    std::lock_guard lk(mu_);
    const auto it = holds_.find(from);
    if (it == holds_.end() || it->second != 1 || holds_.contains(to)) return false;
    holds_.erase(it);
    holds_[to] = 1;
    for (auto& [file, instance] : attached_)
      if (instance == from) instance = to;
    return true;
  }

  std::vector<std::string> record(std::string_view instance,
                                  const std::vector<std::string>& files) {
    std::lock_guard lk(mu_);
    std::erase_if(attached_, [&](const auto& entry) { return entry.second == instance; });
    std::vector<std::string> conflicts;
    for (const std::string& f : files) {
      if (f == instance) continue;
      if (conflict(instance, f)) {
        conflicts.push_back(f);
      } else {
        attached_[f] = std::string(instance);
      }
    }
    return conflicts;
  }

 private:
  // Guarded by mu_.
  std::string shown(const std::string& key) const {
    const auto it = names_.find(key);
    return it == names_.end() ? key : it->second;
  }

  // Guarded by mu_.
  bool conflict(std::string_view instance, const std::string& file) const {
    if (holds_.contains(file)) return true;
    const auto it = attached_.find(file);
    return it != attached_.end() && it->second != instance;
  }

  std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> holds_;  // guarded by mu_: instance -> sessions
  std::map<std::string, std::string, std::less<>> attached_;  // guarded by mu_: file -> instance
  std::map<std::string, std::string, std::less<>> names_;     // guarded by mu_: key -> path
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

Error open_failure(char* message, bool read_only) {
  std::string text = message != nullptr ? message : "IO Error: DuckDB could not open the database";
  if (message != nullptr) duckdb_free(message);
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

std::string file_key(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
  const std::string shown = (ec ? p.lexically_normal() : canonical).string();
  // A hard link or any other name of a file is the same file: an existing
  // one is known by its device and inode, a missing one by its path.
  struct stat st {};
  if (::stat(shown.c_str(), &st) != 0) return shown;
  std::string key = fmt::format("file:{}:{}", static_cast<std::uint64_t>(st.st_dev),
                                static_cast<std::uint64_t>(st.st_ino));
  FileRecord::process().name(key, shown);
  return key;
}

void InstanceClaim::rekey(std::string key) {
  if (key_.empty() || key == key_) return;
  if (FileRecord::process().rekey(key_, key)) key_ = std::move(key);
}

core::Status check_attach(std::string_view instance, const std::string& file) {
  return FileRecord::process().check(instance, file);
}

std::vector<std::string> record_attached(std::string_view instance,
                                         const std::vector<std::string>& files) {
  return FileRecord::process().record(instance, files);
}

Result<OpenDatabase> open_duckdb(const core::ConnConfig& profile) {
  // Every road into DuckDB starts here: the library loads on the first open.
  ZV_TRY(load_library());
  const std::string path(core::ptext::trim_unicode(profile.database));
  const bool memory = path == kMemoryPath;
  const bool read_only = profile.read_only && !memory;
  if (!memory && !read_only && !folder_exists(path)) {
    return Error::make(core::ErrorKind::storage, fmt::format("The folder of {} does not exist.",
                                                             core::message_excerpt(path)));
  }
  // A FIFO or a device would hang DuckDB's open: the bounded helper refuses
  // anything but a regular file unread.
  std::error_code exists_ec;
  const bool existed = !memory && std::filesystem::exists(path, exists_ec);
  if (existed) ZV_TRY(core::open_user_file(path, "the database file"));
  ZV_ASSIGN_OR_RETURN(Config config, make_config(read_only));
  // Held before DuckDB opens the file, so that no ATTACH elsewhere starts meanwhile.
  static std::atomic<std::uint64_t> memory_instances{0};
  const std::string key =
      memory ? fmt::format("{}#{}", kMemoryPath, ++memory_instances) : file_key(path);
  ZV_TRY(FileRecord::process().hold(key));
  InstanceClaim claim(key);

  duckdb_database raw = nullptr;
  char* message = nullptr;
  // In-memory databases stay out of the cache: each session gets its own.
  const duckdb_state state = memory
                                 ? duckdb_open_ext(nullptr, &raw, config.get(), &message)
                                 : duckdb_get_or_create_from_cache(instance_cache(), path.c_str(),
                                                                   &raw, config.get(), &message);
  if (state == DuckDBError) {
    if (raw != nullptr) duckdb_close(&raw);
    return open_failure(message, read_only);
  }
  // A file this open created is from now on known as every other road names it.
  if (!memory && !existed) claim.rekey(file_key(path));
  OpenDatabase open{std::move(claim), Database(raw), nullptr};
  duckdb_connection connection = nullptr;
  if (duckdb_connect(raw, &connection) == DuckDBError) {
    return map_duckdb_error("IO Error: DuckDB could not connect to the database");
  }
  open.connection.reset(connection);
  return open;
}

}  // namespace zv::engines::duckdb
