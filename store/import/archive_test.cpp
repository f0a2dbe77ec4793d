/*
 * Builds small zip archives in memory and runs scan_archive over them with the DBeaver filter. The
 * cases cover which paths are accepted, the two limits and damaged input.
 */
#include "store/import/archive.h"

#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::store::import {
namespace {

using testing::ErrorIs;

struct Entry {
  std::string name;
  std::string bytes;
  bool symlink = false;
};

// A zip archive made in memory with libzip.
std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive releases its reference to the buffer. This extra one keeps the buffer
  // alive so that the finished bytes can be read back.
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // libzip does not copy these bytes and reads them only in zip_close, so they must stay in place
  // until then.
  std::vector<std::string> keep(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keep[i] = entries[i].bytes;
    zip_source_t* s = zip_source_buffer(z, keep[i].data(), keep[i].size(), 0);
    const zip_int64_t index = zip_file_add(z, entries[i].name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // The mode for a symbolic link goes into the upper 16 bits, where scan_archive looks for it.
    if (entries[i].symlink) zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  zip_close(z);
  zip_source_open(buffer);
  // The position at the end gives the size of the finished archive.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::vector<std::string> kept_paths(const std::string& zip) {
  auto r = scan_archive(zip, is_dbeaver_data_sources);
  // A failed scan also returns an empty list, so this check keeps it from passing as "nothing
  // matched".
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : *r) out.push_back(e.path);
  }
  return out;
}

TEST(ArchiveTest, TheDbeaverFilterAndLinks) {
  // Three of the eight entries pass. The others lack the folder or its dot, start with a capital
  // D, are a link or are a folder. The backslash path comes back with forward slashes.
  const std::string zip = make_zip({{"data-sources.json", "{}"},
                                    {".dbeaver/data-sources.JSON", "{}"},
                                    {"Project/.dbeaver/data-sources-2.json", "{}"},
                                    {"Project/.dbeaver/Data-sources.json", "{}"},
                                    {"Project\\.dbeaver\\data-sources-3.json", "{}"},
                                    {"Project/.dbeaver/data-sources-9.json", "x", true},
                                    {"Other/dbeaver/data-sources.json", "{}"},
                                    {".dbeaver/", ""}});
  ASSERT_TRUE(is_zip(zip));
  EXPECT_THAT(kept_paths(zip), ::testing::ElementsAre(".dbeaver/data-sources.JSON",
                                                      "Project/.dbeaver/data-sources-2.json",
                                                      "Project/.dbeaver/data-sources-3.json"));
}

TEST(ArchiveTest, CapsAndBrokenArchives) {
  std::vector<Entry> many;
  // The fillers use up all 10,000 places, so the matching entry after them is not visited.
  for (int i = 0; i < 10'000; ++i) many.push_back({"f" + std::to_string(i), ""});
  many.push_back({".dbeaver/data-sources.json", "{}"});
  EXPECT_TRUE(kept_paths(make_zip(many)).empty());

  // Two halves make exactly 16 MiB, which is allowed; one more byte is refused.
  const std::string half(8u * 1024 * 1024, 'x');
  EXPECT_THAT(scan_archive(make_zip({{"a/.dbeaver/data-sources.json", half},
                                     {"b/.dbeaver/data-sources.json", half + "y"}}),
                           is_dbeaver_data_sources),
              ErrorIs(core::ErrorKind::invalid_input, "The archive holds too much data to be a connection list."));
  EXPECT_TRUE(scan_archive(make_zip({{"a/.dbeaver/data-sources.json", half}, {"b/.dbeaver/data-sources.json", half}}),
                           is_dbeaver_data_sources)
                  .has_value());

  std::string cut = make_zip({{".dbeaver/data-sources.json", std::string(1000, 'z')}});
  // The central directory sits at the end of a zip file, so the cut removes it and opening fails.
  cut.resize(cut.size() / 2);
  EXPECT_THAT(scan_archive(cut, is_dbeaver_data_sources),
              ErrorIs(core::ErrorKind::invalid_input, "The file is not a valid zip archive."));
  EXPECT_FALSE(is_zip("PK\x03"));
}

}  // namespace
}  // namespace zv::store::import
