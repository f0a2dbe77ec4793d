// zv-fake-libsql: the libSQL pipeline front over a SQLite file as a program,
// for scripts/start-test-peers.
//
//   ZV_FAKE_LIBSQL_TOKEN=... zv-fake-libsql --db FILE [--cert PEM --key PEM]
//       [--fixture FILE] [--ready-file FILE]
//
// Listens on 127.0.0.1 (a free port), writes the port to the ready file once
// it accepts requests and runs until SIGTERM or SIGINT. The token comes from
// the environment so that it never shows in a process list.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_libsql/fake_libsql.h"
#include "testing/fake_libsql/sqlite_file.h"
#include "testing/fake_main.h"

namespace fl = zv::testing::fake_libsql;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  fl::Config config;
  std::string ready_file, fixture;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--db", config.db_file), fm::text_flag("--cert", config.cert_file),
           fm::text_flag("--key", config.key_file), fm::text_flag("--fixture", fixture),
           fm::text_flag("--ready-file", ready_file)},
          "usage: ZV_FAKE_LIBSQL_TOKEN=... zv-fake-libsql --db FILE [--cert PEM --key "
          "PEM] [--fixture FILE] [--ready-file FILE]"))
    return 2;
  config.token = fm::env_text("ZV_FAKE_LIBSQL_TOKEN");
  if (config.token.empty() || config.db_file.empty()) {
    std::fprintf(stderr, "zv-fake-libsql: ZV_FAKE_LIBSQL_TOKEN and --db are required\n");
    return 2;
  }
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

  fm::StopSignals stop;
  std::string error;
  auto fake = fl::FakeLibsql::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-libsql: %s\n", error.c_str());
    return 1;
  }
  if (!fm::announce_port("zv-fake-libsql", ready_file, fake->port())) return 1;
  stop.wait();
  return 0;
}
