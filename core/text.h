#pragma once

// Small text predicates shared by checks in several areas. Pure; never fail.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::core {

/// True when some label is exactly "ENCRYPTED PRIVATE KEY" (encrypted PKCS #8).
bool has_encrypted_key_label(std::span<const std::string> labels);
/// True when some label is exactly "RSA PRIVATE KEY", "EC PRIVATE KEY" or
/// "PRIVATE KEY" (PKCS #1, SEC 1, unencrypted PKCS #8).
bool has_private_key_label(std::span<const std::string> labels);
/// True when some entry is present and not only Unicode white space.
bool any_non_blank(std::span<const std::optional<std::string>> texts);
/// True when `text` begins with one of `prefixes` (bytes, case-sensitive).
bool starts_with_any(std::span<const std::string_view> prefixes, std::string_view text);
/// `text` without any U+002D; other dashes stay.
std::string strip_hyphens(std::string_view text);
/// True when either text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_char(std::string_view a, std::string_view b);
/// True when `text` holds a character other than 0-9, A-F, a-f; false when empty.
bool has_non_hex_digit(std::string_view text);

/// The length of the strict UTF-8 sequence at the start of `t` (no overlong
/// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none
/// (also for an empty `t`).
std::size_t utf8_sequence_length(std::string_view t);

/// The most characters of a name or value quoted in one of our messages: two
/// quoted 63-byte identifiers and their dot fit.
inline constexpr std::size_t kMessageExcerptChars = 160;

/// `text` for quoting in a message: whole when it has at most `max_chars`
/// characters, else its first `max_chars` characters and "…", so that no input
/// is echoed whole. Always valid UTF-8: a byte that starts no valid sequence,
/// and a NUL, each become U+FFFD. Cuts between sequences, never inside one.
std::string message_excerpt(std::string_view text, std::size_t max_chars = kMessageExcerptChars);

/// The full Unicode lower case of UTF-8 text in the root locale: context-
/// sensitive (a capital sigma ending a word becomes the final sigma), growing
/// where a character does (U+0130 becomes two). Ill-formed UTF-8 is copied
/// through unchanged. Safe from any thread.
std::string unicode_lower(std::string_view text);

/// `text` with every byte but the ASCII letters, the digits and the characters
/// in `keep` written as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text, std::string_view keep);

/// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
/// How many bytes at the start of `text` are ASCII (below 0x80); read eight
/// at a time, for the fast paths of text that is mostly ASCII.
std::size_t ascii_prefix_length(std::string_view text);
/// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zv::core
