#pragma once

// What a read-only profile's connection refuses on top of core's guard: the
// statements that would turn the server's read-only transactions off.

#include <string_view>

namespace zv::engines::postgres {

/// True when the statement would turn a read-only profile's connection back
/// to writing: SET/set_config of (default_)transaction_read_only, or READ WRITE.
bool reopens_writes(std::string_view sql);

}  // namespace zv::engines::postgres
