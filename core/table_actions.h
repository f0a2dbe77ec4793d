#pragma once

// Which table actions a connected engine offers, with a note on how each
// behaves there. Filled from the dialect's table-action table; written into
// the connect answer.

#include <optional>
#include <string>

#include "core/engine.h"
#include "core/result.h"

namespace zv::core {

struct ActionNote {
  bool available = false;
  /// One or two sentences for the user; nullopt when there is nothing to add.
  std::optional<std::string> note;
  bool operator==(const ActionNote&) const = default;
};

struct TableActions {
  ActionNote truncate;
  bool truncate_restart_identity = false;
  bool truncate_cascade = false;
  bool truncate_disable_foreign_keys = false;
  ActionNote empty;
  ActionNote duplicate;
  bool operator==(const TableActions&) const = default;
};

struct SchemaChange;  // core/requests.h

/// What the table menus offer for the language; `engine` refines the values
/// for the postgres language only (none: every PostgreSQL option). Pure.
TableActions table_actions(SqlFlavor flavor, std::optional<EngineKind> engine);

/// Ok when the change may proceed; otherwise one `unsupported` error whose
/// message is the action's note or names the missing TRUNCATE option (the
/// first failing option in the order RESTART IDENTITY, CASCADE, foreign key
/// switch). Changes other than truncate, empty and duplicate always proceed.
Status check_table_action(const TableActions& actions, const SchemaChange& change);

}  // namespace zv::core
