#include "engines/postgres/password_verifier_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::engines::postgres {
namespace {

TEST(PgPasswordVerifier, PasswordStatementsNeverCarryThePassword) {
  // Before 10: "md5" and md5(password || role).
  EXPECT_EQ(pg_password_verifier(true, "alice", "pw123").value(), "md5" "9455e523d62e32163ea6a3e5d2762f31");
  const std::string scram = pg_password_verifier(false, "alice", "pw123").value();
  EXPECT_TRUE(scram.starts_with("SCRAM-SHA-256$4096:")) << scram;
  EXPECT_EQ(scram.find("pw123"), std::string::npos);
  // A fresh salt each time.
  EXPECT_NE(scram, pg_password_verifier(false, "alice", "pw123").value());
}

}  // namespace
}  // namespace zv::engines::postgres
