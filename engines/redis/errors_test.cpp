#include "engines/redis/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::engines::redis {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

Failure server(std::string line) { return Failure::server(Reply::of_error(std::move(line))); }
Failure io(IoKind k) { return Failure::io_failure(k, "Reading: something happened"); }
Failure client(ClientKind k, std::string detail = "bad") {
  return Failure::client_failure(k, std::move(detail));
}
Failure with_cause(ClientKind k, IoKind cause) {
  Failure f = Failure::io_failure(cause, "Handshake: cause");
  f.kind = k;
  return f;
}
Failure pipeline(std::string line) {
  Failure f = server(std::move(line));
  f.form = Failure::Form::pipeline;
  return f;
}
Failure discarded() {
  Failure f;
  f.form = Failure::Form::discarded;
  f.kind = ClientKind::server_code;
  f.description = "Transaction discarded because of previous errors.";
  return f;
}

TEST(MapRedisError, OneTableOverEveryRule) {
  const std::string_view auth = kAuthAction;
  const std::string_view net = kNetworkAction;
  const std::string_view slow =
      "The server did not answer in time. Try again or raise the timeout.";
  const struct {
    std::string_view rule;
    Failure failure;
    ErrorKind kind;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string_view> action;
  } cases[] = {
      {"1 reply type mismatch", Failure::mismatch("expected an integer, got bulk"),
       ErrorKind::network, std::nullopt, "The server's answer is not a Redis reply.", net},
      {"2 parse", client(ClientKind::parse, "Protocol error: bad integer value"),
       ErrorKind::network, std::nullopt, "The server's answer is not a Redis reply.", net},
      {"2 unexpected reply type", client(ClientKind::unexpected_type), ErrorKind::network,
       std::nullopt, "The server's answer is not a Redis reply.", net},
      {"3 authentication failed", client(ClientKind::auth_failed), ErrorKind::auth, std::nullopt,
       "ERR bad", auth},
      {"4 invalid configuration", client(ClientKind::invalid_config), ErrorKind::invalid_input,
       std::nullopt, "ERR bad", std::nullopt},
      {"4 client", client(ClientKind::client), ErrorKind::invalid_input, std::nullopt, "ERR bad",
       std::nullopt},
      {"5 io timed out", io(IoKind::timed_out), ErrorKind::timeout, std::nullopt,
       "Reading: something happened", slow},
      {"5 io would block", io(IoKind::would_block), ErrorKind::timeout, std::nullopt,
       "Reading: something happened", slow},
      {"6 io refused", io(IoKind::refused), ErrorKind::network, std::nullopt,
       "Reading: something happened", net},
      {"6 io other", io(IoKind::other), ErrorKind::network, std::nullopt,
       "Reading: something happened", net},
      {"7 other kind caused by a time-out", with_cause(ClientKind::server_code, IoKind::timed_out),
       ErrorKind::timeout, std::nullopt, "Handshake: cause", slow},
      {"8 other kind caused by a reset", with_cause(ClientKind::server_code, IoKind::reset),
       ErrorKind::network, std::nullopt, "Handshake: cause", net},
      {"9 unknown command", server("ERR unknown command 'FOO', with args beginning with: "),
       ErrorKind::syntax, "ERR",
       "ERR unknown command 'FOO', with args beginning with: ", std::nullopt},
      {"9 wrong number", server("ERR wrong number of arguments for 'get' command"),
       ErrorKind::syntax, "ERR", "ERR wrong number of arguments for 'get' command", std::nullopt},
      {"9 syntax error", server("ERR syntax error"), ErrorKind::syntax, "ERR", "ERR syntax error",
       std::nullopt},
      {"10 WRONGPASS", server("WRONGPASS invalid username-password pair or user is disabled."),
       ErrorKind::auth, "WRONGPASS",
       "WRONGPASS invalid username-password pair or user is disabled.", auth},
      {"10 NOAUTH", server("NOAUTH Authentication required."), ErrorKind::auth, "NOAUTH",
       "NOAUTH Authentication required.", auth},
      {"11 WRONGTYPE", server("WRONGTYPE Operation against a key holding the wrong kind of value"),
       ErrorKind::constraint, "WRONGTYPE",
       "WRONGTYPE Operation against a key holding the wrong kind of value", std::nullopt},
      {"11 discarded transaction", discarded(), ErrorKind::constraint, "EXECABORT",
       "Transaction discarded because of previous errors.", std::nullopt},
      {"12 NOPERM", server("NOPERM this user has no permissions to run the 'set' command"),
       ErrorKind::permission, "NOPERM",
       "NOPERM this user has no permissions to run the 'set' command", std::nullopt},
      {"13 other ERR", server("ERR value is not an integer or out of range"), ErrorKind::server,
       "ERR", "ERR value is not an integer or out of range", std::nullopt},
      {"13 MOVED", server("MOVED 3999 127.0.0.1:6381"), ErrorKind::server, "MOVED",
       "MOVED 3999 127.0.0.1:6381", std::nullopt},
      {"13 BUSY", server("BUSY Redis is busy running a script."), ErrorKind::server, "BUSY",
       "BUSY Redis is busy running a script.", std::nullopt},
      {"13 code word alone", server("NOSCRIPT"), ErrorKind::server, "NOSCRIPT", "NOSCRIPT",
       std::nullopt},
      {"pipeline with a known code",
       pipeline("READONLY You can't write against a read only replica."), ErrorKind::server,
       "READONLY", "READONLY You can't write against a read only replica.", std::nullopt},
      {"pipeline with another code keeps no code", pipeline("WRONGTYPE Operation"),
       ErrorKind::server, std::nullopt, "WRONGTYPE Operation", std::nullopt},
      {"TLS handshake", client(ClientKind::tls, "TLS handshake: certificate verify failed"),
       ErrorKind::tls, std::nullopt, "ERR TLS handshake: certificate verify failed",
       "Check the SSL mode and the server certificate."},
  };
  for (const auto& c : cases) {
    core::Error e = map_redis_error(c.failure);
    EXPECT_EQ(e.kind, c.kind) << c.rule;
    EXPECT_EQ(e.code, c.code) << c.rule;
    EXPECT_EQ(e.message, c.message) << c.rule;
    EXPECT_EQ(e.action,
              c.action ? std::optional<std::string>(std::string(*c.action)) : std::nullopt)
        << c.rule;
    // A broken peer's words are kept, excerpted, in the detail.
    if (c.message == "The server's answer is not a Redis reply.") {
      EXPECT_TRUE(e.detail && e.detail->starts_with("ERR ")) << c.rule;
    } else {
      EXPECT_FALSE(e.detail) << c.rule;
    }
    EXPECT_FALSE(e.hint || e.position) << c.rule;
  }
}

TEST(MapRedisError, EchoedPasswordsAreMasked) {
  core::Error e = map_redis_error(
      server("ERR unknown command 'AUTHH', with args beginning with: 's3cretvalue' "));
  EXPECT_EQ(e.message, "ERR unknown command 'AUTHH', with args beginning with: ***");
  EXPECT_EQ(e.kind, ErrorKind::syntax);
  core::Error kv = map_redis_error(server("ERR bad value password=s3cretvalue"));
  EXPECT_THAT(kv.message, ::testing::Not(HasSubstr("s3cretvalue")));
}

TEST(ParseCommandLine, SplitsAndRefusesEmptyLines) {
  auto args = parse_command_line("  SET \"a b\" 'c'  ");
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ::testing::ElementsAre("SET", "a b", "c"));
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto r = parse_command_line(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message, "Type a command, e.g. GET key.");
    EXPECT_FALSE(r.error().action);
  }
  auto open = parse_command_line("GET \"a");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "A quoted argument is not closed.");
}

}  // namespace
}  // namespace zv::engines::redis
