#pragma once

// The MongoDB client's options from a saved profile: host entries, read
// preference, the combined client certificate. Pure checks live here; the
// driver's option record is built in client_internal.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/result.h"

namespace zv::engines::mongodb {

/// The extra clients beyond the profile's pool size, and the smallest pool size.
inline constexpr std::uint32_t kPoolHeadroom = 2;
inline constexpr std::uint32_t kMinPoolSize = 2;
/// Long enough for the longest editor statement (86400 s) and a margin, so
/// that the driver's socket time-out never cuts a statement short.
inline constexpr std::int32_t kSocketTimeoutMs = 86'402'000;
inline constexpr std::string_view kAppName = "Zorvantis";
inline constexpr std::string_view kDefaultDatabase = "test";
inline constexpr std::string_view kDefaultAuthSource = "admin";

struct HostEntry {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostEntry&) const = default;
};

/// One piece of the profile's host list. nullopt for a blank piece (not an
/// error). Fails with `invalid_input` "`{entry}` has an invalid port." or
/// "`{entry}` is not a valid host." (a host that is not a DNS name, IPv4 or
/// IPv6 address, so that it cannot change the connection string).
core::Result<std::optional<HostEntry>> parse_host_entry(std::string_view entry,
                                                        std::uint16_t default_port);

/// The tunnel's address alone when there is one, else every entry of the
/// comma-separated `host`. Fails with the first bad entry, or "Host is
/// required." when nothing is left.
core::Result<std::vector<HostEntry>> parse_host_list(
    std::string_view host, std::uint16_t port, const std::optional<core::SocketAddress>& tunnel);

enum class ReadMode : std::uint8_t {
  primary,
  secondary,
  primary_preferred,
  secondary_preferred,
  nearest
};

/// Case-insensitive: "primary", "secondary", "primaryPreferred",
/// "secondaryPreferred", "nearest". Fails with "Unknown read preference `{text}`.".
core::Result<ReadMode> parse_read_preference(std::string_view text);

/// The profile's properties this engine reads, trimmed (blank counts as absent).
std::optional<std::string> property(const core::ConnConfig& profile, std::string_view key);

/// The pool size handed to the driver: pool_size below 3 counts as 2, plus 2.
std::uint32_t max_pool_size(std::uint32_t pool_size);

/// A temporary certificate file, removed when the owner is dropped (a failure
/// to remove is ignored).
class TempCertificate {
 public:
  explicit TempCertificate(std::filesystem::path path, std::filesystem::path folder = {})
      : path_(std::move(path)), folder_(std::move(folder)) {}
  TempCertificate(const TempCertificate&) = delete;
  TempCertificate& operator=(const TempCertificate&) = delete;
  ~TempCertificate();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path folder_;  // a folder made for the file, removed with it
};

/// The certificate, a line feed and the key in one new file
/// "zorvantis-mongo-{uuid}.pem", mode 0600, created exclusively (never through
/// a link) in $XDG_RUNTIME_DIR, else in a fresh 0700 folder under the temporary
/// folder. Fails with `tls` "Cannot read {path}: {error}" or "Cannot prepare the
/// client certificate: {error}"; nothing is left behind on failure.
core::Result<std::unique_ptr<TempCertificate>> combine_client_certificate(
    const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace zv::engines::mongodb
