// The fake is protocol-true when the official Node.js client, unmodified,
// works against it: a verified TLS login, batches with several result sets,
// RPCs with a parameter of every type, transactions through the client's own
// API, a prepared statement, a server error and an attention, each checked on
// both sides; and the server's refusals of what SQLite alone would take.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/fake_tds/fake_tds.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_tds {
namespace {

namespace fs = std::filesystem;

TEST(FakeTdsTedious, LoginBatchesTypesTransactionsPreparedErrorAttention) {
  // The client folder of this source tree, wherever the build folder is; a
  // missing client is a failure, never a pass by skipping.
  const fs::path client = ZV_FAKE_TDS_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/tedious"))
      << "tedious is not installed in " << client << ": run scripts/install-deps";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Config config;
  config.password = "pw-for-this-test";
  config.cert_file = pki.cert;
  config.key_file = pki.key;
  auto fake = FakeTds::start(config);
  ASSERT_TRUE(fake);

  // The attention case needs rows that come slowly: a scripted answer.
  ResultSet slow;
  slow.columns = {Column::of("n", type::int4), Column::of("name", type::nvarchar, 100)};
  slow.row_delay = std::chrono::milliseconds(100);
  for (std::int64_t i = 1; i <= 100; ++i) slow.rows.push_back({i, std::string("row")});
  fake->on("SELECT n, name FROM zv_slow", {slow});

  const std::string cmd = "cd '" + client.string() +
                          "' && ZV_TDS_HOST=127.0.0.1 ZV_TDS_PORT=" + std::to_string(fake->port()) +
                          " ZV_TDS_DATABASE=zv_test ZV_TDS_CA='" + pki.ca +
                          "' ZV_TDS_USER=zv ZV_TDS_PASSWORD=" + config.password + " '" +
                          node_binary() + "' drive.js 2>&1";
  std::string text = run_capture(cmd);
  // The last line is the report; node may warn before it.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string log = text;
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  const auto got = nlohmann::json::parse(text, nullptr, false);
  std::string kinds;
  for (const Event& e : fake->transcript()) kinds += std::to_string(static_cast<int>(e.kind)) + " ";
  ASSERT_FALSE(got.is_discarded()) << log;
  SCOPED_TRACE("transcript kinds: " + kinds);
  ASSERT_FALSE(got.contains("failed")) << text;

  using nlohmann::json;
  EXPECT_EQ(got["batch"], json::parse(R"([[1,"row 1"],[2,"row 2"],[3,"row 3"]])"));
  EXPECT_EQ(got["multi"], json::parse(R"([[[1]], [["two", 2.5]], [[3], [2]]])")) << text;
  // The RPC's parameters as the fake decoded them, selected back.
  EXPECT_EQ(got["rpc"], json::parse(R"([["h\u00e9llo", 42]])")) << text;
  // Each parameter type, stored in a column of that type and read back.
  EXPECT_EQ(got["types"], json::parse(R"({
      "i": -7, "bi": "9007199254740993", "si": -300, "ti": 200, "b": true, "f": 1.5e300,
      "r": 0.5, "d": 12345678.91, "nu": -1.25, "m": 922337203685.4775, "sm": -12.5,
      "nv": "h\u00e9llo \u4e16\u754c", "v": "plain", "nc": "abc", "c": "xy", "nm": "x * 5000",
      "t": "old text", "nt": "old ntext", "vb": "hex:0001feff", "bn": "hex:0908", "im": "hex:07",
      "g": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "dt": "2024-02-29T00:00:00.000Z",
      "tm": "1970-01-01T13:14:15.678Z", "dtm": "2001-03-03T04:05:06.070Z",
      "sdt": "2001-03-03T04:05:00.000Z", "dt2": "1999-12-31T23:59:59.999Z",
      "dto": "2020-06-15T10:00:00.005Z", "nul": null})"))
      << text;
  EXPECT_EQ(got["output"], json::parse(R"({"twice": 42, "label": "n is 21"})")) << text;
  EXPECT_EQ(got["tx"], json::parse(R"(["ok", "ok", "ok", "ok"])")) << text;
  EXPECT_EQ(got["tx_rows"], json::parse("[[11]]")) << text;
  EXPECT_EQ(got["prepared"], json::parse(R"(["row 1", "row 3"])")) << text;
  EXPECT_EQ(got["errors"], json::parse(R"({
      "unknown_table": 208, "syntax": 102, "divide": 8134, "divide_column": 8134,
      "drop_if_exists": "no error", "duplicate_key": 2627,
      "commit_alone": 3902, "kill_unknown": 6106, "unknown_procedure": 2812,
      "table_parameter": 8009, "limit": 102, "pipes": 102, "sqlite_function": 195,
      "int_text": 245, "int_param": 245, "too_long": 2628, "unique_index": 2601})"))
      << text;
  // '12' was converted on the way in; 'abc' and 'été' matched with padding.
  EXPECT_EQ(got["strict"], json::parse(R"([[12, "\u00e9t\u00e9"]])")) << text;
  // A text cast into a typed column converts as the server converts, or is
  // refused with its number and text.
  EXPECT_EQ(got["casts"], json::parse(R"([
      [245, "Conversion failed when converting the nvarchar value 'abc' to data type int."],
      [245, "Conversion failed when converting the nvarchar value '12.5' to data type int."],
      1,
      [244, "The conversion of the nvarchar value '300' overflowed an INT1 column. Use a larger integer column."],
      [241, "Conversion failed when converting date and/or time from character string."],
      1,
      [242, "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range value."],
      [8114, "Error converting data type nvarchar to numeric."],
      [8115, "Arithmetic overflow error converting expression to data type money."],
      [8169, "Conversion failed when converting from a character string to uniqueidentifier."]])"))
      << text;
  // Exact columns go out as decimal and money, whose smallest value holds.
  EXPECT_EQ(got["exact"]["types"],
            json::parse(R"([["DecimalN", 38, 10], ["MoneyN", null, null]])"))
      << text;
  EXPECT_EQ(got["exact"]["rows"], json::parse("[[1234567.1234567891, -922337203685477.5808]]"))
      << text;
  EXPECT_EQ(got["literals"], json::parse(R"({"rows": [["12345678901234567.5000000000",
      "-0.0000000001", "922337203685477.5807", "2025-01-01T00:00:00.000Z",
      "1234567890123456789012345678.1234567890"]], "refusals": [
      [2628, "String or binary data would be truncated in table 'zv_test.dbo.zv_literals', column 'nv'. Truncated value: '\ud83d\ude00'."],
      [2627, "Violation of UNIQUE KEY constraint 'UQ_zv_literals'. Cannot insert duplicate key in object 'dbo.zv_literals'. The duplicate key value is (<NULL>)."]]})"))
      << text;
  EXPECT_EQ(got["go"], json::parse(R"([102, "Incorrect syntax near 'GO'."])")) << text;
  EXPECT_EQ(got["rules"], json::parse(R"([
      {"error": 2627, "trancount": 0, "in_transaction": false, "rollbacks": 0},
      {"error": 2627, "trancount": 1, "in_transaction": true, "rollbacks": 0},
      {"error": 245, "trancount": 0, "in_transaction": false, "rollbacks": 1},
      {"error": 2627, "trancount": 0, "in_transaction": false, "rollbacks": 1}])"))
      << text;
  // 1 and 2 past the duplicate, 3 and 4 committed after it; 5 rolled back
  // with the conversion error and 7 with XACT_ABORT.
  EXPECT_EQ(got["rule_rows"], json::parse("[1, 2, 3, 4]")) << text;
  EXPECT_EQ(got["with_writes"], json::parse("[2, 9, 30, 40]")) << text;
  // @@TRANCOUNT and the client's own view after each step of the two
  // scripts begun by an outer BEGIN, and after one COMMIT: 1 is left open.
  EXPECT_EQ(got["nested"], json::parse(R"([
      [[1, true], [2, true], [2, true], [1, true], [0, false]],
      [[1, true], [1, true], [1, true], [1, true], [0, false]]])"))
      << text;
  EXPECT_EQ(got["nested_rows"], json::parse("[1]")) << text;
  // @@TRANCOUNT and the client's view after each step under
  // IMPLICIT_TRANSACTIONS: the rolled-back 1 is gone, 2 and 3 stay.
  EXPECT_EQ(got["implicit"], json::parse(R"([[0, false], [1, true], [1, true], [0, false],
      [0, false], [1, true], [0, false], [1, true], [2, true], [1, true], [0, false],
      [0, false], [0, false]])"))
      << text;
  EXPECT_EQ(got["implicit_rows"], json::parse("[2, 3]")) << text;
  EXPECT_EQ(got["error"]["number"], 50000);
  EXPECT_EQ(got["error"]["message"], "raised here");
  EXPECT_EQ(got["attention"]["code"], "ECANCEL") << text;
  EXPECT_LT(got["attention"]["rows"].get<int>(), 100);
  EXPECT_EQ(got["after_attention"], 4) << text;  // rows 1 to 3 and the committed 11
  EXPECT_EQ(got["locks"], json::parse(R"({"held": "ok", "other_table": "ok", "same_table": 1222,
      "other_commit": "ok", "outer_rollback": "ok", "after": [0, 0, 1],
      "dateadd": [517, "Adding a value to a 'date' column caused an overflow."]})"))
      << text;

  // The main connection, and the second one of the lock case.
  const auto pre = fake->events(Event::Kind::prelogin);
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].encryption, static_cast<std::uint8_t>(Encryption::on));
  ASSERT_EQ(fake->events(Event::Kind::tls).size(), 2u);
  const auto login = fake->events(Event::Kind::login);
  ASSERT_EQ(login.size(), 2u);
  EXPECT_EQ(login[0].user, "zv");
  EXPECT_EQ(login[0].password, config.password);
  EXPECT_EQ(login[0].app, "tedious-check");
  EXPECT_EQ(login[0].text, "zv_test");
  EXPECT_EQ(login[0].tds_version, 0x74000004u);
  const auto rpcs = fake->events(Event::Kind::rpc);
  ASSERT_FALSE(rpcs.empty());
  EXPECT_EQ(rpcs[0].procedure, "sp_executesql");
  EXPECT_EQ(rpcs[0].text, "SELECT @a AS a, @b AS b");
  ASSERT_EQ(rpcs[0].params.size(), 3u);
  EXPECT_EQ(rpcs[0].params[0].second, "@a nvarchar(5), @b int");
  EXPECT_EQ(rpcs[0].params[2].first, "@b");
  EXPECT_EQ(rpcs[0].params[2].second, "42");
  std::vector<std::string> procedures;
  for (const Event& e : rpcs)
    if (e.procedure != "sp_executesql") procedures.push_back(e.procedure);
  EXPECT_EQ(procedures, (std::vector<std::string>{"sp_prepare", "sp_execute", "sp_execute",
                                                  "sp_unprepare", "zv_no_such_procedure"}));
  std::vector<std::string> requests;
  for (const Event& e : fake->events(Event::Kind::transaction_manager)) requests.push_back(e.text);
  // Begin, rollback, begin, commit.
  EXPECT_EQ(requests, (std::vector<std::string>{"5", "8", "5", "7"}));
  EXPECT_EQ(fake->events(Event::Kind::attention).size(), 1u);
}

}  // namespace
}  // namespace zv::testing::fake_tds
