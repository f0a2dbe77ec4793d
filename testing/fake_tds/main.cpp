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

#include <cstdio>
#include <string>

#include <sqlite3.h>

#include "testing/fake_main.h"
#include "testing/fake_tds/fake_tds.h"

namespace ft = zv::testing::fake_tds;
namespace fm = zv::testing::fake_main;

namespace {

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
  constexpr std::string_view kUsage =
      "usage: ZV_FAKE_TDS_PASSWORD=... zv-fake-tds [--user U] [--database D] "
      "[--cert PEM --key PEM] [--port P] [--ready-file FILE] [--data DIR]";
  ft::Config config;
  std::string ready_file;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--user", config.user), fm::text_flag("--database", config.database),
           fm::text_flag("--cert", config.cert_file), fm::text_flag("--key", config.key_file),
           fm::port_flag("--port", config.port), fm::text_flag("--ready-file", ready_file),
           fm::text_flag("--data", config.data_dir)},
          kUsage))
    return 2;
  config.password = fm::env_text("ZV_FAKE_TDS_PASSWORD");
  if (config.password.empty()) return fm::usage_error(kUsage);

  fm::StopSignals stop;
  auto fake = ft::FakeTds::start(config);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-tds: could not listen (or read the certificate)\n");
    return 1;
  }
  if (!seed(fake->database_path(config.database))) return 1;
  if (!fm::announce_port("zv-fake-tds", ready_file, fake->port())) return 1;
  stop.wait();
  fake->stop();
  return 0;
}
