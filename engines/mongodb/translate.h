#pragma once

// Turns one parsed `db` call chain into one server command: the command
// document, the database it runs on and how its reply becomes rows. Pure
// logic: nothing here talks to a server or judges whether a statement writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// How the runner reads a command's reply.
enum class ShapeKind : std::uint8_t {
  Cursor,           ///< a cursor command: page the cursor
  Reply,            ///< the reply document as one row
  ReplyField,       ///< one row { label: reply[field] }
  FirstBatch,       ///< the documents of cursor.firstBatch; no cursor kept
  FirstBatchCount,  ///< one row { count: n } from the first document of cursor.firstBatch
  DistinctValues,   ///< each element of the reply's `values`
  DatabaseList,     ///< each document of the reply's `databases`
  ReplyValue,       ///< the reply's `value` document as one row
  Inserted,         ///< the reply's `n` and the inserted ids
  Updated,          ///< matched, modified and upserted counts
  Written,          ///< the reply's `n`
  Acknowledged,     ///< success only
};

/// A shape with its payload: `field` and `label` for ReplyField, `ids` for Inserted.
struct ResultShape {
  ShapeKind kind = ShapeKind::Reply;
  std::string field;
  std::string label;
  std::vector<Value> ids;
};

struct ShellCommand {
  ResultShape shape;
  std::string database;
  Document command;
};

/// The statement's command on its target database (its getSiblingDB name, else
/// `current_database`), explained when the chain calls explain(), then tagged
/// with `comment` and, when `apply_time_limit` is set and `time_limit_ms` is
/// not 0, with maxTimeMS for the commands that take them. Fails with a
/// `syntax` error without a position. Pure; callable from any task.
core::Result<ShellCommand> translate_shell_statement(const DbCall& statement,
                                                     std::string_view current_database,
                                                     std::string_view comment,
                                                     bool apply_time_limit,
                                                     std::uint64_t time_limit_ms);

/// The collection method table (reads, writes, index commands), before explain and tagging.
core::Result<ShellCommand> translate_collection_call(const DbCall& statement,
                                                     std::string_view collection,
                                                     std::string_view database);

/// The database helper table, before explain and tagging.
core::Result<ShellCommand> translate_database_call(const DbCall& statement,
                                                   std::string_view database);

/// `show dbs` (listDatabases on "admin") or `show collections` (any other
/// target) on `current_database`; no comment, no time limit. Never fails.
ShellCommand build_show_command(std::string_view target, std::string_view current_database);

ShellCommand make_server_command(std::string_view database, Document command, ResultShape shape);

/// True when the command's first key is find, count, update, delete, distinct,
/// aggregate or findAndModify; false for every other key and for an empty document.
bool is_explainable(const bson_t& command);

}  // namespace zv::engines::mongodb
