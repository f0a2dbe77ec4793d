#include "ssh/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keys made by the real tools for this run, in a private folder.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system(
            "command -v ssh-keygen >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) {
      return;
    }
    char tmpl[] = "/tmp/zv-ssh-keys.XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    const std::string d = dir_->string();
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "k() { ssh-keygen -q -C test \"$@\" </dev/null >/dev/null; };"
        "k -t ed25519 -N '' -f openssh;"
        "k -t ed25519 -N pass-phrase -f openssh_enc;"
        "k -t ecdsa -m PKCS8 -N '' -f pkcs8;"
        "k -t ecdsa -m PKCS8 -N pass-phrase -f pkcs8_enc;"
        "k -t ecdsa -m PEM -N '' -f pem;"
        "k -t ecdsa -m PEM -N pass-phrase -f pem_aes;"
        "k -t rsa -b 2048 -m PEM -N '' -f rsa_pem;"
        "openssl ec -in pem -des3 -passout pass:pass-phrase -out pem_des3 2>/dev/null;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t -days 1"
        " -keyout /dev/null -out cert.pem 2>/dev/null;";
    ready_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ssh-keygen or openssl is missing";
  }
  static std::string path(std::string_view name) { return (*dir_ / name).string(); }
  static std::string write(std::string_view name, std::string_view text) {
    spit(*dir_ / name, text);
    return path(name);
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ready_ = false;
};

std::string describe(const std::expected<PrivateKey, KeyRefusal>& r) {
  if (r) return "loaded";
  if (r.error().needs_passphrase) return "passphrase";
  return r.error().text;
}

TEST_F(KeyFiles, FormatsAndPassphrases) {
  const std::optional<std::string> none;
  const std::optional<std::string> empty = "";
  const std::optional<std::string> right = "pass-phrase";
  const std::optional<std::string> wrong = "not-it";
  const struct {
    std::string file;
    std::optional<std::string> passphrase;
    std::string expected;  // "loaded", "passphrase" or the refusal text
  } cases[] = {
      {"openssh", none, "loaded"},
      // An unencrypted key ignores a saved secret.
      {"openssh", wrong, "loaded"},
      {"openssh_enc", none, "passphrase"},
      {"openssh_enc", empty, "passphrase"},
      {"openssh_enc", right, "loaded"},
      {"openssh_enc", wrong,
       "Cannot decrypt SSH key " + path("openssh_enc") + ": check its passphrase."},
      {"pkcs8", none, "loaded"},
      {"pkcs8_enc", none, "passphrase"},
      {"pkcs8_enc", right, "loaded"},
      {"pkcs8_enc", wrong,
       "Cannot decrypt SSH key " + path("pkcs8_enc") + ": check its passphrase."},
      {"pem", none, "loaded"},
      {"rsa_pem", none, "loaded"},
      {"pem_aes", none, "passphrase"},
      {"pem_aes", right, "loaded"},
      {"pem_des3", right,
       path("pem_des3") +
           " uses old OpenSSL key encryption (e.g. DES-EDE3-CBC), which is not supported. Re-save "
           "it with "
           "`ssh-keygen -p -f " +
           path("pem_des3") + "` (keeps the passphrase, writes the OpenSSH format)."},
      {"openssh.pub", none,
       path("openssh.pub") +
           ": this is a public key. Choose the private key (the file without .pub)."},
      {"cert.pem", none, path("cert.pem") + ": this file holds a certificate, not a private key."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(load_private_key(path(c.file), c.passphrase)), c.expected)
        << c.file << " with " << c.passphrase.value_or("<none>");
  }
}

TEST_F(KeyFiles, TextsAroundTheBlock) {
  const std::string key = slurp(path("openssh"));
  std::string crlf_indented = "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  \t";
  for (char c : key) {
    if (c == '\n') {
      crlf_indented += "   \r\n    ";
    } else {
      crlf_indented += c;
    }
  }
  const std::string openssh_body = key.substr(0, key.find("-----END"));
  const struct {
    std::string name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"bom_crlf_indent", crlf_indented, "loaded"},
      {"cert_then_rsa", slurp(path("cert.pem")) + slurp(path("rsa_pem")), "loaded"},
      {"public_pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       ": this is a public key. Choose the private key (the file without .pub)."},
      {"putty", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n",
       ": this is a PuTTY .ppk key. In PuTTYgen choose Conversions → Export OpenSSH key, then "
       "choose that file."},
      {"unterminated", openssh_body,
       ": the OPENSSH PRIVATE KEY block is not closed (-----END OPENSSH PRIVATE KEY----- is "
       "missing)."},
      {"empty", "", ": no private key found. Choose an OpenSSH or PEM (.pem) private key file."},
      {"other_label", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       ": no private key found. Choose an OpenSSH or PEM (.pem) private key file."},
      {"binary", std::string("\x30\x82\xff\xfe", 4),
       " is not a text key file. Choose an OpenSSH or PEM (.pem) private key."},
      {"garbled", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n",
       "Cannot read SSH key "},
  };
  for (const auto& c : cases) {
    const std::string p = write(c.name, c.content);
    const std::string got = describe(load_private_key(p, std::nullopt));
    if (c.expected == "loaded") {
      EXPECT_EQ(got, "loaded") << c.name;
    } else if (c.expected.starts_with("Cannot")) {
      EXPECT_THAT(got, ::testing::StartsWith(c.expected + p + ": ")) << c.name;
    } else {
      EXPECT_EQ(got, p + c.expected) << c.name;
    }
  }
}

TEST_F(KeyFiles, SizeLimitAndMissingFile) {
  std::string at_limit = slurp(path("openssh"));
  at_limit.resize(kMaxKeyFileBytes, '\n');
  const std::string fits = write("at_limit", at_limit);
  EXPECT_EQ(describe(load_private_key(fits, std::nullopt)), "loaded");

  at_limit.push_back('\n');
  const std::string over = write("over_limit", at_limit);
  EXPECT_EQ(describe(load_private_key(over, std::nullopt)),
            over + " is too large to be an SSH private key.");

  const std::string missing = path("no-such-key");
  EXPECT_EQ(describe(load_private_key(missing, std::nullopt)),
            "Cannot read SSH key " + missing + ": No such file or directory");
  EXPECT_THAT(describe(load_private_key(path(""), std::nullopt)), HasSubstr("Cannot read SSH key"));

  // A FIFO would hang the connect and a device read without end: neither is read.
  const std::string fifo = path("fifo_key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(describe(load_private_key(p, std::nullopt)),
              "Cannot read SSH key " + p + ": Not a regular file");
  }
}

TEST(KeyDecodeErrorText, ByWhatTheLibrarySaid) {
  EXPECT_TRUE(key_decode_error_text(false, "k", {true, "x"}).needs_passphrase);
  EXPECT_EQ(key_decode_error_text(true, "k", {false, "x"}).text,
            "Cannot decrypt SSH key k: check its passphrase.");
  EXPECT_EQ(key_decode_error_text(false, "k", {false, "bad"}).text, "Cannot read SSH key k: bad");
}

TEST(Utf8, Validation) {
  const struct {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"plain", true}, {"caf\xC3\xA9", true}, {"\xE2\x86\x92", true},  {"\xF0\x9F\x98\x80", true},
      {"\xC3", false}, {"\xC0\xAF", false},   {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\x80", false}, {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace zv::ssh
