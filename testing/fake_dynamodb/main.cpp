// zv-fake-dynamodb: the fake DynamoDB as a program, for scripts/start-test-peers
// and for a person trying the program without AWS.
//
//   ZV_FAKE_DYNAMODB_SECRET=... zv-fake-dynamodb --key-id AKID --region us-east-1
//       [--cert server.crt --key server.key] [--ready-file FILE]
//       [--dynalite DIR [--node NODE]]
//
// With --dynalite, dynalite from DIR/node_modules holds the tables and answers
// the table and item operations; without it the tables are held in memory.
// Starts with three tables: zv_items (partition key pk, 25 items), zv_many
// (partition key n, 1,200 items) and zv_slow,
// whose statements are answered after 30 s, for trying Cancel and time-outs.
// Listens on 127.0.0.1, writes the port to the ready file once it accepts
// requests, and runs until SIGTERM or SIGINT. The secret comes from the
// environment so that it never shows in a process list.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/fake_dynamodb/fake_dynamodb.h"

namespace fd = zv::testing::fake_dynamodb;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_DYNAMODB_SECRET=... zv-fake-dynamodb --key-id K [--region R] "
               "[--cert PEM --key PEM] [--ready-file FILE] [--dynalite DIR [--node NODE]]\n");
  return 2;
}

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  fd::Config config;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return usage();
    ++i;
    if (a == "--key-id")
      config.access_key_id = v;
    else if (a == "--region")
      config.region = v;
    else if (a == "--cert")
      config.cert_file = v;
    else if (a == "--key")
      config.key_file = v;
    else if (a == "--ready-file")
      ready_file = v;
    else if (a == "--dynalite")
      config.dynalite_dir = v;
    else if (a == "--node")
      config.node = v;
    else
      return usage();
  }
  const char* secret = std::getenv("ZV_FAKE_DYNAMODB_SECRET");
  if (!secret || !*secret) return usage();
  config.secret_access_key = secret;
  std::string error;
  auto fake = fd::FakeDynamo::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-dynamodb: %s\n", error.c_str());
    return 1;
  }
  fake->create_table("zv_items", "pk");
  for (int n = 1; n <= 25; ++n) {
    fake->put_item("zv_items", "{\"pk\":{\"S\":\"item" + std::to_string(n) + "\"},\"n\":{\"N\":\"" +
                                   std::to_string(n) + "\"},\"name\":{\"S\":\"row " +
                                   std::to_string(n) + "\"}}");
  }
  fake->create_table("zv_many", "n", "N");
  for (int n = 1; n <= 1200; ++n)
    fake->put_item("zv_many", "{\"n\":{\"N\":\"" + std::to_string(n) + "\"}}");
  // The catalog and document browser's tables: keys, a global index, capacity.
  fake->create_table_json(R"({"TableName":"orders",
    "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
    "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},
      {"AttributeName":"sk","AttributeType":"N"},{"AttributeName":"email","AttributeType":"S"}],
    "ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5},
    "GlobalSecondaryIndexes":[{"IndexName":"by_email",
      "KeySchema":[{"AttributeName":"email","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"},
      "ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1}}]})");
  for (int n = 1; n <= 12; ++n)
    fake->put_item("orders", "{\"pk\":{\"S\":\"o" + std::to_string(n) + "\"},\"sk\":{\"N\":\"" +
                                 std::to_string(n) + "\"},\"email\":{\"S\":\"u" +
                                 std::to_string(n % 3) + "@example.com\"}}");
  fake->create_table("Customer_Orders", "id");
  fake->create_table("zv_slow", "pk");
  fake->put_item("zv_slow", R"({"pk":{"S":"a"}})");
  fd::Fault slow;
  slow.operation = "ExecuteStatement";
  slow.times = static_cast<std::size_t>(-1);
  slow.delay = std::chrono::seconds(30);
  slow.statement_contains = "zv_slow";
  fake->add_fault(slow);

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (!ready_file.empty()) {
    std::ofstream f(ready_file + ".tmp");
    f << fake->port() << "\n";
    f.close();
    if (std::rename((ready_file + ".tmp").c_str(), ready_file.c_str()) != 0) return 1;
  }
  std::fprintf(stderr, "zv-fake-dynamodb: listening on %s\n", fake->base_url().c_str());
  while (!stop) pause();
  return 0;
}
