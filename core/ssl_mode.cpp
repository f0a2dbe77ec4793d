/*
 * Translates TLS modes to and from text, with an exact lookup for stored names and a tolerant one
 * for aliases from elsewhere.
 */
#include "core/ssl_mode.h"

#include <array>
#include <string>

namespace zv::core {
namespace {

// Indexed by the enum value in both directions, so the order must follow SslMode: position 3 is
// verify_ca, "verify-ca".
constexpr std::array<std::string_view, 5> kNames = {"disable", "prefer", "require", "verify-ca",
                                                    "verify-full"};

struct Alias {
  std::string_view text;
  SslMode mode;
};

constexpr Alias kAliases[] = {
    {"disable", SslMode::disable},         {"disabled", SslMode::disable},
    {"false", SslMode::disable},           {"prefer", SslMode::prefer},
    {"preferred", SslMode::prefer},        {"allow", SslMode::prefer},
    {"require", SslMode::require},         {"required", SslMode::require},
    {"true", SslMode::require},            {"verify-ca", SslMode::verify_ca},
    {"verify-full", SslMode::verify_full}, {"verify-identity", SslMode::verify_full},
};

}  // namespace

std::string_view ssl_mode_name(SslMode mode) { return kNames[static_cast<std::size_t>(mode)]; }

std::optional<SslMode> ssl_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<SslMode>(i);
  }
  return std::nullopt;
}

std::optional<SslMode> ssl_mode_from_alias(std::string_view text) {
  // Folds ASCII capitals and underscores before comparing, so "VERIFY_IDENTITY" becomes
  // "verify-identity" and gives verify_full. Texts in kAliases must therefore be lower case with
  // hyphens, or they never match.
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  for (const Alias& a : kAliases) {
    if (a.text == folded) return a.mode;
  }
  return std::nullopt;
}

}  // namespace zv::core
