#pragma once

// What a statement does to the session's transaction.

#include <cstdint>
#include <string_view>

#include "core/engine.h"

namespace zv::core {

enum class TxEffect : std::uint8_t {
  /// Opens a transaction, or keeps one open (COMMIT AND CHAIN).
  Begin = 0,
  /// Ends it: COMMIT, ROLLBACK, or a statement that commits implicitly.
  End = 1,
  /// Rolls back to a savepoint; the transaction stays open and usable.
  RollbackToSavepoint = 2,
  /// Leaves the transaction as it was.
  Unchanged = 3,
};

/// The effect of running one statement (possibly with its ";" and comments
/// around it) in the given language. Knows each engine's implicit commits
/// (MySQL DDL, account, lock and maintenance statements, SET autocommit=1;
/// not CREATE/DROP TEMPORARY TABLE), and that a SQLite SAVEPOINT outside a
/// transaction opens one. Never fails; text without tokens is Unchanged. Pure.
TxEffect transaction_effect(std::string_view statement, SqlFlavor flavor);

}  // namespace zv::core
