/*
 * Runs translated shell commands through the C driver and turns each reply into the output its
 * result shape asks for. A Cursor shape goes through run_cursor_command and leaves a server cursor
 * open; the other shapes call run_command, release a cursor the reply left open, and then read
 * rows, a count or a write summary out of the BSON. next_document reads an open cursor one copied
 * document at a time, and read_page and collect_documents are loops over it. Views made by
 * sub_view borrow the reply's bytes, so the reply has to outlive them.
 */
#include <fmt/format.h>

#include "engines/mongodb/errors.h"
#include "engines/mongodb/run_internal.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/values.h"

namespace zv::engines::mongodb {
namespace {

// Bounds how many inserted ids a notice spells out: 25 ids give the first 20 and then " and 5
// more".
constexpr std::size_t kMaxIdsInNotice = 20;

// Points `out` at the bytes under `key` without copying, so it is valid only while `doc` lives
// unchanged and needs no bson_destroy. False when the key is missing or holds another type than
// `array` asks for.
bool sub_view(const bson_t& doc, const char* key, bool array, bson_t& out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return false;
  std::uint32_t n = 0;
  const std::uint8_t* data = nullptr;
  if (array && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &n, &data);
  } else if (!array && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &n, &data);
  } else {
    return false;
  }
  return bson_init_static(&out, data, n);
}

/// The document elements of an array, copied, in order.
std::vector<Document> documents_of(const bson_t& array) {
  std::vector<Document> out;
  bson_iter_t it;
  for (bson_iter_init(&it, &array); bson_iter_next(&it);) {
    // Elements of other types are skipped, so the result can be shorter than the array.
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    std::uint32_t n = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &n, &data);
    out.emplace_back(bson_new_from_data(data, n));
  }
  return out;
}

std::vector<Document> first_batch(const bson_t& reply) {
  bson_t cursor, batch;
  // A reply lacking either level gives no documents, not an error.
  if (!sub_view(reply, "cursor", false, cursor) || !sub_view(cursor, "firstBatch", true, batch))
    return {};
  return documents_of(batch);
}

// A one-field document. A null `value` becomes a BSON null, so the caller still gets a row to
// show.
Document single(const char* key, const bson_value_t* value) {
  Document d = new_document();
  if (value) {
    bson_append_value(d.get(), key, -1, value);
  } else {
    bson_append_null(d.get(), key, -1);
  }
  return d;
}

/// A reply that left a server cursor open (a runCommand of a cursor command):
/// only its first batch is shown, so the rest is released at once.
void kill_reply_cursor(mongoc_client_t* client, const bson_t& reply,
                       mongoc_client_session_t* session) {
  bson_t cursor;
  if (!sub_view(reply, "cursor", false, cursor)) return;
  std::optional<std::int64_t> id = reply_integer(cursor, "id");
  bson_iter_t it;
  // Id 0 means the server has already finished the cursor, so there is nothing to kill.
  if (!id || *id == 0 || !bson_iter_init_find(&it, &cursor, "ns") || !BSON_ITER_HOLDS_UTF8(&it))
    return;
  std::string ns = bson_iter_utf8(&it, nullptr);
  // Split at the first dot, since a collection name may hold dots itself: "shop.orders.old" is
  // database "shop" and collection "orders.old".
  const std::size_t dot = ns.find('.');
  if (dot == std::string::npos) return;
  // The kill runs in the session of the command that opened the cursor. Its outcome is dropped, as
  // the reply to show is already in hand.
  Document kill = new_document();
  // The server takes the first key as the command's name, so this append has to come first.
  BSON_APPEND_UTF8(kill.get(), "killCursors", ns.substr(dot + 1).c_str());
  bson_t ids;
  BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &ids);
  BSON_APPEND_INT64(&ids, "0", *id);
  // The array must be closed before `kill` is used, because an open child leaves its parent
  // unfinished.
  bson_append_array_end(kill.get(), &ids);
  (void)run_command(client, ns.substr(0, dot), *kill, session, nullptr);
}

std::string shell_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  return out;
}

}  // namespace

core::Result<OpenCursor> run_cursor_command(mongoc_client_t* client, std::string_view database,
                                            const bson_t& command, mongoc_client_session_t* session,
                                            const mongoc_read_prefs_t* read_prefs) {
  bson_error_t error{};
  // Pinned to one server, so that every getMore goes where the cursor lives.
  mongoc_server_description_t* server =
      session ? nullptr : mongoc_client_select_server(client, false, read_prefs, &error);
  // With a session `server` is null by design, so only the case without one is an error.
  if (!session && !server) return map_client_error(error);
  bson_t opts = BSON_INITIALIZER;
  if (server) {
    BSON_APPEND_INT32(&opts, "serverId",
                      static_cast<std::int32_t>(mongoc_server_description_id(server)));
    // The id is already copied into `opts`, so the description can go at once.
    mongoc_server_description_destroy(server);
  }
  // Puts the session into `opts`, which both the command and the cursor's later reads use.
  if (session && !mongoc_client_session_append(session, &opts, &error)) {
    bson_destroy(&opts);
    return map_client_error(error);
  }
  bson_t reply;
  const std::string db(database);
  const bool ok = mongoc_client_command_with_opts(client, db.c_str(), &command, read_prefs, &opts,
                                                  &reply, &error);
  if (!ok) {
    // The driver fills `reply` on failure too. The error is built from it before it is destroyed.
    core::Error e = map_client_error(error, &reply);
    bson_destroy(&reply);
    bson_destroy(&opts);
    return e;
  }
  // The cursor takes the reply (its first batch) and the options that bind it.
  CursorPtr cursor(mongoc_cursor_new_from_command_reply_with_opts(client, &reply, &opts));
  // Only the options are freed here: the cursor now owns `reply`, and destroying it as well would
  // free it twice.
  bson_destroy(&opts);
  if (!cursor)
    return make_error(core::ErrorKind::server, "The server did not answer with a cursor.");
  const bson_t* error_reply = nullptr;
  // A cursor object can exist and still carry an error from its reply, so a non-null pointer is
  // not enough.
  if (mongoc_cursor_error_document(cursor.get(), &error, &error_reply))
    return map_client_error(error, error_reply);
  return OpenCursor{std::move(cursor), session != nullptr};
}

core::Result<RunOutput> run_shell_command(const ShellCommand& command, mongoc_client_t* client,
                                          mongoc_client_session_t* session,
                                          const mongoc_read_prefs_t* read_prefs) {
  if (command.shape.kind == ShapeKind::Cursor) {
    ZV_ASSIGN_OR_RETURN(
        OpenCursor cursor,
        run_cursor_command(client, command.database, *command.command, session, read_prefs));
    return RunOutput(std::move(cursor));
  }
  ZV_ASSIGN_OR_RETURN(Document reply,
                      run_command(client, command.database, *command.command, session, read_prefs));
  // Runs for every shape below; it does nothing when the reply has no cursor or the cursor's id is
  // 0.
  kill_reply_cursor(client, *reply, session);
  const ResultShape& shape = command.shape;
  std::vector<Document> docs;
  bson_iter_t it;
  switch (shape.kind) {
    // Handled before the switch; listed so that the switch names this kind too.
    case ShapeKind::Cursor:
      break;
    case ShapeKind::Reply:
      docs.push_back(clean_reply(*reply));
      return RunOutput(std::move(docs));
    case ShapeKind::ReplyField: {
      const bool found = bson_iter_init_find(&it, reply.get(), shape.field.c_str());
      // The value is looked up under `field` but shown under `label`. A missing field gives one
      // row holding null.
      docs.push_back(single(shape.label.c_str(), found ? bson_iter_value(&it) : nullptr));
      return RunOutput(std::move(docs));
    }
    case ShapeKind::FirstBatch:
      return RunOutput(first_batch(*reply));
    case ShapeKind::FirstBatchCount: {
      std::vector<Document> batch = first_batch(*reply);
      // The count arrives as field `n` of the first document. An empty batch means that nothing
      // matched, so it counts as 0.
      std::int64_t n = batch.empty() ? 0 : reply_integer(*batch.front(), "n").value_or(0);
      Document d = new_document();
      BSON_APPEND_INT64(d.get(), "count", n);
      docs.push_back(std::move(d));
      return RunOutput(std::move(docs));
    }
    case ShapeKind::DistinctValues: {
      bson_t values;
      if (sub_view(*reply, "values", true, values)) {
        for (bson_iter_init(&it, &values); bson_iter_next(&it);)
          docs.push_back(single("value", bson_iter_value(&it)));
      }
      return RunOutput(std::move(docs));
    }
    case ShapeKind::DatabaseList: {
      bson_t list;
      if (sub_view(*reply, "databases", true, list)) docs = documents_of(list);
      return RunOutput(std::move(docs));
    }
    case ShapeKind::ReplyValue: {
      bson_t value;
      // A null `value` is not a document, so a command that found nothing gives no rows.
      if (sub_view(*reply, "value", false, value)) docs.emplace_back(bson_copy(&value));
      return RunOutput(std::move(docs));
    }
    case ShapeKind::Inserted: {
      WriteSummary w{affected_count(*reply), {}};
      std::vector<std::string> ids;
      // The ids come from the translated command's shape, as an insert reply holds a count but no
      // ids.
      for (std::size_t i = 0; i < shape.ids.size() && i < kMaxIdsInNotice; ++i) {
        std::string text;
        write_shell_value(text, shape.ids[i].get(), false, 0);
        ids.push_back(std::move(text));
      }
      const std::string more = shape.ids.size() > kMaxIdsInNotice
                                   ? fmt::format(" and {} more", shape.ids.size() - kMaxIdsInNotice)
                                   : "";
      w.notices.push_back(fmt::format("Inserted ids: {}{}", shell_ids(ids), more));
      return RunOutput(std::move(w));
    }
    case ShapeKind::Updated: {
      WriteSummary w{affected_count(*reply), {}};
      std::vector<std::string> upserted;
      bson_t list;
      if (sub_view(*reply, "upserted", true, list)) {
        for (bson_iter_init(&it, &list); bson_iter_next(&it);) {
          bson_iter_t id;
          // Each entry is a document with the upserted `_id` inside; an entry without one is
          // passed over.
          if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &id) &&
              bson_iter_find(&id, "_id")) {
            std::string text;
            write_shell_value(text, *bson_iter_value(&id), false, 0);
            upserted.push_back(std::move(text));
          }
        }
      }
      // The affected count includes upserted documents, so they are taken off: 1 affected with 1
      // upserted is 0 matched. The check keeps the unsigned subtraction from wrapping.
      const std::uint64_t matched =
          w.affected >= upserted.size() ? w.affected - upserted.size() : 0;
      w.notices.push_back(fmt::format("Matched {} · modified {}", matched,
                                      reply_integer(*reply, "nModified").value_or(0)));
      if (!upserted.empty())
        w.notices.push_back(fmt::format("Upserted ids: {}", shell_ids(upserted)));
      return RunOutput(std::move(w));
    }
    case ShapeKind::Written:
      return RunOutput(WriteSummary{affected_count(*reply), {}});
    case ShapeKind::Acknowledged:
      return RunOutput(std::monostate{});
  }
  return RunOutput(std::monostate{});
}

core::Result<std::optional<Document>> next_document(OpenCursor& cursor,
                                                    mongoc_client_session_t* session) {
  // Checked before the cursor is touched, since its reads need the session that opened it.
  if (cursor.transaction_bound && !session) {
    return make_error(core::ErrorKind::invalid_input, "The transaction of this result has ended.");
  }
  const bson_t* doc = nullptr;
  // The driver's document is valid only until the next read of the cursor, hence the copy.
  if (mongoc_cursor_next(cursor.cursor.get(), &doc))
    return std::optional<Document>(Document(bson_copy(doc)));
  bson_error_t error{};
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure; this call tells them apart.
  if (mongoc_cursor_error_document(cursor.cursor.get(), &error, &reply))
    return map_client_error(error, reply);
  return std::optional<Document>();
}

// With size 2 over five documents, the first call reads three, returns two and holds the third.
// The second returns the held one and the fourth and holds the fifth; the last returns the fifth
// with has_more false.
core::Result<Page> read_page(OpenCursor& cursor, std::optional<Document>& look_ahead,
                             std::uint32_t size, mongoc_client_session_t* session) {
  Page page;
  if (look_ahead) {
    page.documents.push_back(std::move(*look_ahead));
    look_ahead.reset();
  }
  while (page.documents.size() < size) {
    ZV_ASSIGN_OR_RETURN(std::optional<Document> next, next_document(cursor, session));
    if (!next) return page;
    page.documents.push_back(std::move(*next));
  }
  ZV_ASSIGN_OR_RETURN(std::optional<Document> extra, next_document(cursor, session));
  if (extra) {
    look_ahead = std::move(*extra);
    page.has_more = true;
  }
  return page;
}

Document with_batch_size(const bson_t& command, std::int32_t size) {
  Document out = new_document();
  bson_iter_t it;
  if (!bson_iter_init(&it, &command)) return out;
  // A command's name is its first key, so a later key called "find" does not count.
  const bool find = bson_iter_next(&it) && std::string_view(bson_iter_key(&it)) == "find";
  bool set = false;
  for (bson_iter_init(&it, &command); bson_iter_next(&it);) {
    const std::string_view key = bson_iter_key(&it);
    if (find && key == "batchSize") {
      BSON_APPEND_INT32(out.get(), "batchSize", size);
      set = true;
    } else if (!find && key == "cursor" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_t old, cursor;
      std::uint32_t n = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&it, &n, &data);
      bson_init_static(&old, data, n);
      BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &cursor);
      // The noinit variant is needed because the BEGIN macro has already set up `cursor`. Leaving
      // out the old batchSize avoids having the key twice.
      bson_copy_to_excluding_noinit(&old, &cursor, "batchSize", nullptr);
      BSON_APPEND_INT32(&cursor, "batchSize", size);
      bson_append_document_end(out.get(), &cursor);
      set = true;
    } else {
      bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
    }
  }
  // Only a find gains the key: {find: "t"} with size 100 becomes {find: "t", batchSize: 100}.
  if (find && !set) BSON_APPEND_INT32(out.get(), "batchSize", size);
  return out;
}

core::Result<std::vector<Document>> collect_documents(mongoc_client_t* client,
                                                      std::string_view database,
                                                      const bson_t& command, std::size_t limit) {
  ZV_ASSIGN_OR_RETURN(OpenCursor cursor,
                      run_cursor_command(client, database, command, nullptr, nullptr));
  std::vector<Document> out;
  // A limit of 0 still runs the command but reads no document. Leaving early drops the cursor,
  // which ends it on the server.
  while (out.size() < limit) {
    ZV_ASSIGN_OR_RETURN(std::optional<Document> next, next_document(cursor, nullptr));
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

}  // namespace zv::engines::mongodb
