#pragma once

#include <string_view>

namespace zv::core {

/// The action of a failure after which the engine had to replace its
/// connection and the user's open transaction was lost with the old one: the
/// caller's transaction state is automatic again.
inline constexpr std::string_view kLostTransactionAction =
    "The connection was lost; its uncommitted changes were rolled back. Run the statements "
    "again.";

}  // namespace zv::core
