// zv-fake-elasticsearch: the fake cluster as a program, for
// scripts/start-test-peers and for a person trying the program without a
// cluster.
//
//   ZV_FAKE_ELASTICSEARCH_PASSWORD=... zv-fake-elasticsearch --user zv
//       [--flavor elasticsearch|opensearch] [--cert PEM --key PEM] --ready-file FILE
//
// Listens on 127.0.0.1 on a port of its choosing, writes that port to the
// ready file once it accepts requests, and runs until SIGTERM or SIGINT. The
// cluster starts with an index "orders" of 25 documents, and an index
// "zv_held" whose searches run until their task is cancelled or their client
// hangs up, as a search too big to finish soon does on a cluster. The
// password comes from the environment so that it never shows in a process
// list.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/fake_main.h"

namespace fe = zv::testing::fake_elasticsearch;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  fe::Config config;
  std::string ready_file;
  auto flavor = [&config](const char* v) {
    const std::string_view name = v;
    if (name == "opensearch")
      config.flavor = fe::Flavor::opensearch;
    else if (name == "elasticsearch")
      config.flavor = fe::Flavor::elasticsearch;
    return name == "opensearch" || name == "elasticsearch";
  };
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--user", config.user),
           fm::text_flag("--cert", config.cert_file),
           fm::text_flag("--key", config.key_file),
           fm::text_flag("--ready-file", ready_file),
           {"--flavor", flavor}},
          "usage: ZV_FAKE_ELASTICSEARCH_PASSWORD=... zv-fake-elasticsearch [--user U] "
          "[--flavor elasticsearch|opensearch] [--cert PEM --key PEM] [--ready-file FILE]"))
    return 2;
  config.password = fm::env_text("ZV_FAKE_ELASTICSEARCH_PASSWORD");
  if (!config.user.empty() && config.password.empty()) {
    std::fprintf(stderr, "zv-fake-elasticsearch: set ZV_FAKE_ELASTICSEARCH_PASSWORD\n");
    return 2;
  }

  fm::StopSignals stop;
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
  cluster->put_document("zv_held", "h1", R"({"n":1})");
  cluster->hold_searches_of("zv_held");
  if (!ready_file.empty() &&
      !fm::announce_port("zv-fake-elasticsearch", ready_file, cluster->port()))
    return 1;
  std::fprintf(stderr, "zv-fake-elasticsearch: listening on %s\n", cluster->base_url().c_str());
  stop.wait();
  return 0;
}
