/*
 * Collects script bytes up to a limit, and reads a file as lines checked for valid UTF-8. A
 * LineReader gets its file from open; next then gives one line per call, and nullopt marks the
 * end.
 */
#include "core/transfer/buffers.h"

#include <cerrno>
#include <system_error>

#include "core/file_io.h"

namespace zv::core::transfer {

Result<std::size_t> ScriptBuffer::write(std::string_view bytes) {
  // Checked before appending, so a refused write leaves the collected bytes as they were.
  if (bytes_.size() + bytes.size() > limit_) {
    overflow_ = true;
    return Error::invalid_input("the script is too large");
  }
  bytes_.append(bytes);
  return bytes.size();
}

Result<LineReader> LineReader::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return file_error(std::error_code(errno, std::generic_category()));
  LineReader r;
  r.file_.reset(f);
  return r;
}

std::optional<Result<std::string>> LineReader::next() {
  std::string line;
  bool any = false;
  while (true) {
    const int c = std::fgetc(file_.get());
    if (c == EOF) {
      // fgetc gives EOF for an end and for a failure alike; ferror tells them apart.
      if (std::ferror(file_.get())) return Result<std::string>(file_error(std::error_code(EIO, std::generic_category())));
      // A last line without a line feed still counts; after "a\n" there is nothing more.
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return Result<std::string>(Error::invalid_input("stream did not contain valid UTF-8"));
  return Result<std::string>(std::move(line));
}

}  // namespace zv::core::transfer
