#include "app/run.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "app/events.h"
#include "app/folder_sync.h"
#include "app/log.h"
#include "app/router.h"
#include "app/serve.h"
#include "app/setup.h"

namespace zv::app {
namespace {

constexpr std::chrono::milliseconds kExitCloseBudget{2000};

void usage() {
  std::fputs("usage: zorvantis [--serve [HOST:PORT]] [--ready-file PATH]\n", stderr);
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

int run(int argc, char** argv, const WindowShell& shell) {
  // Commands run on many pool threads and glibc keeps a heap arena per thread,
  // so pages freed on one thread were never handed back to the system.
  mallopt(M_ARENA_MAX, 2);
  install_crypto_provider();
  if (!install_logging()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }

  ServeOptions serve;
  bool serve_requested = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      serve_requested = true;
      if (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
        auto parsed = parse_serve_address(argv[++i]);
        if (!parsed) {
          std::fprintf(stderr, "error while running Zorvantis: %s\n", parsed.error().message.c_str());
          return 2;
        }
        serve.host = parsed->host;
        serve.port = parsed->port;
      }
    } else if (a == "--ready-file" && i + 1 < argc) {
      serve.ready_file = argv[++i];
    } else {
      usage();
      return 2;
    }
  }

  auto services = setup();
  if (!services) {
    std::fprintf(stderr, "Failed to setup app: %s\n", services.error().message.c_str());
    return 1;
  }
  Services& s = **services;

  // A hidden hook for the serve-mode tests, read once here: every subscriber
  // that signs in is sent the current "sync-status".
  const char* test_events = std::getenv("ZORVANTIS_TEST_EVENT_ON_SUBSCRIBE");
  if (test_events && std::string_view(test_events) == "1") {
    serve.on_subscribed = [&s] { s.events->emit(kSyncStatusEvent, s.app.sync->sync_status().to_json()); };
  }

  // Another for the time-out tests: both serve time-outs, in milliseconds.
  if (const char* limit = std::getenv("ZORVANTIS_TEST_SERVE_TIMEOUT_MS")) {
    const long ms = std::strtol(limit, nullptr, 10);
    if (ms > 0) serve.read_timeout = serve.write_timeout = std::chrono::milliseconds(ms);
  }
  // And the wait for a request header or an events token alone.
  if (const char* limit = std::getenv("ZORVANTIS_TEST_SERVE_HEADER_TIMEOUT_MS")) {
    const long ms = std::strtol(limit, nullptr, 10);
    if (ms > 0) serve.header_timeout = std::chrono::milliseconds(ms);
  }

  Router router(s.app);
  const bool windowed = !serve_requested && shell.run && shell.available && shell.available();
  int code = windowed ? shell.run(router, *s.events, s.data_folder) : run_serve(serve, router, *s.events);
  shutdown(s, kExitCloseBudget);
  std::fflush(stdout);
  std::fflush(stderr);
  // Command tasks may still be blocked on servers; the process does not wait for them.
  std::_Exit(code);
}

}  // namespace zv::app
