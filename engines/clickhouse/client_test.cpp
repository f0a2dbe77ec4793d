// The client and the session against scripted answers of the HTTP kit: the
// request's shape, the line reader, the server's error forms and the editor's
// retries, kills and session expiry.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/profile/conn_config.h"
#include "engines/clickhouse/client.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/values.h"
#include "engines/common/silent_peer.h"
#include "testing/fake_http/fake_http.h"
#include "testing/matchers.h"

namespace zv::engines::clickhouse {
namespace {

namespace fh = zv::testing::fake_http;

// Settings go out in one fixed order: the output formats first, then database, session, query id
// and limits, with the param_ entries last. The flag readonly=true is sent as readonly=2. Each
// value is percent-encoded, so "x y" becomes x%20y. A NULL parameter travels as \N (%5CN) while an
// empty text travels as nothing after the equals sign, which keeps the two apart.
TEST(ClickHouseClient, QueryStringInOrderWithParametersLast) {
  QueryOptions o;
  o.database = "db";
  o.session_id = "s1";
  o.query_id = "q1";
  o.readonly = true;
  o.max_execution_time = 30;
  o.params = {{"a", "x y"}, {"b", std::nullopt}, {"c", ""}};
  // The whole string is compared, so adding, dropping or reordering a setting in query_string has
  // to be matched here.
  EXPECT_EQ(query_string(o),
            "default_format=JSONCompactEachRowWithNamesAndTypes&output_format_json_quote_64bit_"
            "integers=1&output_format_json_quote_decimals=1&output_format_json_quote_denormals=1&"
            "output_format_json_validate_utf8=0&cancel_http_readonly_queries_on_client_close=1&date_time_output_format=simple&"
            "database=db&session_id=s1&session_timeout=3600&query_id=q1&readonly=2&max_execution_"
            "time=30&param_a=x%20y&param_b=%5CN&param_c=");
  // An unset database is left out altogether; it is not sent as an empty value.
  EXPECT_EQ(query_string(QueryOptions{}).find("database"), std::string::npos);
}

// Two layers apply to a parameter in the address: backslash escapes first, percent-encoding
// second. NULL is the bare mark \N, so a text that happens to read \N must have its backslash
// doubled or it would arrive as NULL.
TEST(ClickHouseClient, ParameterTextsAreEscapedAsTheServerReadsThem) {
  // The text with the NUL byte is given with its length of 3, because a plain C string would end
  // at the NUL. A single quote needs no escape, since a parameter value stands outside any quoted
  // literal.
  const struct {
    std::string_view value, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\temp\\new", "C:\\\\temp\\\\new"},
      {"\\N", "\\\\N"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string_view("\0\b\f", 3), "\\0\\b\\f"},
      {"it's", "it's"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped_param_value(c.value), c.escaped) << c.value;
  QueryOptions o;
  o.params = {{"a", "\\N"}, {"b", std::nullopt}};
  // The two look-alikes side by side: the text \N goes out as %5C%5CN, the NULL as %5CN.
  EXPECT_TRUE(query_string(o).ends_with("&param_a=%5C%5CN&param_b=%5CN")) << query_string(o);
}

// In a form body the values keep their backslash escapes but get no percent-encoding, so C:\t is
// sent with its backslash doubled and nothing more.
TEST(ClickHouseClient, FormBodyCarriesTheStatementAndEscapedParameters) {
  const FormBody form = form_body("SELECT {a:String}, {b:String}", {{"a", "C:\\t"}, {"b", std::nullopt}});
  ASSERT_TRUE(form.content_type.starts_with("multipart/form-data; boundary=")) << form.content_type;
  // The delimiter between fields is two dashes and the boundary, which is whatever follows the
  // first equals sign of the content type. The last delimiter carries two more dashes, without
  // which the form would be unfinished.
  const std::string b = "--" + form.content_type.substr(form.content_type.find('=') + 1);
  EXPECT_EQ(form.body, b + "\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nSELECT {a:String}, {b:String}\r\n" +
                           b + "\r\nContent-Disposition: form-data; name=\"param_a\"\r\n\r\nC:\\\\t\r\n" +
                           b + "\r\nContent-Disposition: form-data; name=\"param_b\"\r\n\r\n\\N\r\n" + b + "--\r\n");
  // A statement longer than one field goes in pieces that join back to it.
  const std::string sql = "SELECT 1 /*" + std::string(2 * kFormFieldBytes + 5, 'x') + "*/";
  // The fixed text around the filler is 13 bytes, so the statement is two full fields and 18 bytes
  // over. That gives the three pieces expected below, all sent under the same field name "query".
  const FormBody long_form = form_body(sql, {});
  std::string joined;
  std::size_t pieces = 0;
  const std::string head = "Content-Disposition: form-data; name=\"query\"\r\n\r\n";
  // Each search starts after the heading just read, so it finds the next piece. The filler holds
  // no line break, so the first line break followed by two dashes is the true end of a piece.
  for (std::size_t at = long_form.body.find(head); at != std::string::npos;
       at = long_form.body.find(head, at)) {
    at += head.size();
    const std::size_t end = long_form.body.find("\r\n--", at);
    EXPECT_LE(end - at, kFormFieldBytes);
    joined += long_form.body.substr(at, end - at);
    ++pieces;
  }
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(joined, sql);
}

// insert_with_inline_rows returns the rewritten statement, or nothing when the parameters must be
// sent as parameters. A String value becomes a quoted literal, any other type in these cases a
// CAST of one, as in CAST('5' AS UInt8), and NULL stands bare. Inside a literal the quote,
// backslash and NUL are escaped while a newline stays as it is.
TEST(ClickHouseClient, InsertRowsTravelAsLiteralsInTheStatement) {
  const std::optional<std::string> none;
  // The keyword is matched in either case and blanks inside the braces are ignored. An Identifier
  // parameter names something and is no value, so that statement is left alone even though it
  // stands among the rows.
  const struct {
    std::string sql;
    std::vector<QueryParam> params;
    std::optional<std::string> inlined;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES ({p1:Nullable(String)}, CAST({p2:Nullable(String)} AS Nullable(Int32)))",
       {{"p1", "it's C:\\temp \\N"}, {"p2", std::nullopt}},
       "INSERT INTO t (a, b) VALUES ('it\\'s C:\\\\temp \\\\N', CAST(NULL AS Nullable(Int32)))"},
      {"insert into t values ({a: UInt8 }), ({b:String})", {{"a", "5"}, {"b", std::string("x\0y\n", 4)}},
       "insert into t values (CAST('5' AS UInt8)), ('x\\0y\n')"},
      // A brace in a string is no parameter; the one after it is.
      {"INSERT INTO t VALUES ('{x:String}', {p1:String})", {{"p1", "é"}},
       "INSERT INTO t VALUES ('{x:String}', 'é')"},
      // Only an INSERT's rows: parameters elsewhere stay parameters.
      {"SELECT {a:String}", {{"a", "x"}}, none},
      {"INSERT INTO t SELECT {a:String}", {{"a", "x"}}, none},
      {"INSERT INTO t VALUES (1)", {}, none},
      {"INSERT INTO t VALUES ({c:Identifier})", {{"c", "x"}}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_with_inline_rows(c.sql, c.params), c.inlined) << c.sql;
}

TEST(ClickHouseClient, LineSplitterKeepsRowsWhereverTheBreaksFall) {
  const std::string body = "[1]\n[2]\n\n[3]";
  // Both cuts run over every position of the 12 bytes, and they may coincide or sit at the ends.
  // Empty pieces are therefore pushed too, and a newline may come first, last or alone in its
  // piece.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= body.size(); ++cut2) {
      LineSplitter s;
      ASSERT_TRUE(s.push(std::string_view(body).substr(0, cut)));
      ASSERT_TRUE(s.push(std::string_view(body).substr(cut, cut2 - cut)));
      ASSERT_TRUE(s.push(std::string_view(body).substr(cut2)));
      // The last row has no newline behind it, so finish() is what turns the pending [3] into a
      // line. The empty line between the newlines is kept as an empty string.
      s.finish();
      std::vector<std::string> lines;
      while (auto l = s.pop()) lines.push_back(*l);
      EXPECT_EQ(lines, (std::vector<std::string>{"[1]", "[2]", "", "[3]"})) << cut << "," << cut2;
    }
  }
  // What is left without a newline counts as a row only if it holds more than white space. Here
  // the blank, tab and carriage return are dropped.
  LineSplitter blank_rest;
  ASSERT_TRUE(blank_rest.push("[1]\n \t\r"));
  blank_rest.finish();
  EXPECT_EQ(blank_rest.pop(), "[1]");
  EXPECT_EQ(blank_rest.pop(), std::nullopt);
  // The limit counts the unfinished line across pushes: 4 bytes wait after the first push and 5
  // more make 9, over the limit of 8. The finished [1] no longer counts. The message names the
  // normal limit whatever max_line is set to.
  LineSplitter big;
  big.max_line = 8;
  ASSERT_TRUE(big.push("[1]\n1234"));
  EXPECT_THAT(big.push("56789"), zv::testing::ErrorIs(core::ErrorKind::server,
                                                      "A result row is larger than 256 MiB."));
}

// The real stall limit is 300 s: half of it is past the question's own 30 s
// server limit, which must cap it rather than invert the bounds.
TEST(ClickHouseClient, TheStillRunningQuestionIsBoundedForEveryStallLimit) {
  using std::chrono::milliseconds;
  // The limit is half the stall limit, at least 1 ms and at most 30 s. So 900 ms gives 450 ms, 1
  // ms gives 1 ms where halving would round to zero, and 90 s gives 30 s instead of 45 s.
  const struct {
    milliseconds stall;
    milliseconds limit;
  } cases[] = {
      {milliseconds(1), milliseconds(1)},
      {milliseconds(900), milliseconds(450)},
      {milliseconds(60'000), milliseconds(30'000)},
      {milliseconds(90'000), milliseconds(30'000)},
      {milliseconds(300'000), milliseconds(30'000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(still_running_ask_limit(c.stall), c.limit) << c.stall.count();
}

TEST(ClickHouseClient, SummaryWrittenRows) {
  // The count may be quoted or bare and may carry a plus sign. A negative, fractional or
  // non-numeric count gives no value, and so does 18446744073709551616, which is one more than 64
  // bits can hold. Having no count is different from having written 0 rows, and read_rows is never
  // taken in its place.
  const struct {
    const char* header;
    std::optional<std::uint64_t> rows;
  } cases[] = {
      {R"({"written_rows":"5"})", 5},
      {R"({"written_rows":5})", 5},
      {R"({"written_rows":"+5"})", 5},
      {R"({"written_rows":"-1"})", std::nullopt},
      {R"({"written_rows":"abc"})", std::nullopt},
      {R"({"written_rows":-1})", std::nullopt},
      {R"({"written_rows":1.5})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"({"read_rows":"5"})", std::nullopt},
      {R"({"written_rows":"18446744073709551616"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_written_rows(c.header), c.rows) << c.header;
}

// A scripted server: the probe, USE and KILL answered, the rest by `answer`.
struct Scripted {
  std::unique_ptr<fh::Server> server;
  // Takes the requests the route below does not answer itself. Set it before running a statement;
  // the connection's own requests work without it.
  std::function<fh::Reply(const fh::Request&)> answer;
  // The probe reports this text in its fourth column. It is read when the request comes in, so a
  // test may change it after construction but before opening the session.
  std::string readonly = "0";

  Scripted() {
    server = fh::Server::start({});
    // The handler keeps a pointer to this object, so a Scripted must stay where it was built. The
    // probe and USE are answered before `answer` is looked at, which lets a test count its own
    // statements without counting the requests made while connecting.
    server->route("POST", "/", [this](const fh::Request& r) {
      if (r.body.starts_with("SELECT version()"))
        return rows({"version()", "currentUser()", "currentDatabase()", "ro"},
                    {"String", "String", "String", "String"},
                    {"[\"26.5.1.1\",\"zv\",\"zv_test\",\"" + readonly + "\"]"});
      // SELECT 1 is compared as a whole and not as a prefix, so that a test's own "SELECT 1 AS x"
      // still reaches its script.
      if (r.body.starts_with("USE ") || r.body.starts_with("KILL ") || r.body == "SELECT 1")
        return fh::Reply::text(200, "");
      // A statement with no script fails with a server error, so a test that forgot one does not
      // pass on an empty answer.
      return answer ? answer(r) : fh::Reply::text(500, "Code: 62. DB::Exception: no script");
    });
  }

  // Builds the answer format the client asks for: a line of column names, a line of types, then
  // one line per row. The row lines are copied as given, neither quoted nor checked, which lets
  // tests put garbage or an exception text where a row belongs.
  static fh::Reply rows(std::vector<std::string> names, std::vector<std::string> types,
                        std::vector<std::string> lines) {
    auto quote = [](const std::vector<std::string>& v) {
      std::string s = "[";
      // The comma goes in front of each name but the first: a and b give ["a","b"]. Names are not
      // escaped, so they must hold no quote or backslash.
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + v[i] + "\"";
      return s + "]\n";
    };
    std::string body = quote(names) + quote(types);
    for (const auto& l : lines) body += l + "\n";
    return fh::Reply::text(200, body);
  }

  // The code appears both in the text and in the exception header, as one number, so the two
  // cannot disagree.
  static fh::Reply error(int status, unsigned code, std::string text) {
    fh::Reply r =
        fh::Reply::text(status, "Code: " + std::to_string(code) + ". DB::Exception: " + text);
    r.headers.push_back({"X-ClickHouse-Exception-Code", std::to_string(code)});
    return r;
  }

  core::ConnectionRequest request(std::string password = "pw-secret") const {
    // Each call makes a fresh profile, so a test may alter its copy without touching another
    // request. The object is created non-const, which is what makes the const_casts in later tests
    // legal although the request hands it out as const.
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::clickhouse;
    p->host = "127.0.0.1";
    p->port = server->port();
    p->username = "zv";
    // The blanks around the name are deliberate input: the connect test expects USE and the
    // session's info to show the name without them.
    p->database = " zv_test ";
    p->ssl_mode = core::SslMode::disable;
    p->connect_timeout_secs = 5;
    core::ConnectionRequest req;
    req.profile = p;
    req.password = std::move(password);
    return req;
  }

  // Gives the matching requests in the order of the transcript, so tests can check how often a
  // statement was sent as well as what it said.
  std::vector<fh::Request> bodies_starting(std::string_view prefix) const {
    std::vector<fh::Request> out;
    for (auto& r : server->transcript())
      if (r.body.starts_with(prefix)) out.push_back(r);
    return out;
  }
};

// Returns the first value under the key, still telling a setting that was not sent (nullopt) from
// one sent empty.
std::optional<std::string> query_value(const fh::Request& r, std::string_view key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return std::nullopt;
}

TEST(ClickHouseSessionScripted, ConnectSendsCredentialsInHeadersOnly) {
  // Of the three values the probe can report, only "0" means the session may write; 1 and 2 both
  // count as read-only.
  for (const char* ro : {"0", "1", "2"}) {
    Scripted s;
    s.readonly = ro;
    auto session = ClickHouseSession::open(s.request());
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->info().version, "ClickHouse 26.5.1.1");
    EXPECT_EQ((*session)->info().database, "zv_test");
    EXPECT_EQ((*session)->info().read_only, std::string(ro) != "0");
    // The check covers each request of the connection, not just the probe: user and password are
    // in the headers and the password is nowhere in the address.
    for (const auto& r : s.server->transcript()) {
      EXPECT_EQ(r.header("X-ClickHouse-User"), "zv");
      EXPECT_EQ(r.header("X-ClickHouse-Key"), "pw-secret");
      EXPECT_EQ(r.target.find("pw-secret"), std::string::npos);
    }
    const auto use = s.bodies_starting("USE ");
    ASSERT_EQ(use.size(), 1u);
    EXPECT_EQ(use[0].body, "USE `zv_test`");
  }
  // With an empty password the key header is left out, not sent empty, while the user is still
  // named.
  Scripted nopw;
  auto anon = ClickHouseSession::open(nopw.request(""));
  ASSERT_TRUE(anon) << anon.error().message;
  EXPECT_FALSE(nopw.server->transcript().front().header("X-ClickHouse-Key"));
  EXPECT_EQ(nopw.server->transcript().front().header("X-ClickHouse-User"), "zv");
}

TEST(ClickHouseSessionScripted, AStatementWithNoTimeLimitOutlivesTheStallGuard) {
  // The guard is cut to 1 s; each statement works for about 2.5 s. A
  // statement with no time limit asks for no progress headers (no interval
  // keeps an unbounded wait's headers within libcurl's limit): while it is
  // silent the server is asked whether it still runs it. A time-limited one
  // is kept by its progress headers. A server that stays silent, or says it
  // runs no such statement, is not waited for.
  using namespace std::chrono_literals;
  const struct {
    std::string_view sql;
    std::uint32_t timeout_secs;
    bool ok;
  } cases[] = {
      {"SELECT listed", 0, true},
      {"SELECT progress", 10, true},
      {"SELECT forgotten", 0, false},
      {"SELECT silent", 0, false},
  };
  Scripted s;
  std::mutex mu;
  std::map<std::string, std::string> sql_of_id;
  // A question about system.processes carries the id of the statement it asks about, which
  // sql_of_id turns back into the statement's text. That text decides the answer: "listed" is
  // reported as running, "silent" gets no answer in time, and the rest, unknown ids included, are
  // reported as not running.
  s.answer = [&](const fh::Request& r) {
    if (r.body.find("FROM system.processes") != std::string::npos) {
      std::string sql;
      {
        // The lock covers the map and no more. Questions arrive while the statement they are about
        // is still being answered, so the two kinds of request can meet here.
        std::lock_guard lock(mu);
        sql = sql_of_id[query_value(r, "param_id").value_or("")];
      }
      if (sql == "SELECT silent") {
        fh::Reply held = Scripted::rows({"count()"}, {"UInt64"}, {"[\"1\"]"});
        held.hold = "silent";
        return held;
      }
      return Scripted::rows({"count()"}, {"UInt64"},
                            {sql == "SELECT listed" ? "[\"1\"]" : "[\"0\"]"});
    }
    {
      std::lock_guard lock(mu);
      sql_of_id[query_value(r, "query_id").value_or("")] = r.body;
    }
    fh::Reply done = Scripted::rows({"x"}, {"UInt8"}, {"[7]"});
    if (r.body == "SELECT silent") {
      done.hold = "silent";
      return done;
    }
    const auto every = query_value(r, "http_headers_progress_interval_ms");
    // Headers are paced only if the client asked for them often enough. If it stopped asking, the
    // "progress" statement would fall into the plain 2.5 s silence below and the difference would
    // show in its request.
    if (query_value(r, "send_progress_in_http_headers") == "1" && every &&
        std::stoul(*every) <= 400) {
      // Twelve headers 200 ms apart keep the answer going for 2.4 s. Each gap is well below the 1
      // s guard, although the whole wait is more than twice as long.
      for (int i = 0; i < 12; ++i)
        done.paced_headers.push_back({"X-ClickHouse-Progress", "{\"read_rows\":\"0\"}"});
      done.header_pace = 200ms;
    } else {
      done.delay = 2500ms;
    }
    return done;
  };
  // The session is given a pointer to the seam, so the seam is declared first and outlives it.
  common::HttpTestSeam seam;
  seam.stall_limit = 1s;
  auto session = ClickHouseSession::open(s.request(), &seam);
  ASSERT_TRUE(session) << session.error().message;
  for (const auto& c : cases) {
    auto r = (*session)->execute(c.sql, {}, 10, c.timeout_secs);
    if (c.ok) {
      ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
      ASSERT_EQ(r->rows.size(), 1u) << c.sql;
      EXPECT_EQ(r->rows[0][0].to_text(), "7") << c.sql;
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().kind, core::ErrorKind::timeout) << c.sql << ": " << r.error().message;
    }
  }
  // Lets go of everything held under this name: the silent statement's answer and the questions
  // about it.
  s.server->release("silent");
  for (const auto& r : s.server->transcript()) {
    if (r.body == "SELECT listed" || r.body == "SELECT forgotten") {
      EXPECT_FALSE(query_value(r, "send_progress_in_http_headers")) << r.body;
    }
    if (r.body == "SELECT progress") {
      // The interval is a third of the 1 s guard, rounded down to 333 ms, so a single late header
      // does not end the wait.
      EXPECT_EQ(query_value(r, "http_headers_progress_interval_ms"), "333");
    }
  }
  // The server was asked about the statement it listed, under its query id.
  std::string listed_id;
  for (const auto& [id, sql] : sql_of_id)
    if (sql == "SELECT listed") listed_id = id;
  // Success alone would not show why the statement was kept. Counting the questions that carry its
  // query id shows that it was asked about by name.
  std::size_t asked = 0;
  for (const auto& r : s.server->transcript())
    if (r.body.find("FROM system.processes") != std::string::npos &&
        query_value(r, "param_id") == listed_id)
      ++asked;
  EXPECT_GE(asked, 1u);
}

TEST(ClickHouseClientScripted, OneClientWatchesEachOfItsSilentStatements) {
  // Two statements with no time limit send their heading on one client, then
  // nothing for longer than the 1 s guard. While the server lists both in
  // system.processes both are kept; once it no longer lists one, that one is
  // cut and the other still gets its answer.
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> sql_of_id;
  std::map<std::string, int> asks;  // by statement
  // What the scripted server claims to be running. The test later erases one entry to make that
  // statement look gone while its connection stays open.
  std::set<std::string> listed = {"SELECT kept", "SELECT dropped"};
  bool finish = false;
  Scripted s;
  // Ends the held answers before the server stops, also when a check fails.
  struct Finish {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finish;
    // Locals are destroyed in reverse order: the client first, then this guard, then the server,
    // then the mutex and the condition variable. The guard must therefore stay declared after the
    // server, or the held answers would still be waiting when the server stops.
    ~Finish() {
      {
        std::lock_guard lock(mu);
        finish = true;
      }
      cv.notify_all();
    }
  } finish_at_end{mu, cv, finish};
  s.answer = [&](const fh::Request& r) {
    // Held for the whole of this function, but not while the stream function below runs, which is
    // called later and takes the same mutex itself. Calling it from here would deadlock.
    std::lock_guard lock(mu);
    if (r.body.find("FROM system.processes") != std::string::npos) {
      const std::string sql = sql_of_id[query_value(r, "param_id").value_or("")];
      ++asks[sql];
      cv.notify_all();
      return Scripted::rows({"count()"}, {"UInt64"},
                            {listed.contains(sql) ? "[\"1\"]" : "[\"0\"]"});
    }
    sql_of_id[query_value(r, "query_id").value_or("")] = r.body;
    fh::Reply reply = fh::Reply::text(200, "");
    // Called for one piece at a time; true means more will follow, false ends the answer. The
    // first call sends the two heading lines, so that send_query can return, and the second blocks
    // until the test is done. The flag is captured by value, so each statement has its own.
    reply.stream = [&, heading = true](std::string& out) mutable {
      if (std::exchange(heading, false)) {
        out = "[\"x\"]\n[\"UInt8\"]\n";
        return true;
      }
      std::unique_lock held(mu);
      // Waiting gives up the mutex, which is what lets the questions be counted and answered while
      // both statements hang here.
      cv.wait(held, [&] { return finish; });
      out = "[7]\n";
      return false;
    };
    return reply;
  };
  common::HttpTestSeam seam;
  seam.stall_limit = 1s;
  auto client = ClickHouseClient::build(s.request(), &seam);
  ASSERT_TRUE(client) << client.error().message;
  const QueryOptions unlimited;
  auto kept = (*client)->send_query("SELECT kept", unlimited);
  ASSERT_TRUE(kept) << kept.error().message;
  auto dropped = (*client)->send_query("SELECT dropped", unlimited);
  ASSERT_TRUE(dropped) << dropped.error().message;
  {
    // Four questions a third of the guard apart: both silent past the guard.
    std::unique_lock lock(mu);
    // The counts are read under the mutex the answers hold while raising them. The 60 s is only a
    // ceiling for slow machines; the wait ends as soon as both counts are reached.
    ASSERT_TRUE(cv.wait_for(
        lock, 60s, [&] { return asks["SELECT kept"] >= 4 && asks["SELECT dropped"] >= 4; }));
    listed.erase("SELECT dropped");
  }
  // next_row blocks until the statement is cut or answered, so it runs on its own thread where the
  // test can give up on it. The future of std::async waits for that thread when destroyed, so the
  // answers have to be let go even if the check is lost.
  auto cutting = std::async(std::launch::async, [&] { return (*dropped)->next_row(); });
  if (cutting.wait_for(60s) != std::future_status::ready) {
    // Never cut: let the answers go so that the check below fails, not hangs.
    std::lock_guard lock(mu);
    finish = true;
    cv.notify_all();
  }
  auto cut = cutting.get();
  ASSERT_FALSE(cut) << "the statement the server no longer listed was not cut";
  EXPECT_EQ(cut.error().kind, core::ErrorKind::timeout) << cut.error().message;
  {
    std::unique_lock lock(mu);
    // Counting from here shows that the watch goes on for the other statement after cutting this
    // one. It waits for two more questions because one may already have been on its way when the
    // count was taken.
    const int before = asks["SELECT kept"];
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asks["SELECT kept"] >= before + 2; }));
    finish = true;
    cv.notify_all();
  }
  // next_row has three outcomes: an error, a row, or an empty value at the end. The kept statement
  // must deliver its one row and then end normally, its long silence having left no trace.
  auto row = (*kept)->next_row();
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_TRUE(*row);
  ASSERT_EQ((*row)->size(), 1u);
  auto end = (*kept)->next_row();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);
}

TEST(ClickHouseClientScripted, TheWatchLetsGoOfEachDroppedStatementBeforeItsStateGoes) {
  // A stream dropped while the watch still lists it leaves the watch the last
  // owner of its state: the watch's pass that finds it dropped must not free
  // the state while holding its lock (the thread sanitizer sees the lock
  // released on freed memory). Each next statement is asked about only after
  // the pass that let go of the one before.
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> sql_of_id;
  std::map<std::string, int> asks;  // by statement
  bool finish = false;
  Scripted s;
  struct Finish {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finish;
    ~Finish() {
      {
        std::lock_guard lock(mu);
        finish = true;
      }
      cv.notify_all();
    }
  } finish_at_end{mu, cv, finish};
  s.answer = [&](const fh::Request& r) {
    std::lock_guard lock(mu);
    // Every statement is reported as running, so none is cut for being unknown: each one leaves
    // the watch only because the test drops its stream.
    if (r.body.find("FROM system.processes") != std::string::npos) {
      ++asks[sql_of_id[query_value(r, "param_id").value_or("")]];
      cv.notify_all();
      return Scripted::rows({"count()"}, {"UInt64"}, {"[\"1\"]"});
    }
    sql_of_id[query_value(r, "query_id").value_or("")] = r.body;
    fh::Reply reply = fh::Reply::text(200, "");
    reply.stream = [&, heading = true](std::string& out) mutable {
      if (std::exchange(heading, false)) {
        out = "[\"x\"]\n[\"UInt8\"]\n";
        return true;
      }
      std::unique_lock held(mu);
      cv.wait(held, [&] { return finish; });
      return false;
    };
    return reply;
  };
  common::HttpTestSeam seam;
  // A shorter guard than in the test above brings the questions, and with them the watch's passes,
  // closer together.
  seam.stall_limit = 300ms;
  auto client = ClickHouseClient::build(s.request(), &seam);
  ASSERT_TRUE(client) << client.error().message;
  const QueryOptions unlimited;
  // "SELECT last" is there for the one before it: being asked about it shows that the pass
  // releasing "SELECT third" is over. Three releases are thus certain to have taken place before
  // the test ends.
  for (const std::string sql : {"SELECT first", "SELECT second", "SELECT third", "SELECT last"}) {
    auto stream = (*client)->send_query(sql, unlimited);
    ASSERT_TRUE(stream) << stream.error().message;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asks[sql] >= 1; })) << sql;
    }
    // Destroys the stream while its answer is still held open, so the watch meets a statement that
    // is dropped but not finished.
    stream->reset();
  }
}

TEST(ClickHouseClient, ProgressHeadersOfAWholeTimeLimitStayWithinTheirBudget) {
  using namespace std::chrono_literals;
  // The base interval holds until it would exceed the header budget, then the interval grows with
  // the limit. The figures work out to 500 headers: 5000 s at 10 s each is exactly 500, so 5001 s
  // needs 10,002 ms. No time limit gives no interval at all. The largest case is the last whole
  // second whose milliseconds fit in 32 bits.
  const struct {
    std::uint32_t limit_secs;
    std::chrono::milliseconds base;
    std::optional<std::uint32_t> interval_ms;
  } cases[] = {
      {0, 10s, std::nullopt},
      {1, 200ms, 200},
      {30, 10s, 10'000},
      {5'000, 10s, 10'000},
      {5'001, 10s, 10'002},
      {86'400, 10s, 172'800},
      {4'294'967, 10s, 8'589'934},
  };
  for (const auto& c : cases) {
    const auto interval = progress_interval_ms(c.limit_secs, c.base);
    EXPECT_EQ(interval, c.interval_ms) << c.limit_secs;
    if (interval) {
      // The product is widened to 64 bits first, so that a long limit in milliseconds cannot wrap
      // around and pass by accident.
      EXPECT_LE(std::uint64_t{c.limit_secs} * 1000 / *interval, kProgressHeaderBudget)
          << c.limit_secs;
    }
  }
}

TEST(ClickHouseSilentPeer, ConnectEndsWithinTheConnectTimeOut) {
  common::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  // Only lends the shape of its request; the port is replaced below, so its server is never the
  // one contacted.
  Scripted s;
  core::ConnectionRequest req = s.request();
  // The request holds its profile as const, so the test changes a copy and puts that in its place.
  auto p = std::make_shared<core::ConnConfig>(*req.profile);
  p->port = peer.port();
  p->connect_timeout_secs = 1;
  req.profile = p;
  const auto start = std::chrono::steady_clock::now();
  auto session = ClickHouseSession::open(req);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().kind == core::ErrorKind::timeout ||
              session.error().kind == core::ErrorKind::network)
      << session.error().message;
  // The peer did take the connection, so the failure comes from waiting for an answer. The connect
  // time-out has to cover the probe's reply as well as the connecting itself.
  EXPECT_GE(peer.accepted(), 1u);
  // Generous: the fault this guards against waited five minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ClickHouseSessionScripted, ServerErrorsAndTransportFailures) {
  Scripted s;
  s.answer = [](const fh::Request& r) {
    // The refusal repeats the password on purpose. The message is the client's own wording, and
    // the server's text goes into the detail with the password replaced by three asterisks.
    if (r.body == "SELECT 401") return fh::Reply::text(401, "denied s3cret-pw here");
    // An exception after good rows, written into the body.
    return Scripted::rows({"x"}, {"UInt8"},
                          {"[1]", "[2]",
                           "Code: 395. DB::Exception: boom: while executing. "
                           "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 26.5)"});
  };
  auto session = ClickHouseSession::open(s.request("s3cret-pw"));
  ASSERT_TRUE(session);
  auto r = (*session)->execute("SELECT 401", {}, 10, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(r.error().message, "The server refused the sign-in (HTTP 401).");
  EXPECT_EQ(r.error().detail, "denied *** here");
  // Two good rows came with status 200 before the exception line. The statement must still fail as
  // a whole and not return the two rows as a short result.
  auto thrown = (*session)->execute("SELECT throwIf(number = 2) FROM numbers(5)", {}, 10, 0);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, core::ErrorKind::server);
  EXPECT_EQ(thrown.error().code, "395");

  auto refused = s.request();
  const_cast<core::ConnConfig&>(*refused.profile).port = 1;
  auto no = ClickHouseSession::open(refused);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().kind, core::ErrorKind::network);
}

TEST(ClickHouseSessionScripted, ExceptionBlockOfTheServersSince25_11) {
  // Since 25.11 an exception after rows comes framed by the answer's tag, and
  // the answer is broken off after it; the text may span lines.
  const std::string tag = "Qw3rTy7uI9oP1aS2";
  const std::string text =
      "Code: 395. DB::Exception: boom\nsecond line: while executing. "
      "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 26.5.1.1)\n";
  // The block is a marker, the tag, the text, a line with the text's length and the tag again, and
  // the closing marker. The length counts the text's bytes with its final newline.
  const std::string block = "\r\n__exception__\r\n" + tag + "\r\n" + text +
                            std::to_string(text.size()) + " " + tag + "\r\n__exception__\r\n";
  Scripted s;
  s.answer = [&](const fh::Request& r) {
    fh::Reply reply = Scripted::rows({"x"}, {"String"}, {"[\"a\"]", "[\"b\"]"});
    // The exception then starts inside an unfinished row. The client must report the exception and
    // not complain about the row.
    if (r.body == "SELECT 'half'") reply.body += "[\"c";  // the block cuts a row short
    reply.body += block;
    // The older form: the exception text follows the rows bare, with neither frame nor tag. Only
    // its first line is recognised then, which is why the expected message is just "boom".
    if (r.body == "SELECT 'old'") reply.body = Scripted::rows({"x"}, {"String"}, {"[\"a\"]"}).body + text;
    if (r.body != "SELECT 'untagged'" && r.body != "SELECT 'old'")
      reply.headers.push_back({"X-ClickHouse-Exception-Tag", tag});
    // Sent as one piece and then broken off: no final chunk, the connection ends.
    reply.break_off = std::make_shared<std::atomic<bool>>(true);
    // The body moves into the stream function, so every change to it has to come before this line.
    reply.stream = [body = std::move(reply.body)](std::string& out) {
      out = body;
      return false;
    };
    return reply;
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  const struct {
    const char* sql;
    const char* message;  // nullptr: not the server's text
  } cases[] = {
      {"SELECT 'rows'", "boom\nsecond line: while executing. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)"},
      {"SELECT 'half'", "boom\nsecond line: while executing. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)"},
      {"SELECT 'old'", "boom"},
  };
  for (const auto& c : cases) {
    auto r = (*session)->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind, core::ErrorKind::server) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r.error().code, "395") << c.sql << ": " << r.error().message;
    // The message has lost its "Code: 395. DB::Exception:" opening and the version at its end,
    // while the second line and the error's name stay.
    EXPECT_EQ(r.error().message, c.message) << c.sql;
  }
  // Without the answer's tag the block is no exception of the server's.
  auto untagged = (*session)->execute("SELECT 'untagged'", {}, 10, 0);
  ASSERT_FALSE(untagged);
  // Only the code is ruled out here. A result can contain text that looks like a block, so without
  // the header's tag it must not be taken for the server's word.
  EXPECT_NE(untagged.error().code, std::optional<std::string>("395"));

  // The lines are those after the opening marker, split at newlines, so the framing lines keep
  // their carriage return and the text lines have none. The length has to match the rejoined text:
  // "boom" and its newline make 5, "a" and "b" with theirs make 4. A missing end marker, a foreign
  // tag or a length that is no number gives no text.
  const struct {
    std::vector<std::string> lines;
    std::optional<std::string> text;
  } blocks[] = {
      {{tag + "\r", "boom", "5 " + tag + "\r", "__exception__\r"}, "boom\n"},
      {{tag + "\r", "a", "b", "4 " + tag + "\r", "__exception__\r"}, "a\nb\n"},
      {{tag + "\r", "boom", "5 " + tag + "\r"}, std::nullopt},
      {{"other\r", "boom", "5 other\r", "__exception__\r"}, std::nullopt},
      {{tag + "\r", "boom", "x5 " + tag + "\r", "__exception__\r"}, std::nullopt},
  };
  for (const auto& b : blocks) EXPECT_EQ(exception_block_text(b.lines, tag), b.text);
}

// A row copied as text must read back to the cells the parser makes of it,
// or be left to the parser: never a different value.
TEST(ClickHouseClient, RowsCopiedAsTextReadBackToTheParsersCells) {
  const std::vector<std::string> types = {"UInt64", "String", "Float64", "DateTime64(3)"};
  std::vector<StringKind> kinds;
  for (const auto& t : types) kinds.push_back(string_kind(t));
  const struct {
    std::string line;
    bool copied;
  } cases[] = {
      {R"(["1","a",0.5,"2024-01-01 00:00:00.000"])", true},
      {R"([ "18446744073709551615" , "" , 1e21 , null ])", true},
      {R"([12, "say \"hi\" \\ \/ \n\t", -0.0, "x"])", true},
      {R"([-7, "b", 1.0, "y"])", true},
      {R"([0, "b", 1E5, "y"])", true},
      {R"([123456789012345678, "c", 0.1, "z"])", true},
      {R"([1, "c", 0.3333333333333333, "z"])", true},
      {R"([1, "c", -123.456, "z"])", true},
      {R"([1, "c", 0.00001, "z"])", true},
      {R"([1, "c", 1e-7, "z"])", true},
      {R"([1, "c", 1.50, "z"])", true},
      {R"([1, "c", 12345678901234567.5, "z"])", true},
      {R"([true, false, null])", true},
      {R"([])", true},
      {R"(["1"])", true},
      {R"([-0, "a", 1, "b"])", false},
      {R"([1234567890123456789, "a", 1, "b"])", false},
      {R"([01, "a", 1, "b"])", false},
      {R"([1., "a", 1, "b"])", false},
      {R"([1, "caf\u00e9", 1, "b"])", false},
      {R"([1, [1,2], 1, "b"])", false},
      {R"([1, {"a":1}, 1, "b"])", false},
      {R"([1, "a", 1, "b", 5])", false},
      {R"([1, "a", 1, "b"] x)", false},
      {R"([1, "a")", false},
      {"[1, \"\xff\", 1, \"b\"]", false},
      {"[1, \"a\tb\", 1, \"b\"]", false},
      {R"([1, "a", 1e999, "b"])", false},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool copied = copy_row_json(c.line, kinds, 262'144, out);
    EXPECT_EQ(copied, c.copied) << c.line;
    // What a refused row left in `out` is not looked at; the comparison is only for rows the
    // copier vouched for.
    if (!copied) continue;
    auto doc = core::json::parse(c.line);
    ASSERT_TRUE(doc) << c.line;
    core::Row parsed;
    for (std::size_t i = 0; i < doc->items().size() && i < types.size(); ++i)
      parsed.push_back(value_to_cell(doc->items()[i], types[i], 262'144));
    // The cells are compared, not the texts, so the copy may change blanks or spelling as long as
    // it reads back to the same values.
    EXPECT_EQ(core::row_from_json(out), parsed) << c.line << " -> " << out;
  }
  // A text longer than the limit is cut by the parser's cells, not copied.
  std::string out;
  EXPECT_FALSE(copy_row_json(R"([1, "abcdef", 1, "b"])", kinds, 4, out));
  // The limit itself is still allowed: with a limit of 4, "abcd" is copied and "abcdef" is not.
  EXPECT_TRUE(copy_row_json(R"([1, "abcd", 1, "b"])", kinds, 4, out));
}

TEST(ClickHouseClient, RowValuesThatAreNotUtf8AreMendedAndCounted) {
  // Each bad sequence is replaced by U+FFFD, the bytes EF BF BD, but the count is of values. In
  // the row with the array, the two bad strings inside it count once and the string after it once,
  // giving 2. A lead byte cut short by the closing quote must not swallow that quote.
  const struct {
    std::string line, mended;
    std::size_t count;
  } cases[] = {
      {R"(["a","b"])", R"(["a","b"])", 0},
      {"[\"a\xFF\",\"b\"]", "[\"a\xEF\xBF\xBD\",\"b\"]", 1},
      {"[\"\xC3\",\"x\xFE\"]", "[\"\xEF\xBF\xBD\",\"x\xEF\xBF\xBD\"]", 2},
      // An array of two bad strings is one value; a comma inside a string parts nothing.
      {"[[\"\xFF\",\"\xFF\"],\"a,\\\"\xFF\"]",
       "[[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\"],\"a,\\\"\xEF\xBF\xBD\"]", 2},
      {"[\"\xC3\xA9\"]", "[\"\xC3\xA9\"]", 0},
  };
  for (const auto& c : cases) {
    // The row is mended in place, so the test works on a copy and keeps the original for the
    // failure message.
    std::string line = c.line;
    EXPECT_EQ(mend_row_utf8(line), c.count) << c.line;
    EXPECT_EQ(line, c.mended) << c.line;
  }
}

TEST(ClickHouseSessionScripted, UntrustedSizesAndLongParameters) {
  Scripted s;
  s.answer = [](const fh::Request& r) {
    // Matches only when the body is the bare statement, with the parameters in the address. A form
    // body starts with its boundary, so this also catches long parameters sent the short way.
    if (r.body.starts_with("SELECT {big")) return fh::Reply::text(414, "URI Too Long");
    // Long parameters come in a form body, the address keeping only the settings.
    if (r.header("Content-Type").value_or("").starts_with("multipart/form-data") &&
        r.body.find("name=\"param_big\"\r\n\r\n" + std::string(200'000, 'p') + "\r\n--") !=
            std::string::npos &&
        r.target.size() < kLongUriBytes && r.target.find("param_") == std::string::npos)
      return Scripted::rows({"big"}, {"String"}, {"[\"sent\"]"});
    // An endless error body: only its first MiB is read.
    return fh::Reply::text(500, "Code: 62. DB::Exception: " + std::string(3 << 20, 'e'));
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  auto huge = (*session)->execute("SELECT 2", {}, 10, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, "62");
  // The server sends 3 MiB of error text. The code from its beginning must survive while the
  // message stays within the bytes the client agrees to read.
  EXPECT_LE(huge.error().message.size(), kMaxErrorBodyBytes);
  // A 414 for a short address still says the address was too long.
  auto short_params = (*session)->execute("SELECT {big:String}", {std::string(10, 'p')}, 10, 0);
  EXPECT_THAT(short_params, zv::testing::ErrorIs(core::ErrorKind::invalid_input,
                                                 ::testing::HasSubstr("too long to send")));
  // At 200,000 bytes the parameter passes kLongUriBytes, and the client has to choose the form by
  // itself: an attempt through the address would meet the 414 above and fail.
  auto long_params = (*session)->execute("SELECT {big:String}", {std::string(200'000, 'p')}, 10, 0);
  ASSERT_TRUE(long_params) << long_params.error().message.substr(0, 300);
  ASSERT_EQ(long_params->rows.size(), 1u);
  EXPECT_EQ(long_params->rows[0][0], core::Cell::text("sent"));
}

// A row that is not JSON is quoted in part, never whole; a body that ends
// inside a row, whether the connection drops or the body just stops, is the
// stream breaking, never a server error showing the partial row.
TEST(ClickHouseSessionScripted, ARowCutOrHugeGivesAShortNetworkOrServerError) {
  Scripted s;
  s.answer = [](const fh::Request& r) {
    // One 8 MiB line that is not JSON but does end in a newline, so it reaches the client as a
    // complete row.
    if (r.body == "SELECT 'garbage'")
      return Scripted::rows({"x"}, {"String"}, {"[\"a\"]", std::string(8 << 20, 'g')});
    fh::Reply reply =
        Scripted::rows({"x"}, {"String"}, {"[\"a\"]", "[\"" + std::string(4000, 'b')});
    // rows() ends each line with a newline. Without the last one the client cannot take the half
    // row for a finished line, and must see that the stream stopped early.
    reply.body.pop_back();  // no newline after the half row
    // Head and all, the answer is longer than its body: the drop falls inside the half row.
    if (r.body == "SELECT 'dropped'") reply.cut_after = reply.body.size() - 4;
    return reply;
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  auto garbage = (*session)->execute("SELECT 'garbage'", {}, 10, 0);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, core::ErrorKind::network);
  // Message and detail are each held to a few kilobytes, although the row they quote from has 8
  // MiB.
  EXPECT_LE(garbage.error().message.size(), 8200u);
  EXPECT_LE(garbage.error().detail.value_or("").size(), 8200u);
  // "ended" finishes properly at the HTTP level and only the row is incomplete, while "dropped"
  // loses the connection. Both must give the same error, and none of the row's own text may show
  // in it.
  for (const char* sql : {"SELECT 'ended'", "SELECT 'dropped'"}) {
    auto cut = (*session)->execute(sql, {}, 10, 0);
    ASSERT_FALSE(cut) << sql;
    EXPECT_EQ(cut.error().kind, core::ErrorKind::network) << sql;
    EXPECT_THAT(cut.error().message, ::testing::StartsWith("The result stream broke")) << sql;
    EXPECT_EQ(cut.error().message.find("bbbb"), std::string::npos) << sql;
  }
}

TEST(ClickHouseSessionScripted, TunnelKeepsTheConfiguredHostInTheAddress) {
  Scripted s;
  s.answer = [](const fh::Request&) { return Scripted::rows({"x"}, {"UInt8"}, {"[1]"}); };
  auto req = s.request();
  // The name need not resolve: the connection goes to the tunnel's local address, while the Host
  // header keeps the configured name and port.
  const_cast<core::ConnConfig&>(*req.profile).host = "db.test";
  const_cast<core::ConnConfig&>(*req.profile).port = 8123;
  req.tunnel = core::SocketAddress::parse("127.0.0.1", s.server->port());
  auto session = ClickHouseSession::open(req);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(s.server->transcript().front().header("Host"), "db.test:8123");
}

TEST(ClickHouseSessionScripted, OldServerIsNamedOnTheProbe) {
  // A server of its own is needed because Scripted answers the probe successfully before any
  // script is asked. The Scripted below only supplies the request.
  auto server = fh::Server::start({});
  server->route("POST", "/", [](const fh::Request&) {
    // What ClickHouse 18.16 answers to the settings every request carries.
    return fh::Reply::text(500,
                           "Code: 115, e.displayText() = DB::Exception: Unknown setting "
                           "output_format_json_quote_denormals, e.what() = DB::Exception\n");
  });
  Scripted s;
  auto req = s.request();
  const_cast<core::ConnConfig&>(*req.profile).port = server->port();
  auto r = ClickHouseSession::open(req);
  ASSERT_FALSE(r);
  // This reply has no exception header and writes a comma after the code, so the cause has to be
  // read from the text itself. It is reported as an unsupported server, not as an ordinary server
  // error.
  EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported);
  EXPECT_EQ(r.error().message,
            "This ClickHouse server is too old: it does not know the setting or format the engine "
            "needs (Unknown setting output_format_json_quote_denormals, e.what() = "
            "DB::Exception).");
}

TEST(ClickHouseSessionScripted, BusySessionIsRetriedThenSucceeds) {
  Scripted s;
  std::atomic<int> sent{0};
  s.answer = [&](const fh::Request&) {
    // The first three sends are refused as locked and the fourth gets its rows. Only the statement
    // reaches this counter, so exactly 4 below means three retries and no send after the success.
    if (++sent <= 3) return Scripted::error(400, 373, "Session is locked by a concurrent client.");
    return Scripted::rows({"x"}, {"UInt8"}, {"[1]"});
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  auto r = (*session)->execute("SELECT 1 AS x", {}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sent.load(), 4);
  EXPECT_EQ(r->rows.size(), 1u);
}

TEST(ClickHouseSessionScripted, ExpiredSessionFailsTheStatementAndReopens) {
  Scripted s;
  std::atomic<int> sent{0};
  s.answer = [&](const fh::Request& r) {
    // The order of the two conditions matters: the counter rises only for requests that ask for a
    // session check, so just the first of those is told that the session is gone.
    if (query_value(r, "session_check") == "1" && ++sent == 1)
      return Scripted::error(404, 372, "Session not found.");
    return Scripted::rows({"x"}, {"UInt8"}, {"[1]"});
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  auto first = (*session)->execute("SELECT 1 AS x", {}, 10, 0);
  EXPECT_THAT(first, zv::testing::ErrorIs(
                         core::ErrorKind::server,
                         "The ClickHouse session expired and was opened again; settings made "
                         "with SET were reset. Run the statement again."));
  // The profile's USE is repeated in the new session, and nothing is rerun.
  EXPECT_EQ(s.bodies_starting("USE ").size(), 2u);
  EXPECT_EQ(s.bodies_starting("SELECT 1 AS x").size(), 1u);
  // The reopened session is usable at once, and the statement runs only now that the caller sends
  // it again.
  ASSERT_TRUE((*session)->execute("SELECT 1 AS x", {}, 10, 0));
}

TEST(ClickHouseSessionScripted, NewerStatementKillsTheOpenResultFirst) {
  Scripted s;
  s.answer = [](const fh::Request& r) {
    // An INSERT returns no rows; its count comes from the summary header. The 5 differs from the
    // one row in the statement, so a count guessed from the statement would be noticed.
    if (r.body.starts_with("INSERT")) {
      fh::Reply w = fh::Reply::text(200, "");
      w.headers.push_back({"X-ClickHouse-Summary", R"({"written_rows":"5"})"});
      return w;
    }
    return Scripted::rows({"n"}, {"UInt64"}, {"[\"1\"]", "[\"2\"]", "[\"3\"]"});
  };
  auto session = ClickHouseSession::open(s.request());
  ASSERT_TRUE(session);
  // A page of 2 out of 3 rows leaves the result open on the server, which is the state the next
  // statement has to clear away.
  auto first = (*session)->execute("SELECT n FROM t", {}, 2, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_more);
  // Nothing has been sent since the SELECT, so the last request in the transcript is that one and
  // carries the query id the kill must name.
  const auto first_id = query_value(s.server->transcript().back(), "query_id");
  ASSERT_TRUE(first_id);
  auto ins = (*session)->execute("INSERT INTO t VALUES (1)", {}, 2, 0);
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->affected, 5u);
  const auto kills = s.bodies_starting("KILL QUERY");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].body, "KILL QUERY WHERE query_id = {id:String} SYNC");
  EXPECT_EQ(query_value(kills[0], "param_id"), first_id);
  // The open result still occupies the session, and a request in the same session would be refused
  // as locked. The kill therefore goes out without a session id.
  EXPECT_FALSE(query_value(kills[0], "session_id"));
  // The closed result must say why it ended. An empty page here would look like the end of the
  // data, although the third row was never delivered.
  EXPECT_THAT((*session)->fetch_more(10),
              zv::testing::ErrorIs(core::ErrorKind::invalid_input,
                                   "No more rows: the result was closed by a newer query."));
}

}  // namespace
}  // namespace zv::engines::clickhouse
