#pragma once

// The one check of a connection profile, run before every test, connect,
// save and import, and its building blocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::core {

/// Succeeds, or answers the `invalid_input` error of the first rule that
/// fails. Pure and re-entrant; never changes the profile.
Status validate_conn_config(const ConnConfig& config);

/// 1 to `max_len` bytes, each an ASCII letter, digit or one of `extra`.
bool is_plain_name(std::string_view text, std::size_t max_len, std::string_view extra);
/// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
bool is_aws_name(std::string_view text);
/// The logical database of a key-value profile: the trimmed `database` as an
/// unsigned 32-bit number (empty is 0, a leading "+" is allowed); nullopt for
/// anything else.
std::optional<std::uint32_t> redis_database_index(const ConnConfig& config);

Status check_conn_options(const ConnOptions& options);
Status check_ssh_tunnel(const SshTunnel& tunnel);
Status check_certificate_paths(const TlsFiles& files);

/// The trimmed text must not be empty ("{label} is required."), must be
/// shorter than 256 bytes and hold no white space, control character or "/"
/// ("{label} contains characters that are not allowed.").
Status check_plain_field(std::string_view text, std::string_view label);
/// At most 4096 bytes, no control character, absolute; else
/// "{label} must be chosen with the file dialog (absolute paths)."
Status check_file_path_field(std::string_view path, std::string_view label);

/// The BigQuery `endpoint` property is a base URL; plain http is accepted
/// only for this machine so that no token crosses the network in the clear.
/// Succeeds or answers the `invalid_input` error. Used for any cloud endpoint
/// that receives a bearer token.
Status check_token_endpoint(std::string_view url);

}  // namespace zv::core
