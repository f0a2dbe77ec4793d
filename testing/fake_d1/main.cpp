// zv-fake-d1: the D1 part of the Cloudflare REST API over a SQLite file as a
// program, for scripts/start-test-peers.
//
//   ZV_FAKE_D1_TOKEN=... zv-fake-d1 --account ID --name NAME --uuid UUID --db FILE
//       [--cert PEM --key PEM] [--fixture FILE] [--ready-file FILE]
//
// Listens on 127.0.0.1 (a free port), writes the port to the ready file once
// it accepts requests and runs until SIGTERM or SIGINT. The token comes from
// the environment so that it never shows in a process list.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_libsql/sqlite_file.h"
#include "testing/fake_main.h"

namespace fd = zv::testing::fake_d1;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  fd::Config config;
  fd::Database db;
  std::string ready_file, fixture;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--account", config.account_id), fm::text_flag("--name", db.name),
           fm::text_flag("--uuid", db.uuid), fm::text_flag("--db", db.file),
           fm::text_flag("--cert", config.cert_file), fm::text_flag("--key", config.key_file),
           fm::text_flag("--fixture", fixture), fm::text_flag("--ready-file", ready_file)},
          "usage: ZV_FAKE_D1_TOKEN=... zv-fake-d1 --account ID --name NAME --uuid UUID "
          "--db FILE [--cert PEM --key PEM] [--fixture FILE] [--ready-file FILE]"))
    return 2;
  config.token = fm::env_text("ZV_FAKE_D1_TOKEN");
  if (config.token.empty() || config.account_id.empty() || db.file.empty() || db.uuid.empty() ||
      db.name.empty()) {
    std::fprintf(stderr,
                 "zv-fake-d1: ZV_FAKE_D1_TOKEN, --account, --name, --uuid and --db are required\n");
    return 2;
  }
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

  fm::StopSignals stop;
  auto fake = fd::FakeD1::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-d1: %s\n", error.c_str());
    return 1;
  }
  if (!fm::announce_port("zv-fake-d1", ready_file, fake->port())) return 1;
  stop.wait();
  return 0;
}
