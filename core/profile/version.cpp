/*
 * Pulls a version out of free-form text and reads files through a fixed-size buffer.
 * parse_major_version works on the word chosen by parse_version_word, whose helpers pass views
 * into the caller's text and copy only the final word. open_buffered_reader hands an open
 * descriptor to a BufferedReader, which owns it from then on.
 */
#include "core/profile/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/profile/text.h"
#include "core/text.h"

namespace zv::core {
namespace {

// Splits at Unicode white space; a run of spaces yields no empty words. The results point into
// `s`, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    // Decoding moves `i` past the code point, so its first byte is kept to end or start a word
    // there.
    const std::size_t at = i;
    const char32_t c = ptext::next_code_point(s, i);
    if (is_unicode_space(c)) {
      if (in_word) out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// Nullopt means the marker is absent; an empty view means nothing follows it. The caller falls
// back only on nullopt.
std::optional<std::string_view> first_word_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto w = words(text.substr(at + marker.size()));
  if (w.empty()) return std::string_view();
  return w.front();
}

bool starts_with_digit(std::string_view w) { return !w.empty() && w[0] >= '0' && w[0] <= '9'; }

// Expects digits only. Testing after each digit keeps the 64-bit sum from wrapping: 12345678901
// passes the limit at its eleventh digit.
std::optional<std::uint32_t> parse_run(std::string_view run) {
  std::uint64_t v = 0;
  for (char c : run) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::string> parse_version_word(std::string_view text) {
  std::optional<std::string_view> word = first_word_after(text, "Distrib ");
  if (!word) word = first_word_after(text, " from ");
  if (!word) {
    // Dotted words get a full pass first, so a bare number earlier in the text does not win over
    // "16.4".
    for (auto w : words(text)) {
      if (starts_with_digit(w) && w.find('.') != std::string_view::npos) {
        word = w;
        break;
      }
    }
  }
  if (!word) {
    for (auto w : words(text)) {
      if (starts_with_digit(w)) {
        word = w;
        break;
      }
    }
  }
  if (!word) return std::nullopt;
  std::string_view w = *word;
  while (!w.empty() && (w.back() == ',' || w.back() == ')' || w.back() == ';')) w.remove_suffix(1);
  return std::string(w);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_version(std::string_view text) {
  auto word = parse_version_word(text);
  if (!word) return std::nullopt;
  std::vector<std::string_view> runs;
  // Views into `word`, which must stay alive until the runs are parsed. "15beta2" gives the runs
  // "15" and "2", hence 15.2.
  std::string_view w = *word;
  std::size_t i = 0;
  while (i < w.size()) {
    if (w[i] < '0' || w[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    runs.push_back(w.substr(start, i - start));
  }
  if (runs.empty()) return std::nullopt;
  auto major = parse_run(runs[0]);
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (runs.size() > 1) minor = parse_run(runs[1]).value_or(0);
  return std::pair{*major, minor};
}

BufferedReader::BufferedReader(int fd) : fd_(fd), buf_(new char[kBufferedReaderBytes]) {}

BufferedReader::~BufferedReader() { ::close(fd_); }

Result<std::size_t> BufferedReader::read(std::span<char> out) {
  // The same answer as at the end of the file, so a read loop needs a non-empty span.
  if (out.empty()) return std::size_t{0};
  // The file is touched only once the buffer is drained, which keeps the bytes in order even when
  // request sizes vary.
  if (pos_ == filled_) {
    // A request at least as large as the buffer goes straight to the file.
    if (out.size() >= kBufferedReaderBytes) {
      while (true) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return file_error(std::error_code(errno, std::system_category()));
      }
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get(), kBufferedReaderBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return file_error(std::error_code(errno, std::system_category()));
    pos_ = 0;
    filled_ = static_cast<std::size_t>(n);
    if (n == 0) return std::size_t{0};
  }
  // May be less than asked: after two reads of 100,000 bytes from a full buffer, a third gets the
  // remaining 62,144.
  const std::size_t take = std::min(out.size(), filled_ - pos_);
  std::memcpy(out.data(), buf_.get() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::unique_ptr<BufferedReader>> open_buffered_reader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(std::error_code(errno, std::system_category()));
  // Reading a folder fails only at the first read on Linux; refuse it here.
  struct stat st {};
  // Only a confirmed folder is refused here. No reader owns the descriptor yet, so this branch has
  // to close it itself.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return file_error(std::make_error_code(std::errc::is_a_directory));
  }
  // The constructor is private and reachable through friendship, which std::make_unique does not
  // have.
  return std::unique_ptr<BufferedReader>(new BufferedReader(fd));
}

}  // namespace zv::core
