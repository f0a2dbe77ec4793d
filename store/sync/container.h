#pragma once

// The encrypted sync file: its byte layout, the key derived from the sync
// passphrase (Argon2id), the sealing (AES-256-GCM with the header as
// associated data), the bounded reader with its checks, and the conflict
// copies cloud clients leave beside it. Blocking; no state of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/sync/payload.h"

namespace zv::store::sync {

inline constexpr std::string_view kSyncFileName = "Zorvantis.connections.zvsync";
inline constexpr std::size_t kSyncHeaderBytes = 65;
inline constexpr std::size_t kSyncMinBytes = 81;
inline constexpr std::uint64_t kMaxSyncFileBytes = 32u * 1024 * 1024;

struct KdfParams {
  std::uint32_t memory_kib = 19'456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  bool operator==(const KdfParams&) const = default;
};

/// Secret: the key bytes are wiped whenever a key is dropped or replaced.
class SyncKey {
 public:
  SyncKey() = default;
  SyncKey(const SyncKey&) = delete;
  SyncKey& operator=(const SyncKey&) = delete;
  SyncKey(SyncKey&& other) noexcept;
  SyncKey& operator=(SyncKey&& other) noexcept;
  ~SyncKey();

  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 16> check{};
  KdfParams params;
};

/// The caller's key cache: the reader may reuse, replace or empty it.
using KeySlot = std::optional<SyncKey>;

core::Result<SyncKey> derive_sync_key(std::string_view passphrase, const std::array<unsigned char, 16>& salt,
                                      const KdfParams& params);
/// A fresh random salt, then the derivation.
core::Result<SyncKey> new_sync_key(std::string_view passphrase, const KdfParams& params);
/// Header, ciphertext and tag, under a fresh nonce.
core::Result<std::string> seal_sync_file(const SyncKey& key, std::string_view payload);
/// The file's payload; a key in `slot` with the file's salt and parameters is
/// reused, and the key used is left there on success of the decryption.
core::Result<SyncPayload> read_sync_file(const std::string& path, std::string_view passphrase, KeySlot& slot);
/// The bytes of a sealed file opened and checked (what read_sync_file does
/// after reading them).
core::Result<SyncPayload> open_sync_bytes(std::string_view bytes, std::string_view passphrase, KeySlot& slot);
/// Other regular files named "Zorvantis.connections*.zvsync", sorted.
std::vector<std::string> list_conflict_copies(const std::string& folder);

/// How many key derivations this process has run (tests count them).
std::uint64_t sync_key_derivations();

}  // namespace zv::store::sync
