#pragma once

// The zip archives two tools export (DBeaver projects, JetBrains settings):
// entries are never extracted, only matched by name and read into memory,
// with caps on how many are looked at and how much is kept.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zv::store::import {

inline constexpr std::size_t kMaxArchiveEntries = 10'000;
inline constexpr std::uint64_t kMaxArchiveKeptBytes = 16u * 1024 * 1024;

struct ArchiveEntry {
  /// The stored name with '\' read as '/'.
  std::string path;
  std::string bytes;
};

/// True for bytes that begin with a zip local header.
bool is_zip(std::string_view bytes);

/// The entries `keep` accepts among the first 10,000, in archive order;
/// folders and symbolic links are passed over. invalid_input "The file is not
/// a valid zip archive." or "The archive holds too much data to be a
/// connection list." (kept entries over 16 MiB together).
core::Result<std::vector<ArchiveEntry>> scan_archive(std::string_view bytes,
                                                     const std::function<bool(std::string_view path)>& keep);

/// The DBeaver filter: ".dbeaver/data-sources*.json" at the top or in a
/// project folder, the extension in any case.
bool is_dbeaver_data_sources(std::string_view path);

}  // namespace zv::store::import
