/*
 * Checks how client failures become core::Error values, without a connection. Each case runs the
 * whole path: failure_from_client sorts the number into a source, then map_mysql_error picks kind,
 * advice and text from it. The tests cover the server's numbers, the client's own numbers, the
 * refused sign-in method and the masking of an echoed password.
 */
#include "engines/mysql/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::engines::mysql {
namespace {

using core::ErrorKind;

// These texts repeat constants that errors.cpp keeps private, so a change of wording there has to
// be made here as well.
constexpr const char* kPrivilege = "Your account lacks the privilege for this action.";
constexpr const char* kReadOnly = "This connection or server is read-only.";
constexpr const char* kStatementTime = "Narrow the query or raise the statement timeout in Settings.";
constexpr const char* kNetwork =
    "Check the host, port and that the server is reachable from this machine.";

TEST(MysqlErrorMap, ServerNumbers) {
  struct Case {
    unsigned code;
    ErrorKind kind;
    // nullopt demands that the error carries no advice at all, which is not the same as an empty
    // string.
    std::optional<std::string> action;
  };
  // 1213 has no entry in the server table and stands for the fallback: kind server, no advice, the
  // server's text kept.
  const Case cases[] = {
      {1040, ErrorKind::server, "The server has too many connections. Close idle sessions and retry."},
      {1044, ErrorKind::permission, kPrivilege},
      {1370, ErrorKind::permission, kPrivilege},
      {1045, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
      {1698, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
      {1062, ErrorKind::constraint, std::nullopt},
      {4025, ErrorKind::constraint, std::nullopt},
      {1049, ErrorKind::not_found, "Check the database name."},
      {1146, ErrorKind::not_found, "Check the table name and the database it lives in."},
      {1064, ErrorKind::syntax, std::nullopt},
      {1065, ErrorKind::syntax, std::nullopt},
      {1290, ErrorKind::permission, kReadOnly},
      {1792, ErrorKind::permission, kReadOnly},
      {1317, ErrorKind::cancelled, std::nullopt},
      {1969, ErrorKind::timeout, kStatementTime},
      {3024, ErrorKind::timeout, kStatementTime},
      {1213, ErrorKind::server, std::nullopt},
      // The server ended the session itself: the connection is gone.
      {1053, ErrorKind::network, kNetwork},
      {1927, ErrorKind::network, kNetwork},
      {4031, ErrorKind::network, kNetwork},
  };
  for (const Case& c : cases) {
    // Every case passes the same SQLSTATE, so the differing kinds can come only from the number.
    const core::Error e = map_mysql_error(failure_from_client(c.code, "42000", "boom"), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.action, c.action) << c.code;
    EXPECT_EQ(e.code, std::to_string(c.code));
    EXPECT_EQ(e.detail, "SQLSTATE 42000");
    EXPECT_EQ(e.message, "boom");
    EXPECT_FALSE(e.hint);
    EXPECT_FALSE(e.position);
  }
}

TEST(MysqlErrorMap, ClientFailures) {
  struct Case {
    unsigned code;
    std::string text;
    ErrorKind kind;
    std::string prefix;
  };
  // 2013 counts as a socket failure, and the word "timeout" in its text turns the kind into
  // timeout while the prefix stays "Network error: ". 2059 is no socket number, so its text
  // decides: "SSL" in it gives tls, otherwise network, and no prefix is added.
  const Case cases[] = {
      {2003, "Can't connect to server on '127.0.0.1' (111)", ErrorKind::network, "Network error: "},
      {2013, "Lost connection to server during query (timeout)", ErrorKind::timeout,
       "Network error: "},
      {2026, "SSL connection error: certificate verify failed", ErrorKind::tls, "TLS error: "},
      {2059, "Authentication plugin 'x' cannot be loaded", ErrorKind::network, "Authentication"},
      {2059, "plugin needs SSL", ErrorKind::tls, "plugin"},
  };
  for (const Case& c : cases) {
    const core::Error e = map_mysql_error(failure_from_client(c.code, "HY000", c.text), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(e.message.rfind(c.prefix, 0), 0u) << e.message;
    // A missing action never equals the empty string, so this also requires that each kind listed
    // above has default advice.
    EXPECT_EQ(e.action, core::default_action(c.kind).value_or("")) << c.text;
    // Only the server's numbers are passed on as a code; the client's own are not.
    EXPECT_FALSE(e.code);
  }
}

TEST(MysqlErrorMap, SignInMethodRefusedWithoutTls) {
  // The client's text names the method from a stale buffer: none of it is shown.
  const core::Error e = map_mysql_error(
      failure_from_client(5010, "HY000",
                          "Authentication plugin '\xda\x97mysql_native_password' couldn't be "
                          "found in restricted_auth plugin list."),
      std::nullopt);
  // The text contains neither "TLS" nor "SSL", so without its own branch 5010 would end as a
  // network error that shows the client's text.
  EXPECT_EQ(e.kind, ErrorKind::unsupported);
  EXPECT_EQ(e.message,
            "The server asked for a sign-in method that this client does not use without TLS.");
  EXPECT_EQ(e.action,
            "Turn on TLS at the server and choose an SSL mode that uses it, or ask for "
            "a login that signs in without sending the password as typed.");
  EXPECT_FALSE(e.code);
}

TEST(MysqlErrorMap, EchoedPasswordIsMasked) {
  const auto f = failure_from_client(1064, "42000", "near 's3cret-pw' at line 1: s3cret-pw");
  // Both occurrences are masked, the quoted one and the bare one.
  EXPECT_EQ(map_mysql_error(f, std::string_view("s3cret-pw")).message, "near '***' at line 1: ***");
  // Too short to mask on its own.
  const auto g = failure_from_client(1064, "42000", "near 'ab'");
  // Two characters are below the minimum of three that errors.h states, so the text comes through
  // unchanged.
  EXPECT_EQ(map_mysql_error(g, std::string_view("ab")).message, "near 'ab'");
}

}  // namespace
}  // namespace zv::engines::mysql
