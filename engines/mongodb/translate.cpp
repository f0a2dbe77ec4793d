/*
 * Turns a parsed call chain into a BSON server command plus the shape in which its reply is to be
 * read. translate_shell_statement picks the database, has the statement translated as a collection
 * or database call, then applies explain, and last adds the comment and time limit. Collection
 * calls try the read translation first and the write translation when that one does not know the
 * method. The command name has to stay the first key of the document, because the server and the
 * later steps here identify a command by it. Errors travel back as Result values and end the
 * translation at the first one.
 */
#include "engines/mongodb/translate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/mongodb/translate_internal.h"

namespace zv::engines::mongodb {

using core::Error;
using core::Result;

namespace internal {

// `v` only borrows the bytes of `s`, so this goes through the copying constructor; the number
// helpers below can adopt their value because it holds no heap memory. The length is passed along,
// so `s` need not end in a NUL.
Value string_value(std::string_view s) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_UTF8;
  v.value.v_utf8.str = const_cast<char*>(s.data());
  v.value.v_utf8.len = static_cast<std::uint32_t>(s.size());
  return Value(v);  // deep copy
}

Value int32_value(std::int32_t n) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT32;
  v.value.v_int32 = n;
  return Value::adopt(v);
}

Value int64_value(std::int64_t n) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT64;
  v.value.v_int64 = n;
  return Value::adopt(v);
}

Value bool_value(bool b) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_BOOL;
  v.value.v_bool = b;
  return Value::adopt(v);
}

Value document_value(const bson_t& doc) { return Value::adopt_document(copy_document(doc)); }

// BSON stores an array as a document with the keys "0", "1", "2" and so on, so the items are
// numbered in order. An empty span gives an empty array.
Value array_value(std::span<const Value> items) {
  Document arr = new_document();
  std::uint32_t n = 0;
  for (const auto& item : items) {
    char buf[16];
    const char* key = nullptr;
    // Small indexes may come back as a pointer to a constant string rather than in `buf`, so the
    // append has to use `key`. The 16 bytes are enough for the ten digits of the largest uint32
    // and a NUL.
    auto len = bson_uint32_to_string(n++, &key, buf, sizeof buf);
    bson_append_value(arr.get(), key, static_cast<int>(len), &item.get());
  }
  return Value::adopt_document(std::move(arr), true);
}

Document copy_document(const bson_t& doc) { return Document(bson_copy(&doc)); }

// Sets a key and keeps keys unique. A new key goes to the end; an existing one gets its new value
// at its old position, so replacing the first key leaves the command name first. For example,
// putting limit 1 into { find: 'a', limit: 5, skip: 2 } gives { find: 'a', limit: 1, skip: 2 }.
void put(Document& doc, std::string_view key, const bson_value_t& value) {
  const int klen = static_cast<int>(key.size());
  if (!has_key(*doc, key)) {
    bson_append_value(doc.get(), key.data(), klen, &value);
    return;
  }
  // A replacement may differ in size and type from the old value, so the document is rebuilt key
  // by key and swapped in at the end. This makes put linear in the size of the document.
  Document out = new_document();
  bson_iter_t it;
  bson_iter_init(&it, doc.get());
  while (bson_iter_next(&it)) {
    std::string_view k(bson_iter_key(&it), bson_iter_key_len(&it));
    const bson_value_t* v = k == key ? &value : bson_iter_value(&it);
    bson_append_value(out.get(), k.data(), static_cast<int>(k.size()), v);
  }
  doc = std::move(out);
}

bool has_key(const bson_t& doc, std::string_view key) { return get_key(doc, key).has_value(); }

// Scans from the front and returns a copy of the first match, which stays valid after `doc`
// changes. Keys are compared whole, so "a.b" finds a key of that literal name and not a nested
// field.
std::optional<Value> get_key(const bson_t& doc, std::string_view key) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return std::nullopt;
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == key)
      return Value(*bson_iter_value(&it));
  }
  return std::nullopt;
}

std::optional<std::string> first_key(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_next(&it)) return std::nullopt;
  return std::string(bson_iter_key(&it), bson_iter_key_len(&it));
}

// Returns copies in stored order and ignores the index keys. A value that yields no document gives
// an empty vector, so callers check for the array type first where they want an error.
std::vector<Value> elements(const bson_value_t& array) {
  std::vector<Value> out;
  Document doc = value_as_document(array);
  if (!doc) return out;
  bson_iter_t it;
  bson_iter_init(&it, doc.get());
  while (bson_iter_next(&it)) out.emplace_back(*bson_iter_value(&it));
  return out;
}

// The result points into `v` and must not outlive it. The union is read without a check, so the
// caller must have seen BSON_TYPE_UTF8 first.
std::string_view string_of(const Value& v) {
  const auto& s = v.get().value.v_utf8;
  return {s.str, s.len};
}

Error translate_error(std::string_view message) { return Error::syntax(message); }

Result<std::optional<Document>> optional_object_argument(std::span<const Value> args,
                                                         std::size_t index, std::string_view method,
                                                         std::string_view what) {
  // A missing argument, null and undefined all count as absent, so find(null, { a: 1 }) has no
  // filter but still has a projection. An empty object counts as present, and an array is refused
  // because it has a BSON type of its own.
  if (index >= args.size()) return std::optional<Document>();
  const Value& v = args[index];
  if (v.type() == BSON_TYPE_NULL || v.type() == BSON_TYPE_UNDEFINED)
    return std::optional<Document>();
  if (v.type() != BSON_TYPE_DOCUMENT)
    return translate_error(fmt::format("{}(): the {} must be an object.", method, what));
  return std::optional<Document>(value_as_document(v.get()));
}

Result<Document> required_object_argument(std::span<const Value> args, std::string_view method,
                                          std::string_view what) {
  // Since null counts as absent, sort(null) fails with "sort() needs the sort order." just as
  // sort() does.
  ZV_ASSIGN_OR_RETURN(std::optional<Document> doc, optional_object_argument(args, 0, method, what));
  if (!doc) return translate_error(fmt::format("{}() needs the {}.", method, what));
  return std::move(*doc);
}

// Reads the first argument as an int64. The double 10.0 gives 10; 1.5, NaN, infinities, strings
// and a missing argument fail. Negative numbers pass, which leaves judging them to the server.
Result<std::int64_t> whole_number_argument(std::span<const Value> args, std::string_view method) {
  auto fail = [&] { return translate_error(fmt::format(".{}() needs a whole number.", method)); };
  if (args.empty()) return fail();
  const bson_value_t& v = args[0].get();
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return std::int64_t{v.value.v_int32};
    case BSON_TYPE_INT64:
      return v.value.v_int64;
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      // The finite check comes first because an infinity equals its own truncation and would
      // otherwise pass as whole.
      if (!std::isfinite(d) || std::trunc(d) != d) return fail();
      // 2^63 is exactly representable; anything at or past it saturates.
      constexpr double kTop = 9223372036854775808.0;
      if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
      // Past both bounds the value fits an int64, which the cast below relies on: converting a
      // double out of range is undefined. For example, 1e19 ends at the int64 maximum above.
      if (d <= -kTop) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return fail();
  }
}

core::Status copy_allowed_options(Document& target, const std::optional<Document>& options,
                                  std::initializer_list<std::string_view> allowed) {
  // Copies options in their written order and stops at the first name that is not allowed.
  // `target` may by then hold the options before it, so a caller must drop it on error.
  if (!options) return {};
  bson_iter_t it;
  bson_iter_init(&it, options->get());
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return translate_error(
          fmt::format("The option `{}` is not supported here.", core::message_excerpt(key)));
    }
    put(target, key, *bson_iter_value(&it));
  }
  return {};
}

}  // namespace internal

using namespace internal;

namespace {

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// These are names of server commands, not shell methods, and are compared with the first key of
// the finished command. So countDocuments() can be explained, because it is sent as an aggregate.
constexpr std::string_view kExplainable[] = {"find",     "count",     "update",       "delete",
                                             "distinct", "aggregate", "findAndModify"};
// "explain" is listed here and below because tagging runs after wrapping, when the first key of an
// explained command is "explain".
constexpr std::string_view kTakesComment[] = {
    "find",    "count",    "insert",    "update",        "delete",
    "explain", "distinct", "aggregate", "findAndModify", "createIndexes"};
constexpr std::string_view kTakesTimeLimit[] = {"find",     "count",     "explain",
                                                "distinct", "aggregate", "findAndModify"};

Document doc_with(std::string_view key, const Value& v) {
  Document d = new_document();
  put(d, key, v);
  return d;
}

ResultShape shape(ShapeKind kind) { return ResultShape{kind, {}, {}, {}}; }
ResultShape reply_field(std::string_view field, std::string_view label) {
  return ResultShape{ShapeKind::ReplyField, std::string(field), std::string(label), {}};
}

Result<ShellCommand> apply_explain(const DbCall& st, ShellCommand cmd) {
  // Looks for explain() anywhere in the chain and uses the first one; without it the command
  // passes through untouched.
  auto ex = std::find_if(st.chain.begin(), st.chain.end(),
                         [](const ShellCall& c) { return c.name == "explain"; });
  if (ex == st.chain.end()) return cmd;
  // The test looks at the translated command, while the message names the method the user typed:
  // getIndexes() turns into listIndexes and fails here as "getIndexes() cannot be explained."
  if (!is_explainable(*cmd.command)) {
    return translate_error(
        fmt::format("{}() cannot be explained.", core::message_excerpt(st.method.name)));
  }
  std::string verbosity = "queryPlanner";
  if (!ex->args.empty()) {
    const Value& a = ex->args[0];
    if (a.type() == BSON_TYPE_BOOL) {
      // The boolean form maps true to the most detailed verbosity and false to the default one. A
      // string is passed on unchecked, so the server decides whether it knows it.
      verbosity = a.get().value.v_bool ? "allPlansExecution" : "queryPlanner";
    } else if (a.type() == BSON_TYPE_UTF8) {
      verbosity = std::string(string_of(a));
    } else {
      return translate_error(".explain() takes a verbosity such as 'executionStats'.");
    }
  }
  // The whole command becomes the value of `explain`, and the shape changes to Reply because the
  // answer is now one plan document instead of the rows, count or values the command would have
  // given.
  Document out = new_document();
  put(out, "explain", document_value(*cmd.command));
  put(out, "verbosity", string_value(verbosity));
  return make_server_command(cmd.database, std::move(out), shape(ShapeKind::Reply));
}

// Adds the tags that the command's first key allows, and only where the statement did not set its
// own. With a limit of 3000, find().maxTimeMS(500) keeps 500. Only top-level keys are looked at,
// so settings nested inside an explained command do not count.
void apply_tags(Document& command, std::string_view comment, bool apply_time_limit,
                std::uint64_t time_limit_ms) {
  auto name = first_key(*command);
  if (!name) return;
  if (one_of(*name, kTakesComment) && !has_key(*command, "comment"))
    put(command, "comment", string_value(comment));
  if (one_of(*name, kTakesTimeLimit) && apply_time_limit && time_limit_ms != 0 &&
      !has_key(*command, "maxTimeMS")) {
    // A uint64 above the int64 maximum would turn negative in the cast, so it is capped first.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    put(command, "maxTimeMS",
        int64_value(static_cast<std::int64_t>(std::min(time_limit_ms, kMax))));
  }
}

// ---- find and findOne

Result<ShellCommand> translate_find(const DbCall& st, std::string_view collection,
                                    std::string_view database) {
  // The find command is built in full for each form, including counts; the chain then adds to or
  // overwrites what the arguments set. The form decides at the end which command is sent.
  const ShellCall& m = st.method;
  Document find = new_document();
  put(find, "find", string_value(collection));
  ZV_ASSIGN_OR_RETURN(auto filter, optional_object_argument(m.args, 0, m.name, "filter"));
  if (filter) put(find, "filter", document_value(**filter));
  ZV_ASSIGN_OR_RETURN(auto projection, optional_object_argument(m.args, 1, m.name, "projection"));
  if (projection) put(find, "projection", document_value(**projection));

  constexpr std::string_view kWholeNumbers[] = {"skip", "limit", "batchSize", "maxTimeMS"};
  constexpr std::string_view kAsWritten[] = {"hint", "comment", "collation", "min", "max"};
  constexpr std::string_view kNoEffect[] = {"pretty", "toArray", "explain"};
  constexpr std::string_view kCountForm[] = {"count", "size", "itcount"};
  bool count_form = false;
  // Calls are applied in written order through put, so the last one wins: limit(5).limit(10) sends
  // 10, and project() replaces a projection given as the second argument of find().
  for (const ShellCall& c : st.chain) {
    const std::string_view n = c.name;
    // The names handled below run from 3 letters ("min") to 12 ("allowDiskUse"); other lengths go
    // straight to the error. Supporting a name outside that range means widening these bounds too.
    if (n.size() >= 3 && n.size() <= 12) {
      if (n == "sort") {
        ZV_ASSIGN_OR_RETURN(Document d, required_object_argument(c.args, n, "sort order"));
        put(find, "sort", document_value(*d));
        continue;
      }
      if (n == "project" || n == "projection") {
        ZV_ASSIGN_OR_RETURN(Document d, required_object_argument(c.args, n, "projection"));
        put(find, "projection", document_value(*d));
        continue;
      }
      if (one_of(n, kWholeNumbers)) {
        ZV_ASSIGN_OR_RETURN(std::int64_t k, whole_number_argument(c.args, n));
        put(find, n, int64_value(k));
        continue;
      }
      if (one_of(n, kAsWritten)) {
        // The value keeps its type because some of these accept several: a hint may be an index
        // name or a key document. Only its presence is checked here.
        if (c.args.empty()) return translate_error(fmt::format(".{}() needs a value.", n));
        put(find, n, c.args[0]);
        continue;
      }
      if (n == "allowDiskUse") {
        put(find, "allowDiskUse", bool_value(true));
        continue;
      }
      if (one_of(n, kCountForm)) {
        // Only noted here and acted on after the loop, so a filter, skip or limit counts the same
        // whether it stands before or after count().
        count_form = true;
        continue;
      }
      // explain() is accepted without effect because apply_explain reads it from the chain later;
      // refusing it here would make every explained find fail.
      if (one_of(n, kNoEffect)) continue;
    }
    return translate_error(
        fmt::format(".{}() is not supported after find().", core::message_excerpt(n)));
  }

  // The count command names its filter `query`, so the collected keys are moved to a new document.
  // find({ a: 1 }).limit(5).count() on `c` becomes { count: 'c', query: { a: 1 }, limit: 5 }. Sort
  // order and projection are left behind, as they do not change a count.
  if (count_form) {
    Document count = new_document();
    put(count, "count", string_value(collection));
    if (auto f = get_key(*find, "filter")) put(count, "query", *f);
    for (std::string_view key : {"skip", "limit", "hint"}) {
      if (auto v = get_key(*find, key)) put(count, key, *v);
    }
    return make_server_command(database, std::move(count), reply_field("n", "count"));
  }
  if (m.name == "findOne") {
    // Set after the chain so that it overrides a limit written there: findOne().limit(5) still
    // asks for one document. With singleBatch the server closes the cursor after that batch, which
    // fits a shape that keeps no cursor.
    put(find, "limit", int32_value(1));
    put(find, "singleBatch", bool_value(true));
    return make_server_command(database, std::move(find), shape(ShapeKind::FirstBatch));
  }
  return make_server_command(database, std::move(find), shape(ShapeKind::Cursor));
}

// ---- aggregate and the counts built on it

Result<ShellCommand> translate_count_documents(const ShellCall& m, std::string_view collection,
                                               std::string_view database) {
  ZV_ASSIGN_OR_RETURN(auto filter, optional_object_argument(m.args, 0, m.name, "filter"));
  ZV_ASSIGN_OR_RETURN(auto options, optional_object_argument(m.args, 1, m.name, "options"));
  // Stage order matters: skip and limit must cut the matched documents before $group folds them
  // into one. Without a filter, an empty $match lets every document through.
  std::vector<Value> stages;
  stages.push_back(
      document_value(*doc_with("$match", document_value(filter ? **filter : *new_document()))));
  if (options) {
    if (auto skip = get_key(**options, "skip"))
      stages.push_back(document_value(*doc_with("$skip", *skip)));
    if (auto limit = get_key(**options, "limit"))
      stages.push_back(document_value(*doc_with("$limit", *limit)));
  }
  // The constant `_id` puts all documents in one group, and adding 1 for each counts them: three
  // matches give { _id: 1, n: 3 }. With no input $group emits nothing, so the first batch is then
  // empty rather than holding a zero.
  Document group = doc_with("_id", int32_value(1));
  put(group, "n", document_value(*doc_with("$sum", int32_value(1))));
  stages.push_back(document_value(*doc_with("$group", document_value(*group))));
  Document cmd = new_document();
  put(cmd, "aggregate", string_value(collection));
  put(cmd, "pipeline", array_value(stages));
  put(cmd, "cursor", document_value(*new_document()));
  return make_server_command(database, std::move(cmd), shape(ShapeKind::FirstBatchCount));
}

}  // namespace

namespace internal {

Result<ShellCommand> translate_aggregate(const ShellCall& m, const Value& target,
                                         std::string_view database) {
  // Accepts an array of stages with optional options, stages as separate arguments, or nothing,
  // which gives an empty pipeline. In aggregate({ $match: {} }, { $limit: 5 }) both documents are
  // stages; options can be given only with the array form.
  std::vector<Value> pipeline;
  std::optional<Document> options;
  if (!m.args.empty()) {
    const Value& first = m.args[0];
    if (first.type() == BSON_TYPE_ARRAY) {
      pipeline = elements(first.get());
      ZV_ASSIGN_OR_RETURN(options, optional_object_argument(m.args, 1, m.name, "options"));
    } else if (first.type() == BSON_TYPE_DOCUMENT) {
      for (const Value& a : m.args) {
        if (a.type() != BSON_TYPE_DOCUMENT) break;
        pipeline.push_back(a);
      }
    } else {
      return translate_error("aggregate() needs a pipeline: an array of stages.");
    }
  }
  Document cmd = new_document();
  // `target` is the collection name as a string, or the number 1 for an aggregate on the database
  // itself.
  put(cmd, "aggregate", target);
  put(cmd, "pipeline", array_value(pipeline));
  // The server requires `cursor` on an aggregate. It is not among the allowed options, so an
  // option of that name is refused instead of replacing this one.
  put(cmd, "cursor", document_value(*new_document()));
  ZV_TRY(copy_allowed_options(cmd, options,
                              {"allowDiskUse", "collation", "hint", "let", "maxTimeMS", "comment",
                               "bypassDocumentValidation"}));
  return make_server_command(database, std::move(cmd), shape(ShapeKind::Cursor));
}

std::optional<Result<ShellCommand>> translate_collection_read(const DbCall& st,
                                                              std::string_view collection,
                                                              std::string_view database) {
  // An empty optional means that the method is not a read known here. A known read with bad
  // arguments returns an error inside the optional, and callers must keep the two apart.
  const ShellCall& m = st.method;
  const std::string_view n = m.name;
  // Starts a command with its name as first key and the collection as value; the branches below
  // add their other keys after it.
  auto on_collection = [&](std::string_view name) {
    Document d = new_document();
    put(d, name, string_value(collection));
    return d;
  };
  if (n == "find" || n == "findOne") return translate_find(st, collection, database);
  if (n == "count") {
    auto filter = optional_object_argument(m.args, 0, n, "filter");
    if (!filter) return Result<ShellCommand>(std::move(filter).error());
    Document cmd = on_collection("count");
    // The three stars unwrap the Result, then the optional, then the Document down to its bson_t.
    // The `if` has already ruled out an absent filter.
    if (*filter) put(cmd, "query", document_value(***filter));
    return make_server_command(database, std::move(cmd), reply_field("n", "count"));
  }
  if (n == "estimatedDocumentCount") {
    // Without a `query` the server answers from the collection's metadata instead of scanning
    // documents, which makes the number an estimate.
    return make_server_command(database, on_collection("count"), reply_field("n", "count"));
  }
  if (n == "countDocuments") return translate_count_documents(m, collection, database);
  if (n == "distinct") {
    // The type is checked here because the argument goes into `key` as it stands.
    if (m.args.empty() || m.args[0].type() != BSON_TYPE_UTF8) {
      return Result<ShellCommand>(translate_error("distinct() needs a field name in quotes."));
    }
    auto filter = optional_object_argument(m.args, 1, n, "filter");
    if (!filter) return Result<ShellCommand>(std::move(filter).error());
    Document cmd = on_collection("distinct");
    put(cmd, "key", m.args[0]);
    if (*filter) put(cmd, "query", document_value(***filter));
    return make_server_command(database, std::move(cmd), shape(ShapeKind::DistinctValues));
  }
  if (n == "aggregate") return translate_aggregate(m, string_value(collection), database);
  // All four methods send the same $collStats pipeline and show its documents, so dataSize() gives
  // the full storage statistics and not a single number.
  if (n == "stats" || n == "dataSize" || n == "storageSize" || n == "totalIndexSize") {
    Document cmd = on_collection("aggregate");
    Document stage = doc_with(
        "$collStats", document_value(*doc_with("storageStats", document_value(*new_document()))));
    std::vector<Value> pipeline{document_value(*stage)};
    put(cmd, "pipeline", array_value(pipeline));
    put(cmd, "cursor", document_value(*new_document()));
    return make_server_command(database, std::move(cmd), shape(ShapeKind::Cursor));
  }
  if (n == "getIndexes" || n == "indexes" || n == "getIndexKeys") {
    Document cmd = on_collection("listIndexes");
    put(cmd, "cursor", document_value(*new_document()));
    return make_server_command(database, std::move(cmd), shape(ShapeKind::Cursor));
  }
  if (n == "validate")
    return make_server_command(database, on_collection("validate"), shape(ShapeKind::Reply));
  return std::nullopt;
}

}  // namespace internal

bool is_explainable(const bson_t& command) {
  auto key = first_key(command);
  return key && one_of(*key, kExplainable);
}

ShellCommand make_server_command(std::string_view database, Document command, ResultShape shape) {
  return ShellCommand{std::move(shape), std::string(database), std::move(command)};
}

Result<ShellCommand> translate_collection_call(const DbCall& statement, std::string_view collection,
                                               std::string_view database) {
  // An error from the read table returns here as well, so its specific message is kept and the
  // write table is not tried for it.
  if (auto r = translate_collection_read(statement, collection, database)) return std::move(*r);
  if (auto r = translate_collection_write(statement, collection, database)) return std::move(*r);
  return translate_error(fmt::format("`{}()` is not supported on a collection.",
                                     core::message_excerpt(statement.method.name)));
}

Result<ShellCommand> translate_shell_statement(const DbCall& statement,
                                               std::string_view current_database,
                                               std::string_view comment, bool apply_time_limit,
                                               std::uint64_t time_limit_ms) {
  // The view points into the statement or the caller's string, both of which outlive this call;
  // make_server_command copies the name into the result.
  const std::string_view database =
      statement.database ? std::string_view(*statement.database) : current_database;
  ShellCommand cmd;
  if (statement.collection) {
    ZV_ASSIGN_OR_RETURN(cmd, translate_collection_call(statement, *statement.collection, database));
  } else {
    ZV_ASSIGN_OR_RETURN(cmd, translate_database_call(statement, database));
  }
  // Explain has to come before the tags. The other way round, the comment and time limit would end
  // up inside the explained command instead of on the explain command that is sent.
  ZV_ASSIGN_OR_RETURN(cmd, apply_explain(statement, std::move(cmd)));
  apply_tags(cmd.command, comment, apply_time_limit, time_limit_ms);
  return cmd;
}

}  // namespace zv::engines::mongodb
