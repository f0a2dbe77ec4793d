// The fake is protocol-true when the official Node.js driver, unmodified, talks
// to it: hello, SCRAM-SHA-256 over TLS with the per-run test CA, find with
// getMore, insert, $currentOp and killOp of a held operation, and an error reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/rand.h>

#include "testing/fake_mongo/fake_mongo.h"
#include "testing/peers.h"

namespace zv::testing::fake_mongo {
namespace {

using ::testing::HasSubstr;

/// The per-run test CA and server certificate of scripts/start-test-peers.
struct TlsFilesPeer {
  static constexpr std::string_view kName = "the test TLS files";
  static constexpr std::array<std::string_view, 3> kVariables = {"ZV_TLS_CA", "ZV_TLS_CERT",
                                                                 "ZV_TLS_KEY"};
  std::string ca, cert, key;
  static std::optional<TlsFilesPeer> from_env() {
    auto ca = peer_env("ZV_TLS_CA");
    auto cert = peer_env("ZV_TLS_CERT");
    auto key = peer_env("ZV_TLS_KEY");
    // All three or nothing: a partly set environment counts as no TLS files.
    if (!ca || !cert || !key) return std::nullopt;
    return TlsFilesPeer{*ca, *cert, *key};
  }
};

std::string random_password() {
  unsigned char b[12];
  RAND_bytes(b, sizeof b);
  std::string out;
  // 256 is a multiple of 16, so the remainder favours no digit: byte 47 gives 15, an "f". Twelve
  // bytes make twelve hex digits.
  for (unsigned char c : b) out += "0123456789abcdef"[c % 16];
  return out;
}

std::string node_binary() {
  // Prefers the copy under the source root. The bare name otherwise works because popen runs a
  // shell, which looks it up on PATH.
  std::filesystem::path local = source_root() / ".tools/node/bin/node";
  return std::filesystem::exists(local) ? local.string() : std::string("node");
}

// Through the environment, not the command line, which other users can read.
void set_driver_env(std::uint16_t port, const std::string& password, const std::string& ca) {
  ::setenv("FAKE_HOST", "localhost", 1);
  ::setenv("FAKE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("FAKE_USER", "checker", 1);
  ::setenv("FAKE_PASSWORD", password.c_str(), 1);
  ::setenv("FAKE_CA", ca.c_str(), 1);
}

// Runs the script once and checks both ends: what the driver printed, then what the fake recorded.
// The handlers are registered before the script starts, since it sends its commands as soon as it
// runs.
TEST(FakeMongoDriver, OfficialNodeDriverTalksToTheFake) {
  const auto tls = TlsFilesPeer::from_env();
  ZV_REQUIRE_PEER(tls);
  const std::filesystem::path script = source_root() / "testing/fake_mongo/node/driver_check.mjs";
  ASSERT_TRUE(
      std::filesystem::exists(source_root() / "testing/fake_mongo/node/node_modules/mongodb"))
      << "run scripts/install-deps";

  const std::string password = random_password();
  auto fake = FakeMongo::start({.user = "checker",
                                .password = password,
                                .tls_cert_file = tls->cert,
                                .tls_key_file = tls->key});
  ASSERT_NE(fake, nullptr);
  // The match is on the request's JSON text, where a colon has a blank on each side. A find on
  // "slow" is held open; any other find gets the five documents.
  fake->on("find", [](const Request& r) {
    // Listed as an operation that continues a cursor, with the comment under
    // cursor.originatingCommand.
    if (r.json.find(R"("find" : "slow")") != std::string::npos)
      return Action::hold(Listing::cursor_originating_command);
    std::vector<Bson> docs;
    for (int i = 1; i <= 5; ++i) docs.push_back(from_json("{\"n\": " + std::to_string(i) + "}"));
    return Action::cursor(std::move(docs));
  });
  fake->on("insert", [](const Request&) { return Action::reply_json(R"({"n": 1})"); });
  // The code, name and message given here have to reach the driver's error unchanged; the output
  // check below looks for all three.
  fake->on("distinct",
           [](const Request&) { return Action::error(13, "Unauthorized", "not allowed here"); });

  // Must come before popen, as the child takes its copy of the environment when it starts.
  set_driver_env(fake->port(), password, tls->ca);
  // The quotes keep paths with blanks whole. popen reads only standard output, so standard error
  // is joined to it and a crash of the script shows in the failure message.
  const std::string command = "'" + node_binary() + "' '" + script.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Reached once the output has ended. Closing earlier could break the script's writes; pclose
  // waits for it to exit and returns its status.
  const int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr(R"("ping":1)"));
  EXPECT_THAT(output, HasSubstr(R"("found":[1,2,3,4,5])"));
  EXPECT_THAT(output, HasSubstr(R"("inserted":true)"));
  EXPECT_THAT(output,
              HasSubstr(R"("code":13,"codeName":"Unauthorized","message":"not allowed here")"));
  EXPECT_THAT(output, HasSubstr(R"("listed":[["opid"]],"otherTag":0,"killed":1)"));
  // The held find does not return documents: it ends with MongoDB's Interrupted error, 11601.
  EXPECT_THAT(output, HasSubstr(R"("held":{"code":11601,"codeName":"Interrupted"})"));

  // The driver's own requests, as the fake saw them.
  EXPECT_FALSE(fake->requests("saslStart").empty() && fake->requests("saslContinue").empty());
  const auto finds = fake->requests("find");
  // One ordinary find and one held one. The checks on finds[0] rely on the ordinary one being sent
  // first.
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].database, "shop");
  EXPECT_THAT(finds[0].json, HasSubstr(R"("filter" : { "status" : "paid" })"));
  // The driver adds a session id to its commands by itself; the fake has to accept and record it.
  EXPECT_THAT(finds[0].json, HasSubstr(R"("lsid")"));
  // The find reply carries documents 1 and 2, the first getMore brings 3 and 4, and the second
  // brings 5.
  EXPECT_EQ(fake->requests("getMore").size(), 2u);  // 2 + 2 + 1 documents
  const auto inserts = fake->requests("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // Canonical extended JSON spells out the number type, so this also shows that the driver sent 99
  // as a 32-bit integer.
  EXPECT_THAT(inserts[0].json, HasSubstr(R"("n" : { "$numberInt" : "99" })"));
}

TEST(FakeMongoDriver, WrongPasswordIsRefused) {
  const auto tls = TlsFilesPeer::from_env();
  ZV_REQUIRE_PEER(tls);
  // The fake's password is twelve hex digits, so the "wrong" given to the driver can never match
  // it by chance.
  auto fake = FakeMongo::start({.user = "checker",
                                .password = random_password(),
                                .tls_cert_file = tls->cert,
                                .tls_key_file = tls->key});
  ASSERT_NE(fake, nullptr);
  // Overwrites what an earlier test in this process left in the environment, including its port
  // and its valid password.
  set_driver_env(fake->port(), "wrong", tls->ca);
  const std::string command =
      "'" + node_binary() + "' '" +
      (source_root() / "testing/fake_mongo/node/driver_check.mjs").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // A refused login must make the script itself fail, not merely print something. The text is
  // checked apart, so that a crash for another reason does not pass.
  EXPECT_NE(::pclose(pipe), 0);
  EXPECT_THAT(output, HasSubstr("Authentication failed"));
}

}  // namespace
}  // namespace zv::testing::fake_mongo
