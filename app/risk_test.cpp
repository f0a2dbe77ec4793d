/*
 * Runs SQL text through the write gate and compares the outcome with tables of expected answers. A
 * script is split, weighed by risk_reasons and handed to check_write_confirmation with a small
 * connection and settings; match_confirmation gets requests built by hand instead. Titles, reasons
 * and the JSON answer are compared word for word, so a changed wording in the gate fails here.
 */
#include "app/risk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sql/analyze.h"

namespace zv::app {
namespace {

using core::Environment;
using ::testing::ElementsAre;

// The split statements die at the end of this expression; the summary outlives them because it
// holds its own strings and plain offsets.
RiskSummary summary_of(std::string_view sql) {
  return risk_reasons(core::split_statements(sql, core::SqlFlavor::postgres));
}

// Takes the environment first, though the struct it fills has read_only before environment. The
// name reappears in the expected reasons, refusals and typed names below.
GateConnection conn(Environment env, bool read_only = false) { return {"Sales DB", read_only, env}; }

Settings with(bool confirm_destructive, bool confirm_production_writes) {
  Settings s;
  s.confirm_destructive = confirm_destructive;
  s.confirm_production_writes = confirm_production_writes;
  return s;
}

TEST(RiskReasons, GivesOneTextPerRiskyStatementInOrder) {
  RiskSummary s = summary_of("drop table a; drop table b; truncate c; drop table d; select 1");
  EXPECT_TRUE(s.writes);
  // Five statements give four reasons: the select has none, and the repeated DROP keeps its own
  // entry.
  EXPECT_EQ(s.reasons.size(), 4u);
  EXPECT_THAT(s.reasons, ElementsAre("DROP removes the object and all of its data.",
                                     "DROP removes the object and all of its data.",
                                     "TRUNCATE removes every row.",
                                     "DROP removes the object and all of its data."));
  EXPECT_EQ(s.statements.size(), 4u);
  EXPECT_FALSE(summary_of("select 1").writes);

  const std::string alter(risk_text(core::StatementRisk::alter_drop));
  EXPECT_EQ(alter, "ALTER \u2026 DROP removes part of the object and its data.");
  // Counts UTF-8 bytes: the text has 53 characters, and the ellipsis takes three bytes instead of
  // one.
  EXPECT_EQ(alter.size(), 55u);
}

// The decision table, after the read-only refusal.
TEST(CheckWriteConfirmation, FollowsTheDecisionTable) {
  const std::string prod_reason = "This changes data on the production connection Sales DB.";
  const struct {
    Environment env;
    std::string sql;
    // Passed to with() in this order: confirm_destructive, then confirm_production_writes. The
    // production DROP row with both off still asks and wants the name typed.
    bool cd, cp;
    std::string title;  // empty: proceed
    // Only neighbouring repeats are merged in a request: the staging row's DROP, DROP, TRUNCATE,
    // DROP becomes DROP, TRUNCATE, DROP, while its RiskSummary keeps all four.
    std::vector<std::string> reasons;
    bool typed;
  } cases[] = {
      {Environment::Development, "select 1", true, true, "", {}, false},
      {Environment::Development, "drop table t", false, true, "", {}, false},
      {Environment::Development, "drop table t", true, false, "Run a destructive statement?",
       {"DROP removes the object and all of its data."}, false},
      {Environment::Production, "select 1", true, true, "", {}, false},
      {Environment::Production, "update t set a = 1 where id = 1", true, false, "", {}, false},
      {Environment::Production, "update t set a = 1 where id = 1", false, true, "Write to production?",
       {prod_reason}, false},
      {Environment::Production, "drop table t", false, false, "Run a destructive statement?",
       {"DROP removes the object and all of its data."}, true},
      {Environment::Production, "delete from t", false, true, "Run a destructive statement?",
       {"DELETE without WHERE removes every row.", prod_reason}, true},
      // Quoted names are the same function and the same EXPLAIN option.
      {Environment::Production, "select \"set_config\"('default_transaction_read_only','off',false)", false,
       true, "Write to production?", {prod_reason}, false},
      {Environment::Production, "explain (\"analyze\") delete from t", false, true,
       "Run a destructive statement?", {"DELETE without WHERE removes every row.", prod_reason}, true},
      {Environment::Staging, "drop table a; drop table b; truncate c; drop table d", true, true,
       "Run a destructive statement?",
       {"DROP removes the object and all of its data.", "TRUNCATE removes every row.",
        "DROP removes the object and all of its data."},
       false},
  };
  for (const auto& c : cases) {
    GateDecision d = check_write_confirmation(conn(c.env), with(c.cd, c.cp), summary_of(c.sql), std::nullopt);
    if (c.title.empty()) {
      EXPECT_TRUE(std::holds_alternative<Proceed>(d)) << c.sql;
      continue;
    }
    const auto* r = std::get_if<ConfirmationRequest>(&d);
    ASSERT_NE(r, nullptr) << c.sql;
    EXPECT_EQ(r->title, c.title) << c.sql;
    EXPECT_EQ(r->reasons, c.reasons) << c.sql;
    EXPECT_EQ(r->require_typed_name.has_value(), c.typed) << c.sql;
    EXPECT_EQ(r->destructive, c.title == "Run a destructive statement?");
    EXPECT_EQ(r->connection_name, "Sales DB");
    EXPECT_EQ(r->environment, c.env);
  }
}

TEST(CheckWriteConfirmation, RefusesWritesOnReadOnlyEvenWhenConfirmed) {
  // Acknowledged and correctly typed, so nothing but the read-only rule can turn this insert away.
  const Confirmation yes{true, std::string("Sales DB")};
  GateDecision d = check_write_confirmation(conn(Environment::Local, true), with(true, true),
                                            summary_of("insert into t values (1)"), yes);
  const auto* e = std::get_if<core::Error>(&d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, core::ErrorKind::permission);
  EXPECT_EQ(e->message, "Sales DB is a read-only connection.");
  EXPECT_EQ(e->action, "Edit the connection and turn off Read-only to make changes.");
  EXPECT_TRUE(std::holds_alternative<Proceed>(check_write_confirmation(
      conn(Environment::Local, true), with(true, true), summary_of("select 1"), std::nullopt)));
}

// The acknowledgement is looked at before the name: a right name with false asks again. Once
// acknowledged, a missing name or one that differs in case is refused, while a leading no-break
// space and a trailing tab are trimmed away.
TEST(MatchConfirmation, ChecksTheTypedNameExactlyAfterTrimming) {
  ConfirmationRequest typed;
  typed.require_typed_name = "Sales DB";
  ConfirmationRequest plain;
  const struct {
    const ConfirmationRequest* request;
    std::optional<Confirmation> answer;
    // These numbers are the variant's index, so they follow the order of the alternatives in
    // GateDecision.
    int outcome;  // 0 proceed, 1 ask, 2 refuse
  } cases[] = {
      {&plain, std::nullopt, 1},
      {&plain, Confirmation{true, std::nullopt}, 0},
      {&typed, Confirmation{false, std::string("Sales DB")}, 1},
      {&typed, Confirmation{true, std::string("\u00a0 Sales DB\t")}, 0},
      {&typed, Confirmation{true, std::string("sales db")}, 2},
      {&typed, Confirmation{true, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    GateDecision d = match_confirmation(*c.request, c.answer);
    EXPECT_EQ(static_cast<int>(d.index()), c.outcome);
    if (const auto* e = std::get_if<core::Error>(&d)) {
      EXPECT_EQ(e->kind, core::ErrorKind::invalid_input);
      EXPECT_EQ(e->message, "Type Sales DB exactly to confirm.");
      EXPECT_FALSE(e->action.has_value());
    }
  }
}

TEST(NeedsConfirmationAnswer, NamesTheStatementsItConfirms) {
  // The drop is the second statement, hence index 1; the select, its semicolon and a space fill
  // offsets 0 to 9, so the drop runs from 10 to 22, end excluded.
  RiskSummary s = summary_of("select 1; drop table t");
  ConfirmationRequest r;
  // Only the title is set, so destructive stays false in the answer although the statement carries
  // a risk: the two parts are written independently.
  r.title = "Run a destructive statement?";
  EXPECT_EQ(needs_confirmation_answer(r, s.statements),
            R"({"status":"needs_confirmation","request":{"title":"Run a destructive statement?",)"
            R"("reasons":[],"require_typed_name":null,"destructive":false,"connection_name":"",)"
            R"("environment":"Local"},"statements":[{"index":1,"from":10,"to":22,"kind":"drop",)"
            R"("risk":"drop","writes":true}]})");
}

}  // namespace
}  // namespace zv::app
