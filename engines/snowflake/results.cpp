#include "engines/snowflake/results.h"

#include <algorithm>
#include <thread>

#include "engines/snowflake/values.h"

namespace zv::engines::snowflake {
namespace {

core::Error internal(std::string_view message) {
  core::Error e = core::Error::make(core::ErrorKind::internal, message);
  e.action.reset();
  return e;
}

// Downloads the batch at once, then parses the bodies in chunk order. Rows of
// the chunks before a failure stay queued; removed chunks never come back.
core::Status fetch_chunk_batch(ResultCursor& cursor, const ChunkDownload& download,
                               const ChunkParse& parse, std::size_t wanted) {
  const std::size_t n = std::min(chunk_batch_size(cursor, wanted), cursor.chunks.size());
  std::vector<Chunk> batch(cursor.chunks.begin(), cursor.chunks.begin() + static_cast<long>(n));
  cursor.chunks.erase(cursor.chunks.begin(), cursor.chunks.begin() + static_cast<long>(n));
  std::vector<std::optional<core::Result<std::string>>> bodies(n);
  {
    std::vector<std::jthread> running;
    running.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      running.emplace_back([&, i] { bodies[i] = download(batch[i]); });
  }
  for (auto& body : bodies)
    if (!*body) return std::move(*body).error();
  for (auto& body : bodies) {
    ZV_ASSIGN_OR_RETURN(auto rows, parse(**body));
    for (auto& row : rows) cursor.rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

bool is_arrow_format(const std::optional<std::string>& format) {
  if (!format || format->size() != 5) return false;
  std::string lower = *format;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "arrow";
}

core::Result<ResultCursor> build_result_cursor(QueryData data,
                                               std::optional<std::size_t> text_limit,
                                               std::optional<std::size_t> binary_limit) {
  ResultCursor c;
  c.text_limit = text_limit;
  c.binary_limit = binary_limit;
  c.arrow_chunks =
      !data.rowset && (!data.query_result_format || is_arrow_format(data.query_result_format));
  if (data.rowset_base64 && !data.rowset_base64->empty())
    return internal("unreadable result: Arrow results cannot be read yet");
  if (data.rowset)
    for (auto& row : json_rows(*data.rowset, data.rowtype, text_limit, binary_limit))
      c.rows.push_back(std::move(row));
  c.columns = std::move(data.rowtype);
  c.chunks.assign(data.chunks.begin(), data.chunks.end());
  c.chunk_headers = std::move(data.chunk_headers);
  c.qrmk = std::move(data.qrmk);
  return c;
}

std::size_t chunk_batch_size(const ResultCursor& cursor, std::size_t wanted) {
  if (cursor.whole_result) return kChunkBatch;
  std::size_t n = 0;
  std::uint64_t total = 0;
  for (const Chunk& chunk : cursor.chunks) {
    if (n == kChunkBatch || (n > 0 && total >= wanted)) break;
    ++n;
    if (!chunk.row_count) break;  // an unknown count counts as enough
    total += *chunk.row_count;
  }
  return n;
}

core::Result<ResultPage> next_page(ResultCursor& cursor, const ChunkDownload& download,
                                   const ChunkParse& parse, std::size_t limit) {
  ResultPage page;
  page.rows.reserve(std::min<std::size_t>(limit, 4096));
  while (page.rows.size() < limit) {
    if (!cursor.rows.empty()) {
      page.rows.push_back(std::move(cursor.rows.front()));
      cursor.rows.pop_front();
    } else if (!cursor.chunks.empty()) {
      ZV_TRY(fetch_chunk_batch(cursor, download, parse, limit - page.rows.size()));
    } else {
      break;
    }
  }
  while (cursor.rows.empty() && !cursor.chunks.empty() && page.rows.size() == limit)
    ZV_TRY(fetch_chunk_batch(cursor, download, parse, 1));
  page.has_more = !cursor.rows.empty();
  return page;
}

}  // namespace zv::engines::snowflake
