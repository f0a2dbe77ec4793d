#pragma once

// The one translation of Redis client failures into `Error`, and the
// splitting of a typed command line.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "engines/redis/client.h"

namespace zv::engines::redis {

/// The kind, message, code word and advice of a failure. The message passes
/// through the secret masking (the server echoes a command's arguments in
/// some errors, AUTH's password among them). Never fails.
core::Error map_redis_error(Failure failure);

/// The arguments of a typed line (quotes and escapes as the console reads
/// them); a line with nothing to run fails with "Type a command, e.g. GET key.".
core::Result<std::vector<std::string>> parse_command_line(std::string_view line);

/// The advice of the two kinds whose Redis advice differs from the default.
inline constexpr std::string_view kAuthAction =
    "Check the username and password (or ACL user) of this connection.";
inline constexpr std::string_view kNetworkAction =
    "Check that the server is running and reachable.";

}  // namespace zv::engines::redis
