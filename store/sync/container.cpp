#include "store/sync/container.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/unique_fd.h"

namespace zv::store::sync {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_derivations{0};

core::Error unreadable(std::string_view reason) {
  return core::Error::invalid_input(fmt::format("The sync file cannot be read: {}.", reason));
}

core::Error cannot_read(const std::string& path, int err) {
  return core::Error::storage(fmt::format("Cannot read {}: {}", path, std::strerror(err)));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

core::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::Error::internal("No secure random source: the system's generator failed");
  }
  return out;
}

struct Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }  // the free wipes the expanded key
};

// A wiped buffer for plaintext.
struct Plain {
  std::string bytes;
  ~Plain() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

SyncKey::SyncKey(SyncKey&& o) noexcept : key(o.key), salt(o.salt), check(o.check), params(o.params) {
  OPENSSL_cleanse(o.key.data(), o.key.size());
}
SyncKey& SyncKey::operator=(SyncKey&& o) noexcept {
  if (this != &o) {
    key = o.key;
    salt = o.salt;
    check = o.check;
    params = o.params;
    OPENSSL_cleanse(o.key.data(), o.key.size());
  }
  return *this;
}
SyncKey::~SyncKey() { OPENSSL_cleanse(key.data(), key.size()); }

std::uint64_t sync_key_derivations() { return g_derivations.load(); }

core::Result<SyncKey> derive_sync_key(std::string_view passphrase, const std::array<unsigned char, 16>& salt,
                                      const KdfParams& p) {
  if (p.memory_kib < 8 || p.memory_kib > 262'144 || p.passes < 1 || p.passes > 16 || p.lanes < 1 || p.lanes > 8) {
    return unreadable("its key settings are out of range");
  }
  if (p.memory_kib < 8 * p.lanes) return unreadable("memory cost is too small");
  g_derivations.fetch_add(1);
  unsigned char out[48];
  const int rc = argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, passphrase.data(), passphrase.size(),
                                   salt.data(), salt.size(), out, sizeof out);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out, sizeof out);
    return core::Error::internal(fmt::format("Key derivation failed: {}", argon2_error_message(rc)));
  }
  SyncKey k;
  std::memcpy(k.key.data(), out, 32);
  std::memcpy(k.check.data(), out + 32, 16);
  OPENSSL_cleanse(out, sizeof out);
  k.salt = salt;
  k.params = p;
  return k;
}

core::Result<SyncKey> new_sync_key(std::string_view passphrase, const KdfParams& params) {
  ZV_ASSIGN_OR_RETURN(std::string salt_bytes, random_bytes(16));
  std::array<unsigned char, 16> salt{};
  std::memcpy(salt.data(), salt_bytes.data(), 16);
  return derive_sync_key(passphrase, salt, params);
}

core::Result<std::string> seal_sync_file(const SyncKey& key, std::string_view payload) {
  if (payload.size() > 68'719'476'704ull || payload.size() > static_cast<std::size_t>(INT32_MAX)) {
    return core::Error::internal("Encryption failed.");
  }
  ZV_ASSIGN_OR_RETURN(std::string nonce, random_bytes(12));
  std::string out = "ZVSYNC";
  out.push_back('\x01');
  out.push_back('\x01');
  put_u32(out, key.params.memory_kib);
  put_u32(out, key.params.passes);
  put_u32(out, key.params.lanes);
  out.append(reinterpret_cast<const char*>(key.salt.data()), 16);
  out.append(reinterpret_cast<const char*>(key.check.data()), 16);
  out.push_back('\x01');
  out += nonce;
  const std::size_t header = out.size();
  out.resize(header + payload.size() + 16);
  Cipher c;
  int len = 0, fin = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.key.data(), dst + 53) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, dst, static_cast<int>(header)) != 1 ||
      EVP_EncryptUpdate(c.ctx, dst + header, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                        static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + header + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + header + payload.size()) != 1) {
    return core::Error::internal("Encryption failed.");
  }
  return out;
}

core::Result<SyncPayload> open_sync_bytes(std::string_view b, std::string_view passphrase, KeySlot& slot) {
  KeySlot taken = std::move(slot);
  slot.reset();
  if (b.size() < 6 || b.substr(0, 6) != "ZVSYNC") return unreadable("it is not a Zorvantis sync file");
  if (b.size() < kSyncMinBytes) return unreadable("it is incomplete (the cloud client may still be downloading it)");
  if (b[6] != 1 || b[7] != 1 || b[52] != 1) return unreadable("it was written by a newer Zorvantis; update this copy");
  const KdfParams params{get_u32(b, 8), get_u32(b, 12), get_u32(b, 16)};
  std::array<unsigned char, 16> salt{};
  std::memcpy(salt.data(), b.data() + 20, 16);
  SyncKey key;
  if (taken && taken->salt == salt && taken->params == params) {
    key = std::move(*taken);
  } else {
    ZV_ASSIGN_OR_RETURN(key, derive_sync_key(passphrase, salt, params));
  }
  taken.reset();
  if (CRYPTO_memcmp(key.check.data(), b.data() + 36, 16) != 0) {
    core::Error e = core::Error::auth("The sync passphrase does not match the one this sync file was written with.");
    e.code = "sync_passphrase";
    return e;
  }
  const std::size_t n = b.size() - kSyncMinBytes;
  Plain plain;
  plain.bytes.resize(n + 16);
  Cipher c;
  int len = 0, fin = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(b.data());
  auto* dst = reinterpret_cast<unsigned char*>(plain.bytes.data());
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.key.data(), src + 53) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, src, static_cast<int>(kSyncHeaderBytes)) == 1 &&
            EVP_DecryptUpdate(c.ctx, dst, &len, src + kSyncHeaderBytes, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(src + b.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, dst + len, &fin) == 1;
  if (!ok) return unreadable("it is damaged or incomplete, or was changed outside Zorvantis");
  plain.bytes.resize(n);
  slot = std::move(key);
  auto payload = read_payload(plain.bytes);
  if (!payload) return payload.error();
  if (payload->format != "zorvantis-sync" || payload->version != 1) {
    return core::Error::invalid_input("The sync file was written by a newer Zorvantis; update this copy.");
  }
  return payload;
}

core::Result<SyncPayload> read_sync_file(const std::string& path, std::string_view passphrase, KeySlot& slot) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return cannot_read(path, errno);
  auto refuse = [&] { return core::Error::invalid_input(fmt::format("{} is not a sync file Zorvantis can read.", path)); };
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSyncFileBytes) {
    return refuse();
  }
  // Opened without following a link swapped in since, and checked again
  // through the descriptor.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? refuse() : cannot_read(path, errno);
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return cannot_read(path, errno);
  if (!S_ISREG(fst.st_mode) || static_cast<std::uint64_t>(fst.st_size) > kMaxSyncFileBytes) return refuse();
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(fst.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > kMaxSyncFileBytes) return refuse();  // it grew past the limit
      bytes.resize(std::min<std::size_t>(kMaxSyncFileBytes + 1, bytes.size() * 2));
    }
    const ssize_t r = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      return cannot_read(path, errno);
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  bytes.resize(have);
  return open_sync_bytes(bytes, passphrase, slot);
}

std::vector<std::string> list_conflict_copies(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || name == kSyncFileName) continue;
    if (name.starts_with("Zorvantis.connections") && name.ends_with(".zvsync")) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zv::store::sync
