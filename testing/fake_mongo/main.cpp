// zv-fake-mongo: the fake MongoDB peer as a program, for scripts/start-test-peers,
// serve-mode tests and a person trying the program.
//   zv-fake-mongo --port P [--user U] [--tls-cert F --tls-key F]
// The password comes from the environment (ZV_FAKE_MONGO_PASSWORD), never the
// command line, which other users can read. Prints "ready PORT" once it listens
// and runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/fake_mongo/fake_mongo.h"

int main(int argc, char** argv) {
  zv::testing::fake_mongo::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--user") {
      options.user = value;
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else {
      std::fprintf(stderr, "zv-fake-mongo: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (const char* pw = std::getenv("ZV_FAKE_MONGO_PASSWORD")) options.password = pw;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto fake = zv::testing::fake_mongo::FakeMongo::start(options);
  if (!fake) return 1;
  std::printf("ready %u\n", fake->port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fake->stop();
  return 0;
}
