#pragma once

// Version numbers out of server and tool version texts, and a buffered
// reader for the input files of long-running jobs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.h"

namespace zv::core {

/// The version word of a version text: the word after "Distrib ", else after
/// " from ", else the first word starting with a digit and holding a ".",
/// else the first word starting with a digit; trailing ",", ")" and ";" cut.
std::optional<std::string> parse_version_word(std::string_view text);

/// Major and minor from the version word's digit runs (minor 0 when absent or
/// too large); nullopt when there is no usable major number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_version(std::string_view text);


inline constexpr std::size_t kBufferedReaderBytes = 262'144;

/// An open file behind a 256 KiB read buffer. Not thread-safe; closing
/// happens when it is dropped.
class BufferedReader {
 public:
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  /// Reads up to `out.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> out);

 private:
  friend Result<std::unique_ptr<BufferedReader>> open_buffered_reader(const std::string& path);
  explicit BufferedReader(int fd);
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

/// Opens an existing file for reading only; `storage` "File error: ..." when
/// it cannot be opened (missing, no access, a folder).
Result<std::unique_ptr<BufferedReader>> open_buffered_reader(const std::string& path);

}  // namespace zv::core
