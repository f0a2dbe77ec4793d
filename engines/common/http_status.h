#pragma once

// The standard reason phrases of HTTP status codes, for messages that show a
// status the way a server's status line would.

#include <string_view>

namespace zv::engines::common {

/// The reason phrase registered for `status` ("Not Found" for 404), or
/// "<unknown status code>" for a code without one; never empty.
std::string_view http_reason_phrase(int status);

}  // namespace zv::engines::common
