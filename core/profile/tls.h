#pragma once

// TLS client settings of a profile: the verifier the mode asks for, the
// trusted roots, the client identity, and the checks of the PEM files that
// run before anyone connects. OpenSSL stays out of this header.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/conn_config.h"
#include "core/result.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zv::core {

inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;

/// The client configuration built for one profile. Immutable once built and
/// shareable between threads and connections.
class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SslMode mode() const { return mode_; }
  /// The OpenSSL context: TLS 1.2 and 1.3, the fixed cipher, group and
  /// signature-scheme order, the verifier and roots of the mode, the client
  /// identity. Owned by this object; take SSL_CTX_up_ref to keep it longer.
  ssl_ctx_st* ssl_ctx() const { return ctx_; }
  /// A new client connection object for `host` (a DNS name or an IP address,
  /// without brackets): SNI is sent for DNS names only; verify-full checks the
  /// certificate's DNS or IP names (never the common name). The caller owns
  /// the result (SSL_free). Fails with a `tls` error when OpenSSL refuses.
  Result<ssl_st*> new_ssl(std::string_view host) const;

 private:
  friend Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(SslMode,
                                                                           const TlsFiles&);
  TlsClientConfig(SslMode mode, ssl_ctx_st* ctx) : mode_(mode), ctx_(ctx) {}
  SslMode mode_;
  ssl_ctx_st* ctx_;
};

/// Builds the configuration for `mode` and `files`. disable, prefer and
/// require verify no certificate (the handshake signature is still checked);
/// verify-ca checks the chain but not the name; verify-full checks both. The
/// files are read on every call. Errors are `tls`.
Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(SslMode mode,
                                                                 const TlsFiles& files);

/// Checks the named files before connecting (CA bundle holds certificates,
/// the client certificate has its unencrypted key). Blocking; errors are `tls`.
Status check_tls_files(const TlsFiles& files);

/// The client certificate and key joined into one PEM text for HTTP clients;
/// nullopt when no client certificate is named.
Result<std::optional<std::string>> client_identity_pem(const TlsFiles& files);

/// Reads a PEM file of at most 4 MiB. `label` ("CA file", "client
/// certificate", "client key") is named in every message.
Result<std::string> read_pem_file(std::string_view path, std::string_view label);

struct PemLabels {
  std::vector<std::string> labels;
  bool encrypted = false;  // the text holds "Proc-Type: 4,ENCRYPTED"
};

/// The labels of the BEGIN lines of a PEM text, in order.
PemLabels pem_labels(std::string_view bytes);

/// The label of the next BEGIN line at or after `pos` in `lines`, advancing
/// `pos` past it; nullopt at the end.
std::optional<std::string> next_pem_label(const std::vector<std::string_view>& lines,
                                          std::size_t& pos);

}  // namespace zv::core
