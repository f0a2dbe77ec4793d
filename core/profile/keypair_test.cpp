#include "core/profile/keypair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/profile/base64.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

enum class KeyForm { pkcs8, pkcs1, encrypted };

std::string pem_of(EVP_PKEY* k, KeyForm form) {
  BIO* b = BIO_new(BIO_s_mem());
  switch (form) {
    case KeyForm::pkcs8: PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); break;
    case KeyForm::pkcs1: PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); break;
    case KeyForm::encrypted:
      PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("run-only"));
      break;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class KeyPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("zv-keypair-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}())));
    fs::create_directories(*dir_);
    rsa_ = EVP_RSA_gen(2048);
    pkcs8_ = new std::string(pem_of(rsa_, KeyForm::pkcs8));
    write("key.pem", *pkcs8_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete pkcs8_;
    EVP_PKEY_free(rsa_);
  }
  static std::string path(const char* n) { return (*dir_ / n).string(); }
  static void write(const char* n, std::string_view text) { std::ofstream(path(n), std::ios::binary) << text; }

  static inline fs::path* dir_ = nullptr;
  static inline EVP_PKEY* rsa_ = nullptr;
  static inline std::string* pkcs8_ = nullptr;
};

TEST_F(KeyPair, SignedTokenVerifiesWithOpenssl) {
  auto key = load_rsa_private_key(*pkcs8_);
  ASSERT_TRUE(key.has_value()) << key.error();
  json::Value claims = *json::parse(R"({"iss":"acct.user","exp":1700003600,"sub":"ü"})");
  auto token = sign_jwt_rs256(**key, *json::parse(R"({"kid":"k1","alg":"none"})"), claims);
  ASSERT_TRUE(token.has_value());
  const std::size_t dot2 = token->rfind('.');
  const std::string input = token->substr(0, dot2);
  const std::string header_b64 = input.substr(0, input.find('.'));
  // base64url back to standard alphabet with padding for our decoder.
  auto unurl = [](std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    return s;
  };
  EXPECT_EQ(base64_decode(unurl(header_b64)), R"({"kid":"k1","alg":"RS256","typ":"JWT"})");
  auto sig = base64_decode(unurl(token->substr(dot2 + 1)));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_EQ(token->find('='), std::string::npos);
  write("input.txt", input);
  write("sig.bin", *sig);
  run("openssl pkey -in " + path("key.pem") + " -pubout -out " + path("pub.pem") + " 2>&1");
  EXPECT_THAT(run("openssl dgst -sha256 -verify " + path("pub.pem") + " -signature " + path("sig.bin") + " " +
                  path("input.txt") + " 2>&1"),
              ::testing::HasSubstr("Verified OK"));

  auto plain = sign_jwt_rs256(**key, json::Value::object(), claims);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(base64_decode(unurl(plain->substr(0, plain->find('.')))), R"({"alg":"RS256","typ":"JWT"})");
}

TEST_F(KeyPair, FingerprintMatchesTheOpensslPipeline) {
  auto key = load_rsa_private_key(*pkcs8_);
  ASSERT_TRUE(key.has_value()) << key.error();
  std::string want = run("openssl pkey -in " + path("key.pem") +
                         " -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(public_key_fingerprint(**key), "SHA256:" + want);
  EXPECT_EQ(public_key_fingerprint(**key).size(), 51u);
}

TEST_F(KeyPair, RefusedKeys) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ec_pem = pem_of(ec, KeyForm::pkcs8);
  EVP_PKEY_free(ec);
  std::string no_padding = *pkcs8_;
  // The body's last character goes, so its length is no multiple of four
  // whether or not the encoding ended in padding.
  no_padding.erase(no_padding.find("\n-----END") - 1, 1);
  std::string bad_char = *pkcs8_;
  bad_char[bad_char.find('\n') + 5] = '*';
  const std::string b64_body = "MIIB";  // decodes to bytes that are no PKCS #8 structure
  const struct {
    const char* name;
    std::string pem;
    std::string_view message;
  } cases[] = {
      {"encrypted", pem_of(rsa_, KeyForm::encrypted), "the private key is encrypted with a passphrase"},
      {"encrypted beside a plain key", *pkcs8_ + pem_of(rsa_, KeyForm::encrypted),
       "the private key is encrypted with a passphrase"},
      {"PKCS #1", pem_of(rsa_, KeyForm::pkcs1), "the private key is in the old PKCS #1 format, not PKCS #8"},
      {"no key", "hello", "no PKCS #8 private key"},
      {"stray character", bad_char, "the private key is not valid base64"},
      {"missing padding", no_padding, "the private key is not valid base64"},
      {"EC key", ec_pem, "the private key is not an RSA key"},
      {"not DER", "-----BEGIN PRIVATE KEY-----\n" + b64_body + "\n-----END PRIVATE KEY-----\n",
       "the private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    auto r = load_rsa_private_key(c.pem);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

TEST_F(KeyPair, BodyWhiteSpaceIsIgnored) {
  std::string spaced = *pkcs8_;
  for (std::size_t i = spaced.find('\n') + 1; (i = spaced.find('\n', i)) != std::string::npos; i += 4) {
    spaced.replace(i, 1, " \r\n\t");
  }
  EXPECT_TRUE(load_rsa_private_key(spaced).has_value());
}

TEST(DerTlv, LengthForms) {
  EXPECT_EQ(der_tlv(0x04, std::string(127, 'a')).substr(0, 2), "\x04\x7f");
  EXPECT_EQ(der_tlv(0x04, std::string(128, 'a')).substr(0, 3), "\x04\x81\x80");
  EXPECT_EQ(der_tlv(0x30, std::string(256, 'a')).substr(0, 4), std::string("\x30\x82\x01\x00", 4));
  EXPECT_EQ(der_tlv(0x05, ""), std::string("\x05\x00", 2));
}

}  // namespace
}  // namespace zv::core
