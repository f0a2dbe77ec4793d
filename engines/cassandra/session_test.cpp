// The Cassandra session against the fake CQL peer, in process: connecting
// (TLS, keyspace, flavours, addresses), the shell commands, paging, USE,
// parameters, read-only, time-out and cancel.

#include "engines/cassandra/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "engines/cassandra/adapter.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/matchers.h"
#include "testing/own_temp.h"
#include "testing/test_pki.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;
using ::zv::testing::ErrorIs;

// The process id and the time in seconds make the password, so it differs from run to run and no
// credential sits in the source. Two peers made in the same second of one run share it.
std::string run_password() {
  return "pw-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
}

// A seeded fake server together with the requests that reach it. The tests declare it before the
// sessions they open on it, so those sessions are destroyed first and the server outlives them.
struct Peer {
  std::string password = run_password();
  std::unique_ptr<testing::FakeCql> fake;

  // The defaults give a server with a TLS certificate that asks for no client certificate. A
  // `client_ca` makes it demand one, and `range_partitions` fixes the partition count reported for
  // a token range, which the saturation test sets to 2^62.
  explicit Peer(std::string flavour = "cassandra", std::string cert = testing::test_pki().cert,
                std::string key = testing::test_pki().key, std::string client_ca = "",
                std::optional<std::int64_t> range_partitions = std::nullopt) {
    testing::FakeCqlConfig c;
    c.range_partitions = range_partitions;
    c.user = "zv";
    c.password = password;
    c.flavour = std::move(flavour);
    c.tls_cert = std::move(cert);
    c.tls_key = std::move(key);
    c.client_ca = std::move(client_ca);
    fake = std::make_unique<testing::FakeCql>(c);
    // Both keyspaces hold a table called orders, and the row with id 1 differs: 'order 1' in
    // Sales, 'other one' in other. An unqualified read therefore shows which keyspace it ran in.
    // Sales needs its quotes, since CQL folds an unquoted name to lower case.
    std::string seed =
        "CREATE KEYSPACE \"Sales\" WITH replication = {'class': 'SimpleStrategy'};"
        "CREATE KEYSPACE other WITH replication = {'class': 'SimpleStrategy'};"
        "CREATE TABLE \"Sales\".orders (id int PRIMARY KEY, name text);"
        "CREATE TABLE other.orders (id int PRIMARY KEY, name text);"
        "INSERT INTO other.orders (id, name) VALUES (1, 'other one');";
    // The paging tests count on 250 rows: reads of 100 give 100, 100 and 50, so the last one comes
    // back short.
    for (int i = 1; i <= 250; ++i) {
      seed += "INSERT INTO \"Sales\".orders (id, name) VALUES (" + std::to_string(i) + ", 'order " +
              std::to_string(i) + "');";
    }
    // An empty answer means the whole script ran. This is an EXPECT because googletest's ASSERT
    // macros return from the function and cannot be used in a constructor.
    EXPECT_EQ(fake->run_script(seed), "");
  }

  // The blanks around Sales are deliberate: a default request opens only if the session trims the
  // keyspace name, and the first test checks that "Sales" is what it reports.
  core::ConnectionRequest request(std::string database = " Sales ",
                                  core::SslMode mode = core::SslMode::verify_full) const {
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::cassandra;
    config->host = "localhost";
    config->port = fake->port();
    config->username = "zv";
    config->database = std::move(database);
    config->ssl_mode = mode;
    // The CA file goes into the request whatever the mode, so a test that changes only `mode`
    // shows what that mode checks and not a difference in the files.
    config->tls_files.ca_file = testing::test_pki().ca;
    core::ConnectionRequest r;
    r.profile = config;
    r.password = password;
    return r;
  }

  // A failed open is recorded and gives null instead of ending the test here, so callers follow
  // with ASSERT_TRUE before they use the session. The error text is read only when the expectation
  // fails, as a successful result has no error.
  std::shared_ptr<CassandraSession> open(core::ConnectionRequest r) const {
    auto s = CassandraSession::open(r);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? *s : nullptr;
  }

  // The statements the peer received that contain `text`.
  std::vector<testing::FakeCqlFrame> frames(std::string_view text) const {
    // Matching is by substring, so "SELECT id FROM orders" also finds the same text with a WHERE
    // clause; callers that need one exact statement compare `statement` again. Opcode 0x09 is
    // PREPARE in the CQL protocol. Leaving it out means a prepared statement counts when it is
    // run, not when it is prepared.
    std::vector<testing::FakeCqlFrame> out;
    for (auto& f : fake->transcript()) {
      if (f.statement.find(text) != std::string::npos && f.opcode != 0x09) out.push_back(f);
    }
    return out;
  }
};

// Changes one request without touching others. A copied request still shares the profile by
// pointer, so the profile itself is copied, changed and put back as a new object.
template <class F>
core::ConnectionRequest with(core::ConnectionRequest r, F change) {
  auto config = std::make_shared<core::ConnConfig>(*r.profile);
  change(*config);
  r.profile = config;
  return r;
}

// A cell without text reads as "null", which keeps a comparison from failing on an empty optional.
// It looks the same as a cell that holds the word null.
std::string cell_text(const core::Cell& c) { return c.to_text().value_or("null"); }

// Opens both flavours and compares what the session reports about itself, then checks that a bad
// password and a missing keyspace fail the open with different error kinds.
TEST(CassandraConnect, ProbesFlavourUserAndKeyspace) {
  Peer cassandra;
  auto s = cassandra.open(cassandra.request());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info().version, "Cassandra 4.1.3");
  EXPECT_EQ(s->info().user, "zv");
  EXPECT_EQ(s->info().database, "Sales");
  ASSERT_TRUE(s->info().tls.has_value());
  EXPECT_TRUE(s->info().tls->verified);
  // The keyspace is used case-sensitively: the unqualified table is Sales'.
  auto r = s->execute("SELECT COUNT(*) FROM orders", {}, 10, 10);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The table orders in the other keyspace has a single row, so 250 can only have been counted in
  // Sales.
  EXPECT_EQ(cell_text(r->rows.at(0).at(0)), "250");

  Peer scylla("scylla");
  auto t =
      scylla.open(with(scylla.request(), [](auto& c) { c.engine = core::EngineKind::scylladb; }));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->info().version, "ScyllaDB 6.2.0");
  EXPECT_TRUE(t->is_scylla());
  EXPECT_EQ(t->info().engine, core::EngineKind::scylladb);

  // The error has to carry the reason for the refusal without repeating the password that was
  // tried, since messages are shown to the user.
  auto wrong = cassandra.request();
  wrong.password = "not-the-password";
  auto refused = CassandraSession::open(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, core::ErrorKind::auth);
  EXPECT_THAT(refused.error().message, HasSubstr("Authentication failed: "));
  EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("not-the-password")));

  // A keyspace that does not exist fails the open itself; the caller does not get a session that
  // fails later on its first unqualified table.
  auto missing = CassandraSession::open(cassandra.request("nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, core::ErrorKind::not_found);
}

TEST(CassandraConnect, ABlankUserSignsInAnonymously) {
  testing::FakeCqlConfig c;  // no password: the peer asks for no sign-in
  c.tls_cert = testing::test_pki().cert;
  c.tls_key = testing::test_pki().key;
  testing::FakeCql fake(c);
  // This peer only lends its request with the host, CA file and TLS mode. The port is replaced
  // below, so the session reaches the server without a sign-in.
  Peer shape;
  auto r = with(shape.request(""), [&](auto& cfg) {
    cfg.port = fake.port();
    // Blanks alone count as no user name, and the session then reports "anonymous". The empty
    // keyspace stays empty and is not filled with a default.
    cfg.username = "  ";
  });
  r.password = "";
  auto s = CassandraSession::open(r);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ((*s)->info().user, "anonymous");
  EXPECT_EQ((*s)->info().database, "");
}

// Goes through the TLS modes from the outside: which certificates each accepts, and what
// `verified` says afterwards.
TEST(CassandraConnect, TlsModesCheckWhatTheyPromise) {
  const auto& pki = testing::test_pki();
  ASSERT_TRUE(pki.ok);
  // The certificate comes from the trusted CA but names another host. The pair of results
  // separates the two modes: verify_full refuses it for the name, verify_ca accepts it for the
  // chain.
  Peer misnamed("cassandra", pki.misnamed_cert, pki.misnamed_key);
  auto full = CassandraSession::open(misnamed.request());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, core::ErrorKind::tls);
  EXPECT_TRUE(CassandraSession::open(misnamed.request(" Sales ", core::SslMode::verify_ca)));

  // With `require` the connection is encrypted but the certificate is not checked, so a
  // self-signed one gets through and `verified` has to be false. The same peer is refused under
  // verify_ca.
  Peer self_signed("cassandra", pki.self_signed_cert, pki.self_signed_key);
  auto required = CassandraSession::open(self_signed.request(" Sales ", core::SslMode::require));
  ASSERT_TRUE(required.has_value()) << required.error().message;
  ASSERT_TRUE((*required)->info().tls.has_value());
  EXPECT_FALSE((*required)->info().tls->verified);
  EXPECT_FALSE(CassandraSession::open(self_signed.request(" Sales ", core::SslMode::verify_ca)));

  // A peer that requires a client certificate, given one file holding the
  // certificate and its key.
  const std::string both = zv::testing::own_temp_folder() + "/cql-client-both.pem";
  {
    // The inner block matters: the output stream is flushed and closed at its end, before the
    // session reads the file.
    std::ifstream cert(pki.client_cert), key(pki.client_key);
    std::ofstream out(both);
    out << cert.rdbuf() << key.rdbuf();
  }
  // The first open offers no client certificate and must fail. Without that, the success that
  // follows would not show that the identity was used.
  Peer plain("cassandra", pki.cert, pki.key, pki.ca);
  EXPECT_FALSE(CassandraSession::open(plain.request()));
  // The key path is cleared so that the private key can only be found in the certificate file,
  // which holds both.
  auto identity = CassandraSession::open(with(plain.request(), [&](auto& c) {
    c.tls_files.client_cert_file = both;
    c.tls_files.client_key_file.reset();
  }));
  EXPECT_TRUE(identity.has_value()) << identity.error().message;

  // A CA file holding only a key.
  auto key_only = CassandraSession::open(
      with(plain.request(), [&](auto& c) { c.tls_files.ca_file = pki.client_key; }));
  // The complaint names the file problem, even though this request also lacks the client
  // certificate the peer demands: an unusable CA file is reported for itself and not as a failed
  // handshake.
  ASSERT_FALSE(key_only.has_value());
  EXPECT_EQ(key_only.error().kind, core::ErrorKind::tls);
  EXPECT_THAT(key_only.error().message, HasSubstr("no certificates found"));
  EXPECT_THAT(key_only.error().message, HasSubstr("Cannot read "));
}

// Opens through a tunnel with a profile whose own address cannot answer, then checks the endpoint
// plans directly with and without a tunnel.
TEST(CassandraConnect, ThroughATunnelOnlyTheTunnelIsDialledAndTheProfileHostIsVerified) {
  const auto& pki = testing::test_pki();
  Peer named("cassandra", pki.named_cert, pki.named_key);
  // Port 1 and a name under the reserved .invalid domain leave the tunnel as the way in. The mode
  // is still verify_full, so the open also shows that the certificate is checked against the
  // profile's host and not against 127.0.0.1.
  auto r = with(named.request(), [](auto& c) {
    c.host = "db.test,unreachable.invalid";
    c.port = 1;
  });
  r.tunnel = core::SocketAddress::parse("127.0.0.1", named.fake->port());
  auto s = CassandraSession::open(r);
  ASSERT_TRUE(s.has_value()) << s.error().message;

  const auto far = Clock::now() + std::chrono::seconds(5);
  // The hosts a and b are dropped from the plan when there is a tunnel. `translated` is true
  // because the peers the cluster reports have to be reached through that one endpoint too.
  auto plan = plan_endpoints("a, b", 9042, r.tunnel, far);
  EXPECT_EQ(plan.contact_points,
            std::vector<std::string>{"127.0.0.1:" + std::to_string(named.fake->port())});
  EXPECT_TRUE(plan.translated);
  // A single local host is replaced by its first resolved address. That may be IPv4 or IPv6
  // depending on the machine, so only the port at the end is compared.
  auto local = plan_endpoints("localhost", 9042, std::nullopt, far);
  ASSERT_EQ(local.contact_points.size(), 1u);
  EXPECT_TRUE(local.translated);
  EXPECT_THAT(local.contact_points[0], ::testing::EndsWith(":9042"));
  // With two hosts nothing is resolved or translated, even though the first is localhost. The list
  // keeps its order and loses the blank after the comma.
  auto two = plan_endpoints("localhost, h2", 9042, std::nullopt, far);
  EXPECT_EQ(two.contact_points, (std::vector<std::string>{"localhost:9042", "h2:9042"}));
  EXPECT_FALSE(two.translated);
}

// Shell commands are handled by the client, so their effect is checked in two places: the answer
// given to the user and the fields of the next frame the peer receives.
TEST(CassandraStatements, ShellCommandsChangeWhatTheNextStatementCarries) {
  Peer peer;
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  // Lower case and a closing semicolon are both accepted, and the answer gives the level in its
  // upper-case form.
  auto set = s->execute("consistency quorum;", {}, 100, 10);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(cell_text(set->rows.at(0).at(0)), "Consistency level set to QUORUM.");
  ASSERT_TRUE(s->execute("SELECT id FROM orders WHERE id = 1", {}, 100, 10));
  auto sent = peer.frames("WHERE id = 1");
  ASSERT_FALSE(sent.empty());
  // The consistency travels as a number in the frame, and 0x0004 is QUORUM in the CQL protocol.
  // The last matching frame is taken as the one sent after the setting changed.
  EXPECT_EQ(sent.back().consistency, 0x0004);

  // SERIAL is a level for the serial setting only. The refusal must leave the earlier QUORUM in
  // place, which the check on `settings` confirms.
  auto serial = s->execute("CONSISTENCY SERIAL", {}, 100, 10);
  EXPECT_THAT(serial, ErrorIs(core::ErrorKind::invalid_input,
                              "`SERIAL` is not one of ANY, ONE, TWO, THREE, QUORUM, ALL, "
                              "LOCAL_QUORUM, EACH_QUORUM, LOCAL_ONE."));
  EXPECT_EQ(s->settings().consistency, "QUORUM");

  // One above the range, one below it and a word that is no number give the same message.
  for (const char* bad : {"PAGING 5001", "PAGING 0", "PAGING ten"}) {
    EXPECT_THAT(s->execute(bad, {}, 100, 10),
                ErrorIs(core::ErrorKind::invalid_input, "The page size is between 1 and 5000."))
        << bad;
  }
  ASSERT_TRUE(s->execute("PAGING 50", {}, 100, 10));
  // With pages of 50, a read of 120 rows needs three server pages, 150 rows in all. The caller
  // gets 120 and the other 30 wait in the open result.
  auto paged = s->execute("SELECT id FROM orders", {}, 120, 10);
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->rows.size(), 120u);
  for (auto& f : peer.frames("SELECT id FROM orders")) {
    // The substring search also returns the earlier read with its WHERE clause, which went out
    // before PAGING 50, so the full text is compared here.
    if (f.statement == "SELECT id FROM orders") {
      EXPECT_EQ(f.page_size, 50);
    }
  }

  ASSERT_TRUE(s->execute("PAGING ON", {}, 100, 10));
  // A limit of 100000 rows still goes out as a page of 5000, the largest server page the session
  // asks for.
  ASSERT_TRUE(s->execute("SELECT name FROM orders", {}, 100000, 10));
  auto big = peer.frames("SELECT name FROM orders");
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(big.front().page_size, 5000);

  // A shell command closes the open result.
  auto open = s->execute("SELECT id FROM orders", {}, 10, 10);
  // Ten of 250 rows are read, so the result is surely open here. Without this check the refusal
  // below could come from a result that had simply ended.
  ASSERT_TRUE(open.has_value() && open->has_more);
  ASSERT_TRUE(s->execute("TRACING", {}, 100, 10));
  EXPECT_THAT(s->fetch_more(10), ErrorIs(core::ErrorKind::invalid_input,
                                         "No more rows: the result was closed by a newer query."));
}

// Reads the 250 rows to the end in hundreds and gathers the ids in a set, so a row delivered twice
// and a row left out both show.
TEST(CassandraStatements, PagesDeliverEveryRowOnceThenTheResultCloses) {
  Peer peer;
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  auto first = s->execute("SELECT id FROM orders", {}, 100, 10);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::set<std::string> seen;
  auto take = [&](const std::vector<core::Row>& rows) {
    // `insert` returns false in `second` for an id that is already there, which is how a repeated
    // row is caught.
    for (auto& r : rows) EXPECT_TRUE(seen.insert(cell_text(r.at(0))).second);
  };
  EXPECT_EQ(first->rows.size(), 100u);
  EXPECT_TRUE(first->has_more);
  take(first->rows);
  auto second = s->fetch_more(100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows.size(), 100u);
  EXPECT_TRUE(second->has_more);
  take(second->rows);
  auto third = s->fetch_more(100);
  ASSERT_TRUE(third.has_value());
  // The third read asks for 100 and gets the remaining 50, with `has_more` already false. The
  // caller learns of the end from this page and needs no extra empty read.
  EXPECT_EQ(third->rows.size(), 50u);
  EXPECT_FALSE(third->has_more);
  take(third->rows);
  EXPECT_EQ(seen.size(), 250u);
  // A result that was read to its end is closed, and a further fetch gives the same error as one
  // closed by a newer statement.
  EXPECT_THAT(s->fetch_more(100), ErrorIs(core::ErrorKind::invalid_input,
                                          "No more rows: the result was closed by a newer query."));
}

// Without a PAGING size each server page asks for what the read still wants
// (so a fetch_more by 5000 is one round trip, not ten of the first page's
// size); with one, every page keeps it. Rows left over from a page are handed
// out first and never asked for again.
TEST(CassandraStatements, ServerPagesAreSizedToTheReadUnlessPagingIsSet) {
  // `reads` holds the row limit of execute first and then of each fetch_more; `sent` holds the
  // page sizes the peer should see, in order.
  struct Case {
    const char* paging;
    std::vector<std::uint32_t> reads;
    std::vector<std::int32_t> sent;
  };
  // Take PAGING 50 with reads of 30, 200 and 100. The first read fetches one page and leaves 20
  // rows over; the second uses those 20 and fetches four more pages, which again leaves 20; the
  // third is served from these without a request. That makes five pages of 50. With PAGING OFF, a
  // single page of 5000 brings the 250 rows and the later reads send nothing.
  const std::vector<Case> cases = {
      {nullptr, {30, 200, 100}, {30, 200, 100}},
      {nullptr, {7, 5000}, {7, 5000}},
      {"PAGING 50", {30, 200, 100}, {50, 50, 50, 50, 50}},
      {"PAGING OFF", {30, 200, 100}, {5000}},
  };
  for (const Case& c : cases) {
    // Each case gets its own peer and session, so the transcript holds just its own frames and no
    // PAGING setting carries over from the case before.
    Peer peer;
    auto s = peer.open(peer.request());
    ASSERT_TRUE(s);
    if (c.paging) {
      ASSERT_TRUE(s->execute(c.paging, {}, 100, 10));
    }
    std::set<std::string> seen;
    bool more = true;
    // The loop stops as soon as the result ends, because a fetch_more on a closed result is an
    // error.
    for (std::size_t i = 0; i < c.reads.size() && more; ++i) {
      std::vector<core::Row> rows;
      if (i == 0) {
        auto r = s->execute("SELECT id FROM orders", {}, c.reads[0], 10);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        rows = std::move(r->rows);
        more = r->has_more;
      } else {
        auto r = s->fetch_more(c.reads[i]);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        rows = std::move(r->rows);
        more = r->has_more;
      }
      // A read may return fewer rows than asked at the end of the table, but not more, even when
      // the server page was larger than the read.
      EXPECT_LE(rows.size(), c.reads[i]);
      for (auto& row : rows) EXPECT_TRUE(seen.insert(cell_text(row.at(0))).second);
    }
    EXPECT_EQ(seen.size(), 250u) << (c.paging ? c.paging : "no PAGING");
    std::vector<std::int32_t> sent;
    for (auto& f : peer.frames("SELECT id FROM orders")) {
      if (f.statement == "SELECT id FROM orders") sent.push_back(f.page_size);
    }
    EXPECT_EQ(sent, c.sent) << (c.paging ? c.paging : "no PAGING");
  }
}

TEST(CassandraStatements, ParametersUseReadOnlyAndOptions) {
  Peer peer;
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  // The count of values is checked against the statement's markers, here two against one, and the
  // message gives both numbers.
  EXPECT_THAT(s->execute("SELECT name FROM orders WHERE id = ? AND name = ?", {"1"}, 10, 10),
              ErrorIs(core::ErrorKind::invalid_input,
                      "The statement has 2 parameter(s) but 1 value(s) were given."));

  // The same text runs before and after USE. Prepared statements are kept by keyspace and text
  // together; kept by text alone, the second run would reuse the statement bound to Sales and
  // return "order 1" again.
  const std::string select = "SELECT name FROM orders WHERE id = ?";
  auto in_sales = s->execute(select, {"1"}, 10, 10);
  ASSERT_TRUE(in_sales.has_value()) << in_sales.error().message;
  EXPECT_EQ(cell_text(in_sales->rows.at(0).at(0)), "order 1");
  auto used = s->execute("USE other;", {}, 10, 10);
  ASSERT_TRUE(used.has_value()) << used.error().message;
  EXPECT_EQ(used->command, "USE");
  auto in_other = s->execute(select, {"1"}, 10, 10);
  ASSERT_TRUE(in_other.has_value()) << in_other.error().message;
  EXPECT_EQ(cell_text(in_other->rows.at(0).at(0)), "other one");
  // Outside the editor USE would switch one pooled connection only.
  EXPECT_THAT(s->query("", "USE \"Sales\"", {}, {}),
              ErrorIs(core::ErrorKind::invalid_input, "Run USE in the editor."));

  auto options = s->session_options();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].name, "consistency");
  EXPECT_EQ(options[0].choices.size(), 9u);
  EXPECT_EQ(options[1].name, "serial_consistency");
  EXPECT_EQ(options[2].name, "page_size");
  // No PAGING was given and the statements above read ten rows each, yet the option shows 100: it
  // is the displayed default, not the size of the last read.
  EXPECT_EQ(options[2].value, "100");
  // Option names are matched exactly, so a capital letter makes `Consistency` an unknown setting
  // although `consistency` exists.
  EXPECT_THAT(
      s->set_session_option("Consistency", "ONE"),
      ErrorIs(core::ErrorKind::unsupported, "This connection has no setting `Consistency`."));
  ASSERT_TRUE(s->set_session_option("page_size", "1000"));
  EXPECT_EQ(s->session_options()[2].value, "1000");

  Peer ro;
  auto r = ro.open(with(ro.request(), [](auto& c) { c.read_only = true; }));
  ASSERT_TRUE(r);
  EXPECT_THAT(r->execute("INSERT INTO orders (id, name) VALUES (999, 'x')", {}, 10, 10),
              ErrorIs(core::ErrorKind::permission, "This connection is read-only."));
  // The refusal comes before the statement is run, so the peer has no INSERT to show. CONSISTENCY
  // changes only the client's settings and stays allowed on a read-only connection.
  EXPECT_TRUE(ro.frames("INSERT").empty());
  EXPECT_TRUE(r->execute("CONSISTENCY ONE", {}, 10, 10));
}

// Abandons the same slow statement twice, first by time-out and then by cancel, and checks that
// the session still answers on the connections it already had.
TEST(CassandraStatements, TimeOutAndCancelAbandonTheRequestAndTheConnectionGoesOn) {
  Peer peer;
  testing::FakeCqlFault delay;
  delay.kind = testing::FakeCqlFault::Kind::delay;
  delay.match = "WHERE id = 7";
  // The delay of 5 s is longer than the 1 s time-out, so the first run has to be given up before
  // the peer answers.
  delay.delay = std::chrono::seconds(5);
  peer.fake->add_fault(delay);
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  EXPECT_THAT(s->execute("SELECT name FROM orders WHERE id = 7", {}, 10, 1),
              ErrorIs(core::ErrorKind::timeout,
                      "The statement did not finish within 1 s and was abandoned."));
  // Counted after the time-out and compared at the end: a session that reconnected after an
  // abandoned request would raise the number.
  const int connections = peer.fake->accepted();

  // The first frame belongs to the run that timed out, so the thread waits for a second one. That
  // shows the new request has reached the peer; a cancel sent earlier might find no statement
  // running.
  std::thread canceller([&] {
    while (peer.frames("WHERE id = 7").size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(s->cancel());
  });
  // A time-out of 0 falls back to the default of 60 s, far beyond the 5 s delay, so the error can
  // come from the cancel alone.
  EXPECT_THAT(s->execute("SELECT name FROM orders WHERE id = 7", {}, 10, 0),
              ErrorIs(core::ErrorKind::cancelled,
                      "The statement was cancelled. CQL cannot stop it on the server."));
  canceller.join();
  auto next = s->execute("SELECT name FROM orders WHERE id = 8", {}, 10, 10);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(cell_text(next->rows.at(0).at(0)), "order 8");
  EXPECT_EQ(peer.fake->accepted(), connections);
}

}  // namespace
}  // namespace zv::engines::cassandra

namespace zv::engines::cassandra {
namespace {

// Leaves `parent` unset, which is enough for keyspaces, tables, views and types. Function nodes
// carry their argument types there, so the tests take those from a listing.
core::ObjectRef node_ref(core::ObjectKind kind, std::string keyspace, std::string name) {
  core::ObjectRef r;
  r.kind = kind;
  r.database = std::move(keyspace);
  r.name = std::move(name);
  return r;
}

// Keeps the order of the nodes, which lets a test compare the order of a listing and not just its
// contents.
std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

// Walks the tree from the keyspaces down to a leaf, then reads keys, dependencies, estimates and
// search hits from the same schema.
TEST(CassandraCatalog, TreeListsKeyspacesSystemLastThenTheirObjects) {
  Peer peer;
  // The names audit and auditlog test the edge of the system rule: "audit" counts only as a whole
  // name, while "system" counts as a prefix. So auditlog belongs with the ordinary keyspaces.
  ASSERT_EQ(
      peer.fake->run_script(
          "CREATE KEYSPACE zoo WITH replication = {'class': 'SimpleStrategy'};"
          "CREATE KEYSPACE audit WITH replication = {'class': 'SimpleStrategy'};"
          "CREATE KEYSPACE auditlog WITH replication = {'class': 'SimpleStrategy'};"
          "USE \"Sales\"; CREATE TYPE addr (street text);"
          "CREATE TABLE customer_orders (id int PRIMARY KEY);"
          "CREATE MATERIALIZED VIEW orders_by_day AS SELECT * FROM orders WHERE name IS NOT "
          "NULL PRIMARY KEY (name, id);"
          "CREATE FUNCTION twice (x int) RETURNS NULL ON NULL INPUT RETURNS int LANGUAGE java "
          "AS $$ return x * 2 $$;"
          "CREATE FUNCTION nothing () RETURNS NULL ON NULL INPUT RETURNS int LANGUAGE java "
          "AS $$ return 1 $$;"),
      "");
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  auto root = s->list_children(std::nullopt);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  const auto listed = names(*root);
  // Ordinary keyspaces first, in byte order; audit and system* after them.
  const auto first_system =
      std::find_if(listed.begin(), listed.end(), [](auto& n) { return is_system_keyspace(n); });
  EXPECT_TRUE(std::is_sorted(listed.begin(), first_system)) << ::testing::PrintToString(listed);
  EXPECT_TRUE(
      std::all_of(first_system, listed.end(), [](auto& n) { return is_system_keyspace(n); }));
  // The search ends at `first_system`, so getting that iterator back means the name is not among
  // the ordinary keyspaces.
  EXPECT_NE(std::find(listed.begin(), first_system, "auditlog"), first_system);
  EXPECT_NE(std::find(first_system, listed.end(), "audit"), listed.end());
  // Adding up the flags checks that exactly one keyspace is marked as current; the loop after it
  // checks that it is Sales.
  int current = 0;
  for (const auto& n : *root) current += n.current;
  EXPECT_EQ(current, 1);
  for (const auto& n : *root) {
    if (n.current) {
      EXPECT_EQ(n.object.name, "Sales");
    }
  }

  core::ObjectRef sales;
  sales.kind = core::ObjectKind::database;
  sales.database = sales.name = "Sales";
  // The six reads are held until all six are out at once; reads sent one
  // after another would each wait out the 2 s.
  testing::FakeCqlFault hold;
  hold.kind = testing::FakeCqlFault::Kind::delay;
  hold.match = "WHERE keyspace_name = ?";
  hold.delay = std::chrono::milliseconds(2000);
  hold.until = 6;
  peer.fake->add_fault(hold);
  auto inside = s->list_children(sales);
  EXPECT_EQ(peer.fake->most_waiting(), 6);
  ASSERT_TRUE(inside.has_value()) << inside.error().message;
  std::map<std::string, core::TreeNode> by_name;
  for (const auto& n : *inside) by_name[n.object.name] = n;
  EXPECT_EQ(by_name["orders"].object.kind, core::ObjectKind::table);
  // The peer stores every comment empty: an empty comment shows as none.
  EXPECT_FALSE(by_name["orders"].comment.has_value());
  EXPECT_EQ(by_name["orders_by_day"].object.kind, core::ObjectKind::materialized_view);
  // The groups for types and functions use `row_estimate` for the number of objects inside, one
  // type and two functions here, so the tree can show the count before a group is opened.
  EXPECT_EQ(by_name["types"].row_estimate, 1);
  EXPECT_EQ(by_name["functions"].row_estimate, 2);

  auto functions = s->list_children(by_name["functions"].object);
  ASSERT_TRUE(functions.has_value()) << functions.error().message;
  std::map<std::string, std::optional<std::string>> args;
  for (const auto& n : *functions) args[n.object.name] = n.object.parent;
  EXPECT_EQ(args["twice"], "int");
  // A function without arguments has an empty string as its parent, not a missing value; the
  // comparison fails on an empty optional. This keeps it apart from a node with no argument list
  // at all.
  EXPECT_EQ(args["nothing"], "");
  auto types = s->list_children(by_name["types"].object);
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(names(*types), std::vector<std::string>{"addr"});
  // Asking a table for children is no error: it gives an empty list.
  auto leaf = s->list_children(by_name["orders"].object);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(leaf->empty());

  ASSERT_EQ(peer.fake->run_script("USE \"Sales\"; CREATE TABLE keyed (a int, b int, c int, v text, "
                                  "PRIMARY KEY ((a, b), c));"),
            "");
  core::ObjectRef keyed = node_ref(core::ObjectKind::table, "Sales", "keyed");
  auto roles = s->key_roles(keyed);
  ASSERT_TRUE(roles.has_value()) << roles.error().message;
  // The partition columns a and b come before the clustering column c. The last field is the
  // descending flag, false here because c has the default order.
  EXPECT_EQ(*roles, (std::vector<core::KeyRole>{{"a", core::KeyRoleKind::partition, false},
                                                {"b", core::KeyRoleKind::partition, false},
                                                {"c", core::KeyRoleKind::clustering, false}}));
  // The message quotes names as CQL would: Sales needs quotes for its capital letter, absent does
  // not.
  EXPECT_THAT(s->key_roles(node_ref(core::ObjectKind::table, "Sales", "absent")),
              ErrorIs(core::ErrorKind::not_found, "\"Sales\".absent does not exist."));
  auto base = s->object_dependencies(node_ref(core::ObjectKind::table, "Sales", "orders"));
  ASSERT_TRUE(base.has_value()) << base.error().message;
  ASSERT_EQ(base->used_by.size(), 1u);
  EXPECT_EQ(base->used_by[0].object.name, "orders_by_day");
  EXPECT_EQ(base->used_by[0].relation, "materialized view");
  auto view = s->object_dependencies(
      node_ref(core::ObjectKind::materialized_view, "Sales", "orders_by_day"));
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->uses.size(), 1u);
  EXPECT_EQ(view->uses[0].object.name, "orders");
  EXPECT_EQ(view->uses[0].relation, "base table");
  // A table without rows has no estimate.
  auto estimate = s->row_count(keyed);
  ASSERT_TRUE(estimate.has_value());
  // Without size estimates the count is marked as unknown, which keeps an unmeasured table from
  // being shown as one with zero rows.
  EXPECT_FALSE(estimate->known);

  auto found = s->search_objects("Orders", 10);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  std::vector<std::string> hits = names(*found);
  std::sort(hits.begin(), hits.end());
  // The search ignores case, matches inside names and covers more than the current keyspace:
  // orders appears twice, once from Sales and once from other. The hits are sorted first, so their
  // order is left open.
  EXPECT_EQ(hits,
            (std::vector<std::string>{"customer_orders", "orders", "orders", "orders_by_day"}));
  auto none = s->search_objects("", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The ScyllaDB flavour of the peer refuses DESCRIBE, so every text here is
// built from system_schema.
TEST(CassandraCatalog, DefinitionsAreBuiltFromSystemSchemaAndCreateTheSameTable) {
  Peer peer("scylla");
  // Each object covers one rule of the built text: clustering order and a static column in events,
  // names that need quotes in single, a partition key of two columns in pair, and a quoted type
  // name in Point.
  ASSERT_EQ(
      peer.fake->run_script(
          "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
          "CREATE KEYSPACE fresh WITH replication = {'class': 'SimpleStrategy'};"
          "USE ks;"
          "CREATE TABLE events (id uuid, day date, ts timestamp, note text STATIC, body text, "
          "PRIMARY KEY (id, day, ts)) WITH CLUSTERING ORDER BY (day DESC, ts ASC) AND "
          "comment = 'What happened';"
          "CREATE TABLE single (id int PRIMARY KEY, \"Odd\"\"Name\" text, \"select\" int);"
          "CREATE TABLE pair (a int, b int, hits counter, PRIMARY KEY ((a, b)));"
          "CREATE TYPE \"Point\" (x int, \"Y\" int);"),
      "");
  auto s = peer.open(peer.request("ks"));
  ASSERT_TRUE(s);
  auto ddl = [&](core::ObjectKind kind, std::string name) {
    return s->table_ddl(node_ref(kind, "ks", std::move(name)));
  };
  auto events = ddl(core::ObjectKind::table, "events");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  // Key columns come first in key order, then the static column, then the others. The clustering
  // clause lists both directions, even the default ASC, and the table's comment is not part of the
  // built text.
  EXPECT_EQ(*events,
            "CREATE TABLE ks.events (\n"
            "  id uuid,\n"
            "  day date,\n"
            "  ts timestamp,\n"
            "  note text STATIC,\n"
            "  body text,\n"
            "  PRIMARY KEY (id, day, ts)\n"
            ") WITH CLUSTERING ORDER BY (day DESC, ts ASC);");
  auto single = ddl(core::ObjectKind::table, "single");
  ASSERT_TRUE(single.has_value()) << single.error().message;
  // A quote inside a name is doubled, and the reserved word select is quoted despite its lower
  // case. With no clustering columns there is no WITH clause.
  EXPECT_EQ(*single,
            "CREATE TABLE ks.single (\n  id int,\n  \"Odd\"\"Name\" text,\n  \"select\" int,\n"
            "  PRIMARY KEY (id)\n);");
  auto pair = ddl(core::ObjectKind::table, "pair");
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  // The inner parentheses make a and b one partition key. Without them b would become a clustering
  // column, and the text would create a different table.
  EXPECT_THAT(*pair, ::testing::EndsWith("  PRIMARY KEY ((a, b))\n);"));
  auto point = ddl(core::ObjectKind::type, "Point");
  ASSERT_TRUE(point.has_value()) << point.error().message;
  EXPECT_EQ(*point, "CREATE TYPE ks.\"Point\" (\n  x int,\n  \"Y\" int\n);");
  // Three field names meet two types. The text stops at the shorter list, so c is left out and no
  // field is written without a type.
  peer.fake->add_type_row("ks", "short", {"a", "b", "c"}, {"int", "text"});
  EXPECT_EQ(ddl(core::ObjectKind::type, "short"), "CREATE TYPE ks.short (\n  a int,\n  b text\n);");

  for (auto kind : {core::ObjectKind::view, core::ObjectKind::sequence, core::ObjectKind::group})
    EXPECT_THAT(ddl(kind, "events"),
                ErrorIs(core::ErrorKind::unsupported, "This object has no definition."));
  // A keyspace text comes from DESCRIBE alone. This flavour refuses it, and the session builds no
  // replacement, so the error says that the server cannot describe it.
  EXPECT_THAT(ddl(core::ObjectKind::database, "ks"),
              ErrorIs(core::ErrorKind::unsupported, "The server cannot describe this object."));
  EXPECT_THAT(ddl(core::ObjectKind::type, "absent"),
              ErrorIs(core::ErrorKind::not_found, "The type no longer exists."));

  // Each built text, run in another keyspace, gives the same schema rows.
  auto column_rows = [&](const std::string& ks, const std::string& table) {
    // The values are bound in wire form. For a CQL text value that is its bytes, so the two names
    // can be passed as they are.
    auto rows = s->query_text_rows(
        "SELECT column_name, clustering_order, kind, position, type FROM system_schema.columns "
        "WHERE keyspace_name = ? AND table_name = ?",
        {ks, table});
    EXPECT_TRUE(rows.has_value());
    // A failed read gives an empty list. Two failed reads would then compare equal, so it is the
    // expectation above that reports the failure.
    return rows ? *rows : decltype(rows)::value_type{};
  };
  for (const auto& [table, text] : std::vector<std::pair<std::string, std::string>>{
           {"events", *events}, {"single", *single}, {"pair", *pair}}) {
    std::string again = text;
    // Only the first "ks." is replaced, the qualifier after CREATE TABLE. The keyspace name is not
    // among the columns read, so the rows of both keyspaces can be compared directly.
    again.replace(again.find("ks."), 3, "fresh.");
    ASSERT_EQ(peer.fake->run_script(again), "") << again;
    EXPECT_EQ(column_rows("fresh", table), column_rows("ks", table)) << table;
  }
}

// Checks how table_structure and schema_model turn system_schema rows into columns, keys and
// indexes, and then where the model stops at its limit of tables.
TEST(CassandraCatalog, StructureAndSchemaModelReadKeysIndexesAndComments) {
  Peer peer;
  std::string script =
      "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
      "CREATE KEYSPACE wide WITH replication = {'class': 'SimpleStrategy'};"
      "USE ks;"
      "CREATE TABLE events (id uuid, day date, ts timestamp, note text STATIC, body text, "
      "PRIMARY KEY (id, day, ts)) WITH comment = 'What happened';"
      "CREATE TABLE spans (a int, b int, c int, hits counter, d duration, "
      "PRIMARY KEY ((a, b), c)) WITH CLUSTERING ORDER BY (c DESC);"
      "CREATE INDEX body_idx ON events (body);"
      "CREATE MATERIALIZED VIEW by_body AS SELECT * FROM events WHERE body IS NOT NULL AND id IS "
      "NOT NULL AND day IS NOT NULL AND ts IS NOT NULL PRIMARY KEY (body, id, day, ts);";
  ASSERT_EQ(peer.fake->run_script(script), "");
  auto s = peer.open(peer.request("ks"));
  ASSERT_TRUE(s);

  // The four reads are held until all four are out at once.
  testing::FakeCqlFault hold;
  hold.kind = testing::FakeCqlFault::Kind::delay;
  hold.match = "WHERE keyspace_name = ?";
  hold.delay = std::chrono::milliseconds(2000);
  hold.until = 4;
  peer.fake->add_fault(hold);
  auto events = s->table_structure(node_ref(core::ObjectKind::table, "ks", "events"));
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(peer.fake->most_waiting(), 4);
  std::vector<std::string> order;
  for (const auto& c : events->columns) order.push_back(c.name);
  // Partition key, clustering columns, static column, then regular ones: note stands before body
  // although it sorts after it by name.
  EXPECT_EQ(order, (std::vector<std::string>{"id", "day", "ts", "note", "body"}));
  EXPECT_FALSE(events->columns[0].nullable);
  EXPECT_TRUE(events->columns[0].primary_key);
  EXPECT_EQ(events->columns[3].comment, "static");
  EXPECT_TRUE(events->columns[4].nullable);
  EXPECT_EQ(events->row_identity, (std::vector<std::string>{"id", "day", "ts"}));
  EXPECT_EQ(events->comment, "What happened");
  ASSERT_EQ(events->indexes.size(), 1u);
  EXPECT_EQ(events->indexes[0].name, "body_idx");
  EXPECT_EQ(events->indexes[0].definition, "CREATE INDEX body_idx ON ks.events (body)");
  EXPECT_EQ(events->indexes[0].columns, std::vector<std::string>{"body"});
  // These index rows are put in directly, to give targets that are empty or quoted. They are added
  // after the events table was read and concern spans only.
  peer.fake->add_index_row("ks", "spans", "bare", "");
  peer.fake->add_index_row("ks", "spans", "quoted", "\"Odd\"");
  // A table without rows has no estimate.
  EXPECT_FALSE(events->row_estimate.has_value());
  EXPECT_FALSE(events->size.has_value());

  auto spans = s->table_structure(node_ref(core::ObjectKind::table, "ks", "spans"));
  ASSERT_TRUE(spans.has_value()) << spans.error().message;
  ASSERT_EQ(spans->constraints.size(), 1u);
  EXPECT_EQ(spans->constraints[0].kind, core::ConstraintKind::primary_key);
  EXPECT_EQ(spans->constraints[0].definition, "PRIMARY KEY ((a, b), c DESC)");
  EXPECT_FALSE(spans->comment.has_value());
  ASSERT_EQ(spans->indexes.size(), 2u);
  // An index with an empty target still appears, with empty parentheses and one column without a
  // name. For a quoted target the definition keeps the quotes, while the column list holds the
  // bare name.
  EXPECT_EQ(spans->indexes[0].definition, "CREATE INDEX bare ON ks.spans ()");
  EXPECT_EQ(spans->indexes[0].columns, std::vector<std::string>{""});
  EXPECT_EQ(spans->indexes[1].definition, "CREATE INDEX quoted ON ks.spans (\"Odd\")");
  EXPECT_EQ(spans->indexes[1].columns, std::vector<std::string>{"Odd"});
  std::map<std::string, core::ColumnInfo> by_name;
  for (const auto& c : spans->columns) by_name[c.name] = c;
  // The clustering column c is editable, so being part of the key does not rule that out. The
  // counter and the duration are not editable; the counter still counts as numeric.
  EXPECT_TRUE(by_name["c"].editable);
  EXPECT_FALSE(by_name["hits"].editable);
  EXPECT_TRUE(by_name["hits"].numeric);
  EXPECT_FALSE(by_name["d"].editable);
  auto roles = s->key_roles(node_ref(core::ObjectKind::table, "ks", "spans"));
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(*roles, (std::vector<core::KeyRole>{{"a", core::KeyRoleKind::partition, false},
                                                {"b", core::KeyRoleKind::partition, false},
                                                {"c", core::KeyRoleKind::clustering, true}}));

  auto view = s->table_structure(node_ref(core::ObjectKind::materialized_view, "ks", "by_body"));
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_FALSE(view->columns.empty());
  // A materialized view is read-only in CQL: none of its columns is editable and it offers no row
  // identity for an edit to address.
  for (const auto& c : view->columns) EXPECT_FALSE(c.editable) << c.name;
  EXPECT_TRUE(view->row_identity.empty());
  // The view has its own key order, so body leads here although it comes last in the base table.
  EXPECT_EQ(view->columns[0].name, "body");
  EXPECT_THAT(s->table_structure(node_ref(core::ObjectKind::table, "ks", "absent")),
              ErrorIs(core::ErrorKind::not_found, "ks.absent does not exist."));

  // The empty name takes the current keyspace; static and regular columns
  // share a rank, so they go by name here.
  auto model = s->schema_model("", std::nullopt);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_FALSE(model->truncated);
  std::map<std::string, std::vector<std::string>> columns;
  for (const auto& t : model->tables) {
    EXPECT_EQ(t.object.database, "ks");
    for (const auto& c : t.columns) columns[t.object.name].push_back(c.name);
  }
  EXPECT_EQ(columns.size(), 2u);  // the view is not in the model
  EXPECT_EQ(columns["events"], (std::vector<std::string>{"id", "day", "ts", "body", "note"}));

  // Made only now: every size estimate read would list their 256 ranges.
  std::string tables;
  // The limit is 2000 tables, so 2001 is the smallest number that has to be cut.
  for (int i = 0; i < 2001; ++i)
    tables += fmt::format("CREATE TABLE wide.t{} (id int PRIMARY KEY);", i);
  ASSERT_EQ(peer.fake->run_script(tables), "");
  auto wide = s->schema_model("wide", std::nullopt);
  ASSERT_TRUE(wide.has_value()) << wide.error().message;
  EXPECT_EQ(wide->tables.size(), 2000u);
  EXPECT_TRUE(wide->truncated);
  // With one table dropped exactly 2000 remain. The count is the same as before, but `truncated`
  // must be false: it says that tables were left out, not that the limit was reached.
  ASSERT_EQ(peer.fake->run_script("DROP TABLE wide.t7;"), "");
  wide = s->schema_model("wide", std::nullopt);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->tables.size(), 2000u);
  EXPECT_FALSE(wide->truncated);
}

// The server gives one estimate for each token range, so a table's size is a sum over many rows.
// The test checks that the sum is complete and that it stops at the top of its range.
TEST(CassandraCatalog, SizeEstimatesSumEveryTokenRangeAndSaturate) {
  Peer peer;
  std::string script = "USE \"Sales\"; CREATE TABLE many (id int PRIMARY KEY, v int);";
  for (int i = 0; i < 10000; ++i)
    script += fmt::format("INSERT INTO many (id, v) VALUES ({}, 1);", i);
  ASSERT_EQ(peer.fake->run_script(script), "");
  auto s = peer.open(peer.request());
  ASSERT_TRUE(s);
  auto ranges = s->query_text_rows(
      "SELECT partitions_count FROM system.size_estimates WHERE keyspace_name = ? AND table_name "
      "= ?",
      {"Sales", "many"});
  ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
  // Checks that the table really is spread over 256 rows. If it had a single one, reading just the
  // first row would pass the checks below as well.
  EXPECT_EQ(ranges->size(), 256u);
  const auto many = node_ref(core::ObjectKind::table, "Sales", "many");
  auto count = s->row_count(many);
  ASSERT_TRUE(count.has_value());
  EXPECT_TRUE(count->known);
  // The total matches the 10000 inserted rows, yet it is still marked as not exact, because it is
  // a sum of the server's estimates and not a count.
  EXPECT_FALSE(count->exact);
  EXPECT_EQ(count->count, 10000u);
  auto structure = s->table_structure(many);
  ASSERT_TRUE(structure.has_value()) << structure.error().message;
  EXPECT_EQ(structure->row_estimate, 10000);
  ASSERT_TRUE(structure->size.has_value());
  // The estimates know nothing of indexes, so the index part is zero and the total equals the
  // table part.
  EXPECT_EQ(structure->size->total_bytes, structure->size->table_bytes);
  EXPECT_EQ(structure->size->index_bytes, 0u);
  // A view has no estimate of its own.
  EXPECT_FALSE(
      s->row_count(node_ref(core::ObjectKind::materialized_view, "Sales", "absent"))->known);

  // 256 ranges of 2^62 partitions each go past the 64-bit range.
  Peer huge("cassandra", testing::test_pki().cert, testing::test_pki().key, "",
            std::int64_t{1} << 62);
  auto h = huge.open(huge.request());
  ASSERT_TRUE(h);
  auto top = h->table_structure(node_ref(core::ObjectKind::table, "Sales", "orders"));
  ASSERT_TRUE(top.has_value()) << top.error().message;
  // Two ranges already reach 2^63, one more than a signed 64-bit integer can hold, and all 256
  // would make 2^70. The sum has to stay at the maximum; wrapping round would give a negative or
  // small estimate.
  EXPECT_EQ(top->row_estimate, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(top->size.has_value());
  // The field is unsigned and could hold more, but the bytes are summed as signed 64-bit numbers,
  // so they stop at the signed maximum.
  EXPECT_EQ(top->size->total_bytes,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Compares table_ddl with the raw rows of DESCRIBE, so the expected text is whatever the server
// sent and not a copy kept in the test.
TEST(CassandraCatalog, DefinitionsComeFromTheServersDescribeWhenItHasOne) {
  Peer peer;
  ASSERT_EQ(peer.fake->run_script(
                "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
                "USE ks; CREATE TABLE a (id int PRIMARY KEY) WITH comment = 'first';"
                "CREATE TABLE b (id int, at int, PRIMARY KEY (id, at)) WITH CLUSTERING ORDER BY "
                "(at DESC);"),
            "");
  auto s = peer.open(peer.request("ks"));
  ASSERT_TRUE(s);
  auto sent = s->query_text_rows("DESCRIBE KEYSPACE ks");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  // Three rows: the keyspace itself, then the tables a and b. The definition is the fourth value
  // of a row.
  ASSERT_EQ(sent->size(), 3u);
  std::string joined;
  // A keyspace's definition is the text of its rows in the order received, with a blank line
  // between two of them and none before the first.
  for (const auto& r : *sent) joined += (joined.empty() ? "" : "\n\n") + r.at(3).value();
  EXPECT_EQ(s->table_ddl(node_ref(core::ObjectKind::database, "", "ks")), joined);
  auto b = s->table_ddl(node_ref(core::ObjectKind::table, "ks", "b"));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // Table b is the third row, at index 2. Its text must come back unchanged, with no rebuilding
  // from system_schema.
  EXPECT_EQ(*b, sent->at(2).at(3).value());
}

}  // namespace
}  // namespace zv::engines::cassandra
