#pragma once

// The credential store: one entry per secret, named by the entry names below.
// Secrets never enter the application database, a log line or an error text.
//
// Entry names in use: the connection id (its password), "{id}:ssh:{hop}" (an
// SSH hop's secret), "sync:passphrase", "ai:<provider>".

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::store {

/// The entry that `probe` reads; it is never written.
inline constexpr std::string_view kProbeEntry = "__zorvantis_probe__";

struct KeychainStatus {
  std::string backend;
  /// Why the store cannot be used; nullopt when it answered.
  std::optional<std::string> detail;
  bool available = false;

  bool operator==(const KeychainStatus&) const = default;
};

/// The credential-store interface. Implementations are safe to call from
/// several threads at once; every call may block.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  /// The secret, or nullopt when the entry does not exist (not an error).
  /// An empty secret is the empty text, not nullopt. Failures are `keychain`.
  virtual core::Result<std::optional<std::string>> get(std::string_view name) = 0;
  /// Creates or replaces the entry.
  virtual core::Status set(std::string_view name, std::string_view secret) = 0;
  /// Deleting a missing entry succeeds.
  virtual core::Status remove(std::string_view name) = 0;
  /// Whether the store answers; never fails and never writes.
  virtual KeychainStatus probe() = 0;
};

/// A `keychain` error "{backend} error: {description}" with the keychain advice.
core::Error keychain_error(std::string_view backend, std::string_view description);

}  // namespace zv::store
