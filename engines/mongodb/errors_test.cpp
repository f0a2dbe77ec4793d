/*
 * Checks the error mapping without a server: codes, replies and driver errors are built by hand
 * and run through the public functions. Most tests walk a table of cases, with a trace naming the
 * case that failed. The expected kinds, texts and actions are spelled out here, so a change of
 * wording in the mapping shows up as a failure.
 */
#include "engines/mongodb/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mongoc/mongoc.h>

#include <string>

#include "core/text.h"
#include "engines/mongodb/value.h"
#include "testing/fake_mongo/fake_mongo.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fm = zv::testing::fake_mongo;

// The four action texts are written out in full instead of being read from the core library, so
// the tests pin the exact sentence a user sees for each of these kinds.
constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kNetworkAction =
    "Check the host, port and that the server is reachable from this machine.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";
constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";

// Three properties of make_error: a syntax error has no action, a network error carries its fixed
// one, and a password inside a message does not survive into the error.
TEST(MongoErrors, MakeAttachesTheKindsActionAndMasks) {
  EXPECT_FALSE(make_error(ErrorKind::syntax, "bad").action.has_value());
  EXPECT_EQ(make_error(ErrorKind::network, "down").action, std::string(kNetworkAction));
  EXPECT_THAT(make_error(ErrorKind::server, "login password=hunter2 failed").message,
              Not(HasSubstr("hunter2")));
}

// Each row goes through map_server_error. Pairs of rows show the choices: 11000 with and without a
// name gives "DuplicateKey" or "11000", and code 20 gives the replica-set advice only when the
// message speaks of transaction numbers.
TEST(MongoErrors, ServerCodes) {
  const struct {
    std::int32_t code;
    std::optional<std::string_view> name;
    std::string_view message;
    ErrorKind kind;
    // Expected `code`: the name when the row has one, otherwise the decimal number. The
    // transaction row is the exception and expects "20" despite its name.
    std::string_view code_text;
    // nullopt demands that the action is absent; an empty string would not pass.
    std::optional<std::string_view> action;
    // Kept apart from `message` because the transaction row replaces the server's text with its
    // own sentence.
    std::string_view out_message;
  } cases[] = {
      {11000, "DuplicateKey", "dup", ErrorKind::constraint, "DuplicateKey", std::nullopt, "dup"},
      {11000, std::nullopt, "dup", ErrorKind::constraint, "11000", std::nullopt, "dup"},
      {121, "DocumentValidationFailure", "no", ErrorKind::constraint, "DocumentValidationFailure",
       "The document does not match the collection's validation rules.", "no"},
      {20, "IllegalOperation",
       "Transaction numbers are only allowed on a replica set member or mongos",
       ErrorKind::unsupported, "20", std::nullopt,
       "Transactions need a replica set or sharded cluster."},
      {20, "IllegalOperation", "something else", ErrorKind::server, "IllegalOperation",
       std::nullopt, "something else"},
      {50, "MaxTimeMSExpired", "slow", ErrorKind::timeout, "MaxTimeMSExpired", kTimeoutAction,
       "slow"},
      {11601, "Interrupted", "stop", ErrorKind::cancelled, "Interrupted", std::nullopt, "stop"},
      {18, "AuthenticationFailed", "no", ErrorKind::auth, "AuthenticationFailed", kAuthAction,
       "no"},
      {13, "Unauthorized", "no", ErrorKind::permission, "Unauthorized", std::nullopt, "no"},
      {26, "NamespaceNotFound", "gone", ErrorKind::not_found, "NamespaceNotFound", std::nullopt,
       "gone"},
      {59, "CommandNotFound", "what", ErrorKind::unsupported, "CommandNotFound", std::nullopt,
       "what"},
      {2, "BadValue", "bad", ErrorKind::syntax, "BadValue", std::nullopt, "bad"},
      {40324, std::nullopt, "stage", ErrorKind::syntax, "40324", std::nullopt, "stage"},
      {262, std::nullopt, "t", ErrorKind::timeout, "262", kTimeoutAction, "t"},
      {237, std::nullopt, "c", ErrorKind::cancelled, "237", std::nullopt, "c"},
      {12345, std::nullopt, "other", ErrorKind::server, "12345", std::nullopt, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    core::Error e = map_server_error(c.code, c.name, c.message);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, std::string(c.code_text));
    EXPECT_EQ(e.message, c.out_message);
    EXPECT_EQ(e.action,
              c.action ? std::optional<std::string>(std::string(*c.action)) : std::nullopt);
  }
}

// Covers the order of the checks and the odd number types. `ok` 0.5 truncates to 0 and fails, code
// 50.7 is cut to 50 and becomes a timeout, and an empty `writeErrors` lets the write concern error
// through, whose code 64 is not in the table and so is a server error.
TEST(MongoErrors, CheckReply) {
  const struct {
    std::string_view reply;
    // nullopt means the reply must be accepted; the message and code of such a row are not
    // compared.
    std::optional<ErrorKind> kind;
    std::string_view message;
    std::string_view code;
  } cases[] = {
      {R"({"ok": 1})", std::nullopt, "", ""},
      {R"({"ok": 0.0})", ErrorKind::server, "The command failed.", "0"},
      {R"({"ok": {"$numberDouble": "NaN"}, "errmsg": "x", "code": 13})", ErrorKind::permission, "x",
       "13"},
      {R"({"ok": 0, "errmsg": "denied", "code": 13, "codeName": "Unauthorized"})",
       ErrorKind::permission, "denied", "Unauthorized"},
      {R"({"ok": 0.5})", ErrorKind::server, "The command failed.", "0"},
      {R"({"ok": {"$numberLong": "0"}, "code": 50.7})", ErrorKind::timeout, "The command failed.",
       "50"},
      {R"({"ok": 1, "writeErrors": [{"code": 11000, "errmsg": "dup"}, {"code": 11000}, {"code": 11000}]})",
       ErrorKind::constraint, "dup (3 write errors)", "11000"},
      {R"({"ok": 1, "writeErrors": [{"code": 11000, "errmsg": "dup"}]})", ErrorKind::constraint,
       "dup", "11000"},
      {R"({"ok": 1, "writeErrors": [{"code": 121}]})", ErrorKind::constraint, "A write failed.",
       "121"},
      {R"({"ok": 1, "writeErrors": [], "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed"}})",
       ErrorKind::server, "The write concern failed.", "WriteConcernFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fm::Bson reply = fm::from_json(c.reply);
    std::optional<core::Error> e = check_reply(*reply);
    // An ASSERT, because the lines below dereference both optionals. A mismatch therefore ends the
    // whole test, not just this case.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(e->kind, *c.kind);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->code, std::string(c.code));
  }
}

// Each row sets a driver domain and code. The server selection rows share one code and differ only
// in their text, which shows that the wording picks auth, tls or network there.
TEST(MongoErrors, ClientFailures) {
  const struct {
    std::uint32_t domain;
    std::uint32_t code;
    std::string_view message;
    ErrorKind kind;
    // Only the start is compared, since the mapping may add the driver's text after a prefix, or
    // the domain and code after the message, as in the "odd" row.
    std::string_view starts;
    std::optional<std::string_view> action;
  } cases[] = {
      {MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "bad option",
       ErrorKind::invalid_input, "bad option", std::nullopt},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "nope", ErrorKind::auth,
       "Authentication failed.", kAuthAction},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "no such host", ErrorKind::network,
       "Cannot resolve the host: no such host", kNetworkAction},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Bad Certificate", ErrorKind::tls,
       "TLS failed: ", kTlsAction},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "refused", ErrorKind::network,
       "Network error: ", kNetworkAction},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       "x: Authentication failed", ErrorKind::auth, "Cannot reach a server: ", kAuthAction},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "AUTH FAILED",
       ErrorKind::network, "Cannot reach a server: ", kNetworkAction},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "TLS handshake failed",
       ErrorKind::tls, "Cannot reach a server: ", kTlsAction},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "connection refused",
       ErrorKind::network, "Cannot reach a server: ", kNetworkAction},
      {MONGOC_ERROR_SERVER, 11000, "E11000 dup", ErrorKind::constraint, "E11000 dup", std::nullopt},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_SESSION_FAILURE, "no sessions",
       ErrorKind::unsupported, "This server does not support sessions or transactions.",
       std::nullopt},
      {MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "odd", ErrorKind::server, "odd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    bson_error_t error{};
    // Passed through "%s" so that a percent sign in a message is not read as a format. The
    // std::string supplies the terminating zero that a string_view does not promise.
    bson_set_error(&error, c.domain, c.code, "%s", std::string(c.message).c_str());
    // No reply is given, so the server row has no code name to take.
    core::Error e = map_client_error(error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_THAT(e.message, StartsWith(std::string(c.starts)));
    EXPECT_EQ(e.action,
              c.action ? std::optional<std::string>(std::string(*c.action)) : std::nullopt);
  }
}

// Whatever the server or the driver wrote reaches the user excerpted, and a
// refused sign-in's words go to the detail.
TEST(MongoErrors, ClientFailureTextsAreExcerpted) {
  // Imitates a peer that answers with a long web page instead of an error text.
  const std::string page =
      "<!DOCTYPE html><html><body>" + std::string(4000, 'x') + "</body></html>";
  // Two sign-in refusals, then a stream error, a server selection error and one domain that falls
  // through to the generic message.
  const std::uint32_t domains[][2] = {
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE},
      {MONGOC_ERROR_SCRAM, 1},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE},
      {MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID}};
  for (const auto& d : domains) {
    SCOPED_TRACE(d[0]);
    bson_error_t error{};
    bson_set_error(&error, d[0], d[1], "%s", page.c_str());
    const core::Error e = map_client_error(error);
    // A loose bound in bytes: it leaves room for the prefix or the domain and code that are put
    // around the excerpt.
    EXPECT_LE(e.message.size(), 4 * core::kMessageExcerptChars);
    if (e.kind == ErrorKind::auth) {
      EXPECT_EQ(e.message, "Authentication failed.");
      // Compared with `error.message` and not with `page`, because bson_set_error has already cut
      // the text to the fixed buffer inside bson_error_t.
      EXPECT_EQ(e.detail, core::message_excerpt(error.message));
    }
  }
}

// The name can come only from the reply, as the driver error holds just the number; without the
// reply the code would be "11000".
TEST(MongoErrors, ServerErrorTakesTheCodeNameOfTheReply) {
  bson_error_t error{};
  bson_set_error(&error, MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key");
  fm::Bson reply = fm::from_json(R"({"ok": 0, "code": 11000, "codeName": "DuplicateKey"})");
  EXPECT_EQ(map_client_error(error, reply.get()).code, "DuplicateKey");
}

}  // namespace
}  // namespace zv::engines::mongodb
