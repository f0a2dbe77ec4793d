#pragma once

// The open result of a Snowflake statement: the rows that came with the
// answer, then the further chunks, a few at a time, the next few downloading
// ahead while the window reads.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"
#include "engines/snowflake/client.h"

namespace zv::engines::snowflake {

/// The most chunk downloads one batch runs at once.
inline constexpr std::size_t kChunkBatch = 4;

/// The most chunks downloaded ahead of the page that needs them: their
/// bodies are all a cursor holds beyond one batch's rows.
inline constexpr std::size_t kChunksAhead = 4;

/// Downloads started for the first chunks of a cursor before a page asks for
/// them. Going away ends the ones still in flight (through `client`, when
/// set) and waits for them.
struct ChunksAhead {
  std::deque<std::future<core::Result<std::string>>> bodies;
  /// Carried by the downloads, raised when they are abandoned.
  std::shared_ptr<std::atomic<bool>> token = std::make_shared<std::atomic<bool>>(false);
  SnowflakeClient* client = nullptr;

  ChunksAhead() = default;
  ChunksAhead(ChunksAhead&& o) noexcept
      : bodies(std::exchange(o.bodies, {})), token(o.token), client(o.client) {}
  ChunksAhead& operator=(ChunksAhead&& o) noexcept;
  ~ChunksAhead() { stop(); }
  void stop();
};

struct ResultCursor {
  std::vector<RowType> columns;
  /// Converted rows not yet handed out, in result order.
  std::deque<core::Row> rows;
  /// Chunks not yet downloaded, in the answer's order.
  std::deque<Chunk> chunks;
  core::json::Value chunk_headers = core::json::Value::object();
  std::optional<std::string> qrmk;
  std::optional<std::size_t> text_limit;
  std::optional<std::size_t> binary_limit;
  /// Chunk bodies are Arrow streams rather than JSON text.
  bool arrow_chunks = false;
  /// Reading the whole result: every batch takes four chunks.
  bool whole_result = false;
  /// Bodies on their way for the first `ahead.bodies.size()` of `chunks`.
  ChunksAhead ahead;
};

struct ResultPage {
  std::vector<core::Row> rows;
  /// Rows remain after this page.
  bool has_more = false;
};

/// Fetches one chunk's body; called from several threads at once.
using ChunkDownload = std::function<core::Result<std::string>(const Chunk&)>;
/// Turns one chunk's body into rows.
using ChunkParse = std::function<core::Result<std::vector<core::Row>>(std::string_view body)>;

/// Inflating a gzip chunk stops past this many bytes.
inline constexpr std::size_t kMaxInflatedChunkBytes = 512ULL * 1024 * 1024;

/// A gzip body (by its magic number) inflated, within `cap` bytes; any other
/// body as it is.
core::Result<std::string> unpack_chunk(std::string body, std::size_t cap = kMaxInflatedChunkBytes);

/// Fetches one chunk from its storage URL with the answer's `chunkHeaders`
/// (or, without them, the `qrmk` encryption headers); never the session's
/// token. https only (http only when the session itself is plain http to
/// this machine), and a redirect is refused rather than followed. Runs on the
/// client's kept chunk connections; `token`, when set, ends it once raised.
core::Result<std::string> download_chunk(SnowflakeClient& client, const Chunk& chunk,
                                         const core::json::Value& chunk_headers,
                                         const std::optional<std::string>& qrmk,
                                         std::shared_ptr<std::atomic<bool>> token = nullptr);

/// The rows of a JSON chunk ("[...],[...]"), converted by the cursor's columns.
core::Result<std::vector<core::Row>> parse_json_chunk(const ResultCursor& cursor,
                                                      std::string_view body);

/// The rows of an Arrow IPC stream, every record batch in order; an empty
/// stream has none. A stream that cannot be read is "unreadable result: …".
core::Result<std::vector<core::Row>> arrow_rows(std::string_view bytes,
                                                const std::vector<RowType>& columns,
                                                std::optional<std::size_t> text_limit,
                                                std::optional<std::size_t> binary_limit);

/// A downloaded chunk's rows, read as Arrow or JSON as the cursor's answer said.
core::Result<std::vector<core::Row>> parse_chunk(const ResultCursor& cursor, std::string_view body);

/// True for "arrow" in any letter case.
bool is_arrow_format(const std::optional<std::string>& format);

/// The cursor of a finished statement's data: its inline rows (JSON, or a
/// base64 Arrow stream) converted, its chunks pending.
core::Result<ResultCursor> build_result_cursor(QueryData data,
                                               std::optional<std::size_t> text_limit,
                                               std::optional<std::size_t> binary_limit);

/// How many of the pending chunks the next batch takes for `wanted` rows.
std::size_t chunk_batch_size(const ResultCursor& cursor, std::size_t wanted);

/// At most `limit` rows, fewer once the page's cells pass the page budget
/// (the first row always goes); downloads chunks only when the queue runs dry, and
/// one more when the page ends where the queue does, so `has_more` is exact.
core::Result<ResultPage> next_page(ResultCursor& cursor, const ChunkDownload& download,
                                   const ChunkParse& parse, std::size_t limit);

}  // namespace zv::engines::snowflake
