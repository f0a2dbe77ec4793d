/*
 * Writes a stream of synchronising statements out as a script, with the header first as "--"
 * comment lines. One loop, write_compare_script, serves both destinations through the ScriptWriter
 * interface: BufferedScriptWriter gathers pieces for a sink, and BufferWriter collects the text in
 * memory up to a limit. An error from the stream or the writer stops the loop and goes back to the
 * caller. compare_script_text makes one exception and turns an overflow of its buffer into an
 * empty optional.
 */
#include "core/data_compare/script.h"

#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/transfer/buffers.h"

namespace zv::core::data_compare {
namespace {

// Every C0 and C1 control character and DEL becomes a space: a CR or LF
// inside a "--" comment would end it and the rest of the line would run.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back(' ');
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // In UTF-8 a C1 control is two bytes, C2 then 80 to 9F. Both give way to one space, since a
      // lone second byte would leave the text malformed.
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class BufferWriter final : public ScriptWriter {
 public:
  explicit BufferWriter(std::uint64_t limit) : buffer_(limit) {}
  Status write(std::string_view bytes) override {
    auto r = buffer_.write(bytes);
    if (!r) return file_error(r.error().message);
    return ok();
  }
  Status flush() override { return ok(); }
  transfer::ScriptBuffer& buffer() { return buffer_; }

 private:
  transfer::ScriptBuffer buffer_;
};

}  // namespace

BufferedScriptWriter::BufferedScriptWriter(Sink sink, std::size_t buffer_bytes)
    : sink_(std::move(sink)), limit_(buffer_bytes) {
  buffer_.reserve(limit_);
}

Status BufferedScriptWriter::write(std::string_view bytes) {
  if (failed_) return *failed_;
  // With a limit of 8 and 5 bytes held, 5 more would make 10, so the held bytes go out first and
  // the new ones wait.
  if (buffer_.size() + bytes.size() > limit_) {
    ZV_TRY(flush());
    // The buffer is empty here, so handing a large piece straight to the sink keeps the order of
    // the bytes.
    if (bytes.size() >= limit_) {
      Status st = sink_(bytes);
      if (!st) failed_ = st.error();
      return st;
    }
  }
  buffer_.append(bytes);
  return ok();
}

Status BufferedScriptWriter::flush() {
  if (failed_) return *failed_;
  if (buffer_.empty()) return ok();
  Status st = sink_(buffer_);
  // Cleared on failure too: the stored error stops later calls, so these bytes are not sent a
  // second time.
  buffer_.clear();
  if (!st) failed_ = st.error();
  return st;
}

std::string compare_script_header(std::string_view target_name, std::string_view target_connection,
                                  std::string_view source_name, std::string_view source_connection,
                                  const CompareCounts& counts) {
  return fmt::format(
      "Makes {} on {} match {} on {}.\n{} to insert, {} to update, {} to delete. Review before "
      "running.",
      without_controls(target_name), without_controls(target_connection),
      without_controls(source_name), without_controls(source_connection), counts.only_in_source,
      counts.different, counts.only_in_target);
}

Result<std::uint64_t> write_compare_script(SyncStatementStream stream, std::string_view header,
                                           ScriptWriter& writer) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t nl = header.find('\n', start);
    std::string_view line =
        header.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ZV_TRY(writer.write(fmt::format("-- {}\n", without_controls(line))));
    // A header that ends in LF leaves `start` at its size instead, and the loop ends without an
    // extra empty comment line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::uint64_t count = 0;
  while (auto item = stream.next()) {
    if (!*item) return std::move(*item).error();
    std::string line = std::move((*item)->statement.text);
    line.append(";\n");
    ZV_TRY(writer.write(line));
    ++count;
  }
  ZV_TRY(writer.flush());
  return count;
}

Result<std::optional<std::string>> compare_script_text(SyncStatementStream stream,
                                                       std::string_view header,
                                                       std::uint64_t limit) {
  BufferWriter writer(limit);
  auto written = write_compare_script(std::move(stream), header, writer);
  if (!written) {
    // An overflow also reaches this point as a write error, so the buffer is asked first; other
    // failures are passed on.
    if (writer.buffer().overflowed()) return std::optional<std::string>();
    return std::move(written).error();
  }
  std::string text = writer.buffer().take();
  // without_controls lets malformed bytes through, so names in the header can still spoil the
  // text.
  if (!is_valid_utf8(text)) return Error::internal("the script is not valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

}  // namespace zv::core::data_compare
