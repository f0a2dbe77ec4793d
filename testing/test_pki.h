#pragma once

// Certificates made for one test process, shared by every fake peer: a CA, a
// server certificate for localhost, 127.0.0.1 and ::1 signed by it, one for the
// test name db.test, one for another name, a client certificate, and a CA
// that signed nothing. Made with the openssl command in a private
// temporary folder that lives as long as the process.

#include <string>

namespace zv::testing {

struct TestPki {
  std::string ca, cert, key;
  std::string misnamed_cert, misnamed_key;
  /// For the name db.test only (tests that reach it through CONNECT_TO overrides).
  std::string named_cert, named_key;
  /// For the AI providers' public names, api.anthropic.com and
  /// generativelanguage.googleapis.com (tests that put them on loopback in a
  /// network namespace of their own).
  std::string providers_cert, providers_key;
  /// A client certificate (CN zv-client) issued by `ca`, its key apart.
  std::string client_cert, client_key;
  std::string foreign_ca;
  /// Self-signed, for localhost and 127.0.0.1.
  std::string self_signed_cert, self_signed_key;
  /// False when the openssl command failed; the paths are then empty.
  bool ok = false;
};

/// Made once per process; later calls answer the same files.
const TestPki& test_pki();

}  // namespace zv::testing
