#pragma once

// Whether a program or library found on this machine may be run or loaded:
// another local user who can change the file, or any folder on its way, could
// otherwise have this user run code of theirs with this user's rights.

#include <cstdint>
#include <optional>
#include <string>

namespace zv::core {

enum class TrustRule : std::uint8_t {
  /// Owned by this user or root and writable by no one else, and every link
  /// on the way this user's or root's: what a search finds must be, since
  /// anyone could have put it where the search looks.
  owner_and_writers,
  /// Writable by no one else; the owner is the one the user chose.
  writers,
};

/// Why `path` cannot be trusted under `rule`; nullopt when it can. The file
/// and its folder must be writable only by their owner; every folder above
/// them too, except that a folder open to all with the sticky bit (as /tmp)
/// is allowed there. Checked along the path as given and again after links
/// are resolved. The reason names the path at fault: "{p} belongs to another
/// user", "other users can change {p}", "{p} is another user's link",
/// "{p} cannot be read". Relative paths are taken from the working folder.
std::optional<std::string> untrusted_path_reason(const std::string& path, TrustRule rule);

}  // namespace zv::core
