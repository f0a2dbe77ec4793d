/*
 * Checks, without a server, how a failed ClickHouse request becomes a core::Error. server_error
 * gets an optional exception number, the answer's text, the HTTP status and the password;
 * transport_error gets a failure that already has a kind. Two table tests split the answers by
 * whether they hold a message of the server's; the later tests cover masking and transport kinds.
 * Table rows don't depend on one another, and a failing one is named by its "what" or its failure
 * message.
 */
#include "engines/clickhouse/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_io.h"

namespace zv::engines::clickhouse {
namespace {

using core::ErrorKind;

// Expected for both auth rows of the first table. The other 403 row, 164, is a permission error
// with its own advice.
constexpr const char* kSignIn =
    "Check the username and password. The saved password was not changed.";

// Number and status decide the kind together: 241 is a server error on 500 but auth on 403, while
// 164 stays a permission error on 403 and 394 a cancellation on 500.
TEST(ClickHouseErrors, ServerAnswersMapByNumberStatusAndText) {
  // The prefix up to "DB::Exception: ", the version in brackets and the line break must go from
  // the message, while "(UNKNOWN_TABLE)" stays.
  const std::string unknown_table =
      "Code: 60. DB::Exception: Unknown table expression identifier 'nope' in scope SELECT * FROM "
      "nope. (UNKNOWN_TABLE) (version 26.5.1.1)\n";
  const struct {
    const char* what;
    std::optional<std::uint32_t> header;
    std::string text;
    long status;
    ErrorKind kind;
    // Absent when the number can't be held: 99999999999 is above 4294967295, the largest 32-bit
    // value, so that row expects no code although its message "x" is still found.
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> action;
  } cases[] = {
      {"header 60", 60, unknown_table, 404, ErrorKind::not_found, "60",
       "Unknown table expression identifier 'nope' in scope SELECT * FROM nope. (UNKNOWN_TABLE)",
       "Check the name and its database."},
      {"number read from the text", std::nullopt, unknown_table, 404, ErrorKind::not_found, "60",
       "Unknown table expression identifier 'nope' in scope SELECT * FROM nope. (UNKNOWN_TABLE)",
       "Check the name and its database."},
      {"394 cancelled", 394, "Code: 394. DB::Exception: Query was cancelled.", 500,
       ErrorKind::cancelled, "394", "Query was cancelled.", std::nullopt},
      {"241 on 500", 241, "Code: 241. DB::Exception: Memory limit", 500, ErrorKind::server, "241",
       "Memory limit", std::nullopt},
      {"241 on 403", 241, "Code: 241. DB::Exception: Memory limit", 403, ErrorKind::auth, "241",
       "Memory limit", kSignIn},
      {"number past u32", std::nullopt, "Code: 99999999999. DB::Exception: x", 500,
       ErrorKind::server, std::nullopt, "x", std::nullopt},
      {"18.16 answer, number before a comma", std::nullopt,
       "Code: 115, e.displayText() = DB::Exception: Unknown setting "
       "output_format_json_quote_denormals, e.what() = DB::Exception",
       500, ErrorKind::server, "115",
       "Unknown setting output_format_json_quote_denormals, e.what() = DB::Exception",
       std::nullopt},
      {"373 busy", 373, "Code: 373. DB::Exception: Session is locked by a concurrent client.", 400,
       ErrorKind::server, "373", "Session is locked by a concurrent client.",
       "Another statement is still running in this session. Wait for it or cancel it."},
      {"516", 516, "Code: 516. DB::Exception: zv: Authentication failed", 403, ErrorKind::auth,
       "516", "zv: Authentication failed", kSignIn},
      {"164 read-only", 164, "Code: 164. DB::Exception: readonly", 403, ErrorKind::permission,
       "164", "readonly", "This connection is read-only."},
  };
  for (const auto& c : cases) {
    const core::Error e = server_error(c.header, c.text, c.status, "");
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.action, c.action) << c.what;
    EXPECT_FALSE(e.detail) << c.what;
  }
}

// An answer without an exception number is not the server's message: the
// sentence is ours, kind by status, and the peer's bytes go (excerpted, valid
// UTF-8) to the detail.
TEST(ClickHouseErrors, AnswersThatAreNoExceptionGiveOurSentence) {
  std::string noise(1 << 20, '\0');
  // A fixed formula instead of random bytes, so a failure repeats. Byte 0 is 0 and byte 1 is 187,
  // a UTF-8 continuation byte with no lead before it, so the text is invalid from its second byte.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string not_ours = "The server's answer is not one ClickHouse gives.";
  const struct {
    const char* what;
    std::optional<std::uint32_t> header;
    std::string body;
    long status;
    // Plain text on 500 is a network error, since nothing marks it as ClickHouse's. A bare
    // "DB::Exception:" on 500 is enough to make it a server error, and number 62 makes it syntax.
    ErrorKind kind;
    std::string message;
    std::optional<std::string> detail;
  } cases[] = {
      {"401 text", std::nullopt, "  Authentication required  ", 401, ErrorKind::auth,
       "The server refused the sign-in (HTTP 401).", "Authentication required"},
      {"empty 502", std::nullopt, "", 502, ErrorKind::network, not_ours, std::nullopt},
      {"html page", std::nullopt, "<html><body>Bad Gateway</body></html>", 502, ErrorKind::network,
       not_ours, "<html><body>Bad Gateway</body></html>"},
      {"invalid UTF-8", std::nullopt, "x\xFF\xC3", 500, ErrorKind::network, not_ours,
       "x\uFFFD\uFFFD"},
      {"NULs", std::nullopt, std::string("a\0b", 3), 500, ErrorKind::network, not_ours, "a\uFFFDb"},
      {"1 MiB of noise", std::nullopt, noise, 500, ErrorKind::network, not_ours, std::nullopt},
      {"empty body with a number", 241, "", 500, ErrorKind::server,
       "The server reported error 241 without a message.", std::nullopt},
      {"nothing after the prefix", std::nullopt, "Code: 62. DB::Exception: ", 400,
       ErrorKind::syntax, "The server reported error 62 without a message.",
       "Code: 62. DB::Exception:"},
      {"only the number", 62, "Code: 62.", 400, ErrorKind::syntax,
       "The server reported error 62 without a message.", "Code: 62."},
      {"only the version", 62, "Code: 62. DB::Exception: (version 26.5.1.1)", 400,
       ErrorKind::syntax, "The server reported error 62 without a message.",
       "Code: 62. DB::Exception: (version 26.5.1.1)"},
      {"no number, no words", std::nullopt, "DB::Exception:", 500, ErrorKind::server,
       "The server reported an error without a message.", "DB::Exception:"},
  };
  for (const auto& c : cases) {
    const core::Error e = server_error(c.header, c.body, c.status, "");
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    // The noise row has no fixed expected detail; for its detail only the two checks below count.
    if (c.body.size() < 1000) {
      EXPECT_EQ(e.detail, c.detail) << c.what;
    }
    EXPECT_TRUE(core::is_valid_utf8(e.detail.value_or(""))) << c.what;
    // Measured after the repair of bad bytes, which can lengthen the text: "x\xFF\xC3" grows from
    // 3 bytes to 7, as U+FFFD takes three.
    EXPECT_LE(e.detail.value_or("").size(), std::size_t{8003}) << c.what;
  }
}

// Seven characters are masked and two are not: a password as short as "ab" also turns up inside
// ordinary words, and masking it would garble the message. The exact limit between the two is not
// fixed here.
TEST(ClickHouseErrors, PasswordIsMaskedWhenLongEnough) {
  EXPECT_EQ(
      server_error(std::nullopt, "Code: 62. DB::Exception: near s3cret!", 400, "s3cret!").message,
      "near ***");
  EXPECT_EQ(server_error(std::nullopt, "Code: 62. DB::Exception: near ab", 400, "ab").message,
            "near ab");
}

// Kinds pass through unchanged except in the second row, where a network failure that speaks of
// the peer certificate must come out as tls.
TEST(ClickHouseErrors, TransportFailuresKeepTheirKind) {
  const struct {
    core::Error failure;
    ErrorKind kind;
  } cases[] = {
      {core::Error::network("Couldn't connect to server: Connection refused"), ErrorKind::network},
      {core::Error::network("SSL peer certificate or SSH remote key was not OK"), ErrorKind::tls},
      {core::Error::tls("handshake failed"), ErrorKind::tls},
      {core::Error::timeout("Timeout was reached"), ErrorKind::timeout},
      {core::Error::cancelled("stopped"), ErrorKind::cancelled},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport_error(c.failure, "").kind, c.kind) << c.failure.message;
}

}  // namespace
}  // namespace zv::engines::clickhouse
