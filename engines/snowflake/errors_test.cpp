// The mapping of Snowflake's codes, of answers that are no envelope and of
// transport failures, by table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engines/snowflake/client.h"
#include "engines/snowflake/errors.h"

namespace zv::engines::snowflake {
namespace {

using core::ErrorKind;

// Feeds codes, transport errors and raw answer bodies to the mapping and compares the resulting
// errors field by field. Most checks are tables whose rows are run in one loop, with the input
// streamed as the label of a failed check. The answer tests go through `snowflake_read_answer`,
// which either yields a usable envelope or one of the mapped errors. The advice text is repeated
// here because the original constant is local to its source file, so both copies must change
// together.
constexpr std::string_view kPasswordAdvice =
    "Check the username and password. The saved password was not changed.";

TEST(SnowflakeErrors, CodesChooseKindAndAdvice) {
  const struct {
    // Optional, so that a row can tell a missing code from an empty one. Both map to `server`, and
    // each must come back just as it was given.
    std::optional<std::string> code;
    bool key_file;
    ErrorKind kind;
    std::optional<std::string> action;
  } cases[] = {
      {"390100", false, ErrorKind::auth, std::string(kPasswordAdvice)},
      {"390100", true, ErrorKind::auth,
       "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key."},
      {"390144", false, ErrorKind::auth, std::string(kPasswordAdvice)},
      {"390189", false, ErrorKind::not_found,
       "Check the database, schema, warehouse and role in the connection."},
      {"002003", false, ErrorKind::not_found,
       "Check the name; Snowflake upper-cases unquoted names."},
      {"003001", false, ErrorKind::permission, "Your role lacks the privilege for this action."},
      {"000606", false, ErrorKind::server,
       "Choose a warehouse in the connection settings, or run USE WAREHOUSE."},
      {"000630", false, ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"000604", false, ErrorKind::cancelled, std::nullopt},
      {"100038", false, ErrorKind::syntax, std::nullopt},
      {"100072", false, ErrorKind::constraint, std::nullopt},
      {"999999", false, ErrorKind::server, std::nullopt},
      {"39010", false, ErrorKind::server, std::nullopt},
      {"3901000", false, ErrorKind::server, std::nullopt},
      {"", false, ErrorKind::server, std::nullopt},
      {std::nullopt, false, ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty password turns password masking off, and the missing message brings in the default
    // sentence that is compared below.
    const core::Error e = snowflake_error({"", c.key_file}, c.code, std::nullopt);
    const std::string label = c.code.value_or("(none)") + (c.key_file ? " key" : "");
    EXPECT_EQ(e.kind, c.kind) << label;
    EXPECT_EQ(e.action, c.action) << label;
    EXPECT_EQ(e.code, c.code) << label;
    EXPECT_EQ(e.message, "Snowflake reported an error.") << label;
    // The mapping fills neither detail, hint nor position, whatever the code.
    EXPECT_FALSE(e.detail || e.hint || e.position) << label;
  }
}

TEST(SnowflakeErrors, ThePasswordIsMaskedWhereverItIsQuoted) {
  // At ten bytes the password is above the masking limit of 3. The message quotes it twice, which
  // shows that the search goes on after the first hit.
  const ErrorContext ctx{"hunter2-pw", false};
  const core::Error e =
      snowflake_error(ctx, "390100", "user x with hunter2-pw failed; hunter2-pw again");
  EXPECT_EQ(e.message, "user x with *** failed; *** again");
  // Too short to mask without hiding ordinary words.
  EXPECT_EQ(snowflake_error({"ab", false}, "1", "ab cd").message, "ab cd");
  // Checks only that the password is gone and leaves the rest of the wording open.
  const core::Error t = request_error(ctx, core::Error::network("refused hunter2-pw"));
  EXPECT_EQ(t.message.find("hunter2-pw"), std::string::npos);
}

TEST(SnowflakeErrors, TransportFailuresByNature) {
  // Network errors that mention a certificate or TLS become `tls`, while "Connection refused"
  // stays `network`. The timeout row also contains "certificate", which guards the rule that the
  // timeout kind wins over the text.
  const struct {
    core::Error failure;
    ErrorKind kind;
  } cases[] = {
      {core::Error::network("SSL certificate problem: unable to get local issuer certificate"),
       ErrorKind::tls},
      {core::Error::network("TLS connect error"), ErrorKind::tls},
      {core::Error::timeout("Operation timed out; certificate"), ErrorKind::timeout},
      {core::Error::network("Connection refused"), ErrorKind::network},
      {core::Error::tls("handshake"), ErrorKind::tls},
  };
  for (const auto& c : cases) {
    const core::Error e = request_error({}, c.failure);
    EXPECT_EQ(e.kind, c.kind) << c.failure.message;
    // The advice must follow the mapped kind, not the incoming one: a network error turned into
    // `tls` gets the `tls` advice.
    EXPECT_EQ(e.action, core::default_action(c.kind)) << c.failure.message;
    EXPECT_FALSE(e.code) << c.failure.message;
  }
}

TEST(SnowflakeAnswers, WhatIsUsableAndWhatIsNot) {
  // The body decides before the status does: HTTP 500 with "success": true is usable, while HTTP
  // 200 is refused when text trails the object or "success" is a string. A false "success"
  // normally makes an error, but the row with code 333334 is expected to be usable.
  const struct {
    long status;
    std::string body;
    std::optional<ErrorKind> kind;  // nullopt: usable
    std::string message;
  } cases[] = {
      {503, "", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 503 Service Unavailable)."},
      {403, "<html>Forbidden</html>", ErrorKind::auth,
       "Unexpected answer from Snowflake (HTTP 403 Forbidden)."},
      {599, "nope", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 599 <unknown status code>)."},
      {200, R"({"success": true} trailing)", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 200 OK)."},
      {200, R"({"success": "yes"})", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 200 OK)."},
      {500, R"({"success": true})", std::nullopt, ""},
      {200, R"({"success": false, "code": "333334", "data": {}})", std::nullopt, ""},
      {200, R"({"success": false})", ErrorKind::server, "Snowflake reported an error."},
      {200, R"({"success": false, "code": "002003", "message": "Object 'X' does not exist."})",
       ErrorKind::not_found, "Object 'X' does not exist."},
  };
  for (const auto& c : cases) {
    auto r = snowflake_read_answer({}, c.status, c.body);
    if (!c.kind) {
      EXPECT_TRUE(r) << c.body;
      // A usable answer holds no error, so the checks below must not run for it.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines read `error()`, which is there only on
    // failure.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, *c.kind) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // The table does not compare actions, so the sign-in advice for 401 and its absence for 502 are
  // checked here.
  auto auth = snowflake_read_answer({}, 401, "");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().action, std::string(kPasswordAdvice));
  EXPECT_FALSE(snowflake_read_answer({}, 502, "").error().action);
}

TEST(SnowflakeAnswers, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows;
  // joined, the "b" would become part of the escape.
  auto r = snowflake_read_answer({}, 200,
                                 "{\"success\": true, \"message\": \"a\xff"
                                 "b\"}");
  ASSERT_TRUE(r);
  // EF BF BD is U+FFFD in UTF-8: one bad byte becomes one replacement character, and its
  // neighbours stay. The split before "b" is needed here too.
  EXPECT_EQ(r->message,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace zv::engines::snowflake
