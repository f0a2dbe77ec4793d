#pragma once

// The error reply of a failed command and the small error constructors that
// command bodies share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace zv::core {
class FileOps;
}

namespace zv::app {

/// The seven-key error object (`kind`, `code`, `message`, `detail`, `hint`,
/// `action`, `position`) with which a failed call is rejected; never fails.
std::string into_invoke_error(const core::Error& e);

/// The session's file-operations part, or unsupported "This connection cannot
/// restore itself." when it has none.
core::Result<core::FileOps*> require_file_ops(core::FileOps* ops);

/// A failed HTTP request to an AI provider: network, code "AI", the masked text.
core::Error ai_network_error(std::string_view request_failure);

/// What the backup tool runner masks in a tool's error output: nothing for a
/// password under 3 bytes (or none), else the password and its percent-encoded form.
std::optional<std::vector<std::string>> tool_output_secrets(const std::optional<std::string>& password);

/// ASCII letters, digits and "-._~" kept; every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

/// Replaces each listed text, in list order, with "***" in `line`.
std::string mask_tool_line(std::string line, const std::optional<std::vector<std::string>>& secrets);

/// The answer of a command whose body this build does not have yet.
core::Error not_built(std::string_view command);

}  // namespace zv::app
