/*
 * Turns a new password into the text a server stores for it. pg_password_verifier picks the form
 * by server age; for the SCRAM form it draws a random salt and leaves the derivation to
 * pg_scram_verifier. That function gives the same text for the same password and salt, so its
 * results can be compared with known ones.
 */
#include "engines/postgres/password_verifier_internal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "core/profile/base64.h"

namespace zv::engines::postgres {
namespace {

constexpr int kScramIterations = 4096;
constexpr std::size_t kScramSaltBytes = 16;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x9e becomes "9e".
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

std::string as_string(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

core::Result<std::string> pg_password_verifier(bool pre_v10, std::string_view role, std::string_view password) {
  if (pre_v10) {
    // PostgreSQL's stored MD5 form: the role name is the salt.
    const std::string input = std::string(password) + std::string(role);
    // The buffer has room for any digest; `len` receives the real size, 16 bytes for MD5, which
    // gives 32 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1) {
      return core::Error::internal("MD5 is not available.");
    }
    return "md5" + hex(digest, len);
  }
  std::array<unsigned char, kScramSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return core::Error::internal("No random bytes for the password salt.");
  }
  return pg_scram_verifier(password, as_string(salt.data(), salt.size()));
}

core::Result<std::string> pg_scram_verifier(std::string_view password, std::string_view salt) {
  unsigned char salted[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kScramIterations, EVP_sha256(), sizeof salted,
                        salted) != 1) {
    return core::Error::internal("PBKDF2 is not available.");
  }
  unsigned char client_key[32], server_key[32], stored_key[32];
  unsigned int n = 0;
  // 10 is the length of either label without its terminating null byte.
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10,
       client_key, &n);
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Server Key"), 10,
       server_key, &n);
  // The verifier carries the hash of the client key, not the key itself, which a client proves it
  // has at login.
  EVP_Digest(client_key, sizeof client_key, stored_key, &n, EVP_sha256(), nullptr);
  // The iteration count and salt travel in the text because the server needs both to check a
  // login.
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", kScramIterations, core::base64_encode(salt),
                     core::base64_encode(as_string(stored_key, sizeof stored_key)),
                     core::base64_encode(as_string(server_key, sizeof server_key)));
}

}  // namespace zv::engines::postgres
