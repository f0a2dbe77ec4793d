// Connecting to the fake MongoDB peer (started in process) with libmongoc:
// the server facts, authentication, TLS modes, tunnels and the temporary
// certificate file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <fstream>

#include "core/uuid.h"
#include "engines/mongodb/adapter.h"
#include "engines/mongodb/peer_fixture.h"
#include "engines/mongodb/test_support.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;

// Compared as a whole string in the wrong password test, so a change to the advice shown to the
// user has to be made here too.
constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";

using testing::TlsFilesPeer;

// Hides the start and request of the base fixture with versions that add TLS, router mode and a
// padded database name. No server runs until a test calls start.
class MongoConnect : public testing::FakeMongoFixture {
 protected:
  // Each test starts the fake it needs.
  void SetUp() override {}

  // The ASSERT leaves this helper and not the test that called it. Tests that pass tls = true
  // therefore look for the certificate files first.
  void start(bool tls = false, bool mongos = false) {
    fm::Options o;
    o.mongos = mongos;
    if (tls) {
      tls_ = TlsFilesPeer::from_env();
      ASSERT_TRUE(tls_.has_value());
      o.tls_cert_file = tls_->cert;
      o.tls_key_file = tls_->key;
    }
    FakeMongoFixture::start(std::move(o));
  }

  core::ConnectionRequest request(core::SslMode mode = core::SslMode::disable) const {
    return FakeMongoFixture::request([mode](core::ConnConfig& p) {
      // The blanks are deliberate input: the tests expect "shop" back, which shows that the name
      // is trimmed on the way in.
      p.database = " shop ";
      p.ssl_mode = mode;
    });
  }

  // A request holds its profile through a shared pointer, so the change is made on a copy and the
  // request passed in keeps its own. Calls can be nested to stack changes, as TlsModes does with
  // the CA file and the host.
  static core::ConnectionRequest with(core::ConnectionRequest r, auto change) {
    auto p = std::make_shared<core::ConnConfig>(*r.profile);
    change(*p);
    r.profile = p;
    return r;
  }

  // Set by start(true) alone and empty in tests without TLS.
  std::optional<TlsFilesPeer> tls_;
};

/// Every text of an error, for checks that a secret is in none of them.
std::string all_text(const core::Error& e) {
  // An absent optional field counts as empty text, so the search covers whichever fields the error
  // has.
  return e.message + "|" + e.code.value_or("") + "|" + e.detail.value_or("") + "|" +
         e.hint.value_or("") + "|" + e.action.value_or("");
}

TEST_F(MongoConnect, TestReportsTheServer) {
  start();
  auto info = make_adapter()->test(request());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info.value().version, "MongoDB 7.0.0-fake");
  EXPECT_EQ(info.value().user, "ann");
  EXPECT_EQ(info.value().database, "shop");
  EXPECT_EQ(info.value().engine, core::EngineKind::mongodb);
  EXPECT_FALSE(info.value().tls.has_value());
  EXPECT_LT(info.value().latency_ms, 3000u);

  // The handshake names the program; buildInfo comes before connectionStatus, both on admin.
  const auto all = fake_->requests();
  // The driver's opening handshake is found as the first request marked legacy. Client metadata
  // such as the application name travels there and not in the later commands.
  const auto hello =
      std::find_if(all.begin(), all.end(), [](const fm::Request& r) { return r.legacy; });
  ASSERT_NE(hello, all.end());
  EXPECT_THAT(hello->json, HasSubstr(R"("application" : { "name" : "Zorvantis" })"));
  std::vector<std::string> commands;
  for (const auto& r : all) {
    // The log also holds requests that the driver sends by itself, so the two of interest are
    // picked out. Comparing the whole vector afterwards checks their order and that each was sent
    // once.
    if (r.command == "buildInfo" || r.command == "connectionStatus") {
      commands.push_back(r.command);
      EXPECT_EQ(r.database, "admin");
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"buildInfo", "connectionStatus"}));
}

// Both replies are replaced before the session opens. The refused connectionStatus leads to the
// profile's "ann", the buildInfo without a version leaves "MongoDB " with nothing after it, and
// the blank database name becomes "test".
TEST_F(MongoConnect, ConnectionStatusFailureFallsBackToTheProfileUser) {
  start();
  fake_->on("connectionStatus",
            [](const fm::Request&) { return fm::Action::error(13, "Unauthorized", "no"); });
  fake_->on("buildInfo",
            [](const fm::Request&) { return fm::Action::reply_json(R"({"gitVersion": "x"})"); });
  auto session = MongoSession::open(with(request(), [](core::ConnConfig& p) {
    p.username = "ann";
    p.database = "  ";
  }));
  ASSERT_THAT(session, IsOk());
  EXPECT_EQ(session.value()->info().user, "ann");
  EXPECT_EQ(session.value()->info().version, "MongoDB ");
  EXPECT_EQ(session.value()->info().database, "test");
  EXPECT_EQ(session.value()->current_database(), "test");
  EXPECT_THAT(session.value()->close(), IsOk());
  // The second close checks that closing a closed session succeeds.
  EXPECT_THAT(session.value()->close(), IsOk());
}

// The counterpart of the test above: the same error code that connectionStatus may return without
// harm ends the connect when buildInfo returns it, and the server's own text reaches the caller.
TEST_F(MongoConnect, BuildInfoFailureEndsTheAttempt) {
  start();
  fake_->on("buildInfo",
            [](const fm::Request&) { return fm::Action::error(13, "Unauthorized", "denied"); });
  EXPECT_THAT(make_adapter()->connect(request()), ErrorIs(ErrorKind::permission, "denied"));
}

TEST_F(MongoConnect, WrongPasswordIsAuthWithoutThePassword) {
  start();
  core::ConnectionRequest r = request();
  // A random part makes the wrong password unlike any fixed wording, so finding it in the error
  // could only mean that it leaked.
  r.password = "Wr0ng-" + core::random_uuid();
  auto info = make_adapter()->test(r);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind, ErrorKind::auth) << info.error().message;
  EXPECT_EQ(info.error().action, std::string(kAuthAction));
  EXPECT_THAT(all_text(info.error()), Not(HasSubstr(r.password)));
  // The fixture's correct password was not sent in this attempt, yet it must not turn up either.
  EXPECT_THAT(all_text(info.error()), Not(HasSubstr(password_)));
}

// The port number is taken while the fake runs and used after it stops, so nothing listens there
// and the attempt fails before any MongoDB command.
TEST_F(MongoConnect, ClosedPortIsNetwork) {
  start();
  const std::uint16_t port = fake_->port();
  fake_->stop();
  auto info = make_adapter()->test(with(request(), [port](core::ConnConfig& p) { p.port = port; }));
  EXPECT_THAT(info, ErrorIs(ErrorKind::network, HasSubstr("Cannot reach a server")));
}

TEST_F(MongoConnect, ReadPreferenceIsSentWithReadCommands) {
  // A router, because drivers send no read preference to a standalone server.
  start(false, true);
  auto session = MongoSession::open(with(request(), [](core::ConnConfig& p) {
    p.properties = {{"read_preference", "secondaryPreferred"}};
  }));
  ASSERT_THAT(session, IsOk());
  // No command is sent by the test itself: opening the session runs buildInfo with the pool's read
  // preference, and that request is examined.
  const auto builds = fake_->requests("buildInfo");
  ASSERT_FALSE(builds.empty());
  EXPECT_THAT(builds.back().json,
              HasSubstr(R"("$readPreference" : { "mode" : "secondaryPreferred" })"));
}

TEST_F(MongoConnect, TransactionsAreOfferedByRoutersAndReplicaSetsOnly) {
  for (const bool mongos : {false, true}) {
    start(false, mongos);
    auto session = MongoSession::open(request());
    ASSERT_THAT(session, IsOk());
    // The loop value doubles as the expected answer: a standalone server (false) offers no
    // transactions, a router (true) does.
    EXPECT_EQ(session.value()->offers_transactions(), mongos) << "mongos " << mongos;
    ASSERT_THAT(session.value()->close(), IsOk());
    // Destroys this round's fake before the next start creates another one.
    fake_.reset();
  }
}

TEST_F(MongoConnect, TlsModes) {
  const auto tls = TlsFilesPeer::from_env();
  // Comes before start(true), which treats missing certificate files as a failure.
  ZV_REQUIRE_PEER(tls);
  start(true);
  const auto ca = [&](core::ConnConfig& p) { p.tls_files.ca_file = tls->ca; };
  const auto host = [](std::string h) { return [h](core::ConnConfig& p) { p.host = h; }; };

  // require trusts any certificate; the connect answer says it is not verified.
  auto info = make_adapter()->test(request(core::SslMode::require));
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info.value().tls.has_value());
  EXPECT_FALSE(info.value().tls->verified);
  EXPECT_EQ(info.value().tls->mode, core::SslMode::require);

  // verify-full needs the CA and the name.
  EXPECT_THAT(make_adapter()->test(with(request(core::SslMode::verify_full), host("localhost"))),
              ErrorIs(ErrorKind::tls, ::testing::_));
  // Both changes are needed: the CA file gives trust, and the host gives a name that the
  // certificate carries. The case above has the name without the CA and fails.
  auto verified =
      make_adapter()->test(with(with(request(core::SslMode::verify_full), ca), host("localhost")));
  ASSERT_THAT(verified, IsOk());
  EXPECT_TRUE(verified.value().tls->verified);
  // A plain connection to a TLS server breaks down before any certificate is looked at, so the
  // kind is network and not tls.
  EXPECT_THAT(make_adapter()->test(with(request(core::SslMode::disable), ca)),
              ErrorIs(ErrorKind::network, ::testing::_));
}

/// A self-signed P-256 certificate for localhost and its key, as PEM files in `dir`.
void write_self_signed(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 3600 seconds, which is ample for one test and leaves no expiry date to
  // maintain.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so it has to come last. A later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  FILE* c = std::fopen((dir / "self.crt").c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen((dir / "self.key").c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  // X509_set_pubkey took a reference of its own, so the certificate and the key are both released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(MongoConnect, RequireAcceptsASelfSignedCertificateAndVerifyFullDoesNot) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zv-mongo-self-" + core::random_uuid());
  // The random name keeps parallel runs from sharing a directory.
  std::filesystem::create_directory(dir);
  write_self_signed(dir);
  fm::Options o;
  o.tls_cert_file = (dir / "self.crt").string();
  o.tls_key_file = (dir / "self.key").string();
  FakeMongoFixture::start(std::move(o));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(make_adapter()->test(request(core::SslMode::require)), IsOk());
  EXPECT_THAT(make_adapter()->test(request(core::SslMode::prefer)), IsOk());
  // The host matches the certificate's name, so the refusal comes from the missing trust and not
  // from a name mismatch.
  EXPECT_THAT(make_adapter()->test(with(request(core::SslMode::verify_full),
                                        [](core::ConnConfig& p) { p.host = "localhost"; })),
              ErrorIs(ErrorKind::tls, ::testing::_));
  // verify_ca fails as well, since no CA file vouches for the certificate.
  EXPECT_THAT(make_adapter()->test(request(core::SslMode::verify_ca)),
              ErrorIs(ErrorKind::tls, ::testing::_));
  std::filesystem::remove_all(dir);
}

TEST_F(MongoConnect, ThroughATunnelTheCertificateIsCheckedAgainstTheProfileHost) {
  const auto tls = TlsFilesPeer::from_env();
  ZV_REQUIRE_PEER(tls);
  start(true);
  const auto tunneled = [&](std::string profile_host) {
    core::ConnectionRequest r = with(request(core::SslMode::verify_full), [&](core::ConnConfig& p) {
      p.host = profile_host;
      p.port = 27017;  // where the tunnel would lead; the socket goes to the tunnel
      p.tls_files.ca_file = tls->ca;
    });
    // The socket goes to the fake's real port, while host and port in the profile describe the far
    // end of the tunnel.
    r.tunnel = core::SocketAddress::parse("127.0.0.1", fake_->port());
    return r;
  };
  // The certificate names localhost and 127.0.0.1, never elsewhere.invalid.
  ASSERT_THAT(make_adapter()->test(tunneled("localhost")), IsOk());
  // Nothing but the profile host differs from the passing case, so the TLS error shows that this
  // name is the one checked, not the tunnel's address.
  EXPECT_THAT(make_adapter()->test(tunneled("elsewhere.invalid")),
              ErrorIs(ErrorKind::tls, ::testing::_));
  EXPECT_GE(fake_->connections(), 1u);
}

TEST_F(MongoConnect, CombinedCertificateLivesWithTheSession) {
  const auto tls = TlsFilesPeer::from_env();
  ZV_REQUIRE_PEER(tls);
  start(true);
  const std::filesystem::path runtime =
      std::filesystem::temp_directory_path() / ("zv-mongo-rt-" + core::random_uuid());
  std::filesystem::create_directory(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Reads the directory anew on each call, so the same lambda serves before and after the session
  // ends.
  const auto files = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(runtime)) out.push_back(e.path());
    return out;
  };
  // Any certificate and key do as a client certificate: the fake does not ask for one.
  const auto client_cert = [&](core::ConnConfig& p) {
    p.tls_files.client_cert_file = tls->cert;
    p.tls_files.client_key_file = tls->key;
  };
  {
    auto session = MongoSession::open(with(request(core::SslMode::require), client_cert));
    ASSERT_THAT(session, IsOk());
    const auto made = files();
    // The new runtime directory starts empty, so the one file in it must be the combined
    // certificate and key.
    ASSERT_EQ(made.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    // The mask drops the file type bits. The file holds a private key, so nobody but its owner may
    // read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(session.value()->close(), IsOk());
  }
  // By now the session is closed and its last reference is gone, and the file must have gone with
  // it.
  EXPECT_TRUE(files().empty());

  // A connect that fails at login has no session to clean up after it, so the file has to be
  // removed on the error path too.
  core::ConnectionRequest bad = with(request(core::SslMode::require), client_cert);
  bad.password = "wrong";
  EXPECT_THAT(MongoSession::open(bad), ErrorIs(ErrorKind::auth, ::testing::_));
  EXPECT_TRUE(files().empty());
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace zv::engines::mongodb
