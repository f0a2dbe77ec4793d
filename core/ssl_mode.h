#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::core {

/// The TLS mode of a connection profile, weakest first.
enum class SslMode : std::uint8_t { disable, prefer, require, verify_ca, verify_full };

/// "disable", "prefer", "require", "verify-ca", "verify-full".
std::string_view ssl_mode_name(SslMode mode);
/// Exact names only (the profile's JSON form).
std::optional<SslMode> ssl_mode_from_name(std::string_view name);
/// Loose forms found in URLs and other clients' files ("REQUIRED",
/// "verify_identity", "true"); nullopt for anything else, the empty text included.
std::optional<SslMode> ssl_mode_from_alias(std::string_view text);

}  // namespace zv::core
