/*
 * Builds OpenSSL client contexts from PEM files, makes one SSL object per connection from them,
 * and checks the files beforehand. tls_client_config loads roots for the verifying modes, sets
 * versions and algorithms, and installs a client identity when one is named; new_ssl then adds
 * what depends on the host. check_tls_files looks only at PEM labels, while the context path
 * decodes the contents. Named files are read through read_pem_file, system roots through
 * add_system_file, which skips what it cannot use.
 */
#include "core/profile/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/base64.h"
#include "core/profile/text.h"

namespace zv::core {
using namespace ptext;
namespace {

constexpr std::string_view kFilesHint =
    "Check that the certificate files exist and are PEM encoded.";
// Applies to the base64 text gathered for one section, not to the decoded bytes.
constexpr std::size_t kMaxPemSection = 10 * 1024 * 1024;
// Applies to each system bundle file, separately from the limit for files named in a profile.
constexpr std::uint64_t kMaxSystemBundleBytes = 64 * 1024 * 1024;

// The cipher suites, groups and signature schemes the client offers, in order.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL sets TLS 1.2 ciphers and TLS 1.3 suites by separate calls, hence two lists. Each entry
// here uses ECDHE key exchange, for servers with either an ECDSA or an RSA certificate.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSigalgs =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// These deleters let unique_ptr give back OpenSSL objects on each early return. For
// reference-counted types the free call drops one reference.
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Secret bytes (key DER, key PEM) are wiped when they go out of scope.
struct WipedString {
  // The declared destructor suppresses the implicit move, so moving a WipedString copies the bytes
  // and each object wipes its own.
  std::string s;
  ~WipedString() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Takes the oldest queued error, usually the root cause, and clears the rest so that a later
// failure does not report them. A code of 0 means the library queued nothing.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The kind's own advice ("Check the SSL mode and the server certificate.")
// is the action; no hint, since a hint carries a server's words.
Error tls_error(std::string_view message) { return Error::tls(message); }

Error cannot_read(std::string_view path, std::string_view why) {
  return tls_error(fmt::format("Cannot read {}: {}", path, why)).with_hint(kFilesHint);
}

Error setup_failed(std::string_view why) {
  return tls_error(fmt::format("TLS setup failed: {}", why));
}

struct PemBlock {
  std::string label;
  WipedString der;
};

// Reads every PEM section in order; the labels are not interpreted here.
// Sections whose base64 is broken fail the whole read, as a malformed file.
std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text, std::string& err) {
  std::vector<PemBlock> out;
  // Doubles as the parser's state: empty while outside a section, else the label the END line must
  // repeat.
  std::optional<std::string> label;
  WipedString body;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    // Without a further newline `pos` becomes size + 1 below, which ends the loop after the last
    // line.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim_unicode(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!label) {
      // The opening marker takes 11 characters and the closing dashes 5, hence 16. "-----BEGIN
      // CERTIFICATE-----" has 27, so substr(11, 11) gives "CERTIFICATE".
      if (line.size() >= 16 && line.starts_with("-----BEGIN ") && line.ends_with("-----")) {
        label = std::string(line.substr(11, line.size() - 16));
        body.s.clear();
      }
      continue;
    }
    // A new BEGIN before the END means a cut-off section, which fails the read instead of starting
    // over.
    if (line.starts_with("-----BEGIN")) {
      err = fmt::format("illegal section start: {}", line);
      return std::nullopt;
    }
    if (line.starts_with("-----END ")) {
      if (line != fmt::format("-----END {}-----", *label)) {
        err = fmt::format("missing section end marker: -----END {}-----", *label);
        return std::nullopt;
      }
      auto der = base64_decode(body.s);
      if (!der) {
        err = "base64 decode error: invalid base64 text";
        return std::nullopt;
      }
      PemBlock b;
      b.label = *label;
      b.der.s = std::move(*der);
      OPENSSL_cleanse(der->data(), der->size());
      out.push_back(std::move(b));
      label.reset();
      continue;
    }
    // Legacy headers ("Proc-Type: ...") carry a colon and are not base64.
    if (line.find(':') != std::string_view::npos) continue;
    // Spaces inside a line are dropped too, so only base64 text reaches the decoder.
    for (char c : line) {
      if (!is_unicode_space(static_cast<unsigned char>(c))) body.s += c;
    }
    // Checked after each line, so a section without an end cannot grow far past the limit.
    if (body.s.size() > kMaxPemSection) {
      err = "PEM section exceeds maximum allowed size of 10 MB";
      return std::nullopt;
    }
  }
  // The text ended inside a section.
  if (label) {
    err = fmt::format("missing section end marker: -----END {}-----", *label);
    return std::nullopt;
  }
  return out;
}

// Returns null when the DER does not parse. The d2i functions advance the pointer they are given,
// so they get the local `p`. A TRUSTED CERTIFICATE carries OpenSSL's extra trust data after the
// certificate and needs the AUX reader.
X509Ptr parse_certificate(const PemBlock& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.s.data());
  const long len = static_cast<long>(b.der.s.size());
  if (b.label == "TRUSTED CERTIFICATE") return X509Ptr(d2i_X509_AUX(nullptr, &p, len));
  return X509Ptr(d2i_X509(nullptr, &p, len));
}

bool is_cert_label(std::string_view l) { return l == "CERTIFICATE" || l == "TRUSTED CERTIFICATE"; }

// Adds the parseable certificates of one PEM file; others are skipped.
std::size_t add_system_file(X509_STORE* store, const std::string& path) {
  std::string err;
  auto text =
      read_bounded_file(path, kMaxSystemBundleBytes, "The system's CA bundle is too large.");
  // An unreadable or oversized file counts as holding no roots; the caller decides whether that
  // matters.
  if (!text) return 0;
  std::size_t n = 0;
  // One broken section must not hide the other roots of a bundle.
  std::size_t pos = 0;
  while (true) {
    // Cuts out one section at a time, since read_pem_blocks gives up on the whole text it is
    // passed at the first error.
    const std::size_t begin = text->find("-----BEGIN ", pos);
    if (begin == std::string::npos) break;
    std::size_t end = text->find("-----END ", begin);
    if (end == std::string::npos) break;
    // Extends the cut to the end of the line so that the full END marker is included.
    end = text->find('\n', end);
    if (end == std::string::npos) end = text->size();
    auto blocks = read_pem_blocks(std::string_view(*text).substr(begin, end - begin), err);
    // Must come before the `continue`, or a broken section would be found again forever.
    pos = end;
    if (!blocks) continue;
    for (const PemBlock& b : *blocks) {
      if (!is_cert_label(b.label)) continue;
      // The store takes its own reference, so `cert` can be released at the end of the statement.
      if (X509Ptr cert = parse_certificate(b); cert && X509_STORE_add_cert(store, cert.get()) == 1)
        ++n;
      // Skipped certificates leave errors in OpenSSL's queue, which openssl_reason would otherwise
      // report for a later, unrelated failure.
      ERR_clear_error();
    }
  }
  return n;
}

std::size_t add_system_dir(X509_STORE* store, const std::string& dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Leaves out "." and ".." along with hidden files.
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    // stat follows symbolic links, so links to certificate files, common in hashed certificate
    // directories, are read as well.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += add_system_file(store, path);
  }
  closedir(d);
  return n;
}

// The roots the system trusts, built once per process and shared read-only.
// SSL_CERT_FILE and SSL_CERT_DIR replace the platform's bundle when set.
struct SystemRoots {
  // Not freed here: the store stays for the life of the process, and each user takes a reference
  // of its own.
  X509_STORE* store = nullptr;
  std::size_t count = 0;
};

const SystemRoots& system_roots() {
  static SystemRoots roots;
  static std::once_flag once;
  // Concurrent first callers wait until the roots are loaded. The environment is read only in this
  // one run, so later changes to the variables have no effect.
  std::call_once(once, [] {
    roots.store = X509_STORE_new();
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // An empty variable counts as unset. Once either is set, the platform's roots are not
    // consulted, even if the named places yield nothing.
    if ((file && *file) || (dir && *dir)) {
      if (file && *file) roots.count += add_system_file(roots.store, file);
      if (dir && *dir) roots.count += add_system_dir(roots.store, dir);
    } else {
      roots.count += add_system_file(roots.store, X509_get_default_cert_file());
      // The default directory is only a fallback for when the default file gave no root.
      if (roots.count == 0) roots.count += add_system_dir(roots.store, X509_get_default_cert_dir());
    }
  });
  return roots;
}

// The roots for the verifying modes: the CA file when named, else the system's.
Result<StorePtr> load_root_certificates(const TlsFiles& files) {
  if (!files.ca_file) {
    const SystemRoots& roots = system_roots();
    if (roots.count == 0) return setup_failed("no root trust anchors were provided");
    // The returned StorePtr drops a reference when destroyed. Without this extra one, the shared
    // store would be freed while system_roots still points to it.
    X509_STORE_up_ref(roots.store);
    return StorePtr(roots.store);
  }
  const std::string& path = *files.ca_file;
  ZV_ASSIGN_OR_RETURN(const std::string text, read_pem_file(path, "CA file"));
  std::string err;
  auto blocks = read_pem_blocks(text, err);
  if (!blocks) return cannot_read(path, err);
  StorePtr store(X509_STORE_new());
  std::size_t n = 0;
  for (const PemBlock& b : *blocks) {
    if (!is_cert_label(b.label)) continue;
    X509Ptr cert = parse_certificate(b);
    // Stricter than for system bundles: one certificate that cannot be parsed or added fails the
    // whole file.
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return cannot_read(path, openssl_reason());
    }
    ++n;
  }
  // A file with only other sections, such as a key, would otherwise give an empty store that
  // verifies nothing.
  if (n == 0) return cannot_read(path, "no certificates found");
  return store;
}

// The older labels name the key type, so it is passed on; for "PRIVATE KEY" OpenSSL works out the
// type from the data.
PkeyPtr parse_private_key(const PemBlock& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.s.data());
  const long len = static_cast<long>(b.der.s.size());
  if (b.label == "RSA PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (b.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, len));
}

bool is_key_label(std::string_view l) {
  return l == "RSA PRIVATE KEY" || l == "EC PRIVATE KEY" || l == "PRIVATE KEY";
}

// files.client_cert_file must be set. The certificate goes into the context before the chain and
// the key, since both are attached to it.
Status install_identity(SSL_CTX* ctx, const TlsFiles& files) {
  const std::string& cert_path = *files.client_cert_file;
  // Without a key path, the certificate file is expected to hold the key too.
  const std::string& key_path = files.client_key_file ? *files.client_key_file : cert_path;
  std::string err;

  auto cert_text = read_pem_file(cert_path, "client certificate");
  if (!cert_text) return std::move(cert_text).error();
  WipedString cert_wipe{*cert_text};  // a joined file holds the key too
  auto cert_blocks = read_pem_blocks(*cert_text, err);
  // The parsed blocks hold their own copies, so the source text can be wiped at once, before the
  // error check.
  OPENSSL_cleanse(cert_text->data(), cert_text->size());
  if (!cert_blocks) return cannot_read(cert_path, err);
  std::vector<X509Ptr> chain;
  for (const PemBlock& b : *cert_blocks) {
    // Passes over other sections, such as the key in a joined file.
    if (b.label != "CERTIFICATE") continue;
    X509Ptr c = parse_certificate(b);
    if (!c) return setup_failed(openssl_reason());
    chain.push_back(std::move(c));
  }

  auto key_text = read_pem_file(key_path, "client key");
  if (!key_text) return std::move(key_text).error();
  WipedString key_wipe{std::move(*key_text)};
  auto key_blocks = read_pem_blocks(key_wipe.s, err);
  if (!key_blocks) return cannot_read(key_path, err);
  // Points into key_blocks, which must stay alive until the key is parsed. The first key in the
  // file is used.
  const PemBlock* key_block = nullptr;
  for (const PemBlock& b : *key_blocks) {
    if (is_key_label(b.label)) {
      key_block = &b;
      break;
    }
  }
  if (!key_block) return cannot_read(key_path, "no items found");

  // Tested after the key file has been read, so a problem with that file is reported first.
  if (chain.empty()) return setup_failed("the client certificate file holds no certificate");
  PkeyPtr key = parse_private_key(*key_block);
  if (!key) return setup_failed(openssl_reason());
  // The first certificate in the file is taken as the client's own, and those after it as its
  // chain.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return setup_failed(openssl_reason());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The add1 form takes its own reference, so the X509Ptr in `chain` can still release its own.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return setup_failed(openssl_reason());
  }
  // The check compares the key with the installed certificate, so a mismatched pair fails here and
  // not during a handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return setup_failed(openssl_reason());
  }
  return ok();
}

// Returns the text beside its labels because a joined client file is searched again for its key.
Result<std::pair<std::string, std::vector<std::string>>> read_with_labels(std::string_view path,
                                                                          std::string_view label) {
  ZV_ASSIGN_OR_RETURN(std::string text, read_pem_file(path, label));
  PemLabels l = pem_labels(text);
  return std::pair{std::move(text), std::move(l.labels)};
}

bool has_label(const std::vector<std::string>& labels, std::string_view l) {
  for (const auto& x : labels) {
    if (x == l) return true;
  }
  return false;
}

}  // namespace

// SSL objects hold their own reference to the context, so connections may outlive this object.
TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

// On success the caller owns the returned object and must free it.
Result<ssl_st*> TlsClientConfig::new_ssl(std::string_view host) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return setup_failed(openssl_reason());
  const std::string h(host);
  // 16 bytes hold an IPv6 address, the larger of the two forms. Only the success of the parse is
  // used, not the bytes.
  unsigned char addr[16];
  const bool is_ip =
      inet_pton(AF_INET, h.c_str(), addr) == 1 || inet_pton(AF_INET6, h.c_str(), addr) == 1;
  bool ok_params = true;
  if (!is_ip && !h.empty()) ok_params = SSL_set_tlsext_host_name(ssl, h.c_str()) == 1;
  if (mode_ == SslMode::verify_full && ok_params) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Matches names against the subject alternative names only, without falling back to the
    // subject's common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Addresses are compared with a certificate's IP entries and names with its DNS entries, so
    // each needs its own call.
    ok_params = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1
                      : X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) == 1;
  }
  if (!ok_params) {
    // `ssl` is a raw pointer, so this path has to free it by hand.
    SSL_free(ssl);
    return setup_failed(openssl_reason());
  }
  return ssl;
}

Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(SslMode mode,
                                                                 const TlsFiles& files) {
  const bool verify = mode == SslMode::verify_ca || mode == SslMode::verify_full;
  StorePtr roots;
  // Other modes skip the roots, so a wrong CA path does not stop them here.
  if (verify) {
    ZV_ASSIGN_OR_RETURN(roots, load_root_certificates(files));
  }
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return setup_failed(openssl_reason());
  // The calls stop at the first failure. Together they allow TLS 1.2 and 1.3 only and replace
  // OpenSSL's default algorithm lists.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(), kSigalgs) != 1) {
    return setup_failed(openssl_reason());
  }
  // Revocation lists are not consulted; the chain, validity, purpose and
  // (for verify-full, per connection) the name are.
  if (verify) {
    // The context takes its own reference to the store; `roots` drops its one on return.
    SSL_CTX_set1_cert_store(ctx.get(), roots.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  // If this fails, the early return releases the context through `ctx`.
  if (files.client_cert_file) ZV_TRY(install_identity(ctx.get(), files));
  // release() hands the context to TlsClientConfig, whose destructor frees it.
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(mode, ctx.release()));
}

Result<std::string> read_pem_file(std::string_view path, std::string_view label) {
  // Built before the read so that the size error can be recognised by its text further down.
  const std::string too_large =
      fmt::format("The {} {} is larger than 4 MB; choose a PEM file.", label, path);
  auto text = read_bounded_file(std::string(path), kMaxPemFileBytes, too_large,
                                fmt::format("the {}", label));
  if (text) return text;
  Error e = std::move(text).error();
  // A FIFO or a device named as a PEM file is the profile's to correct.
  if (e.kind == ErrorKind::invalid_input && e.message != too_large) return e;
  return tls_error(e.message);
}

// `pos` moves past the line that was found, so repeated calls return the labels in order until
// nullopt.
std::optional<std::string> next_pem_label(const std::vector<std::string_view>& lines,
                                          std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string_view line = trim_unicode(lines[pos++]);
    if (line.size() >= 16 && line.starts_with("-----BEGIN ") && line.ends_with("-----")) {
      return std::string(line.substr(11, line.size() - 16));
    }
  }
  return std::nullopt;
}

PemLabels pem_labels(std::string_view bytes) {
  // The views in `lines` point into this string, so it must stay alive and unchanged while they
  // are used.
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // The piece after the last newline is added too, so a final line without a newline is still
    // seen.
    lines.push_back(std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  PemLabels out;
  std::size_t pos = 0;
  while (auto l = next_pem_label(lines, pos)) out.labels.push_back(std::move(*l));
  // Legacy encrypted keys keep a plain label such as "RSA PRIVATE KEY"; only this header gives
  // them away.
  out.encrypted = text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  return out;
}

// Checks the CA file, then the certificate, then the key, and reports the first problem. As only
// labels are examined, a file with a damaged body can pass here and still fail in
// tls_client_config.
Status check_tls_files(const TlsFiles& f) {
  if (f.ca_file) {
    ZV_ASSIGN_OR_RETURN(auto ca, read_with_labels(*f.ca_file, "CA file"));
    if (!has_label(ca.second, "CERTIFICATE") && !has_label(ca.second, "TRUSTED CERTIFICATE")) {
      return tls_error(
          fmt::format("The CA file {} holds no PEM certificate (-----BEGIN CERTIFICATE-----). "
                      "Choose the CA bundle .pem.",
                      *f.ca_file));
    }
  }
  if (!f.client_cert_file) return ok();
  ZV_ASSIGN_OR_RETURN(auto cert, read_with_labels(*f.client_cert_file, "client certificate"));
  // Keeps a copy for the joined case below, while the first text is wiped right away.
  WipedString cert_wipe{cert.first};
  OPENSSL_cleanse(cert.first.data(), cert.first.size());
  if (!has_label(cert.second, "CERTIFICATE")) {
    return tls_error(
        fmt::format("The client certificate {} holds no PEM certificate.", *f.client_cert_file));
  }
  // Naming the same path twice counts as one joined file, so it is not read again.
  const bool separate = f.client_key_file && *f.client_key_file != *f.client_cert_file;
  PemLabels key;
  if (separate) {
    ZV_ASSIGN_OR_RETURN(std::string text, read_pem_file(*f.client_key_file, "client key"));
    WipedString wipe{std::move(text)};
    key = pem_labels(wipe.s);
  } else {
    key = pem_labels(cert_wipe.s);
  }
  // Comes before the test for a missing key, so that an encrypted key brings advice on decrypting
  // it.
  if (key.encrypted || has_encrypted_key_label(key.labels)) {
    return tls_error(
        "The client key is encrypted. Save an unencrypted copy (openssl pkey -in key.pem "
        "-out plain.pem) and choose that.");
  }
  if (!has_private_key_label(key.labels)) {
    if (separate) {
      return tls_error(
          fmt::format("The client key {} holds no PEM private key.", *f.client_key_file));
    }
    return tls_error(fmt::format("{} holds no private key. Choose the client key file too.",
                                 *f.client_cert_file));
  }
  return ok();
}

// Gives nullopt without a client certificate, otherwise the certificate text followed by the key
// from a separate file.
Result<std::optional<std::string>> client_identity_pem(const TlsFiles& f) {
  if (!f.client_cert_file) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string text, read_pem_file(*f.client_cert_file, "client certificate"));
  if (f.client_key_file && *f.client_key_file != *f.client_cert_file) {
    // Without the newline the END and BEGIN markers would share a line, and neither would be
    // recognised.
    if (!text.ends_with('\n')) text += '\n';
    ZV_ASSIGN_OR_RETURN(std::string key, read_pem_file(*f.client_key_file, "client key"));
    text += key;
    // The key has been appended to `text`, so this separate copy is wiped before it goes out of
    // scope.
    OPENSSL_cleanse(key.data(), key.size());
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace zv::core
