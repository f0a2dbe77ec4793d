#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/result.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

TEST(ErrorTest, WritesSevenKeysInOrder) {
  EXPECT_EQ(Error::not_found("Table t does not exist.").to_json(),
            R"({"kind":"not_found","code":null,"message":"Table t does not exist.","detail":null,)"
            R"("hint":null,"action":null,"position":null})");

  Error full = Error::server("Syntax \"bad\".");
  full.with_code("42601").with_detail("near\tx").with_hint("Quote it.").with_position(17);
  EXPECT_EQ(full.to_json(),
            R"({"kind":"server","code":"42601","message":"Syntax \"bad\".","detail":"near\tx",)"
            R"("hint":"Quote it.","action":null,"position":17})");

  EXPECT_EQ(Error::read_only().to_json(),
            R"({"kind":"permission","code":null,"message":"This connection is read-only.",)"
            R"("detail":null,"hint":null,"action":"Edit the connection and turn off Read-only )"
            R"(to change data.","position":null})");
}

TEST(ErrorTest, DefaultActionsPerKind) {
  const struct {
    ErrorKind kind;
    std::string_view name;
    std::optional<std::string_view> action;
  } cases[] = {
      {ErrorKind::auth, "auth", "Check the username and password. The saved password was not changed."},
      {ErrorKind::network, "network",
       "Check the host, port and that the server is reachable from this machine."},
      {ErrorKind::tls, "tls", "Check the SSL mode and the server certificate."},
      {ErrorKind::timeout, "timeout", "The server did not answer in time. Try again or raise the timeout."},
      {ErrorKind::cancelled, "cancelled", std::nullopt},
      {ErrorKind::syntax, "syntax", std::nullopt},
      {ErrorKind::permission, "permission", std::nullopt},
      {ErrorKind::not_found, "not_found", std::nullopt},
      {ErrorKind::constraint, "constraint", std::nullopt},
      {ErrorKind::invalid_input, "invalid_input", std::nullopt},
      {ErrorKind::unsupported, "unsupported", std::nullopt},
      {ErrorKind::server, "server", std::nullopt},
      {ErrorKind::storage, "storage", std::nullopt},
      {ErrorKind::keychain, "keychain",
       "Check that the system keychain is unlocked and Zorvantis may access it."},
      {ErrorKind::internal, "internal", std::nullopt},
  };
  static_assert(std::size(cases) == kErrorKindCount);
  for (const auto& c : cases) {
    Error e = Error::make(c.kind, "m.");
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(error_kind_from_name(c.name), c.kind);
    EXPECT_EQ(e.action, c.action ? std::optional<std::string>(std::string(*c.action)) : std::nullopt)
        << c.name;
    EXPECT_FALSE(e.code || e.detail || e.hint || e.position);
  }
  EXPECT_EQ(error_kind_from_name("NotFound"), std::nullopt);
}

TEST(ErrorTest, MasksUrlPasswordsInMessages) {
  Error e = Error::network("Cannot reach postgres://admin:hunter2@db.example:5432/app.");
  EXPECT_THAT(e.message, HasSubstr("postgres://admin:***@db.example"));
  EXPECT_THAT(e.message, Not(HasSubstr("hunter2")));
}

TEST(ErrorTest, RedactWithSecret) {
  Error e = Error::auth("login s3cr3t failed for s3cr3t.");
  e.with_detail("secret was s3cr3t").with_code("s3cr3t").with_action("s3cr3t stays");
  Error r = Error::redact_with_secret(e, "s3cr3t");
  EXPECT_EQ(r.message, "login *** failed for ***.");
  EXPECT_THAT(*r.detail, Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(r.code, "s3cr3t");
  EXPECT_EQ(r.action, "s3cr3t stays");
  EXPECT_EQ(r.hint, std::nullopt);

  // Too short to search for without masking ordinary text.
  Error s = Error::redact_with_secret(Error::auth("ab cd ab"), "ab");
  EXPECT_EQ(s.message, "ab cd ab");
}

TEST(ErrorTest, CheckExpectedRows) {
  EXPECT_THAT(check_expected_rows(std::nullopt, 7), IsOk());
  EXPECT_THAT(check_expected_rows(1, 1), IsOk());
  Status s = check_expected_rows(1, 0);
  EXPECT_THAT(s, ErrorIs(ErrorKind::constraint,
                         "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row "
                         "may have been changed or deleted by someone else."));
  EXPECT_EQ(s.error().action, std::nullopt);
  EXPECT_THAT(check_expected_rows(1, 2),
              ErrorIs(ErrorKind::constraint,
                      "Expected to change 1 row(s) but 2 matched. Nothing was saved; 2 rows share "
                      "the values that identify this row (its key, or every value where the table "
                      "has no key), so they cannot be told apart."));
}

TEST(ErrorTest, JsonError) {
  Error e = json_error("missing field `x` at line 1 column 2");
  EXPECT_EQ(e.kind, ErrorKind::invalid_input);
  EXPECT_EQ(e.message, "JSON error: missing field `x` at line 1 column 2");
  EXPECT_EQ(e.action, std::nullopt);
}

}  // namespace
}  // namespace zv::core
