// Black-box, through the real binary in serve mode: on the engines whose
// server undoes only a failed statement of a transaction, a refused insert
// between two that succeed leaves the window's transaction open, and its
// commit keeps the other two rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"
#include "testing/skip.h"

namespace zv::testing {
namespace {

using Answer = ServeAnswer;
using core::EngineKind;

// One row of the instantiation list below. The name becomes part of the generated test's name, so
// it must be unique and hold only letters, digits and underscores; it also names the connection
// that the test opens.
struct Case {
  EngineKind kind;
  std::string prefix;  // of the peer's variables
  std::string name;    // the test's own name
};

class FailedStatementInTransaction : public ServeFixture,
                                     public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    auto port = peer_env(c.prefix + "PORT");
    auto ca = peer_env(c.prefix + "CA");
    // Port and CA have no default, unlike the host, user, database and password below. FAIL and a
    // skip both return from SetUp here, and the test body then does not run.
    if (!port || !ca) {
      if (peers_required()) FAIL() << c.prefix << " peer not started";
      ZV_PEER_SKIP() << c.prefix << " peer not started";
    }
    if (!peer_env("ZV_KEYRING_BUS")) {
      if (peers_required()) FAIL() << "the keyring peer is not started";
      ZV_PEER_SKIP() << "the keyring peer is not started";
    }
    config_.engine = c.kind;
    config_.host = peer_env(c.prefix + "HOST").value_or("localhost");
    config_.port = static_cast<std::uint16_t>(std::stoul(*port));
    config_.username = peer_env(c.prefix + "USER").value_or("");
    config_.database = peer_env(c.prefix + "DATABASE").value_or("");
    // The certificate is checked against the CA file and the host name, so the peer's certificate
    // must cover the host set here.
    config_.ssl_mode = core::SslMode::verify_full;
    config_.tls_files.ca_file = *ca;
    if (c.kind == EngineKind::snowflake) {
      config_.properties["account"] = "ZV_TEST_ACCOUNT";
      config_.properties["warehouse"] = "ZV_WH";
    }
    // Overrides the HOST variable read above, for this kind alone.
    if (c.kind == EngineKind::libsql) config_.host = "localhost";
    password_ = peer_env(c.prefix + "PASSWORD").value_or("");
    start_server(keyring_env());
  }

  // Confirmed, as the window sends a statement once its user has agreed: the
  // cleanup's DROP would otherwise only be asked about, and the table stay.
  Answer run(const std::string& sid, const std::string& sql) {
    // The writer fills args with {"sessionId":…,"sql":…,"confirmation":{"acknowledged":true}}.
    std::string args;
    core::json::Writer w(args);
    w.begin_object().member("sessionId", sid).member("sql", sql);
    w.key("confirmation").begin_object().member("acknowledged", true).end_object();
    w.end_object();
    return ipc("run_sql", args);
  }

  // The error message of a run's first outcome, "" when it ran.
  static std::string error_of(const Answer& a) {
    const auto* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const auto* o = v ? v->find("outcomes") : nullptr;
    // Text rather than "", so a malformed answer cannot pass for a statement that ran; the body
    // goes along for the failure report.
    if (o == nullptr || !o->is_array() || o->items().empty()) return "no outcome: " + a.body;
    const auto* e = o->items()[0].find("error");
    if (e == nullptr || e->is_null()) return "";
    const auto* m = e->find("message");
    // An error without a text message comes back as its whole JSON, which keeps the result from
    // being empty.
    return m && m->is_string() ? m->as_string() : core::json::to_string(*e);
  }

  // The transaction state a run answered with.
  static std::string tx_of(const Answer& a) {
    const auto* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const auto* tx = v ? v->find("tx") : nullptr;
    // The "none: " prefix keeps a missing state from ever equalling "open" or "auto".
    return tx && tx->is_string() ? tx->as_string() : "none: " + a.body.substr(0, 300);
  }

  core::ConnConfig config_;
  std::string password_;
};

TEST_P(FailedStatementInTransaction, UndoesOnlyItselfAndTheCommitKeepsTheRest) {
  const std::string sid =
      open_session({.name = GetParam().name, .config = config_, .password = password_});
  ASSERT_FALSE(sid.empty());
  // The process id keeps test processes running at the same time against one server off each
  // other's table.
  const std::string table = "zv_failed_in_tx_" + std::to_string(::getpid());
  (void)run(sid, "DROP TABLE IF EXISTS " + table);
  // NOT NULL is what makes the second insert fail. The table is made before the transaction
  // begins, so the transaction holds only the inserts.
  Answer made = run(sid, "CREATE TABLE " + table + " (n INTEGER NOT NULL)");
  ASSERT_EQ(error_of(made), "") << made.body;

  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  const struct {
    std::string sql;
    bool refused;
  } steps[] = {
      {"INSERT INTO " + table + " (n) VALUES (1)", false},
      {"INSERT INTO " + table + " (n) VALUES (NULL)", true},
      {"INSERT INTO " + table + " (n) VALUES (3)", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    Answer ran = run(sid, step.sql);
    // A refused statement still answers 200: its error sits in the outcome, not in the status.
    ASSERT_EQ(ran.status, 200u) << ran.body;
    if (step.refused)
      EXPECT_NE(error_of(ran), "") << "the server refuses a NULL in a NOT NULL column";
    else
      EXPECT_EQ(error_of(ran), "");
    // Matters most after the refused insert: the state must still be open, so that the third
    // insert joins the first one's transaction.
    EXPECT_EQ(tx_of(ran), "open");
  }
  Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;

  Answer read = run(sid, "SELECT n FROM " + table + " ORDER BY n");
  ASSERT_EQ(error_of(read), "") << read.body;
  std::string kept;
  // These lookups go without null checks because error_of returned "" above, which it does only
  // when a first outcome exists.
  const auto* rows =
      read.value.find("value")->find("outcomes")->items().at(0).find("result")->find("rows");
  for (const auto& row : rows->items()) {
    // A cell may arrive as the string "1" or the number 1; both add "1;".
    const auto* v = row.items().at(0).find("value");
    kept += (v->is_string() ? v->as_string() : core::json::to_string(*v)) + ";";
  }
  // "3;" would mean the refusal also undid the first insert, "1;" that the third was lost.
  EXPECT_EQ(kept, "1;3;");
  // The commit must have ended the transaction, so the read ran outside one.
  EXPECT_EQ(tx_of(read), "auto");
  (void)run(sid, "DROP TABLE " + table);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, FailedStatementInTransaction,
    ::testing::Values(Case{EngineKind::snowflake, "ZV_SNOWFLAKE_", "Snowflake"},
                      Case{EngineKind::vertica, "ZV_VERTICA_", "Vertica"},
                      Case{EngineKind::libsql, "ZV_LIBSQL_", "libSQL"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace zv::testing
