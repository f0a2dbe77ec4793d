#include "core/profile/keypair.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <vector>

#include "core/profile/base64.h"
#include "core/profile/text.h"

namespace zv::core {
using namespace ptext;
namespace {

constexpr std::string_view kEncrypted = "the private key is encrypted with a passphrase";
constexpr std::string_view kPkcs1 = "the private key is in the old PKCS #1 format, not PKCS #8";
constexpr std::string_view kNoPkcs8 = "no PKCS #8 private key";
constexpr std::string_view kBadBase64 = "the private key is not valid base64";
constexpr std::string_view kNotRsa = "the private key is not an RSA key";
constexpr std::string_view kSignFailed = "the token could not be signed";

// AlgorithmIdentifier of rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters.
constexpr unsigned char kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

struct Wiped {
  std::string s;
  ~Wiped() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

void set_member(json::Value& obj, std::string_view key, std::string_view value) {
  for (json::Member& m : obj.members()) {
    if (m.key == key) {
      m.value = json::Value::string(std::string(value));
      return;
    }
  }
  obj.members().push_back(json::Member{std::string(key), json::Value::string(std::string(value))});
}

}  // namespace

RsaKeyPair::~RsaKeyPair() { EVP_PKEY_free(key_); }

int RsaKeyPair::bits() const { return EVP_PKEY_get_bits(key_); }

std::string RsaKeyPair::public_key_der() const {
  // i2d_PublicKey writes the PKCS #1 RSAPublicKey for an RSA key.
  unsigned char* buf = nullptr;
  const int len = i2d_PublicKey(key_, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::expected<std::unique_ptr<RsaKeyPair>, std::string_view> load_rsa_private_key(std::string_view pem) {
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return std::unexpected(kEncrypted);
  }
  if (pem.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) {
    return std::unexpected(kPkcs1);
  }
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(kNoPkcs8);
  std::string_view body = pem.substr(begin + kBegin.size());
  if (auto next = body.find(kBegin); next != std::string_view::npos) body = body.substr(0, next);
  if (auto end = body.find(kEnd); end != std::string_view::npos) body = body.substr(0, end);

  Wiped b64;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t at = i;
    if (!is_unicode_space(next_code_point(body, i))) b64.s.append(body.substr(at, i - at));
  }
  auto decoded = base64_decode(b64.s);
  if (!decoded) return std::unexpected(kBadBase64);
  Wiped der{std::move(*decoded)};

  const auto* p = reinterpret_cast<const unsigned char*>(der.s.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.s.size()));
  if (!info || p != reinterpret_cast<const unsigned char*>(der.s.data()) + der.s.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return std::unexpected(kNotRsa);
  }
  const ASN1_OBJECT* alg = nullptr;
  PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, info);
  EVP_PKEY* key = (alg && OBJ_obj2nid(alg) == NID_rsaEncryption) ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    const bool sound = check && EVP_PKEY_private_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!sound) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  ERR_clear_error();
  if (!key) return std::unexpected(kNotRsa);
  return std::unique_ptr<RsaKeyPair>(new RsaKeyPair(key));
}

std::expected<std::string, std::string_view> sign_jwt_rs256(const RsaKeyPair& key, json::Value header,
                                                            const json::Value& claims) {
  if (!header.is_object()) return std::unexpected(kSignFailed);
  set_member(header, "alg", "RS256");
  set_member(header, "typ", "JWT");
  std::string input = base64url_encode_nopad(json::to_string(header));
  input += '.';
  input += base64url_encode_nopad(json::to_string(claims));

  std::vector<unsigned char> sig(static_cast<std::size_t>((key.bits() + 7) / 8));
  std::size_t sig_len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool signed_ok =
      md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.pkey()) == 1 &&
      EVP_DigestSign(md, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!signed_ok) return std::unexpected(kSignFailed);
  input += '.';
  input += base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(sig.data()), sig_len));
  return input;
}

std::string der_tlv(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t len = content.size();
  if (len < 128) {
    out += static_cast<char>(len);
  } else {
    std::string bytes;
    for (std::size_t v = len; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out += content;
  return out;
}

std::string public_key_fingerprint(const RsaKeyPair& key) {
  std::string bits(1, '\0');
  bits += key.public_key_der();
  std::string spki(reinterpret_cast<const char*>(kRsaAlgorithm), sizeof kRsaAlgorithm);
  spki += der_tlv(0x03, bits);
  spki = der_tlv(0x30, spki);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  return "SHA256:" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace zv::core
