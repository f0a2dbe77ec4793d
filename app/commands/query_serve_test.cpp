// Black-box: run_sql and transaction through the real binary in serve mode
// (SQLite): what the tab is told about its transaction after each run.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;

struct Answer {
  unsigned status = 0;
  json value;
};

class QueryServeTest : public zv::testing::ServeFixture {
 protected:
  Answer ipc(const std::string& command, const json& args) {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  Answer run(const std::string& sid, const std::string& text) {
    return ipc("run_sql",
               {{"sessionId", sid}, {"sql", text}, {"confirmation", {{"acknowledged", true}}}});
  }

  Answer transaction(const std::string& sid, const std::string& action) {
    return ipc("transaction", {{"sessionId", sid}, {"action", action}});
  }

  void manual_commit(bool on) {
    ASSERT_EQ(ipc("save_settings", {{"settings", {{"manual_commit", on}}}}).status, 200u);
  }

  /// The errors of a run's outcomes, in order ("" for one that succeeded).
  static std::vector<std::string> errors(const Answer& a) {
    std::vector<std::string> out;
    for (const json& o : a.value["value"]["outcomes"])
      out.push_back(o["error"].is_null() ? "" : o["error"].value("message", "?"));
    return out;
  }

  /// The single cell of a one-row, one-column query.
  std::string scalar(const std::string& sid, const std::string& text) {
    const Answer a = run(sid, text);
    const json& rows = a.value["value"]["outcomes"][0]["result"]["rows"];
    if (!rows.is_array() || rows.empty()) {
      ADD_FAILURE() << a.value.dump();
      return "";
    }
    return rows[0][0].value("value", "");
  }
};

TEST_F(QueryServeTest, ManualCommitTakesTheScriptsOwnBeginAsItsTransaction) {
  const std::string sid = open_sqlite_session("Scripts", false);
  ASSERT_FALSE(sid.empty());
  ASSERT_THAT(errors(run(sid, "CREATE TABLE t (n INTEGER)")), ::testing::ElementsAre(""));
  manual_commit(true);
  const struct {
    std::string script;
    std::string tx;    // the state the run answers
    std::string kept;  // count(*) after a Rollback of whatever is left open
  } cases[] = {
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", "auto", "1"},
      {"begin transaction; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT", "auto", "3"},
      {"-- the script's own\nBEGIN IMMEDIATE; INSERT INTO t VALUES (4); ROLLBACK;", "auto", "3"},
      {"BEGIN; INSERT INTO t VALUES (5);", "open", "3"},
      {"BEGIN DEFERRED; INSERT INTO t VALUES (6); END", "auto", "4"},
      // No BEGIN of its own: the implicit one holds the script until Commit.
      {"INSERT INTO t VALUES (7); INSERT INTO t VALUES (8);", "open", "4"},
  };
  for (const auto& c : cases) {
    const Answer ran = run(sid, c.script);
    ASSERT_EQ(ran.status, 200u) << c.script << "\n" << ran.value.dump();
    for (const std::string& e : errors(ran)) EXPECT_EQ(e, "") << c.script;
    EXPECT_EQ(ran.value["value"].value("tx", ""), c.tx) << c.script;
    if (c.tx != "auto") {
      EXPECT_EQ(transaction(sid, "rollback").status, 200u) << c.script;
    }
    EXPECT_EQ(scalar(sid, "SELECT count(*) FROM t"), c.kept) << c.script;
    // The count ran in an implicit transaction of its own.
    EXPECT_EQ(transaction(sid, "rollback").status, 200u) << c.script;
  }
}

}  // namespace
