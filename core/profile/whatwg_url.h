#pragma once

// A parser for absolute URLs by the WHATWG URL Standard (no base URL). It
// serves the connection URLs, whose schemes are all non-special, and the
// http(s) endpoints of cloud engines. Hosts with non-ASCII letters are refused
// rather than converted to punycode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as the standard leaves it
  std::string password;
  /// The serialised host: a domain, an IPv4 address, "[...]" for IPv6, or an
  /// opaque host; empty for "scheme:///path"; nullopt without an authority.
  std::optional<std::string> host;
  /// The explicit port; a special scheme's default port is dropped.
  std::optional<std::uint16_t> port;
  std::string path;  // serialised path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool special = false;
};

/// Parses `input` as an absolute URL; nullopt on any failure (no scheme, a bad
/// host, a port over 65535, ...). Linear in the input; never throws.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input);

/// True for "localhost", 127.0.0.0/8 and ::1, in the
/// serialised forms that `ParsedUrl::host` holds.
bool is_loopback_host(std::string_view host);

}  // namespace zv::core
