#pragma once

// Snowflake's failures as `Error`: the error codes of its answer envelopes,
// the answers that are no envelope at all, and the transport's failures. The
// connection's password is masked in every text before the usual patterns.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/profile/conn_config.h"

namespace zv::engines::snowflake {

/// What the mapping needs of the connection.
struct ErrorContext {
  /// The connection's password; masked when it is 3 bytes or longer.
  std::string_view password;
  /// The profile signs in with a key pair (`has_private_key_file`).
  bool key_file = false;
};

/// True when the profile's property "private_key_file" is not blank.
bool has_private_key_file(const core::ConnConfig& profile);

/// `text` with every occurrence of the password replaced by "***", then the
/// secret patterns masked.
std::string mask_text(const ErrorContext& context, std::string_view text);

/// The error of an envelope that reports a failure: the kind and advice by
/// Snowflake's code, which is kept as it came.
core::Error snowflake_error(const ErrorContext& context, std::optional<std::string_view> code,
                            std::optional<std::string_view> message);

/// The error of a request that could not be sent or whose answer was lost:
/// `timeout`, `tls` or `network` (a cancelled request stays `cancelled`).
core::Error request_error(const ErrorContext& context, const core::Error& failure);

/// "Unexpected answer from Snowflake (HTTP {status} {phrase})."; `auth` with the
/// sign-in advice for 401 and 403, else `server`.
core::Error unreadable_answer(const ErrorContext& context, long status);

/// The codes that mean the session token is no longer valid.
bool is_expired_session(const core::Error& error);

}  // namespace zv::engines::snowflake
