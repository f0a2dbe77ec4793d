#pragma once

// Key-pair sign-in primitives: an RSA private key from PKCS #8 PEM, RS256
// JSON Web Tokens, and the public-key fingerprint Snowflake expects.
// OpenSSL stays out of this header.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.h"

struct evp_pkey_st;

namespace zv::core {

/// An RSA private key with its public half. Read-only after loading, so it may
/// be shared between threads.
class RsaKeyPair {
 public:
  ~RsaKeyPair();
  RsaKeyPair(const RsaKeyPair&) = delete;
  RsaKeyPair& operator=(const RsaKeyPair&) = delete;

  /// The modulus length in bits.
  int bits() const;
  /// The DER RSAPublicKey (SEQUENCE of modulus and public exponent).
  std::string public_key_der() const;
  evp_pkey_st* pkey() const { return key_; }

 private:
  friend std::expected<std::unique_ptr<RsaKeyPair>, std::string_view> load_rsa_private_key(
      std::string_view pem);
  explicit RsaKeyPair(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

/// Loads the first unencrypted PKCS #8 RSA key of `pem`. Failures are fixed
/// lower-case texts that callers embed in their own sentence. Decoded key
/// bytes are wiped before returning.
std::expected<std::unique_ptr<RsaKeyPair>, std::string_view> load_rsa_private_key(std::string_view pem);

/// Sets `alg` RS256 and `typ` JWT in `header` (in place when present, else
/// appended), then signs header and claims (compact JSON, base64url without
/// padding) with RSASSA-PKCS1-v1_5 over SHA-256. `header` must be an object.
std::expected<std::string, std::string_view> sign_jwt_rs256(const RsaKeyPair& key, json::Value header,
                                                            const json::Value& claims);

/// "SHA256:" and the standard base64 of the SHA-256 of the key's
/// SubjectPublicKeyInfo. Never fails.
std::string public_key_fingerprint(const RsaKeyPair& key);

/// One DER element: the tag, the definite length in the fewest bytes, the content.
std::string der_tlv(std::uint8_t tag, std::string_view content);

}  // namespace zv::core
