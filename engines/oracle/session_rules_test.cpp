// An Oracle session end to end on the fake client library: what reaches the
// server when connecting, what every failed connect leaves behind, the limits
// of a page, the editor's turn and transactions, and the pool's sessions
// after a failing export.

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/adapter.h"
#include "engines/oracle/connect.h"
#include "engines/oracle/server_info.h"
#include "engines/oracle/session.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using core::SslMode;
using ::testing::HasSubstr;
using ::testing::Not;

// Restarts one character after the last hit, so overlapping matches count too. That matters for
// "\ncommit\n": two commits in a row, "\ncommit\ncommit\n", share the middle newline and match at
// 0 and 7, which gives 2. Skipping the whole match would give 1.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Replaces one text of the folder's fixture, as a server fact would differ.
void edit_fixture(const testing::FakeOciFolder& f, const std::string& from, const std::string& to) {
  std::string fixture;
  {
    // The inner scope closes the reading stream before the same path is opened for writing below.
    std::ifstream in(f.path + "/fake_oci.json");
    fixture.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = fixture.find(from);
  // A fatal assertion in a helper leaves the helper, not the calling test: on a miss the failure
  // is recorded, the file stays unchanged and the test goes on.
  ASSERT_NE(at, std::string::npos) << from;
  fixture.replace(at, from.size(), to);
  // The temporary stream truncates the file and is closed at the end of this statement, so the new
  // text is on disk when the helper returns.
  std::ofstream(f.path + "/fake_oci.json") << fixture;
}

// An empty `password` selects the folder's own valid one, so a test of a refused logon has to pass
// some non-empty text.
core::ConnectionRequest request_for(const testing::FakeOciFolder& f,
                                    SslMode mode = SslMode::disable, std::string password = "") {
  // Created as a non-const object, which is what makes it legal for tests to cast the request's
  // const profile back and change a field before connecting.
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::oracle;
  p->host = "127.0.0.1";
  p->port = static_cast<std::uint16_t>(f.port);
  p->database = f.service;
  p->username = f.user;
  p->ssl_mode = mode;
  p->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = std::move(p);
  r.password = password.empty() ? f.password : password;
  return r;
}

// Each call of the factory answers with the one client given here, and the lambda's copy of the
// pointer keeps that client alive as long as the adapter holds the factory.
std::shared_ptr<core::Adapter> adapter_of(std::shared_ptr<Client> client) {
  return make_adapter([client]() -> core::Result<std::shared_ptr<Client>> { return client; });
}

// Separates the address that is dialled from the name that is verified: the tunnel's end supplies
// the first, the profile's host the second.
TEST(OracleSessionConnect, AVerifyFullTunnelOnIpv6ReachesTheServerWithTheConfiguredHostsName) {
  auto folder = testing::make_fake_folder();
  edit_fixture(*folder, R"("host": "127.0.0.1")", R"("host": "::1")");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto r = request_for(*folder, SslMode::verify_full);
  auto p = std::const_pointer_cast<core::ConnConfig>(r.profile);
  p->host = "db.example";
  // Differs from the tunnel's port on purpose: the expected connect string holds the folder's
  // port, so 2484 showing up there would fail the test.
  p->port = 2484;
  // Given in seconds, while the connect string counts `expire_time` in minutes, so 60 must arrive
  // as 1.
  p->options.keepalive_secs = 60;
  r.tunnel = core::SocketAddress::parse("::1", static_cast<std::uint16_t>(folder->port));
  auto conn = open_connection(*client, r);
  ASSERT_TRUE(conn) << conn.error().message;
  (*conn)->close();
  // The IPv6 address needs its brackets, or its colons would run into the port. The 10 comes from
  // `request_for`, the 1 from the keepalive above, and the closing newline pins that no further
  // option follows the certificate's name.
  EXPECT_THAT(folder->transcript(),
              HasSubstr("connect tcps://[::1]:" + std::to_string(folder->port) +
                        "/FREEPDB1?connect_timeout=10&retry_count=0&expire_time=1&"
                        "ssl_server_dn_match=true&ssl_server_cert_dn=\"CN=db.example\"\n"));
}

// The password is the word "logon", which also occurs in the server's text for ORA-01017. The
// message must lose that word and still keep the part that explains the refusal.
TEST(OracleSessionConnect, ARefusedLogonIsAuthWithThePasswordMasked) {
  auto folder = testing::make_fake_folder();
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  // A wrong password that the server's own message happens to hold.
  auto refused = adapter_of(client)->connect(request_for(*folder, SslMode::disable, "logon"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().code, "ORA-01017");
  EXPECT_THAT(refused.error().message, HasSubstr("invalid username/password"));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("logon")));
  EXPECT_EQ(folder->sessions().open, 0);
}

// `prefer` is expected to report no TLS at all, and `require` reports it as unverified, since
// verification starts at `verify_ca`.
TEST(OracleSessionConnect, ReportsTlsOnlyFromRequireOn) {
  auto folder = testing::make_fake_folder();
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  const struct {
    SslMode mode;
    bool tls, verified;
  } cases[] = {
      {SslMode::disable, false, false},   {SslMode::prefer, false, false},
      {SslMode::require, true, false},    {SslMode::verify_ca, true, true},
      {SslMode::verify_full, true, true},
  };
  for (const auto& c : cases) {
    auto info = adapter_of(client)->test(request_for(*folder, c.mode));
    ASSERT_TRUE(info) << info.error().message;
    // Fatal, so that a wrong presence ends the test here; the mode is printed as its number
    // because the loop covers five of them.
    ASSERT_EQ(info->tls.has_value(), c.tls) << static_cast<int>(c.mode);
    if (info->tls) {
      EXPECT_EQ(info->tls->verified, c.verified);
      EXPECT_EQ(info->tls->mode, c.mode);
    }
  }
  EXPECT_EQ(folder->sessions().open, 0);
}

// Breaks one step of the connection's setup per case, after the logon itself has succeeded, and
// expects both `connect` and `test` to log off again on their way out.
TEST(OracleSessionConnect, EveryFailedConnectLeavesNoSessionOpen) {
  const struct {
    std::string fixture;
    ErrorKind kind;
  } cases[] = {
      {R"(, "faults": [{"match": "NLS_DATE_FORMAT", "error": 2248, "message": "invalid option"}])",
       ErrorKind::server},
      {R"(, "faults": [{"match": "'CON_NAME'", "error": 1031, "message": "insufficient privileges"}])",
       ErrorKind::permission},
      // The serial is refused and so is the SID it falls back to.
      {R"(, "refuse_jdwp": true, "faults": [{"match": "'SID') FROM DUAL", "error": 1031,
          "message": "insufficient privileges"}])",
       ErrorKind::permission},
      {R"(, "faults": [{"match": "'CON_NAME'", "disconnect": true}])", ErrorKind::network},
  };
  // A fresh folder per case keeps the faults apart and lets the transcript counts below cover just
  // this case's two attempts.
  for (const auto& c : cases) {
    auto folder = testing::make_fake_folder(c.fixture);
    auto client = testing::fake_client(*folder);
    ASSERT_TRUE(client);
    auto adapter = adapter_of(client);
    auto session = adapter->connect(request_for(*folder));
    ASSERT_FALSE(session) << c.fixture;
    EXPECT_EQ(session.error().kind, c.kind) << c.fixture << ": " << session.error().message;
    auto tested = adapter->test(request_for(*folder));
    ASSERT_FALSE(tested) << c.fixture;
    EXPECT_EQ(folder->sessions().open, 0) << c.fixture;
    const std::string log = folder->transcript();
    // Compares logons with logoffs as well as the open count, so the cleanup is seen as an
    // explicit logoff for each successful logon, including the case where the server disconnects.
    EXPECT_EQ(count_of(log, "logon user=ZV ok"), count_of(log, "logoff user=ZV")) << c.fixture;
  }
}

// The counterpart of the third case above: with the serial refused but the SID readable,
// connecting must succeed.
TEST(OracleSessionConnect, ARefusedSerialStillConnectsOnTheSid) {
  auto folder = testing::make_fake_folder(R"(, "refuse_jdwp": true)");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto session = adapter_of(client)->connect(request_for(*folder));
  ASSERT_TRUE(session) << session.error().message;
  // Runs a statement to show that the session works after the fallback and was not merely opened.
  auto r = (*session)->execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_TRUE((*session)->close());
  EXPECT_EQ(folder->sessions().open, 0);
}

// The fake's sessions with a C++ exception where a test asks for one: at the
// logon, in a statement's preparation, or in a fetch.
enum class Throw { none, logon, prepare, fetch };

// Passes each call on to the real fake statement except `fetch`, which looks at the flag first.
// The flag is read on each call, so raising it also affects a result that is already open.
class ThrowingStatement final : public Statement {
 public:
  ThrowingStatement(std::unique_ptr<Statement> inner, const std::atomic<Throw>& when)
      : inner_(std::move(inner)), when_(when) {}
  StatementType type() const override { return inner_->type(); }
  DbResult<std::vector<std::string>> bind_names() override { return inner_->bind_names(); }
  DbStatus bind_text(std::string_view n, std::optional<std::string_view> v) override {
    return inner_->bind_text(n, v);
  }
  DbStatus bind_text(std::uint32_t p, std::optional<std::string_view> v) override {
    return inner_->bind_text(p, v);
  }
  DbStatus bind_int(std::uint32_t p, std::int64_t v) override { return inner_->bind_int(p, v); }
  DbStatus bind_int_out(std::string_view n) override { return inner_->bind_int_out(n); }
  DbResult<std::optional<std::int64_t>> out_int(std::string_view n) override {
    return inner_->out_int(n);
  }
  DbStatus execute() override { return inner_->execute(); }
  DbResult<std::uint64_t> row_count() override { return inner_->row_count(); }
  const std::vector<ColumnInfo>& columns() const override { return inner_->columns(); }
  DbResult<bool> fetch() override {
    // Thrown before the inner fetch, so the wrapped statement has not moved when the exception
    // leaves.
    if (when_ == Throw::fetch) throw std::runtime_error("out of memory in fetch");
    return inner_->fetch();
  }
  Value value(std::size_t c, const ReadLimit& l) override { return inner_->value(c, l); }

 private:
  std::unique_ptr<Statement> inner_;
  // Refers to the client's `when` and does not own it; the `ThrowingClient` must outlive its
  // statements and connections.
  const std::atomic<Throw>& when_;
};

// Wraps the statements it prepares so that the flag reaches their fetches; the other calls go
// straight to the inner connection.
class ThrowingConnection final : public Connection {
 public:
  ThrowingConnection(std::unique_ptr<Connection> inner, const std::atomic<Throw>& when)
      : inner_(std::move(inner)), when_(when) {}
  DbResult<std::unique_ptr<Statement>> prepare(std::string_view sql,
                                               const PrepareOptions& o) override {
    // Comes before the inner call, so the SQL never reaches the fake library in this mode.
    if (when_ == Throw::prepare) throw std::runtime_error("out of memory in prepare");
    auto s = inner_->prepare(sql, o);
    // Ordinary database errors pass through unchanged; a wrapper is built just for a prepared
    // statement.
    if (!s) return std::unexpected(s.error());
    return std::make_unique<ThrowingStatement>(std::move(*s), when_);
  }
  DbStatus commit() override { return inner_->commit(); }
  DbStatus rollback() override { return inner_->rollback(); }
  DbStatus break_execution() override { return inner_->break_execution(); }
  DbResult<bool> transaction_in_progress() override { return inner_->transaction_in_progress(); }
  bool server_status_normal() override { return inner_->server_status_normal(); }
  DbResult<std::string> server_banner() override { return inner_->server_banner(); }
  DbResult<std::string> server_version() override { return inner_->server_version(); }
  DbStatus ping() override { return inner_->ping(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Connection> inner_;
  const std::atomic<Throw>& when_;
};

// Owns the flag that its connections and their statements share, so a test can switch the failing
// step in the middle of a session.
class ThrowingClient final : public Client {
 public:
  explicit ThrowingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}
  DbResult<std::unique_ptr<Connection>> connect(const ConnectParams& p) override {
    if (when == Throw::logon) throw std::runtime_error("out of memory in logon");
    auto c = inner_->connect(p);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<ThrowingConnection>(std::move(*c), when);
  }
  std::string client_version() const override { return inner_->client_version(); }
  // Atomic because the test changes it while the session may read it on another thread.
  std::atomic<Throw> when{Throw::none};

 private:
  std::shared_ptr<Client> inner_;
};

// Drives one session through three failures in turn. Each must come back as an `internal` error
// prefixed with its operation (connect, query, fetch) instead of escaping as an exception, and the
// session must stay usable.
TEST(OracleSessionFailures, AnExceptionBecomesAnInternalErrorOfItsOperation) {
  auto folder = testing::make_fake_folder();
  auto fake = testing::fake_client(*folder);
  ASSERT_TRUE(fake);
  auto client = std::make_shared<ThrowingClient>(fake);
  auto adapter = adapter_of(client);

  client->when = Throw::logon;
  auto refused = adapter->connect(request_for(*folder));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::internal);
  EXPECT_EQ(refused.error().message, "connect task failed: out of memory in logon");

  // Has to be lowered before connecting, and `prepare` raised only afterwards, because connecting
  // runs setup statements of its own that would hit the same throw.
  client->when = Throw::none;
  auto session = adapter->connect(request_for(*folder));
  ASSERT_TRUE(session) << session.error().message;
  core::Session& s = **session;
  client->when = Throw::prepare;
  auto ran = s.execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ErrorKind::internal);
  EXPECT_EQ(ran.error().message, "query task failed: out of memory in prepare");

  client->when = Throw::none;
  // Yields 30 rows for a page of 10, so 20 are left and the result stays open for the failing
  // fetch.
  auto first = s.execute(
      "WITH n(i) AS (SELECT 1 FROM dual UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "SELECT i FROM n",
      {}, 10, 0);
  ASSERT_TRUE(first) << first.error().message;
  // Without an open result `fetch_more` would fail for another reason and the checks below would
  // prove nothing.
  ASSERT_TRUE(first->has_more);
  client->when = Throw::fetch;
  auto page = s.fetch_more(10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::internal);
  EXPECT_EQ(page.error().message, "fetch task failed: out of memory in fetch");
  client->when = Throw::none;
  // The result is gone, and the session goes on.
  EXPECT_EQ(s.fetch_more(10).error().message,
            "No more rows: the result was closed by a newer query.");
  // A new statement must work after the broken fetch, which shows that the failure gave back the
  // editor's turn.
  auto after = s.execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(s.close());
  EXPECT_EQ(folder->sessions().open, 0);
}

// The folder and client are shared by the whole suite, while each test gets a session of its own.
// The transcript therefore grows across tests: compare counts before and after, or look for SQL
// that no other test runs.
class OracleSessionRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::make_fake_folder(
                  R"(, "faults": [{"match": "/*hold*/", "hold": true}],
      "tables": [{"name": "ROWS_250000", "columns": [["ID", "NUMBER"]], "generate": 250000}])")
                  .release();
    client_ = new std::shared_ptr<Client>(testing::fake_client(*folder_));
  }
  static void TearDownTestSuite() {
    // The client goes before the folder it was made from.
    delete client_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_TRUE(*client_);
    auto s = adapter_of(*client_)->connect(request_for(*folder_));
    ASSERT_TRUE(s) << s.error().message;
    // `pool()` belongs to `OracleSession` and not to the general session interface, hence the
    // cast.
    session_ = std::dynamic_pointer_cast<OracleSession>(*s);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // `TearDown` also runs when `SetUp` stopped at a fatal assertion, and the pointer is then
    // still null.
    if (session_) {
      EXPECT_TRUE(session_->close());
    }
  }

  // A committed table of `rows` numbered rows.
  std::string table_of(int rows) {
    // Tests share one fake database, so a fixed name could collide with another test's table.
    const std::string t = testing::unique_name("RULES");
    EXPECT_TRUE(session_->execute("CREATE TABLE " + t + " (ID NUMBER)", {}, 10, 0));
    auto filled = session_->execute(
        "INSERT INTO " + t + " WITH n(i) AS (SELECT 1 FROM dual UNION ALL SELECT i + 1 FROM n " +
            "WHERE i < " + std::to_string(rows) + ") SELECT i FROM n",
        {}, 10, 0);
    // A non-fatal check, since the fatal macros need a function that returns void.
    EXPECT_TRUE(filled) << filled.error().message;
    return t;
  }
  // The row count as a pooled session, apart from the editor's, reads it.
  std::string seen_elsewhere(const std::string& table) {
    // `query` runs on a pooled session, so changes still uncommitted on the editor's connection do
    // not count here.
    auto r = session_->query("", "SELECT COUNT(*) FROM " + table, {}, core::CellLimits{});
    // Returned as the text, so a failed comparison with the expected count prints the server's
    // error.
    if (!r) return r.error().message;
    return std::get<core::Cell::Number>(r->rows.at(0).at(0).v).value;
  }

  static inline testing::FakeOciFolder* folder_ = nullptr;
  static inline std::shared_ptr<Client>* client_ = nullptr;
  std::shared_ptr<OracleSession> session_;
};

// The three reads continue one result: the first page takes row 1, the request for 0 rows takes
// row 2, and the request for 250000 is cut to rows 3 to 100002. With 149998 rows left, `has_more`
// must still be true.
TEST_F(OracleSessionRulesTest, FetchMoreReadsOneRowForZeroAndAtMostAHundredThousand) {
  auto first = session_->execute("SELECT ID FROM ROWS_250000 ORDER BY ID", {}, 1, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 1u);
  auto one = session_->fetch_more(0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->rows.size(), 1u);
  EXPECT_TRUE(one->has_more);
  auto most = session_->fetch_more(250000);
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->rows.size(), 100000u);
  EXPECT_TRUE(most->has_more);
  EXPECT_EQ(most->rows.front()[0], core::Cell::number("3"));
}

TEST_F(OracleSessionRulesTest, StatementsNameTheirCommandAndDdlEndsATransactionWithoutOurCommit) {
  const std::string t = table_of(1);
  auto select = session_->execute("SELECT ID FROM " + t, {}, 10, 0);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->command, "SELECT");
  // A SELECT carries no affected count at all, as opposed to a count of zero.
  EXPECT_FALSE(select->affected);
  auto block = session_->execute("BEGIN NULL; END;", {}, 10, 0);
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(block->command, "BEGIN");
  // Without a transaction an UPDATE is committed at once.
  auto update = session_->execute("UPDATE " + t + " SET ID = 7", {}, 10, 0);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->command, "UPDATE");
  EXPECT_EQ(update->affected, 1u);
  auto seen = session_->query("", "SELECT ID FROM " + t, {}, core::CellLimits{});
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->rows.at(0).at(0), core::Cell::number("7"));

  // Opens the user's transaction, so the following INSERT stays uncommitted and the pooled session
  // still counts 1 row.
  ASSERT_TRUE(session_->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
  ASSERT_TRUE(session_->execute("INSERT INTO " + t + " VALUES (2)", {}, 10, 0));
  EXPECT_EQ(seen_elsewhere(t), "1");
  // Taken as a baseline because the shared transcript already holds commits from earlier
  // statements.
  const std::size_t commits = count_of(folder_->transcript(), "\ncommit\n");
  ASSERT_TRUE(session_->execute("CREATE TABLE " + t + "_D (ID NUMBER)", {}, 10, 0));
  // Oracle commits implicitly at DDL. An unchanged number of commit calls, together with the
  // second row now visible elsewhere, shows that the server ended the transaction and the session
  // sent no commit.
  EXPECT_EQ(count_of(folder_->transcript(), "\ncommit\n"), commits);
  EXPECT_EQ(seen_elsewhere(t), "2");
  // Autocommit again: the next change is seen at once.
  ASSERT_TRUE(session_->execute("INSERT INTO " + t + " VALUES (3)", {}, 10, 0));
  EXPECT_EQ(seen_elsewhere(t), "3");
}

TEST_F(OracleSessionRulesTest, AQueryOfAChangeRunsNothingAndAFailingSinkGivesItsSessionBack) {
  const std::string t = table_of(1000);
  auto insert = session_->query("", "INSERT INTO " + t + " VALUES (0)", {}, core::CellLimits{});
  ASSERT_FALSE(insert);
  // Refused as a wrong kind of input and not as a server error; the unchanged count of 1000
  // confirms that no row went in.
  EXPECT_EQ(insert.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(seen_elsewhere(t), "1000");

  struct Failing : core::RowSink {
    int calls = 0;
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
      ++calls;
      return std::unexpected(core::Error::storage("disk full"));
    }
  } sink;
  // Read after `seen_elsewhere` has used the pool, so that a session is already there to be lent
  // to the export and given back.
  const std::size_t idle = session_->pool().idle_count();
  auto streamed = session_->stream("", "SELECT ID FROM " + t, {}, sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "disk full");
  // The first failed push must end the export; a second call would mean that rows were still being
  // sent to a sink that had failed.
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(session_->pool().idle_count(), idle);
  EXPECT_EQ(folder_->sessions().in_use, 0);
  EXPECT_EQ(seen_elsewhere(t), "1000");  // on the session the export gave back
}

// A statement that runs replaces the open result, so the refusal has to come before that result is
// closed.
TEST_F(OracleSessionRulesTest, AReadOnlyRefusalKeepsTheOpenResult) {
  auto ro = request_for(*folder_);
  std::const_pointer_cast<core::ConnConfig>(ro.profile)->read_only = true;
  auto session = adapter_of(*client_)->connect(ro);
  ASSERT_TRUE(session) << session.error().message;
  core::Session& s = **session;
  auto first = s.execute("SELECT ID FROM ROWS_250000 WHERE ID <= 250 ORDER BY ID", {}, 100, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_more);
  // No generated ID is below 0, so the refusal must come from the kind of statement and not from
  // the rows it would touch.
  auto del = s.execute("DELETE FROM ROWS_250000 WHERE ID < 0", {}, 100, 0);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, ErrorKind::permission);
  auto next = s.fetch_more(100);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->rows.size(), 100u);
  // The first page held rows 1 to 100; starting at 101 shows that the refused statement neither
  // reset nor advanced the result.
  EXPECT_EQ(next->rows.front()[0], core::Cell::number("101"));
  EXPECT_TRUE(s.close());
}

TEST_F(OracleSessionRulesTest, ASecondStatementWaitsForTheFirst) {
  // The held statement ends at its time-out, while nothing else runs.
  std::atomic<bool> held_done{false}, second_started{false}, second_done{false};
  std::optional<core::Error> held_error;
  std::thread held([&] {
    // The last argument is a time-out of one second, which is what ends the held statement, as no
    // cancel is sent.
    auto r = session_->execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 1);
    if (!r) held_error = r.error();
    held_done = true;
  });
  // Waits up to 30 seconds (3000 times 10 ms) for the fake to report a session in use, so that the
  // first statement has the editor's turn before the second is started.
  for (int i = 0; i < 3000 && folder_->sessions().in_use == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread second([&] {
    // Set before the call, because the call itself is expected to block.
    second_started = true;
    auto r = session_->execute("SELECT 2 FROM dual", {}, 10, 0);
    EXPECT_TRUE(r) << r.error().message;
    second_done = true;
  });
  while (!second_started) std::this_thread::yield();
  // Gives the second statement time to reach the server if it wrongly did not wait, while staying
  // well below the one-second time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // On a slow machine the time-out may already have passed, and then the second statement is
  // allowed to have run.
  if (!held_done) {
    EXPECT_FALSE(second_done);
    EXPECT_THAT(folder_->transcript(), Not(HasSubstr("execute SELECT 2 FROM dual")));
  }
  // Both joins come before the checks: `held_error` is a plain optional written by the other
  // thread, and joining makes it visible here.
  held.join();
  second.join();
  ASSERT_TRUE(held_error);
  EXPECT_EQ(held_error->kind, ErrorKind::timeout);
  EXPECT_TRUE(second_done);
  // The transcript is shared by the suite, so this SQL text must stay unique to this test for both
  // searches to mean anything.
  EXPECT_THAT(folder_->transcript(), HasSubstr("execute SELECT 2 FROM dual"));
}

TEST_F(OracleSessionRulesTest, OffersNoUsersDocumentsKeysFilesOrOptions) {
  const core::EngineFeatures f = adapter_of(*client_)->features();
  for (bool on :
       {f.explorer, f.query_editor, f.grid_edit, f.import_export, f.cancel, f.ddl, f.schemas,
        f.materialized_views, f.explain, f.monitoring, f.transactions, f.schema_diff})
    EXPECT_TRUE(on);
  EXPECT_FALSE(f.backup);
  core::ObjectRef t;
  t.schema = "ZV";
  t.name = "DUAL";
  // Absent features answer in different ways: key roles and session options are empty successes,
  // setting an option is an `unsupported` error, and the optional interfaces are null pointers
  // that a caller has to check.
  auto roles = session_->key_roles(t);
  ASSERT_TRUE(roles) << roles.error().message;
  EXPECT_TRUE(roles->empty());
  EXPECT_TRUE(session_->session_options().empty());
  auto option = session_->set_session_option("NLS_SORT", "BINARY");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(session_->users(), nullptr);
  EXPECT_EQ(session_->documents(), nullptr);
  EXPECT_EQ(session_->keys(), nullptr);
  EXPECT_EQ(session_->file_ops(), nullptr);
}

}  // namespace
}  // namespace zv::engines::oracle
