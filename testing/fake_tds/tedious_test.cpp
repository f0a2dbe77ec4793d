// The fake is protocol-true when the official Node.js client, unmodified,
// works against it: a verified TLS login, a batch, an RPC with parameters, a
// server error and an attention, each checked on both sides.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/fake_tds/fake_tds.h"
#include "testing/test_pki.h"
#include "testing/peers.h"

namespace zv::testing::fake_tds {
namespace {

namespace fs = std::filesystem;

std::string node_binary() {
  const fs::path tools = source_root() / ".tools/node/bin/node";
  return fs::exists(tools) ? tools.string() : std::string("node");
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

TEST(FakeTdsTedious, LoginBatchRpcErrorAttention) {
  const fs::path client = source_root() / "testing/fake_tds/client";
  if (!fs::exists(client / "node_modules/tedious")) {
    if (peers_required()) FAIL() << "tedious is not installed: run scripts/install-deps";
    GTEST_SKIP() << "tedious is not installed: run scripts/install-deps";
  }
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Config config;
  config.password = "pw-for-this-test";
  config.cert_file = pki.cert;
  config.key_file = pki.key;
  auto fake = FakeTds::start(config);
  ASSERT_TRUE(fake);

  ResultSet numbers;
  numbers.columns = {Column::of("n", type::int4), Column::of("name", type::nvarchar, 100)};
  for (std::int64_t i = 1; i <= 3; ++i) numbers.rows.push_back({i, "row " + std::to_string(i)});
  fake->on("SELECT n, name FROM zv_numbers", {numbers});
  ResultSet slow = numbers;
  slow.row_delay = std::chrono::milliseconds(100);
  for (std::int64_t i = 4; i <= 100; ++i) slow.rows.push_back({i, std::string("row")});
  fake->on("SELECT n, name FROM zv_slow", {slow});
  fake->on("RAISERROR", {ServerError{50000, 1, 16, "scripted failure", "", 1}});
  fake->on_any([](const Event& e) -> std::optional<Reply> {
    if (e.kind != Event::Kind::rpc) return std::nullopt;
    ResultSet echo;
    Row row;
    // The first entry holds the declarations; the values follow.
    for (std::size_t i = 1; i < e.params.size(); ++i) {
      echo.columns.push_back(Column::of(e.params[i].first, type::nvarchar, 100));
      row.push_back(e.params[i].second.value_or(""));
    }
    echo.rows.push_back(row);
    return Reply{echo};
  });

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

  EXPECT_EQ(got["batch"], nlohmann::json::parse(R"([[1,"row 1"],[2,"row 2"],[3,"row 3"]])"));
  // The RPC's parameters as the fake decoded them, echoed back.
  ASSERT_EQ(got["rpc"].size(), 1u) << text;
  EXPECT_EQ(got["rpc"][0][0], "h\u00e9llo");
  EXPECT_EQ(got["rpc"][0][1], "42");
  EXPECT_EQ(got["error"]["number"], 50000);
  EXPECT_EQ(got["error"]["message"], "scripted failure");
  EXPECT_EQ(got["attention"]["code"], "ECANCEL") << text;
  EXPECT_LT(got["attention"]["rows"].get<int>(), 100);
  EXPECT_EQ(got["after_attention"], 3) << text;

  const auto pre = fake->events(Event::Kind::prelogin);
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].encryption, static_cast<std::uint8_t>(Encryption::on));
  ASSERT_EQ(fake->events(Event::Kind::tls).size(), 1u);
  const auto login = fake->events(Event::Kind::login);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].user, "zv");
  EXPECT_EQ(login[0].password, config.password);
  EXPECT_EQ(login[0].app, "tedious-check");
  EXPECT_EQ(login[0].text, "zv_test");
  EXPECT_EQ(login[0].tds_version, 0x74000004u);
  const auto rpcs = fake->events(Event::Kind::rpc);
  ASSERT_EQ(rpcs.size(), 1u);
  EXPECT_EQ(rpcs[0].procedure, "sp_executesql");
  EXPECT_EQ(rpcs[0].text, "SELECT @a AS a, @b AS b");
  ASSERT_EQ(rpcs[0].params.size(), 3u);
  EXPECT_EQ(rpcs[0].params[0].second, "@a nvarchar(5), @b int");
  EXPECT_EQ(rpcs[0].params[2].first, "@b");
  EXPECT_EQ(fake->events(Event::Kind::attention).size(), 1u);
}

}  // namespace
}  // namespace zv::testing::fake_tds
