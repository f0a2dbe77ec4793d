// zv-fake-elasticsearch: the fake cluster as a program, for
// scripts/start-test-peers and for a person trying the program without a
// cluster.
//
//   ZV_FAKE_ELASTICSEARCH_PASSWORD=... zv-fake-elasticsearch --user zv
//       [--flavor elasticsearch|opensearch] [--cert PEM --key PEM] --ready-file FILE
//
// Listens on 127.0.0.1 on a port of its choosing, writes that port to the
// ready file once it accepts requests, and runs until SIGTERM or SIGINT. The
// cluster starts with an index "orders" of 25 documents. The password comes
// from the environment so that it never shows in a process list.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "testing/fake_elasticsearch/fake_elasticsearch.h"

namespace fe = zv::testing::fake_elasticsearch;

int main(int argc, char** argv) {
  fe::Config config;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "zv-fake-elasticsearch: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--user") {
      config.user = v;
    } else if (a == "--cert") {
      config.cert_file = v;
    } else if (a == "--key") {
      config.key_file = v;
    } else if (a == "--ready-file") {
      ready_file = v;
    } else if (a == "--flavor" && std::string(v) == "opensearch") {
      config.flavor = fe::Flavor::opensearch;
    } else if (a == "--flavor" && std::string(v) == "elasticsearch") {
      config.flavor = fe::Flavor::elasticsearch;
    } else {
      std::fprintf(
          stderr,
          "usage: ZV_FAKE_ELASTICSEARCH_PASSWORD=... zv-fake-elasticsearch [--user U] "
          "[--flavor elasticsearch|opensearch] [--cert PEM --key PEM] [--ready-file FILE]\n");
      return 2;
    }
  }
  if (const char* p = std::getenv("ZV_FAKE_ELASTICSEARCH_PASSWORD")) config.password = p;
  if (!config.user.empty() && config.password.empty()) {
    std::fprintf(stderr, "zv-fake-elasticsearch: set ZV_FAKE_ELASTICSEARCH_PASSWORD\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto cluster = fe::FakeCluster::start(config, &error);
  if (!cluster) {
    std::fprintf(stderr, "zv-fake-elasticsearch: %s\n", error.c_str());
    return 1;
  }
  static const char* kRegions[] = {"eu", "us", "apac"};
  static const char* kStatus[] = {"paid", "open", "shipped", "cancelled"};
  for (int n = 1; n <= 25; ++n) {
    cluster->put_document(
        "orders", fmt::format("o{}", n),
        fmt::format(
            R"({{"customer":"customer {}","region":"{}","status":"{}","total":{}.5,"items":{}}})",
            n, kRegions[n % 3], kStatus[n % 4], n * 10, n % 5 + 1));
  }
  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << cluster->port() << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  std::fprintf(stderr, "zv-fake-elasticsearch: listening on %s\n", cluster->base_url().c_str());
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
