// zv-fake-vertica: the fake Vertica as a program, for scripts/start-test-peers
// and for a person trying the program without a server.
//
//   ZV_FAKE_VERTICA_PASSWORD=... zv-fake-vertica --user zv --database zv_test
//       --cert server.crt --key server.key --ready-file FILE
//       [--data FILE.db] [--fixture FILE.sql] [--auth-code N]
//
// The data is a SQLite file (a temporary one without --data); the fixture's
// statements run on it once at start. Listens on 127.0.0.1 (port 0 picks
// one; --port chooses), writes the port to the ready file once it accepts
// connections and runs until SIGTERM or SIGINT. The password comes from the
// environment so that it never shows in a process list.

#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_vertica/fake_vertica.h"

namespace fv = zv::testing::fake_vertica;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_VERTICA_PASSWORD=... zv-fake-vertica [--user U] [--database D] "
               "[--cert PEM --key PEM] [--port P] [--ready-file FILE] [--data FILE.db] "
               "[--fixture FILE.sql] [--auth-code N]\n");
  return 2;
}

bool seed(const std::string& db_path, const std::string& fixture) {
  std::ifstream in(fixture);
  if (!in) {
    std::fprintf(stderr, "zv-fake-vertica: cannot read %s\n", fixture.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  char* err = nullptr;
  const std::string sql = "BEGIN; " + text.str() + "; COMMIT;";
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "zv-fake-vertica: could not seed: %s\n", err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  fv::Config config;
  std::string ready_file, fixture;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--user" && (v = next()))
      config.user = v;
    else if (a == "--database" && (v = next()))
      config.database = v;
    else if (a == "--cert" && (v = next()))
      config.cert_file = v;
    else if (a == "--key" && (v = next()))
      config.key_file = v;
    else if (a == "--port" && (v = next()))
      config.port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--ready-file" && (v = next()))
      ready_file = v;
    else if (a == "--data" && (v = next()))
      config.data_file = v;
    else if (a == "--auth-code" && (v = next()))
      config.auth_code = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--fixture" && (v = next()))
      fixture = v;
    else
      return usage();
  }
  const char* pw = std::getenv("ZV_FAKE_VERTICA_PASSWORD");
  if (pw == nullptr || *pw == '\0') return usage();
  config.password = pw;

  // A client that hangs up while TLS still writes (a cancel's connection
  // closes at once) must not end the server.
  signal(SIGPIPE, SIG_IGN);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto fake = fv::FakeVertica::start(config);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-vertica: could not listen (or read the certificate)\n");
    return 1;
  }
  if (!fixture.empty() && !seed(fake->data_file(), fixture)) return 1;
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
  fake->stop();
  return 0;
}
