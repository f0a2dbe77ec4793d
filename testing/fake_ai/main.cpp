// zv-fake-ai: the fake AI providers as a program, for scripts/start-test-peers.
//
//   ZV_FAKE_AI_KEY=... zv-fake-ai --cert PEM --key PEM --ready-file FILE
//
// Serves HTTPS on one port and plain HTTP (for a local OpenAI-compatible
// server) on another, both on 127.0.0.1, and writes the two ports, one a line,
// to the ready file once they accept requests. The key comes from the
// environment so that it never shows in a process list.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/fake_ai/fake_ai.h"

namespace fa = zv::testing::fake_ai;

int main(int argc, char** argv) {
  fa::Options tls;
  std::string ready_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--cert") {
      tls.cert_file = v;
    } else if (a == "--key") {
      tls.key_file = v;
    } else if (a == "--ready-file") {
      ready_file = v;
    } else {
      std::fprintf(
          stderr,
          "usage: ZV_FAKE_AI_KEY=... zv-fake-ai --cert PEM --key PEM [--ready-file FILE]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || tls.cert_file.empty() || tls.key_file.empty()) {
    std::fprintf(stderr, "zv-fake-ai: --cert and --key are needed\n");
    return 2;
  }
  if (const char* k = std::getenv("ZV_FAKE_AI_KEY")) tls.key = k;
  if (tls.key.empty()) {
    std::fprintf(stderr, "zv-fake-ai: set ZV_FAKE_AI_KEY\n");
    return 2;
  }
  fa::Options plain;
  plain.key = tls.key;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto secure = fa::FakeAi::start(tls, &error);
  auto local = secure ? fa::FakeAi::start(plain, &error) : nullptr;
  if (!secure || !local) {
    std::fprintf(stderr, "zv-fake-ai: %s\n", error.c_str());
    return 1;
  }
  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << secure->port() << "\n" << local->port() << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  std::fprintf(stderr, "zv-fake-ai: listening on %s and %s\n", secure->base_url().c_str(),
               local->base_url().c_str());
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
