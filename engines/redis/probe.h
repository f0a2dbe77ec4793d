#pragma once

// What the engine asks a server when a session opens, and the reading of
// INFO texts that the monitor and the catalog share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/redis/client.h"

namespace zv::engines::redis {

/// The fields of an INFO reply, trimmed; a later line replaces an earlier one.
using InfoMap = std::unordered_map<std::string, std::string>;

/// Section headers ("# Server") and lines without ":" are skipped; a line is
/// split at its first ":".
InfoMap parse_info(std::string_view text);

/// "Dragonfly 1.21.2", "Valkey 8.0.1" or "Redis 7.0.15" from INFO server.
std::string server_version_text(const InfoMap& info);

/// The probe's answers. Only INFO server can fail it; every later question
/// has a fallback.
struct ProbeResult {
  std::string version;
  std::string user;
  std::uint32_t databases = 16;
  bool memory_usage = false;
  /// -1 when CLIENT ID failed.
  std::int64_t editor_client_id = -1;
};

/// Runs INFO server, ACL WHOAMI, INFO cluster, CONFIG GET databases, MEMORY
/// USAGE, CLIENT SETNAME "Zorvantis-editor" and CLIENT ID on `editor`.
/// `profile_user` stands for the user when the server has no ACL.
core::Result<ProbeResult> run_probe(Connection& editor, std::string_view profile_user);

/// The user ACL WHOAMI names: "User is alice" gives alice, anything else
/// itself.
std::string whoami_user(std::string_view answer);

/// Decimal digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text);

}  // namespace zv::engines::redis
