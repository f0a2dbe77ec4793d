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

#include "testing/fake_main.h"
#include "testing/fake_vertica/fake_vertica.h"

namespace fv = zv::testing::fake_vertica;
namespace fm = zv::testing::fake_main;

namespace {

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
  fv::register_value_checks(db);
  char* err = nullptr;
  const std::string sql = "BEGIN; " + text.str() + "; COMMIT;";
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "zv-fake-vertica: could not seed: %s\n", err ? err : "");
  if (ok) fv::sync_value_checks(db);
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: ZV_FAKE_VERTICA_PASSWORD=... zv-fake-vertica [--user U] [--database D] "
      "[--cert PEM --key PEM] [--port P] [--ready-file FILE] [--data FILE.db] "
      "[--fixture FILE.sql] [--auth-code N]";
  fv::Config config;
  std::string ready_file, fixture;
  auto auth_code = [&config](const char* v) {
    config.auth_code = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    return true;
  };
  if (!fm::parse_flags(argc, argv,
                       {fm::text_flag("--user", config.user),
                        fm::text_flag("--database", config.database),
                        fm::text_flag("--cert", config.cert_file),
                        fm::text_flag("--key", config.key_file),
                        fm::port_flag("--port", config.port),
                        fm::text_flag("--ready-file", ready_file),
                        fm::text_flag("--data", config.data_file),
                        {"--auth-code", auth_code},
                        fm::text_flag("--fixture", fixture)},
                       kUsage))
    return 2;
  config.password = fm::env_text("ZV_FAKE_VERTICA_PASSWORD");
  if (config.password.empty()) return fm::usage_error(kUsage);

  // A client that hangs up while TLS still writes (a cancel's connection
  // closes at once) must not end the server.
  signal(SIGPIPE, SIG_IGN);

  fm::StopSignals stop;
  auto fake = fv::FakeVertica::start(config);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-vertica: could not listen (or read the certificate)\n");
    return 1;
  }
  if (!fixture.empty() && !seed(fake->data_file(), fixture)) return 1;
  if (!fm::announce_port("zv-fake-vertica", ready_file, fake->port())) return 1;
  stop.wait();
  fake->stop();
  return 0;
}
