// Collection writes (inserts, updates, deletes, findAndModify) and the index
// and collection commands.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/translate_internal.h"

namespace zv::engines::mongodb {

using core::Result;
using namespace internal;

namespace {

using Args = std::span<const Value>;

// Leaves the field, label and id list empty, for commands whose reply is described by the kind
// alone; inserts build their shape by hand because they carry ids.
ResultShape shape(ShapeKind kind) { return ResultShape{kind, {}, {}, {}}; }

// MongoDB reads the first key of a command document as the command's name, so callers start from
// this document and put their other fields in afterwards.
Document on_collection(std::string_view name, std::string_view collection) {
  Document d = new_document();
  put(d, name, string_value(collection));
  return d;
}

/// The document with a new ObjectId as its first key when it has no `_id`.
Value with_id(const Value& doc, std::vector<Value>& ids) {
  Document src = value_as_document(doc.get());
  // An existing `_id` of whatever type is recorded and the document goes back unchanged, with the
  // key where the user wrote it. Both paths push exactly one id, so `ids` stays in step with the
  // documents passed in.
  if (auto id = get_key(*src, "_id")) {
    ids.push_back(std::move(*id));
    return doc;
  }
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  Document out = new_document();
  // Appended before the source fields are concatenated, which is what makes it the first key; 3 is
  // the length of "_id". For { a: 1 } the result is { _id: <new>, a: 1 }.
  bson_append_oid(out.get(), "_id", 3, &oid);
  bson_concat(out.get(), src.get());
  // An ObjectId sits inline in the bson_value_t, so the value handed over here points to no
  // separately allocated memory.
  bson_value_t idv{};
  idv.value_type = BSON_TYPE_OID;
  idv.value.v_oid = oid;
  ids.push_back(Value::adopt(idv));
  return Value::adopt_document(std::move(out));
}

// Checks the argument form, settles an id for each document, then builds the command. The ids
// travel in the result shape because the server's insert reply gives a count and not the ids.
Result<ShellCommand> translate_insert(const ShellCall& m, std::string_view collection,
                                      std::string_view database) {
  const std::string_view n = m.name;
  const bool many = n == "insertMany";
  auto fail = [&] {
    return translate_error(
        fmt::format("{}() needs {}.", n, many ? "an array of documents" : "a document"));
  };
  if (m.args.empty()) return fail();
  const Value& a = m.args[0];
  std::vector<Value> docs;
  // A single document suits insert and insertOne, an array suits insert and insertMany; other
  // combinations, such as insertMany({ a: 1 }), end in `fail`.
  if (a.type() == BSON_TYPE_DOCUMENT && !many) {
    docs.push_back(a);
  } else if (a.type() == BSON_TYPE_ARRAY && n != "insertOne") {
    docs = elements(a.get());
    // Checked before the ids are made, since with_id treats its argument as a document.
    for (const Value& d : docs) {
      if (d.type() != BSON_TYPE_DOCUMENT)
        return translate_error("Every inserted document must be an object.");
    }
    if (docs.empty()) return translate_error("There is nothing to insert.");
  } else {
    return fail();
  }
  std::vector<Value> ids;
  // Replaces each document in place with the version that has an `_id`, so what is sent and what
  // is reported hold the same ids in the same order.
  for (Value& d : docs) d = with_id(d, ids);
  ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 1, n, "options"));
  Document cmd = on_collection("insert", collection);
  put(cmd, "documents", array_value(docs));
  ZV_TRY(
      copy_allowed_options(cmd, options, {"ordered", "bypassDocumentValidation", "writeConcern"}));
  return make_server_command(database, std::move(cmd),
                             ResultShape{ShapeKind::Inserted, {}, {}, std::move(ids)});
}

/// Whether a document's first key starts with "$" (an empty document does not).
bool starts_with_operator(const Value& v) {
  // Only the first key decides: { $set: { a: 1 } } counts as operators, while { a: 1, $set: { b: 2
  // } } does not.
  auto key = first_key(*value_as_document(v.get()));
  return key && !key->empty() && key->front() == '$';
}

// Builds an update command with one statement. The method name decides which update forms are
// accepted and whether several documents may change.
Result<ShellCommand> translate_update(const ShellCall& m, std::string_view collection,
                                      std::string_view database) {
  const std::string_view n = m.name;
  const bool replace = n == "replaceOne";
  ZV_ASSIGN_OR_RETURN(Document filter, required_object_argument(m.args, n, "filter"));
  auto no_update = [&] {
    return translate_error(fmt::format("{}() needs an update document.", n));
  };
  if (m.args.size() < 2) return no_update();
  const Value& u = m.args[1];
  if (u.type() == BSON_TYPE_DOCUMENT) {
    const bool ops = starts_with_operator(u);
    // The server would take a plain document such as { a: 1 } as a full replacement, so it is
    // refused here unless the method is replaceOne. An empty document has no operator either:
    // updateOne refuses it and replaceOne accepts it.
    if (!replace && !ops) {
      return translate_error(
          fmt::format("{}() needs update operators such as {{ $set: {{ … }} }}; use replaceOne() "
                      "to replace a document.",
                      n));
    }
    if (replace && ops) {
      return translate_error(
          "replaceOne() takes a whole document without update operators; use updateOne() for "
          "$set.");
    }
  } else if (u.type() != BSON_TYPE_ARRAY || replace) {
    return no_update();
  }
  ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 2, n, "options"));
  // The `multi` option counts only for update(), and only as a boolean; another type leaves it
  // false. updateOne and updateMany are fixed by their names.
  bool multi = n == "updateMany";
  if (n == "update" && options) {
    if (auto v = get_key(**options, "multi"); v && v->type() == BSON_TYPE_BOOL)
      multi = v->get().value.v_bool;
  }
  Document stmt = new_document();
  put(stmt, "q", document_value(*filter));
  put(stmt, "u", u);
  put(stmt, "multi", bool_value(multi));
  if (options) {
    bson_iter_t it;
    bson_iter_init(&it, options->get());
    // Options are handed over one at a time in one-key documents, so they land in the statement in
    // the order the user wrote them. The first error ends the translation.
    while (bson_iter_next(&it)) {
      std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      // Already settled above and written to the statement, so a second copy must not follow,
      // whichever method was called.
      if (key == "multi") continue;
      Document one = new_document();
      put(one, key, *bson_iter_value(&it));
      ZV_TRY(copy_allowed_options(stmt, std::optional<Document>(std::move(one)),
                                  {"let", "hint", "upsert", "collation", "arrayFilters"}));
    }
  }
  Document cmd = on_collection("update", collection);
  std::vector<Value> updates{document_value(*stmt)};
  put(cmd, "updates", array_value(updates));
  return make_server_command(database, std::move(cmd), shape(ShapeKind::Updated));
}

Result<ShellCommand> translate_delete(const ShellCall& m, std::string_view collection,
                                      std::string_view database) {
  const std::string_view n = m.name;
  ZV_ASSIGN_OR_RETURN(Document filter, required_object_argument(m.args, n, "filter"));
  ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 1, n, "options"));
  Document stmt = new_document();
  put(stmt, "q", document_value(*filter));
  // To the server, limit 1 removes at most one match and limit 0 removes all matches.
  put(stmt, "limit", int32_value(n == "deleteOne" ? 1 : 0));
  ZV_TRY(copy_allowed_options(stmt, options, {"hint", "collation"}));
  Document cmd = on_collection("delete", collection);
  std::vector<Value> deletes{document_value(*stmt)};
  put(cmd, "deletes", array_value(deletes));
  return make_server_command(database, std::move(cmd), shape(ShapeKind::Written));
}

// Serves the three findOneAnd methods through one server command. A delete has no update argument,
// so its options come second; for the other two they come third.
Result<ShellCommand> translate_find_and_modify(const ShellCall& m, std::string_view collection,
                                               std::string_view database) {
  const std::string_view n = m.name;
  ZV_ASSIGN_OR_RETURN(Document filter, required_object_argument(m.args, n, "filter"));
  Document cmd = on_collection("findAndModify", collection);
  put(cmd, "query", document_value(*filter));
  std::optional<Document> options;
  if (n == "findOneAndDelete") {
    put(cmd, "remove", bool_value(true));
    ZV_ASSIGN_OR_RETURN(options, optional_object_argument(m.args, 1, n, "options"));
  } else {
    if (m.args.size() < 2) return translate_error(fmt::format("{}() needs an update.", n));
    const Value& u = m.args[1];
    if (u.type() == BSON_TYPE_DOCUMENT) {
      // The operator test reads the value as a document, so it runs only for that type.
      const bool ops = starts_with_operator(u);
      if (n == "findOneAndUpdate" && !ops) {
        return translate_error(
            "findOneAndUpdate() needs update operators such as { $set: { … } }.");
      }
      if (n == "findOneAndReplace" && ops) {
        return translate_error(
            "findOneAndReplace() takes a whole document without update operators.");
      }
    }
    put(cmd, "update", u);
    ZV_ASSIGN_OR_RETURN(options, optional_object_argument(m.args, 2, n, "options"));
  }
  if (options) {
    // These options have the same name in the shell and in the command. The branches below rename
    // the others, and an unknown key is an error rather than being dropped silently.
    constexpr std::string_view kAsWritten[] = {
        "let", "sort", "hint", "upsert", "collation", "arrayFilters", "bypassDocumentValidation"};
    bson_iter_t it;
    bson_iter_init(&it, options->get());
    while (bson_iter_next(&it)) {
      std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      const bson_value_t& v = *bson_iter_value(&it);
      if (std::find(std::begin(kAsWritten), std::end(kAsWritten), key) != std::end(kAsWritten)) {
        put(cmd, key, v);
      } else if (key == "projection") {
        put(cmd, "fields", v);
      } else if (key == "returnDocument") {
        // The shell's string becomes the command's boolean: "after" gives new: true, while
        // "before" or another value gives false and returns the document as it was before the
        // change.
        const bool after = v.value_type == BSON_TYPE_UTF8 &&
                           std::string_view(v.value.v_utf8.str, v.value.v_utf8.len) == "after";
        put(cmd, "new", bool_value(after));
      } else if (key == "returnNewDocument") {
        put(cmd, "new", v);
      } else {
        return translate_error(
            fmt::format("The option `{}` is not supported here.", core::message_excerpt(key)));
      }
    }
  }
  return make_server_command(database, std::move(cmd), shape(ShapeKind::ReplyValue));
}

// Works on a copy of the options, so createIndexes can use the same options for several key
// patterns. A name given by the user wins over the generated one.
Value index_spec(const bson_t& keys, const std::optional<Document>& options) {
  Document spec = options ? copy_document(**options) : new_document();
  if (!has_key(*spec, "name")) put(spec, "name", string_value(default_index_name(keys)));
  put(spec, "key", document_value(keys));
  return document_value(*spec);
}

Result<ShellCommand> create_indexes(std::string_view collection, std::string_view database,
                                    const std::vector<Value>& specs) {
  Document cmd = on_collection("createIndexes", collection);
  put(cmd, "indexes", array_value(specs));
  return make_server_command(database, std::move(cmd), shape(ShapeKind::Acknowledged));
}

}  // namespace

namespace internal {

// Joins each key and its value with underscores, in key order, since the order is part of what an
// index is: { a: 1, b: -1 } gives "a_1_b_-1" and { loc: "2dsphere" } gives "loc_2dsphere". No keys
// give an empty string.
std::string default_index_name(const bson_t& keys) {
  std::string out;
  bson_iter_t it;
  bson_iter_init(&it, &keys);
  bool first = true;
  while (bson_iter_next(&it)) {
    if (!first) out += '_';
    first = false;
    out.append(bson_iter_key(&it), bson_iter_key_len(&it));
    out += '_';
    const bson_value_t& v = *bson_iter_value(&it);
    switch (v.value_type) {
      case BSON_TYPE_UTF8:
        out.append(v.value.v_utf8.str, v.value.v_utf8.len);
        break;
      case BSON_TYPE_INT32:
        out += std::to_string(v.value.v_int32);
        break;
      case BSON_TYPE_INT64:
        out += std::to_string(v.value.v_int64);
        break;
      case BSON_TYPE_DOUBLE:
        out += format_shell_double(v.value.v_double);
        break;
      default:
        write_shell_value(out, v, false, 0);
    }
  }
  return out;
}

// An empty optional means the method is not one handled here, whereas a Result holding an error
// means it was recognised but its arguments were refused. Callers must keep the two apart.
std::optional<Result<ShellCommand>> translate_collection_write(const DbCall& st,
                                                               std::string_view collection,
                                                               std::string_view database) {
  const ShellCall& m = st.method;
  const std::string_view n = m.name;
  const Args args = m.args;
  if (n == "insert" || n == "insertOne" || n == "insertMany")
    return translate_insert(m, collection, database);
  if (n == "update" || n == "updateOne" || n == "updateMany" || n == "replaceOne") {
    return translate_update(m, collection, database);
  }
  if (n == "deleteOne" || n == "deleteMany" || n == "remove")
    return translate_delete(m, collection, database);
  if (n == "findOneAndUpdate" || n == "findOneAndReplace" || n == "findOneAndDelete") {
    return translate_find_and_modify(m, collection, database);
  }
  if (n == "createIndex") {
    auto keys = required_object_argument(args, n, "index keys");
    // The error is wrapped in a Result by hand because the function returns an optional around the
    // Result.
    if (!keys) return Result<ShellCommand>(std::move(keys).error());
    auto options = optional_object_argument(args, 1, n, "options");
    if (!options) return Result<ShellCommand>(std::move(options).error());
    return create_indexes(collection, database, {index_spec(**keys, *options)});
  }
  if (n == "createIndexes") {
    if (args.empty() || args[0].type() != BSON_TYPE_ARRAY) {
      return Result<ShellCommand>(translate_error("createIndexes() needs an array of index keys."));
    }
    auto options = optional_object_argument(args, 1, n, "options");
    if (!options) return Result<ShellCommand>(std::move(options).error());
    std::vector<Value> specs;
    for (const Value& k : elements(args[0].get())) {
      if (k.type() != BSON_TYPE_DOCUMENT)
        return Result<ShellCommand>(translate_error("Every index key must be an object."));
      specs.push_back(index_spec(*value_as_document(k.get()), *options));
    }
    return create_indexes(collection, database, specs);
  }
  if (n == "dropIndex" || n == "dropIndexes") {
    auto fail = [&] {
      return Result<ShellCommand>(
          translate_error(fmt::format("{}() needs an index name or key pattern.", n)));
    };
    // "*" asks the server to drop all indexes except the one on `_id`. It stays in place only for
    // dropIndexes() without arguments; dropIndex() must say which index it means.
    Value index = string_value("*");
    if (!args.empty()) {
      const bson_type_t t = args[0].type();
      if (t != BSON_TYPE_UTF8 && t != BSON_TYPE_ARRAY && t != BSON_TYPE_DOCUMENT) return fail();
      index = args[0];
    } else if (n == "dropIndex") {
      return fail();
    }
    Document cmd = on_collection("dropIndexes", collection);
    put(cmd, "index", index);
    return make_server_command(database, std::move(cmd), shape(ShapeKind::Acknowledged));
  }
  if (n == "hideIndex" || n == "unhideIndex") {
    if (args.empty())
      return Result<ShellCommand>(translate_error(fmt::format("{}() needs an index name.", n)));
    Document index = new_document();
    // A string is taken as the index name and anything else as its key pattern: hideIndex("a_1")
    // sends { name: "a_1", hidden: true }.
    put(index, args[0].type() == BSON_TYPE_UTF8 ? "name" : "keyPattern", args[0]);
    put(index, "hidden", bool_value(n == "hideIndex"));
    Document cmd = on_collection("collMod", collection);
    put(cmd, "index", document_value(*index));
    return make_server_command(database, std::move(cmd), shape(ShapeKind::Reply));
  }
  if (n == "drop")
    return make_server_command(database, on_collection("drop", collection),
                               shape(ShapeKind::Acknowledged));
  if (n == "renameCollection") {
    if (args.empty() || args[0].type() != BSON_TYPE_UTF8) {
      return Result<ShellCommand>(
          translate_error("renameCollection() needs the new name in quotes."));
    }
    // Only a literal boolean true as second argument lets the rename replace an existing target; a
    // missing argument or another type counts as false.
    const bool drop_target =
        args.size() > 1 && args[1].type() == BSON_TYPE_BOOL && args[1].get().value.v_bool;
    Document cmd = new_document();
    // The server wants full namespaces and runs this command on admin. In database shop, renaming
    // orders to old sends "shop.orders" and "shop.old", so the new name stays in the same
    // database.
    put(cmd, "renameCollection", string_value(fmt::format("{}.{}", database, collection)));
    put(cmd, "to", string_value(fmt::format("{}.{}", database, string_of(args[0]))));
    put(cmd, "dropTarget", bool_value(drop_target));
    return make_server_command("admin", std::move(cmd), shape(ShapeKind::Acknowledged));
  }
  return std::nullopt;
}

}  // namespace internal

}  // namespace zv::engines::mongodb
