/*
 * Reads chosen entries of a zip archive held in memory, without writing anything to disk.
 * scan_archive walks the entries in order, rules out folders and links, asks the caller's filter
 * about the path and only then unpacks the data. Failures reported by libzip become the same "not
 * a valid zip archive" error. The DBeaver path test serves as such a filter and expects forward
 * slashes, which the scan has already put in place.
 */
#include "store/import/archive.h"

#include <memory>

#include <zip.h>

#include "core/profile/text.h"

namespace zv::store::import {
namespace {

constexpr std::string_view kNotZip = "The file is not a valid zip archive.";

// Discarding frees the archive without writing changes, along with the source it took over.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

core::Error not_zip() { return core::Error::invalid_input(kNotZip); }

}  // namespace

// An archive with no entries starts with a different signature and gives false.
bool is_zip(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

core::Result<std::vector<ArchiveEntry>> scan_archive(std::string_view bytes,
                                                     const std::function<bool(std::string_view path)>& keep) {
  zip_error_t error;
  zip_error_init(&error);
  // The source does not own the bytes; the archive is only read.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return not_zip();
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    // The archive takes over the source only when opening succeeds, so after a failure it must be
    // freed here.
    zip_source_free(source);
    return not_zip();
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return not_zip();
  // Entries past the limit are ignored without an error.
  const zip_uint64_t visit = std::min<zip_uint64_t>(static_cast<zip_uint64_t>(count), kMaxArchiveEntries);
  std::vector<ArchiveEntry> out;
  std::uint64_t kept = 0;
  for (zip_uint64_t i = 0; i < visit; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return not_zip();
    std::string path(st.name);
    if (path.empty() || path.back() == '/' || path.back() == '\\') continue;
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &os, &attributes) != 0) return not_zip();
    // Unix archives keep the file mode in the upper 16 bits, so mode 0120777 gives 0xA000 here.
    if (os == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0xF000) == 0xA000) continue;  // a symbolic link
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (!keep(path)) continue;
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) return not_zip();
    // One byte past the limit, so that the sum check trips on a large entry.
    std::string data;
    const std::size_t cap = kMaxArchiveKeptBytes + 1;
    // The declared size is only a first guess, bounded by the cap; the loop grows the buffer if
    // more data comes.
    data.resize(std::min<std::size_t>(cap, (st.valid & ZIP_STAT_SIZE) ? st.size : 65536));
    std::size_t have = 0;
    for (;;) {
      if (have == data.size()) {
        if (data.size() >= cap) break;
        // The added one lets a buffer of size zero grow.
        data.resize(std::min(cap, data.size() * 2 + 1));
      }
      const zip_int64_t n = zip_fread(file.get(), data.data() + have, data.size() - have);
      if (n < 0) return not_zip();
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    // The limit covers all kept entries together, so many small ones can reach it too.
    kept += have;
    if (kept > kMaxArchiveKeptBytes) {
      return core::Error::invalid_input("The archive holds too much data to be a connection list.");
    }
    out.push_back({std::move(path), std::move(data)});
  }
  return out;
}

bool is_dbeaver_data_sources(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  // The slash in the suffix stops a folder such as "my.dbeaver" from matching.
  if (folder != ".dbeaver" && !folder.ends_with("/.dbeaver")) return false;
  if (file.size() < 12 || !file.starts_with("data-sources")) return false;
  const std::size_t dot = file.rfind('.');
  return dot != std::string_view::npos && core::ptext::ascii_lower(file.substr(dot + 1)) == "json";
}

}  // namespace zv::store::import
