#pragma once

// Two small pieces the jobs share: a byte sink with a size limit for scripts
// too large to show, and a reader of a file's lines (the compare journal).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::core::transfer {

/// A growable byte string that never holds more than its limit. A write that
/// would pass the limit appends nothing, sets the overflow mark and fails with
/// "the script is too large"; exactly the limit fits.
class ScriptBuffer {
 public:
  explicit ScriptBuffer(std::uint64_t limit) : limit_(limit) {}
  /// The number of bytes written (all of them) or the overflow failure.
  Result<std::size_t> write(std::string_view bytes);
  bool overflowed() const { return overflow_; }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::uint64_t limit_;
  bool overflow_ = false;
};

/// Reads a file line by line: each line without its LF or CR LF; a last line
/// without a line feed is still a line. Not thread-safe.
class LineReader {
 public:
  /// storage "File error: {}" when the file cannot be opened.
  static Result<LineReader> open(const std::string& path);
  /// The next line; nullopt at the end; a read failure or text that is not
  /// UTF-8 is an error.
  std::optional<Result<std::string>> next();

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace zv::core::transfer
