// The database-level helpers (db.runCommand(...), db.getCollectionNames() ...)
// and the show commands.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/translate_internal.h"

namespace zv::engines::mongodb {

using core::Result;
using namespace internal;

namespace {

// Some commands are sent to this database whatever the current one is: adminCommand(), currentOp()
// and `show dbs`.
constexpr std::string_view kAdmin = "admin";

ResultShape shape(ShapeKind kind) { return ResultShape{kind, {}, {}, {}}; }

// `key` becomes the first key and so the command name; callers must put further keys after it.
Document one_key(std::string_view key, const Value& v) {
  Document d = new_document();
  put(d, key, v);
  return d;
}

// `authorizedCollections` together with `nameOnly` lets a user who may not list the whole database
// still get the collections they can access. Without `nameOnly` the reply also carries each
// collection's options.
Document list_collections(bool names_only) {
  Document d = one_key("listCollections", int32_value(1));
  if (names_only) put(d, "nameOnly", bool_value(true));
  put(d, "authorizedCollections", bool_value(true));
  return d;
}

/// The command of runCommand()/adminCommand(): 'ping' is { ping: 1 }; a
/// document with at least one key is taken as written.
Result<Document> command_argument(const ShellCall& m) {
  auto fail = [&] {
    return translate_error(fmt::format("{}() needs a command such as {{ ping: 1 }}.", m.name));
  };
  if (m.args.empty()) return fail();
  const Value& a = m.args[0];
  if (a.type() == BSON_TYPE_UTF8) {
    std::string_view name = string_of(a);
    // A BSON key cannot hold U+0000, so such a name cannot become a command.
    if (name.find('\0') != std::string_view::npos) return fail();
    return one_key(name, int32_value(1));
  }
  if (a.type() == BSON_TYPE_DOCUMENT) {
    Document d = value_as_document(a.get());
    // An empty document has no first key and therefore names no command.
    if (bson_count_keys(d.get()) == 0) return fail();
    return d;
  }
  return fail();
}

/// Appends every key of `options`; one that `target` already has replaces its
/// value in place. The options' own keys are unique, so only the few keys the
/// target started with are looked up, which keeps a document of many options linear.
void append_all(Document& target, const std::optional<Document>& options) {
  if (!options) return;
  // Holds copies of the keys, not views, because the writes to `target` below can move or replace
  // the buffer that views would point into.
  std::vector<std::string> initial;
  bson_iter_t it;
  bson_iter_init(&it, target.get());
  while (bson_iter_next(&it)) initial.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
  bson_iter_init(&it, options->get());
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (std::find(initial.begin(), initial.end(), key) != initial.end()) {
      put(target, key, *bson_iter_value(&it));
    } else {
      // Appends directly, without the scan for an existing key that put makes each time; this is
      // valid because the key is not in `initial` and does not occur twice in the options.
      bson_append_value(target.get(), key.data(), static_cast<int>(key.size()),
                        bson_iter_value(&it));
    }
  }
}

}  // namespace

Result<ShellCommand> translate_database_call(const DbCall& statement, std::string_view database) {
  // The branches compare the exact method name and each returns, so a name that none of them
  // handles reaches the error at the end.
  const ShellCall& m = statement.method;
  const std::string_view n = m.name;
  struct Simple {
    std::string_view method;
    std::string_view command;
  };
  // Helpers that read no argument and answer the reply document.
  constexpr Simple kReplies[] = {{"stats", "dbStats"},
                                 {"hello", "hello"},
                                 {"isMaster", "isMaster"},
                                 {"hostInfo", "hostInfo"},
                                 {"serverStatus", "serverStatus"},
                                 {"getUsers", "usersInfo"},
                                 {"getRoles", "rolesInfo"}};
  // Each row becomes a command with the value 1 on the target database: stats() sends { dbStats: 1
  // }.
  for (const auto& s : kReplies) {
    if (n == s.method)
      return make_server_command(database, one_key(s.command, int32_value(1)),
                                 shape(ShapeKind::Reply));
  }
  if (n == "version") {
    // buildInfo returns a whole document, from which the shape picks one field.
    return make_server_command(database, one_key("buildInfo", int32_value(1)),
                               ResultShape{ShapeKind::ReplyField, "version", "version", {}});
  }
  if (n == "getName") {
    // The name is read from the `db` field of the server's reply, not taken from `database`, so
    // even getName() makes a round trip.
    Document d = one_key("dbStats", int32_value(1));
    put(d, "scale", int32_value(1));
    return make_server_command(database, std::move(d),
                               ResultShape{ShapeKind::ReplyField, "db", "name", {}});
  }
  // The number 1 stands where a collection name would be and makes this an aggregate on the
  // database.
  if (n == "aggregate") return translate_aggregate(m, int32_value(1), database);
  if (n == "currentOp") {
    return make_server_command(kAdmin, one_key("currentOp", int32_value(1)),
                               shape(ShapeKind::Reply));
  }
  if (n == "runCommand" || n == "adminCommand") {
    ZV_ASSIGN_OR_RETURN(Document cmd, command_argument(m));
    // A command written with a `cursor` key is answered in a batch, so its documents become the
    // rows. { aggregate: 'c', pipeline: [], cursor: {} } gives FirstBatch, whereas { find: 'c' }
    // has no such key and shows the whole reply as one row.
    ShapeKind kind = has_key(*cmd, "cursor") ? ShapeKind::FirstBatch : ShapeKind::Reply;
    return make_server_command(n == "adminCommand" ? kAdmin : database, std::move(cmd),
                               shape(kind));
  }
  if (n == "getCollectionNames") {
    return make_server_command(database, list_collections(true), shape(ShapeKind::Cursor));
  }
  if (n == "listCollections" || n == "getCollectionInfos") {
    ZV_ASSIGN_OR_RETURN(auto filter, optional_object_argument(m.args, 0, n, "filter"));
    Document d = list_collections(false);
    if (filter) put(d, "filter", document_value(**filter));
    return make_server_command(database, std::move(d), shape(ShapeKind::Cursor));
  }
  if (n == "createCollection") {
    if (m.args.empty() || m.args[0].type() != BSON_TYPE_UTF8) {
      return translate_error("createCollection() needs a name in quotes.");
    }
    ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 1, n, "options"));
    Document d = one_key("create", m.args[0]);
    // Added after the name so that `create` stays the first key.
    append_all(d, options);
    return make_server_command(database, std::move(d), shape(ShapeKind::Acknowledged));
  }
  if (n == "createView") {
    if (m.args.size() < 2 || m.args[0].type() != BSON_TYPE_UTF8 ||
        m.args[1].type() != BSON_TYPE_UTF8) {
      return translate_error("createView() needs a name, a source collection and a pipeline.");
    }
    std::vector<Value> pipeline;
    // The pipeline may be left out, which gives an empty one and a view that shows its source
    // unchanged. An explicit null is refused, unlike for the options, where null counts as absent.
    if (m.args.size() > 2) {
      if (m.args[2].type() != BSON_TYPE_ARRAY)
        return translate_error("createView(): the pipeline must be an array.");
      pipeline = elements(m.args[2].get());
    }
    ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 3, n, "options"));
    Document d = one_key("create", m.args[0]);
    put(d, "viewOn", m.args[1]);
    put(d, "pipeline", array_value(pipeline));
    // `viewOn` and `pipeline` are already set, so an option of either name replaces that value
    // instead of adding a second key.
    append_all(d, options);
    return make_server_command(database, std::move(d), shape(ShapeKind::Acknowledged));
  }
  if (n == "dropDatabase") {
    return make_server_command(database, one_key("dropDatabase", int32_value(1)),
                               shape(ShapeKind::Acknowledged));
  }
  return translate_error(
      fmt::format("`db.{}()` is not supported. Name a collection, e.g. db.orders.find().",
                  core::message_excerpt(n)));
}

// Any target other than "dbs" lists collections, so the caller has to reject unknown targets
// beforehand.
ShellCommand build_show_command(std::string_view target, std::string_view current_database) {
  if (target == "dbs") {
    Document d = one_key("listDatabases", int32_value(1));
    // With `nameOnly` false the server also returns each database's size.
    put(d, "nameOnly", bool_value(false));
    return make_server_command(kAdmin, std::move(d), shape(ShapeKind::DatabaseList));
  }
  return make_server_command(current_database, list_collections(true), shape(ShapeKind::Cursor));
}

}  // namespace zv::engines::mongodb
