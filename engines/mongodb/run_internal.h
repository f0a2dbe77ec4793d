#pragma once

// Running translated shell commands: cursors, the shapes that turn replies
// into rows or write summaries, and the page reader with one document of
// look-ahead. Shared by the session's sources; includes the driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// A server cursor. A transaction-bound one may only be read through the
/// transaction's client session. Dropping it ends the cursor on the server
/// (the driver sends killCursors for an unfinished one); it must be dropped
/// on the client it came from, before that client's session ends.
struct OpenCursor {
  CursorPtr cursor;
  bool transaction_bound = false;
};

struct WriteSummary {
  std::uint64_t affected = 0;
  std::vector<std::string> notices;
};

/// What one shell command gave: nothing, a write summary, a cursor or documents.
using RunOutput = std::variant<std::monostate, WriteSummary, OpenCursor, std::vector<Document>>;

/// Runs `command` on `client`, inside `session` when given. A cursor command
/// gives an open cursor pinned to the server that answered it; other shapes
/// read the reply (a reply that left a cursor open has it killed at once).
/// Read commands pass `read_prefs` (none inside a transaction).
core::Result<RunOutput> run_shell_command(const ShellCommand& command, mongoc_client_t* client,
                                          mongoc_client_session_t* session,
                                          const mongoc_read_prefs_t* read_prefs);

/// The next document, nullopt at the end. A transaction-bound cursor without
/// `session` fails with "The transaction of this result has ended.".
core::Result<std::optional<Document>> next_document(OpenCursor& cursor,
                                                    mongoc_client_session_t* session);

struct Page {
  std::vector<Document> documents;
  bool has_more = false;
};

/// Up to `size` documents, the held look-ahead first, then one more read into
/// `look_ahead` so that `has_more` is exact. An error discards the page.
core::Result<Page> read_page(OpenCursor& cursor, std::optional<Document>& look_ahead,
                             std::uint32_t size, mongoc_client_session_t* session);

/// Runs a cursor-returning command and opens its cursor, pinned to the server
/// that answered (or bound to `session`).
core::Result<OpenCursor> run_cursor_command(mongoc_client_t* client, std::string_view database,
                                            const bson_t& command, mongoc_client_session_t* session,
                                            const mongoc_read_prefs_t* read_prefs);

/// A copy of a cursor command whose batches hold `size` documents: a find's
/// `batchSize`, or the `cursor.batchSize` of the commands that take a cursor
/// document (aggregate, listCollections, listIndexes), set in place or added
/// last. Other commands are copied unchanged.
Document with_batch_size(const bson_t& command, std::int32_t size);

/// At most `limit` documents of a cursor command's result, in the server's order.
core::Result<std::vector<Document>> collect_documents(mongoc_client_t* client,
                                                      std::string_view database,
                                                      const bson_t& command, std::size_t limit);

}  // namespace zv::engines::mongodb
