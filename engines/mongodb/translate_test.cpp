/*
 * Turns shell statements into MongoDB commands and compares the results with expected text,
 * expected read or write verdicts and expected errors. A table of statements feeds two tests: one
 * compares the complete rendered outcome of each row, the other parses and translates the same
 * texts again and checks that the splitter's write flag agrees with what the built command would
 * do. Two small helpers judge a built command by its first key and, for aggregates, by the first
 * key of each pipeline stage. The remaining tests pin properties a text comparison can't show
 * well: generated ids, which commands may be explained, the masking of secrets in messages, and
 * the fallback of the show builder. A new row in the table therefore has to satisfy both the
 * rendering and the write flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine.h"
#include "core/sql/analyze.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/translate_internal.h"
#include "engines/mongodb/translate_test_util.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using testing::Caller;
using testing::kBatch;
using testing::kEditor;
using testing::kExplain;
using testing::kHugeTimeLimit;
using testing::kNoTimeLimit;
using testing::kWholeResult;
using testing::translated;

// Each row is an aggregate initialised by position, so the order of the fields is part of the
// table's format. A row gives two, three or four values. To set the database it must also spell
// out the caller, as the `show tables` row does with `kEditor, "app"`. The views point at string
// literals, which live as long as the program, so a row needs no storage of its own. Don't build a
// row from a temporary string: the view would dangle before the tests run.
struct GoldenCase {
  // The statement exactly as typed. Spacing counts, because parser errors report a position in
  // this text: in `begin transaction` the error is at 7, the first letter of the second word, so
  // positions start at 1. For `db` alone the position is 3, one past the end, and for an unclosed
  // string it is that of the opening quote.
  std::string_view text;
  // Has one of three forms. A command reads `on {database}: {json} -> {shape}`, where a shape may
  // carry detail: `ReplyField n->count` takes the reply's field `n` and presents it as `count`,
  // and `Inserted [7, ObjectId('NEW')]` lists the ids in document order, with NEW in place of each
  // generated one. A failure reads `error: {message} @{position}`, or `@none` when translation
  // rather than parsing rejected the statement. `use`, `begin`, `commit` and `rollback` yield just
  // their own words, as no command is sent for them.
  std::string_view expected;
  // Decides which tag and time limit end up in the command. The same `find()` ends with
  // `maxTimeMS` 30000 for the default caller, has no `maxTimeMS` under kNoTimeLimit, and is capped
  // at 9223372036854775807 under kHugeTimeLimit. The kind of command matters too: in the default
  // rows insert, update, delete and createIndexes carry the `comment` but no `maxTimeMS`,
  // findAndModify carries both, and helpers such as `listIndexes` or `dbStats` carry neither.
  Caller caller = kEditor;
  // The database used when the statement names none. `show tables` with "app" runs on app, while
  // `getSiblingDB('other')` overrides it for one statement. Some commands ignore both and run on
  // admin: `db.getSiblingDB('shop').currentOp()` with "app" as the current database still gives
  // `on admin`. Renames also go to admin but keep the chosen database in the names, as in
  // `app.orders` to `app.x`.
  std::string_view current_database = "shop";
};

// Statement -> database, command (canonical Extended JSON, keys in order) and
// shape, or the exact error. The editor's caller passes the tag
// "zorvantis-tag" and 30 s; the current database is "shop" unless a row says.
const GoldenCase kGolden[] = {
    // find and findOne
    {R"(db.orders.find({ status: 'paid' }, { _id: 0 }).sort({ at: -1 }).skip(10).limit(5))",
     R"(on shop: { "find" : "orders", "filter" : { "status" : "paid" }, "projection" : { "_id" : { "$numberInt" : "0" } }, "sort" : { "at" : { "$numberInt" : "-1" } }, "skip" : { "$numberLong" : "10" }, "limit" : { "$numberLong" : "5" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find({ status: 'paid' }, { _id: 0 }).sort({ at: -1 }).skip(10).limit(5))",
     R"(on shop: { "find" : "orders", "filter" : { "status" : "paid" }, "projection" : { "_id" : { "$numberInt" : "0" } }, "sort" : { "at" : { "$numberInt" : "-1" } }, "skip" : { "$numberLong" : "10" }, "limit" : { "$numberLong" : "5" }, "comment" : "zorvantis-read" } -> Cursor)",
     kWholeResult},
    {R"(db.orders.find())",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag" } -> Cursor)", kNoTimeLimit},
    {R"(db.orders.find())",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "9223372036854775807" } } -> Cursor)",
     kHugeTimeLimit},
    {R"(db.orders.find({ a: 1 }).explain('executionStats'))",
     R"(on shop: { "explain" : { "find" : "orders", "filter" : { "a" : { "$numberInt" : "1" } } }, "verbosity" : "executionStats", "comment" : "zorvantis-explain" } -> Reply)",
     kExplain},
    {R"(db.orders.deleteOne({ a: 1 }))",
     R"(on shop: { "delete" : "orders", "deletes" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberInt" : "1" } } ], "comment" : "zorvantis-tx" } -> Written)",
     kBatch},
    {R"(db.getSiblingDB('other').orders.find({ a: 1 }))",
     R"(on other: { "find" : "orders", "filter" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().limit(2.5))", R"(error: .limit() needs a whole number. @none)"},
    {R"(db.orders.find().limit(1e3))",
     R"(on shop: { "find" : "orders", "limit" : { "$numberLong" : "1000" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().limit(NumberLong(3)).skip(NumberInt(2)))",
     R"(on shop: { "find" : "orders", "limit" : { "$numberLong" : "3" }, "skip" : { "$numberLong" : "2" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().limit(1e300).skip(-1e300))",
     R"(on shop: { "find" : "orders", "limit" : { "$numberLong" : "9223372036854775807" }, "skip" : { "$numberLong" : "-9223372036854775808" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().limit(Infinity))", R"(error: .limit() needs a whole number. @none)"},
    {R"(db.orders.find().limit(NaN))", R"(error: .limit() needs a whole number. @none)"},
    {R"(db.orders.find().limit('5'))", R"(error: .limit() needs a whole number. @none)"},
    {R"(db.orders.find().limit())", R"(error: .limit() needs a whole number. @none)"},
    {R"(db.orders.find().limit(5).limit(7))",
     R"(on shop: { "find" : "orders", "limit" : { "$numberLong" : "7" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.findOne({ a: 1 }).limit(5))",
     R"(on shop: { "find" : "orders", "filter" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberInt" : "1" }, "singleBatch" : true, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatch)"},
    {R"(db.orders.findOne())",
     R"(on shop: { "find" : "orders", "limit" : { "$numberInt" : "1" }, "singleBatch" : true, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatch)"},
    {R"(db.orders.find().batchSize(10).allowDiskUse(false).collation({ locale: 'fr' }).min({ a: 1 }).max({ a: 9 }).hint({ a: 1 }))",
     R"(on shop: { "find" : "orders", "batchSize" : { "$numberLong" : "10" }, "allowDiskUse" : true, "collation" : { "locale" : "fr" }, "min" : { "a" : { "$numberInt" : "1" } }, "max" : { "a" : { "$numberInt" : "9" } }, "hint" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().maxTimeMS(500))",
     R"(on shop: { "find" : "orders", "maxTimeMS" : { "$numberLong" : "500" }, "comment" : "zorvantis-tag" } -> Cursor)"},
    {R"(db.orders.find().comment('mine'))",
     R"(on shop: { "find" : "orders", "comment" : "mine", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find({}, { a: 1 }).project({ b: 1 }))", R"(on shop: { "find" : "orders", "filter" : {  }, "projection" : { "b" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().projection({ c: 1 }).pretty().toArray().explain)",
     R"(error: `.explain` must be called, e.g. .explain(). @65)"},
    {R"(db.orders.find().pretty().toArray())",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find().projection())", R"(error: projection() needs the projection. @none)"},
    {R"(db.orders.find().sort())", R"(error: sort() needs the sort order. @none)"},
    {R"(db.orders.find().sort(1))", R"(error: sort(): the sort order must be an object. @none)"},
    {R"(db.orders.find().hint())", R"(error: .hint() needs a value. @none)"},
    {R"(db.orders.find().comment())", R"(error: .comment() needs a value. @none)"},
    {R"(db.orders.find().min())", R"(error: .min() needs a value. @none)"},
    {R"(db.orders.find().forEach())", R"(error: .forEach() is not supported after find(). @none)"},
    {R"(db.orders.find().noCursorTimeout())",
     R"(error: .noCursorTimeout() is not supported after find(). @none)"},
    {R"(db.orders.find().map())", R"(error: .map() is not supported after find(). @none)"},
    {R"(db.orders.find().returnKey(true))",
     R"(error: .returnKey() is not supported after find(). @none)"},
    {R"(db.orders.find('x'))", R"(error: find(): the filter must be an object. @none)"},
    {R"(db.orders.find(null, { a: 1 }))",
     R"(on shop: { "find" : "orders", "projection" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find(undefined, null))",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.find({}, 5))", R"(error: find(): the projection must be an object. @none)"},
    // count form
    {R"(db.orders.find({ a: 1 }).sort({ b: 1 }).skip(2).count())",
     R"(on shop: { "count" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "skip" : { "$numberLong" : "2" }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.find({ a: 1 }).projection({ b: 1 }).hint('a_1').limit(3).collation({ locale: 'fr' }).size())",
     R"(on shop: { "count" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberLong" : "3" }, "hint" : "a_1", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.find().itcount())",
     R"(on shop: { "count" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.findOne({ a: 1 }).count())",
     R"(on shop: { "count" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.find().count().limit(2.5))", R"(error: .limit() needs a whole number. @none)"},
    // counts, distinct
    {R"(db.orders.count({ a: 1 }, 'ignored'))",
     R"(on shop: { "count" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.count())",
     R"(on shop: { "count" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.count().limit(3))",
     R"(on shop: { "count" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.count(5))", R"(error: count(): the filter must be an object. @none)"},
    {R"(db.orders.estimatedDocumentCount({ maxTimeMS: 5 }))",
     R"(on shop: { "count" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyField n->count)"},
    {R"(db.orders.countDocuments({ a: 1 }, { limit: 5, hint: 'a_1' }))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : { "a" : { "$numberInt" : "1" } } }, { "$limit" : { "$numberInt" : "5" } }, { "$group" : { "_id" : { "$numberInt" : "1" }, "n" : { "$sum" : { "$numberInt" : "1" } } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatchCount)"},
    {R"(db.orders.countDocuments())",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : {  } }, { "$group" : { "_id" : { "$numberInt" : "1" }, "n" : { "$sum" : { "$numberInt" : "1" } } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatchCount)"},
    {R"(db.orders.countDocuments(null, { skip: 2, limit: Long('4') }))", R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : {  } }, { "$skip" : { "$numberInt" : "2" } }, { "$limit" : { "$numberLong" : "4" } }, { "$group" : { "_id" : { "$numberInt" : "1" }, "n" : { "$sum" : { "$numberInt" : "1" } } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatchCount)"},
    {R"(db.orders.countDocuments({}, 3))",
     R"(error: countDocuments(): the options must be an object. @none)"},
    {R"(db.orders.distinct('status', { a: 1 }))",
     R"(on shop: { "distinct" : "orders", "key" : "status", "query" : { "a" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> DistinctValues)"},
    {R"(db.orders.distinct('status'))",
     R"(on shop: { "distinct" : "orders", "key" : "status", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> DistinctValues)"},
    {R"(db.orders.distinct(5))", R"(error: distinct() needs a field name in quotes. @none)"},
    {R"(db.orders.distinct())", R"(error: distinct() needs a field name in quotes. @none)"},
    {R"(db.orders.distinct('status', 5))",
     R"(error: distinct(): the filter must be an object. @none)"},
    // aggregate
    {R"(db.orders.aggregate([{ $match: {} }], { allowDiskUse: true, batchSize: 10 }))",
     R"(error: The option `batchSize` is not supported here. @none)"},
    {R"(db.orders.aggregate([{ $match: { a: 1 } }, { $limit: 2 }], { allowDiskUse: true, collation: { locale: 'fr' }, hint: 'a_1', let: { x: 1 }, maxTimeMS: 9, comment: 'mine', bypassDocumentValidation: true }))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : { "a" : { "$numberInt" : "1" } } }, { "$limit" : { "$numberInt" : "2" } } ], "cursor" : {  }, "allowDiskUse" : true, "collation" : { "locale" : "fr" }, "hint" : "a_1", "let" : { "x" : { "$numberInt" : "1" } }, "maxTimeMS" : { "$numberInt" : "9" }, "comment" : "mine", "bypassDocumentValidation" : true } -> Cursor)"},
    {R"(db.orders.aggregate())",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [  ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.aggregate({ $match: {} }, { $limit: 1 }, 5, { $skip: 1 }))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : {  } }, { "$limit" : { "$numberInt" : "1" } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.aggregate([], 5))",
     R"(error: aggregate(): the options must be an object. @none)"},
    {R"(db.orders.aggregate(5))",
     R"(error: aggregate() needs a pipeline: an array of stages. @none)"},
    // A pipeline of the database's own, begun by a stage that makes its documents.
    {R"(db.aggregate([{ $documents: [{ a: 1 }] }, { $limit: 1 }]))",
     R"(on shop: { "aggregate" : { "$numberInt" : "1" }, "pipeline" : [ { "$documents" : [ { "a" : { "$numberInt" : "1" } } ] }, { "$limit" : { "$numberInt" : "1" } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.aggregate('x'))", R"(error: aggregate() needs a pipeline: an array of stages. @none)"},
    {R"(db.orders.aggregate([{ $match: { a: 1 } }, { $out: 'paid' }]))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : { "a" : { "$numberInt" : "1" } } }, { "$out" : "paid" } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.aggregate([{ $merge: { into: 'paid' } }]))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$merge" : { "into" : "paid" } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.aggregate([{ $match: { note: '$out' } }]))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$match" : { "note" : "$out" } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    // statistics, indexes, validate
    {R"(db.orders.stats({ scale: 1024 }))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$collStats" : { "storageStats" : {  } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.dataSize())",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$collStats" : { "storageStats" : {  } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.storageSize())",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$collStats" : { "storageStats" : {  } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.totalIndexSize())",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [ { "$collStats" : { "storageStats" : {  } } } ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders.getIndexes())",
     R"(on shop: { "listIndexes" : "orders", "cursor" : {  } } -> Cursor)"},
    {R"(db.orders.indexes())",
     R"(on shop: { "listIndexes" : "orders", "cursor" : {  } } -> Cursor)"},
    {R"(db.orders.getIndexKeys())",
     R"(on shop: { "listIndexes" : "orders", "cursor" : {  } } -> Cursor)"},
    {R"(db.orders.validate({ full: true }))", R"(on shop: { "validate" : "orders" } -> Reply)"},
    {R"(db.orders.mapReduce())", R"(error: `mapReduce()` is not supported on a collection. @none)"},
    {R"(db.orders.getCollection('x'))",
     R"(error: `getCollection()` is not supported on a collection. @none)"},
    {R"(db.orders.Find())", R"(error: `Find()` is not supported on a collection. @none)"},
    // explain
    {R"(db.orders.find().explain(true))",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "allPlansExecution", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.find().explain(false))",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.find().explain('executionStats'))",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "executionStats", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.find({ a: 1 }).explain())",
     R"(on shop: { "explain" : { "find" : "orders", "filter" : { "a" : { "$numberInt" : "1" } } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.find().explain())",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-read" } -> Reply)",
     kWholeResult},
    {R"(db.orders.find().comment('mine').maxTimeMS(5).explain())",
     R"(on shop: { "explain" : { "find" : "orders", "comment" : "mine", "maxTimeMS" : { "$numberLong" : "5" } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.find().explain(1))",
     R"(error: .explain() takes a verbosity such as 'executionStats'. @none)"},
    {R"(db.orders.find().explain().explain(5))",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.getIndexes().explain())", R"(error: getIndexes() cannot be explained. @none)"},
    {R"(db.orders.find({ a: 1 }).count().explain())",
     R"(on shop: { "explain" : { "count" : "orders", "query" : { "a" : { "$numberInt" : "1" } } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.count().explain())",
     R"(on shop: { "explain" : { "count" : "orders" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.distinct('a').explain())",
     R"(on shop: { "explain" : { "distinct" : "orders", "key" : "a" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.aggregate([]).explain())",
     R"(on shop: { "explain" : { "aggregate" : "orders", "pipeline" : [  ], "cursor" : {  } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.aggregate([{ $out: 'x' }]).explain())",
     R"(on shop: { "explain" : { "aggregate" : "orders", "pipeline" : [ { "$out" : "x" } ], "cursor" : {  } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.stats().explain())",
     R"(on shop: { "explain" : { "aggregate" : "orders", "pipeline" : [ { "$collStats" : { "storageStats" : {  } } } ], "cursor" : {  } }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.deleteMany({}).explain())",
     R"(on shop: { "explain" : { "delete" : "orders", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "0" } } ] }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.updateOne({}, { $set: { a: 1 } }).explain('queryPlanner'))",
     R"(on shop: { "explain" : { "update" : "orders", "updates" : [ { "q" : {  }, "u" : { "$set" : { "a" : { "$numberInt" : "1" } } }, "multi" : false } ] }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.findOneAndDelete({ a: 1 }).explain())",
     R"(on shop: { "explain" : { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "remove" : true }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.orders.insertOne({ a: 1 }).explain())",
     R"(error: insertOne() cannot be explained. @none)"},
    {R"(db.orders.createIndex({ a: 1 }).explain())",
     R"(error: createIndex() cannot be explained. @none)"},
    {R"(db.stats().explain())", R"(error: stats() cannot be explained. @none)"},
    {R"(db.runCommand({ find: 'orders' }).explain())",
     R"(on shop: { "explain" : { "find" : "orders" }, "verbosity" : "queryPlanner", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    // database helpers
    {R"(db.stats(1024))", R"(on shop: { "dbStats" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.hello())", R"(on shop: { "hello" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.isMaster())", R"(on shop: { "isMaster" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.hostInfo())", R"(on shop: { "hostInfo" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.serverStatus())", R"(on shop: { "serverStatus" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.version())",
     R"(on shop: { "buildInfo" : { "$numberInt" : "1" } } -> ReplyField version->version)"},
    {R"(db.getName())",
     R"(on shop: { "dbStats" : { "$numberInt" : "1" }, "scale" : { "$numberInt" : "1" } } -> ReplyField db->name)"},
    {R"(db.getUsers())", R"(on shop: { "usersInfo" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.getRoles())", R"(on shop: { "rolesInfo" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.currentOp())", R"(on admin: { "currentOp" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.getSiblingDB('shop').currentOp())",
     R"(on admin: { "currentOp" : { "$numberInt" : "1" } } -> Reply)", kEditor, "app"},
    {R"(db.getSiblingDB('other').hello())",
     R"(on other: { "hello" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.runCommand({ aggregate: 'orders', pipeline: [], cursor: {} }))",
     R"(on shop: { "aggregate" : "orders", "pipeline" : [  ], "cursor" : {  }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> FirstBatch)"},
    {R"(db.runCommand({ find: 'orders' }))",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Reply)"},
    {R"(db.runCommand({ count: 'orders', comment: 'c', maxTimeMS: 5 }))",
     R"(on shop: { "count" : "orders", "comment" : "c", "maxTimeMS" : { "$numberInt" : "5" } } -> Reply)"},
    {R"(db.runCommand({ ping: 1 }))", R"(on shop: { "ping" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.runCommand({ ping: 1 }, 'ignored'))",
     R"(on shop: { "ping" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.getSiblingDB('admin').runCommand({ ping: 1 }))",
     R"(on admin: { "ping" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.runCommand('ping'))", R"(on shop: { "ping" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.runCommand({}))", R"(error: runCommand() needs a command such as { ping: 1 }. @none)"},
    {R"(db.runCommand(1))", R"(error: runCommand() needs a command such as { ping: 1 }. @none)"},
    {R"(db.runCommand())", R"(error: runCommand() needs a command such as { ping: 1 }. @none)"},
    {R"(db.runCommand(''))", R"(on shop: { "" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.adminCommand({ listDatabases: 1 }))",
     R"(on admin: { "listDatabases" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.getSiblingDB('other').adminCommand('ping'))",
     R"(on admin: { "ping" : { "$numberInt" : "1" } } -> Reply)"},
    {R"(db.adminCommand([]))",
     R"(error: adminCommand() needs a command such as { ping: 1 }. @none)"},
    {R"(db.getCollectionNames(5))",
     R"(on shop: { "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true, "authorizedCollections" : true } -> Cursor)"},
    {R"(db.listCollections())",
     R"(on shop: { "listCollections" : { "$numberInt" : "1" }, "authorizedCollections" : true } -> Cursor)"},
    {R"(db.getCollectionInfos({ type: 'view' }))",
     R"(on shop: { "listCollections" : { "$numberInt" : "1" }, "authorizedCollections" : true, "filter" : { "type" : "view" } } -> Cursor)"},
    {R"(db.listCollections('x'))",
     R"(error: listCollections(): the filter must be an object. @none)"},
    {R"(db.createCollection('logs', { capped: true, size: 4096 }))",
     R"(on shop: { "create" : "logs", "capped" : true, "size" : { "$numberInt" : "4096" } } -> Acknowledged)"},
    {R"(db.createCollection('logs', { create: 'other' }))",
     R"(on shop: { "create" : "other" } -> Acknowledged)"},
    {R"(db.createCollection('logs'))", R"(on shop: { "create" : "logs" } -> Acknowledged)"},
    {R"(db.createCollection(5))", R"(error: createCollection() needs a name in quotes. @none)"},
    {R"(db.createCollection('logs', 5))",
     R"(error: createCollection(): the options must be an object. @none)"},
    {R"(db.createView('paid', 'orders', [{ $match: { status: 'paid' } }]))",
     R"(on shop: { "create" : "paid", "viewOn" : "orders", "pipeline" : [ { "$match" : { "status" : "paid" } } ] } -> Acknowledged)"},
    {R"(db.createView('paid', 'orders'))",
     R"(on shop: { "create" : "paid", "viewOn" : "orders", "pipeline" : [  ] } -> Acknowledged)"},
    {R"(db.createView('paid', 'orders', [], { collation: { locale: 'en' } }))",
     R"(on shop: { "create" : "paid", "viewOn" : "orders", "pipeline" : [  ], "collation" : { "locale" : "en" } } -> Acknowledged)"},
    {R"(db.createView('paid', 'orders', { $match: {} }))",
     R"(error: createView(): the pipeline must be an array. @none)"},
    {R"(db.createView('paid'))",
     R"(error: createView() needs a name, a source collection and a pipeline. @none)"},
    {R"(db.createView('paid', 5, []))",
     R"(error: createView() needs a name, a source collection and a pipeline. @none)"},
    {R"(db.createView('paid', 'orders', [], 5))",
     R"(error: createView(): the options must be an object. @none)"},
    {R"(db.dropDatabase())",
     R"(on shop: { "dropDatabase" : { "$numberInt" : "1" } } -> Acknowledged)"},
    {R"(db.orders())",
     R"(error: `db.orders()` is not supported. Name a collection, e.g. db.orders.find(). @none)"},
    {R"(db.getMongo())",
     R"(error: `db.getMongo()` is not supported. Name a collection, e.g. db.orders.find(). @none)"},
    // show, use and the transaction words
    {R"(show dbs)",
     R"(on admin: { "listDatabases" : { "$numberInt" : "1" }, "nameOnly" : false } -> DatabaseList)"},
    {R"(show databases)",
     R"(on admin: { "listDatabases" : { "$numberInt" : "1" }, "nameOnly" : false } -> DatabaseList)",
     kEditor, "app"},
    {R"(show collections)",
     R"(on shop: { "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true, "authorizedCollections" : true } -> Cursor)"},
    {R"(show tables)",
     R"(on app: { "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true, "authorizedCollections" : true } -> Cursor)",
     kEditor, "app"},
    {R"(use shop)", R"(use shop)"},
    {R"(begin)", R"(begin)"},
    {R"(commit)", R"(commit)"},
    {R"(rollback)", R"(rollback)"},
    // inserts
    {R"(db.orders.insertOne({ total: 5 }))",
     R"(on shop: { "insert" : "orders", "documents" : [ { "_id" : { "$oid" : "NEW" }, "total" : { "$numberInt" : "5" } } ], "comment" : "zorvantis-tag" } -> Inserted [ObjectId('NEW')])"},
    {R"(db.orders.insertMany([{ _id: 7 }, { a: 1 }], { ordered: false }))",
     R"(on shop: { "insert" : "orders", "documents" : [ { "_id" : { "$numberInt" : "7" } }, { "_id" : { "$oid" : "NEW" }, "a" : { "$numberInt" : "1" } } ], "ordered" : false, "comment" : "zorvantis-tag" } -> Inserted [7, ObjectId('NEW')])"},
    {R"(db.orders.insert({ b: 2, _id: 'k' }))",
     R"(on shop: { "insert" : "orders", "documents" : [ { "b" : { "$numberInt" : "2" }, "_id" : "k" } ], "comment" : "zorvantis-tag" } -> Inserted ['k'])"},
    {R"(db.orders.insert([{ a: 1 }, { _id: ObjectId('65a1b2c3d4e5f60718293a4b') }]))",
     R"(on shop: { "insert" : "orders", "documents" : [ { "_id" : { "$oid" : "NEW" }, "a" : { "$numberInt" : "1" } }, { "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" } } ], "comment" : "zorvantis-tag" } -> Inserted [ObjectId('NEW'), ObjectId('65a1b2c3d4e5f60718293a4b')])"},
    {R"(db.orders.insertOne({ a: 1 }, { writeConcern: { w: 1 }, bypassDocumentValidation: true }))",
     R"(on shop: { "insert" : "orders", "documents" : [ { "_id" : { "$oid" : "NEW" }, "a" : { "$numberInt" : "1" } } ], "writeConcern" : { "w" : { "$numberInt" : "1" } }, "bypassDocumentValidation" : true, "comment" : "zorvantis-tag" } -> Inserted [ObjectId('NEW')])"},
    {R"(db.orders.insert([]))", R"(error: There is nothing to insert. @none)"},
    {R"(db.orders.insert([1]))", R"(error: Every inserted document must be an object. @none)"},
    {R"(db.orders.insert([{ a: 1 }, 2, 'x']))",
     R"(error: Every inserted document must be an object. @none)"},
    {R"(db.orders.insertMany([{}], { w: 1 }))",
     R"(error: The option `w` is not supported here. @none)"},
    {R"(db.orders.insertMany({ a: 1 }))",
     R"(error: insertMany() needs an array of documents. @none)"},
    {R"(db.orders.insertOne([{ a: 1 }]))", R"(error: insertOne() needs a document. @none)"},
    {R"(db.orders.insertOne())", R"(error: insertOne() needs a document. @none)"},
    {R"(db.orders.insert(5))", R"(error: insert() needs a document. @none)"},
    {R"(db.orders.insertOne({ a: 1 }, 5))",
     R"(error: insertOne(): the options must be an object. @none)"},
    // updates
    {R"(db.orders.updateOne({ _id: 1 }, { total: 5 }))",
     R"(error: updateOne() needs update operators such as { $set: { … } }; use replaceOne() to replace a document. @none)"},
    {R"(db.orders.replaceOne({ _id: 1 }, { $set: { total: 5 } }))",
     R"(error: replaceOne() takes a whole document without update operators; use updateOne() for $set. @none)"},
    {R"(db.orders.updateOne({}, {}))",
     R"(error: updateOne() needs update operators such as { $set: { … } }; use replaceOne() to replace a document. @none)"},
    {R"(db.orders.replaceOne({}, {}))", R"(on shop: { "update" : "orders", "updates" : [ { "q" : {  }, "u" : {  }, "multi" : false } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.replaceOne({ _id: 1 }, { total: 5 }, { upsert: true }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : { "_id" : { "$numberInt" : "1" } }, "u" : { "total" : { "$numberInt" : "5" } }, "multi" : false, "upsert" : true } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.updateMany({}, [{ $set: { n: 1 } }], { upsert: true }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : {  }, "u" : [ { "$set" : { "n" : { "$numberInt" : "1" } } } ], "multi" : true, "upsert" : true } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.update({}, { $set: { a: 1 } }, { multi: true }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : {  }, "u" : { "$set" : { "a" : { "$numberInt" : "1" } } }, "multi" : true } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.update({}, { $set: { a: 1 } }, { multi: 1 }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : {  }, "u" : { "$set" : { "a" : { "$numberInt" : "1" } } }, "multi" : false } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.update({}, { $set: { a: 1 } }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : {  }, "u" : { "$set" : { "a" : { "$numberInt" : "1" } } }, "multi" : false } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.updateOne({ a: 1 }, { $set: { 'x.$[e].b': 1 } }, { hint: 'a_1', arrayFilters: [{ 'e.a': 1 }], collation: { locale: 'en' }, let: { v: 1 }, multi: true }))",
     R"(on shop: { "update" : "orders", "updates" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "u" : { "$set" : { "x.$[e].b" : { "$numberInt" : "1" } } }, "multi" : false, "hint" : "a_1", "arrayFilters" : [ { "e.a" : { "$numberInt" : "1" } } ], "collation" : { "locale" : "en" }, "let" : { "v" : { "$numberInt" : "1" } } } ], "comment" : "zorvantis-tag" } -> Updated)"},
    {R"(db.orders.updateOne({ a: 1 }, { $set: { b: 1 } }, { w: 1 }))",
     R"(error: The option `w` is not supported here. @none)"},
    {R"(db.orders.updateOne({ a: 1 }, { $set: { b: 1 } }, 5))",
     R"(error: updateOne(): the options must be an object. @none)"},
    {R"(db.orders.updateOne({ a: 1 }))", R"(error: updateOne() needs an update document. @none)"},
    {R"(db.orders.updateOne())", R"(error: updateOne() needs the filter. @none)"},
    {R"(db.orders.updateMany(5, { $set: { a: 1 } }))",
     R"(error: updateMany(): the filter must be an object. @none)"},
    {R"(db.orders.updateOne({}, 5))", R"(error: updateOne() needs an update document. @none)"},
    {R"(db.orders.replaceOne({}, [{ $set: { a: 1 } }]))",
     R"(error: replaceOne() needs an update document. @none)"},
    // deletes
    {R"(db.orders.deleteOne({ a: 1 }))",
     R"(on shop: { "delete" : "orders", "deletes" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberInt" : "1" } } ], "comment" : "zorvantis-tag" } -> Written)"},
    {R"(db.orders.remove({}))",
     R"(on shop: { "delete" : "orders", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "0" } } ], "comment" : "zorvantis-tag" } -> Written)"},
    {R"(db.orders.deleteMany({}, { hint: 'a_1', collation: { locale: 'en' } }))",
     R"(on shop: { "delete" : "orders", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "0" }, "hint" : "a_1", "collation" : { "locale" : "en" } } ], "comment" : "zorvantis-tag" } -> Written)"},
    {R"(db.orders.deleteMany())", R"(error: deleteMany() needs the filter. @none)"},
    {R"(db.orders.remove({}, true))", R"(error: remove(): the options must be an object. @none)"},
    {R"(db.orders.deleteOne({}, { justOne: true }))",
     R"(error: The option `justOne` is not supported here. @none)"},
    {R"(db.orders.deleteOne('x'))", R"(error: deleteOne(): the filter must be an object. @none)"},
    // findAndModify
    {R"(db.orders.findOneAndUpdate({ a: 1 }, { $inc: { n: 1 } }, { returnDocument: 'after', projection: { n: 1 } }))",
     R"(on shop: { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "update" : { "$inc" : { "n" : { "$numberInt" : "1" } } }, "new" : true, "fields" : { "n" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyValue)"},
    {R"(db.orders.findOneAndDelete({ a: 1 }, { sort: { at: 1 } }))",
     R"(on shop: { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "remove" : true, "sort" : { "at" : { "$numberInt" : "1" } }, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyValue)"},
    {R"(db.orders.findOneAndReplace({ a: 1 }, { b: 1 }, { returnNewDocument: true, upsert: true, returnDocument: 'before', let: { v: 1 }, hint: 'a_1', collation: { locale: 'en' }, arrayFilters: [], bypassDocumentValidation: true }))",
     R"(on shop: { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "update" : { "b" : { "$numberInt" : "1" } }, "new" : false, "upsert" : true, "let" : { "v" : { "$numberInt" : "1" } }, "hint" : "a_1", "collation" : { "locale" : "en" }, "arrayFilters" : [  ], "bypassDocumentValidation" : true, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyValue)"},
    {R"(db.orders.findOneAndUpdate({ a: 1 }, [{ $set: { b: 1 } }]))",
     R"(on shop: { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "update" : [ { "$set" : { "b" : { "$numberInt" : "1" } } } ], "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyValue)"},
    {R"(db.orders.findOneAndUpdate({ a: 1 }, { $set: { b: 1 } }, { returnDocument: 'AFTER' }))",
     R"(on shop: { "findAndModify" : "orders", "query" : { "a" : { "$numberInt" : "1" } }, "update" : { "$set" : { "b" : { "$numberInt" : "1" } } }, "new" : false, "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> ReplyValue)"},
    {R"(db.orders.findOneAndUpdate({ a: 1 }))",
     R"(error: findOneAndUpdate() needs an update. @none)"},
    {R"(db.orders.findOneAndUpdate({ a: 1 }, {}))",
     R"(error: findOneAndUpdate() needs update operators such as { $set: { … } }. @none)"},
    {R"(db.orders.findOneAndReplace({ a: 1 }, { $set: {} }))",
     R"(error: findOneAndReplace() takes a whole document without update operators. @none)"},
    {R"(db.orders.findOneAndDelete({}, { new: true }))",
     R"(error: The option `new` is not supported here. @none)"},
    {R"(db.orders.findOneAndDelete())", R"(error: findOneAndDelete() needs the filter. @none)"},
    {R"(db.orders.findOneAndUpdate({ a: 1 }, { $set: { b: 1 } }, 5))",
     R"(error: findOneAndUpdate(): the options must be an object. @none)"},
    // index and collection commands
    {R"(db.orders.createIndex({ a: 1, b: -1 }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "a_1_b_-1", "key" : { "a" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "-1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ a: 1 }, { unique: true }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "unique" : true, "name" : "a_1", "key" : { "a" : { "$numberInt" : "1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ a: 1 }, { name: 'x', key: { z: 1 } }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "x", "key" : { "a" : { "$numberInt" : "1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ t: 'text' }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "t_text", "key" : { "t" : "text" } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ a: 1.0, b: 1.5, c: NumberLong(-1) }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "a_1.0_b_1.5_c_-1", "key" : { "a" : { "$numberDouble" : "1.0" }, "b" : { "$numberDouble" : "1.5" }, "c" : { "$numberLong" : "-1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ 'a.b': 1, loc: '2dsphere' }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "a.b_1_loc_2dsphere", "key" : { "a.b" : { "$numberInt" : "1" }, "loc" : "2dsphere" } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({}))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "", "key" : {  } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex({ a: true }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "a_true", "key" : { "a" : true } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndex())", R"(error: createIndex() needs the index keys. @none)"},
    {R"(db.orders.createIndex('a'))",
     R"(error: createIndex(): the index keys must be an object. @none)"},
    {R"(db.orders.createIndex({ a: 1 }, 5))",
     R"(error: createIndex(): the options must be an object. @none)"},
    {R"(db.orders.createIndexes([{ a: 1 }, { b: -1 }], { name: 'same' }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "name" : "same", "key" : { "a" : { "$numberInt" : "1" } } }, { "name" : "same", "key" : { "b" : { "$numberInt" : "-1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndexes([{ a: 1 }, { b: -1 }], { unique: true }))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [ { "unique" : true, "name" : "a_1", "key" : { "a" : { "$numberInt" : "1" } } }, { "unique" : true, "name" : "b_-1", "key" : { "b" : { "$numberInt" : "-1" } } } ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndexes([]))",
     R"(on shop: { "createIndexes" : "orders", "indexes" : [  ], "comment" : "zorvantis-tag" } -> Acknowledged)"},
    {R"(db.orders.createIndexes({ a: 1 }))",
     R"(error: createIndexes() needs an array of index keys. @none)"},
    {R"(db.orders.createIndexes([{ a: 1 }, 1]))",
     R"(error: Every index key must be an object. @none)"},
    {R"(db.orders.dropIndexes())",
     R"(on shop: { "dropIndexes" : "orders", "index" : "*" } -> Acknowledged)"},
    {R"(db.orders.dropIndex('a_1'))",
     R"(on shop: { "dropIndexes" : "orders", "index" : "a_1" } -> Acknowledged)"},
    {R"(db.orders.dropIndex({ a: 1 }))",
     R"(on shop: { "dropIndexes" : "orders", "index" : { "a" : { "$numberInt" : "1" } } } -> Acknowledged)"},
    {R"(db.orders.dropIndexes(['a_1', 'b_1']))",
     R"(on shop: { "dropIndexes" : "orders", "index" : [ "a_1", "b_1" ] } -> Acknowledged)"},
    {R"(db.orders.dropIndex())", R"(error: dropIndex() needs an index name or key pattern. @none)"},
    {R"(db.orders.dropIndex(5))",
     R"(error: dropIndex() needs an index name or key pattern. @none)"},
    {R"(db.orders.dropIndexes(null))",
     R"(error: dropIndexes() needs an index name or key pattern. @none)"},
    {R"(db.orders.hideIndex('a_1'))",
     R"(on shop: { "collMod" : "orders", "index" : { "name" : "a_1", "hidden" : true } } -> Reply)"},
    {R"(db.orders.unhideIndex({ a: 1 }))",
     R"(on shop: { "collMod" : "orders", "index" : { "keyPattern" : { "a" : { "$numberInt" : "1" } }, "hidden" : false } } -> Reply)"},
    {R"(db.orders.hideIndex())", R"(error: hideIndex() needs an index name. @none)"},
    {R"(db.orders.drop(true))", R"(on shop: { "drop" : "orders" } -> Acknowledged)"},
    {R"(db.orders.renameCollection('old_orders', true))",
     R"(on admin: { "renameCollection" : "shop.orders", "to" : "shop.old_orders", "dropTarget" : true } -> Acknowledged)"},
    {R"(db.orders.renameCollection('x', 'yes'))",
     R"(on admin: { "renameCollection" : "shop.orders", "to" : "shop.x", "dropTarget" : false } -> Acknowledged)"},
    {R"(db.getSiblingDB('app').orders.renameCollection('x'))",
     R"(on admin: { "renameCollection" : "app.orders", "to" : "app.x", "dropTarget" : false } -> Acknowledged)"},
    {R"(db.orders.renameCollection())",
     R"(error: renameCollection() needs the new name in quotes. @none)"},
    {R"(db.orders.renameCollection(5))",
     R"(error: renameCollection() needs the new name in quotes. @none)"},
    // messages of the parser
    {R"(begin transaction)", R"(error: Unexpected text. Run one statement at a time. @7)"},
    {R"(db.a.find() db.b.find())", R"(error: Unexpected text. Run one statement at a time. @13)"},
    {R"(use my shop)", R"(error: Name one database: `use app`. @5)"},
    {R"(db.orders.find().count)", R"(error: `.count` must be called, e.g. .count(). @23)"},
    {R"(db)", R"(error: Expected a collection and a method, e.g. db.orders.find(). @3)"},
    {R"(db.orders. find())",
     R"(on shop: { "find" : "orders", "comment" : "zorvantis-tag", "maxTimeMS" : { "$numberLong" : "30000" } } -> Cursor)"},
    {R"(db.orders. (1))", R"(error: Expected a name after `.`. @12)"},
    {R"(db['orders'.find())", R"(error: Expected `]` here. @12)"},
    {R"(db.orders.find({} {}))", R"(error: Expected `)` here. @19)"},
    {R"(db.getCollection(5).find())", R"(error: getCollection() takes one name in quotes. @20)"},
    {R"(db.getSiblingDB('a', 'b').x.find())",
     R"(error: getSiblingDB() takes one name in quotes. @26)"},
    {R"(show users)", R"(error: Use `show dbs` or `show collections`. @1)"},
    {R"(DB.orders.find())",
     R"(error: `DB` is not supported here. Start with `db.`, `show` or `use`. @1)"},
    {R"({ find: 'orders' })",
     R"(error: Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' }). @1)"},
    {R"(db.orders.find({ a: 'x })", R"(error: This string is not closed. @21)"},
};

// Compares whole strings, so the order of keys is checked as strictly as their values. This
// matters because the server takes a command's name from its first key. It also shows how `put`
// behaves on a key already present: `.maxTimeMS(500)` leaves `maxTimeMS` ahead of the tag that is
// added later, and a second `.limit(7)` after `.limit(5)` replaces the value where it stands. A
// comment or time limit given by the user is kept, and the caller's own is then not added.
TEST(ShellTranslateTest, GoldenTable) {
  // Rows are independent, and each is translated with its own caller and database, so their order
  // carries no meaning. Several rows mark the edges of the whole number rule: `1e300` saturates to
  // 9223372036854775807 and `-1e300` to -9223372036854775808, while `2.5`, `Infinity`, `NaN` and
  // `'5'` are errors.
  for (const auto& c : kGolden) {
    // A non-fatal check, so one run reports every row that differs. The statement is added to the
    // message because the rows have no names. Statements may occur more than once with different
    // callers, so the expected text is needed as well to tell which row failed.
    EXPECT_EQ(translated(c.text, c.caller, c.current_database), c.expected) << c.text;
  }
}

// Tells whether an aggregate command writes its result to a collection. Takes the command document
// itself, not the pipeline, and for an explained aggregate the caller must pass the inner command.
// Only the first key of each stage is looked at, so `{ $match: { note: '$out' } }` has the key
// `$match` and counts as reading, although the text `$out` occurs in it as a value.
bool has_output_stage(const bson_t& aggregate) {
  // The optional is kept in a local because the loop below reads the array through it. Folding
  // this call into the loop's range would leave the value's lifetime to the rules for temporaries
  // in a range-based for.
  auto pipeline = internal::get_key(aggregate, "pipeline");
  // Without a pipeline there is no stage that could write, so the command counts as having no
  // output stage. The translated aggregates of the table all carry the key, even when it is an
  // empty array, as for `db.orders.aggregate()`.
  if (!pipeline) return false;
  // Visits every stage instead of just the last one, so the answer doesn't depend on where the
  // output stage stands. For an empty pipeline the body never runs and the result is false. Each
  // stage is taken to be a document.
  for (const Value& stage : internal::elements(pipeline->get())) {
    // The key is an owned string inside an optional, so it stays valid after the temporary
    // document made in this statement is gone.
    auto key = internal::first_key(*value_as_document(stage.get()));
    // Comparing an optional with a string is false when the optional is empty. An empty stage `{}`
    // has no first key and so matches neither name, without a separate test. The comparison is
    // exact, including case and the leading dollar sign.
    if (key == "$out" || key == "$merge") return true;
  }
  return false;
}

// The commands that only read, judged by their first key as the server will.
bool is_read_command(const bson_t& command) {
  // Names are matched exactly, with case. A command that isn't listed counts as writing, so
  // `insert`, `update`, `delete`, `findAndModify`, `create`, `drop` and `collMod` need no entry.
  // `aggregate` and `explain` are left out because their name alone doesn't settle the question;
  // they are handled below. `ping` isn't listed either: in the table it is sent only through
  // runCommand and adminCommand, where this verdict isn't consulted. A new read helper that gets a
  // row in the table needs its command name added here.
  static const std::set<std::string> kReads = {
      "find",         "count",     "distinct",  "listIndexes", "listCollections", "listDatabases",
      "dbStats",      "validate",  "buildInfo", "hello",       "isMaster",        "hostInfo",
      "serverStatus", "currentOp", "usersInfo", "rolesInfo"};
  // The first key is the command's name. Keys such as `comment` and `maxTimeMS` follow it in the
  // translated commands and have no influence on the verdict.
  auto name = internal::first_key(command);
  // An empty document names no command. It is reported as not reading, in line with the treatment
  // of unknown names.
  if (!name) return false;
  // An aggregate reads unless a stage stores its output. For example `[{ $match: … }, { $out:
  // 'paid' }]` gives false here, and `[{ $collStats: … }]`, which `stats()` builds, gives true.
  if (*name == "aggregate") return !has_output_stage(command);
  // Explaining a write doesn't perform it, so `db.orders.deleteMany({}).explain()` counts as a
  // read even though its inner command is a `delete`. The aggregate with an output stage is the
  // single exception. The value under `explain` can be taken without testing the optional, since
  // that key was just found to be the first one.
  if (*name == "explain") {
    // An explained $out/$merge pipeline counts as writing, as the guard has it.
    Document inner = value_as_document(internal::get_key(command, "explain")->get());
    // Both conditions are needed. The name test restricts the stage check to real aggregates, and
    // it comes first, so the pipeline of another inner command is never examined. An empty inner
    // document has no first key, compares unequal to `aggregate` and so counts as a read.
    return !(internal::first_key(*inner) == "aggregate" && has_output_stage(*inner));
  }
  // Reached by commands whose name is enough. For example `listIndexes` from `getIndexes()` gives
  // true and `collMod` from `hideIndex()` gives false.
  return kReads.contains(*name);
}

// Reaches two verdicts on the same statement by separate routes and compares them.
// `split_statements` sets its `writes` flag from the text, while `is_read_command` judges the
// command that translation builds from it. If the flag said "reads" for a statement whose command
// writes, a decision based on the flag would let a write through, so a new method in the
// translation tables also has to be known to the splitter. The table's rows serve as input; their
// expected text, caller and database aren't used here.
TEST(ShellTranslateTest, ReadOnlyGuardAgreesWithTranslation) {
  // The guard counts an `$out` token anywhere in an aggregate as a write, even
  // inside a string value; that errs on the safe side.
  const std::set<std::string_view> kGuardStricter = {
      R"(db.orders.aggregate([{ $match: { note: '$out' } }]))"};
  // Counts the statements that reach a comparison. The loop skips rows on two paths, and without
  // this count a parser that rejected everything would let the test pass with nothing compared.
  int checked = 0;
  // Uses the whole golden table, so a row added there for its rendering is also compared here. If
  // the splitter is deliberately stricter about it, the text must also be entered in the set
  // above.
  for (const auto& c : kGolden) {
    auto st = parse_shell_statement(c.text);
    // Rows that expect a parser error, such as `use my shop`, yield no statement and therefore no
    // command to judge. Whether the error itself is right is checked by the golden test.
    if (!st) continue;
    // Works from the raw text, not from the parsed statement, which keeps the two verdicts
    // independent of each other.
    auto split = core::split_statements(c.text, core::SqlFlavor::mongodb);
    // Must stop the test rather than just record a failure, because the next step reads the first
    // element. Exactly one is required: every row that parses is a single statement, and with more
    // than one the flag of the first would not speak for the whole text.
    ASSERT_EQ(split.size(), 1u) << c.text;
    const bool writes = split[0].writes;
    // Starts as false, so a branch that forgot to set it would count the statement as a write and
    // disagree with the splitter for a read.
    bool reads = false;
    bool by_rule = false;
    // A parsed statement is a variant. `get_if` gives a null pointer when another alternative is
    // held, so the chain of branches picks the type without exceptions. The pointer refers into
    // `st`, which lives until the end of this round of the loop.
    if (const auto* show = std::get_if<ShowStatement>(&*st)) {
      // The database is fixed to "shop" even for rows that name another, since the verdict depends
      // on the command's first key alone. `show dbs` becomes `listDatabases` and `show
      // collections` becomes `listCollections`, both of them reads. The temporary command lives
      // until the call has returned its bool.
      reads = is_read_command(*build_show_command(show->target, "shop").command);
    } else if (const auto* call = std::get_if<DbCall>(&*st)) {
      // Uses fixed arguments instead of the row's caller. They may change the database, tag or
      // time limit of the command, but not its name or its pipeline stages, which are what the
      // verdict rests on.
      auto cmd = translate_shell_statement(*call, "shop", "t", true, 1000);
      // A statement can parse and still be rejected here: `db.orders.find().limit(2.5)` is well
      // formed, but its argument is not a whole number. It would send no command, so there is
      // nothing to compare, and it is not counted.
      if (!cmd) continue;
      // For an explained statement this is the outer `explain` command, so the judgement goes
      // through the branch that opens the inner one.
      reads = is_read_command(*cmd->command);
      // Both parts are needed: the two names are helpers of the database, and a method called on a
      // collection must not fall under their rule whatever its name. A `getSiblingDB` prefix
      // changes the database but not the rule, as in `db.getSiblingDB('admin').runCommand({ ping:
      // 1 })`.
      by_rule = !call->collection &&
                (call->method.name == "runCommand" || call->method.name == "adminCommand");
    } else {
      // Consequently the splitter must leave the write flag unset for `use shop`, `begin`,
      // `commit` and `rollback`; they go through the plain comparison below.
      reads = true;  // use and the transaction words send nothing
    }
    // Placed after both skips, so it counts compared statements, not rows.
    ++checked;
    // Tested first because here the content of the command plays no part. `db.runCommand({ find:
    // 'orders' })` only reads, yet the flag has to be set, so the plain comparison would fail on
    // it.
    if (by_rule) {
      EXPECT_TRUE(writes) << c.text;  // runCommand and adminCommand write by rule
    } else if (kGuardStricter.contains(c.text)) {
      // Requires the disagreement itself: the splitter says it writes and the built command says
      // it reads. If the splitter later learns to ignore `$out` inside string values, this check
      // fails, and the entry then has to be taken out of the set so that the row returns to the
      // plain comparison.
      EXPECT_TRUE(writes && reads) << c.text;
    } else {
      // The general rule: exactly one of the two may hold. It catches both directions, a write
      // taken for a read as well as a read that is needlessly treated as a write. For
      // `db.orders.find()` the values are false and true; for `db.orders.drop(true)` they are true
      // and false.
      EXPECT_EQ(writes, !reads) << c.text;
    }
  }
  // A lower bound, so new rows don't require a change. Removing many valid rows, or an error that
  // makes the loop skip them, brings the count down to 140 or less and fails the test.
  EXPECT_GT(checked, 140);
}

// Checks that the ids reported with an insert are the very ones in the documents sent. The golden
// text prints a generated id as NEW in both places, so it can't tell whether the two are equal.
// Here the actual values are compared, position by position.
TEST(ShellTranslateTest, InsertedIdsAreTheDocumentsIds) {
  // Mixes documents without an `_id` at indexes 0 and 2 with one that brings its own at index 1.
  // The supplied id in the middle would expose ids that were collected only for the generated
  // documents, or in a different order.
  auto st = parse_shell_statement("db.orders.insertMany([{ a: 1 }, { _id: 7 }, { b: 2 }])");
  ASSERT_TRUE(st);
  // A reference into `st`, which must therefore outlive both translations. `std::get` throws if
  // the statement is of another kind.
  const auto& call = std::get<DbCall>(*st);
  // The same parsed call is translated twice, so any difference between the results comes from
  // translation and not from parsing.
  auto first = translate_shell_statement(call, "shop", "t", false, 0);
  auto second = translate_shell_statement(call, "shop", "t", false, 0);
  ASSERT_TRUE(first && second);
  // The ids belong to the Inserted shape, so the kind is settled before they are read.
  ASSERT_EQ(first->shape.kind, ShapeKind::Inserted);
  // The optional value is a temporary that lasts until this full statement ends. `elements`
  // returns its own vector by then, so `docs` stays usable in the loop.
  auto docs = internal::elements(internal::get_key(*first->command, "documents")->get());
  // Both sizes are fatal checks because the loop indexes the two vectors with the same `i`. With 3
  // documents and only 2 ids it would read past the end.
  ASSERT_EQ(docs.size(), 3u);
  ASSERT_EQ(first->shape.ids.size(), 3u);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    Document d = value_as_document(docs[i].get());
    // Holds for these inputs because a generated id is put in front, so `{ a: 1 }` becomes `{ _id:
    // …, a: 1 }`, and because `{ _id: 7 }` already starts with it. It is no general rule: a
    // supplied `_id` stays where it was, as the golden row for `{ b: 2, _id: 'k' }` shows, so such
    // a document would fail here.
    EXPECT_EQ(internal::first_key(*d), "_id");
    // Compares the value in the command with the reported one at the same index. For index 1 that
    // is the supplied 7, for 0 and 2 the generated ids. The index is printed to tell which
    // document differs.
    EXPECT_EQ(*internal::get_key(*d, "_id"), first->shape.ids[i]) << i;
  }
  // Each translation draws new ids.
  EXPECT_FALSE(first->shape.ids[0] == second->shape.ids[0]);
  // The supplied 7 must be the same in both results. Together with the check before it this shows
  // that only absent ids are generated and that an existing one is never replaced.
  EXPECT_EQ(first->shape.ids[1], second->shape.ids[1]);
}

// Fixes the rule behind `.explain()`: the first key decides, compared with case, and the rest of
// the document is ignored. The golden table shows the effect on statements, where `find`, `count`
// and `delete` commands are wrapped in `explain`, and `insertOne()` or `getIndexes()` fail with
// "cannot be explained".
TEST(ShellTranslateTest, ExplainableByFirstKeyOnly) {
  const struct {
    // Written in shell syntax and parsed in the loop, which keeps the order of keys visible. That
    // order is the point of the last case: `{ a: 1, find: 'orders' }` contains an explainable
    // name, but not in first place.
    std::string_view command;
    // False covers several reasons: no key at all, a name in the wrong case (`Find`), a command
    // outside the explainable ones (`insert`), an `explain` that would be nested, and a name that
    // isn't first.
    bool explainable;
  } cases[] = {
      {"{}", false},
      {"{ find: 'orders' }", true},
      {"{ findAndModify: 'orders' }", true},
      {"{ delete: 'orders' }", true},
      {"{ Find: 'orders' }", false},
      {"{ insert: 'orders' }", false},
      {"{ explain: { find: 'orders' } }", false},
      {"{ a: 1, find: 'orders' }", false},
  };
  for (const auto& c : cases) {
    auto doc = parse_document_argument(c.command, "command");
    // A fatal check, as the document is dereferenced next. It ends the whole test, so the cases
    // after one that doesn't parse are not run.
    ASSERT_TRUE(doc) << c.command;
    // The first star takes the document out of the result, the second gives the `bson_t` inside
    // it.
    EXPECT_EQ(is_explainable(**doc), c.explainable) << c.command;
  }
}

// Covers what callers rely on in a failure: its kind, its text and its position. It takes one
// failure from translation and one from the parser, since both stages must report the same kind.
TEST(ShellTranslateTest, FailuresAreSyntaxErrorsWithSecretsMasked) {
  using ::testing::HasSubstr;
  using zv::testing::ErrorIs;
  // The secret is placed in an option's name because the message for an unsupported option quotes
  // that name, so text typed by the user gets into the error. The statement itself is well formed
  // and the parse succeeds; the failure arises only in translation, when the key isn't found among
  // the allowed options.
  auto st = parse_shell_statement("db.orders.aggregate([], { 'password=hunter2': 1 })");
  ASSERT_TRUE(st);
  auto cmd = translate_shell_statement(std::get<DbCall>(*st), "shop", "t", true, 1000);
  // Both halves of the text check are needed. Finding the masked form alone would still pass if
  // the message held the secret a second time, and its absence alone would pass for a message that
  // dropped the option's name altogether.
  EXPECT_THAT(cmd, ErrorIs(core::ErrorKind::syntax,
                           ::testing::AllOf(HasSubstr("password=***"),
                                            ::testing::Not(HasSubstr("hunter2")))));
  // Translation works on parsed arguments and reports no place in the text. This is the condition
  // that the golden table writes as `@none`.
  EXPECT_FALSE(cmd.error().position.has_value());
  // The parser's side: a collection without a method call is rejected before any translation. Only
  // part of the message is matched, so its wording can change around those words.
  EXPECT_THAT(parse_shell_statement("db.orders"),
              ErrorIs(core::ErrorKind::syntax, HasSubstr("a method")));
}

// Calls the builder directly, because typed text can't lead here: the parser rejects `show users`
// and asks for `show dbs` or `show collections`. The builder has no error result, so for a target
// it doesn't know it falls back to the listing of collections.
TEST(ShellTranslateTest, ShowOfAnyOtherTargetListsCollections) {
  ShellCommand cmd = build_show_command("users", "app");
  // The fallback must use the given database. The `show dbs` form is different and runs on admin
  // whatever the current database is.
  EXPECT_EQ(cmd.database, "app");
  EXPECT_EQ(internal::first_key(*cmd.command), "listCollections");
  // The shape has to fit the command: a collection listing is read through a cursor, whereas `show
  // dbs` has the DatabaseList shape. A command paired with the other shape would have its reply
  // read in the wrong form.
  EXPECT_EQ(cmd.shape.kind, ShapeKind::Cursor);
}

}  // namespace
}  // namespace zv::engines::mongodb
