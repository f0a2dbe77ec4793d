// The fake Neo4j as a program, for scripts/start-test-peers and for a person
// trying the program against it:
//   ZV_FAKE_NEO4J_PASSWORD=... zv-fake-neo4j --user zv [--database neo4j]
//       [--cert server.crt --key server.key] --ready-file FILE [--slow LABEL]
// The ready file receives the port once requests are accepted. A small graph
// is seeded so that a session has nodes and relationships to show, and
// 100,001 :Many nodes to page through.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/fake_neo4j/fake_neo4j.h"

namespace fn = zv::testing::fake_neo4j;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_NEO4J_PASSWORD=... zv-fake-neo4j [--user U] [--database D] "
               "[--cert PEM --key PEM] [--ready-file FILE] [--slow LABEL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fn::Options options;
  std::string ready_file;
  std::string database = "neo4j";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--user" && (v = next()))
      options.user = v;
    else if (a == "--database" && (v = next()))
      database = v;
    else if (a == "--cert" && (v = next()))
      options.cert_file = v;
    else if (a == "--key" && (v = next()))
      options.key_file = v;
    else if (a == "--ready-file" && (v = next()))
      ready_file = v;
    else if (a == "--slow" && (v = next()))
      options.slow_label = v;
    else
      return usage();
  }
  const char* pw = std::getenv("ZV_FAKE_NEO4J_PASSWORD");
  if (pw == nullptr || *pw == '\0') return usage();
  options.password = pw;
  options.databases = {database};

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::string error;
  auto fake = fn::FakeNeo4j::start(options, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-neo4j: %s\n", error.c_str());
    return 1;
  }
  const std::string seeded =
      fake->run(database,
                "CREATE (a:Person {name: 'Ada', born: 1815})-[:KNOWS {since: 1833}]->(b:Person "
                "{name: 'Charles', born: 1791}), "
                "(a)-[:WROTE]->(:Note {title: 'Notes on the Analytical Engine'})");
  if (seeded.starts_with("error")) {
    std::fprintf(stderr, "zv-fake-neo4j: could not seed: %s\n", seeded.c_str());
    return 1;
  }
  // 100,001 nodes: one more than a result keeps, for paging and the cap.
  const std::string many =
      fake->run(database, "UNWIND range(1, 100001) AS i CREATE (:Many {i: i})");
  if (many.starts_with("error")) {
    std::fprintf(stderr, "zv-fake-neo4j: could not seed: %s\n", many.c_str());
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
