#pragma once

// The credential store of the desktop session: the Secret Service (D-Bus) through
// libsecret. Each entry is one item of the default collection with the
// attributes service = "com.zorvantis.app" and account = the entry name; the
// secret's bytes are kept as they are, NUL bytes included.

#include <optional>
#include <string>

#include "store/secrets.h"

namespace zv::store {

inline constexpr std::string_view kSecretServiceBackend = "Secret Service";

/// Talks to the session bus (DBUS_SESSION_BUS_ADDRESS as the process first
/// connects); nothing is cached but libsecret's connection, which is renewed
/// when the bus has gone. Failures are `keychain` errors "Secret Service
/// error: ..."; a missing entry is not one. Thread-safe.
class SecretServiceStore final : public SecretStore {
 public:

  core::Result<std::optional<std::string>> get(std::string_view name) override;
  core::Status set(std::string_view name, std::string_view secret) override;
  core::Status remove(std::string_view name) override;
  KeychainStatus probe() override;
};

}  // namespace zv::store
