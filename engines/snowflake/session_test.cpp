// The session against the fake Snowflake over DuckDB, in process: connect and
// close, editor paging over chunks, cancel and time-out reaching the server,
// streams, batches in a transaction of their own, and Snowflake's own types,
// functions, SHOW forms, MERGE counts and refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/lost_transaction.h"
#include "engines/common/silent_peer.h"
#include "engines/snowflake/adapter.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/session.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/test_pki.h"

namespace zv::engines::snowflake {
namespace {

namespace fs = testing::fake_snowflake;
using core::ErrorKind;

class RowsSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    sizes.push_back(rows.size());
    return {};
  }
  std::vector<std::size_t> sizes;
};

// Hands out its statements one at a time and, before the second, counts
// T's rows from the editor's side.
class DrawnBatch final : public core::BatchSource {
 public:
  DrawnBatch(SnowflakeSession& session, std::vector<std::string> texts)
      : session_(session), texts_(std::move(texts)) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (drawn_ == texts_.size()) return std::nullopt;
    if (drawn_ == 1) {
      auto counted = session_.execute("SELECT COUNT(*) FROM T", {}, 10, 0);
      if (counted && !counted->rows.empty()) seen_between = *counted->rows[0][0].to_text();
    }
    return core::BatchStatement{1, texts_[drawn_++], {}};
  }
  std::string seen_between;

 private:
  SnowflakeSession& session_;
  std::vector<std::string> texts_;
  std::size_t drawn_ = 0;
};

class SnowflakeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { start(4); }

  // Restarts the fake with results over `chunk_rows` rows put into chunks.
  void start(std::uint64_t chunk_rows,
             std::chrono::milliseconds running_after = std::chrono::milliseconds(50)) {
    ASSERT_TRUE(testing::test_pki().ok);
    fs::Config c;
    c.password = "pw-session-run";
    c.cert_file = testing::test_pki().cert;
    c.key_file = testing::test_pki().key;
    c.running_after = running_after;
    c.chunk_rows = chunk_rows;
    c.fixture_sql = "CREATE TABLE T (N INTEGER); INSERT INTO T SELECT * FROM range(10);";
    fake_ = fs::FakeSnowflake::start(std::move(c));
    ASSERT_TRUE(fake_);
  }

  core::ConnectionRequest request(bool read_only = false) {
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::snowflake;
    p->host = "localhost";
    p->port = fake_->port();
    p->ssl_mode = core::SslMode::verify_full;
    p->tls_files.ca_file = testing::test_pki().ca;
    p->username = "jsmith";
    p->database = "ZV_TEST";
    p->connect_timeout_secs = 5;
    p->read_only = read_only;
    p->properties["account"] = "XY12345";
    core::ConnectionRequest req;
    req.profile = p;
    req.password = fake_->config().password;
    return req;
  }

  std::shared_ptr<SnowflakeSession> open(bool read_only = false) {
    auto s = SnowflakeSession::open(request(read_only));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }

  std::size_t count(std::string_view path_prefix) const {
    std::size_t n = 0;
    for (const auto& r : fake_->transcript()) n += r.path.starts_with(path_prefix) ? 1 : 0;
    return n;
  }

  std::size_t sign_outs() const {
    std::size_t n = 0;
    for (const auto& r : fake_->transcript()) n += r.path == "/session" ? 1 : 0;
    return n;
  }

  std::unique_ptr<fs::FakeSnowflake> fake_;
};

TEST_F(SnowflakeSessionTest, ConnectReportsTheServerAndTestSignsOutOnce) {
  auto adapter = make_adapter();
  auto info = adapter->test(request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Snowflake 8.40.1");
  EXPECT_EQ(info->database, "ZV_TEST");
  EXPECT_FALSE(info->user.empty());
  ASSERT_TRUE(info->tls);
  EXPECT_TRUE(info->tls->verified);
  EXPECT_EQ(count("/session/v1/login-request"), 1u);
  EXPECT_EQ(sign_outs(), 1u);
  EXPECT_EQ(fake_->sessions_open(), 0u);
}

TEST_F(SnowflakeSessionTest, EditorPagesOverChunksAndCountsChanges) {
  auto s = open();
  ASSERT_TRUE(s);
  auto first = s->execute("SELECT N FROM T ORDER BY N", {}, 3, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->command, "SELECT");
  ASSERT_EQ(first->columns.size(), 1u);
  std::vector<std::string> seen;
  for (const auto& r : first->rows) seen.push_back(*r[0].to_text());
  bool more = first->has_more;
  while (more) {
    auto page = s->fetch_more(3);
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& r : page->rows) seen.push_back(*r[0].to_text());
    more = page->has_more;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  auto done = s->fetch_more(3);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "No more rows: the result was closed by a newer query.");

  // Limit 0 is one row; a change answers its count and leaves no open result.
  auto one = s->execute("SELECT N FROM T", {}, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rows.size(), 1u);
  auto update = s->execute("UPDATE T SET N = N + 100 WHERE N < 3", {}, 100, 0);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->affected, 3u);
  EXPECT_TRUE(update->columns.empty());
  EXPECT_FALSE(s->fetch_more(10));
  EXPECT_TRUE(s->close());
  EXPECT_EQ(fake_->sessions_open(), 0u);
}

TEST_F(SnowflakeSessionTest, ReadOnlyRefusesWritesAndKeepsTheOpenResult) {
  auto s = open(true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->info().read_only);
  auto first = s->execute("SELECT N FROM T ORDER BY N", {}, 2, 0);
  ASSERT_TRUE(first && first->has_more);
  for (std::string_view sql : {"SELECT 1; DELETE FROM T", "CALL P()"}) {
    auto r = s->execute(sql, {}, 10, 0);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, ErrorKind::permission) << sql;
  }
  auto page = s->fetch_more(2);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(*page->rows.at(0)[0].to_text(), "2");
  auto batch = s->execute_batch("", {core::BatchStatement{std::nullopt, "DELETE FROM T", {}}});
  EXPECT_FALSE(batch);
  EXPECT_EQ(count("/session/v1/login-request"), 1u);
}

TEST_F(SnowflakeSessionTest, CancelAndTimeOutStopTheStatementOnTheServer) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->cancel_running());
  core::Result<core::QueryResult> held = core::Error::internal("not run");
  std::thread runner([&] { held = s->execute("SELECT SYSTEM$WAIT(30)", {}, 10, 0); });
  while (!s->cancel_running()) std::this_thread::yield();
  runner.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(held.error().message, "The statement was cancelled.");
  EXPECT_GE(count("/queries/v1/abort-request"), 1u);

  const std::size_t aborts = count("/queries/v1/abort-request");
  auto slow = s->execute("SELECT SYSTEM$WAIT(30)", {}, 10, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(slow.error().action, "Narrow the query or raise the statement timeout in Settings.");
  EXPECT_EQ(count("/queries/v1/abort-request"), aborts + 1);

  // A later statement is not reached by a cancel meant for an earlier one.
  auto after = s->execute("SELECT 1", {}, 10, 0);
  EXPECT_TRUE(after) << after.error().message;
}

// A close during a statement stops it with one abort and ends the session
// with one sign-out, and signs in no more: the statement answers cancelled.
TEST_F(SnowflakeSessionTest, CloseDuringAStatementSendsOneAbortAndOneSignOut) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::size_t logins = count("/session/v1/login-request");
  // The connect's own questions are in the count already.
  const std::size_t asked = count("/queries/");
  core::Result<core::QueryResult> held = core::Error::internal("not run");
  std::thread runner([&] { held = s->execute("SELECT SYSTEM$WAIT(30)", {}, 10, 0); });
  // Sent and polled once: the statement runs on the fake.
  while (count("/queries/") < asked + 2) std::this_thread::yield();
  EXPECT_TRUE(s->close());
  runner.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(count("/queries/v1/abort-request"), 1u);
  EXPECT_EQ(sign_outs(), 1u);
  EXPECT_EQ(count("/session/v1/login-request"), logins);
  EXPECT_EQ(fake_->sessions_open(), 0u);
  // Nothing is sent once it has returned.
  const std::size_t sent = fake_->transcript().size();
  EXPECT_FALSE(s->execute("SELECT 1", {}, 10, 0));
  EXPECT_EQ(fake_->transcript().size(), sent);
}

// A reader that gives up once the next statement has reached the server.
class GivingUpSink final : public core::RowSink {
 public:
  explicit GivingUpSink(const fs::FakeSnowflake& fake) : fake_(fake), before_(statements()) {}
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
    ++batches;
    return {};
  }
  bool cancelled() const override { return statements() > before_; }
  int batches = 0;

 private:
  std::size_t statements() const {
    std::size_t n = 0;
    for (const auto& r : fake_.transcript()) n += r.path == "/queries/v1/query-request" ? 1 : 0;
    return n;
  }
  const fs::FakeSnowflake& fake_;
  std::size_t before_;
};

TEST_F(SnowflakeSessionTest, ACancelledTransferStopsAHeldStreamOnTheServer) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::size_t aborts = count("/queries/v1/abort-request");
  GivingUpSink sink(*fake_);
  auto streamed = s->stream("ZV_TEST", "SELECT SYSTEM$WAIT(30)", {}, sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(sink.batches, 0);
  EXPECT_EQ(count("/queries/v1/abort-request"), aborts + 1);
}

TEST_F(SnowflakeSessionTest, ACancelRacedAgainstTheNextStatementNeverReachesIt) {
  auto s = open();
  ASSERT_TRUE(s);
  core::Result<core::QueryResult> first = core::Error::internal("not run");
  core::Result<core::QueryResult> next = core::Error::internal("not run");
  std::thread runner([&] { first = s->execute("SELECT SYSTEM$WAIT(30)", {}, 10, 0); });
  std::thread follower;
  // Between finding the first statement and sending its abort, the first
  // ends and the next one is sent.
  s->on_cancel_found = [&] {
    runner.join();
    follower = std::thread([&] { next = s->execute("SELECT SYSTEM$WAIT(1)", {}, 10, 0); });
    const auto sent = [&] {
      for (const auto& r : fake_->transcript())
        if (r.body.find("SYSTEM$WAIT(1)") != std::string::npos) return true;
      return false;
    };
    while (!sent()) std::this_thread::yield();
  };
  while (!s->cancel_running()) std::this_thread::yield();
  follower.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::cancelled);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->rows.size(), 1u);

  std::string next_id;
  for (const auto& r : fake_->transcript())
    if (r.body.find("SYSTEM$WAIT(1)") != std::string::npos)
      for (const auto& [k, v] : r.query)
        if (k == "requestId") next_id = v;
  ASSERT_FALSE(next_id.empty());
  std::size_t aborts = 0;
  for (const auto& r : fake_->transcript())
    if (r.path == "/queries/v1/abort-request") {
      ++aborts;
      EXPECT_EQ(r.body.find(next_id), std::string::npos) << r.body;
    }
  EXPECT_GE(aborts, 1u);
}

TEST_F(SnowflakeSessionTest, CancelLeavesAnExportBesideItRunning) {
  // Each statement's first request is held while it runs, so the export's is
  // in flight when the editor's statement is cancelled.
  start(4, std::chrono::seconds(10));
  auto s = open();
  ASSERT_TRUE(s);
  const auto sent = [&](std::string_view text) {
    for (const auto& r : fake_->transcript())
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  };
  RowsSink sink;
  core::Status exported = core::Error::internal("not run");
  std::thread exporter([&] { exported = s->stream("ZV_TEST", "SELECT SYSTEM$WAIT(1)", {}, sink); });
  core::Result<core::QueryResult> held = core::Error::internal("not run");
  std::thread runner([&] { held = s->execute("SELECT SYSTEM$WAIT(30)", {}, 10, 0); });
  while (!sent("SYSTEM$WAIT(1)") || !sent("SYSTEM$WAIT(30)")) std::this_thread::yield();
  ASSERT_TRUE(s->cancel_running());
  runner.join();
  exporter.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::cancelled);
  ASSERT_TRUE(exported) << exported.error().message;
}

TEST(SnowflakeSilentPeer, SignInEndsWithinTheConnectTimeOut) {
  common::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::snowflake;
  p->host = "127.0.0.1";
  p->port = peer.port();
  p->ssl_mode = core::SslMode::disable;
  p->username = "jsmith";
  p->connect_timeout_secs = 1;
  p->properties["account"] = "XY12345";
  core::ConnectionRequest req;
  req.profile = p;
  req.password = "pw";
  const auto start = std::chrono::steady_clock::now();
  auto s = SnowflakeSession::open(req);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().kind == ErrorKind::timeout || s.error().kind == ErrorKind::network)
      << s.error().message;
  EXPECT_GE(peer.accepted(), 1u);
  // Generous: the fault this guards against waited minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SnowflakeSessionTest, StreamsInPagesAndBatchesCommitOnTheSecondSession) {
  start(1000);
  auto s = open();
  ASSERT_TRUE(s);
  RowsSink sink;
  ASSERT_TRUE(s->stream("", "SELECT * FROM range(5000)", {}, sink));
  std::size_t total = 0;
  for (std::size_t n : sink.sizes) {
    EXPECT_LE(n, kStreamPageRows);
    total += n;
  }
  EXPECT_EQ(total, 5000u);
  RowsSink empty;
  ASSERT_TRUE(s->stream("", "SELECT * FROM T WHERE N < 0", {}, empty));
  EXPECT_EQ(empty.sizes, std::vector<std::size_t>{0});

  // A mismatch rolls everything back; a good batch commits.
  auto bad = s->execute_batch("", {core::BatchStatement{1, "DELETE FROM T WHERE N = 1", {}},
                                   core::BatchStatement{1, "DELETE FROM T WHERE N > 100", {}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::constraint);
  auto counted = s->execute("SELECT COUNT(*) FROM T", {}, 10, 0);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted->rows.at(0)[0].to_text(), "10");
  // Drawn as they run: between the two deletes the editor's session still
  // sees every row, since the batch's transaction is not committed yet.
  DrawnBatch source(*s, {"DELETE FROM T WHERE N = 0", "DELETE FROM T WHERE N = 1"});
  auto good = s->execute_batch("", source);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(source.seen_between, "10");
  counted = s->execute("SELECT COUNT(*) FROM T", {}, 10, 0);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted->rows.at(0)[0].to_text(), "8");
  EXPECT_EQ(count("/session/v1/login-request"), 2u);
  EXPECT_TRUE(s->close());
  EXPECT_EQ(sign_outs(), 2u);
  EXPECT_EQ(fake_->sessions_open(), 0u);
}

// A session that expires inside BEGIN is not signed in again behind the
// user's back: the statement fails with the lost-transaction text, the
// session says the transaction is gone, nothing of it is committed, and
// outside a transaction the renewal goes on as before.
TEST_F(SnowflakeSessionTest, ASessionExpiringInsideATransactionLosesItAloud) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->transaction_open(), false);
  ASSERT_TRUE(s->execute("BEGIN TRANSACTION", {}, 1, 0));
  EXPECT_EQ(s->transaction_open(), true);
  ASSERT_TRUE(s->execute("INSERT INTO T VALUES (100)", {}, 1, 0));
  fake_->advance_clock(std::chrono::hours(5));

  auto lost = s->execute("INSERT INTO T VALUES (101)", {}, 1, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, std::string(kSessionExpiredRolledBack));
  EXPECT_EQ(lost.error().action, std::string(core::kLostTransactionAction));
  EXPECT_EQ(s->transaction_open(), false);

  // The row of the lost transaction is gone and the later one never ran.
  auto counted = s->execute("SELECT COUNT(*) FROM T WHERE N >= 100", {}, 10, 0);
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(*counted->rows.at(0).at(0).to_text(), "0");

  // A COMMIT after the loss commits nothing of it, and is no transaction.
  (void)s->execute("COMMIT", {}, 1, 0);
  EXPECT_EQ(s->transaction_open(), false);

  // Outside a transaction an expired session is signed in again and the
  // statement repeated.
  fake_->advance_clock(std::chrono::hours(5));
  const std::size_t logins = count("/session/v1/login-request");
  auto renewed = s->execute("SELECT COUNT(*) FROM T", {}, 10, 0);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(count("/session/v1/login-request"), logins + 1);
}

// A catalog read that signed in again inside the user's transaction took it
// away too: the next editor statement says so instead of running outside it.
TEST_F(SnowflakeSessionTest, ARenewalOnTheSideEndsTheEditorsTransaction) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->execute("BEGIN TRANSACTION", {}, 1, 0));
  ASSERT_TRUE(s->execute("INSERT INTO T VALUES (200)", {}, 1, 0));
  fake_->advance_clock(std::chrono::hours(5));
  auto side = s->query("", "SELECT 1", {}, {});
  ASSERT_TRUE(side) << side.error().message;
  const std::size_t sent = fake_->transcript().size();
  auto lost = s->execute("COMMIT", {}, 1, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().action, std::string(core::kLostTransactionAction));
  EXPECT_EQ(fake_->transcript().size(), sent) << "nothing is sent for the lost transaction";
  EXPECT_EQ(s->transaction_open(), false);
}

TEST_F(SnowflakeSessionTest, ExplainShowsTheJoinAsATreeNamingItsTables) {
  auto s = open();
  ASSERT_TRUE(s);
  auto open_result = s->execute("SELECT N FROM T ORDER BY N", {}, 2, 0);
  ASSERT_TRUE(open_result && open_result->has_more);
  auto plan = s->explain("SELECT O.ID FROM ORDERS O JOIN T ON T.N = O.ID;;", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(plan->plan);
  std::vector<std::string> tables;
  std::size_t depth = 0;
  const std::function<void(const core::PlanNode&, std::size_t)> walk = [&](const core::PlanNode& n,
                                                                           std::size_t d) {
    depth = std::max(depth, d);
    if (n.detail) tables.push_back(*n.detail);
    for (const auto& c : n.children) walk(c, d + 1);
  };
  walk(*plan->plan, 0);
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"ORDERS", "T"}));
  EXPECT_GE(depth, 2u);
  // The explain ran as an editor statement: the earlier result is closed.
  EXPECT_FALSE(s->fetch_more(10));
  auto analyzed = s->explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(analyzed);
  EXPECT_EQ(analyzed.error().kind, ErrorKind::unsupported);
}

TEST_F(SnowflakeSessionTest, ConcurrentBatchesEachCommitWhole) {
  auto s = open();
  ASSERT_TRUE(s);
  // On one shared batch session, interleaved BEGINs and COMMITs would fail
  // one batch or commit half of the other.
  const auto batch = [](int base) {
    std::vector<core::BatchStatement> b;
    for (int i = 0; i < 4; ++i)
      b.push_back({1, "INSERT INTO T VALUES (" + std::to_string(base + i) + ")", {}});
    return b;
  };
  core::Result<std::vector<std::uint64_t>> first = core::Error::internal("not run");
  core::Result<std::vector<std::uint64_t>> second = core::Error::internal("not run");
  std::thread a([&] { first = s->execute_batch("", batch(100)); });
  std::thread b([&] { second = s->execute_batch("", batch(200)); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  auto counted = s->execute("SELECT COUNT(*) FROM T", {}, 10, 0);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted->rows.at(0)[0].to_text(), "18");
}

// Snowflake's everyday words run as Snowflake runs them, and what Snowflake
// refuses is refused with its own code and text.
TEST_F(SnowflakeSessionTest, SnowflakesTypesFunctionsAndRefusalsAreItsOwn) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto ok = [&](std::string_view sql) {
    auto r = s->execute(sql, {}, 100, 0);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return r;
  };
  ASSERT_TRUE(
      ok("CREATE TABLE W (ID NUMBER, PLACED TIMESTAMP_NTZ, SEEN TIMESTAMP_NTZ(9), "
         "DOC VARIANT, CODE VARCHAR(3), \"note\" STRING(2))"));
  // NUMBER is NUMBER(38,0): 1.5 is stored as 2.
  auto inserted =
      ok("INSERT INTO W (ID, PLACED, DOC, CODE) SELECT 1.5, '2024-01-02 03:04:05', "
         "PARSE_JSON('{\"a\":1}'), 'abc' UNION ALL SELECT 7, NULL, NULL, NULL");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->affected, 2u);

  const struct {
    std::string_view sql;
    std::vector<std::string> column;
  } reads[] = {
      {"SELECT ID FROM W ORDER BY ID", {"2", "7"}},
      {"SELECT IFF(ID = 2, 'two', 'other') FROM W ORDER BY ID", {"two", "other"}},
      {"SELECT CAST('12.5' AS NUMBER)", {"13"}},
      {"SELECT '12.5'::NUMBER(4, 1)", {"12.5"}},
      {"SELECT 7 AS NUMBER", {"7"}},
      {"SELECT TRY_PARSE_JSON('{') IS NULL", {"true"}},
      {"SELECT CODE FROM W WHERE DOC IS NOT NULL", {"abc"}},
  };
  for (const auto& c : reads) {
    auto r = ok(c.sql);
    if (!r) continue;
    std::vector<std::string> seen;
    for (const auto& row : r->rows) seen.push_back(row[0].to_text().value_or("NULL"));
    EXPECT_EQ(seen, c.column) << c.sql;
  }

  // SHOW with LIKE matches without regard to case, within the scope named.
  const struct {
    std::string_view sql;
    std::vector<std::string> names;
  } shows[] = {
      {"SHOW TABLES LIKE 'w'", {"W"}},
      {"SHOW TABLES LIKE '%R%' IN SCHEMA ZV_TEST.PUBLIC", {"ORDERS"}},
      {"SHOW VIEWS LIKE 'big%' IN DATABASE", {"BIG_ORDERS"}},
      {"SHOW SCHEMAS LIKE 'pub%'", {"PUBLIC"}},
      {"SHOW DATABASES LIKE 'zv%'", {"ZV_TEST"}},
      {"SHOW TABLES LIKE 'nothing'", {}},
  };
  for (const auto& c : shows) {
    auto r = ok(c.sql);
    if (!r) continue;
    std::size_t at = 0;
    while (at < r->columns.size() && r->columns[at].name != "name") ++at;
    ASSERT_LT(at, r->columns.size()) << c.sql;
    std::vector<std::string> seen;
    for (const auto& row : r->rows) seen.push_back(row[at].to_text().value_or("NULL"));
    EXPECT_EQ(seen, c.names) << c.sql;
  }

  // A MERGE is a change: its counts, summed.
  auto merged =
      ok("MERGE INTO W USING (SELECT 2 AS ID, 'new' AS CODE UNION ALL SELECT 9, 'add') S "
         "ON W.ID = S.ID WHEN MATCHED THEN UPDATE SET CODE = S.CODE "
         "WHEN NOT MATCHED THEN INSERT (ID, CODE) VALUES (S.ID, S.CODE)");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->affected, 2u);
  EXPECT_TRUE(merged->columns.empty());

  const struct {
    std::string_view sql;
    std::string_view code;
    std::string_view text;
    ErrorKind kind = ErrorKind::server;  // a code the engine does not class
  } refusals[] = {
      {"INSERT INTO W (ID, CODE) VALUES (3, 'abcdef')", "100074",
       "String 'abcdef' is too long and would be truncated"},
      {"UPDATE W SET \"note\" = 'abc'", "100074",
       "String 'abc' is too long and would be truncated"},
      {"MERGE INTO W USING (SELECT 2 AS ID) S ON W.ID = S.ID "
       "WHEN MATCHED THEN UPDATE SET CODE = 'four'",
       "100074", "String 'four' is too long and would be truncated"},
      {"SELECT PARSE_JSON('{\"a\":')", "100069", "Error parsing JSON: "},
      {"SHOW TABLES IN SCHEMA NOPE", "002003",
       "SQL compilation error:\nSchema 'NOPE' does not exist or not authorized.",
       ErrorKind::not_found},
      {"SHOW TABLES LIKE 'W' IN DATABASE NOPE", "002003",
       "SQL compilation error:\nDatabase 'NOPE' does not exist or not authorized.",
       ErrorKind::not_found},
  };
  for (const auto& c : refusals) {
    auto r = s->execute(c.sql, {}, 100, 0);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code.value_or(""), c.code) << c.sql;
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    if (c.code == "100069")
      EXPECT_THAT(r.error().message, ::testing::StartsWith(std::string(c.text))) << c.sql;
    else
      EXPECT_EQ(r.error().message, c.text) << c.sql;
  }
  // The refused writes left the rows as they were.
  auto codes = ok("SELECT ID || ':' || COALESCE(CODE, '-') FROM W ORDER BY ID");
  ASSERT_TRUE(codes);
  std::vector<std::string> seen;
  for (const auto& row : codes->rows) seen.push_back(row[0].to_text().value_or("NULL"));
  EXPECT_EQ(seen, (std::vector<std::string>{"2:new", "7:-", "9:add"}));
}

// Names, keys and values as Snowflake answers them: unquoted names are upper
// case and a quoted one must match exactly; keys are declared, not enforced,
// so an edit by a key that two rows share is refused by its count; FLOAT is
// 64-bit; zoned timestamps carry their time; there is no UUID type.
TEST_F(SnowflakeSessionTest, NamesKeysAndValuesAsSnowflakeAnswersThem) {
  for (const char* format : {"JSON", "ARROW"}) {
    SCOPED_TRACE(format);
    start(4);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->execute(std::string("ALTER SESSION SET QUERY_RESULT_FORMAT = '") + format + "'",
                           {}, 10, 0));
    const auto ok = [&](const std::string& sql) {
      auto r = s->execute(sql, {}, 100, 0);
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
      return r;
    };
    ASSERT_TRUE(ok("create table keyed (id int primary key, note varchar, f float, "
                   "tz timestamp_tz, ltz timestamp_ltz)"));
    ASSERT_TRUE(ok("create table \"Mixed\" (\"lower\" int)"));
    ASSERT_TRUE(ok("insert into keyed values (1, 'a', 0.1, '2024-01-02 03:04:05+00:00', "
                   "'2024-01-02 03:04:05+00:00'), (1, 'b', 1.5, NULL, NULL)"));

    const struct {
      std::string sql;
      std::string value;    // the first row's cells, joined by "|", when it runs
      std::string refusal;  // the error's words, when refused
    } cases[] = {
        {"select table_name from information_schema.tables where table_name ilike 'keyed'",
         "KEYED", ""},
        {"select count(*) from keyed where id = 1", "2", ""},
        {"select * from \"KEYED\" order by note", "1|a|0.1|2024-01-02 03:04:05.000000000 +00:00|"
                                                   "2024-01-02 03:04:05.000000000",
         ""},
        {"select f * 3 from KEYED where note = 'a'", "0.30000000000000004", ""},
        {"select \"lower\" from \"Mixed\"", "", ""},
        {"select * from \"keyed\"", "", "Object '\"keyed\"' does not exist or not authorized."},
        {"select * from PUBLIC.\"keyed\"", "",
         "Object 'PUBLIC.\"keyed\"' does not exist or not authorized."},
        {"select * from mixed", "", "Object 'MIXED' does not exist or not authorized."},
        {"select \"note\" from keyed", "", "invalid identifier '\"note\"'"},
        {"select lower from \"Mixed\"", "", "invalid identifier 'LOWER'"},
        {"insert into keyed (id) values (NULL)", "", "NULL"},
        {"select length(uuid_string())", "36", ""},
        {"create table tokens (id uuid)", "", "Unsupported data type 'UUID'."},
        {"select cast('x' as uuid)", "", "Unsupported data type 'UUID'."},
    };
    for (const auto& c : cases) {
      auto r = s->execute(c.sql, {}, 100, 0);
      if (c.refusal.empty()) {
        ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
        if (c.value.empty()) continue;
        ASSERT_FALSE(r->rows.empty()) << c.sql;
        std::string got;
        for (const auto& cell : r->rows[0]) got += (got.empty() ? "" : "|") + cell.to_text().value_or("");
        EXPECT_EQ(got, c.value) << c.sql;
      } else {
        ASSERT_FALSE(r) << c.sql << " ran";
        EXPECT_THAT(r.error().message + " " + r.error().detail.value_or(""),
                    ::testing::HasSubstr(c.refusal))
            << c.sql;
      }
    }
    // An edit by the declared key of two rows matches both and saves nothing.
    auto edit = s->execute_batch(
        "", {core::BatchStatement{1, "UPDATE KEYED SET NOTE = 'c' WHERE ID = 1", {}}});
    ASSERT_FALSE(edit);
    EXPECT_THAT(edit.error().message, ::testing::HasSubstr("Expected to change 1 row(s) but 2"));
    auto notes = ok("select note from keyed order by note");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->rows.size(), 2u);
    EXPECT_EQ(notes->rows[0][0].to_text().value_or(""), "a");
    EXPECT_EQ(notes->rows[1][0].to_text().value_or(""), "b");
    auto keys = ok("show primary keys in table keyed");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->rows.size(), 1u);
    // The explorer reads a quoted lower-case name as it is and quotes it back.
    core::ObjectRef mixed;
    mixed.kind = core::ObjectKind::table;
    mixed.database = "ZV_TEST";
    mixed.schema = "PUBLIC";
    mixed.name = "Mixed";
    auto structure = s->table_structure(mixed);
    ASSERT_TRUE(structure) << structure.error().message;
    ASSERT_EQ(structure->columns.size(), 1u);
    EXPECT_EQ(structure->columns[0].name, "lower");
    mixed.name = "MIXED";
    EXPECT_FALSE(s->table_structure(mixed));
  }
}

}  // namespace
}  // namespace zv::engines::snowflake
