/*
 * Keeps named secrets in a map under one mutex, which every method that touches the map holds for
 * its whole body. Reads hand out copies, so a result stays valid after a later set or remove.
 */
#include "store/memory_secret_store.h"

namespace zv::store {

core::Result<std::optional<std::string>> MemorySecretStore::get(std::string_view name) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

core::Status MemorySecretStore::set(std::string_view name, std::string_view secret) {
  std::lock_guard<std::mutex> guard(mu_);
  entries_.insert_or_assign(std::string(name), std::string(secret));
  return core::ok();
}

// Removing a name that is not there succeeds, so the call can be repeated.
core::Status MemorySecretStore::remove(std::string_view name) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end()) entries_.erase(it);
  return core::ok();
}

KeychainStatus MemorySecretStore::probe() {
  return KeychainStatus{std::string(kMemoryBackend), std::nullopt, true};
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.size();
}

}  // namespace zv::store
