// zv-fake-cql: the fake CQL peer as a program, for scripts/start-test-peers
// and for a person trying the program without a server.
//
//   ZV_FAKE_CQL_PASSWORD=... zv-fake-cql --user zv --keyspace zv_test
//       [--cert server.crt --key server.key] [--port P] [--ready-file FILE]
//       [--fixture FILE.cql] [--faults FILE] [--flavour cassandra|scylla]
//
// The keyspace starts with a table zv_numbers (5 rows); a fixture file adds
// its CQL statements after that; a faults file (its format in fake_cql.h)
// delays, drops, cuts or fails the requests it matches. Listens on 127.0.0.1, writes the port to
// the ready file once it accepts connections and runs until SIGTERM or SIGINT. The password comes
// from the environment so that it never shows in a process list.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_cql/fake_cql.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_CQL_PASSWORD=... zv-fake-cql [--user U] [--keyspace K] [--cert PEM "
               "--key PEM] "
               "[--port P] [--ready-file FILE] [--fixture FILE] [--faults FILE] [--flavour "
               "cassandra|scylla]\n");
  return 2;
}

bool valid_name(const std::string& s) {
  if (s.empty() || s.size() > 48) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zv::testing::FakeCqlConfig config;
  config.user = "zv";
  std::string keyspace = "zv_test", ready_file, fixture, faults_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--user" && (v = next())) {
      config.user = v;
    } else if (a == "--keyspace" && (v = next())) {
      keyspace = v;
    } else if (a == "--cert" && (v = next())) {
      config.tls_cert = v;
    } else if (a == "--key" && (v = next())) {
      config.tls_key = v;
    } else if (a == "--port" && (v = next())) {
      config.port = static_cast<std::uint16_t>(std::atoi(v));
    } else if (a == "--ready-file" && (v = next())) {
      ready_file = v;
    } else if (a == "--fixture" && (v = next())) {
      fixture = v;
    } else if (a == "--faults" && (v = next())) {
      faults_file = v;
    } else if (a == "--flavour" && (v = next())) {
      config.flavour = v;
    } else {
      return usage();
    }
  }
  const char* pw = std::getenv("ZV_FAKE_CQL_PASSWORD");
  if (pw == nullptr || *pw == '\0' || !valid_name(keyspace)) return usage();
  config.password = pw;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  zv::testing::FakeCql fake(config);
  if (fake.port() == 0) {
    std::fprintf(stderr, "zv-fake-cql: could not listen\n");
    return 1;
  }
  std::string seed =
      "CREATE KEYSPACE " + keyspace +
      " WITH replication = {'class': 'SimpleStrategy', 'replication_factor': 1}; USE " + keyspace +
      "; CREATE TABLE zv_numbers (n int PRIMARY KEY, name text);";
  for (int n = 1; n <= 5; ++n) {
    seed += "INSERT INTO zv_numbers (n, name) VALUES (" + std::to_string(n) + ", 'row " +
            std::to_string(n) + "');";
  }
  if (auto err = fake.run_script(seed); !err.empty()) {
    std::fprintf(stderr, "zv-fake-cql: seed failed: %s\n", err.c_str());
    return 1;
  }
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "zv-fake-cql: cannot read the fixture %s\n", fixture.c_str());
      return 1;
    }
    if (auto err = fake.run_script("USE " + keyspace + ";" + text.str()); !err.empty()) {
      std::fprintf(stderr, "zv-fake-cql: fixture failed: %s\n", err.c_str());
      return 1;
    }
  }
  if (!faults_file.empty()) {
    std::ifstream in(faults_file);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<zv::testing::FakeCqlFault> faults;
    std::string err =
        in ? zv::testing::FakeCql::parse_faults(text.str(), faults) : "cannot be read";
    if (!err.empty()) {
      std::fprintf(stderr, "zv-fake-cql: faults file %s: %s\n", faults_file.c_str(), err.c_str());
      return 1;
    }
    for (auto& f : faults) fake.add_fault(std::move(f));
  }
  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << fake.port() << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  } else {
    std::printf("%u\n", fake.port());
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
