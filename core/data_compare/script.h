#pragma once

// The synchronising script of a compare: its header as comment lines, then
// one statement per line ending in ";".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_compare/merge.h"
#include "core/data_compare/sync_statements.h"
#include "core/result.h"

namespace zv::core::data_compare {

/// The longest script shown in the window (2 MiB).
inline constexpr std::size_t kMaxCompareScriptBytes = 2 * 1024 * 1024;

/// Where a script goes. Errors pass through `write_compare_script` unchanged,
/// so a writer reports them in the form its caller wants (`file_error`).
class ScriptWriter {
 public:
  virtual ~ScriptWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

/// The write buffer of a saved script.
inline constexpr std::size_t kScriptWriteBuffer = 8 * 1024;

/// Gathers writes into pieces of `buffer_bytes` for a slower sink (a file
/// writer); a piece larger than the buffer goes through whole. The sink's
/// errors come back unchanged; after one, the writer refuses further writes
/// with the same error.
class BufferedScriptWriter final : public ScriptWriter {
 public:
  using Sink = std::function<Status(std::string_view bytes)>;
  explicit BufferedScriptWriter(Sink sink, std::size_t buffer_bytes = kScriptWriteBuffer);
  Status write(std::string_view bytes) override;
  /// Hands what is buffered to the sink.
  Status flush() override;

 private:
  Sink sink_;
  std::string buffer_;
  std::size_t limit_;
  std::optional<Error> failed_;
};

/// "Makes {target} on {target connection} match {source} on {source
/// connection}.\n{n} to insert, {n} to update, {n} to delete. Review before
/// running." Every control character of the four names becomes a space, so
/// that a name cannot end its comment line.
std::string compare_script_header(std::string_view target_name, std::string_view target_connection,
                                  std::string_view source_name, std::string_view source_connection,
                                  const CompareCounts& counts);

/// Writes "-- {line}\n" per header line (split at LF, a final CR dropped, any
/// other control character written as a space; no line for an empty header or
/// after a final LF), then "{statement};\n" per statement of the stream, then
/// flushes. Returns the number of statements. What was written before an
/// error stays written.
Result<std::uint64_t> write_compare_script(SyncStatementStream stream, std::string_view header,
                                           ScriptWriter& writer);

/// The whole script in memory when it takes at most `limit` bytes; nullopt
/// (not an error) when it would take more.
Result<std::optional<std::string>> compare_script_text(
    SyncStatementStream stream, std::string_view header,
    std::uint64_t limit = kMaxCompareScriptBytes);

}  // namespace zv::core::data_compare
