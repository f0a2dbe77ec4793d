// The session against the fake Vertica in process: paging with a look-ahead
// row, counts from the OUTPUT result, autocommit around transactions,
// time-outs, explain and streams.

#include "engines/vertica/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "engines/vertica/adapter.h"
#include "engines/vertica/monitor.h"
#include "engines/vertica/test_support.h"
#include "testing/fake_vertica/fake_vertica.h"
#include "testing/test_pki.h"

namespace zv::engines::vertica {
namespace {

namespace fv = zv::testing::fake_vertica;
using core::ErrorKind;

// The fake's config and the request both take this value in start, and the read-only test passes
// it again when it builds a bare connection. Changing it here keeps the three in step.
constexpr char kPassword[] = "pw-of-the-session-test";
// The ORDER BY matters: the paging test expects row 101 to open the second page. With 250 rows,
// pages of 100 come out as 100, 100 and 50, and one page of 250 fits exactly.
constexpr char k250[] = "SELECT n FROM zv_rows_250 ORDER BY n";
// 10,000 rows, more than the fake sends in one write, then a wait: a result
// still running when the next statement comes.
constexpr char kHeld[] =
    "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 10001) "
    "SELECT v, CASE WHEN v > 10000 THEN sleep(60) END FROM s";

// Reads the whole file named by the build's macro into one string. A file that cannot be opened
// gives an empty string and no error here, so a wrong path shows up later as tables the tests
// cannot find.
std::string fixture_sql() {
  std::ifstream in(ZV_FAKE_VERTICA_FIXTURE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns the server for the length of a test. Tests declare it before their sessions, so on leaving
// the scope the sessions are destroyed first, while the server they talk to still exists.
struct Fixture {
  std::unique_ptr<fv::FakeVertica> fake;
  core::ConnectionRequest request;
};

// Starts a fake loaded with the fixture and builds a request that matches it. A fake that fails to
// start comes back as a null pointer inside the Fixture rather than as an error, which is why each
// caller asserts f.fake before anything else.
Fixture start(bool tls = false) {
  fv::Config c;
  c.password = kPassword;
  c.fixture_sql = fixture_sql();
  // The certificate goes to the server only when TLS is asked for, and ssl_mode below follows the
  // same flag. The two must agree: verify_full needs a server that presents a certificate, and the
  // CA set below comes from the same test PKI.
  if (tls) {
    c.cert_file = zv::testing::test_pki().cert;
    c.key_file = zv::testing::test_pki().key;
  }
  Fixture f;
  f.fake = fv::FakeVertica::start(c);
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::vertica;
  p->host = "127.0.0.1";
  // A null fake must not be dereferenced here, since the caller's assertion has not run yet. Port
  // 1 merely fills the field until that assertion stops the test.
  p->port = f.fake ? f.fake->port() : 1;
  p->database = "zv_test";
  p->username = "zv";
  p->ssl_mode = tls ? core::SslMode::verify_full : core::SslMode::disable;
  p->tls_files.ca_file = zv::testing::test_pki().ca;
  p->connect_timeout_secs = 5;
  // Tests that need another setting copy the ConnConfig, change the copy and put it into the
  // request before they open a session, as the read-only and invalid-profile tests do.
  f.request.profile = p;
  f.request.password = kPassword;
  return f;
}

// Returns the texts of the query events in the order the fake lists them, which the exact sequence
// checks rely on. Statements sent as parse and bind are recorded under kinds of their own, and
// tests that care about those read the events directly.
std::vector<std::string> queries(const fv::FakeVertica& fake) {
  std::vector<std::string> out;
  for (const auto& e : fake.events(fv::Event::Kind::query)) out.push_back(e.text);
  return out;
}

TEST(VerticaSessionPeer, OpensWithTheServersFacts) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto info = make_adapter()->test(f.request);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Vertica 24.1.0-0");
  EXPECT_EQ(info->user, "zv");
  EXPECT_EQ(info->database, "zv_test");
  // False because start() without an argument sets ssl_mode to disable.
  EXPECT_FALSE(info->tls);
  // test leaves nothing open: every connection it opened said Terminate,
  // which the fake records a moment after the answer (a bounded wait).
  for (int i = 0; i < 400 && f.fake->events(fv::Event::Kind::terminate).size() <
                                 f.fake->events(fv::Event::Kind::startup).size();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Startups and terminates are compared with each other rather than with a fixed number, so the
  // check holds however many connections the adapter's test opens. The wait above gives up after
  // 400 rounds of 5 ms, about two seconds, and a missing Terminate then fails here.
  EXPECT_EQ(f.fake->events(fv::Event::Kind::terminate).size(),
            f.fake->events(fv::Event::Kind::startup).size());
}

TEST(VerticaSessionPeer, HasNoSessionSettingsOrKeyRoles) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->session_options().empty());
  // A setting that does not exist is an error of kind unsupported that names it, whereas key_roles
  // below succeeds with an empty list. Callers can therefore ask for roles without treating this
  // engine as a special case.
  auto set = (*s)->set_session_option("search_path", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(set.error().message, "This connection has no setting `search_path`.");
  auto roles = (*s)->key_roles(core::ObjectRef{.kind = core::ObjectKind::table,
                                               .database = "zv_test",
                                               .schema = std::string("public"),
                                               .name = "zv_numbers",
                                               .parent = std::nullopt});
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->empty());
}

// Walks one result to its end and then reads one that fits its page exactly. The row read beyond
// each page decides has_more, and it has to be kept and handed out first on the next call.
TEST(VerticaSessionPeer, PagesWithALookAheadRow) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s) << s.error().message;
  // The third argument is the page size and the fourth the time limit in seconds. Row 101 is read
  // to learn that more follows, yet the page holds 100 rows.
  auto first = (*s)->execute(k250, {}, 100, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 100u);
  EXPECT_TRUE(first->has_more);
  auto second = (*s)->fetch_more(100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 100u);
  EXPECT_TRUE(second->has_more);
  // Proves that the look-ahead row was neither lost nor repeated: a dropped one would make this
  // 102, and a page that started over would make it 1.
  EXPECT_EQ(second->rows[0][0], core::Cell::number("101"));
  auto third = (*s)->fetch_more(100);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rows.size(), 50u);
  EXPECT_FALSE(third->has_more);
  // The third page ended the result, so a further fetch is an error and not an empty page. Callers
  // must stop at has_more == false.
  auto none = (*s)->fetch_more(100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  // The boundary case: the session looks for row 251, finds the end, and reports has_more as false
  // at once. Without the look-ahead a full page would suggest another one, and the caller would
  // fetch an empty page.
  auto exact = (*s)->execute(k250, {}, 250, 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->rows.size(), 250u);
  EXPECT_FALSE(exact->has_more);
}

TEST(VerticaSessionPeer, ANewStatementOverAPendingResult) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // The server has sent the whole result: it is read to its end, and no
  // cancel leaves that could reach the next statement.
  ASSERT_TRUE((*s)->execute(k250, {}, 10, 0));
  // The page above took 10 of 250 rows and left the rest unread. Those have to be consumed before
  // this statement's answer can be read from the same connection.
  auto after = (*s)->execute("SELECT 1", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rows.size(), 1u);
  // This must be checked before the held query below, which does cause a cancel event in the same
  // transcript.
  EXPECT_TRUE(f.fake->events(fv::Event::Kind::cancel).empty());

  // A result still running is cancelled once, drained, and the next runs.
  ASSERT_TRUE((*s)->execute(kHeld, {}, 10, 0));
  // kHeld sleeps for 60 seconds on its row 10001, so draining without a cancel would block here
  // for that long. The answer must be 2: a leftover row of the old result, or a cancel that
  // arrived late, would spoil it.
  auto next = (*s)->execute("SELECT 2", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->rows[0][0], core::Cell::number("2"));
  EXPECT_EQ(f.fake->events(fv::Event::Kind::cancel).size(), 1u);
}

// The server reports the count of a change as a result row, which the session has to turn into a
// number without doing the same to a query whose result merely looks alike.
TEST(VerticaSessionPeer, ChangesCountFromTheOutputRow) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_s (n INT)", {}, 10, 0));
  // The count arrives in affected, and columns stays empty because the row that carried it is not
  // shown as data.
  auto insert = (*s)->execute("INSERT INTO zv_s VALUES (1)", {}, 10, 0);
  ASSERT_TRUE(insert) << insert.error().message;
  EXPECT_EQ(insert->affected, 1u);
  EXPECT_TRUE(insert->columns.empty());
  // A user's own column named output must stay data: one row, no affected count. Recognising the
  // count row by its name alone, ignoring case, would swallow this result.
  auto output = (*s)->execute("SELECT 1 AS output", {}, 10, 0);
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->affected);
  EXPECT_EQ(output->rows.size(), 1u);
}

// Runs a table of writes against one typed table, then counts the rows to make sure that a refused
// write left nothing behind. The session passes on the server's code and message for each refusal.
TEST(VerticaSessionPeer, WritesAreCheckedAgainstTheColumnsTypesAsTheServerChecksThem) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      (*s)->execute("CREATE TABLE zv_typed (n INT, f FLOAT, d NUMERIC(12,4), b BOOLEAN, "
                    "day DATE, s VARCHAR(3), c CHAR(2), v VARCHAR)",
                    {}, 10, 0));
  // Lengths are limits in bytes, not characters: two accented letters take four bytes in UTF-8 and
  // overflow VARCHAR(3), as does the number 12345 once it is text. A VARCHAR without a length
  // takes 80 bytes, so 80 pass and 81 fail. 2024-02-29 is a date and 2024-02-30 is not.
  const struct {
    std::string sql;
    core::Params params;
    std::string want_code;  // empty: accepted
    std::string want_message;
  } cases[] = {
      {"INSERT INTO zv_typed (n) VALUES ('abc')",
       {},
       "22V02",
       "Invalid input syntax for integer: \"abc\""},
      {"INSERT INTO zv_typed (n) VALUES (?)",
       {std::string("12.5x")},
       "22V02",
       "Invalid input syntax for integer: \"12.5x\""},
      {"INSERT INTO zv_typed (n) VALUES (?)", {std::string(" 42 ")}, "", ""},
      {"INSERT INTO zv_typed (n) VALUES (-9223372036854775808)", {}, "", ""},
      {"INSERT INTO zv_typed (f) VALUES ('zero')",
       {},
       "22V02",
       "Invalid input syntax for float: \"zero\""},
      {"INSERT INTO zv_typed (f) VALUES ('1.5e3')", {}, "", ""},
      {"INSERT INTO zv_typed (d) VALUES ('1,5')",
       {},
       "22V02",
       "Invalid input syntax for numeric: \"1,5\""},
      {"INSERT INTO zv_typed (b) VALUES ('maybe')",
       {},
       "22V02",
       "Invalid input syntax for boolean: \"maybe\""},
      {"INSERT INTO zv_typed (b) VALUES ('yes')", {}, "", ""},
      {"INSERT INTO zv_typed (day) VALUES ('garbage')",
       {},
       "22007",
       "Invalid input syntax for date: \"garbage\""},
      {"INSERT INTO zv_typed (day) VALUES ('2024-02-30')",
       {},
       "22007",
       "Invalid input syntax for date: \"2024-02-30\""},
      {"INSERT INTO zv_typed (day) VALUES ('2024-02-29')", {}, "", ""},
      {"INSERT INTO zv_typed (s) VALUES ('abcdef')", {}, "22001", "Value exceeds maximum length"},
      {"INSERT INTO zv_typed (s) VALUES (?)",
       {std::string("\xC3\xA9\xC3\xA9")},
       "22001",
       "Value exceeds maximum length"},
      {"INSERT INTO zv_typed (s) VALUES ('abc')", {}, "", ""},
      {"INSERT INTO zv_typed (s) VALUES (12345)", {}, "22001", "Value exceeds maximum length"},
      {"INSERT INTO zv_typed (c) VALUES ('abc')", {}, "22001", "Value exceeds maximum length"},
      {"INSERT INTO zv_typed (v) VALUES (?)",
       {std::string(81, 'x')},
       "22001",
       "Value exceeds maximum length"},
      {"INSERT INTO zv_typed (v) VALUES (?)", {std::string(80, 'x')}, "", ""},
      {"UPDATE zv_typed SET n = 'seven' WHERE n = 42",
       {},
       "22V02",
       "Invalid input syntax for integer: \"seven\""},
  };
  // The cases share one table and run in order. The last one updates WHERE n = 42, and that row
  // exists because the bound value with spaces around 42 was accepted earlier. Moved ahead of that
  // insert, the UPDATE would have no row to change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = (*s)->execute(c.sql, c.params, 10, 0);
    if (c.want_code.empty()) {
      EXPECT_TRUE(got) << got.error().message;
      continue;
    }
    // An ASSERT, since error() below may be read only when the result holds an error.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.want_code);
    EXPECT_EQ(got.error().message, c.want_message);
  }
  auto n = (*s)->execute("SELECT COUNT(*) FROM zv_typed", {}, 10, 0);
  ASSERT_TRUE(n);
  // Seven inserts have no expected code: the padded 42, the smallest 64-bit integer, 1.5e3, yes,
  // 2024-02-29, abc and the 80 bytes. A new accepted insert in the table changes this number.
  EXPECT_EQ(n->rows[0][0], core::Cell::number("7")) << "only the accepted rows were written";
}

// Covers values that are accepted but could be stored wrongly: words for a boolean, integers at
// the edge of 64 bits, and a missing required value. It also makes sure that statements which
// belong to SQLite are refused.
TEST(VerticaSessionPeer, BooleanWordsKeepTheirValueAndIntegersTheirSixtyFourBits) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_words (id INT, b BOOLEAN, n INT)", {}, 10, 0));
  // An unbound value is pasted into the SQL text as it stands and so carries its own quotes; a
  // bound one is sent as a parameter without them. The same word or number can thus be tried by
  // both routes, such as 9223372036854775808 written bare, quoted and bound.
  const struct {
    std::string value;  // written into `column`, bound when `bound`
    std::string column;
    bool bound;
    std::string want_code;  // empty: taken
    core::Cell want;        // read back, when taken
  } cases[] = {
      {"'yes'", "b", false, "", core::Cell::boolean(true)},
      {"'Y'", "b", false, "", core::Cell::boolean(true)},
      {"'on'", "b", false, "", core::Cell::boolean(true)},
      {"' true '", "b", false, "", core::Cell::boolean(true)},
      {"yes", "b", true, "", core::Cell::boolean(true)},
      {"'no'", "b", false, "", core::Cell::boolean(false)},
      {"'off'", "b", false, "", core::Cell::boolean(false)},
      {"'0'", "b", false, "", core::Cell::boolean(false)},
      {"9223372036854775807", "n", false, "", core::Cell::number("9223372036854775807")},
      {"9223372036854775808", "n", false, "22003", {}},
      {"-9223372036854775809", "n", false, "22003", {}},
      {"99999999999999999999", "n", false, "22003", {}},
      {"'9223372036854775808'", "n", false, "22003", {}},
      {"9223372036854775808", "n", true, "22003", {}},
  };
  // The id grows for refused cases as well, so it equals the position in the table. The nine taken
  // values come first and get 1 to 9, the five refused ones 10 to 14, and the count further down
  // depends on that order.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " <- " + c.value + (c.bound ? " (bound)" : ""));
    const std::string key = std::to_string(++id);
    // For the fifth case this gives INSERT INTO zv_words (id, b) VALUES (5, ?) with yes bound; for
    // the first, the quoted word stands where the question mark is.
    const std::string sql = "INSERT INTO zv_words (id, " + c.column + ") VALUES (" + key + ", " +
                            (c.bound ? std::string("?") : c.value) + ")";
    auto got = (*s)->execute(sql, c.bound ? core::Params{c.value} : core::Params{}, 10, 0);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.want_code) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    auto read = (*s)->execute("SELECT " + c.column + " FROM zv_words WHERE id = " + key, {}, 10, 0);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->rows.size(), 1u);
    // Reading back catches a value that was accepted but changed, such as a word kept as text or
    // the largest integer rounded by a detour through a double.
    EXPECT_EQ(read->rows[0][0], c.want);
  }
  // A NULL into a NOT NULL column is the server's 23502, not a key violation.
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_required (id INT, n INT NOT NULL)", {}, 10, 0));
  // Two ways to the same violation: an explicit NULL, and a column left out that has no default.
  for (const std::string sql : {"INSERT INTO zv_required VALUES (1, NULL)",
                                "INSERT INTO zv_required (id) VALUES (2)"}) {
    auto got = (*s)->execute(sql, {}, 10, 0);
    ASSERT_FALSE(got) << sql;
    EXPECT_EQ(got.error().code, "23502") << got.error().message;
    // The column's name may stand in the message or in the detail, so both are searched as one
    // text. A missing detail counts as empty.
    const std::string said = got.error().message + " " + got.error().detail.value_or("");
    EXPECT_NE(said.find("NOT NULL column (n)"), std::string::npos) << said;
  }
  // What the store keeps is the value the word names: it filters as that value.
  auto trues = (*s)->execute("SELECT COUNT(*) FROM zv_words WHERE b = true", {}, 10, 0);
  ASSERT_TRUE(trues) << trues.error().message;
  // Cases 1 to 5 wrote true, 6 to 8 wrote false, and the ninth row filled n and left b NULL, which
  // does not match. Words stored as text would not match this filter either.
  EXPECT_EQ(trues->rows[0][0], core::Cell::number("5"));
  auto refused = (*s)->execute("SELECT COUNT(*) FROM zv_words WHERE id > 9", {}, 10, 0);
  ASSERT_TRUE(refused);
  // Ids above 9 belong to the refused integers, so a single row here would mean that an error was
  // reported and the row written all the same.
  EXPECT_EQ(refused->rows[0][0], core::Cell::number("0")) << "nothing refused was written";
  // SQLite's own statements are no Vertica SQL, and write nothing outside the store.
  const std::pair<std::string, core::Params> foreign[] = {
      {"ATTACH DATABASE 'zv_outside.db' AS outside", {}},
      {"ATTACH DATABASE ? AS outside", {std::string("zv_outside.db")}},
      {"PRAGMA user_version = 7", {}},
      {" /* a note */ vacuum INTO 'zv_outside.db'", {}},
      {"VACUUM INTO ?", {std::string("zv_outside.db")}},
  };
  // The forms differ on purpose: a file name in the text or bound, upper and lower case, a leading
  // comment. The refusal has to recognise the statement itself and not the way it is written.
  for (const auto& [sql, params] : foreign) {
    SCOPED_TRACE(sql);
    auto ran = (*s)->execute(sql, params, 10, 0);
    EXPECT_FALSE(ran);
    if (!ran) {
      EXPECT_EQ(ran.error().code, "42601") << ran.error().message;
    }
  }
  // The error code alone would not show that the statement did nothing. The path is relative, so
  // this looks in the test's working directory.
  EXPECT_FALSE(std::filesystem::exists("zv_outside.db"));
}

// Numerics travel as text from insert to cell. The first value has 30 digits, more than a double
// can hold, so any step through floating point would change it.
TEST(VerticaSessionPeer, NumericsKeepTheirDigitsAndIntervalsTheirType) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->execute(
      "CREATE TABLE zv_exact (d NUMERIC(38,10), i INTERVAL, m INTERVAL MONTH)", {}, 10, 0));
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"12345678901234567890.1234567890", "12345678901234567890.1234567890"},
      {"0.1000000000", "0.1000000000"},
      {"-99999999999999999999999999.9999999999", "-99999999999999999999999999.9999999999"},
      {"100000000000000000000", "100000000000000000000"},
  };
  // The table is emptied before each insert, so the SELECT without a filter has one row to return.
  // The last value, written without decimals, comes back without them: no zeros are added to fill
  // the column's scale of 10.
  for (const auto& c : cases) {
    ASSERT_TRUE((*s)->execute("DELETE FROM zv_exact", {}, 10, 0));
    ASSERT_TRUE((*s)->execute("INSERT INTO zv_exact (d) VALUES (?)", {c.value}, 10, 0));
    auto got = (*s)->execute("SELECT d FROM zv_exact", {}, 10, 0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->rows[0][0], core::Cell::number(c.want)) << c.value;
  }
  // A literal SQLite reads as a double comes back in plain digits, never in exponent form.
  ASSERT_TRUE((*s)->execute("DELETE FROM zv_exact", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("INSERT INTO zv_exact (d) VALUES (1e20)", {}, 10, 0));
  auto big = (*s)->execute("SELECT d FROM zv_exact", {}, 10, 0);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rows[0][0], core::Cell::number("100000000000000000000"));

  // The one row left has NULL in both interval columns, since the insert named only d. The type
  // names must therefore come from the columns' declarations and not from the values.
  auto typed = (*s)->execute("SELECT i, m FROM zv_exact", {}, 10, 0);
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_EQ(typed->columns.size(), 2u);
  EXPECT_EQ(typed->columns[0].type_name, "interval");
  EXPECT_EQ(typed->columns[1].type_name, "interval year to month");
}

TEST(VerticaSessionPeer, AutocommitIsSwitchedAroundTransactions) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // Drops what opening the session sent, so the list below starts with the statements of this
  // test.
  f.fake->clear_transcript();
  for (const char* sql : {"BEGIN", "SELECT 1", "COMMIT"})
    ASSERT_TRUE((*s)->execute(sql, {}, 10, 0)) << sql;
  // The order carries the meaning: autocommit goes off before BEGIN, so that the server does not
  // commit inside the transaction, and comes back on after COMMIT, so that later single statements
  // commit by themselves.
  EXPECT_THAT(queries(*f.fake),
              ::testing::ElementsAre("SET SESSION AUTOCOMMIT TO OFF", "BEGIN", "SELECT 1", "COMMIT",
                                     "SET SESSION AUTOCOMMIT TO ON"));
}

TEST(VerticaSessionPeer, AFailedBeginSwitchesAutocommitBackOn) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  f.fake->clear_transcript();
  // Autocommit is already off when the server rejects the BEGIN. Left that way, later writes would
  // pile up in a transaction the user did not open, so the session has to switch it back on.
  EXPECT_FALSE((*s)->execute("BEGIN nonsense", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("BEGIN", {}, 10, 0));
  // The good BEGIN has to send OFF again, which shows that the session's own record was reset as
  // well. That transaction is still open at this point, so the list ends without another ON.
  EXPECT_THAT(queries(*f.fake),
              ::testing::ElementsAre("SET SESSION AUTOCOMMIT TO OFF", "BEGIN nonsense",
                                     "SET SESSION AUTOCOMMIT TO ON",
                                     "SET SESSION AUTOCOMMIT TO OFF", "BEGIN"));
}

// The transaction state is the server's, read once a result has ended: a
// result still open keeps the state of before, a COMMIT over it drains it
// and ends the transaction, and a failed DDL that rolled the transaction
// back leaves none open, with autocommit back on.
TEST(VerticaSessionPeer, TheTransactionIsTheOneTheServerReports) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  const auto open = [&] { return (*s)->transaction_open(); };
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_pending (n INT)", {}, 10, 0));
  EXPECT_EQ(open(), false);
  ASSERT_TRUE((*s)->execute("BEGIN", {}, 10, 0));
  EXPECT_EQ(open(), true);
  auto paged = (*s)->execute(k250, {}, 100, 0);
  ASSERT_TRUE(paged && paged->has_more);
  EXPECT_EQ(open(), true);
  // These two calls return the remaining 100 and 50 rows and end the result. The state is then
  // read again, and the transaction is still open: finishing a result does not finish the
  // transaction.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*s)->fetch_more(100));
  EXPECT_EQ(open(), true);
  // Leaves a page of 10 rows open on purpose, so that the COMMIT below meets a pending result and
  // has to deal with it first.
  ASSERT_TRUE((*s)->execute(k250, {}, 10, 0));
  f.fake->clear_transcript();
  ASSERT_TRUE((*s)->execute("COMMIT", {}, 10, 0));
  EXPECT_EQ(open(), false);
  EXPECT_EQ(queries(*f.fake).back(), "SET SESSION AUTOCOMMIT TO ON");

  ASSERT_TRUE((*s)->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("INSERT INTO zv_pending VALUES (1)", {}, 10, 0));
  // The contrast with the failing CREATE below: a refused value leaves the transaction open and
  // usable. The session cannot take an error as a sign that the transaction has ended, nor mark it
  // as aborted.
  EXPECT_FALSE((*s)->execute("INSERT INTO zv_pending VALUES ('one')", {}, 10, 0));
  EXPECT_EQ(open(), true);
  EXPECT_EQ((*s)->transaction_aborted(), false);
  f.fake->clear_transcript();
  // The table exists, so this fails, and the failure takes the transaction and its pending insert
  // of 1 with it. The session learns this from the server's state and sends ON, although nobody
  // typed COMMIT or ROLLBACK.
  EXPECT_FALSE((*s)->execute("CREATE TABLE zv_pending (n INT)", {}, 10, 0));
  EXPECT_EQ(open(), false);
  EXPECT_THAT(queries(*f.fake), ::testing::ElementsAre("CREATE TABLE zv_pending (n INT)",
                                                       "SET SESSION AUTOCOMMIT TO ON"));
  // Runs with autocommit back on and is committed by itself. The single row with 2 read below
  // confirms both halves: the 1 was rolled back and the 2 was kept.
  ASSERT_TRUE((*s)->execute("INSERT INTO zv_pending VALUES (2)", {}, 10, 0));
  EXPECT_EQ(open(), false);
  auto rows = (*s)->execute("SELECT n FROM zv_pending", {}, 10, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], core::Cell::number("2"));
}

TEST(VerticaSessionPeer, ReadOnlyProfilesRefuseLiftingTheServerSetting) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  // The profile is shared, so a copy is changed and put into the request. This has to happen
  // before open, which takes its settings from there.
  auto profile = std::make_shared<core::ConnConfig>(*f.request.profile);
  profile->read_only = true;
  f.request.profile = profile;
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  f.fake->clear_transcript();
  // Refused inside the session: the kind is permission, and the transcript stays empty because the
  // statement is not sent.
  auto lifted = (*s)->execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", {}, 10, 0);
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().kind, ErrorKind::permission);
  EXPECT_TRUE(queries(*f.fake).empty());

  // What the guard keeps from the server: on a connection of its own, the
  // setting refuses a write until a client lifts it.
  auto params = VerticaConnectParams::make(*profile, std::string(kPassword), std::nullopt);
  ASSERT_TRUE(params);
  auto raw = VerticaConnection::connect(*params, ConnectionRole::query, true);
  ASSERT_TRUE(raw) << raw.error().message;
  // The same CREATE runs before and after the lifting statement, and that statement is the one
  // thing that changes in between. This is why the session has to refuse it: the server itself
  // accepts it.
  EXPECT_FALSE((*raw)->run_statement("CREATE TABLE zv_ro (n INT)"));
  ASSERT_TRUE((*raw)->run_statement("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE"));
  EXPECT_TRUE((*raw)->run_statement("CREATE TABLE zv_ro (n INT)"));
}

TEST(VerticaSessionPeer, AnInvalidProfileOpensNoConnection) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto profile = std::make_shared<core::ConnConfig>(*f.request.profile);
  // A time-out of zero seconds fails validation. The check for startup events shows that the
  // profile is judged before any connection is made, not after a failed attempt.
  profile->connect_timeout_secs = 0;
  f.request.profile = profile;
  auto info = make_adapter()->test(f.request);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::invalid_input);
  EXPECT_TRUE(f.fake->events(fv::Event::Kind::startup).empty());
}

// Batches run on a connection of their own, apart from the session's main one. That connection is
// kept for the next batch after a success and closed after a failure.
TEST(VerticaSessionPeer, BatchesAreAllOrNothingOnASharedEditConnection) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_b (n INT, name VARCHAR(10))", {}, 10, 0));
  ASSERT_TRUE((*s)->execute("INSERT INTO zv_b VALUES (1, 'a')", {}, 10, 0));
  // Builds one change that must touch exactly one row. Both values are bound as text, the number
  // too.
  const auto update = [](std::string name, std::string n) {
    core::BatchStatement b;
    b.expected_rows = 1;
    b.text = "UPDATE zv_b SET name = ? WHERE n = ?";
    b.values = {std::move(name), std::move(n)};
    return b;
  };
  // The first update matches its row; the second looks for n = 2, which does not exist, and
  // touches 0 rows where 1 was expected. The whole batch is undone, so the name read afterwards is
  // still a, even though the first update had worked.
  auto failed = (*s)->execute_batch("", {update("b", "1"), update("c", "2")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::constraint);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("1 row(s) but 0"));
  auto name = (*s)->execute("SELECT name FROM zv_b WHERE n = 1", {}, 10, 0);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rows[0][0], core::Cell::text("a"));

  auto first = (*s)->execute_batch("", {update("b", "1")});
  ASSERT_TRUE(first) << first.error().message;
  // One count per statement, in the order of the batch.
  EXPECT_EQ(*first, std::vector<std::uint64_t>{1});
  ASSERT_TRUE((*s)->execute_batch("", {update("c", "1")}));
  // Edit connections are recognised by the label they send at startup, so the session's main and
  // catalog connections are not counted.
  std::size_t edit_connections = 0;
  for (const auto& e : f.fake->events(fv::Event::Kind::startup))
    for (const auto& [k, v] : e.params)
      if (k == "client_label" && v == "Zorvantis (edit)") ++edit_connections;
  // One for the failed batch (closed after it), one shared by the next two.
  EXPECT_EQ(edit_connections, 2u);
  // Read on the main connection, so the change must have been committed on the edit connection and
  // not just made there.
  name = (*s)->execute("SELECT name FROM zv_b WHERE n = 1", {}, 10, 0);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rows[0][0], core::Cell::text("c"));

  // A spare the server dropped while idle is replaced once; nothing was
  // applied on the dead one.
  f.fake->drop_connections();
  auto after_drop = (*s)->execute_batch("", {update("d", "1")});
  ASSERT_TRUE(after_drop) << after_drop.error().message;
  EXPECT_EQ(*after_drop, std::vector<std::uint64_t>{1});
}

// Moves an injected clock instead of waiting, and counts startups to see whether a batch reused
// the idle connection or opened a new one.
TEST(VerticaSessionPeer, ASpareOlderThanAMinuteIsReplaced) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // The clock reads this variable by reference, so adding to it moves the session's time. It
  // starts from the real steady clock and only goes forward.
  auto now = std::chrono::steady_clock::now();
  (*s)->set_clock([&] { return now; });
  ASSERT_TRUE((*s)->execute("CREATE TABLE zv_age (n INT)", {}, 10, 0));
  core::BatchStatement insert;
  insert.text = "INSERT INTO zv_age VALUES (1)";
  const auto edit_connections = [&] {
    std::size_t n = 0;
    for (const auto& e : f.fake->events(fv::Event::Kind::startup))
      for (const auto& [k, v] : e.params)
        if (k == "client_label" && v == "Zorvantis (edit)") ++n;
    return n;
  };
  ASSERT_TRUE((*s)->execute_batch("", {insert}));
  // 59 seconds is just under the limit, so the second batch finds the first one's connection still
  // good and the count stays at 1.
  now += std::chrono::seconds(59);
  ASSERT_TRUE((*s)->execute_batch("", {insert}));
  EXPECT_EQ(edit_connections(), 1u);
  // 61 seconds after the last use, and 120 after the connection was made, so the minute has passed
  // by either measure and a second connection is opened.
  now += std::chrono::seconds(61);
  ASSERT_TRUE((*s)->execute_batch("", {insert}));
  EXPECT_EQ(edit_connections(), 2u);
}

TEST(VerticaSessionPeer, AnEndedStatementsWatchdogLeavesTheNextOneAlone) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // Ends at once, but with a limit of 1 second. If its watchdog outlived it, it would fire about a
  // second later, in the middle of the 2-second sleep below, and cancel a statement that is
  // allowed 5 seconds.
  ASSERT_TRUE((*s)->execute("SELECT 1", {}, 10, 1));
  auto b = (*s)->execute("SELECT sleep(2)", {}, 10, 5);
  EXPECT_TRUE(b) << b.error().message;
  EXPECT_TRUE(f.fake->events(fv::Event::Kind::cancel).empty());
}

TEST(VerticaSessionPeer, ABrokenCatalogConnectionIsReopened) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // Opens the catalog connection while the server still answers properly, so the fault set next
  // hits an existing connection and not the act of connecting.
  ASSERT_TRUE((*s)->query("", "SELECT 1", {}, {}));
  f.fake->set_fault(fv::Fault::cut_mid_frame);
  // The cut reply is reported as an error and not retried silently. The broken connection must not
  // be used again, because the reader has lost its place in the stream, so the next query has to
  // come over a new one.
  EXPECT_FALSE((*s)->query("", "SELECT 1", {}, {}));
  auto again = (*s)->query("", "SELECT 2", {}, {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->rows[0][0], core::Cell::number("2"));
}

TEST(VerticaSessionPeer, CloseCancelsTheRunningStatementThenTerminates) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->query("", "SELECT 1", {}, {}));  // opens the catalog connection
  // Runs the statement on another thread, because execute blocks until the statement ends and
  // close has to be called meanwhile. The lambda refers to s, so the future must be finished
  // before s goes away; get() below sees to that.
  auto running =
      std::async(std::launch::async, [&] { return (*s)->execute("SELECT sleep(60)", {}, 10, 0); });
  // Close once the statement has arrived (bounded wait), as a user closing a
  // tab does.
  const auto arrived = [&] {
    for (const auto& e : f.fake->events(fv::Event::Kind::query))
      if (e.text == "SELECT sleep(60)") return true;
    return false;
  };
  for (int i = 0; i < 400 && !arrived(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE((*s)->close());
  const auto r = running.get();
  // The blocked call must return with cancelled, not with a connection error, although its
  // connection is being closed under it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  // Two Terminates are expected: one from the main connection and one from the catalog connection
  // opened above. They may be recorded a little after close returns, hence the bounded wait.
  for (int i = 0; i < 400 && f.fake->events(fv::Event::Kind::terminate).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.fake->events(fv::Event::Kind::terminate).size(), 2u);
  EXPECT_FALSE(f.fake->events(fv::Event::Kind::cancel).empty());
}

TEST(VerticaSessionPeer, TimeoutCancelAndExplain) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // Nothing runs: no cancel request leaves.
  ASSERT_TRUE((*s)->cancel());
  EXPECT_TRUE(f.fake->events(fv::Event::Kind::cancel).empty());

  // The sleep of 10 seconds is well above the limit of 2, so the watchdog has to end it. The error
  // says timeout and gives the limit, although the server merely sees a cancel.
  auto slow = (*s)->execute("SELECT sleep(10)", {}, 10, 2);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 2 s and was stopped.");
  // The stopped statement must leave the connection in step, ready for the next one.
  EXPECT_TRUE((*s)->execute("SELECT 1", {}, 10, 0));

  // A user's cancel before the time-out stays a cancel.
  auto running =
      std::async(std::launch::async, [&] { return (*s)->execute("SELECT sleep(10)", {}, 10, 2); });
  // Repeats the cancel every 20 ms, since the first ones may come before the statement runs and
  // then do nothing. The statement has to end well before its own 2-second limit, or the kind
  // checked below would be timeout.
  while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    ASSERT_TRUE((*s)->cancel());
  const auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;

  f.fake->clear_transcript();
  // Trailing semicolons and blanks are cut before EXPLAIN goes in front, so the server gets a
  // single statement. The text comes back in raw, and plan, the parsed form, stays unset.
  auto plan = (*s)->explain("select 1;;  ", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->raw.empty());
  EXPECT_FALSE(plan->plan);
  EXPECT_THAT(queries(*f.fake), ::testing::ElementsAre("EXPLAIN select 1"));

  // A plan in Vertica's text form, from the statement's own plan.
  auto scan = (*s)->explain("SELECT name FROM zv_numbers WHERE n > 1 ORDER BY name", {}, false, 0);
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_THAT(scan->raw, ::testing::HasSubstr(" QUERY PLAN DESCRIPTION: "));
  EXPECT_THAT(scan->raw, ::testing::HasSubstr(" Access Path:\n"));
  EXPECT_THAT(scan->raw, ::testing::HasSubstr("+-STORAGE ACCESS for zv_numbers [Cost: "));
  EXPECT_THAT(scan->raw, ::testing::HasSubstr("|  Projection: public.zv_numbers_super"));
  EXPECT_THAT(scan->raw, ::testing::HasSubstr("+-SORT"));
  EXPECT_THAT(scan->raw, ::testing::Not(::testing::HasSubstr("Init")));  // no SQLite bytecode
  auto missing = (*s)->explain("SELECT * FROM zv_nowhere", {}, false, 0);
  ASSERT_FALSE(missing);

  // The third argument asks for a measured run. Instead of falling back to a plain plan, the
  // session refuses and says where Vertica keeps such figures.
  auto analyzed = (*s)->explain("select 1", {}, true, 0);
  ASSERT_FALSE(analyzed);
  EXPECT_EQ(analyzed.error().message,
            "Vertica measures a run with PROFILE; its counters are in "
            "v_monitor.execution_engine_profiles.");
  // Bound values cannot go along with EXPLAIN here, so the call is refused as unsupported and the
  // values are not dropped.
  auto valued = (*s)->explain("select ?", {std::string("1")}, false, 0);
  ASSERT_FALSE(valued);
  EXPECT_EQ(valued.error().kind, ErrorKind::unsupported);
}

// Takes each batch, notes its size and lets the rows go. Returning an empty Status means success,
// so the stream continues.
class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    sizes.push_back(rows.size());
    return {};
  }
  std::vector<std::size_t> sizes;
};

TEST(VerticaSessionPeer, StreamsInBatchesOfAThousand) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  CountingSink sink;
  ASSERT_TRUE((*s)->stream("", "SELECT * FROM zv_rows_2500", {}, sink));
  // 2,500 rows split into 1000, 1000 and 500. The remainder comes as a short batch of its own, and
  // no empty batch follows it.
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1000, 1000, 500}));
}

// The long product name and its v are replaced by a short prefix. Text of another form is kept
// whole behind that prefix, so an unknown banner still reaches the user; nothing is rejected.
TEST(VerticaSessionValues, VersionText) {
  const struct {
    std::string_view in, want;
  } cases[] = {{"Vertica Analytic Database v12.0.4-0", "Vertica 12.0.4-0"},
               {"", "Vertica "},
               {"something else", "Vertica something else"}};
  for (const auto& c : cases) EXPECT_EQ(vertica_version_text(c.in), c.want) << c.in;
}

// Only the whole statement is the user's own autocommit setting.
TEST(VerticaSessionPeer, AutocommitSettingsAreReadOffTheWholeStatement) {
  // Three answers are possible: true for OFF, false for ON, and no value when the text is
  // something else. Case, extra white space and one closing semicolon are tolerated. A second
  // statement, an unknown word, a missing TO or the same words inside a string literal all give no
  // value.
  const struct {
    std::string_view sql;
    std::optional<bool> off;
  } cases[] = {{"SET SESSION AUTOCOMMIT TO OFF", true},
               {"  set\tsession autocommit to on ;\n", false},
               {"SET SESSION AUTOCOMMIT TO OFF;", true},
               {"SET SESSION AUTOCOMMIT TO OFF; SELECT 1", std::nullopt},
               {"SET SESSION AUTOCOMMIT TO MAYBE", std::nullopt},
               {"SET SESSION AUTOCOMMIT OFF", std::nullopt},
               {"SELECT 'SET SESSION AUTOCOMMIT TO OFF'", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(autocommit_set_off(c.sql), c.off) << c.sql;
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

TEST(VerticaSessionPeer, UserCancelStopsASleepingStatementOverTls) {
  // The server presents a certificate and the client verifies it, so the cancel has to work under
  // the same TLS settings as the session.
  auto f = start(true);
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  auto running =
      std::async(std::launch::async, [&] { return (*s)->execute("SELECT sleep(60)", {}, 10, 0); });
  // The cancel may come before the statement runs: repeat it (bounded)
  // until the statement has answered.
  for (int i = 0;
       i < 200 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ASSERT_TRUE((*s)->cancel());
  // The loop ends after 200 waits of 50 ms at the latest, about 10 seconds. If the cancels had no
  // effect, this get() would block for the rest of the 60-second sleep, and the assertion below
  // would then fail.
  const auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message;
  // The loop may have sent a cancel just as the statement ended. This checks that such a late one
  // does not hit the next statement.
  EXPECT_TRUE((*s)->execute("SELECT 1", {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

TEST(VerticaSessionScriptPeer, UserCancelStopsASleepingStatement) {
  // The server is described by the environment here, not started by the test. ZV_REQUIRE_PEER has
  // to come before the first use of peer, which is dereferenced right after it.
  const auto peer = testing::VerticaPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  core::ConnectionRequest request;
  request.profile = std::make_shared<core::ConnConfig>(peer->profile());
  request.password = peer->password;
  auto s = VerticaSession::open(request);
  ASSERT_TRUE(s) << s.error().message;
  auto running =
      std::async(std::launch::async, [&] { return (*s)->execute("SELECT sleep(60)", {}, 10, 0); });
  for (int i = 0;
       i < 200 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ASSERT_TRUE((*s)->cancel());
  const auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message;
  EXPECT_TRUE((*s)->execute("SELECT 1", {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

// Keeps the order of the nodes, since the tests check how the tree sorts them.
std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

// Builds a small catalog, part real tables and part rows inserted into the system tables, and
// walks the tree downwards, feeding each level's ObjectRef into the next call.
TEST(VerticaCatalogPeer, TreeOfSchemasRelationsAndGroups) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  for (const char* sql :
       {"CREATE TABLE t2 (n INT)", "CREATE TABLE t1 (n INT)", "CREATE VIEW w1 AS SELECT 1 AS n",
        "INSERT INTO v_catalog.schemata VALUES (10, 'audit', 0), (11, 'a_first', 0)",
        "INSERT INTO v_catalog.sequences VALUES ('public', 'seq_b', NULL), "
        "('public', 'seq_a', NULL), ('public', 't1_id_seq', 't1')",
        "INSERT INTO v_catalog.user_functions (schema_name, function_name, "
        "function_argument_type) VALUES ('public', 'f', 'INT'), ('public', 'f', 'VARCHAR')",
        "INSERT INTO v_monitor.projection_storage (anchor_table_schema, anchor_table_name, "
        "projection_id, node_name, row_count) VALUES ('public', 't1', 1, 'n1', 40), "
        "('public', 't1', 1, 'n2', 2), ('public', 't1', 2, 'n1', 50)"})
    ASSERT_TRUE((*s)->execute(sql, {}, 10, 0)) << sql;

  auto root = (*s)->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].object.name, "zv_test");
  EXPECT_TRUE((*root)[0].current);
  EXPECT_TRUE((*root)[0].expandable);

  auto schemas = (*s)->list_children((*root)[0].object);
  ASSERT_TRUE(schemas) << schemas.error().message;
  // public comes first and the rest by name: a_first stands before audit although it was inserted
  // after it.
  EXPECT_THAT(names(*schemas), ::testing::ElementsAre("public", "a_first", "audit"));

  auto items = (*s)->list_children((*schemas)[0].object);
  ASSERT_TRUE(items) << items.error().message;
  // The fixture's own tables come too; only the order of ours is checked.
  std::vector<std::string> ours;
  for (const auto& n : *items)
    if (n.object.name == "t1" || n.object.name == "t2" || n.object.name == "w1" ||
        n.object.kind == core::ObjectKind::group)
      ours.push_back(n.object.name);
  // Tables, then views, then groups. t1 comes before t2 though it was created second, so the order
  // is by name and not by creation.
  EXPECT_THAT(ours, ::testing::ElementsAre("t1", "t2", "w1", "sequences", "functions"));
  std::map<std::string, core::TreeNode> by_name;
  for (const auto& n : *items) by_name[n.object.name] = n;
  // Rows are added up across nodes but within one projection: 40 on n1 and 2 on n2 make 42. Each
  // projection stores the rows again, so adding the 50 of projection 2 would count them twice and
  // give 92.
  EXPECT_EQ(by_name["t1"].row_estimate, 42);
  // A table without storage rows has an unknown count, which is not the same as zero.
  EXPECT_EQ(by_name["t2"].row_estimate, std::nullopt);
  EXPECT_EQ(by_name["w1"].object.kind, core::ObjectKind::view);
  // t1_id_seq is recorded as belonging to table t1 and is left out, so two of the three sequences
  // remain. The two entries for f differ only in their arguments and count as one function.
  EXPECT_EQ(by_name["sequences"].row_estimate, 2);
  EXPECT_EQ(by_name["functions"].row_estimate, 1);
  // The groups close the list, sequences before functions, so the last but one is the sequences
  // group.
  const auto& sequences = items->at(items->size() - 2).object;
  auto members = (*s)->list_children(sequences);
  ASSERT_TRUE(members) << members.error().message;
  EXPECT_THAT(names(*members), ::testing::ElementsAre("seq_a", "seq_b"));

  // Group names are compared with case, so the capital S makes it unknown. The second error comes
  // from the known name without a schema, which shows that the schema is checked rather than
  // assumed.
  core::ObjectRef wrong = sequences;
  wrong.name = "Sequences";
  auto unknown = (*s)->list_children(wrong);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Sequences`.");
  wrong.name = "sequences";
  wrong.schema.reset();
  auto no_schema = (*s)->list_children(wrong);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");

  core::ObjectRef t1{.kind = core::ObjectKind::table,
                     .database = "zv_test",
                     .schema = std::string("public"),
                     .name = "t1",
                     .parent = std::nullopt};
  auto count = (*s)->row_count(t1);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, (core::RowCount{42, false, true}));
  // The same object with the name of a view: the call succeeds and says that there is no count.
  t1.name = "w1";
  EXPECT_EQ((*s)->row_count(t1).value(), core::RowCount::none());

  // Without projection storage the listing stands, with no estimate.
  ASSERT_TRUE((*s)->execute("DROP TABLE v_monitor.projection_storage", {}, 10, 0));
  auto bare = (*s)->list_children((*schemas)[0].object);
  ASSERT_TRUE(bare) << bare.error().message;
  // Groups count their members from the catalog, so they keep their number. Tables and views lose
  // theirs, and the listing must not fail because one monitoring table cannot be read.
  for (const auto& n : *bare)
    EXPECT_EQ(n.object.kind == core::ObjectKind::group, n.row_estimate.has_value())
        << n.object.name;
}

TEST(VerticaCatalogPeer, SearchMatchesLiterallyWithinALimit) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  for (const char* sql : {"CREATE TABLE \"a_b%\" (n INT)", "CREATE TABLE axb (n INT)",
                          "CREATE TABLE \"xA_B%y\" (n INT)"})
    ASSERT_TRUE((*s)->execute(sql, {}, 10, 0)) << sql;
  // Underscore and percent sign are wildcards in LIKE, so they must be escaped. Otherwise axb
  // would match too: the underscore would stand for the x and the percent sign for nothing. The
  // second hit shows that case is ignored and that a match may lie inside the name.
  auto found = (*s)->search_objects("a_b%", 50);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(names(*found), ::testing::ElementsAre("a_b%", "xA_B%y"));
  f.fake->clear_transcript();
  // A limit of 5000 is cut to 1000 before the query is built, as the parsed text shows.
  ASSERT_TRUE((*s)->search_objects("", 5000));
  ASSERT_EQ(f.fake->events(fv::Event::Kind::parse).size(), 1u);
  EXPECT_THAT(f.fake->events(fv::Event::Kind::parse)[0].text, ::testing::EndsWith(" LIMIT 1000"));
  // A limit of zero is valid and gives an empty list, not an error or a default limit.
  auto none = (*s)->search_objects("", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

core::ObjectRef in_public(core::ObjectKind kind, std::string name) {
  return core::ObjectRef{.kind = kind,
                         .database = "zv_test",
                         .schema = std::string("public"),
                         .name = std::move(name),
                         .parent = std::nullopt};
}

// Puts each dependency on one line, such as "view public.zv_v view": the kind, the qualified name,
// then the relation. An object without a schema would show a dash.
std::vector<std::string> dependency_names(const std::vector<core::Dependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps)
    out.push_back(std::string(core::object_kind_name(d.object.kind)) + " " +
                  d.object.schema.value_or("-") + "." + d.object.name + " " + d.relation);
  return out;
}

// Public's tables, keys, views and projections come from the fake's own
// schema; other schemas, view references, functions and storage are model
// rows.
TEST(VerticaCatalogPeer, StructureDefinitionsDependenciesAndModel) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  for (const char* sql :
       {"CREATE TABLE zv_customers (id INT PRIMARY KEY, name VARCHAR(40) UNIQUE)",
        "CREATE TABLE zv_orders (id INTEGER PRIMARY KEY, cust_id INT REFERENCES zv_customers "
        "(id), \"Order\" VARCHAR(10) DEFAULT 'x', note VARCHAR(200) NOT NULL, loc "
        "GEOMETRY(1000))",
        "CREATE VIEW zv_v AS SELECT id, note FROM zv_orders",
        "INSERT INTO v_catalog.schemata VALUES (20, 'audit', 0)",
        "INSERT INTO v_catalog.foreign_keys VALUES ('log_customer_fk', 'audit', 'log', 'cust', "
        "1, 'public', 'zv_customers', 'id')",
        "INSERT INTO v_catalog.view_tables VALUES ('public', 'zv_v', 'public', 'zv_orders')",
        "INSERT INTO v_catalog.projections VALUES (77, 'public', 'zv_orders_b', 'zv_orders', 0, "
        "NULL, 0)",
        "INSERT INTO v_monitor.projection_storage VALUES ('public', 'zv_orders', 77, 'n1', 3, "
        "100), ('public', 'zv_orders', 77, 'n2', 2, 20)",
        "INSERT INTO v_catalog.user_functions VALUES ('public', 'inc', 'x INT', 'INT', 'RETURN "
        "(x + 1);'), ('public', 'inc', 'x FLOAT', 'FLOAT', 'RETURN (x + 1.0);')"})
    ASSERT_TRUE((*s)->execute(sql, {}, 10, 0)) << sql;

  auto orders = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  std::vector<std::string> columns;
  for (const auto& c : orders->columns) columns.push_back(c.name);
  EXPECT_THAT(columns, ::testing::ElementsAre("id", "cust_id", "Order", "note", "loc"));
  // zv_orders declares its id as INTEGER PRIMARY KEY, which the fake reports as an identity
  // column. The server fills it in, so it may serve as a key but not be edited.
  const auto& id = orders->columns[0];
  EXPECT_TRUE(id.identity && id.generated && id.primary_key && id.numeric);
  EXPECT_FALSE(id.editable);
  // The default is the expression as SQL text, with its quotes, and not the value it gives.
  EXPECT_EQ(orders->columns[2].default_value, "'x'");
  EXPECT_FALSE(orders->columns[3].nullable);
  // A GEOMETRY column is marked for display and is not editable.
  EXPECT_TRUE(orders->columns[4].display);
  EXPECT_FALSE(orders->columns[4].editable);
  EXPECT_EQ(orders->row_identity, (std::vector<std::string>{"id"}));
  std::vector<std::string> definitions;
  for (const auto& c : orders->constraints) definitions.push_back(c.definition);
  EXPECT_THAT(definitions,
              ::testing::UnorderedElementsAre(
                  "PRIMARY KEY (id)", "FOREIGN KEY (cust_id) REFERENCES public.zv_customers (id)"));
  ASSERT_EQ(orders->foreign_keys.size(), 1u);
  EXPECT_EQ(orders->foreign_keys[0].target.name, "zv_customers");
  ASSERT_EQ(orders->indexes.size(), 2u);
  EXPECT_EQ(orders->indexes[0].definition,
            "super projection: ORDER BY id SEGMENTED BY hash(id) ALL NODES");
  EXPECT_EQ(orders->indexes[1].definition, "projection: UNSEGMENTED ALL NODES");
  // Projection 77 holds 100 bytes on n1 and 20 on n2, and the sizes are summed over the nodes. The
  // super projection has no storage rows, so the table's total below is 120 as well.
  EXPECT_EQ(orders->indexes[1].size_bytes, 120u);
  EXPECT_EQ(orders->size, (core::TableSize{120, 120, 0}));
  auto customers = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_customers"));
  ASSERT_TRUE(customers) << customers.error().message;
  definitions.clear();
  for (const auto& c : customers->constraints) definitions.push_back(c.definition);
  EXPECT_THAT(definitions, ::testing::UnorderedElementsAre("PRIMARY KEY (id)", "UNIQUE (name)"));

  // A view has its columns only, whatever kind the caller said.
  auto view = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_v"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->object.kind, core::ObjectKind::view);
  ASSERT_EQ(view->columns.size(), 2u);
  // note is NOT NULL in zv_orders, but the view does not carry that over and reports the column as
  // nullable.
  EXPECT_TRUE(view->columns[1].nullable);
  EXPECT_TRUE(view->constraints.empty() && view->indexes.empty() && view->row_identity.empty());
  EXPECT_EQ(view->size, std::nullopt);
  EXPECT_EQ(view->row_estimate, std::nullopt);
  auto gone = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_nope"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "public.zv_nope no longer exists.");

  // Definitions: the server's text for the quoted name, sent as a value.
  f.fake->clear_transcript();
  auto ddl = (*s)->table_ddl(in_public(core::ObjectKind::table, "zv_orders"));
  ASSERT_TRUE(ddl) << ddl.error().message;
  EXPECT_THAT(*ddl, ::testing::StartsWith("CREATE TABLE public.zv_orders\n("));
  EXPECT_THAT(*ddl, ::testing::HasSubstr("CREATE PROJECTION public.zv_orders_super"));
  EXPECT_THAT(*ddl, ::testing::EndsWith(";\n"));
  const auto binds = f.fake->events(fv::Event::Kind::bind);
  ASSERT_EQ(binds.size(), 1u);
  // The quotes belong to the bound value, not to the SQL text, so a name with odd characters
  // cannot change the statement. The transcript was cleared just before, which is why exactly one
  // bind is expected.
  EXPECT_EQ(binds[0].values, (std::vector<std::optional<std::string>>{"\"public\".\"zv_orders\""}));
  auto inc = (*s)->table_ddl(in_public(core::ObjectKind::function, "inc"));
  ASSERT_TRUE(inc) << inc.error().message;
  // Both overloads of inc share one name, so the definition lists them one after the other with a
  // blank line between.
  EXPECT_EQ(*inc,
            "CREATE FUNCTION public.inc(x INT) RETURN INT\nAS BEGIN\n  (x + 1);\nEND;\n\n"
            "CREATE FUNCTION public.inc(x FLOAT) RETURN FLOAT\nAS BEGIN\n  (x + 1.0);\nEND;\n");
  // Refusals with their exact message. The last name holds a double quote, an apostrophe and SQL
  // words: it is looked up as a plain name, not found, and shown quoted with the double quote
  // doubled.
  const struct {
    core::ObjectKind kind;
    std::string name;
    bool schema;
    std::string message;
  } refused[] = {
      {core::ObjectKind::materialized_view, "zv_orders", true, "This object has no definition."},
      {core::ObjectKind::table, "zv_orders", false, "A schema is required."},
      {core::ObjectKind::function, "zv_none", true, "public.zv_none no longer exists."},
      {core::ObjectKind::table, "x\"' OR 1=1", true, "public.\"x\"\"' OR 1=1\" no longer exists."},
  };
  for (const auto& r : refused) {
    // Works on a fresh object for each case, so dropping the schema in one does not affect the
    // next.
    auto o = in_public(r.kind, r.name);
    if (!r.schema) o.schema.reset();
    auto d = (*s)->table_ddl(o);
    ASSERT_FALSE(d) << r.message;
    EXPECT_EQ(d.error().message, r.message);
  }

  // Keys and view references, both ways and across schemas.
  auto uses = (*s)->object_dependencies(in_public(core::ObjectKind::table, "zv_orders"));
  ASSERT_TRUE(uses) << uses.error().message;
  // uses lists what the table needs, used_by what needs the table. The foreign key of zv_orders
  // appears here under uses and below, seen from zv_customers, under used_by.
  EXPECT_THAT(dependency_names(uses->uses),
              ::testing::ElementsAre("table public.zv_customers foreign key zv_orders_fk_0"));
  EXPECT_THAT(dependency_names(uses->used_by), ::testing::ElementsAre("view public.zv_v view"));
  auto used = (*s)->object_dependencies(in_public(core::ObjectKind::table, "zv_customers"));
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_THAT(dependency_names(used->used_by),
              ::testing::ElementsAre("table public.zv_orders foreign key zv_orders_fk_0",
                                     "table audit.log foreign key log_customer_fk"));
  // A kind without dependencies gives two empty lists and no error, even for a sequence that does
  // not exist.
  auto node = (*s)->object_dependencies(in_public(core::ObjectKind::sequence, "any"));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->uses.empty() && node->used_by.empty());

  auto model = (*s)->schema_model("", std::string("public"));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  // Points into model->tables, so it stays valid only while model lives and its list is unchanged.
  const core::SchemaTable* modelled = nullptr;
  for (const auto& t : model->tables)
    if (t.object.name == "zv_orders") modelled = &t;
  ASSERT_NE(modelled, nullptr);
  EXPECT_EQ(modelled->object.database, "zv_test");
  ASSERT_EQ(modelled->columns.size(), 5u);
  EXPECT_TRUE(modelled->columns[0].primary_key);
  EXPECT_FALSE(modelled->columns[1].primary_key);
  std::vector<std::string> keys;
  for (const auto& k : model->foreign_keys) keys.push_back(k.source.name + ">" + k.target.name);
  // Contains, not an exact list, because the fixture's own tables in public may bring keys of
  // their own.
  EXPECT_THAT(keys, ::testing::Contains("zv_orders>zv_customers"));

  // A table made after the catalog connection opened is read too.
  ASSERT_TRUE(
      (*s)->execute("CREATE TABLE zv_late (id INT PRIMARY KEY, name VARCHAR(20))", {}, 10, 0));
  auto late = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_late"));
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->row_identity, (std::vector<std::string>{"id"}));

  // Without projection columns the structure stands, with no projections.
  ASSERT_TRUE((*s)->execute("DROP TABLE v_catalog.projection_columns", {}, 10, 0));
  auto bare = (*s)->table_structure(in_public(core::ObjectKind::table, "zv_orders"));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->indexes.empty());
  // The projections' bytes were what made up the total, so the same table that had 120 above now
  // reports zero and still has its columns.
  EXPECT_EQ(bare->size, (core::TableSize{0, 0, 0}));
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

TEST(VerticaMonitorPeer, ListsSettingsTablesAndInterruptsAnotherSession) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  auto other = VerticaSession::open(f.request);
  ASSERT_TRUE(s && other);
  auto id = (*other)->execute("SELECT CURRENT_SESSION()", {}, 10, 0);
  ASSERT_TRUE(id) << id.error().message;
  // The server's own name for the session. session_pid turns it into the number that the monitor
  // shows and kill expects as text.
  const std::string other_id = *id->rows[0][0].to_text();
  for (const std::string& sql :
       {std::string("INSERT INTO v_monitor.sessions VALUES ('idle-1', 'zv', NULL, NULL, NULL, "
                    "NULL, '')"),
        std::string("INSERT INTO v_monitor.configuration_parameters VALUES ('MaxClientSessions', "
                    "'50', 'General', 'sessions'), ('AWSSecretAccessKey', 'abc', NULL, NULL)"),
        std::string("INSERT INTO v_monitor.projection_storage VALUES ('public', 'big', 1, 'n1', "
                    "10, 4096), ('public', 'small', 1, 'n1', 1, 16)")})
    ASSERT_TRUE((*s)->execute(sql, {}, 10, 0)) << sql;

  auto* monitor = (*s)->monitor();
  ASSERT_NE(monitor, nullptr);
  auto snap = monitor->snapshot(60);
  ASSERT_TRUE(snap) << snap.error().message;
  // The other session's live row and the model row, both idle; this
  // session's main connection is listed too, the catalog one is not.
  std::map<std::int64_t, core::MonitorProcess> by_pid;
  for (const auto& p : snap->processes) by_pid[p.pid] = p;
  // The three are this session's main connection, the other session's and the inserted idle-1. The
  // monitor's own catalog connection would make a fourth and is left out.
  EXPECT_EQ(snap->processes.size(), 3u);
  EXPECT_EQ(by_pid[session_pid(other_id)].state, "idle");
  EXPECT_EQ(by_pid[session_pid(other_id)].user, "zv");
  EXPECT_EQ(by_pid[session_pid("idle-1")].state, "idle");
  ASSERT_TRUE(snap->connections);
  // Taken from the inserted MaxClientSessions row, which holds its value as text.
  EXPECT_EQ(snap->connections->max, 50);

  auto settings = monitor->server_settings("key");
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  // The filter finds the one parameter with key in its name, ignoring case. Its value is masked
  // before it leaves the monitor, so callers do not see the real one.
  EXPECT_EQ((*settings)[0].value, "***");
  auto largest = monitor->largest_tables("", 1);
  ASSERT_TRUE(largest) << largest.error().message;
  ASSERT_EQ(largest->size(), 1u);
  // With a limit of 1, the table with 4096 bytes wins over the one with 16.
  EXPECT_EQ((*largest)[0].object.name, "big");
  EXPECT_EQ((*largest)[0].object.database, "zv_test");

  // A session without a statement: nothing is sent; an ended one: an error.
  f.fake->clear_transcript();
  auto idle = monitor->kill(std::to_string(session_pid("idle-1")), false);
  ASSERT_TRUE(idle) << idle.error().message;
  // The call succeeds, and the value false says that there was nothing to stop. The caller has to
  // look at both the status and the value.
  EXPECT_FALSE(*idle);
  for (const auto& e : f.fake->events(fv::Event::Kind::parse))
    EXPECT_EQ(e.text.find("INTERRUPT_STATEMENT"), std::string::npos);
  // No listed session has this number. That is an error, unlike the idle session above, which
  // still exists.
  auto gone = monitor->kill("12345", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The session has ended.");

  // The other session's sleeping statement is interrupted for real.
  auto running = std::async(std::launch::async,
                            [&] { return (*other)->execute("SELECT sleep(60)", {}, 10, 0); });
  // The interrupt may be asked for before the statement has begun, in which case the call succeeds
  // without doing anything. It is therefore repeated until the other thread has its answer.
  for (int i = 0;
       i < 200 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ASSERT_TRUE(monitor->kill(std::to_string(session_pid(other_id)), false));
  const auto r = running.get();
  ASSERT_FALSE(r);
  // The session whose statement was stopped sees the same kind as after a cancel of its own.
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message;
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

// COMMIT or ROLLBACK with no transaction open: the server warns and goes on.
TEST(VerticaSessionPeer, EndingNoTransactionWarnsAndGoesOn) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s) << s.error().message;
  // The third text holds two statements: the warning about the COMMIT must not keep the SELECT
  // behind it from being read.
  for (const char* sql : {"COMMIT", "ROLLBACK", "COMMIT; SELECT 1"}) {
    auto r = (*s)->execute(sql, {}, 10, 0);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
  }
  auto after = (*s)->execute("SELECT 2", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  // A warning taken for a result, or one left unread, would put this answer out of step.
  ASSERT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(after->rows[0][0].to_text().value_or(""), "2");
}

// Readers of the catalog while others create tables see every table once:
// never a catalog emptied by another connection's rewrite, never a row twice.
TEST(VerticaSessionPeer, CatalogReadsStayWholeUnderConcurrentCreates) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto reader = VerticaSession::open(f.request);
  ASSERT_TRUE(reader) << reader.error().message;
  const std::string count =
      "SELECT COUNT(*), COUNT(DISTINCT table_name) FROM v_catalog.tables WHERE table_schema = "
      "'public'";
  // Returns the number of rows and of distinct names from a single statement, so both describe the
  // same moment. A failed read gives -1 twice, which the checks against the earlier count then
  // catch.
  auto read = [&]() -> std::pair<long, long> {
    auto r = (*reader)->execute(count, {}, 10, 0);
    if (!r || r->rows.empty()) return {-1, -1};
    return {std::stol(r->rows[0][0].to_text().value_or("-1")),
            std::stol(r->rows[0][1].to_text().value_or("-1"))};
  };
  const auto [initial, initial_distinct] = read();
  ASSERT_GT(initial, 0);
  ASSERT_EQ(initial, initial_distinct);
  // Four threads with ten tables each, so the final count must be 40 above the first one.
  constexpr int kWriters = 4, kTables = 10;
  std::vector<std::future<std::string>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::async(std::launch::async, [&, w]() -> std::string {
      // Each writer has a session of its own; the request is shared and only read. A failure comes
      // back as text and is compared with an empty string on the main thread.
      auto s = VerticaSession::open(f.request);
      if (!s) return s.error().message;
      for (int t = 0; t < kTables; ++t) {
        const std::string name = "zv_race_" + std::to_string(w) + "_" + std::to_string(t);
        if (auto r = (*s)->execute("CREATE TABLE " + name + " (id INT)", {}, 10, 0); !r)
          return r.error().message;
        // Each create is followed by catalog reads of its own, as a tree refresh does.
        for (int k = 0; k < 3; ++k)
          if (auto r = (*s)->execute(count, {}, 10, 0); !r) return r.error().message;
      }
      return "";
    }));
  long last = initial;
  for (bool done = false; !done;) {
    // Looked at before the read, not after: when the writers are found finished, one more read
    // still follows, so the last round sees their complete work. A wait of zero seconds just asks
    // for the state.
    done = std::all_of(writers.begin(), writers.end(), [](auto& w) {
      return w.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    const auto [n, distinct] = read();
    EXPECT_EQ(n, distinct) << "a table listed twice";
    // Nothing is dropped during the test, so the count can only rise. A lower number would mean a
    // read during a rewrite of the catalog.
    EXPECT_GE(n, last) << "tables vanished from the catalog";
    EXPECT_LE(n, initial + kWriters * kTables);
    last = std::max(last, n);
  }
  // Collects the writers' messages; an empty one means that the writer created its tables and read
  // the catalog without an error.
  for (auto& w : writers) EXPECT_EQ(w.get(), "");
  EXPECT_EQ(read().first, initial + kWriters * kTables);
}

TEST(VerticaSessionPeer, PrimaryKeysTakeDuplicatesUnlessEnabled) {
  auto f = start();
  ASSERT_TRUE(f.fake);
  auto s = VerticaSession::open(f.request);
  ASSERT_TRUE(s);
  // The same key is declared on the column, on the table and by name. Duplicates are refused only
  // where ENABLED is written; leaving the word out has the same effect as DISABLED.
  const struct {
    std::string create;
    bool duplicates_taken;
  } cases[] = {
      {"CREATE TABLE zv_k1 (k INT PRIMARY KEY, v VARCHAR(5))", true},
      {"CREATE TABLE zv_k2 (k INT, v VARCHAR(5), PRIMARY KEY (k))", true},
      {"CREATE TABLE zv_k3 (k INT, v VARCHAR(5), CONSTRAINT zv_k3_pk PRIMARY KEY (k) DISABLED)",
       true},
      {"CREATE TABLE zv_k4 (k INT PRIMARY KEY ENABLED, v VARCHAR(5))", false},
      {"CREATE TABLE zv_k5 (k INT, v VARCHAR(5), PRIMARY KEY (k) ENABLED)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    ASSERT_TRUE((*s)->execute(c.create, {}, 10, 0));
    // Skips the 13 characters of "CREATE TABLE " and takes the next 5, which gives zv_k1 for the
    // first case. A new case needs a table name of exactly five characters.
    const std::string table = c.create.substr(13, 5);
    ASSERT_TRUE((*s)->execute("INSERT INTO " + table + " VALUES (1, 'a')", {}, 10, 0));
    auto second = (*s)->execute("INSERT INTO " + table + " VALUES (1, 'b')", {}, 10, 0);
    EXPECT_EQ(second.has_value(), c.duplicates_taken);
    if (!second) {
      EXPECT_EQ(second.error().code, "23505");
    }
    // The key stays the table's key in the catalog, and its column NOT NULL.
    auto structure = (*s)->table_structure(in_public(core::ObjectKind::table, table));
    ASSERT_TRUE(structure) << structure.error().message;
    // The key is reported in the structure even where duplicates were just accepted, so on such a
    // table row_identity does not guarantee a single row.
    EXPECT_EQ(structure->row_identity, (std::vector<std::string>{"k"}));
    EXPECT_FALSE(structure->columns[0].nullable);
    // A NULL key is refused in every case, enabled or not, because NOT NULL is enforced apart from
    // uniqueness.
    auto null_key = (*s)->execute("INSERT INTO " + table + " VALUES (NULL, 'c')", {}, 10, 0);
    EXPECT_FALSE(null_key);
  }
}

}  // namespace
}  // namespace zv::engines::vertica
