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

/// The SCRAM-SHA-256 stored form for `salt`, from the password's bytes as
/// they are (no SASLprep): the oracle that ASCII passwords are checked by.
core::Result<std::string> pg_scram_verifier(std::string_view password, std::string_view salt);

}  // namespace zv::engines::postgres
