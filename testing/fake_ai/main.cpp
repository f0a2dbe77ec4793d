// zv-fake-ai: the fake AI providers as a program, for scripts/start-test-peers.
//
//   ZV_FAKE_AI_KEY=... zv-fake-ai --cert PEM --key PEM [--port N] --ready-file FILE
//
// Serves HTTPS on one port (--port, else a free one; 443 for a test that puts
// the providers' own names on loopback) and plain HTTP (for a local
// OpenAI-compatible server) on another, both on 127.0.0.1, and writes the two
// ports, one a line, to the ready file once they accept requests. The key
// comes from the environment so that it never shows in a process list.

#include <cstdio>
#include <string>

#include "testing/fake_ai/fake_ai.h"
#include "testing/fake_main.h"

namespace fa = zv::testing::fake_ai;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  fa::Options tls;
  std::string ready_file;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--cert", tls.cert_file), fm::text_flag("--key", tls.key_file),
           fm::port_flag("--port", tls.port), fm::text_flag("--ready-file", ready_file)},
          "usage: ZV_FAKE_AI_KEY=... zv-fake-ai --cert PEM --key PEM [--port N] [--ready-file "
          "FILE]"))
    return 2;
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    std::fprintf(stderr, "zv-fake-ai: --cert and --key are needed\n");
    return 2;
  }
  tls.key = fm::env_text("ZV_FAKE_AI_KEY");
  if (tls.key.empty()) {
    std::fprintf(stderr, "zv-fake-ai: set ZV_FAKE_AI_KEY\n");
    return 2;
  }
  fa::Options plain;
  plain.key = tls.key;

  fm::StopSignals stop;
  std::string error;
  auto secure = fa::FakeAi::start(tls, &error);
  auto local = secure ? fa::FakeAi::start(plain, &error) : nullptr;
  if (!secure || !local) {
    std::fprintf(stderr, "zv-fake-ai: %s\n", error.c_str());
    return 1;
  }
  if (!ready_file.empty() &&
      !fm::write_ready_file(ready_file, std::to_string(secure->port()) + "\n" +
                                            std::to_string(local->port()) + "\n")) {
    std::fprintf(stderr, "zv-fake-ai: cannot write %s\n", ready_file.c_str());
    return 1;
  }
  std::fprintf(stderr, "zv-fake-ai: listening on %s and %s\n", secure->base_url().c_str(),
               local->base_url().c_str());
  stop.wait();
  return 0;
}
