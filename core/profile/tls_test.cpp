#include "core/profile/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::HasSubstr;
using ::zv::testing::ErrorIs;
using ::zv::testing::IsOk;
namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

// A certificate for `cn` with the subject-alternative names `san` ("" for
// none), signed by `issuer` (self-signed when null), valid from `from_days`
// to `to_days` around now.
Cert make_cert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuer_key,
               bool ca, long from_days = -1, long to_days = 30) {
  static int serial = 1;
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), to_days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (*san) add(NID_subject_alt_name, san);
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k, const char* pass = nullptr) {
  BIO* b = BIO_new(BIO_s_mem());
  if (pass) {
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>(pass));
  } else {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Certificates made for this run only, written to a fresh folder.
class TlsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("zv-tls-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(std::random_device{}())));
    fs::create_directories(*dir_);
    ca_key_ = new_key().release();
    Cert ca = make_cert(ca_key_, "Test CA", "", nullptr, nullptr, true);
    ca_ = ca.release();
    server_key_ = new_key().release();
    write("ca.pem", pem_of(ca_));
    write("server.key", pem_of(server_key_));
    write("wrong_host.pem",
          pem_of(make_cert(server_key_, "other.example", "DNS:other.example", ca_, ca_key_, false)
                     .get()));
    write("ip.pem",
          pem_of(make_cert(server_key_, "127.0.0.1", "IP:127.0.0.1", ca_, ca_key_, false).get()));
    write("cn_only.pem",
          pem_of(make_cert(server_key_, "127.0.0.1", "", ca_, ca_key_, false).get()));
    write("expired.pem",
          pem_of(make_cert(server_key_, "127.0.0.1", "IP:127.0.0.1", ca_, ca_key_, false, -3, -1)
                     .get()));
    write("self.pem",
          pem_of(
              make_cert(server_key_, "localhost", "DNS:localhost", nullptr, nullptr, false).get()));
    Key client_key = new_key();
    Cert client = make_cert(client_key.get(), "client", "", ca_, ca_key_, false);
    write("client_joined.pem", pem_of(client.get()) + pem_of(client_key.get()));
    write("client_cert.pem", pem_of(client.get()));
    write("client_enc.key", pem_of(client_key.get(), "pass-for-this-run"));
    Key other_key = new_key();
    write("other.key", pem_of(other_key.get()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
    EVP_PKEY_free(server_key_);
  }
  static std::string path(const char* name) { return (*dir_ / name).string(); }
  static void write(const char* name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  // One TLS server on 127.0.0.1 (port 0) that serves `cert` and, when asked,
  // requires a client certificate from the test CA; the client handshakes
  // against it with `config` for `host`. Answers whether the client's
  // handshake succeeded.
  static bool handshake(const TlsClientConfig& config, const char* cert, const char* host,
                        bool want_client_cert = false) {
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(sctx, path(cert).c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(sctx, path("server.key").c_str(), SSL_FILETYPE_PEM), 1);
    if (want_client_cert) {
      SSL_CTX_load_verify_locations(sctx, path("ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      SSL* s = SSL_new(sctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) {
        char b = 0;
        SSL_read(s, &b, 1);  // the client's byte proves the session works both ways
        SSL_write(s, &b, 1);
      }
      SSL_free(s);
      ::close(fd);
    });

    const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto ssl = config.new_ssl(host);
    EXPECT_TRUE(ssl.has_value());
    bool ok = false;
    if (ssl) {
      SSL_set_fd(*ssl, cfd);
      char b = 'z';
      ok = SSL_connect(*ssl) == 1 && SSL_write(*ssl, &b, 1) == 1 && SSL_read(*ssl, &b, 1) == 1 &&
           b == 'z';
      SSL_free(*ssl);
    }
    ERR_clear_error();
    ::shutdown(cfd, SHUT_RDWR);
    ::close(cfd);
    server.join();
    ::close(lfd);
    SSL_CTX_free(sctx);
    return ok;
  }

  static std::shared_ptr<const TlsClientConfig> config(SslMode mode, TlsFiles files = {}) {
    auto c = tls_client_config(mode, files);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return c ? *c : nullptr;
  }

  static inline fs::path* dir_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline EVP_PKEY* ca_key_ = nullptr;
  static inline EVP_PKEY* server_key_ = nullptr;
};

TEST_F(TlsFixture, VerifyModesAgainstALiveServer) {
  const TlsFiles ca{path("ca.pem"), {}, {}};
  auto full = config(SslMode::verify_full, ca);
  auto verify_ca = config(SslMode::verify_ca, ca);
  auto require = config(SslMode::require);
  ASSERT_TRUE(full && verify_ca && require);

  EXPECT_FALSE(handshake(*full, "wrong_host.pem", "localhost"));
  EXPECT_TRUE(handshake(*verify_ca, "wrong_host.pem", "localhost"));
  EXPECT_TRUE(handshake(*full, "ip.pem", "127.0.0.1"));
  // The common name is never taken in place of the alternative names.
  EXPECT_FALSE(handshake(*full, "cn_only.pem", "127.0.0.1"));
  EXPECT_FALSE(handshake(*full, "expired.pem", "127.0.0.1"));
  EXPECT_FALSE(handshake(*verify_ca, "expired.pem", "127.0.0.1"));
  EXPECT_TRUE(handshake(*require, "self.pem", "localhost"));
  EXPECT_FALSE(handshake(*verify_ca, "self.pem", "localhost"));
}

TEST_F(TlsFixture, ClientCertificateAndKeyInOneFile) {
  auto with_cert = config(SslMode::verify_ca, {path("ca.pem"), path("client_joined.pem"), {}});
  auto without = config(SslMode::verify_ca, {path("ca.pem"), {}, {}});
  ASSERT_TRUE(with_cert && without);
  EXPECT_TRUE(handshake(*with_cert, "ip.pem", "127.0.0.1", true));
  EXPECT_FALSE(handshake(*without, "ip.pem", "127.0.0.1", true));
  EXPECT_THAT(check_tls_files({{}, path("client_joined.pem"), {}}), IsOk());
}

TEST_F(TlsFixture, ConfigurationRefusals) {
  EXPECT_THAT(
      tls_client_config(SslMode::verify_ca, {path("server.key"), {}, {}}),
      ErrorIs(ErrorKind::tls, "Cannot read " + path("server.key") + ": no certificates found"));
  // The modes that verify nothing ignore the CA file.
  EXPECT_TRUE(tls_client_config(SslMode::require, {path("server.key"), {}, {}}).has_value());
  EXPECT_THAT(tls_client_config(SslMode::verify_full, {path("missing.pem"), {}, {}}),
              ErrorIs(ErrorKind::tls, "Cannot read the CA file " + path("missing.pem") +
                                          ": No such file or directory"));
  EXPECT_THAT(
      tls_client_config(SslMode::require, {{}, path("client_cert.pem"), {}}),
      ErrorIs(ErrorKind::tls, "Cannot read " + path("client_cert.pem") + ": no items found"));
  EXPECT_THAT(tls_client_config(SslMode::require, {{}, path("client_cert.pem"), path("other.key")}),
              ErrorIs(ErrorKind::tls, HasSubstr("TLS setup failed: ")));
  auto e = tls_client_config(SslMode::verify_ca, {path("server.key"), {}, {}});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().hint, "Check that the certificate files exist and are PEM encoded.");
}

TEST_F(TlsFixture, CheckTlsFilesMessages) {
  const std::string big = path("big.pem");
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(kMaxPemFileBytes, 'a');
  }
  const std::string legacy = path("legacy.key");
  write("legacy.key",
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
        "AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  write("trusted.pem",
        "  -----BEGIN TRUSTED CERTIFICATE-----\r\nAAAA\n-----END TRUSTED CERTIFICATE-----\n");
  const struct {
    const char* name;
    TlsFiles files;
    std::string message;  // empty: passes
  } cases[] = {
      {"nothing named", {}, ""},
      {"CA file without certificates",
       {path("server.key"), {}, {}},
       "The CA file " + path("server.key") +
           " holds no PEM certificate (-----BEGIN CERTIFICATE-----). Choose the CA bundle .pem."},
      {"trusted certificate CA", {path("trusted.pem"), {}, {}}, ""},
      {"missing CA file",
       {path("nope.pem"), {}, {}},
       "Cannot read the CA file " + path("nope.pem") + ": No such file or directory"},
      {"certificate without its key",
       {{}, path("client_cert.pem"), {}},
       path("client_cert.pem") + " holds no private key. Choose the client key file too."},
      {"encrypted PKCS #8 key",
       {{}, path("client_cert.pem"), path("client_enc.key")},
       "The client key is encrypted. Save an unencrypted copy (openssl pkey -in key.pem -out "
       "plain.pem) and choose that."},
      {"legacy encrypted key",
       {{}, path("client_cert.pem"), legacy},
       "The client key is encrypted. Save an unencrypted copy (openssl pkey -in key.pem -out "
       "plain.pem) and choose that."},
      {"key file without a key",
       {{}, path("client_cert.pem"), path("ca.pem")},
       "The client key " + path("ca.pem") + " holds no PEM private key."},
      {"client certificate without certificate",
       {{}, path("server.key"), {}},
       "The client certificate " + path("server.key") + " holds no PEM certificate."},
      {"separate key", {{}, path("client_cert.pem"), path("other.key")}, ""},
      {"4 MiB exactly is read",
       {big, {}, {}},
       "The CA file " + big +
           " holds no PEM certificate (-----BEGIN CERTIFICATE-----). Choose the CA bundle .pem."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_THAT(check_tls_files(c.files), IsOk());
    } else {
      auto e = check_tls_files(c.files);
      EXPECT_THAT(e, ErrorIs(ErrorKind::tls, c.message));
      // The advice is ours, so it is the action; a hint is a server's own words.
      if (!e) {
        EXPECT_EQ(e.error().action, "Check the SSL mode and the server certificate.");
        EXPECT_EQ(e.error().hint, std::nullopt);
      }
    }
  }
  {
    std::ofstream out(big, std::ios::binary | std::ios::app);
    out << 'a';
  }
  EXPECT_THAT(read_pem_file(big, "client key"),
              ErrorIs(ErrorKind::tls,
                      "The client key " + big + " is larger than 4 MB; choose a PEM file."));
}

TEST_F(TlsFixture, FilesThatAreNotRegularAnswerAtOnce) {
  // A FIFO would hang the connect and /dev/zero would fill memory.
  const std::string fifo = path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& bad : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(bad);
    const struct {
      TlsFiles files;
      std::string what;
    } cases[] = {
        {{bad, {}, {}}, "the CA file"},
        {{{}, bad, {}}, "the client certificate"},
        {{{}, path("client_cert.pem"), bad}, "the client key"},
    };
    for (const auto& c : cases) {
      const std::string message = "Cannot read " + c.what + " " + bad + ": Not a regular file";
      EXPECT_THAT(check_tls_files(c.files), ErrorIs(ErrorKind::invalid_input, message));
      EXPECT_THAT(tls_client_config(SslMode::verify_ca, c.files),
                  ErrorIs(ErrorKind::invalid_input, message));
    }
  }
}

TEST_F(TlsFixture, ClientIdentityJoinsWithOneNewline) {
  write("nonl.pem", "CERT");
  write("k.pem", "KEY\n");
  write("nl.pem", "CERT\n");
  auto a = client_identity_pem({{}, path("nonl.pem"), path("k.pem")});
  auto b = client_identity_pem({{}, path("nl.pem"), path("k.pem")});
  auto c = client_identity_pem({{}, path("nonl.pem"), path("nonl.pem")});
  auto none = client_identity_pem({});
  ASSERT_TRUE(a && b && c && none);
  EXPECT_EQ(**a, "CERT\nKEY\n");
  EXPECT_EQ(**b, "CERT\nKEY\n");
  EXPECT_EQ(**c, "CERT");
  EXPECT_FALSE(*none);
}

TEST(PemLabels, BeginLinesInOrder) {
  auto l = pem_labels(
      "x\n   -----BEGIN CERTIFICATE-----\r\n-----BEGIN -----\n-----BEGIN PRIVATE KEY-----\n\xff");
  EXPECT_EQ(l.labels, (std::vector<std::string>{"CERTIFICATE", "", "PRIVATE KEY"}));
  EXPECT_FALSE(l.encrypted);
}

}  // namespace
}  // namespace zv::core
