// zv-fake-clickhouse: the ClickHouse HTTP front over chDB as a program, for
// scripts/start-test-peers and for a person trying the program without a
// ClickHouse server.
//
//   ZV_FAKE_CLICKHOUSE_PASSWORD=... zv-fake-clickhouse --chdb libchdb.so --data DIR
//       --user zv [--reader zv_reader] [--locked-reader zv_locked] [--cert PEM --key PEM]
//       [--fixture FILE]
//       [--ready-file FILE]
//
// The fixture file holds statements separated by lines ending in ";", run
// once at start. Listens on 127.0.0.1 (a free port), writes the port to the
// ready file once it accepts requests and runs until SIGTERM or SIGINT. The
// password comes from the environment so that it never shows in a process
// list; the reader (readonly 2: every statement read-only) and the locked
// reader (readonly 1: no setting may change either) share it.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/fake_clickhouse/fake_clickhouse.h"
#include "testing/fake_main.h"

namespace fc = zv::testing::fake_clickhouse;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: ZV_FAKE_CLICKHOUSE_PASSWORD=... zv-fake-clickhouse --chdb LIB --data DIR "
      "[--user U] [--reader R] [--locked-reader R] [--cert PEM --key PEM] [--fixture FILE] "
      "[--ready-file FILE]";
  fc::Config config;
  std::string user = "zv", reader, locked_reader, ready_file, fixture;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--chdb", config.chdb_library), fm::text_flag("--data", config.data_dir),
           fm::text_flag("--user", user), fm::text_flag("--reader", reader),
           fm::text_flag("--locked-reader", locked_reader),
           fm::text_flag("--cert", config.cert_file), fm::text_flag("--key", config.key_file),
           fm::text_flag("--fixture", fixture), fm::text_flag("--ready-file", ready_file)},
          kUsage))
    return 2;
  const std::string pw = fm::env_text("ZV_FAKE_CLICKHOUSE_PASSWORD");
  if (pw.empty() || config.chdb_library.empty() || config.data_dir.empty())
    return fm::usage_error(kUsage);
  config.accounts.push_back({user, pw, false});
  if (!reader.empty()) config.accounts.push_back({reader, pw, true});
  if (!locked_reader.empty()) config.accounts.push_back({locked_reader, pw, true, true});

  fm::StopSignals stop;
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
  if (!fm::announce_port("zv-fake-clickhouse", ready_file, fake->port())) return 1;
  stop.wait();
  // chDB's own threads outlive an orderly shutdown of the front; end here.
  std::fflush(stderr);
  std::_Exit(0);
}
