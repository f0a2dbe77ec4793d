#pragma once

// Base64 by RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without it.

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_nopad(std::string_view bytes);
/// Strict standard decoding: "=" padding where the length calls for it, no
/// stray bits, no characters outside the alphabet; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);
/// Strict URL-safe decoding, the inverse of `base64url_encode_nopad`: no "="
/// anywhere, no "+" or "/", no stray bits, no length that leaves a single
/// character; nullopt otherwise.
std::optional<std::string> base64url_decode_nopad(std::string_view text);

}  // namespace zv::core
