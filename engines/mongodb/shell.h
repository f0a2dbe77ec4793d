#pragma once

// Reads one MongoDB shell statement: `use app`, `show dbs`, the transaction
// words, and `db` call chains such as db.orders.find({ a: 1 }).limit(5).
// Which methods exist is the translator's business, not the parser's.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// One call of a chain: the method name as written and one value per argument.
struct ShellCall {
  std::string name;
  std::vector<Value> args;
};

/// `show dbs` / `show databases` ("dbs"), `show collections` / `show tables` ("collections").
struct ShowStatement {
  std::string target;
};
/// `use app`; the name without its surrounding quotes.
struct UseStatement {
  std::string database;
};
struct BeginStatement {};
struct CommitStatement {};
struct RollbackStatement {};

/// A `db` chain. `database` is set only by getSiblingDB(); `collection` is
/// absent for database-level calls; `method` is the first call other than the
/// accessors; `chain` the calls written after it, in source order.
struct DbCall {
  std::optional<std::string> database;
  std::optional<std::string> collection;
  ShellCall method;
  std::vector<ShellCall> chain;
};

using ShellStatement = std::variant<ShowStatement, UseStatement, BeginStatement, CommitStatement,
                                    RollbackStatement, DbCall>;

/// Parses one statement (a trailing run of `;` is dropped). Fails with a
/// `syntax` error whose position is the 1-based character of the fault in the
/// statement trimmed of white space and of its trailing `;`. Owns all its
/// texts; pure, callable from any task.
core::Result<ShellStatement> parse_shell_statement(std::string_view text);

/// `text` without the runs of `'` and `"` at its start and end.
std::string trim_quotes(std::string_view text);

}  // namespace zv::engines::mongodb
