#pragma once

// The file-system layer of the scripts folder. The reconcile goes through it
// for every listing, read, write and removal, so that tests can count what is
// opened and make folders or files fail (tests run as root, which ignores
// file modes).
//
// The system layer holds one descriptor of the scripts folder and reaches
// every path below it level by level with openat(O_NOFOLLOW | O_DIRECTORY):
// a level that was swapped for a symbolic link after it was checked makes the
// operation fail (ELOOP, ENOTDIR) instead of leading out of the folder.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::store::scripts_folder {

/// A failure of the operating system (`code` is its errno), or one of ours
/// with its own `text` (`code` 0).
struct FsError {
  int code = 0;
  std::string text;

  /// The system's text for `code` unless a text of our own was given.
  std::string message() const;
};

template <class T>
using FsResult = std::expected<T, FsError>;

enum class ItemType : std::uint8_t { file, directory, link, other };

struct ItemInfo {
  ItemType type = ItemType::other;
  std::uint64_t size = 0;
  /// Milliseconds since 1970, the sub-millisecond part dropped; 0 before 1970.
  std::int64_t mtime_ms = 0;
};

struct ListedItem {
  std::string name;
  /// The item's own metadata (links not followed), or why it could not be read.
  FsResult<ItemInfo> info;
};

/// One open scripts folder. Paths are relative to it, levels joined with "/";
/// "" is the folder itself. Levels that are empty, "." or ".." are refused
/// (EINVAL). Blocking; one thread at a time.
class FolderHandle {
 public:
  virtual ~FolderHandle() = default;

  /// The user id that owned the folder when it was opened.
  virtual std::uint32_t owner() const = 0;

  /// The items of folder `dir` in the order the system lists them, without
  /// "." and "..". A failure part way through fails the whole listing.
  virtual FsResult<std::vector<ListedItem>> list(std::string_view dir) = 0;
  /// Metadata of `rel` itself; nullopt when nothing is there (not an error).
  virtual FsResult<std::optional<ItemInfo>> lstat(std::string_view rel) = 0;
  /// Metadata of `rel`, a final link followed.
  virtual FsResult<ItemInfo> stat(std::string_view rel) = 0;
  /// The whole content of the regular file `rel`, opened without following a
  /// final link and without blocking. EFBIG once more than `limit` bytes are
  /// seen (at most `limit` + 1 are read).
  virtual FsResult<std::string> read(std::string_view rel, std::uint64_t limit) = 0;
  /// Creates the one folder `rel`; its parent must exist.
  virtual FsResult<void> make_dir(std::string_view rel) = 0;
  /// Replaces `rel` with `bytes` through a temporary ".{name}.{uuid}.tmp" in
  /// the same folder (created exclusively), synced, renamed over the target,
  /// the folder synced. A replaced file keeps its mode (its set-ID and sticky
  /// bits only when the new file has its owner and group); a new one gets 0666
  /// less the umask. A failure leaves the target as it was and no temporary.
  virtual FsResult<void> write_atomic(std::string_view rel, std::string_view bytes) = 0;
  virtual FsResult<void> remove_file(std::string_view rel) = 0;
  /// Removes the folder `rel` when it is empty.
  virtual FsResult<void> remove_dir(std::string_view rel) = 0;
};

class FolderFs {
 public:
  virtual ~FolderFs() = default;
  /// The absolute path with links and "."/".." resolved (realpath).
  virtual FsResult<std::string> canonical(const std::string& path) = 0;
  /// Opens the folder at a canonical path. ENOTDIR when it is not a folder.
  virtual FsResult<std::unique_ptr<FolderHandle>> open(const std::string& canonical) = 0;
};

/// The real file system. Shared, without state; any thread.
FolderFs& system_folder_fs();

}  // namespace zv::store::scripts_folder
