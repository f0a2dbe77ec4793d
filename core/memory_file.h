#pragma once

// Files that exist only in memory, for client libraries that take their
// settings or keys from a path: the path names our own descriptor, so
// nothing is written to disk and nothing is left behind however the process
// ends.

#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace zv::core {

/// A new memory file holding `text`, closed on exec, its contents sealed
/// against change; an empty UniqueFd when the system offers none or the
/// write failed. `name` only labels it in /proc.
UniqueFd memory_file(const char* name, std::string_view text);

/// The path under which this process opens `fd` anew, from its start:
/// "/proc/self/fd/{fd}"; empty when the process cannot open it so (no /proc).
std::string descriptor_path(int fd);

}  // namespace zv::core
