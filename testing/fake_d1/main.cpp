// zv-fake-d1: the D1 part of the Cloudflare REST API over a SQLite file as a
// program, for scripts/start-test-peers.
//
//   ZV_FAKE_D1_TOKEN=... zv-fake-d1 --account ID --name NAME --uuid UUID --db FILE
//       [--cert PEM --key PEM] [--fixture FILE] [--ready-file FILE]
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

#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_libsql/sqlite_file.h"

namespace fd = zv::testing::fake_d1;

int main(int argc, char** argv) {
  fd::Config config;
  fd::Database db;
  std::string ready_file, fixture;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      std::fprintf(stderr, "zv-fake-d1: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--account")
      config.account_id = v;
    else if (a == "--name")
      db.name = v;
    else if (a == "--uuid")
      db.uuid = v;
    else if (a == "--db")
      db.file = v;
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
                   "usage: ZV_FAKE_D1_TOKEN=... zv-fake-d1 --account ID --name NAME --uuid UUID "
                   "--db FILE [--cert PEM --key PEM] [--fixture FILE] [--ready-file FILE]\n");
      return 2;
    }
  }
  const char* token = std::getenv("ZV_FAKE_D1_TOKEN");
  if (token == nullptr || *token == '\0' || config.account_id.empty() || db.file.empty() ||
      db.uuid.empty() || db.name.empty()) {
    std::fprintf(stderr,
                 "zv-fake-d1: ZV_FAKE_D1_TOKEN, --account, --name, --uuid and --db are required\n");
    return 2;
  }
  config.token = token;
  std::string error;
  auto conn = zv::testing::sqlite_file::open(db.file, &error);
  if (!conn) {
    std::fprintf(stderr, "zv-fake-d1: cannot open %s: %s\n", db.file.c_str(), error.c_str());
    return 1;
  }
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    std::stringstream sql;
    sql << in.rdbuf();
    char* msg = nullptr;
    if (!in || sqlite3_exec(conn.get(), sql.str().c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::fprintf(stderr, "zv-fake-d1: the fixture failed: %s\n", msg ? msg : "unreadable");
      sqlite3_free(msg);
      return 1;
    }
  }
  conn.reset();
  config.databases.push_back(db);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto fake = fd::FakeD1::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-d1: %s\n", error.c_str());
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
