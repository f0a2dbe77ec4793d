#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/lock_wait.h"
#include "core/query_result.h"
#include "engines/postgres/adapter.h"
#include "engines/postgres/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::postgres {
namespace {

using core::Cell;
using core::ErrorKind;
using testing::PgPeerTest;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;

class PgSessionPeer : public PgPeerTest {};

TEST_F(PgSessionPeer, ReportsTlsAndServerUnderVerifyFull) {
  auto s = open();
  ASSERT_TRUE(s);
  const core::ServerInfo& info = s->info();
  ASSERT_TRUE(info.tls);
  EXPECT_EQ(info.tls->version, "TLSv1.3");
  EXPECT_TRUE(info.tls->verified);
  EXPECT_EQ(info.tls->mode, core::SslMode::verify_full);
  EXPECT_THAT(info.version, ::testing::StartsWith("PostgreSQL 15."));
  EXPECT_EQ(info.user, peer_->user);
  EXPECT_EQ(info.database, peer_->database);
  EXPECT_FALSE(info.read_only);
  EXPECT_EQ(s->variant(), PgVariant::Postgres);
  EXPECT_EQ(&s->dialect(), &core::postgres_dialect());

  auto tested = make_adapter(core::EngineKind::postgres)->test(testing::peer_request(*peer_));
  ASSERT_TRUE(tested.has_value());
  tested->latency_ms = info.latency_ms;
  EXPECT_EQ(*tested, info);
}

TEST_F(PgSessionPeer, TypedLiteralsBecomeTheSpecifiedCells) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TYPE IF EXISTS zv_mood, zv_pair CASCADE");
  run(*s, "DROP DOMAIN IF EXISTS zv_positive");
  run(*s, "CREATE TYPE zv_mood AS ENUM ('happy', 'sad')");
  run(*s, "CREATE DOMAIN zv_positive AS int4 CHECK (VALUE > 0)");
  run(*s, "CREATE TYPE zv_pair AS (a int, b text)");
  const auto r = run(*s,
                     "SELECT 'NaN'::float8, 'Infinity'::float8, '-Infinity'::float4, 1.5::float4, "
                     "'infinity'::date, '-infinity'::timestamp, '24:00:00'::time, "
                     "'1 year 2 mons 3 days 04:05:06.5'::interval, '-14 months'::interval, "
                     "'10.0.0.1/32'::inet, '10.0.0.1/24'::inet, '10.0.0.0/32'::cidr, "
                     "'{{1,2},{3,4}}'::int4[], ARRAY['a', 'b c', NULL, 'x\"y', '', 'NULL'], "
                     "'sad'::zv_mood, 7::zv_positive, '[1,5)'::int4range, ROW(1, 'x')::zv_pair, "
                     "'\\x0102ff'::bytea, '{\"a\": 1}'::json, '{\"b\": [1, 2]}'::jsonb, "
                     "'NaN'::numeric, -0.50::numeric(5,2), 123.45::numeric(10,4), 0.0012::numeric, "
                     "'-12.05'::money, '2024-03-01 12:00:00+00'::timestamptz, "
                     "'1999-12-31 23:59:59.25'::timestamp, true, NULL::int4, "
                     "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, B'101'::varbit, "
                     "'08:00:00-03'::timetz, 'x'::\"char\", 9223372036854775807::int8");
  ASSERT_EQ(r.rows.size(), 1u);
  const std::vector<Cell> want = {
      Cell::number("NaN"),
      Cell::number("Infinity"),
      Cell::number("-Infinity"),
      Cell::number("1.5"),
      Cell::temporal("infinity", false),
      Cell::temporal("-infinity", false),
      Cell::temporal("24:00:00", false),
      Cell::text("1 year 2 mons 3 days 04:05:06.5"),
      Cell::text("-1 years -2 mons"),
      Cell::text("10.0.0.1"),
      Cell::text("10.0.0.1/24"),
      Cell::text("10.0.0.0/32"),
      Cell::text("{{1,2},{3,4}}"),
      Cell::text(R"({a,"b c",NULL,"x\"y","","NULL"})"),
      Cell::text("sad"),
      Cell::number("7"),
      Cell::unsupported("int4range"),
      Cell::unsupported("zv_pair"),
      Cell(Cell::Binary{3, "0102ff"}),
      Cell::json("{\"a\": 1}"),
      Cell::json("{\"b\": [1, 2]}"),
      Cell::number("NaN"),
      Cell::number("-0.50"),
      Cell::number("123.4500"),
      Cell::number("0.0012"),
      Cell::number("-12.05"),
      Cell::temporal("2024-03-01T12:00:00+00:00", true),
      Cell::temporal("1999-12-31 23:59:59.25", false),
      Cell::boolean(true),
      Cell::null(),
      Cell::text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
      Cell::text("101"),
      Cell::temporal("08:00:00-03:00", true),
      Cell::text("x"),
      Cell::number("9223372036854775807"),
  };
  ASSERT_EQ(r.rows[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.rows[0][i], want[i]) << "column " << i;
  EXPECT_EQ(r.columns[13].type_name, "text[]");
  EXPECT_EQ(r.columns[14].type_name, "zv_mood");
  // The server describes a domain's column by its base type.
  EXPECT_EQ(r.columns[15].type_name, "int4");
  EXPECT_TRUE(r.columns[22].numeric);
  EXPECT_EQ(r.command, "SELECT");
  EXPECT_FALSE(r.affected);
}

// The edges of each class of value (the end of the day, infinities, negative
// zero, bit strings), read beside the server's own text of the same value.
TEST_F(PgSessionPeer, EdgeValuesReadAsTheServerWritesThem) {
  auto s = open();
  ASSERT_TRUE(s);
  const char* values[] = {
      "'24:00:00'::time",         "'24:00:00+05'::timetz",     "'00:00:00'::time",
      "'infinity'::date",         "'-infinity'::date",         "'infinity'::timestamp",
      "'-infinity'::timestamptz", "'-0'::float8",              "'-0'::float4",
      "'-Infinity'::float8",      "'NaN'::float4",             "B'10110'::bit(5)",
      "B''::varbit",              "B'0000000011'::varbit",     "'-0'::numeric",
      "'18446744073709551615'::numeric",
  };
  std::string sql = "SELECT ";
  for (const char* v : values) sql += fmt::format("{}, ({})::text, ", v, v);
  sql.resize(sql.size() - 2);
  const auto r = run(*s, sql);
  ASSERT_EQ(r.rows.size(), 1u);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    const Cell& cell = r.rows[0][2 * i];
    ASSERT_FALSE(cell.is_null());
    ASSERT_NE(cell.kind(), core::CellKind::unsupported);
    std::string server = *r.rows[0][2 * i + 1].to_text();
    // The server leaves out the minutes of a whole-hour offset; cells write them.
    if (std::string_view(values[i]).ends_with("timetz")) server += ":00";
    EXPECT_EQ(*cell.to_text(), server);
  }
}

TEST_F(PgSessionPeer, ServerErrorsCarryKindCodeActionAndPosition) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "CREATE TEMP TABLE zv_u (id int PRIMARY KEY)");
  run(*s, "INSERT INTO zv_u VALUES (1)");
  const struct {
    std::string_view sql;
    ErrorKind kind;
    std::string_view code;
    std::optional<std::string_view> action;
    std::optional<std::uint32_t> position;
  } cases[] = {
      {"SELECT * FROM zv_missing", ErrorKind::not_found, "42P01", "Check the table name and the schema it lives in.",
       15},
      {"SELEC 1", ErrorKind::syntax, "42601", std::nullopt, 1},
      {"INSERT INTO zv_u VALUES (1)", ErrorKind::constraint, "23505", std::nullopt, std::nullopt},
      {"SELECT 1/0", ErrorKind::syntax, "22012", std::nullopt, std::nullopt},
      {"SELECT zv_nofunc()", ErrorKind::not_found, "42883", std::nullopt, 8},
  };
  for (const auto& c : cases) {
    auto r = s->execute(c.sql, {}, 100, 0);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().action, c.action) << c.sql;
    EXPECT_EQ(r.error().position, c.position) << c.sql;
  }
  auto dup = s->execute("INSERT INTO zv_u VALUES (1)", {}, 100, 0);
  EXPECT_THAT(dup.error().detail.value_or(""), HasSubstr("(id)=(1)"));
}

// A statement whose answer is slow makes the next one wait for its answer
// asleep instead of looking for it; rows, errors and pages come the same
// either way. The cases run in order, each after the one above it.
TEST_F(PgSessionPeer, AnswersAreTheSameAfterASlowStatementAsAfterAQuickOne) {
  auto s = open();
  ASSERT_TRUE(s);
  const struct {
    std::string_view sql;
    core::Params params;
    std::optional<Cell> first;  // nullopt: the statement fails
    std::size_t rows;
    bool has_more;
  } cases[] = {
      {"SELECT 1", {}, Cell::number("1"), 1, false},
      {"SELECT 'slow' FROM pg_sleep(0.02)", {}, Cell::text("slow"), 1, false},
      {"SELECT 2", {}, Cell::number("2"), 1, false},
      {"SELECT 3 FROM pg_sleep(0.02)", {}, Cell::number("3"), 1, false},
      {"SELEC 4", {}, std::nullopt, 0, false},
      {"SELECT 5 FROM pg_sleep(0.02)", {}, Cell::number("5"), 1, false},
      {"SELECT g FROM generate_series(6, 20) g", {}, Cell::number("6"), 10, true},
      {"SELECT $1::int + 1 FROM pg_sleep(0.02)", {std::string("6")}, Cell::number("7"), 1, false},
      {"SELECT $1::text", {std::string("eight")}, Cell::text("eight"), 1, false},
      {"SELECT 1/0 FROM pg_sleep(0.02)", {}, std::nullopt, 0, false},
      {"SELECT 1/0", {}, std::nullopt, 0, false},
      {"SELECT 10", {}, Cell::number("10"), 1, false},
  };
  for (const auto& c : cases) {
    auto r = s->execute(c.sql, c.params, 10, 0);
    if (!c.first) {
      EXPECT_FALSE(r.has_value()) << c.sql;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().message;
    ASSERT_EQ(r->rows.size(), c.rows) << c.sql;
    EXPECT_EQ(r->rows[0][0], *c.first) << c.sql;
    EXPECT_EQ(r->has_more, c.has_more) << c.sql;
  }
  EXPECT_EQ(s->transaction_state(), PgTxState::automatic);
}

TEST_F(PgSessionPeer, StatementTimeoutAndUserCancel) {
  auto s = open();
  ASSERT_TRUE(s);
  auto timed = s->execute("SELECT pg_sleep(5)", {}, 10, 1);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timed.error().code, "57014");
  EXPECT_EQ(timed.error().action, "Narrow the query or raise the statement timeout in Settings.");

  EXPECT_EQ(s->send_cancel().value(), false);  // nothing running
  std::thread canceller([&] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto sent = s->send_cancel(); sent && *sent) return;
    }
  });
  // A timeout is armed, but the cancel was ours: cancelled.
  auto cancelled = s->execute("SELECT pg_sleep(10)", {}, 10, 60);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(cancelled.error().action);
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);
}

TEST_F(PgSessionPeer, NoticesParametersAndCounts) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto notice = run(*s, "DO $$ BEGIN RAISE NOTICE 'hello %', 42; END $$");
  EXPECT_EQ(notice.notices, std::vector<std::string>{"NOTICE: hello 42"});

  auto mismatch = s->execute("SELECT $1::int + $2::int", {std::string("1")}, 10, 0);
  EXPECT_THAT(mismatch, ErrorIs(ErrorKind::invalid_input,
                                "The statement has 2 parameter(s) but 1 value(s) were given."));
  EXPECT_EQ(mismatch.error().action, "Fill in a value for every $n placeholder.");

  const auto bound = run(*s, "SELECT $1::int + 1, $2::text IS NULL", {std::string("42"), std::nullopt});
  EXPECT_EQ(bound.rows[0][0], Cell::number("43"));
  EXPECT_EQ(bound.rows[0][1], Cell::boolean(true));

  run(*s, "CREATE TEMP TABLE zv_c (n int)");
  const auto ins = run(*s, "INSERT INTO zv_c SELECT generate_series(1, 5)");
  EXPECT_EQ(ins.affected, 5u);
  EXPECT_EQ(ins.command, "INSERT");
  const auto upd = run(*s, "UPDATE zv_c SET n = n + 1");
  EXPECT_EQ(upd.affected, 5u);
  EXPECT_TRUE(upd.columns.empty());
  const auto ret = run(*s, "UPDATE zv_c SET n = n + 1 RETURNING n");
  EXPECT_EQ(ret.rows.size(), 5u);
  EXPECT_FALSE(ret.affected);
  EXPECT_EQ(run(*s, "CREATE TEMP TABLE zv_d (n int)").affected, 0u);
}

TEST_F(PgSessionPeer, ParameterCountsAreOursInAndOutOfTransactions) {
  auto s = open();
  ASSERT_TRUE(s);
  const struct {
    std::string_view sql;
    core::Params params;
    std::string_view message;
  } cases[] = {
      {"SELECT $1", {}, "The statement has 1 parameter(s) but 0 value(s) were given."},
      {"SELECT $1::int, $2::int, $3::text", {std::string("1")},
       "The statement has 3 parameter(s) but 1 value(s) were given."},
      {"SELECT 1", {std::string("1")}, "The statement has 0 parameter(s) but 1 value(s) were given."},
  };
  for (const bool in_transaction : {false, true}) {
    if (in_transaction) run(*s, "BEGIN");
    for (const auto& c : cases) {
      auto r = s->execute(c.sql, c.params, 10, 0);
      EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input, std::string(c.message)))
          << c.sql << (in_transaction ? " in a transaction" : "");
      if (!r) {
        EXPECT_EQ(r.error().action, "Fill in a value for every $n placeholder.");
      }
    }
    // A refused count runs nothing: an open transaction stays usable.
    EXPECT_EQ(s->transaction_state(), in_transaction ? PgTxState::open : PgTxState::automatic);
    EXPECT_EQ(run(*s, "SELECT $1::int + 1", {std::string("1")}).rows[0][0], Cell::number("2"));
  }
  run(*s, "ROLLBACK");
  // A bind the server refuses for another reason keeps the server's words.
  EXPECT_THAT(s->execute("SELECT $1::int", {std::string("x")}, 10, 0),
              ErrorIs(ErrorKind::syntax, HasSubstr("invalid input syntax for type integer")));
}

TEST_F(PgSessionPeer, StatementsThatRefuseATransactionBlockRunOutsideOne) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "CREATE TABLE IF NOT EXISTS zv_lat_vacuumed (n int)");
  for (std::string_view sql : {"VACUUM zv_lat_vacuumed", "CREATE DATABASE zv_lat_scratch",
                               "DROP DATABASE zv_lat_scratch", "DROP TABLE zv_lat_vacuumed"}) {
    run(*s, sql);
  }
  run(*s, "BEGIN");
  auto refused = s->execute("VACUUM", {}, 10, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "25001");
  run(*s, "ROLLBACK");
}

TEST_F(PgSessionPeer, UserTypesAreNamedOnFirstUseAndAfterTheyChange) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string_view create =
      "CREATE TYPE zv_lat_mood AS ENUM ('calm', 'cross'); "
      "CREATE DOMAIN zv_lat_mood_d AS zv_lat_mood; "
      "CREATE TYPE zv_lat_pair AS (a int, b text)";
  const std::string_view drop = "DROP TYPE IF EXISTS zv_lat_mood, zv_lat_pair, zv_lat_feeling CASCADE";
  auto make = [&] {
    for (std::string_view part : {drop, create}) {
      std::string_view rest = part;
      while (!rest.empty()) {
        const std::size_t end = rest.find("; ");
        run(*s, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      }
    }
  };
  auto expect_named = [&](std::string_view when, std::string_view mood = "zv_lat_mood") {
    const auto r = run(*s, fmt::format("SELECT 'cross'::{0}, 'calm'::zv_lat_mood_d, "
                                       "ROW(1, 'x')::zv_lat_pair, ARRAY['calm'::{0}]",
                                       mood));
    ASSERT_EQ(r.columns.size(), 4u) << when;
    EXPECT_EQ(r.columns[0].type_name, mood) << when;
    // The server describes a domain's column by its base type.
    EXPECT_EQ(r.columns[1].type_name, mood) << when;
    EXPECT_EQ(r.columns[2].type_name, "zv_lat_pair") << when;
    EXPECT_EQ(r.columns[3].type_name, fmt::format("{}[]", mood)) << when;
    ASSERT_EQ(r.rows.size(), 1u) << when;
    EXPECT_EQ(r.rows[0][0], Cell::text("cross")) << when;
    EXPECT_EQ(r.rows[0][1], Cell::text("calm")) << when;
    EXPECT_EQ(r.rows[0][2], Cell::unsupported("zv_lat_pair")) << when;
  };
  make();
  expect_named("first use");
  expect_named("second use");
  // Dropped and made again: other OIDs, the same names.
  make();
  expect_named("made again");
  run(*s, "ALTER TYPE zv_lat_mood RENAME TO zv_lat_feeling");
  expect_named("renamed", "zv_lat_feeling");

  // A result that stays open while the types are read elsewhere still pages.
  make();
  const auto first = run(*s, "SELECT 'calm'::zv_lat_mood FROM generate_series(1, 25)", {}, 10);
  EXPECT_EQ(first.columns[0].type_name, "zv_lat_mood");
  EXPECT_TRUE(first.has_more);
  auto next = s->fetch_more(100);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->rows.size(), 15u);
  EXPECT_EQ(next->rows[0][0], Cell::text("calm"));

  // A type made in the open transaction is seen only by this connection.
  run(*s, "BEGIN");
  run(*s, "CREATE TYPE zv_lat_tx AS ENUM ('one')");
  const auto in_tx = run(*s, "SELECT 'one'::zv_lat_tx");
  EXPECT_EQ(in_tx.columns[0].type_name, "zv_lat_tx");
  EXPECT_EQ(in_tx.rows[0][0], Cell::text("one"));
  run(*s, "ROLLBACK");
  run(*s, drop);
}

TEST_F(PgSessionPeer, NoticesAreBounded) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto r = run(*s, "DO $$ BEGIN FOR i IN 1..1005 LOOP RAISE NOTICE 'n%', i; END LOOP; END $$");
  ASSERT_EQ(r.notices.size(), 1001u);
  EXPECT_EQ(r.notices[999], "NOTICE: n1000");
  EXPECT_EQ(r.notices.back(), "5 more notices were not kept.");
}

TEST_F(PgSessionPeer, PagesWithLookAhead) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto first = run(*s, "SELECT g FROM generate_series(1, 250) g", {}, 100);
  EXPECT_EQ(first.rows.size(), 100u);
  EXPECT_TRUE(first.has_more);
  auto second = s->fetch_more(100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows.size(), 100u);
  EXPECT_TRUE(second->has_more);
  EXPECT_EQ(second->rows[0][0], Cell::number("101"));
  auto third = s->fetch_more(100);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->rows.size(), 50u);
  EXPECT_FALSE(third->has_more);
  EXPECT_THAT(s->fetch_more(100),
              ErrorIs(ErrorKind::invalid_input, "No more rows: the result was closed by a newer query."));

  // Exactly the limit: no empty extra page. Limit 0 reads one row.
  const auto exact = run(*s, "SELECT g FROM generate_series(1, 3) g", {}, 3);
  EXPECT_FALSE(exact.has_more);
  run(*s, "SELECT g FROM generate_series(1, 3) g", {}, 0);
  EXPECT_EQ(s->fetch_more(0)->rows.size(), 1u);
  // A newer statement closes the open result.
  run(*s, "SELECT 1");
  EXPECT_FALSE(s->fetch_more(10).has_value());
}

TEST_F(PgSessionPeer, BatchIsAllOrNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_batch");
  run(*s, "CREATE TABLE zv_batch (id int PRIMARY KEY, v text)");
  run(*s, "INSERT INTO zv_batch VALUES (1, 'a'), (2, 'b')");
  std::vector<core::BatchStatement> failing = {
      {std::nullopt, "UPDATE zv_batch SET v = $1 WHERE id = 1", {std::string("changed")}},
      {1, "DELETE FROM zv_batch WHERE id = $1", {std::string("99")}},
  };
  EXPECT_THAT(s->execute_batch("", failing),
              ErrorIs(ErrorKind::constraint, HasSubstr("Expected to change 1 row(s) but 0 matched.")));
  EXPECT_EQ(run(*s, "SELECT v FROM zv_batch WHERE id = 1").rows[0][0], Cell::text("a"));

  std::vector<core::BatchStatement> good = {
      {1, "UPDATE zv_batch SET v = $1 WHERE id = 1", {std::string("new")}},
      {std::nullopt, "INSERT INTO zv_batch VALUES ($1, NULL)", {std::string("3")}},
  };
  auto counts = s->execute_batch(peer_->database, good);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_batch").rows[0][0], Cell::number("3"));
  EXPECT_EQ(s->execute_batch("", {})->size(), 0u);
  run(*s, "DROP TABLE zv_batch");
}

// A text the batch repeats runs prepared from its second use (the rows see
// their own statement in pg_prepared_statements); the next batch finds
// nothing left prepared, and a failure on a prepared statement still undoes
// the whole batch.
TEST_F(PgSessionPeer, RepeatedStatementsRunPreparedAndLeaveNothingBehind) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_batch_shapes");
  run(*s, "CREATE TABLE zv_batch_shapes (id int PRIMARY KEY, prepared int)");
  const auto insert = [](std::string id) {
    return core::BatchStatement{
        1,
        "INSERT INTO zv_batch_shapes VALUES ($1, (SELECT count(*) FROM pg_prepared_statements))",
        {std::move(id)}};
  };
  auto counts = s->execute_batch("", {insert("1"), insert("2"), insert("3")});
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1, 1}));
  ASSERT_TRUE(s->execute_batch("", {insert("4")}).has_value());
  EXPECT_EQ(
      run(*s, "SELECT string_agg(prepared::text, ',' ORDER BY id) FROM zv_batch_shapes").rows[0][0],
      Cell::text("0,1,1,0"));

  EXPECT_THAT(s->execute_batch("", {insert("5"), insert("6"), insert("5")}),
              ErrorIs(ErrorKind::constraint, ::testing::_));
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_batch_shapes").rows[0][0], Cell::number("4"));
  run(*s, "DROP TABLE zv_batch_shapes");
}

// A close during an edit batch that waits on another session's row lock:
// the batch runs on a connection of its own, which the close cancels within
// its deadline, so that the server runs the batch no more once the close
// returns, and the batch answers.
TEST_F(PgSessionPeer, CloseCancelsAnEditBatchWaitingOnALock) {
  auto holder = open();
  auto s = open();
  // Outside the holder's transaction, whose view of the activity stays as it first read it.
  auto watch = open();
  ASSERT_TRUE(holder && s && watch);
  const std::string table = fmt::format("zv_close_edit_{}", ::getpid());
  run(*holder, fmt::format("DROP TABLE IF EXISTS {}", table));
  run(*holder, fmt::format("CREATE TABLE {} (id int PRIMARY KEY)", table));
  run(*holder, fmt::format("INSERT INTO {} VALUES (1)", table));
  run(*holder, "BEGIN");
  run(*holder, fmt::format("UPDATE {} SET id = 1 WHERE id = 1", table));
  s->set_edit_lock_timeout(std::chrono::minutes(10));
  auto saving = std::async(std::launch::async, [&] {
    return s->execute_batch("", {{1, fmt::format("UPDATE {} SET id = 2 WHERE id = 1", table), {}}});
  });
  const std::string waiting = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'UPDATE {} SET "
      "id = 2%'",
      table);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run(*watch, waiting).rows[0][0] != Cell::number("1") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (run(*watch, waiting).rows[0][0] != Cell::number("1")) {
    run(*holder, "ROLLBACK");
    FAIL() << "the batch did not wait on the lock";
  }
  EXPECT_THAT(s->close(), zv::testing::IsOk());
  EXPECT_EQ(run(*watch, waiting).rows[0][0], Cell::number("0"))
      << "the server still runs the closed session's batch";
  EXPECT_EQ(saving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  run(*holder, "ROLLBACK");
  EXPECT_FALSE(saving.get().has_value());
  run(*holder, fmt::format("DROP TABLE {}", table));
}

// The editor's open transaction holds the row, as a user's unfinished edit
// would; the grid's save of the same row must not wait for it for ever.
TEST_F(PgSessionPeer, ASaveWaitingOnAHeldLockRunsOutOrIsCancelled) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_locked");
  run(*s, "CREATE TABLE zv_locked (id int PRIMARY KEY, v text)");
  run(*s, "INSERT INTO zv_locked VALUES (1, 'a')");
  run(*s, "BEGIN");
  run(*s, "UPDATE zv_locked SET v = 'editor' WHERE id = 1");
  const std::vector<core::BatchStatement> save = {
      {1, "UPDATE zv_locked SET v = $1 WHERE id = 1", {std::string("grid")}}};
  // A save that never ends is ended by rolling the holder back, so the test
  // fails rather than hangs.
  const auto save_until_it_ends = [&](const std::function<void()>& while_waiting) {
    auto saving = std::async(std::launch::async, [&] { return s->execute_batch("", save); });
    while_waiting();
    if (saving.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      run(*s, "ROLLBACK");
    }
    return saving.get();
  };

  s->set_edit_lock_timeout(std::chrono::milliseconds(200));
  EXPECT_THAT(save_until_it_ends([] {}),
              ErrorIs(ErrorKind::timeout, std::string(core::kLockHeldMessage)));

  s->set_edit_lock_timeout(std::chrono::minutes(10));
  const auto cancel_once_waiting = [&] {
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Zorvantis (edit)' "
        "AND wait_event_type = 'Lock'";
    for (int i = 0; i < 1500; ++i) {
      auto r = s->query("", waiting, {}, {});
      if (r && !r->rows.empty() && r->rows[0][0] == Cell::number("1")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(s->cancel(), zv::testing::IsOk());
  };
  EXPECT_THAT(save_until_it_ends(cancel_once_waiting), ErrorIs(ErrorKind::cancelled, ::testing::_));

  run(*s, "ROLLBACK");
  EXPECT_EQ(run(*s, "SELECT v FROM zv_locked").rows[0][0], Cell::text("a"));
  run(*s, "DROP TABLE zv_locked");
}

// Statements made one at a time, as an import draws them; counts the draws.
class CountedSource final : public core::BatchSource {
 public:
  CountedSource(std::size_t total, std::function<core::BatchStatement(std::size_t)> make)
      : total_(total), make_(std::move(make)) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (drawn >= total_) return std::nullopt;
    return core::Result<core::BatchStatement>(make_(drawn++));
  }
  std::atomic<std::size_t> drawn{0};

 private:
  std::size_t total_;
  std::function<core::BatchStatement(std::size_t)> make_;
};

// Many statements of rows, sent ahead of their answers: every row lands
// exactly; a failure anywhere (a key already taken, a check, a row count)
// undoes every statement and answers that statement's own error rather than
// the ones aborted after it, and the source is not drawn to its end.
TEST_F(PgSessionPeer, DrawnBatchIsAllOrNothingAndAnswersTheFirstFailure) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_pipe");
  run(*s, "CREATE TABLE zv_pipe (id int PRIMARY KEY, v text NOT NULL, n int CHECK (n >= 0))");
  constexpr std::size_t kStatements = 200;
  constexpr std::size_t kRows = 25;
  const std::string text = [&] {
    std::string t = "INSERT INTO zv_pipe VALUES ";
    for (std::size_t r = 0; r < kRows; ++r) {
      t += fmt::format("{}(${}, ${}, ${})", r == 0 ? "" : ", ", 3 * r + 1, 3 * r + 2, 3 * r + 3);
    }
    return t;
  }();
  struct Case {
    const char* name;
    std::optional<std::size_t> duplicate_at;  // repeats statement 0's first id
    std::optional<std::size_t> negative_at;   // breaks the check
    std::optional<std::size_t> miscounted_at;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"all good", {}, {}, {}, ErrorKind::internal, ""},
      {"key taken in the middle", 100, {}, {}, ErrorKind::constraint, "zv_pipe_pkey"},
      {"check broken in the last", {}, kStatements - 1, {}, ErrorKind::constraint, "zv_pipe_n_check"},
      {"check broken in the first", {}, 0, {}, ErrorKind::constraint, "zv_pipe_n_check"},
      {"row count wrong in the middle", {}, {}, 57, ErrorKind::constraint,
       "Expected to change 26 row(s) but 25 matched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedSource source(kStatements, [&](std::size_t k) {
      core::BatchStatement st{c.miscounted_at == k ? std::optional<std::uint64_t>(kRows + 1)
                                                   : std::optional<std::uint64_t>(kRows),
                              text,
                              {}};
      for (std::size_t r = 0; r < kRows; ++r) {
        const std::size_t id = c.duplicate_at == k && r == 3 ? 0 : k * kRows + r;
        st.values.push_back(std::to_string(id));
        st.values.push_back(fmt::format("row {} of {}", r, k));
        st.values.push_back(c.negative_at == k && r == kRows - 1 ? std::string("-1") : std::to_string(r));
      }
      return st;
    });
    auto counts = s->execute_batch("", source);
    if (c.kind == ErrorKind::internal) {
      ASSERT_TRUE(counts.has_value()) << counts.error().message;
      EXPECT_EQ(*counts, std::vector<std::uint64_t>(kStatements, kRows));
      const auto stored = run(*s,
                              "SELECT count(*), sum(id), count(DISTINCT v), "
                              "bool_and(v = 'row ' || (id % 25) || ' of ' || (id / 25) AND n = id % 25) "
                              "FROM zv_pipe");
      EXPECT_EQ(stored.rows[0][0], Cell::number(std::to_string(kStatements * kRows)));
      EXPECT_EQ(stored.rows[0][1], Cell::number("12497500"));
      EXPECT_EQ(stored.rows[0][2], Cell::number(std::to_string(kStatements * kRows)));
      EXPECT_EQ(stored.rows[0][3], Cell::boolean(true));
      run(*s, "TRUNCATE zv_pipe");
      continue;
    }
    EXPECT_THAT(counts, ErrorIs(c.kind, HasSubstr(c.message)));
    EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_pipe").rows[0][0], Cell::number("0"));
    const std::size_t at = c.duplicate_at.value_or(c.negative_at.value_or(c.miscounted_at.value_or(0)));
    // Drawing stops once the failure is known: a bounded run past it.
    if (at + 40 < kStatements) {
      EXPECT_LT(source.drawn.load(), at + 40);
    }
  }
  // Statements larger than the socket's buffers: the answers still come
  // while later statements are being sent.
  CountedSource large(40, [](std::size_t k) {
    return core::BatchStatement{1, "INSERT INTO zv_pipe VALUES ($1, $2, 0)",
                                {std::to_string(k), std::string(300'000, 'x')}};
  });
  auto large_counts = s->execute_batch("", large);
  ASSERT_TRUE(large_counts.has_value()) << large_counts.error().message;
  EXPECT_EQ(run(*s, "SELECT count(*), sum(length(v)) FROM zv_pipe").rows[0][1], Cell::number("12000000"));
  run(*s, "TRUNCATE zv_pipe");
  // The session's own open transaction is another connection's: a failed
  // batch leaves it open with its row, and leaves nothing of its own.
  run(*s, "DROP TABLE IF EXISTS zv_pipe_user");
  run(*s, "CREATE TABLE zv_pipe_user (id int)");
  run(*s, "BEGIN");
  run(*s, "INSERT INTO zv_pipe_user VALUES (7)");
  CountedSource failing(30, [&](std::size_t k) {
    core::BatchStatement st{std::nullopt, "INSERT INTO zv_pipe VALUES ($1, $2, $3)", {}};
    st.values = {std::to_string(k % 20), std::string("x"), std::string("1")};
    return st;
  });
  EXPECT_THAT(s->execute_batch("", failing), ErrorIs(ErrorKind::constraint, HasSubstr("zv_pipe_pkey")));
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_pipe_user").rows[0][0], Cell::number("1"));
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_pipe").rows[0][0], Cell::number("0"));
  run(*s, "COMMIT");
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_pipe_user").rows[0][0], Cell::number("1"));
  // Nothing prepared by the batches is left on the edit connection.
  CountedSource two(2, [&](std::size_t k) {
    return core::BatchStatement{
        1, "INSERT INTO zv_pipe SELECT $1, count(*)::text, 0 FROM pg_prepared_statements",
        {std::to_string(k)}};
  });
  ASSERT_THAT(s->execute_batch("", two), zv::testing::IsOk());
  EXPECT_EQ(run(*s, "SELECT string_agg(v, ',' ORDER BY id) FROM zv_pipe").rows[0][0], Cell::text("0,1"));
  run(*s, "DROP TABLE zv_pipe");
  run(*s, "DROP TABLE zv_pipe_user");
}

// A cancel during a long drawn batch stops it, whether it finds a statement
// running or falls between two, and leaves nothing stored.
TEST_F(PgSessionPeer, CancelStopsALongDrawnBatch) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_pipe_cancel");
  run(*s, "CREATE TABLE zv_pipe_cancel (id int PRIMARY KEY, v text)");
  constexpr std::size_t kMany = 2'000'000;
  CountedSource source(kMany, [](std::size_t k) {
    return core::BatchStatement{1, "INSERT INTO zv_pipe_cancel VALUES ($1, repeat('x', 100))",
                                {std::to_string(k)}};
  });
  auto saving = std::async(std::launch::async, [&] { return s->execute_batch("", source); });
  for (int i = 0; i < 6000 && source.drawn.load() < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(source.drawn.load(), 500u);
  EXPECT_THAT(s->cancel(), zv::testing::IsOk());
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_THAT(saving.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_LT(source.drawn.load(), kMany);
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_pipe_cancel").rows[0][0], Cell::number("0"));
  run(*s, "DROP TABLE zv_pipe_cancel");
}

class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns, std::vector<core::Row> rows) override {
    EXPECT_EQ(columns.size(), 2u);
    sizes.push_back(rows.size());
    if (!rows.empty()) last = rows.back();
    return core::ok();
  }
  std::vector<std::size_t> sizes;
  core::Row last;
};

TEST_F(PgSessionPeer, StreamDeliversBatches) {
  auto s = open();
  ASSERT_TRUE(s);
  CountingSink sink;
  ASSERT_TRUE(s->stream("", "SELECT g, repeat('x', 300000) FROM generate_series(1, 1000) g", {}, sink));
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1000, 0}));
  // Streams convert without limits.
  EXPECT_EQ(std::get<Cell::Text>(sink.last[1].v).value.size(), 300000u);
  CountingSink more;
  ASSERT_TRUE(s->stream("", "SELECT g, 'y' FROM generate_series(1, $1::int) g", {std::string("2500")}, more));
  EXPECT_EQ(more.sizes, (std::vector<std::size_t>{1000, 1000, 500}));

  auto q = s->query("", "SELECT g, 'z' FROM generate_series(1, 3) g", {}, {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->rows.size(), 3u);
  // Catalog connections are read-only.
  EXPECT_THAT(s->query("", "CREATE TABLE zv_nope (n int)", {}, {}), ErrorIs(ErrorKind::permission, HasSubstr("read-only")));
}

TEST_F(PgSessionPeer, NewerStatementInsideTransactionDrainsInsteadOfCancelling) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "BEGIN");
  EXPECT_EQ(s->transaction_state(), PgTxState::open);
  const auto big = run(*s, "SELECT g FROM generate_series(1, 5000) g", {}, 10);
  EXPECT_TRUE(big.has_more);
  run(*s, "SELECT 1");
  EXPECT_EQ(s->transaction_state(), PgTxState::open);
  const auto commit = run(*s, "COMMIT");
  EXPECT_EQ(commit.command, "COMMIT");
  EXPECT_EQ(s->transaction_state(), PgTxState::automatic);
}

TEST_F(PgSessionPeer, CommitOfAFailedTransactionIsAnError) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "BEGIN");
  std::thread canceller([&] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto sent = s->send_cancel(); sent && *sent) return;
    }
  });
  auto cancelled = s->execute("SELECT pg_sleep(10)", {}, 10, 30);
  canceller.join();
  EXPECT_THAT(cancelled, ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_EQ(s->transaction_state(), PgTxState::failed);
  // The timeout changes here: its SET is skipped so that it cannot fail.
  auto commit = s->execute("COMMIT", {}, 10, 5);
  EXPECT_THAT(commit, ErrorIs(ErrorKind::server, HasSubstr("rolled it back")));
  EXPECT_EQ(s->transaction_state(), PgTxState::automatic);

  run(*s, "BEGIN");
  EXPECT_FALSE(s->execute("SELECT 1/0", {}, 10, 0).has_value());
  EXPECT_EQ(s->transaction_state(), PgTxState::failed);
  run(*s, "ROLLBACK", {}, 10, 7);
  EXPECT_EQ(s->transaction_state(), PgTxState::automatic);
}

TEST_F(PgSessionPeer, TimeoutOutlivesARolledBackTransaction) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "BEGIN", {}, 10, 0);
  run(*s, "SELECT 1", {}, 10, 3);
  run(*s, "ROLLBACK", {}, 10, 3);
  // The session times its statements itself: the server's own timeout stays
  // off, so no SET exists for a rollback to undo, and the time-out holds.
  EXPECT_EQ(run(*s, "SHOW statement_timeout", {}, 10, 3).rows[0][0], Cell::text("0"));
  EXPECT_THAT(s->execute("SELECT pg_sleep(5)", {}, 10, 1),
              ErrorIs(ErrorKind::timeout, ::testing::_));
}

// Forwards its first connection to the server; every later one (a cancel
// request) is accepted and never answered, as by a server behind a network
// that drops it.
class SwallowingProxy {
 public:
  SwallowingProxy(const std::string& host, std::uint16_t port) {
    listen_ = testing::listen_on_loopback(port_);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &up.sin_addr);
    thread_ = std::thread([this, up] { serve(up); });
  }
  ~SwallowingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    for (int fd : held_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(sockaddr_in up) {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    held_ = {client, server};
    if (::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) return;
    char buf[65536];
    while (!stop_) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listen_, POLLIN, 0}};
      if (::poll(fds, 3, 100) <= 0) continue;
      if (fds[2].revents & POLLIN) {
        const int swallowed = ::accept(listen_, nullptr, nullptr);
        if (swallowed >= 0) held_.push_back(swallowed);
      }
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

TEST_F(PgSessionPeer, ACancelThatGetsNoAnswerStallsNothing) {
  SwallowingProxy proxy(peer_->host, peer_->port);
  auto req = testing::with_profile(testing::peer_request(*peer_),
                                   [](core::ConnConfig& c) { c.connect_timeout_secs = 1; });
  req.tunnel = core::SocketAddress::parse("127.0.0.1", proxy.port());
  auto s = open(req);
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  core::Result<core::QueryResult> slept = core::Error::internal("not run");
  std::thread statement([&] {
    slept = s->execute("SELECT pg_sleep(2)", {}, 10, 0);
    done = true;
  });
  // Once the statement runs, the request never gets its answer: it is given
  // up after the connect time-out.
  core::Result<bool> sent = false;
  for (int i = 0; i < 100 && sent && !*sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = s->send_cancel();
  }
  EXPECT_THAT(sent, ErrorIs(ErrorKind::timeout, ::testing::_));
  // The statement ends on its own, not held behind the cancel.
  for (int i = 0; i < 300 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!done) {
    ADD_FAILURE() << "the statement is still held behind the cancel request";
    std::_Exit(1);
  }
  statement.join();
  EXPECT_TRUE(slept.has_value()) << slept.error().message;
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);
}

TEST_F(PgSessionPeer, ExplainRunsOnTheEditorsConnection) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string schema = fmt::format("zv_explain_{}", ::getpid());
  run(*s, fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema));
  run(*s, fmt::format("CREATE TABLE IF NOT EXISTS {}.zv_only_on_path (n int)", schema));
  run(*s, "CREATE TEMP TABLE zv_tmp_explain (id int)");
  run(*s, fmt::format("SET search_path = {}, public", schema));

  auto temp = s->explain("SELECT * FROM zv_tmp_explain", {}, false, 10);
  ASSERT_TRUE(temp.has_value()) << temp.error().message;
  EXPECT_EQ(temp->plan->label, "Seq Scan");
  auto on_path = s->explain("SELECT * FROM zv_only_on_path", {}, false, 10);
  ASSERT_TRUE(on_path.has_value()) << on_path.error().message;
  EXPECT_THAT(on_path->plan->detail.value_or(""), HasSubstr("zv_only_on_path"));

  // Inside the user's transaction: the plan sees its uncommitted rows, and
  // neither a measured nor a failing explain ends or aborts it.
  run(*s, "BEGIN");
  run(*s, "INSERT INTO zv_tmp_explain VALUES (1), (2)");
  auto analyzed = s->explain("SELECT * FROM zv_tmp_explain", {}, true, 10);
  ASSERT_TRUE(analyzed.has_value()) << analyzed.error().message;
  EXPECT_TRUE(analyzed->analyzed);
  EXPECT_EQ(analyzed->plan->actual_rows, 2.0);
  EXPECT_EQ(s->transaction_state(), PgTxState::open);

  // Positions count in the user's statement, leading blanks included.
  const struct {
    std::string_view sql;
    std::uint32_t position;
  } wrong[] = {{"SELECT nope FROM zv_tmp_explain", 8},
               {"  \n SELECT nope FROM zv_tmp_explain;", 12}};
  for (const auto& c : wrong) {
    auto failed = s->explain(c.sql, {}, false, 10);
    ASSERT_FALSE(failed.has_value()) << c.sql;
    EXPECT_EQ(failed.error().code, "42703");
    EXPECT_EQ(failed.error().position, c.position) << c.sql;
    EXPECT_EQ(s->transaction_state(), PgTxState::open);
  }
  EXPECT_EQ(run(*s, "SELECT count(*) FROM zv_tmp_explain").rows[0][0], Cell::number("2"));
  run(*s, "ROLLBACK");
  run(*s, fmt::format("DROP SCHEMA {} CASCADE", schema));
}

// Calls send_cancel for about three seconds, until one is sent; true when one was.
bool cancel_when_running(PgSession& s, std::atomic<bool>& stop) {
  for (int i = 0; i < 150 && !stop; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto sent = s.send_cancel(); sent && *sent) return true;
  }
  return false;
}

TEST_F(PgSessionPeer, CancelStopsTheDrainOfAnOlderResult) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "BEGIN");
  // Inside a transaction block the open result is drained, not cancelled.
  // 30M rows: draining them takes far longer than the canceller tries.
  const auto big = run(
      *s, "SELECT a, repeat('x', 200) FROM generate_series(1, 6000) a, generate_series(1, 5000) b",
      {}, 10);
  ASSERT_TRUE(big.has_more);
  std::atomic<bool> stop{false};
  bool sent = false;
  std::thread canceller([&] { sent = cancel_when_running(*s, stop); });
  auto next = s->execute("SELECT 1", {}, 10, 0);
  stop = true;
  canceller.join();
  EXPECT_TRUE(sent);
  EXPECT_THAT(next, ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_EQ(s->transaction_state(), PgTxState::failed);
  run(*s, "ROLLBACK");
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);
}

TEST_F(PgSessionPeer, AResultPausedPastItsTimeoutStillPages) {
  auto s = open();
  ASSERT_TRUE(s);
  // Far more than the socket buffers hold, so the server waits on the client.
  const auto first =
      run(*s, "SELECT g, repeat('x', 1000) FROM generate_series(1, 100000) g", {}, 100, 1);
  ASSERT_TRUE(first.has_more);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::size_t rows = first.rows.size();
  for (bool more = true; more;) {
    auto page = s->fetch_more(10000);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    rows += page->rows.size();
    more = page->has_more;
  }
  EXPECT_EQ(rows, 100000u);
  // The time-out still bounds each wait for rows: the first page's and a
  // further page's.
  EXPECT_THAT(s->execute("SELECT pg_sleep(5)", {}, 10, 1),
              ErrorIs(ErrorKind::timeout, ::testing::_));
  // Wide rows, so that the server sends the first page before it sleeps.
  const auto slow =
      run(*s,
          "SELECT g, repeat('x', 1000), pg_sleep(CASE WHEN g = 300 THEN 5 ELSE 0 END) "
          "FROM generate_series(1, 400) g",
          {}, 100, 1);
  ASSERT_TRUE(slow.has_more);
  EXPECT_THAT(s->fetch_more(1000),
              ErrorIs(ErrorKind::timeout, "canceling statement due to statement timeout"));
  // A deadline that passes while the rows of the first page are in flight
  // stops the statement; the error comes with the next page and is still the
  // time-out's.
  const auto late = run(*s,
                        "SELECT g, pg_sleep(CASE WHEN g = 150 THEN 5 ELSE 0 END) "
                        "FROM generate_series(1, 200) g",
                        {}, 100, 1);
  ASSERT_TRUE(late.has_more);
  EXPECT_THAT(s->fetch_more(100),
              ErrorIs(ErrorKind::timeout, "canceling statement due to statement timeout"));
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);
}

TEST_F(PgSessionPeer, WideRowPagesStayUnderTheByteBound) {
  auto s = open();
  ASSERT_TRUE(s);
  auto page_bytes = [](const std::vector<core::Row>& rows) {
    std::size_t n = 0;
    for (const auto& row : rows) {
      for (const auto& cell : row) n += core::approx_json_bytes(cell);
    }
    return n;
  };
  // 200 rows of 200 kB: 40 MB, more than one page may hold.
  const auto first =
      run(*s, "SELECT g, repeat('x', 200000) FROM generate_series(1, 200) g", {}, 1000);
  ASSERT_TRUE(first.has_more);
  EXPECT_LE(page_bytes(first.rows), core::kMaxPageBytes + 200'100);
  std::size_t rows = first.rows.size();
  for (bool more = true; more;) {
    auto page = s->fetch_more(1000);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ASSERT_FALSE(page->rows.empty());
    EXPECT_LE(page_bytes(page->rows), core::kMaxPageBytes + 200'100);
    rows += page->rows.size();
    more = page->has_more;
  }
  EXPECT_EQ(rows, 200u);
}

// Pages of a result read ahead (autocommit) against the same result read
// only on demand (inside a transaction block), with the limit changing
// between pages: the same rows, cut at the same places.
TEST_F(PgSessionPeer, PagesReadAheadAreCutAsPagesReadOnDemand) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr const char* kSql = "SELECT g, repeat('x', g % 7) FROM generate_series(1, 700) g";
  const std::vector<std::vector<std::uint32_t>> limit_runs = {
      {100, 100, 100, 100, 100, 100, 100}, {100, 37, 250, 1, 400}, {10, 1000}, {1, 1, 698}};
  auto pages = [&](const std::vector<std::uint32_t>& limits) {
    std::vector<std::pair<std::vector<core::Row>, bool>> out;
    const auto first = run(*s, kSql, {}, limits[0]);
    out.emplace_back(first.rows, first.has_more);
    for (std::size_t i = 1; i < limits.size() && out.back().second; ++i) {
      // Time for the next page to be read ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto page = s->fetch_more(limits[i]);
      EXPECT_TRUE(page.has_value()) << page.error().message;
      if (!page) break;
      out.emplace_back(page->rows, page->has_more);
    }
    return out;
  };
  for (const auto& limits : limit_runs) {
    SCOPED_TRACE(::testing::PrintToString(limits));
    const auto ahead = pages(limits);
    run(*s, "BEGIN");
    const auto on_demand = pages(limits);
    run(*s, "ROLLBACK");
    EXPECT_EQ(ahead, on_demand);
    std::size_t rows = 0;
    for (const auto& [page, more] : ahead) {
      if (!page.empty()) {
        EXPECT_EQ(page[0][0], Cell::number(std::to_string(rows + 1)));
      }
      rows += page.size();
    }
    EXPECT_EQ(rows, 700u);
    EXPECT_FALSE(ahead.back().second);
  }
}

// Pages cut by their bytes before their row limit: a page read ahead and
// then taken by a fetch of the same limit holds as many rows as one read on
// demand.
TEST_F(PgSessionPeer, WidePagesReadAheadAreCutAsPagesReadOnDemand) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr const char* kSql = "SELECT g, repeat('x', 200000) FROM generate_series(1, 200) g";
  auto sizes = [&] {
    std::vector<std::size_t> out;
    const auto first = run(*s, kSql, {}, 1000);
    out.push_back(first.rows.size());
    for (bool more = first.has_more; more;) {
      // Time for the next page to be read ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto page = s->fetch_more(1000);
      if (!page) {
        ADD_FAILURE() << page.error().message;
        break;
      }
      out.push_back(page->rows.size());
      more = page->has_more;
    }
    return out;
  };
  const auto ahead = sizes();
  run(*s, "BEGIN");
  const auto on_demand = sizes();
  run(*s, "ROLLBACK");
  EXPECT_EQ(ahead, on_demand);
  EXPECT_GT(ahead.size(), 2u);
}

// A page's text without its duration, which differs from run to run.
std::string without_duration(std::string_view page) {
  return std::string(page.substr(0, page.rfind(",\"duration_ms\":")));
}

// Pages asked as text (written from libpq's rows, or read ahead as text and
// handed over) against the same pages asked as cells, with the form and the
// limit changing between pages, read ahead and on demand: the same bytes.
TEST_F(PgSessionPeer, PagesAsTextAreThePagesAsCells) {
  auto s = open();
  ASSERT_TRUE(s);
  const struct {
    const char* sql;
    std::vector<std::vector<std::uint32_t>> limit_runs;
  } cases[] = {
      {"SELECT g, 'name \"' || g || E'\"\\t\\u00e9\\\\', repeat('x', g % 7), "
       "(g * 1.25)::numeric(14,2), timestamptz '2024-01-01 00:00:00+00' + g * interval '1 s', "
       "g % 2 = 0, CASE WHEN g % 5 = 0 THEN NULL ELSE md5(g::text)::uuid END, "
       "jsonb_build_object('g', g), point(g, g), decode(md5(g::text), 'hex'), "
       "date '2000-01-01' + g, g::float8 / 3 "
       "FROM generate_series(1, 700) g",
       {{100, 100, 100, 100, 100, 100, 100}, {100, 37, 250, 1, 400}, {10, 1000}, {1, 1, 698}}},
      // Cut by their bytes before their row limit.
      {"SELECT g, repeat('x', 200000) FROM generate_series(1, 200) g", {{1000, 1000, 1000, 1000}}},
  };
  const std::vector<std::vector<bool>> forms = {{true}, {true, false}, {false, true, true}};
  auto pages = [&](const char* sql, const std::vector<std::uint32_t>& limits,
                   const std::vector<bool>& as_text) {
    std::vector<std::string> out;
    const auto first = run(*s, sql, {}, limits[0]);
    bool more = first.has_more;
    for (std::size_t i = 1; i < limits.size() && more; ++i) {
      // Time for the next page to be read ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string text;
      if (as_text[i % as_text.size()]) {
        auto page = s->fetch_more_json(limits[i]);
        if (!page) {
          ADD_FAILURE() << page.error().message;
          break;
        }
        text = std::move(page->json);
        more = page->has_more;
      } else {
        auto page = s->fetch_more(limits[i]);
        if (!page) {
          ADD_FAILURE() << page.error().message;
          break;
        }
        text = core::to_json(*page);
        more = page->has_more;
      }
      out.push_back(without_duration(text));
    }
    EXPECT_FALSE(more);
    return out;
  };
  for (const auto& c : cases) {
    for (const auto& limits : c.limit_runs) {
      SCOPED_TRACE(::testing::PrintToString(limits));
      const auto cells = pages(c.sql, limits, {false});
      ASSERT_FALSE(cells.empty());
      for (const auto& as_text : forms) {
        SCOPED_TRACE(::testing::PrintToString(as_text));
        EXPECT_EQ(pages(c.sql, limits, as_text), cells);
        run(*s, "BEGIN");
        EXPECT_EQ(pages(c.sql, limits, as_text), cells);
        run(*s, "ROLLBACK");
      }
    }
  }
}

// A read-ahead that waits for slow rows: a newer statement stops it (the
// statement would otherwise wait ten minutes), the user's cancel does not
// count it as running, and reaches it once a fetch waits for its page.
TEST_F(PgSessionPeer, AReadAheadYieldsToNewerStatementsAndCancels) {
  auto s = open();
  ASSERT_TRUE(s);
  // Wide rows, so that the server sends each row but the last before it
  // sleeps: the first page and its look-ahead arrive, the next page waits.
  constexpr const char* kSlow =
      "SELECT g, repeat('x', 10000), pg_sleep(CASE WHEN g = 5 THEN 600 ELSE 0 END) "
      "FROM generate_series(1, 10) g";
  ASSERT_TRUE(run(*s, kSlow, {}, 2).has_more);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s->send_cancel().value(), false);
  EXPECT_EQ(run(*s, "SELECT 2").rows[0][0], Cell::number("2"));
  EXPECT_THAT(s->fetch_more(2), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));

  ASSERT_TRUE(run(*s, kSlow, {}, 2).has_more);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stop{false};
  bool sent = false;
  std::thread canceller([&] { sent = cancel_when_running(*s, stop); });
  auto page = s->fetch_more(2);
  stop = true;
  canceller.join();
  EXPECT_TRUE(sent);
  EXPECT_THAT(page, ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_EQ(s->transaction_state(), PgTxState::automatic);
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);
}

TEST_F(PgSessionPeer, ReadOnlyProfile) {
  auto s = open(testing::with_profile(testing::peer_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->info().read_only);
  EXPECT_EQ(run(*s, "SHOW default_transaction_read_only").rows[0][0], Cell::text("on"));
  for (std::string_view sql : {"SET default_transaction_read_only = off", "BEGIN READ WRITE",
                               "INSERT INTO nowhere VALUES (1)"}) {
    EXPECT_THAT(s->execute(sql, {}, 10, 0), ErrorIs(ErrorKind::permission, "This connection is read-only.")) << sql;
  }
  // A write through the catalog connection is refused before it is sent, and
  // that connection is read-only on the server's side as well.
  auto refused = s->query("", "CREATE TABLE zv_nope (n int)", {}, {});
  EXPECT_THAT(refused, ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_FALSE(refused.has_value() || refused.error().code.has_value());
  auto catalog = s->query("", "SHOW transaction_read_only", {}, {});
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  EXPECT_EQ(catalog->rows.at(0).at(0), Cell::text("on"));
  // Batches are refused before anything is sent.
  EXPECT_THAT(s->execute_batch("", {}), ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

}  // namespace
}  // namespace zv::engines::postgres
