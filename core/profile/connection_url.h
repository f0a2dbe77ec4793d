#pragma once

// Turns a pasted connection URL into a validated profile, a suggested name
// and the password the URL carried.

#include <optional>
#include <string>
#include <string_view>

#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::core {

struct ParsedConnectionUrl {
  ConnConfig config;  // has passed validate_conn_config
  std::string name_suggestion;
  std::optional<std::string> password;  // absent when missing or empty
};

/// Parses MongoDB connection strings, duckdb:// and sqlite:// file URLs and
/// every other engine's URL. Failures are `invalid_input`, except an unknown
/// scheme (`unsupported`). Pure and re-entrant.
Result<ParsedConnectionUrl> parse_connection_url(std::string_view text);

/// Percent-decoding of a whole component; "%" without two hex digits stays,
/// invalid UTF-8 becomes U+FFFD. Never fails.
std::string decode_url_component(std::string_view text);

/// The `invalid_input` error "Unknown sslmode `{}`.".
Error unknown_sslmode_error(std::string_view value);

}  // namespace zv::core
