// The fake Vertica is protocol-true when the official Node.js client,
// unmodified, works against it: TLS with the run's CA and SHA-512, MD5, a
// simple and a parameterised query and an error, and a table each side
// fills for the other, read back through our connection; transactions
// that each side keeps from the other until they commit; and a lock the
// client holds, which the monitor lists and ends by closing its session;
// and the transaction status each ReadyForQuery carries, as the client
// reads it; and table locks that make a write wait only for its own table.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engines/vertica/conn.h"
#include "engines/vertica/session.h"
#include "testing/fake_vertica/fake_vertica.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::engines::vertica {
namespace {

namespace fs = std::filesystem;
namespace fv = zv::testing::fake_vertica;

TEST(FakeVerticaNodeClient, SignInQueriesErrorsAndSharedTables) {
  const fs::path client = ZV_FAKE_VERTICA_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/vertica-nodejs"))
      << "vertica-nodejs is not installed in " << client << ": run scripts/install-deps";
  const auto& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  fv::Config config;
  config.password = "pw-of-the-node-test";
  config.cert_file = pki.cert;
  config.key_file = pki.key;
  auto tls = fv::FakeVertica::start(config);
  ASSERT_TRUE(tls);
  // A second front on the same data, signing in with MD5 over plain TCP.
  fv::Config md5_config;
  md5_config.password = config.password;
  md5_config.auth_code = 5;
  md5_config.data_file = tls->data_file();
  auto md5 = fv::FakeVertica::start(md5_config);
  ASSERT_TRUE(md5);

  core::ConnConfig profile;
  profile.engine = core::EngineKind::vertica;
  profile.host = "localhost";
  profile.port = tls->port();
  profile.database = "zv_test";
  profile.username = "zv";
  profile.ssl_mode = core::SslMode::verify_full;
  profile.tls_files.ca_file = pki.ca;
  auto params = VerticaConnectParams::make(profile, config.password, std::nullopt);
  ASSERT_TRUE(params);
  auto conn = VerticaConnection::connect(*params, ConnectionRole::query, true);
  ASSERT_TRUE(conn) << conn.error().message;
  for (const char* sql : {"CREATE TABLE zv_numbers (n INT, name VARCHAR(20))",
                          "INSERT INTO zv_numbers VALUES (1, 'one'), (2, 'two'), (3, 'three')",
                          "CREATE TABLE zv_from_engine (n INT, name VARCHAR(20))",
                          "INSERT INTO zv_from_engine VALUES (10, 'ten'), (20, NULL)"})
    ASSERT_TRUE((*conn)->run_statement(sql)) << sql;

  const std::string cmd = "cd '" + client.string() + "' && ZV_VERTICA_HOST=localhost" +
                          " ZV_VERTICA_PORT=" + std::to_string(tls->port()) +
                          " ZV_VERTICA_MD5_PORT=" + std::to_string(md5->port()) +
                          " ZV_VERTICA_USER=zv ZV_VERTICA_DATABASE=zv_test ZV_VERTICA_CA='" +
                          pki.ca + "' ZV_VERTICA_PASSWORD=" + config.password + " '" +
                          zv::testing::node_binary() + "' drive.js 2>&1";
  std::string text = zv::testing::run_capture(cmd);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line =
      text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  const auto got = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << text;
  ASSERT_FALSE(got.contains("failed")) << got.dump();
  EXPECT_EQ(got["simple"], nlohmann::json::parse(R"([[1,"one"],[2,"two"],[3,"three"]])"));
  EXPECT_EQ(got["param"], nlohmann::json::parse(R"(["two"])"));
  EXPECT_EQ(got["error"], "42V01");
  EXPECT_EQ(got["from_engine"], nlohmann::json::parse(R"([[10,"ten"],[20,null]])"));
  EXPECT_EQ(got["md5"], 1);
  EXPECT_EQ(got["refusals"], nlohmann::json::parse(R"([
      ["22V02", "Invalid input syntax for integer: \"abc\""],
      ["22001", "Value exceeds maximum length"],
      ["22V02", "Invalid input syntax for integer: \"x1\""],
      ["22003", "Value exceeds range of type integer"],
      ["22003", "Value exceeds range of type integer"]])"))
      << got.dump();
  EXPECT_EQ(got["booleans"], nlohmann::json::parse("[true, false]")) << got.dump();
  EXPECT_EQ(got["numeric"], "12345678901234567890.1234567890");
  EXPECT_EQ(got["duplicates"], 2);
  EXPECT_EQ(got["commit"], nlohmann::json::parse(R"({"command": "COMMIT", "notices": [
      {"severity": "WARNING", "code": "25P01", "message": "there is no transaction in progress"}]})"))
      << got.dump();
  EXPECT_EQ(got["explain"]["column"], nlohmann::json::parse(R"(["QUERY PLAN"])"));
  const std::string plan = got["explain"]["lines"].dump();
  EXPECT_NE(plan.find("QUERY PLAN DESCRIPTION"), std::string::npos) << plan;
  EXPECT_NE(plan.find("+-STORAGE ACCESS for zv_numbers"), std::string::npos) << plan;

  // Both sign-ins were checked against the fake's own digests.
  const auto sha_answers = tls->events(fv::Event::Kind::password);
  ASSERT_FALSE(sha_answers.empty());
  for (const auto& e : sha_answers) {
    EXPECT_TRUE(e.accepted);
    EXPECT_EQ(e.text.rfind("sha512", 0), 0u);
  }
  const auto md5_answers = md5->events(fv::Event::Kind::password);
  ASSERT_EQ(md5_answers.size(), 1u);
  EXPECT_TRUE(md5_answers[0].accepted);
  EXPECT_EQ(md5_answers[0].text.rfind("md5", 0), 0u);

  auto rows = (*conn)->query_text("SELECT n, name FROM zv_from_node ORDER BY n", {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (TextRow{"1", "alpha"}));
  EXPECT_EQ((*rows)[1], (TextRow{"2", "beta"}));
}

// Rows one side writes inside a transaction stay unseen by the other until
// it commits: the engine's BEGIN (autocommit switched off around it) against
// vertica-nodejs reading, and vertica-nodejs holding a transaction against
// the engine.
TEST(FakeVerticaNodeClient, UncommittedRowsStayInvisibleBothWays) {
  const fs::path client = ZV_FAKE_VERTICA_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/vertica-nodejs"))
      << "vertica-nodejs is not installed in " << client << ": run scripts/install-deps";
  fv::Config config;
  config.password = "pw-of-the-node-test";
  auto fake = fv::FakeVertica::start(config);
  ASSERT_TRUE(fake);
  auto profile = std::make_shared<core::ConnConfig>();
  profile->engine = core::EngineKind::vertica;
  profile->host = "127.0.0.1";
  profile->port = fake->port();
  profile->database = "zv_test";
  profile->username = "zv";
  profile->ssl_mode = core::SslMode::disable;
  core::ConnectionRequest request;
  request.profile = profile;
  request.password = config.password;
  auto s = VerticaSession::open(request);
  ASSERT_TRUE(s) << s.error().message;
  const auto count = [&]() -> std::optional<std::string> {
    auto r = (*s)->execute("SELECT COUNT(*) FROM zv_tx", {}, 10, 0);
    if (!r || r->rows.empty()) return std::nullopt;
    return r->rows[0][0].to_text();
  };

  const fs::path dir =
      fs::temp_directory_path() / ("zv-vertica-tx-" + std::to_string(fake->port()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto node = [&](const std::string& args) {
    const std::string cmd =
        "cd '" + client.string() +
        "' && ZV_VERTICA_HOST=127.0.0.1 ZV_VERTICA_PORT=" + std::to_string(fake->port()) +
        " ZV_VERTICA_USER=zv ZV_VERTICA_DATABASE=zv_test ZV_VERTICA_PASSWORD=" + config.password +
        " '" + zv::testing::node_binary() + "' tx.js " + args + " 2>&1";
    std::string text = zv::testing::run_capture(cmd);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto got = nlohmann::json::parse(
        text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1), nullptr,
        false);
    return got.is_discarded() ? nlohmann::json{{"failed", text}} : got;
  };

  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_tx (n INT)", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("INSERT INTO zv_tx VALUES (1)", {}, 10, 0));
  EXPECT_EQ(node("count zv_tx"), nlohmann::json::parse(R"({"count":0})"));
  ASSERT_TRUE((*s)->execute("COMMIT", {}, 10, 0));
  EXPECT_EQ(node("count zv_tx"), nlohmann::json::parse(R"({"count":1})"));

  auto holder =
      std::async(std::launch::async, [&] { return node("hold zv_tx 2 '" + dir.string() + "'"); });
  // Bounded wait for the client's insert, not a timing assertion.
  for (int i = 0; i < 2000 && !fs::exists(dir / "held") &&
                  holder.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
  }
  ASSERT_TRUE(fs::exists(dir / "held")) << holder.get().dump();
  EXPECT_EQ(count(), "1");
  std::ofstream(dir / "go").put('\n');
  EXPECT_EQ(holder.get(), nlohmann::json::parse(R"({"committed":true})"));
  EXPECT_EQ(count(), "2");
  fs::remove_all(dir);
}

// The client's transaction holds a lock on the table it wrote. The monitor
// lists the lock under the client's session; closing that session ends the
// client's connection, so its commit fails and its row is rolled back.
TEST(FakeVerticaNodeClient, AHeldLockIsListedAndItsSessionClosed) {
  const fs::path client = ZV_FAKE_VERTICA_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/vertica-nodejs"))
      << "vertica-nodejs is not installed in " << client << ": run scripts/install-deps";
  fv::Config config;
  config.password = "pw-of-the-node-test";
  auto fake = fv::FakeVertica::start(config);
  ASSERT_TRUE(fake);
  auto profile = std::make_shared<core::ConnConfig>();
  profile->engine = core::EngineKind::vertica;
  profile->host = "127.0.0.1";
  profile->port = fake->port();
  profile->database = "zv_test";
  profile->username = "zv";
  profile->ssl_mode = core::SslMode::disable;
  core::ConnectionRequest request;
  request.profile = profile;
  request.password = config.password;
  auto s = VerticaSession::open(request);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_locked (n INT)", {}, 10, 0));

  const fs::path dir =
      fs::temp_directory_path() / ("zv-vertica-lock-" + std::to_string(fake->port()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cmd =
      "cd '" + client.string() + "' && ZV_VERTICA_HOST=127.0.0.1 " +
      "ZV_VERTICA_PORT=" + std::to_string(fake->port()) +
      " ZV_VERTICA_USER=zv ZV_VERTICA_DATABASE=zv_test ZV_VERTICA_PASSWORD=" + config.password +
      " '" + zv::testing::node_binary() + "' tx.js hold zv_locked 5 '" + dir.string() + "' 2>&1";
  auto holder = std::async(std::launch::async, [&] { return zv::testing::run_capture(cmd); });
  for (int i = 0; i < 2000 && !fs::exists(dir / "held") &&
                  holder.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
  }
  ASSERT_TRUE(fs::exists(dir / "held")) << holder.get();

  auto* monitor = (*s)->monitor();
  auto snap = monitor->snapshot(60);
  ASSERT_TRUE(snap) << snap.error().message;
  const core::LockInfo* lock = nullptr;
  for (const auto& l : snap->locks)
    if (l.object == "Table:public.zv_locked") lock = &l;
  ASSERT_NE(lock, nullptr) << snap->locks.size() << " locks";
  EXPECT_EQ(lock->mode, "I");
  EXPECT_TRUE(lock->granted);
  const std::int64_t holder_pid = lock->pid;
  const core::MonitorProcess* process = nullptr;
  for (const auto& p : snap->processes)
    if (p.pid == holder_pid) process = &p;
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->state, "idle in transaction");

  auto closed = monitor->kill(std::to_string(holder_pid), true);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(*closed);
  std::ofstream(dir / "go").put('\n');
  const std::string out = holder.get();
  EXPECT_NE(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("committed"), std::string::npos) << out;
  auto count = (*s)->execute("SELECT COUNT(*) FROM zv_locked", {}, 10, 0);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->rows[0][0].to_text(), "0");
  // The closed session leaves the listing once the server has let it go.
  bool listed = true;
  for (int i = 0; i < 200 && listed; ++i) {
    auto again = monitor->snapshot(60);
    ASSERT_TRUE(again) << again.error().message;
    listed = std::any_of(again->processes.begin(), again->processes.end(),
                         [&](const core::MonitorProcess& p) { return p.pid == holder_pid; });
    if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(listed);
  fs::remove_all(dir);
}

// The status byte of each ReadyForQuery, read by the official client on an
// autocommitting connection, follows Vertica's transaction: a second BEGIN
// warns and keeps it, savepoints and a failed statement leave it open, DDL
// commits it, a failed DDL rolls it back, and a SAVEPOINT outside one is
// refused.
TEST(FakeVerticaNodeClient, ReadyForQueryCarriesTheTransactionStatus) {
  const fs::path client = ZV_FAKE_VERTICA_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/vertica-nodejs"))
      << "vertica-nodejs is not installed in " << client << ": run scripts/install-deps";
  fv::Config config;
  config.password = "pw-of-the-node-test";
  auto fake = fv::FakeVertica::start(config);
  ASSERT_TRUE(fake);
  const struct {
    std::string sql;
    std::string status;
    std::string notice = {};  // a part of the one warning; empty for none
    std::string error = {};   // a part of the error; empty when it succeeds
  } steps[] = {
      {"CREATE TABLE zv_status (n INT)", "I"},
      {"BEGIN", "T"},
      {"BEGIN TRANSACTION", "T", "transaction is already running"},
      {"INSERT INTO zv_status VALUES (1)", "T"},
      {"SAVEPOINT a", "T"},
      {"INSERT INTO zv_status VALUES (2)", "T"},
      {"ROLLBACK TO SAVEPOINT a", "T"},
      {"RELEASE SAVEPOINT a", "T"},
      {"INSERT INTO zv_status VALUES ('x')", "T", "", "Invalid input syntax for integer"},
      {"CREATE TABLE zv_status_2 (n INT)", "I"},
      {"SAVEPOINT b", "I", "", "transaction blocks"},
      {"START TRANSACTION ISOLATION LEVEL READ COMMITTED", "T"},
      {"INSERT INTO zv_status VALUES (3)", "T"},
      {"CREATE TABLE zv_status (n INT)", "I", "", "already exists"},
      {"COMMIT", "I", "no transaction in progress"},
      {"BEGIN WORK", "T"},
      {"INSERT INTO zv_status VALUES (4)", "T"},
      {"END", "I"},
      {"BEGIN", "T"},
      {"INSERT INTO zv_status VALUES (5)", "T"},
      {"ABORT", "I"},
      {"INSERT INTO zv_status VALUES (6)", "I"},
  };
  std::string args;
  for (const auto& step : steps) {
    std::string quoted;
    for (char c : step.sql) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    args += " '" + quoted + "'";
  }
  const std::string cmd =
      "cd '" + client.string() +
      "' && ZV_VERTICA_HOST=127.0.0.1 ZV_VERTICA_PORT=" + std::to_string(fake->port()) +
      " ZV_VERTICA_USER=zv ZV_VERTICA_DATABASE=zv_test ZV_VERTICA_PASSWORD=" + config.password +
      " '" + zv::testing::node_binary() + "' status.js" + args + " 2>&1";
  const std::string text = zv::testing::run_capture(cmd);
  const auto got = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(got.is_array()) << text;
  ASSERT_EQ(got.size(), std::size(steps)) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& step = steps[i];
    const auto& g = got[i];
    SCOPED_TRACE(step.sql);
    EXPECT_EQ(g["status"], step.status) << g.dump();
    if (step.notice.empty()) {
      EXPECT_TRUE(g["notices"].empty()) << g.dump();
    } else {
      ASSERT_EQ(g["notices"].size(), 1u) << g.dump();
      EXPECT_NE(g["notices"][0].get<std::string>().find(step.notice), std::string::npos)
          << g.dump();
    }
    if (step.error.empty()) {
      EXPECT_TRUE(g["error"].is_null()) << g.dump();
    } else {
      ASSERT_TRUE(g["error"].is_string()) << g.dump();
      EXPECT_NE(g["error"].get<std::string>().find(step.error), std::string::npos) << g.dump();
    }
  }

  auto profile = std::make_shared<core::ConnConfig>();
  profile->engine = core::EngineKind::vertica;
  profile->host = "127.0.0.1";
  profile->port = fake->port();
  profile->database = "zv_test";
  profile->username = "zv";
  profile->ssl_mode = core::SslMode::disable;
  core::ConnectionRequest request;
  request.profile = profile;
  request.password = config.password;
  auto s = VerticaSession::open(request);
  ASSERT_TRUE(s) << s.error().message;
  auto rows = (*s)->execute("SELECT n FROM zv_status ORDER BY n", {}, 10, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  std::string values;
  for (const auto& r : rows->rows) values += (values.empty() ? "" : ",") + *r[0].to_text();
  EXPECT_EQ(values, "1,4,6");
}

// Table locks between the official client's connections: a transaction's
// update holds its table, a write of another table goes at once (and both
// transactions stay open side by side), a write of the same table waits
// until the holder commits, a cancel ends such a wait with 57014 and the
// session's LockTimeout with the server's 55V03, neither writing anything.
TEST(FakeVerticaNodeClient, AWriteWaitsOnlyForItsOwnTablesLock) {
  const fs::path client = ZV_FAKE_VERTICA_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/vertica-nodejs"))
      << "vertica-nodejs is not installed in " << client << ": run scripts/install-deps";
  fv::Config config;
  config.password = "pw-of-the-node-test";
  config.fixture_sql =
      "CREATE TABLE zv_lock_a (n INT); INSERT INTO zv_lock_a VALUES (1);"
      "CREATE TABLE zv_lock_b (n INT); INSERT INTO zv_lock_b VALUES (2)";
  auto fake = fv::FakeVertica::start(config);
  ASSERT_TRUE(fake);
  const std::string cmd =
      "cd '" + client.string() +
      "' && ZV_VERTICA_HOST=127.0.0.1 ZV_VERTICA_PORT=" + std::to_string(fake->port()) +
      " ZV_VERTICA_USER=zv ZV_VERTICA_DATABASE=zv_test ZV_VERTICA_PASSWORD=" + config.password +
      " '" + zv::testing::node_binary() + "' locks.js zv_lock_a zv_lock_b 2>&1";
  const std::string text = zv::testing::run_capture(cmd);
  const auto got = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(got.is_object() && !got.contains("failed")) << text;
  const auto rows = [](const char* values) {
    return nlohmann::json{{"rows", nlohmann::json::parse(values)}};
  };
  EXPECT_EQ(got["held"], rows(R"([["1"]])")) << text;
  EXPECT_EQ(got["other_table"], rows(R"([["1"]])")) << text;
  EXPECT_FALSE(got["other_commit"].contains("error")) << text;
  EXPECT_EQ(got["waiting_listed"], true) << text;
  EXPECT_EQ(got["settled_while_held"], false) << text;
  EXPECT_FALSE(got["holder_commit"].contains("error")) << text;
  EXPECT_EQ(got["after_commit"], rows(R"([["1"]])")) << text;
  EXPECT_EQ(got["cancel_listed"], true) << text;
  EXPECT_EQ(got["cancelled"]["code"], "57014") << text;
  EXPECT_FALSE(got["set_timeout"].contains("error")) << text;
  EXPECT_EQ(got["timed_out"]["code"], "55V03") << text;
  EXPECT_NE(got["timed_out"]["error"].get<std::string>().find(
                "Locking failure: Timed out X locking Table:public.zv_lock_a. X held by"),
            std::string::npos)
      << text;
  EXPECT_EQ(got["t1"], rows(R"([["11"]])")) << text;
  EXPECT_EQ(got["t2"], rows(R"([["20"]])")) << text;
}

}  // namespace
}  // namespace zv::engines::vertica
