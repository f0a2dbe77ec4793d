#pragma once

#include <string_view>

namespace zv::core {

/// The action of a failure after which the engine had to replace its
/// connection and the user's open transaction was lost with the old one: the
/// caller's transaction state is automatic again.
inline constexpr std::string_view kLostTransactionAction =
    "The connection was lost; its uncommitted changes were rolled back. Run the statements "
    "again.";

/// The action of a refused Commit or Rollback after which the engine still
/// holds the transaction (a COMMIT inside an XA transaction, say): the
/// caller's transaction state stays open.
inline constexpr std::string_view kTransactionStillOpenAction =
    "The transaction is still open on the server.";

}  // namespace zv::core
