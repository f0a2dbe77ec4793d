// zv-fake-clickhouse: the ClickHouse HTTP front over chDB as a program, for
// scripts/start-test-peers and for a person trying the program without a
// ClickHouse server.
//
//   ZV_FAKE_CLICKHOUSE_PASSWORD=... zv-fake-clickhouse --chdb libchdb.so --data DIR
//       --user zv [--reader zv_reader] [--cert PEM --key PEM] [--fixture FILE]
//       [--ready-file FILE]
//
// The fixture file holds statements separated by lines ending in ";", run
// once at start. Listens on 127.0.0.1 (a free port), writes the port to the
// ready file once it accepts requests and runs until SIGTERM or SIGINT. The
// password comes from the environment so that it never shows in a process
// list; the reader (every statement read-only) shares it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_clickhouse/fake_clickhouse.h"

namespace fc = zv::testing::fake_clickhouse;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_CLICKHOUSE_PASSWORD=... zv-fake-clickhouse --chdb LIB --data DIR "
               "[--user U] [--reader R] [--cert PEM --key PEM] [--fixture FILE] "
               "[--ready-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fc::Config config;
  std::string user = "zv", reader, ready_file, fixture;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--chdb" && (v = next()))
      config.chdb_library = v;
    else if (a == "--data" && (v = next()))
      config.data_dir = v;
    else if (a == "--user" && (v = next()))
      user = v;
    else if (a == "--reader" && (v = next()))
      reader = v;
    else if (a == "--cert" && (v = next()))
      config.cert_file = v;
    else if (a == "--key" && (v = next()))
      config.key_file = v;
    else if (a == "--fixture" && (v = next()))
      fixture = v;
    else if (a == "--ready-file" && (v = next()))
      ready_file = v;
    else
      return usage();
  }
  const char* pw = std::getenv("ZV_FAKE_CLICKHOUSE_PASSWORD");
  if (pw == nullptr || *pw == '\0' || config.chdb_library.empty() || config.data_dir.empty())
    return usage();
  config.accounts.push_back({user, pw, false});
  if (!reader.empty()) config.accounts.push_back({reader, pw, true});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::string error;
  auto fake = fc::FakeClickHouse::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-clickhouse: %s\n", error.c_str());
    return 1;
  }
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    if (!in) {
      std::fprintf(stderr, "zv-fake-clickhouse: cannot read %s\n", fixture.c_str());
      return 1;
    }
    std::string line, statement;
    while (std::getline(in, line)) {
      if (line.starts_with("--")) continue;
      statement += line + "\n";
      if (!line.empty() && line.back() == ';') {
        statement.erase(statement.find_last_of(';'));
        if (std::string e = fake->run_sql(statement); !e.empty()) {
          std::fprintf(stderr, "zv-fake-clickhouse: fixture statement failed: %s\n", e.c_str());
          return 1;
        }
        statement.clear();
      }
    }
  }
  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << fake->port() << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  } else {
    std::printf("%u\n", fake->port());
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  // chDB's own threads outlive an orderly shutdown of the front; end here.
  std::fflush(stderr);
  std::_Exit(0);
}
