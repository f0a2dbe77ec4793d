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
// (partition key n, 1,200 items), zv_slow,
// whose statements are answered after 30 s, for trying Cancel and time-outs,
// and zv_held, whose statements are answered only once their client hangs up
// (GET /_zv/held counts them).
// Listens on 127.0.0.1, writes the port to the ready file once it accepts
// requests, and runs until SIGTERM or SIGINT. The secret comes from the
// environment so that it never shows in a process list.

#include <cstdio>
#include <string>

#include "testing/fake_dynamodb/fake_dynamodb.h"
#include "testing/fake_main.h"

namespace fd = zv::testing::fake_dynamodb;
namespace fm = zv::testing::fake_main;

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: ZV_FAKE_DYNAMODB_SECRET=... zv-fake-dynamodb --key-id K [--region R] "
      "[--cert PEM --key PEM] [--ready-file FILE] [--dynalite DIR [--node NODE]]";
  fd::Config config;
  std::string ready_file;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--key-id", config.access_key_id),
           fm::text_flag("--region", config.region), fm::text_flag("--cert", config.cert_file),
           fm::text_flag("--key", config.key_file), fm::text_flag("--ready-file", ready_file),
           fm::text_flag("--dynalite", config.dynalite_dir), fm::text_flag("--node", config.node)},
          kUsage))
    return 2;
  config.secret_access_key = fm::env_text("ZV_FAKE_DYNAMODB_SECRET");
  if (config.secret_access_key.empty()) return fm::usage_error(kUsage);
  fm::StopSignals stop;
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
  fake->create_table("zv_held", "pk");
  fake->put_item("zv_held", R"({"pk":{"S":"a"}})");
  fd::Fault held;
  held.operation = "ExecuteStatement";
  held.times = static_cast<std::size_t>(-1);
  held.statement_contains = "zv_held";
  held.hold = "zv_held";
  held.hold_until_hang_up = true;
  fake->add_fault(held);

  if (!ready_file.empty() && !fm::announce_port("zv-fake-dynamodb", ready_file, fake->port()))
    return 1;
  std::fprintf(stderr, "zv-fake-dynamodb: listening on %s\n", fake->base_url().c_str());
  stop.wait();
  return 0;
}
