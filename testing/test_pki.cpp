/*
 * Writes a bash script into a new temporary folder, runs it to create keys and certificates with
 * openssl, and hands out their paths. The work runs on the first call of the accessor at the end;
 * later calls get the same object. Paths are filled in after the script has succeeded, so a caller
 * checks `ok` before using them.
 */
#include "testing/test_pki.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zv::testing {
namespace {

TestPki make() {
  TestPki p;
  std::string dir = (std::filesystem::temp_directory_path() / "zv-test-pki-XXXXXX").string();
  // mkdtemp replaces the X's inside `dir` itself, so every later path is built from the final
  // name.
  if (::mkdtemp(dir.data()) == nullptr) return p;
  // `ca` must run before `leaf`, which signs with ca.key. The fourth argument of `leaf` is the
  // extended key usage: the client call passes clientAuth, the others fall back to serverAuth.
  const std::string script =
      "set -e; cd '" + dir +
      "'; umask 077\n"
      "ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj \"/CN=$1\" -keyout $2.key -out $2.crt -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign; }\n"
      "leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
      "\"/CN=$2\" "
      "-keyout $1.key -out $1.csr; printf '%s\\n' \"subjectAltName=$3\" basicConstraints=CA:FALSE "
      "keyUsage=critical,digitalSignature extendedKeyUsage=${4:-serverAuth} >$1.ext; "
      "openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "
      "$1.ext "
      "-out $1.crt; }\n"
      "ca 'Zorvantis test CA' ca; ca 'Zorvantis foreign CA' foreign\n"
      "leaf server localhost DNS:localhost,IP:127.0.0.1,IP:::1\n"
      "leaf misnamed elsewhere.invalid DNS:elsewhere.invalid\n"
      "leaf named db.test DNS:db.test\n"
      "leaf providers api.anthropic.com "
      "DNS:api.anthropic.com,DNS:generativelanguage.googleapis.com\n"
      "leaf client zv-client email:zv-client@db.test clientAuth\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=localhost "
      "-keyout self.key -out self.crt -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=serverAuth\n";
  const std::string file = dir + "/make.sh";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // `set -e` turns a failing openssl command into a non-zero status here; a script that could not
  // be written ends the same way.
  if (std::system(("bash '" + file + "' >/dev/null 2>&1").c_str()) != 0) return p;
  // Static because the atexit handler captures nothing. It is constructed before the handler is
  // registered, so it is still alive when the handler runs.
  static std::string made;
  made = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  p.ca = dir + "/ca.crt";
  p.cert = dir + "/server.crt";
  p.key = dir + "/server.key";
  p.misnamed_cert = dir + "/misnamed.crt";
  p.misnamed_key = dir + "/misnamed.key";
  p.named_cert = dir + "/named.crt";
  p.named_key = dir + "/named.key";
  p.providers_cert = dir + "/providers.crt";
  p.providers_key = dir + "/providers.key";
  p.client_cert = dir + "/client.crt";
  p.client_key = dir + "/client.key";
  p.foreign_ca = dir + "/foreign.crt";
  p.self_signed_cert = dir + "/self.crt";
  p.self_signed_key = dir + "/self.key";
  p.ok = true;
  return p;
}

}  // namespace

const TestPki& test_pki() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // make().
  static const TestPki pki = make();
  return pki;
}

}  // namespace zv::testing
