#pragma once

// AWS Signature Version 4 over SHA-256: pure functions, no clock and no I/O,
// so that published test vectors pin them down.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engines::dynamodb {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

/// What one attempt signs. Header names are lower case and unique.
struct SigningRequest {
  std::string method;
  std::string canonical_path;
  std::string canonical_query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  AwsCredentials credentials;
  std::string region;
  std::string service;
  /// "%Y%m%dT%H%M%SZ"; the date stamp is its first 8 characters.
  std::string amz_date;
};

struct Sigv4Result {
  std::string canonical_request;
  std::string string_to_sign;
  /// 64 lower-case hexadecimal characters.
  std::string signature;
};

using Digest = std::array<std::uint8_t, 32>;

/// HMAC (RFC 2104) over SHA-256; a key over 64 bytes is hashed first.
Digest hmac_sha256(std::string_view key, std::string_view message);
/// Lower-case hex of SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
std::string hex(const Digest& digest);

/// The signing key k4 for a date stamp, region and service.
Digest signing_key(std::string_view secret, std::string_view date_stamp, std::string_view region,
                   std::string_view service);

/// Signs `request`. Header values are folded (white-space runs to one space,
/// trimmed) for signing only; what is sent stays as given.
Sigv4Result sigv4_sign(const SigningRequest& request);

/// The Authorization header's value for `request`.
std::string authorization_header(const SigningRequest& request);

}  // namespace zv::engines::dynamodb
