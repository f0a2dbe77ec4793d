#pragma once

// Certificates made for one test process: a CA, a server certificate for
// localhost and 127.0.0.1 signed by it, one signed by it for another name,
// and a CA that signed nothing. Made with the openssl command in a private
// temporary folder that lives as long as the process.

#include <string>

namespace zv::testing::fake_tds {

struct TestPki {
  std::string ca, cert, key;
  std::string misnamed_cert, misnamed_key;
  std::string foreign_ca;
  /// Self-signed, for localhost and 127.0.0.1.
  std::string self_signed_cert, self_signed_key;
  /// False when the openssl command failed; the paths are then empty.
  bool ok = false;
};

/// Made once per process; later calls answer the same files.
const TestPki& test_pki();

}  // namespace zv::testing::fake_tds
