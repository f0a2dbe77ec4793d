// Both transports against the fakes that scripts/start-test-peers starts, over
// TLS checked against the run's CA.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlite_http/d1.h"
#include "engines/sqlite_http/libsql_transport.h"
#include "engines/sqlite_http/test_support.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::sqlite_http {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using zv::testing::peer_env;

// The request for a peer, or nullopt after skipping (or failing, when peers are required).
std::optional<core::ConnectionRequest> peer_request(std::string_view name) {
  // The name "LIBSQL" gives ZV_LIBSQL_PORT, ZV_LIBSQL_PASSWORD and ZV_LIBSQL_CA. If one of the
  // three is missing, the peer counts as not started.
  const std::string prefix = "ZV_" + std::string(name) + "_";
  auto port = peer_env(prefix + "PORT");
  auto password = peer_env(prefix + "PASSWORD");
  auto ca = peer_env(prefix + "CA");
  if (!port || !password || !ca) return std::nullopt;
  // `std::stoul` throws on a port that is not a number, so a malformed variable fails the test
  // instead of skipping it.
  auto r = test::request_for(static_cast<std::uint16_t>(std::stoul(*port)), *password,
                             core::SslMode::verify_full, *ca);
  std::const_pointer_cast<core::ConnConfig>(r.profile)->host = "localhost";
  return r;
}

// A macro because it declares `var` in the test's own scope and `FAIL` has to return from the test
// body itself, which a helper function could not do. Use it only in functions returning void.
#define ZV_PEER_OR_SKIP(var, name)                                            \
  auto var = peer_request(name);                                              \
  if (!var) {                                                                 \
    if (zv::testing::peers_required()) FAIL() << name << " peer not started"; \
    ZV_PEER_SKIP() << name << " peer not started";                              \
  }

// Editor statements go through `execute`, so BEGIN, INSERT and ROLLBACK must meet in one server
// session. The closing read uses `query`, which stays off that stream and so sees only what was
// committed.
TEST(LibsqlPeer, RunsStatementsTransactionsAndBatches) {
  ZV_PEER_OR_SKIP(request, "LIBSQL");
  auto endpoint = build_http_endpoint(*request);
  ASSERT_THAT(endpoint, IsOk());
  LibsqlTransport t(std::move(*endpoint));
  auto fixture = t.query(std::nullopt, "SELECT name, price, data FROM items WHERE id = ?", {"1"});
  ASSERT_THAT(fixture, IsOk());
  ASSERT_EQ(fixture->rows.size(), 1u);
  EXPECT_EQ(fixture->rows[0][0], StoredValue::of_text("apple"));
  EXPECT_EQ(fixture->rows[0][1], StoredValue::of_real(1.5));
  EXPECT_EQ(fixture->rows[0][2], StoredValue::of_blob(std::string("\x01\x02\xff", 3)));

  // The table may survive from an earlier run against the same peer, so it is created only if
  // absent and then emptied.
  ASSERT_THAT(t.execute(std::nullopt, "CREATE TABLE IF NOT EXISTS peer_t(v TEXT UNIQUE)", {}),
              IsOk());
  ASSERT_THAT(t.execute(std::nullopt, "DELETE FROM peer_t", {}), IsOk());
  ASSERT_THAT(t.execute(std::nullopt, "BEGIN", {}), IsOk());
  ASSERT_THAT(t.execute(std::nullopt, "INSERT INTO peer_t VALUES ('rolled back')", {}), IsOk());
  ASSERT_THAT(t.execute(std::nullopt, "ROLLBACK", {}), IsOk());
  // The second insert breaks the UNIQUE rule, and the first must be undone with it because a batch
  // is one transaction.
  EXPECT_THAT(t.execute_batch({{{}, "INSERT INTO peer_t VALUES ('a')", {}},
                               {{}, "INSERT INTO peer_t VALUES ('a')", {}}}),
              ErrorIs(ErrorKind::constraint, HasSubstr("UNIQUE")));
  auto saved = t.execute_batch({{1, "INSERT INTO peer_t VALUES (?)", {"b"}}});
  ASSERT_THAT(saved, IsOk());
  auto rows = t.query(std::nullopt, "SELECT v FROM peer_t", {});
  ASSERT_THAT(rows, IsOk());
  // Only "b" may remain: a second row would mean that the ROLLBACK or the failed batch had left
  // its insert behind.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], StoredValue::of_text("b"));
  t.close();
}

// The database is looked up by name first, because the transport's URL is the account URL followed
// by the database's uuid.
TEST(D1Peer, FindsTheDatabaseAndRunsOneUnitBatches) {
  ZV_PEER_OR_SKIP(request, "D1");
  auto account = peer_env("ZV_D1_USER");
  auto name = peer_env("ZV_D1_DATABASE");
  ASSERT_TRUE(account && name);
  EndpointOptions forced;
  forced.force_verification = true;
  auto endpoint = build_http_endpoint(*request, forced);
  ASSERT_THAT(endpoint, IsOk());
  auto db = d1_find_database(*endpoint, *account, *name);
  ASSERT_THAT(db, IsOk());
  auto url = d1_account_url(*endpoint, *account);
  ASSERT_THAT(url, IsOk());
  // The endpoint is copied, not moved, since the lookup and the account URL were made with the
  // same object.
  D1Transport t(*endpoint, *url + "/" + db->uuid);
  auto fixture = t.query(std::nullopt, "SELECT name, data FROM items WHERE id = ?", {"1"});
  ASSERT_THAT(fixture, IsOk());
  EXPECT_EQ(fixture->rows[0][0], StoredValue::of_text("apple"));
  EXPECT_EQ(fixture->rows[0][1], StoredValue::of_blob(std::string("\x01\x02\xff", 3)));
  ASSERT_THAT(t.query(std::nullopt, "CREATE TABLE IF NOT EXISTS peer_t(v TEXT)", {}), IsOk());
  ASSERT_THAT(t.query(std::nullopt, "DELETE FROM peer_t", {}), IsOk());
  // The UPDATE matches no row although its leading 1 asks for one changed row. That mismatch has
  // to fail the whole batch, including the valid INSERT before it.
  EXPECT_THAT(t.execute_batch({{{}, "INSERT INTO peer_t VALUES ('x')", {}},
                               {1, "UPDATE peer_t SET v = 'y' WHERE v = 'absent'", {}}}),
              ErrorIs(ErrorKind::constraint, HasSubstr("Nothing was saved")));
  auto rows = t.query(std::nullopt, "SELECT count(*) FROM peer_t", {});
  ASSERT_THAT(rows, IsOk());
  // Zero rows in the emptied table proves that the INSERT of 'x' was undone too.
  EXPECT_EQ(rows->rows[0][0], StoredValue::of_integer(0));
}

// tursodb answers only the older pipeline path (/v2/pipeline, without
// get_autocommit or close): the transport names what it found instead of
// guessing at a protocol it does not speak.
TEST(TursodbPeer, IsToldApartAsNotSpeakingThePipelineWeNeed) {
  // Only a port is needed: this peer is reached without TLS and with an empty password, so the
  // three-variable check of `peer_request` does not fit.
  auto port = peer_env("ZV_TURSODB_PORT");
  if (!port) {
    if (zv::testing::peers_required()) FAIL() << "tursodb peer not started";
    ZV_PEER_SKIP() << "tursodb peer not started";
  }
  auto endpoint =
      build_http_endpoint(test::request_for(static_cast<std::uint16_t>(std::stoul(*port)), ""));
  ASSERT_THAT(endpoint, IsOk());
  LibsqlTransport t(std::move(*endpoint));
  EXPECT_THAT(t.query(std::nullopt, "SELECT 1", {}),
              ErrorIs(ErrorKind::not_found,
                      "This server does not speak libSQL over HTTP (no /v3/pipeline)."));
  EXPECT_THAT(t.execute(std::nullopt, "SELECT 1", {}),
              ErrorIs(ErrorKind::not_found, HasSubstr("/v3/pipeline")));
  // The failed `execute` must not leave a stream behind, or later statements would try to continue
  // a session that was never opened.
  EXPECT_FALSE(t.stream().has_value());
}

}  // namespace
}  // namespace zv::engines::sqlite_http
