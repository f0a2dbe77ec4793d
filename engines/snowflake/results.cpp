/*
 * Turns the data of a finished statement into pages of rows. build_result_cursor converts the rows
 * that came inline and queues the chunks; next_page then hands out queued rows and, when they run
 * dry, has a batch of chunks downloaded and parsed into the same queue. The cursor carries all the
 * state between calls, and its downloads ahead match the front of its chunk list one to one, so
 * both must be popped together. Downloads run on threads of their own, while the cursor is changed
 * only on the caller's thread. Downloading and parsing are passed in as functions, which keeps the
 * paging free of any network or format detail.
 */
#include "engines/snowflake/results.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include "core/redact.h"

#include "engines/snowflake/arrow.h"
#include "engines/snowflake/values.h"

namespace zv::engines::snowflake {
namespace {

// Clears whatever action the error was made with, so internal errors carry none.
core::Error internal(std::string_view message) {
  core::Error e = core::Error::make(core::ErrorKind::internal, message);
  e.action.reset();
  return e;
}

// Starts the downloads of the first `n` chunks that are not on their way yet.
void start_downloads(ResultCursor& cursor, const ChunkDownload& download, std::size_t n) {
  // The loop indexes `chunks` by position, so the count must not pass the chunks still pending.
  n = std::min(n, cursor.chunks.size());
  // The number of bodies is also the index of the first chunk without a download: with two on
  // their way and n = 4, chunks 2 and 3 are started. With n or more already there, nothing
  // happens.
  while (cursor.ahead.bodies.size() < n) {
    // std::async copies the function and the chunk into the new task, so popping the chunk from
    // the cursor later leaves the download its own copy.
    cursor.ahead.bodies.push_back(
        std::async(std::launch::async, download, cursor.chunks[cursor.ahead.bodies.size()]));
  }
}

// Waits for the batch (those already downloading ahead and the rest, all at
// once), then parses the bodies in chunk order. Rows of the chunks before a
// failure stay queued; removed chunks never come back.
core::Status fetch_chunk_batch(ResultCursor& cursor, const ChunkDownload& download,
                               const ChunkParse& parse, std::size_t wanted) {
  // For a whole result chunk_batch_size answers a full batch even when fewer chunks are left,
  // hence the second bound.
  const std::size_t n = std::min(chunk_batch_size(cursor, wanted), cursor.chunks.size());
  start_downloads(cursor, download, n);
  std::vector<core::Result<std::string>> bodies;
  bodies.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Blocks until this download is done. The body and its chunk leave their queues in the same
    // pass, which keeps the remaining downloads lined up with the remaining chunks.
    bodies.push_back(cursor.ahead.bodies.front().get());
    cursor.ahead.bodies.pop_front();
    cursor.chunks.pop_front();
  }
  // The whole batch is checked before anything is parsed, so one failed download means no rows
  // from this batch. A parse failure comes later and leaves the rows of the chunks before it in
  // the queue.
  for (auto& body : bodies)
    if (!body) return std::move(body).error();
  for (auto& body : bodies) {
    ZV_ASSIGN_OR_RETURN(auto rows, parse(*body));
    // Swapping with an empty string gives the memory back at once, where clear() may keep it. The
    // rows are used after this, so a parser must return rows that own their text.
    std::string().swap(*body);
    for (auto& row : rows) cursor.rows.push_back(std::move(row));
  }
  return {};
}

// The reason may quote text from the data, so it goes through redaction before it becomes a
// message.
core::Error unreadable(std::string_view why) {
  return internal(core::redact_secrets(fmt::format("unreadable result: {}", why)));
}

core::Error unreadable_chunk(std::string_view why) {
  return internal(core::redact_secrets(fmt::format("unreadable result chunk: {}", why)));
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned, so bytes from 0x80 up fail the upper bound instead of turning negative.
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos)
      return false;
  return true;
}

// Carriage returns and line feeds are refused because they would end the header line and start
// another. Tabs, an empty value and bytes from 0x80 up pass.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

core::Result<std::string> unpack_chunk(std::string body, std::size_t cap) {
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b)
    return body;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, not a zlib one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return unreadable_chunk("the inflater did not start");
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), UINT32_MAX));
  std::string out;
  char buffer[32 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // The reason is copied out of the stream before inflateEnd closes it.
      const std::string why =
          z.msg ? z.msg : (rc == Z_BUF_ERROR ? "the gzip data ends early" : "bad gzip data");
      inflateEnd(&z);
      return unreadable_chunk(why);
    }
    const std::size_t produced = sizeof buffer - z.avail_out;
    // Checked before appending, so the output never grows past the cap; a body of exactly `cap`
    // bytes still passes.
    if (out.size() + produced > cap) {
      inflateEnd(&z);
      return unreadable_chunk(fmt::format("the chunk is larger than {} MiB", cap / (1024 * 1024)));
    }
    out.append(buffer, produced);
    // No output, no input left and no end marker: the stream was cut short, and looping on would
    // get no further.
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return unreadable_chunk("the gzip data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

ChunksAhead& ChunksAhead::operator=(ChunksAhead&& o) noexcept {
  // Assigning to itself would otherwise stop its own downloads. For any other source the old
  // downloads are ended and waited for before their futures are replaced.
  if (this != &o) {
    stop();
    bodies = std::exchange(o.bodies, {});
    token = o.token;
    client = o.client;
  }
  return *this;
}

void ChunksAhead::stop() {
  // This return also protects a move: the moved-from object still shares the token with the new
  // owner, and interrupting through it would cancel the downloads it just gave away.
  if (bodies.empty()) return;
  // Must come before the futures are cleared, since clearing waits for them. Without a client they
  // simply run to their end.
  if (client != nullptr) client->interrupt_chunks(token);
  // A future of std::async waits for its download as it goes.
  bodies.clear();
}

core::Result<std::string> download_chunk(SnowflakeClient& client, const Chunk& chunk,
                                         const core::json::Value& chunk_headers,
                                         const std::optional<std::string>& qrmk,
                                         std::shared_ptr<std::atomic<bool>> token) {
  const bool plain_local = client.base_url().starts_with("http://");
  if (!chunk.url.starts_with("https://") && !(plain_local && chunk.url.starts_with("http://")))
    return internal("unreadable result chunk: the chunk's address is not an https URL");
  common::HttpRequest req;
  req.method = "GET";
  req.url = chunk.url;
  bool any = false;
  if (chunk_headers.is_object()) {
    for (const auto& m : chunk_headers.members()) {
      // Members that are not strings are skipped and do not count, so headers made up only of such
      // members still fall back to the key below.
      if (!m.value.is_string()) continue;
      any = true;
      if (!header_name_ok(m.key) || !header_value_ok(m.value.as_string()))
        return core::Error::network("A result chunk's storage header is not a valid HTTP header.");
      req.headers.push_back({m.key, m.value.as_string()});
    }
  }
  if (!any && qrmk) {
    req.headers.push_back({"x-amz-server-side-encryption-customer-key", *qrmk});
    req.headers.push_back({"x-amz-server-side-encryption-customer-algorithm", "AES256"});
  }
  // The URL's query is its signature: only the path is logged.
  const std::size_t scheme = chunk.url.find("://");
  const std::size_t path = chunk.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  spdlog::debug("snowflake: GET chunk {}",
                path == std::string::npos
                    ? std::string("/")
                    : chunk.url.substr(path, chunk.url.find('?', path) - path));
  req.cancel_token = std::move(token);
  std::string body;
  auto sent = client.send_chunk(req, body);
  // The values may hold the encryption key, so they are wiped before either outcome of the request
  // is handled.
  for (auto& h : req.headers) OPENSSL_cleanse(h.value.data(), h.value.size());
  if (!sent) return request_error(client.error_context(), sent.error());
  if (sent->status >= 300 && sent->status < 400)
    return unreadable_chunk(
        fmt::format("the storage service answered a redirect (HTTP {})", sent->status));
  return unpack_chunk(std::move(body));
}

core::Result<std::vector<core::Row>> parse_json_chunk(const ResultCursor& cursor,
                                                      std::string_view body) {
  // A chunk is a list of rows without its outer brackets: `["1"],["2"]` becomes `[["1"],["2"]]`,
  // and an empty body becomes `[]`, which has no rows.
  std::string text;
  text.reserve(body.size() + 2);
  text += '[';
  text.append(body);
  text += ']';
  auto parsed = core::json::read_text<std::vector<std::vector<core::json::Value>>>(
      text,
      [](const core::json::Value& v)
          -> core::json::Read<std::vector<std::vector<core::json::Value>>> {
        std::vector<std::vector<core::json::Value>> rows;
        auto r = core::json::read_into(v, rows);
        if (!r) return std::unexpected(std::move(r).error());
        return rows;
      });
  if (!parsed) return unreadable_chunk(parsed.error());
  return json_rows(*parsed, cursor.columns, cursor.text_limit, cursor.binary_limit);
}

core::Result<std::vector<core::Row>> arrow_rows(std::string_view bytes,
                                                const std::vector<RowType>& columns,
                                                std::optional<std::size_t> text_limit,
                                                std::optional<std::size_t> binary_limit) {
  std::vector<core::Row> out;
  // Legitimate columns take at least a bit per value; null-typed ones take
  // none, so the cells a stream may make are bounded by its size.
  std::uint64_t cells_left = 8 * static_cast<std::uint64_t>(bytes.size()) + 65'536;
  auto read = arrow::read_stream(bytes, [&](const arrow::RecordBatch& batch) -> arrow::Read<void> {
    // Only columns known on both sides are counted, and at least one, so the division below cannot
    // be by zero and batches without columns still use up the allowance.
    const std::uint64_t width =
        std::max<std::size_t>(1, std::min(batch.columns.size(), columns.size()));
    const auto length = static_cast<std::uint64_t>(batch.length);
    // Divides rather than multiplies, so a huge length cannot overflow. A stream of 1,000 bytes
    // may make 73,536 cells, which at four columns is 18,384 rows across all its batches together.
    if (length > cells_left / width)
      return std::unexpected(
          std::string("Ipc error: the batches hold more values than the stream has bytes for"));
    cells_left -= length * width;
    auto rows = arrow_batch_rows(batch, columns, text_limit, binary_limit);
    if (out.empty())
      out = std::move(rows);
    else
      out.insert(out.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
    return {};
  });
  if (!read) return unreadable(read.error());
  return out;
}

// Reads only the format flag, the columns and the two limits of the cursor and changes nothing in
// it.
core::Result<std::vector<core::Row>> parse_chunk(const ResultCursor& cursor,
                                                 std::string_view body) {
  if (cursor.arrow_chunks)
    return arrow_rows(body, cursor.columns, cursor.text_limit, cursor.binary_limit);
  return parse_json_chunk(cursor, body);
}

bool is_arrow_format(const std::optional<std::string>& format) {
  if (!format || format->size() != 5) return false;
  std::string lower = *format;
  // Only ASCII letters are folded, so the answer does not depend on the locale.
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
  // Inline JSON rows settle the format as JSON whatever the format field says. Without them a
  // missing format means Arrow, and a named one is Arrow only if it says so.
  c.arrow_chunks =
      !data.rowset && (!data.query_result_format || is_arrow_format(data.query_result_format));
  if (data.rowset) {
    for (auto& row : json_rows(*data.rowset, data.rowtype, text_limit, binary_limit))
      c.rows.push_back(std::move(row));
  } else if (data.rowset_base64) {
    auto bytes = arrow::decode_base64(*data.rowset_base64);
    // The encoded text is no longer needed and is dropped before the rows are built, so both are
    // not held together.
    data.rowset_base64.reset();
    if (!bytes) return unreadable(bytes.error());
    ZV_ASSIGN_OR_RETURN(auto rows, arrow_rows(*bytes, data.rowtype, text_limit, binary_limit));
    for (auto& row : rows) c.rows.push_back(std::move(row));
  }
  // Moved only now, because the conversions above still read the column types from `data`.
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
    // At least one chunk is taken, even for zero wanted rows. With 250 wanted and chunks of 100,
    // the total goes 100, 200, 300 and the batch is three chunks.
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
  // Capped so that a very large limit does not reserve memory for rows that may never come.
  page.rows.reserve(std::min<std::size_t>(limit, 4096));
  core::PageBudget budget;
  while (page.rows.size() < limit && !budget.full()) {
    if (!cursor.rows.empty()) {
      // Measured before the move, which would leave an emptied row to count.
      budget.add(cursor.rows.front());
      page.rows.push_back(std::move(cursor.rows.front()));
      cursor.rows.pop_front();
    } else if (!cursor.chunks.empty()) {
      ZV_TRY(fetch_chunk_batch(cursor, download, parse, limit - page.rows.size()));
    } else {
      break;
    }
  }
  // Entered only when the page ended because it was full. A chunk can turn out to hold no rows, so
  // this repeats until a row is queued or the chunks run out.
  while (cursor.rows.empty() && !cursor.chunks.empty() &&
         (page.rows.size() == limit || budget.full()))
    ZV_TRY(fetch_chunk_batch(cursor, download, parse, 1));
  // The next chunks download while the window shows this page.
  start_downloads(cursor, download, kChunksAhead);
  // The queue alone is enough here: after the loop above it can be empty only when no chunks are
  // left.
  page.has_more = !cursor.rows.empty();
  return page;
}

}  // namespace zv::engines::snowflake
