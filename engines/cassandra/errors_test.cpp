/*
 * Checks how CQL failures become core errors, using two tables of cases: one for failed statements
 * and one for failed session openings. Each row pairs a failure built by hand with the kind and
 * message it must produce, so no server or session takes part. Statement rows also name the
 * expected advice, and their loop requires code and detail to stay unset. A new mapping is covered
 * by adding a row.
 */
#include "engines/cassandra/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::engines::cassandra {
namespace {

using C = StatementFailure::Category;
using K = core::ErrorKind;

// Sets just the code and the message; the remaining fields keep their defaults.
ServerError server(std::int32_t code, std::string message) {
  ServerError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// A server answer decides both kind and message, even under `prepare`; without one, the category
// decides and the client's text is used. The 3,500 ms row expects "3 s": whole seconds, cut off
// rather than rounded.
TEST(CqlErrors, StatementFailuresByCategoryAndServerCode) {
  const struct {
    StatementFailure f;
    K kind;
    std::string_view message;
    // `nullopt` requires the advice to be absent; it does not skip the check.
    std::optional<std::string_view> action;
  } cases[] = {
      {{C::attempt, server(0x2000, "line 1:0 no viable alternative"), "", {}},
       K::syntax,
       "line 1:0 no viable alternative",
       std::nullopt},
      {{C::attempt, server(0x2200, "unconfigured table x"), "", {}},
       K::invalid_input,
       "unconfigured table x",
       std::nullopt},
      {{C::prepare, server(0x2400, "exists"), "", {}}, K::invalid_input, "exists", std::nullopt},
      {{C::attempt, server(0x2300, "config"), "", {}}, K::invalid_input, "config", std::nullopt},
      {{C::attempt, server(0x0100, "bad"), "", {}}, K::auth, "bad", kCredentialsAdvice},
      {{C::attempt, server(0x2100, "no"), "", {}}, K::permission, "no", std::nullopt},
      {{C::attempt, server(0x1200, "Operation timed out"), "", {}},
       K::timeout,
       "Operation timed out",
       kReplicaTimeoutAdvice},
      {{C::attempt, server(0x1100, "wt"), "", {}}, K::timeout, "wt", kReplicaTimeoutAdvice},
      {{C::attempt, server(0x1000, "Cannot achieve consistency"), "", {}},
       K::server,
       "Cannot achieve consistency",
       kReplicaAvailabilityAdvice},
      {{C::attempt, server(0x1001, "Overloaded"), "", {}}, K::server, "Overloaded", std::nullopt},
      {{C::attempt, server(0x2200, "password='hunter2'"), "", {}},
       K::invalid_input,
       "password='***'",
       std::nullopt},
      {{C::unsendable, std::nullopt, "too many statements", {}},
       K::invalid_input,
       "too many statements",
       std::nullopt},
      {{C::no_node, std::nullopt, "no connection", {}},
       K::network,
       "No node could run the statement: no connection",
       kReachabilityAdvice},
      {{C::request_timeout, std::nullopt, "", std::chrono::milliseconds(3'500)},
       K::timeout,
       "The statement did not finish within 3 s and was abandoned.",
       kClientTimeoutAdvice},
      {{C::attempt, std::nullopt, "connection reset", {}},
       K::server,
       "connection reset",
       std::nullopt},
      {{C::keyspace_switch, std::nullopt, "switch", {}}, K::server, "switch", std::nullopt},
  };
  // The checks are EXPECTs that print the row's message, so one bad row is named and the rest
  // still run.
  for (const auto& c : cases) {
    const core::Error e = cql_execution_error(c.f);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action,
              c.action ? std::optional<std::string>(std::string(*c.action)) : std::nullopt)
        << c.message;
    // The server's numeric code shows only through the kind; it is not copied into the error.
    EXPECT_FALSE(e.code.has_value());
    EXPECT_FALSE(e.detail.has_value());
  }
}

// Connect failures carry no code, so their words decide. Wording about credentials wins over TLS
// wording, as in the second row, and over the keyspace flag, as in the third. The flag alone gives
// `not_found`.
TEST(CqlErrors, ConnectFailuresByTheirWords) {
  const struct {
    ConnectFailure f;
    K kind;
    std::string_view message;
  } cases[] = {
      {{"Provided username zv and/or password are incorrect", false},
       K::auth,
       "Authentication failed: Provided username zv and/or password are incorrect"},
      {{"TLS handshake failed: BAD CREDENTIALS", false},
       K::auth,
       "Authentication failed: TLS handshake failed: BAD CREDENTIALS"},
      {{"keyspace x: username", true}, K::auth, "Authentication failed: keyspace x: username"},
      {{"Keyspace 'x' does not exist", true},
       K::not_found,
       "The keyspace does not exist or cannot be used: Keyspace 'x' does not exist"},
      {{"certificate verify failed", false}, K::tls, "certificate verify failed"},
      {{"Connection refused", false}, K::network, "Could not connect: Connection refused"},
  };
  // The advice is not compared here, only kind and message.
  for (const auto& c : cases) {
    const core::Error e = cql_connect_error(c.f);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace zv::engines::cassandra
