#pragma once

// Which typed commands each kind of connection may carry. The editor
// connection is the user's own, but a few commands would leave it answering
// later commands out of turn; the shared main and spare connections carry
// every caller of a database and take no command that changes connection
// state or blocks.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zv::engines::redis {

/// ASCII letters upper-cased; other bytes unchanged.
std::string upper_ascii(std::string_view s);

/// Refuses MONITOR, SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE and CLIENT REPLY OFF or
/// SKIP with `invalid_input` naming the command.
core::Status refuse_in_editor(const std::vector<std::string>& args);
/// HELLO, RESET and QUIT: the editor connection is reopened after them.
bool reopens_editor(const std::vector<std::string>& args);
/// Refuses, with "Run this command in the editor.", what must not run on a
/// shared connection: state changes (SELECT, MULTI, EXEC, DISCARD, WATCH,
/// AUTH, HELLO, RESET, CLIENT REPLY, the SUBSCRIBE family, MONITOR, QUIT)
/// and blocking commands (BLPOP and its kin, XREAD/XREADGROUP with BLOCK,
/// WAIT).
core::Status refuse_on_shared(const std::vector<std::string>& args);

}  // namespace zv::engines::redis
