#pragma once

// The verifier text that account statements carry instead of a password.

#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::engines::postgres {

/// The text for a new password in an account statement: the SCRAM-SHA-256
/// verifier, or for servers before 10 the MD5 verifier ("md5" and the hex
/// MD5 of the password followed by the role name). Never the plain password.
core::Result<std::string> pg_password_verifier(bool pre_v10, std::string_view role,
                                               std::string_view password);

}  // namespace zv::engines::postgres
