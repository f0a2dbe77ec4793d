// The fake CQL peer is protocol-true when the official Node.js driver,
// unmodified, talks to it; and every CQL type our client writes reads back
// the same through that driver, and the reverse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/tls.h"
#include "engines/cassandra/client.h"
#include "engines/cassandra/values.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing {
namespace {

namespace cql = zv::engines::cassandra;

std::string random_password() {
  unsigned char b[12];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += "0123456789abcdef"[c % 16];
  return out;
}

// Each column: its type, the parameter text our client binds, and the text
// the driver shows for the value read back.
struct Column {
  std::string_view name, type, param, driver_text;
  /// The bind marker's type name when it differs from the column's (the
  /// protocol does not say that a user type is frozen).
  std::string_view marker_type = {};
};
constexpr Column kColumns[] = {
    {"a", "ascii", "abc", "abc"},
    {"b", "bigint", "-9223372036854775808", "-9223372036854775808"},
    {"bl", "blob", "0xcafe", "0xcafe"},
    {"bo", "boolean", "true", "true"},
    {"d", "decimal", "-0.05", "-0.05"},
    {"db", "double", "1.5", "1.5"},
    {"f", "float", "2.5", "2.5"},
    {"i", "int", "-42", "-42"},
    {"t", "text", " h\xC3\xA9 ", " h\xC3\xA9 "},
    {"ts", "timestamp", "2026-10-14T09:59:12.345Z", "2026-10-14T09:59:12.345Z"},
    {"u", "uuid", "00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
    {"vi", "varint", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"tu", "timeuuid", "01020304-0506-1718-8999-aabbccddeeff",
     "01020304-0506-1718-8999-aabbccddeeff"},
    {"ip", "inet", "2001:db8::1", "2001:db8::1"},
    {"dt", "date", "2026-10-14", "2026-10-14"},
    {"tm", "time", "09:05:03.120000000", "09:05:03.12"},
    {"si", "smallint", "-32768", "-32768"},
    {"ti", "tinyint", "127", "127"},
    {"du", "duration", "1y2mo3d1h30m1ns", "1y2mo3d1h30m1ns"},
    {"l", "list<int>", "[1,2]", "[\"1\",\"2\"]"},
    {"s", "set<text>", "[\"a\",\"b\"]", "[\"a\",\"b\"]"},
    {"m", "map<text, int>", "{\"a\":1}", "{\"a\":\"1\"}"},
    {"tp", "tuple<int, text>", "[5,null]", "[\"5\",null]"},
    {"v", "vector<float, 3>", "[1.5,2.0,-0.5]", "[1.5,2,-0.5]"},
    {"ad", "frozen<addr>", "{\"street\":\"x\",\"zip\":1}", "{\"street\":\"x\",\"zip\":\"1\"}",
     "addr"},
};

TEST(FakeCqlDriver, OfficialNodeDriverTalksToTheFakeAndReadsOurValues) {
  const std::filesystem::path dir = source_root() / "testing/fake_cql/node";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/cassandra-driver"))
      << "run scripts/install-deps";
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  const std::string password = random_password();
  FakeCqlConfig config;
  config.user = "checker";
  config.password = password;
  config.tls_cert = pki.cert;
  config.tls_key = pki.key;
  FakeCql fake(config);
  ASSERT_NE(fake.port(), 0);
  std::string ddl = "CREATE TABLE every_type (k int PRIMARY KEY";
  for (const auto& c : kColumns) ddl += ", " + std::string(c.name) + " " + std::string(c.type);
  ddl += ");";
  std::string seed =
      "CREATE KEYSPACE zv_test WITH replication = {'class': 'SimpleStrategy'}; USE zv_test;"
      "CREATE TABLE zv_numbers (n int PRIMARY KEY, name text);"
      "CREATE TYPE addr (street text, zip int);" +
      ddl;
  for (int n = 1; n <= 5; ++n) {
    seed += "INSERT INTO zv_numbers (n, name) VALUES (" + std::to_string(n) + ", 'row " +
            std::to_string(n) + "');";
  }
  ASSERT_EQ(fake.run_script(seed), "");

  // Our client writes row 1 from parameter texts.
  cql::ClientOptions o;
  o.port = fake.port();
  o.user = "checker";
  o.password = password;
  core::TlsFiles files;
  files.ca_file = pki.ca;
  o.tls = core::tls_client_config(core::SslMode::verify_full, files).value();
  auto client = std::move(cql::Client::open(o).value());
  const auto deadline = cql::Clock::now() + std::chrono::seconds(20);
  std::string insert = "INSERT INTO zv_test.every_type (k";
  std::string marks = "?";
  for (const auto& c : kColumns) {
    insert += ", " + std::string(c.name);
    marks += ", ?";
  }
  insert += ") VALUES (" + marks + ")";
  auto prepared = client->prepare(insert, deadline);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  cql::QueryParams params;
  params.values.push_back(std::string("\0\0\0\1", 4));
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    const auto& type = prepared->bind.columns[i + 1].type;
    ASSERT_EQ(cql::cql_type_name(type),
              kColumns[i].marker_type.empty() ? kColumns[i].type : kColumns[i].marker_type);
    auto v = cql::cql_param_value(i + 2, std::string(kColumns[i].param), type);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    auto wire = cql::encode_value(type, **v);
    ASSERT_TRUE(wire.has_value()) << kColumns[i].name;
    params.values.push_back(*wire);
  }
  auto written = client->execute(*prepared, insert, params, deadline);
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->opcode, cql::Opcode::result) << written->error.message;

  // Through the environment, not the command line, which other users can read.
  ::setenv("FAKE_HOST", "localhost", 1);
  ::setenv("FAKE_PORT", std::to_string(fake.port()).c_str(), 1);
  ::setenv("FAKE_USER", "checker", 1);
  ::setenv("FAKE_PASSWORD", password.c_str(), 1);
  ::setenv("FAKE_CA", pki.ca.c_str(), 1);
  ::setenv("FAKE_KEYSPACE", "zv_test", 1);
  const std::string printed =
      run_capture(node_binary() + " " + (dir / "driver_check.mjs").string());
  ::unsetenv("FAKE_PASSWORD");
  auto parsed = core::json::parse(printed);
  ASSERT_TRUE(parsed.has_value()) << printed;
  const auto& out = *parsed;
  auto member = [&](std::string_view k) {
    return out.find(k) ? core::json::to_string(*out.find(k)) : "absent";
  };
  EXPECT_EQ(out.find("error"), nullptr) << printed;
  EXPECT_EQ(member("version"), R"(["4.1.3"])");
  EXPECT_THAT(member("table"), ::testing::HasSubstr(R"("partitionKeys":["k"])"));
  EXPECT_EQ(member("pages"), R"({"seen":[1,2,3,4,5],"pages":3})");
  EXPECT_EQ(member("batch"), "7");
  EXPECT_EQ(member("lwt"), R"({"existing":false,"current":"row 1","fresh":true})");
  EXPECT_EQ(member("conditionalBatch"), R"({"applied":false,"name":"row 1"})");
  EXPECT_EQ(member("conditionalBatchSpanning"),
            R"({"code":8704,"message":"Batch with conditions cannot span multiple partitions"})");
  EXPECT_EQ(member("nonKeyWhere"),
            R"({"update":{"code":8704,"message":"Non PRIMARY KEY columns found in where clause: name "},)"
            R"("delete":{"code":8704,"message":"Non PRIMARY KEY columns found in where clause: name "},)"
            R"("name":"row 1"})");
  EXPECT_EQ(member("keyspaces"),
            R"(["system","system_auth","system_distributed","system_schema","system_traces"])");
  EXPECT_EQ(
      member("trace"),
      R"x({"duration":true,"activities":["Parsing SELECT name FROM zv_test.zv_numbers WHERE n = 1",)x"
      R"x("Preparing statement","Read 1 partition(s)","Merged 1 live row(s)","Request complete"]})x");
  EXPECT_THAT(member("clients"), ::testing::HasSubstr("Zorvantis"));
  EXPECT_THAT(member("clients"), ::testing::HasSubstr("Node.js"));
  EXPECT_EQ(member("invalid"), R"({"code":8704,"name":"ResponseError"})");
  const auto* ours = out.find("readOurs");
  ASSERT_NE(ours, nullptr) << printed;
  for (const auto& c : kColumns) {
    const auto* v = ours->find(c.name);
    ASSERT_NE(v, nullptr) << c.name << ": " << printed;
    EXPECT_EQ(v->is_string() ? v->as_string() : core::json::to_string(*v), c.driver_text) << c.name;
  }

  // The reverse: row 2, written by the driver from what it read, reads back
  // through our client as the texts we bound.
  ASSERT_EQ(member("writeTheirs"), "true") << printed;
  auto read = client->query("SELECT * FROM zv_test.every_type WHERE k = 2", {}, deadline);
  ASSERT_TRUE(read.has_value());
  auto rows = cql::cql_result_rows(&read->result.rows);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i < read->result.rows.metadata.columns.size(); ++i) {
    const auto& v = (*rows)[0][i];
    got[read->result.rows.metadata.columns[i].name] = v ? cql::cql_value_to_text(*v) : "null";
  }
  for (const auto& c : kColumns) {
    std::string want(c.param);
    if (c.name == std::string_view("ts")) want = "2026-10-14T09:59:12.345Z";
    EXPECT_EQ(got[std::string(c.name)], want) << c.name;
  }
}

// A SET of a key column, an empty partition key and the ORDER BY forms a
// server refuses are refused with its code (0x2200 Invalid) and words,
// through our client and through the official driver alike; the orders it
// allows sort, reversing the whole clustering order.
TEST(FakeCqlDriver, KeysInSetAndOrderByAreRefusedAsTheServerRefusesThem) {
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  const std::string password = random_password();
  FakeCqlConfig config;
  config.user = "checker";
  config.password = password;
  config.tls_cert = pki.cert;
  config.tls_key = pki.key;
  FakeCql fake(config);
  ASSERT_NE(fake.port(), 0);
  ASSERT_EQ(
      fake.run_script(
          "CREATE KEYSPACE zv_test WITH replication = {'class': 'SimpleStrategy'}; USE zv_test;"
          "CREATE TABLE zv_ordered (k int, c int, d int, v text, PRIMARY KEY (k, c, d));"
          "CREATE TABLE zv_fixed (k int, c int, v text, PRIMARY KEY (k, c)) WITH "
          "CLUSTERING ORDER BY (c DESC);"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (1, 1, 1, 'a');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (1, 2, 1, 'b');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (1, 3, 1, 'c');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (2, 5, 1, 'x');"
          "INSERT INTO zv_fixed (k, c, v) VALUES (1, 1, 'one');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (3, 1, 1, 'p');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (3, 1, 2, 'q');"
          "INSERT INTO zv_ordered (k, c, d, v) VALUES (3, 2, 1, 'r');"
          "CREATE TABLE zv_texts (k text PRIMARY KEY, v text);"
          "CREATE TABLE zv_pair (a text, b text, v text, PRIMARY KEY ((a, b)));"
          "INSERT INTO zv_pair (a, b, v) VALUES ('', 'x', 'kept');"
          "CREATE TABLE zv_dated (k int, d date, v text, PRIMARY KEY (k, d));"
          "INSERT INTO zv_dated (k, d, v) VALUES (1, '2024-02-29', 'leap');"
          "INSERT INTO zv_dated (k, d, v) VALUES (1, '1969-12-31', 'before');"
          "INSERT INTO zv_dated (k, d, v) VALUES (1, 2147483648, 'epoch');"),
      "");
  constexpr std::string_view kSetKey = "PRIMARY KEY part {} found in SET part";
  const struct {
    std::string statement;
    std::string answer;  // the refusal's message, or the `v` texts joined by commas
  } cases[] = {
      {"UPDATE zv_test.zv_ordered SET c = 9 WHERE k = 1 AND c = 1 AND d = 1",
       fmt::format(kSetKey, "c")},
      {"UPDATE zv_test.zv_ordered SET v = 'z', k = 9 WHERE k = 1 AND c = 1 AND d = 1",
       fmt::format(kSetKey, "k")},
      {"UPDATE zv_test.zv_fixed SET c = 2 WHERE k = 1 AND c = 1", fmt::format(kSetKey, "c")},
      {"SELECT v FROM zv_test.zv_ordered ORDER BY c DESC",
       "ORDER BY is only supported when the partition key is restricted by an EQ or an IN."},
      {"SELECT v FROM zv_test.zv_ordered WHERE c = 1 ORDER BY c ALLOW FILTERING",
       "ORDER BY is only supported when the partition key is restricted by an EQ or an IN."},
      {"SELECT v FROM zv_test.zv_ordered WHERE token(k) > 0 ORDER BY c",
       "ORDER BY is only supported when the partition key is restricted by an EQ or an IN."},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY v",
       "Order by is currently only supported on the clustered columns of the PRIMARY KEY, got v"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY k",
       "Order by is currently only supported on the clustered columns of the PRIMARY KEY, got k"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY d",
       "Order by currently only supports the ordering of columns following their declared order "
       "in the PRIMARY KEY"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY c ASC, d DESC",
       "Unsupported order by relation"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k IN (1, 2) ORDER BY c DESC",
       "Cannot page queries with both ORDER BY and a IN restriction on the partition key; you "
       "must either remove the ORDER BY or the IN and sort client side, or disable paging for "
       "this query"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY c DESC", "c,b,a"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY c ASC, d ASC LIMIT 2", "a,b"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 AND c = 2 ORDER BY d DESC", "b"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 1 ORDER BY c DESC LIMIT 1", "c"},
      // An ORDER BY reverses the whole clustering order, later columns too.
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 3 ORDER BY c DESC", "r,q,p"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 3 ORDER BY c DESC, d DESC", "r,q,p"},
      {"SELECT v FROM zv_test.zv_ordered WHERE k = 3 ORDER BY c ASC", "p,q,r"},
      {"SELECT v FROM zv_test.zv_fixed WHERE k = 1 ORDER BY c ASC", "one"},
      // A partition key of one column cannot be empty; one part of several can.
      {"INSERT INTO zv_test.zv_texts (k, v) VALUES ('', 'x')", "Key may not be empty"},
      {"UPDATE zv_test.zv_texts SET v = 'x' WHERE k = ''", "Key may not be empty"},
      {"DELETE FROM zv_test.zv_texts WHERE k = ''", "Key may not be empty"},
      {"SELECT v FROM zv_test.zv_pair WHERE a = '' AND b = 'x'", "kept"},
      // Date literals: a day of the calendar, or the wire form's days (epoch at 2^31).
      {"SELECT v FROM zv_test.zv_dated WHERE k = 1", "before,epoch,leap"},
      {"SELECT v FROM zv_test.zv_dated WHERE k = 1 AND d = '2024-02-29'", "leap"},
      {"SELECT v FROM zv_test.zv_dated WHERE k = 1 AND d = '2147503430'", "leap"},
      {"SELECT v FROM zv_test.zv_dated WHERE k = 1 AND d = '1970-01-01'", "epoch"},
      {"SELECT v FROM zv_test.zv_dated WHERE k = 1 AND d < '1970-01-01'", "before"},
      {"INSERT INTO zv_test.zv_dated (k, d, v) VALUES (2, '2023-02-29', 'x')",
       "Unable to coerce '2023-02-29' to a formatted date (long)"},
      {"INSERT INTO zv_test.zv_dated (k, d, v) VALUES (2, '2024-13-01', 'x')",
       "Unable to coerce '2024-13-01' to a formatted date (long)"},
      {"INSERT INTO zv_test.zv_dated (k, d, v) VALUES (2, '24-01-01', 'x')",
       "Unable to coerce '24-01-01' to a formatted date (long)"},
      {"INSERT INTO zv_test.zv_dated (k, d, v) VALUES (2, '-1', 'x')",
       "Unable to make unsigned int (for date) from: '-1'"},
      {"INSERT INTO zv_test.zv_dated (k, d, v) VALUES (2, 4294967296, 'x')",
       "Unable to make unsigned int (for date) from: '4294967296'"},
  };

  cql::ClientOptions o;
  o.port = fake.port();
  o.user = "checker";
  o.password = password;
  core::TlsFiles files;
  files.ca_file = pki.ca;
  o.tls = core::tls_client_config(core::SslMode::verify_full, files).value();
  auto client = std::move(cql::Client::open(o).value());
  const auto deadline = cql::Clock::now() + std::chrono::seconds(20);
  std::string statements = "[";
  for (const auto& c : cases) {
    statements += (statements.size() > 1 ? "," : "") + core::json::to_string(core::json::Value::string(c.statement));
    cql::QueryParams params;
    params.page_size = 100;
    auto r = client->query(c.statement, params, deadline);
    ASSERT_TRUE(r.has_value()) << c.statement;
    if (r->opcode == cql::Opcode::error) {
      EXPECT_EQ(r->error.code, 0x2200) << c.statement;
      EXPECT_EQ(r->error.message, c.answer) << c.statement;
      continue;
    }
    auto rows = cql::cql_result_rows(&r->result.rows);
    ASSERT_TRUE(rows.has_value()) << c.statement;
    std::string got;
    for (const auto& row : *rows)
      got += (got.empty() ? "" : ",") + (row[0] ? cql::cql_value_to_text(*row[0]) : "null");
    EXPECT_EQ(got, c.answer) << c.statement;
  }
  statements += "]";
  const auto rows_left = client->query("SELECT v FROM zv_test.zv_ordered WHERE k = 1", {}, deadline);
  ASSERT_TRUE(rows_left.has_value());
  EXPECT_EQ(cql::cql_result_rows(&rows_left->result.rows)->size(), 3u) << "no row moved";
  const auto empty_keys = client->query("SELECT v FROM zv_test.zv_texts", {}, deadline);
  ASSERT_TRUE(empty_keys.has_value());
  EXPECT_EQ(cql::cql_result_rows(&empty_keys->result.rows)->size(), 0u) << "no empty key stored";

  ::setenv("FAKE_HOST", "localhost", 1);
  ::setenv("FAKE_PORT", std::to_string(fake.port()).c_str(), 1);
  ::setenv("FAKE_USER", "checker", 1);
  ::setenv("FAKE_PASSWORD", password.c_str(), 1);
  ::setenv("FAKE_CA", pki.ca.c_str(), 1);
  ::setenv("FAKE_STATEMENTS", statements.c_str(), 1);
  const std::filesystem::path dir = source_root() / "testing/fake_cql/node";
  const std::string printed = run_capture(node_binary() + " " + (dir / "refusals.mjs").string());
  ::unsetenv("FAKE_PASSWORD");
  auto parsed = core::json::parse(printed);
  ASSERT_TRUE(parsed.has_value() && parsed->is_array()) << printed;
  ASSERT_EQ(parsed->items().size(), std::size(cases)) << printed;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& a = parsed->items()[i];
    if (const auto* m = a.find("message")) {
      EXPECT_EQ(core::json::to_string(*a.find("code")), "8704") << cases[i].statement;
      EXPECT_EQ(m->as_string(), cases[i].answer) << cases[i].statement;
      continue;
    }
    std::string got;
    for (const auto& v : a.find("rows")->items()) got += (got.empty() ? "" : ",") + v.as_string();
    EXPECT_EQ(got, cases[i].answer) << cases[i].statement << ": " << printed;
  }
}

}  // namespace
}  // namespace zv::testing
