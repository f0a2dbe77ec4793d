/*
 * Checks how client failures become core::Error values, using hand-made TdsFailure structs, so no
 * server is needed. The `server` helper builds server errors for the tests on number, detail line
 * and masking, while the last test fills the other sources itself. Expected texts are written out
 * in full, so a change of wording in the mapping has to be repeated here.
 */
#include "engines/sqlserver/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;

// A separate copy, because the constant of the same name in the mapping has internal linkage.
constexpr const char* kPermission = "Your login lacks the permission for this action.";

// Severity is 14 for a failed login and 16 for the rest, with state fixed at 1; the detail line
// test expects these very numbers. The defaults leave procedure and line out of the detail.
TdsFailure server(std::int32_t number, std::string text = "boom", std::string procedure = "",
                  std::int32_t line = 0) {
  TdsFailure f;
  f.source = TdsFailure::Source::server;
  f.number = number;
  f.severity = number == 18456 ? 14 : 16;
  f.state = 1;
  f.text = std::move(text);
  f.procedure = std::move(procedure);
  f.line = line;
  return f;
}

// Samples the table across its kinds. 8116 and 50000 have no entry and must fall back to a server
// error. A nullopt action means unset, which an empty string would not satisfy.
TEST(SqlServerErrorMap, ServerNumbers) {
  const struct {
    std::int32_t number;
    ErrorKind kind;
    std::optional<std::string> action;
  } cases[] = {
      {18456, ErrorKind::auth,
       "Check the username and password. The saved password was not changed."},
      {102, ErrorKind::syntax, std::nullopt},
      {207, ErrorKind::syntax, std::nullopt},
      {208, ErrorKind::not_found, "Check the object name and its schema."},
      {229, ErrorKind::permission, kPermission},
      {15247, ErrorKind::permission, kPermission},
      {547, ErrorKind::constraint, std::nullopt},
      {2627, ErrorKind::constraint, std::nullopt},
      {4060, ErrorKind::not_found, "Check the database name and that this login may use it."},
      {1205, ErrorKind::server, "Chosen as a deadlock victim. Run the statement again."},
      {1222, ErrorKind::timeout,
       "Another session holds a lock on this data. Retry, or check Monitoring."},
      {3906, ErrorKind::permission, "The database is read-only."},
      {3980, ErrorKind::cancelled, std::nullopt},
      {8116, ErrorKind::server, std::nullopt},
      {50000, ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    const core::Error e = map_server_error(server(c.number), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.number;
    EXPECT_EQ(e.action, c.action) << c.number;
    EXPECT_EQ(e.code, std::to_string(c.number));
    EXPECT_EQ(e.message, "boom");
    // Hint and position stay unset for server errors; the mapping fills neither of them.
    EXPECT_FALSE(e.hint);
    EXPECT_FALSE(e.position);
  }
}

// Covers the detail with both optional parts missing, both present, and a line without a
// procedure.
TEST(SqlServerErrorMap, DetailLine) {
  EXPECT_EQ(map_server_error(server(18456), std::nullopt).detail, "Msg 18456, Level 14, State 1");
  EXPECT_EQ(map_server_error(server(50000, "x", "dbo.p", 12), std::nullopt).detail,
            "Msg 50000, Level 16, State 1, Procedure dbo.p, Line 12");
  EXPECT_EQ(map_server_error(server(50000, "x", "", 7), std::nullopt).detail,
            "Msg 50000, Level 16, State 1, Line 7");
}

// The secret occurs twice, once in quotes, and both places must be masked while the text around
// them survives. The two-character secret stays visible because masking starts at three; replacing
// shorter ones would garble ordinary words.
TEST(SqlServerErrorMap, SecretIsMasked) {
  EXPECT_EQ(
      map_server_error(server(102, "near 's3cret-pw': s3cret-pw"), std::string_view("s3cret-pw"))
          .message,
      "near '***': ***");
  // Too short to mask on its own.
  EXPECT_EQ(map_server_error(server(102, "near 'ab'"), std::string_view("ab")).message,
            "near 'ab'");
}

// Each row sets a source and a text, and the prefix in the expected message shows which branch
// ran. The two TLS rows differ in advice: the `tls` source has its own, while a certificate word
// under `other` gets the standard one.
TEST(SqlServerErrorMap, ClientFailures) {
  const struct {
    TdsFailure::Source source;
    bool timed_out;
    std::string text;
    ErrorKind kind;
    std::string message;
    std::string action;
  } cases[] = {
      {TdsFailure::Source::io, true, "read timed out", ErrorKind::timeout,
       "Network error: read timed out",
       "The server did not answer in time. Try again or raise the timeout."},
      {TdsFailure::Source::io, false, "reset", ErrorKind::network, "Network error: reset",
       "Check the host, port and that the server is reachable from this machine."},
      {TdsFailure::Source::tls, false, "bad record", ErrorKind::tls, "TLS error: bad record",
       "Check the server certificate, or choose SSL mode `require` to encrypt without verifying "
       "it."},
      {TdsFailure::Source::other, false, "the certificate expired", ErrorKind::tls,
       "the certificate expired", "Check the SSL mode and the server certificate."},
      {TdsFailure::Source::other, false, "conversion failed", ErrorKind::server,
       "conversion failed", ""},
  };
  for (const auto& c : cases) {
    TdsFailure f;
    f.source = c.source;
    f.timed_out = c.timed_out;
    f.text = c.text;
    const core::Error e = map_server_error(f, std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.message);
    // An empty expected action stands for an unset one here, unlike in the server number test.
    EXPECT_EQ(e.action.value_or(""), c.action) << c.text;
    // The code is filled from a server error number, which none of these sources has.
    EXPECT_FALSE(e.code);
  }
  // The routing message is built from host and port, so `text` stays empty. A secret that occurs
  // in neither must leave the message as it is.
  TdsFailure route;
  route.source = TdsFailure::Source::routing;
  route.host = "h";
  route.port = 1433;
  const core::Error e = map_server_error(route, std::string_view("secret"));
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_EQ(e.message,
            "The server redirects connections to h:1433. Connect to that address instead.");
}

}  // namespace
}  // namespace zv::engines::sqlserver
