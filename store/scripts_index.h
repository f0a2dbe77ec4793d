#pragma once

// The scripts-folder index: for every saved script mirrored as a file in the
// scripts folder, which file it went to and what both sides looked like at the
// last reconcile. Kept as the key-value entry "scripts_folder:index".

#include <cstdint>
#include <map>
#include <string>

#include "core/json/json.h"

namespace zv::store {

struct ScriptsIndexEntry {
  /// Relative to the index's root, components joined with "/". A path read
  /// back must stay inside the folder: no empty, "." or ".." component, no
  /// leading "/", no backslash or NUL.
  std::string path;
  std::string file;    // fingerprint of the file's bytes
  std::string script;  // fingerprint of the saved script
  std::uint64_t len = 0;
  std::int64_t mtime = 0;  // ms since 1970, 0 before

  /// The `entries` map, by script id. A path that leaves the folder is a
  /// reading error, so the whole index reads as unusable.
  static core::json::Read<std::map<std::string, ScriptsIndexEntry>> map_from_value(
      const core::json::Value& v);
  bool operator==(const ScriptsIndexEntry&) const = default;
};

struct ScriptsIndex {
  std::string root;
  std::map<std::string, ScriptsIndexEntry> entries;  // by script id, byte order

  core::json::Value to_value() const;
  /// An object (missing members default) or an array [root, entries].
  static core::json::Read<ScriptsIndex> from_value(const core::json::Value& v);
  bool operator==(const ScriptsIndex&) const = default;
};

/// True when `path` is a relative path that stays inside its folder.
bool is_contained_relative_path(std::string_view path);

}  // namespace zv::store
