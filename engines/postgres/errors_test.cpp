/*
 * Checks the error mapping with made-up failures, so no server or network is involved. Some tests
 * hand a built PgFailure to map_pg_error, some read only what parse_connection_failure makes of a
 * libpq text, and others chain the two as a failed connection does. The expected advice is spelled
 * out here, except for kPlainTlsAdvice, so a change of wording in the code has to be repeated in
 * this place.
 */
#include "engines/postgres/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "core/text.h"

namespace zv::engines::postgres {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

// Repeats kAuthAdvice, which is local to errors.cpp and cannot be named from here.
constexpr std::string_view kAuth = "Check the username and password. The saved password was not changed.";
// Has to equal the default advice for network errors, which map_pg_error takes from
// core::default_action.
constexpr std::string_view kNetwork = "Check the host, port and that the server is reachable from this machine.";

// Leaves detail and hint empty; tests that need them set them on the report afterwards.
PgFailure server(std::string code, std::string message, std::optional<std::uint32_t> position = std::nullopt) {
  return PgFailure{PgServerReport{std::move(code), std::move(message), std::nullopt, std::nullopt, position}, {},
                   PgClientCondition::other};
}

// The rows run without a context, so the two 57014 rows are told apart by the English message
// alone. 42883 and 42601 share class 42 yet differ in kind, which shows that an exact code wins
// over its class. 28001 has no rule of its own and gets its kind from class 28, and "4" is too
// short to have a class.
TEST(PgErrors, SqlstateMatrix) {
  const struct {
    std::string code;
    std::string message;
    ErrorKind kind;
    // Empty means that no advice may be given, not that it goes unchecked.
    std::optional<std::string_view> action;
  } cases[] = {
      {"57014", "canceling statement due to statement timeout", ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"57014", "canceling statement due to user request", ErrorKind::cancelled, std::nullopt},
      {"42501", "permission denied for table t", ErrorKind::permission, "Your role lacks the privilege for this action."},
      {"25006", "cannot execute INSERT in a read-only transaction", ErrorKind::permission,
       "This connection is read-only."},
      {"3D000", "database \"x\" does not exist", ErrorKind::not_found, "Check the database name."},
      {"42P01", "relation \"t\" does not exist", ErrorKind::not_found,
       "Check the table name and the schema it lives in."},
      {"42883", "function f() does not exist", ErrorKind::not_found, std::nullopt},
      {"3F000", "schema \"s\" does not exist", ErrorKind::not_found, std::nullopt},
      {"28P01", "password authentication failed", ErrorKind::auth, kAuth},
      {"28000", "no pg_hba.conf entry", ErrorKind::auth, kAuth},
      {"28001", "other auth", ErrorKind::auth, kAuth},
      {"08006", "connection failure", ErrorKind::network, kNetwork},
      {"57P01", "terminating connection due to administrator command", ErrorKind::network,
       kNetwork},
      {"57P02", "terminating connection due to crash of another server process",
       ErrorKind::network, kNetwork},
      {"57P03", "the database system is shutting down", ErrorKind::network, kNetwork},
      {"23505", "duplicate key value violates unique constraint", ErrorKind::constraint, std::nullopt},
      {"42601", "syntax error at or near \"SELEC\"", ErrorKind::syntax, std::nullopt},
      {"22012", "division by zero", ErrorKind::syntax, std::nullopt},
      {"53300", "too many clients already", ErrorKind::server,
       "The server has no free connection slots. Close idle sessions and retry."},
      {"XX000", "internal error", ErrorKind::server, std::nullopt},
      {"4", "short code", ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same position goes in with each row and must come out unchanged. A 55P03 row would not
    // fit this loop, because its branch moves the message to the detail and sets no position.
    const core::Error e = map_pg_error(server(c.code, c.message, 7), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action) << c.code;
    EXPECT_EQ(e.position, 7u);
  }
}

TEST(PgErrors, ServerTextsEchoNoInputWhole) {
  const std::string value(1'000'000, '7');
  PgFailure f = server("22P02", "invalid input syntax for type integer: \"" + value + "\"");
  f.server->detail = value;
  f.server->hint = value;
  const core::Error e = map_pg_error(f, std::nullopt);
  // The quoted lead takes 40 characters, so 1960 of the million sevens remain. All of them are one
  // byte long, and the ellipsis takes three bytes in UTF-8, hence 2003.
  EXPECT_EQ(e.message.size(), 2000u + 3);  // 2000 characters and the ellipsis
  EXPECT_THAT(e.message, ::testing::StartsWith("invalid input syntax for type integer: \"777"));
  EXPECT_EQ(e.detail->size(), 2000u + 3);
  EXPECT_EQ(e.hint->size(), 2000u + 3);
}

// One German message gives different kinds as the context changes, since it lacks the English
// words that would settle it.
TEST(PgErrors, CancelOrTimeoutFollowsWhatTheSessionDid) {
  // A server speaking German: only the session's own knowledge tells.
  const PgFailure f = server("57014", "storniere Anfrage wegen Zeitüberschreitung");
  // The fields are timeout_armed and then cancel_sent.
  PgStatementContext armed{true, false};
  EXPECT_EQ(map_pg_error(f, std::nullopt, &armed).kind, ErrorKind::timeout);
  // With a timeout armed and a cancel sent, the cancel wins.
  PgStatementContext cancelled{true, true};
  EXPECT_EQ(map_pg_error(f, std::nullopt, &cancelled).kind, ErrorKind::cancelled);
  PgStatementContext unarmed{false, false};
  EXPECT_EQ(map_pg_error(f, std::nullopt, &unarmed).kind, ErrorKind::cancelled);
  // With no context at all the answer is the same as for an unarmed session.
  EXPECT_EQ(map_pg_error(f, std::nullopt).kind, ErrorKind::cancelled);
}

TEST(PgErrors, SecretsAreMasked) {
  PgFailure f = server("23505", "value hunter2 exists");
  // Only the value itself is replaced, so the brackets around it must survive as "(***)".
  f.server->detail = "Key (pw)=(hunter2) already exists.";
  f.server->hint = "try hunter2";
  // The seven-byte secret is masked in all three texts. The two-byte one in the last check is
  // under the three-byte minimum and stays, since masking it would also hit parts of ordinary
  // words.
  const core::Error e = map_pg_error(f, std::string_view("hunter2"));
  EXPECT_EQ(e.message, "value *** exists");
  EXPECT_THAT(*e.detail, HasSubstr("(***)"));
  EXPECT_EQ(e.hint, "try ***");
  // Too short to be masked by value.
  EXPECT_EQ(map_pg_error(server("23505", "value ab"), std::string_view("ab")).message, "value ab");
}

// Each failure lists server, text and condition, with the server report left empty. The row with
// condition io and "timed out" must become a timeout, because the text overrules the condition.
// The two TLS rows share a condition and differ only in text, which alone selects the advice.
TEST(PgErrors, ClientFailures) {
  const struct {
    PgFailure failure;
    ErrorKind kind;
    std::optional<std::string_view> action;
  } cases[] = {
      {{std::nullopt, "connection closed", PgClientCondition::closed}, ErrorKind::network, kNetwork},
      {{std::nullopt, "error connecting to server: Connection refused", PgClientCondition::io}, ErrorKind::network,
       kNetwork},
      {{std::nullopt, "error connecting to server: timed out", PgClientCondition::io}, ErrorKind::timeout,
       "The server did not answer in time. Try again or raise the timeout."},
      {{std::nullopt, "error performing TLS handshake: bad certificate", PgClientCondition::tls}, ErrorKind::tls,
       "Check the SSL mode and the server certificate."},
      {{std::nullopt, "error performing TLS handshake: server does not support TLS", PgClientCondition::tls},
       ErrorKind::tls, kPlainTlsAdvice},
      {{std::nullopt, "invalid message format", PgClientCondition::other}, ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    const core::Error e = map_pg_error(c.failure, std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.failure.text;
    EXPECT_EQ(e.action, c.action) << c.failure.text;
    // The text passes unchanged because it is short and holds nothing to mask. A row with the
    // protocol condition would fail here, as that one replaces the message with a fixed sentence.
    EXPECT_EQ(e.message, c.failure.text);
    // Code and position come only from a server report.
    EXPECT_FALSE(e.code || e.position);
  }
}

TEST(PgErrors, PeerBytesGiveValidBoundedTexts) {
  std::string noise(1 << 20, '\0');
  // The bytes follow from the index and not from a random source, so a failure can be repeated.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The first row mixes bytes that never occur in UTF-8, a lead byte with nothing after it and an
  // encoded surrogate. The second gives its length of 4 explicitly, since a string built from the
  // literal alone would end at the first NUL and hold just "a".
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"invalid UTF-8", "bad \xFF\xFE\xC3 byte \xED\xA0\x80"},
      {"NULs", std::string("a\0b\0", 4)},
      {"1 MiB of noise", noise},
  };
  // Whatever the peer sent, each text is valid UTF-8 and at most 2000
  // characters of at most 4 bytes, plus the ellipsis.
  constexpr std::size_t kBound = 2000 * 4 + 3;
  auto check = [&](const std::string& text, const char* what, const char* where) {
    EXPECT_TRUE(core::is_valid_utf8(text)) << what << " in " << where;
    EXPECT_LE(text.size(), kBound) << what << " in " << where;
  };
  for (const auto& c : cases) {
    // Each input takes three routes: as the texts of a server report, as a client failure, and as
    // the reason in a libpq connection text. All of them must bound and repair it, whichever
    // branch the bytes happen to reach.
    PgFailure f = server("XX000", c.bytes);
    f.server->detail = c.bytes;
    f.server->hint = c.bytes;
    const core::Error e = map_pg_error(f, std::nullopt);
    check(e.message, c.what, "the message");
    check(e.detail.value_or(""), c.what, "the detail");
    check(e.hint.value_or(""), c.what, "the hint");
    const core::Error client = map_pg_error({std::nullopt, c.bytes, PgClientCondition::other}, std::nullopt);
    check(client.message, c.what, "a client failure");
    const core::Error parsed =
        map_pg_error(parse_connection_failure("connection to server at \"h\" (127.0.0.1), port 5432 failed: " +
                                              c.bytes),
                     std::nullopt);
    check(parsed.message, c.what, "a connection failure");
  }
}

TEST(PgErrors, ConnectionFailureTexts) {
  // The verbose form with its LOCATION line, which must not end up in the message.
  const PgFailure auth = parse_connection_failure(
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed "
      "for user \"zv\"\nLOCATION:  auth_failed, auth.c:326\n");
  // Stops the test when there is no report, because the next lines dereference it.
  ASSERT_TRUE(auth.server);
  EXPECT_EQ(auth.server->sqlstate, "28P01");
  EXPECT_EQ(auth.server->message, "password authentication failed for user \"zv\"");

  // The first row has a second line that must be dropped from the message. In the second, libpq's
  // "SSL" sentence is replaced by the fixed TLS one that map_pg_error looks for. The last has no
  // "failed: " lead, so the whole text is its reason.
  const struct {
    std::string_view text;
    PgClientCondition condition;
    std::string_view message;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\n",
       PgClientCondition::io, "error connecting to server: Connection refused"},
      {"connection to server at \"127.0.0.1\", port 1 failed: server does not support SSL, but SSL was required\n",
       PgClientCondition::tls, "error performing TLS handshake: server does not support TLS"},
      {"connection to server at \"h\", port 1 failed: SSL error: certificate verify failed\n", PgClientCondition::tls,
       "error performing TLS handshake: SSL error: certificate verify failed"},
      {"could not translate host name \"nowhere.invalid\" to address: Name or service not known\n",
       PgClientCondition::io,
       "error connecting to server: could not translate host name \"nowhere.invalid\" to address: Name or service "
       "not known"},
  };
  for (const auto& c : cases) {
    const PgFailure f = parse_connection_failure(c.text);
    EXPECT_FALSE(f.server);
    EXPECT_EQ(f.condition, c.condition) << c.text;
    EXPECT_EQ(f.text, c.message);
  }
}

// Bytes that are no PostgreSQL message where one is due: a broken peer, in
// our words, with libpq's in the detail.
TEST(PgErrors, AnAnswerThatBreaksTheProtocolIsANetworkFailure) {
  constexpr std::string_view kAttempt = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  // A reason added here must hold none of the words tested before the protocol phrases, such as
  // "SSL" or "EOF", or it is classed by those. The third one carries a byte that is not valid
  // UTF-8.
  const std::string_view reasons[] = {
      "expected authentication request from server, but received R\n",
      "unexpected message from server during startup\n",
      "lost synchronization with server: got message type \"\xff\", length 1094795585\n",
  };
  for (std::string_view reason : reasons) {
    const PgFailure f = parse_connection_failure(std::string(kAttempt) + std::string(reason));
    EXPECT_EQ(f.condition, PgClientCondition::protocol) << reason;
    const core::Error e = map_pg_error(f, std::nullopt);
    EXPECT_EQ(e.kind, ErrorKind::network) << reason;
    EXPECT_EQ(e.message, "The server's answer does not follow the PostgreSQL protocol.");
    // Twenty bytes are enough to recognise the reason, and in the third row they end right after
    // "lost synchronization", before the invalid byte that need not survive as it was sent.
    EXPECT_NE(e.detail.value_or("").find(reason.substr(0, 20)), std::string::npos)
        << e.detail.value_or("");
    // The excerpt limit counts characters, and one takes at most 4 bytes in UTF-8.
    EXPECT_LE(e.detail.value_or("").size(), 4 * core::kMessageExcerptChars);
  }
}

// A reason libpq gives that we do not know can be the peer's own bytes (an
// error report stripped of its fields): our sentence, the bytes in the detail.
TEST(PgErrors, AnUnknownConnectionFailureKeepsThePeersWordsOutOfTheMessage) {
  constexpr std::string_view kAttempt = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  // The first reason holds the secret passed to the mapper, so the peer's words must reach the
  // detail with that part masked. The second is what a web server might answer on this port.
  const std::string_view reasons[] = {
      "at character \xEF\xBF\xBDSq~ s3cr3t-pw\n",
      "<html><body>502 Bad Gateway</body></html>\n",
  };
  for (std::string_view reason : reasons) {
    const core::Error e = map_pg_error(
        parse_connection_failure(std::string(kAttempt) + std::string(reason)), "s3cr3t-pw");
    // An unknown reason has the condition other, which maps to the general server kind.
    EXPECT_EQ(e.kind, ErrorKind::server) << reason;
    EXPECT_EQ(e.message, "The connection to the server failed.");
    const std::string detail = e.detail.value_or("");
    // Ten bytes cover "at charact" in the first row and stop short of the bytes that follow.
    EXPECT_NE(detail.find(reason.substr(0, 10)), std::string::npos) << detail;
    EXPECT_EQ(detail.find("s3cr3t-pw"), std::string::npos) << detail;
  }
}

TEST(PgErrors, ConnectionFailureKeepsTheAttemptThatExplains) {
  // Under prefer libpq tries TLS, then plain text; a server that takes only
  // TLS refuses the retry in pg_hba terms, which says nothing of the password.
  constexpr std::string_view kTlsAttempt =
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password "
      "authentication failed "
      "for user \"zv\"\nLOCATION:  auth_failed, auth.c:326\n";
  constexpr std::string_view kPlainRefused =
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28000: no pg_hba.conf "
      "entry for host "
      "\"127.0.0.1\", user \"zv\", database \"zv\", no encryption\nLOCATION:  "
      "ClientAuthentication, auth.c:540\n";
  // Differs from the plain refusal in its closing words, "SSL encryption" instead of "no
  // encryption", and those decide which attempt is kept.
  constexpr std::string_view kTlsRefused =
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28000: no pg_hba.conf "
      "entry for host "
      "\"127.0.0.1\", user \"zv\", database \"zv\", SSL encryption\n";
  // The first row steps back from the plain refusal to the password error. The second has nothing
  // to step back to and keeps the refusal. In the third both attempts were refused, and the TLS
  // one must win. The fourth has the plain attempt first, as under sslmode=allow, so the last
  // attempt is kept as usual.
  const struct {
    std::string text;
    std::string_view sqlstate;
    // In the third row the start runs as far as "SSL", because up to there the two refusals read
    // the same.
    std::string_view message_start;
  } cases[] = {
      {std::string(kTlsAttempt) + std::string(kPlainRefused), "28P01",
       "password authentication failed"},
      {std::string(kPlainRefused), "28000", "no pg_hba.conf entry"},
      {std::string(kTlsRefused) + std::string(kPlainRefused), "28000",
       "no pg_hba.conf entry for host \"127.0.0.1\", user \"zv\", database \"zv\", SSL"},
      {std::string(kPlainRefused) + std::string(kTlsAttempt), "28P01",
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    const PgFailure f = parse_connection_failure(c.text);
    // The report is dereferenced below, so a missing one ends the whole test and the remaining
    // rows do not run.
    ASSERT_TRUE(f.server) << c.text;
    EXPECT_EQ(f.server->sqlstate, c.sqlstate) << c.text;
    EXPECT_THAT(f.server->message, ::testing::StartsWith(c.message_start)) << c.text;
  }
}

TEST(PgErrors, ParameterCount) {
  const core::Status s = check_param_count(2, 1);
  // The error may be read only once the status is known to be a failure.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(s.error().message, "The statement has 2 parameter(s) but 1 value(s) were given.");
  EXPECT_EQ(s.error().action, "Fill in a value for every $n placeholder.");
  EXPECT_TRUE(check_param_count(3, 3));
}

}  // namespace
}  // namespace zv::engines::postgres
