// zv-fake-libsql: the libSQL pipeline front over a SQLite file as a program,
// for scripts/start-test-peers.
//
//   ZV_FAKE_LIBSQL_TOKEN=... zv-fake-libsql --db FILE [--cert PEM --key PEM]
//       [--fixture FILE] [--ready-file FILE]
//
// Listens on 127.0.0.1 (a free port), writes the port to the ready file once
// it accepts requests and runs until SIGTERM or SIGINT. The token comes from
// the environment so that it never shows in a process list.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_libsql/fake_libsql.h"
#include "testing/fake_libsql/sqlite_file.h"

namespace fl = zv::testing::fake_libsql;

int main(int argc, char** argv) {
  fl::Config config;
  std::string ready_file, fixture;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      std::fprintf(stderr, "zv-fake-libsql: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--db")
      config.db_file = v;
    else if (a == "--cert")
      config.cert_file = v;
    else if (a == "--key")
      config.key_file = v;
    else if (a == "--fixture")
      fixture = v;
    else if (a == "--ready-file")
      ready_file = v;
    else {
      std::fprintf(stderr,
                   "usage: ZV_FAKE_LIBSQL_TOKEN=... zv-fake-libsql --db FILE [--cert PEM --key "
                   "PEM] [--fixture FILE] [--ready-file FILE]\n");
      return 2;
    }
  }
  const char* token = std::getenv("ZV_FAKE_LIBSQL_TOKEN");
  if (token == nullptr || *token == '\0' || config.db_file.empty()) {
    std::fprintf(stderr, "zv-fake-libsql: ZV_FAKE_LIBSQL_TOKEN and --db are required\n");
    return 2;
  }
  config.token = token;
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    std::stringstream sql;
    sql << in.rdbuf();
    std::string error;
    auto db = zv::testing::sqlite_file::open(config.db_file, &error);
    char* msg = nullptr;
    if (!in || !db ||
        sqlite3_exec(db.get(), sql.str().c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::fprintf(stderr, "zv-fake-libsql: the fixture failed: %s\n", msg ? msg : error.c_str());
      sqlite3_free(msg);
      return 1;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::string error;
  auto fake = fl::FakeLibsql::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-libsql: %s\n", error.c_str());
    return 1;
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
  return 0;
}
