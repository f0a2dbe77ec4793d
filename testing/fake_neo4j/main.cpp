// The fake Neo4j as a program, for scripts/start-test-peers and for a person
// trying the program against it:
//   ZV_FAKE_NEO4J_PASSWORD=... zv-fake-neo4j --user zv [--database neo4j]
//       [--cert server.crt --key server.key] --ready-file FILE [--slow LABEL]
// The ready file receives the port once requests are accepted. A small graph
// is seeded so that a session has nodes and relationships to show, and
// 100,001 :Many nodes to page through.

#include <cstdio>
#include <string>

#include "testing/fake_main.h"
#include "testing/fake_neo4j/fake_neo4j.h"

namespace fn = zv::testing::fake_neo4j;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: ZV_FAKE_NEO4J_PASSWORD=... zv-fake-neo4j [--user U] [--database D] "
      "[--cert PEM --key PEM] [--ready-file FILE] [--slow LABEL]";
  fn::Options options;
  std::string ready_file;
  std::string database = "neo4j";
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--user", options.user), fm::text_flag("--database", database),
           fm::text_flag("--cert", options.cert_file), fm::text_flag("--key", options.key_file),
           fm::text_flag("--ready-file", ready_file), fm::text_flag("--slow", options.slow_label)},
          kUsage))
    return 2;
  options.password = fm::env_text("ZV_FAKE_NEO4J_PASSWORD");
  if (options.password.empty()) return fm::usage_error(kUsage);
  options.databases = {database};

  fm::StopSignals stop;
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
  if (!fm::announce_port("zv-fake-neo4j", ready_file, fake->port())) return 1;
  stop.wait();
  return 0;
}
