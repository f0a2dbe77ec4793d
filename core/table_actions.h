#pragma once

// Which table actions a connected engine offers, with a note on how each
// behaves there. Filled from the dialect's table-action table; written into
// the connect answer.

#include <optional>
#include <string>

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

}  // namespace zv::core
