#pragma once

// A credential store in memory, for tests: entries live as long as the object.

#include <map>
#include <mutex>
#include <string>

#include "store/secrets.h"

namespace zv::store {

inline constexpr std::string_view kMemoryBackend = "In-memory (tests)";

/// Never fails. Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view name) override;
  core::Status set(std::string_view name, std::string_view secret) override;
  core::Status remove(std::string_view name) override;
  KeychainStatus probe() override;

  /// The number of entries (tests).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // the secrets lock
  // Guarded by mu_:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace zv::store
