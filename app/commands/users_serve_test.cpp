// Black-box test of the account commands: the real binary in serve mode, the
// connect answer's account model, and a role created and dropped through the
// commands on the PostgreSQL peer (its name is per run).

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;

// Keeps the id of the session opened last, so a test calls open once and each later ipc call is
// sent for that session.
class UsersServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override { start_server(keyring_env()); }

  // Adds the open session's id unless the caller passed one; before open there is no id and
  // nothing is added. A body that is not JSON becomes a discarded value instead of a parse
  // exception.
  json ipc(const std::string& command, json args) {
    if (!sid_.empty() && !args.contains("sessionId")) args["sessionId"] = sid_;
    return json::parse(ServeFixture::ipc(command, args.dump()).body, nullptr, false);
  }

  // Opens the session first, then turns the fixture's connect answer into text and parses it
  // again, so that it can be checked with the same JSON type as the ipc answers.
  json open(const zv::core::ConnConfig& config, std::optional<std::string> password) {
    sid_ = open_session({.name = "Accounts", .config = config, .password = password});
    std::string answer;
    zv::core::json::Writer(answer).value(last_connect_);
    return json::parse(answer, nullptr, false);
  }

  std::string sid_;
};

TEST_F(UsersServeTest, SqliteHasNoAccounts) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "u.db").string();
  // SQLite takes an empty file as an empty database, so creating the file is all the setup needed.
  std::ofstream(config.database).close();
  json opened = open(config, std::nullopt);
  // Has to come before the next check: operator[] on a missing key inserts null, so the comparison
  // alone would also pass when the answer has no such key.
  EXPECT_TRUE(opened.contains("users"));
  EXPECT_EQ(opened["users"], nullptr);
  json refused = ipc("user_accounts", json::object());
  EXPECT_EQ(refused["message"],
            "User and role management is available for PostgreSQL, CockroachDB, Greenplum, MySQL and MariaDB.");
}

TEST_F(UsersServeTest, PostgresRoleThroughTheCommands) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg);
  json opened = open(config, pg->password);
  ASSERT_TRUE(opened["users"].is_object()) << opened.dump();
  EXPECT_EQ(opened["users"]["model"], "role");

  // The process id keeps runs that share a server apart, and lets the history search below find
  // this run's entry alone.
  const std::string name = "zv_test_" + std::to_string(getpid()) + "_serve";
  // Holds a two-byte UTF-8 letter, so the sign-in below also shows that a non-ASCII password
  // reaches the server unchanged.
  const std::string password = "s\xC3\xA9same-ouvre-toi";
  json create = {{"op", "create"}, {"account", {{"name", name}, {"host", nullptr}}}, {"role", false},
                 {"password", password},
                 {"attributes", {{"flags", {{{"flag", "login"}, {"on", true}}}}, {"connection_limit", 5},
                                 {"valid_until", nullptr}, {"locked", nullptr}, {"expire_password", false},
                                 {"limits", nullptr}}},
                 {"member_of", json::array()}};
  json preview = ipc("user_change_preview", {{"change", create}});
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  EXPECT_NE(preview.get<std::string>().find("'***'"), std::string::npos);
  json done = ipc("apply_user_change", {{"change", create}});
  ASSERT_EQ(done["status"], "done") << done.dump();

  // The new role signs in with its password.
  const std::string port = std::to_string(pg->port);
  // Names and values are matched by position and both arrays end with a null, so an entry added to
  // one needs its partner in the other.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {pg->host.c_str(), port.c_str(), name.c_str(), password.c_str(), pg->database.c_str(),
                          "verify-full", pg->ca.c_str(), nullptr};
  // The last argument 0 makes libpq take the database name literally instead of expanding it as a
  // connection string. PQfinish is due even when the sign-in fails.
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQfinish(conn);

  json accounts = ipc("user_accounts", json::object());
  bool found = false;
  for (const json& a : accounts["accounts"]) {
    EXPECT_EQ(a.size(), 13u);
    if (a["name"] == name) {
      found = true;
      EXPECT_EQ(a["connection_limit"], 5);
    }
  }
  EXPECT_TRUE(found) << accounts.dump();

  // The history holds the masked script only, stored behind the answer.
  json history;
  // Polls up to 200 times, 10 ms apart, so about two seconds plus the calls themselves.
  for (int i = 0; i < 200; ++i) {
    history = ipc("list_history", {{"query", {{"search", name}, {"limit", 100}}}});
    if (history.contains("entries") && !history["entries"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one entry, although a preview ran too: previews are not recorded.
  ASSERT_EQ(history["entries"].size(), 1u) << history.dump();
  const std::string recorded = history["entries"][0]["sql"];
  EXPECT_EQ(recorded.find(password), std::string::npos);
  // The verifier is derived from the password, so it has to stay out of the history as well.
  EXPECT_EQ(recorded.find("SCRAM-SHA-256"), std::string::npos);
  EXPECT_NE(recorded.find("***"), std::string::npos);

  // A drop asks first; the second call repeats the same change with the confirmation and removes
  // the role from the server.
  json drop = {{"op", "drop"}, {"account", {{"name", name}, {"host", nullptr}}}, {"role", false},
               {"reassign_to", nullptr}, {"drop_owned", false}, {"database", nullptr}};
  json ask = ipc("apply_user_change", {{"change", drop}});
  ASSERT_EQ(ask["status"], "needs_confirmation") << ask.dump();
  EXPECT_EQ(ipc("apply_user_change", {{"change", drop}, {"confirmation", {{"acknowledged", true}}}})["status"],
            "done");
}

}  // namespace
