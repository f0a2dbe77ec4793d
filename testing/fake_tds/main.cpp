// zv-fake-tds: the fake SQL Server as a program, for scripts/start-test-peers
// and for a person trying the program without a server.
//
//   ZV_FAKE_TDS_PASSWORD=... zv-fake-tds --user zv --database zv_test
//       --cert server.crt --key server.key --ready-file FILE [--data DIR]
//
// The databases are SQLite files in DIR (a temporary folder without it); the
// default database starts with two tables, zv_numbers (5 rows) and zv_many
// (25000 rows).
//
// Listens on 127.0.0.1 (port 0 picks one; --port chooses), writes the port to
// the ready file once it accepts connections and runs until SIGTERM or SIGINT.
// The password comes from the environment so that it never shows in a process
// list.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sqlite3.h>

#include "testing/fake_tds/fake_tds.h"

namespace ft = zv::testing::fake_tds;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_TDS_PASSWORD=... zv-fake-tds [--user U] [--database D] "
               "[--cert PEM --key PEM] [--port P] [--ready-file FILE] [--data DIR]\n");
  return 2;
}

// Two tables in a new default database, so that a session has rows to show
// and to page through.
bool seed(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const char* sql =
      "BEGIN; CREATE TABLE IF NOT EXISTS zv_numbers (n int PRIMARY KEY, name nvarchar(100)); "
      "INSERT OR IGNORE INTO zv_numbers WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 "
      "FROM s WHERE v < 5) SELECT v, 'row ' || v FROM s; CREATE TABLE IF NOT EXISTS zv_many (n "
      "int PRIMARY KEY); INSERT OR IGNORE INTO zv_many WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL "
      "SELECT v + 1 FROM s WHERE v < 25000) SELECT v FROM s; COMMIT;";
  char* err = nullptr;
  const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok)
    std::fprintf(stderr, "zv-fake-tds: could not seed %s: %s\n", path.c_str(), err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ft::Config config;
  std::string ready_file;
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
      config.data_dir = v;
    else
      return usage();
  }
  const char* pw = std::getenv("ZV_FAKE_TDS_PASSWORD");
  if (pw == nullptr || *pw == '\0') return usage();
  config.password = pw;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto fake = ft::FakeTds::start(config);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-tds: could not listen (or read the certificate)\n");
    return 1;
  }
  if (!seed(fake->database_path(config.database))) return 1;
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
